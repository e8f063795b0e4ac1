# --release-checked keeps the run-time checks but no chain of calls;
# --release drops both, so integer arithmetic wraps, and hands every function
# and the top-level code to the optimising tier, which gives back to the tree
# tier what it refuses.

=== an overflow is a run-time error with the chain, without it under --release-checked, and wraps under --release
$ corvc wrap.cv --target=linux64 -o checked
--- file wrap.cv
fn grow(x: i32): i32
  var y = x + 1
  return y
endfn
print_i32(grow(5))
print_i32(grow(2147483647))
print_str("after")
--- stderr
corvc: wrote checked
$ ./checked
? 1
--- stdout
6
--- stderr
runtime error: integer overflow: the result of '+' doesn't fit in i32 (at line 2, column 13)
  in grow
  called from the main program, at line 6
$ corvc wrap.cv --target=linux64 --release-checked -o rc
--- stderr
corvc: wrote rc
$ ./rc
? 1
--- stdout
6
--- stderr
runtime error: integer overflow: the result of '+' doesn't fit in i32 (at line 2, column 13)
  (the chain of calls that led here isn't recorded in a --release build --
   compile without --release-checked to see it)
$ corvc wrap.cv --target=linux64 --release -o rel
--- stderr
corvc: wrote rel
$ ./rel
--- stdout
6
-2147483648
after

=== halt in a --release build gives no line and says the chain isn't kept
$ corvc h.cv --target=linux64 --release
--- file h.cv
fn check(n: i64)
  if n > 2 then
    halt("too big")
  end
endfn
check(3)
--- stderr
corvc: wrote h
$ ./h
? 1
--- stderr
runtime error: too big
  (the chain of calls that led here isn't recorded in a --release build --
   compile without --release-checked to see it)

=== every function of a --release build is offered to the optimising tier, which lowers what it can
# A 32-bit program has no optimising tier: nothing is offered to it.
env CORVC_OPT_WHY=1
env CORVC_OPT_ONLY=twice
env CORVC_OPT_LIST=1
$ corvc opt.cv --target=linux64 --release
--- file opt.cv
fn twice(x: i64): i64
  var y = x * 2
  return y
endfn
fn main(): i64
  return twice(21)
endfn
--- stderr
opt #0 twice
corvc: wrote opt
--- stderr linux32
corvc: wrote opt
$ ./opt
? 42

=== a function the optimising tier refuses goes to the tree tier, and CORVC_OPT_WHY says why
# A 32-bit program has no optimising tier: nothing is offered to it.
env CORVC_OPT_WHY=1
env CORVC_OPT_ONLY=jumpy
$ corvc lab.cv --target=linux64 --release
--- file lab.cv
fn jumpy(n: i64): i64
  var i = n
  ::again::
  i = i - 1
  if i > 0 then
    goto again
  end
  return i
endfn
fn main(): i64
  return jumpy(5) + 3
endfn
--- stderr
opt: jumpy: a statement of kind 13
corvc: wrote lab
--- stderr linux32
corvc: wrote lab
$ ./lab
? 3

=== a global whose address the top-level code takes lives in the data section, where a pointer to it outlives the top-level code
$ corvc g.cv --target=linux64 --release
--- file g.cv
var g: i64 = 5
var p = &g
var hidden: i64 = 7
var q = &hidden
*q = 8

fn main(): i64
  // main's frame lies where the top-level code's frame was
  var buf: [64]i64
  for i = 0 as i64, 63 do
    buf[i] = 99
  end
  *p = *p + buf[3] - 99 + 1
  print_i64(*p)
  print_i64(*q)
  return 0
endfn
--- stderr
corvc: wrote g
$ ./g
--- stdout
6
8

=== CORVC_NO_OPT and CORVC_OPT_MAX keep functions from the optimising tier, CORVC_NO_OPT_TOP the top-level code
env CORVC_OPT_WHY=1
env CORVC_OPT_MAX=0
env CORVC_NO_OPT_TOP=1
$ corvc opt.cv --target=linux64 --release
--- file opt.cv
fn main(): i64
  return 3
endfn
--- stderr
corvc: wrote opt
$ ./opt
? 3

=== a --release-checked or checked build never offers anything to the optimising tier
env CORVC_OPT_WHY=1
$ corvc opt.cv --target=linux64 --release-checked
--- file opt.cv
fn main(): i64
  return 3
endfn
--- stderr
corvc: wrote opt
$ ./opt
? 3

=== under --release negating an unsigned value wraps to its type's width; checked, only 0 may be negated
$ corvc neg.cv --target=linux64 --release
--- file neg.cv
var a: u8 = 1
var b: u16 = 300
var c: u32 = 7
var z: u8 = 0
print_i64((-a) as i64)
print_i64((-b) as i64)
print_i64((-c) as i64)
print_i64((-z) as i64)
print_i64((-a + 1) as i64)
--- stderr
corvc: wrote neg
$ ./neg
--- stdout
255
65236
4294967289
0
0
$ corvc neg.cv --target=linux64 -o checked
--- stderr
corvc: wrote checked
$ ./checked
? 1
--- stderr
runtime error: integer overflow: negating this value doesn't fit in u8 (at line 5, column 12)
