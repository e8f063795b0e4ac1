// The small DER reader and writers for keys and certificates.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "android/bignum.h"
#include "base/bytebuf.h"

struct RsaKey;

struct DerReader {
    const uint8_t* cursor;
    uint64_t remaining;
};

// Object identifiers, each 9 bytes of content.
extern const uint8_t DER_OID_RSA_ENCRYPTION[9];
extern const uint8_t DER_OID_SHA256_WITH_RSA[9];

// Reads one element: its tag byte, its length and the range of its content;
// advances past it. False when fewer than two bytes remain, the length form is
// not allowed, or the content runs past what remains.
bool der_read(DerReader* reader, uint8_t* tag, DerReader* content);
// Reads one element that must carry tag.
bool der_expect(DerReader* reader, uint8_t tag, DerReader* content);
void der_put(ByteBuf* buf, uint8_t tag, const uint8_t* bytes, uint64_t n);
// Appends inner's bytes to outer as the content of an element with tag, then
// frees inner's bytes.
void der_wrap(ByteBuf* inner, ByteBuf* outer, uint8_t tag);
void der_put_integer(ByteBuf* buf, const BigNum* x);
// A UTCTime before 2050, a GeneralizedTime from then on.
void der_put_time(ByteBuf* buf, int64_t seconds);
// AlgorithmIdentifier { oid, NULL }.
void der_put_algorithm(ByteBuf* buf, const uint8_t oid[9]);
// SubjectPublicKeyInfo of n and e.
void der_put_public_key(ByteBuf* buf, const RsaKey* key);
// The Name used as issuer and subject: O=Corvane, CN=common_name.
void der_put_name(ByteBuf* buf, const char* common_name);
