// Byte buffers, 64-bit lists and reserved arrays.
#include "base/bytebuf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"

// A reallocation of a 64-bit size, which a 32-bit host may not be able to ask for.
static void* buf_realloc(void* block, uint64_t size) {
    if (size > SIZE_MAX) out_of_memory(SIZE_MAX);
    return xrealloc(block, (size_t)size);
}

void buf_grow(ByteBuf* buf, uint64_t count) {
    // The length never exceeds the capacity, so this subtraction cannot wrap, whereas length +
    // count could.
    if (buf->capacity - buf->length >= count) return;
    // Keeps length + count within a quarter of the 64-bit range, so that the doubling below cannot
    // wrap.
    if (count > UINT64_MAX / 4 - buf->length) out_of_memory(SIZE_MAX);
    uint64_t old_capacity = buf->capacity;
    // An empty buffer asked for 4 bytes gets (0 + 4 + 128) * 2 = 264.
    uint64_t capacity = (buf->length + count + 128) * 2;
    // Capacity only grows here, so a new size below the limit means the old block is from the heap
    // too.
    if (capacity < BUF_OWN_BLOCK_BYTES) {
        buf->data = (uint8_t*)buf_realloc(buf->data, capacity);
    } else if (capacity > SIZE_MAX) {
        out_of_memory(SIZE_MAX);
    } else if (old_capacity >= BUF_OWN_BLOCK_BYTES) {
        buf->data = (uint8_t*)bulk_resize(buf->data, (size_t)old_capacity, (size_t)capacity);
    } else {
        // Large from now on: a block of its own (base/memory.h).
        uint8_t* block = (uint8_t*)bulk_resize(nullptr, 0, (size_t)capacity);
        // An empty buffer may have null data, which memcpy must not be given.
        if (buf->length) memcpy(block, buf->data, (size_t)buf->length);
        free(buf->data);
        buf->data = block;
    }
    buf->capacity = capacity;
}

void buf_free(ByteBuf* buf) {
    // The capacity alone tells which allocator owns the block, so this test must match the one in
    // buf_grow.
    if (buf->capacity >= BUF_OWN_BLOCK_BYTES)
        bulk_release(buf->data, (size_t)buf->capacity);
    else
        free(buf->data);
    *buf = ByteBuf{};
}

void u64vec_push(U64Vec* list, uint64_t value) {
    if (list->count + 1 > list->capacity) {
        // Capacities run 10, 30, 70 from an empty list.
        list->capacity = (list->count + 5) * 2;
        list->items = (uint64_t*)buf_realloc(list->items, list->capacity * sizeof(uint64_t));
    }
    list->items[list->count++] = value;
}

void array_reserve(void** array, uint64_t* capacity, uint64_t needed, size_t element_size) {
    *capacity = (needed + 4) * 2;
    uint64_t bytes = *capacity * element_size;
    // Dividing back exposes a product that wrapped.
    if (element_size && bytes / element_size != *capacity) out_of_memory(SIZE_MAX);
    *array = buf_realloc(*array, bytes);
}

int compare_u64(const void* a, const void* b) {
    uint64_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    // A 64-bit difference would not fit the int result.
    return x < y ? -1 : x > y ? 1 : 0;
}

bool write_u64_le(FILE* out, uint64_t value) {
    uint8_t b[8];
    // Shifting gives the same byte order on any host: 0x0102 is written as 02 01 and six zeros.
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(value >> (8 * i));
    return fwrite(b, 1, 8, out) == 8;
}
