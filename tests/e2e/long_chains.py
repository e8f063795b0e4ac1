#!/usr/bin/env python3
"""Long chains through the checker, end to end: `corvc --check` and `corvc lsp`.

The parser builds operator chains (`a + b + c ...`) and postfix chains
(`x.f.g`, `f()()`, `p[0][0]`, `s[0 until 1]...`, `v as T as U`) of any length
without recursion, and every later walk must hold too. Each program here is
generated with a chain of up to TERMS terms (200,000 by default, far past
where a recursive walk exhausts the machine stack) and must check cleanly or
get the one message listed for it. A chain of each kind is also opened in a
language server session, which must publish what `--check --json` reports.

usage: long_chains.py --corvc PATH [--emulator "qemu-..."] [--terms N]
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile

NODE = """struct Node
  next: *Node
  kids: *Node
  v: i32
  f: fn(*Node): *Node
endstruct
fn Node.nx(self): *Node
  return self.next
endfn
fn hop(p: *Node): *Node
  return p.next
endfn
fn one(): i32
  return 1
endfn
fn two(): fn(): i32
  return one
endfn
"""


def chain(first, part, n):
    return first + part * n


def cycle(first, parts, n):
    return first + "".join(parts[i % len(parts)] for i in range(n))


def kinds(n):
    """Chains of each kind, n terms long: (title, program, the one message
    expected or None). Checked through --check and the language server."""
    return [
        ("a sum of literals, folded as it is checked",
         "var x = " + chain("0", " + 1", n) + "\nprint_i32(x)\n", None),
        ("arithmetic on variables",
         "fn f(a: i64, b: i64): i64\n  return " + cycle("a", [" + b", " * a", " - b", " / a", " % b"], n) +
         "\nendfn\nprint_i64(f(1, 2))\n", None),
        ("a string + chain: the first + is refused, once",
         'var s = "a"' + ' + "b"' * n + "\n", ("1:13", "arithmetic operators require numeric operands")),
        ("comparisons joined by && and ||",
         "var a = 3\nvar b = " + cycle("a < 1", [" && a > 2", " || a == 3", " && a != 4", " || a <= 5"], n // 2) +
         "\nprint_bool(b)\n", None),
        ("calls of calls: the third call is refused, once",
         NODE + "var x = two" + "()" * n + "\n", ("19:16", "this can't be called: it's i32, not a function")),
        ("fields through a self-referencing struct pointer",
         NODE + "var n: *Node = alloc(64) as *Node\nvar m = " + chain("n", ".next", n) + "\nm = n\n", None),
        ("indexes: the second index is refused, once",
         NODE + "var n: *Node = alloc(64) as *Node\nvar m = " + chain("n", "[0]", n) + "\n",
         ("20:13", "indexing requires an array, slice, pointer, or str")),
        ("casts",
         "var u: u8 = 7\nvar x = " + cycle("u", [" as i64", " as i32", " as u16"], n) + "\nprint_i32(x as i32)\n",
         None),
        ("a mix of fields, indexes, pieces and calls through a function field",
         NODE + "var n: *Node = alloc(64) as *Node\nvar m = " +
         cycle("n", [".next", ".next", "[0]", ".next", ".kids", "[0]", ".f(n)"] * 3 +
               [".next", "[0 until 2]", "[1]", ".f(n)"], n - n % 25) + "\nm = n\n", None),
    ]


def escape_chain(count):
    """Functions f0 .. f(count-1), each passing its two pointers on to the
    next, the last storing b into a; one caller before them (their bodies not
    checked yet: it learns nothing) and one after them."""
    caller = ("fn %s()\n  var outer = Link(next: 0 as *Link)\n  if outer.next == 0 as *Link then\n"
              "    var inner = Link(next: 0 as *Link)\n    f0(&outer, &inner)\n  end\nendfn\n")
    text = "struct Link\n  next: *Link\nendstruct\n" + caller % "early"
    for i in range(count):
        text += f"fn f{i}(a: *Link, b: *Link)\n" + (f"  f{i + 1}(a, b)\n" if i + 1 < count else "  a.next = b\n")
        text += "endfn\n"
    return text + caller % "late" + "early()\nlate()\n"


def walks(n):
    """Programs whose long chains go through the checker's other walks, in the
    same form; checked through --check. Some are shorter, to stay within what
    the sanitizer build can allocate under an emulator, and still far past
    where a recursive walk fails."""
    lifetime = ("the function can store this in what the other argument points at, which lives longer -- once "
                "this storage ends, that would point at nothing. Declare both at the same level (or this one outside)")
    return [
        ("a verify on a sum of sizes: the value known while compiling",
         "verify " + chain("sizeof(i32)", " + sizeof(i32)", n) + " == " + str(4 * (n + 1)) + "\n", None),
        ("a choose case listing many values",
         "fn pick(v: i32): i32\n  choose v\n  is " + ", ".join(str(i) for i in range(n // 2)) +
         " then\n    return 1\n  else\n    return 0\n  end\nendfn\nprint_i32(pick(3))\n", None),
        ("a generic function's body, copied for its instance",
         "fn g<T>(x: T): T\n  return " + chain("x", " + x", n // 2) + "\nendfn\nprint_i32(g(2))\n", None),
        ("a lambda reading a local: its free names and their rewriting",
         "fn work(): i32\n  var a = 1\n  var add = fn(v: i32): i32\n    return " + chain("v", " + a", n // 4) +
         "\n  endfn\n  var r = add(2)\n  free_closure(add)\n  return r\nendfn\nprint_i32(work())\n", None),
        ("a store through a pointer parameter: the escape walk",
         NODE + "fn keep(p: *Node, q: *Node)\n  p.next = " + chain("q", ".next", n) + "\nendfn\n" +
         "fn work()\n  var n: *Node = alloc(64) as *Node\n  keep(n, n)\nendfn\nwork()\n", None),
        ("the address of a local through many casts: its storage level",
         "fn work()\n  var x = 5\n  var p: *i32 = " + chain("&x", " as *i32", n) + "\n  print_i32(*p)\nendfn\nwork()\n",
         None),
        ("a closure reached through a chain of fields",
         "struct Holder\n  next: *Holder\n  call_me: closure(i32): i32\nendstruct\n" +
         "fn work(h: *Holder): i32\n  return " + chain("h", ".next", n // 2) + ".call_me(1)\nendfn\n", None),
        ("calls nested as deeply as the parser allows",
         NODE + "var n: *Node = alloc(64) as *Node\nvar m = " + "hop(" * 990 + "n" + ")" * 990 + "\nm = n\n", None),
        # Each function passes its two pointers on to the next, defined after
        # it: every escape summary is worked out once, without recursion, and
        # a caller after the chain learns that the last one stores b into a.
        ("escape summaries along a chain of functions passing two pointers on",
         escape_chain(n // 10), (f"{15 + 3 * (n // 10)}:16", lifetime)),
        # A method chain is rewritten into nested calls (a.f().g() becomes
        # g(f(a))), but each call's object is checked once, as in any postfix
        # chain: at the deepest point of that nesting it stays within the bound.
        ("a method chain at the deepest point of that nesting",
         NODE + "var n: *Node = alloc(64) as *Node\nvar m = " + "hop(" * 990 + chain("n", ".nx()", 20) + ")" * 990 +
         "\nm = n\n", None),
    ]


def run(command, args, text, folder, name):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    result = subprocess.run(command + args + [name], cwd=folder, capture_output=True, timeout=900)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def frame(message):
    body = json.dumps(message).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def split_messages(out):
    messages = []
    while out:
        head, sep, rest = out.partition(b"\r\n\r\n")
        assert sep and head.startswith(b"Content-Length: "), f"bad framing: {out[:80]!r}"
        length = int(head[len(b"Content-Length: "):])
        messages.append(json.loads(rest[:length]))
        out = rest[length:]
    return messages


def lsp_diagnostics(command, folder, name, text):
    """The diagnostics a language server session publishes for one text, or
    None, and a problem."""
    uri = "file://" + os.path.join(folder, name)
    data = frame({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"capabilities": {}}})
    data += frame({"jsonrpc": "2.0", "method": "textDocument/didOpen",
                   "params": {"textDocument": {"uri": uri, "languageId": "corvane", "version": 1, "text": text}}})
    data += frame({"jsonrpc": "2.0", "id": 2, "method": "shutdown"})
    data += frame({"jsonrpc": "2.0", "method": "exit"})
    result = subprocess.run(command + ["lsp"], input=data, cwd=folder, capture_output=True, timeout=900)
    if result.returncode != 0:
        return None, f"corvc lsp ended with status {result.returncode}: {result.stderr.decode()[-300:]!r}"
    published = [m["params"] for m in split_messages(result.stdout)
                 if m.get("method") == "textDocument/publishDiagnostics"]
    if len(published) != 1 or published[0]["uri"] != uri:
        return None, f"corvc lsp published {len(published)} times"
    return published[0]["diagnostics"], None


def as_lsp(report):
    """What the language server publishes for one report of --check --json."""
    line, column = report["line"] - 1, report["column"] - 1
    return {"range": {"start": {"line": line, "character": column}, "end": {"line": line, "character": column + 1}},
            "severity": 1 if report["severity"] == "error" else 2, "source": "corvc",
            "message": report["kind"] + ": " + report["message"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--terms", type=int, default=200000)
    args = parser.parse_args()
    command = shlex.split(args.emulator) + [os.path.abspath(args.corvc)]
    # The 32-bit sanitizer build has little room (3 GB at most, its shadow
    # included), and the freed memory it holds back to catch late uses (256 MB
    # by default) would crowd out programs of this size; a smaller hold-back
    # still catches uses of what was freed last.
    if "ASAN_OPTIONS" in os.environ:
        os.environ["ASAN_OPTIONS"] += ":quarantine_size_mb=64"
    programs = [(title, text, expected, True) for title, text, expected in kinds(args.terms)]
    programs += [(title, text, expected, False) for title, text, expected in walks(args.terms)]
    with tempfile.TemporaryDirectory(prefix="corvc-chains-") as folder:
        def check(number):
            title, text, expected, through_lsp = programs[number]
            name = f"chain{number + 1}.cv"
            problems = []
            status, out, err = run(command, ["--check", "--json"], text, folder, name)
            reports = [json.loads(line) for line in err.splitlines() if line.startswith("{")]
            got = [(f"{r['line']}:{r['column']}", r["message"]) for r in reports if r["severity"] == "error"]
            want = [expected] if expected else []
            if status != (1 if expected else 0) or got != want or len(reports) != len(got):
                problems.append(f"{title} ({name}): status {status}, stderr {err[-400:]!r}")
            if through_lsp:
                diagnostics, problem = lsp_diagnostics(command, folder, name, text)
                if problem:
                    problems.append(f"{title} ({name}): {problem}")
                elif diagnostics != [as_lsp(r) for r in reports]:
                    problems.append(f"{title} ({name}): corvc lsp published {str(diagnostics)[:300]}, --check --json "
                                    f"gave {reports}")
            return problems

        # Two at a time: the emulated builds take a while for each.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            failures = [f for problems in pool.map(check, range(len(programs))) for f in problems]
    for f in failures:
        print("FAIL " + f)
    print(f"{len(programs)} programs with chains of up to {args.terms} terms, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
