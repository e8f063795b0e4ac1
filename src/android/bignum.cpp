/*
 * Does unsigned arithmetic on fixed arrays of 32-bit limbs, up to modular exponentiation with
 * Montgomery multiplication. Each operation leaves the limbs above count at zero and the top used
 * limb nonzero, and others rely on it: comparison looks at counts first, and addition reads past
 * the shorter number. Products and remainders are built in a local value and copied out last,
 * which lets the output be one of the inputs. bn_mod_exp ties the parts together: it checks the
 * modulus, prepares the Montgomery constants, converts the base, squares and multiplies, and
 * converts back.
 */
#include "android/bignum.h"

#include <cstring>

namespace {

// Lowers count past zero limbs at the top; zero itself ends with count 0.
void bn_trim(BigNum* x) {
    while (x->count > 0 && x->limb[x->count - 1] == 0) x->count--;
}

void bn_zero(BigNum* x) { memset(x, 0, sizeof *x); }

// x = 2x; false when a bit falls off the top.
bool bn_shl1(BigNum* x) {
    uint32_t carry = 0;
    for (int i = 0; i < x->count; i++) {
        uint32_t next = x->limb[i] >> 31;
        x->limb[i] = (x->limb[i] << 1) | carry;
        carry = next;
    }
    if (carry) {
        // With all limbs in use there is no place for the carry, and x is left shifted without its
        // top bit.
        if (x->count == BN_LIMBS) return false;
        x->limb[x->count++] = 1;
    }
    return true;
}

}  // namespace

void bn_set_u64(BigNum* x, uint64_t v) {
    bn_zero(x);
    x->limb[0] = (uint32_t)v;
    x->limb[1] = (uint32_t)(v >> 32);
    x->count = 2;
    bn_trim(x);
}

bool bn_from_bytes(BigNum* x, const uint8_t* bytes, size_t n) {
    bn_zero(x);
    // Leading zeros are dropped before the size check, so a padded number is judged by its value
    // alone.
    while (n > 0 && bytes[0] == 0) {
        bytes++;
        n--;
    }
    if (n > (size_t)BN_LIMBS * 4) return false;
    for (size_t i = 0; i < n; i++) {
        size_t pos = n - 1 - i;   // byte i from the bottom
        // Bytes 01 02 03 04 05 give limb 0 = 0x02030405 and limb 1 = 1, with count (5 + 3) / 4 =
        // 2.
        x->limb[pos / 4] |= (uint32_t)bytes[i] << (8 * (pos % 4));
    }
    x->count = (int32_t)((n + 3) / 4);
    bn_trim(x);
    return true;
}

void bn_to_bytes(const BigNum* x, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) {
        size_t pos = n - 1 - i;
        // Positions above the array are written as zero, so a wide field gets leading zeros.
        out[i] = pos / 4 < (size_t)BN_LIMBS ? (uint8_t)(x->limb[pos / 4] >> (8 * (pos % 4))) : 0;
    }
}

int bn_cmp(const BigNum* a, const BigNum* b) {
    if (a->count != b->count) return a->count < b->count ? -1 : 1;
    for (int i = a->count - 1; i >= 0; i--)
        if (a->limb[i] != b->limb[i]) return a->limb[i] < b->limb[i] ? -1 : 1;
    return 0;
}

int bn_bits(const BigNum* x) {
    if (x->count == 0) return 0;
    uint32_t top = x->limb[x->count - 1];
    int bits = 0;
    while (top) {
        bits++;
        top >>= 1;
    }
    // Limbs {0, 5} have 32 + 3 = 35 bits, which bn_bytes rounds up to 5 bytes.
    return (x->count - 1) * 32 + bits;
}

int bn_bytes(const BigNum* x) { return (bn_bits(x) + 7) / 8; }

// i must lie within the array, from 0 to 32 * BN_LIMBS - 1; bits above count read as 0.
bool bn_bit(const BigNum* x, int i) { return (x->limb[i / 32] >> (i % 32)) & 1; }

void bn_add(BigNum* out, const BigNum* a, const BigNum* b) {
    int n = a->count > b->count ? a->count : b->count;
    uint64_t carry = 0;
    for (int i = 0; i < n; i++) {
        carry += (uint64_t)a->limb[i] + b->limb[i];
        out->limb[i] = (uint32_t)carry;
        carry >>= 32;
    }
    // out may have held a longer number, whose upper limbs must not survive.
    for (int i = n; i < BN_LIMBS; i++) out->limb[i] = 0;
    if (carry && n < BN_LIMBS) out->limb[n++] = 1;
    out->count = n;
    bn_trim(out);
}

void bn_add_u32(BigNum* x, uint32_t v) {
    BigNum t;
    bn_set_u64(&t, v);
    bn_add(x, x, &t);
}

void bn_sub(BigNum* a, const BigNum* b) {
    int64_t borrow = 0;
    for (int i = 0; i < a->count; i++) {
        // The signed 64-bit difference shows a borrow as a negative value. For 2^32 - 1, limb 0
        // gives -1, stored as 0xffffffff, and the borrow clears limb 1, which the trim then drops.
        int64_t d = (int64_t)a->limb[i] - (i < b->count ? b->limb[i] : 0) - borrow;
        borrow = d < 0;
        a->limb[i] = (uint32_t)d;
    }
    bn_trim(a);
}

void bn_sub_u32(BigNum* a, uint32_t v) {
    BigNum t;
    bn_set_u64(&t, v);
    bn_sub(a, &t);
}

void bn_mul(BigNum* out, const BigNum* a, const BigNum* b) {
    BigNum t;
    bn_zero(&t);
    for (int i = 0; i < a->count; i++) {
        uint64_t carry = 0;
        for (int j = 0; j < b->count && i + j < BN_LIMBS; j++) {
            // Cannot overflow: the largest product plus two full limbs is exactly 2^64 - 1.
            carry += (uint64_t)a->limb[i] * b->limb[j] + t.limb[i + j];
            t.limb[i + j] = (uint32_t)carry;
            carry >>= 32;
        }
        // Earlier rows have not reached this limb, so the carry is stored, not added.
        if (i + b->count < BN_LIMBS) t.limb[i + b->count] = (uint32_t)carry;
    }
    int n = a->count + b->count;
    t.count = n < BN_LIMBS ? n : BN_LIMBS;
    bn_trim(&t);
    *out = t;
}

void bn_mod(BigNum* out, const BigNum* a, const BigNum* m) {
    BigNum r;
    bn_zero(&r);
    if (m->count == 0) {
        *out = r;
        return;
    }
    // After j bits of a, r < 2^j: doubling it never runs past the top limb.
    for (int i = bn_bits(a) - 1; i >= 0; i--) {
        bn_shl1(&r);
        if (bn_bit(a, i)) {
            // Doubling zero leaves count at 0, so the limb must be counted before its bit is set.
            if (r.count == 0) r.count = 1;
            r.limb[0] |= 1;
        }
        // r was below m, so 2r + 1 is below 2m and one subtraction is enough. For 13 mod 5 the
        // bits 1101 take r through 1, 3, 6 - 5 = 1 and 3.
        if (bn_cmp(&r, m) >= 0) bn_sub(&r, m);
    }
    *out = r;
}

uint32_t bn_mod_u32(const BigNum* x, uint32_t v) {
    uint64_t r = 0;
    for (int i = x->count - 1; i >= 0; i--) r = ((r << 32) | x->limb[i]) % v;
    return (uint32_t)r;
}

uint32_t bn_div_u32(BigNum* x, uint32_t v) {
    uint64_t r = 0;
    for (int i = x->count - 1; i >= 0; i--) {
        // r is below v, so the quotient fits one limb. Dividing 2^32 by 10 gives 0 remainder 1 at
        // the top limb, then 429496729 remainder 6.
        uint64_t cur = (r << 32) | x->limb[i];
        x->limb[i] = (uint32_t)(cur / v);
        r = cur % v;
    }
    bn_trim(x);
    return (uint32_t)r;
}

void bn_mont_init(MontContext* ctx, const BigNum* m) {
    ctx->m = *m;
    ctx->k = m->count;
    // Newton's iteration for m[0]^-1 mod 2^32: each step doubles the good bits.
    uint32_t m0 = m->limb[0];
    uint32_t c = 1;
    // An odd m0 makes c = 1 right in its lowest bit, so five steps reach 2, 4, 8, 16 and 32 bits.
    // An even m0 has no inverse.
    for (int i = 0; i < 5; i++) c = c * (2 - m0 * c);
    ctx->mu = (uint32_t)0 - c;
}

void bn_mont_mul(const MontContext* ctx, BigNum* out, const BigNum* a, const BigNum* b) {
    int k = ctx->k;
    uint32_t t[BN_LIMBS + 2] = {};
    for (int i = 0; i < k; i++) {
        // t += a[i] * b
        uint64_t carry = 0;
        uint32_t ai = a->limb[i];
        for (int j = 0; j < k; j++) {
            carry += (uint64_t)ai * b->limb[j] + t[j];
            t[j] = (uint32_t)carry;
            carry >>= 32;
        }
        carry += t[k];
        t[k] = (uint32_t)carry;
        t[k + 1] += (uint32_t)(carry >> 32);
        // t += u * m, which clears t[0]; then t is shifted down one limb
        uint32_t u = t[0] * ctx->mu;
        carry = 0;
        for (int j = 0; j < k; j++) {
            carry += (uint64_t)u * ctx->m.limb[j] + t[j];
            t[j] = (uint32_t)carry;
            carry >>= 32;
        }
        carry += t[k];
        t[k] = (uint32_t)carry;
        t[k + 1] += (uint32_t)(carry >> 32);
        // The lowest limb is now zero, so the shift divides exactly by 2^32; k rounds make up the
        // factor 2^(-32k).
        for (int j = 0; j <= k; j++) t[j] = t[j + 1];
        t[k + 1] = 0;
    }
    BigNum r;
    bn_zero(&r);
    for (int j = 0; j <= k; j++) r.limb[j] = t[j];
    r.count = k + 1;
    bn_trim(&r);
    // With a and b below m, the result is below 2m, so one subtraction brings it into range.
    if (bn_cmp(&r, &ctx->m) >= 0) bn_sub(&r, &ctx->m);
    *out = r;
}

void bn_mod_exp(BigNum* out, const BigNum* base, const BigNum* exponent, const BigNum* m) {
    if (m->count == 0 || m->count > BN_MAX_MODULUS_LIMBS || (m->limb[0] & 1) == 0) {
        bn_set_u64(out, 0);
        return;
    }
    MontContext ctx;
    bn_mont_init(&ctx, m);
    // R^2 mod m, R = 2^(32k), by doubling 1 64k times
    BigNum r2;
    bn_set_u64(&r2, 1);
    // Matters only for m = 1, where 1 must already be reduced to 0.
    if (bn_cmp(&r2, m) >= 0) bn_sub(&r2, m);
    for (int i = 0; i < 64 * ctx.k; i++) {
        // r2 is below a modulus of at most 130 limbs, so its double fits and the result of the
        // call can be ignored.
        bn_shl1(&r2);
        if (bn_cmp(&r2, m) >= 0) bn_sub(&r2, m);
    }
    BigNum one, b, acc;
    bn_set_u64(&one, 1);
    bn_mod(&b, base, m);
    bn_mont_mul(&ctx, &b, &b, &r2);
    // Puts 1 into Montgomery form as the starting value; an exponent of 0 skips the loop and
    // yields 1 mod m.
    bn_mont_mul(&ctx, &acc, &one, &r2);
    for (int i = bn_bits(exponent) - 1; i >= 0; i--) {
        // Exponent 5, bits 101, takes acc through b, b^2, b^4 and b^5.
        bn_mont_mul(&ctx, &acc, &acc, &acc);
        if (bn_bit(exponent, i)) bn_mont_mul(&ctx, &acc, &acc, &b);
    }
    // Multiplying by plain 1 removes the factor R left in acc.
    bn_mont_mul(&ctx, out, &acc, &one);
}
