// The byte-image helpers every writer of the Android package shares: appenders
// of little-endian numbers, length fields patched once their item is complete,
// CRC-32, and reading a file whole.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/bytebuf.h"

void apk_buf_append(ByteBuf* buf, const void* bytes, uint64_t n);
void apk_buf_put_u16(ByteBuf* buf, uint16_t v);
void apk_buf_put_u32(ByteBuf* buf, uint32_t v);
void apk_buf_put_u64(ByteBuf* buf, uint64_t v);
// Writes at pos the u32 length of what follows a 4-byte length field there.
void apk_buf_patch_len(ByteBuf* buf, uint64_t pos);

// CRC-32 (reflected polynomial 0xEDB88320); 0 for no bytes.
uint32_t apk_crc32(const uint8_t* bytes, uint64_t n);
uint32_t apk_crc32_update(uint32_t crc, const uint8_t* bytes, uint64_t n);

// Reads a whole file in binary mode into the empty out; false when it cannot be
// opened or read. An empty file gives a valid block of length 0.
bool apk_read_file(const char* path, ByteBuf* out);
