#!/usr/bin/env python3
"""Programs that call C code from static libraries: the C code is compiled here,
at test time, with the system's gcc (position-independent as gcc makes it by
default, -fno-pic and -fPIC) and archived with ar rcs; corvc links it into a
64-bit Linux program, which must print what the same program written in C and
linked by gcc prints, and end with the same status. The cases that cannot link
must get corvc's one-line message.

With --other-corvc (the other host's build), every program is built by both
corvc binaries and the two executables must be the same bytes; when that build
is missing, the script says so and exits with 77 (skipped) without running."""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile


class Case:
    def __init__(self, title, files, build, program, twin=None, stdout="", status=0, stderr=None):
        self.title, self.files, self.build, self.program = title, files, build, program
        self.twin, self.stdout, self.status, self.stderr = twin, stdout, status, stderr


# ---- the C libraries -----------------------------------------------------------------

NUMBERS_C = r"""
#include <stdio.h>
#include <string.h>

static const int table[4] = {10, 20, 30, 40};
const char *greeting = "hello from C";
long total;

int add3(int a, int b, int c) { return a + b + c + table[(a + b + c) & 3]; }
long long_mix(long a, unsigned char b, short c, long d, long e, long f, long g, long h) {
    total += a;
    return a * 1000000 + b * 10000 + c * 100 + d + e + f + g + h;
}
double scale(double x, float y) { return x * 2.5 + y; }
const char *get_greeting(void) { return greeting; }
long text_length(const char *s) { return (long)strlen(s); }
long running_total(void) { return total; }
void say(const char *what, long value) { printf("%s: %ld\n", what, value); fflush(0); }
long apply_twice(long (*f)(long), long x) { return f(f(x)); }
int is_even(long v) { return v % 2 == 0; }
"""

NUMBERS_CV = """\
extern "numbers.o" fn add3(a: i32, b: i32, c: i32): i32
extern "numbers.o" fn long_mix(a: i64, b: u8, c: i16, d: i64, e: i64, f: i64, g: i64, h: i64): i64
extern "numbers.o" fn scale(x: f64, y: f32): f64
extern "numbers.o" fn get_greeting(): *u8
extern "numbers.o" fn text_length(s: *u8): i64
extern "numbers.o" fn running_total(): i64
extern "numbers.o" fn say(what: *u8, value: i64)
extern "numbers.o" fn apply_twice(f: fn(i64): i64, x: i64): i64
extern "numbers.o" fn is_even(v: i64): bool

fn triple(x: i64): i64
  return x * 3
endfn

print_i64(add3(1, 2, 3) as i64)
print_i64(long_mix(7, 200 as u8, -3 as i16, 1, 2, 3, 4, 5))
print_i64(long_mix(1, 1 as u8, 1 as i16, 0, 0, 0, 0, 0))
print_i64((scale(4.0, 0.5 as f32) * 100.0) as i64)
say(str_ptr("greeting length"), text_length(get_greeting()))
say(str_ptr("running total"), running_total())
say(str_ptr("twice"), apply_twice(triple, 5))
if is_even(10) && !is_even(7) then
  print_i64(1)
end
"""

NUMBERS_TWIN = r"""
#include <stdio.h>
int add3(int, int, int);
long long_mix(long, unsigned char, short, long, long, long, long, long);
double scale(double, float);
const char *get_greeting(void);
long text_length(const char *);
long running_total(void);
void say(const char *, long);
long apply_twice(long (*)(long), long);
int is_even(long);
static long triple(long x) { return x * 3; }
int main(void) {
    printf("%d\n", add3(1, 2, 3));
    printf("%ld\n", long_mix(7, 200, -3, 1, 2, 3, 4, 5));
    printf("%ld\n", long_mix(1, 1, 1, 0, 0, 0, 0, 0));
    printf("%ld\n", (long)(scale(4.0, 0.5f) * 100.0));
    fflush(stdout);
    say("greeting length", text_length(get_greeting()));
    say("running total", running_total());
    say("twice", apply_twice(triple, 5));
    if (is_even(10) && !is_even(7)) printf("1\n");
    return 0;
}
"""

NUMBERS_OUT = """\
36
8999715
1010100
1050
greeting length: 12
running total: 8
twice: 45
1
"""

# Members with names of 16 characters and more, one calling into another, a
# member that nothing needs (it uses thread-local storage, which would be
# refused), and -fno-pic code with absolute addresses in code and data.
SHAPES_FILES = {
    "src/geometry_helpers_long_name.c": r"""
long scale_by(long v, long k);
static const long sides[] = {3, 4, 5, 6};
long perimeter(long shape, long length) { return scale_by(sides[shape & 3], length); }
long area_of_rectangle(long w, long h) { return w * h; }
""",
    "src/arith.c": r"""
long scale_by(long v, long k) { return v * k; }
""",
    "src/names_with_a_long_file_name.c": r"""
#include <stdio.h>
static const char *names[] = {"triangle", "square", "pentagon", "hexagon"};
const char *shape_name(long shape) { return names[shape & 3]; }
const char *unit(void) { return "cm"; }
void show(long shape, long value) { printf("%s %ld %s\n", shape_name(shape), value, unit()); }
""",
    "src/thread_local_unused_member.c": r"""
__thread long per_thread;
long bump_per_thread(void) { return ++per_thread; }
""",
}

SHAPES_BUILD = [
    "cd src && gcc -O1 -fno-pic -c geometry_helpers_long_name.c arith.c names_with_a_long_file_name.c "
    "thread_local_unused_member.c",
    "mkdir -p src/lib && cd src && ar rcs lib/libshapes.a geometry_helpers_long_name.o arith.o "
    "names_with_a_long_file_name.o thread_local_unused_member.o",
]

SHAPES_CV = """\
extern "lib/libshapes.a" fn perimeter(shape: i64, length: i64): i64
extern "lib/libshapes.a" fn area_of_rectangle(w: i64, h: i64): i64
extern "lib/libshapes.a" fn show(shape: i64, value: i64)

for s = 0, 3 do
  show(s as i64, perimeter(s as i64, 10))
end
show(1, area_of_rectangle(6, 7))
"""

SHAPES_TWIN = r"""
long perimeter(long, long);
long area_of_rectangle(long, long);
void show(long, long);
int main(void) {
    for (long s = 0; s <= 3; s++) show(s, perimeter(s, 10));
    show(1, area_of_rectangle(6, 7));
    return 0;
}
"""

SHAPES_OUT = """\
triangle 30 cm
square 40 cm
pentagon 50 cm
hexagon 60 cm
square 42 cm
"""

# -fPIC and -fcommon: GOT references (to the C library's stdout through its
# import slot, to COMMON and weak symbols through slots of their own), COMMON
# symbols in two members, a weak definition that a member pulled in for
# something else overrides, and a weak symbol that nothing defines. The C side
# prints without flushing: the output appears only when the program's exit
# goes through the C library's exit.
COUNTS_FILES = {
    "counts.c": r"""
#include <stdio.h>
int shared_count;
extern int hook(int) __attribute__((weak));
int bump(int by) { shared_count += by; return shared_count; }
int has_hook(void) { return hook != 0; }
void report(const char *what, long v) { fputs(what, stdout); printf(" = %ld\n", v); }
""",
    "counts_reader.c": r"""
int shared_count;
int read_count(void) { return shared_count; }
__attribute__((weak)) int greeting_number(void) { return 1; }
""",
    "override.c": r"""
int greeting_number(void) { return 42; }
int other_in_override(void) { return 7; }
""",
}

COUNTS_BUILD = [
    "gcc -O2 -fPIC -fcommon -c counts.c counts_reader.c override.c",
    "ar rcs libcounts.a counts.o counts_reader.o override.o",
]

COUNTS_CV = """\
extern "libcounts.a" fn bump(by: i32): i32
extern "libcounts.a" fn read_count(): i32
extern "libcounts.a" fn has_hook(): bool
extern "libcounts.a" fn greeting_number(): i32
extern "libcounts.a" fn other_in_override(): i32
extern "libcounts.a" fn report(what: *u8, v: i64)

bump(5)
bump(2)
report(str_ptr("count"), read_count() as i64)
report(str_ptr("hook"), has_hook() as i64)
report(str_ptr("greeting"), greeting_number() as i64)
report(str_ptr("other"), other_in_override() as i64)

fn main(): i32
  return 3
endfn
"""

COUNTS_TWIN = r"""
int bump(int);
int read_count(void);
int has_hook(void);
int greeting_number(void);
int other_in_override(void);
void report(const char *, long);
int main(void) {
    bump(5);
    bump(2);
    report("count", read_count());
    report("hook", has_hook());
    report("greeting", greeting_number());
    report("other", other_in_override());
    return 3;
}
"""

COUNTS_OUT = """\
count = 7
hook = 0
greeting = 42
other = 7
"""

# The same library without override.o in the link: the weak definition stays.
COUNTS_WEAK_CV = """\
extern "libcounts.a" fn greeting_number(): i32
extern "libcounts.a" fn report(what: *u8, v: i64)

report(str_ptr("greeting"), greeting_number() as i64)
"""

COUNTS_WEAK_TWIN = r"""
int greeting_number(void);
void report(const char *, long);
int main(void) { report("greeting", greeting_number()); return 0; }
"""


def uses(library, symbol, name="f"):
    return f'extern "{library}" fn {name}(): i64\nprint_i64({name}())\n'


REFUSED = [
    Case("a PC32 read of the C library's stdout (gcc's default code) gets the variable message",
         {"out.c": "#include <stdio.h>\nlong f(void) { fputs(\"x\", stdout); return 1; }\n"},
         ["gcc -O2 -c out.c"], ("p.cv", uses("out.o", "f")), status=1,
         stderr="corvc: link error: out.o reads the C library's variable 'stdout' directly, which static linking "
                "doesn't support yet\n"),
    Case("-fno-pic code that reads the C library's stdout gets the variable message too",
         {"out.c": "#include <stdio.h>\nlong f(void) { return stdout != 0; }\n"},
         ["gcc -O2 -fno-pic -c out.c"], ("p.cv", uses("out.o", "f")), status=1,
         stderr="corvc: link error: out.o reads the C library's variable 'stdout' directly, which static linking "
                "doesn't support yet\n"),
    Case("two members that define the same function",
         {"first.c": "long init(void) { return 1; }\nlong f(void) { return 2; }\n",
          "second.c": "long init(void) { return 3; }\nlong g(void) { return 4; }\n"},
         ["gcc -O2 -c first.c second.c", "ar rcs libdup.a first.o second.o"],
         ("p.cv", 'extern "libdup.a" fn f(): i64\nextern "libdup.a" fn g(): i64\nprint_i64(f() + g())\n'), status=1,
         stderr="corvc: link error: 'init' is defined twice: in libdup.a(first.o) and in libdup.a(second.o)\n"),
    Case("C constructors are refused",
         {"ctor.c": "long v;\n__attribute__((constructor)) static void start(void) { v = 1; }\n"
                    "long f(void) { return v; }\n"},
         ["gcc -O2 -c ctor.c"], ("p.cv", uses("ctor.o", "f")), status=1,
         stderr="corvc: link error: ctor.o has C constructors or destructors (.init_array), which static linking "
                "doesn't run yet\n"),
    Case("a member with thread-local variables is refused once it is needed",
         {"tls_member_name_long.c": "__thread long t;\nlong f(void) { return ++t; }\n"},
         ["gcc -O2 -c tls_member_name_long.c", "ar rcs libtls.a tls_member_name_long.o"],
         ("p.cv", uses("libtls.a", "f")), status=1,
         stderr="corvc: link error: libtls.a(tls_member_name_long.o) uses thread-local variables, which static "
                "linking doesn't support yet\n"),
    Case("a C library function's address in data, and as a number",
         {"table.c": "#include <stdlib.h>\nvoid (*quit)(void) = abort;\nlong f(void) { return quit != 0; }\n",
          "number.c": "#include <stdlib.h>\nlong g(void) { return (long)(void *)abort; }\n"},
         ["gcc -O2 -fno-pic -c table.c number.c", "ar rcs libaddr.a table.o number.o"],
         ("p.cv", uses("libaddr.a", "f")), status=1,
         stderr="corvc: link error: libaddr.a(table.o) stores the address of the C library's 'abort' in its data, "
                "which static linking doesn't support yet\n"),
    Case("a C library function's address as a 32-bit number",
         {"number.c": "#include <stdlib.h>\nlong g(void) { return (long)(void *)abort; }\n"},
         ["gcc -O2 -fno-pic -c number.c"], ("p.cv", uses("number.o", "g", "g")), status=1,
         stderr="corvc: link error: number.o uses the address of the C library's 'abort' as a number, which "
                "static linking doesn't support yet\n"),
    Case("a symbol that no library defines is reported at its extern",
         {"one.c": "long f(void) { return 1; }\n"},
         ["gcc -O2 -c one.c"],
         ("p.cv", 'extern "one.o" fn f(): i64\nextern "one.o" fn missing(): i64\nprint_i64(f() + missing())\n'),
         status=1,
         stderr="2:16: error: no library given defines 'missing'\n"
                "     2 | extern \"one.o\" fn missing(): i64\n"
                "       |                ^~\n"),
]

# C functions whose narrow result leaves other bits of rax set (gcc returns a
# truncated long with mov eax, edi): the caller extends it by the extern's
# result type, signed or unsigned.
NARROW_C = r"""
int to_i32(long x) { return (int)x; }
short to_i16(long x) { return (short)x; }
signed char to_i8(long x) { return (signed char)x; }
unsigned to_u32(long x) { return (unsigned)x; }
unsigned short to_u16(long x) { return (unsigned short)x; }
unsigned char to_u8(long x) { return (unsigned char)x; }
"""

NARROW_CV = """\
extern "narrow.o" fn to_i32(x: i64): i32
extern "narrow.o" fn to_i16(x: i64): i16
extern "narrow.o" fn to_i8(x: i64): i8
extern "narrow.o" fn to_u32(x: i64): u32
extern "narrow.o" fn to_u16(x: i64): u16
extern "narrow.o" fn to_u8(x: i64): u8

print_i64(to_i32(0x7300000000 - 5) as i64)
print_i64(to_i16(0x7300000 - 5) as i64)
print_i64(to_i8(0x7300 - 5) as i64)
print_i64(to_u32(0x7300000000 - 5) as i64)
print_i64(to_u16(0x7300000 - 5) as i64)
print_i64(to_u8(0x7300 - 5) as i64)
"""

NARROW_TWIN = r"""
#include <stdio.h>
int to_i32(long);
short to_i16(long);
signed char to_i8(long);
unsigned to_u32(long);
unsigned short to_u16(long);
unsigned char to_u8(long);
int main(void) {
    printf("%ld\n%ld\n%ld\n", (long)to_i32(0x7300000000 - 5), (long)to_i16(0x7300000 - 5), (long)to_i8(0x7300 - 5));
    printf("%ld\n%ld\n%ld\n", (long)to_u32(0x7300000000 - 5), (long)to_u16(0x7300000 - 5), (long)to_u8(0x7300 - 5));
    return 0;
}
"""

NARROW_OUT = "-5\n-5\n-5\n4294967291\n65531\n251\n"

# Calls with one, two and three arguments on the stack (seven integers; eight;
# seven integers and ten doubles) into C code that passes a double to printf,
# whose saving of the xmm registers faults on a stack that is not aligned to 16.
ALIGN_C = r"""
#include <stdio.h>
void mean7(long a, long b, long c, long d, long e, long f, long g) {
    printf("mean7 %.3f\n", (a + b + c + d + e + f + g) / 7.0);
}
void mean8(long a, long b, long c, long d, long e, long f, long g, long h) {
    printf("mean8 %.3f\n", (a + b + c + d + e + f + g + h) / 8.0);
}
void weigh(long a, long b, long c, long d, long e, long f, long g, double x0, double x1, double x2, double x3,
           double x4, double x5, double x6, double x7, double x8, double x9) {
    printf("weigh %ld %.2f\n", a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g,
           x0 + 2 * x1 + 3 * x2 + 4 * x3 + 5 * x4 + 6 * x5 + 7 * x6 + 8 * x7 + 9 * x8 + 10 * x9);
}
"""

ALIGN_CV = """\
extern "align.o" fn mean7(a: i64, b: i64, c: i64, d: i64, e: i64, f: i64, g: i64)
extern "align.o" fn mean8(a: i64, b: i64, c: i64, d: i64, e: i64, f: i64, g: i64, h: i64)
extern "align.o" fn weigh(a: i64, b: i64, c: i64, d: i64, e: i64, f: i64, g: i64, x0: f64, x1: f64, x2: f64,
  x3: f64, x4: f64, x5: f64, x6: f64, x7: f64, x8: f64, x9: f64)

mean7(1, 2, 3, 4, 5, 6, 100)
mean8(1, 2, 3, 4, 5, 6, 7, 100)
weigh(1, 10, 100, 1000, 10000, 100000, 1000000, 0.5, 0.25, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0)
"""

ALIGN_TWIN = r"""
void mean7(long, long, long, long, long, long, long);
void mean8(long, long, long, long, long, long, long, long);
void weigh(long, long, long, long, long, long, long, double, double, double, double, double, double, double,
           double, double, double);
int main(void) {
    mean7(1, 2, 3, 4, 5, 6, 100);
    mean8(1, 2, 3, 4, 5, 6, 7, 100);
    weigh(1, 10, 100, 1000, 10000, 100000, 1000000, 0.5, 0.25, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0);
    return 0;
}
"""

ALIGN_OUT = "mean7 17.286\nmean8 16.000\nweigh 7654321 2304.00\n"

# An archive whose first member has an odd size (an object with one byte more
# at its end), so that ar pads it and the next member's header starts one byte
# later; the program needs both members.
ODD_FILES = {
    "odd_first.c": "long first_value(void) { return 11; }\n",
    "second.c": "long second_value(void) { return 31; }\n",
}

ODD_BUILD = [
    "gcc -O2 -c odd_first.c second.c",
    "printf x >> odd_first.o",
    "test $(($(stat -c %s odd_first.o) % 2)) = 1",
    "ar rcs libodd.a odd_first.o second.o",
]

ODD_CV = """\
extern "libodd.a" fn first_value(): i64
extern "libodd.a" fn second_value(): i64

print_i64(first_value() * 100 + second_value())
"""

ODD_TWIN = r"""
#include <stdio.h>
long first_value(void);
long second_value(void);
int main(void) { printf("%ld\n", first_value() * 100 + second_value()); return 0; }
"""

# A function whose name is longer than 4,096 bytes.
LONG_NAME = "named_at_length_" + "n" * 5000
LONG_TWIN = f"#include <stdio.h>\nlong {LONG_NAME}(long);\nint main(void) {{ printf(\"%ld\\n\", {LONG_NAME}(14)); }}\n"

CALLS = [
    Case("narrow integer results of C functions are extended by the extern's result type",
         {"narrow.c": NARROW_C}, ["gcc -O2 -c narrow.c"], ("narrow.cv", NARROW_CV),
         twin=(NARROW_TWIN, ["narrow.o"]), stdout=NARROW_OUT),
    Case("calls with an odd and an even number of stack arguments keep the stack aligned for printf's doubles",
         {"align.c": ALIGN_C}, ["gcc -O2 -c align.c"], ("align.cv", ALIGN_CV),
         twin=(ALIGN_TWIN, ["align.o"]), stdout=ALIGN_OUT),
    Case("an archive member of odd size is followed by the next member",
         ODD_FILES, ODD_BUILD, ("odd.cv", ODD_CV), twin=(ODD_TWIN, ["libodd.a"]), stdout="1131\n"),
    Case("a symbol name of over 4,096 bytes links",
         {"long.c": f"long {LONG_NAME}(long v) {{ return v * 3; }}\n"}, ["gcc -O2 -c long.c"],
         ("long.cv", f'extern "long.o" fn {LONG_NAME}(v: i64): i64\nprint_i64({LONG_NAME}(14))\n'),
         twin=(LONG_TWIN, ["long.o"]), stdout="42\n"),
]

CASES = [
    Case("a position-independent object (gcc's default) with numbers, floats, texts, a callback and the C "
         "library's printf", {"numbers.c": NUMBERS_C}, ["gcc -O2 -c numbers.c"], ("numbers.cv", NUMBERS_CV),
         twin=(NUMBERS_TWIN, ["numbers.o"]), stdout=NUMBERS_OUT),
    Case("the same object compiled with -fno-pic",
         {"numbers.c": NUMBERS_C}, ["gcc -O2 -fno-pic -c numbers.c"], ("numbers.cv", NUMBERS_CV),
         twin=(NUMBERS_TWIN, ["numbers.o"]), stdout=NUMBERS_OUT),
    Case("a -fno-pic archive with long member names beside the source file, linked by need",
         SHAPES_FILES, SHAPES_BUILD, ("src/main.cv", SHAPES_CV), twin=(SHAPES_TWIN, ["src/lib/libshapes.a"]),
         stdout=SHAPES_OUT),
    Case("a -fPIC -fcommon archive: GOT slots, COMMON and weak symbols, output flushed by the C library's exit",
         COUNTS_FILES, COUNTS_BUILD, ("counts.cv", COUNTS_CV), twin=(COUNTS_TWIN, ["libcounts.a"]),
         stdout=COUNTS_OUT, status=3),
    Case("a weak definition stays when no member overrides it",
         COUNTS_FILES, COUNTS_BUILD, ("weak.cv", COUNTS_WEAK_CV), twin=(COUNTS_WEAK_TWIN, ["libcounts.a"]),
         stdout="greeting = 1\n"),
] + REFUSED + CALLS


def run(argv, cwd, stdin=subprocess.DEVNULL, shell=False):
    return subprocess.run(argv, cwd=cwd, stdin=stdin, capture_output=True, timeout=300, shell=shell)


def corvc_command(corvc, emulator, args):
    return (emulator + [corvc] if emulator else [corvc]) + args


def run_case(case, corvc, emulator, other):
    problems = []
    with tempfile.TemporaryDirectory(prefix="corvc-staticlib-") as folder:
        for name, text in case.files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        source, text = case.program
        with open(os.path.join(folder, source), "w") as f:
            f.write(text)
        for command in case.build:
            proc = run(command, folder, shell=True)
            if proc.returncode:
                return [f"'{command}' failed: {proc.stderr.decode(errors='replace')}"]

        proc = run(corvc_command(corvc, emulator, [source, "--target=linux64", "-o", "prog"]), folder)
        err = proc.stderr.decode(errors="replace")
        if case.stderr is not None:
            if proc.returncode != case.status or err != case.stderr:
                problems.append(f"corvc: status {proc.returncode}, expected {case.status}\n--- expected\n"
                                f"{case.stderr}--- got\n{err}---")
            return problems
        if proc.returncode:
            return [f"corvc failed with status {proc.returncode}:\n{err}"]

        twin_source, libraries = case.twin
        with open(os.path.join(folder, "twin.c"), "w") as f:
            f.write(twin_source)
        proc = run(["gcc", "-O1", "-no-pie", "-o", "twin", "twin.c"] + libraries, folder)
        if proc.returncode:
            return [f"gcc could not build the twin: {proc.stderr.decode(errors='replace')}"]
        outcomes = {}
        for program in ("prog", "twin"):
            # Through a pipe, so the C library buffers its output fully.
            proc = run(["./" + program], folder)
            outcomes[program] = (proc.stdout.decode(errors="replace"), proc.returncode)
        if outcomes["prog"] != outcomes["twin"]:
            problems.append(f"the program and its twin linked by gcc differ:\n--- corvc's\n{outcomes['prog'][0]}"
                            f"(status {outcomes['prog'][1]})\n--- gcc's\n{outcomes['twin'][0]}"
                            f"(status {outcomes['twin'][1]})")
        if outcomes["prog"] != (case.stdout, case.status):
            problems.append(f"expected status {case.status} and output\n{case.stdout}--- got status "
                            f"{outcomes['prog'][1]} and\n{outcomes['prog'][0]}---")

        if other:
            other_corvc, other_emulator = other
            proc = run(corvc_command(other_corvc, other_emulator, [source, "--target=linux64", "-o", "prog.other"]),
                       folder)
            if proc.returncode:
                problems.append(f"{other_corvc} failed: {proc.stderr.decode(errors='replace')}")
            else:
                with open(os.path.join(folder, "prog"), "rb") as a, open(os.path.join(folder, "prog.other"), "rb") as b:
                    if a.read() != b.read():
                        problems.append(f"{corvc} and {other_corvc} wrote different executables")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--other-corvc", default="")
    parser.add_argument("--other-emulator", default="")
    args = parser.parse_args()
    other = None
    if args.other_corvc and os.path.isfile(args.other_corvc):
        other = (os.path.abspath(args.other_corvc), shlex.split(args.other_emulator))
    elif args.other_corvc:
        print(f"skipped: there is no {args.other_corvc} to compare with (scripts/build builds both hosts)")
        return 77
    failed = 0
    for case in CASES:
        problems = run_case(case, os.path.abspath(args.corvc), shlex.split(args.emulator), other)
        if problems:
            failed += 1
            print(f"FAIL {case.title}")
            for p in problems:
                print("    " + p.replace("\n", "\n    "))
    compared = " (both hosts' executables compared)" if other else ""
    print(f"{len(CASES) - failed} passed, {failed} failed{compared}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
