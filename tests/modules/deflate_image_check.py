#!/usr/bin/env python3
"""Checks deflate.cvh and image.cvh against Python's zlib and gzip and
pictures written here with zlib and struct.

    deflate_image_check.py --corvc CORVC [--emulator EMULATOR] --target TARGET

Builds the shared harness (deflate_image_run.py) with CORVC for TARGET
(linux64 or linux32; a 32-bit program runs under qemu-i386 where this kernel
cannot start it) and runs it once over every case:

- gzip of empty, one-byte, repetitive, random and mixed data, read back by
  Python's gzip (the empty file byte for byte, a run of one byte as matches
  of 258 at distance 1, input long enough for several blocks);
- gunzip of Python's gzip files at every level and with the raw strategies,
  the optional header fields, and damaged files with the message each must
  give: cut short, changed last byte, a size claim of 4 GiB in 18 bytes, a
  claim a thousand times the data, a dynamic block whose first code-length
  symbol is 16, a block of type 3;
- crc32 against zlib.crc32;
- PNG of every colour type and bit depth, with every filter, palettes with
  and without transparency, split image data, bytes after the end chunk,
  each pixel compared with a model here; and the PNGs that must be refused,
  among them a 150-byte file whose image data chunk claims 2 GiB and a
  16384 x 16384 16-bit RGBA header over a few bytes of data;
- BMP of 24 and 32 bits, bottom up and top down, every row padding, the
  all-zero alpha rule, and the BMPs that must be refused, among them
  headers claiming 2^31 - 1 pixels square.

On linux64 the program runs under a 512 MiB address-space limit, so that a
size field believed before it is checked shows as the program running out of
memory; and a second program unpacks 192 MiB of zeros under a 256 MiB limit,
which an output buffer grown by doubling (old and new buffer side by side)
cannot stay within. Exits 77 (skipped) when the target's programs cannot be run here.
"""
import argparse
import gzip
import os
import random
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deflate_image_run as harness  # noqa: E402
from fuzz_deflate_image import bmp_file, png_chunk  # noqa: E402

SKIP = 77
GZ_DAMAGED = "this gzip file's data is damaged"
GZ_CUT = "this gzip file is cut short"
GZ_NOT = "not a gzip file"
GZ_CRC = "this gzip file's contents don't match its checksum"


# ---- deflate ---------------------------------------------------------------------

def raw_gzip(raw, data, flags=0, extra=b""):
    return bytes([31, 139, 8, flags, 0, 0, 0, 0, 0, 3]) + extra + raw + struct.pack("<II", zlib.crc32(data),
                                                                                    len(data) & 0xFFFFFFFF)


def raw_deflate(data, level, strategy=0):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush()


GUNZIP_ZEROS = r'''
include "standard.cvh" as std
include "deflate.cvh" as deflate
var input = std.read_file("zeros.gz")
var b = deflate.gunzip(str_ptr(input), str_len(input))
print_bool(b.ok)
print_i64(b.size as i64)
print_str(b.error)
'''
ZEROS_SIZE = 192 << 20


def gunzip_in_little_memory(corvc, folder):
    """None, or what went wrong unpacking 192 MiB of zeros in 256 MiB."""
    with open(os.path.join(folder, "zeros.gz"), "wb") as f:
        f.write(gzip.compress(bytes(ZEROS_SIZE), compresslevel=9, mtime=0))
    with open(os.path.join(folder, "zeros.cv"), "w") as f:
        f.write(GUNZIP_ZEROS)
    built = subprocess.run(corvc + ["zeros.cv", "--target=linux64", "-o", "zeros"], cwd=folder, capture_output=True,
                           text=True, timeout=600)
    if built.returncode != 0:
        return f"the zeros program did not build: {built.stderr[-600:]}"
    run = subprocess.run(["sh", "-c", f"ulimit -v {256 * 1024} && exec ./zeros"], cwd=folder, capture_output=True,
                         text=True, timeout=600)
    if run.returncode != 0 or run.stdout != f"true\n{ZEROS_SIZE}\n\n":
        return f"192 MiB of zeros in 256 MiB: status {run.returncode}, {run.stdout!r}, {run.stderr[-400:]!r}"
    return None


def deflate_cases(rnd):
    """(kind, input, check) where check(result) gives None or a problem."""
    texts = [b"", b"x", b"ab", bytes([7]) * 5000, b"abc" * 7, bytes(range(256)),
             bytes(rnd.getrandbits(8) for _ in range(3000)),
             b"".join(rnd.choice([b"corvane ", b"deflate ", b"gzip ", b"\x00\xff", b"window "]) for _ in range(20000)),
             bytes(rnd.getrandbits(2) + 65 for _ in range(40000)),
             rnd.randbytes(70000) + b"tail" * 1000]
    texts += [rnd.randbytes(n) if n % 2 else bytes(rnd.choice(b"ab") for _ in range(n)) for n in range(1, 60, 7)]
    cases = []

    def gz_check(data):
        def check(res):
            ok, err, _, _, out, _ = res
            if not ok or err:
                return f"gzip failed: {err!r}"
            try:
                back = gzip.decompress(out)
            except Exception as e:
                return f"Python's gzip refused it: {e}"
            if back != data:
                return "Python's gzip read back other bytes"
            if out[:10] != bytes([31, 139, 8, 0, 0, 0, 0, 0, 0, 3]):
                return f"header {out[:10].hex()}"
            if len(data) == 0 and len(out) != 30:
                return f"{len(out)} bytes for empty input, not 30"
            return None
        return check

    for t in texts:
        cases.append((harness.GZIP, t, gz_check(t)))

    def run_check(data):
        # A run of one byte: a literal, then matches of 258 at distance 1.
        def check(res):
            problem = gz_check(data)(res)
            if problem:
                return problem
            tokens = deflate_tokens(res[4][10:-8])
            want = [("lit", 7)] + [(258, 1)] * ((len(data) - 1) // 258)
            rest = (len(data) - 1) % 258
            want += [(rest, 1)] if rest >= 3 else [("lit", 7)] * rest
            return None if tokens == want else f"tokens {tokens[:6]}..., expected {want[:6]}..."
        return check
    cases.append((harness.GZIP, bytes([7]) * 2581, run_check(bytes([7]) * 2581)))

    def gunzip_ok(data):
        def check(res):
            ok, err, _, _, out, _ = res
            if not ok or err or out != data:
                return f"got ok={ok} {err!r} and {len(out)} bytes, expected the {len(data)} bytes"
            return None
        return check

    def gunzip_fail(msg):
        def check(res):
            ok, err, _, _, out, _ = res
            if ok or err != msg or out:
                return f"got ok={ok} {err!r}, expected {msg!r}"
            return None
        return check

    for i, t in enumerate(texts):
        for level in range(10):
            if i > 6 and level not in (0, 1, 6, 9):
                continue
            cases.append((harness.GUNZIP, gzip.compress(t, compresslevel=level, mtime=0), gunzip_ok(t)))
        for strategy in (zlib.Z_FIXED, zlib.Z_RLE, zlib.Z_HUFFMAN_ONLY, zlib.Z_FILTERED):
            cases.append((harness.GUNZIP, raw_gzip(raw_deflate(t, 6, strategy), t), gunzip_ok(t)))
    # Header fields: FEXTRA, FNAME, FCOMMENT, FHCRC.
    t = texts[7]
    raw = raw_deflate(t, 9)
    cases.append((harness.GUNZIP, raw_gzip(raw, t, 8, b"name.txt\0"), gunzip_ok(t)))
    cases.append((harness.GUNZIP, raw_gzip(raw, t, 4 | 8 | 16 | 2, b"\x03\x00xyzn\0comment\0\x12\x34"), gunzip_ok(t)))
    cases.append((harness.GUNZIP, raw_gzip(raw, t, 16, b"just a comment\0"), gunzip_ok(t)))
    # Damaged files.
    good = gzip.compress(texts[6], mtime=0)
    stored = rnd.randbytes(600000)  # its claim below is within what it could hold, past the memory limit
    empty = gzip.compress(b"", mtime=0)
    zeros = bytes(2 << 20)

    def lying(data, claim):
        return gzip.compress(data, mtime=0)[:-4] + struct.pack("<I", claim)
    cases += [
        (harness.GUNZIP, b"", gunzip_fail(GZ_NOT)),
        (harness.GUNZIP, empty[:17], gunzip_fail(GZ_NOT)),
        (harness.GUNZIP, b"\x1f\x8b\x09" + empty[3:], gunzip_fail(GZ_NOT)),
        (harness.GUNZIP, empty, gunzip_ok(b"")),
        (harness.GUNZIP, raw_gzip(b"", b"", 8, b"unterminated name"), gunzip_fail(GZ_CUT)),
        (harness.GUNZIP, bytes([31, 139, 8, 4, 0, 0, 0, 0, 0, 3, 0xFF, 0xFF]) + bytes(10), gunzip_fail(GZ_CUT)),
        (harness.GUNZIP, good[:len(good) // 2], gunzip_fail(GZ_DAMAGED)),
        (harness.GUNZIP, good[:-1] + bytes([good[-1] ^ 1]), gunzip_fail(GZ_DAMAGED)),
        (harness.GUNZIP, good[:-8] + bytes([good[-8] ^ 1]) + good[-7:], gunzip_fail(GZ_CRC)),
        # 18 bytes asking for 4 GiB: refused without taking that memory.
        (harness.GUNZIP, bytes([31, 139, 8, 0, 0, 0, 0, 0, 0, 3]) + raw_deflate(b"", 6) + b"\0\0\0\0\xff\xff\xff\xff",
         gunzip_fail(GZ_DAMAGED)),
        # Stored data claiming 1000 times its size: damaged, and the output
        # grows only as far as the data goes.
        (harness.GUNZIP, good[:-4] + struct.pack("<I", len(texts[6]) * 1000), gunzip_fail(GZ_DAMAGED)),
        (harness.GUNZIP, raw_gzip(raw_deflate(stored, 0), stored)[:-4] + struct.pack("<I", 590000000),
         gunzip_fail(GZ_DAMAGED)),
        # Trailers that lie within what the data could stand for: a claim twice
        # the output of nearly incompressible data (taken whole at once), and
        # claims of twice and half the output of 2 MiB of zeros (the buffer
        # doubles, then jumps to the claim); each is damaged.
        (harness.GUNZIP, lying(texts[9], len(texts[9]) * 2), gunzip_fail(GZ_DAMAGED)),
        (harness.GUNZIP, lying(zeros, len(zeros) * 2), gunzip_fail(GZ_DAMAGED)),
        (harness.GUNZIP, lying(zeros, len(zeros) // 2), gunzip_fail(GZ_DAMAGED)),
        (harness.GUNZIP, gzip.compress(zeros, mtime=0), gunzip_ok(zeros)),
        # A dynamic block whose first code-length symbol is 16; a block of type 3.
        (harness.GUNZIP, raw_gzip(first_symbol_16(), b"x"), gunzip_fail(GZ_DAMAGED)),
        (harness.GUNZIP, raw_gzip(b"\x07\x00", b""), gunzip_fail(GZ_DAMAGED)),
    ]
    for s in [b"", b"123456789", texts[6], texts[9]]:
        want = zlib.crc32(s)
        cases.append((harness.CRC, s, lambda res, want=want: None if res[2] == want else f"crc {res[2]:08x}"))
    return cases


LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195,
            227, 258]
LEN_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073,
             4097, 6145, 8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0] + [k // 2 for k in range(2, 28)]


def deflate_tokens(raw):
    """The tokens of a DEFLATE stream of Huffman blocks: ("lit", byte) or
    (length, distance), read by a small decoder of its own."""
    pos = 0

    def bits(n):
        nonlocal pos
        v = 0
        for i in range(n):
            v |= ((raw[pos >> 3] >> (pos & 7)) & 1) << i
            pos += 1
        return v

    def table(lengths):
        codes, code, nxt = {}, 0, {}
        for b in range(1, 16):
            code = (code + sum(1 for x in lengths if x == b - 1 and b > 1)) << 1
            nxt[b] = code
        for sym, n in enumerate(lengths):
            if n:
                codes[(n, nxt[n])] = sym
                nxt[n] += 1
        return codes

    def sym(codes):
        code = 0
        for n in range(1, 16):
            code = (code << 1) | bits(1)
            if (n, code) in codes:
                return codes[(n, code)]
        raise ValueError("no such code")

    tokens, last = [], 0
    while not last:
        last, kind = bits(1), bits(2)
        if kind == 1:
            lc = table([8] * 144 + [9] * 112 + [7] * 24 + [8] * 8)
            dc = table([5] * 30)
        elif kind == 2:
            hlit, hdist, hclen = bits(5) + 257, bits(5) + 1, bits(4) + 4
            cl = [0] * 19
            for i in range(hclen):
                cl[[16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15][i]] = bits(3)
            clc, lens = table(cl), []
            while len(lens) < hlit + hdist:
                s = sym(clc)
                if s < 16:
                    lens.append(s)
                elif s == 16:
                    lens += [lens[-1]] * (3 + bits(2))
                else:
                    lens += [0] * (3 + bits(3) if s == 17 else 11 + bits(7))
            lc, dc = table(lens[:hlit]), table(lens[hlit:])
        else:
            raise ValueError(f"block type {kind}")
        while True:
            s = sym(lc)
            if s < 256:
                tokens.append(("lit", s))
            elif s == 256:
                break
            else:
                length = LEN_BASE[s - 257] + bits(LEN_EXTRA[s - 257])
                d = sym(dc)
                tokens.append((length, DIST_BASE[d] + bits(DIST_EXTRA[d])))
    return tokens


def first_symbol_16():
    """A final dynamic block whose code-length code has the symbols 0 and 16
    in one bit each, and whose first length is 16: a repeat of nothing."""
    bits = []

    def put(v, n):
        bits.extend((v >> i) & 1 for i in range(n))
    put(1, 1)  # final
    put(2, 2)  # dynamic
    put(0, 5)  # 257 literal/length codes
    put(0, 5)  # 1 distance code
    put(0, 4)  # four code-length lengths, for 16, 17, 18 and 0
    for length in (1, 0, 0, 1):
        put(length, 3)
    put(1, 1)  # code 1: symbol 16
    put(3, 2)
    bits += [0] * (-len(bits) % 8)
    return bytes(sum(bits[i + j] << j for j in range(8)) for i in range(0, len(bits), 8))


# ---- PNG ---------------------------------------------------------------------------

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(raw_rows, bpp, filters):
    """The filtered image data for the raw rows (without filter bytes)."""
    out, prev = b"", bytes(len(raw_rows[0]))
    for row, f in zip(raw_rows, filters):
        enc = bytearray()
        for x, v in enumerate(row):
            a = row[x - bpp] if x >= bpp else 0
            up = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            pred = {0: 0, 1: a, 2: up, 3: (a + up) // 2, 4: paeth(a, up, c)}.get(f, 0)
            enc.append((v - pred) & 255)
        out += bytes([f]) + enc
        prev = row
    return out


def png(width, height, depth, ctype, raw_rows, filters, plte=None, trns=None, split=1, interlace=0, after=b""):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, ctype, 0, 0, interlace)
    bpp = max(1, CHANNELS.get(ctype, 1) * depth // 8)
    z = zlib.compress(filter_rows(raw_rows, bpp, filters), rnd_level(width + height))
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"tEXt", b"note\0here")
    if plte is not None:
        out += png_chunk(b"PLTE", plte)
    if trns is not None:
        out += png_chunk(b"tRNS", trns)
    step = max(1, -(-len(z) // split))
    for i in range(0, len(z), step):
        out += png_chunk(b"IDAT", z[i:i + step])
    return out + png_chunk(b"IEND", b"") + after


def rnd_level(k):
    return k % 10


def png_model(width, height, depth, ctype, raw_rows, plte, trns):
    pal = [[0, 0, 0, 255] for _ in range(256)]
    if plte:
        for i in range(min(256, len(plte) // 3)):
            pal[i][:3] = plte[3 * i:3 * i + 3]
    if trns and ctype == 3:
        for i, a in enumerate(trns[:256]):
            pal[i][3] = a
    px = bytearray()
    ch = CHANNELS[ctype]
    for row in raw_rows:
        for x in range(width):
            if depth < 8:
                bit = x * depth
                v = (row[bit // 8] >> (8 - depth - bit % 8)) & ((1 << depth) - 1)
                px += bytes(pal[v]) if ctype == 3 else bytes([v * 255 // ((1 << depth) - 1)] * 3 + [255])
            else:
                step = depth // 8
                s = [row[(x * ch + k) * step] for k in range(ch)]
                px += bytes({0: s * 3 + [255], 2: s + [255], 3: pal[s[0]] if s else [], 4: [s[0]] * 3 + s[1:],
                             6: s}[ctype])
    return bytes(px)


def png_cases(rnd):
    cases = []

    def expect_image(width, height, pixels):
        def check(res):
            ok, err, w, h, out, extra = res
            if not ok or err:
                return f"refused: {err!r}"
            if (w, h) != (width, height) or out != pixels:
                first = next((i for i in range(min(len(out), len(pixels))) if out[i] != pixels[i]), None)
                return f"{w}x{h}, pixels differ (first at byte {first})"
            p0 = pixels[0:4]
            want0 = (p0[3] << 24) | (p0[0] << 16) | (p0[1] << 8) | p0[2]
            if extra != (want0, 0, 0):
                return f"pixel() gave {extra}, expected ({want0}, 0, 0)"
            return None
        return check

    for ctype, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (3, (1, 2, 4, 8)), (4, (8, 16)), (6, (8, 16))):
        for depth in depths:
            for width, height in ((1, 1), (3, 5), (17, 9), (33, 4), (130, 70)):
                rb = (width * CHANNELS[ctype] * depth + 7) // 8
                rows = [bytes(rnd.getrandbits(8) if rnd.random() < 0.7 else (x // 3) % 256 for x in range(rb))
                        for _ in range(height)]
                if depth < 8 and width % 8 and ctype == 0:
                    pass
                filters = [rnd.choice([0, 1, 2, 3, 4, 4, 9]) for _ in range(height)]
                plte = trns = None
                if ctype == 3:
                    n = rnd.choice([2, 5, 1 << depth, 256])
                    plte = bytes(rnd.getrandbits(8) for _ in range(3 * n))
                    trns = bytes(rnd.getrandbits(8) for _ in range(rnd.choice([0, 1, 3, 300])))
                    if rnd.random() < 0.3:
                        trns = None
                elif rnd.random() < 0.3:
                    trns = b"\0\0\0\0\0\0"
                split = rnd.choice([1, 1, 2, 5])
                data = png(width, height, depth, ctype, rows, filters, plte, trns, split, after=b"junk after the end")
                unfiltered = [bytes(r) for r in rows]
                # Filter types above 4 add nothing: their bytes are the raw bytes.
                pixels = png_model(width, height, depth, ctype, unfiltered, plte, trns)
                cases.append((harness.IMAGE, data, expect_image(width, height, pixels)))
    # Named edge cases: 2-bit gray 3 -> 255 and 1 -> 85; tRNS on RGB changes nothing.
    data = png(4, 1, 2, 0, [bytes([0b11010010])], [0])
    cases.append((harness.IMAGE, data, expect_image(4, 1, bytes([255] * 4 + [85] * 3 + [255] + [0, 0, 0, 255] +
                                                                 [170] * 3 + [255]))))

    def refuse(msg):
        def check(res):
            ok, err, _, _, out, extra = res
            if ok or err != msg or out or extra != (0, 0, 0):
                return f"got ok={ok} {err!r}, expected {msg!r}"
            return None
        return check

    one = [b"\x01\x02\x03\x04"]
    base = png(1, 1, 8, 6, one, [0])
    sig = b"\x89PNG\r\n\x1a\n"
    ihdr = png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0))
    idat = png_chunk(b"IDAT", zlib.compress(b"\0\1\2\3\4"))
    iend = png_chunk(b"IEND", b"")
    big_hdr = png_chunk(b"IHDR", struct.pack(">IIBBBBB", 16384, 16384, 16, 6, 0, 0, 0))
    claim = struct.pack(">I", 0x7FFFFFF0) + b"IDAT" + bytes(range(120))
    bad_crc = bytearray(base)
    bad_crc[40] ^= 1
    bad_zlib = sig + ihdr + png_chunk(b"IDAT", b"\x79" + zlib.compress(b"\0\1\2\3\4")[1:]) + iend
    short_data = sig + ihdr + png_chunk(b"IDAT", zlib.compress(b"\0\1\2\3")) + iend
    cut_stream = sig + ihdr + png_chunk(b"IDAT", zlib.compress(bytes(range(5)))[:-6]) + iend

    def hdr(w, h, depth, ctype, interlace=0):
        return png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, interlace))
    cases += [
        (harness.IMAGE, b"\x89PNG\r\n\x1a\x0a"[:4] + b"\r\n\x1a\x00" + ihdr + idat + iend,
         refuse("this isn't a PNG (its signature is wrong)")),
        (harness.IMAGE, b"GIF89a", refuse("not a PNG or BMP file")),
        (harness.IMAGE, b"", refuse("not a PNG or BMP file")),
        (harness.IMAGE, base[:-3], refuse("this PNG is cut short")),
        (harness.IMAGE, sig + ihdr + claim, refuse("this PNG is cut short")),
        (harness.IMAGE, bytes(bad_crc), refuse("this PNG is damaged (a chunk's checksum is wrong)")),
        (harness.IMAGE, sig + ihdr + ihdr + idat + iend, refuse("this PNG's image header is damaged")),
        (harness.IMAGE, sig + png_chunk(b"IHDR", bytes(12)) + idat + iend, refuse("this PNG's image header is damaged")),
        (harness.IMAGE, sig + idat + iend, refuse("this PNG has no image header")),
        (harness.IMAGE, sig + hdr(0, 1, 8, 6) + idat + iend, refuse("this PNG has no image header")),
        (harness.IMAGE, sig + ihdr + idat, refuse("this PNG is cut short (it has no end chunk)")),
        (harness.IMAGE, sig + hdr(0x80000000, 1, 8, 6) + idat + iend,
         refuse("this PNG is too big to load (more than 268 million pixels)")),
        (harness.IMAGE, sig + hdr(16385, 16384, 8, 6) + idat + iend,
         refuse("this PNG is too big to load (more than 268 million pixels)")),
        # 2^28 pixels of 16-bit RGBA: 2 GiB of rows over a few bytes of data.
        (harness.IMAGE, sig + big_hdr + idat + iend, refuse("this PNG's image data is damaged")),
        (harness.IMAGE, sig + hdr(1, 1, 3, 0) + idat + iend, refuse("this PNG's bit depth doesn't go with its color type")),
        (harness.IMAGE, sig + hdr(1, 1, 16, 3) + idat + iend, refuse("this PNG's bit depth doesn't go with its color type")),
        (harness.IMAGE, sig + hdr(1, 1, 4, 2) + idat + iend, refuse("this PNG's bit depth doesn't go with its color type")),
        (harness.IMAGE, sig + hdr(1, 1, 8, 6, 1) + idat + iend, refuse("interlaced PNGs aren't supported yet")),
        (harness.IMAGE, png(3, 3, 8, 2, [bytes(9)] * 3, [0] * 3, interlace=1), refuse("interlaced PNGs aren't supported yet")),
        (harness.IMAGE, sig + hdr(1, 1, 8, 5) + idat + iend, refuse("this PNG's color type is unknown")),
        (harness.IMAGE, bad_zlib, refuse("this PNG's image data is damaged")),
        (harness.IMAGE, short_data, refuse("this PNG's image data is damaged")),
        (harness.IMAGE, cut_stream, refuse("this PNG's image data is damaged")),
        (harness.IMAGE, sig + ihdr + png_chunk(b"IDAT", b"\x78") + iend, refuse("this PNG's image data is damaged")),
    ]
    return cases


# ---- BMP ---------------------------------------------------------------------------

def bmp_model(width, height, bpp, stored):
    px = bytearray()
    rows = range(abs(height) - 1, -1, -1) if height > 0 else range(abs(height))
    bytes_pp = bpp // 8
    any_alpha = bpp == 32 and any(stored[i * 4 + 3] for i in range(len(stored) // 4))
    for r in rows:
        for x in range(width):
            p = (r * width + x) * bytes_pp
            a = (stored[p + 3] if any_alpha else 255) if bpp == 32 else 255
            px += bytes([stored[p + 2], stored[p + 1], stored[p], a])
    return bytes(px)


def bmp_cases(rnd):
    cases = []

    def expect(width, height, pixels):
        def check(res):
            ok, err, w, h, out, extra = res
            if not ok or err or (w, h) != (width, height) or out != pixels:
                return f"got ok={ok} {err!r} {w}x{h}, pixels {'equal' if out == pixels else 'differ'}"
            p0 = pixels[0:4]
            if extra != ((p0[3] << 24) | (p0[0] << 16) | (p0[1] << 8) | p0[2], 0, 0):
                return f"pixel() gave {extra}"
            return None
        return check

    for bpp in (24, 32):
        for width in (1, 2, 3, 4, 5, 9):
            for height in (1, 3, -2, -5):
                stored = bytes(rnd.getrandbits(8) for _ in range(width * abs(height) * bpp // 8))
                if bpp == 32 and width == 3:
                    stored = bytes(0 if i % 4 == 3 else v for i, v in enumerate(stored))
                comp = 3 if bpp == 32 and width == 2 else 0
                cases.append((harness.IMAGE, bmp_file(width, height, bpp, stored, comp),
                              expect(width, abs(height), bmp_model(width, height, bpp, stored))))

    def refuse(msg):
        def check(res):
            ok, err, _, _, out, _ = res
            return None if not ok and err == msg and not out else f"got ok={ok} {err!r}, expected {msg!r}"
        return check

    good = bmp_file(3, 2, 24, bytes(18))

    def with_field(b, at, fmt, v):
        b = bytearray(b)
        struct.pack_into(fmt, b, at, v)
        return bytes(b)
    cases += [
        (harness.IMAGE, good[:53], refuse("this BMP is cut short")),
        (harness.IMAGE, good[:-1], refuse("this BMP is cut short")),
        (harness.IMAGE, with_field(good, 10, "<I", 0xFFFFFFFF), refuse("this BMP is cut short")),
        (harness.IMAGE, with_field(with_field(good, 18, "<i", 0x7FFFFFFF), 22, "<i", 0x7FFFFFFF),
         refuse("this BMP is cut short")),
        (harness.IMAGE, with_field(with_field(good, 18, "<i", 0x7FFFFFFF), 22, "<i", -0x7FFFFFFF),
         refuse("this BMP is cut short")),
        (harness.IMAGE, with_field(good, 18, "<i", 0), refuse("this BMP has no pixels")),
        (harness.IMAGE, with_field(good, 18, "<i", -3), refuse("this BMP has no pixels")),
        (harness.IMAGE, with_field(good, 22, "<i", 0), refuse("this BMP has no pixels")),
        (harness.IMAGE, with_field(good, 28, "<H", 16), refuse("only 24- and 32-bit BMPs are supported")),
        (harness.IMAGE, with_field(good, 28, "<H", 8), refuse("only 24- and 32-bit BMPs are supported")),
        (harness.IMAGE, with_field(good, 30, "<I", 1), refuse("compressed BMPs aren't supported")),
        (harness.IMAGE, with_field(good, 30, "<I", 3), refuse("compressed BMPs aren't supported")),
    ]
    return cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--target", required=True, choices=["linux64", "linux32"])
    ap.add_argument("--keep", help="a folder to keep the program and its data in")
    args = ap.parse_args()
    corvc_path = os.path.abspath(args.corvc)
    corvc = shlex.split(args.emulator) + [corvc_path] if args.emulator else [corvc_path]
    rnd = random.Random(20261215)
    cases = deflate_cases(rnd) + png_cases(rnd) + bmp_cases(rnd)
    folder = args.keep or tempfile.mkdtemp(prefix="deflate-image-check-")
    os.makedirs(folder, exist_ok=True)
    exe = harness.build(corvc, args.target, folder)
    problems = []
    # Both modules define the inflater under the same names: without
    # prefixes they clash, in one message that names the remedy (the harness
    # includes them under two).
    with open(os.path.join(folder, "both.cv"), "w") as f:
        f.write('include "deflate.cvh"\ninclude "image.cvh"\n')
    both = subprocess.run(corvc + ["--check", "both.cv"], cwd=folder, capture_output=True, text=True, timeout=300)
    if both.returncode != 1 or both.stderr.count("error") != 2 or \
            "deflate.cvh and image.cvh both define" not in both.stderr or \
            '`include "image.cvh" as image`' not in both.stderr:
        problems.append(f"deflate.cvh and image.cvh without prefixes: status {both.returncode}, {both.stderr[:300]!r}")
    if args.target == "linux64":
        problem = gunzip_in_little_memory(corvc, folder)
        if problem:
            problems.append(problem)
    limit = 512 * 1024 * 1024 if args.target == "linux64" else None
    proc, blob = harness.run(exe, args.target, folder, [(k, d) for k, d, _ in cases], timeout=600, mem_limit=limit)
    if proc is None:
        print("deflate_image_check: this machine cannot run 32-bit programs; skipped")
        return SKIP
    if proc.returncode != 0:
        problems.append(f"the program ended with status {proc.returncode}: {proc.stderr.decode('latin-1')[-800:]}")
    else:
        try:
            results = harness.parse_results(blob or b"", [(k, d) for k, d, _ in cases])
        except ValueError as e:
            results = []
            problems.append(str(e))
        for i, ((kind, data, check), res) in enumerate(zip(cases, results)):
            why = check(res)
            if why:
                problems.append(f"case {i} (kind {kind}, {len(data)} bytes, {data[:24].hex()}): {why}")
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    for p in problems[:12]:
        print(p)
    print(f"deflate_image_check {args.target}: {len(cases)} cases, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
