#!/usr/bin/env python3
"""corvc --target=linux-arm64 on programs without code of their own: the file
is an ARM64 ELF that readelf reads without complaint (static, or linked to the
C library when it declares a function of it) and that ends with status 0 under
qemu-aarch64; programs with a statement or a reached function run too.

Exits with 77 (skipped) when qemu-aarch64 or readelf is missing."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# (title, source, the program's status)
CASES = [
    ("an empty program", "", 0),
    ("only comments", "// nothing here\n\n// or here\n", 0),
    ("a declaration without a value makes no code", "var total: i64\n", 0),
    ("a function nothing reaches", "fn helper(a: i64): i64\n    return a + 1\nendfn\n", 0),
    ("an unused extern of the C library: linked to it, to end through its exit",
     'extern "libc.so.6" fn getpid(): i32\n', 0),
    ("a statement is compiled and runs", "// setup\n\nvar total: i64 = 0\n", 0),
    ("main's result is the exit status", "// the program\nfn main(): i32\n    return 3\nendfn\n", 3),
    ("a function that a statement reaches is compiled", "fn helper(a: i64): i64\n    return a + 1\nendfn\nvar x = helper(1)\n",
     0),
]


BIG_STRUCT = ("struct Big\n" + "".join(f"    f{i}: i64\n" for i in range(13)) + "endstruct\n"
              "fn make(b: Big): Big\n    return b\nendfn\n")


def data_size(readelf, path):
    """The file size of the writable segment: the data section."""
    text = subprocess.run([readelf, "-lW", path], capture_output=True, timeout=60).stdout.decode()
    for line in text.splitlines():
        fields = line.split()
        if fields and fields[0] == "LOAD" and "RW" in fields:
            return int(fields[4], 16)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    corvc = os.path.abspath(args.corvc)
    qemu, readelf = shutil.which("qemu-aarch64"), shutil.which("readelf")
    if not qemu or not readelf:
        print("skipped: qemu-aarch64 and readelf are needed (scripts/install-deps installs them)")
        return 77
    emulator = args.emulator.split() if args.emulator else []
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for title, source, status in CASES:
            with open(os.path.join(folder, "prog.cv"), "w") as f:
                f.write(source)
            out = os.path.join(folder, "prog")
            if os.path.exists(out):
                os.remove(out)
            p = subprocess.run(emulator + [corvc, "--target=linux-arm64", "prog.cv", "-o", "prog"], cwd=folder,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            got_err = p.stderr.decode()
            if p.returncode != 0 or got_err != "corvc: wrote prog\n":
                failures.append(f"{title}: corvc status {p.returncode}, stderr {got_err!r}")
                continue
            r = subprocess.run([readelf, "-hlSd", out], capture_output=True, timeout=60)
            text = r.stdout.decode()
            if r.returncode != 0 or r.stderr or "AArch64" not in text or "EXEC" not in text:
                failures.append(f"{title}: readelf status {r.returncode}: {r.stderr.decode()!r}")
            dynamic = "extern" in source
            if dynamic and ("INTERP" not in text or "Shared library: [libc.so.6]" not in text):
                failures.append(f"{title}: the file is not linked to the C library")
            if not dynamic and ("INTERP" in text or "There is no dynamic section" not in text):
                failures.append(f"{title}: the file is not a static executable")
            os.chmod(out, 0o755)
            run = subprocess.run([qemu] + (["-L", "/usr/aarch64-linux-gnu"] if dynamic else []) + [out],
                                 capture_output=True, timeout=60)
            if (run.returncode, run.stdout, run.stderr) != (status, b"", b""):
                failures.append(f"{title}: the program ended with {run.returncode}, wrote {run.stdout!r} and "
                                f"{run.stderr!r}")
        # A file that cannot be created is said so.
        with open(os.path.join(folder, "prog.cv"), "w") as f:
            f.write("")
        p = subprocess.run(emulator + [corvc, "--target=linux-arm64", "prog.cv", "-o", "no-such-folder/prog"],
                           cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if (p.returncode, p.stderr) != (1, b"corvc: could not write 'no-such-folder/prog'\n"):
            failures.append(f"an output that cannot be created: status {p.returncode}, stderr {p.stderr!r}")

        # Every thread's block ends in room for the largest array or struct
        # result of any function, reached or not: corvc's own sources return
        # up to 64 bytes, so a function returning 104 bytes (never called)
        # makes the main block, and the data, 48 bytes larger.
        sizes = []
        for source in ("", BIG_STRUCT):
            with open(os.path.join(folder, "prog.cv"), "w") as f:
                f.write(source)
            subprocess.run(emulator + [corvc, "--target=linux-arm64", "prog.cv", "-o", "prog"], cwd=folder,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            sizes.append(data_size(readelf, os.path.join(folder, "prog")))
        if None in sizes or sizes[1] - sizes[0] != 48:
            failures.append(f"a 104-byte struct result: data sizes {sizes}, expected 48 bytes more")
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(CASES) + 2 - len(failures)} of {len(CASES) + 2} checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
