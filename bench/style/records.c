/* Insertion sort of n 16-byte records (an i64 key and an i64 value) by key,
   shifting whole records in a backwards inner loop; then a checksum. */
#include <stdio.h>
#include <stdlib.h>

typedef struct { long long key, value; } Record;

static void fill(Record* recs, unsigned long long n) {
    long long seed = 99;
    for (unsigned long long i = 0; i < n; i++) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        recs[i].key = (seed >> 8) % 100000;
        recs[i].value = (long long)i;
    }
}

static void sort(Record* recs, unsigned long long n) {
    for (unsigned long long i = 1; i < n; i++) {
        Record r = recs[i];
        unsigned long long j = i;
        while (j > 0 && recs[j - 1].key > r.key) {
            recs[j] = recs[j - 1];
            j--;
        }
        recs[j] = r;
    }
}

static long long checksum(const Record* recs, unsigned long long n) {
    long long acc = 0;
    for (unsigned long long i = 0; i < n; i++)
        acc += recs[i].value * ((long long)(i % 100) + 1) + recs[i].key % 7;
    return acc;
}

int main(int argc, char** argv) {
    (void)argc;
    unsigned long long n = (unsigned long long)atoll(argv[1]);
    Record* recs = malloc(n * sizeof(Record));
    fill(recs, n);
    sort(recs, n);
    printf("%lld\n", checksum(recs, n));
    printf("%lld\n", recs[0].key);
    printf("%lld\n", recs[n - 1].key);
    free(recs);
    return 0;
}
