#!/usr/bin/env python3
"""Float printing: a program built for 64-bit Linux prints a table of f64
values (zeros, subnormals, powers of ten and two and their neighbours, ties,
layout boundaries, extremes, NaNs and infinities, then a large random sample)
with print_f64, and part of it again through str_from_f64. Each line must be
exactly the text made here from Python's shortest round-trip digits (repr), and
every finite line must read back as the same value."""
import argparse
import math
import os
import random
import shlex
import struct
import subprocess
import sys
import tempfile
from decimal import Decimal

RANDOM_BITS = 100000   # random bit patterns the program makes itself
SEED = 0x9E3779B97F4A7C15
MASK = (1 << 64) - 1


def bits_of(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def value_of(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def expected(v):
    """The text of v: 'nan', 'inf', a plain integer below 10^15, or %g at the
    precision of the shortest digits."""
    if math.isnan(v):
        return "nan"
    sign = "-" if math.copysign(1.0, v) < 0 else ""
    if math.isinf(v):
        return sign + "inf"
    if -1e15 < v < 1e15 and v == float(int(v)):
        return sign + str(abs(int(v)))
    t = Decimal(repr(abs(v))).as_tuple()
    digits, exp = list(t.digits), t.exponent
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    text = "".join(map(str, digits))
    nd = len(digits)
    x = exp + nd - 1
    if x < -4 or x >= nd:
        body = text[0] + ("." + text[1:] if nd > 1 else "")
        return sign + body + "e" + ("-" if x < 0 else "+") + ("%02d" % abs(x))
    if x >= 0:
        return sign + text[: x + 1] + ("." + text[x + 1 :] if nd > x + 1 else "")
    return sign + "0." + "0" * (-x - 1) + text


def table():
    """Bit patterns of the fixed table."""
    values = [0.0, -0.0, 5e-324, -5e-324, 1e-323, 2.2250738585072009e-308, 2.2250738585072014e-308,
              1.7976931348623157e308, -1.7976931348623157e308, 0.1, 0.2, 0.3, 0.1 + 0.2, 1.5, 2.5, 0.5, 100.0,
              123456789012345.0, 999999999999999.0, -999999999999999.0, 999999999999999.9, 1e15, -1e15,
              1e15 + 1, 1e16, 1.5e16, 9007199254740992.0, 9007199254740994.0, 9223372036854775808.0,
              1.2345678901234568e17, 1e21, 1e22, 1e23, 1e300, 1e-7, 0.0001, 0.00001, 0.00012345, 9.9999e-5,
              0.001, 123.456, 1e14 + 0.5, -1e14 - 0.25, 4.35, 0.3e-10, 2.0 ** 63, -2.0 ** 63, 2.0 ** 64,
              1.7976931348623155e308, 4.9406564584124654e-324 * 3, 8.98846567431158e307,
              5e-324 * 2 ** 52 - 5e-324, 0.0009765625, 1.0 / 3.0, 2.0 / 3.0, math.pi, math.e, 1e-5 * 3]
    for p in range(-323, 309):
        v = float("1e%d" % p)
        values += [v, math.nextafter(v, math.inf), math.nextafter(v, -math.inf)]
    for p in range(-1074, 1024):
        v = math.ldexp(1.0, p)
        values += [v, math.nextafter(v, math.inf), math.nextafter(v, 0.0)]
    for n in range(1, 60):                           # ties on the way to the shortest digits
        values += [n + 0.5, (2 * n + 1) / 2 ** 20, -(n + 0.5) * 1e-300]
    rng = random.Random(14)
    for _ in range(20000):                           # short decimals of every size
        digits = rng.randint(1, 17)
        mant = rng.randrange(10 ** (digits - 1), 10 ** digits)
        v = float("%de%d" % (mant, rng.randint(-340, 310)))
        values.append(-v if rng.random() < 0.5 else v)
    bits = [bits_of(v) for v in values]
    bits += [0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000, 0xFFF8000000000000,
             0x7FF0000000000001, 0xFFF0000000000001, 0x7FFFFFFFFFFFFFFF, 0x000FFFFFFFFFFFFF,
             0x8000000000000001, 0x0010000000000000, 0x0010000000000001, 0x7FEFFFFFFFFFFFFF]
    return bits


def program(bits):
    lines = [
        "fn from_bits(b: u64): f64",
        "    var x: f64 = 0.0",
        "    poke64(&x as u64, b)",
        "    return x",
        "endfn",
        "fn both(b: u64)",
        "    print_f64(from_bits(b))",
        "    var s = str_from_f64(from_bits(b))",
        "    print_str(s)",
        "    str_free(s)",
        "endfn",
    ]
    lines += ["both(0x%016X)" % b for b in bits]
    lines += [
        "var state: u64 = 0x%016X" % SEED,
        "var i = 0",
        "while i < %d do" % RANDOM_BITS,
        "    state = state ^ (state << 13)",
        "    state = state ^ (state >> 7)",
        "    state = state ^ (state << 17)",
        "    print_f64(from_bits(state))",
        "    i = i + 1",
        "end",
    ]
    return "\n".join(lines) + "\n"


def random_bits():
    state = SEED
    for _ in range(RANDOM_BITS):
        state ^= (state << 13) & MASK
        state ^= state >> 7
        state ^= (state << 17) & MASK
        yield state


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    fixed = table()
    wanted = [b for b in fixed for _ in range(2)] + list(random_bits())
    with tempfile.TemporaryDirectory(prefix="corvc-float-") as folder:
        with open(os.path.join(folder, "floats.cv"), "w") as f:
            f.write(program(fixed))
        build = subprocess.run(shlex.split(args.emulator) + [os.path.abspath(args.corvc), "floats.cv",
                                                             "--target=linux64", "-o", "floats"],
                               cwd=folder, capture_output=True, timeout=600)
        if build.returncode != 0:
            sys.exit("corvc failed:\n" + build.stderr.decode(errors="replace"))
        run = subprocess.run([os.path.join(folder, "floats")], cwd=folder, capture_output=True, timeout=600)
    if run.returncode != 0:
        sys.exit("the program ended with %d:\n%s" % (run.returncode, run.stderr.decode(errors="replace")))
    got = run.stdout.decode().split("\n")
    if got[-1] != "" or len(got) - 1 != len(wanted):
        sys.exit("expected %d lines, got %d" % (len(wanted), len(got) - 1))
    failures = []
    for line, bits in zip(got, wanted):
        v = value_of(bits)
        want = expected(v)
        if line != want:
            failures.append("0x%016X: printed %r, expected %r" % (bits, line, want))
        elif not math.isnan(v) and bits_of(float(line)) != bits:
            failures.append("0x%016X: %r does not read back as the same value" % (bits, line))
    for failure in failures[:40]:
        print(failure)
    print("%d values checked (%d fixed, %d random bit patterns), %d wrong" %
          (len(wanted), len(fixed), RANDOM_BITS, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
