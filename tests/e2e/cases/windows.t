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

=== a DLL function with up to four arguments may write all of its 32-byte home area: the caller's values above the call survive it, and the stack is aligned to 16 at the call
$ x86_64-w64-mingw32-as spill.s -o spill.o
$ x86_64-w64-mingw32-ld --shared -e start spill.o -o spill.dll
$ corvc home.cv --target=windows64
--- file spill.s
# spillN answers the sum of its N arguments, read back from its home area:
# it first fills all 32 bytes of that area with a pattern, then stores its
# argument registers there. On a stack that was not aligned to 16 at the call
# it answers -1.
	.text
	.globl spill0, spill1, spill2, spill3, spill4, start
start:
	mov $1, %eax
	ret
	.macro spill count
	lea 8(%rsp), %rax
	test $15, %rax
	jnz misaligned
	movabs $0x7777777777777777, %rax
	mov %rax, 8(%rsp)
	mov %rax, 16(%rsp)
	mov %rax, 24(%rsp)
	mov %rax, 32(%rsp)
	.if \count > 0
	mov %rcx, 8(%rsp)
	.endif
	mov 8(%rsp), %rax
	.if \count == 0
	xor %eax, %eax
	.endif
	.if \count > 1
	mov %rdx, 16(%rsp)
	add 16(%rsp), %rax
	.endif
	.if \count > 2
	mov %r8, 24(%rsp)
	add 24(%rsp), %rax
	.endif
	.if \count > 3
	mov %r9, 32(%rsp)
	add 32(%rsp), %rax
	.endif
	ret
	.endm
spill0: spill 0
spill1: spill 1
spill2: spill 2
spill3: spill 3
spill4: spill 4
misaligned:
	mov $-1, %rax
	ret
	.section .drectve
	.ascii " -export:spill0 -export:spill1 -export:spill2 -export:spill3 -export:spill4"
--- file home.cv
extern "spill.dll" fn spill0(): i64
extern "spill.dll" fn spill1(a: i64): i64
extern "spill.dll" fn spill2(a: i64, b: i64): i64
extern "spill.dll" fn spill3(a: i64, b: i64, c: i64): i64
extern "spill.dll" fn spill4(a: i64, b: i64, c: i64, d: i64): i64

fn nested(k: i64): i64
  var below = k * 7
  var total = below + 1000 * (k + 100 * (spill1(k) + 10 * spill2(k, 5)))
  return total + below
endfn

fn main(): i32
  var a: i64 = 3
  print_i64(a + spill0())
  print_i64(a * 2 + (a + spill0()))
  print_i64(a + spill1(40))
  print_i64(a * 2 + (a + spill1(50)))
  print_i64(a + spill2(600, 7))
  print_i64(a * 2 + (a + spill2(800, 9)))
  print_i64(a + spill3(1, 20, 300))
  print_i64(a * 2 + (a + spill4(1, 20, 300, 4000)))
  print_i64(nested(2))
  print_i64(a)
  return 0
endfn
--- stderr
corvc: wrote home.exe
$ wine ./home.exe
--- stdout
3
9
43
59
610
818
324
4330
7202028
3
