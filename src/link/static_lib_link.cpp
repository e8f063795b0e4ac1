// Linking the objects read from the static libraries into the program: which
// objects it needs, double definitions, where their sections and COMMON
// symbols go, where each symbol's address comes from and the program's own
// static symbols. Every lookup by name goes through the indexes of
// StaticLinkIndex, so linking takes time in proportion to the objects' sizes.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/backend.h"
#include "link/static_lib.h"

// Carries the link through steps that depend on their order: a worklist marks the objects the
// program needs, double GLOBAL definitions are refused, sections and then COMMON symbols are
// appended, relocations are recorded, and the program's own symbols are resolved last. The steps
// share StaticLink: choosing objects sets `used` and fills the definition index, and placing them
// fills the section offsets and the COMMON arrays. elf_obj_symbol_target turns those into a place
// for a symbol, so it must not run before placement. Once gen->failed is set, the remaining steps
// are skipped.
static const char defined_twice[] = "'%s' is defined twice: in %s and in %s";
static const char uses_tls[] = "%s uses thread-local variables, which static linking doesn't support yet";
static const char has_constructors[] =
    "%s has C constructors or destructors (%s), which static linking doesn't run yet";
static const char too_big[] = "%s is too big to link: '%s' would take the program's %s past %llu MB";
static const char unplaced_section[] = "%s uses a section corvc didn't place (%s)";
static const char undefined[] = "no library given defines '%s'";
static const char nameless_import[] = "'%s' is damaged -- its symbol %llu has no name, and nothing defines it";

// The high four bits of st_info hold the binding and the low four the type: 0x12 is binding 1
// (GLOBAL) and type 2 (a function).
static uint8_t binding(const ElfSymbol& s) { return (uint8_t)(s.info >> 4); }
static bool global_or_weak(const ElfSymbol& s) { return binding(s) == ELF_STB_GLOBAL || binding(s) == ELF_STB_WEAK; }

uint64_t static_link_size_limit(const StaticLink* link) {
    // A size_limit of 0 counts as unset, so a zeroed record links with the default limit.
    return link->index.size_limit ? link->index.size_limit : STATIC_LINK_MAX_BYTES;
}

void static_link_data_zeros(BuildRecord* gen, uint64_t count) {
    static const uint8_t zeros[256] = {};
    // Goes out in pieces of at most 256 bytes: a count of 600 appends 256, 256 and 88, and a count
    // of 0 appends nothing.
    while (count) {
        uint64_t n = count < sizeof zeros ? count : sizeof zeros;
        buf_append(&gen->data, zeros, n);
        count -= n;
    }
}

// count int3 bytes, which pad the code between sections.
static void code_fill(BuildRecord* gen, uint64_t count) {
    uint8_t int3[64];
    // 0xCC is a complete one-byte instruction, so control that strays into the padding traps at
    // whichever byte it lands on.
    memset(int3, 0xCC, sizeof int3);
    while (count) {
        uint64_t n = count < sizeof int3 ? count : sizeof int3;
        buf_append(&gen->code, int3, n);
        count -= n;
    }
}

// The padding that brings length to a multiple of align (0 and 1: none).
static uint64_t padding(uint64_t length, uint64_t align) { return align > 1 ? (align - length % align) % align : 0; }

bool static_link_room(BuildRecord* gen, const StaticLink* link, const ByteBuf* buf, uint64_t pad, uint64_t size,
                      const char* object, const char* what) {
    uint64_t limit = static_link_size_limit(link), length = buf->length;
    // Subtracts from the limit instead of adding up the sizes, which come from the input and could
    // wrap round 64 bits. Each test keeps the next subtraction from going below zero, so their
    // order matters. With a limit of 100, a length of 90 and a pad of 6, a size of 4 passes and 5
    // fails.
    if (length <= limit && pad <= limit - length && size <= limit - length - pad) return true;
    // The buffer is told apart by its address, so callers must pass gen's own code or data. The
    // shift turns bytes into the MB of the message.
    link_error(gen, 0, 0, too_big, object, what, buf == &gen->code ? "code" : "data",
               (unsigned long long)(limit >> 20));
    return false;
}

// ---- the best definition of each name ------------------------------------------------

// 2 GLOBAL, 1 WEAK, 0 COMMON (of either binding).
static uint8_t definition_rank(const ElfSymbol& s) {
    // The section is tested before the binding, so a GLOBAL COMMON symbol still ranks below a WEAK
    // definition. choose_objects relies on 0 meaning COMMON and nothing else.
    if (s.section == ELF_SHN_COMMON) return 0;
    return binding(s) == ELF_STB_GLOBAL ? 2 : 1;
}

// Object i is linked in: its definitions join the index, where a definition
// wins over the one there when it ranks higher, or ranks the same and comes
// from an earlier object.
static void add_definitions(StaticLink* link, uint64_t i) {
    StaticLinkIndex* index = &link->index;
    const ObjectFile* object = &link->objects[i];
    uint64_t count = elf_obj_symbol_count(object);
    // Starts at 1 because entry 0 of an ELF symbol table is the reserved null symbol.
    for (uint64_t k = 1; k < count; k++) {
        ElfSymbol s = elf_obj_symbol(object, k);
        if (!global_or_weak(s) || s.section == ELF_SHN_UNDEF) continue;
        const char* name = elf_obj_symbol_name(object, k);
        StaticDefinition def{i, k, definition_rank(s)};
        uint64_t at = name_index_find(&index->def_index, name);
        if (at == NAME_INDEX_NONE) {
            if (index->def_count + 1 > index->def_capacity)
                array_reserve((void**)&index->defs, &index->def_capacity, index->def_count + 1,
                              sizeof(StaticDefinition));
            index->defs[index->def_count] = def;
            name_index_add(&index->def_index, name, index->def_count++);
            continue;
        }
        StaticDefinition* old = &index->defs[at];
        // Objects arrive in the order choose_objects picks them, not in list order, so a tie must
        // compare their indexes: if object 5 was added first, an equal definition from object 2
        // replaces it. Two equal ones within the same object keep the earlier symbol.
        if (def.rank > old->rank || (def.rank == old->rank && def.object < old->object)) *old = def;
    }
}

bool elf_obj_find_global(const StaticLink* link, const char* name, uint64_t* object, uint64_t* symbol) {
    // The ranking was settled as definitions were added, so one lookup is enough. On false the two
    // outputs are left unwritten.
    uint64_t at = name_index_find(&link->index.def_index, name);
    if (at == NAME_INDEX_NONE) return false;
    *object = link->index.defs[at].object;
    *symbol = link->index.defs[at].symbol;
    return true;
}

// ---- step 2: the objects the program needs -----------------------------------------------

// Every GLOBAL or WEAK definition of every object, chained per name in object order.
static void index_providers(StaticLink* link) {
    // A chain is a linked list kept in two parallel arrays, with its head in provider_index. If
    // objects 0 and 2 define the same name, entry 0 holds object 0 and next 1, entry 1 holds
    // object 2 and next -1; the head stays 0 while `last` moves to 1.
    StaticLinkIndex* index = &link->index;
    NameIndex last{};   // name -> the last provider of its chain
    for (uint64_t i = 0; i < link->object_count; i++) {
        const ObjectFile* object = &link->objects[i];
        uint64_t count = elf_obj_symbol_count(object);
        for (uint64_t k = 1; k < count; k++) {
            ElfSymbol s = elf_obj_symbol(object, k);
            // COMMON symbols pass this test, so an object can be linked in for a COMMON symbol
            // alone.
            if (!global_or_weak(s) || s.section == ELF_SHN_UNDEF) continue;
            const char* name = elf_obj_symbol_name(object, k);
            uint64_t tail = name_index_find(&last, name);
            // Looking at the tail is enough: objects are visited in order, so an entry for object
            // i can only be the newest one of its chain.
            if (tail != NAME_INDEX_NONE && index->provider_objects[tail] == i) continue;   // this object already
            if (index->provider_count + 1 > index->provider_capacity) {
                index->provider_capacity = (index->provider_count + 5) * 2;
                index->provider_objects =
                    (uint64_t*)xrealloc(index->provider_objects, (size_t)index->provider_capacity * sizeof(uint64_t));
                index->provider_next =
                    (int64_t*)xrealloc(index->provider_next, (size_t)index->provider_capacity * sizeof(int64_t));
            }
            uint64_t p = index->provider_count++;
            index->provider_objects[p] = i;
            index->provider_next[p] = -1;
            if (tail == NAME_INDEX_NONE)
                name_index_add(&index->provider_index, name, p);
            else
                index->provider_next[tail] = (int64_t)p;
            // Runs for a name's first provider too, which is what puts the name into `last`.
            name_index_set(&last, name, p);
        }
    }
    name_index_free(&last);
}

// The first object not yet linked in that defines name, or -1. The chain's
// head moves past linked objects for good, so each provider is passed once.
static int64_t first_unused_provider(StaticLink* link, const char* name) {
    StaticLinkIndex* index = &link->index;
    uint64_t head = name_index_find(&index->provider_index, name);
    if (head == NAME_INDEX_NONE) return -1;
    int64_t p = (int64_t)head;
    while (p >= 0 && link->objects[index->provider_objects[p]].used) p = index->provider_next[p];
    // With the whole chain linked in, the name is dropped, so later requests for it end at the
    // first lookup.
    if (p < 0) {
        name_index_remove(&index->provider_index, name);
        return -1;
    }
    // For a chain of objects 0, 2 and 5 with 0 and 2 linked in, the head becomes the entry of 5.
    // This holds because `used` is not cleared while objects are being chosen.
    if ((uint64_t)p != head) name_index_set(&index->provider_index, name, (uint64_t)p);
    return (int64_t)index->provider_objects[p];
}

static void choose_objects(StaticLink* link) {
    index_providers(link);
    // The worklist starts as the program's static symbols and grows inside the loop, which thus
    // also reaches what the chosen objects need in turn. It ends because an object is chosen at
    // most once. The extra 16 keeps the capacity above zero, so that doubling it works.
    uint64_t count = link->static_symbol_count, capacity = count + 16;
    const char** work = (const char**)xmalloc((size_t)capacity * sizeof(const char*));
    if (count) memcpy(work, link->static_symbols, (size_t)count * sizeof(const char*));
    for (uint64_t w = 0; w < count; w++) {
        uint64_t def = name_index_find(&link->index.def_index, work[w]);
        // A COMMON symbol is a tentative definition, so another object that defines the name is
        // still looked for.
        if (def != NAME_INDEX_NONE && link->index.defs[def].rank > 0) continue;   // defined other than as COMMON
        int64_t chosen = first_unused_provider(link, work[w]);
        if (chosen < 0) continue;
        ObjectFile* o = &link->objects[chosen];
        // Must be set before the next provider lookup, or the same object would be chosen again.
        // Its definitions join the index at once, so names it defines itself need no further
        // object.
        o->used = 1;
        add_definitions(link, (uint64_t)chosen);
        uint64_t symbols = elf_obj_symbol_count(o);
        for (uint64_t k = 1; k < symbols; k++) {
            ElfSymbol s = elf_obj_symbol(o, k);
            // Undefined WEAK symbols are queued like GLOBAL ones, so a weak reference also links
            // in an object that defines it.
            if (!global_or_weak(s) || s.section != ELF_SHN_UNDEF) continue;
            if (count == capacity) {
                capacity *= 2;
                work = (const char**)xrealloc(work, (size_t)capacity * sizeof(const char*));
            }
            // The list borrows its names from the objects and the program's symbols; freeing it
            // releases the array alone.
            work[count++] = elf_obj_symbol_name(o, k);
        }
    }
    free(work);
}

// ---- step 3: double definitions ------------------------------------------------------------

// The first pair of linked objects A before B (by A, then B, then the symbol's
// place in A) that both define the same GLOBAL symbol; false when none.
static bool find_double_definition(const StaticLink* link, uint64_t* a, uint64_t* b, uint64_t* symbol) {
    struct First {
        uint64_t object;
        uint64_t symbol;
    };
    // Remembering the first definer of a name is enough: if objects 1, 3 and 4 define it, the pair
    // 1 and 3 comes before any other pair for that name.
    First* firsts = nullptr;
    uint64_t first_count = 0, first_capacity = 0;
    NameIndex index{};   // name -> position in firsts
    bool found = false;
    for (uint64_t i = 0; i < link->object_count; i++) {
        const ObjectFile* object = &link->objects[i];
        if (!object->used) continue;
        uint64_t count = elf_obj_symbol_count(object);
        for (uint64_t k = 1; k < count; k++) {
            ElfSymbol s = elf_obj_symbol(object, k);
            // WEAK and COMMON definitions may repeat across objects, so they are left out here and
            // ranked by add_definitions instead.
            if (binding(s) != ELF_STB_GLOBAL || s.section == ELF_SHN_UNDEF || s.section == ELF_SHN_COMMON) continue;
            const char* name = elf_obj_symbol_name(object, k);
            uint64_t at = name_index_find(&index, name);
            if (at == NAME_INDEX_NONE) {
                if (first_count + 1 > first_capacity)
                    array_reserve((void**)&firsts, &first_capacity, first_count + 1, sizeof(First));
                firsts[first_count] = First{i, k};
                name_index_add(&index, name, first_count++);
                continue;
            }
            const First& f = firsts[at];
            if (f.object == i) continue;
            // The scan can't stop at its first hit, because it meets pairs in order of B. The pair
            // 2 and 3 is found while reading object 3, yet 1 and 4, found while reading object 4,
            // must replace it.
            bool better = !found || f.object < *a || (f.object == *a && (i < *b || (i == *b && f.symbol < *symbol)));
            if (better) {
                *a = f.object;
                *b = i;
                *symbol = f.symbol;
                found = true;
            }
        }
    }
    free(firsts);
    name_index_free(&index);
    return found;
}

// ---- steps 4 and 5: sections and COMMON symbols ---------------------------------------------

static bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Sections skipped here keep the place 0 and address -1 set when the object was registered, which
// is how elf_obj_symbol_target knows them as unplaced.
static void place_sections(BuildRecord* gen, const StaticLink* link, ObjectFile* object) {
    for (uint64_t i = 0; i < object->section_count && !gen->failed; i++) {
        ElfSection s = elf_section(object, i);
        // Sections without this flag, such as symbol tables and debug information, take no memory
        // in the running program.
        if (!(s.flags & ELF_SHF_ALLOC)) continue;
        const char* name = elf_section_name(object, i);
        if (starts_with(name, ".eh_frame") || s.type == ELF_SHT_X86_64_UNWIND) continue;
        if (s.flags & ELF_SHF_TLS) {
            link_error(gen, 0, 0, uses_tls, object->name);
            return;
        }
        if (s.type == ELF_SHT_INIT_ARRAY || s.type == ELF_SHT_FINI_ARRAY || s.type == ELF_SHT_PREINIT_ARRAY) {
            // An empty array has nothing to run and is passed over; for any other, the loop's test
            // of gen->failed ends the walk.
            if (s.size) link_error(gen, 0, 0, has_constructors, object->name, name);
            continue;
        }
        uint64_t align = s.align ? s.align : 1;
        bool code = (s.flags & ELF_SHF_EXECINSTR) != 0;
        ByteBuf* buf = code ? &gen->code : &gen->data;
        // At a length of 13 and an alignment of 8 the padding is 3; at 16 it is 0.
        uint64_t pad = padding(buf->length, align);
        // The zeros of a NOBITS section go to the data below, whichever buffer was chosen, so one
        // marked executable counts as size 0 and appends none.
        uint64_t size = code && s.type == ELF_SHT_NOBITS ? 0 : s.size;
        // Must come before anything is appended: the size of a NOBITS section has no bytes in the
        // file to bound it, so a huge one is stopped here.
        if (!static_link_room(gen, link, buf, pad, size, object->name, name)) return;
        if (code)
            code_fill(gen, pad);
        else
            static_link_data_zeros(gen, pad);
        // Taken after the padding, so the offset is that of the section's first byte within its
        // buffer.
        object->section_addresses[i] = (int64_t)buf->length;
        object->section_places[i] = code ? 1 : 2;
        if (s.type == ELF_SHT_NOBITS)
            static_link_data_zeros(gen, size);
        else
            buf_append(buf, object->bytes + s.offset, s.size);
    }
}

static void place_commons(BuildRecord* gen, StaticLink* link, uint64_t i) {
    ObjectFile* object = &link->objects[i];
    uint64_t count = elf_obj_symbol_count(object);
    for (uint64_t k = 0; k < count && !gen->failed; k++) {
        ElfSymbol s = elf_obj_symbol(object, k);
        if (s.section != ELF_SHN_COMMON) continue;
        const char* name = elf_obj_symbol_name(object, k);
        uint64_t def_object, def_symbol;
        bool found = elf_obj_find_global(link, name, &def_object, &def_symbol);
        // When the index holds another definition of the name, that one supplies the address and
        // this symbol gets no space.
        if (found && (def_object != i || def_symbol != k)) continue;
        if (name_index_find(&link->index.common_index, name) != NAME_INDEX_NONE) continue;
        // For a COMMON symbol, st_value holds the alignment, not an address. With 20 bytes of data
        // and a value of 16 the padding is 12, so the symbol starts at 32; a value of 0 falls back
        // to 8.
        uint64_t pad = padding(gen->data.length, s.value ? s.value : 8);
        if (!static_link_room(gen, link, &gen->data, pad, s.size, object->name, name)) return;
        static_link_data_zeros(gen, pad);
        if (link->common_count + 1 > link->common_capacity) {
            link->common_capacity = (link->common_count + 5) * 2;
            link->common_names =
                (const char**)xrealloc(link->common_names, (size_t)link->common_capacity * sizeof(char*));
            link->common_offsets =
                (uint64_t*)xrealloc(link->common_offsets, (size_t)link->common_capacity * sizeof(uint64_t));
        }
        link->common_names[link->common_count] = name;
        link->common_offsets[link->common_count] = gen->data.length;
        name_index_add(&link->index.common_index, name, link->common_count++);
        static_link_data_zeros(gen, s.size);
    }
}

// ---- where a symbol's address comes from ------------------------------------------------------

static SymbolTarget target(int32_t kind, int64_t value) { return SymbolTarget{kind, value, -1}; }

// The kind of the result says how to read it: 1 is an offset in the code, 2 an offset in the data,
// 3 an absolute value, 4 an import given by its index, and 0 follows a reported error.
SymbolTarget elf_obj_symbol_target(BuildRecord* gen, StaticLink* link, uint64_t i, uint64_t k) {
    const ObjectFile* object = &link->objects[i];
    ElfSymbol s = elf_obj_symbol(object, k);
    if (s.section == ELF_SHN_ABS) return target(3, (int64_t)s.value);
    // A LOCAL symbol is resolved within its own object and not by name, since other objects may
    // use the same name for something else.
    if (binding(s) == ELF_STB_LOCAL && s.section != ELF_SHN_UNDEF && s.section != ELF_SHN_COMMON) {
        if (s.section >= object->section_count || !object->section_places[s.section]) {
            link_error(gen, 0, 0, unplaced_section, object->name, elf_section_name(object, s.section));
            return target(0, 0);
        }
        // Section places use the same 1 and 2 as the target kinds, so the place serves as the
        // kind. A data section at offset 0x200 and a symbol value of 0x18 give kind 2 and 0x218.
        return target(object->section_places[s.section], object->section_addresses[s.section] + (int64_t)s.value);
    }
    const char* name = elf_obj_symbol_name(object, k);
    uint64_t def_object, def_symbol;
    // Goes by name even if this object defines the symbol itself, so that references from
    // different objects agree: a GLOBAL definition elsewhere replaces a WEAK one here.
    if (elf_obj_find_global(link, name, &def_object, &def_symbol)) {
        const ObjectFile* d = &link->objects[def_object];
        ElfSymbol def = elf_obj_symbol(d, def_symbol);
        if (def.section == ELF_SHN_ABS) return target(3, (int64_t)def.value);
        if (def.section == ELF_SHN_COMMON) {
            uint64_t at = name_index_find(&link->index.common_index, name);
            if (at != NAME_INDEX_NONE) return target(2, (int64_t)link->common_offsets[at]);
        } else if (def.section < d->section_count && d->section_places[def.section]) {
            return target(d->section_places[def.section], d->section_addresses[def.section] + (int64_t)def.value);
        }
    }
    // An undefined weak reference becomes address 0, which C code can test for. This has to
    // precede the import below, or the name would be asked of the C library.
    if (binding(s) == ELF_STB_WEAK) return target(3, 0);
    if (!name[0]) {
        link_error(gen, 0, 0, nameless_import, object->name, (unsigned long long)k);
        return target(0, 0);
    }
    return SymbolTarget{4, 0, import_table_add(&gen->imports, "libc.so.6", name)};
}

// ---- step 7: the program's symbols -------------------------------------------------------------

static void resolve_static_symbols(BuildRecord* gen, StaticLink* link) {
    // The extra element keeps the allocation above zero bytes when the program has no static
    // symbols; targets start out zeroed, as kind 0.
    link->static_targets = (SymbolTarget*)xcalloc((size_t)link->static_symbol_count + 1, sizeof(SymbolTarget));
    for (uint64_t n = 0; n < link->static_symbol_count && !gen->failed; n++) {
        uint64_t object, symbol;
        // Unlike a reference inside an object, a name the program declares must be defined by a
        // linked object; it gets no fallback to the C library.
        if (!elf_obj_find_global(link, link->static_symbols[n], &object, &symbol)) {
            // Set before the report, because the line and column belong to the file that declared
            // the extern.
            gen->cur_file = link->static_symbol_files[n];
            link_error(gen, link->static_symbol_lines[n], link->static_symbol_columns[n], undefined,
                       link->static_symbols[n]);
            return;
        }
        SymbolTarget t = elf_obj_symbol_target(gen, link, object, symbol);
        // The program reaches its symbols with call and lea rel32: a symbol
        // that ends up in the C library is reached through a jump stub.
        if (t.kind == 4) t = target(1, static_link_import_stub(gen, link, t.import_index));
        link->static_targets[n] = t;
    }
}

void static_link_objects(BuildRecord* gen, StaticLink* link) {
    choose_objects(link);
    uint64_t a = 0, b = 0, symbol = 0;
    // Checked once the choice is final, because only objects linked in can clash, and before
    // anything is appended to the program.
    if (find_double_definition(link, &a, &b, &symbol)) {
        link_error(gen, 0, 0, defined_twice, elf_obj_symbol_name(&link->objects[a], symbol), link->objects[a].name,
                   link->objects[b].name);
        return;
    }
    for (uint64_t i = 0; i < link->object_count && !gen->failed; i++)
        if (link->objects[i].used) place_sections(gen, link, &link->objects[i]);
    for (uint64_t i = 0; i < link->object_count && !gen->failed; i++)
        if (link->objects[i].used) place_commons(gen, link, i);
    if (gen->failed) return;
    // Waits until all sections and COMMON symbols have their offsets, since an early object may
    // refer to a later one.
    static_link_relocations(gen, link);
    if (gen->failed) return;
    resolve_static_symbols(gen, link);
}
