#!/usr/bin/env python3
"""scripts/check-layers over small trees, one per case: a tree with a header in
every layer's folder, and the case's files added. Each case says whether the
check passes and what its output must hold."""
import argparse
import os
import subprocess
import sys
import tempfile

FOLDERS = ["base", "runtime", "front", "check", "codegen", "opt", "image", "link",
           "x64", "x86", "arm64", "android", "shader", "driver"]

# (name, {file: text}, extra arguments, expected exit status, text the output must hold)
CASES = [
    ("the bare tree", {}, [], 0, "every include runs downwards"),
    ("downwards from a target to opt, image, link and below",
     {"src/x64/gen.cpp": '#include "opt/opt.h"\n#include "image/image.h"\n#include "link/link.h"\n'
                         '#include "codegen/codegen.h"\n#include "base/base.h"\n'},
     [], 0, "every include runs downwards"),
    ("a header beside the file, and a spaced directive",
     {"src/front/parse.cpp": '#include "front.h"\n  #  include "base/base.h"\n'}, [], 0,
     "every include runs downwards"),
    ("lib on runtime, front on lib", {"lib/modules.cpp": '#include "runtime/runtime.h"\n',
                                      "src/front/include.cpp": '#include "lib/lib.h"\n'}, [], 0,
     "every include runs downwards"),
    ("the driver's target table names every target",
     {"src/driver/targets.cpp": '#include "x64/x64.h"\n#include "x86/x86.h"\n#include "arm64/arm64.h"\n'},
     [], 0, "every include runs downwards"),
    ("image includes a target", {"src/image/write.cpp": '// the writer\n#include "x64/x64.h"\n'}, [], 1,
     "src/image/write.cpp:2: image includes x64/x64.h: x64's headers belong to x64 alone"),
    ("a target includes another", {"src/arm64/opt.cpp": '#include "x64/x64.h"\n'}, [], 1,
     "src/arm64/opt.cpp:1: arm64 includes x64/x64.h: one target never includes another target's headers"),
    ("another driver file includes a target", {"src/driver/compile.cpp": '#include "x86/x86.h"\n'}, [], 1,
     "src/driver/compile.cpp:1: driver includes x86/x86.h: x86's headers belong to x86 alone; "
     "only src/driver/targets.cpp"),
    ("front includes shader", {"src/front/decl.cpp": '#include "shader/shader.h"\n'}, [], 1,
     "src/front/decl.cpp:1: front includes shader/shader.h: shader is a layer above front"),
    ("android includes driver", {"src/android/manifest.cpp": '#include "driver/driver.h"\n'}, [], 1,
     "src/android/manifest.cpp:1: android includes driver/driver.h: driver is a layer above android"),
    ("opt includes image", {"src/opt/lower.h": '#include "image/image.h"\n'}, [], 1,
     "src/opt/lower.h:1: opt includes image/image.h: image is a layer above opt"),
    ("lib includes front", {"lib/modules.cpp": '#include "front/front.h"\n'}, [], 1,
     "lib/modules.cpp:1: lib includes front/front.h: front is a layer above lib"),
    ("peers in one layer", {"src/shader/spirv.cpp": '#include "android/android.h"\n'}, [], 1,
     "shader and android are peers in one layer"),
    ("an include that names no file", {"src/check/names.cpp": '#include "check/gone.h"\n'}, [], 1,
     "src/check/names.cpp:1: includes \"check/gone.h\", which names no file"),
    ("an include of a file outside src/ and lib/",
     {"src/check/names.cpp": '#include "tests/fixture.h"\n', "tests/fixture.h": "#pragma once\n"}, [], 1,
     "src/check/names.cpp:1: includes \"tests/fixture.h\", which is outside src/ and lib/"),
    ("a folder the table does not know", {"src/gpu/draw.cpp": '#include "base/base.h"\n'}, [], 1,
     "src/gpu/: this folder has no layer in the table"),
    ("a listed exception that stands",
     {"src/opt/lower_call.cpp": '#include "x64/x64.h"\n'}, ["--exception", "src/opt/lower_call.cpp", "x64/x64.h"],
     0, "note: src/opt/lower_call.cpp:1: opt includes x64/x64.h: known exception"),
    ("a listed exception beside one that is not",
     {"src/opt/lower_call.cpp": '#include "x64/x64.h"\n', "src/opt/lower_top.cpp": '#include "x64/x64.h"\n'},
     ["--exception", "src/opt/lower_call.cpp", "x64/x64.h"], 1,
     "src/opt/lower_top.cpp:1: opt includes x64/x64.h: x64's headers belong to x64 alone"),
    ("a listed exception that no longer stands", {},
     ["--exception", "src/opt/lower_call.cpp", "x64/x64.h"], 1,
     "src/opt/lower_call.cpp: the known exception for \"x64/x64.h\" no longer matches an include"),
]


def make_tree(folder, files):
    for name in FOLDERS:
        os.makedirs(os.path.join(folder, "src", name))
        with open(os.path.join(folder, "src", name, name + ".h"), "w") as out:
            out.write("#pragma once\n")
    os.makedirs(os.path.join(folder, "lib"))
    with open(os.path.join(folder, "lib", "lib.h"), "w") as out:
        out.write("#pragma once\n")
    for path, text in files.items():
        os.makedirs(os.path.join(folder, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(folder, path), "w") as out:
            out.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True, help="scripts/check-layers")
    options = parser.parse_args()
    failures = 0
    for name, files, extra, status, expected in CASES:
        with tempfile.TemporaryDirectory(prefix="corvc-layers-") as folder:
            make_tree(folder, files)
            run = subprocess.run([sys.executable, options.script, "--root", folder, "--no-known-exceptions"] + extra,
                                 capture_output=True, text=True, timeout=60)
        output = run.stdout + run.stderr
        if run.returncode != status or expected not in output:
            print(f"FAIL {name}: exit {run.returncode} (wanted {status}), output must hold {expected!r}:\n{output}")
            failures += 1
        else:
            print(f"ok   {name}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
