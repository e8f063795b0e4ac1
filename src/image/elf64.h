// The ELF64 layouts of the x86-64 back end: the shared ELF writer
// (elf_image.h) with the x86-64 row. A static Linux executable, a dynamically
// linked one, or a freestanding image; each resolves the program's fixups at
// its final addresses before it writes, and answers false when the file
// cannot be written, having removed what it wrote.
#pragma once
#include <cstdint>

#include "image/image.h"

// Load addresses of the Linux layouts.
constexpr uint64_t ELF64_BASE = 0x400000;
constexpr uint64_t ELF64_STATIC_CODE = 0x401000;   // file offset 4096
constexpr uint64_t ELF64_HASH_ADDRESS = 0x4001B0;  // file offset 432
constexpr const char* ELF64_INTERPRETER = "/lib64/ld-linux-x86-64.so.2";

// A static executable: code at file offset 4096 (address 0x401000), data at the
// next multiple of 4096 after it, two PT_LOADs, then symbols and DWARF.
bool write_elf64_static(const ImageProgram* program, const char* path);

// A dynamically linked executable: interpreter, .hash, .dynsym, .dynstr and
// .rela.dyn in a read-only first segment, then the code, then the data followed
// by the global offset table (one slot per import, bound at load time) and the
// dynamic section; then symbols and DWARF. The resolve callback gets the
// table's address and each import's slot.
bool write_elf64_dynamic(const ImageProgram* program, const char* path);

// A freestanding image at the program's image_base: a 128-byte header (ELF
// header and one read-write-execute PT_LOAD), the code at 128, the data at the
// next multiple of 4096; the segment's memory reaches past the image rounded
// to 4096 by the program's stack_size bytes of stack. The resolve callback gets the image's end.
// Refused (false, nothing written) when the image and its stack would pass the
// end of the 64-bit address space.
bool write_elf64_freestanding(const ImageProgram* program, const char* path);
