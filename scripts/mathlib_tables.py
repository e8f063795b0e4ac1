#!/usr/bin/env python3
"""Derives the numeric tables of src/runtime/mathlib.cvh with mpmath.

The library's constants, the series coefficients (each the decimal of the
nearest f64) and the bits of 2/pi sit in mathlib.cvh between the two marker
lines below; this script writes that block.

    python3 scripts/mathlib_tables.py              print the block
    python3 scripts/mathlib_tables.py --write F    put the block into F
    python3 scripts/mathlib_tables.py --check F    fail unless F holds it
"""
import sys

import mpmath

BEGIN = "// ---- derived by scripts/mathlib_tables.py: do not edit by hand ----"
END = "// ---- end of the derived tables ----"

mpmath.mp.prec = 1600

# The words of 2/pi that the library has always been checked against.
KNOWN_WORDS = [0xA2F9836E, 0x4E441529, 0xFC2757D1]
WORDS = 38  # 1216 bits, enough for the widest f64 (its reduction reads bit 1161)


def two_over_pi_words():
    frac = mpmath.mpf(2) / mpmath.pi
    bits = int(mpmath.floor(frac * mpmath.mpf(2) ** (32 * WORDS)))
    words = [(bits >> (32 * (WORDS - 1 - i))) & 0xFFFFFFFF for i in range(WORDS)]
    if words[:len(KNOWN_WORDS)] != KNOWN_WORDS:
        sys.exit("mathlib_tables: 2/pi disagrees with its known first words")
    return words


def f64_text(v):
    """The shortest decimal that reads back as the nearest f64 of v."""
    text = repr(float(v))
    return text if "e" in text or "." in text else text + ".0"


def constant(name, value, note):
    return f"const {name} = {mpmath.nstr(value, 75, strip_zeros=False)} // {note}"


def horner(name, var, coeffs, note):
    """fn name(var): c0 + var*(c1 + var*(...)), coefficients as nearest f64."""
    body = f64_text(coeffs[-1])
    for c in reversed(coeffs[:-1]):
        body = f"{f64_text(c)} + {var} * ({body})"
    return [f"// {note}", f"fn {name}({var}: f64): f64", f"  return {body}", "endfn"]


def block():
    pi = mpmath.pi
    f = mpmath.factorial
    lines = [BEGIN, ""]
    lines += [
        constant("PI", pi, "pi"),
        constant("TAU", 2 * pi, "2 pi"),
        constant("E", mpmath.e, "e"),
        constant("PHI", (1 + mpmath.sqrt(5)) / 2, "the golden ratio"),
        constant("SQRT2", mpmath.sqrt(2), "the square root of 2"),
        constant("SQRT3", mpmath.sqrt(3), "the square root of 3"),
        constant("LN2", mpmath.log(2), "ln 2"),
        constant("LN10", mpmath.log(10), "ln 10"),
        constant("DEG2RAD", pi / 180, "pi/180"),
        constant("RAD2DEG", 180 / pi, "180/pi"),
        "",
    ]
    lines += horner("series_exp", "r", [1 / f(k) for k in range(2, 14)],
                    "1/k! for k = 2..13")
    lines += horner("series_log", "z", [mpmath.mpf(1) / k for k in range(3, 26, 2)],
                    "1/3 + z/5 + ... + z^11/25")
    lines += horner("series_log_tail", "z", [mpmath.mpf(1) / k for k in range(5, 28, 2)],
                    "1/5 + z/7 + ... + z^11/27")
    lines += horner("series_sin", "z", [(-1) ** j / f(2 * j + 1) for j in range(1, 9)],
                    "(-1)^j/(2j+1)! for j = 1..8")
    lines += horner("series_cos", "z", [(-1) ** j / f(2 * j) for j in range(2, 10)],
                    "(-1)^j/(2j)! for j = 2..9")
    lines += horner("series_atan", "z", [mpmath.mpf((-1) ** j) / (2 * j + 1) for j in range(1, 23)],
                    "(-1)^j/(2j+1) for j = 1..22")
    lines += horner("series_sinh", "z", [1 / f(2 * j + 1) for j in range(1, 10)],
                    "1/(2j+1)! for j = 1..9")
    lines += horner("series_cosh", "z", [1 / f(2 * j) for j in range(1, 10)],
                    "1/(2j)! for j = 1..9")
    words = two_over_pi_words()
    lines += ["", "// The fraction bits of 2/pi, 32 a word, most significant first.",
              f"var TWO_OVER_PI: [{WORDS}]u32 = ["]
    for i in range(0, WORDS, 6):
        row = ", ".join(f"0x{w:08X}" for w in words[i:i + 6])
        lines.append(f"    {row}{',' if i + 6 < WORDS else ''}")
    lines += ["    ]", "", END]
    return "\n".join(lines) + "\n"


def splice(text, new_block):
    start = text.find(BEGIN)
    stop = text.find(END)
    if start < 0 or stop < start:
        sys.exit("mathlib_tables: the marker lines are missing")
    return text[:start] + new_block + text[stop + len(END) + 1:]


def main(argv):
    new_block = block()
    if len(argv) == 1:
        sys.stdout.write(new_block)
        return 0
    if len(argv) != 3 or argv[1] not in ("--write", "--check"):
        sys.exit(__doc__)
    with open(argv[2]) as fh:
        text = fh.read()
    updated = splice(text, new_block)
    if argv[1] == "--check":
        if updated != text:
            print("mathlib_tables: the derived block of %s is out of date" % argv[2])
            return 1
        print("mathlib_tables: the derived block matches")
        return 0
    with open(argv[2], "w") as fh:
        fh.write(updated)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
