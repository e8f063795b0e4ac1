/* The sieve of Eratosthenes over a zeroed byte array: the primes up to n. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    (void)argc;
    unsigned long long n = strtoull(argv[1], 0, 10);
    unsigned char* composite = calloc(n + 1, 1);
    long long count = 0;
    unsigned long long last = 0;
    for (unsigned long long i = 2; i <= n; i++) {
        if (composite[i] == 0) {
            count++;
            last = i;
            for (unsigned long long j = i * i; j <= n; j += i) composite[j] = 1;
        }
    }
    free(composite);
    printf("%lld\n%lld\n", count, (long long)last);
    return 0;
}
