#!/usr/bin/env python3
"""Integer operations of every integer type, each result converted to every
integer type, in optimised code: a 64-bit ARM Linux --release program (run
under qemu-aarch64) and a 64-bit Linux --release program must print what the
tree tier's 64-bit Linux --release program (CORVC_NO_OPT=1) prints.

One function per type and operation computes the result from its two
parameters (the caller passes globals, so nothing folds them away) and
prints it converted to i8 .. u64, each widened to i64. No function of the
table may be refused by the optimising tier (CORVC_OPT_WHY names refusals).

    int_ops_table.py --corvc BUILD/corvc [--emulator "qemu-i386 ..."]
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

# Each type with the two arguments its functions get: the first negative (or
# with its top bit set), so that narrow results fill their upper bits.
TYPES = (("i8", "-13", "7"), ("i16", "-1300", "7"), ("i32", "-1300000", "7"), ("i64", "-13000000000", "7"),
         ("u8", "243", "7"), ("u16", "64236", "7"), ("u32", "4294967283", "7"), ("u64", "18446744073709551603", "7"))

OPERATIONS = (("add", "x + y"), ("sub", "x - y"), ("mul", "x * y"), ("div", "x / y"), ("rem", "x % y"),
              ("shl", "x << y"), ("shr", "x >> y"), ("and", "x & y"), ("or", "x | y"), ("xor", "x ^ y"),
              ("neg", "-x"), ("not", "~x"), ("addk", "x + 100"), ("subk", "x - 100"), ("mulk", "x * 37"),
              ("divk", "x / 3"), ("remk", "x % 5"), ("shlk", "x << 3"), ("shrk", "x >> 2"), ("andk", "x & 90"))

CONVERSIONS = ("i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64")


def program():
    """The program's text and, per line of its output, the name of the line."""
    lines, calls, names = [], [], []
    for t, a, b in TYPES:
        lines.append("var a_%s: %s = %s" % (t, t, a))
        lines.append("var b_%s: %s = %s" % (t, t, b))
    for t, _, _ in TYPES:
        for name, expr in OPERATIONS:
            fn = "t_%s_%s" % (t, name)
            lines.append("fn %s(x: %s, y: %s)" % (fn, t, t))
            lines.append("  var r: %s = %s" % (t, expr))
            for to in CONVERSIONS:
                lines.append("  print_i64((r as %s) as i64)" % to)
                names.append("%s %s as %s" % (t, expr, to))
            lines.append("endfn")
            calls.append("%s(a_%s, b_%s)" % (fn, t, t))
    return "\n".join(lines + calls) + "\n", names


def corvc_argv(corvc, emulator, args):
    return (emulator + ["-0", "corvc", corvc] if emulator else [corvc]) + args


def build_and_run(args, emulator, folder, target, env_extra, runner):
    """The program's output lines and the table functions the optimising tier refused."""
    exe = os.path.join(folder, "table-%s-%d" % (target, len(env_extra)))
    env = dict(os.environ, CORVC_OPT_WHY="1", **env_extra)
    built = subprocess.run(corvc_argv(args.corvc, emulator, [os.path.join(folder, "table.cv"), "--target=" + target,
                                                             "--release", "-o", exe]),
                           capture_output=True, text=True, env=env, timeout=900)
    if built.returncode != 0:
        sys.exit("corvc --target=%s --release failed with status %d:\n%s" % (target, built.returncode, built.stderr))
    refused = [line for line in built.stderr.splitlines() if line.startswith("opt: t_")]
    ran = subprocess.run(runner + [exe], capture_output=True, text=True, timeout=300)
    if ran.returncode != 0:
        sys.exit("the %s program ended with status %d:\n%s" % (target, ran.returncode, ran.stderr))
    return ran.stdout.splitlines(), refused


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    args.corvc = os.path.abspath(args.corvc)
    emulator = shlex.split(args.emulator)
    text, names = program()
    with tempfile.TemporaryDirectory(prefix="corvc-int-table-") as folder:
        with open(os.path.join(folder, "table.cv"), "w") as f:
            f.write(text)
        want, _ = build_and_run(args, emulator, folder, "linux64", {"CORVC_NO_OPT": "1"}, [])
        results = [("linux64", build_and_run(args, emulator, folder, "linux64", {}, [])),
                   ("linux-arm64", build_and_run(args, emulator, folder, "linux-arm64", {},
                                                 ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]))]
    failed = 0
    if len(want) != len(names):
        print("the tree tier's program printed %d lines, expected %d" % (len(want), len(names)))
        return 1
    for target, (got, refused) in results:
        for line in refused:
            print("%s: refused by the optimising tier: %s" % (target, line))
        failed += len(refused)
        if len(got) != len(want):
            print("%s: %d lines, expected %d" % (target, len(got), len(want)))
            failed += 1
            continue
        for name, w, g in zip(names, want, got):
            if w != g:
                print("%s: %s gives %s, expected %s" % (target, name, g, w))
                failed += 1
    print("%d results on each of 2 targets, %d differences" % (len(names), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
