#include "android/rsa.h"

#include <cstdio>
#include <cstring>

#include "android/sha256.h"

namespace {

ApkRandomSource random_source;
void* random_context;

// The odd primes from 3 to 541.
constexpr uint16_t SMALL_PRIMES[99] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,  71,  73,
    79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179,
    181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251, 257, 263, 269, 271, 277, 281, 283,
    293, 307, 311, 313, 317, 331, 337, 347, 349, 353, 359, 367, 373, 379, 383, 389, 397, 401, 409, 419,
    421, 431, 433, 439, 443, 449, 457, 461, 463, 467, 479, 487, 491, 499, 503, 509, 521, 523, 541,
};

constexpr uint8_t DIGEST_INFO_SHA256[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

enum PrimeTest { PRIME_NO, PRIME_YES, PRIME_NO_RANDOMNESS };

PrimeTest miller_rabin(const BigNum* p) {
    BigNum p1 = *p;
    bn_sub_u32(&p1, 1);
    BigNum d = p1;
    int s = 0;
    while (d.count > 0 && !bn_bit(&d, 0)) {
        bn_div_u32(&d, 2);
        s++;
    }
    int len = bn_bytes(p);
    uint8_t bytes[BN_LIMBS * 4];
    for (int test = 0; test < 24; test++) {
        if (!apk_random_bytes(bytes, (size_t)len)) return PRIME_NO_RANDOMNESS;
        BigNum base;
        bn_from_bytes(&base, bytes, (size_t)len - 1);
        if (base.count == 0 || (base.count == 1 && base.limb[0] == 1)) bn_set_u64(&base, 2);
        BigNum x;
        bn_mod_exp(&x, &base, &d, p);
        if ((x.count == 1 && x.limb[0] == 1) || bn_cmp(&x, &p1) == 0) continue;
        bool passed = false;
        for (int i = 0; i < s - 1 && !passed; i++) {
            bn_mul(&x, &x, &x);
            bn_mod(&x, &x, p);
            passed = bn_cmp(&x, &p1) == 0;
        }
        if (!passed) return PRIME_NO;
    }
    return PRIME_YES;
}

// base^exponent mod 65537 for small numbers, right to left.
uint64_t pow_mod_65537(uint64_t base, uint64_t exponent) {
    uint64_t result = 1;
    base %= 65537;
    while (exponent) {
        if (exponent & 1) result = result * base % 65537;
        base = base * base % 65537;
        exponent >>= 1;
    }
    return result;
}

}  // namespace

void apk_random_use(ApkRandomSource source, void* context) {
    random_source = source;
    random_context = context;
}

bool apk_random_bytes(uint8_t* buffer, size_t n) {
    if (random_source) return random_source(random_context, buffer, n);
    FILE* f = fopen("/dev/urandom", "rb");
    if (!f) return false;
    size_t got = fread(buffer, 1, n, f);
    fclose(f);
    return got == n;
}

bool rsa_gen_prime(BigNum* out) {
    uint8_t bytes[128];
    for (int start = 0; start < 100000; start++) {
        if (!apk_random_bytes(bytes, sizeof bytes)) return false;
        bytes[0] |= 0xC0;
        bytes[127] |= 1;
        BigNum p;
        bn_from_bytes(&p, bytes, sizeof bytes);
        for (int step = 0; step < 2048; step++) {
            if (step > 0) {
                bn_add_u32(&p, 2);
                if (bn_bits(&p) > 1024) break;
            }
            if (bn_mod_u32(&p, 65537) == 1) continue;
            bool divisible = false;
            for (uint16_t small : SMALL_PRIMES)
                if (bn_mod_u32(&p, small) == 0) {
                    divisible = true;
                    break;
                }
            if (divisible) continue;
            PrimeTest t = miller_rabin(&p);
            if (t == PRIME_NO_RANDOMNESS) return false;
            if (t == PRIME_YES) {
                *out = p;
                return true;
            }
        }
    }
    return false;
}

bool rsa_gen_key(RsaKey* key) {
    memset(key, 0, sizeof *key);
    for (;;) {
        if (!rsa_gen_prime(&key->p) || !rsa_gen_prime(&key->q)) return false;
        int c = bn_cmp(&key->p, &key->q);
        if (c == 0) continue;
        if (c < 0) {
            BigNum t = key->p;
            key->p = key->q;
            key->q = t;
        }
        bn_mul(&key->n, &key->p, &key->q);
        if (bn_bits(&key->n) == 2048) break;
    }
    bn_set_u64(&key->e, 65537);
    BigNum p1 = key->p, q1 = key->q, phi;
    bn_sub_u32(&p1, 1);
    bn_sub_u32(&q1, 1);
    bn_mul(&phi, &p1, &q1);
    // d = (phi * h + 1) / 65537 with h = -phi^-1 mod 65537 (Fermat's inverse)
    uint64_t o = bn_mod_u32(&phi, 65537);
    uint64_t v = pow_mod_65537(o, 65535);
    uint64_t h = (65537 - v) % 65537;
    BigNum hb, k;
    bn_set_u64(&hb, h);
    bn_mul(&k, &phi, &hb);
    bn_add_u32(&k, 1);
    if (bn_mod_u32(&k, 65537) != 0) return false;
    bn_div_u32(&k, 65537);
    key->d = k;
    bn_mod(&key->dP, &key->d, &p1);
    bn_mod(&key->dQ, &key->d, &q1);
    BigNum p2 = key->p;
    bn_sub_u32(&p2, 2);
    bn_mod_exp(&key->qInv, &key->q, &p2, &key->p);
    key->modulus_bytes = 256;
    return true;
}

bool rsa_sign_pkcs1_sha256(const RsaKey* key, const uint8_t* data, uint64_t n, uint8_t* signature) {
    int len = key->modulus_bytes;
    if (len < 62 || len > BN_MAX_MODULUS_LIMBS * 4) return false;
    uint8_t em[BN_LIMBS * 4];
    em[0] = 0x00;
    em[1] = 0x01;
    memset(em + 2, 0xFF, (size_t)len - 54);
    em[len - 52] = 0x00;
    memcpy(em + len - 51, DIGEST_INFO_SHA256, sizeof DIGEST_INFO_SHA256);
    sha256(data, n, em + len - 32);
    BigNum m, s1, s2, h, s;
    bn_from_bytes(&m, em, (size_t)len);
    bn_mod_exp(&s1, &m, &key->dP, &key->p);
    bn_mod_exp(&s2, &m, &key->dQ, &key->q);
    // r = s1 - s2 mod p, adding p to s1 until it reaches s2
    BigNum r = s1;
    if (key->p.count == 0) return false;
    for (int guard = 0; bn_cmp(&r, &s2) < 0; guard++) {
        if (guard > 2 * BN_LIMBS * 32) return false;
        bn_add(&r, &r, &key->p);
    }
    bn_sub(&r, &s2);
    bn_mul(&h, &r, &key->qInv);
    bn_mod(&h, &h, &key->p);
    bn_mul(&s, &h, &key->q);
    bn_add(&s, &s, &s2);
    BigNum check;
    bn_mod_exp(&check, &s, &key->e, &key->n);
    if (bn_cmp(&check, &m) != 0) return false;
    bn_to_bytes(&s, signature, (size_t)len);
    return true;
}
