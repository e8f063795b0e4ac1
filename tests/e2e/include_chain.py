#!/usr/bin/env python3
"""A chain of 5,000 files, each including the next, through `corvc --check`:
include resolution keeps its own stack, so the chain checks, and an error at
its far end is reported in the last file like any other."""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

LENGTH = 5000


def write_chain(folder, last_text):
    for i in range(LENGTH):
        with open(os.path.join(folder, "c%d.cvh" % i), "w") as out:
            if i + 1 < LENGTH:
                out.write('include "c%d.cvh"\n' % (i + 1))
                out.write("fn f%d(): i32\n  return %d\nendfn\n" % (i, i))
            else:
                out.write(last_text)
    with open(os.path.join(folder, "main.cv"), "w") as out:
        out.write('include "c0.cvh"\nprint_i32(f0() + f%d())\n' % (LENGTH - 1))


def check(corvc, emulator, folder):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    p = subprocess.run(emulator + [corvc, "--check", "main.cv"], cwd=folder, env=env, capture_output=True,
                       timeout=600)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    failures = 0
    cases = [
        ("the whole chain checks",
         "fn f%d(): i32\n  return 1\nendfn\n" % (LENGTH - 1),
         0, "corvc: main.cv is correct -- no errors\n"),
        ("a lexer error at the far end is reported in the last file",
         'fn f%d(): i32\n  return "open\nendfn\n' % (LENGTH - 1),
         1, "{DIR}/c%d.cvh:2:10: lexer error: unterminated string literal\n"
            '     2 |   return "open\n'
            "       |          ^~~~~\n"
            "corvc: error(s) resolving includes, stopping\n" % (LENGTH - 1)),
    ]
    for title, last_text, status, stderr in cases:
        with tempfile.TemporaryDirectory() as folder:
            folder = os.path.realpath(folder)
            write_chain(folder, last_text)
            got_status, got_stderr = check(os.path.abspath(args.corvc), emulator, folder)
            want = stderr.replace("{DIR}", folder)
            if got_status != status or got_stderr != want:
                failures += 1
                print("FAIL: %s\n  status %d (wanted %d)\n  stderr:\n%s\n  wanted:\n%s" %
                      (title, got_status, status, got_stderr[-2000:], want))
            else:
                print("ok: %s" % title)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
