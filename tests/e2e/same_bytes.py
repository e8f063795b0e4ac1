#!/usr/bin/env python3
"""Both hosts write the same files: every end-to-end case that runs a program
it built (a case with a command other than corvc), the Windows form of each
that run.py --windows runs, and the 32-bit and ARM64 forms of each that run.py
--target linux32 and --target linux-arm64 run, and the ARM64 form again with
--release added where release_equal.py adds it (the optimised tier's code),
has its corvc commands run by two corvc
builds, one after the other in the same folder with the case's files, and
every file the folder holds after each must be byte for byte the same.

A comparison of nothing fails: no case to compare, or a case whose corvc
commands wrote no file on either host (each is listed and counted).
Exits with 77 (skipped) when the other build's corvc is missing."""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import release_equal  # noqa: E402
import run  # noqa: E402

# The ARM64 form of a case with --release added to the builds of its programs.
ARM64_RELEASE = "linux-arm64 --release"


def folder_files(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def written_by_corvc(case, files):
    """The names of the folder's files that the case did not bring as they are."""
    return [name for name, data in files.items() if case.files.get(name) != data]


def build_all(case, corvc, emulator, folder, target=None):
    """Runs the case's corvc commands in folder (for target linux32: built as
    32-bit programs); the problems met."""
    run.write_files(case, folder)
    env = run.case_env(case, folder)
    problems = []
    release = target == ARM64_RELEASE
    if release:
        target = "linux-arm64"
    for step in case.steps:
        if not step.argv or step.argv[0] != "corvc":
            continue
        argv = list(step.argv)
        if release and release_equal.builds_program(argv, target):
            argv.append("--release")
        argv, executable = run.command(argv, corvc, emulator, None, target)
        proc = subprocess.run(argv, executable=executable, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        status = step.linux32.get("status", step.status) if target == "linux32" else step.status
        if proc.returncode != status:
            problems.append(f"{corvc}: {' '.join(step.argv)}: exit status {proc.returncode}, expected {status}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--other-corvc", required=True)
    parser.add_argument("--other-emulator", default="")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    if not os.path.isfile(args.other_corvc):
        print(f"skipped: there is no {args.other_corvc} to compare with (scripts/build builds both hosts)")
        return 77
    hosts = [(os.path.abspath(args.corvc), shlex.split(args.emulator)),
             (os.path.abspath(args.other_corvc), shlex.split(args.other_emulator))]
    compared = failed = written = 0
    wrote_nothing = []
    cases = []
    for path in args.files:
        for case in run.parse(path):
            if not any(step.argv and step.argv[0] != "corvc" for step in case.steps):
                continue
            cases.append((path, case, None))
            windows = run.windows_case(case)
            if windows is not None:
                windows.title += " (as a Windows program)"
                cases.append((path, windows, None))
            if run.runs_on_linux32(case):
                cases.append((path, case, "linux32"))
            if run.runs_on_arm64(case, path):
                cases.append((path, case, "linux-arm64"))
                cases.append((path, case, ARM64_RELEASE))
    for path, case, target in cases:
        with tempfile.TemporaryDirectory(prefix="corvc-same-") as top:
            outputs, problems = [], []
            # One folder, emptied between the hosts: a program keeps the
            # absolute paths of its included files.
            folder = os.path.join(top, "case")
            for corvc, emulator in hosts:
                os.mkdir(folder)
                problems += build_all(case, corvc, emulator, folder, target)
                outputs.append(folder_files(folder))
                shutil.rmtree(folder)
            a, b = outputs
            made = set(written_by_corvc(case, a)) | set(written_by_corvc(case, b))
            written += len(made)
            for name in sorted(set(a) | set(b)):
                if name not in a or name not in b:
                    problems.append(f"{name} was written by one host only")
                elif a[name] != b[name]:
                    at = next(i for i in range(min(len(a[name]), len(b[name])) + 1)
                              if i == min(len(a[name]), len(b[name])) or a[name][i] != b[name][i])
                    problems.append(f"{name} differs between the hosts from byte {at} on "
                                    f"({len(a[name])} and {len(b[name])} bytes)")
            compared += 1
            shown = case.title + {None: "", "linux32": " (as a 32-bit program)",
                                  "linux-arm64": " (as an ARM64 program)",
                                  ARM64_RELEASE: " (as an ARM64 program, --release)"}[target]
            if not made:
                wrote_nothing.append(f"{os.path.basename(path)}:{case.line}: {shown}")
            if problems:
                failed += 1
                print(f"FAIL {os.path.basename(path)}:{case.line}: {shown}")
                for p in problems:
                    print("    " + p)
    for where in wrote_nothing:
        print(f"FAIL {where}: corvc wrote no file on either host, nothing to compare")
    print(f"{compared} cases compared ({written} files written by corvc), {failed} differ, "
          f"{len(wrote_nothing)} wrote nothing")
    if compared == 0 or written == 0:
        print("FAIL nothing was compared")
        return 1
    return 1 if failed or wrote_nothing else 0


if __name__ == "__main__":
    sys.exit(main())
