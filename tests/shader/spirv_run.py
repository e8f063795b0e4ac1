#!/usr/bin/env python3
"""What the SPIR-V modules of the listed shaders compute, against what their
Corvane text means.

The shaders of validate.py whose disassembly is compared there (dis_basic,
dis_control) go through `corvc --shader`; spirv-dis decodes each module and a
small evaluator here runs its entry point over a table of inputs, uniforms and
a stand-in texture. What the module writes to its outputs (and whether the
fragment is discarded) must be what the shader's statements give for the same
values, worked out here in Python. The inputs are chosen so that every result
is exact in 32-bit floats.

usage: spirv_run.py --corvc PATH [--emulator "qemu-..."]
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validate import SHADERS  # noqa: E402


class Discarded(Exception):
    pass


def texture(uv):
    """The stand-in texture every sample reads: a colour made from uv."""
    u, v = uv
    return (u, v, u * v, 1.0)


def number(text):
    """A float as spirv-dis writes it (decimal, or hexadecimal when inexact)."""
    try:
        return float(text)
    except ValueError:
        return float.fromhex(text)


def parse(listing):
    """[(result id or None, opcode, operands)] of a `spirv-dis --raw-id` listing."""
    out = []
    for line in listing.splitlines():
        line = line.strip()
        if not line or line.startswith(";"):
            continue
        result = None
        if line.startswith("%") and " = " in line:
            result, line = line.split(" = ", 1)
        words = shlex.split(line)
        out.append((result, words[0], words[1:]))
    return out


def uniform_block(types, block, uniforms):
    """The uniform block's members: the uniforms in their order, each in the
    first components of its member (a vector may be wider than the uniform;
    the rest is zero)."""
    members = []
    for member, value in zip(types[block][1], uniforms):
        kind, args = types[member]
        if kind == "OpTypeVector":
            parts = list(value) if isinstance(value, tuple) else [value]
            members.append(tuple(parts + [0.0] * (int(args[1]) - len(parts))))
        else:
            members.append(value)
    return tuple(members)


def evaluate(listing, inputs, uniforms):
    """Runs the entry point. inputs: location -> value; uniforms: the members
    of the uniform block in order. Returns {location or 'Position': value},
    or raises Discarded."""
    code = parse(listing)
    types, values, decorations, storage = {}, {}, {}, {}
    memory = {}                       # variable id -> value
    entry = None
    for result, op, args in code:
        if op == "OpEntryPoint":
            entry = args[1]
        elif op == "OpDecorate":
            decorations.setdefault(args[0], {})[args[1]] = args[2] if len(args) > 2 else True
        elif op.startswith("OpType"):
            types[result] = (op, args)
        elif op == "OpConstant":
            values[result] = number(args[1]) if types[args[0]][0] == "OpTypeFloat" else int(args[1])
        elif op in ("OpConstantTrue", "OpConstantFalse"):
            values[result] = op == "OpConstantTrue"
        elif op == "OpConstantComposite":
            values[result] = tuple(values[a] for a in args[1:])
        elif op == "OpVariable" and args[1] != "Function":
            storage[result] = args[1]
            where = decorations.get(result, {})
            if args[1] == "Input":
                memory[result] = inputs[int(where["Location"])]
            elif args[1] == "Uniform":
                memory[result] = uniform_block(types, types[args[0]][1][1], uniforms)
            elif args[1] == "UniformConstant":
                memory[result] = texture
            else:
                memory[result] = None
    # The entry function's blocks.
    blocks, label, first, inside = {}, None, None, False
    for result, op, args in code:
        if op == "OpFunction":
            inside = result == entry
        elif inside and op == "OpLabel":
            label = result
            blocks[label] = []
            first = first or label
        elif inside and op == "OpFunctionEnd":
            break
        elif inside:
            blocks[label].append((result, op, args))

    def pointer_value(pointer):
        variable, path = pointer if isinstance(pointer, tuple) else (pointer, ())
        value = memory[variable]
        for index in path:
            value = value[index]
        return value

    def store(pointer, value):
        variable, path = pointer if isinstance(pointer, tuple) else (pointer, ())
        if not path:
            memory[variable] = value
            return
        whole = list(memory[variable])
        whole[path[0]] = value       # one level of access chain is all these shaders use
        memory[variable] = tuple(whole)

    label, steps = first, 0
    while True:
        jump = None
        for result, op, args in blocks[label]:
            steps += 1
            if steps > 10000:
                raise RuntimeError("the entry point runs on and on")
            v = lambda i: values[args[i]]
            if op in ("OpSelectionMerge", "OpLoopMerge", "OpNop"):
                continue
            if op == "OpVariable":
                memory[result] = values.get(args[2]) if len(args) > 2 else None
                values[result] = result
            elif op == "OpLoad":
                values[result] = pointer_value(values.get(args[1], args[1]))
            elif op == "OpStore":
                store(values.get(args[0], args[0]), v(1))
            elif op == "OpAccessChain":
                values[result] = (args[1], tuple(int(values[a]) for a in args[2:]))
            elif op == "OpCompositeConstruct":
                parts = []
                for a in args[1:]:
                    parts += list(values[a]) if isinstance(values[a], tuple) else [values[a]]
                values[result] = tuple(parts)
            elif op == "OpCompositeExtract":
                values[result] = v(1)[int(args[2])]
            elif op == "OpVectorShuffle":
                both = list(v(1)) + list(v(2))
                values[result] = tuple(both[int(i)] for i in args[3:])
            elif op == "OpVectorTimesScalar":
                values[result] = tuple(x * v(2) for x in v(1))
            elif op in ("OpFMul", "OpFAdd", "OpFSub", "OpFDiv"):
                f = {"OpFMul": lambda a, b: a * b, "OpFAdd": lambda a, b: a + b, "OpFSub": lambda a, b: a - b,
                     "OpFDiv": lambda a, b: a / b}[op]
                a, b = v(1), v(2)
                values[result] = tuple(f(x, y) for x, y in zip(a, b)) if isinstance(a, tuple) else f(a, b)
            elif op == "OpFNegate":
                values[result] = tuple(-x for x in v(1)) if isinstance(v(1), tuple) else -v(1)
            elif op in ("OpFOrdLessThan", "OpFOrdGreaterThan"):
                values[result] = v(1) < v(2) if op == "OpFOrdLessThan" else v(1) > v(2)
            elif op == "OpImageSampleImplicitLod":
                values[result] = v(1)(v(2))
            elif op == "OpBranch":
                jump = args[0]
            elif op == "OpBranchConditional":
                jump = args[1] if v(0) else args[2]
            elif op == "OpKill":
                raise Discarded()
            elif op == "OpReturn":
                out = {}
                for variable, kind in storage.items():
                    if kind == "Output":
                        where = decorations.get(variable, {})
                        out[int(where["Location"]) if "Location" in where else where.get("BuiltIn")] = memory[variable]
                return out
            else:
                raise RuntimeError(f"the evaluator does not know {op}")
            if jump:
                break
        if jump is None:
            raise RuntimeError(f"block {label} ends without a branch")
        label = jump


# Per shader: (the vertex stage's input, then the uniforms in their order) ->
# what each stage must give, from the shader's text. A fragment's input is the vertex stage's
# output at location 0.
def dis_basic(pos, tint, t):
    v = (pos[0] * t, pos[1] * t)                              # v = pos * t
    position = (pos[0], pos[1], 0.0, 1.0)                     # vec4(pos, 0.0, 1.0)
    colour = (tint[0] * v[0], tint[1] * v[0], tint[2] * v[0], 1.0)   # vec4(tint * v.x, 1.0)
    return {0: v, "Position": position}, {0: colour}


def dis_control(pos):
    uv = (pos[0], pos[1])                                     # uv = pos.xy
    x = 2.0
    if x > 1.0:
        position = pos                                        # return pos
    else:
        x = -x if x < 0.0 else x * x
        position = tuple(p * x for p in pos)
    colour = None if uv[0] < 0.5 else texture(uv)             # discard, or sample(albedo, uv)
    return {0: uv, "Position": position}, {0: colour}


CASES = [
    ("dis_basic", dis_basic, [((0.5, -2.0), (1.0, 0.25, -3.0), 4.0), ((3.0, 0.0), (2.0, 2.0, 2.0), -0.5),
                              ((-1.0, 1.0), (0.0, 1.0, 0.5), 0.25)]),
    ("dis_control", dis_control, [((0.25, 0.75, -1.0, 1.0),), ((0.5, 0.125, 2.0, 1.0),), ((8.0, -4.0, 0.0, 0.5),)]),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvc", required=True)
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    failures, checked = [], 0
    with tempfile.TemporaryDirectory(prefix="corvc-spirv-run-") as folder:
        for name, meaning, table in CASES:
            source, prefix = os.path.join(folder, name + ".cv"), os.path.join(folder, name)
            with open(source, "w") as f:
                f.write(f"shader {name}\n{SHADERS[name]}endshader\n")
            p = subprocess.run(emulator + [os.path.abspath(args.corvc), "--shader", source, name, prefix],
                               capture_output=True, text=True, timeout=300)
            if p.returncode != 0:
                failures.append(f"{name}: corvc --shader failed with {p.returncode}:\n{p.stderr}")
                continue
            listings = {}
            for stage in ("vert", "frag"):
                d = subprocess.run(["spirv-dis", "--raw-id", f"{prefix}.{stage}.spv"], capture_output=True,
                                   text=True, timeout=300)
                if d.returncode != 0:
                    failures.append(f"{name}: spirv-dis cannot read the {stage} module: {d.stderr}")
                listings[stage] = d.stdout
            if len(listings["vert"]) == 0 or len(listings["frag"]) == 0:
                continue
            for row in table:
                pos, uniforms = row[0], list(row[1:])
                want_vertex, want_fragment = meaning(*row)
                try:
                    got_vertex = evaluate(listings["vert"], {0: pos}, uniforms)
                    try:
                        got_fragment = evaluate(listings["frag"], {0: got_vertex.get(0)}, uniforms)
                    except Discarded:
                        got_fragment = {0: None}
                except (RuntimeError, KeyError, IndexError, TypeError) as e:
                    failures.append(f"{name} {row}: the module could not be evaluated: {e!r}")
                    continue
                checked += 1
                if got_vertex != want_vertex:
                    failures.append(f"{name} {row}: the vertex stage gives {got_vertex}, its text means {want_vertex}")
                if got_fragment != want_fragment:
                    failures.append(f"{name} {row}: the fragment stage gives {got_fragment}, "
                                    f"its text means {want_fragment} (None: discarded)")
    for f in failures:
        print("FAIL " + f)
    print(f"{checked} shader runs evaluated, {len(failures)} failure(s)")
    return 1 if failures or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
