#!/usr/bin/env python3
"""The compile-speed benchmark: corvc --check against tcc and gcc on the same programs.

For each shape and size, gen.py writes a Corvane program and its C twin; then,
in one run and interleaved repetition by repetition (each repetition goes through
every size of the shape), corvc checks the program (--check --target=linux64) and
tcc -c, gcc -fsyntax-only and gcc -O0 -c compile the twin. Each run is timed
(wall clock, median of the repetitions) and its peak memory read from
/usr/bin/time -v (largest resident set of the repetitions). A run that passes
the time limit prints "timeout", and that tool then skips that size and the
larger sizes of the shape.

Each timed run follows an untimed run of the same command. On a virtual machine
the first touch of memory that no recent run has used can cost the guest far
more system time than the work done in it, as the hypervisor backs it afresh
(here: 1.9 s for the 1.5 GB of a 1,000,000-line program checked after a
500,000-line one, 0.12 s when it follows a run of itself). Without the untimed
run, that cost falls on the larger size of every doubling.

corvc is the x86 deliverable (build/x86/corvc) where this machine runs 32-bit
programs; elsewhere a native 64-bit Release build of the same source, made in
build/bench-native, and the table says so.

Examples:
  bench/compile_speed.py                          # every shape, 18k to 72k lines
  bench/compile_speed.py --shapes units --lines 144000 --reps 5
  bench/compile_speed.py --full                   # doubling up to 1,152,000 lines
  bench/compile_speed.py --x86-memory             # also the x86 deliverable's memory, under qemu-i386

Where the machine does not run 32-bit programs, --x86-memory still measures the
memory of the x86 deliverable: it runs build/x86/corvc under qemu-i386 once per
program, stops it in gdb as it exits and adds up the resident pages of the
guest's 4 GiB (corvc never gives its heap back, so that is its peak; qemu's
own memory lies above the guest's and is left out).
"""

import argparse
import errno
import math
import os
import platform
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_LINES = [18000, 36000, 72000]
FULL_LINES = [18000 * 2 ** k for k in range(7)]  # up to 1,152,000

# name, column heading, command (with {src} and {obj})
C_TOOLS = [
    ("tcc", "tcc -c", ["tcc", "-c", "{src}", "-o", "{obj}"]),
    ("gcc-syntax", "gcc -fsyntax-only", ["gcc", "-fsyntax-only", "{src}"]),
    ("gcc-O0", "gcc -O0 -c", ["gcc", "-O0", "-c", "{src}", "-o", "{obj}"]),
]


def note(text):
    print(text, file=sys.stderr, flush=True)


# ---- which corvc ------------------------------------------------------------------------------


def emulates_i386():
    """True when the kernel hands 32-bit programs to qemu (binfmt_misc): that is not native."""
    try:
        with open("/proc/sys/fs/binfmt_misc/qemu-i386") as f:
            return f.readline().strip() == "enabled"
    except OSError:
        return False


def runs_32bit():
    """True when this machine starts 32-bit x86 programs natively."""
    if emulates_i386():
        return False
    x86 = os.path.join(ROOT, "build", "x86", "corvc")
    probe_dir = tempfile.mkdtemp(prefix="corvc-bench-probe-")
    try:
        exe = x86
        if not os.path.exists(x86):
            exe = os.path.join(probe_dir, "probe")
            made = subprocess.run(["g++", "-m32", os.path.join(ROOT, "cmake", "probe.cpp"), "-o", exe],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if made.returncode != 0:
                return False
        try:
            subprocess.run([exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        except OSError as e:
            if e.errno == errno.ENOEXEC:
                return False
            raise
        return True
    finally:
        for name in os.listdir(probe_dir):
            os.remove(os.path.join(probe_dir, name))
        os.rmdir(probe_dir)


def build(folder, configure_args):
    if not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        note(f"configuring {os.path.relpath(folder, ROOT)}")
        subprocess.run(["cmake", "-S", ROOT, "-B", folder] + configure_args, check=True, stdout=subprocess.DEVNULL)
    note(f"building {os.path.relpath(folder, ROOT)}")
    subprocess.run(["cmake", "--build", folder, "-j", "4", "--target", "corvc"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(folder, "corvc")


def choose_corvc(args):
    """Returns (path, description for the heading)."""
    if args.corvc:
        return args.corvc, f"{args.corvc} (given on the command line)"
    if runs_32bit():
        path = build(os.path.join(ROOT, "build", "x86"),
                     [f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/toolchain-x86.cmake", "-DCORVC_HOST=x86"])
        return path, "build/x86/corvc, the 32-bit x86 deliverable, run natively"
    path = build(os.path.join(ROOT, "build", "bench-native"),
                 ["-DCORVC_HOST=x86", "-DCMAKE_BUILD_TYPE=Release", "-DCORVC_TESTS=OFF",
                  "-DCMAKE_EXE_LINKER_FLAGS=-static"])
    return path, ("build/bench-native/corvc, a native 64-bit Release build of the same source, linked static "
                  "like the deliverable "
                  "(this machine does not run 32-bit programs natively, so build/x86/corvc is not timed)")


# ---- the x86 deliverable's memory under qemu ----------------------------------------------------

GUEST_SCRIPT = r"""
set pagination off
catch syscall exit_group
run
python
import gdb, re
pid = gdb.selected_inferior().pid
guest = 0
binary_low = False
size = None
with open("/proc/%d/smaps" % pid) as f:
    for line in f:
        m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$", line)
        if m:
            low = int(m.group(2), 16) <= 1 << 32
            if low and m.group(3).endswith("/corvc"):
                binary_low = True
        elif line.startswith("Rss:") and low:
            guest += int(line.split()[1])
print("guest-kb %d %d" % (guest, binary_low))
end
kill
"""


def x86_memory_kb(x86_corvc, src, workdir, log):
    """The x86 deliverable's resident memory at exit in KB (its peak), or a failure word."""
    script = os.path.join(workdir, "guest-memory.gdb")
    with open(script, "w") as f:
        f.write(GUEST_SCRIPT)
    cmd = ["gdb", "-q", "-batch", "-x", script, "--args", "qemu-i386", x86_corvc, "--check", "--target=linux64", src]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return "timeout"
    for line in done.stdout.splitlines():
        words = line.split()
        if len(words) == 3 and words[0] == "guest-kb":
            if words[2] != "1":
                log.append(f"x86 memory of {src}: the guest does not lie in qemu's low 4 GiB")
                return "failed"
            return int(words[1])
    log.append(f"x86 memory of {src}: no reading from gdb\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
    return "failed"


# ---- facts for the heading --------------------------------------------------------------------


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def memory_total():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return f"{int(line.split()[1]) / 1024 / 1024:.0f} GiB"
    except OSError:
        pass
    return "unknown"


def git(*words):
    done = subprocess.run(["git", "-C", ROOT] + list(words), capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else ""


def corvc_commit():
    commit = git("rev-parse", "--short=12", "HEAD") or "unknown"
    if git("status", "--porcelain", "--", "src", "lib", "CMakeLists.txt", "cmake"):
        commit += " with uncommitted changes"
    return commit


def tool_version(command):
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return "missing"
    text = (done.stdout or done.stderr).strip().splitlines()
    return text[0] if text else "unknown"


# ---- one timed run ----------------------------------------------------------------------------


class Outcome:
    def __init__(self, wall=None, cpu=None, peak_kb=None, failure=None):
        self.wall = wall          # wall-clock seconds
        self.cpu = cpu            # user + system seconds of the tool and its children
        self.peak_kb = peak_kb    # largest resident set
        self.failure = failure    # None, "timeout" or "error"


def limit_memory(megabytes):
    """Caps the address space of every run: the soft limit set here passes to each child
    (a hook run in the child between fork and exec would cost tens of milliseconds a run)."""
    if megabytes:
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        limit = megabytes * 1024 * 1024
        if hard != resource.RLIM_INFINITY:
            limit = min(limit, hard)
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))


def timed_run(command, timeout, workdir, log):
    """Runs command under /usr/bin/time -v; the wait4 of time itself gives exact CPU times."""
    report_file = os.path.join(workdir, "time-report.txt")
    err_file = os.path.join(workdir, "stderr.txt")
    full = ["/usr/bin/time", "-v", "-o", report_file] + command
    waited = {}

    with open(err_file, "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(full, stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)

        def wait():
            _, status, usage = os.wait4(proc.pid, 0)
            waited["wall"] = time.perf_counter() - start
            waited["status"], waited["usage"] = status, usage

        waiter = threading.Thread(target=wait)
        waiter.start()
        waiter.join(timeout)
        if waiter.is_alive():
            os.killpg(proc.pid, signal.SIGKILL)
            waiter.join()
            proc.returncode = -signal.SIGKILL
            return Outcome(failure="timeout")
    code = os.waitstatus_to_exitcode(waited["status"])
    proc.returncode = code
    if code != 0:
        with open(err_file, errors="replace") as f:
            log.append(f"{' '.join(command)}: status {code}\n{f.read()[-2000:]}")
        return Outcome(failure="error")
    peak = None
    with open(report_file) as f:
        for line in f:
            if "Maximum resident set size" in line:
                peak = int(line.rsplit(":", 1)[1])
    usage = waited["usage"]
    return Outcome(waited["wall"], usage.ru_utime + usage.ru_stime, peak)


# ---- the measurements -------------------------------------------------------------------------


class Row:
    def __init__(self, shape, lines, cv_bytes):
        self.shape, self.lines, self.cv_bytes = shape, lines, cv_bytes
        self.runs = {}            # tool -> list of Outcome
        self.x86_kb = None        # the x86 deliverable's peak memory (--x86-memory), or a failure word

    def result(self, tool, clock):
        """(median seconds of that clock, peak KB), a failure word, or None when the tool was not run."""
        runs = self.runs.get(tool)
        if not runs:
            return None
        for r in runs:
            if r.failure:
                return r.failure
        return statistics.median(getattr(r, clock) for r in runs), max(r.peak_kb or 0 for r in runs)


def measure(args, corvc, workdir, log):
    tools = [("corvc", [corvc, "--check", "--target=linux64", "{src}"])]
    tools += [(name, command) for name, _, command in C_TOOLS if name in args.tools]
    rows = []
    obj = os.path.join(workdir, "out.o")
    for shape in args.shapes:
        # Every size of the shape is written first and then measured repetition
        # by repetition, each repetition running every size with every tool, so
        # that a slow spell of the machine falls on all sizes alike rather than
        # on one of them, which would skew the growth per doubling.
        pairs = []
        for lines in args.lines:
            units = gen.units_for_lines(shape, lines)
            cv, c, real_lines = gen.write_pair(shape, units, workdir)
            row = Row(shape, real_lines, os.path.getsize(cv))
            note(f"{shape}: {real_lines} lines ({units} units)")
            if args.x86_memory:
                row.x86_kb = x86_memory_kb(args.x86_memory, cv, workdir, log)
            pairs.append((row, cv, c))
        given_up = {}             # tool -> the size it timed out or failed at: it skips that size and larger ones
        for rep in range(args.reps):
            for row, cv, c in pairs:
                for name, command in tools:
                    if name in given_up and row.lines >= given_up[name]:
                        continue
                    src = cv if name == "corvc" else c
                    cmd = [part.format(src=src, obj=obj) for part in command]
                    # An untimed run first, so that the timed one finds the
                    # memory it needs recently used rather than cold.
                    outcome = timed_run(cmd, args.timeout, workdir, log)
                    if not outcome.failure:
                        outcome = timed_run(cmd, args.timeout, workdir, log)
                    row.runs.setdefault(name, []).append(outcome)
                    if outcome.failure:
                        given_up[name] = min(row.lines, given_up.get(name, row.lines))
        for row, cv, c in pairs:
            rows.append(row)
            for name in list(row.runs):
                if name in given_up and row.lines > given_up[name]:
                    del row.runs[name]    # runs made before a smaller size gave up
            if not args.keep:
                for path in (cv, c):
                    os.remove(path)
            print_progress(row, args.clock)
    for path in (obj, os.path.join(workdir, "time-report.txt"), os.path.join(workdir, "stderr.txt"),
                 os.path.join(workdir, "guest-memory.gdb")):
        if os.path.exists(path):
            os.remove(path)
    return rows


def print_progress(row, clock):
    parts = []
    for tool in ["corvc"] + [name for name, _, _ in C_TOOLS]:
        r = row.result(tool, clock)
        if r is None:
            continue
        parts.append(f"{tool} {r}" if isinstance(r, str) else f"{tool} {r[0]:.3f} s")
    note("  " + ", ".join(parts))


# ---- the table --------------------------------------------------------------------------------


def seconds_text(r):
    if r is None:
        return "skipped"
    if isinstance(r, str):
        return r
    return f"{r[0]:.3f}" if r[0] < 10 else f"{r[0]:.1f}"


def mb_text(r):
    if r is None or isinstance(r, str):
        return "-"
    return f"{r[1] / 1024:.0f}"


def growth_text(prev, row, clock):
    """Time growth of corvc per doubling of the program, from the previous size."""
    if prev is None or prev.shape != row.shape:
        return ""
    a, b = prev.result("corvc", clock), row.result("corvc", clock)
    if not isinstance(a, tuple) or not isinstance(b, tuple) or a[0] <= 0 or row.lines <= prev.lines:
        return ""
    return f"{(b[0] / a[0]) ** (math.log(2) / math.log(row.lines / prev.lines)):.2f}x"


def table(rows, tools, clock, x86_memory):
    head = ["shape", "lines", "MB", "corvc s", "lines/s", "x2 growth", "corvc MB", "mem/src"]
    if x86_memory:
        head += ["x86 MB", "x86 mem/src"]
    for name, title, _ in C_TOOLS:
        if name in tools:
            head += [f"{title} s", "MB"]
            if name == "tcc":
                head.insert(len(head) - 2, "corvc/tcc")
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    prev = None
    for row in rows:
        cv = row.result("corvc", clock)
        cells = [row.shape, f"{row.lines:,}", f"{row.cv_bytes / 1e6:.1f}", seconds_text(cv)]
        if isinstance(cv, tuple):
            cells += [f"{row.lines / cv[0]:,.0f}" if cv[0] > 0 else "-", growth_text(prev, row, clock), mb_text(cv),
                      f"{cv[1] * 1024 / row.cv_bytes:.0f}x"]
        else:
            cells += ["-", "", "-", "-"]
        if x86_memory:
            if isinstance(row.x86_kb, int):
                cells += [f"{row.x86_kb / 1024:.0f}", f"{row.x86_kb * 1024 / row.cv_bytes:.0f}x"]
            else:
                cells += [row.x86_kb or "-", "-"]
        for name, _, _ in C_TOOLS:
            if name not in tools:
                continue
            r = row.result(name, clock)
            if name == "tcc":
                ratio = f"{cv[0] / r[0]:.1f}" if isinstance(cv, tuple) and isinstance(r, tuple) and r[0] > 0 else "-"
                cells.append(ratio)
            cells += [seconds_text(r), mb_text(r)]
        out.append("| " + " | ".join(cells) + " |")
        prev = row
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shapes", default=",".join(gen.SHAPES),
                    help=f"comma-separated shapes (default: all: {', '.join(gen.SHAPES)})")
    ap.add_argument("--lines", default=None,
                    help="comma-separated program sizes in Corvane lines (default: "
                         + ",".join(map(str, DEFAULT_LINES)) + ")")
    ap.add_argument("--full", action="store_true",
                    help="sizes doubling from 18,000 to 1,152,000 lines (takes long)")
    ap.add_argument("--reps", type=int, default=3, help="repetitions of each run; the median counts (default 3)")
    ap.add_argument("--timeout", type=float, default=60, help="seconds one run may take (default 60)")
    ap.add_argument("--memory-limit", type=int, default=12288,
                    help="address-space limit of one run in MB, 0 for none (default 12288)")
    ap.add_argument("--tools", default=",".join(name for name, _, _ in C_TOOLS),
                    help="C compilers to run beside corvc (default: tcc,gcc-syntax,gcc-O0)")
    ap.add_argument("--clock", choices=["wall", "cpu"], default="wall",
                    help="wall: wall-clock time (default); cpu: user + system time, steadier on a busy machine")
    ap.add_argument("--corvc", help="time this corvc instead of building one")
    ap.add_argument("--x86-memory", nargs="?", const=os.path.join(ROOT, "build", "x86", "corvc"), default=None,
                    metavar="CORVC",
                    help="also measure the peak memory of the x86 deliverable (default build/x86/corvc) under "
                         "qemu-i386, read through gdb as it exits")
    ap.add_argument("--keep", metavar="DIR", help="write the generated programs here and keep them")
    args = ap.parse_args()

    args.shapes = [s for s in args.shapes.split(",") if s]
    for s in args.shapes:
        if s not in gen.SHAPES:
            ap.error(f"unknown shape '{s}' (shapes: {', '.join(gen.SHAPES)})")
    if args.full and args.lines:
        ap.error("--full and --lines do not go together")
    args.lines = FULL_LINES if args.full else (
        [int(x.replace("_", "")) for x in args.lines.split(",") if x] if args.lines else DEFAULT_LINES)
    args.tools = [t for t in args.tools.split(",") if t]
    for t in args.tools:
        if t not in [name for name, _, _ in C_TOOLS]:
            ap.error(f"unknown tool '{t}'")
    if args.reps < 1:
        ap.error("--reps must be at least 1")
    if not os.path.exists("/usr/bin/time"):
        sys.exit("compile_speed.py: /usr/bin/time is missing (bash scripts/install-deps installs it)")
    for name, _, command in C_TOOLS:
        if name in args.tools and subprocess.run(["which", command[0]], capture_output=True).returncode != 0:
            sys.exit(f"compile_speed.py: {command[0]} is missing (bash scripts/install-deps installs it)")

    if args.x86_memory:
        for tool in ("gdb", "qemu-i386"):
            if subprocess.run(["which", tool], capture_output=True).returncode != 0:
                sys.exit(f"compile_speed.py: {tool} is missing (bash scripts/install-deps installs it)")
        if not os.path.exists(args.x86_memory):
            sys.exit(f"compile_speed.py: {args.x86_memory} is missing (bash scripts/build builds it)")
        args.x86_memory = os.path.abspath(args.x86_memory)
    corvc, corvc_text = choose_corvc(args)
    workdir = args.keep or tempfile.mkdtemp(prefix="corvc-bench-")
    os.makedirs(workdir, exist_ok=True)
    log = []
    limit_memory(args.memory_limit)
    overhead = statistics.median(timed_run(["true"], 10, workdir, log).wall for _ in range(5))
    started = time.time()
    try:
        rows = measure(args, corvc, workdir, log)
    finally:
        if not args.keep:
            for name in os.listdir(workdir):
                os.remove(os.path.join(workdir, name))
            os.rmdir(workdir)

    print(f"## Compile speed: corvc --check --target=linux64 beside C compilers on the same programs\n")
    print(f"- corvc: {corvc_text}, commit {corvc_commit()}")
    print(f"- machine: {cpu_model()}, {os.cpu_count()} cores, {memory_total()} memory, {platform.system()} "
          f"{platform.machine()}")
    print(f"- C compilers: {tool_version(['tcc', '-v'])}; {tool_version(['gcc', '--version'])}")
    clock_text = "wall-clock seconds" if args.clock == "wall" else "CPU seconds (user + system)"
    print(f"- {args.reps} repetition{'s' if args.reps > 1 else ''} each, median {clock_text}; MB is the peak resident set "
          f"(/usr/bin/time -v); time limit {args.timeout:g} s a run; starting a run costs {overhead * 1000:.0f} ms (included); run took {time.time() - started:.0f} s")
    print("- lines and MB count the Corvane program; the C twin does the same work (generic instances "
          "written out); x2 growth is corvc's time growth per doubling of the program; mem/src is corvc's "
          "peak memory over the source's size" + ("; x86 MB is the peak memory of the x86 deliverable "
          f"({os.path.relpath(args.x86_memory, ROOT)}), run once under qemu-i386 and read as it exits" if args.x86_memory else "") + "\n")
    print(table(rows, args.tools, args.clock, args.x86_memory))
    if log:
        print("\nFailed runs:")
        for entry in log:
            print(entry)
        sys.exit(1)


if __name__ == "__main__":
    main()
