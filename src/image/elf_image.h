// The ELF writer of every back end: one program (image.h) becomes a static
// Linux executable, a dynamically linked one, or a freestanding image, in the
// word size and with the machine of a format row. The 64-bit and the 32-bit
// files share every layout rule; they differ only in field widths and order,
// the sizes that follow from them, and the few numbers of the row.
//
// A target supplies an ElfFormat row: the class (ELF64 or ELF32), e_machine,
// the Linux load address, the dynamic loader's path, the relocation type that
// binds an import's slot, whether the dynamic section also says DF_1_NOW, and
// how its line entries go into the DWARF line table; and the layout options
// that tell the ARM64 files from the x86 ones: the segment alignment, a
// read-only PT_LOAD of the headers also in the static layout, PT_GNU_STACK,
// and section headers for the dynamic-linking tables.
//
// Every address, offset and size is a 64-bit value, so that the 32-bit and the
// 64-bit hosts write the same bytes.
#pragma once
#include <cstdint>
#include <cstdio>

#include "base/bytebuf.h"
#include "image/elf_debug.h"
#include "image/image.h"

struct ElfFormat {
    uint8_t wide;               // ELF64: 8-byte words, RELA relocations; else ELF32 with REL ones
    uint16_t machine;           // e_machine
    uint64_t base;              // the Linux layouts load here (file offset 0)
    const char* interpreter;    // the dynamic loader
    uint32_t glob_dat;          // relocation type of an import's slot in the global offset table
    uint8_t flags_1_now;        // the dynamic section also carries DT_FLAGS_1 = DF_1_NOW
    DwarfLineRules line_rules;
    uint64_t segment_align;     // of every PT_LOAD: the code and the data start at multiples of it
    uint8_t header_segment;     // the static layout, too, loads the headers read-only from file offset 0
    uint8_t gnu_stack;          // a PT_GNU_STACK (read-write stack) ends the program headers
    uint8_t dynamic_sections;   // the dynamic layouts have section headers for .hash, .dynsym, .dynstr,
                                // .rela.dyn and .dynamic, and .shstrtab names them in every layout
};

// x86-64: at most 512 source files get a place in the line table (code of
// the files beyond it has line 0).
constexpr ElfFormat ELF_FORMAT_X64 = {1, 62, 0x400000, "/lib64/ld-linux-x86-64.so.2", 6, 0, {8, 512, 1, 1},
                                      4096, 0, 0, 0};
// i386: every source file gets a place in the file table.
constexpr ElfFormat ELF_FORMAT_I386 = {0, 3, 0x08048000, "/lib/ld-linux.so.2", 6, 1, {4, UINT64_MAX, 0, 1},
                                       4096, 0, 0, 0};
// ARM64 Linux (R_AARCH64_GLOB_DAT slots, 4-byte instructions): every source
// file gets a place in the file table, and every library its DT_NEEDED.
constexpr ElfFormat ELF_FORMAT_A64 = {1, 183, 0x400000, "/lib/ld-linux-aarch64.so.1", 1025, 1,
                                      {8, UINT64_MAX, 1, 4}, 0x10000, 1, 1, 1};
// The Android shared library: position-independent at 0, 16 KiB pages.
constexpr ElfFormat ELF_FORMAT_A64_ANDROID = {1, 183, 0, "", 1025, 1, {8, UINT64_MAX, 1, 4}, 0x4000, 1, 1, 1};

// What makes the dynamic layout a shared library (type DYN at the row's base,
// no PT_PHDR, no PT_INTERP, entry 0): its one exported function, the last
// dynamic symbol, and its name for DT_SONAME.
struct ElfLibrary {
    const char* soname;         // null: no DT_SONAME
    const char* export_name;
    uint64_t export_offset;     // in the code
    uint64_t export_size;
};

// A static executable: the code at the headers' end rounded up to the
// segment alignment (file offset 4096, address base + 4096 on x86), the data
// at the next multiple of the alignment after it, two PT_LOADs (three with
// the header segment, and PT_GNU_STACK when the row asks), then the symbols
// and DWARF. Imports are not looked at.
bool elf_write_static(const ImageProgram* program, const ElfFormat* format, const char* path);

// A dynamically linked executable. The first, read-only segment from file
// offset 0 holds the headers (six program headers: PT_PHDR, PT_INTERP, three
// PT_LOADs, PT_DYNAMIC), the interpreter right after them, the hash table at
// the next multiple of 8 (one bucket chaining every symbol), the dynamic
// symbols one word past the hash table's end rounded to 8, the dynamic strings
// (a NUL, the distinct libraries in order of first use, every import's symbol)
// and the relocations at the next word boundary, one per import. The code
// follows at the next multiple of 4096, then the data at the next; after the
// data, at the next word boundary, the global offset table (one slot per
// import, bound at load time) and the dynamic section; then symbols and DWARF.
// The row's segment alignment takes the place of 4096, and a PT_GNU_STACK
// follows PT_DYNAMIC when the row asks.
bool elf_write_dynamic(const ImageProgram* program, const ElfFormat* format, const char* path);

// The dynamic layout as a shared library: the headers (PT_LOAD of the
// headers, of the code and of the data, PT_DYNAMIC, and PT_GNU_STACK when the
// row asks) are followed directly by the hash table; the dynamic symbols end
// with the library's export, the dynamic strings with its name and the
// soname, and DT_SONAME follows the DT_NEEDED entries.
bool elf_write_library(const ImageProgram* program, const ElfFormat* format, const ElfLibrary* library,
                       const char* path);

// A freestanding image at the program's image_base: the ELF header and one
// read-write-execute PT_LOAD padded to 128 bytes (ELF64) or 96 (ELF32), the
// code there, the data at the next multiple of 4096; the segment's memory
// reaches past the image rounded to 4096 by the program's stack_size bytes. Refused (false,
// nothing written, nothing resolved) when the image and its stack would pass
// the end of the format's address space.
bool elf_write_freestanding(const ImageProgram* program, const ElfFormat* format, const char* path);

// Where a dynamic layout put its dynamic-linking tables, for their section
// headers: file offsets and sizes; the first four are loaded at the row's
// base + offset, .dynamic lies dynamic_offset bytes into the data.
struct ElfDynamicPlaces {
    uint64_t hash_offset, hash_size;
    uint64_t dynsym_offset, dynsym_size;
    uint64_t dynstr_offset, dynstr_size;
    uint64_t rela_offset, rela_size;
    uint64_t dynamic_offset, dynamic_size;
};

// Appends to the open file, from its end: .symtab, .strtab, .shstrtab,
// .debug_line, .debug_info and .debug_abbrev (DWARF 4), each section starting
// where the one before ends and the first at a word boundary, then the
// section headers at the next word boundary (nine; fourteen with the row's
// dynamic sections and places given), and patches e_shoff, e_shnum and
// e_shstrndx of the ELF header at the start of the file. The symbols are
// "corvc_runtime" at code offset 0, every reached own function with a code
// offset and the entry points ("_start" at the entry unless the program names
// its own); the line table comes from the program's lines. data_length is the
// size of .data from the data's file offset on. False when a write or a seek
// fails.
bool elf_append_symbols_debug(const ImageProgram* program, const ElfFormat* format, FILE* out,
                              uint64_t code_address, uint64_t code_file_offset, uint64_t data_address,
                              uint64_t data_file_offset, uint64_t data_length, const ElfDynamicPlaces* places);
