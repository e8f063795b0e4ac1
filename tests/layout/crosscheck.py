#!/usr/bin/env python3
"""Compares corvc's type layout with C compilers' for the structs of a fixture.

The fixture's declarations (see fixture.h) are written out as C, compiled
(object files only: the 32-bit and ARM64 programs need not run here) by each
compiler whose rules a corvc target shares, and the sizes, alignments and
offsets are read back from a static array in the object's .data section.
layout_table prints corvc's answers for the same declarations.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

# corvc target -> the C compiler (and flags) laying out the same way.
COMPILERS = {
    "linux64": ["gcc", "-m64"],
    "windows64": ["gcc", "-m64"],
    "linux32": ["gcc", "-m32"],
    "windows32": ["gcc", "-m32", "-malign-double"],
    "arm64": ["aarch64-linux-gnu-gcc"],
}

PRELUDE = """\
typedef signed char i8; typedef unsigned char u8; typedef _Bool bool;
typedef short i16; typedef unsigned short u16; typedef int i32; typedef unsigned u32;
typedef long long i64; typedef unsigned long long u64; typedef float f32; typedef double f64;
typedef __SIZE_TYPE__ usize; typedef __PTRDIFF_TYPE__ isize;
typedef struct { u8 *ptr; usize len; } str;
"""


class Reader:
    """The fixture's type and declaration syntax."""

    def __init__(self, text):
        self.text, self.pos = text, 0

    def blanks(self):
        while self.pos < len(self.text) and self.text[self.pos] in " \t":
            self.pos += 1

    def take(self, s):
        self.blanks()
        if self.text.startswith(s, self.pos):
            self.pos += len(s)
            return True
        return False

    def word(self):
        self.blanks()
        m = re.compile(r"[A-Za-z0-9_.]*").match(self.text, self.pos)
        self.pos = m.end()
        return m.group()

    def type(self):
        """('named', name) | ('pointer', t) | ('slice', t) | ('array', n, t) | ('fn',)"""
        if self.take("*"):
            return ("pointer", self.type())
        if self.take("["):
            if self.take("]"):
                return ("slice", self.type())
            n = int(self.word())
            assert self.take("]"), self.text
            return ("array", n, self.type())
        name = self.word()
        assert name, self.text
        if name in ("fn", "closure") and self.take("("):
            if not self.take(")"):
                self.type()
                while self.take(","):
                    self.type()
                assert self.take(")"), self.text
            if self.take(":"):
                self.type()
            return ("fn",)
        return ("named", name)


def read_fixture(path):
    """[(kind, name, packed, [(field, type)])] in file order; kind is struct, union or enum."""
    decls = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            r = Reader(line)
            kind = r.word()
            packed = kind == "packed"
            if packed:
                kind = r.word()
            name = r.word()
            fields = []
            if kind != "enum":
                assert r.take("{"), line
                if not r.take("}"):
                    while True:
                        field = r.word()
                        assert r.take(":"), line
                        fields.append((field, r.type()))
                        if not r.take(","):
                            break
                    assert r.take("}"), line
                kind = "union" if kind == "union" else "struct"
            decls.append((kind, name, packed, fields))
    return decls


def c_source(decls):
    out, typedefs, counter = [PRELUDE], [], [0]

    def c_type(t):
        """A C type name for t, with typedefs for the compound ones."""
        if t[0] == "named":
            return t[1]
        counter[0] += 1
        name = f"cv_t{counter[0]}"
        if t[0] == "pointer":
            typedefs.append(f"typedef {c_type(t[1])} *{name};")
        elif t[0] == "slice":
            typedefs.append(f"typedef struct {{ {c_type(t[1])} *ptr; usize len; }} {name};")
        elif t[0] == "array":
            typedefs.append(f"typedef {c_type(t[2])} {name}[{t[1]}];")
        else:
            typedefs.append(f"typedef void (*{name})(void);")
        return name

    for kind, name, _, _ in decls:
        if kind != "enum":
            out.append(f"typedef {kind} {name} {name};")
    answers = []
    for kind, name, packed, fields in decls:
        if kind == "enum":
            out.append(f"typedef enum {name} {{ {name}_First }} {name};")
            continue
        typedefs.clear()
        members = [f"{c_type(t)} {field};" for field, t in fields]
        out.extend(typedefs)
        attribute = " __attribute__((packed))" if packed else ""
        out.append(f"{kind}{attribute} {name} {{ {' '.join(members)} }};")
        answers.append(f"sizeof({name})")
        answers.append(f"_Alignof({name})")
        answers.extend(f"__builtin_offsetof({name}, {field})" for field, _ in fields)
    out.append("long long cv_answers[] = {\n    " + ",\n    ".join(answers) + "\n};")
    return "\n".join(out) + "\n", len(answers)


def data_section(obj):
    """The bytes of an object file's .data section, from readelf's hex dump."""
    dump = subprocess.run(["readelf", "-x", ".data", obj], check=True, capture_output=True, text=True,
                          timeout=300).stdout
    data = bytearray()
    for line in dump.splitlines():
        m = re.match(r"\s+0x([0-9a-f]+) ((?:[0-9a-f]{2,8} ){1,4})", line)
        if not m:
            continue
        assert int(m.group(1), 16) == len(data), dump
        data += bytes.fromhex(m.group(2).replace(" ", ""))
    return bytes(data)


def c_answers(compiler, source, count, folder):
    path = os.path.join(folder, "structs.c")
    with open(path, "w") as f:
        f.write(source)
    obj = os.path.join(folder, "structs.o")
    subprocess.run(compiler + ["-std=c11", "-Wall", "-Werror", "-c", path, "-o", obj], check=True, timeout=300)
    data = data_section(obj)
    # Whole 16-byte lines of the dump may end past the array; its own bytes come first.
    assert len(data) >= 8 * count, f"{compiler}: .data holds {len(data)} bytes, want {8 * count}"
    return [int.from_bytes(data[8 * i:8 * i + 8], "little", signed=True) for i in range(count)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", required=True, help="the layout_table program")
    parser.add_argument("--emulator", default="", help="runs layout_table when it is built for another machine")
    parser.add_argument("fixture")
    args = parser.parse_args()

    decls = read_fixture(args.fixture)
    source, count = c_source(decls)
    command = shlex.split(args.emulator) + [args.table, args.fixture]
    table = subprocess.run(command, check=True, capture_output=True, text=True, timeout=300).stdout
    corvc = {}
    for line in table.splitlines():
        target, name, *numbers = line.split()
        corvc.setdefault(target, []).extend(int(n) for n in numbers)

    structs = [(name, fields) for kind, name, _, fields in decls if kind != "enum"]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for target, compiler in COMPILERS.items():
            want = c_answers(compiler, source, count, folder)
            got = corvc.get(target, [])
            if len(got) != count:
                print(f"{target}: layout_table gave {len(got)} numbers, want {count}")
                failures += 1
                continue
            i = 0
            for name, fields in structs:
                labels = ["size", "align"] + [f"offset of {field}" for field, _ in fields]
                for label in labels:
                    if got[i] != want[i]:
                        print(f"{target} ({' '.join(compiler)}): {name}: {label} is {got[i]}, C says {want[i]}")
                        failures += 1
                    i += 1
            print(f"{target}: {len(structs)} structs, {count} numbers compared with {' '.join(compiler)}")
    if failures:
        sys.exit(f"{failures} differences")


if __name__ == "__main__":
    main()
