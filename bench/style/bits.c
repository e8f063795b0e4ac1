/* Bit twiddling by plain loops on pseudo-random u64 words from a xorshift
   generator: popcount by clearing the lowest set bit, parity by folding,
   leading zeros and bit reversal one bit at a time. */
#include <stdio.h>
#include <stdlib.h>

typedef unsigned long long u64;

static long long popcount(u64 w) {
    u64 x = w;
    long long count = 0;
    while (x != 0) {
        x = x & (x - 1);
        count++;
    }
    return count;
}

static long long parity(u64 w) {
    u64 x = w;
    x ^= x >> 32;
    x ^= x >> 16;
    x ^= x >> 8;
    x ^= x >> 4;
    x ^= x >> 2;
    x ^= x >> 1;
    return (long long)(x & 1);
}

static long long leading_zeros(u64 w) {
    if (w == 0) return 64;
    u64 x = w;
    long long count = 0;
    while ((x >> 63) == 0) {
        x <<= 1;
        count++;
    }
    return count;
}

static u64 reverse(u64 w) {
    u64 x = w, r = 0;
    for (int k = 0; k < 64; k++) {
        r = (r << 1) | (x & 1);
        x >>= 1;
    }
    return r;
}

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    u64 state = 88172645463325252ULL;
    long long sum = 0;
    u64 mix = 0;
    for (long long i = 0; i < n; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        /* every fourth word is thinned out, so the leading-zero loop has work to do */
        u64 w = state;
        if (i % 4 == 3) w >>= (state & 63);
        sum += popcount(w) * 3 + parity(w) + leading_zeros(w);
        mix ^= reverse(w);
        mix = (mix << 1) | (mix >> 63);
    }
    printf("%lld\n%lld\n", sum, (long long)mix);
    return 0;
}
