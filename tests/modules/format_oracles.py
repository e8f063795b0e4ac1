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


MAKERS = {"mesh": make_mesh}
