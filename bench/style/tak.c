/* The Takeuchi function: deep recursion of calls with three arguments and
   almost no work between them. tak(n, 2n/3, n/3) and two rotations of it,
   with a count of the calls made. */
#include <stdio.h>
#include <stdlib.h>

static long long calls = 0;

static long long tak(long long x, long long y, long long z) {
    calls++;
    if (y < x)
        return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y));
    return z;
}

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    long long a = n, b = n * 2 / 3, c = n / 3;
    long long sum = tak(a, b, c);
    sum = sum * 100 + tak(b, c, a);
    sum = sum * 100 + tak(a, c, b);
    printf("%lld\n", sum);
    printf("%lld\n", calls);
    return 0;
}
