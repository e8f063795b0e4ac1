#!/usr/bin/env python3
"""Measures the built-in mathematics library against mpmath.

    mathlib_check.py --corvc CORVC [--emulator EMULATOR]

Compiles mathlib_sample.cv, with the hardest argument of every binade for the
reduction by pi/2 appended, for 64-bit and 32-bit Linux with CORVC (started
through EMULATOR, such as qemu-i386, when given), runs both (the 32-bit one
under qemu-i386 where this kernel cannot start it) and reads the bits they
print, which must be the same. Each approximate routine's worst error in ulps
against mpmath is printed and must stay within its bound; the exact routines,
the special values and the edge values listed below must match bit for bit.
"""
import argparse
import math
import os
import shlex
import struct
import subprocess
import sys
import tempfile

from sample_run import differences, run_sample
from fractions import Fraction

import mpmath

mpmath.mp.prec = 160
HERE = os.path.dirname(os.path.abspath(__file__))


def f64(bits):
    return struct.unpack("<d", struct.pack("<q", bits))[0]


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or bits(a) == bits(b)


def show(x):
    return "nan" if math.isnan(x) else repr(x)


INF = math.inf
NAN = math.nan
DEG2RAD = float(mpmath.pi / 180)

def E(name, *args):
    """The key of a value: the routine's name and its arguments' bits (so -0.0 is not 0.0)."""
    return (name, tuple(bits(a) for a in args))


# (name, arguments) -> the result the library must give exactly.
EDGES = {
    E("floor", -0.5): -1.0, E("ceil", -0.5): -0.0, E("round", 2.5): 3.0,
    E("round", -2.5): -3.0, E("trunc", -0.3): -0.0, E("trunc", 1e300): 1e300,
    E("fmod", 5.5, 2.0): 1.5, E("fmod", -5.5, 2.0): -1.5, E("mod", -1.0, 3.0): 2.0,
    E("fmod", 1.0, 0.0): NAN, E("fmod", 3.0, INF): 3.0,
    E("fmod", 5e-324, 3e-323): 5e-324, E("fmod", 7.5e-310, 2.5e-315): math.fmod(7.5e-310, 2.5e-315),
    E("fmod", 1e308, 3e-320): math.fmod(1e308, 3e-320),
    E("pow", -8.0, 1.0 / 3.0): NAN, E("pow", -2.0, 3.0): -8.0, E("pow", -0.0, 3.0): -0.0,
    E("pow", 0.0, -1.0): INF, E("pow", 2.0, -1074.0): 5e-324, E("pow", NAN, 0.0): 1.0,
    E("pow", -1.0, INF): 1.0, E("pow", -INF, -3.0): -0.0, E("pow", -INF, 3.0): -INF,
    E("pow", -INF, -2.0): 0.0, E("pow", -2.0, -1075.0): -0.0, E("pow", -0.0, -1.0): -INF,
    E("pow", 1.0, NAN): 1.0,
    E("log10", 1000.0): 3.0, E("log2", 1024.0): 10.0, E("ln", 0.0): -INF, E("ln", -1.0): NAN,
    E("exp", 710.0): INF, E("exp", -746.0): 0.0,
    E("cbrt", -27.0): -3.0,
    E("sin_deg", 180.0): 0.0, E("cos_deg", 90.0): 0.0, E("tan_deg", 45.0): 1.0,
    E("sin_deg", 30.0): 0.5,
    E("atan2", 0.0, -0.0): float(mpmath.pi), E("atan2", -0.0, -1.0): -float(mpmath.pi),
    E("atan2", 1.0, 0.0): 1.5707963267948966,
    E("tanh", 30.0): 1.0, E("cosh", -INF): INF, E("tan", -0.0): -0.0, E("sin", -0.0): -0.0,
    E("cbrt", 1.7976931348623157e308): 5.643803094122362e+102, E("pow", -1.0, 1.7976931348623157e308): 1.0,
    E("divmod", 7.0, 2.0): (3.0, 1.0), E("divmod", -7.0, 2.0): (-4.0, 1.0),
    E("clamp", 5.0, 1.0, 3.0): 3.0, E("clamp", -5.0, 1.0, 3.0): 1.0, E("clamp", 2.0, 1.0, 3.0): 2.0,
    E("sign", NAN): 0.0, E("sign", -0.0): 0.0, E("sign", -2.5): -1.0,
    E("sign_i64", -5.0): -1.0, E("abs_i64", -7.0): 7.0, E("max_i64", 3.0, 9.0): 9.0,
    E("abs", -0.0): -0.0, E("max", NAN, 1.0): 1.0, E("min", 1.0, NAN): NAN,
    E("scale2", 1.5, -1074.0): 1e-323, E("scale2", 1e300, 2000.0): INF, E("scale2", 1e-300, -2000.0): 0.0,
    E("hypot3", 2.0, 3.0, 6.0): 7.0, E("hypot", INF, NAN): INF,
    E("is_odd_integer", 9007199254740992.0): 0.0, E("is_odd_integer", -9007199254740991.0): 1.0,
}

# Results of sinh(710.0) and exp(709.78) only have to be finite.
FINITE = {E("sinh", 710.0), E("exp", 709.78)}

# Arguments and results of each printed routine.
SHAPE = {"reduce": (1, 2), "ln_dd": (1, 2), "divmod": (2, 2), "two_prod": (2, 2), "clamp": (3, 1),
         "hypot3": (3, 1), "sign_i64": (1, 1), "abs_i64": (1, 1), "max_i64": (2, 1)}
TWO = {"fmod", "mod", "pow", "atan2", "hypot", "logbase", "copysign", "max", "min", "scale2"}

# The worst error each approximate routine may have, in ulps of the result.
# The library's results are good to the last digit or two: within one ulp
# where one rounding of a series dominates, within 1.5 where a reduction or a
# split exponent or an offset adds its own rounding (sin, cos, their degree
# forms, ln, log2, log10, sinh, cosh, atan, atan2), and within 2.5 for a
# quotient of two such results (tan, tan_deg, tanh, logbase), for asin and acos
# (atan2 of a rounded square root) and for hypot's big * sqrt(1 + (small/big)^2).
# sqrt and the remainder with b's sign are correctly rounded. The reduction by
# pi/2 leaves its rest within an ulp even for the hardest argument of every
# binade. pow carries y ln x to about 21 digits into exp, and forms a whole
# power up to 64 from hi + lo products, rounded once: exactly where the result
# is representable (see check_line). The degree routines are measured against
# the exact sine, cosine or tangent of their argument in degrees.
BOUND = {"sqrt": 0.5, "mod": 0.5, "reduce": 1.0, "sin": 1.5, "cos": 1.5, "ln": 1.5,
         "log2": 1.5, "log10": 1.5, "sinh": 1.5, "cosh": 1.5, "atan": 1.5, "atan2": 1.5,
         "asin": 2.5, "acos": 2.5, "tan": 2.5, "tanh": 2.5, "logbase": 2.5, "hypot": 2.5,
         "pow": 1.0, "pow (whole y)": 0.51, "sin_deg": 1.5, "cos_deg": 1.5, "tan_deg": 2.5}
# ln_dd carries about 21 digits: its hi + lo is measured in ulps of ln x.
BOUND_LN_DD = 1.0 / 512


def c_special(fn, *args):
    """The C library's answer through Python's math module (errors as C's)."""
    try:
        return fn(*args)
    except ValueError:
        return NAN
    except OverflowError:
        return INF


def whole(x, how):
    if not math.isfinite(x) or abs(x) >= 2.0 ** 52:
        return x
    return math.copysign(float(how(Fraction(x))), x)


def round_away(q):
    return math.floor(q + Fraction(1, 2)) if q >= 0 else -math.floor(-q + Fraction(1, 2))


def exact_mod(a, b):
    r = math.fmod(a, b) if math.isfinite(a) and b != 0 and not math.isnan(b) else NAN
    if r != 0 and not math.isnan(r) and (math.copysign(1, r) != math.copysign(1, b)):
        return float(Fraction(r) + Fraction(b)) if math.isfinite(b) else r + b
    return r


def degrees(fn, x, period, table):
    """fn(x pi/180) exactly, x first reduced exactly modulo the period; fn is
    sinpi, cospi or their quotient (sin, cos, tan of pi times its argument)."""
    d = math.fmod(x, period) if math.isfinite(x) else NAN
    if fn is mpmath.cospi:
        d = abs(d)
    for value, result in table:
        if d == value:
            return math.copysign(0.0, x) if result == "signed zero" else result
    if math.isnan(d):
        return NAN
    if fn is tanpi and abs(d) == 90.0:
        # The tangent of the f64 nearest a right angle, as tan gives it.
        return mpmath.tan(mpmath.mpf(d * DEG2RAD))
    return fn(mpmath.mpf(d) / 180)


def tanpi(x):
    return mpmath.sinpi(x) / mpmath.cospi(x)


SIN_DEG = [(0.0, "signed zero"), (180.0, "signed zero"), (-180.0, "signed zero"), (90.0, 1.0),
           (-270.0, 1.0), (-90.0, -1.0), (270.0, -1.0)]
COS_DEG = [(0.0, 1.0), (180.0, -1.0), (90.0, 0.0), (270.0, 0.0)]
TAN_DEG = [(0.0, "signed zero"), (45.0, 1.0), (-135.0, 1.0), (-45.0, -1.0), (135.0, -1.0)]


def log_special(x, fn):
    if math.isnan(x) or x < 0:
        return NAN
    if x == 0:
        return -INF
    if x == INF:
        return INF
    return fn(mpmath.mpf(x))


def pow_ref(x, y):
    if x == 0 and y < 0:
        return math.copysign(INF, x) if odd_integer(y) else INF
    if x < 0 and math.isfinite(x) and math.isfinite(y) and y != int(y):
        return NAN
    if not (math.isfinite(x) and math.isfinite(y)) or x == 0 or y == 0 or x == 1:
        return c_special(math.pow, x, y)
    r = mpmath.power(abs(mpmath.mpf(x)), mpmath.mpf(y))
    if x < 0 and int(y) % 2 == 1:
        r = -r
    return r


def atan2_ref(y, x):
    if not (math.isfinite(x) and math.isfinite(y)) or y == 0 or x == 0:
        return math.atan2(y, x)
    return mpmath.atan2(mpmath.mpf(y), mpmath.mpf(x))


def finite_or(fn, special):
    def ref(*args):
        if all(math.isfinite(a) for a in args) and not any(a == 0 for a in args):
            return fn(*[mpmath.mpf(a) for a in args])
        return c_special(special, *args)
    return ref


def max_else_second(a, b):
    """a when a >= b, else b: a NaN on either side gives b, as max does."""
    return a if a >= b else b


def min_else_second(a, b):
    """a when a <= b, else b: a NaN on either side gives b, as min does."""
    return a if a <= b else b


def trunc_f(x):
    return whole(x, math.trunc)


def frac_f(x):
    if math.isinf(x):
        return math.copysign(0.0, x)
    return x - trunc_f(x)


def scale2_f(x, k):
    try:
        return math.ldexp(x, int(k))
    except OverflowError:
        return math.copysign(INF, x)


def logbase_ref(x, b):
    if x > 0 and b > 0 and math.isfinite(x) and math.isfinite(b) and b != 1 and x != 1:
        return mpmath.log(x) / mpmath.log(b)
    return None  # a quotient of the special values; left to ln's own checks


def odd_integer(x):
    return 1.0 if math.isfinite(x) and x == int(x) and abs(x) < 2 ** 53 and int(x) % 2 == 1 else 0.0


def sign_f(x):
    return 1.0 if x > 0 else (-1.0 if x < 0 else 0.0)


def abs_f(x):
    return 0.0 - x if x < 0 else x


REF = {
    "trunc": trunc_f,
    "floor": lambda x: whole(x, math.floor),
    "ceil": lambda x: whole(x, math.ceil),
    "round": lambda x: whole(x, round_away),
    "frac": frac_f,
    "sqrt": lambda x: c_special(math.sqrt, x),
    "cbrt": finite_or(lambda x: mpmath.sign(x) * mpmath.cbrt(abs(x)), math.cbrt),
    "exp": finite_or(mpmath.exp, math.exp),
    "ln": lambda x: log_special(x, mpmath.log),
    "log2": lambda x: log_special(x, lambda v: mpmath.log(v, 2)),
    "log10": lambda x: log_special(x, mpmath.log10),
    "sin": finite_or(mpmath.sin, math.sin),
    "cos": finite_or(mpmath.cos, math.cos),
    "tan": finite_or(mpmath.tan, math.tan),
    "asin": lambda x: NAN if abs(x) > 1 else finite_or(mpmath.asin, math.asin)(x),
    "acos": lambda x: NAN if abs(x) > 1 else finite_or(mpmath.acos, math.acos)(x),
    "atan": finite_or(mpmath.atan, math.atan),
    "sinh": finite_or(mpmath.sinh, math.sinh),
    "cosh": finite_or(mpmath.cosh, math.cosh),
    "tanh": finite_or(mpmath.tanh, math.tanh),
    "sin_deg": lambda x: degrees(mpmath.sinpi, x, 360.0, SIN_DEG),
    "cos_deg": lambda x: degrees(mpmath.cospi, x, 360.0, COS_DEG),
    "tan_deg": lambda x: degrees(tanpi, x, 180.0, TAN_DEG),
    "deg_to_rad": finite_or(lambda x: x * mpmath.pi / 180, lambda x: x * DEG2RAD),
    "rad_to_deg": finite_or(lambda x: x * 180 / mpmath.pi, lambda x: x * (180 / math.pi)),
    "is_nan": lambda x: float(math.isnan(x)),
    "is_inf": lambda x: float(math.isinf(x)),
    "is_finite": lambda x: float(math.isfinite(x)),
    "sign_bit": lambda x: float(bits(x) >> 63),
    "is_odd_integer": odd_integer,
    "sign": sign_f,
    "abs": abs_f,
    "fmod": lambda a, b: c_special(math.fmod, a, b),
    "mod": exact_mod,
    "pow": pow_ref,
    "atan2": atan2_ref,
    "hypot": finite_or(mpmath.hypot, math.hypot),
    "logbase": logbase_ref,
    "copysign": math.copysign,
    "max": max_else_second,
    "min": min_else_second,
    "scale2": scale2_f,
    "hypot3": lambda a, b, c: mpmath.sqrt(mpmath.mpf(a) ** 2 + mpmath.mpf(b) ** 2 + mpmath.mpf(c) ** 2),
}


def ulps(got, exact):
    """|got - exact| in ulps of the exact value (subnormal ulps below 2^-1022)."""
    if exact == 0:
        return 0.0 if got == 0 else math.inf
    if abs(exact) >= mpmath.mpf(2) ** 1024 * (1 - mpmath.mpf(2) ** -54):
        return 0.0 if got == math.copysign(INF, float(mpmath.sign(exact))) else math.inf
    if not math.isfinite(got):
        return math.inf
    e = max(int(mpmath.floor(mpmath.log(abs(exact), 2))), -1022)
    return float(abs(mpmath.mpf(got) - exact) / mpmath.mpf(2) ** (e - 52))


class Tally:
    def __init__(self):
        self.worst, self.count, self.failures = {}, {}, []

    def measure(self, name, args, got, exact, bound):
        err = ulps(got, exact)
        self.count[name] = self.count.get(name, 0) + 1
        if err > self.worst.get(name, (-1.0,))[0]:
            self.worst[name] = (err, args)
        if err > bound:
            self.fail(f"{name}{tuple(show(a) for a in args)} = {show(got)}: {err:.3g} ulps "
                      f"from {mpmath.nstr(exact, 20)} (bound {bound})")

    def exact(self, name, args, got, want):
        self.count[name] = self.count.get(name, 0) + 1
        self.worst.setdefault(name, (0.0, args))
        if not same(got, want):
            self.fail(f"{name}{tuple(show(a) for a in args)} = {show(got)}, not {show(want)}")

    def fail(self, text):
        self.failures.append(text)


def check_reduce(tally, x, q, r):
    if not math.isfinite(x):
        return
    with mpmath.workprec(1300):
        quarter = mpmath.pi / 2
        n = int(mpmath.nint(mpmath.mpf(x) / quarter))
        rest = mpmath.mpf(x) - n * quarter
        if (n - int(q)) % 4 != 0:
            tally.fail(f"reduce({show(x)}): q = {q}, but the nearest quarter turn is {n}")
            return
        tally.measure("reduce", (x,), r, rest, BOUND["reduce"])


def check_line(tally, name, args, res):
    key = (name, tuple(bits(a) for a in args))
    if key in EDGES:
        want = EDGES[key]
        tally.exact("edge values", args, res if len(res) > 1 else res[0], want) if isinstance(want, float) \
            else [tally.exact("edge values", args, g, w) for g, w in zip(res, want)]
        EDGES_SEEN.add(key)
    if key in FINITE:
        EDGES_SEEN.add(key)
        if not math.isfinite(res[0]):
            tally.fail(f"{name}{args} = {show(res[0])}, which should be finite")
        return
    if name == "reduce":
        return check_reduce(tally, args[0], res[0], res[1])
    if name == "ln_dd":
        x = args[0]
        if math.isfinite(x) and x > 0 and x != 1:
            tally.measure("ln_dd", (x,), mpmath.mpf(res[0]) + res[1], mpmath.log(x), BOUND_LN_DD)
        return
    if name == "two_prod":
        a, b = args
        if all(math.isfinite(v) and 2.0 ** -480 < abs(v) < 2.0 ** 480 for v in args):
            tally.count["two_prod"] = tally.count.get("two_prod", 0) + 1
            tally.worst.setdefault("two_prod", (0.0, args))
            if Fraction(res[0]) + Fraction(res[1]) != Fraction(a) * Fraction(b):
                tally.fail(f"two_prod{args} = {res}, not the exact product")
        return
    if name not in REF:
        return
    want = REF[name](*args)
    if want is None:
        return
    if name == "pow" and math.isfinite(args[1]) and abs(args[1]) <= 64 and args[1] == int(args[1]):
        name = "pow (whole y)"
        # A whole power that is representable comes out exactly.
        if not isinstance(want, float) and want == mpmath.mpf(float(want)):
            want = float(want)
    if isinstance(want, float):
        tally.exact(name, args, res[0], want)
    else:
        tally.measure(name, args, res[0], want, BOUND.get(name, 1.0))


EDGES_SEEN = set()


def read_lines(lines):
    at = 0
    while at < len(lines):
        name = lines[at]
        nargs, nres = SHAPE.get(name, (2 if name in TWO else 1, 1))
        numbers = [f64(int(v)) for v in lines[at + 1: at + 1 + nargs + nres]]
        at += 1 + nargs + nres
        yield name, numbers[:nargs], numbers[nargs:]


def hardest_reductions():
    """For every binade [2^b, 2^(b+1)) of f64 from b = 0 to 1023, the f64 in it
    nearest a multiple of pi/2: x = M 2^(b-52) with M in [2^52, 2^53) whose
    M alpha, alpha = 2^(b-52) 2/pi, is nearest a whole number. The nearest is
    a denominator of a convergent of alpha's continued fraction, an
    intermediate one, or the smallest multiple of one that reaches 2^52."""
    prec = 1500
    with mpmath.workprec(prec + 64):
        two_over_pi = int(mpmath.floor(2 / mpmath.pi * mpmath.mpf(2) ** prec))
    one = 1 << prec
    low, high = 1 << 52, 1 << 53
    found = []
    for b in range(0, 1024):
        shift = b - 52
        alpha = (two_over_pi << shift) % one if shift >= 0 else two_over_pi >> -shift
        num, den = alpha, one
        q_before, q_last = 1, 0
        candidates = []
        while den and q_last < high:
            a = num // den
            num, den = den, num - a * den
            if q_last:
                candidates.append(q_before + q_last)
                candidates.append(q_before + min(a, max(1, (high - 1 - q_before) // q_last)) * q_last)
            q_before, q_last = q_last, a * q_last + q_before
            candidates.append(q_last)
        best = None
        for q in candidates:
            m = q * -(-low // q) if q < low else q
            if m >= high:
                continue
            v = (m * alpha) % one
            d = min(v, one - v)
            if best is None or d < best[0]:
                best = (d, m)
        found.append(math.ldexp(best[1], shift))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    corvc = shlex.split(args.emulator) + [args.corvc]
    hard = hardest_reductions()
    if 5.319372648326541e+255 not in hard:
        print("mathlib_check: the search for hard reductions missed a known one")
        return 1
    with open(os.path.join(HERE, "mathlib_sample.cv")) as fh:
        text = fh.read()
    text += "\n// The hardest argument of every binade for the reduction by pi/2.\n"
    text += f"var hard: [{len(hard)}]u64 = [\n"
    text += ",\n".join("    " + ", ".join(f"0x{bits(x):016X}" for x in hard[i:i + 4])
                       for i in range(0, len(hard), 4))
    text += "\n]\nfor h in hard do\n    trig1(__m.from_bits(h))\nend\n"
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "mathlib_sample.cv")
        with open(source, "w") as fh:
            fh.write(text)
        run = run_sample(corvc, source, "linux64", folder)
        run32 = run_sample(corvc, source, "linux32", folder)
    if run.returncode:
        print(f"mathlib_check: the sample ended with status {run.returncode}: {run.stderr.strip()}")
        return 1
    out = run.stdout
    tally = Tally()
    for message in differences(run, run32):
        tally.fail(message)
    for name, args, res in read_lines(out.split()):
        check_line(tally, name, args, res)
    for key in EDGES:
        if key not in EDGES_SEEN:
            tally.fail(f"the sample never ran {key[0]}{tuple(f64(b) for b in key[1])}")
    for name in sorted(tally.worst):
        err, args = tally.worst[name]
        print(f"{name:16} {tally.count[name]:6} values, worst {err:.4f} ulps at {tuple(show(a) for a in args)}")
    for text in tally.failures[:40]:
        print("FAIL", text)
    if tally.failures:
        print(f"{len(tally.failures)} failure(s)")
        return 1
    print("mathlib_check: all values within their bounds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
