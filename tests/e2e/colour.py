#!/usr/bin/env python3
"""Colour in diagnostics: only when standard error is a terminal and NO_COLOR
is not set (even to the empty text). Runs corvc with its standard error on a
pseudo-terminal."""
import argparse
import os
import pty
import shlex
import subprocess
import sys
import tempfile

ESC = b"\x1b["


def run(corvc, emulator, folder, env_extra, tty):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(env_extra)
    argv = emulator + [corvc, "--check", "bad.cv"]
    if not tty:
        p = subprocess.run(argv, cwd=folder, env=env, capture_output=True, timeout=60)
        return p.returncode, p.stderr
    leader, follower = pty.openpty()
    p = subprocess.Popen(argv, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=follower)
    os.close(follower)
    out = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal closes with the last writer
            break
        if not chunk:
            break
        out += chunk
    os.close(leader)
    return p.wait(timeout=60), out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    failures = []
    with tempfile.TemporaryDirectory(prefix="corvc-colour-") as folder:
        with open(os.path.join(folder, "bad.cv"), "w") as f:
            f.write("var y = @\n")
        cases = [
            ("terminal", {}, True, True),
            ("terminal with NO_COLOR empty", {"NO_COLOR": ""}, True, False),
            ("terminal with NO_COLOR=1", {"NO_COLOR": "1"}, True, False),
            ("pipe", {}, False, False),
        ]
        for title, env, tty, want_colour in cases:
            status, err = run(os.path.abspath(args.corvc), emulator, folder, env, tty)
            text = err.replace(b"\r\n", b"\n")
            if status != 1 or b"lexer error" not in text:
                failures.append(f"{title}: status {status}, output {text!r}")
            elif (ESC in text) != want_colour:
                failures.append(f"{title}: colour {'missing' if want_colour else 'present'}: {text!r}")
            elif want_colour and b"\x1b[1;31mlexer error:\x1b[0m unexpected character" not in text:
                failures.append(f"{title}: the kind is not in the error colour: {text!r}")
    for f in failures:
        print("FAIL " + f)
    print(f"{4 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
