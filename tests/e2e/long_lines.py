#!/usr/bin/env python3
"""Thousands of reports on one long line: every report is written, in order,
and each one's text stays small however long its line is, so that the output
grows with the input and not with its square.

- `corvc --check` on one 40 KB line of 20,000 stray characters: the 20,000
  lexer errors, each with an excerpt whose caret stands under its character;
- `corvc --check --json` and `corvc lsp` on the same text: one short entry a
  report;
- a shader block with a long line of broken statements, through `--check`
  and `--shader`.

The output is read as it comes and the run is stopped once it passes the
bound, so a fault costs seconds, not gigabytes.

usage: long_lines.py --corvc PATH [--emulator "qemu-..."] [--strays N] [--statements N]

--strays and --statements make the two lines shorter for slow builds (the
sanitizer build under qemu); the bound per report stays the same.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

STRAYS = 20000
STATEMENTS = 4000
# Bytes a report may take: its header and two excerpt lines of at most about
# 130 characters each. Quoting a 40 KB line whole takes 80 KB a report.
PER_REPORT = 320
FAILURES = []


def expect(title, ok, detail=""):
    if not ok:
        FAILURES.append(f"{title}{': ' + detail if detail else ''}")


def run_bounded(argv, cwd, limit, data=None):
    """Status and standard output and error of a run, or None for the stream
    that passed limit bytes (the run is then stopped)."""
    with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
        p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE if data is not None else subprocess.DEVNULL,
                             stdout=out_file, stderr=err_file)
        if data is not None:
            p.stdin.write(data)
            p.stdin.close()
        over = None
        while p.poll() is None:
            try:
                p.wait(timeout=0.2)
            except subprocess.TimeoutExpired:
                pass
            for name, f in (("stdout", out_file), ("stderr", err_file)):
                if os.fstat(f.fileno()).st_size > limit:
                    over = name
                    p.kill()
                    p.wait()
        sizes = {name: os.fstat(f.fileno()).st_size for name, f in (("stdout", out_file), ("stderr", err_file))}
        if over or max(sizes.values()) > limit:
            return p.returncode, None, None
        out_file.seek(0)
        err_file.seek(0)
        return p.returncode, out_file.read(), err_file.read()


def stray_cases(corvc, folder):
    line = "@ " * STRAYS
    with open(os.path.join(folder, "strays.cv"), "w") as f:
        f.write(line + "\n")
    columns = [2 * i + 1 for i in range(STRAYS)]

    status, _, err = run_bounded(corvc + ["--check", "strays.cv"], folder, PER_REPORT * STRAYS)
    expect("--check: the output stays within the bound", err is not None, f"{PER_REPORT * STRAYS} bytes")
    if err is not None:
        lines = err.decode().split("\n")
        heads = [i for i, l in enumerate(lines) if l.startswith("strays.cv:")]
        got = [int(lines[i].split(":")[2]) for i in heads]
        expect("--check: every report, in order", got == columns, f"{len(got)} reports")
        expect("--check: the summary", lines[-2:] == [f"corvc: {STRAYS} lexer error(s), stopping", ""],
               repr(lines[-2:]))
        expect("--check: status", status == 1, str(status))
        # Each report quotes part of the line with its caret under its '@'.
        for i in heads:
            head, quoted, caret = lines[i:i + 3]
            m = re.match(r" +1 \| (\.\.\.)?(.*?)(\.\.\.)?$", quoted)
            part = m and m.group(2)
            ok = bool(part) and part in line and caret.startswith("       | ")
            at = len(caret) - len("       | ") - (3 if m and m.group(1) else 0) - 1
            if not (ok and caret.endswith("^") and 0 <= at < len(part) and part[at] == "@"):
                expect("--check: the caret under its character", False, "\n".join(lines[i:i + 3])[:400])
                break

    status, _, err = run_bounded(corvc + ["--check", "--json", "strays.cv"], folder, PER_REPORT * STRAYS)
    expect("--json: the output stays within the bound", err is not None)
    if err is not None:
        reports = [json.loads(l) for l in err.decode().splitlines() if l.startswith("{")]
        expect("--json: every report, in order", [r["column"] for r in reports] == columns, f"{len(reports)} reports")

    uri = "file://" + folder + "/strays.cv"
    messages = [{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"capabilities": {}}},
                {"jsonrpc": "2.0", "method": "textDocument/didOpen",
                 "params": {"textDocument": {"uri": uri, "languageId": "corvane", "version": 1, "text": line}}},
                {"jsonrpc": "2.0", "id": 2, "method": "shutdown"}, {"jsonrpc": "2.0", "method": "exit"}]
    data = b"".join(b"Content-Length: %d\r\n\r\n" % len(body) + body
                    for body in (json.dumps(m).encode() for m in messages))
    status, out, _ = run_bounded(corvc + ["lsp"], folder, PER_REPORT * STRAYS, data)
    expect("lsp: the output stays within the bound", out is not None)
    if out is not None:
        bodies = re.split(rb"Content-Length: \d+\r\n\r\n", out)[1:]
        published = [json.loads(b) for b in bodies if b"publishDiagnostics" in b[:100]]
        diagnostics = published[0]["params"]["diagnostics"] if published else []
        expect("lsp: every report, in order",
               [d["range"]["start"]["character"] for d in diagnostics] == [c - 1 for c in columns],
               f"{len(diagnostics)} diagnostics")
        expect("lsp: short messages", all(len(d["message"]) < 100 for d in diagnostics))


def shader_cases(corvc, folder):
    # A shader line of thousands of broken statements: many reports on that line.
    broken = " ".join(["k = ) ("] * STATEMENTS)
    text = ("shader glow\n  vertex(pos: vec4)\n    var k: f32 = 1.0\n    " + broken + "\n    return pos\n"
            "  endvertex\n  fragment\n    return vec4(1.0)\n  endfragment\nendshader\n")
    with open(os.path.join(folder, "glow.cv"), "w") as f:
        f.write(text)
    for argv in (["--check", "glow.cv"], ["--shader", "glow.cv", "glow", "out"]):
        title = " ".join(argv[:1])
        # The bound is set by the input's size: the reports are not counted first.
        status, _, err = run_bounded(corvc + argv, folder, PER_REPORT * len(broken))
        expect(f"shader {title}: the output stays within the bound", err is not None)
        if err is not None:
            reports = [l for l in err.decode().splitlines() if ": shader error: " in l]
            expect(f"shader {title}: the reports", len(reports) >= STATEMENTS // 4, f"{len(reports)} reports")
            expect(f"shader {title}: status", status == 1, str(status))
            expect(f"shader {title}: a report's size", len(err) <= PER_REPORT * len(reports),
                   f"{len(err)} bytes for {len(reports)} reports")


def main():
    global STRAYS, STATEMENTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--strays", type=int, default=STRAYS)
    parser.add_argument("--statements", type=int, default=STATEMENTS)
    args = parser.parse_args()
    STRAYS, STATEMENTS = args.strays, args.statements
    corvc = shlex.split(args.emulator) + [os.path.abspath(args.corvc)]
    with tempfile.TemporaryDirectory(prefix="corvc-long-lines-") as folder:
        stray_cases(corvc, folder)
        shader_cases(corvc, folder)
    for failure in FAILURES:
        print(failure)
    print("long lines:", "all passed" if not FAILURES else f"{len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
