#!/usr/bin/env python3
"""Checks vur.cvh's portable layer with textures, quad meshes and depth on
every graphics API, with real windows on an X server of the test's own
(Xvfb; Mesa's software OpenGL and lavapipe with the Khronos validation layer
on; Direct3D 11 and 12 through wine, whose Direct3D runs over them).

    vur_textures_check.py --corvc CORVC [--emulator EMULATOR] --target linux64|windows64

One Corvane program with three shader blocks opens a 200 x 150 window,
opens the API it was built for through vur.open and draws, every frame, all
from local variables of a function (its texture's pixels, meshes, uniforms,
programs and texture):

- a mesh of two quads (each as the triangles a b c, a c d) through a
  texture-only program: a 3 x 2 RGBA texture (top row first, sampled
  nearest) over the left quad, and a strip at the top whose corners all
  sample the yellow texel (the second quad: under OpenGL it goes through
  the shared quad index buffer, from index 6 on);
- a textured program with uniforms (a cyan tint multiplied in), on the right;
- a depth program: a near yellow quad drawn first and a far magenta one
  drawn over it afterwards; where they overlap the near one stays.

The screenshot (xwd) is read at every texel, the strip, the tinted texels and
the three depth areas. Under OpenGL the quad mesh keeps 4 of every 6 vertices
(128 bytes instead of 192; a mesh of 3 vertices stays plain); elsewhere it is a
plain mesh. A texture made inside a frame is refused with the module's message
under Vulkan and Direct3D 12 and made under OpenGL and Direct3D 11. Under
Vulkan the validation layer must load and stay quiet.

linux64: OpenGL and Vulkan drawn; the same program asking for Direct3D 11 or
12 builds without any Windows library and its vur.open is false; and a
program calling open_d3d11, open_d3d12, CompileShader and the Direct3D 12
calls directly gets a refusal from each (false or null) and nothing else.
windows64: the Windows records have the sizes and field offsets of the
Windows headers (verify, for windows64 and windows32); the Direct3D 11 and 12
programs import their functions from
d3d11.dll, d3dcompiler_47.dll, d3d12.dll and dxgi.dll and nothing of Linux
(windows32 builds are checked the same way, built only); the HLSL of each
shader block passes glslangValidator for vs_main and ps_main; both run under
wine, and each window is then made 300 x 220 with xdotool (the swap chain is
resized: the scene scales and depth still works). Wine's Direct3D 12 (vkd3d)
refuses descriptor tables when the Vulkan driver lacks descriptor indexing
("Invalid heap for base descriptor", which it prints through its err
channel): the textured points of that run are then reported as not checked
and the rest of the scene is. Two more windows64 programs draw through the
module's Direct3D 11 wrappers and its Direct3D 12 calls directly (no portable
layer): a broken HLSL text is refused with the compiler's complaint printed,
and an orange triangle must show over the clear colour.

Exits 77 (skipped) when Xvfb or xwd is missing, on linux64 when there is no
lavapipe or validation layer, and on windows64 when wine is missing.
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
from frame_vur_check import Xvfb, screenshot, close_enough, needed, windows_imports, make_wine_prefix  # noqa: E402

SKIP = 77
CLEAR = (51, 102, 204)
RED, GREEN, BLUE = (255, 0, 0), (0, 255, 0), (0, 0, 255)
WHITE, YELLOW, MAGENTA = (255, 255, 255), (255, 255, 0), (255, 0, 255)
BLACK, CYAN = (0, 0, 0), (0, 255, 255)

PROGRAM = r'''
include "frame.cvh" as frame
include "vur.cvh" as vur

shader img
  texture pic: nearest
  vertex(pos: vec2, uv: vec2)
    varying v_uv: vec2
    v_uv = uv
    return vec4(pos, 0.0, 1.0)
  endvertex
  fragment
    return sample(pic, v_uv)
  endfragment
endshader

shader tinted
  uniforms
    tint: vec4
  enduniforms
  texture pic: nearest
  vertex(pos: vec2, uv: vec2)
    varying v_uv: vec2
    v_uv = uv
    return vec4(pos, 0.0, 1.0)
  endvertex
  fragment
    return sample(pic, v_uv) * tint
  endfragment
endshader

shader deep
  depth
  uniforms
    tint: vec4
  enduniforms
  vertex(pos: vec3)
    return vec4(pos, 1.0)
  endvertex
  fragment
    return tint
  endfragment
endshader

// Everything lives in local variables of a function: the module keeps no
// pointer to the caller's storage past a call.
fn run(): i32
  if !frame.open("corvc-vur", 200, 150) then
    print_str("no window\n")
    return 2
  end
  if !vur.open(vur.api_named("API"), frame.native_display(), frame.native_window(), frame.width(), frame.height()) then
    print_str("no api\n")
    return 3
  end
  var pimg = vur.program(img.source())
  var ptinted = vur.program(tinted.source())
  var pdeep = vur.program(deep.source())
  if !pimg.ok || !ptinted.ok || !pdeep.ok then
    print_str("no program\n")
    return 4
  end
  // 3 x 2 texels, top row first: red green blue / white yellow magenta
  var pixels: [24]u8 = [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                        255, 255, 255, 255, 255, 255, 0, 255, 255, 0, 255, 255]
  var tex = vur.texture(&pixels[0], 3, 2)
  if !tex.ok then
    print_str("no texture\n")
    return 5
  end
  // (x, y, u, v) per vertex; two quads as (a, b, c) and (a, c, d).
  var quads: [48]f32 = [-0.9, 0.6, 0.0, 0.0, -0.1, 0.6, 1.0, 0.0, -0.1, -0.8, 1.0, 1.0,
                        -0.9, 0.6, 0.0, 0.0, -0.1, -0.8, 1.0, 1.0, -0.9, -0.8, 0.0, 1.0,
                        0.1, 0.9, 0.5, 0.75, 0.9, 0.9, 0.5, 0.75, 0.9, 0.7, 0.5, 0.75,
                        0.1, 0.9, 0.5, 0.75, 0.9, 0.7, 0.5, 0.75, 0.1, 0.7, 0.5, 0.75]
  var qmesh = vur.mesh_quads(&quads[0] as *u8, 192, 12)
  var odd: [6]f32 = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
  var odd_mesh = vur.mesh_quads(&odd[0] as *u8, 24, 3)
  var right: [24]f32 = [0.1, 0.6, 0.0, 0.0, 0.9, 0.6, 1.0, 0.0, 0.9, 0.1, 1.0, 1.0,
                        0.1, 0.6, 0.0, 0.0, 0.9, 0.1, 1.0, 1.0, 0.1, 0.1, 0.0, 1.0]
  var right_mesh = vur.mesh(&right[0] as *u8, 96, 6)
  var near: [18]f32 = [0.1, -0.1, 0.0, 0.6, -0.1, 0.0, 0.6, -0.8, 0.0, 0.1, -0.1, 0.0, 0.6, -0.8, 0.0, 0.1, -0.8, 0.0]
  var far: [18]f32 = [0.4, -0.1, 0.5, 0.9, -0.1, 0.5, 0.9, -0.8, 0.5, 0.4, -0.1, 0.5, 0.9, -0.8, 0.5, 0.4, -0.8, 0.5]
  var near_mesh = vur.mesh(&near[0] as *u8, 72, 6)
  var far_mesh = vur.mesh(&far[0] as *u8, 72, 6)
  var cyan: tinted.Uniforms
  cyan.tint[1] = 1.0
  cyan.tint[2] = 1.0
  cyan.tint[3] = 1.0
  var yellow: deep.Uniforms
  yellow.tint[0] = 1.0
  yellow.tint[1] = 1.0
  yellow.tint[3] = 1.0
  var magenta: deep.Uniforms
  magenta.tint[0] = 1.0
  magenta.tint[2] = 1.0
  magenta.tint[3] = 1.0
  print_str("mesh bytes ")
  print_i64(qmesh.bytes as i64)
  print_str("mesh vertices ")
  print_i64(qmesh.vertices as i64)
  print_str("mesh quads ")
  print_bool(qmesh.quads)
  print_str("\nodd quads ")
  print_bool(odd_mesh.quads)
  print_str("\n")
  var frames = 0
  while frame.is_open() && frames < 100000 do
    frame.poll()
    vur.resize(frame.width(), frame.height())
    if vur.begin(0.2, 0.4, 0.8, 1.0) then
      if frames == 0 then
        var late = vur.texture(&pixels[0], 3, 2)
        if late.ok then
          print_str("in frame: made\n")
        else
          print_str("in frame: refused\n")
        end
      end
      vur.bind_texture(0, &tex)
      // ignored: there are 8 slots
      vur.bind_texture(8, &tex)
      vur.draw(&pimg, &qmesh, 0 as *u8)
      vur.draw_range(&pimg, &qmesh, 0 as *u8, 0, 0)
      vur.draw(&ptinted, &right_mesh, &cyan as *u8)
      vur.draw(&pdeep, &near_mesh, &yellow as *u8)
      vur.draw(&pdeep, &far_mesh, &magenta as *u8)
      vur.present()
      frames = frames + 1
      if frames == 5 then
        print_str("drawn\n")
      end
    end
  end
  return 0
endfn

stop run()
'''

# Direct3D through the module's own wrappers, without the portable layer:
# HLSL compiled by CompileShader (a broken text is refused with the
# compiler's complaint), an orange triangle over the clear colour (API: 11 or
# 12).
DIRECT = r'''
include "frame.cvh" as frame
include "vur.cvh" as vur

var hlsl = "struct VOut { float4 pos : SV_Position; };\nVOut vs_main(float2 p : TEXCOORD0) { VOut o; o.pos = float4(p, 0.0, 1.0); return o; }\nfloat4 ps_main(VOut v) : SV_Target { return float4(1.0, 0.5, 0.0, 1.0); }\n"
if !frame.open("corvc-vur", 200, 150) then
  print_str("no window\n")
  stop 2
end
var twelve = API == 12
var opened = false
if twelve then
  opened = vur.open_d3d12(frame.native_window(), frame.width(), frame.height())
else
  opened = vur.open_d3d11(frame.native_window())
end
if !opened then
  print_str("no api\n")
  stop 3
end
var model = "4_0"
if twelve then
  model = "5_0"
end
var bad = vur.CompileShader("float4 ps_main() : SV_Target { return undefined_name; }", "ps_main", str_concat("ps_", model))
if bad as usize == 0 then
  print_str("bad shader refused\n")
end
var vs = vur.CompileShader(hlsl, "vs_main", str_concat("vs_", model))
var ps = vur.CompileShader(hlsl, "ps_main", str_concat("ps_", model))
if vs as usize == 0 || ps as usize == 0 || vur.blob_size(vs) == 0 then
  print_str("no shaders\n")
  stop 4
end
var elements: [1]vur.InputElement
elements[0].semantic = str_ptr("TEXCOORD\0")
elements[0].format = vur.FORMAT_R32G32_FLOAT
var tri: [6]f32 = [-0.5, -0.5, 0.0, 0.5, 0.5, -0.5]
var layout = 0 as *u8
var vshader = 0 as *u8
var pshader = 0 as *u8
var pso = 0 as *u8
var vb = 0 as *u8
if twelve then
  pso = vur.d3d12_pipeline(vs, ps, &elements[0], 1)
  vb = vur.d3d12_vertex_buffer(&tri[0] as *u8, 24)
  if pso as usize == 0 || vb as usize == 0 then
    print_str("no pipeline\n")
    stop 5
  end
else
  layout = vur.CreateInputLayout(&elements[0], 1, vs)
  vshader = vur.CreateVertexShader(vs)
  pshader = vur.CreatePixelShader(ps)
  vb = vur.CreateVertexBuffer(&tri[0] as *u8, 24)
  if layout as usize == 0 || vshader as usize == 0 || pshader as usize == 0 || vb as usize == 0 then
    print_str("no pipeline\n")
    stop 5
  end
end
var frames = 0
while frame.is_open() && frames < 100000 do
  frame.poll()
  vur.resize(frame.width(), frame.height())
  if twelve then
    if vur.d3d12_begin_frame() then
      vur.d3d12_clear(0.2, 0.4, 0.8, 1.0)
      vur.d3d12_bind(pso)
      vur.d3d12_bind_vertex_buffer(vb, 24, 8)
      vur.d3d12_draw(3)
    end
  else
    vur.ClearRenderTargetView(0.2, 0.4, 0.8, 1.0)
    vur.RSSetViewport(frame.width(), frame.height())
    vur.IASetInputLayout(layout)
    vur.IASetVertexBuffer(vb, 8)
    vur.IASetPrimitiveTopology(vur.TOPOLOGY_TRIANGLELIST)
    vur.VSSetShader(vshader)
    vur.PSSetShader(pshader)
    vur.Draw(3, 0)
  end
  vur.present()
  frames = frames + 1
  if frames == 5 then
    print_str("drawn\n")
  end
end
'''
ORANGE = (255, 128, 0)
DIRECT_POINTS = [("corner", 3, 3, CLEAR), ("triangle", 100, 90, ORANGE), ("beside it", 30, 90, CLEAR)]

# Direct3D on Linux: the opening calls and the Direct3D 12 calls refuse, and
# the rest do nothing (nine refusals are counted).
REFUSALS = r'''
include "vur.cvh" as vur

// Direct3D asked for on Linux: every opening call and every Direct3D 12
// call refuses.
var none = 0 as *u8
var tri: [6]f32 = [0.0, 0.0, 1.0, 0.0, 0.0, 1.0]
var answers = 0
if !vur.open_d3d11(none) then
  answers = answers + 1
end
if !vur.open_d3d12(none, 100, 100) then
  answers = answers + 1
end
if !vur.d3d12_begin_frame() then
  answers = answers + 1
end
if vur.CompileShader("float4 ps_main() : SV_Target { return 1.0; }", "ps_main", "ps_4_0") as usize == 0 then
  answers = answers + 1
end
if vur.d3d12_default_root() as usize == 0 then
  answers = answers + 1
end
if vur.d3d12_pipeline(none, none, 0 as *vur.InputElement, 0) as usize == 0 then
  answers = answers + 1
end
if vur.d3d12_vertex_buffer(&tri[0] as *u8, 24) as usize == 0 then
  answers = answers + 1
end
if vur.d3d12_device() as usize == 0 && vur.d3d12_command_list() as usize == 0 && vur.device() as usize == 0 then
  answers = answers + 1
end
vur.d3d12_clear(1.0, 0.0, 0.0, 1.0)
vur.d3d12_bind(none)
vur.d3d12_bind_vertex_buffer(none, 24, 8)
vur.d3d12_draw(3)
vur.d3d12_end_frame()
vur.d3d12_resize(10, 10)
vur.d3d11_resize(10, 10)
vur.close_d3d11()
vur.present()
if !vur.open(vur.D3D11, none, none, 100, 100) && !vur.open(vur.D3D12, none, none, 100, 100) && vur.api() == 0 then
  answers = answers + 1
end
print_str("refused ")
print_i64(answers as i64)
print_str("\n")
'''

# The Windows records as the Windows headers lay them out, checked while
# compiling (a false verify fails the build) for each pointer size.
LAYOUT = r'''
include "vur.cvh" as vur

verify sizeof(vur.Guid) == 16
verify sizeof(vur.SwapChainDesc) == SWAP
verify offsetof(vur.SwapChainDesc, window) == HWND
verify sizeof(vur.InputElement) == ELEMENT
verify sizeof(vur.BufferDesc) == 24
verify sizeof(vur.SubresourceData) == SUBRES
verify sizeof(vur.Viewport) == 24
verify sizeof(vur.D12QueueDesc) == 16
verify sizeof(vur.D12HeapDesc) == 16
verify sizeof(vur.D12Barrier) == BARRIER
verify sizeof(vur.D12ResourceDesc) == 56
verify offsetof(vur.D12ResourceDesc, width) == 16
verify offsetof(vur.D12ResourceDesc, format) == 32
verify sizeof(vur.D12CopyLocation) == COPY
verify offsetof(vur.D12CopyLocation, offset) == COPYOFFSET
verify sizeof(vur.D12Blend) == 328
verify sizeof(vur.D12Raster) == 44
verify sizeof(vur.D12DepthStencil) == 52
verify sizeof(vur.D12PipelineDesc) == PIPELINE
verify offsetof(vur.D12PipelineDesc, blend) == BLEND
verify offsetof(vur.D12PipelineDesc, layout) == LAYOUT
verify offsetof(vur.D12PipelineDesc, depth_format) == DSV
verify offsetof(vur.D12PipelineDesc, flags) == FLAGS
verify sizeof(vur.D12RootSignatureDesc) == ROOTSIG
print_str("laid out\n")
'''
LAYOUT_NUMBERS = {
    "windows64": {"SWAP": 72, "HWND": 48, "ELEMENT": 32, "SUBRES": 16, "BARRIER": 32, "COPYOFFSET": 16, "COPY": 48,
                  "PIPELINE": 656, "BLEND": 120, "LAYOUT": 552, "DSV": 612, "FLAGS": 648, "ROOTSIG": 40},
    "windows32": {"SWAP": 60, "HWND": 44, "ELEMENT": 28, "SUBRES": 12, "BARRIER": 24, "COPYOFFSET": 8, "COPY": 40,
                  "PIPELINE": 572, "BLEND": 64, "LAYOUT": 492, "DSV": 544, "FLAGS": 568, "ROOTSIG": 20}}


def layout_text(target):
    text = LAYOUT
    # COPYOFFSET before COPY: one name holds the other
    for word in sorted(LAYOUT_NUMBERS[target], key=len, reverse=True):
        text = text.replace(word, str(LAYOUT_NUMBERS[target][word]))
    return text


# (name, x, y, colour) inside the 200 x 150 window; textured points are
# those only a sampled texture colours.
TEXTURED = [("texel red", 23, 56, RED), ("texel green", 50, 56, GREEN), ("texel blue", 77, 56, BLUE),
            ("texel white", 23, 109, WHITE), ("texel yellow", 50, 109, YELLOW),
            ("texel magenta", 77, 109, MAGENTA), ("second quad", 150, 15, YELLOW),
            ("tinted red", 123, 39, BLACK), ("tinted green", 150, 39, GREEN), ("tinted blue", 177, 39, BLUE),
            ("tinted white", 123, 58, CYAN), ("tinted yellow", 150, 58, GREEN),
            ("tinted magenta", 177, 58, BLUE)]
PLAIN = [("corner", 3, 3, CLEAR), ("near only", 120, 100, YELLOW), ("overlap", 150, 100, YELLOW),
         ("far only", 180, 100, MAGENTA)]
# The same scene in a 300 x 220 window.
RESIZED_TEXTURED = [("texel red", 35, 84, RED), ("texel magenta", 115, 160, MAGENTA),
                    ("second quad", 225, 22, YELLOW)]
RESIZED_PLAIN = [("corner", 3, 3, CLEAR), ("near only", 180, 147, YELLOW), ("overlap", 225, 147, YELLOW),
                 ("far only", 270, 147, MAGENTA)]
VKD3D_REFUSES_TABLES = "Invalid heap for base descriptor"
IN_FRAME_MESSAGE = "vur.texture: make textures outside a frame (before vur.begin)"


def find_area(at, width, height, w, h):
    """The top-left corner of the window's w x h inside: the first pixel of
    the clear colour whose row and column go on for the window's size."""
    for y in range(height - h + 1):
        for x in range(width - w + 1):
            if at(x, y) == CLEAR and at(x + w - 1, y) == CLEAR and at(x, y + h - 1) == CLEAR:
                return x, y
    return None


class Started:
    """A program started on a display with its output in a file (a pipe
    could fill up with a driver's messages and stop the program)."""

    def __init__(self, argv, env, folder, name):
        self.path = os.path.join(folder, name + ".out")
        self.file = open(self.path, "w")
        self.proc = subprocess.Popen(argv, env=env, cwd=folder, stdout=self.file, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.path, "r", encoding="latin-1") as f:
            return f.read().replace("\r", "")

    def wait_for(self, word, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if word in self.text():
                return True
            if self.proc.poll() is not None:
                return word in self.text()
            time.sleep(0.2)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.file.close()
        return self.proc.returncode


def check_points(label, at, origin, points, problems):
    ox, oy = origin
    for name, x, y, colour in points:
        seen = at(ox + x, oy + y)
        if not close_enough(seen, colour):
            problems.append(f"{label}: {name} at ({x}, {y}) is {seen}, expected {colour}")


def check_output(label, api, output, problems):
    """The mesh's packing and the answer to a texture made inside a frame."""
    packed = api == "opengl"
    want = [f"mesh bytes {128 if packed else 192}", "mesh vertices 12", f"mesh quads {'true' if packed else 'false'}",
            "odd quads false", "in frame: refused" if api in ("vulkan", "d3d12") else "in frame: made"]
    flat = " ".join(output.split())
    for w in want:
        if w not in flat:
            problems.append(f"{label}: the program did not print '{w}': {output[-600:]}")
    if (IN_FRAME_MESSAGE in output) != (api in ("vulkan", "d3d12")):
        problems.append(f"{label}: the message about textures made in a frame was "
                        f"{'printed' if IN_FRAME_MESSAGE in output else 'not printed'}")


def windowed(folder, exe, api, env_extra, problems, wine=False, resize=False, points=None):
    """Runs one program on its own X server and checks its window (the
    scene's points unless others are given); with resize, the window is then
    made 300 x 220 and checked again. The program's output."""
    label = f"{'windows64' if wine else 'linux64'} {api}"
    server = Xvfb()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "DISPLAY": server.display,
           "LANG": "C.UTF-8", **env_extra}
    argv = [os.path.join(folder, exe)]
    if wine:
        # err+vkd3d: Direct3D 12's own complaints, which say why a draw was refused
        env.update({"WINEPREFIX": os.path.join(folder, "wineprefix"), "WINEDEBUG": "-all,err+vkd3d"})
        argv = ["wine"] + argv
    run = Started(argv, env, folder, exe)
    output = ""
    try:
        if not run.wait_for("drawn", 180):
            problems.append(f"{label}: the program did not draw: {run.text()[-800:]}")
            return run.text()
        width, height, at = screenshot(server.display)
        origin = find_area(at, width, height, 200, 150)
        output = run.text()
        tables_refused = api == "d3d12" and VKD3D_REFUSES_TABLES in output
        if tables_refused:
            print(f"{label}: wine's Direct3D 12 refuses descriptor tables on this Vulkan driver "
                  f"('{VKD3D_REFUSES_TABLES}'); its textured points were not checked")
        if origin is None:
            problems.append(f"{label}: no 200 x 150 window of the clear colour")
        elif points is not None:
            check_points(label, at, origin, points, problems)
        else:
            check_points(label, at, origin, PLAIN + ([] if tables_refused else TEXTURED), problems)
        if resize and origin is not None:
            found = subprocess.run(["xdotool", "search", "--name", "corvc-vur"], env=env, capture_output=True,
                                   text=True, timeout=30).stdout.split()
            for window in found:
                subprocess.run(["xdotool", "windowsize", window, "300", "220"], env=env, timeout=30)
            bigger = None
            deadline = time.time() + 30
            while bigger is None and time.time() < deadline:
                time.sleep(0.5)
                width, height, at = screenshot(server.display)
                bigger = find_area(at, width, height, 300, 220)
            if bigger is None:
                problems.append(f"{label}: no 300 x 220 window of the clear colour after the resize")
            else:
                check_points(label + " resized", at, bigger,
                             RESIZED_PLAIN + ([] if tables_refused else RESIZED_TEXTURED), problems)
    finally:
        run.stop()
        if wine:
            subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        server.stop()
    return run.text()


def build(corvc, folder, api, target, problems, text=None):
    name = f"{api}_{target}" + (".exe" if target.startswith("windows") else "")
    source = os.path.join(folder, api + ".cv")
    if not os.path.exists(source):
        with open(source, "w") as f:
            f.write(text if text is not None else PROGRAM.replace('"API"', f'"{api}"'))
    made = subprocess.run(corvc + [api + ".cv", "--target=" + target, "-o", name], cwd=folder,
                          capture_output=True, text=True, timeout=600)
    if made.returncode != 0:
        problems.append(f"{api}.cv does not build for {target}: {(made.stdout + made.stderr)[-800:]}")
        return None
    return name


DIRECT3D_IMPORTS = {"d3d11": {"d3d11.dll": {"D3D11CreateDeviceAndSwapChain"}, "d3dcompiler_47.dll": {"D3DCompile"}},
                    "d3d12": {"d3d12.dll": {"D3D12CreateDevice", "D3D12SerializeRootSignature"},
                              "dxgi.dll": {"CreateDXGIFactory1"}, "d3dcompiler_47.dll": {"D3DCompile"},
                              "kernel32.dll": {"CreateEventA", "WaitForSingleObject"}}}


def import_checks(folder, name, api, problems):
    imports = windows_imports(os.path.join(folder, name))
    for dll, names in DIRECT3D_IMPORTS[api].items():
        missing = names - imports.get(dll, set())
        if missing:
            problems.append(f"{name} does not import {sorted(missing)} from {dll}: {sorted(imports)}")
    if any(".so" in dll for dll in imports):
        problems.append(f"{name} imports a Linux library: {sorted(imports)}")


def hlsl_checks(corvc, folder, problems):
    """The HLSL of each shader block through glslangValidator, both entry
    points (the text Direct3D's compiler is given at run time)."""
    if not shutil.which("glslangValidator"):
        problems.append("glslangValidator is not installed: the HLSL was not checked")
        return
    with open(os.path.join(folder, "shaders.cv"), "w") as f:
        f.write(PROGRAM.replace('"API"', '"d3d11"'))
    for block in ("img", "tinted", "deep"):
        prefix = os.path.join(folder, "hlsl_" + block)
        made = subprocess.run(corvc + ["--shader", "shaders.cv", block, prefix], cwd=folder, capture_output=True,
                              text=True, timeout=300)
        if made.returncode != 0:
            problems.append(f"--shader {block} failed: {(made.stdout + made.stderr)[-500:]}")
            continue
        for entry, stage in (("vs_main", "vert"), ("ps_main", "frag")):
            checked = subprocess.run(["glslangValidator", "-D", "-V", "-e", entry, "-S", stage, prefix + ".hlsl",
                                      "-o", os.devnull], capture_output=True, text=True, timeout=120)
            if checked.returncode != 0:
                problems.append(f"the HLSL of {block} fails for {entry}: {checked.stdout[-800:]}")


def linux64(corvc, folder, problems):
    if not glob.glob("/usr/share/vulkan/icd.d/lvp_icd*.json") or not os.path.exists(
            "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json"):
        print("vur_textures_check: Mesa's software Vulkan driver or the validation layer is not installed; skipped")
        return SKIP
    vulkan_env = {"VK_INSTANCE_LAYERS": "VK_LAYER_KHRONOS_validation", "VK_LOADER_DEBUG": "layer",
                  "VK_ICD_FILENAMES": glob.glob("/usr/share/vulkan/icd.d/lvp_icd*.json")[0]}
    for api, env in (("opengl", {}), ("vulkan", vulkan_env)):
        name = build(corvc, folder, api, "linux64", problems)
        if not name:
            continue
        output = windowed(folder, name, api, env, problems)
        check_output(f"linux64 {api}", api, output, problems)
        if api == "vulkan":
            if 'Insert instance layer "VK_LAYER_KHRONOS_validation"' not in output:
                problems.append(f"linux64 vulkan: the validation layer did not load: {output[-800:]}")
            if "Validation Error" in output or "VUID-" in output:
                problems.append(f"linux64 vulkan: the validation layer reported: {output[-1500:]}")
    # Direct3D asked for on Linux: no Windows library, and vur.open is false.
    for api in ("d3d11", "d3d12"):
        name = build(corvc, folder, api, "linux64", problems)
        if not name:
            continue
        dlls = [lib for lib in needed(os.path.join(folder, name)) if lib.lower().endswith(".dll")]
        if dlls:
            problems.append(f"the linux64 {api} program needs Windows libraries: {dlls}")
        server = Xvfb()
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "DISPLAY": server.display}
            ran = subprocess.run([os.path.join(folder, name)], env=env, cwd=folder, capture_output=True, text=True,
                                 timeout=120)
            if ran.returncode != 3 or "no api" not in ran.stdout:
                problems.append(f"linux64 {api}: vur.open should be false; status {ran.returncode}, "
                                f"printed {ran.stdout[-300:]!r} {ran.stderr[-300:]!r}")
        finally:
            server.stop()
    name = build(corvc, folder, "refusals", "linux64", problems, REFUSALS)
    if name:
        ran = subprocess.run([os.path.join(folder, name)], cwd=folder, capture_output=True, text=True, timeout=120)
        if ran.returncode != 0 or "refused 9" not in " ".join(ran.stdout.split()):
            problems.append(f"linux64: the Direct3D calls do not all refuse: status {ran.returncode}, "
                            f"printed {ran.stdout[-300:]!r} {ran.stderr[-300:]!r}")
    return 0


def windows64(corvc, folder, problems):
    if not (shutil.which("wine") and shutil.which("wineserver")):
        print("vur_textures_check: wine is not installed; skipped")
        return SKIP
    if not shutil.which("xdotool"):
        print("vur_textures_check: xdotool is not installed; skipped")
        return SKIP
    hlsl_checks(corvc, folder, problems)
    for target in ("windows64", "windows32"):
        build(corvc, folder, "layout_" + target, target, problems, layout_text(target))
    names = {}
    for api in ("d3d11", "d3d12"):
        for target in ("windows64", "windows32"):
            name = build(corvc, folder, api, target, problems)
            if name:
                import_checks(folder, name, api, problems)
                names[api, target] = name
    make_wine_prefix(folder)
    for api in ("d3d11", "d3d12"):
        if (api, "windows64") in names:
            output = windowed(folder, names[api, "windows64"], api, {}, problems, wine=True, resize=True)
            check_output(f"windows64 {api}", api, output, problems)
    for number in ("11", "12"):
        name = build(corvc, folder, "direct" + number, "windows64", problems,
                     DIRECT.replace("API == 12", number + " == 12"))
        if not name:
            continue
        output = windowed(folder, name, "direct " + number, {}, problems, wine=True, points=DIRECT_POINTS)
        lines = [line.strip() for line in output.splitlines() if line.strip()]
        if "bad shader refused" not in lines or lines.index("bad shader refused") == 0:
            problems.append(f"windows64 direct {number}: a broken shader was not refused with the compiler's "
                            f"complaint before it: {output[-600:]}")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--target", required=True, choices=("linux64", "windows64"))
    ap.add_argument("--keep", help="a folder to keep the programs in")
    args = ap.parse_args()
    corvc = shlex.split(args.emulator) + [os.path.abspath(args.corvc)] if args.emulator else [
        os.path.abspath(args.corvc)]
    missing = [tool for tool in ("Xvfb", "xwd") if not shutil.which(tool)]
    if missing:
        print(f"vur_textures_check: {', '.join(missing)} not installed; skipped")
        return SKIP
    folder = os.path.realpath(args.keep or tempfile.mkdtemp(prefix="vur-textures-check-"))
    os.makedirs(folder, exist_ok=True)
    problems = []
    status = linux64(corvc, folder, problems) if args.target == "linux64" else windows64(corvc, folder, problems)
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    if status == SKIP:
        return SKIP
    for p in problems:
        print(p)
    print(f"vur_textures_check: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
