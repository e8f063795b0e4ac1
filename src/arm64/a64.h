// The ARM64 program builder (Linux executables and Android libraries).
#pragma once
#include <cstddef>

struct DeclList;

int a64_build_program(DeclList* program, const char* path, int android, const char* soname, char* msg,
                      size_t msg_size);
