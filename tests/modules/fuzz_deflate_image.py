#!/usr/bin/env python3
"""Mutation runs of the inflater, gunzip and the PNG and BMP decoders.

    fuzz_deflate_image.py --corvc CORVC --module inflate|gzip|png|bmp --minutes M [--keep DIR]
    fuzz_deflate_image.py --corvc CORVC --replay DIR...

Builds the shared harness (deflate_image_run.py) for linux64, mutates a seed
set of valid inputs (bit flips, bytes set to edge values, cuts, copies and
insertions of pieces, and for PNG the chunk checksums mended afterwards so
that mutations reach past them) and runs the harness on each input alone. An
input fails the run when the harness dies of a signal or a run-time error,
runs past its time, or needs more memory than 64 MiB plus 40,000 bytes per
input byte (an address-space limit in the child): a damaged input must come
back as the module's error result. Inputs that give a result not seen before
are kept in DIR (30 at most); failing ones are kept there too.

--replay runs every file of the given corpus folders (named by module: the
folder's name says inflate, gzip, png or bmp) once, with the same checks; it
is what CI runs. Exits 77 (skipped) when the harness cannot be run here.
"""
import argparse
import os
import random
import shlex
import struct
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deflate_image_run as harness  # noqa: E402

SKIP = 77
KIND = {"inflate": harness.INFLATE, "gzip": harness.GUNZIP, "png": harness.IMAGE, "bmp": harness.IMAGE}


def mem_bound(size):
    return 64 * 1024 * 1024 + 40000 * size


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_file(width, height, depth, ctype, rows, plte=None, trns=None, split=1):
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, ctype, 0, 0, 0))
    if plte is not None:
        out += png_chunk(b"PLTE", plte)
    if trns is not None:
        out += png_chunk(b"tRNS", trns)
    z = zlib.compress(rows, 9)
    step = max(1, len(z) // split)
    for i in range(0, len(z), step):
        out += png_chunk(b"IDAT", z[i:i + step])
    return out + png_chunk(b"IEND", b"")


def bmp_file(width, height, bpp, pixels, compression=0):
    row = (width * bpp // 8 + 3) // 4 * 4
    body = b"".join(pixels[y * width * bpp // 8:(y + 1) * width * bpp // 8].ljust(row, b"\0")
                    for y in range(abs(height)))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, compression, len(body), 2835, 2835, 0, 0)
    return header + info + body


def seeds(module, rnd):
    texts = [b"", b"a", b"hello hello hello hello", bytes(range(256)) * 2, b"abcd" * 300,
             bytes(rnd.getrandbits(8) for _ in range(200)), b"the quick brown fox " * 40]
    if module == "inflate":
        out = []
        for t in texts:
            for level, strategy in ((0, 0), (1, 0), (6, 0), (9, zlib.Z_FIXED), (6, zlib.Z_RLE), (6, zlib.Z_HUFFMAN_ONLY)):
                c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
                out.append(c.compress(t) + c.flush())
        return out
    if module == "gzip":
        import gzip
        return [gzip.compress(t, compresslevel=l, mtime=0) for t in texts for l in (0, 1, 9)]
    if module == "png":
        out = []
        for ctype, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8)), (4, (8, 16)), (6, (8, 16))):
            for depth in depths:
                ch = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
                w, h = rnd.randint(1, 9), rnd.randint(1, 6)
                rb = (w * ch * depth + 7) // 8
                rows = b"".join(bytes([rnd.randint(0, 4)]) + bytes(rnd.getrandbits(8) for _ in range(rb))
                                for _ in range(h))
                plte = bytes(rnd.getrandbits(8) for _ in range(3 * 6)) if ctype == 3 else None
                trns = bytes([0, 128, 255]) if ctype == 3 else None
                out.append(png_file(w, h, depth, ctype, rows, plte, trns, split=rnd.randint(1, 3)))
        return out
    out = []
    for bpp in (24, 32):
        for w, h in ((1, 1), (3, 2), (5, -3), (2, 4)):
            px = bytes(rnd.getrandbits(8) for _ in range(w * abs(h) * bpp // 8))
            out.append(bmp_file(w, h, bpp, px, 3 if bpp == 32 and w == 2 else 0))
    return out


EDGES = [0, 1, 2, 7, 8, 15, 16, 31, 127, 128, 254, 255]


def mutate(data, rnd, module, pool):
    b = bytearray(data)
    for _ in range(rnd.choice((1, 1, 2, 3, 6))):
        op = rnd.randrange(7)
        if op == 0 and b:
            i = rnd.randrange(len(b))
            b[i] ^= 1 << rnd.randrange(8)
        elif op == 1 and b:
            b[rnd.randrange(len(b))] = rnd.choice(EDGES)
        elif op == 2 and b:
            cut = rnd.randrange(len(b) + 1)
            b = b[:cut] if rnd.random() < 0.5 else b[:cut] + b[cut + rnd.randint(1, 16):]
        elif op == 3 and b:
            i = rnd.randrange(len(b))
            n = rnd.randint(1, 32)
            piece = b[i:i + n]
            j = rnd.randrange(len(b) + 1)
            b[j:j] = piece
        elif op == 4 and len(b) >= 4:
            i = rnd.randrange(len(b) - 3)
            b[i:i + 4] = struct.pack("<I", rnd.choice((0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x10000,
                                                       rnd.getrandbits(32))))
        elif op == 5:
            other = rnd.choice(pool)
            if other:
                i = rnd.randrange(len(other))
                j = rnd.randrange(len(b) + 1)
                b[j:j] = other[i:i + rnd.randint(1, 64)]
        elif b:
            i = rnd.randrange(len(b))
            b[i] = rnd.getrandbits(8)
    if module == "png" and rnd.random() < 0.7:
        b = mend_png(bytes(b))
    return bytes(b)


def mend_png(b):
    """The same chunks with their checksums made right, as far as they go."""
    out = bytearray(b[:8])
    at = 8
    while at + 12 <= len(b):
        n = struct.unpack(">I", b[at:at + 4])[0]
        if at + 12 + n > len(b):
            break
        out += b[at:at + 8 + n] + struct.pack(">I", zlib.crc32(b[at + 4:at + 8 + n]))
        at += 12 + n
    return bytes(out + b[at:])


def try_batch(exe, folder, module, datas):
    """Runs a batch of inputs in one process (their memory is given back
    between them, so the bound is the largest input's): the outlines of their
    results, or None when anything went wrong (then each is tried alone)."""
    cases = [(KIND[module], d) for d in datas]
    try:
        proc, blob = harness.run(exe, "linux64", folder, cases, timeout=10 + len(datas),
                                 mem_limit=mem_bound(max(len(d) for d in datas)))
        if proc.returncode != 0:
            return None
        return [(r[0], r[1], min(len(r[4]).bit_length(), 12)) for r in harness.parse_results(blob or b"", cases)]
    except Exception:
        return None


def try_one(exe, folder, module, data):
    """None when the input was handled, else what went wrong; with the
    result's outline."""
    try:
        proc, blob = harness.run(exe, "linux64", folder, [(KIND[module], data)], timeout=10,
                                 mem_limit=mem_bound(len(data)))
    except Exception as e:  # the time limit
        return f"no end within the time limit ({type(e).__name__})", None
    if proc.returncode != 0:
        return f"status {proc.returncode}: {proc.stderr.decode('latin-1')[-300:]}", None
    try:
        res = harness.parse_results(blob or b"", [(KIND[module], data)])[0]
    except ValueError as e:
        return f"a malformed result ({e})", None
    return None, (res[0], res[1], min(len(res[4]).bit_length(), 12))


def replay(exe, folder, dirs):
    problems, tried = [], 0
    for d in dirs:
        module = os.path.basename(os.path.normpath(d))
        if module not in KIND or not os.path.isdir(d):
            problems.append(f"{d}: not a folder named after a module")
            continue
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), "rb") as f:
                data = f.read()
            why, _ = try_one(exe, folder, module, data)
            tried += 1
            if why:
                problems.append(f"{module}/{name}: {why}")
    for p in problems:
        print(p)
    print(f"fuzz_deflate_image replay: {tried} inputs, {len(problems)} problems")
    return 1 if problems or tried == 0 else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--module", choices=sorted(KIND))
    ap.add_argument("--minutes", type=float, default=1.0)
    ap.add_argument("--keep", help="the folder that keeps interesting inputs")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--replay", nargs="*")
    args = ap.parse_args()
    corvc = shlex.split(args.emulator) + [os.path.abspath(args.corvc)] if args.emulator else [os.path.abspath(args.corvc)]
    folder = tempfile.mkdtemp(prefix="fuzz-deflate-image-")
    exe = harness.build(corvc, "linux64", folder)
    probe, _ = harness.run(exe, "linux64", folder, [], timeout=30)
    if probe is None or probe.returncode != 0:
        print("fuzz_deflate_image: the linux64 harness cannot run here; skipped")
        return SKIP
    if args.replay is not None:
        return replay(exe, folder, args.replay)
    if not args.module:
        ap.error("--module or --replay is needed")
    rnd = random.Random(args.seed if args.seed is not None else time.time_ns())
    pool = seeds(args.module, rnd)
    seen, kept, failures, tried = set(), 0, 0, 0
    keep = args.keep
    if keep:
        os.makedirs(keep, exist_ok=True)
        kept = len(os.listdir(keep))
    end = time.time() + args.minutes * 60

    def note(data, outline):
        nonlocal kept
        if outline in seen:
            return
        seen.add(outline)
        if len(pool) < 400:
            pool.append(data)
        if keep and kept < 30 and len(data) <= 4096:
            kept += 1
            with open(os.path.join(keep, f"{args.module}-{kept:03d}.bin"), "wb") as f:
                f.write(data)
    while time.time() < end:
        batch = [mutate(rnd.choice(pool), rnd, args.module, pool) for _ in range(32)]
        outlines = try_batch(exe, folder, args.module, batch)
        if outlines is None:
            outlines = []
            for data in batch:
                why, outline = try_one(exe, folder, args.module, data)
                outlines.append(outline)
                if why:
                    failures += 1
                    print(f"FAIL ({why}) on {data.hex()[:400]}", flush=True)
                    if keep:
                        with open(os.path.join(keep, f"fail-{failures:03d}.bin"), "wb") as f:
                            f.write(data)
        for data, outline in zip(batch, outlines):
            tried += 1
            if outline is not None:
                # The input's size class too, so that a refusal is kept for
                # short and for longer inputs.
                note(data, outline + (len(data).bit_length(),))
    print(f"fuzz_deflate_image {args.module}: {tried} inputs in {args.minutes} minutes, {len(seen)} distinct "
          f"results, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
