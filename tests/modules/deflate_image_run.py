"""The Corvane program that the checks and the mutation runs of deflate.cvh
and image.cvh share, and the means to build and run it.

The program reads cases from the file in.bin, each a kind byte, a length
(four bytes, lowest first) and that many bytes, and writes one record per case
to out.bin: an ok byte, the error text (its length, then its bytes), two
numbers (four bytes each) and the result's bytes (their length, then them).

Kinds: GZIP (the gzip file of the bytes), GUNZIP (their contents), INFLATE
(the bytes as a raw DEFLATE stream, its output growing up to the most that
many bytes can stand for), CRC (crc32 of the bytes, in the first number) and
IMAGE (image.load: width and height, the RGBA pixels, then pixel() of (0, 0),
(width, 0) and (0, height) as three more numbers at the end of the bytes).
"""
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "math"))
import sample_run  # noqa: E402  (starts a linux32 program under qemu-i386 where the kernel cannot)

GZIP, GUNZIP, INFLATE, CRC, IMAGE = 1, 2, 3, 4, 5

PROGRAM = r'''
include "standard.cvh" as std
include "text.cvh"
include "deflate.cvh" as deflate
include "image.cvh" as image

fn put32(t: *Text, v: u64)
  text_add_byte(t, (v & 255) as u8)
  text_add_byte(t, ((v >> 8) & 255) as u8)
  text_add_byte(t, ((v >> 16) & 255) as u8)
  text_add_byte(t, ((v >> 24) & 255) as u8)
endfn

fn put_result(t: *Text, ok: bool, error: str, a: u64, b: u64, data: *u8, size: u64)
  if ok then
    text_add_byte(t, 1)
  else
    text_add_byte(t, 0)
  end
  put32(t, str_len(error))
  text_add(t, error)
  put32(t, a)
  put32(t, b)
  put32(t, size)
  var i: u64 = 0
  while i < size do
    text_add_byte(t, data[i])
    i = i + 1
  end
endfn

var input = std.read_file("in.bin")
var p = str_ptr(input)
var n = str_len(input)
var out: Text
var at: u64 = 0
while n - at >= 5 do
  var kind = p[at]
  var len = p[at + 1] as u64 | (p[at + 2] as u64 << 8) | (p[at + 3] as u64 << 16) | (p[at + 4] as u64 << 24)
  at = at + 5
  var d = &p[at]
  if kind == 1 then
    var r = deflate.gzip(d, len)
    put_result(&out, r.ok, r.error, 0, 0, r.data, r.size)
    deflate.free(&r)
  elseif kind == 2 then
    var r = deflate.gunzip(d, len)
    put_result(&out, r.ok, r.error, 0, 0, r.data, r.size)
    deflate.free(&r)
  elseif kind == 3 then
    var s: deflate.Inflate
    s.src = d
    s.srclen = len
    s.grow = true
    s.limit = len * deflate.MAX_EXPANSION
    var ok = deflate.inflate(&s)
    put_result(&out, ok, "", s.pos, 0, s.out, s.outpos)
    if s.out as u64 != 0 then
      dealloc(s.out)
    end
  elseif kind == 4 then
    put_result(&out, true, "", deflate.crc32(d, len) as u64, 0, d, 0)
  else
    var img = image.load(p[at until at + len])
    var pixels = img.width as u64 * img.height as u64 * 4
    put_result(&out, img.ok, img.error, img.width as u64, img.height as u64, img.pixels, pixels)
    put32(&out, image.pixel(&img, 0, 0) as u64)
    put32(&out, image.pixel(&img, img.width, 0) as u64)
    put32(&out, image.pixel(&img, 0, img.height) as u64)
    image.free(&img)
    if img.pixels as u64 != 0 || img.ok then
      text_add(&out, "free left the image holding pixels")
    end
  end
  at = at + len
end
std.write_file("out.bin", text_view(&out))
'''


def cases_bytes(cases):
    """in.bin for a list of (kind, bytes)."""
    return b"".join(struct.pack("<BI", kind, len(data)) + data for kind, data in cases)


def parse_results(blob, cases):
    """The records of out.bin, one (ok, error, a, b, data[, pixel numbers])
    per case; raises ValueError when the file is malformed."""
    results, at = [], 0

    def take(n):
        nonlocal at
        if at + n > len(blob):
            raise ValueError("out.bin ends early")
        piece = blob[at:at + n]
        at += n
        return piece

    for kind, _ in cases:
        ok = take(1)[0]
        error = take(struct.unpack("<I", take(4))[0]).decode("latin-1")
        a, b, size = struct.unpack("<III", take(12))
        data = take(size)
        extra = struct.unpack("<III", take(12)) if kind == IMAGE else None
        results.append((bool(ok), error, a, b, data, extra))
    if at != len(blob):
        raise ValueError(f"out.bin has {len(blob) - at} bytes too many")
    return results


def build(corvc, target, folder, name="harness"):
    """Builds the program for target in folder; its path, or raises with
    corvc's messages."""
    src = os.path.join(folder, name + ".cv")
    with open(src, "w") as f:
        f.write(PROGRAM)
    exe = os.path.join(folder, name)
    proc = subprocess.run(corvc + [src, "--target=" + target, "-o", exe], capture_output=True, text=True,
                          timeout=600)
    if proc.returncode != 0:
        raise RuntimeError(f"the harness did not build for {target}:\n{proc.stdout}{proc.stderr}")
    return exe


def run(exe, target, folder, cases, timeout, mem_limit=None):
    """Runs the program over the cases in folder: (the finished process or
    None when nothing here starts it, the out.bin bytes or None)."""
    with open(os.path.join(folder, "in.bin"), "wb") as f:
        f.write(cases_bytes(cases))
    out_path = os.path.join(folder, "out.bin")
    if os.path.exists(out_path):
        os.unlink(out_path)
    argv = [exe]
    if mem_limit:
        # Through the shell's ulimit rather than a preexec_fn, which makes
        # Python fork its whole self for every run.
        argv = ["sh", "-c", f'ulimit -v {mem_limit // 1024} && exec "$0"', exe]
    proc = sample_run.start_linux(argv, target, cwd=folder, capture_output=True, timeout=timeout)
    if proc is None:
        return None, None
    blob = None
    if os.path.exists(out_path):
        with open(out_path, "rb") as f:
            blob = f.read()
    return proc, blob


def can_run(target):
    return target != "linux32" or shutil.which("qemu-i386") is not None or os.uname().machine in ("i686", "x86_64")
