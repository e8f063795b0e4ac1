// The byte helpers every executable writer uses: little-endian fields and
// zero padding appended to a buffer, and rounding up to an alignment.
#pragma once
#include <cstdint>

#include "base/bytebuf.h"

// value rounded up to a multiple of step (step > 0).
uint64_t image_round_up(uint64_t value, uint64_t step);
inline void image_append_u8(ByteBuf* buf, uint8_t value) {
    if (buf->capacity == buf->length) buf_grow(buf, 1);
    buf->data[buf->length++] = value;
}
void image_append_u16(ByteBuf* buf, uint16_t value);
void image_append_zeros(ByteBuf* buf, uint64_t count);
// Zero bytes until the buffer is length bytes long (nothing when it already is).
void image_pad_to(ByteBuf* buf, uint64_t length);
