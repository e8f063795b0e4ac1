/* The Mandelbrot set on an n by n grid, f64 arithmetic: the total count of
   iterations, at most 100 a point. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    long long total = 0;
    for (long long y = 0; y < n; y++) {
        double ci = 2.0 * (double)y / (double)n - 1.0;
        for (long long x = 0; x < n; x++) {
            double cr = 2.5 * (double)x / (double)n - 2.0;
            double zr = 0.0, zi = 0.0;
            long long k = 0;
            while (k < 100 && zr * zr + zi * zi <= 4.0) {
                double t = zr * zr - zi * zi + cr;
                zi = 2.0 * zr * zi + ci;
                zr = t;
                k++;
            }
            total += k;
        }
    }
    printf("%lld\n", total);
    return 0;
}
