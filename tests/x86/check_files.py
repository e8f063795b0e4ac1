#!/usr/bin/env python3
"""The x86-32 writers' files, as x86_samples writes them from the start-up
code and the runtime alone: headers, segments, sections, symbols, dynamic
tables, relocations and line tables read with readelf; the Linux files and the
freestanding image (whose hooks make Linux system calls) run, natively where
the kernel starts 32-bit programs, else under qemu-i386; the PE32 files'
headers, sections, import tables and import calls read with objdump (they
cannot be run here).

With --other-samples, the other host's x86_samples writes the same files
into a folder of its own and every file must be byte for byte the same; exits
with 77 (skipped) when that build is missing."""
import argparse
import difflib
import os
import re
import shlex
import subprocess
import sys
import tempfile

IMAGE_BASE = 0x08048000
# Every file x86_samples writes, sorted by name.
SAMPLES = ["freestanding", "freestanding-high", "linux-big", "linux-dynamic", "linux-release", "linux-static",
           "windows", "windows-dlls"]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def readelf(path, *options):
    proc = subprocess.run(["readelf", "-W", *options, path], capture_output=True, text=True, timeout=300)
    return proc.stdout


def header_field(text, name):
    m = re.search(r"^\s*" + re.escape(name) + r":\s*(.*)$", text, re.M)
    return m.group(1).strip() if m else None


def program_headers(path):
    """(type, offset, vaddr, paddr, filesz, memsz, flags, align) of each entry."""
    rows = []
    for line in readelf(path, "-l").splitlines():
        m = re.match(r"\s+([A-Z_]+)\s+(0x\w+)\s+(0x\w+)\s+(0x\w+)\s+(0x\w+)\s+(0x\w+)\s+([RWE ]+?)\s+(0x\w+)$", line)
        if m:
            rows.append((m.group(1), *(int(m.group(i), 16) for i in range(2, 7)), m.group(7).replace(" ", ""),
                         int(m.group(8), 16)))
    return rows


def sections(path):
    """name -> (type, address, offset, size, flags, link, info, align, entry size)."""
    out = {}
    for line in readelf(path, "-S").splitlines():
        m = re.match(r"\s+\[\s*\d+\]\s+(\S+)\s+(\S+)\s+(\w{8})\s+(\w{6})\s+(\w{6})\s+(\w{2})\s+(\w*)\s+(\d+)\s+(\d+)\s+(\d+)$",
                     line)
        if m:
            out[m.group(1)] = (m.group(2), int(m.group(3), 16), int(m.group(4), 16), int(m.group(5), 16),
                               m.group(7), int(m.group(8)), int(m.group(9)), int(m.group(10)), int(m.group(6), 16))
    return out


def symbols(path):
    out = []
    for line in readelf(path, "-s").splitlines():
        m = re.match(r"\s+\d+:\s+(\w+)\s+(\d+)\s+FUNC\s+GLOBAL\s+DEFAULT\s+1\s+(\S+)$", line)
        if m:
            out.append((m.group(3), int(m.group(1), 16), int(m.group(2))))
    return out


def run_program(path):
    try:
        proc = subprocess.run([path], capture_output=True, timeout=60)
    except OSError:
        proc = subprocess.run(["qemu-i386", path], capture_output=True, timeout=60)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def check_linux_static(folder, name, code_size=None):
    """The data follows the code on the next page: its address comes from the
    code's size as the section table gives it."""
    path = os.path.join(folder, name)
    header = readelf(path, "-h")
    check(header_field(header, "Class") == "ELF32", f"{name}: class")
    check(header_field(header, "Type") == "EXEC (Executable file)", f"{name}: type")
    check(header_field(header, "Machine") == "Intel 80386", f"{name}: machine")
    check(header_field(header, "Number of program headers") == "2", f"{name}: program headers")
    check(header_field(header, "Number of section headers") == "9", f"{name}: section headers")
    check(header_field(header, "Section header string table index") == "5", f"{name}: shstrndx")
    s = sections(path)
    check(list(s) == [".text", ".data", ".symtab", ".strtab", ".shstrtab", ".debug_line", ".debug_info",
                      ".debug_abbrev"], f"{name}: section names {list(s)}")
    text, data = s[".text"], s[".data"]
    check(text[:3] == ("PROGBITS", 0x08049000, 0x1000) and text[4] == "AX" and text[7] == 16, f"{name}: .text {text}")
    data_address = (text[1] + text[3] + 0xFFF) // 0x1000 * 0x1000
    check(data[:3] == ("PROGBITS", data_address, data_address - IMAGE_BASE) and data[4] == "WA" and data[7] == 4,
          f"{name}: .data {data}")
    check(s[".symtab"][5:] == (4, 1, 4, 16), f"{name}: .symtab {s['.symtab']}")
    if code_size is not None:
        check(text[3] == code_size, f"{name}: code size {text[3]}")
    phdrs = program_headers(path)
    check(phdrs == [("LOAD", 0x1000, 0x08049000, 0x08049000, text[3], text[3], "RE", 0x1000),
                    ("LOAD", data[2], data[1], data[1], data[3], data[3], "RW", 0x1000)], f"{name}: segments {phdrs}")
    syms = symbols(path)
    check([n for n, _, _ in syms] == ["corvc_runtime", "_start"], f"{name}: symbols {syms}")
    entry = int(header_field(header, "Entry point address"), 16)
    check(syms and syms[-1][1] == entry and syms[0][1] == 0x08049000, f"{name}: entry {entry:#x}, symbols {syms}")
    check(syms and syms[0][2] + syms[1][2] == text[3], f"{name}: symbol sizes {syms}")
    status, out, err = run_program(path)
    check((status, out, err) == (0, "", ""), f"{name}: ran with {status}, {out!r}, {err!r}")


def instructions(path):
    """(length, text) of each instruction of .text as objdump decodes it, with
    the addresses inside .text written CODE and symbol notes left out."""
    text = sections(path)[".text"]
    low, high = text[1], text[1] + text[3]
    out = []
    for line in objdump(path, "-d", "-M", "intel", "-j", ".text").splitlines():
        m = re.match(r"^\s*[0-9a-f]+:\t((?:[0-9a-f]{2} )+)\s*(?:\t(.*))?$", line)
        if not m:
            continue
        length = len(m.group(1).split())
        if m.group(2) is None:       # the rest of a long instruction's bytes
            if out:
                out[-1] = (out[-1][0] + length, out[-1][1])
            continue
        words = re.sub(r"\s*<[^>]*>", "", m.group(2)).split()
        # Branch targets are written without 0x.
        words = re.sub(r"\b(?:0x)?[0-9a-f]+\b", lambda a: "CODE" if low <= int(a.group(0), 16) <= high else a.group(0),
                       " ".join(words))
        out.append((length, words))
    return out


def check_release(folder):
    """A release build's start-up code is the checked build's with one more
    store: 1 into a word of .data (the block's release flag). Both are decoded
    and compared instruction by instruction."""
    static, release = os.path.join(folder, "linux-static"), os.path.join(folder, "linux-release")
    a, b = instructions(static), instructions(release)
    check(len(a) > 10, f"linux-static: objdump decoded {len(a)} instructions")
    changes = [op for op in difflib.SequenceMatcher(None, [t for _, t in a], [t for _, t in b],
                                                    autojunk=False).get_opcodes() if op[0] != "equal"]
    check(len(changes) == 1 and changes[0][0] == "insert", f"linux-release: its code differs otherwise: {changes}")
    if len(changes) != 1:
        return
    added = b[changes[0][3]:changes[0][4]]
    data = sections(release)[".data"]
    store = re.fullmatch(r"mov (?:DWORD PTR )?ds:(0x[0-9a-f]+),eax", added[-1][1]) if len(added) == 2 else None
    check(store is not None and added[0][1] == "mov eax,0x1" and data[1] <= int(store.group(1), 16) < data[1] + data[3],
          f"linux-release: added {added}, not 'mov eax,0x1' and a store of eax into .data")
    growth = sections(release)[".text"][3] - sections(static)[".text"][3]
    check(growth == sum(n for n, _ in added), f"linux-release: {growth} more bytes of code, its added instructions "
          f"take {sum(n for n, _ in added)}")


def check_linux_dynamic(folder):
    name = "linux-dynamic"
    path = os.path.join(folder, name)
    header = readelf(path, "-h")
    check(header_field(header, "Number of program headers") == "6", f"{name}: program headers")
    phdrs = program_headers(path)
    types = [p[0] for p in phdrs]
    check(types == ["PHDR", "INTERP", "LOAD", "LOAD", "LOAD", "DYNAMIC"], f"{name}: segment types {types}")
    if len(phdrs) == 6:
        check(phdrs[0][1:] == (52, 0x08048034, 0x08048034, 192, 192, "R", 4), f"{name}: PHDR {phdrs[0]}")
        check(phdrs[1][1:] == (244, 0x080480F4, 0x080480F4, 19, 19, "R", 1), f"{name}: INTERP {phdrs[1]}")
        n, libraries = 3, 2
        strings = 1 + len("libc.so.6\0libm.so.6\0exit\0puts\0cos\0")
        rel = (20 * n + 296 + strings + 3) // 4 * 4
        check(phdrs[2][1:] == (0, IMAGE_BASE, IMAGE_BASE, rel + 8 * n, rel + 8 * n, "R", 0x1000),
              f"{name}: header segment {phdrs[2]}")
        code = phdrs[3]
        check(code[1] == 0x1000 and code[2] == IMAGE_BASE + 0x1000 and code[6] == "RE", f"{name}: code {code}")
        data = phdrs[4]
        data_offset = 0x1000 + (code[4] + 0xFFF) // 0x1000 * 0x1000
        check(data[1] == data_offset and data[2] == IMAGE_BASE + data_offset and data[6] == "RW",
              f"{name}: data {data}")
        got = data[2] + data[4] - 4 * n - 8 * (libraries + 11)
        dynamic = phdrs[5]
        check(dynamic[2] == got + 4 * n and dynamic[4] == 8 * (libraries + 11) and dynamic[6] == "RW",
              f"{name}: dynamic {dynamic}")
        # The .data section covers the whole data segment, GOT and dynamic section included.
        check(sections(path)[".data"][1:4] == (data[2], data[1], data[4]), f"{name}: .data {sections(path)['.data']}")
        relocations = readelf(path, "-r", "--use-dynamic")
        slots = re.findall(r"^(\w{8})\s+(\w{8})\s+R_386_GLOB_DAT\s+\w+\s+(\w+)", relocations, re.M)
        check([(int(a, 16), int(i, 16), s) for a, i, s in slots] ==
              [(got, 0x106, "exit"), (got + 4, 0x206, "puts"), (got + 8, 0x306, "cos")],
              f"{name}: relocations {slots}")
    check("Requesting program interpreter: /lib/ld-linux.so.2" in readelf(path, "-l"), f"{name}: interpreter")
    dyn = readelf(path, "-d")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", dyn)
    check(needed == ["libc.so.6", "libm.so.6"], f"{name}: needed {needed}")
    check("contains 13 entries" in dyn, f"{name}: dynamic entries")
    check(re.search(r"\(HASH\)\s+0x8048108", dyn) is not None, f"{name}: DT_HASH")
    check(re.search(r"\(FLAGS\)\s+BIND_NOW", dyn) is not None and re.search(r"\(FLAGS_1\)\s+Flags: NOW", dyn),
          f"{name}: binding flags")
    dynsyms = re.findall(r"\d+:\s+00000000\s+0\s+FUNC\s+GLOBAL\s+DEFAULT\s+UND\s+(\S+)", readelf(path, "-s", "-D"))
    check(dynsyms == ["exit", "puts", "cos"], f"{name}: dynamic symbols {dynsyms}")
    # Two files: set_file before the rows of the other file; one row of an
    # unchanged line has no advance_line. The sequence ends after the last
    # row's byte, before the start-up code.
    lines = readelf(path, "--debug-dump=rawline")
    files = re.findall(r"^\s+\d+\s+0\s+0\s+0\s+(\S+)$", lines, re.M)
    check(files == ["main.cv", "lib/util.cvh"], f"{name}: line files {files}")
    program = [re.sub(r"^\s*\[0x\w+\]\s+", "", l) for l in lines.splitlines() if re.match(r"^\s*\[0x\w+\]", l)]
    program = [re.sub(r"0x8\w+", "ADDR", l) for l in program]
    want = ["Extended opcode 2: set Address to ADDR", "Advance Line by 2 to 3", "Copy", "Advance PC by 6 to ADDR",
            "Copy", "Set File Name to entry 2 in the File Name Table", "Advance PC by 6 to ADDR",
            "Advance Line by 7 to 10", "Copy", "Set File Name to entry 1 in the File Name Table",
            "Advance PC by 2 to ADDR", "Advance Line by -6 to 4", "Copy", "Advance PC by 1 to ADDR",
            "Extended opcode 1: End of Sequence"]
    check(program == want, f"{name}: line program {program}")
    info = readelf(path, "--debug-dump=info")
    check("corvc (Corvane)" in info and "program.cv" in info and "Pointer Size:  4" in info,
          f"{name}: compile unit")
    status, out, err = run_program(path)
    check((status, out, err) == (0, "", ""), f"{name}: ran with {status}, {out!r}, {err!r}")


def check_freestanding(folder, name, base, stack, runs):
    path = os.path.join(folder, name)
    header = readelf(path, "-h")
    check(header_field(header, "Number of program headers") == "1", f"{name}: program headers")
    check(header_field(header, "Number of section headers") == "0", f"{name}: section headers")
    check(header_field(header, "Start of section headers") == "0 (bytes into file)", f"{name}: e_shoff")
    size = os.path.getsize(path)
    phdrs = program_headers(path)
    code_and_data = size - 96
    check(len(phdrs) == 1 and phdrs[0][:4] == ("LOAD", 0, base, base) and phdrs[0][4] == size and
          phdrs[0][6] == "RWE" and phdrs[0][7] == 0x1000, f"{name}: segment {phdrs}")
    if phdrs:
        check(phdrs[0][5] == (size + 0xFFF) // 0x1000 * 0x1000 + stack, f"{name}: memory size {phdrs[0][5]:#x}")
    entry = int(header_field(header, "Entry point address"), 16)
    check(base + 96 < entry < base + size, f"{name}: entry {entry:#x} ({code_and_data} bytes)")
    if runs:
        status, out, err = run_program(path)
        check((status, out, err) == (7, "7\n", ""), f"{name}: ran with {status}, {out!r}, {err!r}")


KERNEL32 = ["GetStdHandle", "WriteFile", "ExitProcess", "VirtualAlloc", "VirtualFree", "AddVectoredExceptionHandler",
            "ReadFile", "CreateFileA", "CloseHandle", "GetCommandLineA"]


def objdump(path, *options):
    return subprocess.run(["objdump", *options, path], capture_output=True, text=True, timeout=300).stdout


def pe_imports(text):
    """[(dll name, name RVA, first thunk RVA, [(hint/name RVA, symbol)])] from objdump -p."""
    dlls = []
    descriptor = None
    for line in text.splitlines():
        m = re.match(r"^ ([0-9a-f]{8})\s+([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8})$", line)
        if m:
            descriptor = (int(m.group(5), 16), int(m.group(6), 16))
            continue
        m = re.match(r"^\s+DLL Name: (\S+)$", line)
        if m and descriptor:
            dlls.append((m.group(1), descriptor[0], descriptor[1], []))
            continue
        m = re.match(r"^\s+([0-9a-f]+)\s+0\s+(\S+)$", line)
        if m and dlls:
            dlls[-1][3].append((int(m.group(1), 16), m.group(2)))
    return dlls


def check_windows(folder, name, want_dlls, calls, program_calls=()):
    path = os.path.join(folder, name)
    p = objdump(path, "-p")
    check("file format pei-i386" in p, f"{name}: format")
    fields = dict(re.findall(r"^(\w+)\s+(\w+)", p, re.M))
    want = {"Characteristics": "0x103", "Magic": "010b", "MajorLinkerVersion": "1", "MinorLinkerVersion": "0",
            "SizeOfUninitializedData": "00000000", "BaseOfCode": "00001000", "ImageBase": "00400000",
            "SectionAlignment": "00001000", "FileAlignment": "00000200", "MajorOSystemVersion": "5",
            "MinorOSystemVersion": "1", "MajorImageVersion": "0", "MinorImageVersion": "0",
            "MajorSubsystemVersion": "5", "MinorSubsystemVersion": "1", "SizeOfHeaders": "00000400",
            "CheckSum": "00000000", "Subsystem": "00000003", "DllCharacteristics": "00008100",
            "SizeOfStackReserve": "00800000", "SizeOfStackCommit": "00001000", "SizeOfHeapReserve": "00100000",
            "SizeOfHeapCommit": "00001000", "LoaderFlags": "00000000", "NumberOfRvaAndSizes": "00000010"}
    for key, value in want.items():
        check(fields.get(key) == value, f"{name}: {key} {fields.get(key)}, not {value}")
    sections = re.findall(r"^\s+\d+ (\.\w+)\s+(\w{8})\s+(\w{8})\s+\w{8}\s+(\w{8})", objdump(path, "-h"), re.M)
    sections = [(n, int(size, 16), int(vma, 16), int(off, 16)) for n, size, vma, off in sections]
    check([s[0] for s in sections] == [".text", ".data", ".idata"], f"{name}: sections {sections}")
    if len(sections) != 3:
        return
    up = lambda x, a: (x + a - 1) // a * a
    (_, code, text_vma, text_file), (_, data, data_vma, data_file), (_, idata, idata_vma, idata_file) = sections
    check((text_vma, text_file) == (0x401000, 0x400), f"{name}: .text at {text_vma:#x}, file {text_file:#x}")
    check((data_vma, data_file) == (0x401000 + up(code, 0x1000), 0x400 + up(code, 0x200)), f"{name}: .data {sections[1]}")
    check((idata_vma, idata_file) == (data_vma + up(data, 0x1000), data_file + up(data, 0x200)),
          f"{name}: .idata {sections[2]}")
    check(fields.get("BaseOfData") == f"{data_vma - 0x400000:08x}", f"{name}: BaseOfData")
    check(fields.get("SizeOfCode") == f"{up(code, 0x200):08x}", f"{name}: SizeOfCode")
    check(fields.get("SizeOfInitializedData") == f"{up(data, 0x200) + up(idata, 0x200):08x}",
          f"{name}: SizeOfInitializedData")
    check(fields.get("SizeOfImage") == f"{idata_vma - 0x400000 + up(idata, 0x1000):08x}", f"{name}: SizeOfImage")
    check(os.path.getsize(path) == idata_file + up(idata, 0x200), f"{name}: file size")
    entry = int(fields.get("AddressOfEntryPoint", "0"), 16) + 0x400000
    check(text_vma < entry < text_vma + code, f"{name}: entry {entry:#x}")
    import_rva = idata_vma - 0x400000
    dlls = pe_imports(p)
    thunks = sum(len(d[3]) + 1 for d in dlls)
    check(re.search(rf"Entry 1 {import_rva:08x} {20 * (len(dlls) + 1):08x}", p) is not None,
          f"{name}: import directory")
    check(re.search(rf"Entry c {import_rva + 20 * (len(dlls) + 1) + 4 * thunks:08x} {4 * thunks:08x}", p) is not None,
          f"{name}: import address table directory")
    check([(d[0], [s for _, s in d[3]]) for d in dlls] == want_dlls, f"{name}: imports {dlls}")
    # Hint/name entries in import order, each of even length; the DLL names follow them.
    entries = sorted((rva, symbol) for d in dlls for rva, symbol in d[3])
    for (rva, symbol), following in zip(entries, entries[1:] + [(min(d[1] for d in dlls), None)]):
        check(rva % 2 == 0 and following[0] == rva + up(2 + len(symbol) + 1, 2), f"{name}: hint/name of {symbol}")
    # Each call through an import reaches its slot of the address table.
    slot = {}
    for dll, _, first_thunk, symbols_of in dlls:
        for i, (_, symbol) in enumerate(symbols_of):
            slot[(dll.lower(), symbol)] = 0x400000 + first_thunk + 4 * i
    listing = objdump(path, "-d", "-M", "intel")
    for dll, symbol in calls:
        address = slot.get((dll.lower(), symbol))
        check(address is not None and f"call   DWORD PTR ds:{address:#x}" in listing, f"{name}: call of {symbol}")
    # The program's own calls, just before the start-up code, in their order.
    targets = [int(t, 16) for a, t in re.findall(r"^\s+([0-9a-f]+):\s+(?:[0-9a-f]{2} )+\s+call\s+DWORD PTR ds:(0x\w+)$",
                                                  listing, re.M) if entry - 6 * len(program_calls) <= int(a, 16) < entry]
    check(targets == [slot.get((d.lower(), sym)) for d, sym in program_calls], f"{name}: program's calls {targets}")


def write_samples(samples, emulator, folder):
    command = shlex.split(emulator) + [samples, folder] if emulator else [samples, folder]
    proc = subprocess.run(command, capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        sys.exit(f"{samples} failed: {proc.stderr}")
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o755)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--other-samples")
    parser.add_argument("--other-emulator", default="")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        write_samples(args.samples, args.emulator, folder)
        if args.other_samples:
            if not os.path.exists(args.other_samples):
                print(f"skipped: {args.other_samples} is not built")
                return 77
            with tempfile.TemporaryDirectory() as other:
                write_samples(args.other_samples, args.other_emulator, other)
                names = sorted(os.listdir(folder))
                others = sorted(os.listdir(other))
                # Both hosts must write every sample: two empty folders are
                # not the same files.
                check(names == SAMPLES, f"this host wrote {names}, not {SAMPLES}")
                check(others == SAMPLES, f"the other host wrote {others}, not {SAMPLES}")
                for name in sorted(set(names) & set(others)):
                    with open(os.path.join(folder, name), "rb") as a, open(os.path.join(other, name), "rb") as b:
                        check(a.read() == b.read(), f"{name} differs between the hosts")
                print(f"{len(set(names) & set(others))} files compared between the hosts")
        else:
            check(sorted(os.listdir(folder)) == SAMPLES, f"x86_samples wrote {sorted(os.listdir(folder))}")
            check_linux_static(folder, "linux-static")
            check_linux_static(folder, "linux-release")
            check_release(folder)
            # Made with 6485 bytes of code, so that the data moves one page on.
            check_linux_static(folder, "linux-big", code_size=6485)
            check_linux_dynamic(folder)
            check_freestanding(folder, "freestanding", 0x100000, 0x10000, runs=True)
            check_freestanding(folder, "freestanding-high", 0x40000000, 0x1000, runs=False)
            check_windows(folder, "windows", [("KERNEL32.dll", KERNEL32)],
                          [("KERNEL32.dll", "GetStdHandle"), ("KERNEL32.dll", "WriteFile"),
                           ("KERNEL32.dll", "ExitProcess"), ("KERNEL32.dll", "GetCommandLineA"),
                           ("KERNEL32.dll", "AddVectoredExceptionHandler")])
            # user32.dll and USER32.DLL share the descriptor named as first met;
            # Sleep joins KERNEL32.dll after the runtime's ten.
            check_windows(folder, "windows-dlls",
                          [("KERNEL32.dll", KERNEL32 + ["Sleep"]), ("msvcrt.dll", ["exit", "printf"]),
                           ("user32.dll", ["MessageBoxA", "GetDC"])],
                          [("msvcrt.dll", "exit")],
                          [("user32.dll", "MessageBoxA"), ("KERNEL32.dll", "Sleep"), ("user32.dll", "GetDC"),
                           ("msvcrt.dll", "printf")])
    for f in failures:
        print("FAIL", f)
    if not failures:
        print("all files as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
