#!/usr/bin/env python3
"""Reads the output of ctest runs and fails when a test was skipped that
tests/expected_skips does not expect on this machine.

usage: check_skips.py LIST BUILD=CTEST-OUTPUT...

Each BUILD=CTEST-OUTPUT names a build folder and a file holding what ctest
printed for it. The skipped tests are those in ctest's closing list "The
following tests did not run:" marked (Skipped). Each line of LIST is

    BUILDS TEST CONDITION    # why

where BUILDS is a build folder's last name (x86, arm64, asan) or '*' for all,
TEST a test's name, and CONDITION one of
    always       the test never has anything to run in that build
    no-32bit     this machine cannot start 32-bit x86 programs (a program that
                 gcc -m32 builds does not run)
    no-i386-asound  ALSA's library for i386 (libasound.so.2 of libasound2:i386)
                 is not installed
    no-i386-gl   the i386 X11, OpenGL, EGL and OpenGL ES libraries
                 (libX11.so.6, libGL.so.1, libEGL.so.1, libGLESv2.so.2) are
                 not all installed
The script prints every skip with its verdict and exits with 1 when any skip
is unexpected (or a file cannot be read), else 0."""
import os
import re
import subprocess
import sys
import tempfile


def runs_32bit():
    """Whether this machine starts a 32-bit x86 program built by gcc -m32."""
    with tempfile.TemporaryDirectory(prefix="corvc-probe32-") as folder:
        source, program = os.path.join(folder, "probe.c"), os.path.join(folder, "probe")
        with open(source, "w") as f:
            f.write("int main(void) { return 0; }\n")
        try:
            if subprocess.run(["gcc", "-m32", "-o", program, source], capture_output=True, timeout=120).returncode:
                return False
            return subprocess.run([program], capture_output=True, timeout=60).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False


I386_ASOUND = ["/usr/lib/i386-linux-gnu/libasound.so.2", "/lib/i386-linux-gnu/libasound.so.2",
               "/usr/lib32/libasound.so.2", "/lib32/libasound.so.2"]

I386_GL = ["libX11.so.6", "libGL.so.1", "libEGL.so.1", "libGLESv2.so.2"]


def has_i386_gl():
    return all(any(os.path.exists(os.path.join(d, lib)) for d in ("/usr/lib/i386-linux-gnu", "/lib/i386-linux-gnu"))
               for lib in I386_GL)


CONDITIONS = {"always": lambda: True, "no-32bit": lambda: not runs_32bit(),
              "no-i386-asound": lambda: not any(os.path.exists(p) for p in I386_ASOUND),
              "no-i386-gl": lambda: not has_i386_gl()}


def read_list(path):
    """[(builds, test, condition, why, line number)]"""
    entries = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text, _, why = line.partition("#")
            words = text.split()
            if not words:
                continue
            if len(words) != 3 or words[2] not in CONDITIONS:
                sys.exit(f"{path}:{number}: expected BUILDS TEST CONDITION ({', '.join(CONDITIONS)})")
            entries.append((words[0], words[1], words[2], why.strip(), number))
    return entries


def skipped_tests(text):
    """The names ctest's closing list marks (Skipped)."""
    _, found, rest = text.partition("The following tests did not run:")
    if not found:
        return []
    names = []
    for line in rest.splitlines()[1:]:
        m = re.match(r"^\s+\d+ - (\S+) \((\w[\w ]*)\)$", line)
        if not m:
            break
        if m.group(2) == "Skipped":
            names.append(m.group(1))
    return names


def main():
    if len(sys.argv) < 3 or any("=" not in a for a in sys.argv[2:]):
        sys.exit(__doc__)
    entries = read_list(sys.argv[1])
    holds = {}

    def condition_holds(name):
        if name not in holds:
            holds[name] = CONDITIONS[name]()
        return holds[name]

    unexpected = 0
    print("skipped tests:")
    shown = 0
    for pair in sys.argv[2:]:
        build, _, log = pair.partition("=")
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError as e:
            print(f"  {build}: cannot read {log}: {e}")
            unexpected += 1
            continue
        for test in skipped_tests(text):
            shown += 1
            match = [e for e in entries if e[0] in ("*", os.path.basename(build.rstrip("/"))) and e[1] == test]
            expected = next((e for e in match if condition_holds(e[2])), None)
            if expected:
                print(f"  {build}: {test}: expected ({expected[2]}: {expected[3]})")
            else:
                unexpected += 1
                why = (f"listed for '{match[0][2]}', which does not hold on this machine" if match
                       else "not in " + sys.argv[1])
                print(f"  {build}: {test}: UNEXPECTED ({why})")
    if not shown:
        print("  none")
    print(f"skips: {unexpected} unexpected" if unexpected else "skips: all expected on this machine")
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main())
