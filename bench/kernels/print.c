/* Heavy printing: n lines of numbers and words on standard output. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    for (long long i = 1; i <= n; i++) {
        printf("%lld\n", i * 7919 % 100003 - 50000);
        if (i % 10 == 0) puts("ten more");
    }
    return 0;
}
