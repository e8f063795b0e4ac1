/* Recursive Fibonacci: calls and returns. */
#include <stdio.h>
#include <stdlib.h>

static long long fib(long long n) {
    /* Ends the recursion: 0 and 1 return themselves, as does any negative n. */
    if (n < 2) return n;
    return fib(n - 1) + fib(n - 2);
}

int main(int argc, char** argv) {
    (void)argc;
    printf("%lld\n", fib(atoll(argv[1])));
    return 0;
}
