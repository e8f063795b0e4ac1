#!/usr/bin/env python3
"""Writes the tree's Corvane programs into a folder as fuzzing inputs.

    python3 tests/fuzz/corpus_from_tree.py OUT-FOLDER [--unit]

Takes the texts inside the end-to-end cases (tests/e2e/cases/*.t), the
examples, the built-in sources (src/runtime/*.cvh, lib/*.cvh) and the tools'
fixtures; with --unit also the program texts written as string literals in the
unit tests. An input is what the fuzzing entry reads: the main text, and after
a NUL byte a file a.cvh beside it and after another NUL a file b.cvh in a
library folder (tests/fuzz/front_entry.h). An end-to-end case whose program
includes files of its own gets them as a.cvh and b.cvh, with its include paths
rewritten to match; every text of a case is also an input on its own. Inputs
are named tree-<where>-<n>; identical texts are written once.

tests/fuzz/corpus holds every input this writes without --unit, and those of
the unit tests and of gen_programs.py that add coverage. To take in new
programs, write them to a fresh folder and let the fuzzer keep the useful ones
(it names them by their SHA-1; give them back their names before committing):

    bash scripts/fuzz 1     # builds build/fuzz/fuzz_front
    build/fuzz/fuzz_front -merge=1 -use_counters=0 -use_cmp=0 -max_len=200000 \
        tests/fuzz/corpus NEW-FOLDER
"""
import ast
import glob
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CORVANE = (".cv", ".cvh")
INCLUDE = re.compile(rb'include\s+"([^"]*)"')


def case_files(path):
    """The files of each case of an end-to-end case file: [{name: bytes}]."""
    cases, files, section, body = [], None, None, []

    def close():
        nonlocal section, body
        if section:
            kind, name = section
            while body and body[-1] == "":
                body.pop()
            text = "".join(line + "\n" for line in body)
            files[name] = ast.literal_eval(text.strip()) if kind == "bytes" else text.encode()
        section, body = None, []

    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if line.startswith("=== "):
                close()
                files = {}
                cases.append(files)
            elif line.startswith("--- "):
                close()
                kind, _, name = line[4:].partition(" ")
                if kind in ("file", "bytes") and name.endswith(CORVANE):
                    section = (kind, name)
            elif section:
                body.append(line)
    close()
    return cases


def with_includes(main_name, files):
    """The main text with up to two of the case's own included files as a.cvh and b.cvh."""
    folder = os.path.dirname(main_name)
    chosen = []

    def local(path):
        for candidate in (os.path.normpath(os.path.join(folder, path)), path):
            if candidate in files and candidate != main_name:
                return candidate
        return None

    def rewrite(text):
        def swap(m):
            target = local(m.group(1).decode("utf-8", "replace"))
            if target is None:
                return m.group(0)
            if target not in chosen:
                if len(chosen) == 2:
                    return m.group(0)
                chosen.append(target)
            return b'include "' + (b"a.cvh", b"b.cvh")[chosen.index(target)] + b'"'
        return INCLUDE.sub(swap, text)

    main = rewrite(files[main_name])
    if not chosen:
        return None
    parts = [main]
    for i in range(2):
        parts.append(rewrite(files[chosen[i]]) if i < len(chosen) else b"")
    return b"\0".join(parts)


C_STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
C_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'"}


def unit_texts(path):
    """Runs of adjacent string literals in a C++ test that read as programs."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
    texts, run, end = [], [], -1
    for m in C_STRING.finditer(source):
        if run and source[end:m.start()].strip() != "":
            texts.append("".join(run))
            run = []
        raw = m.group(1)
        run.append(re.sub(r"\\(x[0-9a-fA-F]{2}|.)",
                          lambda e: chr(int(e.group(1)[1:], 16)) if len(e.group(1)) == 3
                          else C_ESCAPES.get(e.group(1), e.group(1)), raw))
        end = m.end()
    if run:
        texts.append("".join(run))
    return [t.encode("utf-8", "surrogateescape") for t in texts if "\n" in t and re.search(r"[a-z]", t)]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seen = set()
    written = 0

    def emit(where, data):
        nonlocal written
        if data in seen or not data.strip():
            return
        seen.add(data)
        name = f"tree-{where}-{written + 1:03d}"
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        written += 1

    for path in sorted(glob.glob(os.path.join(ROOT, "tests/e2e/cases/*.t"))):
        stem = os.path.basename(path)[:-2]
        for files in case_files(path):
            for name in sorted(files):
                if name.endswith(".cv"):
                    combined = with_includes(name, files)
                    if combined:
                        emit(f"e2e-{stem}", combined)
            for name in sorted(files):
                emit(f"e2e-{stem}", files[name])
    for pattern in ("examples/*.cv", "src/runtime/*.cvh", "lib/*.cvh", "tests/doc/*.cvh", "tests/fmt/*.cv"):
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            with open(path, "rb") as f:
                emit(os.path.basename(path).replace(".", "_"), f.read())
    if "--unit" in sys.argv:
        for path in sorted(glob.glob(os.path.join(ROOT, "tests/unit/*.cpp"))):
            for text in unit_texts(path):
                emit(f"unit-{os.path.basename(path)[:-4]}", text)
    print(f"{written} inputs written to {out}")


if __name__ == "__main__":
    main()
