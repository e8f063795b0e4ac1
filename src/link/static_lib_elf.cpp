// Reading ELF relocatable objects for the static-library linker: the checks an
// object passes before it is accepted, and the readers of its sections and
// symbols. An accepted object's section headers, the contents of every
// section that has bytes in the file, every section name, the symbol table's
// string section, every symbol name (together within the bound of
// ELF_NAME_ALLOWANCE) and every symbol's section index lie inside it; the readers still answer
// something harmless for an index beyond a table. The checks take time in
// proportion to the object's size.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "link/static_lib.h"

static const char not_x86_64_object[] =
    "'%s' isn't 64-bit x86-64 object code (an ELF .o made for this kind of machine)";
static const char damaged[] = "'%s' is damaged";
static const char damaged_because[] = "'%s' is damaged -- %s";

uint16_t elf_read_u16(const uint8_t* at) { return (uint16_t)(at[0] | at[1] << 8); }

uint32_t elf_read_u32(const uint8_t* at) {
    return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

uint64_t elf_read_u64(const uint8_t* at) { return (uint64_t)elf_read_u32(at) | (uint64_t)elf_read_u32(at + 4) << 32; }

// ---- raw headers -----------------------------------------------------------------

static ElfSection read_section(const uint8_t* header) {
    ElfSection s;
    s.name = elf_read_u32(header);
    s.type = elf_read_u32(header + 4);
    s.flags = elf_read_u64(header + 8);
    s.offset = elf_read_u64(header + 24);
    s.size = elf_read_u64(header + 32);
    s.link = elf_read_u32(header + 40);
    s.info = elf_read_u32(header + 44);
    s.align = elf_read_u64(header + 48);
    return s;
}

static ElfSymbol read_symbol(const uint8_t* entry) {
    ElfSymbol s;
    s.name = elf_read_u32(entry);
    s.info = entry[4];
    s.section = elf_read_u16(entry + 6);
    s.value = elf_read_u64(entry + 8);
    s.size = elf_read_u64(entry + 16);
    return s;
}

// The bytes [offset, offset + size) lie inside a file of file_size bytes.
static bool inside(uint64_t offset, uint64_t size, uint64_t file_size) {
    return offset <= file_size && size <= file_size - offset;
}

// A string section and the place of its last NUL (-1 none), so that whether a
// text starting at some offset ends inside it takes no walk over the section.
struct StringSection {
    const uint8_t* bytes;
    uint64_t size;
    int64_t last_nul;
};

static StringSection string_section(const uint8_t* file, const ElfSection& s) {
    StringSection t{file + s.offset, s.size, -1};
    for (uint64_t i = s.size; i > 0; i--) {
        if (!t.bytes[i - 1]) {
            t.last_nul = (int64_t)(i - 1);
            break;
        }
    }
    return t;
}

// A NUL-terminated text starts at offset within the string section.
static bool text_inside(const StringSection& strings, uint64_t offset) {
    return strings.last_nul >= 0 && offset <= (uint64_t)strings.last_nul;
}

// ---- the checks before an object is accepted ---------------------------------------

struct ObjectView {
    const uint8_t* bytes;
    uint64_t size;
    uint64_t section_headers;
    uint16_t section_count;
};

static ElfSection view_section(const ObjectView& v, uint64_t i) {
    return read_section(v.bytes + v.section_headers + 64 * i);
}

// The index of the last symbol table, or -1.
static int32_t find_symbol_table(const ObjectView& v) {
    int32_t found = -1;
    for (uint32_t i = 0; i < v.section_count; i++)
        if (view_section(v, i).type == ELF_SHT_SYMTAB) found = (int32_t)i;
    return found;
}

// Empty when the object's tables lie inside it; else what is wrong, for the
// damaged message.
static void check_object(const ObjectView& v, char* why, size_t why_size) {
    why[0] = 0;
    uint64_t count = v.section_count;
    for (uint64_t i = 0; i < count; i++) {
        ElfSection s = view_section(v, i);
        if (s.type != ELF_SHT_NOBITS && !inside(s.offset, s.size, v.size)) {
            snprintf(why, why_size, "its section %llu runs past the end of the object", (unsigned long long)i);
            return;
        }
        if (s.type == ELF_SHT_RELA && s.info >= count) {
            snprintf(why, why_size, "its relocation section %llu patches section %u, which isn't there",
                     (unsigned long long)i, s.info);
            return;
        }
    }
    uint16_t names_index = elf_read_u16(v.bytes + 62);
    if (count && names_index != ELF_SHN_UNDEF) {
        ElfSection names = names_index < count ? view_section(v, names_index) : ElfSection{};
        if (names_index >= count || names.type == ELF_SHT_NOBITS) {
            snprintf(why, why_size, "its section names are in section %u, which isn't a string table", names_index);
            return;
        }
        StringSection texts = string_section(v.bytes, names);
        for (uint64_t i = 0; i < count; i++) {
            if (!text_inside(texts, view_section(v, i).name)) {
                snprintf(why, why_size, "the name of its section %llu lies outside its section names",
                         (unsigned long long)i);
                return;
            }
        }
    }
    int32_t symtab = find_symbol_table(v);
    if (symtab < 0) return;
    ElfSection table = view_section(v, (uint64_t)symtab);
    ElfSection strings = table.link < count ? view_section(v, table.link) : ElfSection{};
    if (table.link == 0 || table.link >= count || strings.type != ELF_SHT_STRTAB) {
        snprintf(why, why_size, "its symbol names are in section %u, which isn't a string table", table.link);
        return;
    }
    StringSection texts = string_section(v.bytes, strings);
    uint64_t symbols = table.size / 24;
    // The names' bytes are counted as they are read, and no name is read
    // further than the bound leaves room for.
    uint64_t name_bound = texts.size + ELF_NAME_ALLOWANCE * symbols, name_bytes = 0;
    for (uint64_t k = 0; k < symbols; k++) {
        ElfSymbol sym = read_symbol(v.bytes + table.offset + 24 * k);
        if (!text_inside(texts, sym.name)) {
            snprintf(why, why_size, "the name of its symbol %llu lies outside its string table",
                     (unsigned long long)k);
            return;
        }
        uint64_t room = texts.size - sym.name, left = name_bound - name_bytes;
        const void* end = memchr(texts.bytes + sym.name, 0, (size_t)(room < left + 1 ? room : left + 1));
        if (!end) {
            snprintf(why, why_size, "the names of its %llu symbols add up to over %llu bytes",
                     (unsigned long long)symbols, (unsigned long long)name_bound);
            return;
        }
        name_bytes += (uint64_t)((const uint8_t*)end - (texts.bytes + sym.name));
        bool known = sym.section < count || sym.section == ELF_SHN_ABS || sym.section == ELF_SHN_COMMON;
        if (!known) {
            snprintf(why, why_size, "its symbol '%s' is in section %u, which isn't there",
                     (const char*)v.bytes + strings.offset + sym.name, sym.section);
            return;
        }
    }
}

int elf_obj_register(BuildRecord* gen, StaticLink* link, const char* name, const uint8_t* bytes, uint64_t size,
                     int32_t line, int32_t column) {
    if (size < 64 || memcmp(bytes, "\x7F" "ELF", 4) != 0) return 1;
    if (bytes[4] != 2 || elf_read_u16(bytes + 16) != 1 || elf_read_u16(bytes + 18) != 62) {
        link_error(gen, line, column, not_x86_64_object, name);
        return 0;
    }
    ObjectView v{bytes, size, elf_read_u64(bytes + 40), elf_read_u16(bytes + 60)};
    if (!inside(v.section_headers, 64 * (uint64_t)v.section_count, size)) {
        link_error(gen, line, column, damaged, name);
        return 0;
    }
    char why[200];
    check_object(v, why, sizeof why);
    if (why[0]) {
        link_error(gen, line, column, damaged_because, name, why);
        return 0;
    }

    if (link->object_count + 1 > link->object_capacity)
        array_reserve((void**)&link->objects, &link->object_capacity, link->object_count + 1, sizeof(ObjectFile));
    ObjectFile* object = &link->objects[link->object_count++];
    *object = ObjectFile{};
    object->name = xstrdup(name);
    object->bytes = (uint8_t*)xmalloc((size_t)size);
    memcpy(object->bytes, bytes, (size_t)size);
    object->size = size;
    object->section_headers = v.section_headers;
    object->section_count = v.section_count;
    object->symtab_index = find_symbol_table(v);
    object->section_addresses = (int64_t*)xmalloc(((size_t)v.section_count + 1) * sizeof(int64_t));
    for (uint64_t i = 0; i <= v.section_count; i++) object->section_addresses[i] = -1;
    object->section_places = (uint8_t*)xcalloc((size_t)v.section_count + 1, 1);
    return 1;
}

// ---- readers ------------------------------------------------------------------------

ElfSection elf_section(const ObjectFile* object, uint64_t i) {
    if (i >= object->section_count) return ElfSection{};
    return read_section(object->bytes + object->section_headers + 64 * i);
}

// The text at offset of string section `strings` (that it ends with a NUL
// inside the section was checked when the object was accepted), or "" for an
// offset or a section that is not there.
static const char* text_at(const ObjectFile* object, uint64_t strings, uint64_t offset) {
    ElfSection s = elf_section(object, strings);
    if (strings == 0 || s.type == ELF_SHT_NOBITS || !inside(s.offset, s.size, object->size) || offset >= s.size)
        return "";
    return (const char*)object->bytes + s.offset + offset;
}

const char* elf_section_name(const ObjectFile* object, uint64_t i) {
    if (i >= object->section_count) return "?";
    return text_at(object, elf_read_u16(object->bytes + 62), elf_section(object, i).name);
}

uint64_t elf_obj_symbol_count(const ObjectFile* object) {
    if (object->symtab_index < 0) return 0;
    return elf_section(object, (uint64_t)object->symtab_index).size / 24;
}

ElfSymbol elf_obj_symbol(const ObjectFile* object, uint64_t k) {
    if (k >= elf_obj_symbol_count(object)) return ElfSymbol{};
    ElfSection table = elf_section(object, (uint64_t)object->symtab_index);
    return read_symbol(object->bytes + table.offset + 24 * k);
}

const char* elf_obj_symbol_name(const ObjectFile* object, uint64_t k) {
    if (k >= elf_obj_symbol_count(object)) return "";
    ElfSection table = elf_section(object, (uint64_t)object->symtab_index);
    return text_at(object, table.link, elf_obj_symbol(object, k).name);
}
