// The relocations of the linked objects: each is checked (its symbol, its
// type and the bytes it patches), its target found, and it is recorded for
// the back end to apply, by way of a jump stub or a GOT slot where the target needs
// one. A target in the C library is reached through its import slot: calls go
// through a jump stub, GOT references use the slot itself, and data references
// that would need the C library's data at a fixed distance are refused.
#include <cstdio>
#include <cstdlib>

#include "base/hash.h"
#include "base/memory.h"
#include "codegen/backend.h"
#include "link/static_lib.h"

static const char stores_address[] =
    "%s stores the address of the C library's '%s' in its data, which static linking doesn't support yet";
static const char address_as_number[] =
    "%s uses the address of the C library's '%s' as a number, which static linking doesn't support yet";
static const char reads_variable[] =
    "%s reads the C library's variable '%s' directly, which static linking doesn't support yet";
static const char unknown_type[] = "%s needs a kind of relocation corvc doesn't do yet (type %u) -- for '%s'";
static const char damaged_because[] = "'%s' is damaged -- %s";

enum : uint32_t {
    R_X86_64_64 = 1, R_X86_64_PC32 = 2, R_X86_64_PLT32 = 4, R_X86_64_GOTPCREL = 9, R_X86_64_32 = 10,
    R_X86_64_32S = 11, R_X86_64_PC64 = 24, R_X86_64_GOTPCRELX = 41, R_X86_64_REX_GOTPCRELX = 42,
};

// ---- jump stubs and GOT slots --------------------------------------------------------

int64_t static_link_import_stub(BuildRecord* gen, StaticLink* link, int32_t import_index) {
    uint64_t index = (uint64_t)import_index;
    if (index >= link->import_stub_capacity) {
        uint64_t capacity = index + 16;
        link->import_stubs = (int64_t*)xrealloc(link->import_stubs, (size_t)capacity * sizeof(int64_t));
        for (uint64_t i = link->import_stub_capacity; i < capacity; i++) link->import_stubs[i] = -1;
        link->import_stub_capacity = capacity;
    }
    if (link->import_stubs[index] >= 0) return link->import_stubs[index];
    int64_t stub = (int64_t)gen->code.length;
    link->import_stubs[index] = stub;
    buf_emit_bytes(&gen->code, 2, 0xFF, 0x25);   // jmp [rip+disp32]: through the import slot
    fixup_add(&link->stub_fixups, gen->code.length, import_index);
    buf_append_u32(&gen->code, 0);
    return stub;
}

static uint64_t got_hash(int32_t kind, int64_t value) {
    uint64_t x = ((uint64_t)value ^ (uint64_t)(uint32_t)kind << 61) * 0x9E3779B97F4A7C15ull;
    return x ^ x >> 29;
}

static void got_table_put(StaticLinkIndex* index, const GotSlot* slots, uint64_t slot) {
    uint64_t mask = index->got_table_capacity - 1;
    uint64_t at = got_hash(slots[slot].kind, slots[slot].value) & mask;
    while (index->got_table[at]) at = (at + 1) & mask;
    index->got_table[at] = slot + 1;
}

// The GOT slot of the target: found, or a new 8-byte data word; -1 after the
// data reached the limit.
static int64_t got_slot(BuildRecord* gen, StaticLink* link, const SymbolTarget& t, const char* object,
                        const char* symbol) {
    StaticLinkIndex* index = &link->index;
    if (index->got_table_capacity) {
        uint64_t mask = index->got_table_capacity - 1;
        for (uint64_t at = got_hash(t.kind, t.value) & mask; index->got_table[at]; at = (at + 1) & mask) {
            const GotSlot& slot = link->got_slots[index->got_table[at] - 1];
            if (slot.kind == t.kind && slot.value == t.value) return (int64_t)slot.offset;
        }
    }
    uint64_t pad = (8 - gen->data.length % 8) % 8;
    if (!static_link_room(gen, link, &gen->data, pad, 8, object, symbol)) return -1;
    static_link_data_zeros(gen, pad);
    uint64_t offset = gen->data.length;
    static_link_data_zeros(gen, 8);
    if (link->got_slot_count == link->got_slot_capacity) {
        link->got_slot_capacity = link->got_slot_count * 2 + 10;
        link->got_slots =
            (GotSlot*)xrealloc(link->got_slots, (size_t)link->got_slot_capacity * sizeof(GotSlot));
    }
    uint64_t slot = link->got_slot_count++;
    link->got_slots[slot] = GotSlot{offset, t.kind, t.value, t.import_index};
    if (2 * link->got_slot_count > index->got_table_capacity) {
        free(index->got_table);
        index->got_table_capacity = index->got_table_capacity ? index->got_table_capacity * 2 : 16;
        index->got_table = (uint64_t*)xcalloc((size_t)index->got_table_capacity, sizeof(uint64_t));
        for (uint64_t s = 0; s < link->got_slot_count; s++) got_table_put(index, link->got_slots, s);
    } else {
        got_table_put(index, link->got_slots, slot);
    }
    return (int64_t)offset;
}

static void add_reloc(StaticLink* link, const StaticReloc& reloc) {
    if (link->static_reloc_count == link->static_reloc_capacity) {
        link->static_reloc_capacity = link->static_reloc_count * 2 + 10;
        link->static_relocs =
            (StaticReloc*)xrealloc(link->static_relocs, (size_t)link->static_reloc_capacity * sizeof(StaticReloc));
    }
    link->static_relocs[link->static_reloc_count++] = reloc;
}

// ---- one relocation -------------------------------------------------------------------

// The 4-byte field at position of the code is the operand of a call, a jmp or
// a conditional jump: where a PC32 relocation is a call rather than a reach
// into data.
static bool field_of_call_or_jump(const BuildRecord* gen, uint64_t position, uint64_t section_start) {
    const uint8_t* code = gen->code.data;
    if (position >= section_start + 1 && (code[position - 1] == 0xE8 || code[position - 1] == 0xE9)) return true;
    return position >= section_start + 2 && code[position - 2] == 0x0F && (code[position - 1] & 0xF0) == 0x80;
}

struct RelocSite {
    uint64_t object;
    uint64_t index;          // the entry's number in its section
    const char* section;     // the relocation section's name
    const char* patched;     // the patched section's name
    uint64_t start;          // the patched section's offset in its buffer
    uint64_t size;           // its size
    bool has_bytes;          // not SHT_NOBITS
    int32_t place;           // 1 code, 2 data
};

// Why a PC32 relocation against a C library symbol cannot be linked, or null
// when it is a call that its jump stub serves. A function is called through
// the stub. A symbol without a type (as every undefined symbol of gcc's
// objects is) is a function only where the field is the operand of a call or
// a jump; anywhere else in code it reaches into the C library's data, and in
// data it stores a distance to the C library.
static const char* pc32_import_refusal(const BuildRecord* gen, const StaticLink* link, const RelocSite& site,
                                       uint64_t symbol, uint64_t position, int64_t addend) {
    uint8_t type = elf_obj_symbol(&link->objects[site.object], symbol).info & 0xF;
    if (type == ELF_STT_FUNC) return nullptr;
    if (type != 0) return reads_variable;
    if (site.place == 2) return stores_address;
    if (addend == -4 && field_of_call_or_jump(gen, position, site.start)) return nullptr;
    return reads_variable;
}

static void damaged(BuildRecord* gen, const StaticLink* link, const RelocSite& site, const char* why) {
    link_error(gen, 0, 0, damaged_because, link->objects[site.object].name, why);
}

// Where each symbol of one object gets its address from, found at its first
// relocation: a name is looked up once however many relocations use it.
struct TargetCache {
    SymbolTarget* targets;
    uint8_t* known;
};

static SymbolTarget cached_target(BuildRecord* gen, StaticLink* link, TargetCache* cache, uint64_t object,
                                  uint64_t symbol) {
    if (!cache->known[symbol]) {
        cache->targets[symbol] = elf_obj_symbol_target(gen, link, object, symbol);
        cache->known[symbol] = 1;
    }
    return cache->targets[symbol];
}

static void link_one(BuildRecord* gen, StaticLink* link, const RelocSite& site, TargetCache* cache,
                     const uint8_t* entry) {
    const ObjectFile* object = &link->objects[site.object];
    uint64_t offset = elf_read_u64(entry);
    uint64_t info = elf_read_u64(entry + 8);
    int64_t addend = (int64_t)elf_read_u64(entry + 16);
    uint64_t symbol = info >> 32;
    uint32_t type = (uint32_t)info;
    char why[300];
    if (symbol >= elf_obj_symbol_count(object)) {
        snprintf(why, sizeof why, "its relocation %llu in '%s' names symbol %llu, which isn't there",
                 (unsigned long long)site.index, site.section, (unsigned long long)symbol);
        damaged(gen, link, site, why);
        return;
    }
    // Symbol 0 stands for the value 0.
    SymbolTarget t = symbol ? cached_target(gen, link, cache, site.object, symbol) : SymbolTarget{3, 0, -1};
    if (gen->failed) return;
    const char* name = elf_obj_symbol_name(object, symbol);
    uint64_t width;
    switch (type) {
    case R_X86_64_64: case R_X86_64_PC64: width = 8; break;
    case R_X86_64_PC32: case R_X86_64_PLT32: case R_X86_64_GOTPCREL: case R_X86_64_32: case R_X86_64_32S:
    case R_X86_64_GOTPCRELX: case R_X86_64_REX_GOTPCRELX: width = 4; break;
    default:
        link_error(gen, 0, 0, unknown_type, object->name, type, name);
        return;
    }
    if (!site.has_bytes || offset > site.size || width > site.size - offset) {
        snprintf(why, sizeof why, "its relocation %llu in '%s' patches bytes outside '%s'",
                 (unsigned long long)site.index, site.section, site.patched);
        damaged(gen, link, site, why);
        return;
    }
    uint64_t position = site.start + offset;
    int64_t slot = -1;
    switch (type) {
    case R_X86_64_64:
    case R_X86_64_PC64:
        if (t.kind == 4) {
            link_error(gen, 0, 0, stores_address, object->name, name);
            return;
        }
        break;
    case R_X86_64_32:
    case R_X86_64_32S:
        if (t.kind == 4) {
            link_error(gen, 0, 0, address_as_number, object->name, name);
            return;
        }
        break;
    case R_X86_64_PLT32:
        if (t.kind == 4) t = SymbolTarget{1, static_link_import_stub(gen, link, t.import_index), -1};
        break;
    case R_X86_64_PC32:
        if (t.kind == 4) {
            if (const char* refusal = pc32_import_refusal(gen, link, site, symbol, position, addend)) {
                link_error(gen, 0, 0, refusal, object->name, name);
                return;
            }
            t = SymbolTarget{1, static_link_import_stub(gen, link, t.import_index), -1};
        }
        break;
    default:   // the GOT references: a slot of their own, or the import's slot
        if (t.kind != 4 && (slot = got_slot(gen, link, t, object->name, name)) < 0) return;
        break;
    }
    add_reloc(link, StaticReloc{site.place, position, (int32_t)type, addend, t.kind, t.value, t.import_index, slot});
}

void static_link_relocations(BuildRecord* gen, StaticLink* link) {
    for (uint64_t i = 0; i < link->object_count && !gen->failed; i++) {
        const ObjectFile* object = &link->objects[i];
        if (!object->used) continue;
        uint64_t symbols = elf_obj_symbol_count(object);
        TargetCache cache{(SymbolTarget*)xmalloc(((size_t)symbols + 1) * sizeof(SymbolTarget)),
                          (uint8_t*)xcalloc((size_t)symbols + 1, 1)};
        for (uint64_t r = 0; r < object->section_count && !gen->failed; r++) {
            ElfSection relocs = elf_section(object, r);
            if (relocs.type != ELF_SHT_RELA || relocs.info >= object->section_count) continue;
            if (!object->section_places[relocs.info] || relocs.size < 24) continue;
            ElfSection patched = elf_section(object, relocs.info);
            RelocSite site{i,
                           0,
                           elf_section_name(object, r),
                           elf_section_name(object, relocs.info),
                           (uint64_t)object->section_addresses[relocs.info],
                           patched.size,
                           patched.type != ELF_SHT_NOBITS,
                           object->section_places[relocs.info]};
            uint64_t count = relocs.size / 24;
            for (uint64_t e = 0; e < count && !gen->failed; e++) {
                site.index = e;
                link_one(gen, link, site, &cache, object->bytes + relocs.offset + 24 * e);
            }
        }
        free(cache.targets);
        free(cache.known);
    }
}

void static_link_index_free(StaticLinkIndex* index) {
    free(index->defs);
    name_index_free(&index->def_index);
    free(index->provider_objects);
    free(index->provider_next);
    name_index_free(&index->provider_index);
    name_index_free(&index->common_index);
    free(index->got_table);
    *index = StaticLinkIndex{};
}
