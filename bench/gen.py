#!/usr/bin/env python3
"""Generates large Corvane programs and their C twins for the compile-speed benchmark.

A program is made of numbered units, all of one shape; each unit of the Corvane
program has a counterpart in the C twin that does the same work (generic
instances are written out by hand in C). Every generated Corvane program checks
clean (no errors, no warnings) and every C twin compiles clean with gcc and tcc.

Shapes:
  units    each unit a struct, a function with a while loop, integer arithmetic,
           a struct literal, field access and a call to the previous unit's function
  deep     long arithmetic expressions, deeply bracketed ones and nested calls
  generic  many small structs, each used through generic structs and functions
  literals long string literals and array literals
  vars     many globals, small functions with locals, a lambda each, and one
           function whose locals grow with the program
  onefn    one function made of all the units, each a local counter and a while
           loop updating two shared accumulators (the optimising tier's worst
           case: one huge function with as many loops as units)

Usage: gen.py SHAPE (--lines N | --units N) [-o DIR]
writes DIR/SHAPE-LINES.cv and DIR/SHAPE-LINES.c and prints their names.
"""

import argparse
import os
import sys

# ---- units: the plain shape -------------------------------------------------------------------


def units_cv(n):
    out = []
    for k in range(n):
        call = f"step{k - 1}(r.b % 100)" if k else "r.b"
        out.append(f"""// unit {k}
struct Rec{k}
  a: i32
  b: i32
endstruct

fn step{k}(n: i32): i32
  var r = Rec{k}(a: n, b: {k})
  var i = 0
  var acc = 0
  while i < n do
    acc = acc + r.a * 3 - i % 7
    i = i + 1
  end
  r.b = acc / 2 + r.b
  return {call} + r.a
endfn

""")
    out.append(f"print_i32(step{n - 1}(5))\n")
    return "".join(out)


def units_c(n):
    out = ["int printf(const char *format, ...);\n\n"]
    for k in range(n):
        call = f"step{k - 1}(r.b % 100)" if k else "r.b"
        out.append(f"""/* unit {k} */
struct Rec{k} {{
  int a;
  int b;
}};

int step{k}(int n) {{
  struct Rec{k} r = (struct Rec{k}){{.a = n, .b = {k}}};
  int i = 0;
  int acc = 0;
  while (i < n) {{
    acc = acc + r.a * 3 - i % 7;
    i = i + 1;
  }}
  r.b = acc / 2 + r.b;
  return {call} + r.a;
}}

""")
    out.append(f"int main(void) {{\n  printf(\"%d\\n\", step{n - 1}(5));\n  return 0;\n}}\n")
    return "".join(out)


# ---- deep: long and deeply nested expressions ---------------------------------------------------
# The same expression text is valid in both languages (only + - * / % and calls,
# whose precedence agrees). A bracket depth of 120 and a call depth of 60 stay
# well inside the parser's nesting limit.

DEEP_BRACKETS = 120
DEEP_CALLS = 60
DEEP_TERMS = 160
TERMS_PER_LINE = 8
STEPS_PER_LINE = 6


def deep_parts(k):
    """The three expressions of unit k, each a list of lines; every line but the
    last ends with an operator or a comma, so the expression goes on."""
    ops = ["+", "-", "*", "+", "%", "-", "/", "+"]
    # Bracketed: "(((x + 1) * 2 - y) ...", broken after an operator.
    bracket_lines, cur = [], "(" * DEEP_BRACKETS + "x"
    for j in range(DEEP_BRACKETS):
        op = ops[(j + k) % len(ops)]
        cur += f" {op}"
        if j and j % STEPS_PER_LINE == 0:
            bracket_lines.append(cur)
            cur = ""
        else:
            cur += " "
        cur += f"{j % 9 + 1})" if op in "/%" else ("y)" if j % 3 == 0 else f"(x - {j % 13}))")
    bracket_lines.append(cur)
    # Nested calls: mix(mix(mix(x, 1), 2), 3) ..., broken after a comma.
    call_lines, cur = [], "mix(" * DEEP_CALLS + "x"
    for j in range(DEEP_CALLS):
        cur += ","
        if j and j % 12 == 0:
            call_lines.append(cur)
            cur = ""
        else:
            cur += " "
        cur += f"{j % 17 + 1})"
    call_lines.append(cur)
    # Flat: a long sum over the parameters and locals, eight terms a line.
    terms = [f"{('x', 'y', 'a', 'b')[j % 4]} * {j % 23 + 1}" for j in range(DEEP_TERMS)]
    flat_lines, cur = [], terms[0]
    for j in range(1, DEEP_TERMS):
        op = ("+", "-")[j % 2]
        if j % TERMS_PER_LINE == 0:
            flat_lines.append(cur + f" {op}")
            cur = terms[j]
        else:
            cur += f" {op} {terms[j]}"
    flat_lines.append(cur)
    return bracket_lines, call_lines, flat_lines


def indent_continued(first_prefix, lines, last_suffix=""):
    body = [first_prefix + lines[0]] + ["      " + line for line in lines[1:]]
    body[-1] += last_suffix
    return "\n".join(body) + "\n"


def deep_cv(n):
    out = ["fn mix(a: i32, b: i32): i32\n  return a % 1000 * 3 + b\nendfn\n\n"]
    for k in range(n):
        brackets, calls, flat = deep_parts(k)
        prev = f"deep{k - 1}(a % 50, b % 50)" if k else "a + b"
        out.append(f"// unit {k}\nfn deep{k}(x: i32, y: i32): i32\n")
        out.append(indent_continued("  var a = ", brackets))
        out.append(indent_continued("  var b = ", calls))
        out.append(indent_continued("  var c = ", flat))
        out.append(f"  return {prev} + c\nendfn\n\n")
    out.append(f"print_i32(deep{n - 1}(3, 4))\n")
    return "".join(out)


def deep_c(n):
    out = ["int printf(const char *format, ...);\n\n",
           "int mix(int a, int b) {\n  return a % 1000 * 3 + b;\n}\n\n"]
    for k in range(n):
        brackets, calls, flat = deep_parts(k)
        prev = f"deep{k - 1}(a % 50, b % 50)" if k else "a + b"
        out.append(f"/* unit {k} */\nint deep{k}(int x, int y) {{\n")
        out.append(indent_continued("  int a = ", brackets, ";"))
        out.append(indent_continued("  int b = ", calls, ";"))
        out.append(indent_continued("  int c = ", flat, ";"))
        out.append(f"  return {prev} + c;\n}}\n\n")
    out.append(f"int main(void) {{\n  printf(\"%d\\n\", deep{n - 1}(3, 4));\n  return 0;\n}}\n")
    return "".join(out)


# ---- generic: small structs through generic structs and functions -------------------------------
# Each unit makes the instances Box<CellK>, Pair<CellK, i32>, unbox<CellK> and
# pair_of<CellK, i32>; the C twin spells each instance out.

GENERIC_HEAD_CV = """struct Box<T>
  item: T
  count: i32
endstruct

struct Pair<A, B>
  first: A
  second: B
endstruct

fn unbox<T>(b: Box<T>): T
  return b.item
endfn

fn pair_of<A, B>(a: A, b: B): Pair<A, B>
  var p: Pair<A, B>
  p.first = a
  p.second = b
  return p
endfn

"""


def generic_cv(n):
    out = [GENERIC_HEAD_CV]
    for k in range(n):
        prev = f"use{k - 1}(n - 1)" if k else "n"
        out.append(f"""// unit {k}
struct Cell{k}
  v: i32
  w: i64
endstruct

fn use{k}(n: i32): i32
  var c = Cell{k}(v: n, w: {k})
  var b: Box<Cell{k}>
  b.item = c
  b.count = {k % 5 + 1}
  var p = pair_of(unbox(b), {prev})
  return p.first.v + p.second + b.count
endfn

""")
    out.append(f"print_i32(use{n - 1}(3))\n")
    return "".join(out)


def generic_c(n):
    out = ["int printf(const char *format, ...);\n\n"]
    for k in range(n):
        prev = f"use{k - 1}(n - 1)" if k else "n"
        out.append(f"""/* unit {k} */
struct Cell{k} {{
  int v;
  long long w;
}};

struct Box_Cell{k} {{
  struct Cell{k} item;
  int count;
}};

struct Pair_Cell{k}_i32 {{
  struct Cell{k} first;
  int second;
}};

struct Cell{k} unbox_Cell{k}(struct Box_Cell{k} b) {{
  return b.item;
}}

struct Pair_Cell{k}_i32 pair_of_Cell{k}_i32(struct Cell{k} a, int b) {{
  struct Pair_Cell{k}_i32 p;
  p.first = a;
  p.second = b;
  return p;
}}

int use{k}(int n) {{
  struct Cell{k} c = (struct Cell{k}){{.v = n, .w = {k}}};
  struct Box_Cell{k} b;
  b.item = c;
  b.count = {k % 5 + 1};
  struct Pair_Cell{k}_i32 p = pair_of_Cell{k}_i32(unbox_Cell{k}(b), {prev});
  return p.first.v + p.second + b.count;
}}

""")
    out.append(f"int main(void) {{\n  printf(\"%d\\n\", use{n - 1}(3));\n  return 0;\n}}\n")
    return "".join(out)


# ---- literals: long strings and array literals -------------------------------------------------

WORDS = ("alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
         "juliet", "kilo", "lima", "mike", "november", "oscar", "papa")
STRING_WORDS = 80           # about 500 bytes a string
ARRAY_ELEMENTS = 96         # 12 a line
ELEMENTS_PER_LINE = 12
NAMES = 8


def literal_string(k):
    words = [WORDS[(k * 7 + j * 3) % len(WORDS)] for j in range(STRING_WORDS)]
    text = " ".join(words)
    # A few escapes that mean the same in both languages.
    return f'unit {k}: \\"{text}\\"\\t\\\\ end\\n'


def literal_rows(k):
    values = [str((k * 31 + j * 17) % 1000) for j in range(ARRAY_ELEMENTS)]
    return [", ".join(values[j:j + ELEMENTS_PER_LINE]) for j in range(0, ARRAY_ELEMENTS, ELEMENTS_PER_LINE)]


def literal_names(k):
    return ", ".join(f'"{WORDS[(k + j) % len(WORDS)]}{j}"' for j in range(NAMES))


def literals_cv(n):
    out = []
    for k in range(n):
        rows = literal_rows(k)
        prev = f"show{k - 1}(i - 1)" if k else "0"
        out.append(f"// unit {k}\n")
        out.append(f'var text{k} = "{literal_string(k)}"\n')
        out.append(f"var data{k}: [{ARRAY_ELEMENTS}]i32 = [\n")
        out.append("".join(f"  {row}{',' if i + 1 < len(rows) else ''}\n" for i, row in enumerate(rows)))
        out.append("]\n")
        out.append(f"var names{k} = [{literal_names(k)}]\n")
        out.append(f"""fn show{k}(i: i32): i32
  print_str(text{k})
  print_str(names{k}[i % {NAMES}])
  return data{k}[i % {ARRAY_ELEMENTS}] + {prev}
endfn

""")
    out.append(f"print_i32(show{n - 1}(7))\n")
    return "".join(out)


def literals_c(n):
    out = ["int printf(const char *format, ...);\n\n"]
    for k in range(n):
        rows = literal_rows(k)
        prev = f"show{k - 1}(i - 1)" if k else "0"
        out.append(f"/* unit {k} */\n")
        out.append(f'const char text{k}[] = "{literal_string(k)}";\n')
        out.append(f"int data{k}[{ARRAY_ELEMENTS}] = {{\n")
        out.append("".join(f"  {row}{',' if i + 1 < len(rows) else ''}\n" for i, row in enumerate(rows)))
        out.append("};\n")
        out.append(f"const char *names{k}[] = {{{literal_names(k)}}};\n")
        out.append(f"""int show{k}(int i) {{
  printf("%s", text{k});
  printf("%s", names{k}[i % {NAMES}]);
  return data{k}[i % {ARRAY_ELEMENTS}] + {prev};
}}

""")
    out.append(f"int main(void) {{\n  printf(\"%d\\n\", show{n - 1}(7));\n  return 0;\n}}\n")
    return "".join(out)


# ---- vars: globals, locals and lambdas ---------------------------------------------------------
# Each unit adds two globals, a function with four locals and a lambda, and two
# locals to one function that grows with the program. The C twin's lambda is a
# plain function.


def vars_cv(n):
    out = []
    for k in range(n):
        prev = f"g{k - 1}" if k else "0"
        out.append(f"""// unit {k}
var g{k}: i32 = {k % 1000}
var h{k}: i64 = {k} * 3
fn vars{k}(n: i32): i32
  var a = n + g{k}
  var b = a * 2 + {prev}
  var c = b - a
  var d = c % 11 + b
  var twice = fn(v: i32): i32
    return v * 2 + {k % 10}
  endfn
  return twice(a + b) + c + d + (h{k} % 7) as i32
endfn

""")
    out.append("fn many_locals(n: i32): i32\n  var l = n\n  var total = 0\n")
    for k in range(n):
        out.append(f"  var l{k} = l + g{k}\n  total = total + l{k} % 5\n")
    out.append("  return total + l\nendfn\n\n")
    out.append(f"print_i32(vars{n - 1}(3) + many_locals(2))\n")
    return "".join(out)


def vars_c(n):
    out = ["int printf(const char *format, ...);\n\n"]
    for k in range(n):
        prev = f"g{k - 1}" if k else "0"
        out.append(f"""/* unit {k} */
int g{k} = {k % 1000};
long long h{k} = {k} * 3LL;
static int twice{k}(int v) {{
  return v * 2 + {k % 10};
}}
int vars{k}(int n) {{
  int a = n + g{k};
  int b = a * 2 + {prev};
  int c = b - a;
  int d = c % 11 + b;
  return twice{k}(a + b) + c + d + (int)(h{k} % 7);
}}

""")
    out.append("int many_locals(int n) {\n  int l = n;\n  int total = 0;\n")
    for k in range(n):
        out.append(f"  int l{k} = l + g{k};\n  total = total + l{k} % 5;\n")
    out.append("  return total + l;\n}\n\n")
    out.append(f"int main(void) {{\n  printf(\"%d\\n\", vars{n - 1}(3) + many_locals(2));\n  return 0;\n}}\n")
    return "".join(out)


# ---- onefn: one function of many loop units ---------------------------------------------------


def onefn_cv(n):
    out = ["fn big(n: i32): i32\n  var acc = 0\n  var mix = 1\n"]
    for k in range(n):
        out.append(f"""  // unit {k}
  var i{k} = 0
  while i{k} < n do
    acc = acc + i{k} * {k % 97 + 1} - mix % {k % 13 + 2}
    mix = mix + (acc & {k % 31 + 1})
    i{k} = i{k} + 1
  end
""")
    out.append("  return acc + mix\nendfn\n\nprint_i32(big(5))\n")
    return "".join(out)


def onefn_c(n):
    out = ["int printf(const char *format, ...);\n\nint big(int n) {\n  int acc = 0;\n  int mix = 1;\n"]
    for k in range(n):
        out.append(f"""  /* unit {k} */
  int i{k} = 0;
  while (i{k} < n) {{
    acc = acc + i{k} * {k % 97 + 1} - mix % {k % 13 + 2};
    mix = mix + (acc & {k % 31 + 1});
    i{k} = i{k} + 1;
  }}
""")
    out.append("  return acc + mix;\n}\n\nint main(void) {\n  printf(\"%d\\n\", big(5));\n  return 0;\n}\n")
    return "".join(out)


# ---- the table of shapes -----------------------------------------------------------------------

SHAPES = {
    "units": (units_cv, units_c),
    "deep": (deep_cv, deep_c),
    "generic": (generic_cv, generic_c),
    "literals": (literals_cv, literals_c),
    "vars": (vars_cv, vars_c),
    "onefn": (onefn_cv, onefn_c),
}


def lines_per_unit(shape):
    """Corvane lines a unit adds, measured on a small program."""
    make_cv = SHAPES[shape][0]
    return (make_cv(17).count("\n") - make_cv(1).count("\n")) / 16


def units_for_lines(shape, lines):
    return max(1, round(lines / lines_per_unit(shape)))


def generate(shape, units):
    """Returns (Corvane text, C text) of a program of that many units."""
    make_cv, make_c = SHAPES[shape]
    return make_cv(units), make_c(units)


def write_pair(shape, units, folder):
    """Writes both programs into folder; returns (cv path, c path, Corvane lines)."""
    cv_text, c_text = generate(shape, units)
    lines = cv_text.count("\n")
    base = os.path.join(folder, f"{shape}-{lines}")
    with open(base + ".cv", "w") as f:
        f.write(cv_text)
    with open(base + ".c", "w") as f:
        f.write(c_text)
    return base + ".cv", base + ".c", lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("shape", choices=sorted(SHAPES))
    size = ap.add_mutually_exclusive_group(required=True)
    size.add_argument("--lines", type=int, help="about this many Corvane lines")
    size.add_argument("--units", type=int, help="exactly this many units")
    ap.add_argument("-o", "--out", default=".", help="folder to write into (default: here)")
    args = ap.parse_args()
    units = args.units if args.units else units_for_lines(args.shape, args.lines)
    if units < 1:
        sys.exit("gen.py: a program needs at least one unit")
    os.makedirs(args.out, exist_ok=True)
    cv, c, _ = write_pair(args.shape, units, args.out)
    print(cv)
    print(c)


if __name__ == "__main__":
    main()
