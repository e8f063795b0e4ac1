/* Levenshtein distance between two pseudo-random strings of n letters from a
   four-letter alphabet: the dynamic program over two rows, each cell the least
   of three neighbours plus one. */
#include <stdio.h>
#include <stdlib.h>

/* Returns the last state so that main can carry the same sequence on into the second string;
   restarting from 42 would make both strings equal. */
static long long fill(unsigned char* text, unsigned long long len, long long seed) {
    const char* letters = "ACGT";
    for (unsigned long long i = 0; i < len; i++) {
        /* The modulus keeps the state below 2^31, so the next product stays within 64 bits. */
        seed = (seed * 1103515245 + 12345) % 2147483648;
        text[i] = (unsigned char)letters[(seed >> 16) % 4];
    }
    return seed;
}

static int min3(int a, int b, int c) {
    int m = a;
    if (b < m) m = b;
    if (c < m) m = c;
    return m;
}

/* Both rows need blen + 1 cells. With alen 0 the loop is skipped and the answer is blen. */
static int distance(const unsigned char* a, unsigned long long alen,
                    const unsigned char* b, unsigned long long blen,
                    int* prev, int* cur) {
    for (unsigned long long j = 0; j <= blen; j++) prev[j] = (int)j;
    for (unsigned long long i = 1; i <= alen; i++) {
        cur[0] = (int)i;
        unsigned char ca = a[i - 1];
        for (unsigned long long j = 1; j <= blen; j++) {
            int cost = 1;
            if (ca == b[j - 1]) cost = 0;
            /* The three ways in: drop a letter of a, insert one of b, or match or replace along
               the diagonal. */
            cur[j] = min3(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost);
        }
        /* Only the local pointers swap, so the newest row ends up in prev. */
        int* t = prev;
        prev = cur;
        cur = t;
    }
    return prev[blen];
}

int main(int argc, char** argv) {
    (void)argc;
    unsigned long long n = strtoull(argv[1], 0, 10);
    unsigned char* pa = malloc(n);
    unsigned char* pb = malloc(n);
    long long seed = fill(pa, n, 42);
    fill(pb, n, seed);
    int* row1 = malloc((n + 1) * sizeof(int));
    int* row2 = malloc((n + 1) * sizeof(int));
    printf("%lld\n", (long long)distance(pa, n, pb, n, row1, row2));
    free(row1);
    free(row2);
    free(pa);
    free(pb);
    return 0;
}
