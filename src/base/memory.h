// Allocation that never returns null: running out of memory ends the process
// with status 70 and the one out-of-memory message. Every stage allocates
// through these.
#pragma once
#include <cstddef>
#include <cstdint>

void* xmalloc(size_t size);                 // 1 byte when size is 0
void* xrealloc(void* block, size_t size);   // 1 byte when size is 0
void* xcalloc(size_t count, size_t size);   // a count or size of 0 counts as 1
char* xstrdup(const char* text);
char* xstrndup(const char* text, size_t length);

// Grows a table of items of item_size bytes to hold one more: the capacity
// becomes first_capacity when it is 0, else doubles. Most calls find room, so
// that check stays inline.
void array_grow_more(void** items, uint64_t count, uint64_t* capacity, size_t item_size, uint64_t first_capacity);
inline void array_grow(void** items, uint64_t count, uint64_t* capacity, size_t item_size, uint64_t first_capacity) {
    if (count < *capacity && *items) return;
    array_grow_more(items, count, capacity, item_size, first_capacity);
}

// Sanitizer builds keep the C library's allocator, which is their own; other
// builds have corvc's (base/heap.cpp).
#if defined(__SANITIZE_ADDRESS__)
#define CORVC_PLAIN_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define CORVC_PLAIN_MALLOC 1
#endif
#endif

// The size of a huge page, where the system has them.
constexpr size_t BULK_HUGE_BYTES = 2 * 1024 * 1024;

// A fresh mapping of size bytes starting at a huge-page boundary, marked for
// huge pages when advise is set; null when the system refuses. Calls no
// allocator, so the heap itself may use it.
char* memory_huge_mapping(size_t size, bool advise);

// Blocks that grow, for byte buffers that get large (machine code, data
// sections, file images): each is a mapping of its own at a huge-page
// boundary, in whole huge pages, and growing one moves its pages (or extends
// them in place) rather than copying them into a fresh block, so that no
// freed copy is left behind that was touched for nothing. bulk_resize of a
// null block makes one of new_size bytes; otherwise old_size is the size
// asked for when the block was made or last grown, new_size is no smaller,
// and the block's first old_size bytes are kept. A block is given back with
// bulk_release and the last size asked for.
void* bulk_resize(void* block, size_t old_size, size_t new_size);
void bulk_release(void* block, size_t size);

// Prints "corvc: out of memory (asking for N bytes) -- stopping" and ends the
// process with status 70 at once.
[[noreturn]] void out_of_memory(size_t size);
