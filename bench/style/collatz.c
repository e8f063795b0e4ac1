/* The longest Collatz chain (halve when even, 3x + 1 when odd, down to 1)
   for the starts below n, in u64 arithmetic: division and remainder by 2 in
   a data-dependent loop. Prints the start and its chain's length in terms. */
#include <stdio.h>
#include <stdlib.h>

static long long chain_length(unsigned long long start) {
    unsigned long long x = start;
    long long length = 1;
    while (x != 1) {
        if (x % 2 == 0) x = x / 2;
        else x = 3 * x + 1;
        length++;
    }
    return length;
}

int main(int argc, char** argv) {
    (void)argc;
    unsigned long long n = strtoull(argv[1], 0, 10);
    unsigned long long best = 1;
    long long best_length = 1;
    for (unsigned long long start = 2; start < n; start++) {
        long long length = chain_length(start);
        if (length > best_length) {
            best = start;
            best_length = length;
        }
    }
    printf("%lld\n", (long long)best);
    printf("%lld\n", best_length);
    return 0;
}
