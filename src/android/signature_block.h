// The APK Signing Block (signature scheme v2) that goes between the last local
// entry and the central directory.
#pragma once
#include <cstdint>

#include "android/rsa.h"
#include "base/bytebuf.h"

// The package digest: SHA-256 over the 1 MiB chunk digests of the three
// sections (local entries, central directory, end record) in order.
void apk_package_digest(const ByteBuf* sections[3], uint8_t digest[32]);

// Appends to block the signing block over the three sections: the local
// entries, the central directory, and the end record as built with the
// directory's offset equal to the length of the local entries. False when the
// signature cannot be made.
bool apk_signing_block(const ByteBuf* entries, const ByteBuf* directory, const ByteBuf* end_record,
                       const RsaKey* key, const uint8_t* cert, uint64_t cert_size, ByteBuf* block);
