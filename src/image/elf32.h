// The ELF32 layouts of the x86-32 back end: the shared ELF writer
// (elf_image.h) with the i386 row. Each resolves the program's fixups at its
// final addresses before anything is written, and answers false when the file
// cannot be written (a partial file is removed).
#pragma once

#include "image/image.h"

// The Linux executable at 0x08049000: static when the program has no imports,
// else dynamically linked with the system's loader.
bool write_elf32(const ImageProgram* program, const char* path);
// The freestanding image at the program's image_base: a 96-byte header, the
// code, the data at the next multiple of 4096, and stack_size bytes of stack
// after the image rounded to 4096 in the one loadable segment; the resolve
// callback gets where that stack starts. False, with nothing written, when the image and its
// stack would pass 4 GiB.
bool write_elf32_freestanding(const ImageProgram* program, const char* path);
