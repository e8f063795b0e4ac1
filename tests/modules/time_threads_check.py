#!/usr/bin/env python3
"""Checks time.cvh and threads.cvh on one target.

    time_threads_check.py --corvc CORVC [--emulator EMULATOR] --target TARGET

Builds one program for TARGET (linux64, linux32 or windows64) and runs it (a
32-bit one under qemu-i386, a Windows one under wine):

- date_from_unix and date_text over a table of Unix times (negative ones, leap
  days, century years, years 5 and 0 and before) against Python's datetime,
  shifted by whole 400-year cycles where datetime cannot reach;
- now_ns never goes backwards over many readings, sleep_ms waits at least
  about what it was asked and returns at once for 0 and negative times (loose
  bounds only), unix_time agrees with Python's clock to ten minutes;
- mutex_try_lock on a free and a held mutex, mutex_unlock of a held one;
- where the target has threads (64-bit), eight threads that add under one
  mutex, some yielding, must leave the exact total.

On Linux the run is traced (qemu-i386 -strace for linux32, strace for
linux64 where present): the clock, sleep, yield and futex calls must reach
the kernel as those calls, and unlocking a mutex nobody waits for must make
no futex call.

Exits 77 (skipped) when the target's programs cannot be run here.
"""
import argparse
import datetime
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "math"))
import sample_run  # noqa: E402

SKIP = 77
CYCLE = 146097 * 86400  # seconds in 400 Gregorian years

TIMES = [0, -1, 1, 86399, 86400, -86400, -86401, 951782400, 951868799, 951868800, 946684799,
         4107542400, 4102444800, 253402300799, 1234567890, 2147483647, 2147483648, -2147483648,
         -62135596800, -62135596801, -62040000000, -62167219200, -62198755200, -62230291200,
         -70000000000, -12219292800, 68043243391, 1709164800, 1709251199, 951696000]

PROGRAM = r'''
include "time.cvh"
include "text.cvh"
include "threads.cvh"

fn show_date(t: i64)
  var d = date_from_unix(t)
  var s = date_text(d)
  var line: Text
  text_add(&line, "@@date ")
  text_add_int(&line, t)
  text_add_byte(&line, ' ')
  text_add(&line, s)
  text_add_byte(&line, ' ')
  text_add_int(&line, d.weekday)
  text_add(&line, ";;")
  print_str(text_view(&line))
  text_free(&line)
  str_free(s)
endfn

fn say(tag: str, v: i64)
  var line: Text
  text_add(&line, "@@")
  text_add(&line, tag)
  text_add_byte(&line, ' ')
  text_add_int(&line, v)
  text_add(&line, ";;")
  print_str(text_view(&line))
  text_free(&line)
endfn

var lock: Mutex
var total: i64 = 0

fn worker(arg: *u8): i64
  var i = 0
  while i < 20000 do
    mutex_lock(&lock)
    var v = total
    if (i & 255) == 0 && arg as u64 == 1 then
      thread_yield()
    end
    total = v + 1
    mutex_unlock(&lock)
    i = i + 1
  end
  return 0
endfn

TIMES_HERE

var back = 0
var prev = now_ns()
var k = 0
while k < 20000 do
  var t = now_ns()
  if t < prev then
    back = back + 1
  end
  prev = t
  k = k + 1
end
say("backwards", back as i64)
var a = now_ms()
sleep_ms(60)
say("slept", now_ms() - a as i64)
a = now_ms()
sleep_ms(0)
sleep_ms(-5)
sleep_ms(-9223372036854775807)
say("zero", now_ms() - a as i64)
say("unix", unix_time() as i64)

var m: Mutex
var first = mutex_try_lock(&m)
var second = mutex_try_lock(&m)
say("try", (first as i64) * 100 + (second as i64) * 10 + m.state as i64)
print_str("@@MARK-UNLOCK-1 0;;")
mutex_unlock(&m)
say("MARK-UNLOCK-1-DONE", m.state as i64)
mutex_lock(&m)
m.state = 2
mutex_unlock(&m)
say("held-waited", m.state as i64)
thread_yield()

THREADS_HERE
'''

THREADS = r'''
var handles: [8]u64
var n = 0
while n < 8 do
  handles[n] = thread_start(worker, (n & 1) as u64 as *u8)
  n = n + 1
end
n = 0
while n < 8 do
  thread_wait(handles[n])
  n = n + 1
end
say("total", total as i64)
'''


def date_of(t):
    shift = 0
    while t < -62135596800:  # before 0001-01-01
        t += CYCLE
        shift += 400
    d = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=t)
    weekday = (d.weekday() + 1) % 7
    return (f"{d.year - shift}-{d.month:02d}-{d.day:02d} {d.hour:02d}:{d.minute:02d}:{d.second:02d}", weekday)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--target", required=True, choices=["linux64", "linux32", "windows64"])
    args = ap.parse_args()
    corvc = shlex.split(args.emulator) + [os.path.abspath(args.corvc)]
    if args.target == "windows64" and not (shutil.which("wine") and shutil.which("wineserver")):
        print("time_threads_check: wine is not installed; skipped")
        return SKIP
    threads = args.target != "linux32"
    source = PROGRAM.replace("TIMES_HERE", "\n".join(f"show_date({t})" for t in TIMES))
    source = source.replace("THREADS_HERE", THREADS if threads else "")
    folder = tempfile.mkdtemp(prefix="time-threads-")
    try:
        return run(args, corvc, source, folder, threads)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(args, corvc, source, folder, threads):
    with open(os.path.join(folder, "check.cv"), "w") as f:
        f.write(source)
    exe = "check.exe" if args.target == "windows64" else "check"
    build = subprocess.run(corvc + ["check.cv", "--target=" + args.target, "-o", exe], cwd=folder,
                           capture_output=True, text=True, timeout=600)
    if build.returncode != 0:
        print(build.stdout + build.stderr)
        print(f"time_threads_check: the program did not build for {args.target}")
        return 1
    env = None
    trace = None
    if args.target == "windows64":
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8",
               "WINEPREFIX": os.path.join(folder, "wineprefix"), "WINEDEBUG": "-all"}
        os.makedirs(env["WINEPREFIX"], exist_ok=True)
        argv = ["wine", "./" + exe]
    elif args.target == "linux32":
        if not shutil.which("qemu-i386"):
            print("time_threads_check: qemu-i386 is missing; skipped")
            return SKIP
        argv = ["qemu-i386", "-strace", "./" + exe]
        trace = "qemu"
    elif shutil.which("strace"):
        argv = ["strace", "-f", "-qq", "-e", "trace=!write", "./" + exe]
        trace = "strace"
    else:
        print("time_threads_check: strace is missing (scripts/install-deps installs it); skipped")
        return SKIP
    started = time.time()
    try:
        # A traced run (strace leaving out the writes, which qemu shows by
        # address only) merges the trace into the program's output, so that the
        # calls stand between the lines the program printed around them.
        result = sample_run.start_linux(argv, args.target, cwd=folder, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT if trace else subprocess.PIPE, timeout=300, env=env)
    finally:
        if env:
            subprocess.run(["wineserver", "-k"], env=env, timeout=60)
    if result is None:
        print("time_threads_check: this machine cannot run the program; skipped")
        return SKIP
    out = result.stdout.decode("latin-1").replace("\r\n", "\n")
    err = result.stderr.decode("latin-1") if result.stderr is not None else ""
    problems = []
    if result.returncode != 0:
        problems.append(f"the program ended with status {result.returncode}: {err[-800:]}")
    got = {}
    for tag, rest in re.findall(r"@@(\S+) ([^;\n]*);;", out):
        got.setdefault(tag, []).append(rest)
    dates = got.get("date", [])
    if len(dates) != len(TIMES):
        problems.append(f"{len(dates)} dates printed, {len(TIMES)} expected")
    for t, line in zip(TIMES, dates):
        text, weekday = date_of(t)
        want = f"{t} {text} {weekday}"
        if line != want:
            problems.append(f"date_from_unix({t}): got {line!r}, expected {want!r}")

    def number(key):
        try:
            return int(got[key][0].split()[-1])
        except (KeyError, IndexError, ValueError):
            problems.append(f"no {key} line")
            return None

    if number("backwards") not in (0, None):
        problems.append("now_ns went backwards")
    slept = number("slept")
    if slept is not None and not 55 <= slept < 30000:
        problems.append(f"sleep_ms(60) took {slept} ms")
    zero = number("zero")
    if zero is not None and not 0 <= zero < 2000:
        problems.append(f"sleep_ms of 0 and negative times took {zero} ms")
    unix = number("unix")
    if unix is not None and abs(unix - started) > 600:
        problems.append(f"unix_time said {unix}, Python {started:.0f}")
    if got.get("try") != ["101"]:
        problems.append(f"mutex_try_lock: got {got.get('try')}, expected ['101'] (taken, refused, held)")
    if got.get("MARK-UNLOCK-1-DONE") != ["0"] or got.get("held-waited") != ["0"]:
        problems.append(f"mutex_unlock left {got.get('MARK-UNLOCK-1-DONE')} and {got.get('held-waited')}")
    if threads and got.get("total") != ["160000"]:
        problems.append(f"eight threads of 20000 locked additions left {got.get('total')}, expected 160000")
    if trace:
        problems += check_trace(out, threads)
    for p in problems:
        print(p)
    print(f"time_threads_check {args.target}: {len(TIMES)} dates and the clock, sleep and mutex checks, "
          f"{len(problems)} problems")
    return 1 if problems else 0


def check_trace(text, threads):
    """The system calls the trace shows: the clock, sleep, yield and futex
    calls by name, and no futex call while a mutex nobody waits for is
    released."""
    problems = []
    names = set(re.findall(r"(?:^|\d |\] |\n)([a-z_0-9]+)\(", text))
    for want in ("clock_gettime", "nanosleep", "sched_yield", "futex"):
        if want not in names:
            problems.append(f"the trace shows no {want} call (calls seen: {sorted(names)})")
    for wrong in ("getuid", "getuid32", "getegid", "getegid32", "getxattr", "exit"):
        if wrong in names and not (wrong == "exit" and threads):
            problems.append(f"the trace shows a {wrong} call the modules never mean to make")
    quiet = re.search(r"@@MARK-UNLOCK-1 0;;(.*?)@@MARK-UNLOCK-1-DONE", text, re.S)
    if quiet is None:
        problems.append("the trace lacks the unlock markers")
    elif "futex" in quiet.group(1):
        problems.append("unlocking a mutex nobody waits for made a futex call")
    return problems


if __name__ == "__main__":
    sys.exit(main())
