/* Jacobi relaxation on an n by n f64 grid with fixed edges: 100 sweeps, each
   averaging four neighbours into the other grid; prints the grid's sum and one
   value near the top edge, scaled to integers. */
#include <stdio.h>
#include <stdlib.h>

static void sweep(long long n, const double* src, double* dst) {
    for (long long i = 1; i <= n - 2; i++)
        for (long long j = 1; j <= n - 2; j++) {
            long long k = i * n + j;
            dst[k] = 0.25 * (src[k - n] + src[k + n] + src[k - 1] + src[k + 1]);
        }
}

static double edge(long long n, long long i, long long j) {
    if (i == 0) return 100.0;
    else if (j == 0) return 50.0;
    else if (i == n - 1) return 25.0;
    return 0.0;
}

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    double* a = malloc((size_t)(n * n) * 8);
    double* b = malloc((size_t)(n * n) * 8);
    for (long long i = 0; i < n; i++)
        for (long long j = 0; j < n; j++) {
            a[i * n + j] = edge(n, i, j);
            b[i * n + j] = edge(n, i, j);
        }
    for (int sweeps = 0; sweeps < 100; sweeps++) {
        sweep(n, a, b);
        double* t = a;
        a = b;
        b = t;
    }
    double sum = 0.0;
    for (long long k = 0; k < n * n; k++) sum = sum + a[k];
    printf("%lld\n", (long long)(sum * 1000.0));
    printf("%lld\n", (long long)(a[3 * n + n / 2] * 1000000.0));
    free(a);
    free(b);
    return 0;
}
