#!/usr/bin/env python3
"""32-bit Windows programs built with --target=windows32: their files read
with pefile and objdump; with --run, the programs run under wine instead
(output, exit status, a run-time error, arguments).

Whether wine runs 32-bit programs here is asked of a probe that owes nothing
to corvc: a program that the MinGW binutils assemble and link, whose entry
returns 7. When wine does not end it with status 7, --run prints why and exits
with 77, which CTest reports as a skip. Wine runs in a fresh prefix of its own
and its wineserver is ended before the script exits.

usage: windows32.py --corvc PATH [--emulator "qemu-..."] [--run]
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

try:
    import pefile
except ImportError:
    # Debian's python3-pefile, for a Python that does not see its packages.
    sys.path.append("/usr/lib/python3/dist-packages")
    import pefile

KERNEL32 = ["GetStdHandle", "WriteFile", "ExitProcess", "VirtualAlloc", "VirtualFree", "AddVectoredExceptionHandler",
            "ReadFile", "CreateFileA", "CloseHandle", "GetCommandLineA"]

# (name, source, arguments, status, stdout, stderr)
PROGRAMS = [
    ("hello", 'print_str("hello from windows32")\nprint_i64(-1234567890123)\n', [], 0,
     "hello from windows32\n-1234567890123\n", ""),
    ("status", "fn main(): i32\n  return 42\nendfn\n", [], 42, "", ""),
    ("fail", "fn divide(a: i64, b: i64): i64\n  return a / b\nendfn\nprint_i64(divide(7, 0))\n", [], 1, "",
     "runtime error: division by zero (at line 2, column 12)\n  in divide\n"
     "  called from the main program, at line 4\n"),
    ("args", 'var n = arg_count()\nprint_i64(n as i64)\nprint_str(arg_at(1))\n', ["one", "two"], 0,
     "3\none\n", ""),
]


def check_file(path, problems):
    pe = pefile.PE(path)
    where = os.path.basename(path)
    if pe.FILE_HEADER.Machine != 0x14C:
        problems.append("%s: machine %#x, not i386" % (where, pe.FILE_HEADER.Machine))
    if pe.OPTIONAL_HEADER.Magic != 0x10B:
        problems.append("%s: not a PE32 optional header" % where)
    if pe.OPTIONAL_HEADER.Subsystem != 3:
        problems.append("%s: subsystem %d, not the console" % (where, pe.OPTIONAL_HEADER.Subsystem))
    text = next((s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"), None)
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    if text is None or not text.VirtualAddress <= entry < text.VirtualAddress + text.Misc_VirtualSize:
        problems.append("%s: the entry point %#x is not in .text" % (where, entry))
    imported = {}
    for dll in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        imported.setdefault(dll.dll.decode().lower(), []).extend(i.name.decode() for i in dll.imports)
    if imported.get("kernel32.dll", [])[:10] != KERNEL32:
        problems.append("%s: KERNEL32 imports %s" % (where, imported.get("kernel32.dll")))
    dump = subprocess.run(["objdump", "-d", path], capture_output=True, text=True, timeout=300)
    if dump.returncode != 0 or "file format pei-i386" not in dump.stdout:
        problems.append("%s: objdump cannot read it as pei-i386: %s" % (where, dump.stderr.strip()))


SKIPPED = 77

# The probe: the entry returns 7, which Windows makes the process's status.
PROBE_SOURCE = ".globl start\nstart:\n  movl $7, %eax\n  ret\n"
PROBE_SCRIPT = "SECTIONS { . = 0x401000; .text : { *(.text) } }\n"


def why_wine_cannot_run_32bit(folder, env):
    """None when wine runs a 32-bit program here, else the reason it does not
    (or why that cannot be found out)."""
    tools = ["wine", "x86_64-w64-mingw32-as", "x86_64-w64-mingw32-ld"]
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        return f"{', '.join(missing)} missing (scripts/install-deps installs them)"
    probe = os.path.join(folder, "probe32")
    with open(probe + ".s", "w") as f:
        f.write(PROBE_SOURCE)
    with open(probe + ".ld", "w") as f:
        f.write(PROBE_SCRIPT)
    for argv in (["x86_64-w64-mingw32-as", "--32", "-o", probe + ".o", probe + ".s"],
                 ["x86_64-w64-mingw32-ld", "-m", "i386pe", "-T", probe + ".ld", "--subsystem", "console",
                  "-e", "start", "-o", probe + ".exe", probe + ".o"]):
        made = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        if made.returncode != 0:
            return f"the probe could not be built: {' '.join(argv)}: {made.stderr.strip()}"
    try:
        ran = subprocess.run(["wine", probe + ".exe"], capture_output=True, text=True, timeout=300, cwd=folder,
                             env=env)
    except subprocess.TimeoutExpired:
        return "wine did not end a 32-bit probe program within 300 s"
    if ran.returncode != 7:
        said = ran.stderr.strip().splitlines()
        return (f"wine cannot run 32-bit programs on this machine (a 32-bit probe program ended with status "
                f"{ran.returncode}, not 7" + (f"; wine said: {said[-1]}" if said else "") + ")")
    return None


def run_programs(folder, built, problems):
    """Runs the built programs under wine in a fresh prefix; the reason it
    could not, or None."""
    env = dict(os.environ, WINEPREFIX=os.path.join(folder, "wineprefix"), WINEDEBUG="-all")
    try:
        why = why_wine_cannot_run_32bit(folder, env)
        if why:
            return why
        for exe, arguments, status, out, err in built:
            ran = subprocess.run(["wine", exe] + arguments, capture_output=True, text=True, timeout=120,
                                 cwd=folder, env=env)
            name = os.path.basename(exe)
            if ran.returncode != status:
                problems.append("%s: exit status %d, expected %d" % (name, ran.returncode, status))
            if ran.stdout != out:
                problems.append("%s: stdout %r, expected %r" % (name, ran.stdout, out))
            if not ran.stderr.endswith(err):
                problems.append("%s: stderr %r, expected it to end %r" % (name, ran.stderr, err))
        return None
    finally:
        if shutil.which("wineserver") and os.path.isdir(env["WINEPREFIX"]):
            subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=60)
            subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--run", action="store_true", help="run the programs under wine instead of reading their files")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    corvc = (emulator + ["-0", "corvc"] if emulator else []) + [os.path.abspath(args.corvc)]
    problems = []
    with tempfile.TemporaryDirectory(prefix="corvc-win32-") as folder:
        built = []
        for name, source, arguments, status, out, err in PROGRAMS:
            with open(os.path.join(folder, name + ".cv"), "w") as f:
                f.write(source)
            made = subprocess.run(corvc + [name + ".cv", "--target=windows32"], cwd=folder, capture_output=True,
                                  text=True, timeout=300)
            exe = os.path.join(folder, name + ".exe")
            if made.returncode != 0 or not os.path.isfile(exe):
                problems.append("%s: corvc failed (%d): %s" % (name, made.returncode, made.stderr))
                continue
            if not args.run:
                check_file(exe, problems)
            built.append((exe, arguments, status, out, err))
        why_not = run_programs(folder, built, problems) if args.run else None
    for p in problems:
        print("FAIL " + p)
    if problems:
        return 1
    if why_not:
        print(f"skipped: {why_not}")
        return SKIPPED
    done = "ran under wine" if args.run else "their files checked with pefile and objdump"
    print("%d windows32 programs built, %s" % (len(built), done))
    return 0


if __name__ == "__main__":
    sys.exit(main())
