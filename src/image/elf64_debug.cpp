// What the Linux executables carry for debuggers and tools after their loaded
// contents: the symbol table of the code, the DWARF 4 line table made from the
// build's line entries with the compile unit that points at it, and the
// section headers that name it all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

#include "base/hash.h"
#include "base/memory.h"
#include "codegen/backend.h"
#include "image/elf64.h"
#include "image/elf_debug.h"

// At most this many source files get a place in the line table; code of the
// files beyond it is recorded with line 0 (no source line).
constexpr uint64_t LINE_TABLE_FILES = 512;

static void append_u8(ByteBuf* buf, uint8_t value) { buf_append(buf, &value, 1); }

// Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
static void append_u16(ByteBuf* buf, uint16_t value) {
    uint8_t b[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
    buf_append(buf, b, 2);
}

// The length is a target for the whole buffer, not a count to add, and a buffer already that long
// is left alone. Zeros go in at most eight at a time, so 20 missing bytes take steps of 8, 8 and
// 4.
static void pad_buffer_to(ByteBuf* buf, uint64_t length) {
    static const uint8_t zeros[8] = {};
    while (buf->length < length) buf_append(buf, zeros, length - buf->length < 8 ? length - buf->length : 8);
}

// ---- symbols -----------------------------------------------------------------------

static void append_symbols(const X64Gen* gen, uint64_t entry_offset, uint64_t code_address, ByteBuf* symtab,
                           ByteBuf* strtab) {
    uint64_t code_length = gen->code.length;
    uint64_t count = 0;
    CodeSymbol* symbols = elf_code_symbols(gen->fn_names, gen->fn_offsets, gen->reached,
                                           (uint64_t)(gen->fn_total > 0 ? gen->fn_total : 0), code_address,
                                           code_length, entry_offset, &count);
    uint64_t code_end = code_address + code_length;
    // An ELF symbol table starts with a null symbol, 24 zero bytes here, and a string table with
    // an empty name at offset 0, so the first real name stands at offset 1.
    pad_buffer_to(symtab, 24);
    append_u8(strtab, 0);
    for (uint64_t i = 0; i < count; i++) {
        // A symbol reaches to the next one in address order, the last one to the code's end:
        // starts at 0x401000 and 0x401040 with the end at 0x401100 give sizes 0x40 and 0xC0.
        uint64_t next = i + 1 < count ? symbols[i + 1].address : code_end;
        // The name's offset is the string table's length before the name goes in, so this must
        // stay ahead of the append below.
        buf_append_u32(symtab, (uint32_t)strtab->length);
        buf_append(strtab, symbols[i].name, strlen(symbols[i].name) + 1);
        append_u8(symtab, 0x12);   // global function
        append_u8(symtab, 0);
        append_u16(symtab, 1);     // .text
        buf_append_u64(symtab, symbols[i].address);
        // Of two symbols at one address the first gets size 0; the test also keeps the unsigned
        // subtraction from wrapping.
        buf_append_u64(symtab, next > symbols[i].address ? next - symbols[i].address : 0);
    }
    free(symbols);
}

// ---- section headers ---------------------------------------------------------------

static void append_section_header(ByteBuf* buf, uint32_t name, uint32_t type, uint64_t flags, uint64_t address,
                                  uint64_t offset, uint64_t size, uint32_t link, uint32_t info, uint64_t align,
                                  uint64_t entry_size) {
    // The order and widths of an ELF64 section header: four 32-bit and six 64-bit fields, 64 bytes
    // together.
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
    // The sections are placed from the current file position, so the loaded contents must have
    // just been written.
    off_t end = ftello(out);
    if (end < 0) return false;
    ByteBuf symtab{}, strtab{}, debug_line{}, debug_info{}, debug_abbrev{};
    append_symbols(gen, entry_offset, code_address, &symtab, &strtab);
    DwarfLineRules rules = {8, LINE_TABLE_FILES, 1};
    dwarf_append_line_table(&gen->lines, code_address, gen->code.length, &rules, &debug_line);
    dwarf_append_compile_unit(code_address, gen->code.length, 8, &debug_info);
    dwarf_append_abbrev(8, &debug_abbrev);

    // From the end of the file, at a multiple of 8: the six sections back to
    // back, then the section headers at the next multiple of 8.
    uint64_t start = (uint64_t)end;
    // Rounds up to a multiple of 8: 4101 becomes 4104, and 4104 stays.
    uint64_t symtab_offset = (start + 7) & ~(uint64_t)7;
    uint64_t strtab_offset = symtab_offset + symtab.length;
    uint64_t shstrtab_offset = strtab_offset + strtab.length;
    uint64_t line_offset = shstrtab_offset + sizeof elf_section_names;
    uint64_t info_offset = line_offset + debug_line.length;
    uint64_t abbrev_offset = info_offset + debug_info.length;
    uint64_t headers_offset = (abbrev_offset + debug_abbrev.length + 7) & ~(uint64_t)7;

    ByteBuf tail{};
    // The offsets count from the start of the file, but tail is written at start, so each padding
    // target has start taken off.
    pad_buffer_to(&tail, symtab_offset - start);
    buf_append(&tail, symtab.data, symtab.length);
    buf_append(&tail, strtab.data, strtab.length);
    buf_append(&tail, elf_section_names, sizeof elf_section_names);
    buf_append(&tail, debug_line.data, debug_line.length);
    buf_append(&tail, debug_info.data, debug_info.length);
    buf_append(&tail, debug_abbrev.data, debug_abbrev.length);
    pad_buffer_to(&tail, headers_offset - start);
    // Section header 0 has to be the null one, 64 zero bytes; the indexes used below count it.
    pad_buffer_to(&tail, tail.length + 64);
    // Type 1 is PROGBITS. Flags 6 mark .text as loaded and executable, flags 3 mark .data as
    // loaded and writable.
    append_section_header(&tail, ELF_NAME_TEXT, 1, 6, code_address, code_file_offset, gen->code.length, 0, 0, 16, 0);
    append_section_header(&tail, ELF_NAME_DATA, 1, 3, data_address, data_file_offset, data_length, 0, 0, 8, 0);
    // Link 4 is the index of .strtab, where the names are; info 1 is the index of the first symbol
    // that is not local, since just the null symbol comes before it.
    append_section_header(&tail, ELF_NAME_SYMTAB, 2, 0, 0, symtab_offset, symtab.length, 4, 1, 8, 24);
    append_section_header(&tail, ELF_NAME_STRTAB, 3, 0, 0, strtab_offset, strtab.length, 0, 0, 1, 0);
    append_section_header(&tail, ELF_NAME_SHSTRTAB, 3, 0, 0, shstrtab_offset, sizeof elf_section_names, 0, 0, 1, 0);
    append_section_header(&tail, ELF_NAME_DEBUG_LINE, 1, 0, 0, line_offset, debug_line.length, 0, 0, 1, 0);
    append_section_header(&tail, ELF_NAME_DEBUG_INFO, 1, 0, 0, info_offset, debug_info.length, 0, 0, 1, 0);
    append_section_header(&tail, ELF_NAME_DEBUG_ABBREV, 1, 0, 0, abbrev_offset, debug_abbrev.length, 0, 0, 1, 0);

    // e_shoff at 40; e_shnum (9) and e_shstrndx (5) at 60.
    ByteBuf shoff{}, counts{};
    buf_append_u64(&shoff, headers_offset);
    append_u16(&counts, 9);
    append_u16(&counts, 5);
    // The ELF header is pointed at the section headers only after these are written. The last seek
    // undoes the jumps back to 40 and 60, so the caller finds the position at the end.
    bool ok = write_at(out, start, &tail) && write_at(out, 40, &shoff) && write_at(out, 60, &counts) &&
              fseeko(out, 0, SEEK_END) == 0;
    buf_free(&symtab);
    buf_free(&strtab);
    buf_free(&debug_line);
    buf_free(&debug_info);
    buf_free(&debug_abbrev);
    buf_free(&tail);
    buf_free(&shoff);
    buf_free(&counts);
    return ok;
}
