// The zip container of an Android package: every entry stored uncompressed,
// its data starting at a chosen alignment, then the central directory and the
// end record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/bytebuf.h"
#include "base/hash.h"

constexpr int ZIP_MAX_ENTRIES = 4096;

struct ZipEntry {
    char* name;   // owned
    uint32_t crc;
    uint32_t size;     // stored = uncompressed size
    uint32_t offset;   // of the local header, from the start of the file
};

struct ZipWriter {
    ByteBuf data;         // every local header and entry data in order
    ZipEntry* entries;    // ZIP_MAX_ENTRIES
    int count;
    uint16_t dos_time;    // shared by every entry
    uint16_t dos_date;
    NameIndex names;      // entry name -> index
};

// The DOS time and date of a local calendar time.
void zip_dos_stamp(const struct tm* local, uint16_t* dos_time, uint16_t* dos_date);
void zip_init(ZipWriter* zip, uint16_t dos_time, uint16_t dos_date);
void zip_free(ZipWriter* zip);
// Appends one stored entry whose data begins at a multiple of align; false with
// a message when it cannot.
bool zip_add_stored(ZipWriter* zip, const char* name, const uint8_t* bytes, uint64_t n, uint32_t align,
                    char* msg, size_t msg_size);
// Appends the central directory: one record per entry, in order.
void zip_put_directory(const ZipWriter* zip, ByteBuf* out);
// Appends the end-of-central-directory record.
void zip_put_eocd(ByteBuf* buf, uint32_t count, uint32_t directory_size, uint32_t directory_offset);
