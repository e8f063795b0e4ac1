/* String building and slicing: pieces cut out of a text are joined onto a
   growing string, which starts again from its last 16 bytes once it passes
   1,000 bytes; a checksum reads bytes back. Strings are (pointer, length)
   pairs, as in Corvane; a slice is a view, a join a new block. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct { const char* p; size_t n; int owned; } Str;

static Str concat(Str a, Str b) {
    char* p = malloc(a.n + b.n + 1);
    memcpy(p, a.p, a.n);
    memcpy(p + a.n, b.p, b.n);
    p[a.n + b.n] = 0;
    return (Str){p, a.n + b.n, 1};
}

static void release(Str s) {
    if (s.owned) free((char*)s.p);
}

static Str slice(Str s, size_t from, size_t to) { return (Str){s.p + from, to - from, 0}; }

int main(int argc, char** argv) {
    (void)argc;
    Str words = {"lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor", 79, 0};
    unsigned long long n = strtoull(argv[1], 0, 10);
    Str acc = {"", 0, 0};
    unsigned long long check = 0, restarts = 0;
    for (unsigned long long i = 0; i < n; i++) {
        size_t start = i % 50;
        Str piece = slice(words, start, start + 5 + i % 17);
        Str joined = concat(acc, piece);
        release(acc);
        acc = joined;
        size_t len = acc.n;
        check = (check * 31 + (unsigned char)acc.p[(i * 7) % len]) % 1000000007;
        if (len > 1000) {
            Str tail = concat(slice(acc, len - 16, len), (Str){"", 0, 0});
            release(acc);
            acc = tail;
            restarts++;
        }
    }
    printf("%lld\n%lld\n", (long long)check, (long long)restarts);
    fwrite(acc.p, 1, acc.n, stdout);
    putchar('\n');
    release(acc);
    return 0;
}
