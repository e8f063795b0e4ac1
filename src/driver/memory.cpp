/*
 * Wraps the C allocator so that a failed request ends the process instead of returning null, and
 * routes C++ new and delete through the same heap.
 */
#include "driver/memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

[[noreturn]] void driver_out_of_memory(size_t size) {
    fprintf(stderr, "corvc: out of memory (asking for %zu bytes) -- stopping\n", size);
    fflush(stderr);
    // _Exit runs no atexit handlers or static destructors, so no cleanup code can allocate again
    // here.
    _Exit(70);
}

void* xmalloc(size_t size) {
    // malloc(0) may return null, which would pass for a failure.
    void* p = malloc(size ? size : 1);
    if (!p) driver_out_of_memory(size);
    return p;
}

void* xrealloc(void* block, size_t size) {
    void* p = realloc(block, size ? size : 1);
    if (!p) driver_out_of_memory(size);
    return p;
}

void* xcalloc(size_t count, size_t size) {
    // Refuses a product that would wrap: with 64-bit sizes, 2^61 items of 8 bytes would come to 0.
    // Testing size first avoids dividing by zero.
    if (size && count > SIZE_MAX / size) driver_out_of_memory(SIZE_MAX);
    void* p = calloc(count ? count : 1, size ? size : 1);
    if (!p) driver_out_of_memory(count * size);
    return p;
}

char* xstrdup(const char* text) {
    return xstrndup(text, strlen(text));
}

char* xstrndup(const char* text, size_t length) {
    // length + 1 would wrap to 0 and the copy would overrun a 1-byte block.
    if (length == SIZE_MAX) driver_out_of_memory(length);
    char* p = (char*)xmalloc(length + 1);
    memcpy(p, text, length);
    p[length] = 0;
    return p;
}

// Every C++ allocation (standard containers included) obeys the same stop.
void* operator new(size_t size) { return xmalloc(size); }
void* operator new[](size_t size) { return xmalloc(size); }
// The nothrow forms keep their contract: the caller gets null and handles it.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
