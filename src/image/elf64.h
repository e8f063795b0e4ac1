// The ELF64 writer of the x86-64 back end: a finished build (code, data, patch
// records, imports, own functions and line entries of an X64Gen) becomes a
// static Linux executable, a dynamically linked one, or a freestanding image.
// Each writer resolves the build's fixups at its final addresses before it
// writes (x64_apply_fixups, with the import fields its own), and answers false
// when the file cannot be written, having removed what it wrote.
//
// Every address, offset and size is a 64-bit value, so that the 32-bit and the
// 64-bit hosts write the same bytes.
#pragma once
#include <cstdint>
#include <cstdio>

#include "x64/x64.h"

// Load addresses of the Linux layouts.
constexpr uint64_t ELF64_BASE = 0x400000;
constexpr uint64_t ELF64_STATIC_CODE = 0x401000;   // file offset 4096
constexpr uint64_t ELF64_HASH_ADDRESS = 0x4001B0;  // file offset 432
constexpr const char* ELF64_INTERPRETER = "/lib64/ld-linux-x86-64.so.2";

// A static executable: code at file offset 4096 (address 0x401000), data at the
// next multiple of 4096 after it, two PT_LOADs, then symbols and DWARF.
// entry_offset is the start-up code's offset in the code.
bool write_elf64_static(X64Gen* gen, const char* path, uint64_t entry_offset);

// A dynamically linked executable: interpreter, .hash, .dynsym, .dynstr and
// .rela.dyn in a read-only first segment, then the code, then the data followed
// by the global offset table (one slot per import, bound at load time) and the
// dynamic section; then symbols and DWARF. Sets gen->got_address and
// gen->import_slots_address.
bool write_elf64_dynamic(X64Gen* gen, const char* path, uint64_t entry_offset);

// A freestanding image at backend_base: a 128-byte header (ELF header and one
// read-write-execute PT_LOAD), the code at 128, the data at the next multiple
// of 4096; the segment's memory reaches past the image rounded to 4096 by
// backend_stack bytes of stack. Sets gen->image_end. Refused (false, nothing
// written) when the image and its stack would pass the end of the 64-bit
// address space.
bool write_elf64_freestanding(X64Gen* gen, const char* path, uint64_t entry_offset);

// Appends to the open file, from its end: .symtab, .strtab, .shstrtab,
// .debug_line, .debug_info and .debug_abbrev (DWARF 4), then nine section
// headers, and patches e_shoff, e_shnum and e_shstrndx of the ELF header at the
// start of the file. The symbols are "corvc_runtime" at code offset 0, every
// reached own function with a code offset and "_start" at entry_offset; the
// line table comes from gen->lines. data_length counts everything loaded from
// the data's file offset on. False when a write or a seek fails.
bool elf64_append_symbols_debug(X64Gen* gen, FILE* out, uint64_t entry_offset, uint64_t code_address,
                                uint64_t code_file_offset, uint64_t data_address, uint64_t data_file_offset,
                                uint64_t data_length);
