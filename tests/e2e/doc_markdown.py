#!/usr/bin/env python3
"""Checks that `corvc doc` writes CommonMark of the expected structure.

cmark reads each document and hands back its tree as XML. For the fixture
tests/doc/shapes.cvh the blocks must be exactly the ones listed below; for
every other library file in the tree (src/runtime/*.cvh, lib/*.cvh and any
.cvh under tests/) the document must begin with the file's title, and each
entry heading must hold just the declaration as code -- as many of them as
`corvc doc -o` counts.
"""
import argparse
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

NS = "{http://commonmark.org/xml/1.0}"

SHAPES = [
    ("heading", 1, "shapes.cvh"),
    ("code_block", 0, "shapes.cvh -- shapes on the plane\n\nEvery shape knows its area.\n"),
    ("heading", 2, "Points"),
    ("paragraph", 0, "where things are"),
    ("heading", 3, "`struct Point`"),
    ("code_block", 0, "packed struct Point\n  x: f64\n  y: f64\nendstruct\n"),
    ("paragraph", 0, "a point on the plane"),
    ("heading", 3, "`fn dist(a: Point, b: Point): f64`"),
    ("paragraph", 0, "the distance between two points"),
    ("heading", 2, "Kinds"),
    ("heading", 3, "`enum Kind`"),
    ("code_block", 0, "enum Kind\n  Circle,\n  Square\nendenum\n"),
    ("heading", 3, "`union Bits`"),
    ("code_block", 0, "union Bits\n  word: u32\n  bytes: [4]u8\nendunion\n"),
    ("heading", 3, "`const KINDS = 2`"),
    ("paragraph", 0, "how many kinds there are"),
    ("heading", 3, "`fn on_draw(code: i32): i32`"),
]
ENTRY = re.compile(r"(fn|struct|union|enum|const)\b")


def inline_text(node):
    """A block's inline content, with code spans in backticks."""
    out = []
    for child in node:
        tag = child.tag[len(NS):]
        if tag == "code":
            out.append("`" + (child.text or "") + "`")
        elif tag in ("softbreak", "linebreak"):
            out.append("\n")
        else:
            out.append(child.text or "")
    return "".join(out)


def blocks(markdown, cmark):
    xml = subprocess.run([cmark, "--to", "xml"], input=markdown, capture_output=True, check=True, timeout=300).stdout
    root = ET.fromstring(xml)
    result = []
    for node in root:
        tag = node.tag[len(NS):]
        if tag == "heading":
            result.append((tag, int(node.get("level")), inline_text(node)))
        elif tag == "code_block":
            result.append((tag, 0, node.text or ""))
        elif tag == "paragraph":
            result.append((tag, 0, inline_text(node)))
        else:
            result.append((tag, 0, ""))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    cmark = shutil.which("cmark")
    if not cmark:
        print("skipped: cmark is missing (scripts/install-deps installs it)")
        return 77
    corvc = shlex.split(args.emulator) + [os.path.abspath(args.corvc)]
    failures = []

    def doc(path, out=None):
        argv = corvc + ["doc", path] + (["-o", out] if out else [])
        return subprocess.run(argv, capture_output=True, timeout=60)

    shapes = os.path.join(args.root, "tests", "doc", "shapes.cvh")
    proc = doc(shapes)
    got = blocks(proc.stdout, cmark)
    if proc.returncode != 0 or got != SHAPES:
        failures.append((shapes, f"status {proc.returncode}, blocks:\n" + "\n".join(f"    {g!r}" for g in got)))

    files = sorted(set(glob.glob(os.path.join(args.root, "src", "runtime", "*.cvh")) +
                       glob.glob(os.path.join(args.root, "lib", "*.cvh")) +
                       glob.glob(os.path.join(args.root, "tests", "**", "*.cvh"), recursive=True)))
    with tempfile.TemporaryDirectory(prefix="corvc-doc-") as folder:
        for path in files:
            name = os.path.basename(path)
            out = os.path.join(folder, name + ".md")
            proc = doc(path, out)
            report = proc.stderr.decode("utf-8", "backslashreplace")
            counted = re.fullmatch(r"corvc doc: wrote .* \((\d+) entries\)\n", report)
            if proc.returncode != 0 or not counted:
                failures.append((path, f"status {proc.returncode}: {report}"))
                continue
            with open(out, "rb") as f:
                got = blocks(f.read(), cmark)
            if not got or got[0] != ("heading", 1, name):
                failures.append((path, f"the document does not begin with its title: {got[:1]}"))
            entries = [b for b in got if b[0] == "heading" and b[1] == 3]
            for _, _, text in entries:
                if not (text.startswith("`") and text.endswith("`") and text.count("`") == 2
                        and ENTRY.match(text[1:])):
                    failures.append((path, f"the entry heading {text!r} is not one declaration in code"))
            if len(entries) != int(counted.group(1)):
                failures.append((path, f"{len(entries)} entry headings, but {counted.group(1)} entries counted"))
    failed = len(set(path for path, _ in failures))
    for path, problem in failures:
        print(f"FAIL {path}: {problem}")
    print(f"{len(files) + 1 - failed} passed, {failed} failed")
    return 1 if failures else 0

if __name__ == "__main__":
    sys.exit(main())
