# Run-time errors of programs built for 64-bit Linux: the message with its
# place, the chain of calls that led there, and status 1.

=== a division by zero three calls deep prints the chain, with a repeated call counted once
$ corvc chain.cv --target=linux64
--- file chain.cv
fn down(n: i64, d: i64): i64
  if n == 0 then
    return 100 / d
  end
  var r: i64 = 0
  r = down(n - 1, d)
  return r
endfn

fn middle(d: i64): i64
  var r = down(3, d)
  return r + 1
endfn

print_i64(middle(5))
print_i64(middle(0))
--- stderr
corvc: wrote chain
$ ./chain
? 1
--- stdout
21
--- stderr
runtime error: division by zero (at line 3, column 16)
  in down
  called from down, at line 6 (x3)
  called from middle, at line 11
  called from the main program, at line 16

=== halt in the top-level code names its line and nothing more
$ corvc h.cv --target=linux64
--- file h.cv
var limit = 3
var n = 4
if n > limit then
  print_str("checking")
  halt("bad input")
end
--- stderr
corvc: wrote h
$ ./h
? 1
--- stdout
checking
--- stderr
runtime error: bad input (at line 5)

=== halt inside functions: the line of the halt, then the calls, from main
$ corvc h.cv --target=linux64
--- file h.cv
fn check(n: i64)
  if n > 2 then
    halt("too big")
  end
endfn

fn main()
  check(1)
  check(3)
endfn
--- stderr
corvc: wrote h
$ ./h
? 1
--- stderr
runtime error: too big (at line 3)
  in check
  called from main, at line 9
  called from the main program, when the program started

=== an error inside a top-level variable's initial value reports that statement's line
$ corvc init.cv --target=linux64
--- file init.cv
fn share(total: i64, parts: i64): i64
  return total / parts
endfn
var a = share(10, 2)
print_i64(a)
var b = share(10, 0)
print_i64(b)
--- stderr
corvc: wrote init
$ ./init
? 1
--- stdout
5
--- stderr
runtime error: division by zero (at line 2, column 16)
  in share
  called from the main program, at line 6

=== recursion that never stops ends with the stack-overflow message and the deepest calls
$ corvc deep.cv --target=linux64
--- file deep.cv
fn dive(n: i64): i64
  var r = dive(n + 1)
  return r + 1
endfn

print_str("diving")
print_i64(dive(0))
--- stderr
corvc: wrote deep
$ sh -c "ulimit -s 8192; ./deep 2>&1 | sed 's/([0-9]* deeper/(N deeper/'"
--- stdout
diving
runtime error: stack overflow -- the program ran out of stack space, almost always because a function keeps calling itself (recursion that never stops, or goes too deep)
  ... (N deeper calls not recorded)
  called from dive, at line 2 (x256)
  called from the main program, at line 7

=== recursion 100,000 deep runs to its end
$ corvc deep.cv --target=linux64
--- file deep.cv
fn depth(n: i64): i64
  if n == 0 then
    return 0
  end
  var r = depth(n - 1)
  return r + 1
endfn
var n: i64 = 1
while n <= 100000 do
  print_i64(depth(n))
  n = n * 10
end
--- stderr
corvc: wrote deep
$ sh -c "ulimit -s 8192; ./deep"
--- stdout
1
10
100
1000
10000
100000

=== an unlimited stack gets the limit of an 8 MiB one
# Stack limits set with ulimit are a Linux fact: the shell command names the
# program bare (test -x dive), which keeps the case from the Windows run.
$ corvc dive.cv --target=linux64
--- file dive.cv
fn dive(n: i64): i64
  var r = dive(n + 1)
  return r + 1
endfn
print_i64(dive(0))
--- stderr
corvc: wrote dive
$ sh -c "test -x dive && a=$(ulimit -s 8192; ./dive 2>&1 | sed -n 2p); b=$(ulimit -s unlimited; ./dive 2>&1 | sed -n 2p); [ \"$a\" = \"$b\" ] && echo \"$b\" | sed 's/[0-9][0-9]*/N/'"
--- stdout
  ... (N deeper calls not recorded)

=== a small soft stack limit still leaves the program room to run
$ corvc small.cv --target=linux64
--- file small.cv
fn depth(n: i64): i64
  if n == 0 then
    return 0
  end
  var r = depth(n - 1)
  return r + 1
endfn
print_i64(depth(1000))
--- stderr
corvc: wrote small
$ sh -c "ulimit -s 256; ./small"
--- stdout
1000

=== an index out of bounds names the index, the length and the place, without the chain
$ corvc idx.cv --target=linux64
--- file idx.cv
fn pick(a: [4]i64, i: i64): i64
  return a[i]
endfn
var a: [4]i64
print_i64(pick(a, 3))
print_i64(pick(a, 4))
--- stderr
corvc: wrote idx
$ ./idx
? 1
--- stdout
0
--- stderr
runtime error: index 4 out of bounds (length 4) (at line 2, column 11)

=== an unsigned index out of bounds is printed unsigned, also the largest u64 and one whose top bit is set
$ corvc big.cv --target=linux64
--- file big.cv
fn pick(a: [3]i32, i: u64): i32
  return a[i]
endfn
var a: [3]i32
var s: []i32 = a
print_i32(s[2 as u64])
var top: u64 = 9223372036854775808
if pick(a, 1) == 0 then
  print_i32(s[top + 5])
end
--- stderr
corvc: wrote big
$ ./big
? 1
--- stdout
0
--- stderr
runtime error: index 9223372036854775813 out of bounds (length 3) (at line 9, column 14)
$ corvc max.cv --target=linux64
--- file max.cv
var a: [3]i32
var i: u64 = 18446744073709551615
print_i32(a[i])
--- stderr
corvc: wrote max
$ ./max
? 1
--- stderr
runtime error: index 18446744073709551615 out of bounds (length 3) (at line 3, column 12)

=== signed 64-bit / and % divide by every divisor but -1; the most negative value by -1 is an overflow
$ corvc div.cv --target=linux64
--- file div.cv
fn quotient(a: i64, b: i64): i64
  return a / b
endfn
fn remainder(a: i64, b: i64): i64
  return a % b
endfn
var lo: i64 = -9223372036854775807 - 1
print_i64(quotient(7, 2))
print_i64(quotient(-7, 2))
print_i64(remainder(-7, 2))
print_i64(quotient(lo, 1))
print_i64(quotient(lo, -2))
print_i64(remainder(lo, 3))
print_i64(quotient(-5, -1))
print_i64(remainder(lo, -1))
--- stderr
corvc: wrote div
$ ./div
? 1
--- stdout
3
-3
-1
-9223372036854775808
4611686018427387904
-2
5
--- stderr
runtime error: integer overflow: the result of '%' doesn't fit in i64 (at line 5, column 12)
  in remainder
  called from the main program, at line 15
$ corvc q.cv --target=linux64
--- file q.cv
var lo: i64 = -9223372036854775807 - 1
var minus: i64 = -1
print_i64(lo / minus)
--- stderr
corvc: wrote q
$ ./q
? 1
--- stderr
runtime error: integer overflow: the result of '/' doesn't fit in i64 (at line 3, column 14)
