/* Division and remainder by constants, signed and unsigned, 64 and 32 bits. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    long long acc = 0;
    unsigned long long uacc = 0;
    for (long long i = 1; i <= n; i++) {
        acc = acc + i / 7 + i % 10 - (i / 1000) % 3 + (-i) % 13;
        unsigned u = (unsigned)i;
        uacc = uacc + (unsigned long long)(u / 3 + u % 5 + u / 100 % 9);
    }
    printf("%lld\n%lld\n", acc, (long long)uacc);
    return 0;
}
