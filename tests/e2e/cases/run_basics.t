# Programs built for 64-bit Linux and run: output, exit statuses, stop, and
# the top-level code with its globals in program order.

=== hello world prints and ends with 0
$ corvc hello.cv --target=linux64
--- file hello.cv
print_str("Hello, world!")
--- stderr
corvc: wrote hello
$ ./hello
--- stdout
Hello, world!

=== main's integer result is the exit status, after the top-level code
$ corvc prog.cv --target=linux64 -o prog
--- file prog.cv
fn main(): i32
  print_str("main")
  return 42
endfn
print_str("top")
--- stderr
corvc: wrote prog
$ ./prog
? 42
--- stdout
top
main

=== a main without a result, and a program without main, end with 0
$ corvc a.cv --target=linux64
--- file a.cv
fn main()
  print_str("no result")
endfn
--- file b.cv
print_str("no main")
--- stderr
corvc: wrote a
$ ./a
--- stdout
no result
$ corvc b.cv --target=linux64
--- stderr
corvc: wrote b
$ ./b
--- stdout
no main

=== stop ends the program at once with its value, or with 0 without one
$ corvc s.cv --target=linux64
--- file s.cv
fn leave(code: i32)
  if code > 0 then
    stop code
  end
  stop
endfn
print_str("before")
leave(3)
print_str("never")
--- file t.cv
fn main(): i32
  print_str("stopping")
  if str_len("x") > 0 then
    stop
  end
  return 9
endfn
--- stderr
corvc: wrote s
$ ./s
? 3
--- stdout
before
$ corvc t.cv --target=linux64
--- stderr
corvc: wrote t
$ ./t
--- stdout
stopping

=== globals get their values in program order, and functions see them
$ corvc order.cv --target=linux64
--- file order.cv
var greeting = "hello"
var count: i64 = 3
fn show()
  print_str(greeting)
  print_i64(count)
endfn
show()
count = count + 1
show()
var late: i64
print_i64(late)
fn main(): i64
  show()
  return count
endfn
--- stderr
corvc: wrote order
$ ./order
? 4
--- stdout
hello
3
hello
4
0
hello
4

=== a function no reachable code calls is not in the program
# (the mathematics library's globals INF and NAN are made with from_bits)
$ corvc parts.cv --target=linux64
--- file parts.cv
fn used(): i64
  return 7
endfn
fn never_called(): i64
  return used() + 1
endfn
fn main(): i64
  return used()
endfn
--- stderr
corvc: wrote parts
$ sh -c "readelf -sW parts | awk '$4 == \"FUNC\" {print $8}' | grep -v '^__rt[.]'"
--- stdout
corvc_runtime
__m.from_bits
used
main
_start
$ ./parts
? 7

=== a range loop over an unsigned type counts up whatever the top bit of its step
$ corvc steps.cv --target=linux64
--- file steps.cv
// Each step has its type's top bit set; each loop runs twice, then the next
// value leaves the limit or the type.
var count = 0
var w0: u32 = 0
for w = w0, 4000000000, 3000000000 do
  print_i64(w as i64)
  count = count + 1
end
var z0: usize = 0
for z = z0, 4000000000, 2147483648 do
  print_i64(z as i64)
  count = count + 1
end
var q0: u64 = 1
for q = q0, 18446744073709551615, 9223372036854775808 do
  print_i64((q >> 1) as i64)
  count = count + 1
end
var b0: u8 = 5
for b = b0, 250, 200 do
  print_i64(b as i64)
  count = count + 1
end
print_i64(count as i64)
--- stderr
corvc: wrote steps
$ ./steps
--- stdout
0
3000000000
0
2147483648
0
4611686018427387904
5
205
8
