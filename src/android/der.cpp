/*
 * Reads DER elements from a bounded cursor and appends DER elements to byte buffers. Because an
 * element's length comes before its content, nested structures are built from the inside out: the
 * content goes into a buffer of its own, and der_wrap copies it behind a header and frees it. The
 * larger writers for algorithms, public keys and names are chains of such steps, so the order of
 * their calls is the order of the fields.
 */
#include "android/der.h"

#include <cstdio>
#include <cstring>

#include "android/apk_buf.h"
#include "android/rsa.h"

// Content bytes only, as der_put adds tag and length. der_put_algorithm writes exactly nine bytes,
// so an identifier of another size does not fit it.
const uint8_t DER_OID_RSA_ENCRYPTION[9] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const uint8_t DER_OID_SHA256_WITH_RSA[9] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};

bool der_read(DerReader* reader, uint8_t* tag, DerReader* content) {
    if (reader->remaining < 2) return false;
    const uint8_t* p = reader->cursor;
    uint64_t left = reader->remaining - 2;
    *tag = p[0];
    uint64_t length = p[1];
    p += 2;
    if (length >= 0x80) {
        uint64_t k = length - 0x80;
        // Accepts one to four length bytes, so 0x80, the indefinite form, is refused. 82 01 00
        // gives k = 2 and a length of 256.
        if (k < 1 || k > 4 || k > left) return false;
        length = 0;
        for (uint64_t i = 0; i < k; i++) length = (length << 8) | p[i];
        p += k;
        left -= k;
    }
    if (length > left) return false;
    // Reached only when the whole element fits; until here neither reader has been changed, though
    // the tag has been stored.
    content->cursor = p;
    content->remaining = length;
    reader->cursor = p + length;
    reader->remaining = left - length;
    return true;
}

// On a wrong tag the reader has already moved past the element, so the caller cannot try another
// tag from the same place.
bool der_expect(DerReader* reader, uint8_t tag, DerReader* content) {
    uint8_t got;
    return der_read(reader, &got, content) && got == tag;
}

void der_put(ByteBuf* buf, uint8_t tag, const uint8_t* bytes, uint64_t n) {
    // Room for the tag, the length marker and four length bytes, so n must stay below 2^32. A
    // length of 300 is written as 82 01 2C.
    uint8_t head[6];
    int len = 0;
    head[len++] = tag;
    if (n < 128) {
        head[len++] = (uint8_t)n;
    } else {
        int k = 0;
        for (uint64_t v = n; v; v >>= 8) k++;
        head[len++] = (uint8_t)(0x80 + k);
        for (int i = k - 1; i >= 0; i--) head[len++] = (uint8_t)(n >> (8 * i));
    }
    apk_buf_append(buf, head, (uint64_t)len);
    apk_buf_append(buf, bytes, n);
}

// inner is used up by the call, and outer must be a different buffer.
void der_wrap(ByteBuf* inner, ByteBuf* outer, uint8_t tag) {
    der_put(outer, tag, inner->data, inner->length);
    buf_free(inner);
}

void der_put_integer(ByteBuf* buf, const BigNum* x) {
    uint8_t bytes[BN_LIMBS * 4 + 1];
    int n = bn_bytes(x);
    if (n == 0) {
        bytes[0] = 0;
        der_put(buf, 0x02, bytes, 1);
        return;
    }
    bn_to_bytes(x, bytes + 1, (size_t)n);
    // DER integers are signed, so a set top bit needs a zero byte before it: 128 becomes 02 02 00
    // 80. The number was written from bytes + 1 to leave room for that byte.
    bool pad = bytes[1] & 0x80;
    bytes[0] = 0;
    der_put(buf, 0x02, pad ? bytes : bytes + 1, (uint64_t)n + pad);
}

void der_put_time(ByteBuf* buf, int64_t seconds) {
    // The calendar date in UTC from the day count, without the C library's
    // time_t, which is 32 bits wide on some hosts and ends in 2038.
    int64_t days = seconds / 86400, rest = seconds % 86400;
    // Division rounds toward zero, so -1 second must become day -1 with 86399 seconds.
    if (rest < 0) {
        rest += 86400;
        days--;
    }
    // Counts days from 1 March of year 0, which puts the leap day last in a year. Day 0 gives era
    // 4, year 369 of the era, day 306 and month index 10: 1 January 1970, with the year raised by
    // one for January and February.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int day = (int)(doy - (153 * mp + 2) / 5 + 1);
    int month = (int)(mp < 10 ? mp + 3 : mp - 9);
    int year = (int)(yoe + era * 400 + (month <= 2));
    int hour = (int)(rest / 3600), minute = (int)(rest / 60 % 60), second = (int)(rest % 60);
    char text[48];
    // The two-digit form reads 00 to 49 as 20xx, so years from 2050 on need the four-digit form.
    if (year < 2050) {
        snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, month, day, hour, minute, second);
        der_put(buf, 0x17, (const uint8_t*)text, 13);
    } else {
        snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, month, day, hour, minute, second);
        der_put(buf, 0x18, (const uint8_t*)text, 15);
    }
}

void der_put_algorithm(ByteBuf* buf, const uint8_t oid[9]) {
    ByteBuf inner{};
    der_put(&inner, 0x06, oid, 9);
    // RSA algorithm identifiers carry an explicit NULL as their parameters.
    der_put(&inner, 0x05, nullptr, 0);
    der_wrap(&inner, buf, 0x30);
}

void der_put_public_key(ByteBuf* buf, const RsaKey* key) {
    ByteBuf numbers{}, bits{}, info{};
    der_put_integer(&numbers, &key->n);
    der_put_integer(&numbers, &key->e);
    uint8_t zero = 0;
    // A bit string starts with its number of unused bits, 0 here because the key is whole bytes.
    apk_buf_append(&bits, &zero, 1);
    der_wrap(&numbers, &bits, 0x30);
    der_put_algorithm(&info, DER_OID_RSA_ENCRYPTION);
    der_wrap(&bits, &info, 0x03);
    der_wrap(&info, buf, 0x30);
}

void der_put_name(ByteBuf* buf, const char* common_name) {
    static const uint8_t oid_org[3] = {0x55, 0x04, 0x0a};
    static const uint8_t oid_cn[3] = {0x55, 0x04, 0x03};
    const uint8_t* oids[2] = {oid_org, oid_cn};
    const char* values[2] = {"Corvane", common_name};
    ByteBuf name{};
    for (int i = 0; i < 2; i++) {
        ByteBuf pair{}, set{};
        der_put(&pair, 0x06, oids[i], 3);
        // Tag 0x0C is a UTF-8 string, so common_name must be UTF-8. Each pair gets a set of its
        // own, organization before common name.
        der_put(&pair, 0x0C, (const uint8_t*)values[i], strlen(values[i]));
        der_wrap(&pair, &set, 0x30);
        der_wrap(&set, &name, 0x31);
    }
    der_wrap(&name, buf, 0x30);
}
