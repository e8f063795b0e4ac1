#!/usr/bin/env python3
"""Checks json.cvh, regex.cvh and mesh.cvh against Python.

    formats_check.py --corvc CORVC [--emulator EMULATOR] --target TARGET --module MODULE

Builds the module's harness program (harness/MODULE_harness.cv) with CORVC
(started through EMULATOR, such as qemu-i386, when given) for TARGET (linux64
or linux32), writes every case into one cases file, runs the program once on
it (a 32-bit program under qemu-i386 where this kernel cannot start it) and
compares what it prints, line by line, with what Python says:

- json: Python's json over random documents (round trips through the parser
  and the writer), every escape, surrogate pairs and lone halves, nesting to
  the limit and one past it, numbers at the edges of i64 and f64, and a table
  of texts that must fail with their message and place;
- regex: Python's re over random patterns and subjects from a grammar of the
  syntax both share (matches and groups compared), and a table of the cases
  where the two differ on purpose or that Python lacks (compile errors, the
  size limit, replacement and splitting);
- mesh: OBJ files written here with their expected vertex arrays (several
  objects, every corner form, negative indices, comments, CRLF) and a table of
  edge cases.

Exits 77 (skipped) when the target's programs cannot be run here.
"""
import argparse
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "math"))
import sample_run  # noqa: E402  (starts a linux32 program under qemu-i386 where the kernel cannot)
sys.path.insert(0, HERE)
import format_oracles as oracles  # noqa: E402

SKIP = 77


def cases_file(cases):
    """The harness programs' cases file: per case its byte count, a line feed
    and its bytes."""
    out = bytearray()
    for c in cases:
        out += str(len(c)).encode() + b"\n" + c
    return bytes(out)


def compare(got_lines, want, cases):
    problems = []
    for at, w in enumerate(want):
        g = got_lines[at] if at < len(got_lines) else "<nothing>"
        if g != w and not (w.endswith("*") and g.startswith(w[:-1])):
            problems.append(f"case {at}: {cases[at][:200]!r}\n    got      {g[:300]!r}\n    expected {w[:300]!r}")
        if len(problems) >= 8:
            break
    if len(got_lines) != len(want) and len(problems) < 8:
        problems.append(f"{len(got_lines)} lines printed, {len(want)} expected")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--target", required=True, choices=["linux64", "linux32"])
    ap.add_argument("--module", required=True, choices=["json", "regex", "mesh"])
    ap.add_argument("--keep", help="a folder to keep the program and its cases in")
    args = ap.parse_args()
    corvc_path = os.path.abspath(args.corvc)
    corvc = shlex.split(args.emulator) + [corvc_path] if args.emulator else [corvc_path]

    rnd = random.Random(20261215)
    cases, want = oracles.MAKERS[args.module](rnd)

    folder = args.keep or tempfile.mkdtemp(prefix="formats-check-")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "cases.bin"), "wb") as f:
        f.write(cases_file(cases))
    build = subprocess.run(corvc + [os.path.join(HERE, "harness", args.module + "_harness.cv"),
                                    "--target=" + args.target, "-o", "harness"], cwd=folder,
                           capture_output=True, text=True, timeout=900)
    if build.returncode != 0:
        print(build.stdout + build.stderr)
        print(f"formats_check: the {args.module} harness did not build for {args.target}")
        return 1
    result = sample_run.start_linux(["./harness", "cases.bin"], args.target, cwd=folder, capture_output=True,
                                    timeout=900)
    if result is None:
        print("formats_check: this machine cannot run 32-bit programs; skipped")
        return SKIP
    out = result.stdout.decode("utf-8", "surrogateescape")
    problems = compare(out.split("\n")[:-1] if out.endswith("\n") else out.split("\n"), want, cases)
    if result.returncode != 0:
        problems.insert(0, f"the program ended with status {result.returncode}: "
                           f"{result.stderr.decode('latin-1')[-800:]}")
    for at, (case, out_want, err_want) in enumerate(oracles.HALTS.get(args.module, [])):
        with open(os.path.join(folder, "halt.bin"), "wb") as f:
            f.write(cases_file([case]))
        r = sample_run.start_linux(["./harness", "halt.bin"], args.target, cwd=folder, capture_output=True,
                                   timeout=300)
        out_got = r.stdout.decode("latin-1").strip()
        err_got = (r.stderr.decode("latin-1").split("\n") + [""])[0] if err_want else None
        status_want = 1 if err_want else 0
        if err_want and err_got.startswith(err_want + " (at "):
            err_got = err_want
        if out_got != out_want or err_got != err_want or r.returncode != status_want:
            problems.append(f"stopping case {case!r}: printed {out_got!r}, error {err_got!r}, "
                            f"status {r.returncode}; expected {out_want!r}, {err_want!r}, status {status_want}")
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    for p in problems:
        print(p)
    print(f"formats_check {args.module} {args.target}: {len(want)} cases compared, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
