/* Counts the primes below n by trial division with the odd numbers up to the
   square root (a remainder in the inner loop); also the sum of the last four. */
#include <stdio.h>
#include <stdlib.h>

static int is_prime(long long k) {
    if (k < 2) return 0;
    if (k % 2 == 0) return k == 2;
    for (long long d = 3; d * d <= k; d += 2)
        if (k % d == 0) return 0;
    return 1;
}

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    long long count = 0, p1 = 0, p2 = 0, p3 = 0, p4 = 0;
    for (long long k = 2; k < n; k++) {
        if (is_prime(k)) {
            count++;
            p4 = p3;
            p3 = p2;
            p2 = p1;
            p1 = k;
        }
    }
    printf("%lld\n%lld\n", count, p1 + p2 + p3 + p4);
    return 0;
}
