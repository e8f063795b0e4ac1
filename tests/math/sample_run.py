"""Building and running the mathematics tests' sample programs for 64-bit and
32-bit Linux, and comparing what the two print."""
import math
import os
import struct
import shutil
import subprocess


def start_linux(argv, target, **kwargs):
    """Runs a built program once (subprocess.run's keywords): by this kernel,
    or, for a linux32 program this kernel cannot start (some x86-64 kernels
    cannot), under qemu-i386. None when neither can start it."""
    try:
        return subprocess.run(argv, **kwargs)
    except OSError:
        if target != "linux32" or not shutil.which("qemu-i386"):
            return None
        return subprocess.run(["qemu-i386"] + argv, **kwargs)


def run_sample(corvc, source, target, folder):
    """Builds source for target and runs it; the finished process."""
    program = os.path.join(folder, "sample-" + target)
    subprocess.run(corvc + [source, "--target=" + target, "-o", program], check=True, timeout=600)
    proc = start_linux([program], target, capture_output=True, text=True, timeout=300)
    if proc is None:
        raise RuntimeError(f"nothing here starts {program}")
    return proc


def _nan(word):
    if not word.lstrip("-").isdigit():
        return False
    return math.isnan(struct.unpack("<d", struct.pack("<q", int(word)))[0])


def differences(run64, run32):
    """What sets the 32-bit run apart from the 64-bit one: every target must
    print the same words, up to which NaN an operation on NaNs passes on
    (words that are raw f64 bits), and end with the same status. A list of
    messages, empty when they agree."""
    words, words32 = run64.stdout.split(), run32.stdout.split()
    for at, (w, w32) in enumerate(zip(words, words32)):
        if w != w32 and not (_nan(w) and _nan(w32)):
            return [f"the 32-bit sample printed {w32} for the 64-bit sample's {w} (word {at})"]
    if len(words32) != len(words) or run32.returncode != run64.returncode:
        return [f"the 32-bit sample printed {len(words32)} words and ended with status {run32.returncode}, "
                f"the 64-bit one {len(words)} and {run64.returncode}"]
    return []
