// Fixed-size unsigned big numbers for RSA: 132 limbs of 32 bits, least
// significant first, enough for the product of two 2,048-bit numbers. Values
// live by value and the arithmetic allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int BN_LIMBS = 132;
// The largest modulus bn_mod_exp takes, in limbs: its Montgomery steps and
// the doubling of R^2 need room above it.
constexpr int BN_MAX_MODULUS_LIMBS = BN_LIMBS - 2;

struct BigNum {
    uint32_t limb[BN_LIMBS];   // the limbs above count are zero
    int32_t count;             // limbs in use; the top one is never zero
};

struct MontContext {
    BigNum m;      // odd modulus
    uint32_t mu;   // -m^-1 mod 2^32
    int32_t k;     // m's limb count
};

void bn_set_u64(BigNum* x, uint64_t v);
// x = the big-endian number in bytes; false (x = 0) when it does not fit.
bool bn_from_bytes(BigNum* x, const uint8_t* bytes, size_t n);
// x as exactly n big-endian bytes (the high bytes dropped when it is longer).
void bn_to_bytes(const BigNum* x, uint8_t* out, size_t n);
int bn_cmp(const BigNum* a, const BigNum* b);
int bn_bits(const BigNum* x);
int bn_bytes(const BigNum* x);
bool bn_bit(const BigNum* x, int i);
// out = a + b (out may be a or b); a carry past the top limb is lost.
void bn_add(BigNum* out, const BigNum* a, const BigNum* b);
void bn_add_u32(BigNum* x, uint32_t v);
// a -= b; requires a >= b.
void bn_sub(BigNum* a, const BigNum* b);
void bn_sub_u32(BigNum* a, uint32_t v);
// out = a * b (out may alias); limbs past the top are lost.
void bn_mul(BigNum* out, const BigNum* a, const BigNum* b);
// out = a mod m by bitwise long division (0 when m is 0).
void bn_mod(BigNum* out, const BigNum* a, const BigNum* m);
// x mod v for one limb v > 0.
uint32_t bn_mod_u32(const BigNum* x, uint32_t v);
// x = x / v for one limb v > 0, from the top limb down; returns the remainder.
uint32_t bn_div_u32(BigNum* x, uint32_t v);
void bn_mont_init(MontContext* ctx, const BigNum* m);
// out = a * b * 2^(-32k) mod m; a and b below m.
void bn_mont_mul(const MontContext* ctx, BigNum* out, const BigNum* a, const BigNum* b);
// out = base^exponent mod m for an odd m of at most BN_MAX_MODULUS_LIMBS limbs;
// out = 0 for any other m.
void bn_mod_exp(BigNum* out, const BigNum* base, const BigNum* exponent, const BigNum* m);
