// The x86-64 program builder.
#pragma once
#include <cstddef>

struct DeclList;

// Builds the checked program for x86-64 (Linux, Windows or freestanding) and
// writes it to path. 0 on success; 1 or 3 after a compile error (message in
// msg and in the build report); 2 when the file cannot be written.
int x64_build_program(DeclList* program, const char* path, int windows, char* msg, size_t msg_size);
