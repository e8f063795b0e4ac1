// Allocation that never returns null: running out of memory ends the process
// with status 70 and the one out-of-memory message.
#pragma once
#include <cstddef>

void* xmalloc(size_t size);                 // 1 byte when size is 0
void* xrealloc(void* block, size_t size);   // 1 byte when size is 0
void* xcalloc(size_t count, size_t size);
char* xstrdup(const char* text);
char* xstrndup(const char* text, size_t length);

[[noreturn]] void driver_out_of_memory(size_t size);
