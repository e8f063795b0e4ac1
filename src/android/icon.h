// The app icon: PNG chunks and the built-in 144 by 144 icon drawn when the
// build names none.
#pragma once
#include <cstdint>

#include "base/bytebuf.h"

constexpr int APK_ICON_SIZE = 144;

// Appends one PNG chunk: length, type, data and the CRC-32 of type and data.
void png_put_chunk(ByteBuf* buf, const char type[4], const uint8_t* data, uint32_t n);
// The RGBA pixel of the built-in icon at column x, row y.
void apk_icon_pixel(int x, int y, uint8_t rgba[4]);
// Appends the built-in icon as a PNG file (an uncompressed zlib stream).
void apk_default_icon_png(ByteBuf* out);
