#!/usr/bin/env python3
"""Every runnable end-to-end program must print under --release what it
prints in a default build.

For each case of the given case files (run.py's format), the case's commands
run twice, each time in a fresh copy of the case's folder: once as written
(the default build) and once with --release added to every corvc command that
builds a program for the target under test and names no build mode of its own.
Every run of a program the case built ('./NAME ARGS', with the command's
standard input) must then end with the same status and write the same
standard output and standard error in both. A run whose default build ends in
a run-time error is left out: --release drops the checks that report it. A
case whose default build fails as the case expects (a case about a build
error) has nothing to compare and is left out too; one whose default build
fails where the case expects a program is a failure. Every case and run left
out is counted in the closing line.

    release_equal.py --corvc BUILD/corvc [--emulator "qemu-i386 ..."]
                     [--windows] [--env NAME=VALUE ...] [--jobs J] CASES.t ...

With --windows the programs are built for windows64 instead and run under
wine (cases that run.py --windows would run; their corvc commands are
rewritten as it rewrites them). --env sets a variable for the --release
builds only (CORVC_NO_OPT=1, say: the tree tier alone must agree too). When no
program of the files could be compared the script exits with 77 (a skip).
"""
import argparse
import concurrent.futures
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402

# Flags that choose a build mode or stop before a program exists.
MODE_FLAGS = ("--release", "--release-checked", "--check", "--json")
SUBCOMMANDS = ("fmt", "doc", "new", "test", "build", "lsp")


def builds_program(argv, target):
    """True when a corvc command builds a program for the target in the
    default mode (so that --release may be added to it)."""
    if not argv or argv[0] != "corvc" or len(argv) < 2 or argv[1] in SUBCOMMANDS:
        return False
    if target == "linux-arm64":
        argv = [run.ARM64_TARGETS.get(a, a) for a in argv]
    if any(a in MODE_FLAGS or a.startswith("--shader") for a in argv[1:]):
        return False
    return ("--target=" + target) in argv[1:]


class Tools:
    """The wine prefix and server that every wine run shares (run.py's),
    made before any case runs."""

    def __init__(self, windows):
        self.folder = tempfile.mkdtemp(prefix="corvc-release-tools-")
        self.wine = run.Wine(self.folder) if windows else None

    def wine_env(self):
        return {"WINEPREFIX": self.wine.env["WINEPREFIX"], "WINEDEBUG": "-all"}

    def close(self):
        if self.wine is not None:
            self.wine.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def target_of(args):
    return "windows64" if args.windows else args.target or "linux64"


def run_steps(case, steps, corvc, emulator, release, extra_env, windows, tools, target):
    """Runs the case's commands in a fresh folder; gives, per program run,
    (step number, status, stdout, stderr), and the first failure to build."""
    results = []
    with tempfile.TemporaryDirectory(prefix="corvc-release-") as folder:
        run.write_files(case, folder)
        env = run.case_env(case, folder)
        if windows:
            env.update(tools.wine_env())
        for number, step in enumerate(steps):
            argv = list(step.argv)
            if target == "linux-arm64" and argv and argv[0] == "corvc":
                argv = [run.ARM64_TARGETS.get(a, a) for a in argv]
            is_build = builds_program(argv, target)
            step_env = dict(env)
            if is_build and release:
                argv.append("--release")
                step_env.update(extra_env)
            if argv[0] == "corvc":
                full = ([corvc] if not emulator else emulator + ["-0", "corvc", corvc]) + argv[1:]
            elif argv[0].startswith("./") and windows:
                full = ["wine", argv[0] + ".exe"] + argv[1:]
            elif target == "linux-arm64" and (argv[0].startswith("./") or argv[:2] == ["sh", "-c"]):
                full, _ = run.command(argv, corvc, emulator, None, target, folder)
            elif argv[0].startswith("./"):
                full = argv
            else:
                full = ["sh", "-c", " ".join(shlex.quote(a) for a in argv)]
            start = run.run_under_wine if windows and argv[0] != "corvc" else subprocess.run
            try:
                done = start(full, cwd=folder, env=step_env, input=step.stdin, capture_output=True, timeout=120)
            except subprocess.TimeoutExpired:
                results.append((number, "timeout", b"", b""))
                continue
            except FileNotFoundError:
                results.append((number, "missing", b"", b""))
                continue
            if is_build and done.returncode != 0:
                return results, (number, done.returncode, "step %d (%s) failed to build:\n%s" % (
                    number, " ".join(argv), done.stderr.decode("utf-8", "backslashreplace")))
            if argv[0].startswith("./"):
                # The folder differs between the two runs: a program that
                # prints its own path (wine gives the full one) says {DIR}.
                out, err = done.stdout, done.stderr
                for form in (folder, "Z:" + folder.replace("/", "\\")):
                    out = out.replace(form.encode(), b"{DIR}")
                    err = err.replace(form.encode(), b"{DIR}")
                results.append((number, done.returncode, out, err))
    return results, None


def windows_steps(case):
    """The case's steps as run.py --windows runs them, or None when it would
    skip the case."""
    converted = run.windows_case(case)
    if converted is None:
        return None
    steps = []
    for step in converted.steps:
        if step.argv and step.argv[0] == "wine":
            step.argv = [step.argv[1][:-4] if step.argv[1].endswith(".exe") else step.argv[1]] + step.argv[2:]
        steps.append(step)
    return steps


class Outcome:
    """What one case gave: program runs compared, problems, runs left out
    (their default build's run ended in a run-time error, timed out or did not
    start) and whether the whole case was left out (its default build fails as
    the case expects)."""

    def __init__(self, compared=0, problems=(), runs_left_out=0, case_left_out=None):
        self.compared, self.problems = compared, list(problems)
        self.runs_left_out, self.case_left_out = runs_left_out, case_left_out


def expected_status(step, target):
    overrides = step.arm64 if target == "linux-arm64" else {}
    return overrides.get("status", step.status)


def compare_case(path, case, args, tools):
    """The Outcome of one case."""
    if args.windows:
        steps = windows_steps(case)
        if steps is None:
            return Outcome()
    else:
        steps = case.steps
    target = target_of(args)
    if target == "linux-arm64" and not run.runs_on_arm64(case, path):
        return Outcome()
    if not any(s.argv and builds_program(s.argv, target) for s in steps):
        return Outcome()
    if not any(s.argv and s.argv[0].startswith("./") for s in steps):
        return Outcome()
    where = "%s:%d: %s" % (os.path.basename(path), case.line, case.title)
    plain, failure = run_steps(case, steps, args.corvc, args.emulator, False, {}, args.windows, tools, target)
    if failure:
        number, status, text = failure
        if status == expected_status(steps[number], target):
            # The case is about a build error: nothing runnable to compare.
            return Outcome(case_left_out=where)
        return Outcome(problems=["%s\n  default build: %s" % (where, text)])
    released, failure = run_steps(case, steps, args.corvc, args.emulator, True, args.env, args.windows, tools,
                                  target)
    if failure:
        return Outcome(problems=["%s\n  --release: %s" % (where, failure[2])])
    problems, compared, left_out = [], 0, 0
    for (number, status, out, err), (_, r_status, r_out, r_err) in zip(plain, released):
        if b"runtime error" in err or status in ("timeout", "missing"):
            left_out += 1
            continue
        compared += 1
        if (status, out, err) != (r_status, r_out, r_err):
            problems.append("%s\n  run at step %d: default status %s, --release status %s\n"
                            "  default stdout %r\n  release stdout %r\n  default stderr %r\n  release stderr %r" % (
                                where, number, status, r_status, out[:400], r_out[:400], err[:400], r_err[:400]))
    return Outcome(compared, problems, left_out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--host", default="x86")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--target", choices=["linux-arm64"], default=None)
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()
    args.emulator = shlex.split(args.emulator)
    args.corvc = os.path.abspath(args.corvc)
    args.env = dict(item.partition("=")[::2] for item in args.env)
    if args.target == "linux-arm64" and not shutil.which("qemu-aarch64"):
        print("skipped: qemu-aarch64 is missing")
        sys.exit(run.SKIPPED)
    tools = Tools(args.windows)
    work = [(path, case) for path in args.cases for case in run.parse(path)]
    compared, problems, runs_left_out, cases_left_out = 0, [], 0, []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for outcome in pool.map(lambda item: compare_case(item[0], item[1], args, tools), work):
                compared += outcome.compared
                problems += outcome.problems
                runs_left_out += outcome.runs_left_out
                if outcome.case_left_out:
                    cases_left_out.append(outcome.case_left_out)
    finally:
        tools.close()
    for where in cases_left_out:
        print("left out (its default build fails, as the case expects): " + where)
    for problem in problems:
        print(problem)
    print("release_equal: %d program runs compared, %d problems; left out: %d cases whose default build fails, "
          "%d runs whose default build ends in a run-time error or does not run" % (
              compared, len(problems), len(cases_left_out), runs_left_out))
    if problems:
        sys.exit(1)
    if compared == 0:
        sys.exit(run.SKIPPED)


if __name__ == "__main__":
    main()
