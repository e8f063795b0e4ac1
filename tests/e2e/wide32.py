#!/usr/bin/env python3
"""64-bit integers of 32-bit programs against gcc -m32.

A 32-bit x86 program keeps an i64 or u64 in two registers and multiplies,
divides and converts it through the runtime's own routines. Over a table of
edge values, every pair of operands goes through multiplication, division,
remainder, addition, subtraction, shifts and comparisons, signed and unsigned,
and the values through conversions to and from f64 (and f32), once in a program
corvc builds for --target=linux32 and once in the same program written in C and
compiled by gcc -m32. Operations the language checks are only asked where they
cannot fail (no overflow, no division by zero, shift counts below 64), so both
sides must print the same numbers; the corvc program is built checked, with
--release-checked and with --release.

usage: wide32.py --corvc PATH [--emulator "qemu-..."] [--cc gcc]
"""
import argparse
import os
import shlex
import struct
import subprocess
import sys
import tempfile

M64 = (1 << 64) - 1

def signed(v):
    v &= M64
    return v - (1 << 64) if v >> 63 else v


EDGES = [
    0, 1, 2, 3, 7, 10, 255, 256, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000,
    0x100000001, 0x123456789ABCDEF, 0x7FFFFFFFFFFFFFFF, 1 << 62, (1 << 62) + 12345, 0xDEADBEEFCAFEF00D,
]
# Each edge value and its negation, as signed 64-bit values.
VALUES = sorted({signed(v) for e in EDGES for v in (e, -e)} | {-(1 << 63), -(1 << 63) + 1})

FLOATS = [0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.5, 4294967295.0, 4294967296.0, 4294967296.5, -4294967296.0,
          9007199254740993.0, 1e15 + 0.75, -1e18, 9223372036854774784.0, -9223372036854775808.0,
          9223372036854775808.0, 18446744073709549568.0, 12345678901234.5, -2147483649.0]


def float_text(value):
    """A decimal literal both languages read as exactly this f64."""
    text = repr(value)
    return "%.1f" % value if "e" in text else text


def fits_signed(v):
    return -(1 << 63) <= v < (1 << 63)


def fits_unsigned(v):
    return 0 <= v <= M64


def corvc_literal(v):
    """An i64 literal Corvane reads (the smallest one as an expression)."""
    return "(-9223372036854775807 - 1)" if v == -(1 << 63) else str(v)


class Program:
    """The same statements in Corvane and in C."""

    def __init__(self):
        self.cv, self.c = [], []
        self.shown = []   # what each printed line shows, in order

    def line(self, cv, c):
        self.cv.append(cv)
        self.c.append(c)


def i64_line(p, cv_expr, c_expr):
    p.shown.append(cv_expr)
    p.line("print_i64(%s)" % cv_expr, 'printf("%%lld\\n", (long long)(%s));' % c_expr)


def bool_line(p, cv_expr, c_expr):
    p.shown.append(cv_expr)
    p.line("print_bool(%s)" % cv_expr, 'puts((%s) ? "true" : "false");' % c_expr)


def build_program():
    p = Program()
    n = len(VALUES)
    # The operands live in arrays, so that nothing is folded at compile time.
    p.cv.append("var v: [%d]i64" % n)
    # gcc takes minutes over one function this long even at -O0, so the C
    # side is cut into one function per first operand.
    c_top = ["static int64_t v[%d];" % n, "static double f[%d];" % len(FLOATS),
             "static double bits; static float single; static int64_t shown; static int32_t shown32;"]
    parts = []
    p.c.append("static void setup(void) {")
    p.cv.append("var f: [%d]f64" % len(FLOATS))
    for k, value in enumerate(VALUES):
        p.line("v[%d] = %s" % (k, corvc_literal(value)), "v[%d] = (int64_t)%dLL - %s;" % (
            k, value + 1 if value == -(1 << 63) else value, "1" if value == -(1 << 63) else "0"))
    for k, value in enumerate(FLOATS):
        p.line("f[%d] = %s" % (k, float_text(value)), "f[%d] = %s;" % (k, float_text(value)))
    p.cv.append("var bits: f64 = 0.0")
    p.cv.append("var single: f32 = 0.0")
    p.c.append("}")

    for i, a in enumerate(VALUES):
        parts.append("part%d" % i)
        p.c.append("static void part%d(void) {" % i)
        ua = a & M64
        for j, b in enumerate(VALUES):
            ub = b & M64
            x, y = "v[%d]" % i, "v[%d]" % j
            ux, uy = "(%s as u64)" % x, "(%s as u64)" % y
            cx, cy = "(uint64_t)v[%d]" % i, "(uint64_t)v[%d]" % j
            # Signed arithmetic where it cannot overflow.
            if fits_signed(a + b):
                i64_line(p, "%s + %s" % (x, y), "v[%d] + v[%d]" % (i, j))
            if fits_signed(a - b):
                i64_line(p, "%s - %s" % (x, y), "v[%d] - v[%d]" % (i, j))
            if fits_signed(a * b):
                i64_line(p, "%s * %s" % (x, y), "v[%d] * v[%d]" % (i, j))
            if b != 0 and not (a == -(1 << 63) and b == -1):
                i64_line(p, "%s / %s" % (x, y), "v[%d] / v[%d]" % (i, j))
                i64_line(p, "%s %% %s" % (x, y), "v[%d] %% v[%d]" % (i, j))
            # Unsigned arithmetic where it cannot overflow.
            if fits_unsigned(ua + ub):
                i64_line(p, "(%s + %s) as i64" % (ux, uy), "(int64_t)(%s + %s)" % (cx, cy))
            if ua >= ub:
                i64_line(p, "(%s - %s) as i64" % (ux, uy), "(int64_t)(%s - %s)" % (cx, cy))
            if fits_unsigned(ua * ub):
                i64_line(p, "(%s * %s) as i64" % (ux, uy), "(int64_t)(%s * %s)" % (cx, cy))
            if ub != 0:
                i64_line(p, "(%s / %s) as i64" % (ux, uy), "(int64_t)(%s / %s)" % (cx, cy))
                i64_line(p, "(%s %% %s) as i64" % (ux, uy), "(int64_t)(%s %% %s)" % (cx, cy))
            # Products that wrap, through the unchecked routine.
            i64_line(p, "wrap_mul(%s, %s) as i64" % (ux, uy), "(int64_t)(%s * %s)" % (cx, cy))
            # Shifts by the low six bits of the second value.
            s = "(%s & 63)" % y
            i64_line(p, "%s >> %s" % (x, s), "v[%d] >> (v[%d] & 63)" % (i, j))
            i64_line(p, "(%s >> (%s as u64)) as i64" % (ux, s), "(int64_t)(%s >> (v[%d] & 63))" % (cx, j))
            i64_line(p, "(%s << (%s as u64)) as i64" % (ux, s), "(int64_t)(%s << (v[%d] & 63))" % (cx, j))
            # Comparisons.
            for op in ("<", "<=", ">", ">=", "==", "!="):
                bool_line(p, "%s %s %s" % (x, op, y), "v[%d] %s v[%d]" % (i, op, j))
                bool_line(p, "%s %s %s" % (ux, op, uy), "%s %s %s" % (cx, op, cy))
        # Conversions of one value to floats: the bits of the f64, and the f32
        # widened back.
        for source, c_source in ((x, "v[%d]" % i), (ux, cx)):
            p.shown.append("the bits of %s as f64" % source)
            p.line("bits = %s as f64" % source, "bits = (double)%s;" % c_source)
            p.line("print_i64(*(&bits as *i64))", 'memcpy(&shown, &bits, 8); printf("%lld\\n", (long long)shown);')
            p.shown.append("the bits of %s as f32" % source)
            p.line("single = %s as f32" % source, "single = (float)%s;" % c_source)
            p.line("print_i64(*(&single as *i32) as i64)",
                   'memcpy(&shown32, &single, 4); printf("%lld\\n", (long long)shown32);')
        p.c.append("}")
    # Floats to integers, where the value fits.
    parts.append("floats")
    p.c.append("static void floats(void) {")
    for k, value in enumerate(FLOATS):
        if -(2.0 ** 63) <= value < 2.0 ** 63:
            i64_line(p, "f[%d] as i64" % k, "(int64_t)f[%d]" % k)
        if -1.0 < value < 2.0 ** 64:
            i64_line(p, "(f[%d] as u64) as i64" % k, "(int64_t)(uint64_t)f[%d]" % k)
    p.c.append("}")
    p.c.append("int main(void) {\nsetup();\n%s\nreturn 0;\n}" % "\n".join(name + "();" for name in parts))
    cv = "\n".join(p.cv) + "\n"
    c = "#include <stdint.h>\n#include <stdio.h>\n#include <string.h>\n" + "\n".join(c_top + p.c) + "\n"
    return cv, c, p.shown


def runner(program):
    """[] when this kernel starts 32-bit programs, else qemu-i386."""
    try:
        subprocess.run([program], capture_output=True, timeout=60)
        return []
    except OSError:
        return ["qemu-i386"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--cc", default=os.environ.get("CC", "gcc"))
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    corvc = (emulator + ["-0", "corvc"] if emulator else []) + [os.path.abspath(args.corvc)]
    cv, c, shown = build_program()
    failed = 0
    with tempfile.TemporaryDirectory(prefix="corvc-wide32-") as folder:
        with open(os.path.join(folder, "wide.cv"), "w") as f:
            f.write(cv)
        with open(os.path.join(folder, "wide.c"), "w") as f:
            f.write(c)
        reference = os.path.join(folder, "wide-c")
        subprocess.run([args.cc, "-m32", "-O0", "-o", reference, os.path.join(folder, "wide.c")], check=True,
                       timeout=600)
        run = runner(reference)
        want = subprocess.run(run + [reference], capture_output=True, timeout=300, check=True).stdout
        lines = want.count(b"\n")
        for mode in ([], ["--release-checked"], ["--release"]):
            program = os.path.join(folder, "wide-cv")
            subprocess.run(corvc + [os.path.join(folder, "wide.cv"), "--target=linux32", "-o", program] + mode,
                           check=True, capture_output=True, timeout=600)
            got = subprocess.run(run + [program], capture_output=True, timeout=300)
            name = " ".join(mode) or "checked"
            if got.returncode != 0 or got.stdout != want:
                failed += 1
                a, b = want.decode().split("\n"), got.stdout.decode().split("\n")
                first = next((k for k in range(max(len(a), len(b))) if k >= len(a) or k >= len(b) or a[k] != b[k]),
                             None)
                print("FAIL %s: status %d; line %s differs: gcc -m32 %r, corvc %r" % (
                    name, got.returncode, first + 1 if first is not None else "?",
                    a[first] if first is not None and first < len(a) else None,
                    b[first] if first is not None and first < len(b) else None))
                sys.stdout.write(got.stderr.decode("utf-8", "backslashreplace"))
                if first is not None and first < len(shown):
                    print("  the line shows %s" % shown[first])
            else:
                print("%s: %d results agree with gcc -m32" % (name, lines))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
