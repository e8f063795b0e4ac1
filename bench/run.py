#!/usr/bin/env python3
"""The benchmark of what corvc writes: generated code, full builds and executable sizes.

Kernels (bench/kernels/NAME.cv and their C twins NAME.c, which do the same work
and print the same) are built by corvc (checked, --release-checked, --release) for
linux64 and linux32, and by gcc -O0, gcc -O2 and tcc (linux64) and gcc -m32 -O2
(linux32); where aarch64-linux-gnu-gcc and qemu-aarch64 exist, also by corvc
(checked and --release) and aarch64-linux-gnu-gcc -O2 for linux-arm64, all three
run under qemu-aarch64, so that only their ratios mean anything. Every build of
a kernel must print the same as the others (compared before anything is timed).
Then, in one run and interleaved repetition by repetition, every build runs; the
tables give median times and their ratios to gcc -O2 and to tcc, instruction
counts under valgrind --tool=callgrind (linux64) and under qemu-aarch64 with
bench/insn_count.c, a counting plugin of ours (linux-arm64, where corvc
--release-checked and aarch64-linux-gnu-gcc -O0 are counted too), a full-build
compile-speed table (the generated programs of
bench/gen.py built to executables) and the executables' sizes.

32-bit programs run natively where the kernel starts them, else under
qemu-i386; callgrind cannot count those, and their times are then times of the
emulator (the heading says which).

Examples:
  bench/run.py                      # everything, default sizes, 3 repetitions
  bench/run.py --clock cpu          # user + system time, for a busy machine
  bench/run.py --only kernels --kernels fib,sieve --reps 5
  bench/run.py --only counts --count-targets linux-arm64
  bench/run.py --quick --corvc build/x86/corvc --emulator qemu-i386
                                    # CTest's mode: outputs must agree, nothing timed
"""

import argparse
import errno
import math
import os
import platform
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compile_speed  # noqa: E402
import gen  # noqa: E402
import insn_count  # noqa: E402

ROOT = os.path.dirname(HERE)
KERNELS_DIR = os.path.join(HERE, "kernels")

# name, what it measures, argument: quick (outputs only), callgrind, timed
BENCH_KERNELS = [
    ("fib", "recursive fib(n)", 18, 27, 36),
    ("sieve", "sieve of Eratosthenes up to n", 1000, 2000000, 20000000),
    ("structs", "n^2 loop over n structs", 50, 600, 6000),
    ("divmod", "/ and % by constants, n times", 1000, 1000000, 20000000),
    ("mandel", "mandelbrot, n x n grid, f64", 20, 120, 800),
    ("matmul", "n x n f64 matrix multiply", 12, 80, 400),
    ("strings", "n slices joined onto a string", 3000, 30000, 600000),
    ("alloc", "n small blocks alloc/free", 5000, 200000, 5000000),
    ("join", "two 4 MiB strings joined n times", 1, 3, 20),
    ("print", "n lines printed", 500, 20000, 500000),
]
# The style suite (bench/style/): programs of the kind users write, which the
# optimiser was not tuned on; --suite style runs them instead of the ten.
# The ARM64 counts take a smaller argument (the last column): they run under
# the emulator.
STYLE_KERNELS = [
    ("nbody", "5 bodies as f64 structs, pair by pair", 1000, 100000, 4000000, 15000),
    ("fannkuch", "permutations and prefix flips", 7, 9, 10, 8),
    ("qsort", "recursive quicksort of n i64", 10000, 500000, 6000000, 60000),
    ("trees", "binary trees of depth n, alloc/dealloc", 8, 12, 18, 10),
    ("crc32", "table-driven CRC-32, n passes of 64 KiB", 10, 300, 6000, 40),
    ("hashtab", "open addressing, linear probing, growing", 10000, 1000000, 3000000, 150000),
    ("collatz", "longest Collatz chain below n", 10000, 300000, 4000000, 40000),
    ("bits", "popcount, parity, clz, reversal loops", 1000, 200000, 10000000, 30000),
    ("primes", "trial division below n", 1000, 500000, 5000000, 150000),
    ("search", "n binary searches, half of them hits", 1000, 1000000, 2000000, 150000),
    ("bfs", "breadth-first search of an n x n grid", 20, 1400, 4000, 450),
    ("queens", "n queens, bit masks, recursive", 8, 12, 15, 11),
    ("jacobi", "2-D f64 Jacobi, 100 sweeps of n x n", 20, 400, 2500, 150),
    ("records", "insertion sort of n 16-byte records", 100, 8000, 80000, 3000),
    ("lev", "edit distance, two rows, min of three", 100, 3000, 25000, 1000),
    ("norm", "largest singular value, f64 power method", 100, 500, 4000, 200),
    ("tak", "Takeuchi's function, three rotations", 12, 25, 31, 22),
    ("knap", "0/1 knapsack, one-row table", 100, 1000, 7000, 400),
    ("bigfact", "n! in base-1e9 limbs", 1000, 8000, 40000, 3000),
    ("fasta", "random DNA from cumulative tables", 1000, 3000000, 40000000, 500000),
    ("heap", "binary heap: n pushes, n pops", 1000, 300000, 2500000, 50000),
]
SUITES = {"kernels": (BENCH_KERNELS, os.path.join(HERE, "kernels")),
          "style": (STYLE_KERNELS, os.path.join(HERE, "style"))}
KERNELS = BENCH_KERNELS
# The statistic of a build's repetitions that the time tables give (--stat).
TIME_STAT = statistics.median

# name, column heading, target, how it is built ({src} .cv or .c, {exe})
CORVC_BUILDS = [
    ("corvc", "corvc", "linux64", []),
    ("corvc-rc", "corvc --release-checked", "linux64", ["--release-checked"]),
    ("corvc-rel", "corvc --release", "linux64", ["--release"]),
    ("corvc32", "corvc linux32", "linux32", []),
    ("corvc32-rc", "corvc linux32 --release-checked", "linux32", ["--release-checked"]),
    ("corvc32-rel", "corvc linux32 --release", "linux32", ["--release"]),
    ("corvc-a64", "corvc linux-arm64", "linux-arm64", []),
    ("corvc-a64-rc", "corvc linux-arm64 --release-checked", "linux-arm64", ["--release-checked"]),
    ("corvc-a64-rel", "corvc linux-arm64 --release", "linux-arm64", ["--release"]),
]
# gcc -m32 keeps f64 arithmetic in SSE2 registers, as corvc does, so that the
# twins compute the same bits (x87's wider registers would not).
C_BUILDS = [
    ("gcc-O0", "gcc -O0", "linux64", ["gcc", "-O0"]),
    ("gcc-O2", "gcc -O2", "linux64", ["gcc", "-O2"]),
    ("gcc-O3", "gcc -O3", "linux64", ["gcc", "-O3"]),
    ("tcc", "tcc", "linux64", ["tcc"]),
    ("gcc32-O2", "gcc -m32 -O2", "linux32", ["gcc", "-m32", "-O2", "-msse2", "-mfpmath=sse"]),
    ("gcc-a64-O2", "aarch64-linux-gnu-gcc -O2", "linux-arm64", ["aarch64-linux-gnu-gcc", "-O2"]),
    ("gcc-a64-O0", "aarch64-linux-gnu-gcc -O0", "linux-arm64", ["aarch64-linux-gnu-gcc", "-O0"]),
]
# Built only when named in --builds: what the reference's own compiler gets
# at its highest level, for the same processor.
ON_REQUEST = ["gcc-O3"]
# Built only for the ARM64 instruction counts (under qemu-aarch64 times say little).
COUNT_ONLY_A64 = ["corvc-a64-rc", "gcc-a64-O0"]
# ARM64 programs run under the emulator with the ARM64 C library's folder.
RUNNER_A64 = insn_count.RUNNER_A64
# Built for the size table only.
SIZE_BUILDS = [
    ("gcc-O2-s", "gcc -O2 -s", "linux64", ["gcc", "-O2", "-s"]),
    ("gcc-O2-static", "gcc -O2 -static", "linux64", ["gcc", "-O2", "-static"]),
    ("gcc-O2-static-s", "gcc -O2 -static -s", "linux64", ["gcc", "-O2", "-static", "-s"]),
]
RUN_BUILDS = [b[0] for b in CORVC_BUILDS + C_BUILDS if b[0] not in COUNT_ONLY_A64]
# What each target's builds are measured against.
REFERENCE = {"linux64": "gcc-O2", "linux32": "gcc32-O2", "linux-arm64": "gcc-a64-O2"}
TITLES = {b[0]: b[1] for b in CORVC_BUILDS + C_BUILDS + SIZE_BUILDS}
TARGETS = {b[0]: b[2] for b in CORVC_BUILDS + C_BUILDS + SIZE_BUILDS}


def arm64_available():
    return shutil.which("aarch64-linux-gnu-gcc") is not None and shutil.which("qemu-aarch64") is not None


def runner_for(build, runner32):
    """What a build's program runs under: nothing, qemu-i386 or qemu-aarch64."""
    target = TARGETS[build]
    if target == "linux32":
        return runner32
    return RUNNER_A64 if target == "linux-arm64" else []


def note(text):
    print(text, file=sys.stderr, flush=True)


class Failure(Exception):
    pass


# ---- building -----------------------------------------------------------------------------------


class Builder:
    def __init__(self, corvc, emulator, workdir):
        self.corvc, self.emulator, self.workdir = corvc, emulator, workdir

    def build(self, name, build, src_base, tag=None):
        """Builds src_base.cv or src_base.c with that build; the executable's path."""
        exe = os.path.join(self.workdir, f"{tag or os.path.basename(src_base)}.{build}")
        for b, _, target, extra in CORVC_BUILDS:
            if b == build:
                cmd = self.emulator + [self.corvc, src_base + ".cv", f"--target={target}", "-o", exe] + extra
                break
        else:
            words = [c for c in C_BUILDS + SIZE_BUILDS if c[0] == build][0][3]
            cmd = words + ["-o", exe, src_base + ".c"]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
        if done.returncode != 0 or not os.path.exists(exe):
            raise Failure(f"building {name} with {TITLES[build]} failed (status {done.returncode}):\n"
                          f"  {' '.join(shlex.quote(c) for c in cmd)}\n{done.stdout}{done.stderr}")
        return exe


def runs_32bit_natively(exe):
    try:
        subprocess.run([exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    except OSError as e:
        if e.errno == errno.ENOEXEC:
            return False
        raise
    return True


# ---- running ------------------------------------------------------------------------------------


def run_output(cmd, timeout=900):
    done = subprocess.run(cmd, capture_output=True, timeout=timeout)
    if done.returncode != 0:
        raise Failure(f"{' '.join(cmd)}: status {done.returncode}\n{done.stderr.decode(errors='replace')[-2000:]}")
    return done.stdout


def timed(cmd, timeout=900):
    """(wall seconds, user + system seconds) of one run, output thrown away."""
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            raise Failure(f"{' '.join(cmd)}: status {proc.returncode}\n{err.read().decode(errors='replace')[-2000:]}")
    return wall, usage.ru_utime + usage.ru_stime


def callgrind(cmd):
    """Instructions executed, as callgrind counts them."""
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=3600)
    if done.returncode != 0:
        raise Failure(f"callgrind {' '.join(cmd)}: status {done.returncode}\n{done.stderr[-2000:]}")
    for line in done.stderr.splitlines():
        if "Collected :" in line:
            return int(line.rsplit(":", 1)[1])
    raise Failure(f"callgrind {' '.join(cmd)}: no count in its report")


# ---- the kernels --------------------------------------------------------------------------------


def size_arg(k, index, build):
    """A kernel's argument for a column of sizes; the ARM64 counts take their own where a kernel gives one."""
    if index == 3 and TARGETS[build] == "linux-arm64" and len(k) > 5:
        return str(k[5])
    return str(k[index])


def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def build_all(builder, names, builds):
    exes = {}
    for name in names:
        for build in builds:
            exes[(name, build)] = builder.build(name, build, os.path.join(KERNELS_DIR, name))
    return exes


def check_outputs(exes, names, builds, size_index, runner32, log):
    """Every build of a kernel prints the same; returns the number of disagreements."""
    bad = 0
    for k in KERNELS:
        name = k[0]
        if name not in names:
            continue
        # The builds that run at one argument must agree (ARM64's counts may take their own).
        by_arg = {}
        for build in builds:
            by_arg.setdefault(size_arg(k, size_index, build), []).append(build)
        for arg, group in by_arg.items():
            outputs = {}
            for build in group:
                prefix = runner_for(build, runner32)
                try:
                    outputs[build] = run_output(prefix + [exes[(name, build)], arg])
                except (Failure, subprocess.TimeoutExpired) as e:
                    log.append(f"{name} {arg}, {TITLES[build]}: {e}")
                    outputs[build] = None
            ref_build = next((b for b in ("gcc-O2", "gcc-a64-O2") if b in outputs), group[0])
            reference = outputs.get(ref_build)
            if reference is None:
                reference = next((o for o in outputs.values() if o is not None), None)
            differ = [b for b, o in outputs.items() if o != reference]
            if differ or reference is None or not reference.strip():
                bad += 1
                first = (reference or b"").decode(errors="replace").splitlines()[:3]
                log.append(f"{name} {arg}: output of {', '.join(TITLES[b] for b in differ) or 'every build'} "
                           f"differs from {TITLES[ref_build]} ({' / '.join(first)})")
                note(f"FAIL {name} {arg}: {', '.join(TITLES[b] for b in differ)}")
            else:
                first = reference.decode().splitlines()[0]
                note(f"ok   {name} {arg}: {len(group)} builds print the same ({first}...)")
    return bad


def time_kernels(exes, names, builds, reps, runner32):
    """{(name, build): [(wall, cpu), ...]}, repetition by repetition across builds."""
    runs = {}
    for k in KERNELS:
        name, arg = k[0], str(k[4])
        if name not in names:
            continue
        for rep in range(reps):
            for build in builds:
                prefix = runner_for(build, runner32)
                runs.setdefault((name, build), []).append(timed(prefix + [exes[(name, build)], arg]))
        if (name, "gcc-O2") in runs:
            gcc = TIME_STAT([w for w, _ in runs[(name, "gcc-O2")]])
            note(f"timed {name} {arg}: gcc -O2 {gcc:.3f} s")
    return runs


def count_kernels(exes, names, builds, counter=None):
    """{(name, build): instructions}: callgrind's counts, or the ARM64 plugin's when counter is given."""
    counts = {}
    for k in KERNELS:
        name = k[0]
        if name not in names:
            continue
        for build in builds:
            arg = size_arg(k, 3, build)
            if counter is None:
                counts[(name, build)] = callgrind([exes[(name, build)], arg])
                continue
            try:
                counts[(name, build)] = insn_count.count(counter, [exes[(name, build)], arg])[0]
            except (insn_count.CountError, subprocess.TimeoutExpired) as e:
                raise Failure(f"counting {name} {arg}, {TITLES[build]}: {e}")
        note(f"counted {name}")
    return counts


def arm64_counter(workdir):
    """(plugin path, None), or (None, why ARM64 programs cannot be counted).

    The plugin is built into workdir and must count hand-written programs of
    known counts exactly before its counts are used."""
    if not arm64_available():
        return None, "no aarch64-linux-gnu-gcc or qemu-aarch64"
    folder = os.path.join(workdir, "insn_count")
    try:
        plugin = insn_count.build_plugin(folder)
        wrong = insn_count.self_check(plugin, folder, say=lambda text: note(f"counter: {text}"))
    except (insn_count.CountError, subprocess.TimeoutExpired) as e:
        return None, f"the counting plugin cannot be built or loaded: {e}"
    if wrong:
        return None, "the counting plugin counts programs of known counts wrong: " + "; ".join(wrong)
    return plugin, None


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def time_table(runs, names, builds, clock, against):
    """Median seconds of each build's reference, then each build's time over it."""
    pick = 0 if clock == "wall" else 1
    head = ["kernel", "size", f"{TITLES[against]} s"]
    head += [f"{TITLES[b]}" for b in builds if b != against]
    tcc = "tcc" in builds
    corvcs = [b for b in builds if b.startswith("corvc")]
    if tcc:
        head += [f"{TITLES[b]} / tcc" for b in corvcs]
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for k in KERNELS:
        name = k[0]
        if name not in names:
            continue
        med = {b: TIME_STAT([r[pick] for r in runs[(name, b)]]) for b in builds}
        cells = [name, f"{k[4]:,}", f"{med[against]:.3f}"]
        cells += [ratio(med[b], med[against]) for b in builds if b != against]
        if tcc:
            cells += [ratio(med[b], med["tcc"]) for b in corvcs]
        out.append("| " + " | ".join(cells) + " |")
    shown = [k[0] for k in KERNELS if k[0] in names]
    if len(shown) > 1:
        med = {(n, b): TIME_STAT([r[pick] for r in runs[(n, b)]]) for n in shown for b in builds}
        cells = ["geometric mean", "", ""]
        cells += [f"{geomean([med[(n, b)] / med[(n, against)] for n in shown]):.2f}" for b in builds if b != against]
        if tcc:
            cells += [f"{geomean([med[(n, b)] / med[(n, 'tcc')] for n in shown]):.2f}" for b in corvcs]
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out)


def count_table(counts, names, builds, against="gcc-O2"):
    """Instructions of each kernel's reference build, then each build's over it (and corvc's over tcc's)."""
    tcc = "tcc" in builds
    head = ["kernel", "size", f"{TITLES[against]} instructions"] + [TITLES[b] for b in builds if b != against]
    if tcc:
        head += [f"{TITLES[b]} / tcc" for b in builds if b.startswith("corvc")]
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for k in KERNELS:
        name = k[0]
        if name not in names:
            continue
        c = {b: counts[(name, b)] for b in builds}
        cells = [name, f"{int(size_arg(k, 3, against)):,}", f"{c[against]:,}"]
        cells += [ratio(c[b], c[against]) for b in builds if b != against]
        if tcc:
            cells += [ratio(c[b], c["tcc"]) for b in builds if b.startswith("corvc")]
        out.append("| " + " | ".join(cells) + " |")
    shown = [k[0] for k in KERNELS if k[0] in names]
    if len(shown) > 1:
        cells = ["geometric mean", "", ""]
        cells += [f"{geomean([counts[(n, b)] / counts[(n, against)] for n in shown]):.2f}"
                  for b in builds if b != against]
        if tcc:
            cells += [f"{geomean([counts[(n, b)] / counts[(n, 'tcc')] for n in shown]):.2f}"
                      for b in builds if b.startswith("corvc")]
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out)


def findings(runs, counts, names, builds, clock):
    """Plain sentences: where a corvc build is slower than tcc, or more than 3x gcc -O2."""
    pick = 0 if clock == "wall" else 1
    out = []
    for k in KERNELS:
        name = k[0]
        if name not in names:
            continue
        for build in ("corvc", "corvc-rc", "corvc-rel"):
            if not all(b in builds for b in (build, "tcc", "gcc-O2")):
                continue
            parts = []
            if runs:
                med = {b: TIME_STAT([r[pick] for r in runs[(name, b)]]) for b in (build, "tcc", "gcc-O2")}
                if med[build] > med["tcc"]:
                    parts.append(f"slower than tcc ({med[build] / med['tcc']:.2f}x tcc's time)")
                if med[build] > 3 * med["gcc-O2"]:
                    parts.append(f"more than 3x gcc -O2's time ({med[build] / med['gcc-O2']:.2f}x)")
            if counts:
                c = {b: counts[(name, b)] for b in (build, "tcc", "gcc-O2")}
                if c[build] > c["tcc"]:
                    parts.append(f"more instructions than tcc ({c[build] / c['tcc']:.2f}x)")
                if c[build] > 3 * c["gcc-O2"]:
                    parts.append(f"more than 3x gcc -O2's instructions ({c[build] / c['gcc-O2']:.2f}x)")
            if parts:
                out.append(f"- {name}, {TITLES[build]}: " + "; ".join(parts))
    return out


# ---- full builds --------------------------------------------------------------------------------


def full_build_tools(corvc, workdir):
    exe = os.path.join(workdir, "prog")
    return [
        ("check", "corvc --check", [corvc, "--check", "--target=linux64", "{cv}"]),
        ("corvc", "corvc", [corvc, "--target=linux64", "-o", exe, "{cv}"]),
        ("corvc-rel", "corvc --release", [corvc, "--target=linux64", "--release", "-o", exe, "{cv}"]),
        ("tcc", "tcc", ["tcc", "-o", exe, "{c}"]),
        ("gcc-O0", "gcc -O0", ["gcc", "-O0", "-o", exe, "{c}"]),
    ]


def compile_rows(args, corvc, workdir, log):
    """[(label, lines, {tool: (median seconds, peak KB) or failure word})]."""
    tools = full_build_tools(corvc, workdir)
    programs = []
    empty_cv = os.path.join(workdir, "empty.cv")
    empty_c = os.path.join(workdir, "empty.c")
    with open(empty_cv, "w"):
        pass
    with open(empty_c, "w") as f:
        f.write("int main(void) { return 0; }\n")
    programs.append(("empty program", 0, empty_cv, empty_c))
    programs.append(("hello world", 1, os.path.join(ROOT, "examples", "hello.cv"),
                     os.path.join(KERNELS_DIR, "hello.c")))
    for shape in args.compile_shapes:
        units = gen.units_for_lines(shape, args.compile_lines)
        cv, c, lines = gen.write_pair(shape, units, workdir)
        programs.append((shape, lines, cv, c))
    rows = []
    for label, lines, cv, c in programs:
        runs = {}
        for rep in range(args.reps):
            for name, _, command in tools:
                cmd = [part.format(cv=cv, c=c) for part in command]
                runs.setdefault(name, []).append(compile_speed.timed_run(cmd, args.timeout, workdir, log))
        result = {}
        for name, _, _ in tools:
            failed = [r.failure for r in runs[name] if r.failure]
            if failed:
                result[name] = failed[0]
            else:
                result[name] = (TIME_STAT([getattr(r, args.clock) for r in runs[name]]),
                                max(r.peak_kb or 0 for r in runs[name]))
        rows.append((label, lines, result))
        note(f"compiled {label}: " + ", ".join(
            f"{n} {r if isinstance(r, str) else f'{r[0]:.3f} s'}" for n, r in result.items()))
    return rows, tools


def compile_table(rows, tools):
    head = ["program", "lines"]
    for name, title, _ in tools:
        head += [f"{title} s", "MB"] if name == "check" else [f"{title} s", "lines/s", "MB"]
    head += ["corvc / tcc", "corvc --release / tcc"]
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for label, lines, result in rows:
        cells = [label, f"{lines:,}"]
        for name, _, _ in tools:
            r = result[name]
            if isinstance(r, str):
                cells += [r, "-"] if name == "check" else [r, "-", "-"]
                continue
            cells.append(f"{r[0]:.3f}")
            if name != "check":
                cells.append(f"{lines / r[0]:,.0f}" if lines >= 1000 and r[0] > 0 else "-")
            cells.append(f"{r[1] / 1024:.0f}")
        for name in ("corvc", "corvc-rel"):
            a, b = result[name], result["tcc"]
            cells.append(ratio(a[0], b[0]) if isinstance(a, tuple) and isinstance(b, tuple) else "-")
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out)


# ---- sizes --------------------------------------------------------------------------------------


SIZE_COLUMNS = ["corvc", "corvc-rel", "corvc32-rel", "gcc-O2", "gcc-O2-s", "gcc-O2-static", "gcc-O2-static-s",
                "tcc", "gcc32-O2"]


def size_table(builder, names, exes):
    head = ["program"] + [TITLES[b] for b in SIZE_COLUMNS]
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for name in ["hello"] + names:
        cells = [name]
        for build in SIZE_COLUMNS:
            exe = exes.get((name, build))
            if exe is None and name == "hello":
                exe = hello_build(builder, build)
            elif exe is None:
                exe = builder.build(name, build, os.path.join(KERNELS_DIR, name))
            cells.append(f"{os.path.getsize(exe):,}")
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out)


def hello_build(builder, build):
    """hello world: examples/hello.cv for corvc, kernels/hello.c for C."""
    folder = os.path.join(builder.workdir, "hello-src")
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, "hello")
    if not os.path.exists(base + ".cv"):
        shutil.copy(os.path.join(ROOT, "examples", "hello.cv"), base + ".cv")
        shutil.copy(os.path.join(HERE, "kernels", "hello.c"), base + ".c")
    return builder.build("hello", build, base)


# ---- the heading --------------------------------------------------------------------------------


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def heading(corvc_text, runner32, args, a64_counter):
    print("# corvc benchmark\n")
    print(f"- corvc: {corvc_text}, commit {compile_speed.corvc_commit()}")
    print(f"- machine: {compile_speed.cpu_model()}, {os.cpu_count()} cores, {compile_speed.memory_total()} memory, "
          f"{platform.system()} {platform.machine()}; load average at the start {load_average()}")
    print(f"- C compilers: {compile_speed.tool_version(['gcc', '--version'])}; "
          f"{compile_speed.tool_version(['tcc', '-v'])}; {compile_speed.tool_version(['valgrind', '--version'])}")
    clock_text = "wall-clock seconds" if args.clock == "wall" else "CPU seconds (user + system)"
    print(f"- {args.reps} repetition{'s' if args.reps > 1 else ''} each, interleaved across builds; "
          f"{'fastest' if args.stat == 'min' else 'median'} {clock_text}" +
          (f"; every run on CPU {args.cpu}" if args.cpu is not None else ""))
    print("- 32-bit programs run " + ("natively" if not runner32 else
          f"under {' '.join(runner32)} (this kernel does not start 32-bit programs): their times are the "
          "emulator's and only their ratios to gcc -m32 -O2 under the same emulator mean anything; "
          "callgrind does not run them, so they have no instruction counts"))
    if a64_counter:
        print(f"- ARM64 instruction counts: {compile_speed.tool_version(['qemu-aarch64', '--version'])} with "
              "bench/insn_count.c (checked first on programs of known counts)")
    print()


# ---- main ---------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true",
                    help="build every kernel every way at small sizes and check that the outputs agree; no timing")
    ap.add_argument("--only", default="kernels,counts,compile,sizes",
                    help="comma-separated parts: kernels, counts, compile, sizes (default: all)")
    ap.add_argument("--suite", choices=sorted(SUITES), default="kernels",
                    help="kernels: bench/kernels (default); style: bench/style, programs the optimiser was not "
                         "tuned on")
    ap.add_argument("--kernels", help="comma-separated kernels (default: all of the suite)")
    ap.add_argument("--builds", help="comma-separated builds to run (default: all): " +
                    ", ".join(RUN_BUILDS + COUNT_ONLY_A64) + "; each target's gcc -O2 is added as the reference; "
                    + ", ".join(ON_REQUEST) + " only when named")
    ap.add_argument("--count-targets", default="linux64,linux-arm64",
                    help="what --only counts counts: linux64 (callgrind), linux-arm64 (qemu-aarch64 with "
                         "bench/insn_count.c); default both")
    ap.add_argument("--reps", type=int, default=3, help="repetitions of each run; the median counts (default 3)")
    ap.add_argument("--stat", choices=["median", "min"], default="median",
                    help="what the time tables give of each build's repetitions: the median (default) or the "
                         "fastest, which on a machine shared with others stands for the run least disturbed")
    ap.add_argument("--clock", choices=["wall", "cpu"], default="wall",
                    help="wall: wall-clock time (default); cpu: user + system time, steadier on a busy machine")
    ap.add_argument("--corvc", help="use this corvc instead of building one")
    ap.add_argument("--emulator", default="", help="runs the given corvc (a cross build's emulator)")
    ap.add_argument("--compile-shapes", default="units,generic",
                    help=f"gen.py shapes for the full-build table (of {', '.join(gen.SHAPES)}; default units,generic)")
    ap.add_argument("--compile-lines", type=int, default=36000, help="size of those programs (default 36000)")
    ap.add_argument("--timeout", type=float, default=120, help="seconds one compile may take (default 120)")
    ap.add_argument("--keep", metavar="DIR", help="build into DIR and keep it")
    ap.add_argument("--cpu", type=int, metavar="N",
                    help="run everything on CPU N only (on a machine whose cores run at different speeds "
                         "from minute to minute, such as a shared virtual machine, builds timed on one "
                         "core compare where builds spread over all of them do not)")
    args = ap.parse_args()
    global TIME_STAT
    TIME_STAT = min if args.stat == "min" else statistics.median
    if args.cpu is not None:
        try:
            os.sched_setaffinity(0, {args.cpu})
        except (OSError, ValueError) as e:
            ap.error(f"--cpu {args.cpu}: {e}")

    global KERNELS, KERNELS_DIR
    KERNELS, KERNELS_DIR = SUITES[args.suite]
    names = [n for n in (args.kernels or ",".join(k[0] for k in KERNELS)).split(",") if n]
    for n in names:
        if n not in [k[0] for k in KERNELS]:
            ap.error(f"unknown kernel '{n}'")
    parts = [p for p in args.only.split(",") if p]
    for p in parts:
        if p not in ("kernels", "counts", "compile", "sizes"):
            ap.error(f"unknown part '{p}'")
    count_targets = [t for t in args.count_targets.split(",") if t]
    for t in count_targets:
        if t not in ("linux64", "linux-arm64"):
            ap.error(f"unknown count target '{t}' (linux64, linux-arm64)")
    count64 = "counts" in parts and "linux64" in count_targets and not args.quick
    count_a64 = "counts" in parts and "linux-arm64" in count_targets and not args.quick
    args.compile_shapes = [s for s in args.compile_shapes.split(",") if s]
    for s in args.compile_shapes:
        if s not in gen.SHAPES:
            ap.error(f"unknown shape '{s}'")
    if args.reps < 1:
        ap.error("--reps must be at least 1")
    for b in (args.builds or "").split(","):
        if b and b not in RUN_BUILDS + COUNT_ONLY_A64:
            ap.error(f"unknown build '{b}'")
    needed = ["gcc", "tcc"] + (["valgrind"] if count64 else [])
    needed += ["/usr/bin/time"] if "compile" in parts and not args.quick else []
    for tool in needed:
        if shutil.which(tool) is None:
            sys.exit(f"run.py: {tool} is missing (bash scripts/install-deps installs it)")

    if args.corvc:
        corvc, corvc_text = os.path.abspath(args.corvc), f"{args.corvc} (given on the command line)"
    else:
        corvc, corvc_text = compile_speed.choose_corvc(args)
    emulator = shlex.split(args.emulator)
    workdir = args.keep or tempfile.mkdtemp(prefix="corvc-bench-run-")
    os.makedirs(workdir, exist_ok=True)
    log = []
    try:
        builder = Builder(corvc, emulator, workdir)
        wanted = set(RUN_BUILDS + COUNT_ONLY_A64) - set(ON_REQUEST)
        if args.builds:
            wanted = {b for b in args.builds.split(",") if b}
            wanted |= {REFERENCE[TARGETS[b]] for b in wanted}
        run_builds = [b for b in RUN_BUILDS if b in wanted and (TARGETS[b] != "linux-arm64" or arm64_available())]
        if any(TARGETS[b] == "linux-arm64" for b in wanted) and not arm64_available():
            note("no aarch64-linux-gnu-gcc or qemu-aarch64: the linux-arm64 builds are left out")
        count_a64 = count_a64 and any(TARGETS[b] == "linux-arm64" for b in run_builds)
        exes = build_all(builder, names, run_builds)
        runner32 = [] if ("gcc32-O2" not in run_builds or
                          runs_32bit_natively(exes[(names[0], "gcc32-O2")])) else ["qemu-i386"]
        a64_counter = a64_skip = None
        count_builds = list(run_builds)
        if count_a64:
            a64_counter, a64_skip = arm64_counter(workdir)
            if a64_skip:
                note(f"linux-arm64 instruction counts left out: {a64_skip}")
            else:
                extra = [b for b in COUNT_ONLY_A64 if b in wanted]
                exes.update(build_all(builder, names, extra))
                count_builds += extra
        if args.quick:
            bad = check_outputs(exes, names, run_builds, 2, runner32, log)
            hello = {b: run_output(runner_for(b, runner32) + [hello_build(builder, b)]) for b in run_builds}
            hello_bad = [b for b, o in hello.items() if o != b"Hello, world!\n"]
            if hello_bad:
                log.append(f"hello world: {', '.join(hello_bad)} did not print 'Hello, world!'")
            for entry in log:
                print(entry)
            print(f"{len(names) - bad} of {len(names)} kernels print the same in all {len(run_builds)} builds; "
                  f"hello world {'prints the same' if not hello_bad else 'differs'}")
            return 1 if bad or log else 0

        # Sizes used for the counts and the timing: every build must agree there too.
        bad = 0
        if "counts" in parts:
            bad += check_outputs(exes, names, count_builds, 3, runner32, log)
        if "kernels" in parts:
            bad += check_outputs(exes, names, run_builds, 4, runner32, log)
        if bad:
            for entry in log:
                print(entry)
            return 1
        heading(corvc_text, runner32, args, a64_counter)
        started = time.time()
        runs = counts = None
        if "kernels" in parts:
            runs = time_kernels(exes, names, run_builds, args.reps, runner32)
            b64 = [b for b in run_builds if TARGETS[b] == "linux64"]
            b32 = [b for b in run_builds if TARGETS[b] == "linux32"]
            ba64 = [b for b in run_builds if TARGETS[b] == "linux-arm64"]
            if b64:
                print("## Generated code, linux64: time over gcc -O2's (and corvc's over tcc's)\n")
                print(time_table(runs, names, b64, args.clock, "gcc-O2"))
                print()
            if b32:
                print(f"## Generated code, linux32: time over gcc -m32 -O2's"
                      f"{' (both under ' + ' '.join(runner32) + ')' if runner32 else ''}\n")
                print(time_table(runs, names, b32, args.clock, "gcc32-O2"))
                print()
            if ba64:
                print(f"## Generated code, linux-arm64: time over aarch64-linux-gnu-gcc -O2's (all under "
                      f"{' '.join(RUNNER_A64)}: only the ratios mean anything)\n")
                print(time_table(runs, names, ba64, args.clock, "gcc-a64-O2"))
                print()
        if count64 and any(TARGETS[b] == "linux64" for b in run_builds):
            b64 = [b for b in run_builds if TARGETS[b] == "linux64"]
            counts = count_kernels(exes, names, b64)
            print("## Generated code, linux64: instructions (valgrind --tool=callgrind) over gcc -O2's\n")
            print(count_table(counts, names, b64))
            if runner32:
                print("\nlinux32: not counted (valgrind cannot run 32-bit programs on this kernel)")
            print()
        if count_a64:
            print("## Generated code, linux-arm64: instructions (qemu-aarch64 with bench/insn_count.c) over "
                  "aarch64-linux-gnu-gcc -O2's\n")
            if a64_skip:
                print(f"not counted: {a64_skip}")
            else:
                ba64 = [b for b in count_builds if TARGETS[b] == "linux-arm64"]
                ba64.sort(key=lambda b: [c[0] for c in CORVC_BUILDS + C_BUILDS].index(b))
                counts_a64 = count_kernels(exes, names, ba64, counter=a64_counter)
                print(count_table(counts_a64, names, ba64, against="gcc-a64-O2"))
            print()
        if runs or counts:
            if all(b in run_builds for b in ("tcc", "gcc-O2")):
                found = findings(runs, counts, names, run_builds, args.clock)
                print("## Where corvc is slower than tcc, or more than 3x gcc -O2\n")
                print("\n".join(found) if found else "nowhere")
                print()
        if "compile" in parts:
            compile_speed.limit_memory(12288)
            rows, tools = compile_rows(args, corvc, workdir, log)
            print(f"## Full builds: source to executable (linux64; corvc takes its built-in sources every time)\n")
            print(compile_table(rows, tools))
            print()
        if "sizes" in parts:
            print("## Executable sizes in bytes (corvc's as written; gcc's with and without -s)\n")
            print(size_table(builder, names, exes))
            print()
        print(f"(run took {time.time() - started:.0f} s)")
    except Failure as e:
        print(f"run.py: {e}")
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
    if log:
        print("\nFailed runs:")
        for entry in log:
            print(entry)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
