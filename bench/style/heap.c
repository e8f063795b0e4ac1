/* A binary min-heap in an array used as a priority queue: n pseudo-random
   keys are pushed, then all popped, with sift-up and sift-down as functions.
   Prints a checksum of the pop order, the last key and the pops out of order. */
#include <stdio.h>
#include <stdlib.h>

typedef struct {
    long long* keys;
    long long size;
} Heap;

static void sift_up(long long* keys, long long at) {
    long long i = at;
    long long key = keys[i];
    while (i > 0) {
        long long parent = (i - 1) / 2;
        if (keys[parent] <= key) break;
        keys[i] = keys[parent];
        i = parent;
    }
    keys[i] = key;
}

static void sift_down(long long* keys, long long size, long long at) {
    long long i = at;
    long long key = keys[i];
    for (;;) {
        long long child = 2 * i + 1;
        if (child >= size) break;
        if (child + 1 < size && keys[child + 1] < keys[child]) child++;
        if (key <= keys[child]) break;
        keys[i] = keys[child];
        i = child;
    }
    keys[i] = key;
}

static void push(Heap* h, long long key) {
    h->keys[h->size] = key;
    sift_up(h->keys, h->size);
    h->size++;
}

static long long pop(Heap* h) {
    long long top = h->keys[0];
    h->size--;
    if (h->size > 0) {
        h->keys[0] = h->keys[h->size];
        sift_down(h->keys, h->size, 0);
    }
    return top;
}

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    Heap h = {malloc(n * sizeof(long long)), 0};
    long long seed = 2024;
    for (long long i = 1; i <= n; i++) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        push(&h, seed % 1000000);
    }
    long long check = 0, last = -1, disorder = 0;
    while (h.size > 0) {
        long long key = pop(&h);
        if (key < last) disorder++;
        check = (check * 31 + key) % 1000000007;
        last = key;
    }
    printf("%lld\n", check);
    printf("%lld\n", last);
    printf("%lld\n", disorder);
    free(h.keys);
    return 0;
}
