#!/usr/bin/env python3
"""Differential run: random programs built for 64-bit Linux (or, with
--target linux32, for 32-bit Linux, where usize and isize have 32 bits) in the
default, --release-checked and --release modes must print exactly what
randprog's interpreter says, end with its status, and (for run-time errors)
write its error report. 32-bit programs run under qemu-i386 where the kernel
cannot start them; with --target linux-arm64 the programs are 64-bit ARM
Linux ones, run under qemu-aarch64.

    differential.py --corvc BUILD/corvc [--emulator "qemu-i386 ..."]
                    [--target linux32|linux-arm64] [--seeds N] [--first S] [--size K]
                    [--jobs J] [--keep DIR] [--without FEATURE ...]
                    [--switches [NAME=VALUE,...]]

Seeds S to S+N-1 are run; a failing seed's program is kept in DIR (default:
the current folder) as diff-SEED.cv, and the seed can be run again alone with
--first SEED --seeds 1. --without leaves a kind of construct out of the
programs (randprog.FEATURES names them: repeat_body, floats, strings,
closures, generics), for instance while a fault it finds is being fixed.

With --switches each program is built in the default mode and then in
--release once with no switch and once under each of the optimiser's
switches (SWITCHES below, or the comma-separated NAME=VALUE list given), each
set alone for that build: every --release build must print and end as the
interpreter's wrapping run says, which is what the default build prints
whenever its run does not stop at a run-time error. Programs whose release
result is the machine's own (a division by zero, say) are built under every
switch but not run. Each failure names the switch, so a seed can be run again
under that one alone with --switches NAME=VALUE --first SEED --seeds 1.
"""
import argparse
import concurrent.futures
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import randprog  # noqa: E402

MODES = (("default", []), ("release-checked", ["--release-checked"]), ("release", ["--release"]))

# Every switch of the optimising tier, each set alone for one --release build:
# the passes left out one at a time and all at once, the tree tier alone and
# for the top level only, the first functions only in the optimising tier (so
# that the two tiers call each other), no fast entries, no tail calls, and the
# numbering's debug lines (on standard error at compile time only).
SWITCHES = (
    "CORVC_OPT_NONE=1", "CORVC_OPT_NOLICM=1", "CORVC_OPT_NOSR=1", "CORVC_OPT_NOPROMOTE=1", "CORVC_OPT_NOADDR=1",
    "CORVC_OPT_NORT=1", "CORVC_OPT_NOCHAIN=1", "CORVC_OPT_NOTAILS=1", "CORVC_OPT_NOJOINS=1", "CORVC_OPT_NOMERGE=1", "CORVC_OPT_NOSPLIT=1", "CORVC_OPT_NOCARRY=1", "CORVC_GVN_DBG=1", "CORVC_NO_OPT=1",
    "CORVC_NO_OPT_TOP=1", "CORVC_NO_FAST=1", "CORVC_NO_TAIL=1", "CORVC_OPT_MAX=0", "CORVC_OPT_MAX=1",
    "CORVC_OPT_MAX=3",
)


def corvc_argv(corvc, emulator, args):
    if emulator:
        return emulator + ["-0", "corvc", corvc] + args
    return [corvc] + args


def builds(args):
    """(name, mode the interpreter gives the result of, corvc flags, extra
    environment) of every build of a seed."""
    if args.switches is None:
        return [(mode, mode, flags, {}) for mode, flags in MODES]
    out = [("default", "default", [], {}), ("release", "release", ["--release"], {})]
    for switch in args.switches:
        name, _, value = switch.partition("=")
        out.append(("release " + switch, "release", ["--release"], {name: value}))
    return out


def check_seed(seed, args, emulator):
    """Problems found for one seed (an empty list when every build agrees)."""
    text, want = randprog.program(seed, args.size)
    problems = []
    with tempfile.TemporaryDirectory(prefix="corvc-diff-") as folder:
        source = os.path.join(folder, "prog.cv")
        with open(source, "w") as f:
            f.write(text)
        for number, (build, mode, flags, env) in enumerate(builds(args)):
            exe = os.path.join(folder, "prog-%d" % number)
            built = subprocess.run(corvc_argv(args.corvc, emulator, [source, "--target=" + args.target, "-o", exe] + flags),
                                   capture_output=True, timeout=300, env=dict(os.environ, **env))
            if built.returncode != 0 or not os.path.exists(exe):
                problems.append("%s: corvc failed with status %d:\n%s" % (
                    build, built.returncode, built.stderr.decode("utf-8", "backslashreplace")))
                continue
            if mode not in want:
                continue   # the result is the machine's own (a --release division by zero, say)
            try:
                ran = subprocess.run(args.runner + [exe], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                problems.append("%s: the program did not end within 60 seconds" % build)
                continue
            out, status, err = want[mode]
            got_out = ran.stdout.decode("utf-8", "backslashreplace")
            got_err = ran.stderr.decode("utf-8", "backslashreplace")
            if ran.returncode != status:
                problems.append("%s: exit status %d, expected %d" % (build, ran.returncode, status))
            if got_out != out:
                problems.append("%s: stdout differs:\n%s" % (build, first_difference(out, got_out)))
            if got_err != err:
                problems.append("%s: stderr differs:\n--- expected\n%s--- got\n%s---" % (build, err, got_err))
    if problems:
        keep = os.path.join(args.keep, "diff-%d.cv" % seed)
        with open(keep, "w") as f:
            f.write(text)
        problems.append("program kept as " + keep)
    return problems


def runner_32bit(corvc, emulator):
    """[] when this kernel starts 32-bit programs, else qemu-i386."""
    with tempfile.TemporaryDirectory(prefix="corvc-diff-") as folder:
        source, program = os.path.join(folder, "probe.cv"), os.path.join(folder, "probe")
        with open(source, "w") as f:
            f.write("print_i64(32)\n")
        subprocess.run(corvc_argv(corvc, emulator, [source, "--target=linux32", "-o", program]), check=True,
                       capture_output=True, timeout=120)
        # Whether the kernel starts it decides, not what it prints.
        try:
            subprocess.run([program], capture_output=True, timeout=60)
            native = True
        except OSError:
            native = False
    return [] if native else ["qemu-i386"]


def first_difference(want, got):
    a, b = want.split("\n"), got.split("\n")
    for i in range(max(len(a), len(b))):
        x = a[i] if i < len(a) else "<end>"
        y = b[i] if i < len(b) else "<end>"
        if x != y:
            return "  line %d of the output: expected %r, got %r" % (i + 1, x, y)
    return "  (same lines, different ends)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--seeds", type=int, default=12)
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--size", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--keep", default=".")
    parser.add_argument("--target", choices=["linux64", "linux32", "linux-arm64"], default="linux64")
    parser.add_argument("--without", action="append", default=[], choices=sorted(randprog.FEATURES))
    parser.add_argument("--switches", nargs="?", const=",".join(SWITCHES), default=None,
                        help="build --release under each optimiser switch (default: every one of SWITCHES)")
    args = parser.parse_args()
    if args.switches is not None:
        args.switches = [item for item in args.switches.split(",") if item]
        for item in args.switches:
            if not item.startswith("CORVC_") or "=" not in item:
                parser.error("--switches takes NAME=VALUE items, not %r" % item)
    for name in args.without:
        randprog.FEATURES[name] = False
    randprog.set_word_bits(32 if args.target == "linux32" else 64)
    args.corvc = os.path.abspath(args.corvc)
    args.keep = os.path.abspath(args.keep)
    emulator = shlex.split(args.emulator)
    if shutil.which(emulator[0] if emulator else args.corvc) is None and not os.path.exists(args.corvc):
        sys.exit("cannot run corvc")
    args.runner = runner_32bit(args.corvc, emulator) if args.target == "linux32" else []
    if args.target == "linux-arm64":
        args.runner = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]
    seeds = range(args.first, args.first + args.seeds)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for seed, problems in zip(seeds, pool.map(lambda s: check_seed(s, args, emulator), seeds)):
            if problems:
                failed += 1
                print("FAIL seed %d" % seed)
                for p in problems:
                    print("    " + p.replace("\n", "\n    "))
    print("%d seeds, %d passed, %d failed" % (len(seeds), len(seeds) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
