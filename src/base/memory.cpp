#include "base/memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

[[noreturn]] void out_of_memory(size_t size) {
    fprintf(stderr, "corvc: out of memory (asking for %zu bytes) -- stopping\n", size);
    fflush(stderr);
    _Exit(70);
}

void* xmalloc(size_t size) {
    void* p = malloc(size ? size : 1);
    if (!p) out_of_memory(size);
    return p;
}

void* xrealloc(void* block, size_t size) {
    void* p = realloc(block, size ? size : 1);
    if (!p) out_of_memory(size);
    return p;
}

void* xcalloc(size_t count, size_t size) {
    if (!count) count = 1;
    if (!size) size = 1;
    if (count > SIZE_MAX / size) out_of_memory(SIZE_MAX);
    void* p = calloc(count, size);
    if (!p) out_of_memory(count * size);
    return p;
}

char* xstrdup(const char* text) {
    return xstrndup(text, strlen(text));
}

char* xstrndup(const char* text, size_t length) {
    if (length == SIZE_MAX) out_of_memory(length);
    char* p = (char*)xmalloc(length + 1);
    memcpy(p, text, length);
    p[length] = 0;
    return p;
}

void array_grow(void** items, uint64_t count, uint64_t* capacity, size_t item_size, uint64_t first_capacity) {
    if (count < *capacity && *items) return;
    uint64_t wanted = *capacity ? *capacity * 2 : first_capacity;
    if (wanted <= count) wanted = count + 1;
    if (wanted > SIZE_MAX / item_size) out_of_memory(SIZE_MAX);
    *items = xrealloc(*items, (size_t)wanted * item_size);
    *capacity = wanted;
}

// Every C++ allocation (standard containers included) obeys the same stop.
void* operator new(size_t size) { return xmalloc(size); }
void* operator new[](size_t size) { return xmalloc(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
