#!/usr/bin/env python3
"""Every compiled form of a table of shaders through the real validators.

Each shader of the table goes through `corvc --shader`, and its five files
through glslangValidator (the GLSL vertex and fragment texts, and the HLSL
text with both entry points) and spirv-val (both SPIR-V modules). For the
shaders that have a file NAME.vert.dis or NAME.frag.dis beside this script,
spirv-dis's disassembly of that module must equal the file.

A digest of every file written, in table order, must equal DIGEST: every
host build writes the same bytes. When the output changes on purpose, the
new digest is printed; it is the same on every host.
"""
import argparse
import hashlib
import os
import shlex
import subprocess
import sys
import tempfile

DIGEST = "5f9b6ef2bb50881b0c105c42a2b0a465d05e790323747005fb055e8cb5cb57a2"

HERE = os.path.dirname(os.path.abspath(__file__))

# name -> the text between `shader NAME` and `endshader`
SHADERS = {}

SHADERS["types"] = """
uniforms
  t: f32
  offset: vec2
  tint: vec3
  colour: vec4
  mvp: mat4
  model: mat4
enduniforms
vertex(pos: vec3, uv: vec2, weight: f32, extra: vec4)
  varying v_uv: vec2
  varying v_weight: f32
  varying v_normal: vec3
  varying v_colour: vec4
  var flag: bool = weight > 0.5
  var s: f32 = t * 2.0 + weight / 3.0 - 1.0
  var two: vec2 = uv * s + offset - offset / 2.0
  var three: vec3 = pos + tint * 0.5
  var four: vec4 = vec4(three, 1.0) + extra * -1.0
  var m: mat4 = mvp * model * 2.0
  m = 0.5 * m
  m = -m
  four = m * four + four * m
  v_uv = two.yx
  v_weight = -s
  v_normal = -three.zyx
  v_colour = colour.rgba * four.w
  if flag && !(s < 0.0) || s == 1.0 && s != 2.0 && s <= 3.0 && s >= -3.0 then
    v_weight = (s - 1.0) * (s + 1.0)
  end
  return m * four
endvertex
fragment
  var c: vec4 = v_colour
  var mixed: vec3 = v_normal * v_weight + vec3(v_uv, 1.0)
  c = vec4(mixed.x, mixed.yz, c.a)
  return c / 2.0
endfragment
"""

SHADERS["builtins"] = """
uniforms
  t: f32
  dir: vec3
enduniforms
texture albedo
vertex(pos: vec4, n: vec3, uv: vec2)
  varying v_n: vec3
  varying v_uv: vec2
  varying v_f: f32
  var a: f32 = sin(t) + cos(t) + tan(t) + sqrt(t) + abs(t) + floor(t) + fract(t) + exp(t) + log(t)
  a = a + min(t, 1.0) + max(t, 0.0) + pow(t, 2.0) + step(0.5, t) + clamp(t, 0.0, 1.0)
  a = a + mix(t, 1.0, 0.5) + smoothstep(0.0, 1.0, t) + dot(t, a) + length(t) + normalize(t)
  var v: vec3 = sin(n) + cos(n) + tan(n) + sqrt(n) + abs(n) + floor(n) + fract(n) + exp(n) + log(n)
  v = v + min(n, 0.5) + max(0.5, n) + pow(n, dir) + step(0.5, n) + clamp(n, 0.0, 1.0)
  v = v + clamp(n, dir, 1.0) + mix(n, dir, 0.25) + mix(0.0, 1.0, n) + smoothstep(0.0, 1.0, n)
  v = v + cross(n, dir) * dot(n, dir) + normalize(n) * length(n)
  v_n = v
  v_uv = vec2(a) + vec2(uv.x, 1.0) + vec2(uv)
  v_f = dot(a, t)
  return pos + vec4(v, a) + vec4(uv, uv) + vec4(a, uv, a) + vec4(1.0)
endvertex
fragment
  var c: vec4 = sample(albedo, v_uv) * v_f
  var w: vec4 = vec4(v_n, 1.0)
  c = c + sin(w) + mix(c, w, 0.5) + step(w, c) + pow(c, w) + min(c, w) + max(w, 0.0)
  return c + smoothstep(w, c, 0.5) + vec4(dot(w, c)) + vec4(length(v_uv)) + vec4(fract(v_f))
endfragment
"""

SHADERS["textures"] = """
depth
texture albedo
texture pixels: nearest
texture smooth: linear
vertex(pos: vec2, uv: vec2)
  varying v_uv: vec2
  v_uv = uv
  return vec4(pos, 0.0, 1.0)
endvertex
fragment
  var a: vec4 = sample(albedo, v_uv)
  var b: vec4 = sample(pixels, v_uv.yx)
  return a * b + sample(smooth, vec2(0.5))
endfragment
"""

SHADERS["control"] = """
uniforms
  t: f32
enduniforms
vertex(pos: vec4)
  varying v_t: f32
  v_t = t
  if t > 1.0 then
    var scaled: vec4 = pos * 2.0
    if t > 2.0 then
      return scaled
    end
    return scaled * 0.5
  elseif t > 0.5 then
    v_t = 0.5
  elseif t > 0.25 then
    var x: f32 = 1.0
    v_t = x
  else
    return pos
    v_t = 3.0
  end
  if t < 0.0 then
    return -pos
  else
    return pos
  end
endvertex
fragment
  if v_t < 0.1 then
    discard
  end
  if v_t > 0.9 then
    discard
    return vec4(1.0)
  elseif v_t > 0.8 then
    return vec4(0.5)
  end
  var c: vec4 = vec4(v_t)
  if true then
    c = c * 2.0
  else
    discard
  end
  return c
endfragment
"""

# The fragment stage only discards: every output must still be valid.
SHADERS["discard_only"] = """
vertex(pos: vec4)
  return pos
endvertex
fragment
  discard
endfragment
"""

# Every path of the fragment stage ends in a return or a discard.
SHADERS["discard_or_return"] = """
uniforms
  t: f32
enduniforms
vertex(pos: vec4)
  return pos
endvertex
fragment
  if t > 0.5 then
    discard
  else
    return vec4(t)
  end
endfragment
"""

SHADERS["empty_interfaces"] = """
vertex()
  return vec4(0.0, 0.0, 0.0, 1.0)
endvertex
fragment
  return vec4(1.0, 0.5, 0.25, 1.0)
endfragment
"""

_inputs = ", ".join(f"i{k}: {['f32', 'vec2', 'vec3', 'vec4'][k % 4]}" for k in range(16))
_uniforms = "\n".join(f"  u{k}: {['f32', 'vec2', 'vec3', 'vec4', 'mat4'][k % 5]}" for k in range(64))
_varyings = "\n".join(f"  varying o{k}: {['f32', 'vec2', 'vec3', 'vec4'][k % 4]}\n  o{k} = i{k}" for k in range(16))
_textures = "\n".join(f"texture t{k}{': nearest' if k % 2 else ''}" for k in range(8))
_samples = " + ".join(f"sample(t{k}, o1)" for k in range(8))
SHADERS["limits"] = f"""
uniforms
{_uniforms}
enduniforms
{_textures}
vertex({_inputs})
{_varyings}
  return u4 * o3 + u3
endvertex
fragment
  return {_samples} + vec4(o0 + u0) + vec4(o2, u2.x)
endfragment
"""

# More distinct numbers than the constant cache holds, and repeated ones.
_numbers = " + ".join(f"{k}.5" for k in range(300))
SHADERS["constants"] = f"""
vertex(p: vec4)
  var a: f32 = {_numbers}
  var b: f32 = 0.1 + 2 + 1e20 + 1e-7 + 123456789 + 0.5 + 0.5 + 2.0
  return p * a * b
endvertex
fragment
  return vec4(0.1, 2, 1e20, 0.5)
endfragment
"""

# Names that are words of GLSL or HLSL, and a local that hides a uniform.
SHADERS["names"] = """
uniforms
  main: f32
  float4: vec4
enduniforms
vertex(discard_me: vec4, output: vec2)
  varying sampler: vec2
  var float: f32 = main
  var main: f32 = float * 2.0
  sampler = output * main
  return discard_me + float4
endvertex
fragment
  var texture: vec2 = sampler
  return vec4(texture, main, 1.0)
endfragment
"""

# Small shaders whose SPIR-V is compared instruction by instruction.
SHADERS["dis_basic"] = """
uniforms
  tint: vec3
  t: f32
enduniforms
vertex(pos: vec2)
  varying v: vec2
  v = pos * t
  return vec4(pos, 0.0, 1.0)
endvertex
fragment
  return vec4(tint * v.x, 1.0)
endfragment
"""

SHADERS["dis_control"] = """
texture albedo: nearest
vertex(pos: vec4)
  varying uv: vec2
  var x: f32 = 2.0
  uv = pos.xy
  if x > 1.0 then
    return pos
  elseif x < 0.0 then
    x = -x
  else
    var y: f32 = dot(x, x)
    x = y
  end
  return pos * x
endvertex
fragment
  if uv.x < 0.5 then
    discard
  end
  return sample(albedo, uv)
endfragment
"""


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def validate(name, prefix, failures):
    checks = [
        ["glslangValidator", "-S", "vert", prefix + ".vert.glsl"],
        ["glslangValidator", "-S", "frag", prefix + ".frag.glsl"],
        ["glslangValidator", "-D", "-V", "-e", "vs_main", "-S", "vert", prefix + ".hlsl", "-o", os.devnull],
        ["glslangValidator", "-D", "-V", "-e", "ps_main", "-S", "frag", prefix + ".hlsl", "-o", os.devnull],
        ["spirv-val", prefix + ".vert.spv"],
        ["spirv-val", prefix + ".frag.spv"],
    ]
    for argv in checks:
        p = run(argv)
        if p.returncode != 0:
            failures.append(f"{name}: {' '.join(argv[:-1] if argv[-1] == os.devnull else argv)} failed:\n"
                            f"{p.stdout}{p.stderr}")
    for stage in ("vert", "frag"):
        expected_path = os.path.join(HERE, f"{name}.{stage}.dis")
        if not os.path.exists(expected_path):
            continue
        p = run(["spirv-dis", "--raw-id", prefix + f".{stage}.spv"])
        with open(expected_path) as f:
            expected = f.read()
        if p.returncode != 0 or p.stdout != expected:
            failures.append(f"{name}: the {stage} module's disassembly differs from {expected_path}:\n{p.stdout}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--keep", help="a folder to leave the files in")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    failures = []
    digest = hashlib.sha256()
    with tempfile.TemporaryDirectory(prefix="corvc-shaders-") as scratch:
        folder = args.keep or scratch
        os.makedirs(folder, exist_ok=True)
        for name, body in SHADERS.items():
            source = os.path.join(folder, name + ".cv")
            with open(source, "w") as f:
                f.write(f"shader {name}\n{body}endshader\n")
            prefix = os.path.join(folder, name)
            p = run(emulator + [os.path.abspath(args.corvc), "--shader", source, name, prefix], timeout=300)
            if p.returncode != 0:
                failures.append(f"{name}: corvc --shader failed with {p.returncode}:\n{p.stderr}")
                continue
            for suffix in (".vert.glsl", ".frag.glsl", ".hlsl", ".vert.spv", ".frag.spv"):
                with open(prefix + suffix, "rb") as f:
                    data = f.read()
                digest.update(f"{name}{suffix} {len(data)}\n".encode())
                digest.update(data)
            validate(name, prefix, failures)
    if not failures and digest.hexdigest() != DIGEST:
        failures.append(f"the files differ from those every host writes: digest {digest.hexdigest()}, "
                        f"expected {DIGEST}")
    for f in failures:
        print("FAIL " + f)
    print(f"{len(SHADERS)} shaders, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
