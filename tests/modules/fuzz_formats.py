#!/usr/bin/env python3
"""Mutation runs of json.cvh's parser and writer, regex.cvh's compiler and
matcher, and mesh.cvh's OBJ reader.

    fuzz_formats.py --corvc CORVC --module MODULE --minutes M [--corpus DIR] [--seed N]
    fuzz_formats.py --corvc CORVC --module MODULE --replay DIR

Builds the module's harness program (harness/MODULE_harness.cv) for linux64
with CORVC (started through --emulator, such as qemu-i386, when given) and
runs it natively on one input at a time ("raw": the whole file is the input; for
regex the pattern, a NUL byte and the subject). The inputs are mutations of
the valid cases formats_check.py uses (bytes flipped, dropped, doubled,
spliced between cases, tokens of the format put in, pieces repeated many
times). An input fails when the program dies of a signal, runs past the time
limit, or needs more memory than a bound proportional to the input (the
address-space limit makes the runtime stop it with its out-of-memory error);
every other ending, the module's error results included, is fine.

A run keeps inputs that end in a way not seen before (a new first word or
error message of the harness's output) in the corpus folder, up to --keep of
them, and saves failing inputs there as fail-*.bin. --replay runs every file
of a folder once and fails on the first that fails: CI replays the kept
corpus so.
"""
import argparse
import glob
import hashlib
import os
import random
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import format_oracles as oracles  # noqa: E402

TIME_LIMIT = 10.0
BASE_MEMORY = 48 << 20      # the program, its runtime and the harness's own copies
MEMORY_PER_BYTE = 4096      # what the module may ask per byte of input, at most


TOKENS = {
    "json": [b"{", b"}", b"[", b"]", b",", b":", b'"', b"\\", b"\\u", b"\\ud83d", b"\\udc00", b"true", b"null",
             b"-", b"0", b"1e400", b"9223372036854775808", b".", b"e", b"\x00", b"\xff", b"\xc3", b" ", b"\t",
             b"[" * 600, b"{\"a\":" * 300],
    "regex": [b"(", b")", b"(?:", b"(?i)", b"[", b"]", b"^", b"$", b"*", b"+", b"?", b"{", b"}", b"{1000}",
              b"{2,5}", b"|", b"\\", b"\\b", b"\\d", b"\\u{10FFFF}", b"\\x4", b".", b"\x00", b"\xff", b"a",
              b"(" * 300, b"(a*)*", b"a{1000}"],
    "mesh": [b"v ", b"vt ", b"vn ", b"f ", b"/", b"//", b"-", b"#", b"\n", b"\r", b"\t", b" ", b"1e9999",
             b"99999999999999999999", b"-1", b"0", b".", b"e", b"f 1 2 3" + b" 1" * 200],
}


def seeds(module):
    cases, _ = oracles.MAKERS[module](random.Random(7))
    if module == "regex":
        return [c.replace(b"\n", b"\x00", 1) if b"\x00" not in c else c for c in cases]
    return cases


def mutate(rnd, data, pool, module):
    d = bytearray(data)
    for _ in range(rnd.choice([1, 1, 2, 3, 5, 8])):
        op = rnd.randrange(8)
        at = rnd.randint(0, len(d))
        if op == 0 and d:
            d[rnd.randrange(len(d))] ^= 1 << rnd.randrange(8)
        elif op == 1 and d:
            del d[at:at + rnd.randint(1, 8)]
        elif op == 2:
            d[at:at] = rnd.choice(TOKENS[module])
        elif op == 3 and d:
            a = rnd.randrange(len(d))
            piece = d[a:a + rnd.randint(1, 32)]
            d[at:at] = piece * rnd.choice([1, 2, 10, 100])
        elif op == 4:
            other = rnd.choice(pool)
            a = rnd.randint(0, len(other))
            d[at:] = other[a:]
        elif op == 5 and d:
            d[rnd.randrange(len(d))] = rnd.randrange(256)
        elif op == 6:
            d[at:at] = bytes([rnd.choice(b"0123456789")]) * rnd.randint(1, 40)
        else:
            d = d[:at]
    return bytes(d[:1 << 16])


def build(corvc, module, folder):
    exe = os.path.join(folder, module + "_harness")
    r = subprocess.run(corvc + [os.path.join(HERE, "harness", module + "_harness.cv"), "--target=linux64", "-o", exe],
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        print(r.stdout + r.stderr)
        return None
    return exe


def run_one(exe, path, size):
    """None when the input ended well, else what went wrong; and the output."""
    limit = BASE_MEMORY + MEMORY_PER_BYTE * size

    def limits():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    try:
        r = subprocess.run([exe, path, "raw"], capture_output=True, timeout=TIME_LIMIT, preexec_fn=limits)
    except subprocess.TimeoutExpired:
        return "a hang (no end within %g s)" % TIME_LIMIT, b""
    if r.returncode < 0:
        return "killed by signal %d" % -r.returncode, r.stdout
    if b"out of memory" in r.stderr:
        return "more memory than %d bytes" % limit, r.stdout
    if r.returncode != 0:
        return "status %d: %s" % (r.returncode, r.stderr[-300:].decode("latin-1")), r.stdout
    return None, r.stdout


def replay(exe, folder):
    files = sorted(glob.glob(os.path.join(folder, "*")))
    for path in files:
        why, _ = run_one(exe, path, os.path.getsize(path))
        if why:
            print(f"fuzz_formats: {path}: {why}")
            return 1
    print(f"fuzz_formats: {len(files)} kept inputs replayed, none failed")
    return 0 if files else 1


def shape(out):
    line = out.split(b"\n", 1)[0]
    return line[:90] if not line.startswith(b"ok") else line[:12]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--module", required=True, choices=["json", "regex", "mesh"])
    ap.add_argument("--minutes", type=float, default=1.0)
    ap.add_argument("--corpus", help="the folder to keep inputs in")
    ap.add_argument("--keep", type=int, default=30)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--replay", help="a folder of inputs to run once each")
    args = ap.parse_args()
    corvc = shlex.split(args.emulator) + [os.path.abspath(args.corvc)] if args.emulator \
        else [os.path.abspath(args.corvc)]
    work = tempfile.mkdtemp(prefix="fuzz-formats-")
    try:
        exe = build(corvc, args.module, work)
        if exe is None:
            print("fuzz_formats: the harness did not build")
            return 1
        if args.replay:
            return replay(exe, args.replay)
        rnd = random.Random(args.seed)
        pool = seeds(args.module)
        seen = set()
        kept = len(glob.glob(os.path.join(args.corpus, "*"))) if args.corpus else 0
        if args.corpus:
            os.makedirs(args.corpus, exist_ok=True)
        end = time.time() + args.minutes * 60
        tried = failed = 0
        path = os.path.join(work, "input.bin")
        while time.time() < end:
            data = mutate(rnd, rnd.choice(pool), pool, args.module)
            with open(path, "wb") as f:
                f.write(data)
            why, out = run_one(exe, path, len(data))
            tried += 1
            name = hashlib.sha1(data).hexdigest()[:12]
            if why:
                failed += 1
                print(f"fuzz_formats: {why}: input {data[:120]!r}")
                if args.corpus:
                    shutil.copy(path, os.path.join(args.corpus, f"fail-{name}.bin"))
                continue
            s = shape(out)
            if s not in seen:
                seen.add(s)
                if len(data) < 4096 and rnd.random() < 0.5:
                    pool.append(data)
                if args.corpus and kept < args.keep and len(data) <= 2048:
                    shutil.copy(path, os.path.join(args.corpus, name + ".bin"))
                    kept += 1
        print(f"fuzz_formats {args.module}: {tried} inputs tried in {args.minutes:g} minutes, {failed} failed, "
              f"{len(seen)} endings seen")
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
