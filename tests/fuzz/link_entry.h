// One run of the static-library linker over one input, as the fuzzer and the
// corpus replay feed it.
#pragma once
#include <cstddef>
#include <cstdint>

// The input is read as one library (an ar archive or an ELF object); the
// program then asks for the first symbols its objects define, and they are
// linked and their relocations applied. Never fails; faults show as crashes
// or sanitizer reports.
void fuzz_link_one(const uint8_t* data, size_t size);
