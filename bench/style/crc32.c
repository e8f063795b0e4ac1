/* Table-driven CRC-32 (polynomial 0xEDB88320, a global table of 256 u32
   built at the start) over a 64 KiB buffer of pseudo-random bytes, pass after
   pass, each pass continuing the last one's CRC. Prints the final CRC. */
#include <stdio.h>
#include <stdlib.h>

static unsigned crc_table[256];

static void make_table(void) {
    for (unsigned n = 0; n <= 255; n++) {
        unsigned c = n;
        for (int bits = 0; bits < 8; bits++) {
            if ((c & 1) != 0) c = 0xEDB88320u ^ (c >> 1);
            else c = c >> 1;
        }
        crc_table[n] = c;
    }
}

static unsigned crc32(unsigned crc, const unsigned char* buf, unsigned long long len) {
    unsigned c = crc ^ 0xFFFFFFFFu;
    for (unsigned long long i = 0; i < len; i++)
        c = crc_table[(c ^ buf[i]) & 255] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

int main(int argc, char** argv) {
    (void)argc;
    long long passes = atoll(argv[1]);
    unsigned long long size = 65536;
    unsigned char* buf = malloc(size);
    long long seed = 12345;
    for (unsigned long long i = 0; i < size; i++) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        buf[i] = (unsigned char)((seed >> 16) % 256);
    }
    make_table();
    unsigned crc = 0;
    for (long long pass = 0; pass < passes; pass++)
        crc = crc32(crc, buf, size);
    printf("%lld\n", (long long)crc);
    free(buf);
    return 0;
}
