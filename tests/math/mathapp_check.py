#!/usr/bin/env python3
"""Checks the applied families of the built-in mathematics library.

    mathapp_check.py --corvc CORVC [--emulator EMULATOR]

Compiles mathapp_sample.cv for 64-bit and 32-bit Linux with CORVC (started
through EMULATOR, such as qemu-i386, when given), runs both (the 32-bit one
under qemu-i386 where this kernel cannot start it), requires them to print the
same and reads the records: whole numbers against Python's integers and sympy, floating-point
results against exact values from fractions and mpmath within error bounds
that follow from the formulas' roundings, f32 matrices against correctly
rounded f32 values, strings by reading them back with int(). Each family's
worst error is printed; every value outside its bound is a failure.
"""
import argparse
import math
import os
import shlex
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction

import mpmath
import sympy

from sample_run import differences, run_sample

mpmath.mp.prec = 256
M = mpmath.mpf
HERE = os.path.dirname(os.path.abspath(__file__))
U = 2.0 ** -53  # the unit roundoff of f64
INF = math.inf
MAX_I64 = 2 ** 63 - 1
MIN_I64 = -2 ** 63


def f64(bits):
    return struct.unpack("<d", struct.pack("<q", bits))[0]


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same(a, b):
    """Equal as f64 values, bit for bit (so -0.0 is not 0.0), or both NaN;
    tuples item by item."""
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or bits(a) == bits(b)
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def f32(x):
    """x rounded to the nearest f32, as a float."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(INF, x)


def ulp32(x):
    """The gap between x's f32 and the next f32 away from zero."""
    a = abs(f32(float(x)))
    if a == 0 or a < 2.0 ** -126:
        return 2.0 ** -149
    return 2.0 ** (math.frexp(a)[1] - 24)


def show(x):
    if isinstance(x, float):
        return "nan" if math.isnan(x) else repr(x)
    return repr(x)


# ---- records ----------------------------------------------------------------
# Each record is the routine's name, then its arguments, then its results; the
# shape gives one letter a value: f an f64 (its bits), i a whole number, b a
# bool, s a string, F a slice (its length, then its f64 values).

SHAPES = {
    "factorial_etc": ("i", "iibibiiib"),
    "digits": ("i", "iib"),
    "gcd": ("ii", "i"), "lcm": ("ii", "i"), "binomial": ("ii", "i"), "permutation": ("ii", "i"),
    "is_prime": ("i", "b"), "euler_totient": ("i", "i"), "is_perfect": ("i", "b"),
    "collatz_steps": ("i", "i"),
    "lerp": ("fff", "f"), "inv_lerp": ("fff", "f"), "quadratic_bezier": ("ffff", "f"),
    "cubic_bezier": ("fffff", "f"), "smoothstep": ("fff", "f"), "smootherstep": ("fff", "f"),
    "stats": ("F", "fffffi"),
    "vec2": ("f" * 6, "f" * 21),
    "vec3": ("f" * 8, "f" * 28),
    "mat2": ("f" * 11, "f" * 15),
    "complex": ("ffffi", "f" * 14),
    "bisect_sqrt": ("ffff", "f"), "newton_sqrt": ("f", "f"), "trapezoid_integrate": ("ffi", "f"),
    "sum_series": ("i", "f"), "horner": ("Ff", "f"), "bisect": ("sfff", "f"), "integrate": ("sffi", "f"),
    "newton": ("sf", "f"),
    "mat4_identity": ("", "f" * 16), "mat4_mul": ("f" * 32, "f" * 16), "translate": ("fff", "f" * 16),
    "scale": ("fff", "f" * 16), "mat4_rotate": ("f", "f" * 48), "mat4_perspective": ("ffff", "f" * 16),
    "shapes": ("fff", "f" * 7), "polygon_area": ("if", "f"), "point_in_circle": ("fffff", "b"),
    "line_intersect": ("f" * 8, "b"),
    "to_base": ("ii", "s"), "to_binary": ("i", "s"), "to_hex": ("i", "s"),
    "factorial_overflow": ("", "i"),
}


def read_records(tokens):
    at = 0

    def take(code):
        nonlocal at
        tok = tokens[at]
        at += 1
        if code == "f":
            return f64(int(tok))
        if code == "i":
            return int(tok)
        if code == "b":
            return {"1": True, "0": False}[tok]
        if code == "s":
            return tok
        count = int(tok)
        return [take("f") for _ in range(count)]

    while at < len(tokens):
        name = tokens[at]
        at += 1
        arg_codes, res_codes = SHAPES[name]
        args = [take(c) for c in arg_codes]
        res = [take(c) for c in res_codes]
        yield name, args, res


# ---- the tally --------------------------------------------------------------

class Tally:
    """Per family: how many values were checked, the worst error seen (in the
    family's unit) and the failures."""

    def __init__(self):
        self.worst, self.count, self.unit, self.failures = {}, {}, {}, []

    def note(self, family, args, err, bound, unit, text):
        self.count[family] = self.count.get(family, 0) + 1
        self.unit[family] = unit
        if err > self.worst.get(family, (-1.0,))[0]:
            self.worst[family] = (err, args)
        if not err <= bound:
            self.failures.append(f"{family}{tuple(show(a) for a in args)}: {text} ({err:.3g} {unit}, bound {bound})")

    def exact(self, family, args, got, want):
        ok = same(got, want)
        self.note(family, args, 0.0 if ok else INF, 0.0, "exact", f"{show(got)}, not {show(want)}")

    def near(self, family, args, got, want, scale, bound):
        """|got - want| <= bound * U * scale: a rounding-error bound in units of
        the unit roundoff times the size of the terms that were rounded."""
        want = M(want)
        if isinstance(got, float) and not math.isfinite(got):
            err = INF
        else:
            diff = abs(M(got) - want)
            scale = M(scale)
            if diff == 0:
                err = 0.0
            elif scale == 0:
                err = INF
            else:
                err = float(diff / (U * scale))
        self.note(family, args, err, bound, "u", f"{show(got)}, exact {mpmath.nstr(want, 20)}")

    def relative(self, family, args, got, want, bound):
        self.near(family, args, got, want, abs(M(want)), bound)

    def f32_ulps(self, family, args, got, want, bound):
        diff = abs(M(got) - M(want)) if math.isfinite(got) else INF
        err = float(diff / M(ulp32(want))) if diff != INF else INF
        self.note(family, args, err, bound, "f32 ulps", f"{show(got)}, exact {mpmath.nstr(M(want), 12)}")

    def fail(self, text):
        self.failures.append(text)


def mp_sum(values):
    total = M(0)
    for v in values:
        total += v
    return total


# ---- whole numbers ----------------------------------------------------------

def collatz_ref(n):
    if n < 1:
        return 0
    steps = 0
    while n != 1:
        n = n // 2 if n % 2 == 0 else 3 * n + 1
        steps += 1
    return steps


def digits_ref(n):
    text = str(abs(n))
    return sum(int(c) for c in text), len(text), n >= 0 and text == text[::-1]


def is_perfect_ref(n):
    return n >= 2 and sum(sympy.divisors(n)) == 2 * n


def totient_ref(n):
    if n < 1:
        return 0
    phi = n
    for p in sympy.factorint(n):
        phi = phi // p * (p - 1)
    return phi


def check_ints(t, name, args, res):
    if name == "factorial_etc":
        n = args[0]
        fact, fib, prime, tot, perfect, collatz, dsum, dcount, pal = res
        if n <= 20:
            t.exact("factorial", args, fact, math.factorial(n) if n >= 0 else 0)
        if n <= 92:
            t.exact("fibonacci", args, fib, int(sympy.fibonacci(n)) if n >= 1 else 0)
        t.exact("is_prime", args, prime, n >= 2 and bool(sympy.isprime(n)))
        t.exact("euler_totient", args, tot, totient_ref(n))
        t.exact("is_perfect", args, perfect, is_perfect_ref(n))
        t.exact("collatz_steps", args, collatz, collatz_ref(n))
        t.exact("digits", args, (dsum, dcount, pal), digits_ref(n))
    elif name == "digits":
        t.exact("digits", args, tuple(res), digits_ref(args[0]))
    elif name == "gcd":
        t.exact("gcd", args, res[0], math.gcd(*args))
    elif name == "lcm":
        t.exact("lcm", args, res[0], math.lcm(*args))
    elif name == "binomial":
        n, k = args
        t.exact("binomial", args, res[0], math.comb(n, k) if 0 <= k <= n else 0)
    elif name == "permutation":
        n, k = args
        t.exact("permutation", args, res[0], math.perm(n, k) if 0 <= k <= n else 0)
    elif name == "is_prime":
        t.exact("is_prime", args, res[0], args[0] >= 2 and bool(sympy.isprime(args[0])))
    elif name == "euler_totient":
        t.exact("euler_totient", args, res[0], totient_ref(args[0]))
    elif name == "is_perfect":
        t.exact("is_perfect", args, res[0], is_perfect_ref(args[0]))
    elif name == "collatz_steps":
        t.exact("collatz_steps", args, res[0], collatz_ref(args[0]))


# ---- interpolation ----------------------------------------------------------
# Bounds: a sum of k products, each rounded with its inputs' own roundings, is
# within (roundings on the longest path) * U * (the sum of the terms' sizes).

def check_interp(t, name, args, res):
    got = res[0]
    x = [M(a) for a in args]
    if name == "lerp":
        a, b, s = x
        if args[2] in (0.0, 1.0):
            t.exact("lerp ends", args, got, args[0] if args[2] == 0.0 else args[1])
        t.near("lerp", args, got, a * (1 - s) + b * s, abs(a * (1 - s)) + abs(b * s), 3)
    elif name == "inv_lerp":
        a, b, v = x
        if args[0] == args[1]:
            t.exact("inv_lerp of equal ends", args, got, 0.0)
        else:
            t.relative("inv_lerp", args, got, (v - a) / (b - a), 3)
    elif name in ("quadratic_bezier", "cubic_bezier"):
        *p, s = x
        u = 1 - s
        n = len(p) - 1
        terms = [math.comb(n, k) * u ** (n - k) * s ** k * p[k] for k in range(n + 1)]
        if args[-1] in (0.0, 1.0):
            t.exact(name + " ends", args, got, args[0] if args[-1] == 0.0 else args[-2])
        t.near(name, args, got, mp_sum(terms), mp_sum(abs(v) for v in terms), 6 if n == 2 else 10)
    else:
        lo, hi, v = x
        s = min(max((v - lo) / (hi - lo), M(0)), M(1))
        if args[2] <= args[0] or args[2] >= args[1] or args == [1.0, 3.0, 2.0]:
            want = 0.0 if args[2] <= args[0] else (1.0 if args[2] >= args[1] else 0.5)
            t.exact(name + " ends", args, got, want)
        if name == "smoothstep":
            # t has 3 roundings and the cubic's slope is at most 1.5.
            t.near("smoothstep", args, got, s * s * (3 - 2 * s), 1, 12)
        else:
            # The slope is at most 1.875; the terms of the quintic reach 15.
            t.near("smootherstep", args, got, s ** 3 * (s * (6 * s - 15) + 10), 1, 40)


# ---- statistics -------------------------------------------------------------

def check_stats(t, args, res):
    data = args[0]
    total, mean, hi, lo, spread, count = res
    key = (len(data),) + tuple(data[:3])
    t.exact("stat_count", key, count, len(data))
    clean = [v for v in data if not math.isnan(v)]
    want_hi = max(clean, default=-INF)
    want_lo = min(clean, default=INF)
    t.exact("stat_max", key, hi, want_hi)
    t.exact("stat_min", key, lo, want_lo)
    t.exact("stat_range", key, spread, want_hi - want_lo)
    if not data:
        t.exact("stat_sum stat_mean (empty or not finite)", key, (total, mean), (0.0, 0.0))
    elif not all(math.isfinite(v) for v in data):
        t.exact("stat_sum stat_mean (empty or not finite)", key, (total, mean),
                (math.fsum(data), math.fsum(data) / len(data)))
    else:
        exact = mp_sum(M(v) for v in data)
        size = mp_sum(abs(M(v)) for v in data)
        # Kahan: |error| <= (2U + O(nU^2)) * sum |x|, then one rounding of the result.
        t.near("stat_sum", key, total, exact, size, 3)
        t.near("stat_mean", key, mean, exact / len(data), size / len(data), 4)


# ---- vectors and 2x2 matrices -----------------------------------------------

def hypot_ref(*v):
    return mpmath.sqrt(mp_sum(M(c) ** 2 for c in v))


def atan2_ref(y, x):
    if y == 0 or x == 0 or not (math.isfinite(x) and math.isfinite(y)):
        return math.atan2(y, x)
    return mpmath.atan2(M(y), M(x))


def check_norm(t, family, args, got, v, bound):
    length = hypot_ref(*v)
    if length == 0:
        t.exact(family + " of zero", args, tuple(got), tuple(v))
        return
    for g, c in zip(got, v):
        t.relative(family, args, g, M(c) / length, bound)


def check_vec2(t, args, res):
    ax, ay, bx, by, sc, s = args
    a, b = (ax, ay), (bx, by)
    (addx, addy, subx, suby, scx, scy, dot, cross, length, nx, ny, angle, rx, ry, dist,
     unx, uny, refx, refy, lx, ly) = res
    t.exact("vec2_add vec2_sub vec2_scale", args, (addx, addy, subx, suby, scx, scy),
            (ax + bx, ay + by, ax - bx, ay - by, ax * sc, ay * sc))
    A, B = [M(c) for c in a], [M(c) for c in b]
    t.near("vec2_dot", args, dot, A[0] * B[0] + A[1] * B[1], abs(A[0] * B[0]) + abs(A[1] * B[1]), 2)
    t.near("vec2_cross", args, cross, A[0] * B[1] - A[1] * B[0], abs(A[0] * B[1]) + abs(A[1] * B[0]), 2)
    # hypot is good to 2.5 ulps (5U); a difference first adds one rounding.
    t.relative("vec2_len", args, length, hypot_ref(*a), 5)
    check_norm(t, "vec2_norm", args, (nx, ny), a, 7)
    check_norm(t, "vec2_norm", args, (unx, uny), b, 7)
    if ax == 0 and ay == 0:
        t.exact("vec2_angle", args, angle, math.atan2(ay, ax))
    else:
        t.relative("vec2_angle", args, angle, atan2_ref(ay, ax), 3)
    c, sn = mpmath.cos(M(s)), mpmath.sin(M(s))
    # sin and cos are good to 1.5 ulps (3U), then a product and a sum.
    t.near("vec2_rotate", args, rx, A[0] * c - A[1] * sn, abs(A[0] * c) + abs(A[1] * sn), 6)
    t.near("vec2_rotate", args, ry, A[0] * sn + A[1] * c, abs(A[0] * sn) + abs(A[1] * c), 6)
    t.relative("vec2_dist", args, dist, hypot_ref(A[0] - B[0], A[1] - B[1]), 7)
    N = [M(unx), M(uny)]
    d = A[0] * N[0] + A[1] * N[1]
    dsize = abs(A[0] * N[0]) + abs(A[1] * N[1])
    for got, ai, ni in ((refx, A[0], N[0]), (refy, A[1], N[1])):
        t.near("vec2_reflect", args, got, ai - 2 * d * ni, abs(ai) + 2 * dsize * abs(ni), 5)
    for got, ai, bi in ((lx, A[0], B[0]), (ly, A[1], B[1])):
        t.near("vec2_lerp", args, got, ai * (1 - M(s)) + bi * M(s), abs(ai * (1 - M(s))) + abs(bi * M(s)), 3)


def cross3(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def cross3_size(a, b):
    return (abs(a[1] * b[2]) + abs(a[2] * b[1]), abs(a[2] * b[0]) + abs(a[0] * b[2]),
            abs(a[0] * b[1]) + abs(a[1] * b[0]))


def check_vec3(t, args, res):
    a, b, sc, s = args[0:3], args[3:6], args[6], args[7]
    add, sub, scl = res[0:3], res[3:6], res[6:9]
    dot, cross, length, norm, dist = res[9], res[10:13], res[13], res[14:17], res[17]
    lerp3, unit_n, ref, angle = res[18:21], res[21:24], res[24:27], res[27]
    t.exact("vec3_add vec3_sub vec3_scale", args, tuple(add + sub + scl),
            tuple([x + y for x, y in zip(a, b)] + [x - y for x, y in zip(a, b)] + [x * sc for x in a]))
    A, B = [M(c) for c in a], [M(c) for c in b]
    t.near("vec3_dot", args, dot, mp_sum(x * y for x, y in zip(A, B)), mp_sum(abs(x * y) for x, y in zip(A, B)), 3)
    for got, want, size in zip(cross, cross3(A, B), cross3_size(A, B)):
        t.near("vec3_cross", args, got, want, size, 2)
    # hypot3 is two hypots: 2.5 + 2.5 ulps.
    t.relative("vec3_len", args, length, hypot_ref(*a), 10)
    check_norm(t, "vec3_norm", args, norm, a, 12)
    check_norm(t, "vec3_norm", args, unit_n, b, 12)
    t.relative("vec3_dist", args, dist, hypot_ref(*[x - y for x, y in zip(A, B)]), 12)
    S = M(s)
    for got, x, y in zip(lerp3, A, B):
        t.near("vec3_lerp", args, got, x * (1 - S) + y * S, abs(x * (1 - S)) + abs(y * S), 3)
    N = [M(c) for c in unit_n]
    d = mp_sum(x * n for x, n in zip(A, N))
    dsize = mp_sum(abs(x * n) for x, n in zip(A, N))
    for got, x, n in zip(ref, A, N):
        t.near("vec3_reflect", args, got, x - 2 * d * n, abs(x) + 2 * dsize * abs(n), 6)
    if hypot_ref(*a) == 0 or hypot_ref(*b) == 0:
        t.exact("vec3_angle of zero", args, angle, 0.0)
    else:
        # The angle between the exact vectors, to a few ulps even when they
        # are nearly parallel: the cross product's differences are formed
        # from exact products, so its length carries hypot3's 5 ulps (10U),
        # and atan2 adds 1.5 ulps (3U). A cross product rounded the plain way
        # would be off by U |a| |b| / |a x b|; an arc cosine of the dot
        # product by about sqrt(U).
        want = mpmath.atan2(hypot_ref(*cross3(A, B)), mp_sum(x * y for x, y in zip(A, B)))
        t.relative("vec3_angle", args, angle, want, 13)


def check_mat2(t, args, res):
    a, b, v, s = args[0:4], args[4:8], args[8:10], args[10]
    det, mv, mul, inv, rot = res[0], res[1:3], res[3:7], res[7:11], res[11:15]
    A, B, V = [M(c) for c in a], [M(c) for c in b], [M(c) for c in v]
    exact_det = A[0] * A[3] - A[1] * A[2]
    det_size = abs(A[0] * A[3]) + abs(A[1] * A[2])
    t.near("mat2_det", args, det, exact_det, det_size, 2)
    for got, (p, q) in zip(mv, ((0, 1), (2, 3))):
        t.near("mat2_mul_vec", args, got, A[p] * V[0] + A[q] * V[1], abs(A[p] * V[0]) + abs(A[q] * V[1]), 2)
    for got, (r, c) in zip(mul, ((0, 0), (0, 1), (1, 0), (1, 1))):
        x, y = A[2 * r] * B[c], A[2 * r + 1] * B[2 + c]
        t.near("mat2_mul", args, got, x + y, abs(x) + abs(y), 2)
    if det == 0:
        t.exact("mat2_inv singular", args, tuple(inv), (0.0, 0.0, 0.0, 0.0))
        if exact_det != 0:
            t.fail(f"mat2_inv{args}: the determinant {mpmath.nstr(exact_det, 17)} came out 0")
    elif exact_det != 0:
        # Each entry carries the determinant's relative error, 2U times its
        # condition, and one division.
        cond = det_size / abs(exact_det)
        for got, want in zip(inv, (A[3], -A[1], -A[2], A[0])):
            t.near("mat2_inv", args, got, want / exact_det, abs(want / exact_det) * (cond + 1), 3)
    c00, c01, c10, c11 = rot
    t.exact("mat2_rot signs", args, (c11, bits(c01) ^ (1 << 63)), (c00, bits(c10)))
    if s == 0:
        t.exact("mat2_rot", args, (c00, c10), (1.0, 0.0))
    else:
        t.relative("mat2_rot", args, c00, mpmath.cos(M(s)), 3)
        t.relative("mat2_rot", args, c10, mpmath.sin(M(s)), 3)


# ---- complex numbers --------------------------------------------------------

def check_complex(t, args, res):
    ar, ai, br, bi, p = args
    add, sub, mul, div = res[0:2], res[2:4], res[4:6], res[6:8]
    absolute, arg, conj, power = res[8], res[9], res[10:12], res[12:14]
    t.exact("cx_add cx_sub", args, tuple(add + sub), (ar + br, ai + bi, ar - br, ai - bi))
    A, B = mpmath.mpc(ar, ai), mpmath.mpc(br, bi)
    # The products overflow or underflow only in the records made for cx_div.
    moderate = 1e-150 < abs(A) < 1e150 and 1e-150 < abs(B) < 1e150
    if moderate:
        t.near("cx_mul", args, mul[0], A.real * B.real - A.imag * B.imag,
               abs(A.real * B.real) + abs(A.imag * B.imag), 2)
        t.near("cx_mul", args, mul[1], A.real * B.imag + A.imag * B.real,
               abs(A.real * B.imag) + abs(A.imag * B.real), 2)
    if br == 0 and bi == 0:
        t.exact("cx_div by zero", args, tuple(div), (INF, INF))
    else:
        q = A / B
        # Smith's method is accurate in the norm: a few U of |a| / |b|.
        t.near("cx_div", args, abs(mpmath.mpc(*div) - q), 0, abs(q), 6)
    if ar == 0 and ai == 0:
        t.exact("cx_abs", args, absolute, 0.0)
    else:
        t.relative("cx_abs", args, absolute, abs(A), 5)
    if ar == 0 or ai == 0:
        t.exact("cx_arg", args, arg, math.atan2(ai, ar))
    else:
        t.relative("cx_arg", args, arg, mpmath.atan2(M(ai), M(ar)), 3)
    t.exact("cx_conj", args, (conj[0], bits(conj[1])), (ar, bits(ai) ^ (1 << 63)))
    if (moderate or A == 0) and (A != 0 or p >= 0):
        want = A ** p
        # pow of a rounded |z| multiplies its 5U by |p|; the angle arg(z) * p
        # carries |p| times arg's 3U * pi, plus sin, cos and the products.
        t.near("cx_pow_int", args, abs(mpmath.mpc(*power) - want), 0, abs(want), 16 + 16 * abs(p))


# ---- numerical methods ------------------------------------------------------

FUNCTIONS = {
    "cubic": (lambda x: x ** 3 - 2, lambda x: 3 * x ** 2),
    "half_less": (lambda x: x - M(1) / 2, lambda x: M(1)),
    "kepler": (lambda x: x - mpmath.sin(x) / 2 - 1, lambda x: 1 - mpmath.cos(x) / 2),
    "two_less": (lambda x: x ** 2 - 2, lambda x: 2 * x),
    "square": (lambda x: x ** 2, lambda x: 2 * x),
    "poly3": (lambda x: x ** 3 - 2 * x + 1, lambda x: 3 * x ** 2 - 2),
    "sine": (mpmath.sin, mpmath.cos),
}
ROOTS = {"cubic": mpmath.cbrt(2), "half_less": M(1) / 2, "two_less": mpmath.sqrt(2),
         "kepler": mpmath.findroot(FUNCTIONS["kepler"][0], 1.5)}


def trapezoid_square(lo, hi, n):
    """The trapezoid rule for x^2 in n steps, exactly: the integral plus (hi - lo) h^2 / 6."""
    h = (hi - lo) / n
    return (hi ** 3 - lo ** 3) / 3 + (hi - lo) * h ** 2 / 6


def trapezoid_poly3(lo, hi, n):
    """Exact for a cubic: the integral plus h^2/12 (f'(hi) - f'(lo))."""
    h = (hi - lo) / n
    integral = (hi ** 4 - lo ** 4) / 4 - (hi ** 2 - lo ** 2) + (hi - lo)
    return integral + h ** 2 / 12 * 3 * (hi ** 2 - lo ** 2)


def trapezoid_mp(fn, lo, hi, n):
    h = (hi - lo) / n
    return h * ((fn(lo) + fn(hi)) / 2 + mp_sum(fn(lo + i * h) for i in range(1, n)))


def check_numeric(t, name, args, res):
    got = res[0]
    if name == "bisect_sqrt":
        target, lo, hi, tol = args
        root = mpmath.sqrt(M(target))
        # Within tol / 2 of the root, plus the roundings of the midpoints.
        t.near("bisect_sqrt", args, got, root, max(tol, 0) / (2 * U) + 4 * root, 1)
    elif name == "newton_sqrt":
        want = math.sqrt(args[0]) if args[0] > 0 else 0.0
        t.exact("newton_sqrt", args, got, want)
    elif name == "trapezoid_integrate":
        lo, hi, n = args
        if n < 1:
            t.exact("trapezoid_integrate (no steps)", args, got, 0.0)
        else:
            # The nodes' roundings (in h and in lo + i h) reach x^2 through its slope.
            size = (M(hi) - M(lo)) * (max(abs(M(lo)), abs(M(hi))) + (M(hi) - M(lo))) ** 2
            t.near("trapezoid_integrate", args, got, trapezoid_square(M(lo), M(hi), n), size, 8)
    elif name == "sum_series":
        n = args[0]
        if n < 1:
            t.exact("sum_series (no terms)", args, got, 0.0)
        else:
            # Smallest terms first keeps the error to a couple of roundings of
            # the result; largest first would lose about n/4 ulps.
            t.relative("sum_series", args, got, mpmath.zeta(2) - mpmath.zeta(2, n + 1), 2)
    elif name == "horner":
        poly, x = args
        X = M(x)
        n = len(poly)
        want = mp_sum(M(c) * X ** (n - 1 - k) for k, c in enumerate(poly))
        size = mp_sum(abs(M(c) * X ** (n - 1 - k)) for k, c in enumerate(poly))
        if n == 0:
            t.exact("horner (no coefficients)", (n, x), got, 0.0)
        else:
            t.near("horner", (n, x), got, want, size, 2 * n)
    elif name == "bisect":
        fname, lo, hi, tol = args
        if tol >= hi - lo:
            t.exact("bisect (within tol at once)", args, got, (lo + hi) / 2)
            return
        root = ROOTS[fname]
        if fname == "half_less":
            t.exact("bisect (f(m) == 0)", args, got, 0.5)
            return
        # Near the root the sign of f as computed is wrong within a few U of the
        # terms divided by the slope.
        t.near("bisect", args, got, root, tol / (2 * U) + 32 * (abs(root) + 1), 1)
    elif name == "integrate":
        fname, lo, hi, n = args
        if n < 1:
            t.exact("integrate (no steps)", args, got, 0.0)
            return
        L, H = M(lo), M(hi)
        big = max(abs(L), abs(H)) + (H - L)
        if fname == "square":
            t.near("integrate", args, got, trapezoid_square(L, H, n), (H - L) * big ** 2, 8)
        elif fname == "poly3":
            t.near("integrate", args, got, trapezoid_poly3(L, H, n), (H - L) * (4 * big ** 3 + 4 * big + 1), 8)
        else:
            t.near("integrate", args, got, trapezoid_mp(FUNCTIONS[fname][0], L, H, n), (H - L) * (1 + big), 8)
    elif name == "newton":
        fname, x0 = args
        if fname == "one_more":
            # No real root: the result is where the 100 steps end.
            x = x0
            for _ in range(100):
                d = 2.0 * x
                if d == 0.0:
                    break
                step = x - (x * x + 1.0) / d
                if step == x:
                    break
                x = step
            t.exact("newton (100 steps)", args, got, x)
        elif FUNCTIONS[fname][1](M(x0)) == 0:
            t.exact("newton (flat at the start)", args, got, x0)
        else:
            root = ROOTS[fname]
            t.near("newton", args, got, root, abs(root) + 1, 32)


# ---- 4x4 matrices -----------------------------------------------------------

IDENTITY = [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]


def check_rotation(t, family, args, got, c_at, s_at, minus_at):
    angle = args[0]
    want = list(IDENTITY)
    for k in c_at + s_at + minus_at:
        want[k] = got[k]
    t.exact(family + " layout", args, tuple(got), tuple(want))
    t.exact(family + " layout", args, tuple(bits(got[k]) for k in minus_at),
            tuple(bits(got[s_at[0]]) ^ (1 << 63) for _ in minus_at))
    t.exact(family + " layout", args, tuple(got[k] for k in c_at), (got[c_at[0]],) * len(c_at))
    t.f32_ulps(family, args, got[c_at[0]], mpmath.cos(M(angle)), 1)
    t.f32_ulps(family, args, got[s_at[0]], mpmath.sin(M(angle)), 1)


def depth(m, z):
    """The depth the projection gives a point at z on the axis."""
    clip_z = Fraction(m[10]) * z + Fraction(m[14])
    w = Fraction(m[11]) * z
    return clip_z / w


def check_mat4(t, name, args, res):
    if name == "mat4_identity":
        t.exact("mat4_identity", (), tuple(res), tuple(IDENTITY))
    elif name in ("translate", "scale"):
        x, y, z = args
        want = list(IDENTITY)
        if name == "translate":
            want[12:15] = [f32(x), f32(y), f32(z)]
        else:
            want[0], want[5], want[10] = f32(x), f32(y), f32(z)
        t.exact("mat4_" + name, args, tuple(res), tuple(want))
    elif name == "mat4_rotate":
        check_rotation(t, "mat4_rotate_x", args, res[0:16], [5, 10], [6], [9])
        check_rotation(t, "mat4_rotate_y", args, res[16:32], [0, 10], [8], [2])
        check_rotation(t, "mat4_rotate_z", args, res[32:48], [0, 5], [1], [4])
    elif name == "mat4_mul":
        a, b = args[0:16], args[16:32]
        if a == [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 2.0, 3.0, 1.0] \
                and b == IDENTITY:
            t.exact("mat4_mul of a translation by the identity", (), tuple(res), tuple(a))
        for row in range(4):
            for col in range(4):
                terms = [Fraction(a[k * 4 + row]) * Fraction(b[col * 4 + k]) for k in range(4)]
                exact = sum(terms)
                slack = 4 * U * float(sum(abs(v) for v in terms)) / ulp32(float(exact))
                t.f32_ulps("mat4_mul", (row, col), res[col * 4 + row], M(exact.numerator) / exact.denominator,
                           1 + slack)
    elif name == "mat4_perspective":
        fov, aspect, near, far = args
        f = 1 / mpmath.tan(M(fov) / 2)
        N, F = M(near), M(far)
        want = {0: f / M(aspect), 5: f, 10: F / (N - F), 11: M(-1), 14: N * F / (N - F)}
        for k in range(16):
            if k in want:
                t.f32_ulps("mat4_perspective", args + [k], res[k], want[k], 1)
            else:
                t.exact("mat4_perspective zeros", args + [k], res[k], 0.0)
        t.exact("mat4_perspective -1", args + [11], res[11], -1.0)
        # A point at -near lands at depth 0 and one at -far at depth 1, up to
        # the f32 roundings of the entries.
        t.note("mat4_perspective depth", args, abs(float(depth(res, -Fraction(near)))), 2.0 ** -21, "abs",
               "the depth at -near is not 0")
        t.note("mat4_perspective depth", args, abs(float(depth(res, -Fraction(far)) - 1)), 2.0 ** -21, "abs",
               "the depth at -far is not 1")


# ---- geometry -----------------------------------------------------------------

def heron_ref(a, b, c):
    """The exact area, or None when the sides make no triangle."""
    a, b, c = M(a), M(b), M(c)
    p = (a + b + c) * (-a + b + c) * (a - b + c) * (a + b - c)
    return None if p <= 0 else mpmath.sqrt(p) / 4


def exact_in_floats(*pairs):
    """True when every float computed equals its exact value."""
    return all(Fraction(f) == e for f, e in pairs)


def check_geometry(t, name, args, res):
    if name == "shapes":
        r, c, d = args
        area, circ, vol, surf, tri, heron, hyp = res
        R = M(r)
        t.relative("circle_area", args, area, mpmath.pi * R * R, 4)
        t.relative("circle_circumference", args, circ, 2 * mpmath.pi * R, 2)
        t.relative("sphere_volume", args, vol, 4 * mpmath.pi * R ** 3 / 3, 6)
        t.relative("sphere_surface", args, surf, 4 * mpmath.pi * R * R, 3)
        t.relative("triangle_area", args, tri, R * M(c) / 2, 1)
        want = heron_ref(r, c, d)
        if want is None:
            t.exact("triangle_area_sides (no triangle)", args, heron, 0.0)
        else:
            # Kahan's arrangement on exactly sorted sides: about ten roundings of
            # 16 A^2, halved by the square root.
            t.relative("triangle_area_sides", args, heron, want, 8)
        t.relative("triangle_hypotenuse", args, hyp, hypot_ref(r, c), 5)
    elif name == "polygon_area":
        n, s = args
        # PI / n rounded moves tan by about 2.4 times its relative error.
        t.relative("polygon_area", args, res[0], n * M(s) ** 2 / (4 * mpmath.tan(mpmath.pi / n)), 14)
    elif name == "point_in_circle":
        px, py, cx, cy, r = args
        dx, dy = Fraction(px) - Fraction(cx), Fraction(py) - Fraction(cy)
        d2, r2 = dx * dx + dy * dy, Fraction(r) * Fraction(r)
        fdx, fdy = px - cx, py - cy
        floats_exact = exact_in_floats((fdx, dx), (fdy, dy), (fdx * fdx, dx * dx), (fdy * fdy, dy * dy),
                                       (fdx * fdx + fdy * fdy, d2), (r * r, r2))
        if floats_exact or abs(d2 - r2) > 8 * Fraction(U) * (d2 + r2):
            t.exact("point_in_circle", args, res[0], d2 <= r2)
    elif name == "line_intersect":
        x1, y1, x2, y2, x3, y3, x4, y4 = [Fraction(v) for v in args]
        den = (x2 - x1) * (y4 - y3) - (y2 - y1) * (x4 - x3)
        if den == 0:
            t.exact("line_intersect (parallel)", args, res[0], False)
            return
        tn = (x3 - x1) * (y4 - y3) - (y3 - y1) * (x4 - x3)
        un = (x3 - x1) * (y2 - y1) - (y3 - y1) * (x2 - x1)
        s, u = tn / den, un / den
        a = args
        fden = (a[2] - a[0]) * (a[7] - a[5]) - (a[3] - a[1]) * (a[6] - a[4])
        ftn = (a[4] - a[0]) * (a[7] - a[5]) - (a[5] - a[1]) * (a[6] - a[4])
        fun = (a[4] - a[0]) * (a[3] - a[1]) - (a[5] - a[1]) * (a[2] - a[0])
        floats_exact = exact_in_floats((fden, den), (ftn, tn), (fun, un))
        margin = min(abs(s), abs(s - 1), abs(u), abs(u - 1))
        if floats_exact or margin > Fraction(1, 10 ** 9):
            t.exact("line_intersect", args, res[0], 0 <= s <= 1 and 0 <= u <= 1)


# ---- base conversion ----------------------------------------------------------

def check_base(t, name, args, res):
    n = args[0]
    base = {"to_binary": 2, "to_hex": 16}.get(name, args[-1])
    text = res[0]
    body = text[1:] if text.startswith("-") else text
    canonical = (text == "0") if n == 0 else (
        text.startswith("-") == (n < 0) and body[:1] != "0"
        and all(ch in "0123456789ABCDEF"[:base] for ch in body))
    t.exact(name, args, (canonical, int(text, base) if body else None), (True, n))


# ---- the edge cases that must have been run -------------------------------------

MUST_RUN = [
    ("factorial_etc", (20,)), ("binomial", (66, 33)), ("binomial", (5, 7)), ("factorial_etc", (92,)),
    ("gcd", (-12, 18)), ("lcm", (4, -6)), ("factorial_etc", (1,)), ("factorial_etc", (9,)),
    ("is_prime", (2147483647,)), ("factorial_etc", (28,)), ("factorial_etc", (36,)),
    ("factorial_etc", (27,)), ("digits", (0,)), ("digits", (-123,)), ("to_base", (-255, 16)),
    ("to_base", (0, 2)), ("to_hex", (MIN_I64,)), ("shapes", (1.0, 1.0, 3.0)),
    ("line_intersect", (0.0, 0.0, 2.0, 0.0, 1.0, 0.0, 3.0, 0.0)),
]


def check(t, name, args, res):
    if name in ("factorial_etc", "digits", "gcd", "lcm", "binomial", "permutation", "is_prime",
                "euler_totient", "is_perfect", "collatz_steps"):
        check_ints(t, name, args, res)
    elif name in ("lerp", "inv_lerp", "quadratic_bezier", "cubic_bezier", "smoothstep", "smootherstep"):
        check_interp(t, name, args, res)
    elif name == "stats":
        check_stats(t, args, res)
    elif name == "vec2":
        check_vec2(t, args, res)
    elif name == "vec3":
        check_vec3(t, args, res)
    elif name == "mat2":
        check_mat2(t, args, res)
    elif name == "complex":
        check_complex(t, args, res)
    elif name.startswith("mat4") or name in ("translate", "scale"):
        check_mat4(t, name, args, res)
    elif name in ("shapes", "polygon_area", "point_in_circle", "line_intersect"):
        check_geometry(t, name, args, res)
    elif name.startswith("to_"):
        check_base(t, name, args, res)
    else:
        check_numeric(t, name, args, res)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    opts = parser.parse_args()
    corvc = shlex.split(opts.emulator) + [opts.corvc]
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(HERE, "mathapp_sample.cv")
        run = run_sample(corvc, source, "linux64", folder)
        run32 = run_sample(corvc, source, "linux32", folder)
    tally = Tally()
    tokens = run.stdout.split()
    for message in differences(run, run32):
        tally.fail(message)
    # The sample ends with factorial(21), which must stop it with the
    # integer-overflow error rather than print a wrapped value.
    overflow = tokens[-1:] == ["factorial_overflow"] and run.returncode == 1 \
        and run.stderr.startswith("runtime error: integer overflow")
    if not overflow:
        tally.fail(f"factorial(21) did not stop the sample with the overflow error: status {run.returncode}, "
                   f"last output {tokens[-2:]}, {run.stderr.strip()[:200]!r}")
    seen = set()
    for name, args, res in read_records(tokens[:-1] if overflow else tokens):
        seen.add((name, tuple(tuple(a) if isinstance(a, list) else a for a in args)))
        check(tally, name, args, res)
    for key in MUST_RUN:
        if key not in seen:
            tally.fail(f"the sample never ran {key[0]}{key[1]}")
    for family in sorted(tally.worst):
        err, args = tally.worst[family]
        shown = tuple(show(a) for a in args)
        if len(shown) > 4:
            shown = shown[:4] + ("...",)
        print(f"{family:40} {tally.count[family]:6} values, worst {err:.3g} {tally.unit[family]} at {shown}")
    for text in tally.failures[:40]:
        print("FAIL", text)
    if tally.failures:
        print(f"{len(tally.failures)} failure(s)")
        return 1
    print("mathapp_check: every applied family within its bounds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
