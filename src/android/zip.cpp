/*
 * Builds an uncompressed zip in memory, piece by piece. Each added entry appends its local header
 * and bytes to the writer's buffer and leaves a record of its name, checksum, size and offset. The
 * central directory is later produced from those records, so it can only follow once the last
 * entry is in. The end record takes its count, size and offset from the caller.
 */
#include "android/zip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "android/apk_buf.h"
#include "base/memory.h"

// Packs fields by multiplication: seconds are halved to fit five bits, and tm_year counts from
// 1900 while DOS years count from 1980. 13:10:20 gives 10 + 320 + 26624 = 26954.
void zip_dos_stamp(const struct tm* t, uint16_t* dos_time, uint16_t* dos_date) {
    *dos_time = (uint16_t)(t->tm_sec / 2 + t->tm_min * 32 + t->tm_hour * 2048);
    *dos_date = (uint16_t)(t->tm_mday + (t->tm_mon + 1) * 32 + (t->tm_year - 80) * 512);
}

void zip_init(ZipWriter* zip, uint16_t dos_time, uint16_t dos_date) {
    memset(zip, 0, sizeof *zip);
    zip->entries = (ZipEntry*)xcalloc(ZIP_MAX_ENTRIES, sizeof(ZipEntry));
    zip->dos_time = dos_time;
    zip->dos_date = dos_date;
}

void zip_free(ZipWriter* zip) {
    name_index_free(&zip->names);
    for (int i = 0; i < zip->count; i++) free(zip->entries[i].name);
    free(zip->entries);
    buf_free(&zip->data);
    memset(zip, 0, sizeof *zip);
}

bool zip_add_stored(ZipWriter* zip, const char* name, const uint8_t* bytes, uint64_t n, uint32_t align,
                    char* msg, size_t msg_size) {
    if (zip->count >= ZIP_MAX_ENTRIES) {
        snprintf(msg, msg_size, "too many files for the .apk (4096 at most)");
        return false;
    }
    // These limits keep both the size and the entry's starting offset within the 32-bit header
    // fields.
    if (n > 0xFFFFFFF0u || zip->data.length > 0xF0000000u) {
        snprintf(msg, msg_size, "the .apk would be over 4 GB");
        return false;
    }
    if (name_index_find(&zip->names, name) != NAME_INDEX_NONE) {
        snprintf(msg, msg_size, "'%s' twice in the .apk", name);
        return false;
    }
    size_t name_len = strlen(name);
    uint64_t offset = zip->data.length;
    if (align == 0) align = 1;
    uint64_t extra = 6;
    // The extra field takes 6 bytes at least and is lengthened until the data lands on the
    // alignment. With offset 0, a 10-byte name and align 4, 46 is off by 2; 7 gives 47, one more
    // byte gives 48, so extra is 8.
    if ((offset + 30 + name_len + extra) % align != 0) {
        extra = 7;
        uint64_t rest = (offset + 30 + name_len + extra) % align;
        if (rest != 0) extra += align - rest;
    }
    ZipEntry* e = &zip->entries[zip->count];
    e->name = xstrdup(name);
    e->crc = apk_crc32(bytes, n);
    e->size = (uint32_t)n;
    e->offset = (uint32_t)offset;
    name_index_add(&zip->names, e->name, (uint64_t)zip->count);
    zip->count++;

    ByteBuf* b = &zip->data;
    apk_buf_put_u32(b, 0x04034b50);
    apk_buf_put_u16(b, 10);
    apk_buf_put_u16(b, 0x0800);
    apk_buf_put_u16(b, 0);
    apk_buf_put_u16(b, zip->dos_time);
    apk_buf_put_u16(b, zip->dos_date);
    apk_buf_put_u32(b, e->crc);
    apk_buf_put_u32(b, e->size);
    apk_buf_put_u32(b, e->size);
    apk_buf_put_u16(b, (uint16_t)name_len);
    apk_buf_put_u16(b, (uint16_t)extra);
    apk_buf_append(b, name, name_len);
    apk_buf_put_u16(b, 0xD935);
    // The length excludes the field's own 4-byte header: an extra of 8 records 4, the 2-byte
    // alignment and two zeros.
    apk_buf_put_u16(b, (uint16_t)(extra - 4));
    apk_buf_put_u16(b, (uint16_t)align);
    static const uint8_t zeros[64] = {};
    for (uint64_t left = extra - 6; left > 0;) {
        uint64_t step = left < sizeof zeros ? left : sizeof zeros;
        apk_buf_append(b, zeros, step);
        left -= step;
    }
    apk_buf_append(b, bytes, n);
    return true;
}

void zip_put_directory(const ZipWriter* zip, ByteBuf* out) {
    for (int i = 0; i < zip->count; i++) {
        const ZipEntry* e = &zip->entries[i];
        size_t name_len = strlen(e->name);
        apk_buf_put_u32(out, 0x02014b50);
        apk_buf_put_u16(out, 0x0314);
        apk_buf_put_u16(out, 10);
        apk_buf_put_u16(out, 0x0800);
        apk_buf_put_u16(out, 0);
        apk_buf_put_u16(out, zip->dos_time);
        apk_buf_put_u16(out, zip->dos_date);
        apk_buf_put_u32(out, e->crc);
        apk_buf_put_u32(out, e->size);
        apk_buf_put_u32(out, e->size);
        apk_buf_put_u16(out, (uint16_t)name_len);
        // The padding lives only in the local header, so the directory record declares no extra
        // field.
        apk_buf_put_u16(out, 0);
        apk_buf_put_u16(out, 0);
        apk_buf_put_u16(out, 0);
        apk_buf_put_u16(out, 0);
        // The upper half is the Unix mode 0100644, a regular file.
        apk_buf_put_u32(out, 0x81a40000u);
        apk_buf_put_u32(out, e->offset);
        apk_buf_append(out, e->name, name_len);
    }
}

void zip_put_eocd(ByteBuf* buf, uint32_t count, uint32_t directory_size, uint32_t directory_offset) {
    apk_buf_put_u32(buf, 0x06054b50);
    apk_buf_put_u16(buf, 0);
    apk_buf_put_u16(buf, 0);
    // ZIP_MAX_ENTRIES keeps a writer's count within 16 bits.
    apk_buf_put_u16(buf, (uint16_t)count);
    apk_buf_put_u16(buf, (uint16_t)count);
    apk_buf_put_u32(buf, directory_size);
    apk_buf_put_u32(buf, directory_offset);
    apk_buf_put_u16(buf, 0);
}
