# 64-bit Windows programs run under wine (run.py gives every wine command one
# shared WINEPREFIX; CTest runs this file with run.py --windows, next to the
# run_*.t cases turned into Windows programs): functions of the program's own
# DLLs, callbacks from Windows code into the program, the C library's exit,
# and the file, stream and argument routines together.

=== externs from three DLLs share a descriptor per DLL whatever their case, callbacks come back through entry wrappers, and main's result leaves through msvcrt's exit
$ corvc dlls.cv --target=windows64
--- file dlls.cv
extern "msvcrt.dll" fn strlen(text: *u8): u64
extern "msvcrt.dll" fn qsort(base: *u8, count: u64, size: u64, compare: fn(*u8, *u8): i32)
extern "user32.dll" fn CharUpperA(text: *u8): *u8
extern "USER32.DLL" fn CharLowerA(text: *u8): *u8
extern "kernel32.dll" fn CreateThread(security: *u8, stack: u64, start: fn(*u8): u32, arg: *u8, flags: u32, id: *u8): *u8
extern "KERNEL32.dll" fn WaitForSingleObject(handle: *u8, ms: u32): u32
extern "KERNEL32.dll" fn CloseHandle(handle: *u8): i32

fn by_value(a: *u8, b: *u8): i32
  var x = (a as *i64)[0]
  var y = (b as *i64)[0]
  if x < y then
    return -1
  end
  if x > y then
    return 1
  end
  return 0
endfn

fn from_outside(arg: *u8): u32
  print_str("in a thread the program did not start")
  if arg as u64 != 0 then
    halt("given up outside")
  end
  return 7
endfn

fn main(): i32
  var text: [6]u8
  text[0] = 'h'
  text[1] = 'e'
  text[2] = 'L'
  text[3] = 'l'
  text[4] = 'o'
  text[5] = 0
  CharUpperA(&text[0])
  print_str(str_from_bytes(&text[0], 5))
  CharLowerA(&text[0])
  print_str(str_from_bytes(&text[0], 5))
  var numbers: [5]i64
  numbers[0] = 40
  numbers[1] = -3
  numbers[2] = 12
  numbers[3] = 0
  numbers[4] = 7
  qsort(&numbers[0] as *u8, 5, 8, by_value)
  var i = 0
  while i < 5 do
    print_i64(numbers[i])
    i = i + 1
  end
  var handle = CreateThread(0 as *u8, 0, from_outside, (arg_count() - 1) as u64 as *u8, 0, 0 as *u8)
  WaitForSingleObject(handle, 4294967295)
  CloseHandle(handle)
  print_bool(target_windows())
  return strlen(&text[0]) as i32
endfn
--- stderr
corvc: wrote dlls.exe
$ sh -c "x86_64-w64-mingw32-objdump -p dlls.exe | awk '/^Entry (1|c) / {print \"directory\", $2, \"size\", $4} /DLL Name/ {print $3} /^\t[0-9a-f]+\t/ {print \" \", $3}'"
--- stdout
directory 1 size 00000050
directory c size 000000b0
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
  CreateThread
msvcrt.dll
  exit
  qsort
  strlen
user32.dll
  CharUpperA
  CharLowerA
$ wine ./dlls.exe
? 5
--- stdout
HELLO
hello
-3
0
7
12
40
in a thread the program did not start
true
$ wine ./dlls.exe give-up
? 1
--- stdout
HELLO
hello
-3
0
7
12
40
in a thread the program did not start
--- stderr
runtime error: given up outside (at line 24)
  in from_outside
  on a thread started outside Corvane (by a library)

=== files, the standard streams, arguments and float printing together, with standard input
$ corvc win.cv --target=windows64
--- file win.cv
var h = file_open(arg_at(1), "a+")
file_write_byte(stdout_handle(), file_read_byte(h) as u8)
file_write_str(h, "x\n")
print_i32(file_read_byte(h))
file_close(h)
file_write_str(stderr_handle(), "e\n")
print_bool(stdin_eof())
print_i32(stdin_read_byte() + arg_count())
print_f64(0.1)
print_str(str_from_f64(2.5))
print_bool(stdin_eof())
--- file data.txt
old
--- stderr
corvc: wrote win.exe
$ wine ./win.exe data.txt "second arg"
--- stdin
A
--- stdout-bytes
b'o108\nfalse\n68\n0.1\n2.5\nfalse\n'
--- stderr
e
--- written data.txt
old
x

=== floats go to the C library by argument position in the Win64 convention, and come back in xmm0
$ corvc floats.cv --target=windows64
--- file floats.cv
extern "msvcrt.dll" fn ldexp(x: f64, e: i32): f64
extern "msvcrt.dll" fn pow(x: f64, y: f64): f64
extern "msvcrt.dll" fn sqrtf(x: f32): f32
extern "msvcrt.dll" fn abs(x: i32): i32

print_f64(ldexp(1.5, 4))
print_f64(pow(2.0, 10.0))
print_f64(sqrtf(2.25) as f64)
print_i32(abs(-12))
--- stderr
corvc: wrote floats.exe
$ wine ./floats.exe
--- stdout
24
1024
1.5
12
