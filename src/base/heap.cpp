// The process's heap: malloc, free, calloc, realloc and the aligned forms,
// in place of the C library's. A compile makes a few hundred thousand small
// blocks and gives few of them back before it ends, so blocks come from a
// bump pointer in large spans of address space, and a freed block waits on a
// list of its size class for the next block of that class. Every block has a
// header of 16 bytes just before it (keeping 16-byte alignment) with its
// capacity and size class, so free and realloc find their list without a
// search.
//
// Tables that grow leave their old, larger blocks behind: a request whose
// list is empty takes a part of such a block before it takes fresh memory
// (small requests cut one block after another from it), so memory already
// touched is used again.
//
// The spans are marked for huge pages, where one page fault brings in 2 MiB
// rather than 4 KiB; a span is only address space until it is used. Memory
// that comes fresh from a span has never been written, so calloc need not
// clear it. The compiler has no threads, so there are no locks.
//
// Sanitizer builds keep the C library's allocator (their own).
#include "base/memory.h"

#ifndef CORVC_PLAIN_MALLOC

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <sys/mman.h>

namespace {

constexpr size_t HEADER = 16;
constexpr size_t HUGE_PAGE = BULK_HUGE_BYTES;
// Classes: multiples of 16 up to 1024 bytes, then four classes for every
// doubling up to LARGEST_CLASS_BYTES. Larger blocks are mappings of their own.
constexpr uint32_t SMALL_CLASSES = 64;
constexpr uint32_t LARGEST_SHIFT = 26;   // 64 MiB
constexpr uint32_t CLASS_COUNT = SMALL_CLASSES + (LARGEST_SHIFT - 10) * 4;
static_assert(CLASS_COUNT - SMALL_CLASSES == 64, "one bit for each large class");
constexpr size_t LARGEST_CLASS_BYTES = (size_t)1 << LARGEST_SHIFT;
constexpr uint32_t OWN_MAPPING = 0xFFFFFFFFu;
// Requests up to this size are cut one after another from a reused block.
constexpr size_t LARGEST_CUT_BYTES = 4096;
// Only blocks of this size or more are cut up for them.
constexpr size_t SMALLEST_CUT_FROM = (size_t)64 << 10;

struct BlockHeader {
    uint64_t capacity;    // usable bytes from the block's start
    uint32_t size_class;  // the list it goes back to, or OWN_MAPPING
    uint32_t shift;       // bytes from the block's start to the pointer handed out
};
static_assert(sizeof(BlockHeader) == HEADER, "the header keeps blocks 16-byte aligned");

struct FreeBlock {
    FreeBlock* next;
};

// A block on the list of class c has at least class_bytes(c) bytes.
struct Heap {
    char* bump;   // the unused rest of the newest span
    char* end;
    char* cut;    // the unused rest of the reused block being cut up
    char* cut_end;
    size_t next_span;      // the size of the next span to ask for
    uint64_t large_lists;  // bit k: the list of class SMALL_CLASSES + k holds a block
    FreeBlock* free_lists[CLASS_COUNT];
};

Heap heap;

// The smallest class of at least size bytes (size at most LARGEST_CLASS_BYTES).
uint32_t class_of(size_t size) {
    if (size <= 1024) return size ? (uint32_t)((size - 1) >> 4) : 0;
    // size lies in (2^k, 2^(k+1)], cut into four steps of 2^(k-2).
    uint32_t k = (uint32_t)(8 * sizeof(size_t) - 1) - (uint32_t)__builtin_clzl((unsigned long)(size - 1));
    uint32_t step = (uint32_t)((size - 1 - ((size_t)1 << k)) >> (k - 2));
    return SMALL_CLASSES + (k - 10) * 4 + step;
}

size_t class_bytes(uint32_t size_class) {
    if (size_class < SMALL_CLASSES) return ((size_t)size_class + 1) << 4;
    uint32_t k = (size_class - SMALL_CLASSES) / 4 + 10;
    uint32_t step = (size_class - SMALL_CLASSES) % 4;
    return ((size_t)1 << k) + ((size_t)(step + 1) << (k - 2));
}

// The largest class a block of capacity bytes (at least 16) can serve.
uint32_t class_within(size_t capacity) {
    if (capacity >= LARGEST_CLASS_BYTES) return CLASS_COUNT - 1;
    uint32_t size_class = class_of(capacity);
    return class_bytes(size_class) > capacity ? size_class - 1 : size_class;
}

BlockHeader* header_of(void* p) {
    return (BlockHeader*)((char*)p - HEADER);
}

void push(uint32_t size_class, void* p) {
    FreeBlock* block = (FreeBlock*)p;
    block->next = heap.free_lists[size_class];
    heap.free_lists[size_class] = block;
    if (size_class >= SMALL_CLASSES) heap.large_lists |= (uint64_t)1 << (size_class - SMALL_CLASSES);
}

FreeBlock* pop(uint32_t size_class) {
    FreeBlock* block = heap.free_lists[size_class];
    heap.free_lists[size_class] = block->next;
    if (!block->next && size_class >= SMALL_CLASSES)
        heap.large_lists &= ~((uint64_t)1 << (size_class - SMALL_CLASSES));
    return block;
}

// Writes the header of a block of capacity bytes of the class at place and
// gives the address handed out.
void* start_block(char* place, size_t capacity, uint32_t size_class) {
    BlockHeader* header = (BlockHeader*)place;
    header->capacity = capacity;
    header->size_class = size_class;
    header->shift = 0;
    return header + 1;
}

// Makes a block of capacity bytes at place and gives it the largest list it
// can serve; fewer than 16 bytes are left out.
void keep_rest(char* place, size_t bytes) {
    if (bytes < HEADER + 16) return;
    uint32_t size_class = class_within(bytes - HEADER);
    push(size_class, start_block(place, bytes - HEADER, size_class));
}

// A new span with room for at least need bytes. The first one is as large as
// the system allows, from 1 GiB (512 MiB on 32-bit hosts) down to 32 MiB;
// later ones are at least 64 MiB. The rest of the old span is left unused.
bool add_span(size_t need) {
    constexpr size_t largest = sizeof(void*) >= 8 ? (size_t)1 << 30 : (size_t)512 << 20;
    constexpr size_t smallest = (size_t)32 << 20;
    constexpr size_t later = (size_t)64 << 20;
    if (!heap.next_span) heap.next_span = largest;
    if (need > SIZE_MAX - 2 * HUGE_PAGE) return false;
    size_t least = (need + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    for (size_t span = heap.next_span;; span /= 2) {
        size_t size = span > least ? span : least;
        char* start = memory_huge_mapping(size, true);
        if (start) {
            heap.bump = start;
            heap.end = start + size;
            heap.next_span = span > later ? later : span;
            return true;
        }
        if (span <= smallest || span <= least) return false;
    }
}

// A block of bytes (a class's size) cut from the front of the reused block,
// or null when it has no room; the largest block left behind becomes the one
// to cut when the current one runs out.
void* cut_small(uint32_t size_class, size_t bytes) {
    if ((size_t)(heap.cut_end - heap.cut) < bytes + HEADER) {
        if (!heap.large_lists) return nullptr;
        uint32_t largest = SMALL_CLASSES + 63 - (uint32_t)__builtin_clzll(heap.large_lists);
        if (class_bytes(largest) < SMALLEST_CUT_FROM) return nullptr;
        keep_rest(heap.cut, (size_t)(heap.cut_end - heap.cut));
        FreeBlock* block = pop(largest);
        heap.cut = (char*)header_of(block);
        heap.cut_end = (char*)block + header_of(block)->capacity;
    }
    char* place = heap.cut;
    heap.cut += bytes + HEADER;
    return start_block(place, bytes, size_class);
}

// A block of bytes (a class's size) from the front of the smallest block on
// a list of a larger class, the rest going back to a list; null when there
// is none.
void* split_larger(uint32_t size_class, size_t bytes) {
    uint32_t above = size_class + 1 - SMALL_CLASSES;
    if (above >= 64) return nullptr;
    uint64_t lists = heap.large_lists & ~(((uint64_t)1 << above) - 1);
    if (!lists) return nullptr;
    FreeBlock* block = pop(SMALL_CLASSES + (uint32_t)__builtin_ctzll(lists));
    BlockHeader* header = header_of(block);
    size_t rest = (size_t)header->capacity - bytes;
    header->capacity = bytes;
    header->size_class = size_class;
    keep_rest((char*)block + bytes, rest);
    return block;
}

// A block of the class: from its list, from a freed larger block (fresh
// false), or from the span (fresh true: never written, all zero). Null when
// no memory is left.
void* take(uint32_t size_class, bool* fresh) {
    *fresh = false;
    if (heap.free_lists[size_class]) return pop(size_class);
    size_t bytes = class_bytes(size_class);
    void* reused = bytes <= LARGEST_CUT_BYTES ? cut_small(size_class, bytes) : split_larger(size_class, bytes);
    if (reused) return reused;
    if ((size_t)(heap.end - heap.bump) < bytes + HEADER && !add_span(bytes + HEADER)) return nullptr;
    char* place = heap.bump;
    heap.bump += bytes + HEADER;
    *fresh = true;
    return start_block(place, bytes, size_class);
}

// A block of at least size bytes that is a mapping of its own.
void* take_mapping(size_t size) {
    if (size > SIZE_MAX - HEADER - 2 * HUGE_PAGE) return nullptr;
    size_t bytes = (size + HEADER + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    char* start = memory_huge_mapping(bytes, true);
    if (!start) return nullptr;
    return start_block(start, bytes - HEADER, OWN_MAPPING);
}

void* allocate(size_t size, bool* fresh) {
    void* p;
    if (size <= LARGEST_CLASS_BYTES) {
        p = take(class_of(size), fresh);
    } else {
        *fresh = true;
        p = take_mapping(size);
    }
    if (!p) errno = ENOMEM;
    return p;
}

void give_back(void* p) {
    BlockHeader* header = header_of(p);
    if (header->shift) {
        p = (char*)p - header->shift;
        header = header_of(p);
    }
    if (header->size_class == OWN_MAPPING)
        munmap(header, (size_t)header->capacity + HEADER);
    else
        push(header->size_class, p);
}

void* aligned(size_t alignment, size_t size) {
    bool fresh;
    if (alignment <= HEADER) return allocate(size, &fresh);
    if (alignment & (alignment - 1)) {
        errno = EINVAL;
        return nullptr;
    }
    if (size > SIZE_MAX - alignment - HEADER) {
        errno = ENOMEM;
        return nullptr;
    }
    // Room for the alignment and for a second header just before the
    // aligned place, which tells free how far back the block starts.
    char* block = (char*)allocate(size + alignment + HEADER, &fresh);
    if (!block) return nullptr;
    uintptr_t place = ((uintptr_t)block + HEADER + alignment - 1) & ~(uintptr_t)(alignment - 1);
    BlockHeader* outer = header_of(block);
    BlockHeader* inner = header_of((void*)place);
    inner->capacity = outer->capacity;
    inner->size_class = outer->size_class;
    inner->shift = (uint32_t)(place - (uintptr_t)block);
    return (void*)place;
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
    // Most blocks are small and come straight off their list.
    if (size <= 1024) {
        uint32_t size_class = size ? (uint32_t)((size - 1) >> 4) : 0;
        if (FreeBlock* block = heap.free_lists[size_class]) {
            heap.free_lists[size_class] = block->next;
            return block;
        }
    }
    bool fresh;
    return allocate(size, &fresh);
}

void free(void* p) noexcept {
    if (!p) return;
    BlockHeader* header = header_of(p);
    if (header->size_class < SMALL_CLASSES && !header->shift) {
        FreeBlock* block = (FreeBlock*)p;
        block->next = heap.free_lists[header->size_class];
        heap.free_lists[header->size_class] = block;
        return;
    }
    give_back(p);
}

void* calloc(size_t count, size_t size) noexcept {
    if (size && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t bytes = count * size;
    bool fresh;
    void* p = allocate(bytes, &fresh);
    if (p && !fresh) memset(p, 0, bytes);
    return p;
}

void* realloc(void* p, size_t size) noexcept {
    bool fresh;
    if (!p) return allocate(size, &fresh);
    BlockHeader* header = header_of(p);
    size_t have = (size_t)header->capacity - header->shift;
    if (size <= have) return p;
    // The newest block of the span grows where it lies.
    if (!header->shift && header->size_class != OWN_MAPPING && size <= LARGEST_CLASS_BYTES &&
        (char*)p + header->capacity == heap.bump) {
        uint32_t size_class = class_of(size);
        size_t bytes = class_bytes(size_class);
        if ((size_t)(heap.end - (char*)p) >= bytes) {
            heap.bump = (char*)p + bytes;
            header->capacity = bytes;
            header->size_class = size_class;
            return p;
        }
    }
    void* moved = allocate(size, &fresh);
    if (!moved) return nullptr;
    memcpy(moved, p, have);
    give_back(p);
    return moved;
}

void* memalign(size_t alignment, size_t size) noexcept { return aligned(alignment, size); }

void* aligned_alloc(size_t alignment, size_t size) noexcept { return aligned(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1))) return EINVAL;
    void* p = aligned(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size) noexcept { return aligned(4096, size); }

void* pvalloc(size_t size) noexcept { return aligned(4096, (size + 4095) & ~(size_t)4095); }

size_t malloc_usable_size(void* p) noexcept {
    if (!p) return 0;
    BlockHeader* header = header_of(p);
    return (size_t)header->capacity - header->shift;
}

}  // extern "C"

#endif
