/* Fannkuch-redux: every permutation of 1..n in turn, counting the prefix
   reversals ("pancake flips") until 1 comes to the front. Small integer
   arrays through pointers. Prints the checksum and the most flips. */
#include <stdio.h>
#include <stdlib.h>

static void fannkuch(long long n) {
    int* perm = malloc(n * 4);
    int* perm1 = malloc(n * 4);
    int* count = malloc(n * 4);
    for (long long i = 0; i < n; i++) perm1[i] = (int)i;
    long long max_flips = 0, checksum = 0, perm_count = 0;
    long long r = n;
    for (;;) {
        while (r != 1) {
            count[r - 1] = (int)r;
            r--;
        }
        for (long long i = 0; i < n; i++) perm[i] = perm1[i];
        long long flips = 0;
        long long k = perm[0];
        while (k != 0) {
            long long lo = 0, hi = k;
            while (lo < hi) {
                int t = perm[lo];
                perm[lo] = perm[hi];
                perm[hi] = t;
                lo++;
                hi--;
            }
            flips++;
            k = perm[0];
        }
        if (flips > max_flips) max_flips = flips;
        if (perm_count % 2 == 0) checksum += flips;
        else checksum -= flips;
        /* The next permutation: rotate the first r + 1 elements until a
           counter has not run out. */
        int more = 0;
        while (r != n) {
            int first = perm1[0];
            for (long long i = 0; i < r; i++) perm1[i] = perm1[i + 1];
            perm1[r] = first;
            count[r]--;
            if (count[r] > 0) {
                more = 1;
                break;
            }
            r++;
        }
        if (!more) break;
        perm_count++;
    }
    printf("%lld\n", checksum);
    printf("%lld\n", max_flips);
    free(perm);
    free(perm1);
    free(count);
}

int main(int argc, char** argv) {
    (void)argc;
    fannkuch(atoll(argv[1]));
    return 0;
}
