/* Counts the solutions of the n-queens problem by recursive backtracking; the
   taken columns and both diagonals are bit masks passed down as parameters. */
#include <stdio.h>
#include <stdlib.h>

typedef unsigned long long u64;

static long long solve(u64 all, u64 cols, u64 left, u64 right) {
    if (cols == all) return 1;
    long long count = 0;
    u64 free = all & ~(cols | left | right);
    while (free != 0) {
        u64 bit = free & ~(free - 1);
        free ^= bit;
        count += solve(all, cols | bit, ((left | bit) << 1) & all, (right | bit) >> 1);
    }
    return count;
}

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    u64 all = (1ULL << n) - 1;
    printf("%lld\n", solve(all, 0, 0, 0));
    return 0;
}
