#!/usr/bin/env python3
"""Every file corvc writes as an output goes into place whole: executables of
each writer, a freestanding image, an Android library and package, `doc -o`
and the five `--shader` files. For each: a first build writes the output with
its usual mode; a second build that runs out of space fails and leaves the
first output byte for byte as it was, with no file of its own left beside
it; a build into an output whose mode was changed keeps that mode. An output
that is a pipe is written in place; one that is a symbolic link stays a link
and its target gets the new bytes.

The space runs out on a small tmpfs mounted for the test; where it cannot be
mounted (no root), a limit on the file size (RLIMIT_FSIZE) makes the writes
fail instead."""
import argparse
import os
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


HELLO = 'print_str("{word}")\n'
KERNEL = """\
fn system_write(stream: i32, bytes: *u8, count: usize)
endfn
fn system_exit(code: i32)
endfn
print_str("{word}")
"""
LIBRARY = """\
// lib.cvh -- {word}

// the sum
fn add(a: i32, b: i32): i32
  return a + b
endfn
"""
SHADER = """\
shader glow
  vertex(pos: vec4)
    return pos * {word}
  endvertex
  fragment
    return vec4(0.5, 0.5, 0.5, 1.0)
  endfragment
endshader
"""


class Space:
    """Where the outputs go, and how to run out of space there."""

    def __init__(self, work):
        self.folder = os.path.join(work, "fs")
        os.mkdir(self.folder)
        self.mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", self.folder],
                                      capture_output=True, timeout=60).returncode == 0
        self.filler = os.path.join(self.folder, "filler")
        self.limit = None
        print("out of space on a 16 MiB tmpfs" if self.mounted else "out of space through RLIMIT_FSIZE (no tmpfs)")

    def close(self):
        if self.mounted:
            subprocess.run(["umount", self.folder], timeout=60)

    def leave(self, free):
        """From now on at most free bytes can be written (None: no limit)."""
        if os.path.exists(self.filler):
            os.remove(self.filler)
        self.limit = None
        if free is None:
            return
        if not self.mounted:
            self.limit = free
            return
        st = os.statvfs(self.folder)
        size = st.f_bavail * st.f_frsize - free
        fd = os.open(self.filler, os.O_CREAT | os.O_WRONLY, 0o600)
        try:
            os.posix_fallocate(fd, 0, max(size, 1))
        finally:
            os.close(fd)

    def preexec(self):
        limit = self.limit
        if limit is None:
            return None

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return limited


class Corvc:
    def __init__(self, path, emulator, home):
        self.cmd = (shlex.split(emulator) if emulator else []) + [os.path.abspath(path)]
        self.env = dict(os.environ, HOME=home)
        self.keys = []

    def run(self, args, cwd, space):
        proc = subprocess.run(self.cmd + args, cwd=cwd, env=self.env, capture_output=True, timeout=900,
                              preexec_fn=space.preexec())
        return proc.returncode, proc.stderr.decode("utf-8", "replace")


def read(path):
    """The file's bytes, or None when it is gone."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


# what, source file and its text, the arguments (SRC: the source, OUT: the
# output), the outputs (relative to OUT's folder), and whether they are
# executables (mode 0755)
SHADER_FILES = ["out.vert.glsl", "out.frag.glsl", "out.hlsl", "out.vert.spv", "out.frag.spv"]
CASES = [
    ("a Linux x86-64 executable", "p.cv", HELLO, ["SRC", "--target=linux64", "-o", "OUT/prog"], ["prog"], True),
    ("a Windows x64 executable", "p.cv", HELLO, ["SRC", "--target=windows64", "-o", "OUT/prog.exe"], ["prog.exe"],
     True),
    ("a 32-bit Linux executable", "p.cv", HELLO, ["SRC", "--target=linux32", "-o", "OUT/prog32"], ["prog32"], True),
    ("a 32-bit Windows executable", "p.cv", HELLO, ["SRC", "--target=windows32", "-o", "OUT/prog32.exe"],
     ["prog32.exe"], True),
    ("an ARM64 Linux executable", "p.cv", HELLO, ["SRC", "--target=linux-arm64", "-o", "OUT/proga"], ["proga"], True),
    ("a freestanding image", "k.cv", KERNEL, ["SRC", "--target=freestanding-x64", "-o", "OUT/kernel.elf"],
     ["kernel.elf"], True),
    ("an Android library", "p.cv", HELLO, ["SRC", "--target=android", "-o", "OUT/libp.so"], ["libp.so"], True),
    ("an Android package", "p.cv", HELLO, ["SRC", "--target=android", "-o", "OUT/app.apk", "--assets=art", "KEYS"],
     ["app.apk"], False),
    ("documentation", "lib.cvh", LIBRARY, ["doc", "SRC", "-o", "OUT/lib.md"], ["lib.md"], False),
    ("shader files", "s.cv", SHADER, ["--shader", "SRC", "glow", "OUT/out"], SHADER_FILES, False),
]


def check_case(corvc, space, src, case):
    what, name, text, args, outputs, executable = case
    out = os.path.join(space.folder, what.replace(" ", "_"))
    os.mkdir(out)
    source = os.path.join(src, name)

    def build(word, free=None):
        write(source, text.format(word=word))
        space.leave(free)
        try:
            argv = []
            for a in args:
                argv += corvc.keys if a == "KEYS" else [a.replace("SRC", source).replace("OUT", out)]
            return corvc.run(argv, src, space)
        finally:
            space.leave(None)

    first = "1.5" if name == "s.cv" else "the first build"
    second = "2.5" if name == "s.cv" else "the second build, which is longer than the first one was"
    status, err = build(first)
    if not check(status == 0, f"{what}: first build: {status} {err}"):
        return
    paths = [os.path.join(out, o) for o in outputs]
    old = [read(p) for p in paths]
    usual = 0o755 if executable else 0o644
    modes = [stat.S_IMODE(os.stat(p).st_mode) for p in paths]
    check(modes == [usual] * len(paths), f"{what}: modes {[oct(m) for m in modes]}, not {oct(usual)}")

    # no room at all; for the package also room for its library but not for
    # the package (a large asset makes the difference)
    rooms = [0]
    if name == "p.cv" and outputs == ["app.apk"]:
        rooms.append(len(old[0]) - 200000)
    for room in rooms:
        status, err = build(second, room)
        check(status != 0 and "wrote" not in err, f"{what}, {room} bytes free: status {status}: {err}")
        check([read(p) for p in paths] == old, f"{what}, {room} bytes free: the old output changed")
        check(sorted(os.listdir(out)) == sorted(outputs), f"{what}, {room} bytes free: left {os.listdir(out)}")

    if not all(os.path.exists(p) for p in paths):
        return
    # a changed mode is kept; the new bytes are in place
    for p in paths:
        os.chmod(p, 0o640)
    status, err = build(second)
    check(status == 0, f"{what}: third build: {status} {err}")
    new = [read(p) for p in paths]
    check(old != new, f"{what}: the third build wrote the old bytes")
    modes = [stat.S_IMODE(os.stat(p).st_mode) for p in paths]
    check(modes == [0o640] * len(paths), f"{what}: the mode 0640 was not kept: {[oct(m) for m in modes]}")
    check(sorted(os.listdir(out)) == sorted(outputs), f"{what}: third build left {os.listdir(out)}")


def check_special(corvc, space, src):
    """A pipe is written in place; a symbolic link stays a link."""
    source = os.path.join(src, "lib.cvh")
    write(source, LIBRARY.format(word="through a pipe"))
    fifo = os.path.join(src, "pipe")
    os.mkfifo(fifo)
    got = []

    def reader():
        with open(fifo, "rb") as f:
            got.append(f.read())
    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    status, err = corvc.run(["doc", source, "-o", fifo], src, space)
    try:   # a reader still waiting for a writer is let go
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass
    thread.join(timeout=60)
    check(status == 0 and got and got[0].startswith(b"# lib.cvh"), f"a pipe: {status} {err} {got[0][:20] if got else None}")
    check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "a pipe: it is no longer a pipe")
    check(sorted(os.listdir(src)) == ["lib.cvh", "pipe"], f"a pipe: left {os.listdir(src)}")

    source = os.path.join(src, "p.cv")
    write(source, HELLO.format(word="through a link"))
    target = os.path.join(src, "real.bin")
    link = os.path.join(src, "link")
    write(target, "old")
    os.symlink("real.bin", link)
    status, err = corvc.run([source, "--target=linux64", "-o", link], src, space)
    check(status == 0 and os.path.islink(link) and read(target)[:4] == b"\x7fELF",
          f"a symbolic link: {status} {err} link={os.path.islink(link)}")


def make_key(work):
    """--key and --cert of a key openssl makes; without openssl, none (the
    first package build then makes one under the home folder, outside the
    small file system, which takes longer)."""
    if not shutil.which("openssl"):
        return []
    key, cert, pem = (os.path.join(work, n) for n in ("key.pk8", "cert.der", "key.pem"))
    for args in (["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem],
                 ["pkcs8", "-topk8", "-nocrypt", "-in", pem, "-outform", "DER", "-out", key],
                 ["req", "-new", "-x509", "-key", pem, "-outform", "DER", "-out", cert, "-days", "30", "-subj",
                  "/CN=corvc test"]):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=120)
    return [f"--key={key}", f"--cert={cert}"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    old_umask = os.umask(0o022)
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "src")
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(src, "art"))
        os.mkdir(home)
        with open(os.path.join(src, "art", "big.bin"), "wb") as f:
            f.write(os.urandom(400000))
        corvc = Corvc(args.corvc, args.emulator, home)
        corvc.keys = make_key(work)
        space = Space(work)
        try:
            # (the first package build makes the signing key, under the home
            # folder outside the small file system)
            for case in CASES:
                check_case(corvc, space, src, case)
            os.mkdir(os.path.join(work, "special"))
            check_special(corvc, space, os.path.join(work, "special"))
        finally:
            space.close()
    os.umask(old_umask)
    for f in failures:
        print("FAIL:", f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
