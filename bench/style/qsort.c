/* Recursive quicksort (middle pivot, Hoare partition) of n pseudo-random
   i64 values from a linear congruential generator. Prints a checksum of the
   sorted order and 1 when it is sorted. */
#include <stdio.h>
#include <stdlib.h>

static void quicksort(long long* a, long long lo, long long hi) {
    if (lo >= hi) return;
    long long pivot = a[lo + (hi - lo) / 2];
    long long i = lo, j = hi;
    while (i <= j) {
        while (a[i] < pivot) i++;
        while (a[j] > pivot) j--;
        if (i <= j) {
            long long t = a[i];
            a[i] = a[j];
            a[j] = t;
            i++;
            j--;
        }
    }
    quicksort(a, lo, j);
    quicksort(a, i, hi);
}

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    long long* a = malloc(n * 8);
    long long seed = 42;
    for (long long i = 0; i < n; i++) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        a[i] = seed;
    }
    quicksort(a, 0, n - 1);
    long long sum = 0, sorted = 1;
    for (long long i = 0; i < n; i++) {
        sum = (sum * 31 + a[i]) % 1000000007;
        if (i > 0 && a[i - 1] > a[i]) sorted = 0;
    }
    printf("%lld\n", sum);
    printf("%lld\n", sorted);
    free(a);
    return 0;
}
