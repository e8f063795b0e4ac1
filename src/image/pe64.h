// The Windows writers of the two x86 back ends: the shared PE writer
// (pe_image.h) with the PE32+ row (x86-64, loaded at 0x140000000) or the PE32
// row (x86-32, loaded at 0x400000). Each program gets the sections .text,
// .data and .idata; its resolve callback gets the absolute address of each
// import's slot in the import address table. False when the file cannot be
// opened or written (a partial file is removed), or when the image does not
// fit 32-bit addresses.
#pragma once
#include <cstdint>

#include "image/image.h"

constexpr uint64_t PE64_IMAGE_BASE = 0x140000000ull;

bool write_pe64(const ImageProgram* program, const char* path);
bool write_pe32(const ImageProgram* program, const char* path);
