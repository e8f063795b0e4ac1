#!/usr/bin/env python3
"""Checks sound.cvh's WAV reader and mixer against a Python model, through
ALSA writing into a file.

    sound_check.py --corvc CORVC [--emulator EMULATOR] --target TARGET

Builds one Corvane program that includes sound.cvh with CORVC (started
through EMULATOR when given) for TARGET (linux64, linux32 or windows64) and
runs it with HOME in a folder whose .asoundrc turns ALSA's "default" device
into a file plugin over the null device, appending every frame the program
writes to a file (a Windows program plays through waveOut under wine, whose
sound goes out through the same ALSA device). Scenes of sounds are played one after another; each is fed with update
until its sounds end, so the file holds each scene's mix followed by silence.
The model mixes the same scenes (16.16 steps, nearest earlier frame, gain =
volume x master / 256, sums clipped to 16 bits) and the file must match it
frame for frame, with nothing but silence between the scenes (a Windows
program's sound, played in real time, may hold silence anywhere: a machine
under load refills the device late):

- 16-bit stereo and 8-bit mono files (bytes 0, 128 and 255), chunks in any
  order, an odd-length chunk, a data chunk longer than the file;
- a file at half the rate played twice at master volume 0.5, the second time
  after the file on disk was overwritten (it is read once);
- set_volume of a NaN and of -1.0 silences, set_volume(2.0) is full volume;
- 33 sounds at once: the 33rd takes voice 0 and the first id stops nothing;
- a looping one-frame clip at 100000 frames a second beside a one-shot sound,
  stopped when the one-shot sound ends; close, then play opens again;
- files refused with -1: missing, too short, not RIFF or WAVE, format 3,
  3 channels, 24 bits, rate 0, no data chunk, a fmt chunk of 15 bytes (its
  pad byte would complete the bits field);
- and a second run whose "default" device cannot be opened: play gives -1
  and nothing stops;
- (linux64 only) a program that plays builds for the freestanding targets,
  where sound.cvh reads no files and play gives -1.

Exits 77 (skipped) when the target's programs cannot be run here or ALSA's
library for the target is not installed.
"""
import argparse
import ctypes.util
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "math"))
import sample_run  # noqa: E402  (starts a linux32 program under qemu-i386 where the kernel cannot)

SKIP = 77


def chunk(tag, body, length=None):
    data = tag + struct.pack("<I", len(body) if length is None else length) + body
    return data + (b"\0" if len(body) % 2 else b"")


def fmt(channels, bits, rate, tag=1, size=16):
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * channels * bits // 8, channels * bits // 8, bits)
    return chunk(b"fmt ", body[:size] if size < 16 else body + b"\0" * (size - 16))


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm16(values):
    return struct.pack("<%dh" % len(values), *values)


class Clip:
    def __init__(self, frames, rate):
        self.frames = frames  # [(left, right)]
        self.rate = rate


def clip16(channels, rate, values):
    if channels == 1:
        return Clip([(v, v) for v in values], rate)
    return Clip(list(zip(values[0::2], values[1::2])), rate)


def clip8(rate, values):
    return Clip([((b - 128) * 256, (b - 128) * 256) for b in values], rate)


def files():
    """{name: (bytes, Clip or None)}"""
    out = {}
    a = [((i * 37) % 20000 - 10000) for i in range(2 * 1500)]
    a[0], a[1] = 1234, -4321
    # data before fmt, an odd-length chunk between them
    out["a.wav"] = (riff(chunk(b"data", pcm16(a)), chunk(b"junk", b"xyz"), fmt(2, 16, 44100)), clip16(2, 44100, a))
    b = [255, 128, 0] + [(i * 11) % 256 for i in range(901)]  # even: no pad byte after it
    # the data chunk says it is longer than the file
    out["b.wav"] = (riff(fmt(1, 8, 44100), chunk(b"data", bytes(b), length=100000)), clip8(44100, b))
    c = [(i * 997) % 30000 - 15000 for i in range(700)]
    c[0] = 3000
    out["c.wav"] = (riff(fmt(1, 16, 22050), chunk(b"data", pcm16(c))), clip16(1, 22050, c))
    d = [(i % 50) * 10 + 5 for i in range(2 * 400)]
    out["d.wav"] = (riff(fmt(2, 16, 48000), chunk(b"data", pcm16(d))), clip16(2, 48000, d))
    e = [-(i % 30) * 20 - 7 for i in range(300)]
    out["e.wav"] = (riff(fmt(1, 16, 11025), chunk(b"data", pcm16(e))), clip16(1, 11025, e))
    out["one.wav"] = (riff(fmt(2, 16, 100000), chunk(b"data", pcm16([1000, -1000]))), clip16(2, 100000, [1000, -1000]))
    f = [(i * 13) % 200 + 1 for i in range(2 * 2000)]
    out["f.wav"] = (riff(fmt(2, 16, 44100), chunk(b"data", pcm16(f))), clip16(2, 44100, f))
    g = [200, 100, 50, 255, 128, 128]
    out["g.wav"] = (riff(fmt(2, 8, 8000), chunk(b"data", bytes(g))), clip8(8000, [200, 50, 128]))
    out["g.wav"][1].frames = [((200 - 128) * 256, (100 - 128) * 256), ((50 - 128) * 256, (255 - 128) * 256), (0, 0)]
    body = pcm16([1, 2, 3, 4])
    refused = {
        "short.wav": b"RIFF\4\0\0\0WAV",
        "notriff.wav": b"RIFX" + riff(fmt(2, 16, 44100), chunk(b"data", body))[4:],
        "notwave.wav": riff(fmt(2, 16, 44100), chunk(b"data", body)).replace(b"WAVE", b"WAVF"),
        "float.wav": riff(fmt(2, 16, 44100, tag=3), chunk(b"data", body)),
        "three.wav": riff(fmt(3, 16, 44100), chunk(b"data", body)),
        "bits24.wav": riff(fmt(2, 24, 44100), chunk(b"data", body)),
        "rate0.wav": riff(fmt(2, 16, 0), chunk(b"data", body)),
        "nodata.wav": riff(fmt(2, 16, 44100), chunk(b"dat_", body)),
        "shortfmt.wav": riff(fmt(2, 16, 44100, size=15), chunk(b"data", body)),
    }
    for name, data in refused.items():
        out[name] = (data, None)
    return out


REFUSED = ["missing.wav", "short.wav", "notriff.wav", "notwave.wav", "float.wav", "three.wav", "bits24.wav",
           "rate0.wav", "nodata.wav", "shortfmt.wav"]

PROGRAM = r'''
include "sound.cvh" as sound

fn show(tag: str, v: i64)
  print_str(tag)
  print_i64(v)
endfn

DRAIN

var a = sound.play("a.wav")
var b = sound.play("b.wav")
show("scene1", a as i64)
show("scene1", b as i64)
drain(a, b)
sound.set_volume(0.5)
a = sound.play("c.wav")
var f = file_open("c.wav", "wb")
file_write_str(f, "overwritten")
file_close(f)
b = sound.play("c.wav")
show("scene2", a as i64)
show("scene2", b as i64)
drain(a, b)
var zero = 0.0
sound.set_volume(zero / zero)
a = sound.play("a.wav")
drain(a, a)
sound.set_volume(-1.0)
b = sound.play("a.wav")
drain(b, b)
sound.set_volume(2.0)
a = sound.play("g.wav")
show("scene3", a as i64)
drain(a, a)
var first = sound.play("d.wav")
var i = 1
while i < 32 do
  sound.play("d.wav")
  i = i + 1
end
var last = sound.play("e.wav")
show("scene4", first as i64)
show("scene4", last as i64)
show("scene4", sound.playing(first) as i64)
sound.stop_sound(first)
show("scene4", sound.playing(last) as i64)
drain(last, last)
var loop = sound.play_loop("one.wav")
b = sound.play("f.wav")
show("scene5", loop as i64)
show("scene5", b as i64)
drain(b, b)
show("scene5", sound.playing(loop) as i64)
sound.stop_sound(loop)
show("scene5", sound.playing(loop) as i64)
drain(loop, loop)
sound.close()
sound.update()
a = sound.play("f.wav")
show("scene6", a as i64)
drain(a, a)
sound.close()
REFUSED
'''


# ALSA takes what it has room for at once (the file plugin over the null
# device never waits); waveOut plays in real time, so a Windows program
# waits between updates and lets the last queued blocks play before the next
# scene (or close, which drops what is queued). How long that takes depends
# on how soon wine's sound thread gets the processor: rather than a time, the
# program waits until a second of sound more than was written when the scene
# ended has reached the file, which comes after everything queued then.
DRAIN_LINUX = r'''
// Feeds the device until none of the ids plays any more.
fn drain(a: i32, b: i32)
  var rounds = 0
  while (sound.playing(a) || sound.playing(b)) && rounds < 100000 do
    sound.update()
    rounds = rounds + 1
  end
  sound.update()
endfn
'''

DRAIN_WINDOWS = r'''
stdcall extern "kernel32.dll" fn Sleep(ms: u32)
stdcall extern "kernel32.dll" fn GetFileAttributesExA(name: *u8, level: i32, info: *u8): i32

// The bytes of sound in out.raw so far (0 while there is none).
fn written(): i64
  var name: [8]u8
  name[0] = 'o'
  name[1] = 'u'
  name[2] = 't'
  name[3] = '.'
  name[4] = 'r'
  name[5] = 'a'
  name[6] = 'w'
  name[7] = 0
  var info: [36]u8
  if GetFileAttributesExA(&name[0], 0, &info[0]) == 0 then
    return 0
  end
  return info[32] as i64 | (info[33] as i64 << 8) | (info[34] as i64 << 16) | (info[35] as i64 << 24)
endfn

// Feeds the device until none of the ids plays any more, then until a second
// of sound (silence) more has reached the file, or 30 s have passed. Without
// a device there is nothing to wait for.
fn drain(a: i32, b: i32)
  while sound.playing(a) || sound.playing(b) do
    sound.update()
    Sleep(5)
  end
  if !sound.open() then
    return
  end
  var goal = written() + 176400
  var k = 0
  while written() < goal && k < 6000 do
    sound.update()
    Sleep(5)
    k = k + 1
  end
endfn
'''


FREESTANDING = r'''
include "sound.cvh" as sound

fn system_write(stream: i32, bytes: *u8, count: usize)
endfn

fn system_alloc(size: usize): *u8
  return 0 as *u8
endfn

var id = sound.play("a.wav")
sound.update()
sound.close()
'''


def gain_mul(sample, gain):
    p = sample * gain
    return p // 256 if p >= 0 else -((-p) // 256)


def mix(voices, master, frames=None):
    """The mixed frames of voices [(Clip, loop)] started together, until
    every one-shot voice has ended (or for frames frames)."""
    state = [[clip, loop, 0, (clip.rate << 16) // 44100, True] for clip, loop in voices]
    gain = 256 * master // 256
    out = []
    while frames is None or len(out) < frames:
        left = right = 0
        for v in state:
            clip, loop, pos, step, alive = v
            if not alive:
                continue
            at = pos >> 16
            if at >= len(clip.frames):
                if not loop:
                    v[4] = False
                    continue
                pos %= len(clip.frames) << 16
                at = pos >> 16
            left += gain_mul(clip.frames[at][0], gain)
            right += gain_mul(clip.frames[at][1], gain)
            v[2] = pos + step
        if frames is None and not any(v[4] for v in state if not v[1]):
            break
        out.append((max(-32768, min(32767, left)), max(-32768, min(32767, right))))
    return out


def compare_output(raw, clips, real_time):
    """The problems of the file against the model. In real time (waveOut under
    wine) a late refill makes the device play silence inside a scene, as
    long as the program or wine's sound thread waited for the processor: there
    every silent frame is left out on both sides, and the rest must still be
    the model's frames in the model's order."""
    frames = [struct.unpack_from("<hh", raw, i) for i in range(0, len(raw) - 3, 4)]
    if real_time:
        frames = [f for f in frames if f != (0, 0)]
    problems = []
    pos = 0

    def skip_silence():
        nonlocal pos
        while pos < len(frames) and frames[pos] == (0, 0):
            pos += 1

    def expect(name, want):
        nonlocal pos
        if real_time:
            want = [w for w in want if w != (0, 0)]
        skip_silence()
        got = frames[pos:pos + len(want)]
        if got != want:
            at = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
            problems.append(f"{name}: frame {at} of {len(want)} (file frame {pos + at}) is "
                            f"{got[at] if at < len(got) else 'missing'}, the model says {want[at] if at < len(want) else 'nothing'}")
        pos += len(want)

    expect("16-bit stereo beside 8-bit mono", mix([(clips["a.wav"], False), (clips["b.wav"], False)], 256))
    expect("half rate twice at volume 0.5", mix([(clips["c.wav"], False), (clips["c.wav"], False)], 128))
    expect("8-bit stereo at full volume after silence", mix([(clips["g.wav"], False)], 256))
    expect("33 sounds", mix([(clips["e.wav"], False)] + [(clips["d.wav"], False)] * 31, 256))
    both = mix([(clips["one.wav"], True), (clips["f.wav"], False)], 256)
    expect("a one-frame loop beside a one-shot sound", both)
    alone = mix([(clips["one.wav"], True)], 256, 1)[0]
    tail = 0
    while pos < len(frames) and frames[pos] == alone:
        pos += 1
        tail += 1
    if tail == 0:
        problems.append(f"the loop did not go on alone after the one-shot sound: {frames[pos:pos + 3]}")
    expect("playing again after close", mix([(clips["f.wav"], False)], 256))
    skip_silence()
    if pos != len(frames):
        problems.append(f"{len(frames) - pos} frames more than the model, from file frame {pos}: {frames[pos:pos + 3]}")
    return problems


def asoundrc(folder, output, device_ok):
    with open(os.path.join(folder, ".asoundrc"), "w") as f:
        if device_ok:
            f.write('pcm.!default {\n  type file\n  slave.pcm "null"\n  file "|cat >>%s"\n  format "raw"\n}\n' % output)
        else:
            f.write('pcm.!default {\n  type hw\n  card 97\n}\n')


def has_asound(target):
    if target == "linux64":
        return ctypes.util.find_library("asound") is not None or any(
            os.path.exists(p) for p in ["/usr/lib/x86_64-linux-gnu/libasound.so.2", "/lib/x86_64-linux-gnu/libasound.so.2"])
    return any(os.path.exists(p) for p in ["/usr/lib/i386-linux-gnu/libasound.so.2", "/lib/i386-linux-gnu/libasound.so.2",
                                           "/usr/lib32/libasound.so.2", "/lib32/libasound.so.2"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvc", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--target", required=True, choices=["linux64", "linux32", "windows64"])
    ap.add_argument("--keep", help="a folder to keep the program and its files in")
    args = ap.parse_args()
    corvc_path = os.path.abspath(args.corvc)
    corvc = shlex.split(args.emulator) + [corvc_path] if args.emulator else [corvc_path]
    windows = args.target == "windows64"
    if windows and not (shutil.which("wine") and shutil.which("wineserver")):
        print("sound_check: wine is not installed; skipped")
        return SKIP
    # wine's own sound goes through the 64-bit ALSA library.
    if not has_asound("linux64" if windows else args.target):
        print(f"sound_check: ALSA's library (libasound.so.2) for {args.target} is not installed; skipped")
        return SKIP

    folder = os.path.realpath(args.keep or tempfile.mkdtemp(prefix="sound-check-"))
    os.makedirs(folder, exist_ok=True)
    wavs = files()
    for name, (data, _) in wavs.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    refused = "\n".join(f'show("refused {name}", sound.play("{name}") as i64)' for name in REFUSED)
    with open(os.path.join(folder, "check.cv"), "w") as f:
        f.write(PROGRAM.replace("REFUSED", refused).replace("DRAIN", DRAIN_WINDOWS if windows else DRAIN_LINUX))
    exe = "check.exe" if windows else "check"
    build = subprocess.run(corvc + ["check.cv", "--target=" + args.target, "-o", exe], cwd=folder,
                           capture_output=True, text=True, timeout=600)
    if build.returncode != 0:
        print(build.stdout + build.stderr)
        print(f"sound_check: the program did not build for {args.target}")
        return 1
    problems = []
    if args.target == "linux64":
        with open(os.path.join(folder, "bare.cv"), "w") as f:
            f.write(FREESTANDING)
        for bare in ("freestanding-x64", "freestanding-32"):
            made = subprocess.run(corvc + ["bare.cv", "--target=" + bare, "-o", "bare.bin"], cwd=folder,
                                  capture_output=True, text=True, timeout=600)
            if made.returncode != 0:
                problems.append(f"a program that plays does not build for {bare}: {(made.stdout + made.stderr)[-600:]}")
    clips = {name: clip for name, (_, clip) in wavs.items() if clip}
    # ids: 1, 2 (scene 1), 3, 4, 5 and 6 (silent), 7, 8..39 (33 sounds), 40, 41, 42, 43
    want = ["scene1", "1", "scene1", "2", "scene2", "3", "scene2", "4", "scene3", "7", "scene4", "8", "scene4", "40",
            "scene4", "0", "scene4", "1", "scene5", "41", "scene5", "42", "scene5", "1", "scene5", "0", "scene6", "43"]
    for name in REFUSED:
        want += ["refused " + name, "-1"]
    output = os.path.join(folder, "out.raw")
    for device_ok in (True, False):
        asoundrc(folder, output, device_ok)
        if device_ok and os.path.exists(output):
            os.remove(output)
        for name, (data, _) in wavs.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8"}
        run = ["./" + exe]
        if windows:
            env.update({"WINEPREFIX": os.path.join(folder, "wineprefix"), "WINEDEBUG": "-all"})
            os.makedirs(env["WINEPREFIX"], exist_ok=True)
            run = ["wine"] + run
        try:
            result = sample_run.start_linux(run, args.target, cwd=folder, capture_output=True, timeout=300, env=env)
        finally:
            if windows:
                # wine's sound leaves through its processes: the file is whole once they have ended.
                subprocess.run(["wineserver", "-k"], env=env, timeout=60)
                subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        if result is None:
            print("sound_check: this machine cannot run 32-bit programs; skipped")
            return SKIP
        got = result.stdout.decode("latin-1").replace("\r\n", "\n").split("\n")[:-1]
        expect = want
        if not device_ok:
            # Without a device every play gives -1 and nothing plays.
            expect = [w if at % 2 == 0 else ("0" if at in PLAYING_LINES else "-1") for at, w in enumerate(want)]
        label = "with the file device" if device_ok else "without a device"
        if result.returncode != 0:
            problems.append(f"{label}: the program ended with status {result.returncode}: "
                            f"{result.stderr.decode('latin-1')[-800:]}")
        if got != expect:
            for at in range(max(len(got), len(expect))):
                g = got[at] if at < len(got) else "(nothing)"
                w = expect[at] if at < len(expect) else "(nothing)"
                if g != w:
                    problems.append(f"{label}: line {at + 1} printed {g!r}, expected {w!r}")
                    break
        if device_ok:
            with open(output, "rb") as f:
                problems += compare_output(f.read(), clips, windows)
        elif os.path.exists(os.path.join(folder, "out.raw")) and os.path.getsize(output) != first_size:
            problems.append("the run without a device wrote sound")
        first_size = os.path.getsize(output) if os.path.exists(output) else 0
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    for p in problems:
        print(p)
    print(f"sound_check {args.target}: {len(want)} lines and the mixed sound compared twice, {len(problems)} problems")
    return 1 if problems else 0


# Lines (0-based) that print playing(...) rather than an id: false without a device.
PLAYING_LINES = {15, 17, 23, 25}

if __name__ == "__main__":
    sys.exit(main())
