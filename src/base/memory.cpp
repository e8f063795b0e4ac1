#include "base/memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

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
    // A small block comes much cheaper from malloc and a fill: calloc never
    // hands out a block just freed. A large one comes from calloc, whose
    // fresh pages are zero already.
    if (count * size <= 4096) {
        void* p = xmalloc(count * size);
        memset(p, 0, count * size);
        return p;
    }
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

void array_grow_more(void** items, uint64_t count, uint64_t* capacity, size_t item_size, uint64_t first_capacity) {
    uint64_t wanted = *capacity ? *capacity * 2 : first_capacity;
    if (wanted <= count) wanted = count + 1;
    if (wanted > SIZE_MAX / item_size) out_of_memory(SIZE_MAX);
    *items = xrealloc(*items, (size_t)wanted * item_size);
    *capacity = wanted;
}

char* memory_huge_mapping(size_t size, bool advise) {
    // Map a huge page more than asked for and give back what lies outside the
    // aligned block.
    size_t wide = size + BULK_HUGE_BYTES;
    if (wide < size) return nullptr;
    void* raw = mmap(nullptr, wide, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    uintptr_t start = ((uintptr_t)raw + BULK_HUGE_BYTES - 1) & ~(uintptr_t)(BULK_HUGE_BYTES - 1);
    size_t head = (size_t)(start - (uintptr_t)raw);
    if (head) munmap(raw, head);
    if (wide - head > size) munmap((char*)start + size, wide - head - size);
#ifdef MADV_HUGEPAGE
    if (advise) madvise((void*)start, size, MADV_HUGEPAGE);
#else
    (void)advise;
#endif
    return (char*)start;
}

#ifdef CORVC_PLAIN_MALLOC

void* bulk_resize(void* block, size_t, size_t new_size) { return xrealloc(block, new_size); }

void bulk_release(void* block, size_t) { free(block); }

#else

// The whole huge pages a block of size bytes lies in.
static size_t huge_span_of(size_t size) {
    if (size > SIZE_MAX - 2 * BULK_HUGE_BYTES) out_of_memory(size);
    return (size + BULK_HUGE_BYTES - 1) & ~(BULK_HUGE_BYTES - 1);
}

void* bulk_resize(void* block, size_t old_size, size_t new_size) {
    size_t new_span = huge_span_of(new_size);
    size_t old_span = block ? huge_span_of(old_size) : 0;
    if (block && new_span <= old_span) return block;
    char* result = nullptr;
    if (block) {
        // Grown where it lies when the addresses after it are free.
        void* grown = mremap(block, old_span, new_span, 0);
        if (grown != MAP_FAILED) result = (char*)grown;
    }
    if (!result) {
        result = memory_huge_mapping(new_span, false);
        if (!result) out_of_memory(new_size);
        // The pages move to the new place, which keeps its huge-page
        // alignment; a system that cannot move them gets a copy.
        if (block && mremap(block, old_span, new_span, MREMAP_MAYMOVE | MREMAP_FIXED, result) == MAP_FAILED) {
            memcpy(result, block, old_size);
            munmap(block, old_span);
        }
    }
#ifdef MADV_HUGEPAGE
    madvise(result, new_span, MADV_HUGEPAGE);
#endif
    return result;
}

void bulk_release(void* block, size_t size) {
    if (block) munmap(block, huge_span_of(size));
}

#endif

// Every C++ allocation (standard containers included) obeys the same stop.
void* operator new(size_t size) { return xmalloc(size); }
void* operator new[](size_t size) { return xmalloc(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
