#!/usr/bin/env python3
"""Formats every Corvane source in the tree and checks what `corvc fmt` did.

The sources: src/runtime/*.cvh, lib/*.cvh, examples/*.cv, every .cv and .cvh
under tests/, and the .cv and .cvh texts of the end-to-end cases
(tests/e2e/cases/*.t), those they start with and those they expect. Texts holding a NUL byte are left out: fmt refuses
them. Copies are formatted, never the tree itself. For each one:

- formatting changes nothing but blanks and line ends: the lines that are not
  blank, with their leading and trailing blanks cut, stay the same in order;
- formatting is idempotent: a second run finds every file formatted and
  writes nothing, and --check agrees;
- the files the project ships and keeps in the tree (the built-in sources,
  the library modules, the examples, the Corvane files of the tests) already
  stand in that layout: formatting leaves them as they are. The fuzzing
  corpora are inputs for the fuzzers, kept as the fuzzers found them, and
  only go through the other checks.
"""
import argparse
import glob
import os
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the case-file reader)


def sources(root):
    found = []
    patterns = ["src/runtime/*.cvh", "lib/*.cvh", "examples/*.cv", "tests/**/*.cv", "tests/**/*.cvh"]
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.join(root, pattern), recursive=True)):
            with open(path, "rb") as f:
                found.append((os.path.relpath(path, root), f.read()))
    for case_file in sorted(glob.glob(os.path.join(root, "tests", "e2e", "cases", "*.t"))):
        for case in run.parse(case_file):
            for name, data in list(case.files.items()) + list(case.written.items()):
                if name.endswith((".cv", ".cvh")):
                    found.append((f"{os.path.relpath(case_file, root)}:{case.line}:{name}", data))
    return [(name, data) for name, data in found if b"\0" not in data]


def kept_formatted(name):
    """A file of the tree (not a case's text) outside the fuzzing corpora."""
    return ".t:" not in name and not name.startswith(os.path.join("tests", "fuzz") + os.sep)


def content_lines(data):
    lines = (line.strip(b" \t\r") for line in data.split(b"\n"))
    return [line for line in lines if line]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    corvc = shlex.split(args.emulator) + [os.path.abspath(args.corvc)]
    texts = sources(args.root)
    problems = {}

    with tempfile.TemporaryDirectory(prefix="corvc-fmt-") as folder:
        paths = []
        for number, (name, data) in enumerate(texts):
            path = os.path.join(folder, f"{number}{os.path.splitext(name)[1]}")
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)

        first = subprocess.run(corvc + ["fmt"] + paths, capture_output=True, timeout=300)
        if first.returncode != 0:
            print(first.stderr.decode("utf-8", "backslashreplace"))
            print(f"0 passed, {len(texts)} failed")
            return 1
        formatted = []
        for (name, data), path in zip(texts, paths):
            with open(path, "rb") as f:
                result = f.read()
            formatted.append(result)
            if content_lines(result) != content_lines(data):
                problems.setdefault(name, []).append("formatting changed more than blanks and line ends")
            if result and not result.endswith(b"\n"):
                problems.setdefault(name, []).append("the result lacks its final newline")
            if kept_formatted(name) and result != data:
                problems.setdefault(name, []).append("not in the standard layout: run corvc fmt on it")

        again = subprocess.run(corvc + ["fmt"] + paths, capture_output=True, timeout=300)
        if again.returncode != 0 or again.stderr != b"corvc fmt: already formatted\n":
            for line in again.stderr.decode("utf-8", "backslashreplace").splitlines():
                for (name, _), path in zip(texts, paths):
                    if path in line:
                        problems.setdefault(name, []).append("formatting it twice changed it: " + line)
            if not problems:
                problems["(all)"] = ["the second run said: " + again.stderr.decode("utf-8", "backslashreplace")]
        for (name, _), path, result in zip(texts, paths, formatted):
            with open(path, "rb") as f:
                if f.read() != result:
                    problems.setdefault(name, []).append("the second run rewrote it")

        check = subprocess.run(corvc + ["fmt", "--check"] + paths, capture_output=True, timeout=300)
        if check.returncode != 0 or check.stderr:
            problems.setdefault("(all)", []).append(
                "--check after formatting: " + check.stderr.decode("utf-8", "backslashreplace"))

    for name, found in problems.items():
        for problem in found:
            print(f"FAIL {name}: {problem}")
    failed = len(problems)
    print(f"{len(texts) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
