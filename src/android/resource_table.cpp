// resources.arsc: one package (0x7f) with one type ("mipmap") holding one
// entry ("icon") whose value is the path of the icon in the package.
#include <cstring>

#include "android/apk_buf.h"
#include "android/manifest.h"

namespace {

void put_u32_at(ByteBuf* buf, uint64_t pos, uint32_t v) {
    for (int i = 0; i < 4; i++) buf->data[pos + i] = (uint8_t)(v >> (8 * i));
}

void put_header(ByteBuf* buf, uint16_t type, uint16_t header_size, uint32_t size) {
    apk_buf_put_u16(buf, type);
    apk_buf_put_u16(buf, header_size);
    apk_buf_put_u32(buf, size);
}

void put_byte(ByteBuf* buf, uint8_t b) { apk_buf_append(buf, &b, 1); }

}  // namespace

void apk_resource_table(const char* package, ByteBuf* out) {
    put_header(out, 0x0002, 12, 0);
    apk_buf_put_u32(out, 1);
    const char* path = "res/mipmap/icon.png";
    axml_put_string_pool(out, &path, 1);

    uint64_t pkg = out->length;
    put_header(out, 0x0200, 288, 0);
    apk_buf_put_u32(out, 0x7f);
    size_t n = strlen(package);
    if (n > 127) n = 127;
    for (size_t i = 0; i < 128; i++) apk_buf_put_u16(out, i < n ? (uint8_t)package[i] : 0);
    apk_buf_put_u32(out, 288);   // type strings
    apk_buf_put_u32(out, 1);     // last public type
    uint64_t key_strings_at = out->length;
    apk_buf_put_u32(out, 0);
    apk_buf_put_u32(out, 1);     // last public key
    apk_buf_put_u32(out, 0);     // type id offset
    const char* type_name = "mipmap";
    axml_put_string_pool(out, &type_name, 1);
    put_u32_at(out, key_strings_at, (uint32_t)(out->length - pkg));
    const char* key_name = "icon";
    axml_put_string_pool(out, &key_name, 1);

    // The type spec: one entry, no configuration flags.
    put_header(out, 0x0202, 16, 20);
    put_byte(out, 1);
    put_byte(out, 0);
    apk_buf_put_u16(out, 0);
    apk_buf_put_u32(out, 1);
    apk_buf_put_u32(out, 0);

    // The type in the default configuration, with its one entry.
    uint64_t type = out->length;
    put_header(out, 0x0201, 84, 0);
    put_byte(out, 1);
    put_byte(out, 0);
    apk_buf_put_u16(out, 0);
    apk_buf_put_u32(out, 1);    // entries
    apk_buf_put_u32(out, 88);   // entries start
    apk_buf_put_u32(out, 64);   // configuration size
    for (int i = 0; i < 15; i++) apk_buf_put_u32(out, 0);
    apk_buf_put_u32(out, 0);    // offset of entry 0
    apk_buf_put_u16(out, 8);    // entry: size, flags, key "icon"
    apk_buf_put_u16(out, 0);
    apk_buf_put_u32(out, 0);
    apk_buf_put_u16(out, 8);    // value: size, 0, string, global string 0
    put_byte(out, 0);
    put_byte(out, AXML_STRING);
    apk_buf_put_u32(out, 0);

    put_u32_at(out, type + 4, (uint32_t)(out->length - type));
    put_u32_at(out, pkg + 4, (uint32_t)(out->length - pkg));
    put_u32_at(out, 4, (uint32_t)out->length);
}
