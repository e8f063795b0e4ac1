#!/usr/bin/env python3
"""Blocks nested as deeply as the parser allows, end to end.

A program of LIMIT (1000) nested blocks of every kind in turn (if, while, for,
repeat, choose), the deepest a repeat loop whose condition reads its body's
variable, with a lambda and a deeply bracketed expression, must check cleanly
and build for every x86 target in the default and --release modes; the Linux
programs run and print what the program computes. The same program one block
deeper gets the one nested-too-deeply error, at the keyword of the block
past the limit.

usage: deep_blocks.py --corvc PATH [--emulator "qemu-..."]
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

LIMIT = 1000
OPENERS = [("if x > 0 then", "end"), ("while x > 0 do", "end"), ("for _i = 1, 1 do", "end"),
           ("repeat", "until true"), ("choose x\nis 1 then", "end")]
BOTTOM = """var add = fn(a: i32): i32
  return a + 1
endfn
var n = 0
repeat
  var m = add(n) * 2
  n += 1
until m >= 8
free_closure(add)
print_i32(n * 10 + {parens}x{close})
x = 0
"""
BOTTOM_KEYWORD = 5   # the line of its repeat
MESSAGE = ("parse error: this is nested too deeply -- statements, brackets, operators and types can nest at most "
           "1000 levels; split it into smaller pieces")


def program(depth):
    """The program of depth nested blocks and the line of its deepest
    block's keyword."""
    lines = ["fn main(): i32", "  var x = 1"]
    closers = []
    for i in range(depth - 1):
        opener, closer = OPENERS[i % len(OPENERS)]
        lines += opener.split("\n")
        closers.append(closer)
    keyword_line = len(lines) + BOTTOM_KEYWORD
    lines += BOTTOM.format(parens="(" * 900, close=")" * 900).rstrip("\n").split("\n")
    lines += reversed(closers)
    lines += ["  return 0", "endfn"]
    return "\n".join(lines) + "\n", keyword_line


def run(argv, folder):
    try:
        result = subprocess.run(argv, cwd=folder, capture_output=True, timeout=900)
    except OSError:
        # A 32-bit program where the kernel cannot start one.
        result = subprocess.run(["qemu-i386"] + argv, cwd=folder, capture_output=True, timeout=900)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    corvc = shlex.split(args.emulator) + [os.path.abspath(args.corvc)]
    failures = []
    with tempfile.TemporaryDirectory(prefix="corvc-deep-") as folder:
        text, _ = program(LIMIT)
        with open(os.path.join(folder, "deep.cv"), "w") as f:
            f.write(text)
        status, _, err = run(corvc + ["deep.cv", "--check"], folder)
        if status != 0 or err != "corvc: deep.cv is correct -- no errors\n":
            failures.append(f"--check of {LIMIT} levels: status {status}, {err[-400:]!r}")
        for target in ["linux64", "linux32", "windows64", "windows32"]:
            for mode in [[], ["--release"]]:
                name = target + "".join(m.replace("-", "_") for m in mode)
                status, _, err = run(corvc + ["deep.cv", "--target=" + target, "-o", name] + mode, folder)
                if status != 0:
                    failures.append(f"building {name}: status {status}, {err[-400:]!r}")
                    continue
                if target.startswith("linux"):
                    status, out, err = run(["./" + name], folder)
                    if (status, out) != (0, "41\n"):
                        failures.append(f"running {name}: status {status}, {out!r} {err[-200:]!r}")
        text, keyword_line = program(LIMIT + 1)
        with open(os.path.join(folder, "deeper.cv"), "w") as f:
            f.write(text)
        status, _, err = run(corvc + ["deeper.cv", "--check"], folder)
        first = err.split("\n")[0]
        if status != 1 or first != f"{keyword_line}:1: {MESSAGE}" or err.count("error") != 2:
            failures.append(f"--check of {LIMIT + 1} levels: status {status}, {err[:600]!r}")
    for failure in failures:
        print("FAIL " + failure)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
