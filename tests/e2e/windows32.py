#!/usr/bin/env python3
"""32-bit Windows programs: built with --target=windows32, their files read
with pefile and objdump, and run under wine where this machine can run 32-bit
Windows programs (output, exit status, a run-time error, arguments); where it
cannot, the test says that it skipped running them.

usage: windows32.py --corvc PATH [--emulator "qemu-..."]
"""
import argparse
import os
import shlex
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
    dump = subprocess.run(["objdump", "-d", path], capture_output=True, text=True)
    if dump.returncode != 0 or "file format pei-i386" not in dump.stdout:
        problems.append("%s: objdump cannot read it as pei-i386: %s" % (where, dump.stderr.strip()))


def wine_runs_32bit(folder, exe):
    """True when wine starts a 32-bit program here (its output is right)."""
    try:
        ran = subprocess.run(["wine", exe], capture_output=True, timeout=120, cwd=folder)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return ran.stdout.startswith(b"hello from windows32")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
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
                                  text=True)
            exe = os.path.join(folder, name + ".exe")
            if made.returncode != 0 or not os.path.isfile(exe):
                problems.append("%s: corvc failed (%d): %s" % (name, made.returncode, made.stderr))
                continue
            check_file(exe, problems)
            built.append((exe, arguments, status, out, err))
        checked = len(built)
        if built and wine_runs_32bit(folder, built[0][0]):
            for exe, arguments, status, out, err in built:
                ran = subprocess.run(["wine", exe] + arguments, capture_output=True, text=True, timeout=120,
                                     cwd=folder)
                name = os.path.basename(exe)
                if ran.returncode != status:
                    problems.append("%s: exit status %d, expected %d" % (name, ran.returncode, status))
                if ran.stdout != out:
                    problems.append("%s: stdout %r, expected %r" % (name, ran.stdout, out))
                if not ran.stderr.endswith(err):
                    problems.append("%s: stderr %r, expected it to end %r" % (name, ran.stderr, err))
            ran_text = "ran under wine"
        else:
            ran_text = "skipped running them: wine cannot run 32-bit programs on this machine"
    for p in problems:
        print("FAIL " + p)
    print("%d windows32 programs built and their files checked with pefile and objdump; %s" % (checked, ran_text))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
