/* n! as a big number: an array of base-1,000,000,000 limbs, least significant
   first, multiplied by 2, 3, ..., n one limb at a time with a carry. Prints
   the number of decimal digits and the sum of the digits. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct {
    uint32_t* limbs;
    unsigned long long len;
} Big;

static unsigned long long decimal_digits(unsigned long long x) {
    unsigned long long d = 1;
    while (x >= 10) {
        x = x / 10;
        d++;
    }
    return d;
}

static void mul_small(Big* b, unsigned long long k) {
    unsigned long long carry = 0;
    for (unsigned long long i = 0; i < b->len; i++) {
        unsigned long long t = (unsigned long long)b->limbs[i] * k + carry;
        b->limbs[i] = (uint32_t)(t % 1000000000);
        carry = t / 1000000000;
    }
    while (carry > 0) {
        b->limbs[b->len] = (uint32_t)(carry % 1000000000);
        carry = carry / 1000000000;
        b->len++;
    }
}

static unsigned long long digit_sum(const Big* b) {
    unsigned long long sum = 0;
    for (unsigned long long i = 0; i < b->len; i++) {
        uint32_t x = b->limbs[i];
        while (x > 0) {
            sum += x % 10;
            x = x / 10;
        }
    }
    return sum;
}

int main(int argc, char** argv) {
    (void)argc;
    unsigned long long n = strtoull(argv[1], 0, 10);
    /* n! has at most n * digits(n) decimal digits */
    unsigned long long room = n * decimal_digits(n) / 9 + 2;
    Big b;
    b.limbs = malloc(room * sizeof(uint32_t));
    b.limbs[0] = 1;
    b.len = 1;
    for (unsigned long long k = 2; k <= n; k++) mul_small(&b, k);
    printf("%lld\n", (long long)((b.len - 1) * 9 + decimal_digits(b.limbs[b.len - 1])));
    printf("%lld\n", (long long)digit_sum(&b));
    free(b.limbs);
    return 0;
}
