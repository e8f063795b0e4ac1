#!/usr/bin/env python3
"""--target=android end to end: the packages corvc writes, judged by apksigner,
aapt, unzip, Python's zipfile and readelf; and the library run under
qemu-aarch64 by a harness (harness/) that loads it as Android's NativeActivity
does, with stand-in libc.so, liblog.so and libandroid.so, and drives its
callbacks. What the program printed reaches the stand-in log; a run-time
error goes through the crash path and the error screen.

With --races N, only this: two builds of two programs into one package at
once, N times; what is left each time is one program's whole, signed package
(its library and its assets), or a build failed with a message.

With --other-corvc, only this: both hosts' corvc build one package from the
same inputs and key, and the two files must be byte for byte the same.

With --release, the libraries and packages that run are built with
--release, and the optimising tier must take every function of them (the
runtime's Android routines among them): what CORVC_OPT_WHY reports fails.

Exits with 77 (skipped) when a tool it needs is missing."""
import argparse
import os
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
AARCH64_ROOT = "/usr/aarch64-linux-gnu"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


class Corvc:
    def __init__(self, path, emulator, release=False):
        self.cmd = (shlex.split(emulator) if emulator else []) + [os.path.abspath(path)]
        self.release = release

    def start(self, args, cwd, home):
        env = dict(os.environ)
        env.pop("HOME", None)
        if home is not None:
            env["HOME"] = home
        if self.release:
            args = args + ["--release"]
            env["CORVC_OPT_WHY"] = "1"
        return subprocess.Popen(self.cmd + args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def run(self, args, cwd, home=None):
        proc = self.start(args, cwd, home)
        out, err = proc.communicate(timeout=900)
        if self.release:
            refused = [line for line in err.splitlines() if line.startswith("opt: ")]
            check(not refused, f"{args[0]} --release: the optimising tier refused {refused}")
        return proc.returncode, err


def build_harness(work):
    folder = os.path.join(work, "stubs")
    os.mkdir(folder)
    flags = ["-O1", "-Wall", "-Wextra", "-Werror"]
    for soname, source in (("libc.so", "stub_libc.c"), ("liblog.so", "stub_liblog.c"),
                           ("libandroid.so", "stub_libandroid.c")):
        subprocess.run(["aarch64-linux-gnu-gcc", *flags, "-shared", "-fPIC", f"-Wl,-soname,{soname}", "-o",
                        os.path.join(folder, soname), os.path.join(HERE, "harness", source)], check=True)
    subprocess.run(["aarch64-linux-gnu-gcc", *flags, "-o", os.path.join(folder, "harness"),
                    os.path.join(HERE, "harness", "harness.c"), "-ldl"], check=True)
    return folder


def run_app(stubs, library, script, data="-", assets="-", screen=None):
    """The harness's status and its lines (log lines as (priority, text))."""
    env = dict(os.environ)
    if screen:
        env["HARNESS_SCREEN"] = screen
    proc = subprocess.run(["qemu-aarch64", "-L", AARCH64_ROOT, os.path.join(stubs, "harness"), stubs, library,
                           data, assets, script], capture_output=True, timeout=180, env=env)
    lines = proc.stdout.decode("utf-8", "replace").splitlines()
    return proc.returncode, lines


def log_lines(lines, priority=None):
    out = []
    for line in lines:
        if line.startswith("LOG "):
            p, rest = line[4:].split(" ", 1)
            if rest.startswith("Corvane: ") and (priority is None or int(p) == priority):
                out.append(rest[9:] if priority is not None else (int(p), rest[9:]))
    return out


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb" if isinstance(text, bytes) else "w") as f:
        f.write(text)


def make_key(work):
    key, cert, pem = (os.path.join(work, n) for n in ("key.pk8", "cert.der", "key.pem"))
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", pem, "-outform", "DER", "-out", key],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-new", "-x509", "-key", pem, "-outform", "DER", "-out", cert, "-days", "3650",
                    "-subj", "/CN=corvc test"], check=True, capture_output=True)
    return key, cert


HELLO = """\
print_str("hello from the program")
file_write_str(stdout_handle(), "a")
file_write_str(stdout_handle(), "b\\n")
file_write_str(stderr_handle(), "to standard error\\n")
var i = 0
while i < 2000 do
  file_write_str(stdout_handle(), "x")
  i = i + 1
end
"""

CRASH = """\
fn poke_null(at: u64)
  var p = at as *i64
  p[0] = 7
endfn
print_str("about to crash")
poke_null(0)
"""

EXIT3 = """\
fn before_screen()
  print_str("the hook ran")
endfn
fn main(): i32
  android_before_error_screen(before_screen)
  print_str("main gives 3")
  return 3
endfn
"""

# The lifecycle as library code sees it, and a module whose Android path
# reads it.
STATUS = """\
include "time.cvh"
include "sound.cvh" as sound
var tries = 0
while (android_status() & 7) != 7 && tries < 1000 do
  sleep_ms(10)
  tries = tries + 1
end
print_i64(android_status())
if android_activity() as u64 != 0 then
  print_str("activity")
end
if android_window() as u64 != 0 && android_input_queue() as u64 != 0 then
  print_str("window and queue")
end
if arg_count() > 5 then
  sound.update()
end
"""

ASSETS = """\
var f = file_open("a.txt", "rb")
if f as u64 == 0 then
  print_str("no a.txt in the app's folder")
else
  var c = file_read_byte(f)
  while c >= 0 do
    file_write_byte(stdout_handle(), c as u8)
    c = file_read_byte(f)
  end
  file_close(f)
end
"""

APK_CRASH_TEXT = ("runtime error: the program crashed -- signal 11 (11: memory it doesn't own, e.g. a null pointer; "
                  "4: an instruction this device's CPU can't run; 7: a misaligned access; 6: aborted; 31: a system "
                  "call Android forbids) (at line 3)")


def check_library(corvc, work):
    write(os.path.join(work, "hello.cv"), HELLO)
    status, err = corvc.run(["hello.cv", "--target=android", "-o", "libhello.so"], work)
    path = os.path.join(work, "libhello.so")
    if not check(status == 0 and os.path.exists(path), f"library build: {status} {err}"):
        return None
    check(stat.S_IMODE(os.stat(path).st_mode) == 0o755, "library: not mode 0755")
    check(not os.path.exists(path + ".libmain.so"), "library: a temporary file was left")
    dyn = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    needed = [line.split("[")[1].rstrip("]") for line in dyn.splitlines() if "(NEEDED)" in line]
    check(needed == ["libc.so", "liblog.so", "libandroid.so"], f"library: needed {needed}")
    check("Library soname: [libmain.so]" in dyn, "library: no SONAME libmain.so")
    syms = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True).stdout
    entry = [line.split() for line in syms.splitlines() if line.endswith(" ANativeActivity_onCreate")]
    check(len(entry) == 1 and entry[0][3:7] == ["FUNC", "GLOBAL", "DEFAULT", "5"],
          f"library: ANativeActivity_onCreate is not a defined function: {entry}")
    symtab = subprocess.run(["readelf", "-s", "-W", path], capture_output=True, text=True).stdout
    for name in ("ANativeActivity_onCreate", "corvc_program", "corvc_runtime"):
        check(any(line.split()[3:4] == ["FUNC"] and line.endswith(" " + name) for line in symtab.splitlines()),
              f"library: no symbol {name}")
    undefined = {line.split()[-1] for line in syms.splitlines() if " UND " in line and line.split()[-1] != "0:"}
    for name in ("__android_log_write", "ANativeActivity_finish", "pthread_create", "sigaction"):
        check(name in undefined, f"library: {name} is not imported")
    return path


def check_package(corvc, work, key, cert, library):
    write(os.path.join(work, "art", "a.txt"), "alpha\n")
    write(os.path.join(work, "art", "sub", "b.bin"), bytes(range(256)) * 10)
    icon = bytes.fromhex("89504e470d0a1a0a") + b"not really a picture"
    write(os.path.join(work, "my.png"), icon)
    args = ["hello.cv", "--target=android", "-o", "game.apk", "--app-name=My Game", "--package=com.example.game",
            "--version-code=7", "--version-name=2.5", "--permission=CAMERA", "--permission=android.permission.CAMERA",
            "--permission=com.example.X", "--icon=my.png", "--orientation=portrait", "--debuggable",
            "--assets=art", f"--key={key}", f"--cert={cert}"]
    status, err = corvc.run(args, work)
    apk = os.path.join(work, "game.apk")
    if not check(status == 0 and os.path.exists(apk), f"package build: {status} {err}"):
        return None
    check(err.strip() == "corvc: wrote game.apk", f"package build said {err!r}")
    check(not os.path.exists(apk + ".libmain.so"), "package: the temporary library was left")
    proc = subprocess.run(["apksigner", "verify", "--verbose", apk], capture_output=True, text=True)
    check(proc.returncode == 0 and "Verified using v2 scheme (APK Signature Scheme v2): true" in proc.stdout,
          f"apksigner: {proc.stdout} {proc.stderr}")
    badging = subprocess.run(["aapt", "dump", "badging", apk], capture_output=True, text=True).stdout
    for want in ("package: name='com.example.game' versionCode='7' versionName='2.5'",
                 "uses-permission: name='android.permission.INTERNET'",
                 "uses-permission: name='android.permission.CAMERA'", "uses-permission: name='com.example.X'",
                 "application-label:'My Game'", "application: label='My Game' icon='res/mipmap/icon.png'",
                 "application-debuggable", "launchable-activity: name='android.app.NativeActivity'  label='My Game'",
                 "native-code: 'arm64-v8a'", "sdkVersion:'26'", "targetSdkVersion:'34'"):
        check(want in badging, f"aapt badging lacks {want!r}")
    check(badging.count("uses-permission:") == 3, "aapt badging: CAMERA listed twice")
    tree = subprocess.run(["aapt", "dump", "xmltree", apk, "AndroidManifest.xml"], capture_output=True,
                          text=True).stdout
    for want in ("A: android:screenOrientation(0x0101001e)=(type 0x10)0x7",
                 "A: android:value(0x01010024)=\"main\"", "A: android:icon(0x01010002)=@0x7f010000",
                 "A: android:name(0x01010003)=\"android.intent.category.LAUNCHER\""):
        check(want in tree, f"aapt xmltree lacks {want!r}")
    resources = subprocess.run(["aapt", "dump", "resources", apk], capture_output=True, text=True).stdout
    check("resource 0x7f010000 com.example.game:mipmap/icon: t=0x03" in resources, f"aapt resources: {resources}")
    proc = subprocess.run(["unzip", "-t", apk], capture_output=True, text=True)
    check(proc.returncode == 0 and "No errors detected" in proc.stdout, f"unzip -t: {proc.stdout}")
    with zipfile.ZipFile(apk) as z:
        names = z.namelist()
        check(names == ["AndroidManifest.xml", "resources.arsc", "lib/arm64-v8a/libmain.so", "res/mipmap/icon.png",
                        "assets/art/a.txt", "assets/art/sub/b.bin", "assets/corvc_assets.txt"],
              f"package entries: {names}")
        check(all(i.compress_type == zipfile.ZIP_STORED for i in z.infolist()), "package: an entry is compressed")
        with open(library, "rb") as f:
            check(z.read("lib/arm64-v8a/libmain.so") == f.read(), "package: the library differs from -o libx.so")
        check(z.read("res/mipmap/icon.png") == icon, "package: not the given icon")
        info = z.getinfo("lib/arm64-v8a/libmain.so")
    with open(apk, "rb") as f:
        data = f.read()
    name_len, extra_len = struct.unpack_from("<HH", data, info.header_offset + 26)
    check((info.header_offset + 30 + name_len + extra_len) % 16384 == 0, "package: the library is not 16384-aligned")
    return apk


def check_defaults(corvc, work, key, cert):
    cases = [(["-o", "Space-Race.apk"], "Space-Race", "org.corvane.space_race", True),
             (["--no-internet"], "hello", "org.corvane.hello", False)]
    for extra, label, package, internet in cases:
        status, err = corvc.run(["hello.cv", "--target=android", f"--key={key}", f"--cert={cert}", *extra], work)
        apk = os.path.join(work, extra[1] if extra[0] == "-o" else "hello.apk")
        if not check(status == 0, f"defaults {extra}: {err}"):
            continue
        badging = subprocess.run(["aapt", "dump", "badging", apk], capture_output=True, text=True).stdout
        check(f"package: name='{package}' versionCode='1' versionName='1.0'" in badging and
              f"application-label:'{label}'" in badging, f"defaults {extra}: {badging[:300]}")
        check(("uses-permission: name='android.permission.INTERNET'" in badging) == internet,
              f"defaults {extra}: the internet permission")
        tree = subprocess.run(["aapt", "dump", "xmltree", apk, "AndroidManifest.xml"], capture_output=True,
                              text=True).stdout
        check("screenOrientation(0x0101001e)=(type 0x10)0xffffffff" in tree and "debuggable" not in tree,
              f"defaults {extra}: orientation or debuggable")
        with zipfile.ZipFile(apk) as z:
            check(len(z.namelist()) == 4, f"defaults {extra}: {z.namelist()}")


def check_refusals(corvc, work, key, cert):
    write(os.path.join(work, "short.png"), bytes.fromhex("89504e470d0a1a"))
    write(os.path.join(work, "gif.png"), b"GIF89a and more bytes")
    home = os.path.join(work, "home")
    write(os.path.join(home, ".corvc", "android", "debug-key.pk8"), open(key, "rb").read())
    keys = [f"--key={key}", f"--cert={cert}"]
    cases = [
        (["--package=game"] + keys, None,
         "'game' is not a package name: two or more parts, like com.example.game (letters, digits, _)"),
        (["--package=com.1x"] + keys, None, None),
        (["--package=com._x"] + keys, None, None),
        (["--package=com.example."] + keys, None, None),
        (["--package=com..x"] + keys, None, None),
        (["--package=com.ex-ample"] + keys, None, None),
        ([f"--key={key}"], None, "--key and --cert go together"),
        ([f"--cert={cert}"], None, "--key and --cert go together"),
        (["--icon=short.png"] + keys, None, "icon 'short.png' is not a .png"),
        (["--icon=gif.png"] + keys, None, "icon 'gif.png' is not a .png"),
        (["--icon=none.png"] + keys, None, "cannot read icon 'none.png'"),
        ([], None, "no home folder to keep a signing key in (give --key and --cert)"),
        ([], home, f"cannot read certificate '{home}/.corvc/android/debug-cert.x509.der'"),
    ]
    for extra, home_dir, message in cases:
        out = os.path.join(work, "refused.apk")
        status, err = corvc.run(["hello.cv", "--target=android", "-o", "refused.apk", *extra], work, home_dir)
        lines = err.strip().splitlines()
        if message is None:
            package = extra[0].split("=", 1)[1]
            message = f"'{package}' is not a package name: two or more parts, like com.example.game (letters, digits, _)"
        check(status == 1 and lines[-1:] == [f"corvc: {message}"], f"refused {extra}: {status} {err!r}")
        check(not os.path.exists(out) and not os.path.exists(out + ".libmain.so"), f"refused {extra}: files left")


def check_home_key(corvc, work):
    home = os.path.join(work, "home2")
    os.mkdir(home)
    key = os.path.join(home, ".corvc", "android", "debug-key.pk8")
    certs = []
    for run in range(2):
        status, err = corvc.run(["hello.cv", "--target=android", "-o", f"home{run}.apk"], work, home)
        made = f"corvc: making a signing key for Android apps (once): {key}"
        check(status == 0 and (made in err) == (run == 0), f"home key, build {run + 1}: {status} {err!r}")
        proc = subprocess.run(["apksigner", "verify", "--print-certs", os.path.join(work, f"home{run}.apk")],
                              capture_output=True, text=True)
        check(proc.returncode == 0, f"home key, build {run + 1}: apksigner {proc.stderr}")
        certs.append([line for line in proc.stdout.splitlines() if "SHA-256 digest" in line])
    check(os.path.exists(key) and stat.S_IMODE(os.stat(key).st_mode) == 0o600, "home key: not made with mode 0600")
    check(certs[0] == certs[1] and certs[0], "home key: the second build signed with another key")


def check_runs(corvc, work, stubs, hello):
    # what the program prints, line by line at its priority; an ending with 0
    status, lines = run_app(stubs, hello, "create start resume window queue focus")
    logs = log_lines(lines)
    check(status == 0, f"hello: status {status}: {lines[-5:]}")
    check("CALL ANativeActivity_setWindowFlags 0x480 0x0" in lines, "hello: window flags")
    want = [(4, "hello from the program"), (4, "ab"), (6, "to standard error"), (4, "x" * 1023), (4, "x" * 977),
            (4, "app: the program finished (exit code 0) -- closing the app")]
    check([entry for entry in logs if entry in want] == want, f"hello: log {logs}")
    check((4, "app: ANativeActivity_onCreate reached (corvc runtime loaded), Android SDK 34") in logs and
          (3, "app: the program's thread is running") in logs, f"hello: start lines {logs[:3]}")
    check((6, "app: Android gave no folder for the app's files (internalDataPath)") in logs and
          (6, "app: Android gave no asset manager -- the asset files can't be copied out") in logs,
          "hello: no folder or asset manager not reported")
    check(lines.count("CALL ANativeActivity_finish") == 1, "hello: the activity was not finished once")

    # the lifecycle flags, the activity, the window and the queue as the
    # program's thread reads them
    write(os.path.join(work, "status.cv"), STATUS)
    status, err = corvc.run(["status.cv", "--target=android", "-o", "libstatus.so"], work)
    check(status == 0, f"status build: {err}")
    needed = subprocess.run(["readelf", "-d", os.path.join(work, "libstatus.so")], capture_output=True,
                            text=True).stdout
    check("Shared library: [libaaudio.so]" in needed, "status: sound.cvh's Android path imports nothing")
    # (the stand-in libraries have no libaaudio.so: this one runs without it)
    write(os.path.join(work, "status_plain.cv"), STATUS.replace('include "sound.cvh" as sound\n', "")
          .replace("if arg_count() > 5 then\n  sound.update()\nend\n", ""))
    corvc.run(["status_plain.cv", "--target=android", "-o", "libstatus_plain.so"], work)
    plain = os.path.join(work, "libstatus_plain.so")
    status, lines = run_app(stubs, plain, "create start resume window queue focus wait:5000")
    printed = [t for t in log_lines(lines, 4) if not t.startswith("app: ")]
    check(status == 0 and printed == ["7", "activity", "window and queue"] and "HARNESS callbacks set: 16" in lines,
          f"status: {lines}")

    # (the status program waits for started, resumed and focused: what comes
    # before those steps happens while it runs)
    # the activity made again: the program's thread starts once
    status, lines = run_app(stubs, plain, "create create window queue start resume focus")
    logs = log_lines(lines, 3)
    check(status == 0 and lines.count("HARNESS callbacks set: 16") == 2 and
          logs.count("app: the program's thread is running") == 1, f"recreated: {status} {lines}")

    # a window taken away comes back to Android once the program lets it go
    status, lines = run_app(stubs, plain, "create window windowgone start resume focus")
    check(status == 0 and "HARNESS window references: 1" in lines and "HARNESS window references: 0" in lines,
          f"window gone: {lines}")


    # a crash: the crash path, the error screen, a tap closes it
    write(os.path.join(work, "crash.cv"), CRASH)
    status, err = corvc.run(["crash.cv", "--target=android", "-o", "libcrash.so"], work)
    check(status == 0, f"crash build: {err}")
    crash = os.path.join(work, "libcrash.so")
    screen = os.path.join(work, "screen.raw")
    status, lines = run_app(stubs, crash, "create start resume window queue wait:200 tap", screen=screen)
    errors = log_lines(lines, 6)
    check(status == 1, f"crash: status {status}")
    if corvc.release:
        # a --release build keeps neither the line nor the chain of calls
        crash_text = APK_CRASH_TEXT[:APK_CRASH_TEXT.rindex(" (at line ")]
        want = [crash_text, "app: the program stopped with exit code 1"]
    else:
        crash_text = APK_CRASH_TEXT
        want = [crash_text, "  in poke_null", "  called from the main program, at line 6",
                "app: the program stopped with exit code 1"]
    errors = errors[errors.index(crash_text):] if crash_text in errors else errors
    check(errors[:len(want)] == want, f"crash: errors {errors}")
    check("CALL ANativeWindow_unlockAndPost" in lines, "crash: nothing drawn")
    check(lines.count("CALL AInputQueue_finishEvent type 2 handled 1") == 2, f"crash: events {lines}")
    check(lines.index("CALL ANativeActivity_finish") > lines.index("CALL ANativeWindow_unlockAndPost"),
          "crash: finished before the error screen")
    if check(os.path.exists(screen), "crash: no screen written"):
        with open(screen, "rb") as f:
            pixels = f.read()
        width, stride, height = 840, 848, 600
        # the pixels of each row up to the width (the rest of the stride is
        # not the picture)
        pixels = b"".join(pixels[4 * stride * y:4 * (stride * y + width)] for y in range(height))
        stride = width
        colours = {}
        for i in range(0, len(pixels), 4):
            colours[pixels[i:i + 4]] = colours.get(pixels[i:i + 4], 0) + 1
        background, title, text, footer = (bytes.fromhex(h) for h in ("2e0e1aff", "ffe040ff", "ffffffff", "b0b0b0ff"))
        check(set(colours) <= {background, title, text, footer} and colours.get(title, 0) > 300 and
              colours.get(text, 0) > 3000 and colours.get(footer, 0) > 300,
              f"crash: screen colours {[(c.hex(), n) for c, n in colours.items()][:6]}")

        def rows_with(colour):
            return {(i // 4) // stride for i in range(0, len(pixels), 4) if pixels[i:i + 4] == colour}

        # 840 pixels wide: scale 2, lines of 24 pixels
        check(min(rows_with(title)) >= 24 and max(rows_with(title)) < 48, "crash: the title is not on line 1")
        check(min(rows_with(text)) >= 72 and max(rows_with(text)) < height - 72, "crash: the text is out of place")
        check(min(rows_with(footer)) >= height - 48, "crash: the footer is out of place")

    # an error status from main; Back closes the screen (a key the input
    # method takes does not); a window that cannot be locked is logged
    write(os.path.join(work, "exit3.cv"), EXIT3)
    corvc.run(["exit3.cv", "--target=android", "-o", "libexit3.so"], work)
    status, lines = run_app(stubs, os.path.join(work, "libexit3.so"), "create start window queue wait:200 back")
    check(status == 3 and "app: the program stopped with exit code 3" in log_lines(lines, 6) and
          lines.count("CALL AInputQueue_finishEvent type 1 handled 1") == 2, f"exit 3: {status} {lines}")
    hook = "LOG 4 Corvane: the hook ran"
    check(hook in lines and lines.index(hook) < lines.index("CALL ANativeWindow_unlockAndPost") and
          lines.count(hook) == 1, f"exit 3: the hook before the error screen: {lines}")
    status, lines = run_app(stubs, os.path.join(work, "libexit3.so"), "create nolock window wait:500 destroy")
    check(status == 3 and "app: (couldn't draw the error on the screen -- it is in this log)" in
          log_lines(lines, 6) and (4, "app: Android is closing it (onDestroy)") in log_lines(lines),
          f"exit 3 without a lock: {status} {lines}")


def check_assets(corvc, work, stubs, key, cert):
    write(os.path.join(work, "store", "a.txt"), "alpha from the package\n")
    big = bytes(i * 7 % 251 for i in range(1500000))
    write(os.path.join(work, "store", "sub", "big.bin"), big)
    write(os.path.join(work, "assets_app.cv"), ASSETS)
    status, err = corvc.run(["assets_app.cv", "--target=android", "-o", "assets.apk", "--assets=store/.",
                             f"--key={key}", f"--cert={cert}"], work)
    if not check(status == 0, f"assets build: {err}"):
        return
    unpacked, library = os.path.join(work, "unpacked"), os.path.join(work, "libassets.so")
    with zipfile.ZipFile(os.path.join(work, "assets.apk")) as z:
        for name in z.namelist():
            if name.startswith("assets/"):
                write(os.path.join(unpacked, name[7:]), z.read(name))
        write(library, z.read("lib/arm64-v8a/libmain.so"))
        first_line = z.read("assets/corvc_assets.txt").split(b"\n")[0]
    data = os.path.join(work, "data")
    os.mkdir(data)

    def run(what):
        status, lines = run_app(stubs, library, "create", data, unpacked)
        check(status == 0, f"assets, {what}: status {status} {lines}")
        return lines, log_lines(lines)

    lines, logs = run("first start")
    check((4, "app: asset files copied out: 2") in logs and "LOG 4 Corvane: alpha from the package" in lines,
          f"assets, first start: {logs}")
    with open(os.path.join(data, "sub", "big.bin"), "rb") as f:
        check(f.read() == big, "assets: big.bin copied wrong")
    with open(os.path.join(data, "corvc_assets.stamp"), "rb") as f:
        check(f.read() == first_line, "assets: the stamp is not the list's first line")
    lines, logs = run("second start")
    check((3, "app: asset files already in place: 2") in logs and
          not any(t.startswith("app: asset files copied") for _, t in logs), f"assets, second start: {logs}")
    os.remove(os.path.join(data, "a.txt"))
    lines, logs = run("a file gone")
    check((4, "app: asset files copied out: 1") in logs and (3, "app: asset files already in place: 1") in logs,
          f"assets, a file gone: {logs}")
    os.remove(os.path.join(data, "sub", "big.bin"))
    os.remove(os.path.join(unpacked, "sub", "big.bin"))
    lines, logs = run("an asset missing")
    check((6, "app: Android couldn't open or read the asset sub/big.bin: -1") in logs and
          (6, "app: asset files that could NOT be copied out: 1") in logs, f"assets, an asset missing: {logs}")
    os.remove(os.path.join(unpacked, "corvc_assets.txt"))
    lines, logs = run("no list")
    check((4, "app: no asset files in this app (no assets/corvc_assets.txt)") in logs, f"assets, no list: {logs}")

    # a list that names paths out of the app's folder (corvc writes no such
    # list; the start-up does not trust it): each is refused, the rest copied
    hostile = os.path.join(work, "hostile")
    package, files = os.path.join(hostile, "pkg"), os.path.join(hostile, "app", "files")
    os.makedirs(files)
    absolute = os.path.join(hostile, "abs_copy.txt")
    names = {"../../escaped.txt": os.path.join(work, "escaped.txt"),   # read from there,
             absolute: package + absolute,                                # written out of files/
             "sub//empty.txt": os.path.join(package, "sub", "empty.txt"),
             "./dot.txt": os.path.join(package, "dot.txt"), "ctl\x01.txt": os.path.join(package, "ctl\x01.txt"),
             "good.txt": os.path.join(package, "good.txt")}
    for source in names.values():
        write(source, "12345")
    write(os.path.join(package, "corvc_assets.txt"), "corvc-assets-2 hostile\n" +
          "".join(f"5 {name}\n" for name in names))
    status, lines = run_app(stubs, library, "create", files, package)
    logs = log_lines(lines)
    refusals = [t for _, t in logs if t.startswith("app: an asset path that leads out of the app's folder")]
    check(status == 0 and len(refusals) == 3 and (6, "app: asset files that could NOT be copied out: 5") in logs and
          (4, "app: asset files copied out: 1") in logs, f"assets, a hostile list: {status} {logs}")
    check(refusals[:1] == ["app: an asset path that leads out of the app's folder, not copied, bytes: 17"],
          f"assets, a hostile list: {refusals}")
    check(not os.path.exists(os.path.join(hostile, "escaped.txt")) and not os.path.exists(absolute) and
          os.listdir(files) == ["good.txt"], f"assets, a hostile list: files written {os.listdir(files)}")


def same_bytes(corvc, other, work, key, cert):
    write(os.path.join(work, "hello.cv"), HELLO)
    write(os.path.join(work, "art", "a.txt"), "alpha\n")
    for attempt in range(5):
        # each host in a folder of its own, writing the same name there
        folders = [os.path.join(work, f"{host}{attempt}") for host in ("this", "other")]
        procs = []
        for tool, folder in zip((corvc, other), folders):
            os.mkdir(folder)
            procs.append(tool.start([os.path.join(work, "hello.cv"), "--target=android", "-o", "app.apk",
                                     f"--assets={os.path.join(work, 'art')}", f"--key={key}", f"--cert={cert}"],
                                    folder, None))
        for p in procs:
            _, err = p.communicate(timeout=900)
            check(p.returncode == 0, f"same bytes: a build failed: {err}")
        if failures:
            return
        files = []
        for folder in folders:
            with open(os.path.join(folder, "app.apk"), "rb") as f:
                files.append(f.read())
        # the entries carry the time of the build: two builds in different
        # seconds cannot be the same
        if files[0][10:14] != files[1][10:14]:
            continue
        check(files[0] == files[1], "same bytes: the two hosts' packages differ")
        return
    check(False, "same bytes: the two builds never ran within one timestamp")


def check_races(corvc, work, key, cert, rounds):
    """Two builds of two programs into one package at once: what is left is
    one program's whole package, signed, or a build failed with a message;
    never a mix of the two."""
    refs = {}
    for who in ("A", "B"):
        folder = os.path.join(work, who)
        write(os.path.join(folder, "art", "who.txt"), f"assets of {who}\n" * 1000)
        write(os.path.join(folder, "p.cv"), HELLO.replace("hello from the program", f"program {who}" * 50))
        status, err = corvc.run([os.path.join(folder, "p.cv"), "--target=android", "-o", "lib.so"], folder)
        if not check(status == 0, f"races: library {who}: {err}"):
            return
        with open(os.path.join(folder, "lib.so"), "rb") as f:
            refs[who] = f.read()
    check(refs["A"] != refs["B"], "races: the two libraries are the same")
    out = os.path.join(work, "race")
    os.mkdir(out)
    apk = os.path.join(out, "app.apk")
    # each build's library goes through a file of its own: one under the name
    # that a build would share with every other is not touched
    shared = apk + ".libmain.so"
    write(shared, "another build's library")
    status, err = corvc.run([os.path.join(work, "A", "p.cv"), "--target=android", "-o", apk, f"--key={key}",
                             f"--cert={cert}"], out)
    kept = os.path.exists(shared) and open(shared).read() == "another build's library"
    check(status == 0 and kept and sorted(os.listdir(out)) == ["app.apk", "app.apk.libmain.so"],
          f"races: a file named {shared} was touched: {status} {err} {os.listdir(out)}")
    if os.path.exists(shared):
        os.remove(shared)
    seen = set()
    for n in range(rounds):
        procs = [corvc.start([os.path.join(work, who, "p.cv"), "--target=android", "-o", apk,
                              f"--assets={os.path.join(work, who, 'art')}", f"--key={key}", f"--cert={cert}"],
                             out, None) for who in ("A", "B")]
        results = []
        for p in procs:
            _, err = p.communicate(timeout=900)
            results.append((p.returncode, err.strip()))
        for status, err in results:
            check(status == 0 and err == f"corvc: wrote {apk}" or status == 1 and err.startswith("corvc: "),
                  f"races, round {n}: {status} {err!r}")
        check(set(os.listdir(out)) <= {"app.apk"}, f"races, round {n}: left {os.listdir(out)}")
        if not any(s == 0 for s, _ in results):
            continue
        proc = subprocess.run(["apksigner", "verify", apk], capture_output=True, text=True)
        check(proc.returncode == 0, f"races, round {n}: apksigner: {proc.stdout} {proc.stderr}")
        with zipfile.ZipFile(apk) as z:
            library, assets = z.read("lib/arm64-v8a/libmain.so"), z.read("assets/art/who.txt")
        who = [w for w in refs if refs[w] == library]
        if check(len(who) == 1, f"races, round {n}: the library is neither program's"):
            check(assets == f"assets of {who[0]}\n".encode() * 1000, f"races, round {n}: {who[0]}'s library with "
                  "the other's assets")
            seen.add(who[0])
        if failures:
            return
    print(f"races: {rounds} rounds, packages of {sorted(seen)} seen")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--other-corvc")
    parser.add_argument("--other-emulator", default="")
    parser.add_argument("--races", type=int, default=0)
    parser.add_argument("--release", action="store_true")
    args = parser.parse_args()
    for tool in ("aarch64-linux-gnu-gcc", "qemu-aarch64", "apksigner", "aapt", "unzip", "readelf", "openssl"):
        if not shutil.which(tool):
            print(f"{tool} is missing: skipped")
            return 77
    corvc = Corvc(args.corvc, args.emulator, args.release)
    with tempfile.TemporaryDirectory() as work:
        key, cert = make_key(work)
        if args.races:
            check_races(corvc, work, key, cert, args.races)
        elif args.other_corvc:
            if not os.path.exists(args.other_corvc):
                print(f"{args.other_corvc} is missing: skipped")
                return 77
            same_bytes(corvc, Corvc(args.other_corvc, args.other_emulator), work, key, cert)
        elif args.release:
            stubs = build_harness(work)
            library = check_library(corvc, work)
            if library:
                check_runs(corvc, work, stubs, library)
                check_assets(corvc, work, stubs, key, cert)
        else:
            stubs = build_harness(work)
            library = check_library(corvc, work)
            if library:
                check_package(corvc, work, key, cert, library)
                check_defaults(corvc, work, key, cert)
                check_refusals(corvc, work, key, cert)
                check_home_key(corvc, work)
                check_runs(corvc, work, stubs, library)
                check_assets(corvc, work, stubs, key, cert)
    for f in failures:
        print("FAIL:", f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
