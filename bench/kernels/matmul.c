/* Multiplies two n by n f64 matrices (row-major, i-k-j order). The entries are
   small halves, so every sum is exact and the checksum cannot depend on rounding. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    (void)argc;
    unsigned long long n = strtoull(argv[1], 0, 10);
    double* a = malloc(n * n * 8);
    double* b = malloc(n * n * 8);
    double* c = calloc(n * n, 8);
    for (unsigned long long i = 0; i < n; i++)
        for (unsigned long long j = 0; j < n; j++) {
            a[i * n + j] = (double)((i * j) % 7) + 0.5;
            b[i * n + j] = (double)((i + 2 * j) % 5) - 1.5;
        }
    for (unsigned long long i = 0; i < n; i++)
        for (unsigned long long k = 0; k < n; k++) {
            double aik = a[i * n + k];
            for (unsigned long long j = 0; j < n; j++) c[i * n + j] = c[i * n + j] + aik * b[k * n + j];
        }
    double sum = 0.0;
    for (unsigned long long i = 0; i < n * n; i++) sum = sum + c[i] * (double)(i % 3);
    printf("%lld\n", (long long)(sum * 2.0));
    free(a);
    free(b);
    free(c);
    return 0;
}
