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
2 3 4 - 1 6 7 -
$ sh -c "addr2line -e lines $(readelf -sW lines | awk '$8 == \"add\" {print $2}') | sed 's|.*/||'"
--- stdout
lines.cv:2
$ ./lines
--- stdout
42

=== each 32-bit function's code is a line-table sequence of its own: its first address has its first line, and the runtime, the start-up code and the call of main have none
# gdb reads the file without running it, which this kernel cannot.
$ corvc seq.cv --target=linux32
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
--- file places.sh
# The first addresses of the runtime, scale, main and _start, then the code's
# last byte (in the call of main and the exit), where _start's symbol ends.
readelf -sW seq | awk '$8 == "corvc_runtime" || $8 == "scale" || $8 == "main" || $8 == "_start" {print "0x" $2}'
set -- $(readelf -sW seq | awk '$8 == "_start" {print $2, $3}')
printf '0x%x\n' $((0x$1 + $2 - 1))
--- stderr
corvc: wrote seq
$ sh -c "llvm-dwarfdump --verify seq > /dev/null && echo verified"
--- stdout
verified
$ sh -c "readelf --debug-dump=decodedline seq | awk '$1 == \"seq.cv\" {print $2}' | paste -sd' '"
--- stdout
1 2 3 4 5 6 8 - 10 11 12 13 - 15 -
$ sh -c "addr2line -e seq $(sh places.sh)"
--- stdout
??:?
seq.cv:1
seq.cv:10
??:?
??:?
$ sh -c "gdb -nx -batch -ex 'info line *scale' -ex 'info line *main' -ex 'info line *_start' -ex 'info line *corvc_runtime' -ex 'break seq.cv:8' -ex 'break seq.cv:12' -ex 'info line seq.cv:8' -ex 'info line seq.cv:12' seq 2>&1 | sh label.sh"
--- stdout
Line 1 of "seq.cv" starts at address A1 <scale> and ends at A2 <scale+N>.
Line 10 of "seq.cv" starts at address A3 <main> and ends at A4 <main+N>.
No line number information available for address A5 <_start>
No line number information available for address A6 <corvc_runtime>
Breakpoint 1 at A7: file seq.cv, line 8.
Breakpoint 2 at A8: file seq.cv, line 12.
Line 8 of "seq.cv" starts at address A7 <scale+N> and ends at A3 <main>.
Line 12 of "seq.cv" starts at address A8 <main+N> and ends at A9 <main+N>.
