#!/usr/bin/env python3
"""Checks vur.cvh's portable layer and its Vulkan side with real windows on
an X server of the test's own (Xvfb; Mesa's software OpenGL and its software
Vulkan driver, lavapipe, with the Khronos validation layer on).

    vur_portable_check.py --corvc CORVC [--emulator EMULATOR]

One Corvane program with a shader block (a vec2 position, a vec4 uniform
tint) opens a 200 x 150 window, opens the API it was built for through
vur.open, makes the program and two meshes, and each frame draws a red
triangle on the left and a green one on the right over a blue clear colour.
Every run is read back from a screenshot of the display (xwd) at points
inside both triangles, above them and in a corner:

- under Vulkan and under OpenGL, the same pixels (Vulkan's viewport points
  Y up as OpenGL's does), and under Vulkan no message of the validation
  layer;
- a draw with a null uniform pointer (of a degenerate triangle) each frame,
  which must not crash the program;
- the Vulkan window resized to 300 x 220 with xdotool while it draws: the
  swapchain is remade at the new size, the triangles scale with it, and the
  validation layer stays quiet;
- a frame whose uniforms need more than the 1 MiB ring (the red draw, then
  4100 draws of green uniforms, then the right triangle): the red triangle
  keeps its uniforms (the ring does not start over inside the frame), the
  draws that do not fit are skipped with one message, and the validation
  layer stays quiet.

- a depth image that cannot be made (a stand-in libvulkan.so.1 on the
  library path makes vkCreateImage of D32_SFLOAT fail) fails vur.open, and
  the program says so instead of drawing.

And what the programs of the other systems import: the Vulkan program for
windows64 imports vkGetInstanceProcAddr from vulkan-1.dll and nothing of
Linux, under wine (whose Vulkan reaches lavapipe) it draws the same pixels; for
linux32 and linux-arm64 it needs libvulkan.so.1; a linux64 program that
opens OpenGL with open_gl does not need libvulkan.so.1.

Exits 77 (skipped) when Xvfb or xwd is missing, or when this machine has no
Vulkan driver or validation layer.
"""
import argparse
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frame_vur_check import Xvfb, Run, screenshot, close_enough, needed, program_text, make_wine_prefix  # noqa: E402

SKIP = 77
W, H = 200, 150
CLEAR = (51, 102, 204)
RED, GREEN = (255, 0, 0), (0, 255, 0)

PROGRAM = r'''
include "frame.cvh" as frame
include "vur.cvh" as vur

shader tri
  uniforms
    tint: vec4
  enduniforms
  vertex(pos: vec2)
    return vec4(pos, 0.0, 1.0)
  endvertex
  fragment
    return tint
  endfragment
endshader

if !frame.open("corvc-vur", 200, 150) then
  print_str("no window\n")
  stop 2
end
if !vur.open(vur.api_named("API"), frame.native_display(), frame.native_window(), frame.width(), frame.height()) then
  print_str("no api\n")
  stop 3
end
var prog = vur.program(tri.source())
if !prog.ok then
  print_str("no program\n")
  stop 4
end
// Y up: the apex of each triangle is its highest point.
var left: [6]f32 = [-0.9, -0.8, -0.1, -0.8, -0.5, 0.6]
var right: [6]f32 = [0.1, -0.8, 0.9, -0.8, 0.5, 0.6]
var dot: [6]f32 = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
var left_mesh = vur.mesh(&left[0] as *u8, 24, 3)
var right_mesh = vur.mesh(&right[0] as *u8, 24, 3)
var dot_mesh = vur.mesh(&dot[0] as *u8, 24, 3)
var red: tri.Uniforms
red.tint[0] = 1.0
red.tint[3] = 1.0
var green: tri.Uniforms
green.tint[1] = 1.0
green.tint[3] = 1.0
var frames = 0
while frame.is_open() && frames < 100000 do
  frame.poll()
  vur.resize(frame.width(), frame.height())
  if vur.begin(0.2, 0.4, 0.8, 1.0) then
    vur.draw(&prog, &left_mesh, &red as *u8)
    // drawn without its uniforms: nothing to see, and no crash
    vur.draw(&prog, &dot_mesh, 0 as *u8)
    var extra = EXTRA
    while extra > 0 do
      vur.draw(&prog, &dot_mesh, &green as *u8)
      extra = extra - 1
    end
    vur.draw(&prog, &right_mesh, &green as *u8)
    vur.present()
    frames = frames + 1
    if frames == 5 then
      print_str("drawn\n")
    end
  end
end
'''

# Points of the window's inside, from its top-left corner, and what the
# scene puts there (None: the point is read but the case says what it holds).
POINTS = [("corner", 3, 3, CLEAR), ("left", 50, 110, RED), ("right", 150, 110, GREEN),
          ("above_left", 50, 20, CLEAR), ("above_right", 150, 20, CLEAR)]


def find_area(at, width, height, w=W, h=H):
    """The top-left corner of the window's w x h inside: the first pixel of
    the clear colour whose row and column go on for the window's size."""
    for y in range(height - h + 1):
        for x in range(width - w + 1):
            if at(x, y) == CLEAR and at(x + w - 1, y) == CLEAR and at(x, y + h - 1) == CLEAR:
                return x, y
    return None


def resized_case(folder, env_extra, problems):
    """The Vulkan program's window made 300 x 220 while it draws: the
    swapchain is remade at the new size (the triangles scale with the
    window) and the validation layer stays quiet."""
    if not shutil.which("xdotool"):
        print("vur_portable_check: xdotool is not installed; the resize case was left out")
        return
    server = Xvfb()
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "DISPLAY": server.display,
               "LANG": "C.UTF-8", **env_extra}
        run = Run([os.path.join(folder, "vulkan")], env, folder, "linux64")
        origin = None
        try:
            if run.wait_for(lambda lines: "drawn" in lines, 180):
                found = subprocess.run(["xdotool", "search", "--name", "corvc-vur"], env=env, capture_output=True,
                                       text=True, timeout=30).stdout.split()
                if found:
                    subprocess.run(["xdotool", "windowsize", found[0], "300", "220"], env=env, timeout=30)
                deadline = time.time() + 30
                while origin is None and time.time() < deadline:
                    time.sleep(0.5)
                    width, height, at = screenshot(server.display)
                    origin = find_area(at, width, height, 300, 220)
        finally:
            run.proc.terminate()
            status, err = run.finish(30)
        output = "\n".join(run.lines) + "\n" + err
        if origin is None:
            problems.append(f"resize: no 300 x 220 window of the clear colour after the resize: {output[-500:]}")
            return
        ox, oy = origin
        # the triangles' apexes and bases at the new size
        want = [((ox + 75, oy + 160), RED), ((ox + 225, oy + 160), GREEN), ((ox + 75, oy + 30), CLEAR)]
        for (x, y), colour in want:
            if not close_enough(at(x, y), colour):
                problems.append(f"resize: the pixel at ({x - ox}, {y - oy}) is {at(x, y)}, expected {colour}")
        if "Validation Error" in output or "VUID-" in output:
            problems.append(f"resize: the validation layer reported: {output[-1500:]}")
    finally:
        server.stop()


def run_case(exe, folder, label, env_extra, problems, wine=False):
    """Runs one program, takes a screenshot once it has drawn; the pixels
    at POINTS and the program's output."""
    server = Xvfb()
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "DISPLAY": server.display,
               "LANG": "C.UTF-8", **env_extra}
        argv = [os.path.join(folder, exe)]
        if wine:
            env.update({"WINEPREFIX": os.path.join(folder, "wineprefix"), "WINEDEBUG": "-all"})
            argv = ["wine"] + argv
        run = Run(argv, env, folder, "linux64")
        try:
            if not run.wait_for(lambda lines: "drawn" in lines, 180):
                status, err = run.finish(10)
                problems.append(f"{label}: the program did not draw (status {status}): {run.lines[-5:]} {err[-800:]}")
                return None, ""
            width, height, at = screenshot(server.display)
            origin = find_area(at, width, height)
        finally:
            run.proc.terminate()
            status, err = run.finish(30)
        if origin is None:
            problems.append(f"{label}: no window of the clear colour in the screenshot")
            return None, ""
        ox, oy = origin
        return {name: at(ox + x, oy + y) for name, x, y, _ in POINTS}, "\n".join(run.lines) + "\n" + err
    finally:
        if wine:
            subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": os.path.join(folder, "wineprefix")},
                           timeout=60)
        server.stop()


def wine_case(folder, results, problems):
    """The windows64 Vulkan program under wine (its Vulkan goes to this
    machine's loader and lavapipe): the same pixels as the linux64 one."""
    if not (shutil.which("wine") and shutil.which("wineserver")):
        print("vur_portable_check: wine is not installed; the windows64 Vulkan program was only built")
        return
    make_wine_prefix(folder)
    pixels, output = run_case("vulkan_windows64.exe", folder, "windows64 vulkan", {}, problems, wine=True)
    if pixels is None:
        return
    for name, _, _, colour in POINTS:
        if not close_enough(pixels[name], colour):
            problems.append(f"windows64 vulkan: the pixel at {name} is {pixels[name]}, expected {colour}")


# A stand-in libvulkan.so.1 that passes everything to the real loader but
# fails vkCreateImage for D32_SFLOAT images (depth images).
NO_DEPTH_SHIM = r'''
#include <dlfcn.h>
#include <string.h>
typedef void (*Fn)(void);
typedef Fn (*Lookup)(void *, const char *);
typedef int (*CreateImage)(void *, const void *, const void *, void *);
static Lookup real_lookup;
static CreateImage real_create_image;
static int create_image(void *device, const void *info, const void *allocator, void *image) {
    unsigned format;
    memcpy(&format, (const char *)info + 24, 4);
    if (format == 126) return -2;
    return real_create_image(device, info, allocator, image);
}
Fn vkGetInstanceProcAddr(void *instance, const char *name) {
    if (!real_lookup) {
        void *real = dlopen(REAL_LOADER, RTLD_NOW | RTLD_GLOBAL);
        if (!real) return 0;
        real_lookup = (Lookup)dlsym(real, "vkGetInstanceProcAddr");
    }
    if (strcmp(name, "vkCreateImage") == 0) {
        real_create_image = (CreateImage)real_lookup(instance, name);
        return real_create_image ? (Fn)create_image : 0;
    }
    return real_lookup(instance, name);
}
'''


def no_depth_case(folder, env, problems):
    """The Vulkan program with depth images failing: vur.open is false."""
    real = [p for p in glob.glob("/usr/lib/*/libvulkan.so.1") + glob.glob("/lib/*/libvulkan.so.1")]
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not real or not compiler:
        problems.append("no-depth case: no C compiler or no libvulkan.so.1 to stand in for")
        return
    shim_dir = os.path.join(folder, "shim")
    os.makedirs(shim_dir, exist_ok=True)
    with open(os.path.join(shim_dir, "shim.c"), "w") as f:
        f.write(NO_DEPTH_SHIM)
    built = subprocess.run([compiler, "-shared", "-fPIC", "-O1", f'-DREAL_LOADER="{os.path.realpath(real[0])}"',
                            "-o", os.path.join(shim_dir, "libvulkan.so.1"), os.path.join(shim_dir, "shim.c"),
                            "-ldl"], capture_output=True, text=True, timeout=120)
    if built.returncode != 0:
        problems.append(f"no-depth case: the stand-in loader does not build: {built.stderr[-500:]}")
        return
    server = Xvfb()
    try:
        run_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "DISPLAY": server.display,
                   "LANG": "C.UTF-8", "LD_LIBRARY_PATH": shim_dir, **env}
        result = subprocess.run([os.path.join(folder, "vulkan")], env=run_env, cwd=folder, capture_output=True,
                                text=True, timeout=120)
        if result.returncode != 3 or "no api" not in result.stdout:
            problems.append(f"no-depth case: status {result.returncode}, printed {result.stdout[-300:]!r}; "
                            f"expected vur.open to fail (status 3, 'no api')")
    except subprocess.TimeoutExpired:
        problems.append("no-depth case: the program did not end: it drew without a depth image")
    finally:
        server.stop()


def import_checks(corvc, folder, problems):
    """What the Vulkan program of each other system imports (built only)."""
    for target in ("windows64", "linux32", "linux-arm64"):
        out = "vulkan_" + target + (".exe" if target == "windows64" else "")
        made = subprocess.run(corvc + ["vulkan.cv", "--target=" + target, "-o", out], cwd=folder,
                              capture_output=True, text=True, timeout=600)
        if made.returncode != 0:
            problems.append(f"vulkan.cv does not build for {target}: {(made.stdout + made.stderr)[-500:]}")
            continue
        path = os.path.join(folder, out)
        if target == "windows64":
            text = subprocess.run(["objdump", "-p", path], capture_output=True, text=True, timeout=60).stdout
            if "DLL Name: vulkan-1.dll" not in text or "vkGetInstanceProcAddr" not in text:
                problems.append(f"the windows64 Vulkan program does not import vkGetInstanceProcAddr from "
                                f"vulkan-1.dll")
            if ".so" in text:
                problems.append("the windows64 Vulkan program imports a Linux library")
        elif "libvulkan.so.1" not in needed(path):
            problems.append(f"the {target} Vulkan program does not need libvulkan.so.1: {sorted(needed(path))}")
    # A program that opens OpenGL by itself (open_gl, not open) leaves Vulkan out.
    with open(os.path.join(folder, "only_gl.cv"), "w") as f:
        f.write(program_text("open_gl"))
    made = subprocess.run(corvc + ["only_gl.cv", "--target=linux64", "-o", "only_gl"], cwd=folder,
                          capture_output=True, text=True, timeout=600)
    if made.returncode != 0:
        problems.append(f"only_gl.cv does not build: {(made.stdout + made.stderr)[-500:]}")
    elif "libvulkan.so.1" in needed(os.path.join(folder, "only_gl")):
        problems.append("a program that calls only open_gl needs libvulkan.so.1")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--keep", help="a folder to keep the programs in")
    args = ap.parse_args()
    corvc = shlex.split(args.emulator) + [os.path.abspath(args.corvc)] if args.emulator else [
        os.path.abspath(args.corvc)]
    missing = [tool for tool in ("Xvfb", "xwd") if not shutil.which(tool)]
    if missing:
        print(f"vur_portable_check: {', '.join(missing)} not installed; skipped")
        return SKIP
    if not glob.glob("/usr/share/vulkan/icd.d/lvp_icd*.json") or not os.path.exists(
            "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json"):
        print("vur_portable_check: Mesa's software Vulkan driver or the validation layer is not installed; skipped")
        return SKIP
    folder = os.path.realpath(args.keep or tempfile.mkdtemp(prefix="vur-portable-check-"))
    os.makedirs(folder, exist_ok=True)
    problems = []
    # The loader's layer log shows that the validation layer really ran.
    vulkan_env = {"VK_INSTANCE_LAYERS": "VK_LAYER_KHRONOS_validation", "VK_LOADER_DEBUG": "layer",
                  "VK_ICD_FILENAMES": glob.glob("/usr/share/vulkan/icd.d/lvp_icd*.json")[0]}
    cases = [("vulkan", "vulkan", "0", vulkan_env), ("opengl", "opengl", "0", {}),
             ("vulkan_ring", "vulkan", "4100", vulkan_env)]
    results = {}
    for name, api, extra, env in cases:
        with open(os.path.join(folder, name + ".cv"), "w") as f:
            f.write(PROGRAM.replace("API", api).replace("EXTRA", extra))
        made = subprocess.run(corvc + [name + ".cv", "--target=linux64", "-o", name], cwd=folder,
                              capture_output=True, text=True, timeout=600)
        if made.returncode != 0:
            problems.append(f"{name}.cv does not build: {(made.stdout + made.stderr)[-800:]}")
            continue
        pixels, output = run_case(name, folder, name, env, problems)
        if pixels is None:
            continue
        results[name] = pixels
        if api == "vulkan" and 'Insert instance layer "VK_LAYER_KHRONOS_validation"' not in output:
            problems.append(f"{name}: the validation layer did not load: {output[-800:]}")
        if api == "vulkan" and ("Validation Error" in output or "VUID-" in output):
            problems.append(f"{name}: the validation layer reported: {output[-1500:]}")
        ring_message = "vur: this frame's uniforms pass the uniform ring's 1 MiB"
        want = {n: c for n, _, _, c in POINTS}
        if name == "vulkan_ring":
            # the last draw no longer fits: only the red triangle shows
            want["right"] = CLEAR
            if output.count(ring_message) < 1:
                problems.append(f"{name}: no message about the full ring: {output[-500:]}")
        elif ring_message in output:
            problems.append(f"{name}: a message about the ring in a frame that fits: {output[-500:]}")
        for point, colour in want.items():
            if not close_enough(pixels[point], colour):
                problems.append(f"{name}: the pixel at {point} is {pixels[point]}, expected {colour}")
    if "vulkan" in results:
        resized_case(folder, vulkan_env, problems)
    import_checks(corvc, folder, problems)
    if os.path.exists(os.path.join(folder, "vulkan_windows64.exe")):
        wine_case(folder, results, problems)
    if "vulkan" in results:
        no_depth_case(folder, vulkan_env, problems)
    if "vulkan" in results and "opengl" in results and results["vulkan"] != results["opengl"]:
        problems.append(f"Vulkan and OpenGL draw different pixels: {results['vulkan']} and {results['opengl']}")
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    for p in problems:
        print(p)
    print(f"vur_portable_check: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
