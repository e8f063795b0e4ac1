// The library-folder list: where `include` looks after the including file's own
// folder. Filled by the driver before any compile; only ever grows.
#pragma once
#include <cstddef>

void add_lib_dir(const char* folder);
size_t lib_dir_count();
const char* lib_dir_at(size_t index);
