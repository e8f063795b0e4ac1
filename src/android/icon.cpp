// Built with -ffp-contract=off (and SSE arithmetic on 32-bit x86) so that
// every host draws the same bytes.
#include "android/icon.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "android/apk_buf.h"
#include "base/memory.h"

namespace {

void put_u32_be(ByteBuf* buf, uint32_t v) {
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    apk_buf_append(buf, b, 4);
}

// Distance past the edge of the inner square [0.22, 0.78].
double edge_distance(double t) {
    if (t < 0.22) return 0.22 - t;
    if (t > 0.78) return t - 0.78;
    return 0;
}

}  // namespace

void png_put_chunk(ByteBuf* buf, const char type[4], const uint8_t* data, uint32_t n) {
    put_u32_be(buf, n);
    uint32_t crc = apk_crc32_update(0, (const uint8_t*)type, 4);
    crc = apk_crc32_update(crc, data, n);
    apk_buf_append(buf, type, 4);
    apk_buf_append(buf, data, n);
    put_u32_be(buf, crc);
}

void apk_icon_pixel(int x, int y, uint8_t rgba[4]) {
    double u = (x + 0.5) / APK_ICON_SIZE, v = (y + 0.5) / APK_ICON_SIZE;
    double dx = edge_distance(u), dy = edge_distance(v);
    double d2 = dx * dx + dy * dy;
    double alpha = d2 < 0.036864 ? 1 : d2 > 0.04 ? 0 : (0.04 - d2) / 0.003136;
    double t = (u + v) / 2;
    double red = 30 + 70 * t, green = 34 + 10 * t, blue = 90 + 90 * t;
    double k = (u + v - 0.25) / 1.5;
    if (k > 0 && k < 1) {
        double w = (1 - k) * 0.11;
        double s = (u - v) / 1.41421356;
        if (-w < s && s < w) {
            double f = (w - fabs(s)) * 60;
            if (f > 1) f = 1;
            red += (250 - red) * f;
            green += (200 - green) * f;
            blue += (60 - blue) * f;
        }
    }
    rgba[0] = (uint8_t)red;
    rgba[1] = (uint8_t)green;
    rgba[2] = (uint8_t)blue;
    rgba[3] = (uint8_t)(alpha * 255);
}

void apk_default_icon_png(ByteBuf* out) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    apk_buf_append(out, signature, 8);
    ByteBuf header{};
    uint8_t tail[5] = {8, 6, 0, 0, 0};
    put_u32_be(&header, APK_ICON_SIZE);
    put_u32_be(&header, APK_ICON_SIZE);
    apk_buf_append(&header, tail, 5);
    png_put_chunk(out, "IHDR", header.data, (uint32_t)header.length);
    buf_free(&header);

    const uint64_t row = 1 + 4 * APK_ICON_SIZE;
    const uint64_t raw_size = row * APK_ICON_SIZE;
    uint8_t* raw = (uint8_t*)xmalloc(raw_size);
    for (int y = 0; y < APK_ICON_SIZE; y++) {
        raw[y * row] = 0;
        for (int x = 0; x < APK_ICON_SIZE; x++) apk_icon_pixel(x, y, raw + y * row + 1 + 4 * x);
    }
    ByteBuf z{};
    uint8_t zlib_head[2] = {0x78, 0x01};
    apk_buf_append(&z, zlib_head, 2);
    for (uint64_t pos = 0; pos < raw_size;) {
        uint64_t len = raw_size - pos < 65535 ? raw_size - pos : 65535;
        uint8_t last = pos + len == raw_size;
        apk_buf_append(&z, &last, 1);
        apk_buf_put_u16(&z, (uint16_t)len);
        apk_buf_put_u16(&z, (uint16_t)~len);
        apk_buf_append(&z, raw + pos, len);
        pos += len;
    }
    uint32_t a = 1, b = 0;
    for (uint64_t i = 0; i < raw_size; i++) {
        a = (a + raw[i]) % 65521;
        b = (b + a) % 65521;
    }
    put_u32_be(&z, (b << 16) | a);
    free(raw);
    png_put_chunk(out, "IDAT", z.data, (uint32_t)z.length);
    buf_free(&z);
    png_put_chunk(out, "IEND", nullptr, 0);
}
