// Randomness, prime generation, RSA key generation and RSASSA-PKCS1-v1_5
// signatures with SHA-256.
#pragma once
#include <cstddef>
#include <cstdint>

#include "android/bignum.h"

// In the order of a PKCS#1 RSAPrivateKey after its version.
struct RsaKey {
    BigNum n, e, d, p, q, dP, dQ, qInv;
    int32_t modulus_bytes;   // the signature length
};

// Where random bytes come from: /dev/urandom unless a source is installed
// (tests install a fixed stream so that two builds make the same key).
// The source fills exactly n bytes or answers false.
using ApkRandomSource = bool (*)(void* context, uint8_t* buffer, size_t n);
void apk_random_use(ApkRandomSource source, void* context);
bool apk_random_bytes(uint8_t* buffer, size_t n);

// A random 1024-bit prime p with p mod 65537 != 1; false when no randomness
// can be had or no prime was found.
bool rsa_gen_prime(BigNum* out);
// A 2048-bit key with e = 65537; false when it cannot be made.
bool rsa_gen_key(RsaKey* key);
// The signature of data in key->modulus_bytes bytes, verified with the public
// key before it is given; false when it cannot be made.
bool rsa_sign_pkcs1_sha256(const RsaKey* key, const uint8_t* data, uint64_t n, uint8_t* signature);
