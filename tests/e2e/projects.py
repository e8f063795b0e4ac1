#!/usr/bin/env python3
"""The newcomer's road and the projects whose outcome depends on the host:

    corvc new demo && cd demo && corvc build && ./build/demo && corvc test

and projects for the host's own target (`native`, also the default) and for
Windows. Programs for a machine this one cannot start are run under qemu;
`corvc test` starts its programs itself, so for such a target it must fail
with the one line that says why, and the road's tests then run as
--target=linux64."""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

NATIVE = {"x86": "linux32", "arm64": "linux-arm64"}
# ELF machine numbers and the emulator that runs programs for each.
EMULATORS = {3: "qemu-i386", 183: "qemu-aarch64"}

GREETING = "Hello, world!\n"
NO_32BIT = ("corvc test: this machine does not start 32-bit programs (its kernel has no IA-32 support): register "
            "qemu-i386 through binfmt_misc (Debian: apt install qemu-user-binfmt), or build the tests as 64-bit "
            "programs with --target=linux64\n")
TEST_OK = "corvc test: tests/app_test.cv\nok   test_greeting ({MS} ms)\n\n1 test: 1 passed, 0 failed\n"


class Road:
    def __init__(self, corvc, emulator, host, folder):
        self.corvc, self.emulator, self.host, self.folder = corvc, emulator, host, folder
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "QEMU_RESERVED_VA"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.failures = []

    def run_corvc(self, arguments, cwd):
        argv = (self.emulator + ["-0", "corvc", self.corvc] if self.emulator else ["corvc"]) + arguments
        p = subprocess.run(argv, executable=self.emulator[0] if self.emulator else self.corvc, cwd=cwd,
                           env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def run_program(self, path):
        """(status, output) of a built program; (None, reason) when neither this
        machine nor an emulator can start it."""
        try:
            p = subprocess.run([path], capture_output=True, timeout=120)
            return p.returncode, p.stdout.decode()
        except OSError:
            pass
        with open(path, "rb") as f:
            header = f.read(20)
        emulator = shutil.which(EMULATORS.get(int.from_bytes(header[18:20], "little"), ""))
        if not emulator:
            return None, f"nothing here starts {path}"
        p = subprocess.run([emulator, path], capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode()

    def starts_here(self, path):
        try:
            subprocess.run([path], capture_output=True, timeout=120)
            return True
        except OSError:
            return False

    def expect(self, title, got, want):
        """got and want are (status, text); '{MS}' in want stands for any number."""
        status, text = got
        want_status, want_text = want
        if "{MS}" in want_text:
            head, _, tail = want_text.partition("{MS}")
            digits = text[len(head):len(text) - len(tail)] if len(text) >= len(head) + len(tail) else ""
            same = text.startswith(head) and text.endswith(tail) and digits.isdigit()
        else:
            same = text == want_text
        if status != want_status or not same:
            self.failures.append(f"{title}: status {status}, expected {want_status}\n--- expected\n{want_text}"
                                 f"--- got\n{text}---")
            return False
        return True


def newcomers_road(r):
    print("the newcomer's road: corvc new demo && cd demo && corvc build && ./build/demo && corvc test")
    status, _, err = r.run_corvc(["new", "demo"], r.folder)
    if status != 0:
        r.failures.append(f"corvc new demo: status {status}\n{err}")
        return
    demo = os.path.join(r.folder, "demo")
    build = r.run_corvc(["build"], demo)
    native = NATIVE[r.host]
    if not r.expect("corvc build", build[0::2], (0, "corvc build: demo for native\ncorvc: wrote ./build/demo\n")):
        return
    program = os.path.join(demo, "build", "demo")
    r.expect("./build/demo", r.run_program(program), (0, GREETING))
    if r.starts_here(program):
        r.expect("corvc test", r.run_corvc(["test"], demo)[0::2], (0, TEST_OK))
    else:
        # corvc test cannot start them either; for 32-bit programs it says
        # why in one line.
        status, _, err = r.run_corvc(["test"], demo)
        told = 1 if native == "linux32" else 0
        if status != 1 or err.count(NO_32BIT) != told or "FAIL test_greeting (exit status 126)\n" not in err:
            r.failures.append(f"corvc test where {native} programs cannot start: status {status}, expected 1, "
                              f"with the FAIL line and {told} times the line\n{NO_32BIT}--- got\n{err}---")
        r.expect("corvc test --target=linux64", r.run_corvc(["test", "--target=linux64"], demo)[0::2],
                 (0, TEST_OK))


def host_projects(r):
    """Output names for the host's own target, beside another target and for
    Windows."""
    print("projects for the native target and for windows64")
    game = os.path.join(r.folder, "game")
    os.makedirs(game)
    with open(os.path.join(game, "main.cv"), "w") as f:
        f.write('print_str("game")\n')

    def build_with(settings):
        with open(os.path.join(game, "project.corv"), "w") as f:
            f.write(settings)
        shutil.rmtree(os.path.join(game, "build"), ignore_errors=True)
        return r.run_corvc(["build", "game"], r.folder)[0::2]

    # Only name and main: the host's own target, under the project's name.
    got = build_with("name = game\nmain = main.cv\n")
    head = "corvc build: game for native\n"
    r.expect("only name and main", got, (0, head + "corvc: wrote game/build/game\n"))
    if not os.path.isdir(os.path.join(game, "build")):
        r.failures.append("only name and main: the build folder was not made")

    # native beside another target keeps the plain name.
    got = build_with("name = game\nmain = main.cv\ntargets = native linux64\n")
    tail = "corvc build: game for linux64\ncorvc: wrote game/build/game-linux64\n"
    r.expect("targets = native linux64", got, (0, head + "corvc: wrote game/build/game\n" + tail))
    r.expect("game-linux64 runs", r.run_program(os.path.join(game, "build", "game-linux64")), (0, "game\n"))

    # A Windows program gets ".exe" after the target's name.
    got = build_with("name = game\nmain = main.cv\ntargets = linux64 windows64\n")
    head = "corvc build: game for linux64\ncorvc: wrote game/build/game-linux64\ncorvc build: game for windows64\n"
    if r.expect("targets = linux64 windows64", got, (0, head + "corvc: wrote game/build/game-windows64.exe\n")):
        with open(os.path.join(game, "build", "game-windows64.exe"), "rb") as f:
            if f.read(2) != b"MZ":
                r.failures.append("game-windows64.exe is not a PE file")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--host", required=True, choices=sorted(NATIVE))
    args = parser.parse_args()
    failures = []
    for part in (newcomers_road, host_projects):
        with tempfile.TemporaryDirectory(prefix="corvc-projects-") as folder:
            r = Road(os.path.abspath(args.corvc), shlex.split(args.emulator), args.host, folder)
            part(r)
            failures += r.failures
    for failure in failures:
        print("FAIL " + failure.replace("\n", "\n    "))
    print("all passed" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
