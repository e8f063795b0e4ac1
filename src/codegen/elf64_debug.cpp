// What the Linux executables carry for debuggers and tools after their loaded
// contents: the symbol table of the code, the DWARF 4 line table made from the
// build's line entries with the compile unit that points at it, and the
// section headers that name it all.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

#include "base/hash.h"
#include "base/memory.h"
#include "codegen/backend.h"
#include "codegen/elf64.h"

// At most this many source files get a place in the line table; code of the
// files beyond it is recorded with line 0 (no source line).
constexpr uint64_t LINE_TABLE_FILES = 512;

static const char section_names[] =
    "\0.text\0.data\0.symtab\0.strtab\0.shstrtab\0.debug_line\0.debug_info\0.debug_abbrev";
static_assert(sizeof section_names == 77, "the section-name table is 77 bytes");
enum : uint32_t {
    NAME_TEXT = 1, NAME_DATA = 7, NAME_SYMTAB = 13, NAME_STRTAB = 21, NAME_SHSTRTAB = 29,
    NAME_DEBUG_LINE = 39, NAME_DEBUG_INFO = 51, NAME_DEBUG_ABBREV = 63,
};

// Abbreviation 1: a compile unit without children: producer (string),
// language (data1), name (string), stmt_list (sec_offset), low_pc (addr),
// high_pc (data8, the length).
static const uint8_t debug_abbrev[18] = {0x01, 0x11, 0x00, 0x25, 0x08, 0x13, 0x0B, 0x03, 0x08,
                                         0x10, 0x17, 0x11, 0x01, 0x12, 0x07, 0x00, 0x00, 0x00};

static void append_u8(ByteBuf* buf, uint8_t value) { buf_append(buf, &value, 1); }

static void append_u16(ByteBuf* buf, uint16_t value) {
    uint8_t b[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
    buf_append(buf, b, 2);
}

static void append_text(ByteBuf* buf, const char* text) { buf_append(buf, text, strlen(text) + 1); }

static void append_uleb(ByteBuf* buf, uint64_t value) {
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        append_u8(buf, (uint8_t)(value ? byte | 0x80 : byte));
    } while (value);
}

static void append_sleb(ByteBuf* buf, int64_t value) {
    for (;;) {
        uint8_t byte = value & 0x7F;
        value >>= 7;   // arithmetic shift
        bool done = (value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40));
        append_u8(buf, (uint8_t)(done ? byte : byte | 0x80));
        if (done) return;
    }
}

static void pad_buffer_to(ByteBuf* buf, uint64_t length) {
    static const uint8_t zeros[8] = {};
    while (buf->length < length) buf_append(buf, zeros, length - buf->length < 8 ? length - buf->length : 8);
}

// ---- symbols -----------------------------------------------------------------------

// Sorted by address with compare_u64, which reads the leading 64-bit key.
struct CodeSymbol {
    uint64_t address;
    const char* name;
};

static void append_symbols(const X64Gen* gen, uint64_t entry_offset, uint64_t code_address, ByteBuf* symtab,
                           ByteBuf* strtab) {
    uint64_t code_length = gen->code.length;
    uint64_t capacity = (uint64_t)(gen->fn_total > 0 ? gen->fn_total : 0) + 2;
    CodeSymbol* symbols = (CodeSymbol*)xmalloc((size_t)capacity * sizeof(CodeSymbol));
    uint64_t count = 0;
    if (code_length) symbols[count++] = CodeSymbol{code_address, "corvc_runtime"};
    for (int32_t i = 0; i < gen->fn_total; i++)
        if (gen->reached && gen->reached[i] && gen->fn_offsets && gen->fn_offsets[i] && gen->fn_names[i])
            symbols[count++] = CodeSymbol{code_address + gen->fn_offsets[i], gen->fn_names[i]};
    symbols[count++] = CodeSymbol{code_address + entry_offset, "_start"};
    // A stable sort: symbols of one address keep their order on every host.
    std::stable_sort(symbols, symbols + count,
                     [](const CodeSymbol& a, const CodeSymbol& b) { return compare_u64(&a, &b) < 0; });

    uint64_t code_end = code_address + code_length;
    pad_buffer_to(symtab, 24);
    append_u8(strtab, 0);
    for (uint64_t i = 0; i < count; i++) {
        uint64_t next = i + 1 < count ? symbols[i + 1].address : code_end;
        buf_append_u32(symtab, (uint32_t)strtab->length);
        append_text(strtab, symbols[i].name);
        append_u8(symtab, 0x12);   // global function
        append_u8(symtab, 0);
        append_u16(symtab, 1);     // .text
        buf_append_u64(symtab, symbols[i].address);
        buf_append_u64(symtab, next > symbols[i].address ? next - symbols[i].address : 0);
    }
    free(symbols);
}

// ---- the line table ----------------------------------------------------------------

enum : uint8_t {
    DW_LNS_copy = 1, DW_LNS_advance_pc = 2, DW_LNS_advance_line = 3, DW_LNS_set_file = 4,
};

// .debug_line of the build's line entries, in their order. The registers start
// at file 1, line 1; only standard opcodes are used, and every entry at or past
// the current address makes a row of its own.
static void append_line_table(const X64Gen* gen, uint64_t code_address, ByteBuf* out) {
    const LineList* lines = &gen->lines;
    uint64_t code_length = gen->code.length;

    // The file table: distinct names in order of first appearance. An index of
    // 0 marks a file beyond the table.
    NameIndex file_index{};
    ByteBuf header{};
    static const uint8_t fixed[] = {1, 1, 1, (uint8_t)-5, 14, 13, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0};
    buf_append(&header, fixed, sizeof fixed);   // ...the standard opcode lengths, no include folders
    uint64_t file_count = 0;
    for (uint64_t i = 0; i < lines->count; i++) {
        const char* file = lines->items[i].file;
        if (!file || name_index_find(&file_index, file) != NAME_INDEX_NONE) continue;
        if (file_count < LINE_TABLE_FILES) {
            name_index_add(&file_index, file, ++file_count);
            append_text(&header, file);
            append_u8(&header, 0);   // folder, time, size
            append_u8(&header, 0);
            append_u8(&header, 0);
        } else {
            name_index_add(&file_index, file, 0);
        }
    }
    append_u8(&header, 0);

    ByteBuf program{};
    if (lines->count) {
        uint64_t address = std::min(lines->items[0].offset, code_length);
        append_u8(&program, 0);   // DW_LNE_set_address
        append_u8(&program, 9);
        append_u8(&program, 2);
        buf_append_u64(&program, code_address + address);
        uint64_t file = 1;
        int64_t line = 1;
        for (uint64_t i = 0; i < lines->count; i++) {
            const LineEntry* entry = &lines->items[i];
            uint64_t index = entry->file ? name_index_find(&file_index, entry->file) : 0;
            int64_t entry_line = index ? entry->line : 0;
            if (index && index != file) {
                append_u8(&program, DW_LNS_set_file);
                append_uleb(&program, index);
                file = index;
            }
            if (entry->offset < address || entry->offset > code_length) continue;
            if (entry->offset > address) {
                append_u8(&program, DW_LNS_advance_pc);
                append_uleb(&program, entry->offset - address);
            }
            if (entry_line != line) {
                append_u8(&program, DW_LNS_advance_line);
                append_sleb(&program, entry_line - line);
            }
            append_u8(&program, DW_LNS_copy);
            address = entry->offset;
            line = entry_line;
        }
        append_u8(&program, DW_LNS_advance_pc);
        append_uleb(&program, code_length - address);
        append_u8(&program, 0);   // DW_LNE_end_sequence
        append_u8(&program, 1);
        append_u8(&program, 1);
    }
    name_index_free(&file_index);

    buf_append_u32(out, (uint32_t)(header.length + program.length + 6));
    append_u16(out, 4);
    buf_append_u32(out, (uint32_t)header.length);
    buf_append(out, header.data, header.length);
    buf_append(out, program.data, program.length);
    buf_free(&header);
    buf_free(&program);
}

// .debug_info: one compile unit over the whole code, its lines at offset 0 of .debug_line.
static void append_compile_unit(const X64Gen* gen, uint64_t code_address, ByteBuf* out) {
    static const char producer[] = "corvc (Corvane)";
    const char* name = backend_main_source ? backend_main_source : "program.cv";
    uint64_t die_size = 1 + sizeof producer + 1 + strlen(name) + 1 + 4 + 8 + 8;
    buf_append_u32(out, (uint32_t)(die_size + 7));
    append_u16(out, 4);
    buf_append_u32(out, 0);   // debug_abbrev_offset
    append_u8(out, 8);        // address size
    append_u8(out, 1);
    append_text(out, producer);
    append_u8(out, 0x0C);     // DW_LANG_C99
    append_text(out, name);
    buf_append_u32(out, 0);
    buf_append_u64(out, code_address);
    buf_append_u64(out, gen->code.length);
}

// ---- section headers ---------------------------------------------------------------

static void append_section_header(ByteBuf* buf, uint32_t name, uint32_t type, uint64_t flags, uint64_t address,
                                  uint64_t offset, uint64_t size, uint32_t link, uint32_t info, uint64_t align,
                                  uint64_t entry_size) {
    buf_append_u32(buf, name);
    buf_append_u32(buf, type);
    buf_append_u64(buf, flags);
    buf_append_u64(buf, address);
    buf_append_u64(buf, offset);
    buf_append_u64(buf, size);
    buf_append_u32(buf, link);
    buf_append_u32(buf, info);
    buf_append_u64(buf, align);
    buf_append_u64(buf, entry_size);
}

static bool write_at(FILE* out, uint64_t position, const ByteBuf* bytes) {
    return fseeko(out, (off_t)position, SEEK_SET) == 0 &&
           fwrite(bytes->data, 1, (size_t)bytes->length, out) == bytes->length;
}

bool elf64_append_symbols_debug(X64Gen* gen, FILE* out, uint64_t entry_offset, uint64_t code_address,
                                uint64_t code_file_offset, uint64_t data_address, uint64_t data_file_offset,
                                uint64_t data_length) {
    off_t end = ftello(out);
    if (end < 0) return false;
    ByteBuf symtab{}, strtab{}, debug_line{}, debug_info{};
    append_symbols(gen, entry_offset, code_address, &symtab, &strtab);
    append_line_table(gen, code_address, &debug_line);
    append_compile_unit(gen, code_address, &debug_info);

    // From the end of the file, at a multiple of 8: the six sections back to
    // back, then the section headers at the next multiple of 8.
    uint64_t start = (uint64_t)end;
    uint64_t symtab_offset = (start + 7) & ~(uint64_t)7;
    uint64_t strtab_offset = symtab_offset + symtab.length;
    uint64_t shstrtab_offset = strtab_offset + strtab.length;
    uint64_t line_offset = shstrtab_offset + sizeof section_names;
    uint64_t info_offset = line_offset + debug_line.length;
    uint64_t abbrev_offset = info_offset + debug_info.length;
    uint64_t headers_offset = (abbrev_offset + sizeof debug_abbrev + 7) & ~(uint64_t)7;

    ByteBuf tail{};
    pad_buffer_to(&tail, symtab_offset - start);
    buf_append(&tail, symtab.data, symtab.length);
    buf_append(&tail, strtab.data, strtab.length);
    buf_append(&tail, section_names, sizeof section_names);
    buf_append(&tail, debug_line.data, debug_line.length);
    buf_append(&tail, debug_info.data, debug_info.length);
    buf_append(&tail, debug_abbrev, sizeof debug_abbrev);
    pad_buffer_to(&tail, headers_offset - start);
    pad_buffer_to(&tail, tail.length + 64);
    append_section_header(&tail, NAME_TEXT, 1, 6, code_address, code_file_offset, gen->code.length, 0, 0, 16, 0);
    append_section_header(&tail, NAME_DATA, 1, 3, data_address, data_file_offset, data_length, 0, 0, 8, 0);
    append_section_header(&tail, NAME_SYMTAB, 2, 0, 0, symtab_offset, symtab.length, 4, 1, 8, 24);
    append_section_header(&tail, NAME_STRTAB, 3, 0, 0, strtab_offset, strtab.length, 0, 0, 1, 0);
    append_section_header(&tail, NAME_SHSTRTAB, 3, 0, 0, shstrtab_offset, sizeof section_names, 0, 0, 1, 0);
    append_section_header(&tail, NAME_DEBUG_LINE, 1, 0, 0, line_offset, debug_line.length, 0, 0, 1, 0);
    append_section_header(&tail, NAME_DEBUG_INFO, 1, 0, 0, info_offset, debug_info.length, 0, 0, 1, 0);
    append_section_header(&tail, NAME_DEBUG_ABBREV, 1, 0, 0, abbrev_offset, sizeof debug_abbrev, 0, 0, 1, 0);

    // e_shoff at 40; e_shnum (9) and e_shstrndx (5) at 60.
    ByteBuf shoff{}, counts{};
    buf_append_u64(&shoff, headers_offset);
    append_u16(&counts, 9);
    append_u16(&counts, 5);
    bool ok = write_at(out, start, &tail) && write_at(out, 40, &shoff) && write_at(out, 60, &counts) &&
              fseeko(out, 0, SEEK_END) == 0;
    buf_free(&symtab);
    buf_free(&strtab);
    buf_free(&debug_line);
    buf_free(&debug_info);
    buf_free(&tail);
    buf_free(&shoff);
    buf_free(&counts);
    return ok;
}
