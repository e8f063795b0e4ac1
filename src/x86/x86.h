// The x86-32 program builder (linux32, windows32, freestanding-32).
#pragma once
#include <cstddef>

struct DeclList;

int x86_build_program(DeclList* program, const char* path, int windows, char* msg, size_t msg_size);
