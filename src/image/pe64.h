// The PE32+ writer of the x86-64 back end: a finished Windows build (code,
// data, patch records and imports of an X64Gen) becomes a 64-bit Windows
// console executable loaded at 0x140000000, with the sections .text, .data
// and .idata laid out by pe_image.h.
#pragma once
#include <cstdint>

#include "x64/x64.h"

constexpr uint64_t PE64_IMAGE_BASE = 0x140000000ull;

// Resolves the import fields (each a RIP-relative displacement to its slot of
// the import address table) and every other fixup (x64_apply_fixups with the
// code at 0x140001000 and the data at its section's address), then writes the
// file. entry_offset is the start-up code's offset in the code. False when
// the file cannot be opened or written (a partial file is removed), or when
// the image does not fit 32-bit addresses.
bool write_pe64(X64Gen* gen, const char* path, uint64_t entry_offset);
