#!/usr/bin/env python3
"""A function past what the optimising tier affords (thousands of values live
across thousands of blocks) goes to the tree tier in --release, for linux64
and linux-arm64: CORVC_OPT_WHY gives the reason, the caller calls it through
its ordinary entry, and the program prints what the default build prints.

    opt_too_large.py --corvc BUILD/corvc [--emulator "qemu-i386 ..."]

The ARM64 half is left out (and said so) without qemu-aarch64."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

VALUES, TESTS = 4200, 2500
REASON = "opt: big: too large to optimise: its values are live on entry to more than 16777216 blocks in all"


def program():
    out = ["fn big(n: i32): i32\n"]
    out += [f"  var x{v} = n + {v}\n" for v in range(VALUES)]
    out.append("  var acc = 0\n")
    out += [f"  if n > {k} then\n    acc = acc + {k}\n  end\n" for k in range(TESTS)]
    out += [f"  acc = acc + x{v}\n" for v in range(VALUES)]
    out.append("  return acc\nendfn\n\nprint_i32(big(5))\n")
    return "".join(out)


def expected(n=5):
    return sum(k for k in range(TESTS) if n > k) + sum(n + v for v in range(VALUES))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    args = ap.parse_args()
    corvc = args.emulator.split() + [os.path.abspath(args.corvc)]
    runners = {"linux64": []}
    if shutil.which("qemu-aarch64"):
        runners["linux-arm64"] = ["qemu-aarch64"]
    else:
        print("opt_too_large: no qemu-aarch64: the linux-arm64 half is left out")
    failures = 0
    with tempfile.TemporaryDirectory(prefix="opt-too-large-") as work:
        with open(os.path.join(work, "big.cv"), "w") as f:
            f.write(program())
        for target, runner in runners.items():
            env = dict(os.environ, CORVC_OPT_WHY="1")
            built = subprocess.run(corvc + ["big.cv", f"--target={target}", "--release", "-o", target], cwd=work,
                                   capture_output=True, text=True, env=env, timeout=600)
            ran = subprocess.run(runner + [os.path.join(work, target)], cwd=work, capture_output=True, text=True,
                                 timeout=120) if built.returncode == 0 else None
            problems = []
            if built.returncode != 0:
                problems.append(f"the build failed:\n{built.stderr[-2000:]}")
            elif REASON not in built.stderr.splitlines():
                problems.append(f"no line '{REASON}' among:\n{built.stderr[-2000:]}")
            if ran is not None and (ran.returncode != 0 or ran.stdout != f"{expected()}\n"):
                problems.append(f"the program ended with {ran.returncode} and printed {ran.stdout!r}, "
                                f"not {expected()}")
            for p in problems:
                print(f"FAIL {target}: {p}")
            failures += bool(problems)
            if not problems:
                print(f"ok {target}")
    print(f"{len(runners) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
