// Growable byte buffers (machine code, data sections, file images) and lists of
// 64-bit values, with the little-endian helpers that fill them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct ByteBuf {
    uint8_t* data;
    uint64_t length;
    uint64_t capacity;
};

struct U64Vec {
    uint64_t* items;
    uint64_t count;
    uint64_t capacity;
};

// Makes room for count more bytes: when full the buffer grows to twice the
// sum of the needed length and 128.
void buf_grow(ByteBuf* buf, uint64_t count);

// A buffer of this capacity or more has a block of its own (base/memory.h:
// bulk_resize), which grows without a copy and leaves no freed block behind:
// buffers that grow this far (code, data) mostly go on growing, and in the
// heap each doubling would copy them and leave the old block unused.
constexpr uint64_t BUF_OWN_BLOCK_BYTES = (uint64_t)1 << 20;

// Appends count bytes and returns the new length. Code generators append a
// few bytes at a time, so the common case (room left) stays inline.
inline uint64_t buf_append(ByteBuf* buf, const void* bytes, uint64_t count) {
    if (buf->capacity - buf->length < count) buf_grow(buf, count);
    if (count) __builtin_memcpy(buf->data + buf->length, bytes, (size_t)count);
    buf->length += count;
    return buf->length;
}

inline void buf_append_u32(ByteBuf* buf, uint32_t value) {
    uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    buf_append(buf, b, 4);
}

inline void buf_append_u64(ByteBuf* buf, uint64_t value) {
    buf_append_u32(buf, (uint32_t)value);
    buf_append_u32(buf, (uint32_t)(value >> 32));
}
void buf_free(ByteBuf* buf);
void u64vec_push(U64Vec* list, uint64_t value);
// Makes room for needed elements: the capacity becomes (needed + 4) * 2.
void array_reserve(void** array, uint64_t* capacity, uint64_t needed, size_t element_size);
bool write_u64_le(FILE* out, uint64_t value);
// qsort comparator of 64-bit unsigned values.
int compare_u64(const void* a, const void* b);
