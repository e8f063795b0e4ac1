// Stand-in for Android's "libc.so" on a glibc system: it loads glibc for the
// pthread functions and gives sigaction the bionic record layout that an
// Android library passes ({int flags; handler; mask; restorer}).
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

struct bionic_sigaction {
    int32_t flags;
    int32_t pad;
    void* handler;
    uint64_t mask;
    void* restorer;
};

// The kernel's own record on ARM64: handler, flags, restorer, mask.
struct kernel_sigaction {
    void* handler;
    uint64_t flags;
    void* restorer;
    uint64_t mask;
};

int sigaction(int signal, const struct sigaction* given, struct sigaction* old) {
    const struct bionic_sigaction* b = (const struct bionic_sigaction*)given;
    struct kernel_sigaction k;
    memset(&k, 0, sizeof k);
    if (b) {
        k.handler = b->handler;
        k.flags = (uint64_t)(uint32_t)b->flags;
        k.mask = b->mask;
    }
    (void)old;
    return (int)syscall(SYS_rt_sigaction, signal, b ? &k : NULL, NULL, 8);
}
