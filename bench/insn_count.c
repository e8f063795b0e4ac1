/* insn_count: counts the guest instructions a program executes under qemu's
 * TCG (qemu-aarch64 and the other user-mode emulators), for bench/run.py.
 *
 *   qemu-aarch64 -plugin ./insn_count.so,out=FILE[,mode=inline|atomic] PROG ARGS
 *
 * At exit it writes "insns N", "vcpus V" and "mode M" lines to FILE (to
 * stderr without out=). Every translated block adds its instruction count
 * when it starts to run. mode=inline (the default) adds to one counter with
 * code qemu places in the block, which is cheapest but not atomic: with
 * several threads running at once additions can be lost, so a caller that
 * sees vcpus above 1 should count again with mode=atomic, which adds from a
 * callback with an atomic add. A block left half-way (a fault in its middle)
 * is counted whole.
 *
 * bench/insn_count.py builds it (host gcc -shared -fPIC) and checks it on
 * programs whose counts are known. It declares the few entry points of the
 * emulator's plugin interface it uses, as version 1 of that interface (qemu
 * 7.2) has them, so no emulator headers are needed; an emulator that no
 * longer takes version 1 refuses to load it, and the counts are then left
 * out, never guessed. */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* ---- the emulator's side, as version 1 of its plugin interface has it ---- */

typedef uint64_t plugin_id;
struct qemu_plugin_tb;
struct qemu_info_t;

enum { PLUGIN_INLINE_ADD_U64 = 0 };     /* enum qemu_plugin_op */
enum { PLUGIN_CB_NO_REGS = 0 };         /* enum qemu_plugin_cb_flags */

typedef void (*tb_trans_cb)(plugin_id id, struct qemu_plugin_tb *tb);
typedef void (*vcpu_udata_cb)(unsigned int vcpu_index, void *udata);
typedef void (*vcpu_simple_cb)(plugin_id id, unsigned int vcpu_index);
typedef void (*udata_cb)(plugin_id id, void *udata);

void qemu_plugin_register_vcpu_tb_trans_cb(plugin_id id, tb_trans_cb cb);
void qemu_plugin_register_vcpu_init_cb(plugin_id id, vcpu_simple_cb cb);
void qemu_plugin_register_atexit_cb(plugin_id id, udata_cb cb, void *udata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, int op, void *ptr, uint64_t imm);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, vcpu_udata_cb cb, int flags, void *udata);

EXPORT int qemu_plugin_version = 1;

/* ---- the counter ---- */

static uint64_t count_insns;
static uint32_t count_vcpus;
static int count_atomic;
static char *count_out;

static void count_add(unsigned int vcpu_index, void *udata)
{
    (void)vcpu_index;
    __atomic_fetch_add(&count_insns, (uint64_t)(uintptr_t)udata, __ATOMIC_RELAXED);
}

static void count_translated(plugin_id id, struct qemu_plugin_tb *tb)
{
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    if (count_atomic)
        qemu_plugin_register_vcpu_tb_exec_cb(tb, count_add, PLUGIN_CB_NO_REGS, (void *)(uintptr_t)n);
    else
        qemu_plugin_register_vcpu_tb_exec_inline(tb, PLUGIN_INLINE_ADD_U64, &count_insns, n);
}

static void count_vcpu_started(plugin_id id, unsigned int vcpu_index)
{
    (void)id;
    (void)vcpu_index;
    __atomic_fetch_add(&count_vcpus, 1, __ATOMIC_RELAXED);
}

static void count_report(plugin_id id, void *udata)
{
    (void)id;
    (void)udata;
    FILE *f = count_out ? fopen(count_out, "w") : stderr;
    if (!f) {
        fprintf(stderr, "insn_count: cannot write %s\n", count_out);
        return;
    }
    fprintf(f, "insns %llu\nvcpus %u\nmode %s\n",
            (unsigned long long)__atomic_load_n(&count_insns, __ATOMIC_RELAXED),
            __atomic_load_n(&count_vcpus, __ATOMIC_RELAXED), count_atomic ? "atomic" : "inline");
    if (f != stderr)
        fclose(f);
    else
        fflush(f);
}

EXPORT int qemu_plugin_install(plugin_id id, const struct qemu_info_t *info, int argc, char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        if (strncmp(a, "out=", 4) == 0 && a[4]) {
            count_out = strdup(a + 4);
        } else if (strcmp(a, "mode=inline") == 0) {
            count_atomic = 0;
        } else if (strcmp(a, "mode=atomic") == 0) {
            count_atomic = 1;
        } else {
            fprintf(stderr, "insn_count: unknown argument '%s' (out=FILE, mode=inline|atomic)\n", a);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_init_cb(id, count_vcpu_started);
    qemu_plugin_register_vcpu_tb_trans_cb(id, count_translated);
    qemu_plugin_register_atexit_cb(id, count_report, NULL);
    return 0;
}
