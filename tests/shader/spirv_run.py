#!/usr/bin/env python3
"""What the SPIR-V modules of the listed shaders compute, against what their
Corvane text means.

The shaders of validate.py whose disassembly is compared there (dis_basic,
dis_control) go through `corvc --shader`; the evaluator of spirv_eval.py
reads each module's binary and runs its entry point over a table of inputs,
uniform block bytes and a stand-in texture. What the module writes to its outputs (and whether the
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
from spirv_eval import Discarded, EvalError, load_module, pack_uniforms  # noqa: E402
from validate import SHADERS  # noqa: E402


def texture(uv):
    """The stand-in texture every sample reads: a colour made from uv."""
    u, v = uv
    return [u, v, u * v, 1.0]


# Per shader: (the vertex stage's input, then the uniforms in their order) ->
# what each stage must give, from the shader's text. A fragment's input is the
# vertex stage's output at location 0; a discarded fragment gives None.
def dis_basic(pos, tint, t):
    v = [pos[0] * t, pos[1] * t]                              # v = pos * t
    position = [pos[0], pos[1], 0.0, 1.0]                     # vec4(pos, 0.0, 1.0)
    colour = [tint[0] * v[0], tint[1] * v[0], tint[2] * v[0], 1.0]   # vec4(tint * v.x, 1.0)
    return {("out", 0): v, "position": position}, {"colour": colour}


def dis_control(pos):
    uv = [pos[0], pos[1]]                                     # uv = pos.xy
    x = 2.0
    if x > 1.0:
        position = list(pos)                                  # return pos
    else:
        x = -x if x < 0.0 else x * x
        position = [p * x for p in pos]
    colour = None if uv[0] < 0.5 else texture(uv)             # discard, or sample(albedo, uv)
    return {("out", 0): uv, "position": position}, {"colour": colour}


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
            try:
                vert, frag = load_module(prefix + ".vert.spv"), load_module(prefix + ".frag.spv")
            except EvalError as e:
                failures.append(f"{name}: the evaluator cannot read its modules: {e}")
                continue
            for row in table:
                pos, uniforms = list(row[0]), list(row[1:])
                memory = pack_uniforms(uniforms)
                want_vertex, want_fragment = meaning(*row)
                try:
                    got_vertex = vert.run({("in", 0): pos}, memory, texture)
                    try:
                        got_fragment = frag.run({("in", 0): got_vertex.get(("out", 0))}, memory, texture)
                    except Discarded:
                        got_fragment = {"colour": None}
                except (EvalError, KeyError, IndexError, TypeError) as e:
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
