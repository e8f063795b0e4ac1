#!/usr/bin/env python3
"""The README's "Getting started" taken as a newcomer takes it: its commands,
as written, in one shell on a fresh account (an empty temporary HOME whose
~/bin does not exist yet, a PATH without anyone's ~/bin), with the corvc under
test standing where the README says the build puts it. The setup block runs
from the top of a stand-in tree; where the copied corvc does not start (a
kernel without 32-bit programs), the README's qemu-i386 line is run, as it
says, after checking that corvc failed with the error the README names. Then
every `$ ` command of the transcript runs in a fresh folder, and its output
(stdout and stderr together) and status must be what the README shows, times
in milliseconds aside. The newcomer's part must also stay short: up to the
first passing `corvc test`, under 120 lines of README."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARK = "@@@corvc-readme@@@"
NEWCOMER_LINES = 120


def getting_started(readme):
    """(blocks, line number of the section's end): the indented blocks of the
    Getting started section, each a list of lines without the indent."""
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index("## Getting started")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("## "))
    blocks, current = [], None
    for line in lines[start + 1:end]:
        if line.startswith("    "):
            if current is None:
                current = []
                blocks.append(current)
            current.append(line[4:])
        elif line.strip() == "" and current is not None:
            current.append("")
        else:
            current = None
    for block in blocks:
        while block and block[-1] == "":
            block.pop()
    return blocks, lines


def transcript(block):
    """[(command, expected output)] of a block of `$ ` lines and their output."""
    steps = []
    for line in block:
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps:
            steps[-1][1].append(line)
    return [(command, "".join(out + "\n" for out in output)) for command, output in steps]


def no_times(text):
    return re.sub(r"\(\d+ ms\)", "(N ms)", text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True, help="the x86 corvc under test")
    ap.add_argument("--readme", required=True)
    args = ap.parse_args()

    blocks, lines = getting_started(args.readme)
    setup = next((b for b in blocks if any("mkdir -p ~/bin" in line for line in b)), None)
    fallback = next((b for b in blocks if any("qemu-i386" in line for line in b)), None)
    road = next((b for b in blocks if b and b[0].startswith("$ ")), None)
    if not setup or not fallback or not road:
        print("README: Getting started lacks the setup, the qemu-i386 line or the transcript")
        return 1
    steps = transcript(road)
    passed = next((i for i, line in enumerate(lines) if re.match(r"\s+1 test: 1 passed, 0 failed$", line)), None)
    if passed is None or passed + 1 >= NEWCOMER_LINES:
        print(f"README: the newcomer's part ends at line {passed and passed + 1}, not under {NEWCOMER_LINES}")
        return 1

    with tempfile.TemporaryDirectory() as tmp:
        home, tree, work = (os.path.join(tmp, name) for name in ("home", "tree", "work"))
        for folder in (home, work, os.path.join(tree, "build", "x86")):
            os.makedirs(folder)
        os.symlink(os.path.abspath(args.corvc), os.path.join(tree, "build", "x86", "corvc"))
        env = {"HOME": home, "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "QEMU_RESERVED_VA"):
            if name in os.environ:
                env[name] = os.environ[name]

        def shell(script, cwd):
            p = subprocess.run(["bash", "-c", "exec 2>&1\n" + script], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, timeout=500)
            return p.returncode, p.stdout.decode(errors="replace")

        # The setup, then what `corvc --version` says.
        status, out = shell("\n".join(setup) + f"\necho {MARK}\ncorvc --version\n", tree)
        said = out.partition(MARK + "\n")[2]
        if MARK not in out or not said.startswith("corvc "):
            if "cannot execute binary file: Exec format error" not in said:
                print(f"after the setup, corvc --version says what the README does not foresee:\n{out}")
                return 1
            if not shutil.which("qemu-i386"):
                print("skipped: this kernel does not start 32-bit programs and there is no qemu-i386")
                return 77
            print("corvc did not start (Exec format error): the README's qemu-i386 line")
            status, out = shell("\n".join(fallback) + f"\necho {MARK}\n", tree)
            if status != 0 or MARK not in out:
                print(f"the qemu-i386 line failed (status {status}):\n{out}")
                return 1
        else:
            print("corvc starts as copied")

        # The transcript, in one shell that has read the setup's PATH line.
        exports = [line for line in setup if line.startswith("export ")]
        script = "\n".join(exports) + "\n"
        for number, (command, _) in enumerate(steps):
            script += f"echo {MARK} {number}\n{command}\necho {MARK} status $?\n"
        status, out = shell(script, work)
        pieces = re.split(rf"^{MARK} (\d+)\n", out, flags=re.M)
        got = {int(pieces[i]): pieces[i + 1] for i in range(1, len(pieces) - 1, 2)}
        failures = 0
        for number, (command, expected) in enumerate(steps):
            text, _, tail = got.get(number, "").rpartition(f"{MARK} status ")
            code = tail.strip()
            if code != "0" or no_times(text) != no_times(expected):
                failures += 1
                print(f"FAIL $ {command}: status {code or 'none'}\n--- README\n{expected}--- got\n{text}---")
            else:
                print(f"ok   $ {command}")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
