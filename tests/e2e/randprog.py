"""Random valid Corvane programs with known output.

generate(seed) builds a program as a small syntax tree, render() writes its
source text (recording the line and column of every operator that can fail at
run time), and run() interprets the tree to give the output each build mode
must produce:

- checked (the default build and --release-checked): integer overflow, division
  by zero, shift counts and indexes are checked; the first failure ends the
  program with its message, place and status 1;
- wrapping (--release): integers wrap to their type; an operation whose result
  the machine leaves undefined (division by zero, a shift count out of range,
  an index out of bounds, the smallest i64 divided by -1) makes the release
  result unknown, and the release build is then not compared.

Most operations are guarded so that they cannot fail (operands masked to small
values, divisors forced odd and positive, shift counts masked to the width);
a few are left unguarded so that some programs end with a run-time error.
Functions called inside expressions never write globals or through pointers,
so the order in which the operands of one expression are computed never
changes the result; a closure that changes what it captured is only called
as the whole value of a variable declaration.

Besides integers, bools, structs, pointers, arrays and slices, programs use
f64 and f32 (arithmetic, comparisons, conversions, print_f64), strings
(literals, str_concat, str_len, bytes, pieces, printing, and two helper
functions of their own that compare contents), closures (lambdas that capture
locals by value, passed to functions and called from them, function names
turned into closures and function values), generic functions and generic
structs, and repeat-until loops whose condition reads the body's variables.
FEATURES switches each of these off by name (differential.py --without NAME).
"""
import copy
import math
import random
import struct

# Parts of the language the generator may use; a construct that shows a fault
# of the compiler can be left out by name until the fault is fixed.
FEATURES = {
    "repeat_body": True,   # repeat-until conditions that read the body's variables
    "floats": True,
    "strings": True,
    "closures": True,
    "generics": True,
}

INT_TYPES = {
    "i8": (8, True), "i16": (16, True), "i32": (32, True), "i64": (64, True),
    "u8": (8, False), "u16": (16, False), "u32": (32, False), "u64": (64, False),
    "isize": (64, True), "usize": (64, False),
}
INT_NAMES = list(INT_TYPES)


def set_word_bits(bits):
    """usize and isize take the target's word: 64 bits, or 32 for 32-bit
    targets."""
    INT_TYPES["isize"] = (bits, True)
    INT_TYPES["usize"] = (bits, False)


def is_int(t):
    return isinstance(t, str) and t in INT_TYPES


def is_float(t):
    return t in ("f64", "f32")


def is_scalar(t):
    """A value a lambda may capture or a generic function may pass on."""
    return is_int(t) or t in ("bool", "f64", "f32", "str")


def is_closure(t):
    return isinstance(t, tuple) and t[0] in ("clo", "mclo", "fn")


def lo_hi(t):
    w, s = INT_TYPES[t]
    return (-(1 << (w - 1)), (1 << (w - 1)) - 1) if s else (0, (1 << w) - 1)


def wrap(t, v):
    w, s = INT_TYPES[t]
    v &= (1 << w) - 1
    if s and v >> (w - 1):
        v -= 1 << w
    return v


def fits(t, v):
    lo, hi = lo_hi(t)
    return lo <= v <= hi


# Types other than integers: "bool", "f64", "f32", "str", ("ptr", T),
# ("arr", T, n), ("slice", T), struct names ("S1", ..., and instances of
# generic structs such as "G3<i32>"), which are kept in Program.structs, and
# function types: ("clo", (P, ...), R) a closure, ("mclo", (P, ...), R) a
# closure that changes what it captured (the same type in the source), and
# ("fn", (P, ...), R) a plain function value.

def type_text(t):
    if isinstance(t, str):
        return t
    if t[0] == "ptr":
        return "*" + type_text(t[1])
    if t[0] == "arr":
        return "[%d]%s" % (t[2], type_text(t[1]))
    if t[0] in ("clo", "mclo", "fn"):
        return "%s(%s): %s" % ("fn" if t[0] == "fn" else "closure", ", ".join(type_text(x) for x in t[1]),
                               type_text(t[2]))
    return "[]" + type_text(t[1])


# ---------------------------------------------------------------- floats

def to_f32(x):
    """The f32 nearest to the double x (ties to even), as a double."""
    if math.isnan(x) or math.isinf(x):
        return x
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def int_to_f32(n):
    """An integer rounded once to f32 (ties to even)."""
    m = abs(n)
    if m.bit_length() > 24:
        shift = m.bit_length() - 24
        q, rem = m >> shift, m & ((1 << shift) - 1)
        half = 1 << (shift - 1)
        if rem > half or (rem == half and q & 1):
            q += 1
        m = q << shift
    return float(-m if n < 0 else m)


def fdiv(a, b):
    if b == 0:
        if a == 0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


def float_text(v):
    """print_f64's text: the shortest digits that read back as v, laid out
    like %g at their own precision, whole numbers below 1e15 as integers."""
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    neg = math.copysign(1.0, v) < 0
    if -1e15 < v < 1e15 and v == float(int(v)):
        return ("-" if neg else "") + str(abs(int(v)))
    bits = struct.unpack("<Q", struct.pack("<d", v))[0]
    big_e, mant = (bits >> 52) & 0x7FF, bits & ((1 << 52) - 1)
    if big_e == 0:
        f, e = mant, -1074
    else:
        f, e = mant + (1 << 52), big_e - 1075
    even = f % 2 == 0
    unequal = mant == 0 and big_e > 1
    if e >= 0:
        if unequal:
            r, s, mp, mm = f << (e + 2), 4, 1 << (e + 1), 1 << e
        else:
            r, s, mp, mm = f << (e + 1), 2, 1 << e, 1 << e
    else:
        if unequal:
            r, s, mp, mm = f * 4, 1 << (2 - e), 2, 1
        else:
            r, s, mp, mm = f * 2, 1 << (1 - e), 1, 1
    k = math.ceil((e + f.bit_length() - 1) * 0.30102999566398114 - 0.0000000001)
    if k >= 0:
        s *= 10 ** k
    else:
        r, mp, mm = r * 10 ** -k, mp * 10 ** -k, mm * 10 ** -k
    if r + mp > s or (r + mp == s and even):
        s *= 10
        k += 1
    digits = []
    while len(digits) < 17:
        r, mp, mm = r * 10, mp * 10, mm * 10
        d, r = divmod(r, s)
        low = r < mm or (r == mm and even)
        high = r + mp > s or (r + mp == s and even)
        if low and high:
            digits.append(d + 1 if 2 * r > s or (2 * r == s and d % 2 == 1) else d)
            break
        if low:
            digits.append(d)
            break
        if high:
            digits.append(d + 1)
            break
        digits.append(d)
    ds = "".join(str(d) for d in digits)
    x, nd = k - 1, len(ds)
    out = "-" if neg else ""
    if x < -4 or x >= nd:
        out += ds[0] + ("." + ds[1:] if nd > 1 else "") + "e" + ("-" if x < 0 else "+") + "%02d" % abs(x)
    elif x >= 0:
        out += ds[:x + 1] + ("." + ds[x + 1:] if nd > x + 1 else "")
    else:
        out += "0." + "0" * (-x - 1) + ds
    return out


def float_fits(t, v):
    """Whether the checked conversion of v to the integer type t succeeds."""
    w, signed = INT_TYPES[t]
    if math.isnan(v):
        return False
    if signed and w == 64:
        return -2.0 ** 63 <= v < 2.0 ** 63
    if signed:
        return -(2.0 ** (w - 1)) - 1 < v < 2.0 ** (w - 1)
    return -1.0 < v < 2.0 ** w


class E:
    """An expression: kind, type and the kind's fields."""

    def __init__(self, kind, t, **fields):
        self.kind, self.t = kind, t
        self.line = self.col = 0
        self.__dict__.update(fields)


class S:
    """A statement."""

    def __init__(self, kind, **fields):
        self.kind = kind
        self.line = 0
        self.__dict__.update(fields)


class Func:
    def __init__(self, name, params, result, pure, tparams=()):
        self.name, self.params, self.result, self.pure = name, params, result, pure
        self.tparams = tparams  # a generic function's type parameter ("T",), else ()
        self.body = []
        self.line = 0


class Program:
    def __init__(self):
        self.structs = {}      # name -> [(field, type)]
        self.literal_name = {}  # an instance of a generic struct -> the name its literals are written with
        self.templates = []    # generic structs: (name, [(field, type or "T")])
        self.gfuncs = []       # generic functions (Func with tparams)
        self.text_helpers = False  # text_eq and text_lt are written into the program
        self.outer = set()     # variables of the outermost scope (a lambda reads them, never copies them)
        self.globals = []      # statements (vardecl) at the top, before functions
        self.funcs = []
        self.top = []          # top-level statements after the functions
        self.main = None       # Func or None


# ---------------------------------------------------------------- generation

class Scope:
    def __init__(self):
        self.vars = []         # (name, type, writable)

    def copy(self):
        s = Scope()
        s.vars = list(self.vars)
        return s


class Gen:
    def __init__(self, seed, size):
        self.r = random.Random(seed)
        self.size = size
        self.p = Program()
        self.names = 0
        self.trap_rate = self.r.choice([0.0, 0.0, 0.003, 0.01, 0.02])
        self.cur = None        # the function being generated (None: top level)
        self.loop_depth = 0
        self.no_continue = []  # per enclosing loop: True when its body may not 'continue'
        self.in_lambda = False
        self.favourites = self.r.sample(INT_NAMES, 3)
        self.on = dict(FEATURES)

    def pick_value_type(self):
        """A type for a variable, parameter or result: mostly integers, some
        bools, floats and strings."""
        c = self.r.randrange(100)
        if c < 8:
            return "bool"
        if c < 16 and self.on["floats"]:
            return "f64" if c < 14 else "f32"
        if c < 22 and self.on["strings"]:
            return "str"
        return self.pick_type()

    def pick_type(self, or_bool=False):
        """Mostly one of the program's few favourite types, so that
        expressions meet variables of their own type often."""
        if or_bool and self.chance(0.15):
            return "bool"
        if self.chance(0.75):
            return self.r.choice(self.favourites)
        return self.r.choice(INT_NAMES)

    def name(self, prefix):
        self.names += 1
        return "%s%d" % (prefix, self.names)

    def chance(self, p):
        return self.r.random() < p

    # -- values

    def value(self, t):
        lo, hi = lo_hi(t)
        c = self.r.randrange(10)
        if c == 0:
            return self.r.choice([lo, hi, lo + 1, hi - 1])
        if c <= 2:
            return self.r.choice([0, 1, 2, 3, 7]) if lo == 0 else self.r.choice([0, 1, -1, 2, -2, 5, -7])
        if c <= 4:
            return self.r.randint(max(lo, -100), min(hi, 100))
        if c == 5:
            w = INT_TYPES[t][0]
            return wrap(t, 1 << self.r.randrange(w))
        return self.r.randint(lo, hi)

    def lit(self, t, v=None):
        return E("lit", t, v=self.value(t) if v is None else v, bare=self.chance(0.5))

    # -- expressions

    def vars_of(self, scope, pred):
        return [(n, t, w) for (n, t, w) in scope.vars if pred(t)]

    def int_expr(self, t, scope, d):
        r = self.r
        if d <= 0 or self.chance(0.18):
            vs = self.vars_of(scope, lambda x: x == t)
            if vs and self.chance(0.85):
                return E("var", t, name=r.choice(vs)[0])
            return self.lit(t)
        if self.chance(0.1):
            got = self.int_extra(t, scope, d)
            if got is not None:
                return got
        c = r.randrange(100)
        w, signed = INT_TYPES[t]
        if c < 22:
            op = r.choice("+-*")
            if self.chance(self.trap_rate * 3):
                return E("bin", t, op=op, l=self.int_expr(t, scope, d - 1), r=self.int_expr(t, scope, d - 1))
            if op == "+":
                return E("bin", t, op="+", l=self.masked(t, scope, d, 63), r=self.masked(t, scope, d, 63))
            if op == "-":
                if signed:
                    return E("bin", t, op="-", l=self.masked(t, scope, d, 63), r=self.masked(t, scope, d, 63))
                left = E("bin", t, op="|", l=self.int_expr(t, scope, d - 1), r=self.lit(t, 64))
                return E("bin", t, op="-", l=left, r=self.masked(t, scope, d, 63))
            return E("bin", t, op="*", l=self.masked(t, scope, d, 15), r=self.masked(t, scope, d, 7))
        if c < 32:
            op = r.choice("/%")
            left = self.int_expr(t, scope, d - 1)
            k = r.randrange(4)
            if k == 0:
                lo, hi = lo_hi(t)
                v = r.choice([1, 2, 3, 5, 7, 8, 10, 16, 100, 127, 255, 1000, 65536, 1000003, 4294967296,
                              9223372036854775807, hi, 1 << (w - 1) if not signed else hi])
                if not fits(t, v):
                    v = r.randint(1, 100)
                if signed and self.chance(0.2):
                    v = -r.choice([1, 2, 3, 7, 100])
                right = self.lit(t, v)
            elif self.chance(self.trap_rate * 3):
                right = self.int_expr(t, scope, d - 1)
            elif k == 1:
                right = E("bin", t, op="|", l=self.masked(t, scope, d, 15), r=self.lit(t, 1))
            else:
                right = E("bin", t, op="|", l=self.int_expr(t, scope, d - 1), r=self.lit(t, 1 << (w - 2)))
            return E("bin", t, op=op, l=left, r=right)
        if c < 42:
            return E("bin", t, op=r.choice("&|^"), l=self.int_expr(t, scope, d - 1), r=self.int_expr(t, scope, d - 1))
        if c < 50:
            ct = self.pick_type()
            if self.chance(0.3):
                count = self.lit(ct, r.randrange(w))
            elif self.chance(self.trap_rate * 3):
                count = self.int_expr(ct, scope, d - 1)
            else:
                count = E("bin", ct, op="&", l=self.int_expr(ct, scope, d - 1), r=self.lit(ct, w - 1))
            return E("bin", t, op=r.choice(["<<", ">>"]), l=self.int_expr(t, scope, d - 1), r=count)
        if c < 62:
            u = self.pick_type()
            return E("cast", t, e=self.int_expr(u, scope, d - 1))
        if c < 65:
            return E("cast", t, e=self.bool_expr(scope, d - 1))
        if c < 70:
            # (a minus before a literal, or before what folds to one, makes a
            # literal of the negated value: no run-time operation to check)
            if signed and self.chance(0.5):
                e = self.int_expr(t, scope, d - 1) if self.chance(self.trap_rate * 3) else self.masked(t, scope, d, 127)
                if not literals_only(e):
                    return E("neg", t, e=e)
            if not signed and self.chance(self.trap_rate * 2):
                e = self.int_expr(t, scope, d - 1)
                if not literals_only(e):
                    return E("neg", t, e=e)
            return E("bnot", t, e=self.int_expr(t, scope, d - 1))
        if c < 78:
            fs = [f for f in self.p.funcs if f.pure and f.result == t and f is not self.cur
                  and all(self.can_pass(pt, scope) for _, pt in f.params)]
            if fs:
                f = r.choice(fs)
                return E("call", t, fn=f.name, args=self.call_args(f, scope, d - 1))
        if c < 84:
            b = r.choice(["wrap_add", "wrap_sub", "wrap_mul", "bit_and", "bit_or", "bit_xor"])
            return E("builtin", t, fn=b, args=[self.int_expr(t, scope, d - 1), self.int_expr(t, scope, d - 1)])
        if c < 90:
            got = self.place_read(t, scope, d)
            if got is not None:
                return got
        if c < 93 and t == "u64":
            arrs = self.vars_of(scope, lambda x: isinstance(x, tuple) and x[0] in ("arr", "slice"))
            if arrs:
                n, at, _ = r.choice(arrs)
                return E("len", "u64", obj=E("var", at, name=n))
        vs = self.vars_of(scope, lambda x: x == t)
        if vs:
            return E("var", t, name=r.choice(vs)[0])
        return self.lit(t)

    def masked(self, t, scope, d, mask):
        return E("bin", t, op="&", l=self.int_expr(t, scope, d - 1), r=self.lit(t, mask))

    def place_read(self, t, scope, d):
        """A read of a struct field, an array or slice element or a pointer's
        target of type t, or None when the scope has none."""
        r = self.r
        opts = []
        for n, vt, _ in scope.vars:
            if isinstance(vt, str) and vt in self.p.structs:
                for f, ft in self.p.structs[vt]:
                    if ft == t:
                        opts.append(E("field", t, obj=E("var", vt, name=n), field=f))
            elif isinstance(vt, tuple) and vt[0] == "ptr":
                if vt[1] == t:
                    opts.append(E("deref", t, e=E("var", vt, name=n)))
                elif vt[1] in self.p.structs:
                    for f, ft in self.p.structs[vt[1]]:
                        if ft == t:
                            opts.append(E("field", t, obj=E("var", vt, name=n), field=f))
            elif isinstance(vt, tuple) and vt[0] in ("arr", "slice") and vt[1] == t:
                opts.append(E("index", t, obj=E("var", vt, name=n), idx=self.index_expr(n, vt, scope, d)))
        calls = [(f, fname) for f in self.p.funcs
                 if f.pure and f.result in self.p.structs and f is not self.cur and d > 1
                 and all(self.can_pass(pt, scope) for _, pt in f.params)
                 for fname, ft in self.p.structs[f.result] if ft == t]
        if calls and (not opts or self.chance(0.3)):
            f, fname = r.choice(calls)
            call = E("call", f.result, fn=f.name, args=self.call_args(f, scope, d - 1))
            return E("field", t, obj=call, field=fname)
        return r.choice(opts) if opts else None

    def index_expr(self, name, at, scope, d):
        r = self.r
        n = at[2] if at[0] == "arr" else None
        k = r.randrange(5)
        it = self.pick_type()
        if self.chance(self.trap_rate * 8):
            return self.int_expr(it, scope, d - 1)
        if k == 0 and n is not None:
            return self.lit(it, r.randrange(n))
        if k == 1 and n is not None:
            return E("bin", "u64", op="%", l=E("cast", "u64", e=self.int_expr(it, scope, d - 1)), r=self.lit("u64", n))
        # any length: reduce modulo the length, which is never 0 here
        return E("bin", "u64", op="%", l=E("cast", "u64", e=self.int_expr(it, scope, d - 1)),
                 r=E("len", "u64", obj=E("var", at, name=name)))

    def bool_expr(self, scope, d):
        r = self.r
        if d <= 0 or self.chance(0.15):
            vs = self.vars_of(scope, lambda x: x == "bool")
            if vs and self.chance(0.6):
                return E("var", "bool", name=r.choice(vs)[0])
            return E("lit", "bool", v=r.choice([True, False]))
        if self.chance(0.15):
            got = self.bool_extra(scope, d)
            if got is not None:
                return got
        c = r.randrange(10)
        if c < 5:
            t = self.pick_type()
            return E("cmp", "bool", op=r.choice(["==", "!=", "<", ">", "<=", ">="]),
                     l=self.int_expr(t, scope, d - 1), r=self.int_expr(t, scope, d - 1))
        if c < 7:
            return E("logic", "bool", op=r.choice(["&&", "||"]), l=self.bool_expr(scope, d - 1),
                     r=self.bool_expr(scope, d - 1))
        if c < 8:
            return E("not", "bool", e=self.bool_expr(scope, d - 1))
        if c < 9:
            return E("cast", "bool", e=self.int_expr(self.pick_type(), scope, d - 1))
        return E("cmp", "bool", op=r.choice(["==", "!="]), l=self.bool_expr(scope, d - 1),
                 r=self.bool_expr(scope, d - 1))

    def struct_expr(self, st, scope, d):
        r = self.r
        vs = self.vars_of(scope, lambda x: x == st)
        fs = [f for f in self.p.funcs if f.pure and f.result == st and f is not self.cur
              and all(self.can_pass(pt, scope) for _, pt in f.params)]
        c = r.randrange(3)
        if c == 0 and vs:
            return E("var", st, name=r.choice(vs)[0])
        if c == 1 and fs:
            f = r.choice(fs)
            return E("call", st, fn=f.name, args=self.call_args(f, scope, d - 1))
        if self.chance(0.1):
            got = self.generic_call(st, scope, d)
            if got is not None:
                return got
        fields = list(self.p.structs[st])
        r.shuffle(fields)
        return E("structlit", st, inits=[(f, self.expr(ft, scope, d - 1)) for f, ft in fields],
                 lname=self.p.literal_name.get(st, st))

    def expr(self, t, scope, d):
        if is_int(t):
            return self.int_expr(t, scope, d)
        if t == "bool":
            return self.bool_expr(scope, d)
        if is_float(t):
            return self.float_expr(t, scope, d)
        if t == "str":
            return self.str_expr(scope, d)
        if isinstance(t, str):
            return self.struct_expr(t, scope, d)
        if is_closure(t):
            return self.closure_arg(t, scope, d)
        raise AssertionError(t)

    def pure_call(self, t, scope, d):
        fs = [f for f in self.p.funcs if f.pure and f.result == t and f is not self.cur
              and all(self.can_pass(pt, scope) for _, pt in f.params)]
        if not fs:
            return None
        f = self.r.choice(fs)
        return E("call", t, fn=f.name, args=self.call_args(f, scope, d - 1))

    # -- integers and bools from the other kinds of value

    def int_extra(self, t, scope, d):
        """An integer of type t made from a float, a string, a closure call
        or a generic function, or None."""
        r = self.r
        opts = []
        if self.on["floats"]:
            opts.append("float")
        if self.on["strings"] and t in ("u8", "u64"):
            opts.append("str")
        if self.closures_to_call(scope, t):
            opts.append("closure")
        if self.on["generics"] and self.p.gfuncs:
            opts.append("generic")
        if not opts:
            return None
        k = r.choice(opts)
        if k == "float":
            ft = r.choice(["f64", "f64", "f32"])
            if self.chance(self.trap_rate * 3):
                return E("cast", t, e=self.float_expr(ft, scope, d - 1))
            e, lo, hi = self.bounded_float(ft, scope, d - 1)
            if float_fits(t, lo) and float_fits(t, hi):
                return E("cast", t, e=e)
            return None
        if k == "str":
            if t == "u64":
                return E("strlen", "u64", obj=self.str_expr(scope, d - 1))
            return self.str_byte(scope, d)
        if k == "closure":
            return self.closure_call(t, scope, d)
        return self.generic_call(t, scope, d)

    def bool_extra(self, scope, d):
        r = self.r
        opts = ["generic"] if self.on["generics"] and self.p.gfuncs else []
        if self.on["floats"]:
            opts.append("float")
        if self.on["strings"]:
            opts.append("str")
        if self.closures_to_call(scope, "bool"):
            opts.append("closure")
        if not opts:
            return None
        k = r.choice(opts)
        if k == "float":
            ft = r.choice(["f64", "f64", "f32"])
            return E("cmp", "bool", op=r.choice(["==", "!=", "<", ">", "<=", ">="]),
                     l=self.float_expr(ft, scope, d - 1), r=self.float_expr(ft, scope, d - 1))
        if k == "str":
            self.p.text_helpers = True
            return E("textcmp", "bool", op=r.choice(["eq", "lt"]), l=self.str_expr(scope, d - 1),
                     r=self.str_expr(scope, d - 1))
        if k == "closure":
            return self.closure_call("bool", scope, d)
        return self.generic_call("bool", scope, d)

    # -- floats

    def float_lit(self, t, v=None):
        r = self.r
        if v is None:
            c = r.randrange(10)
            if c < 4:
                v = r.randint(-400, 400) / r.choice([1, 2, 4, 8, 1024])
            elif c < 6:
                v = round(r.uniform(-1000, 1000), r.randint(0, 7))
            elif c < 7:
                v = r.choice([0.1, 0.2, 0.3, 1e15, 1e16, 123456789012345.0, 1e21, 1e-7, 0.0001, 1e-05, 1e300,
                              5e-324, 2.5e-310, 1.7976931348623157e308, 9007199254740993.0, 3e9, 4294967296.0,
                              9.2e18, 1.8e19, -3.9, 0.5, 1e38, 3.4e38])
            else:
                v = float(self.value(self.r.choice(["i8", "i16", "i32", "u8"])))
        if v == 0:
            v = 0.0   # never a negative zero literal
        return E("flit", t, v=to_f32(v) if t == "f32" else v, text=repr(abs(v)), neg=v < 0)

    def float_expr(self, t, scope, d):
        r = self.r
        if d <= 0 or self.chance(0.2):
            vs = self.vars_of(scope, lambda x: x == t)
            if vs and self.chance(0.7):
                return E("var", t, name=r.choice(vs)[0])
            return self.float_lit(t)
        c = r.randrange(100)
        if c < 40:
            return E("fbin", t, op=r.choice("+-*/"), l=self.float_expr(t, scope, d - 1),
                     r=self.float_expr(t, scope, d - 1))
        if c < 46:
            return E("neg", t, e=self.float_expr(t, scope, d - 1))
        if c < 60:
            return E("cast", t, e=self.int_expr(self.pick_type(), scope, d - 1))
        if c < 66:
            return E("cast", t, e=self.float_expr("f32" if t == "f64" else "f64", scope, d - 1))
        got = None
        if c < 74:
            got = self.place_read(t, scope, d)
        elif c < 82:
            got = self.pure_call(t, scope, d)
        elif c < 88:
            got = self.closure_call(t, scope, d)
        elif c < 92 and self.on["generics"]:
            got = self.generic_call(t, scope, d)
        if got is not None:
            return got
        vs = self.vars_of(scope, lambda x: x == t)
        if vs:
            return E("var", t, name=r.choice(vs)[0])
        return self.float_lit(t)

    def bounded_float(self, t, scope, d):
        """(expression, lo, hi): a float expression of type t whose value is
        never NaN and lies from lo to hi (rounding is monotonic, so the
        bounds computed with the same operations hold)."""
        r = self.r
        c = r.randrange(6) if d > 0 else r.randrange(2)
        if c == 0:
            e = self.float_lit(t, r.randint(-4000, 4000) / r.choice([1, 4, 16]))
            return e, e.v, e.v
        if c == 1:
            it = self.pick_type()
            mask = min(r.choice([15, 255, 1023]), lo_hi(it)[1])
            return E("cast", t, e=self.masked(it, scope, d, mask)), 0.0, float(mask)
        a, alo, ahi = self.bounded_float(t, scope, d - 1)
        if c == 5:
            k = self.float_lit(t, r.choice([1, 2, 3, 4, 7, 10, -1, -2, -3, -8]) * 1.0)
            q = [fop(t, "/", alo, k.v), fop(t, "/", ahi, k.v)]
            return E("fbin", t, op="/", l=a, r=k), min(q), max(q)
        b, blo, bhi = self.bounded_float(t, scope, d - 1)
        op = "+-*"[c - 2]
        if op == "+":
            lo, hi = fop(t, "+", alo, blo), fop(t, "+", ahi, bhi)
        elif op == "-":
            lo, hi = fop(t, "-", alo, bhi), fop(t, "-", ahi, blo)
        else:
            q = [fop(t, "*", x, y) for x in (alo, ahi) for y in (blo, bhi)]
            lo, hi = min(q), max(q)
        return E("fbin", t, op=op, l=a, r=b), lo, hi

    # -- strings

    def str_lit(self):
        r = self.r
        raw, text = [], []
        for _ in range(r.randint(1, 8)):
            c = r.randrange(20)
            if c == 0:
                raw.append(34)
                text.append('\\"')
            elif c == 1:
                raw.append(92)
                text.append("\\\\")
            elif c == 2:
                raw.append(9)
                text.append("\\t")
            elif c == 3:
                ch = r.choice("ABCxyz")
                raw.append(ord(ch))
                text.append("\\x%02x" % ord(ch))
            else:
                ch = r.choice("abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789.,:-+*/!?=<>()[]")
                raw.append(ord(ch))
                text.append(ch)
        return E("slit", "str", v=bytes(raw), text='"' + "".join(text) + '"')

    def str_object(self, scope):
        """A string that can be written twice in one expression: a variable
        or a literal."""
        vs = self.vars_of(scope, lambda x: x == "str")
        if vs and self.chance(0.7):
            return E("var", "str", name=self.r.choice(vs)[0])
        return self.str_lit()

    def str_position(self, obj, scope, d, plus=0):
        """(k % str_len(obj)) (+ plus): a position inside a string that is
        never empty."""
        k = E("cast", "u64", e=self.int_expr(self.pick_type(), scope, d - 1))
        e = E("bin", "u64", op="%", l=k, r=E("strlen", "u64", obj=obj))
        return E("bin", "u64", op="+", l=e, r=E("lit", "u64", v=plus, bare=True)) if plus else e

    def str_byte(self, scope, d):
        obj = self.str_object(scope)
        if self.chance(self.trap_rate * 8):
            return E("index", "u8", obj=obj, idx=self.int_expr(self.pick_type(), scope, d - 1))
        return E("index", "u8", obj=obj, idx=self.str_position(obj, scope, d))

    def str_expr(self, scope, d):
        """A string expression; every string the programs make has at least
        one byte, so positions can be reduced modulo the length."""
        r = self.r
        if d <= 0 or self.chance(0.25):
            return self.str_object(scope)
        c = r.randrange(10)
        if c < 3:
            return E("concat", "str", l=self.str_expr(scope, d - 1), r=self.str_expr(scope, d - 1))
        if c < 6:
            obj = self.str_object(scope)
            n = E("strlen", "u64", obj=obj)
            k = r.randrange(3)
            if k == 0:
                return E("spiece", "str", obj=obj, a=self.str_position(obj, scope, d), b=n, inclusive=False)
            if k == 1:
                return E("spiece", "str", obj=obj, a=E("lit", "u64", v=0, bare=False),
                         b=self.str_position(obj, scope, d, 1), inclusive=False)
            return E("spiece", "str", obj=obj, a=self.str_position(obj, scope, d),
                     b=E("bin", "u64", op="-", l=n, r=E("lit", "u64", v=1, bare=True)), inclusive=True)
        got = None
        if c < 7:
            got = self.pure_call("str", scope, d)
        elif c < 8:
            got = self.closure_call("str", scope, d)
        elif c < 9 and self.on["generics"]:
            got = self.generic_call("str", scope, d)
        return got if got is not None else self.str_object(scope)

    # -- closures

    def closure_type(self, kind="clo"):
        r = self.r
        params = tuple(self.pick_type() for _ in range(r.choice([0, 1, 1, 2])))
        return (kind, params, self.pick_value_type() if self.chance(0.3) else self.pick_type())

    def closures_to_call(self, scope, t):
        if not self.on["closures"]:
            return []
        return self.vars_of(scope, lambda x: isinstance(x, tuple) and x[0] in ("clo", "fn") and x[2] == t)

    def closure_call(self, t, scope, d):
        cs = self.closures_to_call(scope, t)
        if not cs:
            return None
        n, ct, _ = self.r.choice(cs)
        return E("ccall", t, f=E("var", ct, name=n), args=[self.expr(pt, scope, d - 1) for pt in ct[1]])

    def lambda_expr(self, ct, scope, capture, changes=None):
        """A lambda of closure or function type ct, written on one line. It
        reads its parameters, the outermost variables and (when capture is
        set) the enclosing function's or block's scalar variables; with
        changes (a captured integer variable) it also assigns that, which
        changes its own copy only."""
        r = self.r
        params = [(self.name("l"), pt) for pt in ct[1]]
        inner = Scope()
        inner.vars = [(n, t, n == changes) for n, t, _ in scope.vars
                      if is_scalar(t) and (capture or n in self.p.outer)]
        inner.vars += [(n, t, False) for n, t in params]
        saved = (self.in_lambda, self.loop_depth)
        self.in_lambda, self.loop_depth = True, 0
        body = []
        if self.chance(0.4):
            v, t = self.name("v"), self.pick_value_type()
            body.append(S("var", name=v, t=t, init=self.expr(t, inner, 2), typed=True))
            inner.vars.append((v, t, False))
        result = self.expr(ct[2], inner, 3)
        if changes is not None:
            t = [t for n, t, _ in inner.vars if n == changes][0]
            # the new value depends on the old, so every call finds what the last left
            odd = E("bin", t, op="|", l=self.int_expr(t, inner, 2), r=self.lit(t, 1))
            body.append(S("assign", target=E("var", t, name=changes),
                          value=E("bin", t, op="^", l=E("var", t, name=changes), r=odd)))
            if is_int(ct[2]):
                # the result shows the changed copy
                result = E("bin", ct[2], op="^", l=E("cast", ct[2], e=E("var", t, name=changes)), r=result)
        body.append(S("return", e=result))
        self.in_lambda, self.loop_depth = saved
        declared = {n for n, _ in params} | {s.name for s in body if s.kind == "var"}
        used = []
        for s in body:
            for x in (s.init if s.kind == "var" else s.value if s.kind == "assign" else s.e,
                      s.target if s.kind == "assign" else None):
                names_read(x, used)
        captures = []
        for n in used:
            if n not in declared and n not in captures:
                captures.append(n)
        return E("lambda", ct, params=params, body=body, captures=captures)

    def closure_arg(self, t, scope, d):
        """A value for a closure or function parameter of type t: a variable,
        a function's name or a lambda."""
        r = self.r
        vs = self.vars_of(scope, lambda x: x == t)
        fs = [f for f in self.p.funcs if f.pure and f is not self.cur and f.result == t[2]
              and tuple(pt for _, pt in f.params) == t[1]]
        c = r.randrange(3)
        if c == 0 and vs:
            return E("var", t, name=r.choice(vs)[0])
        if c == 1 and fs:
            return E("fname", t, name=r.choice(fs).name)
        return self.lambda_expr(t, scope, t[0] == "clo")

    def closure_decl(self, scope):
        """A variable holding a closure or a function value."""
        r = self.r
        v = self.name("c")
        locals_ = [n for n, t, w in scope.vars if w and is_int(t) and n not in self.p.outer
                   and n not in self.global_names]
        if locals_ and self.chance(0.6):
            # called twice or three times (through a copy, too) and the last
            # result printed: the change made by one call is seen by the next
            ct = ("mclo", self.closure_type()[1], self.pick_type())
            init = self.lambda_expr(ct, scope, True, changes=r.choice(locals_))
            out = [S("var", name=v, t=ct, init=init, typed=self.chance(0.4))]
            scope.vars.append((v, ct, False))
            if self.chance(0.3):
                v2 = self.name("c")
                out.append(S("var", name=v2, t=ct, init=E("var", ct, name=v), typed=False))
                scope.vars.append((v2, ct, False))
            names = [x.name for x in out]
            for _ in range(r.randint(2, 3)):
                res = self.name("r")
                out.append(S("var", name=res, t=ct[2], typed=self.chance(0.5),
                             init=E("ccall", ct[2], f=E("var", ct, name=r.choice(names)),
                                    args=[self.expr(pt, scope, 2) for pt in ct[1]])))
                scope.vars.append((res, ct[2], True))
            out.append(S("print", fn="print_i64", e=E("cast", "i64", e=E("var", ct[2], name=res))))
            return out
        elif self.chance(0.3):
            ct = self.closure_type("fn")
            init = self.closure_arg(ct, scope, 3)
        else:
            ct = self.closure_type()
            init = self.lambda_expr(ct, scope, True)
        scope.vars.append((v, ct, False))
        return S("var", name=v, t=ct, init=init, typed=ct[0] == "fn" or self.chance(0.4))

    # -- generics

    def gen_generic_struct(self):
        r = self.r
        name = self.name("G")
        fields = [(self.name("f"), "T")]
        for _ in range(r.randint(0, 2)):
            fields.append((self.name("f"), "T" if self.chance(0.3) else self.pick_type(True)))
        r.shuffle(fields)
        self.p.templates.append((name, fields))
        args = []
        for _ in range(r.randint(1, 3)):
            a = r.choice(self.favourites + ["bool", "f64"] if self.on["floats"] else self.favourites + ["bool"])
            if a not in args:
                args.append(a)
        for a in args:
            inst = "%s<%s>" % (name, a)
            self.p.structs[inst] = [(f, a if ft == "T" else ft) for f, ft in fields]
            self.p.literal_name[inst] = name

    def gen_generic_functions(self):
        r = self.r
        for kind in r.sample(["sel", "arith", "pick"], r.randint(1, 3)):
            name = self.name("g")
            if kind == "sel":
                c, a, b = self.name("a"), self.name("a"), self.name("a")
                f = Func(name, [(c, "bool"), (a, "T"), (b, "T")], "T", True, ("T",))
                f.body = [S("if", arms=[(E("var", "bool", name=c), [S("return", e=E("var", "T", name=a))])],
                            other=None), S("return", e=E("var", "T", name=b))]
            elif kind == "arith":
                a, b = self.name("a"), self.name("a")
                f = Func(name, [(a, "T"), (b, "T")], "T", True, ("T",))
                f.body = [S("return", e=self.generic_arith([a, b], 3))]
            else:
                sl, k = self.name("a"), self.name("a")
                f = Func(name, [(sl, ("slice", "T")), (k, "u64")], "T", True, ("T",))
                obj = E("var", ("slice", "T"), name=sl)
                f.body = [S("return", e=E("index", "T", obj=obj, idx=E("bin", "u64", op="%", l=E("var", "u64", name=k),
                                                                         r=E("len", "u64", obj=obj))))]
            f.shape, f.kind = "generic", kind
            self.p.gfuncs.append(f)

    def generic_arith(self, names, d):
        """An expression over the parameters of type T that is valid, and
        (unless a trap is wanted) cannot overflow, for every integer type."""
        r = self.r
        if d <= 0 or self.chance(0.2):
            return E("var", "T", name=r.choice(names))
        c = r.randrange(8)
        x, y = self.generic_arith(names, d - 1), self.generic_arith(names, d - 1)
        if self.chance(self.trap_rate * 10):
            return E("bin", "T", op=r.choice("+-*"), l=x, r=y)
        if c == 0:
            return E("bin", "T", op="&", l=x, r=E("tlit", "T", v=r.choice([1, 3, 7, 15, 127])))
        if c == 1:
            return E("bin", "T", op="|", l=x, r=E("tlit", "T", v=1))
        if c == 2:
            return E("bin", "T", op="^", l=x, r=y)
        if c == 3:
            return E("bnot", "T", e=x)
        if c == 4:
            return E("bin", "T", op=">>", l=x, r=E("lit", "i32", v=r.randint(0, 7), bare=True))
        if c == 5:
            # x written twice: each copy keeps its own place for a run-time error
            return E("bin", "T", op="-", l=x, r=E("bin", "T", op="&", l=copy.deepcopy(x), r=E("tlit", "T", v=7)))
        if c == 6:
            return E("bin", "T", op="+", l=E("bin", "T", op="&", l=x, r=E("tlit", "T", v=15)),
                     r=E("bin", "T", op="&", l=y, r=E("tlit", "T", v=15)))
        return E("bin", "T", op="*", l=E("bin", "T", op="&", l=x, r=E("tlit", "T", v=7)),
                 r=E("bin", "T", op="&", l=y, r=E("tlit", "T", v=7)))

    def generic_call(self, t, scope, d):
        """A call of a generic function whose instance returns t, or None."""
        r = self.r
        if not self.on["generics"]:
            return None
        opts = []
        for g in self.p.gfuncs:
            if g.kind == "sel" and (is_scalar(t) or (isinstance(t, str) and t in self.p.structs)):
                opts.append((g, None))
            elif g.kind == "arith" and is_int(t):
                opts.append((g, None))
            elif g.kind == "pick" and is_int(t):
                arrs = self.vars_of(scope, lambda x: isinstance(x, tuple) and x[0] in ("arr", "slice") and x[1] == t)
                if arrs:
                    opts.append((g, r.choice(arrs)))
        if not opts:
            return None
        g, arr = r.choice(opts)
        if g.kind == "sel":
            args = [self.bool_expr(scope, d - 1), self.expr(t, scope, d - 1), self.expr(t, scope, d - 1)]
        elif g.kind == "arith":
            args = [self.int_expr(t, scope, d - 1), self.int_expr(t, scope, d - 1)]
        else:
            args = [E("var", arr[1], name=arr[0]), E("cast", "u64", e=self.int_expr(self.pick_type(), scope, d - 1))]
        # the type argument is written unless an argument of type T gives it
        # (a literal would take a type of its own)
        anchored = any(a.kind in ("var", "call") for a, (_, pt) in zip(args, g.params) if pt in ("T", ("slice", "T")))
        return E("call", t, fn=g.name, args=args, inst=t, explicit=not anchored or self.chance(0.4))

    def arg(self, t, scope, d):
        """An argument of type t: values, or for pointer, array and slice
        parameters a variable of the caller."""
        r = self.r
        if is_closure(t):
            return self.closure_arg(t, scope, d)
        if isinstance(t, tuple):
            if t[0] == "ptr":
                vs = self.vars_of(scope, lambda x: x == t[1])
                ps = self.vars_of(scope, lambda x: x == t)
                if ps and (not vs or self.chance(0.3)):
                    return E("var", t, name=r.choice(ps)[0])
                return E("addr", t, e=E("var", t[1], name=r.choice(vs)[0]))
            if t[0] == "arr":
                return E("var", t, name=r.choice(self.vars_of(scope, lambda x: x == t))[0])
            # a slice: a whole array, a piece of one, or a slice variable
            arrs = self.vars_of(scope, lambda x: isinstance(x, tuple) and x[0] == "arr" and x[1] == t[1])
            sl = self.vars_of(scope, lambda x: x == t)
            if sl and (not arrs or self.chance(0.3)):
                return E("var", t, name=r.choice(sl)[0])
            n, at, _ = r.choice(arrs)
            a = r.randrange(at[2])
            b = r.randrange(a + 1, at[2] + 1) if self.chance(0.9) else a
            if self.chance(0.3):
                return E("var", at, name=n)   # converted to a slice by the call
            return E("piece", t, obj=E("var", at, name=n), a=a, b=b)
        return self.expr(t, scope, 3)

    def call_args(self, f, scope, d):
        args = [self.arg(t, scope, d) for _, t in f.params]
        if f.shape == "rec":
            # the depth of the recursion stays small
            args[0] = E("bin", "i32", op="&", l=args[0], r=self.lit("i32", self.r.choice([3, 7, 15])))
        return args

    def can_pass(self, t, scope):
        if not isinstance(t, tuple):
            return True
        if is_closure(t):
            return not self.in_lambda
        if t[0] == "ptr":
            return bool(self.vars_of(scope, lambda x: x in (t[1], t)))
        if t[0] == "arr":
            return bool(self.vars_of(scope, lambda x: x == t))
        return bool(self.vars_of(scope, lambda x: x == t or (isinstance(x, tuple) and x[0] == "arr" and x[1] == t[1])))

    # -- statements

    def block(self, scope, n, depth, keep=None):
        scope = scope.copy()
        out = []
        for _ in range(n):
            s = self.stmt(scope, depth)
            if s is not None:
                out.append(s)
        if keep is not None:
            keep.append(scope)   # the variables declared directly in the block
        return out

    def stmt(self, scope, depth):
        r = self.r
        c = r.randrange(100)
        if c < 18:
            return self.vardecl(scope)
        if c < 36:
            return self.assign(scope)
        if c < 50:
            return self.print_stmt(scope)
        if c < 58 and depth > 0:
            arms = [(self.bool_expr(scope, 3), self.block(scope, r.randint(1, 3), depth - 1))
                    for _ in range(r.choice([1, 1, 2, 3]))]
            other = self.block(scope, r.randint(1, 2), depth - 1) if self.chance(0.5) else None
            return S("if", arms=arms, other=other)
        if c < 64 and depth > 0:
            return self.while_stmt(scope, depth)
        if c < 72 and depth > 0:
            return self.for_stmt(scope, depth) if self.chance(0.7) else self.repeat_stmt(scope, depth)
        if c < 77 and depth > 0:
            arrs = self.vars_of(scope, lambda x: isinstance(x, tuple) and x[0] in ("arr", "slice"))
            if arrs:
                n, at, _ = r.choice(arrs)
                v = self.name("e")
                inner = scope.copy()
                inner.vars.append((v, at[1], False))
                self.loop_depth += 1
                self.no_continue.append(False)
                body = self.block(inner, r.randint(1, 3), depth - 1)
                self.no_continue.pop()
                self.loop_depth -= 1
                return S("forin", var=v, obj=E("var", at, name=n), body=body)
        if c < 82 and self.loop_depth > 0:
            jump = "break" if self.no_continue[-1] else r.choice(["break", "continue"])
            return S("if", arms=[(self.bool_expr(scope, 2), [S(jump)])], other=None)
        if c < 86 and self.on["closures"] and not self.in_lambda:
            ms = self.vars_of(scope, lambda x: isinstance(x, tuple) and x[0] == "mclo")
            if ms and self.chance(0.5):
                # a closure that changes its own copy of what it captured is
                # called alone, so no other operand sees the change first
                n, ct, _ = r.choice(ms)
                v = self.name("r")
                call = E("ccall", ct[2], f=E("var", ct, name=n), args=[self.expr(pt, scope, 2) for pt in ct[1]])
                scope.vars.append((v, ct[2], True))
                return S("var", name=v, t=ct[2], init=call, typed=self.chance(0.5))
            return self.closure_decl(scope)
        if c < 92:
            fs = [f for f in self.p.funcs if f is not self.cur and all(self.can_pass(t, scope) for _, t in f.params)]
            if self.cur is not None and self.cur.pure:
                fs = [f for f in fs if f.pure]
            if fs:
                f = r.choice(fs)
                call = E("call", f.result, fn=f.name, args=self.call_args(f, scope, 3))
                if f.result is not None and (is_scalar(f.result) or f.result in self.p.structs):
                    v = self.name("r")
                    scope.vars.append((v, f.result, True))
                    return S("var", name=v, t=f.result, init=call, typed=self.chance(0.5))
                return S("expr", e=call)
        return self.print_stmt(scope)

    def vardecl(self, scope):
        r = self.r
        c = r.randrange(10)
        v = self.name("v")
        if c < 6:
            t = self.pick_value_type()
            s = S("var", name=v, t=t, init=self.expr(t, scope, 4), typed=self.chance(0.7))
        elif c < 8 and self.p.structs:
            t = r.choice(list(self.p.structs))
            s = S("var", name=v, t=t, init=self.struct_expr(t, scope, 3) if self.chance(0.8) else None, typed=True)
        else:
            et = self.pick_type()
            n = r.randint(1, 6)
            t = ("arr", et, n)
            init = E("arrlit", t, elems=[self.int_expr(et, scope, 2) for _ in range(n)]) if self.chance(0.6) else None
            s = S("var", name=v, t=t, init=init, typed=True)
        scope.vars.append((v, s.t, True))
        if isinstance(s.t, str) and s.t in self.p.structs and self.chance(0.4):
            # and a pointer to it
            p = self.name("p")
            scope.vars.append((p, ("ptr", s.t), True))
            return [s, S("var", name=p, t=("ptr", s.t), init=E("addr", ("ptr", s.t), e=E("var", s.t, name=v)),
                         typed=self.chance(0.5))]
        if is_int(s.t) and self.chance(0.15):
            p = self.name("q")
            scope.vars.append((p, ("ptr", s.t), True))
            return [s, S("var", name=p, t=("ptr", s.t), init=E("addr", ("ptr", s.t), e=E("var", s.t, name=v)),
                         typed=True)]
        return s

    def assign(self, scope):
        r = self.r
        opts = []
        for n, t, w in scope.vars:
            if w and is_scalar(t):
                opts.append(("var", n, t))
            if not w:
                continue
            if isinstance(t, str) and t in self.p.structs:
                if self.chance(0.2):
                    opts.append(("var", n, t))
                for f, ft in self.p.structs[t]:
                    opts.append(("field", n, t, f, ft))
            if isinstance(t, tuple) and t[0] == "ptr":
                if is_int(t[1]):
                    opts.append(("deref", n, t))
                elif t[1] in self.p.structs:
                    for f, ft in self.p.structs[t[1]]:
                        opts.append(("field", n, t, f, ft))
            if isinstance(t, tuple) and t[0] in ("arr", "slice"):
                opts.append(("index", n, t))
        if not opts:
            return self.vardecl(scope)
        o = r.choice(opts)
        if o[0] == "var":
            return S("assign", target=E("var", o[2], name=o[1]), value=self.expr(o[2], scope, 4))
        if o[0] == "field":
            return S("assign", target=E("field", o[4], obj=E("var", o[2], name=o[1]), field=o[3]),
                     value=self.expr(o[4], scope, 3))
        if o[0] == "deref":
            return S("assign", target=E("deref", o[2][1], e=E("var", o[2], name=o[1])),
                     value=self.expr(o[2][1], scope, 3))
        t = o[2]
        return S("assign", target=E("index", t[1], obj=E("var", t, name=o[1]), idx=self.index_expr(o[1], t, scope, 2)),
                 value=self.int_expr(t[1], scope, 3))

    def print_stmt(self, scope):
        r = self.r
        c = r.randrange(10)
        if c < 2:
            return S("print", fn="print_bool", e=self.bool_expr(scope, 3))
        if c < 4:
            return S("print", fn="print_i32", e=self.int_expr("i32", scope, 4))
        if c < 5 and self.on["floats"]:
            if self.chance(0.7):
                return S("print", fn="print_f64", e=self.float_expr("f64", scope, 4))
            return S("print", fn="print_f64", e=E("cast", "f64", e=self.float_expr("f32", scope, 4)))
        if c < 6 and self.on["strings"]:
            return S("print", fn="print_str", e=self.str_expr(scope, 3))
        t = self.pick_type()
        return S("print", fn="print_i64", e=E("cast", "i64", e=self.int_expr(t, scope, 4)))

    def while_stmt(self, scope, depth):
        r = self.r
        c = self.name("w")
        inner = scope.copy()
        inner.vars.append((c, "i32", False))
        cond = E("logic", "bool", op="&&", l=E("cmp", "bool", op="<", l=E("var", "i32", name=c),
                                                   r=E("lit", "i32", v=r.randint(0, 6))),
                 r=self.bool_expr(scope, 2))
        self.loop_depth += 1
        self.no_continue.append(False)
        body = self.block(inner, r.randint(1, 4), depth - 1)
        self.no_continue.pop()
        self.loop_depth -= 1
        return [S("var", name=c, t="i32", init=E("lit", "i32", v=0), typed=True),
                S("while", cond=cond, counter=c, body=body)]

    def repeat_stmt(self, scope, depth):
        r = self.r
        c = self.name("w")
        inner = scope.copy()
        inner.vars.append((c, "i32", False))
        # the condition may read the variables the body declares, so the body
        # never skips their declarations with 'continue'
        body_vars = self.on["repeat_body"]
        self.loop_depth += 1
        self.no_continue.append(body_vars)
        kept = []
        body = self.block(inner, r.randint(1, 4), depth - 1, kept)
        self.no_continue.pop()
        self.loop_depth -= 1
        test = None
        if body_vars:
            own = [(n, t) for n, t, _ in kept[0].vars[len(inner.vars):] if is_int(t) or t == "bool"]
            if not own:
                n, t = self.name("v"), self.pick_type(True)
                body.append(S("var", name=n, t=t, init=self.expr(t, kept[0], 3), typed=self.chance(0.5)))
                kept[0].vars.append((n, t, False))
                own = [(n, t)]
            n, t = r.choice(own)
            test = E("var", t, name=n) if t == "bool" else \
                E("cmp", "bool", op=r.choice(["==", "!=", "<", ">", "<=", ">="]), l=E("var", t, name=n),
                  r=self.int_expr(t, kept[0], 2))
        cond = E("logic", "bool", op="||", l=E("cmp", "bool", op=">=", l=E("var", "i32", name=c),
                                                  r=E("lit", "i32", v=r.randint(1, 5))),
                 r=test if test is not None else self.bool_expr(scope, 2))
        return [S("var", name=c, t="i32", init=E("lit", "i32", v=0), typed=True),
                S("repeat", cond=cond, counter=c, body=body)]

    def for_stmt(self, scope, depth):
        r = self.r
        t = self.pick_type()
        lo, hi = lo_hi(t)
        w, signed = INT_TYPES[t]
        k = r.randrange(4)
        if k == 0:
            # near the top of the type: the loop ends when the next value would not fit
            step = r.randint(1, 40)
            start = max(lo, hi - step * r.randint(0, 5) - r.randint(0, 3))
            limit = hi
        elif k == 1 and signed:
            step = -r.randint(1, 40)
            start = min(hi, lo + r.randint(0, 200))
            limit = lo
        elif k == 2 and not signed and w == 64 and self.chance(0.5):
            step = (1 << 63) + r.randint(0, 5)
            start = r.randint(0, 3)
            limit = hi
        else:
            step = r.randint(1, 5)
            if signed and self.chance(0.4):
                step = -step
            start = self.value(t)
            n = r.randint(-1, 5)
            limit = start + step * n
            limit = max(lo, min(hi, limit))
        v = self.name("i")
        inner = scope.copy()
        inner.vars.append((v, t, False))
        self.loop_depth += 1
        self.no_continue.append(False)
        body = self.block(inner, r.randint(1, 3), depth - 1)
        self.no_continue.pop()
        self.loop_depth -= 1
        step_e = None if step == 1 and self.chance(0.5) else self.lit(t, step)
        return S("for", var=v, t=t, start=self.lit(t, start), limit=self.lit(t, limit), step=step_e, body=body)

    # -- declarations

    def gen_struct(self):
        name = self.name("S")
        fields = []
        for _ in range(self.r.randint(1, 4)):
            t = self.pick_value_type()
            fields.append((self.name("f"), t if t != "str" else "bool"))
        self.p.structs[name] = fields

    def gen_function(self):
        r = self.r
        shape = r.choice(["small", "small", "general", "general", "rec", "ptr", "slice", "struct", "hof"])
        params = []
        pure = True
        result = self.pick_value_type() if self.chance(0.25) else self.pick_type()
        if shape == "hof" and not self.on["closures"]:
            shape = "general"
        if shape == "small":
            for _ in range(r.randint(0, 3)):
                params.append((self.name("a"), self.pick_type() if self.chance(0.8) else self.pick_value_type()))
        elif shape == "hof":
            # takes closures or function values and calls them
            for _ in range(r.randint(1, 2)):
                params.append((self.name("a"), self.closure_type("clo" if self.chance(0.7) else "fn")))
            for _ in range(r.randint(0, 2)):
                params.append((self.name("a"), self.pick_value_type()))
            r.shuffle(params)
        elif shape == "ptr" and self.p.structs:
            params.append((self.name("a"), ("ptr", r.choice(list(self.p.structs)))))
            params.append((self.name("a"), self.pick_type()))
            pure = False
        elif shape == "slice":
            et = self.pick_type()
            params.append((self.name("a"), ("slice", et)))
            pure = self.chance(0.5)
        elif shape == "struct" and self.p.structs:
            st = r.choice(list(self.p.structs))
            params.append((self.name("a"), st))
            params.append((self.name("a"), self.pick_type()))
            result = st if self.chance(0.6) else result
        else:
            for _ in range(r.randint(0, 4)):
                params.append((self.name("a"), self.pick_value_type()))
            if self.chance(0.2):
                params.append((self.name("a"), ("arr", self.pick_type(), r.randint(1, 4))))
            if shape == "general" and self.chance(0.3):
                pure = False
        f = Func(self.name("fn"), params, result, pure)
        if shape == "rec":
            f.params.insert(0, (self.name("n"), "i32"))
        self.cur = f
        f.shape = shape
        scope = Scope()
        if pure:
            # a pure function may read globals but never writes them
            scope.vars = [(n, t, False) for n, t, _ in self.global_vars if not isinstance(t, tuple)]
        else:
            scope.vars = list(self.global_vars)
        scope.vars += [(n, t, not isinstance(t, tuple) or t[0] == "arr" or not pure) for n, t in f.params]
        if shape == "rec":
            scope.vars[-len(f.params)] = (f.params[0][0], "i32", False)   # the depth only counts down
        if shape == "small":
            body = []
            for _ in range(r.randint(0, 2)):
                v = self.name("v")
                t = self.pick_type()
                body.append(S("var", name=v, t=t, init=self.int_expr(t, scope, 3), typed=self.chance(0.5)))
                scope.vars.append((v, t, False))
            body.append(S("return", e=self.expr(result, scope, 4)))
        elif shape == "rec":
            n = f.params[0][0]
            base = S("if", arms=[(E("cmp", "bool", op="<=", l=E("var", "i32", name=n), r=E("lit", "i32", v=0)),
                                  [S("return", e=self.expr(result, scope, 2))])], other=None)
            body = [base] + self.block(scope, r.randint(0, 3), 1)
            args = [E("bin", "i32", op="-", l=E("var", "i32", name=n), r=E("lit", "i32", v=r.choice([1, 1, 2])))]
            args += [self.arg(t, scope, 2) for _, t in f.params[1:]]
            rec = E("call", result, fn=f.name, args=args)
            v = self.name("v")
            body.append(S("var", name=v, t=result, init=rec, typed=self.chance(0.5)))
            scope.vars.append((v, result, True))
            body += self.block(scope, r.randint(0, 2), 1)
            body.append(S("return", e=self.expr(result, scope, 3)))
        else:
            body = self.block(scope, r.randint(2, 6), 2)
            if self.chance(0.3):
                body.insert(r.randrange(len(body) + 1),
                            S("if", arms=[(self.bool_expr(scope, 2), [S("return", e=self.expr(result, scope, 3))])],
                              other=None))
            body.append(S("return", e=self.expr(result, scope, 3)))
        f.body = flatten(body)
        self.cur = None
        self.p.funcs.append(f)

    def generate(self):
        r = self.r
        for _ in range(r.randint(1, 2)):
            self.gen_struct()
        if self.on["generics"]:
            if self.chance(0.7):
                self.gen_generic_struct()
            self.gen_generic_functions()
        self.global_vars = []
        self.global_names = set()
        scope = Scope()
        for _ in range(r.randint(2, 6)):
            s = self.vardecl(scope)
            for x in (s if isinstance(s, list) else [s]):
                self.p.globals.append(x)
                self.p.outer.add(x.name)
        self.global_vars = [(n, t, True) for n, t, _ in scope.vars if not (isinstance(t, tuple) and t[0] == "ptr")]
        self.global_names = {n for n, _, _ in scope.vars}
        # pointers declared at the top level stay top-level variables
        for _ in range(r.randint(3, 3 + self.size)):
            self.gen_function()
        top_scope = scope.copy()
        for _ in range(r.randint(8, 8 + 3 * self.size)):
            s = self.stmt(top_scope, 3)
            for x in flatten([s] if s is not None else []):
                self.p.top.append(x)
                if x.kind == "var":
                    self.p.outer.add(x.name)   # the top level's own variables are globals
        if self.chance(0.4):
            f = Func("main", [], "i32", False)
            f.shape = "main"
            self.cur = f
            ms = Scope()
            ms.vars = list(self.global_vars)
            body = self.block(ms, r.randint(2, 6), 2)
            body.append(S("return", e=E("bin", "i32", op="&", l=self.int_expr("i32", ms, 3), r=E("lit", "i32", v=63))))
            f.body = flatten(body)
            self.cur = None
            self.p.main = f
        elif self.chance(0.2):
            self.p.top.append(S("stop", v=r.randint(0, 100)))
        return self.p


def literals_only(e):
    """True when e holds no variable and no call, so that it may be folded
    into a literal while compiling."""
    if e.kind == "lit":
        return True
    if e.kind in ("bin", "cmp", "logic"):
        return literals_only(e.l) and literals_only(e.r)
    if e.kind in ("neg", "bnot", "not", "cast"):
        return literals_only(e.e)
    return False


def fop(t, op, a, b):
    """A float operation of type t, rounded as the machine rounds it: an f32
    result is the f64 result rounded once more, which for + - * / is the
    correctly rounded f32."""
    v = a + b if op == "+" else a - b if op == "-" else a * b if op == "*" else fdiv(a, b)
    return to_f32(v) if t == "f32" else v


def names_read(e, out):
    """Adds to out the variable names an expression reads."""
    if e is None:
        return
    if e.kind == "var":
        out.append(e.name)
    for v in e.__dict__.values():
        if isinstance(v, E):
            names_read(v, out)
        elif isinstance(v, list):
            for x in v:
                if isinstance(x, E):
                    names_read(x, out)
                elif isinstance(x, tuple) and len(x) == 2 and isinstance(x[1], E):
                    names_read(x[1], out)


def flatten(stmts):
    out = []
    for s in stmts:
        if isinstance(s, list):
            out.extend(flatten(s))
        else:
            if s.kind == "if":
                s.arms = [(c, flatten(b)) for c, b in s.arms]
                s.other = flatten(s.other) if s.other is not None else None
            elif s.kind in ("while", "repeat", "for", "forin"):
                s.body = flatten(s.body)
            out.append(s)
    return out


def generate(seed, size=3):
    return Gen(seed, size).generate()


# ---------------------------------------------------------------- rendering

class Line:
    def __init__(self, number, indent):
        self.number, self.parts, self.col = number, [" " * indent], indent + 1

    def put(self, text):
        self.parts.append(text)
        self.col += len(text)

    def mark(self, e):
        e.line, e.col = self.number, self.col

    def text(self):
        return "".join(self.parts)


def lit_text(t, v, bare):
    if t == "bool":
        return "true" if v else "false"
    if bare:
        return str(v)
    lo, _ = lo_hi(t)
    if v == lo and INT_TYPES[t][0] == 64 and INT_TYPES[t][1]:
        return "(-9223372036854775807 as %s - 1 as %s)" % (t, t)
    return "(%d as %s)" % (v, t)


def is_lit(e):
    return e.kind == "lit"


def put_args(ln, args):
    """A call's bracketed argument list."""
    ln.put("(")
    for i, a in enumerate(args):
        if i:
            ln.put(", ")
        put_expr(ln, a)
    ln.put(")")


def put_expr(ln, e, bare=False):
    k = e.kind
    if k == "lit":
        ln.mark(e)
        ln.put(lit_text(e.t, e.v, bare and not (e.t != "bool" and e.v == lo_hi(e.t)[0] and INT_TYPES[e.t][0] == 64)))
    elif k == "var":
        ln.put(e.name)
    elif k in ("bin", "cmp", "logic"):
        ln.put("(")
        shift = e.op in ("<<", ">>")
        # one literal beside a value that is not a literal takes that value's type
        lbare = is_lit(e.l) and not is_lit(e.r) and not shift and e.kind != "logic" and e.l.v >= 0
        rbare = is_lit(e.r) and not is_lit(e.l) and e.kind != "logic" and e.r.v >= 0 and \
            (not shift or fits("i32", e.r.v))
        put_expr(ln, e.l, lbare and getattr(e.l, "bare", False))
        ln.put(" ")
        ln.mark(e)
        ln.put(e.op)
        ln.put(" ")
        put_expr(ln, e.r, rbare and getattr(e.r, "bare", False))
        ln.put(")")
    elif k in ("neg", "bnot", "not"):
        ln.mark(e)
        ln.put({"neg": "-", "bnot": "~", "not": "!"}[k])
        ln.put("(")
        put_expr(ln, e.e)
        ln.put(")")
    elif k == "cast":
        ln.put("(")
        put_expr(ln, e.e)
        ln.put(" ")
        ln.mark(e)
        ln.put("as " + type_text(e.t) + ")")
    elif k == "flit":
        ln.mark(e)
        core = ("-" if e.neg else "") + e.text
        ln.put("(%s as f32)" % core if e.t == "f32" else "(%s)" % core if e.neg else core)
    elif k == "fbin":
        ln.put("(")
        put_expr(ln, e.l)
        ln.put(" ")
        ln.mark(e)
        ln.put(e.op + " ")
        put_expr(ln, e.r)
        ln.put(")")
    elif k in ("tlit", "slit"):
        ln.mark(e)
        ln.put(str(e.v) if k == "tlit" else e.text)
    elif k in ("concat", "textcmp"):
        ln.put("str_concat(" if k == "concat" else "text_eq(" if e.op == "eq" else "text_lt(")
        put_expr(ln, e.l)
        ln.put(", ")
        put_expr(ln, e.r)
        ln.put(")")
    elif k == "strlen":
        ln.put("str_len(")
        put_expr(ln, e.obj)
        ln.put(")")
    elif k == "spiece":
        put_expr(ln, e.obj)
        ln.mark(e)
        ln.put("[")
        put_expr(ln, e.a)
        ln.put(" to " if e.inclusive else " until ")
        put_expr(ln, e.b)
        ln.put("]")
    elif k == "ccall":
        put_expr(ln, e.f)
        ln.mark(e)
        put_args(ln, e.args)
    elif k == "fname":
        ln.put(e.name)
    elif k == "lambda":
        ln.put("fn(%s): %s" % (", ".join("%s: %s" % (n, type_text(t)) for n, t in e.params), type_text(e.t[2])))
        for s in e.body:
            ln.put(" ")
            if s.kind == "var":
                ln.put("var %s: %s = " % (s.name, type_text(s.t)))
                put_expr(ln, s.init)
            elif s.kind == "assign":
                put_expr(ln, s.target)
                ln.put(" = ")
                put_expr(ln, s.value)
            else:
                ln.put("return ")
                put_expr(ln, s.e)
        ln.put(" endfn")
    elif k in ("call", "builtin"):
        ln.put(e.fn)
        if getattr(e, "explicit", False):
            ln.put("<%s>" % type_text(e.inst))
        ln.mark(e)
        put_args(ln, e.args)
    elif k == "field":
        put_expr(ln, e.obj)
        ln.put(".")
        ln.put(e.field)
    elif k == "index":
        put_expr(ln, e.obj)
        ln.mark(e)
        ln.put("[")
        put_expr(ln, e.idx)
        ln.put("]")
    elif k == "len":
        put_expr(ln, e.obj)
        ln.put(".len")
    elif k == "deref":
        ln.put("*")
        put_expr(ln, e.e)
    elif k == "addr":
        ln.put("&")
        put_expr(ln, e.e)
    elif k == "piece":
        put_expr(ln, e.obj)
        ln.mark(e)
        ln.put("[%d until %d]" % (e.a, e.b))
    elif k == "structlit":
        ln.put(e.lname + "(")
        for i, (f, v) in enumerate(e.inits):
            if i:
                ln.put(", ")
            ln.put(f + ": ")
            put_expr(ln, v)
        ln.put(")")
    elif k == "arrlit":
        ln.put("[")
        for i, v in enumerate(e.elems):
            if i:
                ln.put(", ")
            put_expr(ln, v)
        ln.put("]")
    else:
        raise AssertionError(k)


class Writer:
    def __init__(self):
        self.lines = []

    def line(self, indent):
        ln = Line(len(self.lines) + 1, indent)
        self.lines.append(ln)
        return ln

    def stmts(self, stmts, indent):
        for s in stmts:
            self.stmt(s, indent)

    def stmt(self, s, indent):
        ln = self.line(indent)
        s.line = ln.number
        k = s.kind
        if k == "var":
            ln.put("var " + s.name)
            if s.typed or s.init is None or not (is_int(s.t) or s.t == "bool" or isinstance(s.t, str)):
                ln.put(": " + type_text(s.t))
            if s.init is not None:
                ln.put(" = ")
                put_expr(ln, s.init, bare=s.typed and is_int(s.t) and is_lit(s.init) and s.init.v >= 0)
        elif k == "assign":
            put_expr(ln, s.target)
            ln.put(" = ")
            put_expr(ln, s.value)
        elif k == "print":
            ln.put(s.fn + "(")
            put_expr(ln, s.e)
            ln.put(")")
        elif k == "expr":
            put_expr(ln, s.e)
        elif k == "return":
            ln.put("return ")
            put_expr(ln, s.e)
        elif k in ("break", "continue"):
            ln.put(k)
        elif k == "stop":
            ln.put("stop %d" % s.v)
        elif k == "if":
            for i, (c, body) in enumerate(s.arms):
                if i:
                    ln = self.line(indent)
                    ln.put("elseif ")
                else:
                    ln.put("if ")
                put_expr(ln, c)
                ln.put(" then")
                self.stmts(body, indent + 2)
            if s.other is not None:
                self.line(indent).put("else")
                self.stmts(s.other, indent + 2)
            self.line(indent).put("end")
        elif k == "while":
            ln.put("while ")
            put_expr(ln, s.cond)
            ln.put(" do")
            inc = self.line(indent + 2)
            inc.put("%s = %s + 1" % (s.counter, s.counter))
            s.inc_line = inc.number
            self.stmts(s.body, indent + 2)
            self.line(indent).put("end")
        elif k == "repeat":
            ln.put("repeat")
            inc = self.line(indent + 2)
            inc.put("%s = %s + 1" % (s.counter, s.counter))
            s.inc_line = inc.number
            self.stmts(s.body, indent + 2)
            ln = self.line(indent)
            ln.put("until ")
            put_expr(ln, s.cond)
        elif k == "for":
            ln.put("for %s = " % s.var)
            put_expr(ln, s.start)
            ln.put(", ")
            put_expr(ln, s.limit)
            if s.step is not None:
                ln.put(", ")
                put_expr(ln, s.step)
            ln.put(" do")
            self.stmts(s.body, indent + 2)
            self.line(indent).put("end")
        elif k == "forin":
            ln.put("for %s in " % s.var)
            put_expr(ln, s.obj)
            ln.put(" do")
            self.stmts(s.body, indent + 2)
            self.line(indent).put("end")
        else:
            raise AssertionError(k)

    def function(self, f):
        ln = self.line(0)
        f.line = ln.number
        ps = ", ".join("%s: %s" % (n, type_text(t)) for n, t in f.params)
        ln.put("fn %s%s(%s)" % (f.name, "<%s>" % ", ".join(f.tparams) if f.tparams else "", ps))
        if f.result is not None:
            ln.put(": " + type_text(f.result))
        self.stmts(f.body, 2)
        self.line(0).put("endfn")


TEXT_HELPERS = """fn text_eq(a: str, b: str): bool
  if str_len(a) != str_len(b) then
    return false
  end
  var i: u64 = 0
  while i < str_len(a) do
    if a[i] != b[i] then
      return false
    end
    i = i + 1
  end
  return true
endfn
fn text_lt(a: str, b: str): bool
  var i: u64 = 0
  while i < str_len(a) && i < str_len(b) do
    if a[i] != b[i] then
      return a[i] < b[i]
    end
    i = i + 1
  end
  return str_len(a) < str_len(b)
endfn"""


def render(p):
    w = Writer()
    for name, fields in p.structs.items():
        if name in p.literal_name:
            continue   # an instance of a generic struct
        w.line(0).put("struct " + name)
        for f, t in fields:
            w.line(2).put("%s: %s" % (f, type_text(t)))
        w.line(0).put("endstruct")
    for name, fields in p.templates:
        w.line(0).put("struct %s<T>" % name)
        for f, t in fields:
            w.line(2).put("%s: %s" % (f, type_text(t)))
        w.line(0).put("endstruct")
    if p.text_helpers:
        for text in TEXT_HELPERS.split("\n"):
            w.line(0).put(text)
    w.stmts(p.globals, 0)
    for f in p.gfuncs + p.funcs:
        w.function(f)
    w.stmts(p.top, 0)
    if p.main is not None:
        w.function(p.main)
    return "".join(ln.text() + "\n" for ln in w.lines)


# ---------------------------------------------------------------- evaluation

class Cell:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v


class Trap(Exception):
    """A checked run-time error: message and place; chain is False for the
    errors that print no call chain (an index out of bounds)."""

    def __init__(self, message, line, col, chain=True):
        self.message, self.line, self.col, self.chain = message, line, col, chain


class Unknown(Exception):
    """An operation whose result a --release build leaves to the machine."""


STEP_LIMIT = 200000


class TooLong(Exception):
    """The program runs too long to be a quick test; generate another."""


class Stop(Exception):
    def __init__(self, status):
        self.status = status


class Break(Exception):
    pass


class Continue(Exception):
    pass


class Return(Exception):
    def __init__(self, v):
        self.v = v


def copy_value(v):
    if isinstance(v, dict):
        return dict(v)
    if isinstance(v, list):
        return list(v)
    return v


def zero(p, t):
    if is_int(t):
        return 0
    if t == "bool":
        return False
    if is_float(t):
        return 0.0
    if t == "str":
        return b""
    if is_closure(t):
        return None
    if isinstance(t, str):
        return {f: zero(p, ft) for f, ft in p.structs[t]}
    if t[0] == "arr":
        return [0] * t[2]
    if t[0] == "slice":
        return ([], 0, 0)
    return None


class Machine:
    def __init__(self, p, checked):
        self.p, self.checked = p, checked
        self.out = []
        self.globals = {}
        self.frames = []       # [name, line] per active call
        self.top_line = 0
        self.funcs = {f.name: f for f in p.funcs + p.gfuncs}
        self.steps = 0
        self.tbind = []        # the type argument of each generic instance being run
        self.in_lambda = False  # a lambda keeps no call-chain record and records no lines

    def ty(self, t):
        return self.tbind[-1] if t == "T" else t

    def overflow(self, e, t, v, what):
        if fits(t, v):
            return v
        if self.checked:
            raise Trap(what, e.line, e.col)
        return wrap(t, v)

    def lookup(self, env, name):
        c = env.get(name)
        return c if c is not None else self.globals[name]

    def ev(self, e, env):
        k = e.kind
        if k == "lit":
            return e.v
        if k == "var":
            return self.lookup(env, e.name).v
        if k == "bin":
            return self.binary(e, env)
        if k == "cmp":
            a, b = self.ev(e.l, env), self.ev(e.r, env)
            return {"==": a == b, "!=": a != b, "<": a < b, ">": a > b, "<=": a <= b, ">=": a >= b}[e.op]
        if k == "logic":
            a = self.ev(e.l, env)
            if e.op == "&&":
                return a and self.ev(e.r, env)
            return a or self.ev(e.r, env)
        if k == "not":
            return not self.ev(e.e, env)
        if k in ("flit", "tlit", "slit"):
            return e.v
        if k == "fbin":
            return fop(e.t, e.op, self.ev(e.l, env), self.ev(e.r, env))
        if k == "concat":
            v = self.ev(e.l, env) + self.ev(e.r, env)
            if len(v) > 4096:
                raise TooLong()   # a string doubled in a loop
            return v
        if k == "strlen":
            return len(self.ev(e.obj, env))
        if k == "spiece":
            v, a, b = self.ev(e.obj, env), self.ev(e.a, env), self.ev(e.b, env)
            b += 1 if e.inclusive else 0
            assert 0 <= a <= b <= len(v), "a piece out of its string"
            return v[a:b]
        if k == "textcmp":
            a, b = self.ev(e.l, env), self.ev(e.r, env)
            return a == b if e.op == "eq" else a < b
        if k == "lambda":
            return ("lam", e, {n: Cell(copy_value(self.lookup(env, n).v)) for n in e.captures
                               if n not in self.p.outer})
        if k == "fname":
            return ("fnref", e.name)
        if k == "ccall":
            f = self.ev(e.f, env)
            return self.call_closure(f, [self.arg(a, env) for a in e.args], e)
        if k == "neg" and is_float(e.t):
            return -self.ev(e.e, env)
        if k == "neg":
            v = self.ev(e.e, env)
            if not INT_TYPES[e.t][1] and v != 0 and self.checked:
                raise Trap("integer overflow: negating this value doesn't fit in " + e.t, e.line, e.col)
            return self.overflow(e, e.t, -v, "integer overflow: negating this value doesn't fit in " + e.t)
        if k == "bnot":
            return wrap(self.ty(e.t), ~self.ev(e.e, env))
        if k == "cast":
            v = self.ev(e.e, env)
            if e.t == "bool":
                return v != 0
            if is_float(e.t):
                if is_float(e.e.t):
                    return to_f32(v) if e.t == "f32" else v
                return int_to_f32(int(v)) if e.t == "f32" else float(int(v))
            if is_float(e.e.t):
                if not float_fits(e.t, v):
                    if self.checked:
                        raise Trap("'as' conversion: this value doesn't fit in %s (or is not a number)" % e.t,
                                   e.line, e.col)
                    raise Unknown()
                return int(v)
            return wrap(e.t, int(v))
        if k == "call":
            return self.call(self.funcs[e.fn], [self.arg(a, env) for a in e.args], e)
        if k == "builtin":
            a, b = self.ev(e.args[0], env), self.ev(e.args[1], env)
            f = {"wrap_add": lambda: a + b, "wrap_sub": lambda: a - b, "wrap_mul": lambda: a * b,
                 "bit_and": lambda: a & b, "bit_or": lambda: a | b, "bit_xor": lambda: a ^ b}[e.fn]
            return wrap(e.t, f())
        if k == "field":
            obj = self.ev(e.obj, env)
            if isinstance(obj, Cell):
                obj = obj.v
            return obj[e.field]
        if k == "index":
            lst, i = self.element(e, env)
            return lst[i]
        if k == "len":
            v = self.ev(e.obj, env)
            return len(v) if isinstance(v, list) else v[2]
        if k == "deref":
            return self.ev(e.e, env).v
        if k == "addr":
            return self.lookup(env, e.e.name)
        if k == "piece":
            lst = self.lookup(env, e.obj.name).v
            return (lst, e.a, e.b - e.a)
        if k == "structlit":
            v = zero(self.p, e.t)
            for f, x in e.inits:
                v[f] = copy_value(self.ev(x, env))
            return v
        if k == "arrlit":
            return [self.ev(x, env) for x in e.elems]
        raise AssertionError(k)

    def arg(self, a, env):
        v = self.ev(a, env)
        if isinstance(v, list) and a.kind == "var" and a.t[0] == "arr":
            return v              # the callee decides: a copy for an array parameter, a slice otherwise
        return copy_value(v)

    def element(self, e, env):
        obj = self.ev(e.obj, env)
        i = self.ev(e.idx, env)
        if isinstance(obj, (list, bytes)):
            lst, base, n = obj, 0, len(obj)
        else:
            lst, base, n = obj
        u = i & ((1 << 64) - 1)
        if u >= n:
            if not self.checked:
                raise Unknown()
            # the index as its own type has it: an unsigned one is shown unsigned
            raise Trap("runtime error: index %d out of bounds (length %d)" % (i, n), e.line, e.col, chain=False)
        return lst, base + u

    def binary(self, e, env):
        t, op = self.ty(e.t), e.op
        a = self.ev(e.l, env)
        b = self.ev(e.r, env)
        w, signed = INT_TYPES[t]
        if op in "+-*":
            v = a + b if op == "+" else a - b if op == "-" else a * b
            return self.overflow(e, t, v, "integer overflow: the result of '%s' doesn't fit in %s" % (op, t))
        if op in "/%":
            if b == 0:
                if self.checked:
                    raise Trap("division by zero" if op == "/" else "remainder ('%') by zero", e.line, e.col)
                raise Unknown()
            q = abs(a) // abs(b)
            if (a < 0) != (b < 0):
                q = -q
            v = q if op == "/" else a - q * b
            if w == 64 and signed and a == -(1 << 63) and b == -1:
                if self.checked:
                    raise Trap("integer overflow: the result of '%s' doesn't fit in %s" % (op, t), e.line, e.col)
                raise Unknown()
            return self.overflow(e, t, v, "integer overflow: the result of '%s' doesn't fit in %s" % (op, t))
        if op == "&":
            return a & b
        if op == "|":
            return a | b
        if op == "^":
            return a ^ b
        count = b & ((1 << 64) - 1)
        if count >= w:
            if self.checked:
                raise Trap("shift amount out of range (it must be from 0 to the type's bit width minus 1)",
                           e.line, e.col)
            raise Unknown()
        if op == "<<":
            return wrap(t, a << count)
        return a >> count

    def call(self, f, args, site):
        if len(self.frames) > 200:
            raise AssertionError("recursion too deep")
        env = {}
        name = f.name
        if f.tparams:
            self.tbind.append(site.inst)
            name = "%s<%s>" % (f.name, type_text(site.inst))
        for (n, t), v in zip(f.params, args):
            if isinstance(t, tuple) and t[0] == "arr":
                v = list(v)
            elif isinstance(t, tuple) and t[0] == "slice" and isinstance(v, list):
                v = (v, 0, len(v))
            env[n] = Cell(v)
        self.frames.append([name, 0])
        saved, self.in_lambda = self.in_lambda, False
        try:
            self.block(f.body, env)
            result = None
        except Return as r:
            result = r.v
        self.in_lambda = saved
        self.frames.pop()
        if f.tparams:
            self.tbind.pop()
        return result

    def call_closure(self, f, args, site):
        if f[0] == "fnref":
            return self.call(self.funcs[f[1]], args, site)
        lam, captured = f[1], f[2]
        env = dict(captured)   # the same cells at every call: a change of a captured value stays
        for (n, _), v in zip(lam.params, args):
            env[n] = Cell(v)
        saved, self.in_lambda = self.in_lambda, True
        try:
            self.block(lam.body, env)
            result = None
        except Return as r:
            result = r.v
        self.in_lambda = saved
        return result

    def set_line(self, line):
        if self.in_lambda:
            return
        if self.frames:
            self.frames[-1][1] = line
        else:
            self.top_line = line

    def block(self, stmts, env):
        for s in stmts:
            self.stmt(s, env)

    def assign_to(self, target, value, env):
        k = target.kind
        if k == "var":
            self.lookup(env, target.name).v = copy_value(value)
        elif k == "field":
            obj = self.lookup(env, target.obj.name).v
            if isinstance(obj, Cell):
                obj = obj.v
            obj[target.field] = value
        elif k == "deref":
            self.lookup(env, target.e.name).v.v = value
        elif k == "index":
            lst, i = self.element(target, env)
            lst[i] = value
        else:
            raise AssertionError(k)

    def stmt(self, s, env):
        self.steps += 1
        if self.steps > STEP_LIMIT or len(self.out) > 4000:
            raise TooLong()
        self.set_line(s.line)
        k = s.kind
        if k == "var":
            v = self.ev(s.init, env) if s.init is not None else zero(self.p, s.t)
            if isinstance(s.t, tuple) and s.t[0] == "slice" and isinstance(v, list):
                v = (v, 0, len(v))
            env[s.name] = Cell(copy_value(v))
        elif k == "assign":
            value = self.ev(s.value, env)
            self.assign_to(s.target, value, env)
        elif k == "print":
            v = self.ev(s.e, env)
            if s.fn == "print_bool":
                v = "true" if v else "false"
            elif s.fn == "print_f64":
                v = float_text(v)
            elif s.fn == "print_str":
                v = v.decode("ascii")
            self.out.append(str(v))
        elif k == "expr":
            self.ev(s.e, env)
        elif k == "return":
            raise Return(copy_value(self.ev(s.e, env)))
        elif k == "break":
            raise Break()
        elif k == "continue":
            raise Continue()
        elif k == "stop":
            raise Stop(s.v)
        elif k == "if":
            for c, body in s.arms:
                if self.ev(c, env):
                    self.block(body, env)
                    return
            if s.other is not None:
                self.block(s.other, env)
        elif k == "while":
            while self.ev(s.cond, env):
                try:
                    self.set_line(s.inc_line)
                    c = self.lookup(env, s.counter)
                    c.v += 1
                    self.block(s.body, env)
                except Break:
                    break
                except Continue:
                    pass
        elif k == "repeat":
            while True:
                try:
                    self.set_line(s.inc_line)
                    c = self.lookup(env, s.counter)
                    c.v += 1
                    self.block(s.body, env)
                except Break:
                    break
                except Continue:
                    pass
                if self.ev(s.cond, env):
                    break
        elif k == "for":
            t = s.t
            limit = self.ev(s.limit, env)
            step = self.ev(s.step, env) if s.step is not None else 1
            i = self.ev(s.start, env)
            down = INT_TYPES[t][1] and step < 0
            while not (i < limit if down else i > limit):
                env[s.var] = Cell(i)
                try:
                    self.block(s.body, env)
                except Break:
                    break
                except Continue:
                    pass
                i += step
                if not fits(t, i):
                    break
        elif k == "forin":
            obj = self.ev(s.obj, env)
            if isinstance(obj, list):
                lst, base, n = obj, 0, len(obj)
            else:
                lst, base, n = obj
            for j in range(n):
                env[s.var] = Cell(lst[base + j])
                try:
                    self.block(s.body, env)
                except Break:
                    break
                except Continue:
                    pass
        else:
            raise AssertionError(k)

    def chain_text(self):
        lines = []
        if self.frames:
            lines.append("  in %s\n" % self.frames[-1][0])
            i = len(self.frames) - 2
            while i >= 0:
                name, line = self.frames[i]
                run = 1
                while i - run >= 0 and self.frames[i - run] == [name, line]:
                    run += 1
                lines.append("  called from %s, at line %d%s\n" % (name, line, " (x%d)" % run if run > 1 else ""))
                i -= run
            if self.top_line > 0:
                lines.append("  called from the main program, at line %d\n" % self.top_line)
            else:
                lines.append("  called from the main program, when the program started\n")
        return "".join(lines)

    def run(self):
        """(stdout, status, stderr for the default build, stderr for
        --release-checked); raises Unknown for a wrapping run whose result
        the machine decides."""
        p = self.p
        status, err, err_rc = 0, "", ""
        try:
            try:
                self.block(p.globals, self.globals)
                self.block(p.top, self.globals)
                if p.main is not None:
                    self.top_line = 0
                    status = self.call(p.main, [], None) & 0xFF
            except Stop as s:
                status = s.status & 0xFF
        except Trap as t:
            status = 1
            where = " (at line %d, column %d)\n" % (t.line, t.col)
            if not t.chain:
                err = err_rc = t.message + where
            else:
                head = "runtime error: " + t.message + where
                err = head + self.chain_text()
                err_rc = head + ("  (the chain of calls that led here isn't recorded in a --release build --\n"
                                 "   compile without --release-checked to see it)\n")
        out = "".join(x + "\n" for x in self.out)
        return out, status, err, err_rc


def expectations(p):
    """The expected results: {mode: (stdout, status, stderr)}, where a
    --release build whose result is unknown is left out."""
    out, status, err, err_rc = Machine(p, True).run()
    want = {"default": (out, status, err), "release-checked": (out, status, err_rc)}
    try:
        rout, rstatus, _, _ = Machine(p, False).run()
        want["release"] = (rout, rstatus, "")
    except Unknown:
        pass
    return want


def program(seed, size=3):
    """(source text, expectations) of the program for a seed; programs that
    would run too long are replaced by the next attempt of the same seed."""
    for attempt in range(50):
        p = Gen("%d/%d" % (seed, attempt), size).generate()
        text = render(p)
        try:
            return text, expectations(p)
        except TooLong:
            continue
    raise RuntimeError("seed %d: every program ran too long" % seed)
