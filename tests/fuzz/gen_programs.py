#!/usr/bin/env python3
"""Writes varied, mostly correct Corvane programs as fuzzing inputs.

    python3 tests/fuzz/gen_programs.py OUT-FOLDER COUNT [SEED]

Each program declares structs (some generic, some packed), unions, enums and
an interface with methods, and functions whose bodies use every statement form
(loops of each kind, choose, labels and goto, try on a Result, call ->,
verify) over typed expressions: arithmetic and bit operators at several
integer widths, floats, comparisons, casts, struct literals, fields through
values and pointers, arrays, slices and pieces, lambdas and closures, generic
calls, method and interface calls, the built-ins checked by hand (wrapping
and bit arithmetic, shifts, atomics, sizeof/alignof/offsetof). Some programs
include a file beside them (a.cvh) and one from a library folder (b.cvh),
plainly or under a prefix, in the fuzzing entry's NUL-separated form; about
one in five has one deliberate mistake, so that error paths are reached too.
Output is the same for the same seed. Inputs are named gen-<seed>-<n>.
"""
import os
import random
import sys

INTS = ["i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "usize", "isize"]
FLOATS = ["f32", "f64"]
SCALARS = INTS + FLOATS + ["bool"]
MAX_INT = {"i8": 127, "i16": 32767, "u8": 255, "u16": 65535}


class Program:
    def __init__(self, rng, prefix=""):
        self.rng = rng
        self.prefix = prefix          # how this text's own names are spelled from the main text
        self.structs = {}             # name -> [(field, type)]
        self.enums = {}               # name -> [variants]
        self.funcs = {}               # name -> (params [(name, type)], result or None)
        self.methods = {}             # struct -> [(method, params, result)]
        self.globals = {}             # name -> type
        self.consts = set()           # names that cannot be assigned
        self.out = []
        self.counter = 0

    def fresh(self, stem):
        self.counter += 1
        return f"{stem}{self.counter}"

    # ---- types --------------------------------------------------------------------

    def scalar(self):
        r = self.rng.random()
        if r < 0.45:
            return "i32"
        if r < 0.6:
            return "i64"
        if r < 0.7:
            return "bool"
        if r < 0.8:
            return "f64"
        return self.rng.choice(SCALARS)

    # ---- expressions --------------------------------------------------------------

    def literal(self, t, flexible=True):
        rng = self.rng
        if t == "bool":
            return rng.choice(["true", "false"])
        if t in FLOATS:
            text = rng.choice(["0.5", "1.0", "2.25", "1e3", "3.5e-2", "100.0"])
            return text if t == "f64" else f"{text} as {t}"
        if t == "str":
            return rng.choice(['"text"', '""', '"a\\tb"', '"line\\n"', '"\\x41\\u00e9"'])
        top = MAX_INT.get(t, 1000)
        v = rng.choice([0, 1, 2, 3, 7, 10, 42, top])
        form = rng.random()
        if form < 0.1 and t not in ("i8", "u8"):
            text = hex(v)
        elif form < 0.15:
            text = bin(v)
        elif form < 0.2 and v >= 1000:
            text = f"{v // 1000}_{v % 1000:03d}"
        elif form < 0.25 and t == "u8" and flexible:
            return rng.choice(["'a'", "'\\n'", "'0'", "'\\x7f'"])
        else:
            text = str(v)
        return text if t == "i32" else f"{text} as {t}"

    def expr(self, t, scope, depth=0):
        rng = self.rng
        names = [n for n, nt in scope.items() if nt == t]
        if depth > 3 or rng.random() < 0.25:
            if names and rng.random() < 0.7:
                return rng.choice(names)
            return self.literal(t, depth == 0)
        choices = []
        if t in INTS or t in FLOATS:
            choices += ["arith", "arith", "cast", "paren"]
            if t in INTS:
                choices += ["bits", "builtin"]
            if t in ("i32", "i64", "f64"):
                choices.append("neg")
        if t == "bool":
            choices += ["compare", "compare", "logic", "not"]
        if t == "str":
            choices += ["concat"]
        if t in ("usize", "u64"):
            choices.append("size")
        choices += ["call", "field", "index"]
        kind = rng.choice(choices)
        if kind == "arith":
            op = rng.choice(["+", "-", "*"] + (["/", "%"] if t in INTS and rng.random() < 0.3 else []))
            right = self.expr(t, scope, depth + 1)
            if op in ("/", "%"):
                right = "(" + right + " | " + self.literal(t) + ")" if t in INTS else right
            return f"{self.expr(t, scope, depth + 1)} {op} {right}"
        if kind == "bits":
            op = rng.choice(["&", "|", "^"])
            return f"({self.expr(t, scope, depth + 1)} {op} {self.expr(t, scope, depth + 1)})"
        if kind == "builtin":
            name = rng.choice(["wrap_add", "wrap_sub", "wrap_mul", "bit_and", "bit_or", "bit_xor"])
            if rng.random() < 0.3:
                return f"bit_not({self.expr(t, scope, depth + 1)})"
            if rng.random() < 0.3:
                return f"shift_left({self.expr(t, scope, depth + 1)}, {rng.randint(0, 3)})"
            return f"{name}({self.expr(t, scope, depth + 1)}, {self.expr(t, scope, depth + 1)})"
        if kind == "cast":
            source = rng.choice(INTS + FLOATS)
            return f"({self.expr(source, scope, depth + 1)}) as {t}"
        if kind == "paren":
            return f"({self.expr(t, scope, depth + 1)})"
        if kind == "neg":
            return f"-{self.expr(t, scope, depth + 1)}"
        if kind == "compare":
            s = self.scalar() if rng.random() < 0.8 else "i32"
            ops = ["==", "!="] if s == "bool" else ["==", "!=", "<", ">", "<=", ">="]
            return f"({self.expr(s, scope, depth + 1)} {rng.choice(ops)} {self.expr(s, scope, depth + 1)})"
        if kind == "logic":
            return f"{self.expr('bool', scope, depth + 1)} {rng.choice(['&&', '||'])} {self.expr('bool', scope, depth + 1)}"
        if kind == "not":
            return f"!({self.expr('bool', scope, depth + 1)})"
        if kind == "concat":
            return f"str_concat({self.expr('str', scope, depth + 1)}, {self.expr('str', scope, depth + 1)})"
        if kind == "size":
            what = rng.choice(list(self.structs) + ["i64", "u8", "f32", "*u8", "[4]i16"])
            if what in self.structs and self.structs[what] and rng.random() < 0.5:
                return f"offsetof({what}, {self.structs[what][0][0]}) as {t}"
            return f"{rng.choice(['sizeof', 'alignof'])}({what}) as {t}"
        if kind == "call":
            fitting = [f for f, (_, r) in self.funcs.items() if r == t]
            if fitting:
                f = rng.choice(fitting)
                params, _ = self.funcs[f]
                args = ", ".join(self.expr(pt, scope, depth + 1) for _, pt in params)
                return f"{f}({args})"
            if rng.random() < 0.4 and t not in ("str",):
                return f"pick({self.expr(t, scope, depth + 1)}, {self.expr(t, scope, depth + 1)}, {self.expr('bool', scope, depth + 1)})"
        if kind == "field":
            for n, nt in scope.items():
                base = nt[1:] if nt.startswith("*") else nt
                for fname, ft in self.structs.get(base, []):
                    if ft == t and rng.random() < 0.5:
                        return f"{n}.{fname}"
        if kind == "index":
            for n, nt in scope.items():
                if nt.startswith("[") and nt.split("]", 1)[1] == t:
                    return f"{n}[{self.expr('i32', scope, depth + 2)} & 3]"
        return rng.choice(names) if names else self.literal(t)

    # ---- declarations ---------------------------------------------------------------

    def emit(self, text=""):
        self.out.append(text)

    def declare_types(self):
        rng = self.rng
        for _ in range(rng.randint(1, 3)):
            name = self.fresh("S")
            fields = [(self.fresh("f"), self.scalar()) for _ in range(rng.randint(1, 4))]
            self.structs[name] = fields
            packed = "packed " if rng.random() < 0.15 else ""
            hidden = "hidden " if rng.random() < 0.1 else ""
            self.emit(f"{hidden}{packed}struct {name}")
            for f, t in fields:
                self.emit(f"  {f}: {t}")
            self.emit("endstruct\n")
        if rng.random() < 0.5:
            self.emit("struct Node<T>\n  value: T\n  next: *Node<T>\nendstruct\n")
            self.emit("struct Pair<A, B>\n  first: A\n  second: B\nendstruct\n")
        if rng.random() < 0.4:
            self.emit(f"union {self.fresh('U')}\n  whole: i64\n  real: f64\n  bytes: [8]u8\nendunion\n")
        name = self.fresh("E")
        variants = [self.fresh("V") for _ in range(rng.randint(1, 4))]
        self.enums[name] = variants
        self.emit(f"enum {name}")
        for i, v in enumerate(variants):
            self.emit(f"  {v} = {i * 2 - 1}" if i == 1 and rng.random() < 0.5 else f"  {v}")
        self.emit("endenum\n")
        self.emit("fn pick<T>(a: T, b: T, first: bool): T\n  if first then\n    return a\n  end\n  return b\nendfn\n")

    def declare_methods(self):
        rng = self.rng
        if not self.structs or rng.random() < 0.3:
            return
        s = rng.choice(list(self.structs))
        int_fields = [f for f, t in self.structs[s] if t == "i32"]
        value = f"self.{int_fields[0]}" if int_fields else "1"
        self.emit("interface Measure\n  fn measure(self): i32\n  fn scale(self, by: i32)\nendinterface\n")
        self.emit(f"fn {s}.measure(self): i32\n  return {value} + 1\nendfn\n")
        body = f"  self.{int_fields[0]} *= by" if int_fields else "  print_i32(by)"
        self.emit(f"fn {s}.scale(self, by: i32)\n{body}\nendfn\n")
        self.methods[s] = True

    def function(self, name, params, result):
        self.emit(f"fn {name}({', '.join(f'{p}: {t}' for p, t in params)}){': ' + result if result else ''}")
        scope = dict(params)
        scope.update(self.globals)
        self.block(scope, 1, result, loop=False)
        if result:
            self.emit(f"  return {self.expr(result, scope)}")
        self.emit("endfn\n")

    # ---- statements -----------------------------------------------------------------

    def block(self, scope, indent, result, loop):
        for _ in range(self.rng.randint(1, 5 if indent < 3 else 2)):
            self.stmt(scope, indent, result, loop)

    def stmt(self, scope, indent, result, loop):
        rng = self.rng
        pad = "  " * indent
        kinds = ["var", "var", "assign", "print", "if"]
        if indent < 4:
            kinds += ["while", "for", "forin", "repeat", "choose", "lambda", "struct", "array", "pointer", "result"]
        if loop:
            kinds += ["break", "continue"]
        if result and indent > 1:
            kinds.append("return")
        kinds += ["atomic", "interface", "call", "verify", "goto", "compound", "generic"]
        kind = rng.choice(kinds)
        if kind == "var":
            t = self.scalar() if rng.random() < 0.9 else "str"
            n = self.fresh("v")
            typed = rng.random()
            if typed < 0.3:
                self.emit(f"{pad}var {n}: {t} = {self.expr(t, scope)}")
            elif typed < 0.4 and t in ("i32", "i64", "bool", "f64", "str"):
                kw = {"i32": "var_i32", "i64": "var_i64", "bool": "var_bool", "f64": "var_f64", "str": "var_str"}[t]
                self.emit(f"{pad}{kw} {n} = {self.expr(t, scope)}")
            elif typed < 0.45 and t not in ("str",):
                self.emit(f"{pad}const {n} = {self.literal(t)}")
                scope[n] = t
                self.consts.add(n)
                return
            else:
                self.emit(f"{pad}var {n} = {self.expr(t, scope)}" if t != "i32" or rng.random() < 0.5
                          else f"{pad}var {n}: i32")
            scope[n] = t
        elif kind == "assign":
            targets = [n for n, t in scope.items() if (t in SCALARS or t == "str") and n not in self.consts]
            if targets:
                n = rng.choice(targets)
                self.emit(f"{pad}{n} = {self.expr(scope[n], scope)}")
        elif kind == "compound":
            targets = {n: t for n, t in scope.items() if t in INTS and n not in self.consts}
            for n, t in scope.items():
                if t.startswith("[4]") and t[3:] in INTS:
                    targets[f"{n}[({self.expr('i32', scope, 2)}) & 3]"] = t[3:]
                elif t in self.structs:
                    targets.update({f"{n}.{f}": ft for f, ft in self.structs[t] if ft in INTS})
            if targets:
                n = rng.choice(list(targets))
                op = rng.choice(["+=", "-=", "*=", "&=", "|=", "^=", "<<=", ">>=", "/=", "%="])
                value = self.literal(targets[n]) if op not in ("<<=", ">>=") else "1"
                self.emit(f"{pad}{n} {op} {value}")
        elif kind == "print":
            t = rng.choice(["i32", "i64", "f64", "bool", "str"])
            self.emit(f"{pad}print_{t}({self.expr(t, scope)})")
        elif kind == "if":
            self.emit(f"{pad}if {self.expr('bool', scope)} then")
            self.block(dict(scope), indent + 1, result, loop)
            for _ in range(rng.randint(0, 2)):
                self.emit(f"{pad}elseif {self.expr('bool', scope)} then")
                self.block(dict(scope), indent + 1, result, loop)
            if rng.random() < 0.5:
                self.emit(f"{pad}else")
                self.block(dict(scope), indent + 1, result, loop)
            self.emit(f"{pad}end")
        elif kind == "while":
            self.emit(f"{pad}while {self.expr('bool', scope)} do")
            self.block(dict(scope), indent + 1, result, True)
            self.emit(f"{pad}end")
        elif kind == "for":
            i = self.fresh("i")
            t = rng.choice(["i32", "i64", "u8", "usize"])
            step = f", {self.literal(t)}" if rng.random() < 0.3 else ""
            self.emit(f"{pad}for {i} = {self.literal(t, False)}, {self.expr(t, scope)}{step} do")
            inner = dict(scope)
            inner[i] = t
            self.block(inner, indent + 1, result, True)
            self.emit(f"{pad}end")
        elif kind == "forin":
            arrays = [n for n, t in scope.items() if t.startswith("[")]
            if arrays:
                a = rng.choice(arrays)
                x = self.fresh("x")
                self.emit(f"{pad}for {x} in {a} do")
                inner = dict(scope)
                inner[x] = scope[a].split("]", 1)[1]
                self.block(inner, indent + 1, result, True)
                self.emit(f"{pad}end")
        elif kind == "repeat":
            self.emit(f"{pad}repeat")
            self.block(dict(scope), indent + 1, result, True)
            self.emit(f"{pad}until {self.expr('bool', scope)}")
        elif kind == "choose":
            if rng.random() < 0.5 and self.enums:
                e = rng.choice(list(self.enums))
                n = self.fresh("c")
                variants = self.enums[e]
                self.emit(f"{pad}var {n} = {e}.{rng.choice(variants)}")
                self.emit(f"{pad}choose {n}")
                listed = variants if rng.random() < 0.7 or len(variants) == 1 else variants[:-1]
                for v in listed:
                    self.emit(f"{pad}is {e}.{v} then")
                    self.block(dict(scope), indent + 1, result, loop)
                if listed != variants or rng.random() < 0.2:
                    self.emit(f"{pad}else")
                    self.block(dict(scope), indent + 1, result, loop)
                self.emit(f"{pad}end")
            else:
                t = rng.choice(["i32", "u8", "i64"])
                self.emit(f"{pad}choose {self.expr(t, scope)}")
                self.emit(f"{pad}is 1, 2 then")
                self.block(dict(scope), indent + 1, result, loop)
                self.emit(f"{pad}is 3 to 5 then")
                self.block(dict(scope), indent + 1, result, loop)
                self.emit(f"{pad}is 10 until 20 then")
                self.block(dict(scope), indent + 1, result, loop)
                self.emit(f"{pad}else")
                self.block(dict(scope), indent + 1, result, loop)
                self.emit(f"{pad}end")
        elif kind == "lambda":
            n, a = self.fresh("lam"), self.fresh("a")
            self.emit(f"{pad}var {n} = fn({a}: i32): i32")
            inner = dict(scope)
            inner[a] = "i32"
            if indent < 3:
                self.block(inner, indent + 1, "i32", False)
            self.emit(f"{pad}  return {self.expr('i32', inner)}")
            self.emit(f"{pad}endfn")
            if rng.random() < 0.5:
                self.emit(f"{pad}print_i32(apply({n}, {self.expr('i32', scope)}))")
            else:
                self.emit(f"{pad}print_i32({n}({self.expr('i32', scope)}))")
            self.emit(f"{pad}print_i32(apply(twice, 3))")
            if rng.random() < 0.7:
                self.emit(f"{pad}free_closure({n})")
        elif kind == "struct" and self.structs:
            s = rng.choice(list(self.structs))
            n = self.fresh("s")
            fields = ", ".join(f"{f}: {self.expr(t, scope)}" for f, t in self.structs[s])
            self.emit(f"{pad}var {n} = {s}({fields})")
            scope[n] = s
            f, t = rng.choice(self.structs[s])
            self.emit(f"{pad}{n}.{f} = {self.expr(t, scope)}")
            if s in self.methods:
                self.emit(f"{pad}{n}.scale(2)")
                self.emit(f"{pad}print_i32({n}.measure())")
        elif kind == "array":
            t = rng.choice(["i32", "i64", "u8", "f64"])
            n = self.fresh("arr")
            if rng.random() < 0.5:
                self.emit(f"{pad}var {n}: [4]{t}")
            else:
                self.emit(f"{pad}var {n} = [{', '.join(self.literal(t) for _ in range(4))}]" if t == "i32"
                          else f"{pad}var {n}: [4]{t} = [{', '.join(self.literal(t) for _ in range(4))}]")
            scope[n] = f"[4]{t}"
            self.emit(f"{pad}{n}[{rng.randint(0, 3)}] = {self.expr(t, scope)}")
            if t == "i32":
                piece = rng.choice(["1 until 3", "0 to 2", "2 until 4"])
                self.emit(f"{pad}print_i64(total({n}[{piece}]) + total({n}))")
        elif kind == "pointer":
            ints = [n for n, t in scope.items() if t == "i32"]
            if ints:
                n = self.fresh("p")
                self.emit(f"{pad}var {n} = &{rng.choice(ints)}")
                self.emit(f"{pad}*{n} = *{n} + 1")
                self.emit(f"{pad}bump({n})")
        elif kind == "result":
            n = self.fresh("r")
            self.emit(f"{pad}choose halve({self.expr('i32', scope)})")
            self.emit(f"{pad}is ok({n}) then")
            self.emit(f"{pad}  print_i32({n})")
            self.emit(f"{pad}is err(e) then")
            self.emit(f"{pad}  print_str(e)")
            self.emit(f"{pad}end")
        elif kind == "break":
            self.emit(f"{pad}if {self.expr('bool', scope)} then\n{pad}  break\n{pad}end")
        elif kind == "continue":
            self.emit(f"{pad}if {self.expr('bool', scope)} then\n{pad}  continue\n{pad}end")
        elif kind == "return":
            self.emit(f"{pad}if {self.expr('bool', scope)} then\n{pad}  return {self.expr(result, scope)}\n{pad}end")
        elif kind == "atomic":
            n = self.fresh("cell")
            self.emit(f"{pad}var {n}: u64 = {self.literal('u64')}")
            self.emit(f"{pad}atomic_store(&{n}, {self.literal('u64')})")
            self.emit(f"{pad}print_i64(atomic_add(&{n}, 1) as i64 + atomic_load(&{n}) as i64)")
            self.emit(f"{pad}print_bool(atomic_compare_swap(&{n}, 1, atomic_swap(&{n}, 2)))")
        elif kind == "interface" and self.methods:
            s = rng.choice(list(self.methods))
            n = self.fresh("m")
            self.emit(f"{pad}var {n}: {s}")
            for f, t in self.structs[s]:
                self.emit(f"{pad}{n}.{f} = {self.literal(t)}")
            self.emit(f"{pad}var {n}i: Measure = &{n}")
            self.emit(f"{pad}{n}i.scale(3)")
            self.emit(f"{pad}print_i32({n}i.measure())")
        elif kind == "call" and self.funcs:
            f = rng.choice(list(self.funcs))
            params, r = self.funcs[f]
            args = ", ".join(self.expr(t, scope) for _, t in params)
            if r and rng.random() < 0.5:
                n = self.fresh("got")
                self.emit(f"{pad}call {f}({args}) -> {n}")
                scope[n] = r
            else:
                self.emit(f"{pad}{f}({args})")
        elif kind == "verify":
            self.emit(f"{pad}verify sizeof(i64) == 8, \"an i64 is eight bytes\"")
        elif kind == "goto" and indent == 1:
            label = self.fresh("L")
            n = self.fresh("k")
            self.emit(f"{pad}var {n} = 0\n{pad}::{label}::\n{pad}{n} = {n} + 1")
            self.emit(f"{pad}if {n} < 3 then\n{pad}  goto {label}\n{pad}end")
        elif kind == "generic":
            t = rng.choice(["i32", "f64", "bool", "u8"])
            if rng.random() < 0.5:
                self.emit(f"{pad}var {self.fresh('nd')}: Node<{t}>" if "struct Node<T>" in "\n".join(self.out)
                          else f"{pad}print_bool(pick(true, false, {self.expr('bool', scope)}))")
            else:
                self.emit(f"{pad}var {self.fresh('g')} = pick<{t}>({self.literal(t)}, {self.literal(t)}, true)")

    # ---- whole program --------------------------------------------------------------

    def helpers(self):
        self.emit("fn apply(f: closure(i32): i32, v: i32): i32\n  return f(v)\nendfn\n")
        self.emit("fn twice(v: i32): i32\n  return v * 2\nendfn\n")
        self.emit("fn bump(p: *i32)\n  *p = *p + 1\nendfn\n")
        self.emit("fn total(items: []i32): i64\n  var sum: i64 = 0\n  for v in items do\n    sum += v as i64\n"
                  "  end\n  return sum\nendfn\n")
        self.emit("fn halve(n: i32): Result<i32, str>\n  if n % 2 != 0 then\n    return err(\"odd\")\n  end\n"
                  "  return ok(n / 2)\nendfn\n")
        self.emit("fn quarter(n: i32): Result<i32, str>\n  var h = try halve(n)\n  return ok(try halve(h))\nendfn\n")

    def generate(self):
        rng = self.rng
        self.declare_types()
        self.declare_methods()
        self.helpers()
        for _ in range(rng.randint(0, 2)):
            n = self.fresh("g")
            t = self.scalar()
            self.emit(f"var {n}: {t} = {self.literal(t)}")
            self.globals[n] = t
        for _ in range(rng.randint(1, 4)):
            name = self.fresh("fn")
            params = [(self.fresh("a"), self.scalar()) for _ in range(rng.randint(0, 3))]
            result = self.scalar() if rng.random() < 0.7 else None
            self.function(name, params, result)
            self.funcs[name] = (params, result)
        scope = dict(self.globals)
        for _ in range(rng.randint(1, 4)):
            self.stmt(scope, 0, None, False)
        return "\n".join(self.out) + "\n"


MISTAKES = [
    ("i32 = ", "i32 = true && "),
    ("return ", "return undeclared_name + "),
    ("print_i32(", "print_i32(1, "),
    (": bool", ": u8"),
    ("then", "do"),
    ("endfn", "end"),
    (" + ", " + \"s\" + "),
    ("= [", "= [true, "),
    ("var ", "var var "),
    ("(", "(("),
    ("verify ", "verify 1 == 2 && "),
    ("fn pick<T>", "fn pick<T, U>"),
    ("free_closure(", "free_closure(1 + "),
    (".scale(", ".missing("),
    ("choose ", "choose \"x\" + "),
    ("halve(", "halve<i32>("),
    ("    ", "\t"),
]


def library(rng, prefix):
    """An included text and how the main program calls into it."""
    name = f"lib_{rng.randint(1, 99)}"
    item = f"Item{rng.randint(1, 99)}"
    ret = rng.choice(["i32", "i64", "bool"])
    body = {"i32": "x * 3", "i64": "x as i64 << 2", "bool": "x > 0"}[ret]
    hidden = "hidden " if rng.random() < 0.3 else ""
    text = (f"{hidden}struct {item}\n  weight: i32\nendstruct\n\n{hidden}const SCALE{item} = 4\n\n"
            f"fn {name}(x: i32): {ret}\n  var it = {item}(weight: x * SCALE{item})\n  it.weight += 1\n  return {body}\nendfn\n")
    call = f"{prefix + '.' if prefix else ''}{name}(2)"
    return text, call, ret


def one(rng):
    program = Program(rng)
    main = program.generate()
    parts = [main]
    if rng.random() < 0.35:
        includes, extra = [], []
        for file in ("a.cvh", "b.cvh"):
            if rng.random() < 0.7:
                prefix = rng.choice(["", "", "A", "Lib"]) if file == "a.cvh" else rng.choice(["", "B"])
                text, call, ret = library(rng, prefix)
                includes.append(f"include \"{file}\"" + (f" as {prefix}" if prefix else ""))
                extra.append(f"print_{ret}({call})")
                parts.append(text)
            else:
                parts.append("")
        parts[0] = "\n".join(includes) + "\n" + main + "\n".join(extra) + "\n"
    if rng.random() < 0.2:
        old, new = rng.choice(MISTAKES)
        where = [i for i in range(len(parts[0])) if parts[0].startswith(old, i)]
        if where:
            i = rng.choice(where)
            parts[0] = parts[0][:i] + new + parts[0][i + len(old):]
    while len(parts) > 1 and parts[-1] == "":
        parts.pop()
    return "\0".join(parts).encode()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out, count = sys.argv[1], int(sys.argv[2])
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    os.makedirs(out, exist_ok=True)
    for n in range(count):
        rng = random.Random(seed * 1_000_003 + n)
        with open(os.path.join(out, f"gen-{seed}-{n:04d}"), "wb") as f:
            f.write(one(rng))


if __name__ == "__main__":
    main()
