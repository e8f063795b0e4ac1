// What the ELF writers of every back end append for debuggers and tools after
// the loaded contents: the code's symbols in address order, the DWARF 4 line
// table made from a build's line entries, the compile unit that points at it,
// its abbreviation, and the names of the nine sections. The ELF64 and ELF32
// writers lay these out and write their own section headers.
#pragma once
#include <cstdint>

#include "base/bytebuf.h"
#include "codegen/gen_tables.h"

// The section-name table: a NUL, then .text, .data, .symtab, .strtab,
// .shstrtab, .debug_line, .debug_info, .debug_abbrev, each with its NUL; and
// each name's offset in it.
extern const char elf_section_names[77];
enum : uint32_t {
    ELF_NAME_TEXT = 1, ELF_NAME_DATA = 7, ELF_NAME_SYMTAB = 13, ELF_NAME_STRTAB = 21, ELF_NAME_SHSTRTAB = 29,
    ELF_NAME_DEBUG_LINE = 39, ELF_NAME_DEBUG_INFO = 51, ELF_NAME_DEBUG_ABBREV = 63,
};

// A function symbol; lists of them are sorted by address with compare_u64,
// which reads the leading 64-bit key.
struct CodeSymbol {
    uint64_t address;
    const char* name;
};

// The code's symbols, sorted by address (symbols of one address keep this
// order): "corvc_runtime" at the code's start (when there is code), every
// reached own function with a code offset other than 0 under its name, and
// "_start" at entry_offset. The caller frees the list.
CodeSymbol* elf_code_symbols(const char* const* names, const uint64_t* offsets, const uint8_t* reached,
                             uint64_t function_count, uint64_t code_address, uint64_t code_length,
                             uint64_t entry_offset, uint64_t* symbol_count);

// How the line program treats what the x86-64 and x86-32 tables differ in.
struct DwarfLineRules {
    uint8_t address_size;       // 8 or 4: the width of DW_LNE_set_address
    uint64_t file_limit;        // files beyond it get no file entry (their rows line 0, no set_file)
    uint8_t skipped_rows_set_file;   // a row behind the current address still switches the file
};

// One .debug_line unit over the entries in their order: the header (version
// 4, line_base -5, line_range 14, opcode_base 13, no include folders, the
// files in order of first appearance), then a sequence for each run of
// entries that an end entry (one without a file) or the list's end closes:
// DW_LNE_set_address, a row per entry at or past the current address
// (set_file, advance_pc, advance_line as needed, copy), the advance to the
// end's offset (the code's end after the last entry) and DW_LNE_end_sequence.
// Code outside the sequences has no line. Without entries the header ends
// after the file table.
void dwarf_append_line_table(const LineList* lines, uint64_t code_address, uint64_t code_length,
                             const DwarfLineRules* rules, ByteBuf* out);
// The .debug_info unit: abbreviation 1 with producer "corvc (Corvane)",
// language C99, the main source path (or "program.cv"), stmt_list 0, low_pc
// the code address and high_pc its length, both address_size bytes wide.
void dwarf_append_compile_unit(uint64_t code_address, uint64_t code_length, uint8_t address_size, ByteBuf* out);
// The 18-byte .debug_abbrev whose high_pc form is data8 (address size 8) or
// data4 (address size 4).
void dwarf_append_abbrev(uint8_t address_size, ByteBuf* out);
