"""A small SPIR-V evaluator for the shader tests.

It reads a module's binary words and runs its entry point: straight-line
code, selections and loops through OpBranch/OpBranchConditional, uniform
block reads through the module's own layout decorations (Offset,
MatrixStride, ColMajor or RowMajor), samples through a stand-in texture
function, and OpKill. Vectors are lists of floats, a matrix is the list of
its columns; float results are rounded to 32 bits as they are made.

The stage's interface is named by keys: ("in", slot) and ("out", slot) for
inputs and outputs at a Location (or an HLSL TEXCOORDn semantic as glslang
records it), "position" for the vertex position (BuiltIn Position, on a
variable or a gl_PerVertex member, or SV_Position) and "colour" for the
fragment's output at location 0 (or SV_Target).

Anything the evaluator does not know (an opcode, a type, a broken
instruction, an input it was not given) raises EvalError: a module it cannot
run is never taken as one that computes the right thing.
"""
import copy
import struct

MAGIC = 0x07230203

# Source, Name, MemberName, Extension, ExtInstImport, MemoryModel, EntryPoint,
# ExecutionMode, Capability: nothing to keep but the entry point.
HEADER_OPS = (3, 5, 6, 10, 11, 14, 15, 16, 17)
EXECUTION_FRAGMENT = 4
STORAGE_UNIFORM_CONSTANT, STORAGE_INPUT, STORAGE_UNIFORM, STORAGE_OUTPUT = 0, 1, 2, 3
DECORATION_ROW_MAJOR, DECORATION_MATRIX_STRIDE, DECORATION_BUILTIN = 4, 7, 11
DECORATION_LOCATION, DECORATION_OFFSET, DECORATION_USER_SEMANTIC = 30, 35, 5635
BUILTIN_POSITION = 0
STEP_LIMIT = 100000


class EvalError(Exception):
    pass


class Discarded(Exception):
    """The fragment was discarded (OpKill)."""


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def pack_uniforms(members):
    """The uniform block as the program fills it: each member (a number, or a
    list of floats: a vector, or a mat4's 16 floats column by column) starts
    on a 16-byte boundary. The padding holds numbers no member has (1001,
    1002, ...), so a read of the wrong component shows."""
    floats = []
    for member in members:
        values = list(member) if isinstance(member, (list, tuple)) else [member]
        floats += values + [1001 + k for k in range(-len(values) % 4)]
    return struct.pack(f"<{len(floats)}f", *floats)


def decode_string(words):
    raw = b"".join(struct.pack("<I", w) for w in words)
    if b"\0" not in raw:
        raise EvalError("a string without its end")
    return raw[:raw.index(b"\0")].decode()


def dot(u, v):
    total = 0.0
    for x, y in zip(u, v):
        total = f32(total + f32(x * y))
    return total


def mat_vec(m, v):
    return [dot([column[r] for column in m], v) for r in range(len(m[0]))]


def elementwise(fn, x, y):
    if isinstance(x, list):
        return [elementwise(fn, u, v) for u, v in zip(x, y)]
    return f32(fn(x, y))


BINARY = {
    129: lambda x, y: x + y,   # FAdd
    131: lambda x, y: x - y,   # FSub
    133: lambda x, y: x * y,   # FMul
    136: lambda x, y: x / y,   # FDiv
}
COMPARE = {
    184: lambda x, y: x < y,   # FOrdLessThan
    186: lambda x, y: x > y,   # FOrdGreaterThan
}


class Module:
    def __init__(self, words):
        if len(words) < 5 or words[0] != MAGIC:
            raise EvalError("not a SPIR-V module")
        self.types, self.constants, self.variables = {}, {}, {}
        self.decorations, self.member_decorations = {}, {}
        self.entry, self.fragment = None, False
        self.functions = {}  # function id -> [(op, operands)]
        function = None
        i = 5
        while i < len(words):
            count, op = words[i] >> 16, words[i] & 0xFFFF
            if count == 0 or i + count > len(words):
                raise EvalError(f"a broken instruction at word {i}")
            ops = words[i + 1:i + count]
            i += count
            if function is not None:
                if op == 56:  # FunctionEnd
                    function = None
                else:
                    self.functions[function].append((op, ops))
                continue
            if op in HEADER_OPS:
                if op == 15:
                    self.entry, self.fragment = ops[1], ops[0] == EXECUTION_FRAGMENT
            elif op == 71:  # Decorate
                self.decorations.setdefault(ops[0], {})[ops[1]] = list(ops[2:])
            elif op == 72:  # MemberDecorate
                self.member_decorations.setdefault((ops[0], ops[1]), {})[ops[2]] = list(ops[3:])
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
            elif op in (25, 27):
                self.types[ops[0]] = ("image",)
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
                kind = self.type(ops[0])
                if kind[0] == "float":
                    self.constants[ops[1]] = struct.unpack("<f", struct.pack("<I", ops[2]))[0]
                else:
                    self.constants[ops[1]] = ops[2] - (1 << 32) if kind[1] and ops[2] >> 31 else ops[2]
            elif op == 44:  # ConstantComposite
                self.constants[ops[1]] = [copy.deepcopy(self.constants[c]) for c in ops[2:]]
            elif op == 59:
                self.variables[ops[1]] = (self.type(ops[0])[2], ops[2])
            elif op == 54:
                function = ops[1]
                self.functions[function] = []
            else:
                raise EvalError(f"opcode {op} outside a function is not handled here")
        if self.entry not in self.functions:
            raise EvalError("a module without its entry point's function")
        if len(self.functions) != 1:
            raise EvalError("a module with more than the entry point's function")
        self.blocks, self.first = {}, None
        label = None
        for op, ops in self.functions[self.entry]:
            if op == 248:  # Label
                label = ops[0]
                self.blocks[label] = []
                self.first = self.first or label
            elif label is None:
                raise EvalError("an instruction before the entry point's first block")
            else:
                self.blocks[label].append((op, ops))

    def type(self, t):
        if t not in self.types:
            raise EvalError(f"type %{t} is not declared")
        return self.types[t]

    def zero(self, t):
        kind = self.type(t)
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
        raise EvalError(f"no value of type {kind}")

    def key(self, var):
        """Which part of the stage's interface a variable is, or None."""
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
        kind = self.type(t)
        if kind[0] == "struct":
            d = self.member_decorations.get((t, index), {})
            if DECORATION_OFFSET not in d:
                raise EvalError(f"member {index} of uniform type %{t} has no Offset")
            return (offset + d[DECORATION_OFFSET][0], kind[1][index], DECORATION_ROW_MAJOR in d,
                    d.get(DECORATION_MATRIX_STRIDE, [0])[0], 4)
        if kind[0] == "matrix":  # column `index`
            if row_major:
                return (offset + 4 * index, kind[1], False, 0, matrix_stride)
            return (offset + matrix_stride * index, kind[1], False, 0, 4)
        if kind[0] == "vector":
            return (offset + component_stride * index, kind[1], False, 0, 4)
        raise EvalError(f"no member {index} in uniform type {kind}")

    def read(self, memory, place):
        offset, t = place[0], place[1]
        kind = self.type(t)
        if kind[0] == "float":
            if offset < 0 or offset + 4 > len(memory):
                raise EvalError(f"a uniform read at byte {offset}, outside the block's {len(memory)} bytes")
            return struct.unpack_from("<f", memory, offset)[0]
        count = len(kind[1]) if kind[0] == "struct" else kind[2]
        return [self.read(memory, self.member_place(place, i)) for i in range(count)]

    def run(self, inputs, memory=b"", texture=None):
        """Runs the entry point. inputs: interface key -> value; memory: the
        uniform block's bytes; texture: uv -> vec4, what every sample reads.
        Returns the outputs by interface key, or raises Discarded."""
        values = copy.deepcopy(self.constants)
        store = {}  # variable -> value, for every variable outside uniform memory
        for var, (t, storage) in self.variables.items():
            if storage == STORAGE_UNIFORM:
                values[var] = ("memory", (0, t, False, 0, 4))
                continue
            values[var] = ("variable", var, ())
            if storage == STORAGE_INPUT:
                key = self.key(var)
                if key not in inputs:
                    raise EvalError(f"an input {key} that the stage was not given")
                store[var] = copy.deepcopy(inputs[key])
            elif storage == STORAGE_UNIFORM_CONSTANT:
                if self.type(t)[0] != "image":
                    raise EvalError(f"a UniformConstant variable of type {self.type(t)}")
                store[var] = texture
            else:
                store[var] = self.zero(t)

        def value(i):
            if i not in values:
                raise EvalError(f"%{i} is used before it has a value")
            return values[i]

        def load(pointer):
            if pointer[0] == "memory":
                return self.read(memory, pointer[1])
            result = store[pointer[1]]
            for index in pointer[2]:
                result = result[index]
            return copy.deepcopy(result)

        def save(pointer, v):
            v = copy.deepcopy(v)
            if pointer[0] == "memory":
                raise EvalError("a store into the uniform block")
            if not pointer[2]:
                store[pointer[1]] = v
                return
            target = store[pointer[1]]
            for index in pointer[2][:-1]:
                target = target[index]
            target[pointer[2][-1]] = v

        label, steps = self.first, 0
        while True:
            if label not in self.blocks:
                raise EvalError(f"a branch to %{label}, which is no block of the entry point")
            jump = None
            for op, ops in self.blocks[label]:
                steps += 1
                if steps > STEP_LIMIT:
                    raise EvalError("the entry point runs on and on")
                if op in (246, 247, 1):  # LoopMerge, SelectionMerge, Nop
                    continue
                if op == 249:  # Branch
                    jump = ops[0]
                    break
                if op == 250:  # BranchConditional
                    jump = ops[1] if value(ops[0]) else ops[2]
                    break
                if op == 252:  # Kill
                    raise Discarded()
                if op == 253:  # Return
                    return self.outputs(store)
                if op == 62:  # Store
                    save(value(ops[0]), value(ops[1]))
                    continue
                t, result, args = ops[0], ops[1], ops[2:]
                if op == 59:  # Variable (Function), with its initializer if any
                    store[result] = copy.deepcopy(value(args[1])) if len(args) > 1 else self.zero(self.type(t)[2])
                    v = ("variable", result, ())
                elif op == 61:  # Load
                    v = load(value(args[0]))
                elif op == 65:  # AccessChain
                    base = value(args[0])
                    indices = [value(a) for a in args[1:]]
                    if base[0] == "memory":
                        place = base[1]
                        for index in indices:
                            place = self.member_place(place, index)
                        v = ("memory", place)
                    else:
                        v = ("variable", base[1], base[2] + tuple(indices))
                elif op == 81:  # CompositeExtract
                    v = value(args[0])
                    for index in args[1:]:
                        v = v[index]
                elif op == 80:  # CompositeConstruct: a vector's parts are spread out
                    if self.type(t)[0] == "vector":
                        v = []
                        for a in args:
                            v += value(a) if isinstance(value(a), list) else [value(a)]
                    else:
                        v = [value(a) for a in args]
                elif op == 79:  # VectorShuffle
                    both = value(args[0]) + value(args[1])
                    v = [both[k] for k in args[2:]]
                elif op in BINARY:
                    v = elementwise(BINARY[op], value(args[0]), value(args[1]))
                elif op == 127:  # FNegate
                    x = value(args[0])
                    v = [-u for u in x] if isinstance(x, list) else -x
                elif op in COMPARE:
                    v = COMPARE[op](value(args[0]), value(args[1]))
                elif op == 142:  # VectorTimesScalar
                    v = [f32(u * value(args[1])) for u in value(args[0])]
                elif op == 145:  # MatrixTimesVector: row r of the matrix with the vector, for each r
                    v = mat_vec(value(args[0]), value(args[1]))
                elif op == 144:  # VectorTimesMatrix: the vector's dot product with each column
                    v = [dot(value(args[0]), column) for column in value(args[1])]
                elif op == 146:  # MatrixTimesMatrix: the left matrix times each right column
                    v = [mat_vec(value(args[0]), column) for column in value(args[1])]
                elif op == 84:  # Transpose
                    v = [list(row) for row in zip(*value(args[0]))]
                elif op == 87:  # ImageSampleImplicitLod
                    sampler = value(args[0])
                    if sampler is None:
                        raise EvalError("a sample, but the stage was given no texture")
                    v = [f32(x) for x in sampler(value(args[1]))]
                else:
                    raise EvalError(f"opcode {op} in the function is not handled here")
                values[result] = v
            if jump is None:
                raise EvalError(f"block %{label} ends without a branch")
            label = jump

    def outputs(self, store):
        out = {}
        for var, (t, storage) in self.variables.items():
            if storage != STORAGE_OUTPUT:
                continue
            kind = self.type(t)
            if kind[0] == "struct":  # gl_PerVertex: the member that is the position
                for index in range(len(kind[1])):
                    d = self.member_decorations.get((t, index), {})
                    if d.get(DECORATION_BUILTIN) == [BUILTIN_POSITION]:
                        out["position"] = store[var][index]
                continue
            key = self.key(var)
            if key is not None:
                out[key] = store[var]
        return out


def load_module(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) % 4:
        raise EvalError(f"{path} is not a whole number of words")
    return Module(list(struct.unpack(f"<{len(data) // 4}I", data)))
