// What the ELF writers of every back end append for debuggers and tools after
// the loaded contents: the code's symbols in address order, the DWARF 4 line
// table made from a build's line entries, the compile unit that points at it,
// its abbreviation, and the names of the nine sections. The ELF64 and ELF32
// writers lay these out and write their own section headers.
#pragma once
#include <cstdint>

#include "base/bytebuf.h"
#include "codegen/gen_tables.h"

// A function symbol; lists of them are sorted by address with compare_u64,
// which reads the leading 64-bit key.
struct CodeSymbol {
    uint64_t address;
    const char* name;
};

// The code's symbols, sorted by address (symbols of one address keep this
// order): "corvc_runtime" at the code's start (when there is code), every
// reached own function with a code offset other than 0 under its name, and
// the entry points (entries: address = code offset, in their order). The
// caller frees the list.
CodeSymbol* elf_code_symbols(const char* const* names, const uint64_t* offsets, const uint8_t* reached,
                             uint64_t function_count, uint64_t code_address, uint64_t code_length,
                             const CodeSymbol* entries, uint64_t entry_count, uint64_t* symbol_count);

// How the line program treats what the x86-64 and x86-32 tables differ in.
struct DwarfLineRules {
    uint8_t address_size;       // 8 or 4: the width of DW_LNE_set_address
    uint64_t file_limit;        // files beyond it get no file entry (their rows line 0, no set_file)
    uint8_t skipped_rows_set_file;   // a row behind the current address still switches the file
    uint8_t instruction_length;      // minimum_instruction_length: advance_pc counts in these units
};

// One .debug_line unit over the entries in their order: the header (version
// 4, the rules' instruction length, line_base -5, line_range 14, opcode_base
// 13, no include folders, the files in order of first appearance), then a
// sequence for each run of entries that an end entry (one without a file) or
// the list's end closes: DW_LNE_set_address, a row per entry at or past the
// current address (set_file, advance_pc by at least one instruction,
// advance_line as needed, copy), the advance to the end's offset (the code's
// end after the last entry) and DW_LNE_end_sequence.
// Code outside the sequences has no line. Without entries the header ends
// after the file table.
void dwarf_append_line_table(const LineList* lines, uint64_t code_address, uint64_t code_length,
                             const DwarfLineRules* rules, ByteBuf* out);
// The .debug_info unit: abbreviation 1 with producer "corvc (Corvane)",
// language C99, the main source path (none: "program.cv"), stmt_list 0,
// low_pc the code address and high_pc its length, both address_size bytes
// wide.
void dwarf_append_compile_unit(const char* main_source, uint64_t code_address, uint64_t code_length,
                               uint8_t address_size, ByteBuf* out);
// The 18-byte .debug_abbrev whose high_pc form is data8 (address size 8) or
// data4 (address size 4).
void dwarf_append_abbrev(uint8_t address_size, ByteBuf* out);
