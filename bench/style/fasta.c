/* Random DNA as the fasta benchmark makes it: a linear congruential generator
   picks each letter from a table of cumulative probabilities (3/8 of them from
   the IUB codes, the rest human), 60 to a line, each line folded into a checksum. */
#include <stdio.h>
#include <stdlib.h>

typedef struct {
    unsigned char letter;
    double p;
} Acid;

static long long seed = 42;

static double random_upto(double max) {
    seed = (seed * 3877 + 29573) % 139968;
    return max * (double)seed / 139968.0;
}

static void cumulate(Acid* table, unsigned long long len) {
    double sum = 0.0;
    for (unsigned long long i = 0; i < len; i++) {
        sum = sum + table[i].p;
        table[i].p = sum;
    }
}

static unsigned char pick(const Acid* table, unsigned long long len, double r) {
    unsigned long long i = 0;
    while (i < len - 1 && r >= table[i].p) i++;
    return table[i].letter;
}

static unsigned long long fold_line(unsigned long long check, const unsigned char* line,
                                    unsigned long long len) {
    unsigned long long h = check;
    for (unsigned long long i = 0; i < len; i++) h = (h * 31 + line[i]) % 1000000007;
    return h;
}

/* count letters from table, 60 to a line with a newline after each */
static unsigned long long random_fasta(const Acid* table, unsigned long long tlen, long long count,
                                       unsigned char* line, unsigned long long check) {
    unsigned long long h = check;
    long long left = count;
    while (left > 0) {
        long long len = 60;
        if (left < len) len = left;
        for (long long i = 0; i < len; i++) line[i] = pick(table, tlen, random_upto(1.0));
        line[len] = '\n';
        h = fold_line(h, line, (unsigned long long)(len + 1));
        left = left - len;
    }
    return h;
}

int main(int argc, char** argv) {
    (void)argc;
    Acid iub[15] = {
        {'a', 0.27}, {'c', 0.12}, {'g', 0.12}, {'t', 0.27}, {'B', 0.02},
        {'D', 0.02}, {'H', 0.02}, {'K', 0.02}, {'M', 0.02}, {'N', 0.02},
        {'R', 0.02}, {'S', 0.02}, {'V', 0.02}, {'W', 0.02}, {'Y', 0.02},
    };
    Acid human[4] = {
        {'a', 0.3029549426680}, {'c', 0.1979883004921},
        {'g', 0.1975473066391}, {'t', 0.3015094502008},
    };
    cumulate(iub, 15);
    cumulate(human, 4);
    long long n = atoll(argv[1]);
    unsigned char* line = malloc(61);
    long long first = n * 3 / 8;
    unsigned long long check = random_fasta(iub, 15, first, line, 0);
    check = random_fasta(human, 4, n - first, line, check);
    printf("%lld\n", (long long)check);
    printf("%lld\n", seed);
    free(line);
    return 0;
}
