/* Nested integer loops over an array of small structs. */
#include <stdio.h>
#include <stdlib.h>

typedef struct { int a, b, c; } Cell;

static void fill(Cell* cells, unsigned long long n) {
    long long seed = 7;
    for (unsigned long long i = 0; i < n; i++) {
        /* The seed stays below 2^31, so the product stays below 2^62 and cannot overflow a signed
           64-bit integer. */
        seed = (seed * 1103515245 + 12345) % 2147483648;
        cells[i].a = (int)(seed % 1000);
        cells[i].b = (int)((seed >> 10) % 1000);
        cells[i].c = (int)((seed >> 20) % 1000);
    }
}

static long long score(const Cell* cells, unsigned long long n) {
    long long acc = 0;
    for (unsigned long long i = 0; i < n; i++)
        for (unsigned long long j = 0; j < n; j++) {
            /* The order of a pair matters: cell i gives a, cell j gives b. With cells[i] = {5, 2,
               7} and cells[j] = {1, 9, 4}, 5 < 9 adds 4 - 2 = 2. */
            if (cells[i].a < cells[j].b) acc += cells[j].c - cells[i].b;
            else acc -= cells[i].c;
        }
    return acc;
}

int main(int argc, char** argv) {
    (void)argc;
    unsigned long long n = strtoull(argv[1], 0, 10);
    Cell* cells = malloc(n * sizeof(Cell));
    fill(cells, n);
    printf("%lld\n", score(cells, n));
    free(cells);
    return 0;
}
