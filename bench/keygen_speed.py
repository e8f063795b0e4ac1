#!/usr/bin/env python3
"""How long making an Android signing key takes: the package writer makes its
RSA key (two primes, the key and the self-signed certificate) the first time
a package is built without --key. Times `android_pieces keygen` (the test
driver of the writer's pieces, built with the tests) over several seeds,
since the prime search's length depends on where it starts, and prints each
run and the median.

Examples:
  bench/keygen_speed.py                                  # build/native's driver, 9 keys
  bench/keygen_speed.py --pieces build/x86/tests/android_pieces --emulator qemu-i386 --keys 5
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pieces", default=os.path.join(ROOT, "build", "native", "tests", "android_pieces"),
                    help="the android_pieces driver to time")
    ap.add_argument("--emulator", default="", help="run it under this (qemu-i386, qemu-aarch64)")
    ap.add_argument("--keys", type=int, default=9, help="how many keys, each from its own seed (default 9)")
    args = ap.parse_args()
    if not os.access(args.pieces, os.X_OK):
        sys.exit(f"keygen_speed: cannot run {args.pieces} (build the tests: scripts/build)")
    times = []
    with tempfile.TemporaryDirectory(prefix="corvc-keygen-") as folder:
        for n in range(args.keys):
            key, cert = os.path.join(folder, f"{n}.pk8"), os.path.join(folder, f"{n}.x509.der")
            argv = ([args.emulator] if args.emulator else []) + [args.pieces, "keygen", f"bench-{n}", "1800000000",
                                                                 key, cert]
            start = time.perf_counter()
            proc = subprocess.run(argv, capture_output=True, text=True, timeout=600)
            seconds = time.perf_counter() - start
            if proc.returncode != 0:
                sys.exit(f"keygen_speed: seed bench-{n}: {proc.stdout.strip()} {proc.stderr.strip()}")
            times.append(seconds)
            print(f"key {n + 1}: {seconds:.3f} s", flush=True)
    print(f"median of {len(times)} keys: {statistics.median(times):.3f} s (fastest {min(times):.3f} s, "
          f"slowest {max(times):.3f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
