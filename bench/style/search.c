/* Binary search in a sorted array of n distinct i64 keys (3k+1): n lookups of
   pseudo-random keys, half of them present; counts the hits and sums the
   positions found. */
#include <stdio.h>
#include <stdlib.h>

static long long find(const long long* keys, long long len, long long key) {
    long long lo = 0, hi = len - 1;
    while (lo <= hi) {
        long long mid = (lo + hi) / 2;
        long long k = keys[mid];
        if (k == key) return mid;
        else if (k < key) lo = mid + 1;
        else hi = mid - 1;
    }
    return -1;
}

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    long long* keys = malloc((size_t)n * 8);
    for (long long k = 0; k < n; k++) keys[k] = k * 3 + 1;
    long long seed = 12345, hits = 0, total = 0;
    for (long long q = 0; q < n; q++) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        /* the top bit of the seed picks a key in the array (0) or one just after it (1) */
        long long key = ((seed >> 4) % n) * 3 + 1 + (seed >> 30);
        long long at = find(keys, n, key);
        if (at >= 0) {
            hits++;
            total += at;
        }
    }
    printf("%lld\n%lld\n", hits, total);
    free(keys);
    return 0;
}
