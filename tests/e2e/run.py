#!/usr/bin/env python3
"""Runs end-to-end cases against one corvc binary.

A case file holds cases one after another:

    === title of the case
    env NAME=VALUE            (any number; the environment is otherwise minimal)
    $ corvc ARGS...           (the command; shell-like quoting; 'corvc' is the binary)
    ? STATUS                  (expected exit status, default 0)
    --- file PATH             (text written to PATH in the case's folder before the run;
                               lines up to the next section, each ending in a newline)
    --- bytes PATH            (one Python bytes literal, for bytes text cannot show)
    --- stdout                (the exact standard output; absent means empty)
    --- stdout-bytes          (the same as one Python bytes literal, for output that
                               ends in empty lines; parentheses may spread it over lines)
    --- stderr                (the exact standard error; absent means empty)
    --- exists PATH           (after the run PATH must exist; 'absent' likewise)
    --- same PATH             (after the run PATH must still hold what '--- file' wrote)
    --- written PATH          (after the run PATH must hold exactly these lines, each
                               ending in a newline)

Empty lines at the end of a section are dropped (they separate cases). Lines
starting with '#' outside sections are comments. Every case runs in a
fresh temporary folder, which is also HOME. In expected output, {DIR} stands
for that folder and {HOST} for the host text of the corvc under test.
"""
import argparse
import ast
import os
import shlex
import subprocess
import sys
import tempfile


HOST_TEXT = {"x86": "Linux, 32-bit", "arm64": "Linux, ARM64"}


class Case:
    def __init__(self, title, line):
        self.title, self.line = title, line
        self.env, self.argv, self.status = {}, None, 0
        self.files, self.stdout, self.stderr = {}, "", ""
        self.exists, self.absent, self.same = [], [], []
        self.written = {}


def parse(path):
    cases, case, section, body = [], None, None, []

    def close_section():
        nonlocal section, body
        if section is None:
            return
        kind, arg = section
        while body and body[-1] == "":
            body.pop()
        text = "".join(line + "\n" for line in body)
        if kind == "file":
            case.files[arg] = text.encode()
        elif kind == "bytes":
            case.files[arg] = ast.literal_eval(text.strip())
        elif kind in ("stdout", "stderr"):
            setattr(case, kind, text)
        elif kind == "stdout-bytes":
            case.stdout = ast.literal_eval(text.strip()).decode()
        elif kind == "written":
            case.written[arg] = text.encode()
        section, body = None, []

    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for number, line in enumerate(lines, 1):
        if line.startswith("=== "):
            close_section()
            case = Case(line[4:], number)
            cases.append(case)
        elif line.startswith("--- "):
            close_section()
            kind, _, arg = line[4:].partition(" ")
            if kind in ("exists", "absent", "same"):
                getattr(case, kind).append(arg)
            elif kind in ("file", "bytes", "stdout", "stdout-bytes", "stderr", "written"):
                section = (kind, arg)
            else:
                sys.exit(f"{path}:{number}: unknown section '{kind}'")
        elif section is not None:
            body.append(line)
        elif case is None or line.startswith("#") or line == "":
            continue
        elif line.startswith("$ "):
            case.argv = shlex.split(line[2:])
        elif line.startswith("? "):
            case.status = int(line[2:])
        elif line.startswith("env "):
            name, _, value = line[4:].partition("=")
            case.env[name] = value
        else:
            sys.exit(f"{path}:{number}: cannot read '{line}'")
    close_section()
    return cases


def run_case(case, corvc, emulator, host):
    with tempfile.TemporaryDirectory(prefix="corvc-e2e-") as folder:
        for name, data in case.files.items():
            target = os.path.join(folder, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(case.env)
        argv = list(case.argv)
        if argv and argv[0] == "corvc":
            argv = (emulator + ["-0", "corvc", corvc] if emulator else ["corvc"]) + argv[1:]
            executable = emulator[0] if emulator else corvc
        else:
            executable = None
        proc = subprocess.run(argv, executable=executable, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        problems = []
        expand = lambda text: text.replace("{DIR}", folder).replace("{HOST}", host)
        if proc.returncode != case.status:
            problems.append(f"exit status {proc.returncode}, expected {case.status}")
        for stream, want in (("stdout", case.stdout), ("stderr", case.stderr)):
            got = getattr(proc, stream).decode("utf-8", "backslashreplace")
            want = expand(want)
            if got != want:
                problems.append(f"{stream} differs:\n--- expected\n{want}--- got\n{got}---")
        for name in case.exists:
            if not os.path.exists(os.path.join(folder, name)):
                problems.append(f"{name} was not written")
        for name in case.absent:
            if os.path.exists(os.path.join(folder, name)):
                problems.append(f"{name} exists but should not")
        for name in case.same:
            with open(os.path.join(folder, name), "rb") as f:
                if f.read() != case.files[name]:
                    problems.append(f"{name} was changed")
        for name, want in case.written.items():
            path = os.path.join(folder, name)
            if not os.path.isfile(path):
                problems.append(f"{name} was not written")
                continue
            with open(path, "rb") as f:
                got = f.read()
            if got != want:
                problems.append(f"{name} differs:\n--- expected\n{want.decode('utf-8', 'backslashreplace')}"
                                f"--- got\n{got.decode('utf-8', 'backslashreplace')}---")
        return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--host", required=True, choices=["x86", "arm64"])
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    passed = failed = 0
    for path in args.files:
        for case in parse(path):
            problems = run_case(case, os.path.abspath(args.corvc), emulator, HOST_TEXT[args.host])
            if problems:
                failed += 1
                print(f"FAIL {os.path.basename(path)}:{case.line}: {case.title}")
                for p in problems:
                    print("    " + p.replace("\n", "\n    "))
            else:
                passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
