// The ELF writer of every back end: one program (image.h) becomes a static
// Linux executable, a dynamically linked one, or a freestanding image, in the
// word size and with the machine of a format row. The 64-bit and the 32-bit
// files share every layout rule; they differ only in field widths and order,
// the sizes that follow from them, and the few numbers of the row.
//
// A target supplies an ElfFormat row: the class (ELF64 or ELF32), e_machine,
// the Linux load address, the dynamic loader's path, the relocation type that
// binds an import's slot, whether the dynamic section also says DF_1_NOW, and
// how its line entries go into the DWARF line table. The ARM64 back end adds
// an ELF64 row with machine EM_AARCH64 (183).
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
};

// x86-64: at most 512 source files get a place in the line table (code of
// the files beyond it has line 0).
constexpr ElfFormat ELF_FORMAT_X64 = {1, 62, 0x400000, "/lib64/ld-linux-x86-64.so.2", 6, 0, {8, 512, 1}};
// i386: every source file gets a place in the file table.
constexpr ElfFormat ELF_FORMAT_I386 = {0, 3, 0x08048000, "/lib/ld-linux.so.2", 6, 1, {4, UINT64_MAX, 0}};

// A static executable: the code at file offset 4096 (address base + 4096),
// the data at the next multiple of 4096 after it, two PT_LOADs, then the
// symbols and DWARF. Imports are not looked at.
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
bool elf_write_dynamic(const ImageProgram* program, const ElfFormat* format, const char* path);

// A freestanding image at backend_base: the ELF header and one read-write-
// execute PT_LOAD padded to 128 bytes (ELF64) or 96 (ELF32), the code there,
// the data at the next multiple of 4096; the segment's memory reaches past the
// image rounded to 4096 by backend_stack bytes of stack. Refused (false,
// nothing written, nothing resolved) when the image and its stack would pass
// the end of the format's address space.
bool elf_write_freestanding(const ImageProgram* program, const ElfFormat* format, const char* path);

// Appends to the open file, from its end: .symtab, .strtab, .shstrtab,
// .debug_line, .debug_info and .debug_abbrev (DWARF 4), each section starting
// where the one before ends and the first at a word boundary, then nine
// section headers at the next word boundary, and patches e_shoff, e_shnum and
// e_shstrndx of the ELF header at the start of the file. The symbols are
// "corvc_runtime" at code offset 0, every reached own function with a code
// offset and "_start" at the entry; the line table comes from the program's
// lines. data_length counts everything loaded from the data's file offset on.
// False when a write or a seek fails.
bool elf_append_symbols_debug(const ImageProgram* program, const ElfFormat* format, FILE* out,
                              uint64_t code_address, uint64_t code_file_offset, uint64_t data_address,
                              uint64_t data_file_offset, uint64_t data_length);
