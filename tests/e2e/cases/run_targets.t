# The other ways out of the x86-64 builder: a freestanding image run by a
# loader of our own, a dynamically linked program calling the C library, the
# line information that debuggers read, and the Windows target's file as
# objdump reads it (Windows programs run under wine in windows.t and through
# run.py --windows).

=== a freestanding image runs under our loader, writing and exiting through its own hooks
$ corvc kernel.cv --target=freestanding-x64 -o kernel.elf
--- file kernel.cv
// The loader hands over a table of its services (boot_info) and a magic
// number (boot_magic); the hooks call the services through the table.
fn system_write(stream: i32, bytes: *u8, count: usize)
  var services = boot_info() as *u64
  var write = services[0] as fn(i32, *u8, usize)
  write(stream, bytes, count)
endfn

fn system_exit(code: i32)
  var services = boot_info() as *u64
  var leave = services[1] as fn(i32)
  leave(code)
endfn

fn square(x: i64): i64
  var y = x * x
  return y
endfn

print_str("hello from the image")
print_i64(boot_magic() as i64)
print_i64(square(12))
stop 7
--- stderr
corvc: wrote kernel.elf
$ sh -c "readelf -lW kernel.elf | grep -c LOAD"
--- stdout
1
$ freestanding-loader kernel.elf
? 7
--- stdout
hello from the image
732803074
144

=== a freestanding image's joined strings and float texts come from its own system_alloc
$ corvc kernel.cv --target=freestanding-x64 -o kernel.elf
--- file kernel.cv
fn system_write(stream: i32, bytes: *u8, count: usize)
  var services = boot_info() as *u64
  var write = services[0] as fn(i32, *u8, usize)
  write(stream, bytes, count)
endfn

fn system_exit(code: i32)
  var services = boot_info() as *u64
  var leave = services[1] as fn(i32)
  leave(code)
endfn

// Blocks cut from a pool of its own; asked counts the bytes requested.
var pool: [4096]u8
var used: u64 = 0
var asked: u64 = 0

fn system_alloc(size: usize): *u8
  var at = &pool[0] as u64 + used
  used = used + (size as u64 + 15) / 16 * 16
  asked = asked + size as u64
  return at as *u8
endfn

fn system_free(block: *u8)
endfn

// Whether the last request asked for at least want bytes, and not much more.
fn asked_for(before: u64, want: u64)
  print_bool(asked - before >= want && asked - before <= want + 64)
endfn

var before = asked
var s = str_concat("ab", "cde")
asked_for(before, 5)
before = asked
var t = str_concat(s, s)
asked_for(before, 10)
before = asked
var f = str_from_f64(2.5)
asked_for(before, 3)
print_str(s)
print_str(t)
print_str(f)
str_free(f)
str_free(t)
str_free(s)
stop 0
--- stderr
corvc: wrote kernel.elf
$ freestanding-loader kernel.elf
--- stdout
true
true
true
abcde
abcdeabcde
2.5
$ corvc kernel.cv --target=freestanding-x64 --release -o opt.elf
--- stderr
corvc: wrote opt.elf
$ freestanding-loader opt.elf
--- stdout
true
true
true
abcde
abcdeabcde
2.5

=== a run-time error in a freestanding image goes through system_write, then the image halts through system_exit
$ corvc kernel.cv --target=freestanding-x64 --base=0x4000000 --stack=16384 -o kernel.elf
--- file kernel.cv
fn system_write(stream: i32, bytes: *u8, count: usize)
  var services = boot_info() as *u64
  var write = services[0] as fn(i32, *u8, usize)
  write(stream, bytes, count)
endfn

fn system_exit(code: i32)
  var services = boot_info() as *u64
  var leave = services[1] as fn(i32)
  leave(code)
endfn

fn divide(a: i64, b: i64): i64
  if b == 0 then
    halt("nothing to divide by")
  end
  return a / b
endfn

print_i64(divide(10, 2))
print_i64(divide(10, 0))
--- stderr
corvc: wrote kernel.elf
$ freestanding-loader kernel.elf
? 1
--- stdout
5
--- stderr
runtime error: nothing to divide by (at line 15)
  in divide
  called from the main program, at line 21

=== a freestanding program without system_write may not print
$ corvc quiet.cv --target=freestanding-x64
? 1
--- file quiet.cv
print_str("where to?")
--- stderr
1:10: type error: 'print_str' needs somewhere to write, and a freestanding program decides that itself: define fn system_write(stream: i32, bytes: *u8, count: usize) (stream 1 is output, 2 is errors)
     1 | print_str("where to?")
       |          ^
corvc: 1 type error(s), stopping
--- absent quiet

=== a program calling the C library through extern is linked dynamically, and exits through the C library's exit
$ corvc libc.cv --target=linux64
--- file libc.cv
extern "libc.so.6" fn puts(text: *u8): i32
extern "libc.so.6" fn strlen(text: *u8): u64

fn main(): i32
  var text: [6]u8
  text[0] = 'h'
  text[1] = 'e'
  text[2] = 'l'
  text[3] = 'l'
  text[4] = 'o'
  text[5] = 0
  puts(&text[0])
  return strlen(&text[0]) as i32
endfn
--- stderr
corvc: wrote libc
$ sh -c "readelf -dW libc 2>/dev/null | grep -E 'NEEDED|FLAGS'; readelf -D -sW libc 2>/dev/null | awk '$4 == \"FUNC\" {print $8}'"
--- stdout
 0x0000000000000001 (NEEDED)             Shared library: [libc.so.6]
 0x000000000000001e (FLAGS)              BIND_NOW
exit
puts
strlen
--- stdout linux32
 0x00000001 (NEEDED)                     Shared library: [libc.so.6]
 0x0000001e (FLAGS)                      BIND_NOW
 0x6ffffffb (FLAGS_1)                    Flags: NOW
exit
puts
strlen
$ sh -c "./libc > out.txt; echo status $?; cat out.txt"
--- stdout
status 5
hello

=== the line table maps the tree tier's code to its source lines, for addr2line and gdb
# gdb runs the program, which a kernel that cannot start 32-bit programs cannot
# do: the 32-bit line table is checked in run_targets32.t.
only linux64
$ corvc lines.cv --target=linux64
--- file lines.cv
fn add(a: i64, b: i64): i64
  var s = a + b
  if s > 100 then
    print_str("big")
  end
  return s
endfn
print_i64(add(1, 2))
--- stderr
corvc: wrote lines
$ sh -c "llvm-dwarfdump --verify lines > /dev/null && echo verified"
--- stdout
verified
$ sh -c "addr2line -e lines $(readelf -sW lines | awk '$8 == \"add\" {print $2}') | sed 's|.*/||'"
--- stdout
lines.cv:1
$ sh -c "gdb -batch -ex 'break add' -ex run -ex bt lines 2>&1 | grep -E '^#' | sed 's/0x[0-9a-f]* in //'"
--- stdout
#0  add () at lines.cv:2
#1  _start () at lines.cv:8

=== each function's code is a line-table sequence of its own: its first address has its first line, a call goes back to a function defined earlier, and the runtime, the start-up code and the call of main have no line
only linux64
$ corvc seq.cv --target=linux64
--- file seq.cv
fn scale(n: i32): i32
  var total = 0
  var i = 0
  while i < n do
    total = total + 3
    i = i + 1
  end
  return total
endfn
fn main(): i32
  var v = scale(4)
  print_i64(v as i64)
  return 0
endfn
print_str("start ")
--- file label.sh
# Names every address by its first appearance (A1, A2, ...), so that a
# breakpoint and the line it stops on show the same name; offsets into a
# symbol become N.
sed -E 's/0x0*([0-9a-f]+)/0x\1/g; s/<([^+>]+)\+[0-9]+>/<\1+N>/g' |
  awk '{ out = ""
         while (match($0, /0x[0-9a-f]+/)) {
           a = substr($0, RSTART, RLENGTH)
           if (!(a in name)) name[a] = "A" ++n
           out = out substr($0, 1, RSTART - 1) name[a]
           $0 = substr($0, RSTART + RLENGTH)
         }
         print out $0 }'
--- stderr
corvc: wrote seq
$ sh -c "llvm-dwarfdump --verify seq > /dev/null && echo verified"
--- stdout
verified
$ sh -c "readelf --debug-dump=decodedline seq | awk '$1 == \"seq.cv\" {print $2}' | paste -sd' '"
--- stdout
1 2 3 4 5 6 8 - 10 11 12 13 - 15 -
$ sh -c "gdb -nx -batch -ex 'info line *scale' -ex 'info line *main' -ex 'info line *_start' -ex 'info line *corvc_runtime' -ex 'break seq.cv:8' -ex 'break seq.cv:12' -ex 'info line seq.cv:8' -ex 'info line seq.cv:12' -ex 'set backtrace past-main on' -ex 'run > /dev/null' -ex bt -ex continue -ex bt seq 2>&1 | sh label.sh"
--- stdout
Line 1 of "seq.cv" starts at address A1 <scale> and ends at A2 <scale+N>.
Line 10 of "seq.cv" starts at address A3 <main> and ends at A4 <main+N>.
No line number information available for address A5 <_start>
No line number information available for address A6 <corvc_runtime>
Breakpoint 1 at A7: file seq.cv, line 8.
Breakpoint 2 at A8: file seq.cv, line 12.
Line 8 of "seq.cv" starts at address A7 <scale+N> and ends at A3 <main>.
Line 12 of "seq.cv" starts at address A8 <main+N> and ends at A9 <main+N>.

Breakpoint 1, scale () at seq.cv:8
8	  return total
#0  scale () at seq.cv:8
#1  A10 in main () at seq.cv:11
#2  A11 in _start ()

Breakpoint 2, main () at seq.cv:12
12	  print_i64(v as i64)
#0  main () at seq.cv:12
#1  A11 in _start ()

=== a Windows program is a PE32+ console executable: objdump reads its header values, sections and KERNEL32 imports
$ corvc win.cv --target=windows64
--- file win.cv
print_str("hi")
--- stderr
corvc: wrote win.exe
$ sh -c "x86_64-w64-mingw32-objdump -p win.exe | grep -E '^(Characteristics|Time|Magic|Major|Minor|ImageBase|SectionAlignment|FileAlignment|SizeOfHeaders|CheckSum|Subsystem|DllCharacteristics|SizeOfStack|SizeOfHeap|NumberOfRvaAndSizes)' | tr -s '\t' ' '"
--- stdout
Characteristics 0x22
Time/Date Thu Jan 1 00:00:00 1970
Magic 020b (PE32+)
MajorLinkerVersion 1
MinorLinkerVersion 0
ImageBase 0000000140000000
SectionAlignment 00001000
FileAlignment 00000200
MajorOSystemVersion 6
MinorOSystemVersion 0
MajorImageVersion 0
MinorImageVersion 0
MajorSubsystemVersion 6
MinorSubsystemVersion 0
SizeOfHeaders 00000400
CheckSum 00000000
Subsystem 00000003 (Windows CUI)
DllCharacteristics 00008160
SizeOfStackReserve 0000000000800000
SizeOfStackCommit 0000000000001000
SizeOfHeapReserve 0000000000100000
SizeOfHeapCommit 0000000000001000
NumberOfRvaAndSizes 00000010
$ sh -c "x86_64-w64-mingw32-objdump -p win.exe | awk '/^Entry (1|c) / {print \"directory\", $2, \"size\", $4} /DLL Name/ {print $3} /^\t[0-9a-f]+\t/ {print \" \", $3}'"
--- stdout
directory 1 size 00000028
directory c size 00000070
KERNEL32.dll
  GetStdHandle
  WriteFile
  ExitProcess
  VirtualAlloc
  VirtualFree
  AddVectoredExceptionHandler
  ReadFile
  CreateFileA
  CloseHandle
  GetCommandLineA
  TlsAlloc
  CreateThread
  WaitForSingleObject
$ sh -c "x86_64-w64-mingw32-objdump -h win.exe | awk '/^ +[0-9] / {name = $2; getline; print name \":\" $0}' | tr -s ' ' ' '"
--- stdout
.text: CONTENTS, ALLOC, LOAD, READONLY, CODE
.data: CONTENTS, ALLOC, LOAD, DATA
.idata: CONTENTS, ALLOC, LOAD, DATA
