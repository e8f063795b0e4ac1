/*
 * Builds byte images in a ByteBuf and reads files into one, with CRC-32 alongside. A writer
 * appends a placeholder length, then the item, and calls apk_buf_patch_len last. The checksum
 * functions share one table, filled by the first call.
 */
#include "android/apk_buf.h"

#include <cstdio>
#include <cstdlib>

#include "base/memory.h"

// With n 0 bytes is not looked at, so it may be null.
void apk_buf_append(ByteBuf* buf, const void* bytes, uint64_t n) {
    if (n > 0) buf_append(buf, bytes, n);
}

void apk_buf_put_u16(ByteBuf* buf, uint16_t v) {
    uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    buf_append(buf, b, 2);
}

void apk_buf_put_u32(ByteBuf* buf, uint32_t v) { buf_append_u32(buf, v); }

void apk_buf_put_u64(ByteBuf* buf, uint64_t v) { buf_append_u64(buf, v); }

// The field itself is not counted: pos 10 in a buffer of 30 bytes stores 16.
void apk_buf_patch_len(ByteBuf* buf, uint64_t pos) {
    uint32_t v = (uint32_t)(buf->length - pos - 4);
    for (int i = 0; i < 4; i++) buf->data[pos + i] = (uint8_t)(v >> (8 * i));
}

namespace {

// Built on first use and kept for the process.
uint32_t crc_table[256];
bool crc_table_ready;

}  // namespace

// Inverting on entry and exit lets a result be passed back in to continue over the next piece;
// start with 0.
uint32_t apk_crc32_update(uint32_t crc, const uint8_t* bytes, uint64_t n) {
    if (!crc_table_ready) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            crc_table[i] = c;
        }
        crc_table_ready = true;
    }
    crc = ~crc;
    for (uint64_t i = 0; i < n; i++) crc = crc_table[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

uint32_t apk_crc32(const uint8_t* bytes, uint64_t n) { return apk_crc32_update(0, bytes, n); }

bool apk_read_file(const char* path, ByteBuf* out) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    uint8_t* chunk = (uint8_t*)xmalloc(65536);
    bool ok = true;
    for (;;) {
        size_t got = fread(chunk, 1, 65536, f);
        if (got > 0) buf_append(out, chunk, got);
        // A short read means end of file or an error, and ferror tells which.
        if (got < 65536) {
            ok = !ferror(f);
            break;
        }
    }
    free(chunk);
    fclose(f);
    if (!ok) {
        buf_free(out);
        return false;
    }
    // Nothing was appended for an empty file, so one spare byte makes data non-null.
    if (!out->data) out->data = (uint8_t*)xmalloc(1);
    return true;
}
