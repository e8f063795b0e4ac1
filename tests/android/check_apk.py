#!/usr/bin/env python3
"""The Android package writer's pieces, driven by android_pieces and checked
against other implementations: SHA-256 against hashlib; the big numbers
against Python integers; primes with `openssl prime`; the made key with
`openssl rsa -check`, its certificate with `openssl x509` and its signature
with `openssl dgst -verify`; keys and certificates that openssl made, and
damaged ones, through the loader; DER against fixed encodings; the zip
container with Python's zipfile and `unzip -t`; the asset list against the
entries; the built-in icon decoded and compared pixel by pixel with the same
formula in Python; and the v2 signing block parsed, its digest recomputed and
its signature verified with openssl.

One full-size key is made per run (slow under qemu-i386); the other key tests
use keys openssl makes. Exits with 77 (skipped) when openssl or unzip is
missing.

With --other-pieces, only this: both hosts' android_pieces make a prime and a
key pair from one random stream, the built-in icon and a signed package with
assets, and every file must be byte for byte the same; exits with 77 when the
other host's build is missing."""
import argparse
import datetime
import hashlib
import os
import random
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


class Pieces:
    def __init__(self, path, emulator):
        self.cmd = (shlex.split(emulator) if emulator else []) + [os.path.abspath(path)]

    def run(self, *args, ok=True):
        proc = subprocess.run(self.cmd + [str(a) for a in args], capture_output=True, text=True, timeout=600)
        if ok and proc.returncode != 0:
            failures.append(f"android_pieces {' '.join(map(str, args))}: status {proc.returncode}: "
                            f"{proc.stdout.strip()} {proc.stderr.strip()}")
        return proc


def openssl(*args, data=None):
    return subprocess.run(["openssl", *map(str, args)], capture_output=True, input=data, timeout=300)


# ---- DER reading (just enough for keys, certificates and the checks) ----

def der_items(data):
    """The (tag, content, whole element) of each element in data."""
    items, pos = [], 0
    while pos < len(data):
        tag, length = data[pos], data[pos + 1]
        head = 2
        if length & 0x80:
            k = length & 0x7f
            length = int.from_bytes(data[pos + 2:pos + 2 + k], "big")
            head += k
        items.append((tag, data[pos + head:pos + head + length], data[pos:pos + head + length]))
        pos += head + length
    return items


def der_int(value):
    body = value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big")
    return der(0x02, body)


def der(tag, body):
    n = len(body)
    if n < 128:
        return bytes([tag, n]) + body
    k = (n.bit_length() + 7) // 8
    return bytes([tag, 0x80 + k]) + n.to_bytes(k, "big") + body


RSA_OID = bytes.fromhex("2a864886f70d010101")


def pkcs8_key(numbers):
    rsa = der(0x30, der_int(0) + b"".join(der_int(x) for x in numbers))
    alg = der(0x30, der(0x06, RSA_OID) + der(0x05, b""))
    return der(0x30, der_int(0) + alg + der(0x04, rsa))


def key_numbers(key):
    """n, e, d, p, q, dP, dQ, qInv of an RSA key in PKCS#8 or PKCS#1 form."""
    (_, body, _), = der_items(key)
    items = der_items(body)
    if items[1][0] == 0x30:
        (_, rsa, _), = der_items(items[2][1])
        items = der_items(rsa)
    return [int.from_bytes(c, "big") for _, c, _ in items[1:9]]


def cert_parts(cert):
    """(TBS element, TBS items, signature bytes) of an X.509 certificate."""
    (_, body, _), = der_items(cert)
    (_, tbs_body, tbs), _, (_, bits, _) = der_items(body)
    return tbs, der_items(tbs_body), bits[1:]


def verify(pub_pem, data, signature, work):
    with open(os.path.join(work, "v.data"), "wb") as f:
        f.write(data)
    with open(os.path.join(work, "v.sig"), "wb") as f:
        f.write(signature)
    proc = openssl("dgst", "-sha256", "-verify", pub_pem, "-signature", os.path.join(work, "v.sig"),
                   os.path.join(work, "v.data"))
    return proc.returncode == 0 and b"Verified OK" in proc.stdout


# ---- the checks ----

def check_sha256(pieces, work, rng):
    small = os.path.join(work, "small.bin")
    data = bytes(rng.getrandbits(8) for _ in range(200))
    with open(small, "wb") as f:
        f.write(data)
    lines = pieces.run("sha256", small).stdout.split()
    expect = [hashlib.sha256(data[:n]).hexdigest() for n in range(201)]
    got = lines[:201]
    bad = [n for n in range(201) if n >= len(got) or got[n] != expect[n]]
    check(not bad, f"sha256: wrong digests for lengths {bad[:10]}")
    big = os.path.join(work, "big.bin")
    data = rng.randbytes(3 * 1024 * 1024 + 77)
    with open(big, "wb") as f:
        f.write(data)
    out = pieces.run("sha256", big).stdout.split()
    check(out[-2:] == ["whole", hashlib.sha256(data).hexdigest()], "sha256: wrong digest of 3 MB fed in pieces")


def check_bignum(pieces, work, rng):
    def rand(limbs, odd=False, top=False):
        x = rng.getrandbits(32 * limbs) | (1 << (32 * limbs - 1))
        if top:
            x |= 1 << (32 * limbs - 1)
        return x | 1 if odd else x

    cases = []   # (op, a, b, m, expected)
    specials = [0, 1, 0xffffffff, 1 << 32, (1 << 64) - 1]
    for limbs in range(1, 67):
        a, b = rand(limbs), rand(rng.randint(1, limbs))
        a, b = max(a, b), min(a, b)
        cases.append(("add", a, b, 0, a + b))
        cases.append(("add", (1 << (32 * limbs)) - 1, 1, 0, 1 << (32 * limbs)))
        cases.append(("sub", a, b, 0, a - b))
        cases.append(("sub", 1 << (32 * limbs), 1, 0, (1 << (32 * limbs)) - 1))
        c = rand(rng.randint(1, 66))
        cases.append(("mul", a, c, 0, a * c))
        big = rand(rng.randint(limbs, 132))
        m = rand(limbs)
        cases.append(("mod", big, m, 0, big % m))
    for s in specials:
        for t in specials:
            cases.append(("mul", s, t, 0, s * t))
            if t:
                cases.append(("mod", s, t, 0, s % t))
    # the widest numbers: a product of two 66-limb numbers, and a modulus that
    # fills all 132 limbs
    a, b = (1 << 2112) - 1, (1 << 2112) - 3
    cases.append(("mul", a, b, 0, a * b))
    a, m = rand(132), rand(132, top=True)
    cases.append(("mod", a, m, 0, a % m))
    cases.append(("mod", m - 1, m, 0, m - 1))
    for limbs in (1, 2, 3, 5, 16, 32, 33, 64, 65):
        m = rand(limbs, odd=True)
        a, b = rng.randrange(m), rng.randrange(m)
        r_inv = pow(1 << (32 * limbs), -1, m)
        cases.append(("mont", a, b, m, a * b * r_inv % m))
        cases.append(("mont", m - 1, m - 1, m, (m - 1) * (m - 1) * r_inv % m))
        # the widest sums: a modulus of all ones; and a product that is 0 mod
        # m, where the last step must subtract m from exactly m
        ones = (1 << (32 * limbs)) - 1
        cases.append(("mont", ones - 1, ones - 2, ones, (ones - 1) * (ones - 2) % ones))   # R = 1 mod ones
        if limbs > 1:
            f = rand(limbs - 1, odd=True)
            g = rand(1, odd=True)
            cases.append(("mont", f, g, f * g, 0))
    for limbs in (1, 2, 3, 7, 32, 64):
        m = rand(limbs, odd=True)
        base, exp = rng.randrange(1 << (32 * limbs + 40)), rng.getrandbits(32 * limbs)
        cases.append(("exp", base, exp, m, pow(base, exp, m)))
        cases.append(("exp", base, 0, m, 1))
        cases.append(("exp", 0, exp, m, 0))
        cases.append(("exp", m - 1, 2, m, (m - 1) * (m - 1) % m))
    path = os.path.join(work, "bn.txt")
    with open(path, "w") as f:
        for op, a, b, m, _ in cases:
            f.write(f"{op} {a:x} {b:x} {m:x}\n")
    out = pieces.run("bn", path).stdout.split()
    bad = [(op, a.bit_length(), b.bit_length()) for i, (op, a, b, m, want) in enumerate(cases)
           if i >= len(out) or int(out[i], 16) != want]
    check(not bad, f"bignum: {len(bad)} of {len(cases)} wrong, first {bad[:5]}")


def probable_prime(n, rng):
    if n < 2 or n % 2 == 0:
        return n == 2
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for _ in range(32):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def check_prime(pieces, rng):
    primes = []
    for seed in ("prime-a", "prime-b"):
        out = pieces.run("prime", seed).stdout.strip()
        p = int(out or "0", 16)
        primes.append(p)
        check(p.bit_length() == 1024 and p >> 1022 == 3, f"prime {seed}: not 1024 bits with the top two set")
        check(p % 65537 != 1, f"prime {seed}: 1 mod 65537")
        proc = openssl("prime", "-hex", out)
        check(b"is prime" in proc.stdout and b"not prime" not in proc.stdout,
              f"prime {seed}: openssl prime says {proc.stdout.strip()}")
    check(pieces.run("prime", "prime-a").stdout.strip() == f"{primes[0]:x}", "prime: not the same from one stream")
    # a start whose top two bits and low bit are clear, and which becomes a
    # prime that is 1 mod 65537 once they are set: the generator must skip it
    # and go on to the next prime that is not
    while True:
        s = rng.getrandbits(1024) | (3 << 1022) | (1 << 1000)
        s -= (s - 1) % (2 * 65537)
        if probable_prime(s, rng):
            break
    start = s & ~((3 << 1022) | 1)
    want = s + 2
    while want % 65537 == 1 or not probable_prime(want, rng):
        want += 2
    got = pieces.run("prime", "prime-c", f"{start:x}").stdout.strip()
    check(got == f"{want:x}", f"prime from a start that is a prime 1 mod 65537: {got[:20]} instead of {want:x}"[:120])


def check_keygen(pieces, work):
    key, cert = os.path.join(work, "debug-key.pk8"), os.path.join(work, "debug-cert.x509.der")
    now = 1765000000   # 2025-12-06
    old = os.umask(0o022)
    try:
        if not check(pieces.run("keygen", "key-seed", now, key, cert).returncode == 0, "keygen failed"):
            return None
    finally:
        os.umask(old)
    for path in (key, cert):
        check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, f"keygen: {os.path.basename(path)} is not mode 0600")
    check(sorted(os.listdir(work)) == ["debug-cert.x509.der", "debug-key.pk8"],
          f"keygen: the folder holds {sorted(os.listdir(work))}")
    proc = openssl("rsa", "-check", "-noout", "-inform", "DER", "-in", key)
    check(proc.returncode == 0 and b"RSA key ok" in proc.stdout, f"openssl rsa -check: {proc.stdout} {proc.stderr}")
    with open(key, "rb") as f:
        n, e, d, p, q, dp, dq, qinv = key_numbers(f.read())
    check(p > q and n == p * q and n.bit_length() == 2048 and e == 65537, "keygen: p > q, n = pq of 2048 bits, e")
    check(d * e % ((p - 1) * (q - 1)) == 1 and dp == d % (p - 1) and dq == d % (q - 1) and qinv * q % p == 1,
          "keygen: d, dP, dQ, qInv")
    proc = openssl("x509", "-inform", "DER", "-in", cert, "-noout", "-text")
    text = proc.stdout.decode()
    check(proc.returncode == 0 and "Issuer: O = Corvane, CN = Corvane Debug" in text and
          "Subject: O = Corvane, CN = Corvane Debug" in text and "Version: 3 (0x2)" in text and
          "Not Before: Dec  5 05:46:40 2025 GMT" in text and "Not After : Nov 29 05:46:40 2055 GMT" in text,
          f"openssl x509 -text: {text[:600]}")
    with open(cert, "rb") as f:
        cert_bytes = f.read()
    tbs, items, signature = cert_parts(cert_bytes)
    validity = der_items(items[4][1])
    check([t for t, _, _ in validity] == [0x17, 0x18], "keygen: validity is not a UTCTime then a GeneralizedTime")
    serial = items[1][1]
    check(len(serial) == 8 and serial[0] >> 6 == 1, "keygen: the serial number is not 8 bytes with 01 on top")
    pub = os.path.join(work, "pub.pem")
    openssl("x509", "-inform", "DER", "-in", cert, "-noout", "-pubkey", "-out", pub)
    check(verify(pub, tbs, signature, work), "keygen: the certificate's signature does not verify")
    proc = pieces.run("load", key, cert)
    check(proc.stdout.strip() == "ok 256", f"load of the made pair: {proc.stdout.strip()}")
    return key, cert, pub


def check_key_files(pieces, work):
    """The pair is written to new 0600 files and renamed into place: a write
    that fails leaves no key behind."""
    src_key, src_cert = os.path.join(work, "src.key"), os.path.join(work, "src.cert")
    with open(src_key, "wb") as f:
        f.write(b"private key bytes")
    with open(src_cert, "wb") as f:
        f.write(b"certificate bytes")
    folder = os.path.join(work, "pair")
    os.mkdir(folder)
    key, cert = os.path.join(folder, "k.pk8"), os.path.join(folder, "c.der")
    old = os.umask(0)
    try:
        # the mode is 0600 whatever the umask
        for mask in (0, 0o277, 0o777):
            os.umask(mask)
            pieces.run("writepair", src_key, src_cert, key, cert)
            for path in (key, cert):
                check(os.path.exists(path) and stat.S_IMODE(os.stat(path).st_mode) == 0o600,
                      f"writepair under umask {mask:o}: {os.path.basename(path)} missing or not mode 0600")
            os.remove(key)
            os.remove(cert)
        os.umask(0)
        # the certificate cannot be written: nothing may be left in place of the key
        missing = os.path.join(work, "no-such-folder", "c.der")
        proc = pieces.run("writepair", src_key, src_cert, key, missing, ok=False)
        check(proc.returncode == 1 and proc.stdout.strip() == f"could not write '{key}' / '{missing}'",
              f"writepair into a missing folder: {proc.stdout.strip()}")
        check(os.listdir(folder) == [], f"writepair that failed left {os.listdir(folder)}")
    finally:
        os.umask(old)


def check_keypaths(pieces, work):
    """The default key paths under the home folder; a home folder whose
    paths would not fit is refused, not cut short."""
    old = os.umask(0o022)
    try:
        proc = pieces.run("keypaths", work)
    finally:
        os.umask(old)
    folder = os.path.join(work, ".corvc", "android")
    check(proc.stdout.splitlines() == [folder + "/debug-key.pk8", folder + "/debug-cert.x509.der"],
          f"keypaths: {proc.stdout!r}")
    for f in (os.path.join(work, ".corvc"), folder):
        check(os.path.isdir(f) and stat.S_IMODE(os.stat(f).st_mode) == 0o700, f"keypaths: {f} not made with mode 0700")
    too_long = "the home folder's path is too long to keep a signing key in (give --key and --cert)"
    cases = [("", "no home folder to keep a signing key in (give --key and --cert)"),
             # "<home>/.corvc/android" must fit 1,024 bytes with its NUL
             ("/h" + "o" * 1007, too_long), ("/h" + "o" * 1020, too_long), ("/h" + "o" * 1200, too_long)]
    for home, message in cases:
        proc = pieces.run("keypaths", home, ok=False)
        check(proc.returncode == 1 and proc.stdout.strip() == message,
              f"keypaths with a home of {len(home)} bytes: {proc.stdout.strip()[:200]!r}")
    home = "/h" + "o" * 1006   # the longest that fits
    proc = pieces.run("keypaths", home, ok=False)
    check(proc.stdout.splitlines()[1:] == [home + "/.corvc/android/debug-cert.x509.der"],
          f"keypaths with a home of {len(home)} bytes: {proc.stdout.strip()[:100]!r}")


def check_loader(pieces, work, made):
    """Keys and certificates made by openssl, and damaged ones."""
    def path(name):
        return os.path.join(work, name)

    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path("o.pem"))
    openssl("pkcs8", "-topk8", "-nocrypt", "-in", path("o.pem"), "-outform", "DER", "-out", path("o.pk8"))
    openssl("rsa", "-in", path("o.pem"), "-outform", "DER", "-traditional", "-out", path("o.pk1"))
    with open(path("o.pk1"), "rb") as f:
        check(der_items(der_items(f.read())[0][1])[1][0] == 0x02, "openssl did not write a PKCS#1 key")
    with open(path("o.pk8"), "rb") as f:
        check(der_items(der_items(f.read())[0][1])[1][0] == 0x30, "openssl did not write a PKCS#8 key")
    openssl("req", "-new", "-x509", "-key", path("o.pk8"), "-keyform", "DER", "-subj", "/CN=other", "-days", "30",
            "-outform", "DER", "-out", path("o.der"))
    openssl("x509", "-inform", "DER", "-in", path("o.der"), "-noout", "-pubkey", "-out", path("o.pub"))
    data = path("data.bin")
    with open(data, "wb") as f:
        f.write(b"what gets signed\n" * 1000)
    with open(data, "rb") as f:
        data_bytes = f.read()
    sigs = []
    for form in ("o.pk8", "o.pk1"):
        proc = pieces.run("sign", path(form), path("o.der"), data, path(form + ".sig"))
        if proc.returncode == 0:
            with open(path(form + ".sig"), "rb") as f:
                sigs.append(f.read())
            check(verify(path("o.pub"), data_bytes, sigs[-1], work), f"signature with {form} does not verify")
    check(len(sigs) == 2 and sigs[0] == sigs[1], "PKCS#8 and PKCS#1 forms do not give the same signature")
    pieces.run("sign", path("o.pk8"), path("o.der"), data, path("again.sig"))
    with open(path("again.sig"), "rb") as f:
        check(sigs and f.read() == sigs[0], "the same data signed twice gives two signatures")

    with open(path("o.pk8"), "rb") as f:
        numbers = key_numbers(f.read())
    n, e, d, p, q, dp, dq, qinv = numbers
    with open(path("o.pub"), "rb") as f:
        pub_pem = f.read()
    spki_der = openssl("pkey", "-pubin", "-in", path("o.pub"), "-outform", "DER").stdout

    def refused(key_bytes, cert_file, message, what):
        kp = path("case.pk8")
        with open(kp, "wb") as f:
            f.write(key_bytes)
        proc = pieces.run("load", kp, cert_file, ok=False)
        check(proc.returncode == 1 and proc.stdout.strip() == message.format(key=kp, cert=cert_file),
              f"{what}: {proc.stdout.strip()!r}")

    not_rsa = "'{key}' is not an unencrypted RSA key in DER form (PKCS#8 or PKCS#1)"
    ec = openssl("pkcs8", "-topk8", "-nocrypt", "-outform", "DER", data=openssl(
        "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256").stdout).stdout
    check(ec[:1] == b"\x30" and bytes.fromhex("2a8648ce3d0201") in ec, "openssl did not write an EC PKCS#8 key")
    refused(ec, path("o.der"), not_rsa, "an EC key")
    refused(pub_pem, path("o.der"), not_rsa, "a PEM file")
    refused(pkcs8_key(numbers)[:-10], path("o.der"), not_rsa, "a cut key")
    refused(pkcs8_key(numbers[:7]), path("o.der"), not_rsa, "a key without qInv")
    refused(pkcs8_key([n, e, d, p, q, dp, dq, 1 << (8 * 521)]), path("o.der"), not_rsa, "an integer of 522 bytes")
    short = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1000", "-outform", "DER").stdout
    refused(short, path("o.der"), "the key in '{key}' is too short (RSA 1024 bits at least)", "a 1000-bit key")
    # keys longer than the reader takes say so, with the longest it takes;
    # the numbers need not be a real key for this
    too_long = "the key in '{key}' is too long (RSA 4096 bits at most)"
    for bits in (4104, 4160, 8192):
        big_n = (1 << (bits - 1)) | random.Random(bits).getrandbits(bits - 1) | 1
        refused(pkcs8_key([big_n, e, big_n - 5, p, q, dp, dq, qinv]), path("o.der"), too_long, f"a {bits}-bit key")
    # the longest taken
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096", "-out", path("big.pem"))
    openssl("pkcs8", "-topk8", "-nocrypt", "-in", path("big.pem"), "-outform", "DER", "-out", path("big.pk8"))
    openssl("req", "-new", "-x509", "-key", path("big.pem"), "-subj", "/CN=big", "-days", "30", "-outform", "DER",
            "-out", path("big.der"))
    proc = pieces.run("load", path("big.pk8"), path("big.der"))
    check(proc.stdout.strip() == "ok 512", f"a 4096-bit key: {proc.stdout.strip()!r}")
    unequal = ("the key in '{key}' has primes of unequal length -- not supported: each prime must be about half as "
               "long as the modulus")
    refused(pkcs8_key([n, e, d, n, q, dp, dq, qinv]), path("o.der"), unequal, "a key whose p is as long as n")
    # a valid key whose primes are of 1,536 and 512 bits
    prng = random.Random(1536)

    def prime(bits):
        while True:
            c = prng.getrandbits(bits) | (3 << (bits - 2)) | 1
            if c % 65537 != 1 and probable_prime(c, prng):
                return c
    up, uq = prime(1536), prime(512)
    ud = pow(65537, -1, (up - 1) * (uq - 1))
    refused(pkcs8_key([up * uq, 65537, ud, up, uq, ud % (up - 1), ud % (uq - 1), pow(uq, -1, up)]), path("o.der"),
            unequal, "a valid key with primes of 1,536 and 512 bits")
    refused(pkcs8_key([n, e, d, p, q, dp, dq, qinv + (n << 64)]), path("o.der"),
            "the key in '{key}' is not a usable RSA key (its qInv is longer than its prime p)", "a qInv longer than p")

    # certificates that are not for the key
    mismatch = "certificate '{cert}' is not for key '{key}' (or is not X.509 DER)"
    if made:
        refused(pkcs8_key(numbers), made[1], mismatch, "another key's certificate")
    spki_only = path("spki.der")
    with open(spki_only, "wb") as f:
        f.write(spki_der)
    refused(pkcs8_key(numbers), spki_only, mismatch, "the key's SubjectPublicKeyInfo alone")
    if made:
        # a valid certificate of the made key that carries this key's
        # SubjectPublicKeyInfo inside an extension
        with open(made[0], "rb") as f:
            made_key = f.read()
        with open(path("m.pk8"), "wb") as f:
            f.write(made_key)
        proc = openssl("req", "-new", "-x509", "-key", path("m.pk8"), "-keyform", "DER", "-subj", "/CN=carrier",
                       "-days", "30", "-addext", "1.2.3.4=DER:" + spki_der.hex(), "-outform", "DER", "-out",
                       path("carrier.der"))
        if check(proc.returncode == 0, f"openssl req with an extension: {proc.stderr}"):
            with open(path("carrier.der"), "rb") as f:
                check(spki_der in f.read(), "the carrier certificate does not hold the other key")
            refused(pkcs8_key(numbers), path("carrier.der"), mismatch, "a certificate carrying the key in an extension")
            proc = pieces.run("load", path("m.pk8"), path("carrier.der"))
            check(proc.stdout.strip() == "ok 256", f"the carrier certificate with its own key: {proc.stdout.strip()}")
    with open(path("o.der"), "rb") as f:
        cert_bytes = f.read()
    with open(path("trail.der"), "wb") as f:
        f.write(cert_bytes + b"\0")
    refused(pkcs8_key(numbers), path("trail.der"), mismatch, "a certificate with a byte after it")
    refused(pkcs8_key(numbers), path("missing.der"), "cannot read certificate '{cert}'", "a missing certificate")

    # a damaged qInv signs nothing
    kp = path("damaged.pk8")
    with open(kp, "wb") as f:
        f.write(pkcs8_key([n, e, d, p, q, dp, dq, qinv + 1]))
    proc = pieces.run("sign", kp, path("o.der"), data, path("damaged.sig"), ok=False)
    check(proc.returncode == 1 and proc.stdout.strip() == "signing failed (a bad key?)",
          f"a damaged qInv: {proc.stdout.strip()!r}")
    return path("o.pk8"), path("o.der"), path("o.pub")


def check_der(pieces):
    got = dict(line.split(" ", 1) for line in pieces.run("der").stdout.splitlines())
    want = {
        "int_0": "020100", "int_7f": "02017f", "int_80": "02020080", "int_ff00": "020300ff00",
        "int_big": "0209008000000000000001",
        "len_0": "0400", "len_127": "047f414141414141", "len_128": "0481804141414141", "len_200": "0481c84141414141",
        "len_255": "0481ff4141414141", "len_256": "0482010041414141", "len_300": "0482012c41414141",
        "len_65536": "0483010000414141",
        "refuse_0480": "refused", "refuse_048500000000010041": "refused", "refuse_0403aabb": "refused",
        "refuse_04": "refused", "refuse_04820100": "refused",
        # 2017-07-14 02:40:00, the last second of 2049, the first of 2050
        "time_1500000000": "170d3137303731343032343030305a",
        "time_2524607999": "170d3439313233313233353935395a",
        "time_2524608000": "180f32303530303130313030303030305a",
    }
    for n in (0, 127, 128, 200, 255, 256, 300, 65536):
        want[f"read_{n}"] = "ok"
    # past 2038 (where a 32-bit time_t ends), leap days, and 2100, which is
    # no leap year
    for t in (0, 951782400, 1500000000, 2147483648, 2524607999, 2524608000, 2711563199, 4102444800, 4107542400):
        d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
        text = d.strftime("%Y%m%d%H%M%SZ")
        want[f"time_{t}"] = (der(0x17, text[2:].encode()) if d.year < 2050 else der(0x18, text.encode())).hex()
    for name, value in want.items():
        check(got.get(name) == value, f"der {name}: {got.get(name)} instead of {value}")


def local_entries(data):
    """(name, extra, data offset, size) of each local header in order."""
    out, pos = [], 0
    while data[pos:pos + 4] == b"PK\3\4":
        (_, _, flags, method, _, _, crc, csize, size, nlen, elen) = struct.unpack_from("<IHHHHHIIIHH", data, pos)
        name = data[pos + 30:pos + 30 + nlen].decode()
        extra = data[pos + 30 + nlen:pos + 30 + nlen + elen]
        start = pos + 30 + nlen + elen
        out.append((name, extra, start, size, flags, method, crc, csize))
        pos = start + size
    return out, pos


def check_zip_file(path, expect, what):
    """expect: name -> (bytes, alignment), in entry order."""
    with open(path, "rb") as f:
        data = f.read()
    entries, end = local_entries(data)
    check([e[0] for e in entries] == list(expect), f"{what}: entries {[e[0] for e in entries]}")
    for name, extra, start, size, flags, method, crc, csize in entries:
        if name not in expect:
            continue
        body, align = expect[name]
        check(data[start:start + size] == body and crc == zlib.crc32(body) and csize == size,
              f"{what}: {name}: data, CRC or sizes")
        check(flags == 0x0800 and method == 0, f"{what}: {name}: flags or method")
        check(len(extra) >= 6 and struct.unpack_from("<HHH", extra) == (0xD935, len(extra) - 4, align) and
              not any(extra[6:]), f"{what}: {name}: the alignment field {extra.hex()}")
        check(start % align == 0 and (len(extra) == 6 or len(extra) >= 7), f"{what}: {name} starts at {start}")
        if (start - len(extra) + 6) % align == 0:
            check(len(extra) == 6, f"{what}: {name}: an aligned entry gets {len(extra)} extra bytes")
    eocd = data[-22:]
    sig, _, _, on_disk, total, dir_size, dir_offset, comment = struct.unpack("<IHHHHIIH", eocd)
    check(sig == 0x06054b50 and on_disk == total == len(expect) and comment == 0, f"{what}: end record {eocd.hex()}")
    check(dir_offset + dir_size == len(data) - 22, f"{what}: directory offset and size")
    with zipfile.ZipFile(path) as z:
        check(z.testzip() is None, f"{what}: zipfile testzip")
        infos = z.infolist()
        check([i.filename for i in infos] == list(expect), f"{what}: zipfile names")
        for info in infos:
            if info.filename in expect:
                check(z.read(info) == expect[info.filename][0] and info.compress_type == zipfile.ZIP_STORED and
                      info.external_attr == 0x81a40000 and info.create_version == 0x14 and info.create_system == 3,
                      f"{what}: zipfile reads {info.filename} wrongly")
    proc = subprocess.run(["unzip", "-t", path], capture_output=True, text=True, timeout=300)
    check(proc.returncode == 0 and "No errors detected" in proc.stdout, f"{what}: unzip -t: {proc.stdout[-400:]}")
    return data, end


def check_zip(pieces, work, rng):
    files = {}
    entries = [("abcd", 4, 10), ("AndroidManifest.xml", 4, 333), ("lib/arm64-v8a/libmain.so", 16384, 5000),
             ("empty", 4, 0), ("res/mipmap/icon.png", 4, 77), ("odd", 1, 3), ("page", 4096, 1)]
    args = []
    for name, align, size in entries:
        body = rng.randbytes(size)
        p = os.path.join(work, "z_" + name.replace("/", "_"))
        with open(p, "wb") as f:
            f.write(body)
        files[name] = (body, align)
        args += [name, align, p]
    out = os.path.join(work, "plain.zip")
    pieces.run("apk", out, "-", "-", *args)
    data, _ = check_zip_file(out, files, "zip")
    entries, _ = local_entries(data)
    check(len(entries[0][1]) == 6, "zip: the first entry (name of 4 bytes) is not aligned with 6 extra bytes")
    proc = pieces.run("apk", out, "-", "-", "a", 4, args[2], "b", 4, args[2], "a", 4, args[2], ok=False)
    check(proc.stdout.strip() == "'a' twice in the .apk", f"zip: a name twice: {proc.stdout.strip()!r}")


def check_assets(pieces, work, rng):
    root = os.path.join(work, "assets_src")
    art = os.path.join(root, "art")
    os.makedirs(os.path.join(art, "sub"))
    os.makedirs(os.path.join(art, ".hidden_dir"))
    bodies = {"art/a.txt": b"alpha\n", "art/sub/b.bin": rng.randbytes(3000), "art/back/slash.txt": b"bs",
              "art/z": b""}
    for name, body in [("a.txt", bodies["art/a.txt"]), ("sub/b.bin", bodies["art/sub/b.bin"]),
                       ("back\\slash.txt", b"bs"), ("z", b""), (".hidden", b"h"), (".hidden_dir/x", b"x")]:
        with open(os.path.join(art, name), "wb") as f:
            f.write(body)
    # given as art/ with a trailing slash: the contents go under "art/"
    out = os.path.join(work, "assets.zip")
    proc = pieces.run("apk", out, "-", "-", "--assets", art + "/")
    if proc.returncode != 0:
        return
    names = sorted(bodies)
    stamp = hashlib.sha256()
    for name in names:
        stamp.update(name.encode() + b"\0" + bodies[name])
    listing = f"corvc-assets-2 {stamp.hexdigest()[:32]}\n" + "".join(f"{len(bodies[n])} {n}\n" for n in names)
    expect = {"assets/" + n: (bodies[n], 4) for n in names}
    expect["assets/corvc_assets.txt"] = (listing.encode(), 4)
    check_zip_file(out, expect, "assets")
    # every name the list gives is an entry of the package
    with zipfile.ZipFile(out) as z:
        entries = set(z.namelist())
        text = z.read("assets/corvc_assets.txt").decode()
    listed = [line.split(" ", 1)[1] for line in text.splitlines()[1:]]
    check(all("assets/" + n in entries for n in listed), f"assets: listed but not packed: {listed}")

    # a folder given as "." puts its contents at the top
    proc = subprocess.run(pieces.cmd + ["apk", out, "-", "-", "--assets", "."], cwd=os.path.join(art, "sub"),
                          capture_output=True, text=True, timeout=300)
    with zipfile.ZipFile(out) as z:
        check(proc.returncode == 0 and z.namelist() == ["assets/b.bin", "assets/corvc_assets.txt"],
              f"assets from '.': {proc.stdout} {z.namelist() if proc.returncode == 0 else ''}")

    def refused(folders, message, what, cwd=None):
        args = []
        for f in folders:
            args += ["--assets", f]
        proc = subprocess.run(pieces.cmd + ["apk", out, "-", "-", *args], capture_output=True, text=True,
                              timeout=300, cwd=cwd)
        check(proc.returncode == 1 and proc.stdout.strip() == message, f"assets: {what}: {proc.stdout.strip()!r}")

    other = os.path.join(work, "other", "art")
    os.makedirs(other)
    with open(os.path.join(other, "a.txt"), "wb") as f:
        f.write(b"again")
    refused([art, other], "'assets/art/a.txt' twice in the .apk", "two folders with one file name")
    nl = os.path.join(work, "nl")
    os.makedirs(nl)
    with open(os.path.join(nl, "line\nbreak"), "wb") as f:
        f.write(b"x")
    refused([nl], f"asset name with a line break: '{nl}/line\nbreak'", "a line feed in a name")
    # names that would lead out of assets/ once '\' is a folder separator, or
    # that are not text; the message shows such bytes as \xNN
    out_of_folder = "asset name with an empty, '.' or '..' part, which would lead out of assets/: '{path}'"
    control = "asset name with a control character: '{path}'"
    not_utf8 = "asset name that is not UTF-8: '{path}'"
    for i, (name, message, shown) in enumerate([
            (b"x\\..\\..\\..\\evil.txt", out_of_folder, None), (b"\\etc\\corvc_abs_test", out_of_folder, None),
            (b"a\\\\b", out_of_folder, None), (b"a\\.\\b", out_of_folder, None), (b"end\\", out_of_folder, None),
            (b"up\\..", out_of_folder, None), (b"tab\there", control, "tab\\x09here"), (b"bell\x07", control, "bell\\x07"),
            (b"del\x7f", control, "del\\x7f"), (b"caf\xe9.txt", not_utf8, "caf\\xe9.txt"),
            (b"\xed\xa0\x80.txt", not_utf8, "\\xed\\xa0\\x80.txt"), (b"\xc0\xaf.txt", not_utf8, "\\xc0\\xaf.txt")]):
        folder = os.path.join(work, f"hostile{i}")
        os.makedirs(folder)
        with open(os.path.join(os.fsencode(folder), name), "wb") as f:
            f.write(b"x")
        path = f"{folder}/{shown if shown else os.fsdecode(name)}"
        refused([folder], message.format(path=path), f"the asset name {name!r}")
    # names with dots and UTF-8 that stay inside
    fine = os.path.join(work, "fine")
    os.makedirs(fine)
    for name in ("caf\u00e9.txt", "a..b", "x\\...", "x.\\y"):
        with open(os.path.join(fine, name), "wb") as f:
            f.write(b"x")
    proc = pieces.run("apk", out, "-", "-", "--assets", fine)
    if proc.returncode == 0:
        with zipfile.ZipFile(out) as z:
            names = z.namelist()
        check(names == ["assets/fine/a..b", "assets/fine/caf\u00e9.txt", "assets/fine/x./y", "assets/fine/x/...",
                        "assets/corvc_assets.txt"], f"assets with dots and UTF-8: {names}")
    refused([os.path.join(work, "nowhere")], f"cannot read folder '{work}/nowhere'", "a missing folder")
    deep = os.path.join(work, "deep")
    p = deep
    for _ in range(34):
        p = os.path.join(p, "d")
    os.makedirs(p)
    with open(os.path.join(p, "f"), "wb") as f:
        f.write(b"f")
    refused([deep], f"folders nested too deep under '{deep}" + "/d" * 33 + "'", "34 folders deep")
    # paths that would not fit their buffers are refused, not cut short
    long_root = os.path.join(work, "long")
    p = long_root
    while len(p) < 1300:
        p = os.path.join(p, "x" * 200)
    os.makedirs(p)
    with open(os.path.join(p, "f"), "wb") as f:
        f.write(b"f")
    proc = pieces.run("apk", out, "-", "-", "--assets", long_root, ok=False)
    check(proc.returncode == 1 and proc.stdout.startswith("asset path too long (1199 bytes at most) in '"),
          f"assets: a path over 1,200 bytes: {proc.stdout.strip()[:200]!r}")
    long_folder = long_root + "/" + "/".join(["x" * 200] * 5)
    check(len(long_folder) > 1024, "the long folder is not long")
    proc = pieces.run("apk", out, "-", "-", "--assets", long_folder, ok=False)
    # (the message is cut to the caller's 600 bytes)
    check(proc.returncode == 1 and proc.stdout.startswith("asset folder path too long (1023 bytes at most): '" +
                                                            long_folder[:100]),
          f"assets: a folder path over 1,024 bytes: {proc.stdout.strip()[:200]!r}")


def icon_pixel(x, y):
    u, v = (x + 0.5) / 144, (y + 0.5) / 144

    def edge(t):
        return 0.22 - t if t < 0.22 else t - 0.78 if t > 0.78 else 0

    dx, dy = edge(u), edge(v)
    d2 = dx * dx + dy * dy
    alpha = 1 if d2 < 0.036864 else 0 if d2 > 0.04 else (0.04 - d2) / 0.003136
    t = (u + v) / 2
    r, g, b = 30 + 70 * t, 34 + 10 * t, 90 + 90 * t
    k = (u + v - 0.25) / 1.5
    if 0 < k < 1:
        w = (1 - k) * 0.11
        s = (u - v) / 1.41421356
        if -w < s < w:
            f = min((w - abs(s)) * 60, 1)
            r += (250 - r) * f
            g += (200 - g) * f
            b += (60 - b) * f
    return bytes([int(r), int(g), int(b), int(alpha * 255)])


def check_icon(pieces, work):
    path = os.path.join(work, "icon.png")
    if pieces.run("icon", path).returncode != 0:
        return
    with open(path, "rb") as f:
        png = f.read()
    check(png[:8] == b"\x89PNG\r\n\x1a\n", "icon: no PNG signature")
    pos, chunks = 8, []
    while pos < len(png):
        n, kind = struct.unpack_from(">I4s", png, pos)
        body = png[pos + 8:pos + 8 + n]
        crc, = struct.unpack_from(">I", png, pos + 8 + n)
        check(crc == zlib.crc32(kind + body), f"icon: CRC of {kind}")
        chunks.append((kind, body))
        pos += 12 + n
    check([k for k, _ in chunks] == [b"IHDR", b"IDAT", b"IEND"], f"icon: chunks {[k for k, _ in chunks]}")
    check(chunks[0][1] == struct.pack(">IIBBBBB", 144, 144, 8, 6, 0, 0, 0), "icon: IHDR")
    raw = zlib.decompress(chunks[1][1])
    row = 1 + 144 * 4
    check(len(raw) == row * 144 and all(raw[y * row] == 0 for y in range(144)), "icon: rows and filter bytes")
    want = b"".join(b"\0" + b"".join(icon_pixel(x, y) for x in range(144)) for y in range(144))
    bad = [(i % row, i // row) for i in range(min(len(raw), len(want))) if raw[i] != want[i]]
    check(not bad, f"icon: {len(bad)} bytes differ from the formula, first at {bad[:3]}")

    def alpha(x, y):
        return raw[y * row + 1 + 4 * x + 3]

    check(all(alpha(x, y) == 0 for x, y in ((0, 0), (143, 0), (0, 143), (143, 143))), "icon: corners not transparent")
    check(alpha(72, 72) == 255, "icon: centre not opaque")


def check_signed(pieces, work, rng, key, cert, pub):
    lib = rng.randbytes(2 * 1048576 + 1000)   # the entries cross two chunk boundaries
    lib_path = os.path.join(work, "libmain.so")
    with open(lib_path, "wb") as f:
        f.write(lib)
    out = os.path.join(work, "signed.apk")
    if pieces.run("apk", out, key, cert, "AndroidManifest.xml", 4, lib_path, "lib/arm64-v8a/libmain.so", 16384,
                  lib_path).returncode != 0:
        return
    with open(out, "rb") as f:
        data = f.read()
    with open(cert, "rb") as f:
        cert_bytes = f.read()
    entries, end_of_entries = local_entries(data)
    _, _, _, _, _, dir_size, dir_offset, _ = struct.unpack("<IHHHHIIH", data[-22:])
    block = data[end_of_entries:dir_offset]
    check(block[-16:] == b"APK Sig Block 42", "v2: no block magic before the directory")
    size1, = struct.unpack_from("<Q", block, 0)
    size2, = struct.unpack_from("<Q", block, len(block) - 24)
    check(size1 == size2 == len(block) - 8, f"v2: block sizes {size1} {size2} for {len(block)} bytes")
    pair_len, pair_id = struct.unpack_from("<QI", block, 8)
    check(pair_id == 0x7109871a and pair_len == len(block) - 40, "v2: the pair")
    value = block[20:20 + pair_len - 4]

    def items(buf):
        out, pos = [], 0
        while pos < len(buf):
            n, = struct.unpack_from("<I", buf, pos)
            out.append(buf[pos + 4:pos + 4 + n])
            pos += 4 + n
        check(pos == len(buf), "v2: lengths run past their item")
        return out

    signers, = items(value)
    signer, = items(signers)
    signed_data, signatures, public_key = items(signer)
    digests, certs, attrs = items(signed_data)
    digest, = items(digests)
    algo, dlen = struct.unpack_from("<II", digest)
    one_cert, = items(certs)
    check(one_cert == cert_bytes and attrs == b"", "v2: certificate or attributes")
    spki = openssl("pkey", "-pubin", "-in", pub, "-outform", "DER").stdout
    check(public_key == spki, "v2: the public key is not the certificate's")
    # the digest over the entries, the directory and the end record that
    # points at the block's start
    end = bytearray(data[-22:])
    struct.pack_into("<I", end, 16, end_of_entries)
    sections = [data[:end_of_entries], data[dir_offset:dir_offset + dir_size], bytes(end)]
    chunk_digests = []
    for section in sections:
        for pos in range(0, len(section), 1048576):
            chunk = section[pos:pos + 1048576]
            chunk_digests.append(hashlib.sha256(b"\xa5" + struct.pack("<I", len(chunk)) + chunk).digest())
    whole = hashlib.sha256(b"\x5a" + struct.pack("<I", len(chunk_digests)) + b"".join(chunk_digests)).digest()
    # the library twice makes over 4 MiB of entries, five chunks; then one
    # chunk each for the directory and the end record
    check(len(chunk_digests) == 7, f"v2: {len(chunk_digests)} chunks")
    check(algo == 0x0103 and dlen == 32 and digest[8:] == whole, "v2: the package digest")
    signature, = items(signatures)
    salgo, slen = struct.unpack_from("<II", signature)
    check(salgo == 0x0103 and slen == 256 and len(signature) == 264, "v2: the signature's algorithm or length")
    check(verify(pub, signed_data, signature[8:], work), "v2: the signature does not verify")
    check(dir_offset + dir_size == len(data) - 22, "v2: the end record's directory offset")
    check_zip_file(out, {"AndroidManifest.xml": (lib, 4), "lib/arm64-v8a/libmain.so": (lib, 16384)}, "signed")


def check_same_bytes(pieces, other, work, rng):
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "art", "sub"))
    inputs = {"art/a.txt": b"alpha\n", "art/sub/b.bin": rng.randbytes(70000), "lib.so": rng.randbytes(40000)}
    for name, body in inputs.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(body)
    outputs = {}
    for host, tool in (("this", pieces), ("other", other)):
        out = os.path.join(work, host)
        os.mkdir(out)
        prime = tool.run("prime", "same-bytes").stdout
        key, cert = os.path.join(out, "key.pk8"), os.path.join(out, "cert.der")
        tool.run("keygen", "same-bytes", 1765000000, key, cert)
        tool.run("icon", os.path.join(out, "icon.png"))
        tool.run("apk", os.path.join(out, "app.apk"), key, cert, "--assets", os.path.join(src, "art"),
                 "lib/arm64-v8a/libmain.so", 16384, os.path.join(src, "lib.so"))
        files = {"prime": prime.encode()}
        for name in ("key.pk8", "cert.der", "icon.png", "app.apk"):
            path = os.path.join(out, name)
            if check(os.path.exists(path), f"same bytes: the {host} host wrote no {name}"):
                with open(path, "rb") as f:
                    files[name] = f.read()
        outputs[host] = files
    for name, body in outputs["this"].items():
        check(outputs["other"].get(name) == body, f"same bytes: {name} differs between the hosts")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pieces", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--other-pieces")
    parser.add_argument("--other-emulator", default="")
    args = parser.parse_args()
    for tool in ("openssl", "unzip"):
        if not shutil.which(tool):
            print(f"{tool} is missing: skipped")
            return 77
    pieces = Pieces(args.pieces, args.emulator)
    rng = random.Random(20261215)
    if args.other_pieces:
        if not os.path.exists(args.other_pieces):
            print(f"{args.other_pieces} is missing: skipped")
            return 77
        with tempfile.TemporaryDirectory() as work:
            check_same_bytes(pieces, Pieces(args.other_pieces, args.other_emulator), work, rng)
        for f in failures:
            print("FAIL:", f)
        print(f"{len(failures)} failures")
        return 1 if failures else 0
    with tempfile.TemporaryDirectory() as work:
        def sub(name):
            path = os.path.join(work, name)
            os.mkdir(path)
            return path

        check_sha256(pieces, sub("sha"), rng)
        check_bignum(pieces, sub("bn"), rng)
        check_der(pieces)
        check_prime(pieces, rng)
        made = check_keygen(pieces, sub("keygen"))
        check_key_files(pieces, sub("pairs"))
        check_keypaths(pieces, sub("home"))
        other = check_loader(pieces, sub("loader"), made)
        check_zip(pieces, sub("zip"), rng)
        check_assets(pieces, sub("assets"), rng)
        check_icon(pieces, sub("icon"))
        check_signed(pieces, sub("signed"), rng, *other)
        if made:
            check_signed(pieces, sub("signed_made"), rng, *made)
    for f in failures:
        print("FAIL:", f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
