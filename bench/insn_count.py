#!/usr/bin/env python3
"""Instruction counts of ARM64 programs, under qemu-aarch64 with bench/insn_count.c.

callgrind runs only programs for its own machine, so bench/run.py counts ARM64
programs with a plugin of the emulator's: insn_count.c, built here with the
host gcc. A count is of every instruction the program executes in user mode
(for a dynamically linked program the loader's and the C library's too, as
callgrind counts them), not the kernel's work in system calls.

Before counts are trusted the plugin counts programs whose counts are known:
hand-written ARM64 loops (straight, and through calls), and a program whose
threads each run a known loop. With --check that is all this does (CTest's
bench.insn_count; exit 77, a skip, when gcc, aarch64-linux-gnu-gcc or
qemu-aarch64 is missing).

  bench/insn_count.py --check
  bench/insn_count.py --build DIR          # builds DIR/insn_count.so and prints its path
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "insn_count.c")
# ARM64 programs run under the emulator with the ARM64 C library's folder.
RUNNER_A64 = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]
TOOLS = ["gcc", "aarch64-linux-gnu-gcc", "qemu-aarch64"]


class CountError(Exception):
    pass


def missing_tools():
    return [t for t in TOOLS if shutil.which(t) is None]


def build_plugin(folder):
    """Builds folder/insn_count.so from insn_count.c; its path, or CountError saying why not."""
    os.makedirs(folder, exist_ok=True)
    plugin = os.path.join(folder, "insn_count.so")
    cmd = ["gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror", "-fvisibility=hidden",
           "-o", plugin, SOURCE]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    except OSError as e:
        raise CountError(f"building the counting plugin: {e}")
    if done.returncode != 0 or not os.path.exists(plugin):
        raise CountError(f"building the counting plugin failed (status {done.returncode}):\n"
                         f"  {' '.join(cmd)}\n{done.stdout}{done.stderr}")
    return plugin


def _count_once(plugin, cmd, runner, mode, timeout):
    with tempfile.TemporaryDirectory(prefix="corvc-insn-count-") as folder:
        out = os.path.join(folder, "count")
        full = runner + ["-plugin", f"{plugin},out={out},mode={mode}"] + cmd
        done = subprocess.run(full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
        if done.returncode != 0:
            raise CountError(f"{' '.join(full)}: status {done.returncode}\n"
                             f"{done.stderr.decode(errors='replace')[-2000:]}")
        try:
            with open(out) as f:
                fields = dict(line.split(" ", 1) for line in f.read().splitlines() if " " in line)
            return int(fields["insns"]), int(fields["vcpus"])
        except (OSError, KeyError, ValueError):
            raise CountError(f"{' '.join(full)}: the plugin wrote no count "
                             f"({done.stderr.decode(errors='replace')[-500:].strip()})")


def count(plugin, cmd, runner=RUNNER_A64, timeout=3600):
    """(instructions, vCPUs) of one run of cmd under the emulator; CountError if it fails.

    The cheap count adds to one counter without atomicity, which loses
    additions when threads run at once; a program that started more than one
    vCPU is counted again with atomic additions."""
    insns, vcpus = _count_once(plugin, cmd, runner, "inline", timeout)
    if vcpus > 1:
        insns, vcpus = _count_once(plugin, cmd, runner, "atomic", timeout)
    return insns, vcpus


# ---- programs whose counts are known ------------------------------------------------------------

# Hand-written ARM64 programs without a C library. {n} is the loop's length;
# each entry's formula is the exact number of instructions executed.
LOOP_S = """\
    .text
    .global _start
_start:
    ldr x0, ={n}
1:  subs x0, x0, #1
    b.ne 1b
    mov x0, #0
    mov x8, #93
    svc #0
"""
CALLS_S = """\
    .text
    .global _start
_start:
    ldr x19, ={n}
    mov x1, #0
1:  bl step
    subs x19, x19, #1
    b.ne 1b
    mov x0, #0
    mov x8, #93
    svc #0
step:
    add x1, x1, #3
    eor x2, x1, x19
    ret
"""
KNOWN = [
    # name, source, n, instructions
    ("loop", LOOP_S, 1, 6),
    ("loop", LOOP_S, 1000, 2 * 1000 + 4),
    ("loop", LOOP_S, 3000000, 2 * 3000000 + 4),
    ("calls", CALLS_S, 100000, 6 * 100000 + 5),
]

# Threads that each run a loop of two instructions per round; the C library's
# work around them (start-up, creating and joining threads) is not known
# exactly, so that run is compared with the same program starting no thread.
THREADS_C = """\
#include <pthread.h>
#include <stdlib.h>
static void *work(void *arg) {
    long n = (long)arg;
    __asm__ volatile("1: subs %0, %0, #1\\n\\tb.ne 1b" : "+r"(n) : : "cc");
    return 0;
}
int main(int argc, char **argv) {
    int threads = argc > 1 ? atoi(argv[1]) : 0;
    long n = argc > 2 ? atol(argv[2]) : 0;
    pthread_t t[16];
    for (int i = 0; i < threads && i < 16; i++) pthread_create(&t[i], 0, work, (void *)n);
    for (int i = 0; i < threads && i < 16; i++) pthread_join(t[i], 0);
    return 0;
}
"""
THREADS, THREAD_ROUNDS = 4, 2000000
# At most this many instructions per thread for creating and joining it.
THREAD_SLACK = 50000


def _cross(folder, name, text, extra):
    suffix = ".c" if "main" in text else ".s"
    src, exe = os.path.join(folder, name + suffix), os.path.join(folder, name)
    with open(src, "w") as f:
        f.write(text)
    cmd = ["aarch64-linux-gnu-gcc", "-O2", "-o", exe, src] + extra
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise CountError(f"{' '.join(cmd)} failed:\n{done.stdout}{done.stderr}")
    return exe


def self_check(plugin, folder, threads=True, say=None):
    """Counts the programs whose counts are known; a list of what came out wrong (empty: all right).

    CountError when the plugin does not load or a program does not build."""
    wrong = []
    for name, text, n, expected in KNOWN:
        exe = _cross(folder, f"{name}{n}", text.format(n=n), ["-nostdlib", "-static"])
        got, vcpus = count(plugin, [exe], runner=["qemu-aarch64"], timeout=300)
        verdict = "ok" if got == expected and vcpus == 1 else "WRONG"
        if verdict != "ok":
            wrong.append(f"{name} {n}: counted {got:,} instructions on {vcpus} vCPUs, expected {expected:,} on 1")
        if say:
            say(f"{verdict:5} {name} {n}: {got:,} instructions (expected {expected:,})")
    if threads:
        exe = _cross(folder, "threads", THREADS_C, ["-pthread"])
        base, _ = count(plugin, [exe, "0", "0"], timeout=300)
        got, vcpus = count(plugin, [exe, str(THREADS), str(THREAD_ROUNDS)], timeout=300)
        low = THREADS * 2 * THREAD_ROUNDS
        extra = got - base
        ok = vcpus == THREADS + 1 and low <= extra <= low + THREADS * THREAD_SLACK
        if not ok:
            wrong.append(f"{THREADS} threads of {THREAD_ROUNDS:,} rounds: {extra:,} instructions over the "
                         f"program without threads on {vcpus} vCPUs, expected {low:,} to "
                         f"{low + THREADS * THREAD_SLACK:,} on {THREADS + 1}")
        if say:
            say(f"{'ok' if ok else 'WRONG':5} {THREADS} threads x {THREAD_ROUNDS:,} rounds: {extra:,} instructions "
                f"over the run without threads, {vcpus} vCPUs (expected at least {low:,})")
    return wrong


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    what = ap.add_mutually_exclusive_group(required=True)
    what.add_argument("--check", action="store_true", help="build the plugin and count programs of known counts")
    what.add_argument("--build", metavar="DIR", help="build DIR/insn_count.so and print its path")
    args = ap.parse_args()
    if args.build:
        try:
            print(build_plugin(os.path.abspath(args.build)))
        except CountError as e:
            print(f"insn_count.py: {e}", file=sys.stderr)
            return 1
        return 0
    missing = missing_tools()
    if missing:
        print(f"insn_count.py: skipped: {', '.join(missing)} missing (bash scripts/install-deps installs them)")
        return 77
    with tempfile.TemporaryDirectory(prefix="corvc-insn-check-") as folder:
        try:
            plugin = build_plugin(folder)
            wrong = self_check(plugin, folder, say=print)
        except (CountError, subprocess.TimeoutExpired) as e:
            print(f"insn_count.py: {e}")
            return 1
    for w in wrong:
        print(f"wrong: {w}")
    print("the counts are right" if not wrong else f"{len(wrong)} counts wrong")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
