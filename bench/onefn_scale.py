#!/usr/bin/env python3
"""How the optimising tier scales on one huge function.

Builds the onefn programs of gen.py (one function of K loop units) with corvc,
in the default build and in --release, for linux64 and linux-arm64, and prints
a table: the CPU time (user + system) and peak memory (maximum resident set,
from /usr/bin/time -v) of each build, the --release time over the default
build's, and with --instructions the instructions of --release counted by
callgrind, with their growth from the size before.

Usage:
  bench/onefn_scale.py --corvc build-native/corvc                 # 3,000 to 24,000 units
  bench/onefn_scale.py --corvc CORVC --units 3000,6000 --instructions
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402

TARGETS = ["linux64", "linux-arm64"]


def timed(argv, cwd):
    """(CPU seconds, peak KB) of one run under /usr/bin/time -v; exits on failure."""
    proc = subprocess.run(["/usr/bin/time", "-v"] + argv, cwd=cwd, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"onefn_scale.py: {' '.join(argv)} failed:\n{proc.stderr[-2000:]}")
    fields = {}
    for line in proc.stderr.splitlines():
        if ":" in line:
            key, _, value = line.strip().rpartition(":")
            fields[key.strip()] = value.strip()
    cpu = float(fields["User time (seconds)"]) + float(fields["System time (seconds)"])
    return cpu, int(fields["Maximum resident set size (kbytes)"])


def instructions(argv, cwd):
    out = os.path.join(cwd, "callgrind.out")
    proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + argv, cwd=cwd,
                          capture_output=True, text=True)
    match = re.search(r"Collected : (\d+)", proc.stderr)
    if proc.returncode != 0 or not match:
        sys.exit(f"onefn_scale.py: callgrind on {' '.join(argv)} failed:\n{proc.stderr[-2000:]}")
    os.remove(out)
    return int(match.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corvc", required=True, help="the corvc to measure (a native 64-bit build measures best)")
    ap.add_argument("--units", default="3000,6000,12000,24000", help="comma-separated unit counts")
    ap.add_argument("--targets", default=",".join(TARGETS))
    ap.add_argument("--instructions", action="store_true", help="also count --release's instructions (callgrind; slow)")
    args = ap.parse_args()
    corvc = os.path.abspath(args.corvc)
    units = [int(u) for u in args.units.split(",") if u]
    head = ["target", "units", "MB of source", "default s", "default MB", "--release s", "--release MB", "x default"]
    if args.instructions:
        head += ["--release instructions", "x2 growth"]
    rows = []
    with tempfile.TemporaryDirectory(prefix="onefn-") as work:
        for target in args.targets.split(","):
            previous = None
            for k in units:
                cv, _, _ = gen.write_pair("onefn", k, work)
                base = [corvc, cv, f"--target={target}", "-o", "out"]
                plain_s, plain_kb = timed(base, work)
                release_s, release_kb = timed(base + ["--release"], work)
                cells = [target, f"{k:,}", f"{os.path.getsize(cv) / 1e6:.1f}", f"{plain_s:.2f}",
                         f"{plain_kb / 1024:.0f}", f"{release_s:.2f}", f"{release_kb / 1024:.0f}",
                         f"{release_s / max(plain_s, 0.01):.1f}"]
                if args.instructions:
                    count = instructions(base + ["--release"], work)
                    growth = f"{count / previous:.2f}" if previous else ""
                    cells += [f"{count:,}", growth]
                    previous = count
                rows.append(cells)
                print(" ".join(cells), file=sys.stderr, flush=True)
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for cells in rows:
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
