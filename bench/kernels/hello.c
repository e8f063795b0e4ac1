/* hello world, for the size table beside examples/hello.cv. */
#include <stdio.h>

int main(void) {
    puts("Hello, world!");
    return 0;
}
