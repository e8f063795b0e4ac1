#!/usr/bin/env python3
"""corvc test ended by a signal while a test runs: the test program it built
beside the test file is removed, and corvc ends by that signal, as a program
without a handler of its own would.

Ctrl+C and a closed terminal reach the whole foreground group (corvc and the
running test); kill -TERM reaches corvc alone, and the test it started then
goes on by itself (the script ends it). A program built for a 32-bit or ARM64
host runs under its emulator, which passes the signals on.

    test_runner_signals.py --corvc CORVC [--emulator "qemu-i386 ..."]
"""
import argparse
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

TEST_FILE = """include "time.cvh"

fn test_waits()
  var f = file_open("started", "wb")
  file_close(f)
  sleep_ms(60000)
endfn
"""

# (the signal, whether it reaches the whole group or corvc alone)
CASES = [(signal.SIGINT, True), (signal.SIGTERM, False), (signal.SIGHUP, True)]


def run_case(argv, folder, signal_number, whole_group):
    """The problems of one run ended by signal_number."""
    for name in ("started", "t.cv.corvc-test"):
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))
    proc = subprocess.Popen(argv, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    problems = []
    try:
        deadline = time.monotonic() + 300
        while not os.path.exists(os.path.join(folder, "started")):
            if proc.poll() is not None or time.monotonic() > deadline:
                return [f"the test did not start (corvc status {proc.poll()}): {proc.stderr.read().decode()}"]
            time.sleep(0.05)
        if not os.path.exists(os.path.join(folder, "t.cv.corvc-test")):
            return ["the test program was not where corvc test builds it"]
        if whole_group:
            os.killpg(proc.pid, signal_number)
        else:
            proc.send_signal(signal_number)
        try:
            proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            return ["corvc did not end"]
        if proc.returncode != -signal_number:
            problems.append(f"corvc ended with {proc.returncode}, not by the signal ({-signal_number})")
        if os.path.exists(os.path.join(folder, "t.cv.corvc-test")):
            problems.append("t.cv.corvc-test is left beside the test file")
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        proc.stderr.close()
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    corvc = os.path.abspath(args.corvc)
    emulator = shlex.split(args.emulator)
    argv = (emulator + ["-0", "corvc", corvc] if emulator else [corvc]) + ["test", "t.cv", "--target=linux64"]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="corvc-test-signals-") as folder:
        with open(os.path.join(folder, "t.cv"), "w") as f:
            f.write(TEST_FILE)
        for signal_number, whole_group in CASES:
            name = signal.Signals(signal_number).name + (" to the group" if whole_group else " to corvc")
            problems = run_case(argv, folder, signal_number, whole_group)
            print(("FAIL " if problems else "ok   ") + name)
            for p in problems:
                print("    " + p)
            failures += bool(problems)
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
