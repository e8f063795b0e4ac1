#!/usr/bin/env python3
"""What a shader's matrix products compute, in every compiled form of it.

One shader multiplies mat4 uniforms and vec4 values every way the language
allows (matrix by vector, vector by matrix, matrix by matrix, in locals and
in chains, in both stages). `corvc --shader` compiles it; glslangValidator
turns the GLSL texts and the HLSL text (vs_main, ps_main) into SPIR-V. The
two SPIR-V modules corvc writes and the four glslang makes are run by the
evaluator of spirv_eval.py, each fed the same uniform block bytes and the same vertex
inputs (the fragment stage the same varyings), and every output must equal
what the shader means, computed here on Python integers: a mat4's 16 floats
hold row r, column c at c * 4 + r, `m * v` is the matrix times the column
vector v, `v * m` is the row vector v times the matrix. The numbers are small
integers, so every f32 result is exact and compared exactly.

The evaluator reads the uniform block through each module's own layout
decorations (Offset, MatrixStride, ColMajor or RowMajor), and finds the
interface through Location and BuiltIn decorations, or for the HLSL path
through the semantics glslang records (TEXCOORDn, SV_Position, SV_Target):
a writer that puts a product's operands the wrong way round, or declares a
matrix with the other packing, changes the numbers that come out.

Exits with 77 (skipped) when glslangValidator is missing.
"""
import argparse
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from spirv_eval import EvalError, load_module, pack_uniforms  # noqa: E402

SHADER = """
uniforms
  scale: f32
  a: mat4
  b: mat4
  w: vec4
enduniforms
vertex(p: vec4, q: vec3)
  varying col: vec4
  varying row: vec4
  varying both: vec4
  var ab: mat4 = a * b
  col = a * p
  row = p * a
  both = ab * w + vec4(q, 1.0) * b
  return b * (a * w)
endvertex
fragment
  return w * (a * b) + col * scale
endfragment
"""

# ---- the shader's meaning ---------------------------------------------------------------


def matrix(floats):
    """Rows of the mat4 whose 16 floats are given in the order a uniform holds them."""
    return [[floats[c * 4 + r] for c in range(4)] for r in range(4)]


def mat_vec(m, v):
    return [sum(m[r][c] * v[c] for c in range(4)) for r in range(4)]


def vec_mat(v, m):
    return [sum(v[r] * m[r][c] for r in range(4)) for c in range(4)]


def mat_mat(x, y):
    return [[sum(x[r][k] * y[k][c] for k in range(4)) for c in range(4)] for r in range(4)]


def transpose(m):
    return [list(row) for row in zip(*m)]


def add(u, v):
    return [x + y for x, y in zip(u, v)]


def expected(data):
    a, b, w, p = matrix(data["a"]), matrix(data["b"]), data["w"], data["p"]
    # The numbers must tell each product from its operands swapped.
    assert a != transpose(a) and b != transpose(b) and mat_mat(a, b) != mat_mat(b, a)
    assert mat_mat(a, b) != transpose(mat_mat(a, b)) and mat_mat(a, b) != mat_mat(transpose(a), transpose(b))
    col = mat_vec(a, p)
    vertex = {
        ("out", 0): col,
        ("out", 1): vec_mat(p, a),
        ("out", 2): add(mat_vec(mat_mat(a, b), w), vec_mat(data["q"] + [1], b)),
        "position": mat_vec(b, mat_vec(a, w)),
    }
    fragment_in = {("in", 0): col, ("in", 1): vertex[("out", 1)], ("in", 2): vertex[("out", 2)]}
    colour = add(vec_mat(w, mat_mat(a, b)), [x * data["scale"] for x in col])
    return vertex, fragment_in, {"colour": colour}


def uniform_bytes(data):
    """The uniform block's bytes, its members in the shader's order."""
    return pack_uniforms([data["scale"], data["a"], data["b"], data["w"]])


# ---- the three paths ----------------------------------------------------------------------


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300)


def make_modules(corvc, emulator, folder, glslang):
    """(form, vertex module file, fragment module file) for corvc's SPIR-V and glslang's of the texts."""
    source = os.path.join(folder, "mats.cv")
    with open(source, "w") as f:
        f.write(f"shader mats\n{SHADER}endshader\n")
    prefix = os.path.join(folder, "mats")
    p = run(emulator + [corvc, "--shader", source, "mats", prefix])
    if p.returncode != 0:
        raise RuntimeError(f"corvc --shader failed with {p.returncode}:\n{p.stdout}{p.stderr}")
    # Vulkan SPIR-V needs locations and bindings the GLSL 3.30 texts leave out:
    # glslang numbers them in declaration order, as the texts' conventions do.
    common = [glslang, "-V", "--aml", "--amb"]
    builds = {
        "glsl": [(common + ["-S", stage, f"{prefix}.{stage}.glsl"]) for stage in ("vert", "frag")],
        "hlsl": [(common + ["-D", "-fhlsl_functionality1", "-e", entry, "-S", stage, prefix + ".hlsl"])
                 for entry, stage in (("vs_main", "vert"), ("ps_main", "frag"))],
    }
    paths = [("corvc", prefix + ".vert.spv", prefix + ".frag.spv")]
    for name, argvs in builds.items():
        outs = []
        for argv, stage in zip(argvs, ("vert", "frag")):
            out = os.path.join(folder, f"{name}.{stage}.spv")
            p = run(argv + ["-o", out])
            if p.returncode != 0:
                raise RuntimeError(f"{' '.join(argv)} failed:\n{p.stdout}{p.stderr}")
            outs.append(out)
        paths.append((name, outs[0], outs[1]))
    return paths


def compare(what, got, want, failures):
    for key, value in want.items():
        if got.get(key) != value:
            failures.append(f"{what}: {key} is {got.get(key)}, the shader means {value}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    glslang = shutil.which("glslangValidator")
    if glslang is None:
        print("skipped: glslangValidator is not installed (scripts/install-deps installs it)")
        return 77

    rng = random.Random(20261215)
    data = {"a": [rng.randint(-5, 5) for _ in range(16)], "b": [rng.randint(-5, 5) for _ in range(16)],
            "w": [rng.randint(-5, 5) for _ in range(4)], "p": [rng.randint(-5, 5) for _ in range(4)],
            "q": [rng.randint(-5, 5) for _ in range(3)], "scale": rng.randint(2, 5)}
    vertex_want, fragment_in, fragment_want = expected(data)
    memory = uniform_bytes(data)
    vertex_in = {("in", 0): [float(x) for x in data["p"]], ("in", 1): [float(x) for x in data["q"]]}
    fragment_in = {k: [float(x) for x in v] for k, v in fragment_in.items()}

    failures, compared = [], 0
    with tempfile.TemporaryDirectory(prefix="corvc-shader-meaning-") as folder:
        try:
            paths = make_modules(os.path.abspath(args.corvc), shlex.split(args.emulator), folder, glslang)
        except RuntimeError as e:
            print(f"FAIL {e}")
            return 1
        for name, vert, frag in paths:
            want = dict(vertex_want)
            if name == "glsl":  # the GLSL vertex stage maps depth 0..1 to -1..1: z becomes 2z - w
                x, y, z, w = want["position"]
                want["position"] = [x, y, 2 * z - w, w]
            try:
                got_vertex = load_module(vert).run(vertex_in, memory)
                got_fragment = load_module(frag).run(fragment_in, memory)
            except (EvalError, KeyError, IndexError, TypeError) as e:
                failures.append(f"{name}: the evaluator cannot run its modules: {e!r}")
                continue
            compare(f"{name} vertex", got_vertex, want, failures)
            compare(f"{name} fragment", got_fragment, fragment_want, failures)
            compared += len(want) + len(fragment_want)
    for f in failures:
        print("FAIL " + f)
    print(f"{len(paths)} compiled forms, {compared} outputs compared, {len(failures)} failure(s)")
    return 1 if failures or compared == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
