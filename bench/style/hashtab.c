/* An open-addressing hash table (linear probing, doubled when half full):
   n xorshift keys from 1..2n inserted, then every key of 1..2n looked up.
   Prints how many were found and the sum of their values. */
#include <stdio.h>
#include <stdlib.h>

typedef unsigned long long u64;

typedef struct {
    u64* keys;
    long long* values;
    u64 mask;
    u64 count;
} Table;

static void table_init(Table* t, u64 cap) {
    t->keys = calloc(cap, 8);
    t->values = calloc(cap, 8);
    t->mask = cap - 1;
    t->count = 0;
}

static void table_free(Table* t) {
    free(t->keys);
    free(t->values);
}

/* Keys stay below 2^32, so the product fits in a u64. */
static u64 slot(u64 key) {
    u64 h = key * 2654435761u;
    return h ^ (h >> 16);
}

static void grow(Table* t);

static void table_put(Table* t, u64 key, long long value) {
    if ((t->count + 1) * 2 > t->mask + 1) grow(t);
    u64 i = slot(key) & t->mask;
    while (t->keys[i] != 0) {
        if (t->keys[i] == key) {
            t->values[i] = value;
            return;
        }
        i = (i + 1) & t->mask;
    }
    t->keys[i] = key;
    t->values[i] = value;
    t->count++;
}

static void grow(Table* t) {
    u64* old_keys = t->keys;
    long long* old_values = t->values;
    u64 old_cap = t->mask + 1;
    table_init(t, old_cap * 2);
    for (u64 i = 0; i < old_cap; i++)
        if (old_keys[i] != 0) table_put(t, old_keys[i], old_values[i]);
    free(old_keys);
    free(old_values);
}

/* The value stored under the key, or -1. */
static long long table_get(const Table* t, u64 key) {
    u64 i = slot(key) & t->mask;
    while (t->keys[i] != 0) {
        if (t->keys[i] == key) return t->values[i];
        i = (i + 1) & t->mask;
    }
    return -1;
}

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    u64 range = (u64)(2 * n);
    Table table;
    table_init(&table, 16);
    u64 x = 88172645463325252ull;
    for (long long i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        table_put(&table, x % range + 1, i);
    }
    long long found = 0, sum = 0;
    for (u64 key = 1; key <= range; key++) {
        long long v = table_get(&table, key);
        if (v >= 0) {
            found++;
            sum += v;
        }
    }
    printf("%lld\n", found);
    printf("%lld\n", sum);
    table_free(&table);
    return 0;
}
