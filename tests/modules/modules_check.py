#!/usr/bin/env python3
"""Checks standard.cvh, encoding.cvh, hash.cvh and random.cvh against Python.

    modules_check.py --corvc CORVC [--emulator EMULATOR] --target TARGET

Writes one Corvane program that includes the four modules and holds every
case, builds it with CORVC (started through EMULATOR, such as qemu-i386, when
given) for TARGET (linux64, linux32 or windows64), runs it (a 32-bit program
under qemu-i386 where this kernel cannot start it, a Windows one under wine in
a prefix of its own) and compares what it prints, line by line, with what
Python says:

- hashes and encodings of random bytes of every length from 0 to 1024 and of
  2 MiB (in uneven pieces for the update functions) against hashlib, hmac,
  base64, binascii and zlib, the decoders reading the encodings back, and a
  table of decoder inputs that must fail and leave the Text as it was;
- the Rng generator against a model of xoshiro256** and SplitMix64 (the same
  seeds give the same streams, ranges and rejection included);
- sort and sort_by against sorted() on arrays the generator fills;
- checked_add, checked_sub and checked_mul over the edge values of eight
  integer types against exact integer arithmetic, parse_int, str_parse_i32
  and str_parse_i64 over a table of texts, and parse_f64 against float()
  on long decimals, exact halfway points and subnormals.

Exits 77 (skipped) when the target's programs cannot be run here.
"""
import argparse
import base64
import binascii
import hashlib
import hmac
import math
import os
import random
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from decimal import Decimal, getcontext

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "math"))
import sample_run  # noqa: E402  (starts a linux32 program under qemu-i386 where the kernel cannot)

M64 = (1 << 64) - 1
SKIP = 77


# ---- the generator's model ---------------------------------------------------

class Rng:
    def __init__(self, seed=None):
        self.s = [0, 0, 0, 0]
        if seed is not None:
            self.seed(seed)

    def seed(self, seed):
        x = seed & M64
        out = []
        for _ in range(4):
            x = (x + 0x9E3779B97F4A7C15) & M64
            z = x
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
            out.append(z ^ (z >> 31))
        self.s = out

    def next(self):
        if self.s == [0, 0, 0, 0]:
            self.seed(0)
        s0, s1, s2, s3 = self.s
        rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & M64
        result = (rotl((s1 * 5) & M64, 7) * 9) & M64
        t = (s1 << 17) & M64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = rotl(s3, 45)
        self.s = [s0, s1, s2, s3]
        return result

    def below(self, n):
        limit = M64 - ((M64 % n + 1) % n)
        x = self.next()
        while x > limit:
            x = self.next()
        return x % n

    def range(self, lo, hi):
        span = (hi - lo) & M64
        if span == M64:
            return signed64(self.next())
        return signed64(lo + self.below(span + 1))

    def f64(self):
        return (self.next() >> 11) * 2.0 ** -53


def signed64(v):
    v &= M64
    return v - (1 << 64) if v >> 63 else v


def f64_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def bits_f64(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def cv_str(s):
    """A Corvane string literal of the ASCII text s."""
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


# ---- the program and what it must print ------------------------------------

PRELUDE = r'''
include "standard.cvh" as std
include "hash.cvh"
include "text.cvh"
include "random.cvh"

fn hex_text(t: *Text): new str
  if t.len == 0 then
    return hex_of(0 as *u8, 0)
  end
  return hex_of(t.p, t.len)
endfn

fn digest_hex(d: *[32]u8): new str
  return hex_of(&d[0][0], 32)
endfn

fn same_bytes(t: *Text, p: *u8, n: u64): bool
  if t.len != n then
    return false
  end
  var i: u64 = 0
  while i < n do
    if t.p[i] != p[i] then
      return false
    end
    i = i + 1
  end
  return true
endfn

fn add_word(t: *Text, s: str)
  text_add_byte(t, ' ')
  text_add(t, s)
endfn

fn add_num<T>(t: *Text, v: T)
  text_add_byte(t, ' ')
  text_add_int(t, v)
endfn

fn decoded(tag: str, text: str, which: i32)
  var t: Text
  text_add(&t, "pre")
  var ok = false
  if which == 0 then
    ok = base64_decode(text, &t)
  elseif which == 1 then
    ok = base64url_decode(text, &t)
  else
    ok = hex_decode(text, &t)
  end
  var line: Text
  text_add(&line, tag)
  text_add_byte(&line, ' ')
  text_add_bool(&line, ok)
  add_word(&line, hex_text(&t))
  print_str(text_view(&line))
endfn

fn f64_line(tag: str, s: str)
  var x: f64 = 1.25
  var ok = std.parse_f64(s, &x)
  var line: Text
  text_add(&line, tag)
  text_add_byte(&line, ' ')
  text_add_bool(&line, ok)
  add_num(&line, (&x as *u64)[0])
  print_str(text_view(&line))
endfn

var data = std.read_file("data.bin")
var p = str_ptr(data)
'''

HASHES = r'''
var off: u64 = 0
var n: u64 = 0
while n <= 1024 do
  var q = &p[off]
  var line: Text
  var d: [32]u8
  text_add(&line, "h")
  add_num(&line, n)
  sha256(q, n, &d)
  add_word(&line, digest_hex(&d))
  hmac_sha256(&p[KEYS], n % 131, q, n, &d)
  add_word(&line, digest_hex(&d))
  add_num(&line, crc32(q, n))
  add_num(&line, adler32(q, n))
  add_num(&line, fnv1a64(q, n))
  var b64 = base64_encode(q, n)
  var url = base64url_encode(q, n)
  var hx = hex_of(q, n)
  add_word(&line, b64)
  add_word(&line, url)
  add_word(&line, hx)
  var back: Text
  text_add_bool(&line, base64_decode(b64, &back) && same_bytes(&back, q, n))
  text_clear(&back)
  text_add_bool(&line, base64url_decode(url, &back) && same_bytes(&back, q, n))
  text_clear(&back)
  text_add_bool(&line, hex_decode(hx, &back) && same_bytes(&back, q, n))
  print_str(text_view(&line))
  text_free(&back)
  text_free(&line)
  str_free(b64)
  str_free(url)
  str_free(hx)
  off = off + n
  n = n + 1
end

// The large tail in uneven pieces through the update functions.
var big = &p[off]
var size = str_len(data) - off
var s: Sha256
var d: [32]u8
sha256_start(&s)
var crc: u32 = 0
var adler: u32 = 1
var at: u64 = 0
var piece: u64 = 1
while at < size do
  var k = piece
  if k > size - at then
    k = size - at
  end
  sha256_add(&s, &big[at], k)
  crc = crc32_update(crc, &big[at], k)
  adler = adler32_update(adler, &big[at], k)
  at = at + k
  piece = piece * 3 + 7
end
sha256_finish(&s, &d)
var line: Text
text_add(&line, "big")
add_word(&line, digest_hex(&d))
add_num(&line, crc)
add_num(&line, adler)
add_num(&line, fnv1a64(big, size))
var b64 = base64_encode(big, size)
add_word(&line, sha256_hex(b64))
var back: Text
text_add_bool(&line, base64_decode(b64, &back) && same_bytes(&back, big, size))
print_str(text_view(&line))
print_str(sha256_hex(""))
print_i64(crc32_str("") as i64)
print_i64(fnv1a64_str("") as i64)
print_str(base64_encode_str(""))
'''


def hash_lines(data, keys):
    want = []
    off = 0
    for n in range(1025):
        q = data[off:off + n]
        key = data[keys:keys + n % 131]
        rt = "truetruetrue"
        want.append(" ".join([
            "h", str(n), hashlib.sha256(q).hexdigest(), hmac.new(key, q, hashlib.sha256).hexdigest(),
            str(zlib.crc32(q)), str(zlib.adler32(q)), str(fnv1a64(q)), base64.b64encode(q).decode(),
            base64.urlsafe_b64encode(q).decode().rstrip("="), binascii.hexlify(q).decode()]) + rt)
        off += n
    tail = data[off:]
    want.append(" ".join([
        "big", hashlib.sha256(tail).hexdigest(), str(zlib.crc32(tail)), str(zlib.adler32(tail)), str(fnv1a64(tail)),
        hashlib.sha256(base64.b64encode(tail)).hexdigest()]) + "true")
    want += [hashlib.sha256(b"").hexdigest(), "0", str(signed64(14695981039346656037)), ""]
    return want


def fnv1a64(b):
    h = 14695981039346656037
    for c in b:
        h = ((h ^ c) * 1099511628211) & M64
    return h


# Decoder inputs: (text, 0 Base64 / 1 Base64url / 2 hex, the bytes or None
# when the text must be refused).
def decoder_cases():
    wrapped = base64.encodebytes(bytes(range(200))).decode()  # lines of 76
    return [
        ("", 0, b""), ("Zg==", 0, b"f"), ("Zm8=", 0, b"fo"), ("Zm9v", 0, b"foo"), ("Zg", 0, b"f"), ("Zm8", 0, b"fo"),
        ("Zg=", 0, None), (" Z g = = \r\n", 0, b"f"), (wrapped, 0, bytes(range(200))),
        ("Z", 0, None), ("Zm9vY", 0, None), ("Zg===", 0, None), ("Zg==Zg==", 0, None), ("Zm8=a", 0, None),
        ("Z===", 0, None), ("=", 0, None), ("Zm9v-_", 0, None), ("Zm9v*", 0, None), ("Zh==", 0, b"f"),
        ("-_-_", 1, b"\xfb\xff\xbf"), ("-_8", 1, b"\xfb\xff"), ("+/+/", 1, None), ("-_8=", 1, b"\xfb\xff"),
        ("-_==a", 1, None), ("+/+/", 0, b"\xfb\xff\xbf"),
        ("", 2, b""), ("00ff7F", 2, b"\x00\xff\x7f"), ("00 ff\n7f\t", 2, b"\x00\xff\x7f"), (" 0a", 2, b"\x0a"),
        ("0 a", 2, None), ("abc", 2, None), ("0g", 2, None), ("a", 2, None),
    ]


def decoder_program(cases):
    out = []
    for i, (text, which, _) in enumerate(cases):
        lit = '"' + "".join(c if c.isalnum() or c in "+/=-_*" else "\\x%02x" % ord(c) for c in text) + '"'
        out.append(f"decoded(\"dec{i}\", {lit}, {which})")
    return "\n".join(out) + "\n"


def decoder_lines(cases):
    want = []
    for i, (_, _, result) in enumerate(cases):
        body = b"pre" + (result or b"")
        want.append(f"dec{i} {'true' if result is not None else 'false'} {body.hex()}")
    return want


# ---- the generator -----------------------------------------------------------

RNG_SEEDS = [0, 1, 42, 2 ** 64 - 1, 0x123456789ABCDEF0]
BELOW = [1, 2, 3, 10, 1000003, 2 ** 32, 2 ** 63 + 1, 3 * 2 ** 62, 2 ** 64 - 1]
RANGES = [(5, 5), (-3, 3), (-2 ** 63, 2 ** 63 - 1), (-2 ** 63, 0), (0, 2 ** 63 - 1), (-1, 2 ** 62)]


def rng_program():
    lines = ["var zero: Rng", "var zl: Text", "text_add(&zl, \"zero\")",
             "var zi = 0", "while zi < 4 do", "  add_num(&zl, rng_next(&zero))", "  zi = zi + 1", "end",
             "print_str(text_view(&zl))"]
    for seed in RNG_SEEDS:
        lines += ["if true then", "  var r: Rng", f"  rng_seed(&r, {seed})", "  var t: Text",
                  f"  text_add(&t, \"seed {seed}\")", "  var i = 0", "  while i < 8 do",
                  "    add_num(&t, rng_next(&r))", "    i = i + 1", "  end"]
        for n in BELOW:
            lines += ["  i = 0", "  while i < 6 do", f"    add_num(&t, rng_below(&r, {n}))", "    i = i + 1", "  end"]
        for lo, hi in RANGES:
            lo_text = f"{lo}" if lo != -2 ** 63 else "-9223372036854775807 - 1"
            lines += ["  i = 0", "  while i < 4 do", f"    add_num(&t, rng_range(&r, {lo_text}, {hi}))", "    i = i + 1",
                      "  end"]
        lines += ["  i = 0", "  while i < 6 do", "    var x = rng_f64(&r)", "    add_num(&t, (&x as *u64)[0])",
                  "    i = i + 1", "  end",
                  "  var fr = rng_f64_range(&r, -2.5, 4.0)", "  add_num(&t, (&fr as *u64)[0])",
                  "  text_add_byte(&t, ' ')", "  text_add_bool(&t, rng_bool(&r))",
                  "  text_add_byte(&t, ' ')", "  text_add_bool(&t, rng_chance(&r, 0.0))",
                  "  text_add_byte(&t, ' ')", "  text_add_bool(&t, rng_chance(&r, 1.0))",
                  "  var xs = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]",
                  "  rng_shuffle(&r, xs)", "  for v in xs do", "    add_num(&t, v)", "  end",
                  "  add_num(&t, rng_pick(&r, xs))",
                  "  print_str(text_view(&t))",
                  "  var nt: Text", "  text_add(&nt, \"normal\")", "  i = 0", "  while i < 5 do",
                  "    add_word(&nt, str_from_f64(rng_normal(&r)))", "    i = i + 1", "  end",
                  "  add_num(&nt, rng_next(&r))", "  print_str(text_view(&nt))", "end"]
    return "\n".join(lines) + "\n"


def rng_lines():
    z = Rng()
    want = ["zero " + " ".join(str(z.next()) for _ in range(4))]
    normals = []
    for seed in RNG_SEEDS:
        r = Rng(seed)
        w = [f"seed {seed}"] + [str(r.next()) for _ in range(8)]
        for n in BELOW:
            w += [str(r.below(n)) for _ in range(6)]
        for lo, hi in RANGES:
            w += [str(r.range(lo, hi)) for _ in range(4)]
        w += [str(f64_bits(r.f64())) for _ in range(6)]
        w.append(str(f64_bits(-2.5 + (4.0 - -2.5) * r.f64())))
        w.append("true" if r.next() >> 63 else "false")
        r.f64()
        w.append("false")
        r.f64()
        w.append("true")
        xs = list(range(13))
        i = len(xs)
        while i > 1:
            j = r.below(i)
            i -= 1
            xs[i], xs[j] = xs[j], xs[i]
        w += [str(v) for v in xs]
        w.append(str(xs[r.below(13)]))
        want.append(" ".join(w))
        ns = []
        for _ in range(5):
            while True:
                u = 2.0 * r.f64() - 1.0
                v = 2.0 * r.f64() - 1.0
                s = u * u + v * v
                if 0.0 < s < 1.0:
                    break
            ns.append(u * math.sqrt(-2.0 * math.log(s) / s))
        want.append(("normal", ns, str(r.next())))
        normals.append(ns)
    return want


# ---- sorting -------------------------------------------------------------------

SORTS = [(n, 10) for n in range(0, 41)] + [(n, 2 ** 40) for n in (17, 18, 19, 100, 1000, 4000)] + \
        [(3000, 3), (5000, 1000000)]


def sort_program():
    lines = ["var sr: Rng", "rng_seed(&sr, 7)"]
    lines += ["fn words_less(a: str, b: str): bool", "  return std.str_less(a, b)", "endfn"]
    for i, (n, span) in enumerate(SORTS):
        lines += ["if true then", f"  var xs = alloc({n} * 8 + 8) as *i64", "  var i = 0",
                  f"  while i < {n} do", f"    xs[i] = rng_range(&sr, 0 - {span}, {span})", "    i = i + 1", "  end",
                  f"  var s = xs[0 until {n}]"]
        if i % 3 == 2:
            lines += ["  std.reverse(s)"]
        lines += ["  std.sort(s)", "  var t: Text", f"  text_add(&t, \"sort{i}\")",
                  "  text_add_byte(&t, ' ')", "  text_add_bool(&t, std.is_sorted(s))",
                  "  for v in s do", "    add_num(&t, v)", "  end", "  print_str(text_view(&t))", "end"]
    # Words: sort_by with the byte order, duplicates and prefixes among them.
    lines += ["if true then", "  var ws: [600]str", "  var i = 0", "  while i < 600 do", "    var w: Text",
              "    var k = rng_range(&sr, 0, 4)", "    while k > 0 do",
              "      text_add_byte(&w, (rng_range(&sr, 0, 3) * 60 + 40) as u8)", "      k = k - 1", "    end",
              "    ws[i] = text_take(&w)", "    i = i + 1", "  end", "  std.sort_by(ws, words_less)",
              "  var t: Text", "  text_add(&t, \"words\")", "  for w in ws do", "    text_add_byte(&t, ' ')",
              "    var h = hex_of(str_ptr(w), str_len(w))", "    text_add(&t, h)", "    text_add(&t, \".\")",
              "  end", "  print_str(text_view(&t))", "end"]
    return "\n".join(lines) + "\n"


def sort_lines(r):
    want = []
    for i, (n, span) in enumerate(SORTS):
        xs = [r.range(-span, span) for _ in range(n)]
        want.append(" ".join([f"sort{i}", "true"] + [str(v) for v in sorted(xs)]))
    ws = []
    for _ in range(600):
        k = r.range(0, 4)
        ws.append(bytes(r.range(0, 3) * 60 + 40 for _ in range(k)))
    want.append(" ".join(["words"] + [w.hex() + "." for w in sorted(ws)]))
    return want


# ---- checked arithmetic and parsing --------------------------------------------

TYPES = {"i8": (True, 8), "u8": (False, 8), "i16": (True, 16), "u16": (False, 16), "i32": (True, 32),
         "u32": (False, 32), "i64": (True, 64), "u64": (False, 64)}


def edge_values(signed, bits):
    if signed:
        lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
        vals = {lo, lo + 1, lo // 2, -3, -2, -1, 0, 1, 2, 3, hi // 2, hi // 2 + 1, hi - 1, hi, int(math.isqrt(hi)),
                -int(math.isqrt(hi)) - 1, int(math.isqrt(hi)) + 1}
    else:
        hi = (1 << bits) - 1
        vals = {0, 1, 2, 3, hi // 2, hi // 2 + 1, hi - 1, hi, int(math.isqrt(hi)), int(math.isqrt(hi)) + 1}
    return sorted(vals)


def lit(v, t):
    if t == "i64" and v == -2 ** 63:
        return "-9223372036854775807 - 1"
    return str(v)


def checked_program():
    lines = []
    for t, (signed, bits) in TYPES.items():
        vals = edge_values(signed, bits)
        lines += ["if true then", f"  var e: [{len(vals)}]{t}"]
        lines += [f"  e[{i}] = {lit(v, t)}" for i, v in enumerate(vals)]
        lines += ["  var line: Text", f"  text_add(&line, \"checked {t}\")", "  for a in e do", "    for b in e do",
                  f"      var r: {t} = 7", "      for op in [0, 1, 2] do", "        var ok = false",
                  "        if op == 0 then", "          ok = std.checked_add(a, b, &r)",
                  "        elseif op == 1 then", "          ok = std.checked_sub(a, b, &r)",
                  "        else", "          ok = std.checked_mul(a, b, &r)", "        end",
                  "        if ok then", "          add_num(&line, r)", "        else",
                  "          text_add(&line, \" x\")", "        end", "        r = 7",
                  "      end", "    end", "  end", "  print_str(text_view(&line))", "end"]
    return "\n".join(lines) + "\n"


def checked_lines():
    want = []
    for t, (signed, bits) in TYPES.items():
        lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
        w = [f"checked {t}"]
        vals = edge_values(signed, bits)
        for a in vals:
            for b in vals:
                for r in (a + b, a - b, a * b):
                    w.append(str(r) if lo <= r <= hi else "x")
        want.append(" ".join(w))
    return want


INT_TEXTS = ["0", "-0", "+7", "255", "256", "-1", "-128", "-129", "127", "128", "0xff", "0XFF", "0x", "0x1", "0b",
             "0b101", "0B11", "0b2", " 1", "1 ", "", "+", "-", "12a", "0x7fffffffffffffff", "0x8000000000000000",
             "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
             "18446744073709551615", "18446744073709551616", "2147483647", "2147483648", "-2147483648",
             "-2147483649", "4294967295", "4294967296", "00012", "0x0000ff", "-0x80", "-0b10000000", "+-1", "1_000"]
PARSE_TYPES = ["i8", "u8", "i32", "u32", "i64", "u64"]


def parse_int_model(s, signed, bits):
    i, neg = 0, False
    if s[:1] in ("+", "-"):
        neg, i = s[0] == "-", 1
    if neg and not signed:
        return None
    base = 10
    if i + 2 < len(s) and s[i] == "0" and s[i + 1] in "xXbB":
        base = 16 if s[i + 1] in "xX" else 2
        i += 2
    digits = s[i:]
    if not digits or any(c not in "0123456789abcdefABCDEF"[:base + (6 if base == 16 else 0)] for c in digits):
        return None
    v = int(digits, base) * (-1 if neg else 1)
    lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    return v if lo <= v <= hi else None


def str_parse_model(s, bits):
    neg = s.startswith("-")
    digits = ""
    for c in s[1 if neg else 0:]:
        if not c.isdigit():
            break
        digits += c
    v = int(digits or "0") * (-1 if neg else 1)
    return max(-(1 << (bits - 1)), min((1 << (bits - 1)) - 1, v))


def parse_program():
    lines = []
    texts = INT_TEXTS + ["99999999999", "-99999999999", "12abc", "abc", "-", "-00042x",
                         "99999999999999999999999999", "-99999999999999999999999"]
    for t in PARSE_TYPES:
        lines += ["if true then", "  var line: Text", f"  text_add(&line, \"parse {t}\")", f"  var v: {t} = 5"]
        for s in INT_TEXTS:
            lines += [f"  if std.parse_int({cv_str(s)}, &v) then", "    add_num(&line, v)", "  else",
                      "    add_num(&line, v)", "    text_add(&line, \"x\")", "  end", "  v = 5"]
        lines += ["  print_str(text_view(&line))", "end"]
    lines += ["if true then", "  var line: Text", "  text_add(&line, \"str_parse\")"]
    for s in texts:
        lines += [f"  add_num(&line, std.str_parse_i32({cv_str(s)}))", f"  add_num(&line, std.str_parse_i64({cv_str(s)}))"]
    lines += ["  add_word(&line, std.str_from_int(-2147483647 as i32 - 1))",
              "  add_word(&line, std.str_from_int(-9223372036854775807 - 1))",
              "  add_word(&line, std.str_from_int(18446744073709551615 as u64))",
              "  var m8: i8 = -128", "  add_word(&line, std.str_from_int(m8))",
              "  print_str(text_view(&line))", "end"]
    return "\n".join(lines) + "\n", texts


def parse_lines(texts):
    want = []
    for t in PARSE_TYPES:
        signed, bits = TYPES[t]
        w = [f"parse {t}"]
        for s in INT_TEXTS:
            v = parse_int_model(s, signed, bits)
            w.append(str(v) if v is not None else "5x")
        want.append(" ".join(w))
    w = ["str_parse"]
    for s in texts:
        w += [str(str_parse_model(s, 32)), str(str_parse_model(s, 64))]
    w += ["-2147483648", "-9223372036854775808", "18446744073709551615", "-128"]
    want.append(" ".join(w))
    return want


def float_texts(rnd):
    """Texts with their f64 (None: parse_f64 must refuse them)."""
    getcontext().prec = 2000
    cases = [("0.1", 0.1), ("1e400", math.inf), ("1e-400", 0.0), (".5", 0.5), ("5.", 5.0), ("-0", -0.0),
             ("+1.5E+3", 1500.0), ("inf", math.inf), ("-infinity", -math.inf), ("0e0", 0.0),
             ("1e0x10", 1e16), ("2.5e-0b11", 0.0025), ("4.9406564584124654e-324", 5e-324),
             ("2.4703282292062327e-324", 0.0), ("2.4703282292062328e-324", 5e-324),
             ("1.7976931348623157e308", 1.7976931348623157e308), ("1.7976931348623159e308", math.inf),
             ("0." + "0" * 900 + "1e901", 1.0), ("0." + "0" * 900 + "1e900", 0.1), ("1" + "0" * 900 + "e-900", 1.0), ("9" * 850, math.inf),
             ("0.000000000000000000000000000000000000001", 1e-39), ("1e100000000", math.inf),
             ("123456789012345678901234567890", 1.2345678901234568e29), ("", None), ("e5", None), ("1e", None),
             (".", None), ("-", None), ("1.2.3", None), (" 1", None), ("1 ", None), ("Inf", None),
             ("NaN", None), ("1e+", None), ("1e5.5", None), ("0x10", None), ("--1", None), ("1f", None)]
    # Exact halfway points between neighbouring f64 values (ties to even),
    # and just above and below them.
    for _ in range(60):
        e = rnd.choice([rnd.randint(-1074, -1022), rnd.randint(-60, 60), rnd.randint(-1022, 1023)])
        x = abs(bits_f64(rnd.getrandbits(52) | ((e + 1023 if e > -1023 else 0) << 52)))
        if x == 0 or math.isinf(x) or math.isnan(x):
            continue
        y = math.nextafter(x, math.inf)
        if math.isinf(y):
            continue
        mid = (Decimal(x) + Decimal(y)) / 2
        text = format(mid, "f") if abs(mid.adjusted()) < 30 else format(mid, "e")
        cases.append((text, float(text)))
        lo_text, hi_text = format(mid - Decimal(10) ** (mid.adjusted() - 60), "e"), \
            format(mid + Decimal(10) ** (mid.adjusted() - 60), "e")
        cases += [(lo_text, float(lo_text)), (hi_text, float(hi_text))]
    # Long random decimals.
    for _ in range(80):
        digits = "".join(rnd.choice("0123456789") for _ in range(rnd.randint(1, 40 if rnd.random() < 0.7 else 900)))
        point = rnd.randint(0, len(digits))
        text = digits[:point] + "." + digits[point:] if rnd.random() < 0.8 else digits
        if text == ".":
            continue
        if rnd.random() < 0.7:
            text += "e" + str(rnd.randint(-340, 320))
        if rnd.random() < 0.3:
            text = "-" + text
        cases.append((text, float(text)))
    return cases


def float_program(cases):
    return "".join(f"f64_line(\"f{i}\", {cv_str(text)})\n" for i, (text, _) in enumerate(cases))


def float_lines(cases):
    return [f"f{i} true {f64_bits(x)}" if x is not None else f"f{i} false {f64_bits(1.25)}"
            for i, (_, x) in enumerate(cases)]


# ---- running ---------------------------------------------------------------------


def compare(got_lines, want):
    problems = []
    for at, w in enumerate(want):
        g = got_lines[at] if at < len(got_lines) else "<nothing>"
        if isinstance(w, tuple):
            tag, normals, after = w
            parts = g.split()
            ok = len(parts) == 7 and parts[0] == tag and parts[6] == after
            if ok:
                for got_text, x in zip(parts[1:6], normals):
                    if abs(float(got_text) - x) > 1e-13 * max(1.0, abs(x)):
                        ok = False
            if not ok:
                problems.append(f"line {at + 1}: got {g[:300]!r}, expected normals near {normals} then {after}")
        elif g != w:
            problems.append(f"line {at + 1}: got {g[:300]!r}\n    expected {w[:300]!r}")
        if len(problems) >= 8:
            break
    if len(got_lines) != len(want) and len(problems) < 8:
        problems.append(f"{len(got_lines)} lines printed, {len(want)} expected")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--target", required=True, choices=["linux64", "linux32", "windows64"])
    ap.add_argument("--keep", help="a folder to keep the program and its data in")
    args = ap.parse_args()
    corvc_path = os.path.abspath(args.corvc)
    corvc = shlex.split(args.emulator) + [corvc_path] if args.emulator else [corvc_path]
    if args.target == "windows64" and not (shutil.which("wine") and shutil.which("wineserver")):
        print("modules_check: wine is not installed; skipped")
        return SKIP

    rnd = random.Random(20261215)
    keys = 0
    data = bytes(rnd.getrandbits(8) for _ in range(1025 * 1024 // 2)) + rnd.randbytes(2 * 1024 * 1024)
    decs = decoder_cases()
    floats = float_texts(rnd)
    parse_text, parse_texts = parse_program()
    source = (PRELUDE + HASHES.replace("KEYS", str(keys)) + decoder_program(decs) + rng_program() + sort_program()
              + checked_program() + parse_text + float_program(floats))
    want = (hash_lines(data, keys) + decoder_lines(decs) + rng_lines() + sort_lines(Rng(7)) + checked_lines()
            + parse_lines(parse_texts) + float_lines(floats))

    folder = args.keep or tempfile.mkdtemp(prefix="modules-check-")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "check.cv"), "w") as f:
        f.write(source)
    with open(os.path.join(folder, "data.bin"), "wb") as f:
        f.write(data)
    exe = "check.exe" if args.target == "windows64" else "check"
    build = subprocess.run(corvc + ["check.cv", "--target=" + args.target, "-o", exe], cwd=folder,
                           capture_output=True, text=True, timeout=900)
    if build.returncode != 0:
        print(build.stdout + build.stderr)
        print(f"modules_check: the program did not build for {args.target}")
        return 1
    wine_env = None
    if args.target == "windows64":
        wine_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8",
                    "WINEPREFIX": os.path.join(folder, "wineprefix"), "WINEDEBUG": "-all"}
        os.makedirs(wine_env["WINEPREFIX"], exist_ok=True)
        run = ["wine", "./" + exe]
    else:
        run = ["./" + exe]
    try:
        result = sample_run.start_linux(run, args.target, cwd=folder, capture_output=True, timeout=900, env=wine_env)
        if result is None:
            print("modules_check: this machine cannot run 32-bit programs; skipped")
            return SKIP
    finally:
        if wine_env:
            subprocess.run(["wineserver", "-k"], env=wine_env, timeout=60)
            subprocess.run(["wineserver", "-w"], env=wine_env, timeout=60)
    out = result.stdout.decode("latin-1").replace("\r\n", "\n")
    problems = compare(out.split("\n")[:-1] if out.endswith("\n") else out.split("\n"), want)
    if result.returncode != 0:
        problems.insert(0, f"the program ended with status {result.returncode}: "
                           f"{result.stderr.decode('latin-1')[-800:]}")
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    for p in problems:
        print(p)
    print(f"modules_check {args.target}: {len(want)} lines compared, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
