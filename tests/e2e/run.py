#!/usr/bin/env python3
"""Runs end-to-end cases against one corvc binary.

A case file holds cases one after another:

    === title of the case
    env NAME=VALUE            (any number; the environment is otherwise minimal)
    $ corvc ARGS...           (a command; shell-like quoting; 'corvc' is the binary)
    ? STATUS                  (expected exit status of the command, default 0)
    --- file PATH             (text written to PATH in the case's folder before the run;
                               lines up to the next section, each ending in a newline)
    --- bytes PATH            (one Python bytes literal, for bytes text cannot show)
    --- stdout                (the command's exact standard output; absent means empty)
    --- stdout-bytes          (the same as one Python bytes literal, for output that
                               ends in empty lines; parentheses may spread it over lines)
    --- stderr                (the command's exact standard error; absent means empty)
    --- stdin                 (the command's standard input, lines each ending in a
                               newline; absent means empty)
    --- stdin-bytes           (the same as one Python bytes literal)
    --- exists PATH           (after the run PATH must exist; 'absent' likewise)
    --- same PATH             (after the run PATH must still hold what '--- file' wrote)
    --- written PATH          (after the run PATH must hold exactly these lines, each
                               ending in a newline)

A case may run several commands, one after another, in the same folder: each
'$' line starts a command (also right after a section, which it closes), and
the '?', '--- stdout', '--- stdout-bytes', '--- stderr', '--- stdin' and
'--- stdin-bytes' lines after it are that command's; '?' comes straight after its '$'. A command other than corvc runs
as written: './prog' runs a program corvc built (natively: this machine runs
x86-64 programs), 'freestanding-loader IMAGE' runs a freestanding x86-64
image under the test loader of freestanding_loader.c (built once with the
system's C compiler), and 'freestanding-loader32 IMAGE' a freestanding i386
image under the loader of freestanding_loader32.c (built with cc -m32). The files are written before the first command; the
exists, absent, same and written checks come after the last.

32-bit x86 programs that a case built run natively where the kernel can start
them, else under qemu-i386 (also where a 'sh -c' text names them as ./NAME).
With --target linux32 the cases run again for 32-bit Linux: every
'--target=linux64' of a corvc command becomes '--target=linux32'. A case with
a corvc command for any other target, or with the line 'only linux64', is
skipped there. Where a program's output depends on the word size,
'--- stdout linux32', '--- stderr linux32' and '? linux32 STATUS' give what the
32-bit program writes instead; the plain sections stay for linux64.
'--- stderr linux-arm64' gives what the compiler writes instead when it builds
the case's programs for 64-bit ARM Linux.

With --windows the cases run as 64-bit Windows programs under wine instead,
where that makes sense: a case whose commands are all 'corvc ... --target=linux64'
builds and './NAME' runs (directly or inside 'sh -c', where NAME appears
only as './NAME') is built with --target=windows64 and each './NAME ARGS'
runs as 'wine ./NAME.exe ARGS' (the arguments pass through wine's Windows
command line and the program's own splitting); 'corvc: wrote NAME' becomes
'corvc: wrote NAME.exe', and './NAME' in the expected output of its run (the
program's own name as argument 0) becomes the Windows path wine gives it,
Z: and the folder with backslashes. Cases that run 'wine' themselves run as
written; every other case is skipped. In either mode, a command that runs
'wine' (directly or through sh -c) gets one fresh WINEPREFIX (wineboot -i,
made at the first such command) for the whole run, WINEDEBUG=-all, and one
wineserver kept up until the end.

With --target linux-arm64 the cases run again as 64-bit ARM Linux programs:
every '--target=linux64' (or '--target=linux') of a corvc command becomes
'--target=linux-arm64', and the ARM64 programs a case built run under
qemu-aarch64 with the ARM64 C library's folder (-L /usr/aarch64-linux-gnu),
also inside 'sh -c' texts. A case that builds for another target is skipped,
and so is every case ARM64_EXCLUDED names, with the fact that makes its
expected output hold for x86-64 only.

When no case of the files runs here (each one is skipped), the script exits
with 77, which CTest reports as a skip: a run that checked nothing does not pass.

Empty lines at the end of a section are dropped (they separate cases). Lines
starting with '#' outside sections are comments. Every case runs in a
fresh temporary folder, which is also HOME. In expected output, {DIR} stands
for that folder and {HOST} for the host text of the corvc under test; {MS}
stands for the milliseconds of a --dbg step-log line (any "%7.1f" number),
{INT} for a whole number (the milliseconds of a `corvc test` line).
"""
import argparse
import ast
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time


HOST_TEXT = {"x86": "Linux, 32-bit", "arm64": "Linux, ARM64"}
# The exit status that tells CTest the test could not run its checks.
SKIPPED = 77
# Numbers that change from run to run, as they stand in expected output.
PLACEHOLDERS = {"{MS}": r" *[0-9]+\.[0-9]", "{INT}": r"[0-9]+"}


class Step:
    def __init__(self, argv):
        self.argv, self.status, self.stdout, self.stderr = argv, 0, "", ""
        self.stdin = b""
        self.linux32 = {}   # what differs in a 32-bit run: status, stdout, stderr
        self.arm64 = {}     # what differs in an ARM64 run: stderr


class Case:
    def __init__(self, title, line):
        self.title, self.line = title, line
        self.env, self.steps = {}, []
        self.files = {}
        self.exists, self.absent, self.same = [], [], []
        self.written = {}
        self.only_linux64 = False

    def step(self):
        """The command that '?' and output sections belong to (made empty
        when they come before any '$')."""
        if not self.steps:
            self.steps.append(Step(None))
        return self.steps[-1]


def parse(path):
    cases, case, section, body = [], None, None, []

    def close_section():
        nonlocal section, body
        if section is None:
            return
        kind, arg = section
        while body and body[-1] == "":
            body.pop()
        text = "".join(line + "\n" for line in body)
        if kind == "file":
            case.files[arg] = text.encode()
        elif kind == "bytes":
            case.files[arg] = ast.literal_eval(text.strip())
        elif kind in ("stdout", "stderr") and arg == "linux32":
            case.step().linux32[kind] = text
        elif kind == "stderr" and arg == "linux-arm64":
            case.step().arm64[kind] = text
        elif kind in ("stdout", "stderr"):
            setattr(case.step(), kind, text)
        elif kind == "stdout-bytes" and arg == "linux32":
            case.step().linux32["stdout"] = ast.literal_eval(text.strip()).decode()
        elif kind == "stdout-bytes":
            case.step().stdout = ast.literal_eval(text.strip()).decode()
        elif kind == "written":
            case.written[arg] = text.encode()
        elif kind == "stdin":
            case.step().stdin = text.encode()
        elif kind == "stdin-bytes":
            case.step().stdin = ast.literal_eval(text.strip())
        section, body = None, []

    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for number, line in enumerate(lines, 1):
        if line.startswith("=== "):
            close_section()
            case = Case(line[4:], number)
            cases.append(case)
        elif line.startswith("--- "):
            close_section()
            kind, _, arg = line[4:].partition(" ")
            if kind in ("exists", "absent", "same"):
                getattr(case, kind).append(arg)
            elif kind in ("file", "bytes", "stdout", "stdout-bytes", "stderr", "stdin", "stdin-bytes",
                          "written"):
                section = (kind, arg)
            else:
                sys.exit(f"{path}:{number}: unknown section '{kind}'")
        elif line.startswith("$ ") and case is not None:
            close_section()
            if case.steps and case.steps[-1].argv is None:
                case.steps[-1].argv = shlex.split(line[2:])
            else:
                case.steps.append(Step(shlex.split(line[2:])))
        elif section is not None:
            body.append(line)
        elif case is None or line.startswith("#") or line == "":
            continue
        elif line.startswith("? linux32 "):
            case.step().linux32["status"] = int(line[10:])
        elif line.startswith("? "):
            case.step().status = int(line[2:])
        elif line == "only linux64":
            case.only_linux64 = True
        elif line.startswith("env "):
            name, _, value = line[4:].partition("=")
            case.env[name] = value
        else:
            sys.exit(f"{path}:{number}: cannot read '{line}'")
    close_section()
    return cases


LOADER_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "freestanding_loader.c")
LOADER32_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "freestanding_loader32.c")


def build_loader(folder, bits=64):
    """The freestanding test loader (64-bit, or the 32-bit one), compiled into
    folder."""
    cc = os.environ.get("CC", "cc")
    if bits == 32:
        loader = os.path.join(folder, "freestanding-loader32")
        subprocess.run([cc, "-m32", "-O1", "-fno-pie", "-no-pie", "-o", loader, LOADER32_SOURCE], check=True,
                       timeout=120)
        return loader
    loader = os.path.join(folder, "freestanding-loader")
    subprocess.run([cc, "-O1", "-o", loader, LOADER_SOURCE], check=True, timeout=120)
    return loader


def write_files(case, folder):
    for name, data in case.files.items():
        target = os.path.join(folder, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)


def case_env(case, folder):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(case.env)
    return env


def command(argv, corvc, emulator, tools, target=None, folder=None):
    """The argv and executable to start for a step's command (in a 32-bit or an
    ARM64 run also the corvc target and the way its programs are started)."""
    argv = list(argv)
    if argv and argv[0] == "corvc":
        if target == "linux32":
            argv = [LINUX32_TARGETS.get(a, a) for a in argv]
        elif target == "linux-arm64":
            argv = [ARM64_TARGETS.get(a, a) for a in argv]
        argv = (emulator + ["-0", "corvc", corvc] if emulator else ["corvc"]) + argv[1:]
        return argv, emulator[0] if emulator else corvc
    if argv and argv[0] == "freestanding-loader":
        return argv, tools.loader()
    if argv and argv[0] == "freestanding-loader32":
        loader = tools.loader(32)
        return tools.linux32_runner(corvc, emulator) + [loader] + argv[1:], None
    if target == "linux-arm64" and folder:
        programs = arm64_programs(folder)
        runner = ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]
        if argv and argv[0].startswith("./") and argv[0][2:] in programs:
            return runner + argv, None
        if argv[:2] == ["sh", "-c"] and len(argv) == 3:
            text = argv[2]
            for name in programs:
                text = re.sub(r"(?<![\w./-])\./" + re.escape(name) + r"(?![\w.-])",
                              lambda _: " ".join(runner) + " ./" + name, text)
            return ["sh", "-c", text], None
        return argv, None
    if tools is not None and folder:
        # 32-bit programs run under the emulator where the kernel cannot
        # start them.
        programs = elf32_programs(folder)
        runner = tools.linux32_runner(corvc, emulator) if programs else []
        if runner and argv and argv[0].startswith("./") and argv[0][2:] in programs:
            return runner + argv, None
        if runner and argv[:2] == ["sh", "-c"] and len(argv) == 3:
            text = argv[2]
            for name in programs:
                text = re.sub(r"(?<![\w./-])\./" + re.escape(name) + r"(?![\w.-])",
                              lambda _: " ".join(runner) + " ./" + name, text)
            return ["sh", "-c", text], None
    return argv, None


# The corvc targets a 32-bit run replaces.
LINUX32_TARGETS = {"--target=linux64": "--target=linux32", "--target=linux": "--target=linux32"}


def runs_on_linux32(case):
    """A case runs for 32-bit Linux unless it says 'only linux64' or builds for
    any target other than 64-bit Linux."""
    if case.only_linux64:
        return False
    for step in case.steps:
        if not step.argv or step.argv[0] != "corvc":
            continue
        for a in step.argv:
            if a.startswith("--target=") and a not in LINUX32_TARGETS:
                return False
    return True


# The corvc targets an ARM64 run replaces.
ARM64_TARGETS = {"--target=linux64": "--target=linux-arm64", "--target=linux": "--target=linux-arm64"}

# Cases whose expected output states a fact of x86-64 programs, by file and
# title, with that fact.
ARM64_EXCLUDED = {
    ("run_targets.t", "the line table maps the tree tier's code to its source lines, for addr2line and gdb"):
        "gdb starts the program, which must be an x86-64 one",
    ("run_targets.t", "each function's code is a line-table sequence of its own: its first address has its first "
                      "line, a call goes back to a function defined earlier, and the runtime, the start-up code and "
                      "the call of main have no line"):
        "gdb starts the program, which must be an x86-64 one",
    ("run_targets.t", "a program calling the C library through extern is linked dynamically, and exits through the "
                      "C library's exit"):
        "an ARM64 program that uses the C library also imports the pthread functions of its threads",
    ("run_blocks.t", "a copy onto its own block 1 to 15 bytes further on repeats the bytes it has just written, "
                     "and leaves its addresses as they were"):
        "ARM64 copies blocks 8 bytes at a time, so a destination 1 to 7 bytes past its source repeats other bytes",
}


def runs_on_arm64(case, path):
    """A case runs for ARM64 Linux unless ARM64_EXCLUDED names it or it builds
    for any target other than 64-bit Linux ('only linux64' keeps a case from
    the 32-bit run alone)."""
    if (os.path.basename(path), case.title) in ARM64_EXCLUDED:
        return False
    for step in case.steps:
        if step.argv and step.argv[0] == "corvc":
            if any(a.startswith("--target=") and a not in ARM64_TARGETS for a in step.argv):
                return False
    return True


def arm64_programs(folder):
    """The names of the ARM64 ELF files in folder."""
    names = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            head = f.read(20)
        if head[:5] == b"\x7fELF\x02" and head[18:20] == b"\xb7\x00":
            names.append(name)
    return names


def elf32_programs(folder):
    """The names of the 32-bit x86 ELF files in folder."""
    names = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            head = f.read(20)
        if head[:5] == b"\x7fELF\x01" and head[18:20] == b"\x03\x00":
            names.append(name)
    return names


# What wine itself prints when it could not start a program at all: its
# start-up (start.exe) failing inside, or its loader losing the server. On a
# machine under heavy load this happens now and then, and the same command
# then starts; nothing of the program has run. A program's own failure
# (a crash, a bad file, a missing library) is none of these.
WINE_START_FAILURE = re.compile(rb"^(ShellExecuteEx failed: Internal error|wine client error:)", re.M)
WINE_START_TRIES = 3


def wine_did_not_start(proc):
    return any(WINE_START_FAILURE.search(stream or b"") for stream in (proc.stdout, proc.stderr))


def run_under_wine(argv, **options):
    """subprocess.run for a command that starts a program under wine, run
    again (WINE_START_TRIES times at most) while wine itself could not start
    the program; each such try is said on standard output."""
    for attempt in range(1, WINE_START_TRIES + 1):
        proc = subprocess.run(argv, **options)
        if not wine_did_not_start(proc) or attempt == WINE_START_TRIES:
            return proc
        print(f"wine did not start the program of {' '.join(argv)} (try {attempt}); starting it again")
        time.sleep(attempt)
    return proc


class Wine:
    """A fresh wine prefix in folder, made with wineboot -i, and a wineserver
    that stays up until close(), so that each program starts quickly. The
    prefix is ready when a program of its own (cmd) has run in it. On a busy
    machine wine itself sometimes fails to make a prefix (wineboot ends with
    a status of its own); the prefix is then removed and made again, at most
    WINE_START_TRIES times in all, and each failed try is said on standard
    output."""

    def __init__(self, folder):
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8",
                    "WINEPREFIX": os.path.join(folder, "wineprefix"), "WINEDEBUG": "-all"}
        for attempt in range(1, WINE_START_TRIES + 1):
            try:
                problem = self._make_prefix()
            except BaseException:
                # The persistent wineserver and what wineboot started would
                # otherwise outlive the run and hold CTest's output pipe open.
                self.close()
                raise
            if problem is None:
                return
            self.close()
            shutil.rmtree(self.env["WINEPREFIX"], ignore_errors=True)
            if attempt == WINE_START_TRIES:
                raise RuntimeError(f"wine could not make a prefix in {WINE_START_TRIES} tries; the last: {problem}")
            print(f"wine could not make its prefix (try {attempt}): {problem}; making it again")
            time.sleep(attempt)

    def _make_prefix(self):
        """None once the prefix is ready, else what went wrong."""
        os.mkdir(self.env["WINEPREFIX"])
        subprocess.run(["wineserver", "-p"], env=self.env, check=True, timeout=60)
        # What wineboot starts in the background keeps its output open: a pipe
        # would not end with it, a file does.
        with tempfile.TemporaryFile() as said:
            boot = subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL, stdout=said,
                                  stderr=subprocess.STDOUT, timeout=300)
            said.seek(0)
            if boot.returncode != 0:
                return f"wineboot -i ended with status {boot.returncode}: {said.read()[-400:]!r}"
        ready = run_under_wine(["wine", "cmd", "/c", "echo", "ready"], env=self.env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=300)
        if ready.stdout.strip() != b"ready":
            return f"the prefix is not ready: cmd wrote {ready.stdout!r}, {ready.stderr!r}"
        return None

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)


class Tools:
    """Helpers built on first use and kept for the whole run."""

    def __init__(self, folder):
        self.folder, self._loaders, self._wine = folder, {}, None
        self._runner = None

    def loader(self, bits=64):
        if bits not in self._loaders:
            self._loaders[bits] = build_loader(self.folder, bits)
        return self._loaders[bits]

    def wine(self):
        if self._wine is None:
            self._wine = Wine(self.folder)
        return self._wine

    def linux32_runner(self, corvc, emulator):
        """[] when this kernel starts 32-bit programs itself, else the
        emulator that runs them: a small program built for linux32 is started
        once (whether the kernel starts it, not what it prints, decides)."""
        if self._runner is None:
            source = os.path.join(self.folder, "probe32.cv")
            program = os.path.join(self.folder, "probe32")
            with open(source, "w") as f:
                f.write("print_i64(32)\n")
            argv, executable = command(["corvc", source, "--target=linux32", "-o", program], corvc, emulator, None)
            subprocess.run(argv, executable=executable, check=True, capture_output=True, timeout=120)
            try:
                subprocess.run([program], capture_output=True, timeout=60)
                native = True
            except OSError:
                native = False
            self._runner = [] if native else ["qemu-i386"]
        return self._runner

    def close(self):
        if self._wine is not None:
            self._wine.close()


WROTE = re.compile(r"^corvc: wrote (\S+)$", re.M)


def bare_mention(name):
    return re.compile(r"(?<![\w./])" + re.escape(name) + r"(?![\w.])")


def run_mention(name):
    return re.compile(r"(?<![\w./])\./" + re.escape(name) + r"(?![\w.])")


def windows_shell(text, built):
    """A shell command's text with each './NAME' of a program the case built
    run under wine, or None when it names none of them that way or names one
    otherwise (a tool reading the Linux file)."""
    if any(bare_mention(name).search(text) for name in built):
        return None
    ran = False
    for name in built:
        text, n = run_mention(name).subn(lambda m, name=name: "wine ./" + name + ".exe", text)
        ran = ran or n > 0
    return text if ran else None


def windows_case(case):
    """The case as a 64-bit Windows program run under wine, or None when it
    is not one that builds for linux64 and runs only what it built."""
    built = set()
    steps = []
    for step in case.steps:
        new = Step(step.argv)
        new.status, new.stdin, new.stdout, new.stderr = step.status, step.stdin, step.stdout, step.stderr
        steps.append(new)
        if not step.argv:
            continue
        if step.argv[0] == "corvc":
            if "--target=linux64" not in step.argv:
                return None
            new.argv = ["--target=windows64" if a == "--target=linux64" else a for a in step.argv]
            for match in WROTE.finditer(step.stderr):
                built.add(match.group(1))
            new.stderr = WROTE.sub(lambda m: m.group(0) if m.group(1).endswith(".exe") else m.group(0) + ".exe",
                                   step.stderr)
        elif step.argv[0].startswith("./") and step.argv[0][2:] in built:
            new.argv = ["wine", step.argv[0] + ".exe"] + step.argv[1:]
            new.own_name = step.argv[0]
        elif len(step.argv) == 3 and step.argv[:2] == ["sh", "-c"]:
            text = windows_shell(step.argv[2], built)
            if text is None:
                return None
            new.argv = ["sh", "-c", text]
        else:
            return None
    copy = Case(case.title, case.line)
    copy.env, copy.files, copy.steps = dict(case.env), dict(case.files), steps
    copy.exists, copy.absent, copy.same, copy.written = case.exists, case.absent, case.same, case.written
    return copy


def uses_wine(step):
    """The step runs a program under wine (directly or through sh -c)."""
    argv = step.argv or []
    return bool(argv) and (argv[0] == "wine" or (argv[:2] == ["sh", "-c"] and len(argv) == 3
                                                  and re.search(r"\bwine\b", argv[2]) is not None))


def windows_path(folder, name):
    """What wine gives a program started as ./NAME.exe in folder as its name."""
    return "Z:" + os.path.join(folder, name[2:] + ".exe").replace("/", "\\")


def run_case(case, corvc, emulator, host, tools, target=None):
    with tempfile.TemporaryDirectory(prefix="corvc-e2e-") as folder:
        write_files(case, folder)
        env = case_env(case, folder)
        problems = []
        for number, step in enumerate(case.steps, 1):
            if step.argv is None:
                continue
            own_name = getattr(step, "own_name", None)

            def expand(text):
                text = text.replace("{DIR}", folder).replace("{HOST}", host)
                return text.replace(own_name, windows_path(folder, own_name)) if own_name else text
            argv, executable = command(step.argv, corvc, emulator, tools, target, folder)
            step_env = env
            if uses_wine(step):
                step_env = dict(env, WINEPREFIX=tools.wine().env["WINEPREFIX"], WINEDEBUG="-all")
            where = f"command {number} ({' '.join(step.argv)}): " if len(case.steps) > 1 else ""
            start = run_under_wine if uses_wine(step) else subprocess.run
            try:
                proc = start(argv, executable=executable, cwd=folder, env=step_env, input=step.stdin,
                             capture_output=True, timeout=60)
            except (OSError, subprocess.TimeoutExpired) as e:
                problems.append(f"{where}could not run: {e}")
                continue
            expected = step.linux32 if target == "linux32" else step.arm64 if target == "linux-arm64" else {}
            status = expected.get("status", step.status)
            if proc.returncode != status:
                problems.append(f"{where}exit status {proc.returncode}, expected {status}")
            for stream, want in (("stdout", expected.get("stdout", step.stdout)),
                                 ("stderr", expected.get("stderr", step.stderr))):
                got = getattr(proc, stream).decode("utf-8", "backslashreplace")
                want = expand(want)
                if any(name in want for name in PLACEHOLDERS):
                    pattern = re.escape(want)
                    for name, number in PLACEHOLDERS.items():
                        pattern = pattern.replace(re.escape(name), number)
                    matched = re.fullmatch(pattern, got, re.S) is not None
                else:
                    matched = got == want
                if not matched:
                    problems.append(f"{where}{stream} differs:\n--- expected\n{want}--- got\n{got}---")
        for name in case.exists:
            if not os.path.exists(os.path.join(folder, name)):
                problems.append(f"{name} was not written")
        for name in case.absent:
            if os.path.exists(os.path.join(folder, name)):
                problems.append(f"{name} exists but should not")
        for name in case.same:
            with open(os.path.join(folder, name), "rb") as f:
                if f.read() != case.files[name]:
                    problems.append(f"{name} was changed")
        for name, want in case.written.items():
            path = os.path.join(folder, name)
            if not os.path.isfile(path):
                problems.append(f"{name} was not written")
                continue
            with open(path, "rb") as f:
                got = f.read()
            if got != want:
                problems.append(f"{name} differs:\n--- expected\n{want.decode('utf-8', 'backslashreplace')}"
                                f"--- got\n{got.decode('utf-8', 'backslashreplace')}---")
        return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--host", required=True, choices=["x86", "arm64"])
    parser.add_argument("--windows", action="store_true",
                        help="run the cases that build and run linux64 programs as Windows programs under wine")
    parser.add_argument("--target", choices=["linux32", "linux-arm64"], default=None,
                        help="run the cases again for this target (see above)")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    passed = failed = skipped = 0
    with tempfile.TemporaryDirectory(prefix="corvc-e2e-tools-") as tools_folder:
        tools = Tools(tools_folder)
        try:
            if args.windows:
                # The server and the prefix are up before the first case.
                tools.wine()
            for path in args.files:
                for case in parse(path):
                    if args.target == "linux32" and not runs_on_linux32(case):
                        skipped += 1
                        continue
                    if args.target == "linux-arm64" and not runs_on_arm64(case, path):
                        skipped += 1
                        continue
                    if args.windows:
                        as_windows = windows_case(case)
                        if as_windows is None and not any(uses_wine(step) for step in case.steps):
                            skipped += 1
                            continue
                        case = as_windows or case
                    problems = run_case(case, os.path.abspath(args.corvc), emulator, HOST_TEXT[args.host], tools,
                                        args.target)
                    if problems:
                        failed += 1
                        print(f"FAIL {os.path.basename(path)}:{case.line}: {case.title}")
                        for p in problems:
                            print("    " + p.replace("\n", "\n    "))
                    else:
                        passed += 1
        finally:
            tools.close()
    shown = args.windows or args.target
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if shown else ""))
    if failed:
        return 1
    if not passed:
        # Nothing was checked: say so to CTest rather than pass.
        print("skipped: no case of " + ", ".join(os.path.basename(p) for p in args.files) + " runs"
              + (" as a Windows program" if args.windows else f" for {args.target}" if args.target else ""))
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
