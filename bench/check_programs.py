#!/usr/bin/env python3
"""The benchmark's quick mode (run by CTest): every shape that gen.py makes, at small
sizes, must check clean with corvc (status 0, the success line and nothing else: no
error, no warning) and its C twin must compile clean with gcc -fsyntax-only. Nothing
is timed here.

Usage: check_programs.py --corvc PATH [--emulator "qemu-i386"] [--gcc gcc]
"""

import argparse
import os
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402

# One unit (the first unit differs: it calls no earlier one) and a few, so that
# every unit-to-unit reference occurs.
SIZES = (1, 6)
C_FLAGS = ["-std=c11", "-Wall", "-Wextra", "-Werror", "-fsyntax-only"]


def check_corvane(path, corvc, emulator):
    """Returns a problem text, or None when the program checks clean."""
    done = subprocess.run(emulator + [corvc, "--check", "--target=linux64", os.path.basename(path)],
                          cwd=os.path.dirname(path), capture_output=True, text=True, timeout=600)
    clean = f"corvc: {os.path.basename(path)} is correct -- no errors\n"
    if done.returncode != 0 or done.stderr != clean or done.stdout:
        return f"status {done.returncode}\n--- stdout\n{done.stdout}--- stderr\n{done.stderr}"
    return None


def check_c(path, gcc):
    done = subprocess.run([gcc] + C_FLAGS + [path], capture_output=True, text=True, timeout=600)
    if done.returncode != 0 or done.stderr:
        return f"status {done.returncode}\n{done.stderr}"
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="", help="runs corvc (a cross build's emulator)")
    ap.add_argument("--gcc", default="gcc")
    args = ap.parse_args()
    emulator = shlex.split(args.emulator)
    corvc = os.path.abspath(args.corvc)

    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="corvc-bench-check-") as folder:
        for shape in gen.SHAPES:
            for units in SIZES:
                cv, c, lines = gen.write_pair(shape, units, folder)
                for label, problem in ((cv, check_corvane(cv, corvc, emulator)), (c, check_c(c, args.gcc))):
                    name = f"{shape}, {units} unit(s), {os.path.basename(label)}"
                    if problem:
                        failed += 1
                        print(f"FAIL {name}: {problem}")
                    else:
                        passed += 1
                        print(f"ok   {name} ({lines} Corvane lines)")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
