/* The 2-norm (largest singular value) of the infinite matrix A(i,j) = 1/((i+j)(i+j+1)/2+i+1),
   cut to n by n: ten rounds of the power method on AtA in f64, entries worked
   out as they are needed. Prints the norm times 1e9, as an integer. */
#include <stdio.h>
#include <stdlib.h>

static double eval_a(long long i, long long j) {
    return 1.0 / (double)((i + j) * (i + j + 1) / 2 + i + 1);
}

/* Newton's square root, so that no maths library is needed. */
static double root(double q) {
    double x = q;
    if (x < 1.0) x = 1.0;
    for (int k = 1; k <= 60; k++) x = (x + q / x) * 0.5;
    return x;
}

static void times_a(const double* v, double* out, long long n) {
    for (long long i = 0; i < n; i++) {
        double sum = 0.0;
        for (long long j = 0; j < n; j++) sum = sum + eval_a(i, j) * v[j];
        out[i] = sum;
    }
}

static void times_at(const double* v, double* out, long long n) {
    for (long long i = 0; i < n; i++) {
        double sum = 0.0;
        for (long long j = 0; j < n; j++) sum = sum + eval_a(j, i) * v[j];
        out[i] = sum;
    }
}

static void times_ata(const double* v, double* out, double* tmp, long long n) {
    times_a(v, tmp, n);
    times_at(tmp, out, n);
}

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    double* u = malloc(n * sizeof(double));
    double* v = malloc(n * sizeof(double));
    double* tmp = malloc(n * sizeof(double));
    for (long long i = 0; i < n; i++) u[i] = 1.0;
    for (int round = 1; round <= 10; round++) {
        times_ata(u, v, tmp, n);
        times_ata(v, u, tmp, n);
    }
    double vbv = 0.0, vv = 0.0;
    for (long long i = 0; i < n; i++) {
        vbv = vbv + u[i] * v[i];
        vv = vv + v[i] * v[i];
    }
    printf("%lld\n", (long long)(root(vbv / vv) * 1000000000.0));
    free(u);
    free(v);
    free(tmp);
    return 0;
}
