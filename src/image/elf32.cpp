// The ELF32 writer of the x86-32 back end: a static executable (no imports),
// a dynamically linked one (imports bound by the system's loader through a
// global offset table), and the freestanding image. Each resolves the build's
// fixups at its own addresses before anything is written. After the loaded
// contents of the Linux layouts come the symbols, the DWARF line table and the
// section headers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/types.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/memory.h"
#include "codegen/backend.h"
#include "image/elf_debug.h"
#include "x86/x86.h"

constexpr uint64_t IMAGE_BASE = 0x08048000;
constexpr uint64_t STATIC_CODE_OFFSET = 0x1000;
constexpr uint64_t INTERPRETER_OFFSET = 244;
constexpr uint64_t HASH_OFFSET = 264;
constexpr uint64_t FREESTANDING_HEADER = 96;
static const char interpreter[] = "/lib/ld-linux.so.2";

enum : uint32_t { PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_PHDR = 6 };
enum : uint32_t { PF_X = 1, PF_W = 2, PF_R = 4 };
enum : uint32_t {
    DT_NULL = 0, DT_NEEDED = 1, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_STRSZ = 10, DT_SYMENT = 11,
    DT_REL = 17, DT_RELSZ = 18, DT_RELENT = 19, DT_FLAGS = 30, DT_FLAGS_1 = 0x6FFFFFFB,
};

// ---- little pieces -------------------------------------------------------------

static uint64_t round_up(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

static void append_u8(ByteBuf* buf, uint8_t value) { buf_append(buf, &value, 1); }

static void append_u16(ByteBuf* buf, uint16_t value) {
    uint8_t b[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
    buf_append(buf, b, 2);
}

static void pad_buffer_to(ByteBuf* buf, uint64_t length) {
    static const uint8_t zeros[64] = {};
    while (buf->length < length) buf_append(buf, zeros, length - buf->length < 64 ? length - buf->length : 64);
}

// The 52-byte ELF header of an i386 executable; the section fields stay 0
// until elf32_append_symbols_debug patches them.
static void append_elf_header(ByteBuf* buf, uint64_t entry, uint16_t program_headers) {
    static const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    buf_append(buf, ident, sizeof ident);
    append_u16(buf, 2);          // e_type: executable
    append_u16(buf, 3);          // e_machine: i386
    buf_append_u32(buf, 1);      // e_version
    buf_append_u32(buf, (uint32_t)entry);
    buf_append_u32(buf, 52);     // e_phoff
    buf_append_u32(buf, 0);      // e_shoff
    buf_append_u32(buf, 0);      // e_flags
    append_u16(buf, 52);         // e_ehsize
    append_u16(buf, 32);         // e_phentsize
    append_u16(buf, program_headers);
    append_u16(buf, 40);         // e_shentsize
    append_u16(buf, 0);          // e_shnum
    append_u16(buf, 0);          // e_shstrndx
}

static void append_program_header(ByteBuf* buf, uint32_t type, uint64_t offset, uint64_t address, uint64_t file_size,
                                  uint64_t memory_size, uint32_t flags, uint64_t align) {
    buf_append_u32(buf, type);
    buf_append_u32(buf, (uint32_t)offset);
    buf_append_u32(buf, (uint32_t)address);
    buf_append_u32(buf, (uint32_t)address);
    buf_append_u32(buf, (uint32_t)file_size);
    buf_append_u32(buf, (uint32_t)memory_size);
    buf_append_u32(buf, flags);
    buf_append_u32(buf, (uint32_t)align);
}

// ---- writing the file ------------------------------------------------------------

static void out_buf(FileOut* out, const ByteBuf* buf) { file_out_bytes(out, buf->data, buf->length); }

static bool write_at(FILE* file, uint64_t position, const ByteBuf* bytes) {
    return fseeko(file, (off_t)position, SEEK_SET) == 0 &&
           fwrite(bytes->data, 1, (size_t)bytes->length, file) == bytes->length;
}

// ---- symbols, line table and section headers --------------------------------------

static void append_section_header(ByteBuf* buf, uint32_t name, uint32_t type, uint32_t flags, uint64_t address,
                                  uint64_t offset, uint64_t size, uint32_t link, uint32_t info, uint32_t align,
                                  uint32_t entry_size) {
    buf_append_u32(buf, name);
    buf_append_u32(buf, type);
    buf_append_u32(buf, flags);
    buf_append_u32(buf, (uint32_t)address);
    buf_append_u32(buf, (uint32_t)offset);
    buf_append_u32(buf, (uint32_t)size);
    buf_append_u32(buf, link);
    buf_append_u32(buf, info);
    buf_append_u32(buf, align);
    buf_append_u32(buf, entry_size);
}

static void append_symbols(const X86Gen* gen, uint64_t entry_offset, uint64_t code_address, ByteBuf* symtab,
                           ByteBuf* strtab) {
    uint64_t count = 0;
    CodeSymbol* symbols = elf_code_symbols(gen->func_names, gen->func_entry, gen->func_reached, gen->func_count,
                                           code_address, gen->code.length, entry_offset, &count);
    uint64_t code_end = code_address + gen->code.length;
    pad_buffer_to(symtab, 16);
    append_u8(strtab, 0);
    for (uint64_t i = 0; i < count; i++) {
        uint64_t next = i + 1 < count ? symbols[i + 1].address : code_end;
        buf_append_u32(symtab, (uint32_t)strtab->length);
        buf_append(strtab, symbols[i].name, strlen(symbols[i].name) + 1);
        buf_append_u32(symtab, (uint32_t)symbols[i].address);
        buf_append_u32(symtab, (uint32_t)(next > symbols[i].address ? next - symbols[i].address : 0));
        append_u8(symtab, 0x12);   // global function
        append_u8(symtab, 0);
        append_u16(symtab, 1);     // .text
    }
    free(symbols);
}

bool elf32_append_symbols_debug(X86Gen* gen, FILE* file, uint64_t entry_offset, uint64_t code_address,
                                uint64_t data_file_offset, uint64_t data_address, uint64_t data_size) {
    off_t end = ftello(file);
    if (end < 0) return false;
    ByteBuf symtab{}, strtab{}, debug_line{}, debug_info{}, debug_abbrev{};
    append_symbols(gen, entry_offset, code_address, &symtab, &strtab);
    // Every source file gets a place in the file table.
    DwarfLineRules rules = {4, UINT64_MAX, 0};
    dwarf_append_line_table(&gen->lines, code_address, gen->code.length, &rules, &debug_line);
    dwarf_append_compile_unit(code_address, gen->code.length, 4, &debug_info);
    dwarf_append_abbrev(4, &debug_abbrev);

    uint64_t start = (uint64_t)end;
    uint64_t symtab_offset = round_up(start, 4);
    uint64_t strtab_offset = symtab_offset + symtab.length;
    uint64_t shstrtab_offset = strtab_offset + strtab.length;
    uint64_t line_offset = shstrtab_offset + sizeof elf_section_names;
    uint64_t info_offset = line_offset + debug_line.length;
    uint64_t abbrev_offset = info_offset + debug_info.length;
    uint64_t headers_offset = round_up(abbrev_offset + debug_abbrev.length, 4);

    ByteBuf tail{};
    pad_buffer_to(&tail, symtab_offset - start);
    buf_append(&tail, symtab.data, symtab.length);
    buf_append(&tail, strtab.data, strtab.length);
    buf_append(&tail, elf_section_names, sizeof elf_section_names);
    buf_append(&tail, debug_line.data, debug_line.length);
    buf_append(&tail, debug_info.data, debug_info.length);
    buf_append(&tail, debug_abbrev.data, debug_abbrev.length);
    pad_buffer_to(&tail, headers_offset - start);
    pad_buffer_to(&tail, tail.length + 40);
    uint64_t code_file_offset = code_address - IMAGE_BASE;
    append_section_header(&tail, ELF_NAME_TEXT, 1, 6, code_address, code_file_offset, gen->code.length, 0, 0, 16, 0);
    append_section_header(&tail, ELF_NAME_DATA, 1, 3, data_address, data_file_offset, data_size, 0, 0, 4, 0);
    append_section_header(&tail, ELF_NAME_SYMTAB, 2, 0, 0, symtab_offset, symtab.length, 4, 1, 4, 16);
    append_section_header(&tail, ELF_NAME_STRTAB, 3, 0, 0, strtab_offset, strtab.length, 0, 0, 1, 0);
    append_section_header(&tail, ELF_NAME_SHSTRTAB, 3, 0, 0, shstrtab_offset, sizeof elf_section_names, 0, 0, 1, 0);
    append_section_header(&tail, ELF_NAME_DEBUG_LINE, 1, 0, 0, line_offset, debug_line.length, 0, 0, 1, 0);
    append_section_header(&tail, ELF_NAME_DEBUG_INFO, 1, 0, 0, info_offset, debug_info.length, 0, 0, 1, 0);
    append_section_header(&tail, ELF_NAME_DEBUG_ABBREV, 1, 0, 0, abbrev_offset, debug_abbrev.length, 0, 0, 1, 0);

    // e_shoff at 32; e_shnum (9) and e_shstrndx (5) at 48.
    ByteBuf shoff{}, counts{};
    buf_append_u32(&shoff, (uint32_t)headers_offset);
    append_u16(&counts, 9);
    append_u16(&counts, 5);
    bool ok = write_at(file, start, &tail) && write_at(file, 32, &shoff) && write_at(file, 48, &counts) &&
              fseeko(file, 0, SEEK_END) == 0;
    for (ByteBuf* buf : {&symtab, &strtab, &debug_line, &debug_info, &debug_abbrev, &tail, &shoff, &counts})
        buf_free(buf);
    return ok;
}

// ---- the Linux layouts -------------------------------------------------------------

// The distinct libraries of the imports, in order of first use (exact
// comparison), and the library of each import.
struct Libraries {
    const char** names;
    uint64_t count;
    uint64_t* of_import;
};

static Libraries distinct_libraries(const ImportTable* imports) {
    Libraries libs = {};
    libs.names = (const char**)xcalloc((size_t)imports->count + 1, sizeof(const char*));
    libs.of_import = (uint64_t*)xcalloc((size_t)imports->count + 1, sizeof(uint64_t));
    NameIndex index{};
    for (uint64_t k = 0; k < imports->count; k++) {
        uint64_t found = name_index_find(&index, imports->libraries[k]);
        if (found == NAME_INDEX_NONE) {
            found = libs.count++;
            libs.names[found] = imports->libraries[k];
            name_index_add(&index, imports->libraries[k], found);
        }
        libs.of_import[k] = found;
    }
    name_index_free(&index);
    return libs;
}

static void free_libraries(Libraries* libs) {
    free(libs->names);
    free(libs->of_import);
}

// The dynamic tables from the hash table on: the hash table (one bucket,
// every symbol chained after the one before), the symbols, and the strings
// (a NUL, the libraries in order, every import's symbol). Sets the strings'
// length and each library's string offset.
static void append_dynamic_tables(const ImportTable* imports, const Libraries* libs, ByteBuf* tables,
                                  uint64_t* strings_length, uint64_t* string_of_library) {
    uint64_t n = imports->count;
    buf_append_u32(tables, 1);
    buf_append_u32(tables, (uint32_t)(n + 1));
    buf_append_u32(tables, 1);
    buf_append_u32(tables, 0);
    for (uint64_t i = 1; i <= n; i++) buf_append_u32(tables, (uint32_t)(i < n ? i + 1 : 0));
    ByteBuf strings{};
    append_u8(&strings, 0);
    for (uint64_t l = 0; l < libs->count; l++) {
        string_of_library[l] = strings.length;
        buf_append(&strings, libs->names[l], strlen(libs->names[l]) + 1);
    }
    pad_buffer_to(tables, 16 * (n + 1) + tables->length);
    uint8_t* symbols = tables->data + tables->length - 16 * n;
    for (uint64_t k = 0; k < n; k++) {
        uint32_t name = (uint32_t)strings.length;
        buf_append(&strings, imports->symbols[k], strlen(imports->symbols[k]) + 1);
        uint8_t* entry = symbols + 16 * k;
        for (int b = 0; b < 4; b++) entry[b] = (uint8_t)(name >> (8 * b));
        entry[12] = 0x12;   // global function, undefined
    }
    buf_append(tables, strings.data, strings.length);
    *strings_length = strings.length;
    buf_free(&strings);
}

bool write_elf32(X86Gen* gen, const char* path, uint64_t entry_offset) {
    const ImportTable* imports = &gen->imports;
    uint64_t n = imports->count;
    uint64_t code_length = gen->code.length, data_length = gen->data.length;
    ByteBuf header{};
    uint32_t* slots = nullptr;
    uint64_t code_offset, data_offset, data_segment;
    Libraries libs = {};
    ByteBuf got_and_dynamic{};
    if (n == 0) {
        code_offset = STATIC_CODE_OFFSET;
        data_offset = round_up(STATIC_CODE_OFFSET + code_length, 0x1000);
        data_segment = data_length;
        append_elf_header(&header, IMAGE_BASE + code_offset + entry_offset, 2);
        append_program_header(&header, PT_LOAD, code_offset, IMAGE_BASE + code_offset, code_length, code_length,
                              PF_R | PF_X, 0x1000);
        append_program_header(&header, PT_LOAD, data_offset, IMAGE_BASE + data_offset, data_length, data_length,
                              PF_R | PF_W, 0x1000);
    } else {
        libs = distinct_libraries(imports);
        uint64_t L = libs.count;
        ByteBuf tables{};
        uint64_t strings_length = 0;
        uint64_t* string_of_library = (uint64_t*)xcalloc((size_t)L + 1, sizeof(uint64_t));
        append_dynamic_tables(imports, &libs, &tables, &strings_length, string_of_library);
        uint64_t symtab = 4 * n + 280, strtab = 20 * n + 296;
        uint64_t rel = round_up(strtab + strings_length, 4);
        uint64_t header_end = rel + 8 * n;
        code_offset = round_up(header_end, 0x1000);
        data_offset = code_offset + round_up(code_length, 0x1000);
        uint64_t got = round_up(data_length, 4);
        data_segment = got + 4 * n + 8 * (L + 11);
        uint64_t got_address = IMAGE_BASE + data_offset + got;
        uint64_t dynamic_address = got_address + 4 * n;

        append_elf_header(&header, IMAGE_BASE + code_offset + entry_offset, 6);
        append_program_header(&header, PT_PHDR, 52, IMAGE_BASE + 52, 192, 192, PF_R, 4);
        append_program_header(&header, PT_INTERP, INTERPRETER_OFFSET, IMAGE_BASE + INTERPRETER_OFFSET,
                              sizeof interpreter, sizeof interpreter, PF_R, 1);
        append_program_header(&header, PT_LOAD, 0, IMAGE_BASE, header_end, header_end, PF_R, 0x1000);
        append_program_header(&header, PT_LOAD, code_offset, IMAGE_BASE + code_offset, code_length, code_length,
                              PF_R | PF_X, 0x1000);
        append_program_header(&header, PT_LOAD, data_offset, IMAGE_BASE + data_offset, data_segment, data_segment,
                              PF_R | PF_W, 0x1000);
        append_program_header(&header, PT_DYNAMIC, data_offset + got + 4 * n, dynamic_address, 8 * (L + 11),
                              8 * (L + 11), PF_R | PF_W, 4);
        buf_append(&header, interpreter, sizeof interpreter);
        pad_buffer_to(&header, HASH_OFFSET);
        buf_append(&header, tables.data, tables.length);
        pad_buffer_to(&header, rel);
        slots = (uint32_t*)xcalloc((size_t)n, sizeof(uint32_t));
        for (uint64_t k = 0; k < n; k++) {
            slots[k] = (uint32_t)(got_address + 4 * k);
            buf_append_u32(&header, slots[k]);
            buf_append_u32(&header, (uint32_t)((k + 1) << 8 | 6));   // R_386_GLOB_DAT
        }

        // The global offset table (zero until the loader binds it) and the
        // dynamic section, after the data.
        pad_buffer_to(&got_and_dynamic, 4 * n);
        auto dynamic = [&](uint32_t tag, uint64_t value) {
            buf_append_u32(&got_and_dynamic, tag);
            buf_append_u32(&got_and_dynamic, (uint32_t)value);
        };
        for (uint64_t l = 0; l < L; l++) dynamic(DT_NEEDED, string_of_library[l]);
        dynamic(DT_HASH, IMAGE_BASE + HASH_OFFSET);
        dynamic(DT_STRTAB, IMAGE_BASE + strtab);
        dynamic(DT_SYMTAB, IMAGE_BASE + symtab);
        dynamic(DT_STRSZ, strings_length);
        dynamic(DT_SYMENT, 16);
        dynamic(DT_REL, IMAGE_BASE + rel);
        dynamic(DT_RELSZ, 8 * n);
        dynamic(DT_RELENT, 8);
        dynamic(DT_FLAGS, 8);     // DF_BIND_NOW
        dynamic(DT_FLAGS_1, 1);   // DF_1_NOW
        dynamic(DT_NULL, 0);
        buf_free(&tables);
        free(string_of_library);
    }
    pad_buffer_to(&header, n == 0 ? 116 : header.length);
    free_libraries(&libs);

    uint64_t code_address = IMAGE_BASE + code_offset, data_address = IMAGE_BASE + data_offset;
    x86_apply_fixups(gen, code_address, data_address, slots);
    free(slots);

    FILE* file = fopen(path, "wb");
    bool ok = file != nullptr;
    if (ok) {
        FileOut out = {file, 0, true};
        out_buf(&out, &header);
        file_out_pad_to(&out, code_offset);
        out_buf(&out, &gen->code);
        file_out_pad_to(&out, data_offset);
        out_buf(&out, &gen->data);
        if (n) {
            file_out_pad_to(&out, data_offset + round_up(data_length, 4));
            out_buf(&out, &got_and_dynamic);
        }
        ok = out.ok && elf32_append_symbols_debug(gen, file, entry_offset, code_address, data_offset, data_address,
                                                  data_segment);
        ok = fclose(file) == 0 && ok;
        if (!ok) remove_partial_file(path);
    }
    buf_free(&header);
    buf_free(&got_and_dynamic);
    return ok;
}

// ---- the freestanding image ----------------------------------------------------------

bool write_elf32_freestanding(X86Gen* gen, const char* path, uint64_t entry_offset) {
    uint64_t base = backend_base, stack = backend_stack;
    uint64_t data_offset = round_up(FREESTANDING_HEADER + gen->code.length, 0x1000);
    uint64_t stack_offset = round_up(data_offset + gen->data.length, 0x1000);
    // The image and its stack must end below 4 GiB.
    if (base + stack_offset + stack > 0xFFFFFFFFull) return false;
    gen->stack_area = (uint32_t)(base + stack_offset);
    x86_apply_fixups(gen, base + FREESTANDING_HEADER, base + data_offset, nullptr);

    ByteBuf header{};
    append_elf_header(&header, base + FREESTANDING_HEADER + entry_offset, 1);
    append_program_header(&header, PT_LOAD, 0, base, data_offset + gen->data.length, stack_offset + stack,
                          PF_R | PF_W | PF_X, 0x1000);
    pad_buffer_to(&header, FREESTANDING_HEADER);
    bool ok = write_image(path, &header, FREESTANDING_HEADER, &gen->code, data_offset, &gen->data);
    buf_free(&header);
    return ok;
}
