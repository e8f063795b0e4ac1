// One run of the front end (lex, parse, include resolution) and, for a program
// that gets through it, the checker over one input, as the fuzzer and the
// corpus replay feed it.
#pragma once
#include <cstddef>
#include <cstdint>

// The input is cut at NUL bytes into up to three texts: the main source, a file
// a.cvh beside it and a file b.cvh in a library folder, all in a private folder
// under /tmp made on the first call. Never fails; faults show as crashes or
// sanitizer reports.
void fuzz_front_one(const uint8_t* data, size_t size);
