#!/usr/bin/env python3
"""Checks system.cvh through real system calls.

    system_check.py --corvc CORVC [--emulator EMULATOR] --target TARGET

Builds one Corvane program that includes system.cvh with CORVC (started
through EMULATOR, such as qemu-i386, when given) for TARGET (linux64, linux32
or windows64), runs it in a folder prepared here with an environment of its
own (a 32-bit program under qemu-i386 where this kernel cannot start it, a
Windows one under wine) and compares what it prints and what it leaves in the
folder with what Python expects:

- env_get of set, empty, missing and prefix-sharing variables, with values
  read from the start block (whose fields the start-up code widens to 8 bytes
  on i386 too);
- run and run_output: exit statuses, a command killed by a signal, output of
  every size up to several pipe pieces, an empty output, and the environment
  the shell sees (every variable, the last one too);
- on Linux, 300 commands in a row leave no descriptor open (the count in
  /proc/self/fd before and after) and no child behind (wait4 of any child
  answers ECHILD);
- list_dir of a folder with hundreds of names (several reads of the
  entries), odd and long names, a missing path and a file; make_dir (mode
  0755 on Linux), remove_dir of full and empty folders, remove_file,
  rename_path, is_dir and current_dir, with the folder checked afterwards.

Exits 77 (skipped) when the target's programs cannot be run here.
"""
import argparse
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "math"))
import sample_run  # noqa: E402  (starts a linux32 program under qemu-i386 where the kernel cannot)

SKIP = 77

# Variables the program's environment holds, in this order: SYS_AB comes
# before SYS_A so that a prefix match would find the wrong one, SYS_LAST is
# the environment's last entry.
ENV = [("SYS_AB", "wrong"), ("SYS_A", "alpha"), ("SYS_EMPTY", ""), ("SYS_SPACE", "two words = x"),
       ("SYS_LONG", "L" * 3000)]
LOOKUPS = ["SYS_A", "SYS_AB", "SYS_EMPTY", "SYS_SPACE", "SYS_LONG", "SYS_LAST", "SYS_MISSING", "SYS_", "SYS_A=",
           "", "sys_a"]

NAMES = [f"file{i:03d}" for i in range(300)] + ["with space", "x" * 200, ".hidden", "..dots", "\u00e9t\u00e9"]

PROGRAM = r'''
include "system.cvh"
include "text.cvh"

fn line(tag: str, value: str)
  var t: Text
  text_add(&t, tag)
  text_add_byte(&t, ' ')
  text_add(&t, value)
  text_add_byte(&t, '|')
  print_str(text_view(&t))
  text_free(&t)
endfn

fn line_int(tag: str, value: i64)
  var t: Text
  text_add(&t, tag)
  text_add_byte(&t, ' ')
  text_add_int(&t, value)
  print_str(text_view(&t))
  text_free(&t)
endfn

fn line_bool(tag: str, value: bool)
  var t: Text
  text_add(&t, tag)
  text_add_byte(&t, ' ')
  text_add_bool(&t, value)
  print_str(text_view(&t))
  text_free(&t)
endfn

fn look(name: str)
  var v: str = "untouched"
  var found = env_get(name, &v)
  var t: Text
  text_add(&t, "env ")
  text_add(&t, name)
  text_add_byte(&t, ' ')
  text_add_bool(&t, found)
  text_add_byte(&t, ' ')
  text_add(&t, v)
  print_str(text_view(&t))
  text_free(&t)
  if found then
    str_free(v)
  end
endfn

fn capture(tag: str, command: str, file: str)
  var out: str
  var status = run_output(command, &out)
  line_int(tag, status as i64)
  var f = file_open(file, "wb")
  file_write_str(f, out)
  file_close(f)
  str_free(out)
endfn

fn count_names(path: str): i64
  var names = list_dir(path)
  var n = names.count as i64
  free_names(&names)
  return n
endfn

LOOKUPS

var names = list_dir("listing")
var i: u64 = 0
var f = file_open("listing.txt", "wb")
while i < names.count do
  file_write_str(f, names.items[i])
  file_write_byte(f, 10)
  i = i + 1
end
file_close(f)
free_names(&names)
line_int("missing", count_names("no such folder"))
line_int("file", count_names("plain.txt"))
line_bool("is_dir listing", is_dir("listing"))
line_bool("is_dir file", is_dir("plain.txt"))
line_bool("is_dir missing", is_dir("nothing"))
line_bool("make_dir", make_dir("made"))
line_bool("make_dir again", make_dir("made"))
line_bool("make_dir inner", make_dir("made/inner"))
line_bool("make_dir no parent", make_dir("nothing/inner"))
line_bool("remove_dir full", remove_dir("made"))
line_bool("remove_dir inner", remove_dir("made/inner"))
line_bool("remove_dir empty", remove_dir("made"))
line_bool("remove_dir missing", remove_dir("made"))
line_bool("make_dir kept", make_dir("kept"))
line_bool("remove_file", remove_file("doomed.txt"))
line_bool("remove_file again", remove_file("doomed.txt"))
line_bool("remove_file folder", remove_file("kept"))
line_bool("rename", rename_path("old.txt", "kept/new.txt"))
line_bool("rename missing", rename_path("old.txt", "other.txt"))
line_bool("rename folder", rename_path("kept", "kept2"))
var here = current_dir()
line("current_dir", here)
str_free(here)

COMMANDS
'''

LINUX_COMMANDS = r'''
line_int("run exit3", run("exit 3") as i64)
line_int("run true", run("true") as i64)
line_int("run kill9", run("kill -9 $$") as i64)
line_int("run kill15", run("kill -15 $$") as i64)
line_int("run missing", run("exec ./no-such-program 2>/dev/null") as i64)
capture("out echo", "echo hi; exit 5", "out-echo.bin")
capture("out empty", "true", "out-empty.bin")
capture("out big", "cat big.bin", "out-big.bin")
capture("out env", "printf '%s|' \"$SYS_A\" \"${SYS_EMPTY-unset}\" \"$SYS_SPACE\" \"$SYS_LAST\" \"${#SYS_LONG}\" \"${SYS_MISSING-unset}\"", "out-env.bin")
line_int("run env", run("test \"$SYS_LAST\" = omega") as i64)

// Many commands in a row: no descriptor stays open, no child stays behind.
var before = count_names("/proc/self/fd")
var k = 0
var bad = 0
while k < 150 do
  if run("exit 7") != 7 then
    bad = bad + 1
  end
  var out: str
  if run_output("echo x", &out) != 0 || str_len(out) != 2 then
    bad = bad + 1
  end
  str_free(out)
  k = k + 1
end
line_int("many bad", bad as i64)
line_int("many fds", count_names("/proc/self/fd") - before)
var status: i32 = 0
var number: i64 = 114
if target_64bit() then
  number = 61
end
line_int("children", syscall4(number, -1, &status as i64, 1, 0))
'''

WINDOWS_COMMANDS = r'''
line_int("run exit3", run("exit 3") as i64)
line_int("run true", run("exit 0") as i64)
capture("out echo", "echo hi& exit 5", "out-echo.bin")
capture("out empty", "rem", "out-empty.bin")
capture("out big", "type big.txt", "out-big.bin")
capture("out env", "echo %SYS_A%", "out-env.bin")
'''


def prepare(folder):
    os.makedirs(os.path.join(folder, "listing"))
    for name in NAMES:
        with open(os.path.join(folder, "listing", name), "w") as f:
            f.write(name)
    for name in ["plain.txt", "doomed.txt", "old.txt"]:
        with open(os.path.join(folder, name), "w") as f:
            f.write(name)
    with open(os.path.join(folder, "big.bin"), "wb") as f:
        f.write(bytes((i * 7 + i // 251) % 256 for i in range(70001)))
    with open(os.path.join(folder, "big.txt"), "wb") as f:
        f.write(b"".join(b"line %05d of the text that cmd types\r\n" % i for i in range(2000)))


def expected(folder, target):
    windows = target == "windows64"
    env = dict(ENV)
    env["SYS_LAST"] = "omega"
    want = []
    for name in LOOKUPS:
        value = env.get(name) if name and not name.endswith("=") else None
        if windows:
            # Windows names ignore case and an empty value counts as missing.
            value = {k.lower(): v for k, v in env.items()}.get(name.lower()) if name and "=" not in name else None
            if value == "":
                value = None
        want.append(f"env {name} {'true' if value is not None else 'false'} {value if value is not None else 'untouched'}")
    want += ["missing 0", "file 0", "is_dir listing true", "is_dir file false", "is_dir missing false",
             "make_dir true", "make_dir again false", "make_dir inner true", "make_dir no parent false",
             "remove_dir full false", "remove_dir inner true", "remove_dir empty true", "remove_dir missing false",
             "make_dir kept true", "remove_file true", "remove_file again false", "remove_file folder false",
             "rename true", "rename missing false", "rename folder true"]
    if windows:
        want.append("current_dir Z:" + folder.replace("/", "\\") + "|")
        want += ["run exit3 3", "run true 0", "out echo 5", "out empty 0", "out big 0", "out env 0"]
    else:
        want.append("current_dir " + os.path.realpath(folder) + "|")
        want += ["run exit3 3", "run true 0", "run kill9 137", "run kill15 143", "run missing 127",
                 "out echo 5", "out empty 0", "out big 0", "out env 0", "run env 0",
                 "many bad 0", "many fds 0", "children -10"]
    return want


def check_files(folder, target):
    problems = []
    windows = target == "windows64"

    def read(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()
    # The ANSI functions of Windows give names in the ANSI code page.
    listed = read("listing.txt").decode("cp1252" if windows else "utf-8").split("\n")[:-1]
    if sorted(listed) != sorted(NAMES):
        problems.append(f"list_dir gave {len(listed)} names, not the {len(NAMES)} made: "
                        f"{sorted(set(listed) ^ set(NAMES))[:5]}")
    # cmd's type is given text; sh's cat any bytes.
    with open(os.path.join(folder, "big.txt" if windows else "big.bin"), "rb") as f:
        big = f.read()
    newline = b"\r\n" if windows else b"\n"
    outputs = {"out-echo.bin": b"hi" + newline, "out-empty.bin": b"", "out-big.bin": big}
    if windows:
        outputs["out-env.bin"] = b"alpha\r\n"
    else:
        outputs["out-env.bin"] = b"alpha||two words = x|omega|3000|unset|"
    for name, data in outputs.items():
        got = read(name)
        if got != data:
            problems.append(f"{name}: {len(got)} bytes {got[:60]!r}, expected {len(data)} bytes {data[:60]!r}")
    for gone in ["made", "doomed.txt", "old.txt", "kept"]:
        if os.path.lexists(os.path.join(folder, gone)):
            problems.append(f"{gone} is still there")
    moved = os.path.join(folder, "kept2", "new.txt")
    if not os.path.isfile(moved) or read(os.path.join("kept2", "new.txt")) != b"old.txt":
        problems.append("old.txt did not become kept2/new.txt")
    if not windows:
        mode = stat.S_IMODE(os.stat(os.path.join(folder, "kept2")).st_mode)
        if mode != 0o755:
            problems.append(f"make_dir made mode {mode:o}, not 755")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--target", required=True, choices=["linux64", "linux32", "windows64"])
    ap.add_argument("--keep", help="a folder to keep the program and its files in")
    args = ap.parse_args()
    corvc_path = os.path.abspath(args.corvc)
    corvc = shlex.split(args.emulator) + [corvc_path] if args.emulator else [corvc_path]
    windows = args.target == "windows64"
    if windows and not (shutil.which("wine") and shutil.which("wineserver")):
        print("system_check: wine is not installed; skipped")
        return SKIP

    lookups = "\n".join(f'look("{name}")' for name in LOOKUPS)
    source = PROGRAM.replace("LOOKUPS", lookups).replace("COMMANDS", WINDOWS_COMMANDS if windows else LINUX_COMMANDS)
    folder = os.path.realpath(args.keep or tempfile.mkdtemp(prefix="system-check-"))
    os.makedirs(folder, exist_ok=True)
    prepare(folder)
    with open(os.path.join(folder, "check.cv"), "w") as f:
        f.write(source)
    exe = "check.exe" if windows else "check"
    build = subprocess.run(corvc + ["check.cv", "--target=" + args.target, "-o", exe], cwd=folder,
                           capture_output=True, text=True, timeout=600)
    if build.returncode != 0:
        print(build.stdout + build.stderr)
        print(f"system_check: the program did not build for {args.target}")
        return 1
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": folder}
    env.update(ENV)
    if windows:
        env.update({"WINEPREFIX": os.path.join(folder, "wineprefix"), "WINEDEBUG": "-all"})
        os.makedirs(env["WINEPREFIX"], exist_ok=True)
        run = ["wine", "./" + exe]
    else:
        run = ["./" + exe]
    env["SYS_LAST"] = "omega"
    try:
        result = sample_run.start_linux(run, args.target, cwd=folder, capture_output=True, timeout=300, env=env,
                                        preexec_fn=lambda: os.umask(0))
        if result is None:
            print("system_check: this machine cannot run 32-bit programs; skipped")
            return SKIP
    finally:
        if windows:
            subprocess.run(["wineserver", "-k"], env=env, timeout=60)
            subprocess.run(["wineserver", "-w"], env=env, timeout=60)
    out = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    got = out.split("\n")[:-1] if out.endswith("\n") else out.split("\n")
    want = expected(folder, args.target)
    problems = []
    for at in range(max(len(got), len(want))):
        g = got[at] if at < len(got) else "(nothing)"
        w = want[at] if at < len(want) else "(nothing)"
        if g != w:
            problems.append(f"line {at + 1}: printed {g[:200]!r}, expected {w[:200]!r}")
    if result.returncode != 0:
        problems.insert(0, f"the program ended with status {result.returncode}: "
                           f"{result.stderr.decode('latin-1')[-800:]}")
    if not problems:
        problems = check_files(folder, args.target)
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    for p in problems:
        print(p)
    print(f"system_check {args.target}: {len(want)} lines and the folder compared, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
