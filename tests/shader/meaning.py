#!/usr/bin/env python3
"""What a shader's matrix products compute, in every compiled form of it.

One shader multiplies mat4 uniforms and vec4 values every way the language
allows (matrix by vector, vector by matrix, matrix by matrix, in locals and
in chains, in both stages). `corvc --shader` compiles it; glslangValidator
turns the GLSL texts and the HLSL text (vs_main, ps_main) into SPIR-V. The
two SPIR-V modules corvc writes and the four glslang makes are run by a small
interpreter below, each fed the same uniform block bytes and the same vertex
inputs (the fragment stage the same varyings), and every output must equal
what the shader means, computed here on Python integers: a mat4's 16 floats
hold row r, column c at c * 4 + r, `m * v` is the matrix times the column
vector v, `v * m` is the row vector v times the matrix. The numbers are small
integers, so every f32 result is exact and compared exactly.

The interpreter reads the uniform block through each module's own layout
decorations (Offset, MatrixStride, ColMajor or RowMajor), and finds the
interface through Location and BuiltIn decorations, or for the HLSL path
through the semantics glslang records (TEXCOORDn, SV_Position, SV_Target):
a writer that puts a product's operands the wrong way round, or declares a
matrix with the other packing, changes the numbers that come out.

Exits with 77 (skipped) when glslangValidator is missing.
"""
import argparse
import copy
import os
import random
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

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
    """The uniform block as the program fills it: 16 bytes per member, 64 per mat4."""
    floats = [data["scale"], 1001, 1002, 1003] + data["a"] + data["b"] + data["w"]
    return struct.pack(f"<{len(floats)}f", *floats)


# ---- a SPIR-V interpreter for straight-line shaders ----------------------------------------

# Source, Name, MemberName, Extension, ExtInstImport, MemoryModel, EntryPoint,
# ExecutionMode, Capability: nothing to keep but the entry point.
HEADER_OPS = (3, 5, 6, 10, 11, 14, 15, 16, 17)
STORAGE_INPUT, STORAGE_UNIFORM, STORAGE_OUTPUT = 1, 2, 3
DECORATION_ROW_MAJOR, DECORATION_BUILTIN, DECORATION_MATRIX_STRIDE = 4, 11, 7
DECORATION_LOCATION, DECORATION_OFFSET, DECORATION_USER_SEMANTIC = 30, 35, 5635
BUILTIN_POSITION = 0


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def decode_string(words):
    raw = b"".join(struct.pack("<I", w) for w in words)
    return raw[:raw.index(b"\0")].decode()


class Module:
    def __init__(self, words):
        if len(words) < 5 or words[0] != 0x07230203:
            raise ValueError("not a SPIR-V module")
        self.types, self.constants, self.variables = {}, {}, {}
        self.decorations, self.member_decorations = {}, {}
        self.entry = None
        self.body = []
        i, in_function = 5, False
        while i < len(words):
            count, op = words[i] >> 16, words[i] & 0xFFFF
            if count == 0 or i + count > len(words):
                raise ValueError(f"a broken instruction at word {i}")
            ops = words[i + 1:i + count]
            i += count
            if in_function:
                if op == 56:
                    in_function = False
                else:
                    self.body.append((op, ops))
                continue
            if op in HEADER_OPS:
                if op == 15:
                    self.entry, self.fragment = ops[1], ops[0] == 4
            elif op == 71:  # Decorate
                self.decorations.setdefault(ops[0], {})[ops[1]] = ops[2:]
            elif op == 72:  # MemberDecorate
                self.member_decorations.setdefault((ops[0], ops[1]), {})[ops[2]] = ops[3:]
            elif op == 5632:  # DecorateString
                self.decorations.setdefault(ops[0], {})[ops[1]] = decode_string(ops[2:])
            elif op == 19:
                self.types[ops[0]] = ("void",)
            elif op == 20:
                self.types[ops[0]] = ("bool",)
            elif op == 21:
                self.types[ops[0]] = ("int", ops[2])
            elif op == 22:
                self.types[ops[0]] = ("float",)
            elif op in (23, 24):  # Vector, Matrix: element type and count
                self.types[ops[0]] = ("vector" if op == 23 else "matrix", ops[1], ops[2])
            elif op == 28:
                self.types[ops[0]] = ("array", ops[1], ops[2])
            elif op == 30:
                self.types[ops[0]] = ("struct", list(ops[1:]))
            elif op == 32:
                self.types[ops[0]] = ("pointer", ops[1], ops[2])
            elif op == 33:
                self.types[ops[0]] = ("function",)
            elif op in (41, 42):
                self.constants[ops[1]] = op == 41
            elif op == 43:
                kind = self.types[ops[0]]
                if kind[0] == "float":
                    self.constants[ops[1]] = struct.unpack("<f", struct.pack("<I", ops[2]))[0]
                else:
                    self.constants[ops[1]] = ops[2] - (1 << 32) if kind[1] and ops[2] >> 31 else ops[2]
            elif op == 59:
                self.variables[ops[1]] = (self.types[ops[0]][2], ops[2])
            elif op == 54:
                if ops[1] != self.entry:
                    raise ValueError("a module with more than the entry point's function")
                in_function = True
            else:
                raise ValueError(f"opcode {op} outside the function is not handled here")
        if self.entry is None:
            raise ValueError("a module without an entry point")

    def zero(self, t):
        kind = self.types[t]
        if kind[0] == "float":
            return 0.0
        if kind[0] in ("vector", "matrix"):
            return [self.zero(kind[1]) for _ in range(kind[2])]
        if kind[0] == "array":
            return [self.zero(kind[1]) for _ in range(self.constants[kind[2]])]
        if kind[0] == "struct":
            return [self.zero(m) for m in kind[1]]
        if kind[0] == "int":
            return 0
        if kind[0] == "bool":
            return False
        raise ValueError(f"no value of type {kind}")

    def key(self, var):
        """Which part of the stage's interface a variable is: ("in"|"out", slot), "position" or "colour"."""
        d = self.decorations.get(var, {})
        storage = self.variables[var][1]
        semantic = d.get(DECORATION_USER_SEMANTIC)
        if semantic is not None:
            semantic = semantic.upper()
            if semantic.startswith("TEXCOORD"):
                return ("in" if storage == STORAGE_INPUT else "out", int(semantic[8:] or 0))
            return {"SV_POSITION": "position", "SV_TARGET": "colour", "SV_TARGET0": "colour"}.get(semantic)
        if d.get(DECORATION_BUILTIN) == [BUILTIN_POSITION]:
            return "position"
        if DECORATION_LOCATION in d:
            slot = d[DECORATION_LOCATION][0]
            if storage == STORAGE_OUTPUT and self.fragment:
                return "colour" if slot == 0 else None
            return ("in" if storage == STORAGE_INPUT else "out", slot)
        return None

    # Uniform memory: a place is (offset, type, row_major, matrix_stride, component_stride).
    def member_place(self, place, index):
        offset, t, row_major, matrix_stride, component_stride = place
        kind = self.types[t]
        if kind[0] == "struct":
            d = self.member_decorations.get((t, index), {})
            return (offset + d[DECORATION_OFFSET][0], kind[1][index], DECORATION_ROW_MAJOR in d,
                    d.get(DECORATION_MATRIX_STRIDE, [0])[0], 4)
        if kind[0] == "matrix":  # column `index`
            if row_major:
                return (offset + 4 * index, kind[1], False, 0, matrix_stride)
            return (offset + matrix_stride * index, kind[1], False, 0, 4)
        if kind[0] == "vector":
            return (offset + component_stride * index, kind[1], False, 0, 4)
        raise ValueError(f"no member {index} in uniform type {kind}")

    def read(self, memory, place):
        offset, t = place[0], place[1]
        kind = self.types[t]
        if kind[0] == "float":
            return struct.unpack_from("<f", memory, offset)[0]
        count = len(kind[1]) if kind[0] == "struct" else kind[2]
        return [self.read(memory, self.member_place(place, i)) for i in range(count)]

    def run(self, inputs, memory):
        """Runs the entry point; the outputs by interface key."""
        values = dict(self.constants)
        store = {}  # variable -> value, for every variable outside uniform memory
        block = None
        for var, (t, storage) in self.variables.items():
            if storage == STORAGE_UNIFORM:
                block = var
                continue
            store[var] = self.zero(t)
        for var, (t, storage) in self.variables.items():
            if storage == STORAGE_INPUT:
                key = self.key(var)
                if key not in inputs:
                    raise ValueError(f"an input {key} that the stage was not given")
                store[var] = copy.deepcopy(inputs[key])

        def load(pointer):
            if pointer[0] == "memory":
                return self.read(memory, pointer[1])
            value = store[pointer[1]]
            for index in pointer[2]:
                value = value[index]
            return value

        def save(pointer, value):
            value = copy.deepcopy(value)
            if pointer[0] == "memory":
                raise ValueError("a store into the uniform block")
            if not pointer[2]:
                store[pointer[1]] = value
                return
            target = store[pointer[1]]
            for index in pointer[2][:-1]:
                target = target[index]
            target[pointer[2][-1]] = value

        for var, (t, storage) in self.variables.items():
            values[var] = ("memory", (0, t, False, 0, 4)) if var == block else ("variable", var, ())

        for op, ops in self.body:
            if op == 248:  # Label
                continue
            if op == 253:  # Return
                break
            if op == 59:  # Variable (Function)
                store[ops[1]] = self.zero(self.types[ops[0]][2])
                values[ops[1]] = ("variable", ops[1], ())
                continue
            if op == 62:  # Store
                save(values[ops[0]], values[ops[1]])
                continue
            t, result, args = ops[0], ops[1], ops[2:]
            if op == 61:  # Load
                value = load(values[args[0]])
            elif op == 65:  # AccessChain
                base = values[args[0]]
                indices = [values[a] for a in args[1:]]
                if base[0] == "memory":
                    place = base[1]
                    for index in indices:
                        place = self.member_place(place, index)
                    value = ("memory", place)
                else:
                    value = ("variable", base[1], base[2] + tuple(indices))
            elif op == 81:  # CompositeExtract
                value = values[args[0]]
                for index in args[1:]:
                    value = value[index]
            elif op == 80 and self.types[t][0] == "vector":  # CompositeConstruct of a vector
                value = []
                for a in args:
                    value += values[a] if isinstance(values[a], list) else [values[a]]
            elif op in (129, 131, 133):  # FAdd, FSub, FMul
                fn = {129: lambda x, y: x + y, 131: lambda x, y: x - y, 133: lambda x, y: x * y}[op]
                x, y = values[args[0]], values[args[1]]
                value = [f32(fn(u, v)) for u, v in zip(x, y)] if isinstance(x, list) else f32(fn(x, y))
            elif op == 142:  # VectorTimesScalar
                value = [f32(u * values[args[1]]) for u in values[args[0]]]
            elif op == 145:  # MatrixTimesVector: row r of the matrix with the vector, for each r
                value = spirv_mat_vec(values[args[0]], values[args[1]])
            elif op == 144:  # VectorTimesMatrix: the vector's dot product with each column
                value = [spirv_dot(values[args[0]], column) for column in values[args[1]]]
            elif op == 146:  # MatrixTimesMatrix: the left matrix times each right column
                value = [spirv_mat_vec(values[args[0]], column) for column in values[args[1]]]
            elif op == 84:  # Transpose
                value = [list(row) for row in zip(*values[args[0]])]
            else:
                raise ValueError(f"opcode {op} in the function is not handled here")
            values[result] = value
        else:
            raise ValueError("the entry point never returns")

        outputs = {}
        for var, (t, storage) in self.variables.items():
            if storage != STORAGE_OUTPUT:
                continue
            kind = self.types[t]
            if kind[0] == "struct":  # gl_PerVertex: the member that is the position
                for index in range(len(kind[1])):
                    d = self.member_decorations.get((t, index), {})
                    if d.get(DECORATION_BUILTIN) == [BUILTIN_POSITION]:
                        outputs["position"] = store[var][index]
                continue
            key = self.key(var)
            if key is not None:
                outputs[key] = store[var]
        return outputs


def spirv_dot(u, v):
    total = 0.0
    for x, y in zip(u, v):
        total = f32(total + f32(x * y))
    return total


def spirv_mat_vec(m, v):
    rows = len(m[0])
    return [spirv_dot([column[r] for column in m], v) for r in range(rows)]


def load_module(path):
    with open(path, "rb") as f:
        data = f.read()
    return Module(list(struct.unpack(f"<{len(data) // 4}I", data)))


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
            except (ValueError, KeyError, IndexError, TypeError) as e:
                failures.append(f"{name}: the interpreter cannot run its modules: {e!r}")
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
