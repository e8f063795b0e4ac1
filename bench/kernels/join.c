/* Joining long strings: two texts of 4 MiB are joined n times, each join a
   new 8 MiB block that is read at a few places and given back. Strings are
   (pointer, length) pairs, as in Corvane; a join is malloc and memcpy. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct { const char* p; size_t n; } Str;

static Str concat(Str a, Str b) {
    size_t n = a.n + b.n;
    char* p = malloc(n ? n : 1);
    memcpy(p, a.p, a.n);
    memcpy(p + a.n, b.p, b.n);
    return (Str){p, n};
}

/* A text of 64 << 16 bytes (4 MiB): the seed doubled 16 times. */
static Str long_text(const char* seed) {
    Str s = concat((Str){seed, strlen(seed)}, (Str){"", 0});
    for (int k = 1; k <= 16; k++) {
        Str twice = concat(s, s);
        free((char*)s.p);
        s = twice;
    }
    return s;
}

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    Str a = long_text("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_");
    Str b = long_text("the quick brown fox jumps over the lazy dog; pack my box with 5 j");
    unsigned long long check = 0;
    for (long long i = 1; i <= n; i++) {
        Str joined = concat(a, b);
        size_t len = joined.n;
        size_t at = ((unsigned long long)i * 1000003) % len;
        check = (check * 31 + (unsigned char)joined.p[at] + (unsigned char)joined.p[len - 1 - at] + len) % 1000000007;
        free((char*)joined.p);
    }
    printf("%lld\n", (long long)check);
    free((char*)a.p);
    free((char*)b.p);
    return 0;
}
