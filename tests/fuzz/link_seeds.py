#!/usr/bin/env python3
"""Writes the seeds of the static-library linker's fuzzing into a folder: the
C libraries of tests/e2e/static_libs.py compiled by the system's gcc in its
three ways and archived by ar, small enough for the fuzzer to change quickly
(no unwind tables or compiler notes, but for one object).
    python3 tests/fuzz/link_seeds.py FOLDER"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import static_libs  # noqa: E402

SMALL = "-Os -fno-asynchronous-unwind-tables -fno-ident"

# (seed name, files, commands run in the folder, the file that is the seed)
SEEDS = [
    ("seed-numbers-pie.o", {"numbers.c": static_libs.NUMBERS_C}, [f"gcc {SMALL} -c numbers.c"], "numbers.o"),
    ("seed-numbers-eh.o", {"numbers.c": static_libs.NUMBERS_C}, ["gcc -O2 -fno-pic -c numbers.c"], "numbers.o"),
    ("seed-shapes.a", static_libs.SHAPES_FILES,
     [f"cd src && gcc {SMALL} -fno-pic -c geometry_helpers_long_name.c arith.c names_with_a_long_file_name.c "
      "thread_local_unused_member.c",
      "cd src && ar rcs ../seed.a geometry_helpers_long_name.o arith.o names_with_a_long_file_name.o "
      "thread_local_unused_member.o"], "seed.a"),
    ("seed-counts.a", static_libs.COUNTS_FILES,
     [f"gcc {SMALL} -fPIC -fcommon -c counts.c counts_reader.c override.c",
      "ar rcs seed.a counts.o counts_reader.o override.o"], "seed.a"),
]
for case in static_libs.REFUSED:
    name = "seed-refused-" + str(static_libs.REFUSED.index(case))
    commands = [c.replace("gcc -O2", f"gcc {SMALL}") for c in case.build]
    library = case.program[1].split('"')[1]
    SEEDS.append((name + os.path.splitext(library)[1], case.files, commands, library))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    for name, files, commands, result in SEEDS:
        with tempfile.TemporaryDirectory(prefix="corvc-link-seed-") as folder:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(folder, path)) or folder, exist_ok=True)
                with open(os.path.join(folder, path), "w") as f:
                    f.write(text)
            for command in commands:
                subprocess.run(command, cwd=folder, shell=True, check=True)
            with open(os.path.join(folder, result), "rb") as f, open(os.path.join(out, name), "wb") as g:
                g.write(f.read())
    print(f"{len(SEEDS)} seeds written to {out}")


if __name__ == "__main__":
    main()
