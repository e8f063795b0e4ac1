// SHA-256 for the package's digests, the RSA signature and the asset stamp.
#pragma once
#include <cstdint>

struct Sha256Ctx {
    uint32_t state[8];
    uint64_t total;   // bytes hashed so far
    uint8_t block[64];
    uint64_t fill;    // bytes waiting in block
};

void sha256_init(Sha256Ctx* ctx);
void sha256_update(Sha256Ctx* ctx, const uint8_t* bytes, uint64_t n);
void sha256_final(Sha256Ctx* ctx, uint8_t digest[32]);
// The digest of one run of bytes.
void sha256(const uint8_t* bytes, uint64_t n, uint8_t digest[32]);
