// Byte buffers, 64-bit lists, reserved arrays and the back ends' allocation.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codegen/backend.h"
#include "driver/memory.h"
#include "front/ast.h"

[[noreturn]] void backend_out_of_memory(size_t size) { driver_out_of_memory(size); }

void* backend_xmalloc(size_t size) {
    // A zero size still asks for one byte, because malloc(0) may return null and that would be
    // taken for running out of memory.
    void* p = malloc(size ? size : 1);
    if (!p) backend_out_of_memory(size);
    return p;
}

static void* backend_xrealloc(void* block, uint64_t size) {
    // The size is 64-bit on every host, so one too large for size_t is refused here, before the
    // cast below could cut it short.
    if (size > SIZE_MAX) backend_out_of_memory(SIZE_MAX);
    void* p = realloc(block, size ? (size_t)size : 1);
    if (!p) backend_out_of_memory((size_t)size);
    return p;
}

uint64_t buf_append(ByteBuf* buf, const void* bytes, uint64_t count) {
    // Growth leaves slack: 4 bytes into an empty buffer give (0 + 4 + 128) * 2 = 264. The block
    // may move, so bytes must not point into this buffer.
    if (buf->capacity < buf->length + count) {
        buf->capacity = (buf->length + count + 128) * 2;
        buf->data = (uint8_t*)backend_xrealloc(buf->data, buf->capacity);
    }
    if (count) memcpy(buf->data + buf->length, bytes, (size_t)count);
    buf->length += count;
    return buf->length;
}

void buf_append_u32(ByteBuf* buf, uint32_t value) {
    // Shifts fix the order as low byte first on any host: 0x11223344 is written as 44 33 22 11.
    uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    buf_append(buf, b, 4);
}

void buf_append_u64(ByteBuf* buf, uint64_t value) {
    buf_append_u32(buf, (uint32_t)value);
    buf_append_u32(buf, (uint32_t)(value >> 32));
}

void buf_free(ByteBuf* buf) {
    free(buf->data);
    *buf = ByteBuf{};
}

void u64vec_push(U64Vec* list, uint64_t value) {
    if (list->count + 1 > list->capacity) {
        list->capacity = (list->count + 5) * 2;
        list->items = (uint64_t*)backend_xrealloc(list->items, list->capacity * sizeof(uint64_t));
    }
    list->items[list->count++] = value;
}

void array_reserve(void** array, uint64_t* capacity, uint64_t needed, size_t element_size) {
    *capacity = (needed + 4) * 2;
    // Dividing back exposes a wrapped product, which would otherwise allocate too small a block.
    uint64_t bytes = *capacity * element_size;
    if (element_size && bytes / element_size != *capacity) backend_out_of_memory(SIZE_MAX);
    *array = backend_xrealloc(*array, bytes);
}

int compare_u64(const void* a, const void* b) {
    uint64_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    // Compares instead of subtracting, since a 64-bit difference does not fit the int result.
    return x < y ? -1 : x > y ? 1 : 0;
}

bool is_str_or_slice(const TypeRef* type) {
    if (!type) return false;
    if (type->kind == TYPE_SLICE) return true;
    return type->kind == TYPE_NAMED && type->name && strcmp(type->name, "str") == 0;
}
