#!/usr/bin/env python3
"""Checks frame.cvh and vur.cvh with real windows on an X server of the
test's own (Xvfb, Mesa's software renderer).

    frame_vur_check.py --corvc CORVC [--emulator EMULATOR] --target TARGET

Builds one Corvane program that opens a 200 x 150 window with frame.cvh,
opens OpenGL (GLX or WGL) or OpenGL ES (EGL) with vur.cvh, and draws a scene
with the classic calls (glOrtho, glTranslatef, the matrix stack, glBegin with
GL_TRIANGLES, GL_QUADS with six vertices, GL_TRIANGLE_STRIP and
GL_TRIANGLE_FAN) on a clear colour, every frame. For each API the run checks:

- the program's own glReadPixels at chosen points and a screenshot of the X
  display (xwd) at the same points, against the colours the scene puts
  there (under OpenGL ES the module draws the classic calls itself);
- input sent with xdotool reaching the program: a pointer move (position),
  left and right clicks (pressed, click counts), wheel notches, keys with
  their typed characters (a, shift+b, escape and tab type nothing), a key
  held through several polls (pressed once), center_mouse (its move to the
  centre is not movement);
- a resize of the window reported as resized with the new size (Linux);
- closing the window (WM_DELETE_WINDOW, as a window manager sends it) ends
  the loop, and the program ends with status 0;
- edge cases: gl_version() is "" before a context, open_gl twice keeps the
  context, resize(0, 0) changes nothing, key_down(300), mouse_down(5),
  typed_char(-1) and touch_id(0).

And the ways opening fails: no display (frame.open is false), an X server
without GLX (open_gl is false), and OpenGL ES with libEGL hidden in a mount
namespace (open_gles prints its message and is false); on windows64 open_gles
is false (Windows has no EGL here). linux64 also checks what programs import:
a frame-only program needs libX11 but not libGL; linux32 and linux-arm64
programs name libX11, libGL and libdl; windows64 programs import user32,
gdi32 and opengl32 (a frame-only one no opengl32) and no Linux library; and
the Android library of the OpenGL program needs libandroid and no X11 or GL
library.

Exits 77 (skipped) when Xvfb, xdotool or xwd is missing, when a windows64
run has no wine, or when a linux32 run finds no i386 X11 and OpenGL
libraries.
"""
import argparse
import ctypes
import ctypes.util
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "math"))
import sample_run  # noqa: E402  (starts a linux32 program under qemu-i386 where the kernel cannot)

SKIP = 77
W, H = 200, 150
CLEAR = (51, 102, 204)
RED, GREEN, YELLOW, WHITE = (255, 0, 0), (0, 255, 0), (255, 255, 0), (255, 255, 255)

# Points in OpenGL's window coordinates (origin bottom left) and the colour
# the scene puts there.
POINTS = [
    ("corner", 3, 3, CLEAR),
    ("triangle", 50, 30, RED),
    ("quad", 120, 30, GREEN),
    # a quad of six vertices draws one quad: nothing where vertices 4..6
    # would make a triangle
    ("quad_tail", 105, 57, CLEAR),
    ("strip", 30, 120, YELLOW),
    # the strip's second triangle, its corners swapped to face the same way
    ("strip2", 58, 112, YELLOW),
    ("fan", 170, 120, WHITE),
    ("beside_fan", 135, 100, CLEAR),
]

PROGRAM = r'''
include "frame.cvh" as frame
include "vur.cvh" as vur

fn say(tag: str, v: i64)
  file_write_str(stdout_handle(), tag)
  file_write_str(stdout_handle(), " ")
  print_i64(v)
endfn

fn pixel(tag: str, x: i32, y: i32)
  var px: [4]u8
  vur.glReadPixels(x, y, 1, 1, vur.GL_RGBA, vur.GL_UNSIGNED_BYTE, &px[0])
  say(tag, (px[0] as i64 << 16) | (px[1] as i64 << 8) | px[2] as i64)
endfn

fn draw()
  vur.glViewport(0, 0, frame.width(), frame.height())
  vur.glClearColor(0.2, 0.4, 0.8, 1.0)
  vur.glClear(vur.GL_COLOR_BUFFER_BIT)
  vur.glMatrixMode(vur.GL_PROJECTION)
  vur.glLoadIdentity()
  vur.glOrtho(0.0, 200.0, 0.0, 150.0, -1.0, 1.0)
  vur.glMatrixMode(vur.GL_MODELVIEW)
  vur.glLoadIdentity()
  vur.glBegin(vur.GL_TRIANGLES)
  vur.glColor3f(1.0, 0.0, 0.0)
  vur.glVertex2f(10.0, 10.0)
  vur.glVertex2f(90.0, 10.0)
  vur.glVertex2f(50.0, 90.0)
  vur.glEnd()
  vur.glPushMatrix()
  vur.glTranslatef(100.0, 0.0, 0.0)
  vur.glBegin(vur.GL_QUADS)
  vur.glColor3f(0.0, 1.0, 0.0)
  vur.glVertex2f(0.0, 10.0)
  vur.glVertex2f(40.0, 10.0)
  vur.glVertex2f(40.0, 50.0)
  vur.glVertex2f(0.0, 50.0)
  vur.glVertex2f(0.0, 70.0)
  vur.glVertex2f(40.0, 70.0)
  vur.glEnd()
  vur.glPopMatrix()
  // Twenty pushes and pops, a move between them: the stack ends where it
  // began whatever its depth.
  var i = 0
  while i < 20 do
    vur.glPushMatrix()
    i = i + 1
  end
  vur.glTranslatef(1000.0, 0.0, 0.0)
  i = 0
  while i < 20 do
    vur.glPopMatrix()
    i = i + 1
  end
  vur.glBegin(vur.GL_TRIANGLE_STRIP)
  vur.glColor4f(1.0, 1.0, 0.0, 1.0)
  vur.glVertex2f(10.0, 100.0)
  vur.glVertex2f(10.0, 140.0)
  vur.glVertex2f(60.0, 100.0)
  vur.glVertex2f(60.0, 140.0)
  vur.glEnd()
  vur.glBegin(vur.GL_TRIANGLE_FAN)
  vur.glColor3f(1.0, 1.0, 1.0)
  vur.glVertex2f(150.0, 100.0)
  vur.glVertex2f(190.0, 100.0)
  vur.glVertex2f(190.0, 140.0)
  vur.glVertex2f(150.0, 140.0)
  vur.glEnd()
endfn

var edges = 0
if str_len(vur.gl_version()) == 0 then
  edges = edges | 1
end
if !frame.open("corvc-check", 200, 150) then
  print_str("no window")
  stop 3
end
say("opened", frame.width() as i64)
BEFORE
if !vur.OPENER(frame.native_display(), frame.native_window()) then
  print_str("no gl")
  frame.close()
  stop 4
end
var context = vur.g_context
if vur.OPENER(frame.native_display(), frame.native_window()) && vur.g_context == context && str_len(vur.gl_version()) > 0 then
  edges = edges | 2
end
vur.resize(200, 150)
vur.resize(0, 0)
if vur.g_w == 200 && vur.g_h == 150 then
  edges = edges | 4
end
if !frame.key_down(300) && !frame.mouse_down(5) && frame.typed_char(-1) == 0 && frame.touch_id(0) == -1 && frame.touch_x(0) == 0 then
  edges = edges | 8
end
say("edges", edges as i64)
var first = true
var centring = false
while frame.is_open() do
  if first then
    frame.poll()
  else
    frame.wait()
  end
  var k = 0
  while k < 256 do
    if frame.key_pressed(k) then
      say("key", k as i64)
    end
    k = k + 1
  end
  var t = 0
  while t < frame.typed_count() do
    say("typed", frame.typed_char(t) as i64)
    t = t + 1
  end
  var b = 0
  while b < 3 do
    if frame.mouse_pressed(b) then
      say("button", (b * 100 + frame.mouse_clicks(b)) as i64)
    end
    b = b + 1
  end
  var wheel = frame.mouse_wheel()
  if wheel != 0 then
    say("wheel", wheel as i64)
  end
  if frame.mouse_delta_x() != 0 || frame.mouse_delta_y() != 0 then
    say("mouse", (frame.mouse_x() * 1000 + frame.mouse_y()) as i64)
  end
  if centring && frame.mouse_x() == 100 && frame.mouse_y() == 75 then
    say("centred", 1)
    centring = false
  end
  if frame.key_pressed(frame.KEY_C) then
    frame.center_mouse()
    centring = true
  end
  if frame.was_resized() then
    say("resized", (frame.width() * 1000 + frame.height()) as i64)
    vur.resize(frame.width(), frame.height())
  end
  if frame.is_open() then
    draw()
    if first then
POINTS
      print_str("drawn")
      first = false
    end
    vur.present()
  end
end
print_str("closed")
vur.close_gl()
frame.close()
'''

FRAME_ONLY = r'''
include "frame.cvh" as frame
if frame.open("x", 10, 10) then
  frame.poll()
  frame.close()
end
'''


def program_text(opener):
    points = "\n".join(f'      pixel("pixel_{name}", {x}, {y})' for name, x, y, _ in POINTS)
    # OpenGL ES without a window fails, and leaves nothing behind that would
    # make the next open answer true without its functions.
    before = ("if !vur.open_gles(frame.native_display(), 0 as *u8) && !vur.gl_ready then\n  edges = edges | 16\nend"
              if opener == "open_gles" else "")
    return PROGRAM.replace("OPENER", opener).replace("POINTS", points).replace("BEFORE", before)


class Xvfb:
    """An X server on a free display number, stopped by stop()."""

    def __init__(self, extra=()):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "640x480x24", "-nolisten",
                                      "tcp", "-ac"] + list(extra), pass_fds=(write,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        deadline = time.time() + 30
        while not number.endswith(b"\n") and time.time() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip().isdigit():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.strip().decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def xdo(display, *args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], env={**os.environ, "DISPLAY": display},
                          capture_output=True, text=True, timeout=30)


def screenshot(display):
    """The root window as {(x, y): (r, g, b)} reader: a function of x, y."""
    raw = subprocess.run(["xwd", "-root", "-silent"], env={**os.environ, "DISPLAY": display},
                         capture_output=True, timeout=30, check=True).stdout
    fields = struct.unpack(">25I", raw[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bpp, line = fields[7], fields[11], fields[12]
    masks = fields[14:17]
    ncolors = fields[19]
    data = raw[header_size + 12 * ncolors:]
    if bpp not in (24, 32):
        raise RuntimeError(f"the screenshot has {bpp} bits a pixel")
    size = bpp // 8

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    def at(x, y):
        at = y * line + x * size
        word = int.from_bytes(data[at:at + size], "little" if byte_order == 0 else "big")
        return tuple((word & m) >> shift(m) for m in masks)

    return width, height, at


def find_client_area(display):
    """The top-left corner of the 200 x 150 area of the clear colour (the
    window's inside), or None."""
    width, height, at = screenshot(display)
    xs, ys = [], []
    for y in range(0, height, 2):
        for x in range(0, width, 2):
            if at(x, y) == CLEAR:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None, at
    left, top = min(xs), min(ys)
    # the exact edge (the sampling steps by two)
    while left > 0 and at(left - 1, top + 2) == CLEAR:
        left -= 1
    while top > 0 and at(left + 2, top - 1) == CLEAR:
        top -= 1
    return (left, top), at


def send_delete(display, names):
    """Sends WM_DELETE_WINDOW to every window with one of the names, as a window
    manager does when the user closes it; how many were sent."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x11.XOpenDisplay(display.encode())
    if not d:
        return 0
    protocols = x11.XInternAtom(d, b"WM_PROTOCOLS", 0)
    delete = x11.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    sent = 0
    for window in names:
        # XClientMessageEvent: type, serial, send_event, display, window,
        # message_type, format, data.l[5], in a 192-byte XEvent
        event = struct.pack("<i4xQi4xQQQi4x5q", 33, 0, 1, d, window, protocols, 32, delete, 0, 0, 0, 0)
        event += b"\0" * (192 - len(event))
        buf = ctypes.create_string_buffer(event, 192)
        sent += 1 if x11.XSendEvent(d, window, 0, 0, buf) else 0
    x11.XFlush(d)
    x11.XCloseDisplay(d)
    return sent


class Run:
    """A started program whose output lines are collected as they come."""

    def __init__(self, argv, env, cwd, target):
        self.proc = None
        try:
            self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError:
            if target == "linux32" and shutil.which("qemu-i386"):
                self.proc = subprocess.Popen(["qemu-i386"] + argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE)
            else:
                raise
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.buffer = b""
        self.lines = []

    def read(self):
        try:
            chunk = self.proc.stdout.read()
        except (BlockingIOError, ValueError):
            chunk = None
        if chunk:
            self.buffer += chunk
            *done, self.buffer = self.buffer.split(b"\n")
            self.lines += [line.decode("latin-1").rstrip("\r") for line in done]

    def wait_for(self, test, seconds):
        """Waits until test(lines) holds; whether it did."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            self.read()
            if test(self.lines):
                return True
            if self.proc.poll() is not None:
                self.read()
                return test(self.lines)
            time.sleep(0.05)
        return False

    def values(self, tag):
        return [int(line.split()[1]) for line in self.lines if line.split()[:1] == [tag] and len(line.split()) == 2]

    def finish(self, seconds):
        try:
            self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.set_blocking(self.proc.stdout.fileno(), True)
        rest = self.proc.stdout.read()
        self.buffer += rest or b""
        self.lines += [line.decode("latin-1").rstrip("\r") for line in self.buffer.split(b"\n") if line]
        self.buffer = b""
        return self.proc.returncode, self.proc.stderr.read().decode("latin-1")


def rgb(v):
    return ((v >> 16) & 255, (v >> 8) & 255, v & 255)


def close_enough(a, b):
    return all(abs(x - y) <= 2 for x, y in zip(a, b))


def windowed_run(exe, api, target, folder, problems):
    """Runs the program on an X server of its own and drives it."""
    windows = target == "windows64"
    label = f"{target} {api}"
    server = Xvfb()
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "DISPLAY": server.display,
               "LANG": "C.UTF-8"}
        argv = [os.path.join(folder, exe)]
        if windows:
            env.update({"WINEPREFIX": os.path.join(folder, "wineprefix"), "WINEDEBUG": "-all"})
            argv = ["wine"] + argv
        run = Run(argv, env, folder, target)
        try:
            if not run.wait_for(lambda lines: "drawn" in lines or "no gl" in lines, 180):
                status, err = run.finish(10)
                problems.append(f"{label}: the program did not draw (status {status}): {run.lines[-5:]} {err[-600:]}")
                return
            if "no gl" in run.lines:
                run.finish(30)
                problems.append(f"{label}: the API did not open: {run.lines}")
                return
            if run.values("opened") != [W]:
                problems.append(f"{label}: opened printed {run.values('opened')}")
            if run.values("edges") != [31 if api == "OpenGL ES" else 15]:
                problems.append(f"{label}: the edge cases gave {run.values('edges')} (bits: 1 no version before a "
                                f"context, 2 a second open keeps the context, 4 resize(0, 0) ignored, 8 the "
                                f"out-of-range input queries, 16 OpenGL ES without a window fails and leaves "
                                f"nothing open)")
            for name, x, y, want in POINTS:
                got = run.values("pixel_" + name)
                if len(got) != 1 or not close_enough(rgb(got[0]), want):
                    problems.append(f"{label}: glReadPixels at {name} ({x}, {y}) gave "
                                    f"{[rgb(v) for v in got]}, expected {want}")
            # The screenshot: the window's inside is the 200 x 150 area of the
            # clear colour; the frame is redrawn after every event, so a move
            # of the pointer outside it brings a lost first frame back.
            origin, at = None, None
            for attempt in range(40):
                origin, at = find_client_area(server.display)
                if origin and all(close_enough(at(origin[0] + x, origin[1] + H - 1 - y), want)
                                  for _, x, y, want in POINTS):
                    break
                xdo(server.display, "mousemove", 600, 460 - attempt % 2)
                time.sleep(0.25)
            if not origin:
                problems.append(f"{label}: the screenshot shows no area of the clear colour")
                return
            for name, x, y, want in POINTS:
                got = at(origin[0] + x, origin[1] + H - 1 - y)
                if not close_enough(got, want):
                    problems.append(f"{label}: the screenshot at {name} ({x}, {y} from the window's bottom left) "
                                    f"shows {got}, expected {want}")
            drive_input(run, server.display, origin, label, windows, problems)
            if not windows:
                xdo(server.display, "search", "--name", "corvc-check", "windowsize", 240, 180)
                if not run.wait_for(lambda lines: run.values("resized") == [240180], 20):
                    problems.append(f"{label}: a resize to 240 x 180 printed {run.values('resized')}")
            found = xdo(server.display, "search", "--name", "corvc-check").stdout.split()
            if not found or not send_delete(server.display, [int(w) for w in found]):
                problems.append(f"{label}: no window named corvc-check to close")
            if not run.wait_for(lambda lines: "closed" in lines, 60):
                problems.append(f"{label}: closing the window did not end the loop: {run.lines[-5:]}")
            status, err = run.finish(60)
            if status != 0:
                problems.append(f"{label}: the program ended with status {status}: {err[-600:]}")
        finally:
            if run.proc.poll() is None:
                run.proc.kill()
                run.proc.wait()
            if windows:
                subprocess.run(["wineserver", "-k"], env=env, timeout=60)
    finally:
        server.stop()


def drive_input(run, display, origin, label, windows, problems):
    ox, oy = origin

    def step(args, test, what, seconds=20):
        xdo(display, *args)
        if not run.wait_for(test, seconds):
            problems.append(f"{label}: {what}; the program printed {run.lines[-8:]}")

    step(["mousemove", ox + 60, oy + 70], lambda _: 60070 in run.values("mouse"),
         "a move of the pointer to (60, 70) inside the window was not seen")
    step(["click", 1], lambda _: 1 in run.values("button"), "a left click was not pressed with one click")
    step(["click", 1], lambda _: 2 in run.values("button"), "a second left click did not count two")
    step(["click", 3], lambda _: 101 in run.values("button"), "a right click was not pressed")
    step(["click", 4], lambda _: sum(run.values("wheel")) == 1, "a wheel notch away from the user was not +1")
    step(["click", "--repeat", 3, "--delay", 50, 5], lambda _: sum(run.values("wheel")) == -2,
         "three wheel notches toward the user did not sum to -2 with the first")
    step(["key", "a"], lambda _: 65 in run.values("key") and 97 in run.values("typed"),
         "the key a was not pressed or did not type 'a'")
    step(["key", "shift+b"], lambda _: 16 in run.values("key") and 66 in run.values("key") and
         66 in run.values("typed"), "shift+b did not press shift and B and type 'B'")
    step(["key", "Escape"], lambda _: 27 in run.values("key"), "escape was not pressed")
    step(["key", "Tab"], lambda _: 9 in run.values("key"), "tab was not pressed")
    typed = run.values("typed")
    if 27 in typed or 9 in typed:
        problems.append(f"{label}: escape or tab appeared as typed characters: {typed}")
    # A key held through several polls: pressed once.
    before = run.values("key").count(90)
    xdo(display, "keydown", "z")
    for k in range(6):
        xdo(display, "mousemove", ox + 61 + k, oy + 70)
        time.sleep(0.1)
    xdo(display, "keyup", "z")
    step(["mousemove", ox + 60, oy + 71], lambda _: 60071 in run.values("mouse"), "the pointer stopped moving")
    # The module's own move of the pointer to the centre is not movement.
    step(["key", "c"], lambda _: run.values("centred") == [1], "center_mouse did not bring the pointer to (100, 75)")
    if 100075 in run.values("mouse"):
        problems.append(f"{label}: the move to the centre after center_mouse counted as movement")
    if run.values("key").count(90) - before != 1:
        problems.append(f"{label}: holding z through several polls pressed it "
                        f"{run.values('key').count(90) - before} times")


def windows_imports(path):
    """{dll name in lower case: {imported names}} from objdump -p."""
    text = subprocess.run(["objdump", "-p", path], capture_output=True, text=True, timeout=60).stdout
    out, dll = {}, None
    for line in text.splitlines():
        if "DLL Name:" in line:
            dll = line.split("DLL Name:")[1].strip().lower()
            out[dll] = set()
        elif dll and line.startswith("\t") and len(line.split()) == 3 and line.split()[1].isdigit():
            out[dll].add(line.split()[2])
        elif not line.strip():
            dll = None
    return out


def needed(path):
    text = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True, timeout=60).stdout
    return {line.split("[")[1].split("]")[0] for line in text.splitlines() if "(NEEDED)" in line}


def build(corvc, folder, source, target, out, problems):
    made = subprocess.run(corvc + [source, "--target=" + target, "-o", out], cwd=folder, capture_output=True,
                          text=True, timeout=600)
    if made.returncode != 0:
        problems.append(f"{source} does not build for {target}: {(made.stdout + made.stderr)[-800:]}")
        return False
    return True


def make_wine_prefix(folder):
    """Makes the test's wine prefix before anything runs in it: on a first run
    wine sets the prefix up in the background, which on a busy machine can
    outlast the program it started and keep wine from ending."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8",
           "WINEPREFIX": os.path.join(folder, "wineprefix"), "WINEDEBUG": "-all"}
    subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=600)
    subprocess.run(["wineserver", "-w"], env=env, timeout=600)


def build_checks(corvc, folder, target, problems):
    """What the programs import, on the systems this machine only builds for."""
    if target == "linux64":
        if build(corvc, folder, "frame_only.cv", "linux64", "frame_only", problems):
            libs = needed(os.path.join(folder, "frame_only"))
            if "libX11.so.6" not in libs or "libGL.so.1" in libs:
                problems.append(f"a frame-only linux64 program needs {sorted(libs)}")
        for other in ("linux32", "linux-arm64"):
            if build(corvc, folder, "check_gl.cv", other, "gl_" + other, problems):
                libs = needed(os.path.join(folder, "gl_" + other))
                if not {"libX11.so.6", "libGL.so.1", "libdl.so.2"} <= libs:
                    problems.append(f"the OpenGL program for {other} needs {sorted(libs)}")
        # The Android library: the window comes from the native activity, and
        # EGL and GLES are loaded at run time, so libandroid is needed and no
        # X11 or GL library is.
        if build(corvc, folder, "check_gl.cv", "android", "libgl.so", problems):
            libs = needed(os.path.join(folder, "libgl.so"))
            if "libandroid.so" not in libs or libs & {"libX11.so.6", "libGL.so.1"}:
                problems.append(f"the OpenGL program for android needs {sorted(libs)}")
    if target == "windows64":
        for name, source in (("gl.exe", "check_gl.cv"), ("frame_only.exe", "frame_only.cv")):
            for arch in ("windows64", "windows32"):
                out = arch + "_" + name
                if not build(corvc, folder, source, arch, out, problems):
                    continue
                imports = windows_imports(os.path.join(folder, out))
                want = {"user32.dll": {"CreateWindowExA", "RegisterClassExA", "PeekMessageA", "DefWindowProcA"}}
                if source == "check_gl.cv":
                    want["gdi32.dll"] = {"ChoosePixelFormat", "SetPixelFormat", "SwapBuffers"}
                    want["opengl32.dll"] = {"wglCreateContext", "wglMakeCurrent", "wglGetProcAddress"}
                elif "opengl32.dll" in imports:
                    problems.append(f"the frame-only {arch} program imports opengl32.dll")
                for dll, names in want.items():
                    if not names <= imports.get(dll, set()):
                        problems.append(f"the {arch} {name} does not import {sorted(names)} from {dll}: "
                                        f"{sorted(imports.get(dll, set()))}")
                if any(".so" in dll for dll in imports):
                    problems.append(f"the {arch} {name} imports Linux libraries: {sorted(imports)}")


def failing_runs(corvc, folder, target, exe, exe_gles, problems):
    """The opening calls fail where the system lacks what they need."""
    base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8"}
    result = sample_run.start_linux([os.path.join(folder, exe)], target, cwd=folder, env=base_env,
                                    capture_output=True, text=True, timeout=120)
    if result.returncode != 3 or "no window" not in result.stdout:
        problems.append(f"without a display: status {result.returncode}, printed {result.stdout[-300:]!r}")
    server = Xvfb(["-extension", "GLX"])
    try:
        env = {**base_env, "DISPLAY": server.display}
        result = sample_run.start_linux([os.path.join(folder, exe)], target, cwd=folder, env=env,
                                        capture_output=True, text=True, timeout=120)
        if result.returncode != 4 or "no gl" not in result.stdout:
            problems.append(f"an X server without GLX: open_gl gave status {result.returncode}, printed "
                            f"{result.stdout[-300:]!r} {result.stderr[-300:]!r}")
    finally:
        server.stop()
    # libEGL hidden: an empty file over it in a mount namespace of its own.
    egl = None
    for folder_name in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/i386-linux-gnu", "/lib/x86_64-linux-gnu"):
        path = os.path.join(folder_name, "libEGL.so.1")
        if os.path.exists(path) and (folder_name.find("i386") >= 0) == (target == "linux32"):
            egl = os.path.realpath(path)
            break
    if egl is None:
        problems.append(f"no libEGL.so.1 for {target} to hide")
        return
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        print("frame_vur_check: no mount namespace here (unshare -m needs root); the run with libEGL hidden "
              "is left out")
        return "unshare"
    server = Xvfb()
    try:
        env = {**base_env, "DISPLAY": server.display}
        program = shlex.quote(os.path.join(folder, exe_gles))
        if target == "linux32" and not starts_natively(os.path.join(folder, exe)):
            program = "qemu-i386 " + program
        script = f"mount --bind /dev/null {shlex.quote(egl)} && exec {program}"
        result = subprocess.run(["unshare", "-m", "sh", "-c", script], cwd=folder, env=env, capture_output=True,
                                text=True, timeout=120)
        want = "vur: OpenGL ES: couldn't load the system's EGL / GLES libraries\nno gl\n"
        if result.returncode != 4 or want not in result.stdout:
            problems.append(f"with libEGL hidden: status {result.returncode}, printed {result.stdout[-300:]!r} "
                            f"{result.stderr[-300:]!r}")
    finally:
        server.stop()


def starts_natively(program):
    """Whether this kernel starts the program itself (some cannot start
    32-bit ones)."""
    try:
        subprocess.run([program], capture_output=True, env={}, timeout=120)
        return True
    except OSError:
        return False


I386_LIBS = ["libX11.so.6", "libGL.so.1", "libEGL.so.1", "libGLESv2.so.2"]


def has_i386_libs():
    return all(any(os.path.exists(os.path.join(d, lib)) for d in ("/usr/lib/i386-linux-gnu", "/lib/i386-linux-gnu"))
               for lib in I386_LIBS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--target", required=True, choices=["linux64", "linux32", "windows64"])
    ap.add_argument("--keep", help="a folder to keep the programs in")
    args = ap.parse_args()
    corvc_path = os.path.abspath(args.corvc)
    corvc = shlex.split(args.emulator) + [corvc_path] if args.emulator else [corvc_path]
    windows = args.target == "windows64"
    missing = [tool for tool in ("Xvfb", "xdotool", "xwd") if not shutil.which(tool)]
    if missing:
        print(f"frame_vur_check: {', '.join(missing)} not installed; skipped")
        return SKIP
    if windows and not (shutil.which("wine") and shutil.which("wineserver")):
        print("frame_vur_check: wine is not installed; skipped")
        return SKIP
    if args.target == "linux32" and not has_i386_libs():
        print(f"frame_vur_check: the i386 libraries {', '.join(I386_LIBS)} are not installed; skipped")
        return SKIP

    folder = os.path.realpath(args.keep or tempfile.mkdtemp(prefix="frame-vur-check-"))
    os.makedirs(folder, exist_ok=True)
    problems = []
    sources = {"check_gl.cv": program_text("open_gl"), "check_gles.cv": program_text("open_gles"),
               "frame_only.cv": FRAME_ONLY}
    for name, text in sources.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    suffix = ".exe" if windows else ""
    exe, exe_gles = "check_gl" + suffix, "check_gles" + suffix
    if not (build(corvc, folder, "check_gl.cv", args.target, exe, problems) and
            build(corvc, folder, "check_gles.cv", args.target, exe_gles, problems)):
        for p in problems:
            print(p)
        return 1
    build_checks(corvc, folder, args.target, problems)
    if windows:
        make_wine_prefix(folder)
    windowed_run(exe, "OpenGL", args.target, folder, problems)
    if windows:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8",
               "WINEPREFIX": os.path.join(folder, "wineprefix"), "WINEDEBUG": "-all"}
        server = Xvfb()
        try:
            env["DISPLAY"] = server.display
            result = subprocess.run(["wine", os.path.join(folder, exe_gles)], cwd=folder, env=env,
                                    capture_output=True, text=True, timeout=180)
            want = "vur: OpenGL ES: couldn't load the system's EGL / GLES libraries\r\nno gl"
            if result.returncode != 4 or want.replace("\r", "") not in result.stdout.replace("\r", ""):
                problems.append(f"windows64 open_gles: status {result.returncode}, printed {result.stdout[-300:]!r}")
        finally:
            subprocess.run(["wineserver", "-k"], env=env, timeout=60)
            server.stop()
    else:
        windowed_run(exe_gles, "OpenGL ES", args.target, folder, problems)
        failing_runs(corvc, folder, args.target, exe, exe_gles, problems)
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    for p in problems:
        print(p)
    print(f"frame_vur_check {args.target}: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
