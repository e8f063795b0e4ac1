#!/usr/bin/env python3
"""run.py's run_under_wine, with a stand-in for wine on the search path: a
command that wine itself could not start (start.exe's "Internal error", a
lost server) is run again until it starts, at most run.WINE_START_TRIES times
in all; a program's own failure, whatever it prints, runs once. And
run.Wine, with stand-ins for wineboot and wineserver: a prefix wineboot could
not make is removed and made again, at most run.WINE_START_TRIES times."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

# The stand-in prints FAILURE on the first FAILS starts, then "started", and
# counts its starts in the file 'starts'.
STAND_IN = r"""#!/bin/sh
n=$(cat starts 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > starts
if [ "$n" -le "$FAILS" ]; then
  printf "$FAILURE" >&$STREAM
  exit $STATUS
fi
echo started
"""

START_FAILURE = ("Application could not be started, or no application associated with the specified file.\\n"
                 "ShellExecuteEx failed: Internal error.\\n")

# (title, what the stand-in prints, stream, status, failing starts, starts expected, started at last)
CASES = [
    ("start.exe's internal error once", START_FAILURE, 2, 1, 1, 2, True),
    ("start.exe's internal error, the output through 2>&1 | sed", START_FAILURE, 1, 0, 2, 3, True),
    ("the server lost every time: tried no more than the limit", "wine client error:0: write: Bad file descriptor\\n",
     2, 1, 99, run.WINE_START_TRIES, False),
    ("a program that crashes is not started again", "wine: Unhandled page fault on read access to 0000000000000000\\n",
     2, 5, 1, 1, False),
    ("a file wine cannot load is not started again",
     "ShellExecuteEx failed: Bad EXE format for prog.exe.\\n", 2, 1, 1, 1, False),
    ("a program that prints the words in its own text runs once", "it said ShellExecuteEx failed: Internal error\\n",
     1, 1, 1, 1, False),
]


# wineboot fails on as many first runs as the file 'boot-fails' says, with
# status 53, after leaving a file in the prefix; it counts its runs in
# 'boots'. (run.Wine gives wine only its own environment.) wineserver does
# nothing.
BOOT_STAND_IN = r"""#!/bin/sh
n=$(cat "$HOME/boots" 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > "$HOME/boots"
[ -z "$(ls -A "$WINEPREFIX")" ] || { echo "the prefix was not empty" >&2; exit 2; }
touch "$WINEPREFIX/half-made"
[ "$n" -gt "$(cat "$HOME/boot-fails")" ] || { echo "wineboot failed" >&2; exit 53; }
"""
READY_STAND_IN = "#!/bin/sh\necho ready\n"

# (title, failing boots, boots expected, made at last)
PREFIX_CASES = [
    ("the prefix made at once", 0, 1, True),
    ("wineboot failed once: the prefix is made again from nothing", 1, 2, True),
    ("wineboot failed every time: no more tries than the limit", 99, run.WINE_START_TRIES, False),
]


def check_prefix_retry():
    failures = 0
    for title, fails, boots, made in PREFIX_CASES:
        with tempfile.TemporaryDirectory(prefix="corvc-wine-prefix-") as folder:
            bin_folder = os.path.join(folder, "bin")
            os.mkdir(bin_folder)
            for name, text in (("wineboot", BOOT_STAND_IN), ("wineserver", "#!/bin/sh\n"), ("wine", READY_STAND_IN)):
                with open(os.path.join(bin_folder, name), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(bin_folder, name), 0o755)
            with open(os.path.join(folder, "boot-fails"), "w") as f:
                f.write(str(fails))
            saved = os.environ.get("PATH", "/usr/bin:/bin")
            os.environ["PATH"] = bin_folder + os.pathsep + saved
            try:
                run.time.sleep = lambda seconds: None
                run.Wine(folder)
                got_made, problem = True, ""
            except RuntimeError as error:
                got_made, problem = False, str(error)
            finally:
                os.environ["PATH"] = saved
            with open(os.path.join(folder, "boots")) as f:
                got = int(f.read())
            ok = got == boots and got_made == made and (made or "status 53" in problem)
            print(("ok   " if ok else "FAIL ") + f"{title}: {got} boots (expected {boots}), made {got_made} {problem}")
            failures += not ok
    return failures


def main():
    failures = check_prefix_retry()
    with tempfile.TemporaryDirectory(prefix="corvc-wine-retry-") as folder:
        with open(os.path.join(folder, "wine"), "w") as f:
            f.write(STAND_IN)
        os.chmod(os.path.join(folder, "wine"), 0o755)
        for title, text, stream, status, fails, starts, started in CASES:
            if os.path.exists(os.path.join(folder, "starts")):
                os.remove(os.path.join(folder, "starts"))
            env = {"PATH": folder + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), "FAILURE": text,
                   "STREAM": str(stream), "STATUS": str(status), "FAILS": str(fails)}
            proc = run.run_under_wine(["wine", "./prog.exe"], cwd=folder, env=env, capture_output=True, timeout=60)
            with open(os.path.join(folder, "starts")) as f:
                got = int(f.read())
            ok = got == starts and (b"started" in proc.stdout) == started
            print(("ok   " if ok else "FAIL ") + f"{title}: {got} starts (expected {starts}), "
                  f"output {proc.stdout!r} {proc.stderr!r}")
            failures += not ok
    print(f"{len(CASES) + len(PREFIX_CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
