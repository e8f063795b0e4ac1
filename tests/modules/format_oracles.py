"""The cases and expected lines of formats_check.py, one maker per module.

Each maker takes a random.Random and gives (cases, want): the cases as bytes
and, per case, the line the module's harness program must print for it."""
import struct

# ---- mesh.cvh: OBJ files -------------------------------------------------------------------

NO_FACES = "this OBJ has no faces"
NOT_THERE = "this OBJ refers to a vertex, texture coordinate or normal that isn't there"


def f32_hex(x):
    return struct.pack("<f", x)[::-1].hex()


def obj_expected(text):
    """What mesh.load_obj gives for a well-formed OBJ text: a face's indices
    refer to the entries read before it, negative ones counting back from the
    last of them."""
    pos, uv, nrm, tris = [], [], [], []
    bad = False
    lines = text.split(b"\n")
    for line in lines:
        words = line.split(b"#")[0].replace(b"\t", b" ").replace(b"\r", b" ").split()
        if not words:
            continue
        if words[0] == b"v":
            pos.append([float(w) for w in words[1:4]] + [0.0] * (4 - len(words)))
        elif words[0] == b"vt":
            u, v = ([float(w) for w in words[1:3]] + [0.0, 0.0])[:2]
            uv.append([u, 1.0 - v])
        elif words[0] == b"vn":
            nrm.append([float(w) for w in words[1:4]] + [0.0] * (4 - len(words)))
        elif words[0] == b"f" and not bad:
            corners = []
            for w in words[1:]:
                parts = w.split(b"/") + [b"", b""]

                def resolve(p, have):
                    if p == b"":
                        return None
                    n = int(p)
                    return have + n if n < 0 else n - 1

                p, t, q = resolve(parts[0], len(pos)), resolve(parts[1], len(uv)), resolve(parts[2], len(nrm))
                if t is not None and t < 0:
                    t = None
                if q is not None and q < 0:
                    q = None
                if p is None or p < 0 or p >= len(pos) or (t is not None and t >= len(uv)) \
                        or (q is not None and q >= len(nrm)):
                    bad = True
                    break
                corners.append((p, t, q))
            for k in range(2, len(corners)):
                tris.append((corners[0], corners[k - 1], corners[k]))
    faces = sum(max(0, len(ln.split(b"#")[0].split()) - 3) for ln in lines
                if ln.split(b"#")[0].replace(b"\t", b" ").split()[:1] == [b"f"])
    if faces == 0:
        return "fail " + NO_FACES
    if bad:
        return "fail " + NOT_THERE
    out = [f"ok {len(tris) * 3} {str(bool(uv)).lower()} {str(bool(nrm)).lower()}"]
    for tri in tris:
        for p, t, q in tri:
            vals = pos[p] + (uv[t] if t is not None else [0.0, 0.0]) + (nrm[q] if q is not None else [0.0] * 3)
            out += [f32_hex(x) for x in vals]
    return " ".join(out)


def obj_number(rnd):
    """A number as a model file writes it: at most 15 significant digits."""
    x = rnd.uniform(-1000, 1000) * 10.0 ** rnd.randint(-6, 3)
    form = rnd.randrange(8)
    if form == 0:
        return str(rnd.randint(-20, 20))
    if form == 1:
        return "%.6f" % x
    if form == 2:
        return "%.3e" % x
    if form == 3:
        return "%.4E" % x
    if form == 4:
        return ("%.15g" % x).replace("e", "e+" if rnd.random() < 0.5 else "e") if "e-" not in "%.15g" % x \
            else "%.15g" % x
    if form == 5:
        return ".%d" % rnd.randint(0, 99999)
    if form == 6:
        return "+%d.%d" % (rnd.randint(0, 99), rnd.randint(0, 99))
    return "%.9g" % x


def obj_random(rnd):
    lines = []
    nv = nt = nn = 0
    sep = rnd.choice([" ", "  ", "\t", " \t"])
    for _ in range(rnd.randint(1, 4)):
        lines.append(rnd.choice(["o thing", "g part", "# a comment", "", "s 1", "usemtl steel", "mtllib a.mtl"]))
        for _ in range(rnd.randint(0, 6)):
            lines.append("v" + sep + sep.join(obj_number(rnd) for _ in range(3)))
            nv += 1
        for _ in range(rnd.randint(0, 4)):
            lines.append("vt " + " ".join(obj_number(rnd) for _ in range(2)))
            nt += 1
        for _ in range(rnd.randint(0, 4)):
            lines.append("vn " + " ".join(obj_number(rnd) for _ in range(3)))
            nn += 1
        for _ in range(rnd.randint(0, 4)):
            if nv == 0:
                break
            form = rnd.randrange(4)
            corners = []
            for _ in range(rnd.choice([3, 3, 4, 5, 8])):
                def pick(have):
                    k = rnd.randint(1, have)
                    return str(k) if rnd.random() < 0.5 else str(k - have - 1)
                c = pick(nv)
                if form == 1 and nt:
                    c += "/" + pick(nt)
                elif form == 2 and nn:
                    c += "//" + pick(nn)
                elif form == 3 and nt and nn:
                    c += "/" + pick(nt) + "/" + pick(nn)
                corners.append(c)
            lines.append("f " + " ".join(corners) + rnd.choice(["", " ", " # face", "\r"]))
        if rnd.random() < 0.2:
            lines.append("l 1 2")
    end = rnd.choice(["\n", "\r\n"])
    return (end.join(lines) + rnd.choice(["", end])).encode()


# Edge cases, with what the module must give written out where a hand can
# check it.
OBJ_EDGES = [
    (b"v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n", None),
    (b"v 0 0 0\nv 1 0 0\nv 1 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\n", None),
    (b"v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0.25 0.75\nf 1/1 2/1 3/1\n",
     "ok 3 true false " + " ".join(
         " ".join(f32_hex(x) for x in p + [0.25, 0.25, 0, 0, 0]) for p in ([0, 0, 0], [1, 0, 0], [1, 1, 0]))),
    (b"v 1 2 3\nv 4 5 6\nv 7 8 9\nf -3 -2 -1\n", None),
    # Two objects: each face counts back from the vertices read before it.
    (b"o a\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf -3 -2 -1\no b\nv 2 0 0\nv 0 2 0\nv 0 0 2\nf -3 -2 -1\n",
     "ok 6 false false " + " ".join(
         " ".join(f32_hex(x) for x in p + [0] * 5)
         for p in ([1, 0, 0], [0, 1, 0], [0, 0, 1], [2, 0, 0], [0, 2, 0], [0, 0, 2]))),
    (b"v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 5\n", "fail " + NOT_THERE),
    (b"v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n", "fail " + NO_FACES),
    (b"v 0 0 0\nv 1 0 0\nf 1 2\n", "fail " + NO_FACES),
    (b"", "fail " + NO_FACES),
    (b"v 1e3 -2.5E-1 0.1\nf 1 1 1\n",
     "ok 3 false false " + " ".join([" ".join(f32_hex(x) for x in [1000, -0.25, 0.1, 0, 0, 0, 0, 0])] * 3)),
    # A face before the vertex it names, and one counting back past the start.
    (b"v 0 0 0\nv 1 0 0\nf 1 2 3\nv 1 1 0\n", "fail " + NOT_THERE),
    (b"v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 -4\n", "fail " + NOT_THERE),
    (b"v 0 0 0\nv 1 0 0\nv 1 1 0\nf 0 1 2\n", "fail " + NOT_THERE),
    # Texture and normal indices: past the end is bad, back past the start absent.
    (b"v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 1 1\nf 1/2 2/1 3/1\n", "fail " + NOT_THERE),
    (b"v 0 0 0\nv 1 0 0\nv 1 1 0\nvn 0 0 1\nf 1//2 2//1 3//1\n", "fail " + NOT_THERE),
    (b"v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0.5 0.5\nf 1/-2 2/-1 3/-1\n", None),
    (b"v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0.5 0.5\nvn 1 0 0\nf 1/1/1 2/-1/-1 3/1/-1 # tri\n", None),
    (b"v 0 0 0\r\nv 1 0 0\r\nv 1 1 0\r\nf 1 2 3\r\n", None),
    (b"# only\nvp 1 2\nv\t0\t0\t0\nv 1 0 0\n  v 1 1 0\nf\t1 2 3\nl 1 2\np 1\n", None),
    (b"v 1 0 0\nv 2 0 0\nv 3 0 0\nf 1 2 99999999999999999999999\n", "fail " + NOT_THERE),
    (b"v 12345678901234567890123 0.000000000000000000000000012345 1e-320\nf 1 1 1\n", None),
]


def obj_hundred():
    return (b"".join(b"v %d 0 %d\n" % (i, i % 7) for i in range(100))
            + b"f " + b" ".join(b"%d" % (i + 1) for i in range(100)) + b"\n")


def make_mesh(rnd):
    cases, want = [], []
    for text, expect in OBJ_EDGES:
        cases.append(text)
        want.append(expect if expect is not None else obj_expected(text))
    cases.append(obj_hundred())
    want.append(obj_expected(cases[-1]))
    assert want[-1].startswith("ok 294 ")
    assert want[0].split()[:2] == ["ok", "6"]
    for _ in range(400):
        cases.append(obj_random(rnd))
        want.append(obj_expected(cases[-1]))
    return cases, want



# ---- json.cvh: JSON texts --------------------------------------------------------------------

from decimal import Decimal  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402


def fmt_f64(x):
    """text_add_f64's form: whole numbers below 10^15 as integers, else the
    shortest digits laid out as %g would at their precision."""
    if math.isnan(x) or math.isinf(x):
        return "null"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if abs(x) < 1e15 and x == int(x):
        return sign + str(abs(int(x)))
    t = Decimal(repr(abs(x))).normalize().as_tuple()
    digits = "".join(map(str, t.digits))
    nd = len(digits)
    e = nd - 1 + t.exponent
    if e < -4 or e >= nd:
        mant = digits[0] + ("." + digits[1:] if nd > 1 else "")
        return f"{sign}{mant}e{'-' if e < 0 else '+'}{abs(e):02d}"
    if e >= 0:
        return sign + digits[:e + 1] + ("." + digits[e + 1:] if nd > e + 1 else "")
    return sign + "0." + "0" * (-e - 1) + digits


def json_quote(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch in "\n\r\t\b\f":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t", "\b": "\\b", "\f": "\\f"}[ch])
        elif c < 32:
            out.append("\\u00%02x" % c)
        elif 0xD800 <= c <= 0xDFFF:
            out.append("\ufffd")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


class Obj(list):
    pass


def json_canon(v):
    if isinstance(v, Obj):
        return "{" + ",".join(json_quote(k) + ":" + json_canon(x) for k, x in v) + "}"
    if isinstance(v, list):
        return "[" + ",".join(json_canon(x) for x in v) + "]"
    if isinstance(v, str):
        return json_quote(v)
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return "null"
    if isinstance(v, int):
        if -(1 << 63) <= v < (1 << 63):
            return str(v)
        try:
            return fmt_f64(float(v))
        except OverflowError:
            return "null"
    return fmt_f64(v)


def json_depth(text):
    depth = deepest = 0
    in_str = esc = False
    for ch in text:
        if in_str:
            if esc:
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == '"':
                in_str = False
        elif ch == '"':
            in_str = True
        elif ch in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif ch in "]}":
            depth -= 1
    return deepest


def json_expected(data):
    """The harness's line for a text, by Python's json; "fail*" when only the
    failure itself can be predicted."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        before = data[:e.start]
        line = before.count(b"\n") + 1
        col = len(before) - (before.rfind(b"\n") + 1) + 1
        return f"fail {e.start} line {line}, column {col}: not valid UTF-8"
    if json_depth(text) > 512:
        return "fail*"

    def no_constant(name):
        raise ValueError(name)
    try:
        v = json.loads(text, object_pairs_hook=Obj, parse_constant=no_constant)
    except (ValueError, RecursionError):
        return "fail*"
    if json_depth(text) > 511:
        return "ok depth %d" % json_depth(text)
    out = json_canon(v)
    if isinstance(v, Obj):
        last = dict(v)
        out += json_quote("get") + "".join(json_canon(last[k]) for k, _ in v)
    return "ok " + out


def json_ws(rnd):
    return "".join(rnd.choice(" \t\n\r") for _ in range(rnd.choice([0, 0, 0, 1, 2])))


def json_number_text(rnd):
    form = rnd.randrange(10)
    if form == 0:
        return str(rnd.choice([0, -0, 1, -1, (1 << 63) - 1, -(1 << 63), 1 << 63, -(1 << 63) - 1, (1 << 64),
                               10 ** 19, -(10 ** 30), (1 << 53) + 1]))
    if form == 1:
        return rnd.choice(["-0", "-0.0", "0.0", "1e400", "-1e400", "1e-400", "4.9e-324", "2.4703282292062327e-324",
                           "2.4703282292062328e-324", "1.7976931348623157e308", "1.7976931348623159e308",
                           "0.1", "1E+2", "1e-2", "12.5E0", "9007199254740993", "123456789012345678901234567890",
                           "1e15", "1e16", "123456789012345", "0.00001", "0.0001", "-5e-324"])
    if form == 2:
        return str(rnd.randint(-10 ** 6, 10 ** 6))
    if form == 3:
        return "".join(rnd.choice("0123456789") for _ in range(rnd.randint(1, 30))).lstrip("0") or "0"
    x = rnd.uniform(-1, 1) * 10.0 ** rnd.randint(-30, 30)
    digits = "".join(rnd.choice("0123456789") for _ in range(rnd.randint(1, 25)))
    if form == 4:
        return repr(x)
    if form == 5:
        return "%.17g" % x
    if form == 6:
        return ("-" if rnd.random() < 0.5 else "") + str(rnd.randint(0, 999)) + "." + digits
    if form == 7:
        return str(rnd.randint(1, 9)) + "." + digits + rnd.choice("eE") + rnd.choice(["", "+", "-"]) + \
            str(rnd.randint(0, 330))
    return "%d%s" % (rnd.randint(0, 99), rnd.choice(["e5", "E-5", "e+0", "e308", "e-320"]))


def json_string_text(rnd):
    out = ['"']
    for _ in range(rnd.choice([0, 1, 3, 8, 20])):
        k = rnd.randrange(12)
        if k == 0:
            out.append(rnd.choice(['\\"', "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"]))
        elif k == 1:
            out.append("\\u%04x" % rnd.choice([0, 1, 0x1f, 0x20, 0x7f, 0x80, 0xe9, 0x7ff, 0x800, 0xfffd, 0xffff,
                                               0xd7ff, 0xe000]))
        elif k == 2:
            out.append("\\u%04X" % rnd.randint(0, 0xffff))
        elif k == 3:
            hi, lo = rnd.randint(0xD800, 0xDBFF), rnd.randint(0xDC00, 0xDFFF)
            out.append(rnd.choice(["\\u%04x\\u%04x" % (hi, lo), "\\u%04x" % hi, "\\u%04x" % lo,
                                   "\\u%04x\\u%04x" % (hi, hi), "\\u%04xx" % hi, "\\u%04x\\n" % hi]))
        elif k == 4:
            out.append(rnd.choice(["é", "日本", "😀", "\u07ff", "\uffff", "\U0010ffff", "\x7f"]))
        else:
            out.append(rnd.choice("abcxyz ABC019/'{}[]:,"))
    out.append('"')
    return "".join(out)


def json_random_value(rnd, depth):
    k = rnd.randrange(9 if depth < 5 else 6)
    if k == 0:
        return json_number_text(rnd)
    if k == 1:
        return json_string_text(rnd)
    if k == 2:
        return rnd.choice(["true", "false", "null"])
    if k in (3, 4, 5):
        return json_number_text(rnd) if k == 3 else json_string_text(rnd)
    if k in (6, 7):
        items = [json_random_value(rnd, depth + 1) for _ in range(rnd.choice([0, 1, 2, 4]))]
        return "[" + json_ws(rnd) + ("," + json_ws(rnd)).join(x + json_ws(rnd) for x in items) + "]"
    keys = ["a", "b", "", "é", "a\\u0000b"]
    items = [json_string_text(rnd) if rnd.random() < 0.5 else '"%s"' % rnd.choice(keys)
             for _ in range(rnd.choice([0, 1, 2, 4]))]
    return "{" + json_ws(rnd) + ("," + json_ws(rnd)).join(
        k + json_ws(rnd) + ":" + json_ws(rnd) + json_random_value(rnd, depth + 1) + json_ws(rnd) for k in items) + "}"


# Texts that must fail, with their place and message, and special texts.
JSON_FAILS = [
    ("[1, 2,]", 6, "a comma before the closing bracket (JSON doesn't allow one)"),
    ('{"a":1,}', 7, "a comma before the closing bracket (JSON doesn't allow one)"),
    ("01", 1, "a number can't start with 0 (unless it is 0)"),
    ("-", 1, "a number needs a digit here"),
    ("-a", 1, "a number needs a digit here"),
    ("1.", 2, "a digit must follow the decimal point"),
    ("1.e5", 2, "a digit must follow the decimal point"),
    ("1e", 2, "an exponent needs digits"),
    ("1e+", 3, "an exponent needs digits"),
    ("", 0, "a value is missing (the text ended)"),
    ("  \n ", 4, "a value is missing (the text ended)"),
    ('{"a":', 5, "a value is missing (the text ended)"),
    ("[", 1, "the array isn't closed (no ] before the end)"),
    ("[1", 2, "the array isn't closed (no ] before the end)"),
    ("[1,", 3, "the array isn't closed (no ] before the end)"),
    ("{", 1, "the object isn't closed (no } before the end)"),
    ('{"a":1', 6, "the object isn't closed (no } before the end)"),
    ("[1 2]", 3, "a ',' or ']' is needed here"),
    ('{"a":1 "b":2}', 7, "a ',' or '}' is needed here"),
    ("{1:2}", 1, "a key (a string in quotes) is needed here"),
    ('{"a" 1}', 5, "a ':' is needed after the key"),
    ('{"a"', 4, "a ':' is needed after the key"),
    ('"abc', 4, 'a string isn\'t closed (no " before the end)'),
    ('"abc\\', 5, 'a string isn\'t closed (no " before the end)'),
    ('"a\tb"', 2, "a control character in a string (write it as \\n, \\t, \\u0001, ...)"),
    ('"\\x"', 2, "an unknown escape in a string (\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u are the ones there are)"),
    ('"\\u12g4"', 5, "\\u needs four hex digits"),
    ('"\\u12', 3, "\\u needs four hex digits"),
    ('"\\ud83d\\u12"', 9, "\\u needs four hex digits"),
    ("tru", 0, "not a value (true, false, null, a number, a string, [ or {)"),
    ("nul", 0, "not a value (true, false, null, a number, a string, [ or {)"),
    ("[+1]", 1, "not a value (true, false, null, a number, a string, [ or {)"),
    ("NaN", 0, "not a value (true, false, null, a number, a string, [ or {)"),
    ("1 2", 2, "more after the end of the value"),
    ("[]]", 2, "more after the end of the value"),
    ("truex", 4, "more after the end of the value"),
    ("[" * 513 + "]" * 513, 512, "nested too deeply (more than 512 levels)"),
    ("[" * 512 + "{" + "}" + "]" * 512, 512, "nested too deeply (more than 512 levels)"),
    ('[\n  1,\n  2,\n  3 4]', 16, "a ',' or ']' is needed here"),
    ('{\n"a": [1,\n        2,]}', 21, "a comma before the closing bracket (JSON doesn't allow one)"),
]


def json_fail_line(text, at, why):
    before = text[:at]
    line = before.count(b"\n") + 1
    col = len(before) - (before.rfind(b"\n") + 1) + 1
    return f"fail {at} line {line}, column {col}: {why}"


JSON_SPECIAL = [
    (b'"\\ud83d\\ude00"', 'ok "\U0001F600"'),
    (b'"\\ud83d"', 'ok "\ufffd"'),
    (b'"\\ude00\\ud83d\\ud83d\\ude00x"', 'ok "\ufffd\ufffd\U0001F600x"'),
    (b"-0", "ok 0"),
    (b"1e400", "ok null"),
    (b"9223372036854775808", "ok 9.223372036854776e+18"),
    (b"-9223372036854775808", "ok -9223372036854775808"),
    (b"-9223372036854775809", "ok -9.223372036854776e+18"),
    (b'{"a":1,"a":2}', 'ok {"a":1,"a":2}"get"22'),
    (b'"a\\/b\\u0041\\u00e9\\u20AC"', 'ok "a/bAé€"'),
    (b"[" * 512 + b"]" * 512, "ok depth 512"),
    (b"[" * 511 + b"]" * 511, "ok " + "[" * 511 + "]" * 511),
    (b" \t\r\n[ ] \n", "ok []"),
    (b"[1e99999999999999999999, -1E+99999999999999999999, 1e-99999999999999999999, -0.0e99999999999999999999]",
     "ok [null,null,0,-0]"),
    (b"\xef\xbb\xbf{}", None),
    (b"[1, \xc0\xaf]", None),
    (b'"\xed\xa0\x80"', None),
    (b'"\xf4\x90\x80\x80"', None),
    (b'["ok", "\xe2\x82"]', None),
]


def make_json(rnd):
    cases, want = [], []
    for text, at, why in JSON_FAILS:
        cases.append(text.encode())
        want.append(json_fail_line(cases[-1], at, why))
    for data, expect in JSON_SPECIAL:
        cases.append(data)
        want.append(expect if expect is not None else json_expected(data))
    assert want[-1].endswith("not valid UTF-8")
    cases += [b"\x01kinds", b"\x01odd"]
    want += ['{"name":"Varek","hp":20,"pos":[1.5,64]}nullnullnullnullfalse-9223372036854775808 []',
             "1 -2 0 -9223372036854775808 0 -1-1-1-1-1-100[x]falsefalse0falsefalse-10"]
    for _ in range(1500):
        text = json_ws(rnd) + json_random_value(rnd, 0) + json_ws(rnd)
        data = text.encode("utf-8")
        if rnd.random() < 0.25 and data:
            # A damaged copy: Python says whether it is still JSON.
            d = bytearray(data)
            at = rnd.randrange(len(d))
            choice = rnd.randrange(3)
            if choice == 0:
                del d[at]
            elif choice == 1:
                d.insert(at, rnd.choice(b',:[]{}"\\ \x01\x80e.-0'))
            else:
                d[at] = rnd.randrange(256)
            data = bytes(d)
        cases.append(data)
        want.append(json_expected(data))
    return cases, want



# ---- regex.cvh: patterns ------------------------------------------------------------------------

import re  # noqa: E402


def rx_item(rnd, depth):
    """A random item in the syntax regex.cvh and Python's re share: its text
    and whether it can match the empty text. Repeats go only on items that
    cannot (the two engines differ on empty passes through a loop)."""
    k = rnd.randrange(14 if depth < 3 else 10)
    if k < 4:
        text, nullable = rnd.choice("abcab") if k < 3 else rnd.choice(["\\.", "\\-", "\\*", "_", " ", "1"]), False
    elif k < 8:
        text, nullable = rnd.choice(["[ab]", "[^a]", "[a-c]", "[^bc]", "\\d", "\\w", "\\s", "\\W", "\\D", "\\S",
                                     "[\\d_]", ".", "[-a]", "[a-]", "[]a]", "[^]a]", "[\\W1]", "\\x61",
                                     "\\u{62}"]), False
    elif k < 10:
        text, nullable = rnd.choice(["^", "$", "\\b", "\\B"]), True
    else:
        body, nullable = rx_alt(rnd, depth + 1)
        text = ("(" if rnd.random() < 0.7 else "(?:") + body + ")"
    if not nullable and rnd.random() < 0.45:
        op = rnd.choice(["*", "+", "?", "{%d}" % rnd.randint(0, 3), "{%d,}" % rnd.randint(0, 2),
                         "{%d,%d}" % (lambda a: (a, a + rnd.randint(0, 2)))(rnd.randint(0, 2))])
        if rnd.random() < 0.3:
            op += "?"
        nullable = op[0] in "*?" or op.startswith("{0")
        text += op
    return text, nullable


def rx_alt(rnd, depth):
    seqs = []
    nullable = False
    for _ in range(rnd.choice([1, 1, 1, 2, 3])):
        items = [rx_item(rnd, depth) for _ in range(rnd.randint(0 if depth else 1, 4))]
        seqs.append("".join(t for t, _ in items))
        nullable = nullable or all(n for _, n in items)
    return "|".join(seqs), nullable


def rx_python(pattern, subject):
    """The harness's line by Python's re (bytes patterns: ASCII classes)."""
    p = re.compile(pattern.encode())
    m = p.search(subject)
    if m is None:
        out = "none"
    else:
        out = "find " + " ".join("%d,%d" % m.span(k) if m.span(k) != (-1, -1) else "-"
                                 for k in range(p.groups + 1))
    return out + " full " + ("true" if p.fullmatch(subject) else "false")


def rx_case(pattern, subject, *command):
    return b"\0".join([pattern.encode() if isinstance(pattern, str) else pattern,
                       subject.encode() if isinstance(subject, str) else subject]
                      + [c.encode() if isinstance(c, str) else c for c in command])


TOO_BIG = "the pattern is too big (its repeats make more than 100000 steps)"
UNKNOWN = ("an unknown escape (\\d \\w \\s \\b \\n \\t \\r \\xHH \\u{H} are the ones there are; "
           "\\ before a symbol means the symbol)")

# Cases where the answer is written out: the module's own behaviour, the
# messages, and what Python does differently.
RX_TABLE = [
    (rx_case("(\\w+)-(\\d+)", "item abc-42 here"), "find 5,11 5,8 9,11 full false"),
    (rx_case("a{2,3}", "aaaa"), "find 0,3 full false"),
    (rx_case("a{2,3}?", "aaaa"), "find 0,2 full false"),
    (rx_case("a{x", "a{x"), "find 0,3 full true"),
    (rx_case("a{", "a{"), "find 0,2 full true"),
    (rx_case("(?i)[^a]", "A"), "none full false"),
    (rx_case("(?i)[^a]", "b"), "find 0,1 full true"),
    (rx_case("(?i)AbC", "xaBc"), "find 1,4 full false"),
    (rx_case("(?m)^b", "a\nb"), "find 2,3 full false"),
    (rx_case("^b", "a\nb"), "none full false"),
    (rx_case("^", "ab", "from 1"), "none"),
    (rx_case("(?m)^", "a\nb", "from 1"), "find 2,2"),
    (rx_case("a$", "a\n"), "none full false"),
    (rx_case("(?m)a$", "a\nb"), "find 0,1 full false"),
    (rx_case(".", "\n"), "none full false"),
    (rx_case("(?s).", "\n"), "find 0,1 full true"),
    (rx_case("(?ims)A.$", "x\na\n\n"), "find 2,4 full false"),
    (rx_case("(?i)(?m)^A", "b\na"), "find 2,3 full false"),
    (rx_case("a*", "aa", "from 99"), "find 2,2"),
    (rx_case("a|ab", "ab"), "find 0,1 full true"),
    (rx_case("(a|ab)(c|bcd)(d*)", "abcd"), "find 0,4 0,1 1,4 4,4 full true"),
    (rx_case("(a*)*", "a" * 100000), "find 0,100000 0,100000 full true"),
    (rx_case("(a|a)*b", "a" * 100000), "none full false"),
    (rx_case("(a*)*", "b"), "find 0,0 - full false"),
    (rx_case("x*", "abc", "replace", "-"), "replace -a-b-c-"),
    (rx_case("(\\w)(\\d)", "a1 b2", "replace", "[$2$1$$$x$]"), "replace [1a$$x$] [2b$$x$]"),
    (rx_case("(\\w)", "ab", "replace", "$9$0$"), "replace a$b$"),
    (rx_case("", "\xe9\xff", "replace", "|"), "replace |\xe9|\xff|"),
    (rx_case("a", "bab", "replace", ""), "replace bb"),
    (rx_case(",", "a,,b", "split"), "split [a] [] [b]"),
    (rx_case("x*", "abc", "split"), "split [abc]"),
    (rx_case(",", "", "split"), "split []"),
    (rx_case("b*", "abbcb", "split"), "split [a] [c] []"),
    (rx_case(".", "\xe9", ""), "find 0,2 full true"),
    (rx_case(b".", b"\xff\xfe"), "find 0,1 full false"),
    (rx_case("\\u{FFFD}", b"a\xff"), "find 1,2 full false"),
    (rx_case("\\u{e9}+", "caf\xe9\xe9"), "find 3,7 full false"),
    (rx_case("[\xe0-\xfc]", "x\xe9"), "find 1,3 full false"),
    (rx_case("[^a]", "\U0001F600"), "find 0,4 full true"),
    (rx_case("\\x41\\t\\n\\r\\f\\v", "A\t\n\r\x0c\x0b"), "find 0,6 full true"),
    (rx_case("[\\0-\\x08]", "a\x05"), "find 1,2 full false"),
    (rx_case("\\b\\w+\\b", b"\xe9ab c"), "find 1,3 full false"),
    (rx_case("\\b\\w+\\b", "\xe9ab c"), "find 2,4 full false"),
    (rx_case("\\B", ""), "find 0,0 full true"),
    (rx_case("\\B", "ab"), "find 1,1 full false"),
    (rx_case("[\\D]", "1a"), "find 1,2 full false"),
    (rx_case("\\S+", " \u00a0x "), "find 1,4 full false"),
    (rx_case("\\", ""), "error 0 a \\ at the end of the pattern"),
    (rx_case("a\\x4", ""), "error 1 \\x needs two hex digits"),
    (rx_case("\\u41", ""), "error 0 \\u needs braces: \\u{1F600}"),
    (rx_case("\\u{}", ""), "error 0 \\u{...} needs 1 to 6 hex digits"),
    (rx_case("\\u{1234567}", ""), "error 0 \\u{...} needs 1 to 6 hex digits"),
    (rx_case("\\u{110000}", ""), "error 0 \\u{...} needs 1 to 6 hex digits (up to 10FFFF)"),
    (rx_case("\\q", ""), "error 0 " + UNKNOWN),
    (rx_case("(a)\\1", ""), "error 3 " + UNKNOWN),
    (rx_case("[ab", ""), "error 0 a [ isn't closed (no ])"),
    (rx_case("[a\\b]", ""), "error 2 \\b means nothing inside [ ]"),
    (rx_case("[a-\\d]", ""), "error 3 a range can't end in a class like \\d"),
    (rx_case("[z-a]", ""), "error 1 a range backwards (z-a: write a-z)"),
    (rx_case("(" * 251 + ")" * 251, ""), "error 250 groups nested too deeply"),
    (rx_case("(" * 250 + ")" * 250, ""), "find 0,0 " + " ".join(["0,0"] * 250) + " full true"),
    (rx_case("a" + "*" * 999, "aa"), "find 0,2 full true"),
    (rx_case("a" + "*" * 1000, ""), "error 1000 groups nested too deeply"),
    (rx_case("(?:a" + "?" * 80000 + ")", ""), "error 2002 groups nested too deeply"),
    (rx_case("a(?i)b", ""), "error 1 (? is only (?: here ((?i) (?m) (?s) go at the very start)"),
    (rx_case("(a", ""), "error 2 a ( isn't closed (no ))"),
    (rx_case("*a", ""), "error 0 nothing before this to repeat"),
    (rx_case("a|+", ""), "error 2 nothing before this to repeat"),
    (rx_case("(?)", ""), "error 0 only (?i) (?m) (?s) can go here"),
    (rx_case("(?x)", ""), "error 0 only (?i) (?m) (?s) can go here"),
    (rx_case("(?i)(?q", ""), "error 4 only (?i) (?m) (?s) can go here"),
    (rx_case("{3}", ""), "error 0 nothing before this to repeat"),
    (rx_case("a)", ""), "error 1 a ) without its ("),
    (rx_case("a{2", ""), "error 1 a {n,m} isn't closed (no })"),
    (rx_case("a{1,2x}", ""), "error 1 a {n,m} isn't closed (no })"),
    (rx_case("a{1001}", ""), "error 1 a repeat count above 1000"),
    (rx_case("a{1,99999999999}", ""), "error 1 a repeat count above 1000"),
    (rx_case("a{3,2}", ""), "error 1 {n,m} with m below n"),
    (rx_case("a{1000}{1000}", ""), "error 0 " + TOO_BIG),
    (rx_case("(a{1000}){100}", ""), "error 0 " + TOO_BIG),
    (rx_case("a{1000}{99}", "a" * 2), "none full false"),
    (rx_case("(?:a{1000}){2}", "a" * 2000), "find 0,2000 full true"),
    (rx_case("a{0}b{0,0}", "x"), "find 0,0 full false"),
    (rx_case("(a){0}", "a"), "find 0,0 - full false"),
    (rx_case("(?:a|b(c))+", "abcab"), "find 0,4 2,3 full false"),
]


def make_regex(rnd):
    cases, want = [], []
    for case, expect in RX_TABLE:
        cases.append(case)
        want.append(expect)
    tried = 0
    while tried < 3000:
        pattern, _ = rx_alt(rnd, 0)
        flags = rnd.choice(["", "", "", "(?i)", "(?m)", "(?s)", "(?im)", "(?i)(?s)"])
        pattern = flags + pattern
        subject = "".join(rnd.choice("aabbc_1 -A\n") for _ in range(rnd.choice([0, 3, 6, 12, 30])))
        if "\\B" in pattern and not subject:
            continue  # Python's \B never matches the empty text
        if "$" in pattern and "m" not in flags and subject.endswith("\n"):
            subject += "a"
        try:
            line = rx_python(pattern, subject.encode())
        except re.error:
            continue
        tried += 1
        cases.append(rx_case(pattern, subject))
        want.append(line)
        if rnd.random() < 0.1:
            cases.append(rx_case(pattern, subject, "from %d" % rnd.randint(0, len(subject) + 1)))
            m = re.compile(pattern.encode()).search(subject.encode(), int(cases[-1].split(b"from ")[1]))
            want.append("none" if m is None and not (pattern.startswith("^")) else None)
            if m is not None:
                want[-1] = "find " + " ".join("%d,%d" % m.span(k) if m.span(k) != (-1, -1) else "-"
                                              for k in range(m.re.groups + 1))
            else:
                want[-1] = "none"
    return cases, want


MAKERS = {"mesh": make_mesh, "json": make_json, "regex": make_regex}

# Cases run on their own because they stop the program: the case, what it
# prints first, and the first line of its run-time error (status 1).
HALTS = {
    "json": [
        (b"\x01deep 511", "opened 511", None),
        (b"\x01deep 512", "", "runtime error: json_begin_array: nested more than 510 levels"),
        (b"\x01close", "", "runtime error: json_end_array: nothing is open"),
    ],
}
