# The ways out of the x86-32 builder besides 32-bit Linux programs: a
# freestanding i386 image run by a loader of our own, and the line information
# that debuggers read.

=== a freestanding 32-bit image runs under our loader, writing and exiting through its own hooks
$ corvc kernel.cv --target=freestanding-32 -o kernel.elf
--- file kernel.cv
// The loader hands over a table of its services (boot_info) and a magic
// number (boot_magic); the hooks call the services through the table.
fn system_write(stream: i32, bytes: *u8, count: usize)
  var services = boot_info() as *usize
  var write = services[0] as fn(i32, *u8, usize)
  write(stream, bytes, count)
endfn

fn system_exit(code: i32)
  var services = boot_info() as *usize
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
print_i64(sizeof(usize) as i64)
stop 7
--- stderr
corvc: wrote kernel.elf
$ sh -c "readelf -hlW kernel.elf | grep -E 'Class|Machine'; readelf -lW kernel.elf | awk '/LOAD/ {print $3, $7}'"
--- stdout
  Class:                             ELF32
  Machine:                           Intel 80386
0x00100000 RWE
$ freestanding-loader32 kernel.elf
? 7
--- stdout
hello from the image
732803074
144
4

=== a run-time error in a freestanding 32-bit image goes through system_write, then the image halts through system_exit
$ corvc kernel.cv --target=freestanding-32 --base=0x4000000 --stack=16384 -o kernel.elf
--- file kernel.cv
fn system_write(stream: i32, bytes: *u8, count: usize)
  var services = boot_info() as *usize
  var write = services[0] as fn(i32, *u8, usize)
  write(stream, bytes, count)
endfn

fn system_exit(code: i32)
  var services = boot_info() as *usize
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
$ freestanding-loader32 kernel.elf
? 1
--- stdout
5
--- stderr
runtime error: nothing to divide by (at line 15)
  in divide
  called from the main program, at line 21

=== the 32-bit line table maps functions and top-level statements, top-level variables included, to their lines
$ corvc lines.cv --target=linux32
--- file lines.cv
var base = 40
fn add(a: i64, b: i64): i64
  var s = a + b
  return s
endfn
var total = add(base as i64, 2)
print_i64(total)
--- stderr
corvc: wrote lines
$ sh -c "llvm-dwarfdump --verify lines > /dev/null && echo verified"
--- stdout
verified
$ sh -c "objdump --dwarf=decodedline lines | awk '$1 == \"lines.cv\" {print $2}' | paste -sd' '"
--- stdout
2 3 4 1 6 7 -
$ sh -c "addr2line -e lines $(readelf -sW lines | awk '$8 == \"add\" {print $2}') | sed 's|.*/||'"
--- stdout
lines.cv:2
$ ./lines
--- stdout
42
