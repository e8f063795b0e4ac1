# --release-checked keeps the run-time checks but no chain of calls;
# --release drops both, so integer arithmetic wraps. Until the optimising tier
# is built, every function of a --release build goes to the tree tier.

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

=== every function of a --release build is offered to the optimising tier, which refuses it for now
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
opt: twice: the optimising tier is not in this build of corvc yet
opt: (top level): the optimising tier is not in this build of corvc yet
corvc: wrote opt
--- stderr linux32
corvc: wrote opt
$ ./opt
? 42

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
