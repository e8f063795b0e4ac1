#!/usr/bin/env python3
"""The ARM64 optimised tier's driver, seen from outside: which functions a
--release build for linux-arm64 (or android) offers to the tier under the
CORVC_* switches, what CORVC_OPT_LIST, CORVC_OPT_DUMP and CORVC_OPT_WHY print,
which C calls make it refuse a function (so that the tree tier compiles it, or
reports its own error), and that every program so built still runs as it
should under qemu-aarch64.

    a64_opt_driver.py --corvc BUILD/corvc [--emulator "qemu-i386 ..."]

Exits with 77 (a skip) when qemu-aarch64 or the ARM64 C library is missing.
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
RUNNER = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]

SMALL = """fn twice(x: i64): i64
  var y = x * 2
  return y
endfn
fn third(x: i64): i64
  return x + 3
endfn
fn fourth(x: i64): i64
  return twice(x) + third(x)
endfn
fn main(): i64
  print_i64(fourth(5))
  return twice(4)
endfn
"""

# The own functions of SMALL, in program order (the program's runtime
# functions come before them).
SMALL_OWN = ["twice", "third", "fourth", "main"]


def c_text(name, text):
    """Statements that make the NUL-terminated text in the byte array name."""
    data = text.encode() + b"\0"
    return "  var %s: [%d]u8\n" % (name, len(data)) + "".join(
        "  %s[%d] = %d\n" % (name, i, b) for i, b in enumerate(data))


def c_call_program(args, fn_name):
    """A function calling printf with a format and len(args) - 1 numbers."""
    count = len(args)
    params = ", ".join("a%d: i64" % i for i in range(1, count))
    values = ", ".join(str(v) for v in args[1:])
    return ('extern "libc.so.6" fn printf(f: *u8, %s): i32\n'
            'extern "libc.so.6" fn fflush(f: *u8): i32\n'
            'fn %s()\n%s'
            '  printf(&f[0], %s)\n'
            '  fflush(0 as *u8)\n'
            'endfn\n'
            '%s()\n') % (params, fn_name, c_text("f", " ".join("%ld" for _ in range(1, count)) + "\n"),
                         values, fn_name)


class Checker:
    def __init__(self, args):
        self.corvc = os.path.abspath(args.corvc)
        self.emulator = shlex.split(args.emulator)
        self.folder = tempfile.mkdtemp(prefix="corvc-a64opt-")
        self.failures = []
        self.checks = 0

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def env(self, switches):
        # The caller's environment minus its own CORVC_ switches: the sanitizer
        # build needs its ASAN_OPTIONS (without them its leak check hangs
        # under qemu at exit).
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVC_")}
        env["HOME"] = self.folder
        env.update(switches)
        return env

    def build(self, source, env, extra=(), name="prog"):
        """(status, stderr lines without the 'wrote' line, program path)."""
        path = os.path.join(self.folder, name + ".cv")
        with open(path, "w") as f:
            f.write(source)
        out = os.path.join(self.folder, name)
        if os.path.exists(out):
            os.remove(out)
        argv = [path, "--target=linux-arm64", "--release", "-o", out] + list(extra)
        argv = (self.emulator + ["-0", "corvc", self.corvc] if self.emulator else [self.corvc]) + argv
        done = subprocess.run(argv, capture_output=True, env=self.env(env), cwd=self.folder, timeout=300)
        lines = [line for line in done.stderr.decode("utf-8", "backslashreplace").splitlines()
                 if not line.startswith("corvc: wrote ")]
        return done.returncode, lines, out

    def run(self, program):
        done = subprocess.run(RUNNER + [program], capture_output=True, timeout=60, cwd=self.folder)
        return done.returncode, done.stdout.decode("utf-8", "backslashreplace")

    def expect(self, what, got, want):
        self.checks += 1
        if got != want:
            self.failures.append("%s:\n  expected %r\n  got      %r" % (what, want, got))

    def expect_true(self, what, condition, detail=""):
        self.checks += 1
        if not condition:
            self.failures.append("%s %s" % (what, detail))


def listed(lines):
    return [line for line in lines if line.startswith("opt #")]


def check_switches(c):
    # Without CORVC_OPT_MAX the attempt counter never moves: every line says -1.
    status, lines, prog = c.build(SMALL, {"CORVC_OPT_LIST": "1"})
    own = [line for line in listed(lines) if line.split()[-1] in SMALL_OWN]
    c.expect("CORVC_OPT_LIST alone", own, ["opt #-1 %s" % n for n in SMALL_OWN])
    c.expect_true("CORVC_OPT_LIST alone numbers every attempt -1", all(l.startswith("opt #-1 ") for l in listed(lines)),
                  repr(listed(lines)[:5]))
    c.expect("the program built with the tier", (status, c.run(prog)), (0, (8, "18\n")))

    # CORVC_OPT_ONLY offers one function (and the top-level code still).
    status, lines, prog = c.build(SMALL, {"CORVC_OPT_LIST": "1", "CORVC_OPT_ONLY": "third",
                                          "CORVC_OPT_DUMP": "(top)"})
    c.expect("CORVC_OPT_ONLY", listed(lines), ["opt #-1 third"])
    c.expect_true("CORVC_OPT_ONLY keeps the top-level code offered", "==== lowered" in "\n".join(lines),
                  repr(lines[:5]))
    c.expect("the program built with CORVC_OPT_ONLY", c.run(prog), (8, "18\n"))

    # CORVC_OPT_MAX=0: no function, but the top-level code is optimised.
    status, lines, prog = c.build(SMALL, {"CORVC_OPT_LIST": "1", "CORVC_OPT_MAX": "0",
                                          "CORVC_OPT_DUMP": "(top)"})
    c.expect("CORVC_OPT_MAX=0 lists nothing", listed(lines), [])
    titles = [line for line in lines if line.startswith("==== ")]
    c.expect_true("CORVC_OPT_MAX=0 still optimises the top-level code",
                  len(titles) == 2 and "lowered" in titles[0] and "optimized" in titles[1], repr(titles))
    c.expect("the program built with CORVC_OPT_MAX=0", c.run(prog), (8, "18\n"))

    # CORVC_OPT_MAX=3: the first three attempts, numbered from 0.
    status, lines, prog = c.build(SMALL, {"CORVC_OPT_LIST": "1", "CORVC_OPT_MAX": "3"})
    c.expect("CORVC_OPT_MAX=3 numbers", [l.split()[1] for l in listed(lines)], ["#0", "#1", "#2"])
    c.expect("the program built with CORVC_OPT_MAX=3", c.run(prog), (8, "18\n"))
    # A count beyond 32 bits is read as the largest one on every host.
    status, lines, prog = c.build(SMALL, {"CORVC_OPT_LIST": "1", "CORVC_OPT_MAX": "4294967295"})
    c.expect("CORVC_OPT_MAX=4294967295 offers every function",
             [l.split()[-1] for l in listed(lines) if l.split()[-1] in SMALL_OWN], SMALL_OWN)
    # With CORVC_OPT_ONLY as well, the counter moves only for the one offered.
    status, lines, prog = c.build(SMALL, {"CORVC_OPT_LIST": "1", "CORVC_OPT_MAX": "3", "CORVC_OPT_ONLY": "fourth"})
    c.expect("CORVC_OPT_MAX=3 with CORVC_OPT_ONLY", listed(lines), ["opt #0 fourth"])

    # CORVC_NO_OPT offers nothing; CORVC_NO_OPT_TOP keeps only the top-level code back.
    status, lines, prog = c.build(SMALL, {"CORVC_OPT_LIST": "1", "CORVC_NO_OPT": "1", "CORVC_OPT_DUMP": "(top)"})
    c.expect("CORVC_NO_OPT", lines, [])
    c.expect("the program built with CORVC_NO_OPT", c.run(prog), (8, "18\n"))
    status, lines, prog = c.build(SMALL, {"CORVC_NO_OPT_TOP": "1", "CORVC_OPT_DUMP": "(top)"})
    c.expect("CORVC_NO_OPT_TOP", lines, [])
    status, lines, prog = c.build(SMALL, {"CORVC_NO_OPT_TOP": "1", "CORVC_OPT_DUMP": "twice"})
    c.expect_true("CORVC_NO_OPT_TOP still offers functions", sum(l.startswith("==== ") for l in lines) == 2,
                  repr(lines[:4]))
    c.expect("the program built with CORVC_NO_OPT_TOP", c.run(prog), (8, "18\n"))


REFUSED = """fn jumpy(n: i64): i64
  print_str("a text the lowering places in the data before it meets the goto")
  var i = n
  ::again::
  i = i - 1
  if i > 0 then
    goto again
  end
  return i
endfn
print_i64(jumpy(4))
"""


def check_refusal_leaves_nothing(c):
    """A function refused after its lowering began leaves no code and no data:
    the file is the one the tree tier alone writes."""
    status, lines, refused = c.build(REFUSED, {"CORVC_OPT_WHY": "1", "CORVC_OPT_ONLY": "jumpy",
                                               "CORVC_NO_OPT_TOP": "1"}, name="refused")
    c.expect("the refusal", [l for l in lines if l.startswith("opt: jumpy")], ["opt: jumpy: a statement of kind 13"])
    c.expect("the refused function runs", c.run(refused), (0, "a text the lowering places in the data before it "
                                                              "meets the goto\n0\n"))
    with open(refused, "rb") as f:
        offered = f.read()
    # The same source and output names: the file holds both.
    c.build(REFUSED, {"CORVC_NO_OPT": "1"}, name="refused")
    with open(refused, "rb") as f:
        c.expect_true("a refused function leaves the file as the tree tier writes it", offered == f.read())


def check_project_counter(c):
    """CORVC_OPT_MAX counts across the builds of one process."""
    project = os.path.join(c.folder, "proj")
    os.makedirs(project, exist_ok=True)
    with open(os.path.join(project, "project.corv"), "w") as f:
        f.write("name = p\nmain = main.cv\ntargets = linux-arm64 linux-arm64\nrelease = yes\n")
    with open(os.path.join(project, "main.cv"), "w") as f:
        f.write(SMALL)
    argv = (c.emulator + ["-0", "corvc", c.corvc] if c.emulator else [c.corvc]) + ["build", project]
    env = c.env({"CORVC_OPT_LIST": "1", "CORVC_OPT_MAX": "3", "CORVC_OPT_ONLY": "twice"})
    done = subprocess.run(argv, capture_output=True, env=env, cwd=c.folder, timeout=300)
    lines = listed(done.stderr.decode("utf-8", "backslashreplace").splitlines())
    # One attempt per build: the second build's attempt is number 1.
    c.expect("CORVC_OPT_MAX across two builds", (done.returncode, lines), (0, ["opt #0 twice", "opt #1 twice"]))


def check_c_calls(c):
    # 60 arguments: the function is optimised; 61: the lowering refuses it
    # and the tree tier makes the call.
    for count, refused in ((60, False), (61, True)):
        values = [0] + [i * 7 - 100 for i in range(1, count)]
        status, lines, prog = c.build(c_call_program(values, "wide"), {"CORVC_OPT_WHY": "1"})
        why = [l for l in lines if l.startswith("opt: wide: ")]
        c.expect_true("a C call of %d arguments %s" % (count, "refused" if refused else "optimised"),
                      bool(why) == refused, repr(why))
        c.expect("the C call of %d arguments" % count, (status, c.run(prog)),
                 (0, (0, " ".join(str(v) for v in values[1:]) + "\n")))

    # A static library: refused by the rule for C calls, then the tree tier's
    # own error.
    source = ('extern "libmix.a" fn mix(a: i64): i64\n'
              'fn use_mix(a: i64): i64\n'
              '  return mix(a) + 1\n'
              'endfn\n'
              'print_i64(use_mix(2))\n')
    status, lines, prog = c.build(source, {"CORVC_OPT_WHY": "1"})
    c.expect("a static library's extern", [l for l in lines if l.startswith("opt: use_mix")], ["opt: use_mix: a C call the ARM64 backend reports on"])
    c.expect_true("then the tree tier's error", status == 1 and any("linking a static library (libmix.a)" in l
                                                                   for l in lines), repr((status, lines)))

    # Android: a versioned library is refused by the rule, and the tree tier
    # reports it.
    source = ('extern "libc.so.6" fn puts(s: *u8): i32\n'
              'fn say()\n' + c_text("s", "hi") +
              '  puts(&s[0])\n'
              'endfn\n'
              'say()\n')
    path = os.path.join(c.folder, "droid.cv")
    with open(path, "w") as f:
        f.write(source)
    argv = (c.emulator + ["-0", "corvc", c.corvc] if c.emulator else [c.corvc]) + [
        path, "--target=android", "--release", "-o", os.path.join(c.folder, "droid.so")]
    done = subprocess.run(argv, capture_output=True, cwd=c.folder, timeout=300,
                          env=c.env({"CORVC_OPT_WHY": "1"}))
    lines = done.stderr.decode("utf-8", "backslashreplace").splitlines()
    c.expect("Android and libc.so.6", [l for l in lines if l.startswith("opt: say")],
             ["opt: say: a C call the ARM64 backend reports on"])
    c.expect_true("then the tree tier's Android error",
                  done.returncode == 1 and any("'libc.so.6' is not an Android library" in l for l in lines),
                  repr((done.returncode, lines)))


def check_far_branch(c):
    """A conditional branch over more than 1 MiB of code, taken and not taken."""
    body = "".join("    s = s * 3 + t%d\n    t%d = s - %d\n" % (k % 8, (k + 1) % 8, k) for k in range(80000))
    temps = "".join("  var t%d = n + %d\n" % (k, k) for k in range(8))
    source = ("fn far(n: i64): i64\n  var s = n\n" + temps + "  if n > 10 then\n" + body + "  end\n"
              "  return s % 1000\nendfn\n"
              "print_i64(far(3))\nprint_i64(far(11))\n")
    status, lines, prog = c.build(source, {"CORVC_OPT_WHY": "1", "CORVC_OPT_ONLY": "far"})
    c.expect("the far function is optimised", (status, lines), (0, []))
    # The code of far must itself span more than 1 MiB for the branch to be far.
    c.expect_true("the far function's code spans more than 1 MiB", os.path.getsize(prog) > (1 << 20) + 65536,
                  str(os.path.getsize(prog)))
    _, plain_lines, plain = c.build(source, {"CORVC_NO_OPT": "1"}, name="plain")
    c.expect("a far branch runs as the tree tier's code does", c.run(prog), c.run(plain))


# Linux system calls made from optimised code: every arity from none to six,
# arguments reaching x0..x5 from registers that form cycles or from slots,
# and values that live across the calls. The results are the kernel's (under
# qemu-aarch64): 9999 is no system call.
SYSCALLS = """// Linux system calls on ARM64 made from optimised code: every arity, the
// arguments reaching x0..x5 from registers that form cycles, and values that
// live across the calls.
fn say(n: i64, p: *u8, fd: i64): i64
  return syscall3(64, fd, p as i64, n)
endfn

fn text(at: *u8, s: str): i64
  var k: i64 = 0
  while k < str_len(s) as i64 do
    poke8(at as u64 + k as u64, peek8(str_ptr(s) as u64 + k as u64))
    k = k + 1
  end
  poke8(at as u64 + k as u64, 0)
  return k
endfn

// No call but the system calls: what lives across one must keep its value.
fn mix(p: *u8, n: i64, m: i64): i64
  var a = n * 3 + m
  var b = n + 7 - m
  var r = syscall3(64, 1, p as i64, n)
  var c = a * b
  r = r * 100 + syscall6(9999, a, b, c, n, m, r)
  var d = r - syscall1(9999, c)
  return d * 1000 + a + b + c + n + m + r
endfn

fn main(): i32
  var a = arg_count() as i64 + 10
  var b = a * 2
  var c = a * 3
  var buf: [64]u8
  var pid = syscall0(172)
  var tid = syscall0(178)
  print_bool(pid > 0 && pid == tid)
  var n = text(&buf[0], "written by write\\n")
  print_i64(say(n, &buf[0], 1))
  // mmap with six arguments, a page written and given back
  var page = syscall6(222, 0, 8192, 3, 0x22, -1, 0)
  print_bool(page > 0)
  poke64(page as u64 + 4096, 0x1234)
  print_i64(peek64(page as u64 + 4096) as i64)
  // a file made with openat (four arguments), read back at an offset with
  // pread64 (four), linked with linkat (five) and removed with unlinkat
  var name: [16]u8
  var other: [16]u8
  text(&name[0], "sys.txt")
  text(&other[0], "sys2.txt")
  var fd = syscall4(56, -100, &name[0] as i64, 0x242, 420)
  print_i64(syscall3(64, fd, &buf[0] as i64, n))
  print_i64(syscall4(67, fd, &buf[32] as i64, 6, 8))
  buf[38] = 10
  say(7, &buf[32], 1)
  print_i64(syscall1(57, fd))
  print_i64(syscall5(37, -100, &name[0] as i64, -100, &other[0] as i64, 0))
  print_i64(syscall3(35, -100, &other[0] as i64, 0))
  print_i64(syscall3(35, -100, &name[0] as i64, 0))
  print_i64(syscall3(35, -100, &name[0] as i64, 0))
  print_i64(syscall2(215, page, 8192))
  print_i64(syscall6(9999, a, b, c, a, b, c))
  print_i64(a + b + c + n)
  text(&buf[0], "ok\\n")
  print_i64(mix(&buf[0], 3, arg_count() as i64))
  return 0
endfn
"""

SYSCALLS_OUT = ("true\nwritten by write\n17\ntrue\n4660\n17\n6\nby wri\n0\n0\n0\n0\n-2\n0\n-38\n83\nok\n300375\n")


def check_syscalls(c):
    """syscall0 .. syscall6 are taken by the tier and do what the tree
    tier's code does."""
    status, lines, prog = c.build(SYSCALLS, {"CORVC_OPT_WHY": "1"}, name="sys")
    c.expect("the system calls are optimised", (status, lines), (0, []))
    c.expect("the optimised system calls", c.run(prog), (0, SYSCALLS_OUT))
    status, lines, plain = c.build(SYSCALLS, {"CORVC_NO_OPT": "1"}, name="sys_plain")
    c.expect("the tree tier's system calls", c.run(plain), (0, SYSCALLS_OUT))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--only", default="")
    parser.add_argument("--without", default="", help="leave out the checks whose names contain this")
    args = parser.parse_args()
    if not shutil.which("qemu-aarch64") or not os.path.isdir("/usr/aarch64-linux-gnu"):
        print("skipped: qemu-aarch64 or /usr/aarch64-linux-gnu is missing")
        return SKIPPED
    c = Checker(args)
    try:
        for check in (check_switches, check_refusal_leaves_nothing, check_project_counter, check_c_calls,
                      check_far_branch, check_syscalls):
            if args.without and args.without in check.__name__:
                print("left out: %s (--without %s)" % (check.__name__, args.without))
            elif not args.only or args.only in check.__name__:
                check(c)
    finally:
        c.close()
    for failure in c.failures:
        print("FAIL " + failure)
    print("a64_opt_driver: %d checks, %d failed" % (c.checks, len(c.failures)))
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
