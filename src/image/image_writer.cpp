// Writing finished files: raw freestanding images; the writers' byte helpers.
#include <cstdio>
#include <cstring>

#include "codegen/backend.h"
#include "base/files.h"
#include "image/image_bytes.h"

// Writes zeros in blocks of at most 4096 bytes until *pos reaches target. A position already at or
// past target writes nothing and still counts as success, so callers must pass ascending offsets.
static bool pad_to(FILE* out, uint64_t* pos, uint64_t target) {
    static const uint8_t zeros[4096] = {};
    while (*pos < target) {
        uint64_t n = target - *pos < sizeof zeros ? target - *pos : sizeof zeros;
        if (fwrite(zeros, 1, (size_t)n, out) != n) return false;
        *pos += n;
    }
    return true;
}

static bool put(FILE* out, uint64_t* pos, const ByteBuf* buf) {
    // An empty buffer may hold a null data pointer, so it succeeds without reaching fwrite.
    if (!buf->length) return true;
    if (fwrite(buf->data, 1, (size_t)buf->length, out) != buf->length) return false;
    *pos += buf->length;
    return true;
}

bool write_image(const char* path, const ByteBuf* header, uint64_t code_offset, const ByteBuf* code,
                 uint64_t data_offset, const ByteBuf* data) {
    OutputFile output;
    if (!output_open(&output, path, 0755)) return false;
    FILE* out = output.file;
    uint64_t pos = 0;
    // The chain stops at the first failed write, and output_close still runs with the outcome, so
    // the file is closed on both paths.
    bool ok = put(out, &pos, header) && pad_to(out, &pos, code_offset) && put(out, &pos, code) &&
              pad_to(out, &pos, data_offset) && put(out, &pos, data);
    return output_close(&output, ok);
}

// Works for steps that are not powers of two as well; value + step - 1 must not overflow 64 bits.
// For example, 0x1234 with step 0x200 gives 0x1433 / 0x200 = 10, so 0x1400.
uint64_t image_round_up(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

void image_append_u16(ByteBuf* buf, uint16_t value) {
    uint8_t b[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
    buf_append(buf, b, 2);
}

void image_append_zeros(ByteBuf* buf, uint64_t count) {
    static const uint8_t zeros[64] = {};
    while (count) {
        uint64_t n = count < sizeof zeros ? count : sizeof zeros;
        buf_append(buf, zeros, n);
        count -= n;
    }
}

void image_pad_to(ByteBuf* buf, uint64_t length) {
    if (buf->length < length) image_append_zeros(buf, length - buf->length);
}
