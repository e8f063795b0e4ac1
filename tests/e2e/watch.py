#!/usr/bin/env python3
"""corvc FILE --watch driven from outside: the script edits the sources while
corvc waits, reads what corvc says, and checks its whole standard error and
its status at the end.

Files are replaced whole (written beside, given their modification time,
then renamed into place), so corvc never sees a half-written file or a time
that is about to change. No step is timed: the script waits for the messages
it expects, each wait bounded only so that a corvc that never answers fails
the test instead of hanging it."""
import argparse
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time

WAIT = 300  # seconds: a bound on each wait, generous for qemu and the sanitizer build
# A modification time well in the past, in whole seconds; files get times within it.
SECOND = 1_700_000_000
WATCHING = ("\ncorvc --watch: fix the mistakes above and save -- corvc will check again by itself "
            "(Ctrl+C to stop)\n")
CHANGED = "\n---- file changed: checking again ----\n"


class Corvc:
    """One corvc process; its standard error is read as it comes."""

    def __init__(self, argv, folder, env):
        # An interrupt must reach corvc as from a terminal, even when this
        # script runs where SIGINT is ignored (a background job).
        self.proc = subprocess.Popen(argv[1], executable=argv[0], cwd=folder, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.err = b""
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stderr.fileno(), 4096)
            with self.changed:
                if not chunk:
                    self.done = True
                    self.changed.notify_all()
                    return
                self.err += chunk
                self.changed.notify_all()

    def text(self):
        with self.changed:
            return self.err.decode("utf-8", "backslashreplace")

    def wait_for(self, needle, count=1):
        """Waits until needle has appeared count times; False when corvc ended
        or the bound passed first."""
        want = needle.encode()
        deadline = time.monotonic() + WAIT
        with self.changed:
            while self.err.count(want) < count:
                left = deadline - time.monotonic()
                if left <= 0 or getattr(self, "done", False):
                    return False
                self.changed.wait(left)
            return True

    def finish(self):
        """The exit status (None when corvc did not end within the bound)."""
        try:
            status = self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        self.reader.join(timeout=WAIT)
        return status


def replace(folder, name, text, nanoseconds):
    """Puts a new file at name at once, with the given modification time."""
    path = os.path.join(folder, name)
    fresh = path + ".new"
    with open(fresh, "w") as f:
        f.write(text)
    os.utime(fresh, ns=(SECOND * 10**9, SECOND * 10**9 + nanoseconds))
    os.rename(fresh, path)


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, title, condition, detail=""):
        if not condition:
            self.failures.append(f"{title}: {detail}" if detail else title)

    def same(self, title, got, want):
        if isinstance(want, str):
            self.expect(title, got == want, f"\n--- expected\n{want}--- got\n{got}---")
        else:
            self.expect(title, got == want, f"{got!r}, expected {want!r}")


def scenario_same_second(start, folder, checks):
    """a fix saved within the same second as the failing save
    (the two modification times differ only in their nanoseconds)"""
    replace(folder, "prog.cv", 'var n: i32 = "one"\nprint_i32(n)\n', 100_000_000)
    corvc = start(["prog.cv", "--watch", "--target=linux64"])
    checks.expect("same second: the first watch line", corvc.wait_for(WATCHING), corvc.text())
    replace(folder, "prog.cv", "var n: i32 = 1\nprint_i32(n)\n", 600_000_000)
    status = corvc.finish()
    checks.same("same second: status", status, 0)
    checks.same("same second: messages", corvc.text(),
                "1:14: type error: the value for 'n' should be i32, but it's str\n"
                '     1 | var n: i32 = "one"\n'
                "       |              ^~~~~\n"
                "corvc: 1 type error(s), stopping\n" + WATCHING + CHANGED + "corvc: wrote prog\n")
    if status == 0:
        run = subprocess.run([os.path.join(folder, "prog")], capture_output=True, timeout=60)
        checks.same("same second: the program built at last", (run.returncode, run.stdout), (0, b"1\n"))


def scenario_include_rounds(start, folder, checks):
    """included files, rounds that fail again, a file never read
    An included file is watched; a save that still fails waits again with a
    fresh snapshot; a file the failed compile never reached is not watched."""
    lib = os.path.realpath(os.path.join(folder, "lib.cvh"))
    replace(folder, "main.cv", 'include "lib.cvh"\nprint_i32(value())\n', 0)
    replace(folder, "lib.cvh", 'fn value(): i32\n  return "x"\nendfn\n', 0)
    corvc = start(["main.cv", "--watch", "--target=linux64", "-o", "main"])
    checks.expect("rounds: first watch line", corvc.wait_for(WATCHING), corvc.text())
    # Still wrong, differently: lib.cvh now includes a file with a parse
    # error, after which a third file is included that the compile never gets
    # to. The new files come first, so the compile that lib.cvh's change
    # starts finds them.
    replace(folder, "broken.cvh", 'var = 1\ninclude "unreached.cvh"\n', 0)
    replace(folder, "unreached.cvh", "fn never(): i32\n  return 0\nendfn\n", 0)
    replace(folder, "lib.cvh", 'include "broken.cvh"\nfn value(): i32\n  return true\nendfn\n', 1)
    checks.expect("rounds: second watch line", corvc.wait_for(WATCHING, 2), corvc.text())
    # Includes are read only after a file parses, so unreached.cvh was not
    # read and is not watched: saving it changes nothing. A few polls go by
    # (no timing is asserted: a wrong watch would show as an extra round).
    replace(folder, "unreached.cvh", "fn never(): i32\n  return 1\nendfn\n", 5)
    time.sleep(2)
    checks.expect("rounds: no round for a file never read", corvc.text().count(CHANGED) == 1, corvc.text())
    replace(folder, "broken.cvh", "var b = 1\n", 9)
    replace(folder, "lib.cvh", "fn value(): i32\n  return 7\nendfn\n", 3)
    status = corvc.finish()
    checks.same("rounds: status", status, 0)
    broken = os.path.realpath(os.path.join(folder, "broken.cvh"))
    text = corvc.text()
    # The last fix is two files saved one after the other: corvc may compile in
    # between (and fail once more, on the old lib.cvh) or after both.
    between = (f"{lib}:3:10: type error: the returned value should be i32, but it's bool\n"
               "     3 |   return true\n"
               "       |          ^~~~\n"
               "corvc: 1 type error(s), stopping\n" + WATCHING + CHANGED)
    head = (f"{lib}:2:10: type error: the returned value should be i32, but it's str\n"
            '     2 |   return "x"\n'
            "       |          ^~~\n"
            "corvc: 1 type error(s), stopping\n" + WATCHING + CHANGED +
            f"{broken}:1:5: parse error: expected variable name (got EQ '=')\n"
            "     1 | var = 1\n"
            "       |     ^\n"
            "corvc: error(s) resolving includes, stopping\n" + WATCHING + CHANGED)
    tail = "corvc: wrote main\n"
    checks.expect("rounds: messages", text in (head + tail, head + between + tail),
                  f"\n--- expected\n{head}[{between}]{tail}--- got\n{text}---")


def scenario_deleted(start, folder, checks):
    """the main file deleted: waiting until interrupted
    Deleting the main file counts as a change; the compile cannot open it,
    nothing is left to watch, and corvc waits until it is interrupted."""
    replace(folder, "gone.cv", "var = 1\n", 0)
    corvc = start(["gone.cv", "--watch", "--target=linux64"])
    checks.expect("deleted: first watch line", corvc.wait_for(WATCHING), corvc.text())
    os.remove(os.path.join(folder, "gone.cv"))
    checks.expect("deleted: second watch line", corvc.wait_for(WATCHING, 2), corvc.text())
    checks.expect("deleted: still waiting", corvc.proc.poll() is None, corvc.text())
    corvc.proc.send_signal(signal.SIGINT)
    status = corvc.finish()
    checks.same("deleted: ended by the interrupt", status, -signal.SIGINT)
    checks.same("deleted: messages", corvc.text(),
                "1:5: parse error: expected variable name (got EQ '=')\n"
                "     1 | var = 1\n"
                "       |     ^\n"
                "corvc: 1 parse error(s), stopping\n" + WATCHING + CHANGED +
                "corvc: cannot open 'gone.cv'\n" + WATCHING)


def scenario_first_time(start, folder, checks):
    """a program that compiles at once ends at once, without a watch line"""
    replace(folder, "fine.cv", "print_i32(3)\n", 0)
    corvc = start(["fine.cv", "--watch", "--target=linux64"])
    status = corvc.finish()
    checks.same("first time: status", status, 0)
    checks.same("first time: messages", corvc.text(), "corvc: wrote fine\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    corvc_path = os.path.abspath(args.corvc)
    checks = Checks()
    scenarios = [scenario_first_time, scenario_same_second, scenario_include_rounds, scenario_deleted]
    for scenario in scenarios:
        with tempfile.TemporaryDirectory(prefix="corvc-watch-") as folder:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8"}
            for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "QEMU_RESERVED_VA"):
                if name in os.environ:
                    env[name] = os.environ[name]

            started = []

            def start(arguments):
                if emulator:
                    argv = (emulator[0], emulator + ["-0", "corvc", corvc_path] + arguments)
                else:
                    argv = (corvc_path, ["corvc"] + arguments)
                started.append(Corvc(argv, folder, env))
                return started[-1]

            before = len(checks.failures)
            try:
                scenario(start, folder, checks)
            finally:
                # A scenario that stopped early leaves no corvc watching.
                for corvc in started:
                    if corvc.proc.poll() is None:
                        corvc.proc.kill()
                        corvc.proc.wait()
            print(f"{'FAIL' if len(checks.failures) > before else 'ok  '} {scenario.__doc__.splitlines()[0]}")
    for failure in checks.failures:
        print("    " + failure.replace("\n", "\n    "))
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
