/* 0/1 knapsack by dynamic programming: n pseudo-random items (weights 1 to
   100, values 1 to 1000), capacity 25n, one row of best values updated from
   the top down for each item. Prints the best total value. */
#include <stdio.h>
#include <stdlib.h>

typedef struct { long long weight, value; } Item;

static void make_items(Item* items, unsigned long long n) {
    long long seed = 12345;
    for (unsigned long long i = 0; i < n; i++) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        items[i].weight = (seed >> 8) % 100 + 1;
        seed = (seed * 1103515245 + 12345) % 2147483648;
        items[i].value = (seed >> 8) % 1000 + 1;
    }
}

static long long best_value(const Item* items, unsigned long long n, long long* best, long long capacity) {
    for (long long c = 0; c <= capacity; c++) best[c] = 0;
    for (unsigned long long i = 0; i < n; i++) {
        long long w = items[i].weight;
        long long v = items[i].value;
        for (long long c = capacity; c >= w; c--) {
            long long take = best[c - w] + v;
            if (take > best[c]) best[c] = take;
        }
    }
    return best[capacity];
}

int main(int argc, char** argv) {
    (void)argc;
    unsigned long long n = strtoull(argv[1], 0, 10);
    Item* items = malloc(n * sizeof(Item));
    make_items(items, n);
    long long capacity = (long long)(n * 25);
    long long* best = malloc((capacity + 1) * sizeof(long long));
    printf("%lld\n", best_value(items, n, best, capacity));
    free(best);
    free(items);
    return 0;
}
