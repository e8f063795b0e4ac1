#include "android/signature_block.h"

#include <cstdlib>
#include <cstring>

#include "android/apk_buf.h"
#include "android/der.h"
#include "android/sha256.h"
#include "base/memory.h"

namespace {

constexpr uint64_t CHUNK_SIZE = 1048576;
constexpr uint32_t SIG_RSA_PKCS1_SHA256 = 0x0103;
constexpr uint32_t V2_BLOCK_ID = 0x7109871a;

// Opens a length field; apk_buf_patch_len closes it.
uint64_t open_len(ByteBuf* buf) {
    uint64_t pos = buf->length;
    apk_buf_put_u32(buf, 0);
    return pos;
}

}  // namespace

void apk_package_digest(const ByteBuf* sections[3], uint8_t digest[32]) {
    uint64_t chunks = 0;
    for (int i = 0; i < 3; i++) chunks += (sections[i]->length + CHUNK_SIZE - 1) / CHUNK_SIZE;
    uint8_t* digests = (uint8_t*)xmalloc(chunks * 32);
    uint64_t at = 0;
    for (int i = 0; i < 3; i++) {
        for (uint64_t pos = 0; pos < sections[i]->length; pos += CHUNK_SIZE) {
            uint64_t len = sections[i]->length - pos < CHUNK_SIZE ? sections[i]->length - pos : CHUNK_SIZE;
            uint8_t head[5] = {0xa5, (uint8_t)len, (uint8_t)(len >> 8), (uint8_t)(len >> 16), (uint8_t)(len >> 24)};
            Sha256Ctx ctx;
            sha256_init(&ctx);
            sha256_update(&ctx, head, 5);
            sha256_update(&ctx, sections[i]->data + pos, len);
            sha256_final(&ctx, digests + 32 * at++);
        }
    }
    uint8_t head[5] = {0x5a, (uint8_t)chunks, (uint8_t)(chunks >> 8), (uint8_t)(chunks >> 16),
                       (uint8_t)(chunks >> 24)};
    Sha256Ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, head, 5);
    sha256_update(&ctx, digests, chunks * 32);
    sha256_final(&ctx, digest);
    free(digests);
}

bool apk_signing_block(const ByteBuf* entries, const ByteBuf* directory, const ByteBuf* end_record,
                       const RsaKey* key, const uint8_t* cert, uint64_t cert_size, ByteBuf* block) {
    const ByteBuf* sections[3] = {entries, directory, end_record};
    uint8_t digest[32];
    apk_package_digest(sections, digest);

    // The signed data, from its first length field to the end of the empty
    // attributes.
    ByteBuf signed_data{};
    uint64_t digests = open_len(&signed_data);
    uint64_t one_digest = open_len(&signed_data);
    apk_buf_put_u32(&signed_data, SIG_RSA_PKCS1_SHA256);
    apk_buf_put_u32(&signed_data, 32);
    apk_buf_append(&signed_data, digest, 32);
    apk_buf_patch_len(&signed_data, one_digest);
    apk_buf_patch_len(&signed_data, digests);
    uint64_t certs = open_len(&signed_data);
    uint64_t one_cert = open_len(&signed_data);
    apk_buf_append(&signed_data, cert, cert_size);
    apk_buf_patch_len(&signed_data, one_cert);
    apk_buf_patch_len(&signed_data, certs);
    apk_buf_put_u32(&signed_data, 0);

    uint8_t* signature = (uint8_t*)xmalloc((size_t)key->modulus_bytes + 1);
    if (!rsa_sign_pkcs1_sha256(key, signed_data.data, signed_data.length, signature)) {
        free(signature);
        buf_free(&signed_data);
        return false;
    }

    ByteBuf value{};
    uint64_t signers = open_len(&value);
    uint64_t signer = open_len(&value);
    apk_buf_put_u32(&value, (uint32_t)signed_data.length);
    apk_buf_append(&value, signed_data.data, signed_data.length);
    buf_free(&signed_data);
    uint64_t signatures = open_len(&value);
    uint64_t one_signature = open_len(&value);
    apk_buf_put_u32(&value, SIG_RSA_PKCS1_SHA256);
    apk_buf_put_u32(&value, (uint32_t)key->modulus_bytes);
    apk_buf_append(&value, signature, (uint64_t)key->modulus_bytes);
    free(signature);
    apk_buf_patch_len(&value, one_signature);
    apk_buf_patch_len(&value, signatures);
    ByteBuf public_key{};
    der_put_public_key(&public_key, key);
    apk_buf_put_u32(&value, (uint32_t)public_key.length);
    apk_buf_append(&value, public_key.data, public_key.length);
    buf_free(&public_key);
    apk_buf_patch_len(&value, signer);
    apk_buf_patch_len(&value, signers);

    uint64_t v = value.length;
    apk_buf_put_u64(block, v + 36);
    apk_buf_put_u64(block, 4 + v);
    apk_buf_put_u32(block, V2_BLOCK_ID);
    apk_buf_append(block, value.data, v);
    apk_buf_put_u64(block, v + 36);
    apk_buf_append(block, "APK Sig Block 42", 16);
    buf_free(&value);
    return true;
}
