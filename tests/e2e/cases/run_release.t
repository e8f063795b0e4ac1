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
# A 32-bit program has no optimising tier: nothing is offered to it. The
# attempt counter moves only while CORVC_OPT_MAX is set.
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
opt #-1 twice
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

=== the optimising tier: loops at the limits of their types, negative steps, for-in, self tail calls with and without an accumulator, arguments swapped by a tail call, inlined calls
$ corvc loops.cv --target=linux64 --release
--- file loops.cv
fn sum(n: i64): i64
  if n == 0 then
    return 0
  end
  return n + sum(n - 1)
endfn

fn fact(n: i64, acc: i64): i64
  if n <= 1 then
    return acc
  end
  return fact(n - 1, acc * n)
endfn

fn swap_down(a: i64, b: i64, k: i64): i64
  if k == 0 then
    return a * 10 + b
  end
  return swap_down(b, a, k - 1)
endfn

fn small(x: i32): i32
  return x * 3 + 1
endfn

fn main(): i32
  var count = 0
  for b = 250 as u8, 255 do
    count += 1 + (b as i32) * 0
  end
  print_i32(count)
  var top: u64 = 0
  for q = 18446744073709551610 as u64, 18446744073709551615 do
    top = q
  end
  print_i64((top >> 60) as i64)
  for i = 10 as i64, 1, -3 do
    print_i64(i)
  end
  for i = 1 as i64, 0 do
    print_i64(i)
  end
  var n: i32 = 0
  repeat
    n += 1
  until n >= 4
  print_i32(small(n))
  var total: i64 = 0
  var xs: [4]i64
  xs[0] = 5
  xs[3] = 7
  for x in xs do
    total += x
  end
  print_i64(total)
  print_i64(sum(100000))
  print_i64(fact(20, 1))
  print_i64(swap_down(1, 2, 3))
  return 0
endfn
--- stderr
corvc: wrote loops
$ ./loops
--- stdout
6
15
10
7
4
1
13
12
5000050000
2432902008176640000
21

=== a function with self tail calls is inlined into itself once, its copy running its own tail calls as a loop: sums, wrapped sums, plain tail calls, swapped arguments, a loop in the body; a narrow result and a call inside a loop stay calls
# The default build prints the same (the tree tier does not inline).
$ corvc selfcopy.cv --target=linux64 --release -o selfcopy
--- file selfcopy.cv
fn fib(n: i64): i64
  if n < 2 then
    return n
  end
  return fib(n - 1) + fib(n - 2)
endfn

fn ack(m: i64, n: i64): i64
  if m == 0 then
    return n + 1
  end
  if n == 0 then
    return ack(m - 1, 1)
  end
  return ack(m - 1, ack(m, n - 1))
endfn

fn mix(a: i64, b: i64, k: i64): i64
  if k <= 0 then
    return a * 3 - b
  end
  var t = mix(b, a, k - 1)
  if t % 2 == 0 then
    return mix(b, t, k - 2)
  end
  return t + mix(a, b - t, k - 3)
endfn

fn swapper(a: i64, b: i64, k: i64): i64
  if k <= 0 then
    return a * 3 - b + k
  end
  var t = swapper(b, a, k - 1)
  return swapper(b, a + t, k - 2)
endfn

fn ramp(n: i64): i64
  var s: i64 = 0
  for i = 1 as i64, n do
    s += i
  end
  if n < 2 then
    return s
  end
  return s + ramp(n - 1) + ramp(n - 2)
endfn

fn wrapped(n: i64): i64
  if n < 3 then
    return 9223372036854775807 - n
  end
  return wrap_add(wrapped(n - 1), wrapped(n - 3))
endfn

fn narrow(n: i32): i32
  if n < 2 then
    return n
  end
  return narrow(n - 1) + narrow(n - 2)
endfn

fn walk(n: i64): i64
  if n <= 0 then
    return 1
  end
  var total: i64 = 0
  var i: i64 = 0
  while i < n do
    total += walk(i - 1) + 1
    i += 1
  end
  return total + walk(n - 2)
endfn

for i = 0 as i64, 12 do
  print_i64(fib(i))
end
print_i64(ack(2, 3))
print_i64(ack(3, 3))
print_i64(mix(1, 2, 9))
print_i64(mix(-5, 7, 12))
print_i64(swapper(3, 10, 17))
print_i64(ramp(12))
print_i64(wrapped(40))
print_i32(narrow(24))
print_i64(walk(9))
--- stderr
corvc: wrote selfcopy
$ ./selfcopy
--- stdout
0
1
1
2
3
5
8
13
21
34
55
89
144
9
61
-657161
-92475916220610
-1
2462
-5736961
46368
393
$ corvc selfcopy.cv --target=linux64 -o plain
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
0
1
1
2
3
5
8
13
21
34
55
89
144
9
61
-657161
-92475916220610
-1
2462
-5736961
46368
393

=== a call to a function that starts by returning at once for some arguments (a comparison of parameters and integer literals, a parameter or a literal returned) makes that test itself: both sides of the test, parameters compared with each other and with literals on either side, unsigned parameters, an argument evaluated once; a narrow parameter keeps the plain call
# The default build prints the same (the tree tier makes every call).
$ corvc early.cv --target=linux64 --release -o early
--- file early.cv
var ticks: i64 = 0

fn next(): i64
  ticks += 1
  return ticks
endfn

fn down(n: i64): i64
  if n < 2 then
    return n
  end
  return down(n - 1) * 3 + n
endfn

fn gap(a: i64, b: i64): i64
  if a > b then
    return b
  end
  return gap(a + 2, b - 1) * 2 + 1
endfn

fn floor7(n: i64): i64
  if 0 >= n then
    return 7
  end
  return floor7(n - 3) * 5 - n
endfn

fn halves(n: u64): u64
  if n < 5 then
    return n
  end
  return halves(n / 3) * 2
endfn

fn noisy(n: i64): i64
  if n == 3 then
    return 0
  end
  print_str("noisy")
  return noisy(n - 1) * 2 - 1
endfn

fn ticking(n: i64): i64
  if n < 1 then
    return n
  end
  return ticking(n - next()) * 2 + 1
endfn

fn narrow(n: i32): i64
  if n < 2 then
    return 1
  end
  return narrow(n - 1) * 2
endfn

for i = -1 as i64, 6 do
  print_i64(down(i))
  print_i64(gap(i, 4))
  print_i64(floor7(i))
end
print_i64(halves(4) as i64)
print_i64(halves(18446744073709551615) as i64)
print_i64(noisy(6))
print_i64(ticking(30))
print_i64(ticks)
print_i64(narrow(9))
--- stderr
corvc: wrote early
$ ./early
--- stdout
-1
11
7
0
11
7
1
11
34
5
7
33
18
7
32
58
7
166
179
4
160
543
4
154
4
2199023255552
noisy
noisy
noisy
-7
-1281
8
256
$ corvc early.cv --target=linux64 -o plain
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
-1
11
7
0
11
7
1
11
34
5
7
33
18
7
32
58
7
166
179
4
160
543
4
154
4
2199023255552
noisy
noisy
noisy
-7
-1281
8
256

=== a function value's call reaches every parameter, read or not
# Built in the default mode: the --release builds under each optimiser switch
# (CORVC_OPT_NONE keeps the loads of unread parameters) must print the same.
$ corvc unread.cv --target=linux64
--- file unread.cv
fn f(a: i64, b: i64, c: i64, d: i64, e: i64): i64
  return a + c + e
endfn
fn g(a: i64, b: i64, c: i64): i64
  return c
endfn
var h: fn(i64, i64, i64, i64, i64): i64 = f
var k: fn(i64, i64, i64): i64 = g
print_i64(h(1, 20, 300, 4000, 50000))
print_i64(k(7, 8, 9))
--- stderr
corvc: wrote unread
$ ./unread
--- stdout
50301
9

=== a counting loop with a negative literal step is taken by the optimising tier
# The step "-1" is a unary minus of a literal.
env CORVC_OPT_WHY=1
env CORVC_OPT_ONLY=down
$ corvc down.cv --target=linux64 --release
--- file down.cv
fn down(n: i64, m: i8, k: i32): i64
  var s: i64 = 0
  for i = n, 1, -1 do
    s = s * 3 + i
  end
  for j = m, -128, -50 do
    s = s * 3 + (j as i64)
  end
  for q = k, -7, -3 do
    s = s + (q as i64)
  end
  return s
endfn
print_i64(down(6, 127, 5))
--- stderr
corvc: wrote down
$ ./down
--- stdout
1498918

=== a negated constant step whose negation leaves its type goes to the tree tier
# -(-128) is -128 again in i8: the loop counts down and stops after 3.
env CORVC_OPT_WHY=1
env CORVC_OPT_ONLY=over
$ corvc over.cv --target=linux64 --release
--- file over.cv
fn over(m: i8): i64
  var s: i64 = 0
  for j = m, 0, -(-127 - 1) do
    s = s + (j as i64)
  end
  return s
endfn
print_i64(over(3))
--- stderr
opt: over: a for loop with a computed step
corvc: wrote over
--- stderr linux32
corvc: wrote over
$ ./over
--- stdout
3

=== the optimiser: strength reduction by a step other than 1, up and down, and a promoted global stored back before a return inside its loop
$ corvc sr.cv --target=linux64
--- file sr.cv
var g: i64 = 0
fn sr2(n: i64): i64
  var s: i64 = 0
  var i: i64 = 0
  while i < n do
    s = s + i * 12
    i = i + 2
  end
  return s
endfn
fn srdown(n: i64): i64
  var s: i64 = 0
  var i: i64 = n
  while i > 0 do
    s = s + i * 7
    i = i - 3
  end
  return s
endfn
fn early(n: i64): i64
  var k: i64 = 0
  while k < n do
    g = g + k
    if g > 1000 then
      return k
    end
    k = k + 1
  end
  return -1
endfn
print_i64(sr2(100))
print_i64(srdown(100))
var ep: fn(i64): i64 = early
print_i64(ep(100))
print_i64(g)
--- stderr
corvc: wrote sr
$ ./sr
--- stdout
29400
12019
45
1035
$ corvc sr.cv --target=linux64 --release -o srr
--- stderr
corvc: wrote srr
$ ./srr
--- stdout
29400
12019
45
1035

=== the optimising tier takes every routine of the runtime a program reaches: files, float text, strings, arguments, small and big blocks
# Each function offered is listed, and none is refused. A 32-bit program has
# no optimising tier: nothing is offered to it.
env CORVC_OPT_WHY=1
env CORVC_OPT_LIST=1
$ corvc rt.cv --target=linux64 --release
--- file rt.cv
fn main(): i32
  var f = file_open("t.txt", "w")
  file_write_str(f, "line one\n")
  file_write_byte(f, 'x')
  file_close(f)
  var g = file_open("t.txt", "r")
  var n = 0
  var b = file_read_byte(g)
  while b >= 0 do
    n = n + 1
    b = file_read_byte(g)
  end
  file_close(g)
  print_i32(n)
  var s = str_concat("half ", str_from_f64(0.5))
  print_str(s)
  str_free(s)
  print_f64(1.0e300)
  print_f64(-2.75)
  print_i32(arg_count())
  var small = alloc(24)
  small = realloc_mem(small, 3000)
  var large = alloc(100000)
  large = realloc_mem(large, 200000)
  dealloc(small)
  dealloc(large)
  return 0
endfn
--- stderr
opt #-1 __m.bits_of
opt #-1 __m.from_bits
opt #-1 __m.copysign
opt #-1 __m.fabs
opt #-1 __m.trunc
opt #-1 __m.ceil
opt #-1 __rt.write_all_count
opt #-1 __rt.write_all
opt #-1 __rt.err_str
opt #-1 __rt.err_int
opt #-1 __rt.err_text
opt #-1 __rt.chain
opt #-1 __rt.in_program_data
opt #-1 __rt.heap_shared
opt #-1 __rt.heap_lock_take
opt #-1 __rt.heap_lock_give
opt #-1 __rt.heap_out_of_memory
opt #-1 __rt.heap_os_get
opt #-1 __rt.heap_os_put
opt #-1 __rt.heap_pages
opt #-1 __rt.heap_big_alloc
opt #-1 __rt.heap_big_free
opt #-1 __rt.heap_alloc
opt #-1 __rt.heap_take
opt #-1 __rt.heap_block_tag
opt #-1 __rt.heap_block_refused
opt #-1 __rt.heap_bad_block
opt #-1 __rt.heap_free
opt #-1 __rt.heap_realloc
opt #-1 __rt.str_concat
opt #-1 __rt.str_block
opt #-1 __rt.mem_copy
opt #-1 __rt.mem_zero
opt #-1 __rt.str_free
opt #-1 __rt.big_set
opt #-1 __rt.big_mul_small
opt #-1 __rt.big_mul_pow10
opt #-1 __rt.big_shl
opt #-1 __rt.big_cmp
opt #-1 __rt.big_add
opt #-1 __rt.big_sub
opt #-1 __rt.big_cmp_sum
opt #-1 __rt.fmt_u64
opt #-1 __rt.fmt_f64
opt #-1 __rt.print_f64
opt #-1 __rt.str_from_f64
opt #-1 __rt.file_new
opt #-1 __rt.file_open
opt #-1 __rt.file_close
opt #-1 __rt.file_read_byte
opt #-1 __rt.file_write_byte
opt #-1 __rt.file_write_str
opt #-1 __rt.arg_count
opt #-1 __rt.args_init
opt #-1 __rt.args_split
opt #-1 main
corvc: wrote rt
--- stderr linux32
corvc: wrote rt
$ ./rt
--- stdout
10
half 0.5
1e+300
-2.75
1

=== on every target the optimising tier serves, it takes every routine of the runtime a program reaches
# Android's runtime makes system calls and starts the program's thread at
# its entry; a freestanding program brings its own ways out. 32-bit
# programs have no optimising tier: nothing is offered to them.
env CORVC_OPT_WHY=1
$ corvc every.cv --target=linux64 --release -o l64
--- file every.cv
fn main(): i32
  var s = str_concat("half ", str_from_f64(0.5))
  print_str(s)
  str_free(s)
  var big = alloc(100000)
  big = realloc_mem(big, 200000)
  dealloc(big)
  var f = file_open("t.txt", "w")
  file_write_str(f, "line\n")
  file_close(f)
  print_i32(arg_count())
  return 0
endfn
--- file bare.cv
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
print_f64(0.5)
print_i64(-12)
--- stderr
corvc: wrote l64
$ corvc every.cv --target=windows64 --release -o w64
--- stderr
corvc: wrote w64.exe
$ corvc every.cv --target=linux32 --release -o l32
--- stderr
corvc: wrote l32
$ corvc every.cv --target=windows32 --release -o w32
--- stderr
corvc: wrote w32.exe
$ corvc every.cv --target=linux-arm64 --release -o a64
--- stderr
corvc: wrote a64
$ corvc every.cv --target=android --release -o libevery.so
--- stderr
corvc: wrote libevery.so
$ corvc bare.cv --target=freestanding-x64 --release -o bare64.elf
--- stderr
corvc: wrote bare64.elf
$ corvc bare.cv --target=freestanding-32 --release -o bare32.elf
--- stderr
corvc: wrote bare32.elf
$ ./l64
--- stdout
half 0.5
1
$ freestanding-loader bare64.elf
--- stdout
0.5
-12

=== atomics, peeks, pokes and the operating-system primitives in optimised code do what they do in the tree tier's code
# Every function is taken by the optimising tier. A global updated in a loop
# stays in memory beside an atomic add or a poke through a pointer to it, and
# a peek in a loop's test sees what the loop stores.
env CORVC_OPT_WHY=1
$ corvc prims.cv --target=linux64 -o plain
--- file prims.cv
var cell8: i8 = -3
var cellu16: u16 = 65000
var cell32: i32 = -100000
var cellu32: u32 = 4000000000
var cell64: u64 = 7
var big: i64 = -5
var target: u8 = 1
var other: u8 = 2
var slot: *u8 = &target
var counter: u64 = 0
var cell: u64 = 5
var flag: u64 = 0

// A global updated in a loop beside an atomic add to it through a pointer.
fn bump(n: u64): u64
  var i: u64 = 0
  var p = &counter
  while i < n do
    counter = counter + 1
    atomic_add(p, 10)
    i = i + 1
  end
  return counter
endfn

// A global read in a loop that pokes it.
fn watch(n: i64): u64
  var s: u64 = 0
  var i: i64 = 0
  var at = &cell as u64
  while i < n do
    s = s + cell
    poke64(at, cell + 1)
    i = i + 1
  end
  return s
endfn

// A loop that peeks at a global it changes.
fn wait_for(limit: u64): u64
  var at = &flag as u64
  var steps: u64 = 0
  while peek64(at) < limit do
    flag = flag + 1
    steps = steps + 1
  end
  return steps
endfn

fn bytes_sum(p: u64, n: u64): u64
  var s: u64 = 0
  var k: u64 = 0
  while k < n do
    poke8(p + k, (k * 7 + 1) as u8)
    k = k + 1
  end
  k = 0
  while k < n do
    s = s + peek8(p + k) as u64
    k = k + 1
  end
  poke16(p, 0xBEEF)
  poke32(p + 4, 0xDEADBEEF)
  poke64(p + 8, 0x0123456789ABCDEF)
  return s + peek16(p) as u64 + peek32(p + 4) as u64 + (peek64(p + 8) >> 8)
endfn

fn main(): i32
  print_i64(atomic_swap(&cell8, 5) as i64)
  print_i64(atomic_add(&cell8, -9) as i64)
  print_i64(atomic_load(&cell8) as i64)
  print_i64(atomic_add(&cellu16, 1000) as i64)
  print_i64(atomic_load(&cellu16) as i64)
  print_i64(atomic_swap(&cell32, 2147483647) as i64)
  print_i64(atomic_add(&cell32, 1) as i64)
  print_bool(atomic_compare_swap(&cell32, -2147483648, 12))
  print_bool(atomic_compare_swap(&cell32, 5, 13))
  print_i64(atomic_load(&cell32) as i64)
  print_i64(atomic_add(&cellu32, 500000000) as i64)
  print_bool(atomic_compare_swap(&cellu32, 205032704, 1))
  print_bool(atomic_compare_swap(&cell8, -4, 100))
  print_i64(atomic_load(&cell8) as i64)
  atomic_store(&big, -77)
  atomic_fence()
  print_i64(atomic_load(&big))
  print_i64(atomic_add(&cell64, 3) as i64)
  cpu_relax()
  print_bool(atomic_swap(&slot, &other) == &target)
  print_bool(atomic_compare_swap(&slot, &other, &target))
  print_i64(*atomic_load(&slot) as i64)
  print_i64(bump(7) as i64)
  print_i64(watch(6) as i64)
  print_i64(cell as i64)
  print_i64(wait_for(9) as i64)
  var p = alloc(64)
  print_i64(bytes_sum(p as u64, 40) as i64)
  dealloc(p)
  print_i64(__os_write(__os_std(1), str_ptr("written directly\n"), 17))
  print_bool(__os_kind() == target_windows() as i64)
  print_bool(__rt_chain_data() as u64 != 0)
  print_bool(__rt_data_end() > __rt_data_start())
  print_bool(__os_args() as u64 != 0)
  var m = __os_mem_get(100)
  poke64(m as u64 + 8, 99)
  print_i64(peek64(m as u64 + 8) as i64)
  __os_mem_put(m)
  __os_exit(3)
  return 0
endfn
--- stderr
corvc: wrote plain
$ ./plain
? 3
--- stdout
-3
5
-4
65000
464
-100000
2147483647
true
false
12
4000000000
true
true
100
-77
7
true
true
1
77
45
11
9
320259709484071
written directly
17
true
true
true
true
99
$ corvc prims.cv --target=linux64 --release
--- stderr
corvc: wrote prims
$ ./prims
? 3
--- stdout
-3
5
-4
65000
464
-100000
2147483647
true
false
12
4000000000
true
true
100
-77
7
true
true
1
77
45
11
9
320259709484071
written directly
17
true
true
true
true
99

=== fixed-size blocks of bytes of every size around the straight copies, one loop pass and the tails are copied and zeroed exactly, with and without --release
$ corvc blocks.cv --target=linux64 -o plain
--- file blocks.cv
// Copies and zeroing of fixed-size blocks of bytes at sizes around the
// straight sequences, one loop pass and the loop's tails.
fn fill(p: u64, n: u64)
  var i: u64 = 0
  while i < n do
    *((p + i) as *u8) = ((i * 131 + 7) % 251) as u8
    i = i + 1
  end
endfn

// The first byte of the target that differs from the copy at 8 or from the
// marker 0xEE before and after it, or -1; the target marked again.
fn wrong(to: u64, from: u64, n: u64): i64
  var bad: i64 = -1
  var i: u64 = 0
  while i < n + 48 do
    var want: u8 = 0xEE
    if i >= 8 && i < n + 8 then
      want = *((from + i - 8) as *u8)
    end
    if bad < 0 && *((to + i) as *u8) != want then
      bad = i as i64
    end
    *((to + i) as *u8) = 0xEE
    i = i + 1
  end
  return bad
endfn

// The first byte that is not zero (unless one was found before), then every
// byte set.
fn dirty(p: u64, n: u64, bad: i64): i64
  var first = bad
  var i: u64 = 0
  while i < n do
    if first < 0 && *((p + i) as *u8) != 0 then
      first = i as i64
    end
    *((p + i) as *u8) = 0xAB
    i = i + 1
  end
  return first
endfn

fn copy1(to: u64, from: u64)
  *(to as *[1]u8) = *(from as *[1]u8)
endfn
fn zero1(): i64
  var bad: i64 = -1
  var round = 0
  while round < 2 do
    var z: [1]u8
    bad = dirty(&z as u64, 1, bad)
    round = round + 1
  end
  return bad
endfn

fn copy15(to: u64, from: u64)
  *(to as *[15]u8) = *(from as *[15]u8)
endfn
fn zero15(): i64
  var bad: i64 = -1
  var round = 0
  while round < 2 do
    var z: [15]u8
    bad = dirty(&z as u64, 15, bad)
    round = round + 1
  end
  return bad
endfn

fn copy32(to: u64, from: u64)
  *(to as *[32]u8) = *(from as *[32]u8)
endfn
fn zero32(): i64
  var bad: i64 = -1
  var round = 0
  while round < 2 do
    var z: [32]u8
    bad = dirty(&z as u64, 32, bad)
    round = round + 1
  end
  return bad
endfn

fn copy33(to: u64, from: u64)
  *(to as *[33]u8) = *(from as *[33]u8)
endfn
fn zero33(): i64
  var bad: i64 = -1
  var round = 0
  while round < 2 do
    var z: [33]u8
    bad = dirty(&z as u64, 33, bad)
    round = round + 1
  end
  return bad
endfn

fn copy64(to: u64, from: u64)
  *(to as *[64]u8) = *(from as *[64]u8)
endfn
fn zero64(): i64
  var bad: i64 = -1
  var round = 0
  while round < 2 do
    var z: [64]u8
    bad = dirty(&z as u64, 64, bad)
    round = round + 1
  end
  return bad
endfn

fn copy65(to: u64, from: u64)
  *(to as *[65]u8) = *(from as *[65]u8)
endfn
fn zero65(): i64
  var bad: i64 = -1
  var round = 0
  while round < 2 do
    var z: [65]u8
    bad = dirty(&z as u64, 65, bad)
    round = round + 1
  end
  return bad
endfn

fn copy128(to: u64, from: u64)
  *(to as *[128]u8) = *(from as *[128]u8)
endfn
fn zero128(): i64
  var bad: i64 = -1
  var round = 0
  while round < 2 do
    var z: [128]u8
    bad = dirty(&z as u64, 128, bad)
    round = round + 1
  end
  return bad
endfn

fn copy129(to: u64, from: u64)
  *(to as *[129]u8) = *(from as *[129]u8)
endfn
fn zero129(): i64
  var bad: i64 = -1
  var round = 0
  while round < 2 do
    var z: [129]u8
    bad = dirty(&z as u64, 129, bad)
    round = round + 1
  end
  return bad
endfn

fn copy159(to: u64, from: u64)
  *(to as *[159]u8) = *(from as *[159]u8)
endfn
fn zero159(): i64
  var bad: i64 = -1
  var round = 0
  while round < 2 do
    var z: [159]u8
    bad = dirty(&z as u64, 159, bad)
    round = round + 1
  end
  return bad
endfn

fn copy160(to: u64, from: u64)
  *(to as *[160]u8) = *(from as *[160]u8)
endfn
fn zero160(): i64
  var bad: i64 = -1
  var round = 0
  while round < 2 do
    var z: [160]u8
    bad = dirty(&z as u64, 160, bad)
    round = round + 1
  end
  return bad
endfn

fn copy4103(to: u64, from: u64)
  *(to as *[4103]u8) = *(from as *[4103]u8)
endfn
fn zero4103(): i64
  var bad: i64 = -1
  var round = 0
  while round < 2 do
    var z: [4103]u8
    bad = dirty(&z as u64, 4103, bad)
    round = round + 1
  end
  return bad
endfn

fn copy65553(to: u64, from: u64)
  *(to as *[65553]u8) = *(from as *[65553]u8)
endfn
fn zero65553(): i64
  var bad: i64 = -1
  var round = 0
  while round < 2 do
    var z: [65553]u8
    bad = dirty(&z as u64, 65553, bad)
    round = round + 1
  end
  return bad
endfn

// 1 for a block found right, else 0 after its kind, size and first wrong byte.
fn right(what: str, n: i64, bad: i64): i32
  if bad < 0 then
    return 1
  end
  print_str(what)
  print_i64(n)
  print_i64(bad)
  return 0
endfn

var from = alloc(65600) as u64 + 3
var to = alloc(65664) as u64
fill(from, 65597)
wrong(to, from, 65600)
var copies = 0
var zeroes = 0
copy1(to + 8, from)
copies = copies + right("copy", 1, wrong(to, from, 1))
zeroes = zeroes + right("zero", 1, zero1())
copy15(to + 8, from)
copies = copies + right("copy", 15, wrong(to, from, 15))
zeroes = zeroes + right("zero", 15, zero15())
copy32(to + 8, from)
copies = copies + right("copy", 32, wrong(to, from, 32))
zeroes = zeroes + right("zero", 32, zero32())
copy33(to + 8, from)
copies = copies + right("copy", 33, wrong(to, from, 33))
zeroes = zeroes + right("zero", 33, zero33())
copy64(to + 8, from)
copies = copies + right("copy", 64, wrong(to, from, 64))
zeroes = zeroes + right("zero", 64, zero64())
copy65(to + 8, from)
copies = copies + right("copy", 65, wrong(to, from, 65))
zeroes = zeroes + right("zero", 65, zero65())
copy128(to + 8, from)
copies = copies + right("copy", 128, wrong(to, from, 128))
zeroes = zeroes + right("zero", 128, zero128())
copy129(to + 8, from)
copies = copies + right("copy", 129, wrong(to, from, 129))
zeroes = zeroes + right("zero", 129, zero129())
copy159(to + 8, from)
copies = copies + right("copy", 159, wrong(to, from, 159))
zeroes = zeroes + right("zero", 159, zero159())
copy160(to + 8, from)
copies = copies + right("copy", 160, wrong(to, from, 160))
zeroes = zeroes + right("zero", 160, zero160())
copy4103(to + 8, from)
copies = copies + right("copy", 4103, wrong(to, from, 4103))
zeroes = zeroes + right("zero", 4103, zero4103())
copy65553(to + 8, from)
copies = copies + right("copy", 65553, wrong(to, from, 65553))
zeroes = zeroes + right("zero", 65553, zero65553())
print_i32(copies)
print_i32(zeroes)
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
12
12
$ corvc blocks.cv --target=linux64 --release -o fast
--- stderr
corvc: wrote fast
$ ./fast
--- stdout
12
12
=== under --release recursion that never stops ends with the stack-overflow message, with or without callee-saved registers to keep
$ corvc deep.cv --target=linux64 --release -o deep
--- file deep.cv
fn dive(n: i64): i64
  return dive(n + 1) + 1
endfn

fn walk(n: i64, k: i64): i64
  var r = walk(n + k, k)
  return r + n
endfn

print_str("diving")
if arg_count() > 1 then
  print_i64(walk(0, 1))
end
print_i64(dive(0))
--- stderr
corvc: wrote deep
$ sh -c "ulimit -s 8192; ./deep"
? 1
--- stdout
diving
--- stderr
runtime error: stack overflow -- the program ran out of stack space, almost always because a function keeps calling itself (recursion that never stops, or goes too deep)
  (the chain of calls that led here isn't recorded in a --release build --
   compile without --release-checked to see it)
$ sh -c "ulimit -s 8192; ./deep walk"
? 1
--- stdout
diving
--- stderr
runtime error: stack overflow -- the program ran out of stack space, almost always because a function keeps calling itself (recursion that never stops, or goes too deep)
  (the chain of calls that led here isn't recorded in a --release build --
   compile without --release-checked to see it)

=== under --release a call's result feeds a subtraction from either side, a product, a chain of operations and a return, inlined or not
$ corvc calls.cv --target=linux64 --release -o calls
--- file calls.cv
fn g(x: i64): i64
  if x < 0 then
    return g(x + 7)
  end
  return x * 3 + 1
endfn

fn from_left(x: i64): i64
  return 100 - g(x)
endfn

fn from_right(x: i64): i64
  return g(x) - 100
endfn

fn product(x: i64): i64
  return g(x) * g(x + 1)
endfn

fn mixed(x: i64): i64
  var r = g(x)
  var s = r ^ x
  return s | 5
endfn

fn sum(n: i32): i32
  if n == 0 then
    return 0
  end
  return sum(n - 1) + n
endfn

fn left(n: i64): i64
  if n == 0 then
    return 1
  end
  return 100 - left(n - 1)
endfn

fn right(n: i64): i64
  if n == 0 then
    return 1
  end
  return right(n - 1) - 3
endfn

fn prod(n: i64): i64
  if n == 0 then
    return 1
  end
  return n * prod(n - 1)
endfn

fn mix(n: i64): i64
  if n == 0 then
    return 1
  end
  var r = mix(n - 1)
  var s = r ^ n
  return s | 4
endfn

fn back(n: i64): i64
  if n == 0 then
    return 1
  end
  var r = back(n - 1)
  return n - r
endfn

fn shift(n: i64): i64
  if n == 0 then
    return 1
  end
  var r = shift(n - 1)
  var t = r + n
  return t * 3
endfn

fn twice(n: i64): i64
  var r = g(n)
  var t = r
  return t + t
endfn

print_i64(from_left(5))
print_i64(from_left(-5))
print_i64(from_right(-5))
print_i64(product(4))
print_i64(product(-9))
print_i64(mixed(9))
print_i32(sum(1000))
print_i64(twice(-20))
print_i64(left(7))
print_i64(right(7))
print_i64(prod(10))
print_i64(mix(9))
print_i64(back(9))
print_i64(shift(5))
--- stderr
corvc: wrote calls
$ ./calls
--- stdout
84
93
-93
208
304
21
500500
8
99
-20
3628800
4
4
780

=== a self call whose arguments may point at the caller's own variables stays a call: the variable keeps its value while the callee reads it
# follow hands on the address of its x, first_of a slice of its arr. The
# default build prints the same.
$ corvc tail.cv --target=linux64 --release -o tail
--- file tail.cv
var seed: i64 = 7
fn follow(p: *i64, n: i64): i64
  var x = n * 10
  if n == 0 then
    return p[0]
  end
  return follow(&x, n - 1)
endfn
fn first_of(s: []i64, n: i64): i64
  var arr: [2]i64
  arr[0] = n + 100
  if n == 0 then
    return s[0]
  end
  return first_of(arr[0 until 2], n - 1)
endfn
print_i64(follow(&seed, 0))
print_i64(follow(&seed, 3))
var start: [2]i64
print_i64(first_of(start[0 until 2], 4))
--- stderr
corvc: wrote tail
$ ./tail
--- stdout
7
10
101
$ corvc tail.cv --target=linux64 -o plain
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
7
10
101

=== a signed division of a product of neighbours (x * (x + odd)) or of a multiple of a power of 2 by that power is exact, also for negative and wrapped products
# The default build prints the same.
$ corvc exact.cv --target=linux64 --release -o exact
--- file exact.cv
fn tri(x: i64): i64
  return wrap_mul(x, wrap_add(x, 1)) / 2
endfn
fn gap(x: i64): i64
  return wrap_mul(x, wrap_sub(x, 3)) % 2
endfn
fn scaled(x: i64): i64
  return wrap_mul(x, 12) / 4
endfn
fn narrow(x: i32): i32
  return wrap_mul(x, wrap_add(x, 1)) / 2
endfn
var xs: [7]i64
xs[0] = -7
xs[1] = -1
xs[2] = 0
xs[3] = 5
xs[4] = 3037000500
xs[5] = -3037000500
xs[6] = 9223372036854775807
for i = 0 as u64, 6 do
  print_i64(tri(xs[i]))
  print_i64(gap(xs[i]))
  print_i64(scaled(xs[i]))
end
print_i64(narrow(-50000) as i64)
print_i64(narrow(46341) as i64)
print_i64(narrow(7) as i64)
--- stderr
corvc: wrote exact
$ ./exact
--- stdout
21
0
-21
0
0
-3
0
0
0
15
0
15
-4611686016836150558
0
9111001500
4611686016981624750
0
-9111001500
-4611686018427387904
0
-3
-897508648
-1073716337
28
$ corvc exact.cv --target=linux64 -o plain
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
21
0
-21
0
0
-3
0
0
0
15
0
15
-4611686016836150558
0
9111001500
4611686016981624750
0
-9111001500
-4611686018427387904
0
-3
-897508648
-1073716337
28

=== remainders by powers of 2 tested against zero, quotients by them in place, and products by 3, 5 and 9 agree with the checked build, negative operands included
# The default build prints the same.
$ corvc parity.cv --target=linux64 --release -o parity
--- file parity.cv
fn steps(start: i64): i64
  var x = start
  var n: i64 = 0
  while x != 1 && x != -1 && x != 0 && n < 1000 do
    if x % 2 == 0 then
      x = x / 2
    else
      x = wrap_add(wrap_mul(3, x), 1)
    end
    n = n + 1
  end
  return n * 1000 + x
endfn
var evens: i64 = 0
var fours: i64 = 0
var sum: i64 = 0
var x: i64 = -9
while x <= 12 do
  if x % 2 == 0 then
    evens = evens + 1
  end
  if x % 4 != 0 then
    fours = fours + 1
  end
  sum = wrap_add(sum, wrap_add(wrap_add(wrap_mul(x, 5), wrap_mul(x, 9)), x / 8))
  print_i64(steps(x))
  x = x + 1
end
print_i64(evens)
print_i64(fours)
print_i64(sum)
print_i64(wrap_mul(9223372036854775807, 9))
print_i64(steps(27))
--- stderr
corvc: wrote parity
$ ./parity
--- stdout
999990
2999
999993
4999
999995
1999
3999
999
-1
0
1
1001
7001
2001
5001
8001
16001
3001
19001
6001
14001
9001
11
16
465
9223372036854775799
111001
$ corvc parity.cv --target=linux64 -o plain
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
999990
2999
999993
4999
999995
1999
3999
999
-1
0
1
1001
7001
2001
5001
8001
16001
3001
19001
6001
14001
9001
11
16
465
9223372036854775799
111001

=== choices between two values in a branch over one move (minimums, maximums, unsigned ones, a cost of 0 or 1) agree with the checked build
# The default build prints the same.
$ corvc choose.cv --target=linux64 --release -o choose
--- file choose.cv
fn distance(a: str, b: str): i64
  var row: [16]i64
  var n = str_len(b) as i64
  for j = 0 as i64, n do
    row[j] = j
  end
  for i = 1 as i64, str_len(a) as i64 do
    var diag = row[0]
    row[0] = i
    for j = 1 as i64, n do
      var up = row[j]
      var cost: i64 = 1
      if a[(i - 1) as u64] == b[(j - 1) as u64] then
        cost = 0
      end
      var best = diag + cost
      if up + 1 < best then
        best = up + 1
      end
      if row[j - 1] + 1 < best then
        best = row[j - 1] + 1
      end
      row[j] = best
      diag = up
    end
  end
  return row[n]
endfn
var lo: i64 = 0
var hi: i64 = 0
var ulo: u64 = 18446744073709551615
var x: i64 = 17
for k = 1 as i64, 40 do
  x = (x * 37 + k) % 101
  var v = x - 50
  if v < lo then
    lo = v
  end
  if v > hi then
    hi = v
  end
  var u = v as u64
  if u < ulo then
    ulo = u
  end
end
print_i64(lo)
print_i64(hi)
print_i64(ulo as i64)
print_i64(distance("kitten", "sitting"))
print_i64(distance("flaw", "lawn"))
print_i64(distance("", "abc"))
--- stderr
corvc: wrote choose
$ ./choose
--- stdout
-50
48
4
3
2
3
$ corvc choose.cv --target=linux64 -o plain
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
-50
48
4
3
2
3

=== values of 0 or 1 chosen by a branch (signed, unsigned, equal, at 64 and 32 bits) agree with the checked build
# Each is set before the branch and the other value in a block the branch
# goes around; the default build prints the same.
$ corvc flags.cv --target=linux64 --release -o flags
--- file flags.cv
fn count_flags(n: i64): i64
  var total: i64 = 0
  var x: i64 = 7
  var y: i32 = 3
  var u: u64 = 5
  for k = 1 as i64, n do
    x = (x * 37 + k) % 101 - 50
    y = ((y * 13 + 5) % 61) - 30
    u = (u * 29 + 11) % 97
    var below: i64 = 0
    if x < 0 then
      below = 1
    end
    var same: i64 = 1
    if x == y as i64 then
      same = 0
    end
    var small: i32 = 1
    if y >= 10 then
      small = 0
    end
    var low: i64 = 0
    if u < 40 then
      low = 1
    end
    total = total * 3 % 1000003 + below * 1000 + same * 100 + small as i64 * 10 + low
  end
  return total
endfn
print_i64(count_flags(1))
print_i64(count_flags(50))
print_i64(count_flags(2000))
--- stderr
corvc: wrote flags
$ ./flags
--- stdout
100
11216
3018
$ corvc flags.cv --target=linux64 -o plain
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
100
11216
3018

=== neighbouring fields read and written through two pointers to one struct agree with the checked build
# ARM64 loads and stores two neighbouring words at once; accesses through
# another pointer, which may reach the same struct, keep their order.
$ corvc pairs.cv --target=linux64 --release -o pairs
--- file pairs.cv
struct Pair
  x: i64
  y: i64
  fx: f64
  fy: f64
endstruct

// a and b may be the same pair: every access through one pointer must see
// the writes through the other in program order.
fn mix(a: *Pair, b: *Pair, k: i64)
  var ax = a.x
  b.x = b.x + k
  var ay = a.y
  a.x = ax * 3 + ay
  b.y = a.x - b.y
  a.y = ay + b.x
  a.fx = a.fx * 0.5 + b.fy
  b.fy = a.fx + a.fy
endfn

fn swap_halves(p: *Pair, n: i64)
  for i = 1 as i64, n do
    var t = p.x
    p.x = p.y + i
    p.y = t
    var f = p.fx
    p.fx = p.fy
    p.fy = f + 1.0
  end
endfn

var one = alloc(sizeof(Pair) as u64) as *Pair
var two = alloc(sizeof(Pair) as u64) as *Pair
one.x = 1
one.y = 2
one.fx = 1.5
one.fy = 2.5
two.x = 10
two.y = 20
two.fx = 10.5
two.fy = 20.5
for k = 1 as i64, 5 do
  mix(one, two, k)
  mix(one, one, k)
  mix(two, two, k)
end
swap_halves(one, 7)
print_i64(one.x)
print_i64(one.y)
print_i64(two.x)
print_i64(two.y)
print_f64(one.fx)
print_f64(one.fy)
print_f64(two.fx)
print_f64(two.fy)
--- stderr
corvc: wrote pairs
$ ./pairs
--- stdout
1276293
1155703
378923
674752
2519.35205078125
1780.82666015625
3303.8330078125
6117.9609375
$ corvc pairs.cv --target=linux64 -o plain
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
1276293
1155703
378923
674752
2519.35205078125
1780.82666015625
3303.8330078125
6117.9609375

=== remainders followed by their quotients and an array read a fixed distance behind agree with the checked build
# The division moves before the remainder, which reads its quotient; the
# address of a[w - k] takes -k out of the loop.
$ corvc quot.cv --target=linux64 --release -o quot
--- file quot.cv
// Remainders followed by the quotient of the same value, signed and
// unsigned, by odd and even constants, and an array read a fixed distance
// behind the index.
fn digit_sum(x: u64): u64
  var v = x
  var sum: u64 = 0
  while v != 0 do
    sum = sum + v % 10
    v = v / 10
  end
  return sum
endfn

fn limbs(x: u64): u64
  var r = x % 1000000000
  var q = x / 1000000000
  var s = x % 14
  var t = x / 14
  return wrap_add(wrap_add(wrap_mul(r, 31), q), wrap_add(wrap_mul(s, 7), t))
endfn

fn signed_parts(x: i64): i64
  var r = x % 1000000000
  var q = x / 1000000000
  var s = x % 6
  var t = x / 6
  return r * 3 + q * 5 + s * 7 + t
endfn

fn behind(a: *i64, n: i64, k: i64): i64
  var total: i64 = 0
  var w = n - 1
  while w >= k do
    total = total + a[w - k] * w
    a[w] = a[w - k] + 1
    w = w - 1
  end
  return total
endfn

var seed: u64 = 12345
var acc: u64 = 0
var sacc: i64 = 0
for _i = 0 as i64, 200 do
  seed = wrap_add(wrap_mul(seed, 6364136223846793005), 1442695040888963407)
  acc = wrap_add(acc, digit_sum(seed))
  acc = wrap_add(acc, limbs(seed))
  sacc = (sacc + signed_parts((seed >> 2) as i64 - 1152921504606846976)) % 1000000007
end
print_i64((acc >> 1) as i64)
print_i64(sacc)
print_i64((limbs(18446744073709551615) >> 1) as i64)
print_i64(signed_parts(-9223372036854775807 - 1))
print_i64(signed_parts(9223372036854775807))
var a = alloc(64 * 8) as *i64
for i = 0 as i64, 63 do
  a[i] = i * i
end
print_i64(behind(a, 64, 5))
print_i64(behind(a, 64, 0))
print_i64(a[63])
--- stderr
corvc: wrote quot
$ ./quot
--- stdout
1262296599129446244
921996376
658812308568191773
-1537228721490316919
1537228721490316909
3261166
3263272
3366

=== integer constants converted to floats round as the conversion does at run time
# The conversion of a constant is made at compile time, to the nearest
# float or double as the instruction would give.
$ corvc conv.cv --target=linux64 --release -o conv
--- file conv.cv
const BIG = 9007199254740993
const ODD = 16777217
var x = 3.5
print_f64(x * BIG as f64)
print_f64(ODD as f32 as f64)
print_f64(BIG as f32 as f64)
print_f64(18446744073709551615 as u64 as f64)
print_f64(18446744073709551615 as u64 as f32 as f64)
print_f64((0 - 7) as f64 + x)
print_f64(200 as u8 as f32 as f64)
print_f64(-9223372036854775807 as f64)
--- stderr
corvc: wrote conv
$ ./conv
--- stdout
3.152519739159347e+16
16777216
9007199254740992
1.8446744073709552e+19
1.8446744073709552e+19
-3.5
200
-9.223372036854776e+18

=== bits counted by clearing the lowest one agree with a count bit by bit
# The loop becomes the count of the word's bits at once; the counter and the
# word end as the loop leaves them.
$ corvc pop.cv --target=linux64 --release -o pop
--- file pop.cv
// Bits counted by clearing the lowest one, beside a count bit by bit, for
// edge values and pseudo-random words; a 32-bit counter; the word after.
fn clearing(x: u64): i64
  var v = x
  var c: i64 = 0
  while v != 0 do
    v = v & (v - 1)
    c = c + 1
  end
  return c * 1000 + v as i64
endfn

fn clearing32(x: u64, start: i32): i32
  var v = x
  var c = start
  while v != 0 do
    c = c + 1
    v = (v - 1) & v
  end
  return c
endfn

fn by_bits(x: u64): i64
  var v = x
  var c: i64 = 0
  while v != 0 do
    c = c + (v & 1) as i64
    v = v >> 1
  end
  return c * 1000
endfn

var edges: [6]u64
edges[0] = 0
edges[1] = 1
edges[2] = 9223372036854775808
edges[3] = 18446744073709551615
edges[4] = 6148914691236517205
edges[5] = 255
for i = 0 as i64, 5 do
  print_i64(clearing(edges[i]))
end
var seed: u64 = 99
var bad: i64 = 0
var sum: i64 = 0
for _i = 1 as i64, 1000 do
  seed = wrap_add(wrap_mul(seed, 6364136223846793005), 1442695040888963407)
  var w = seed >> (seed & 63)
  if clearing(w) != by_bits(w) then
    bad = bad + 1
  end
  sum = sum + clearing32(w, -5) as i64
end
print_i64(bad)
print_i64(sum)
--- stderr
corvc: wrote pop
$ ./pop
--- stdout
0
1000
1000
64000
32000
8000
0
11247

=== a test of a value that every way in sets to one constant is passed by, and a constant index is part of the address
# After a first compare that failed, k is still the 0 it was set to, so the
# test of k == 3 is passed by; where one way in sets another constant, it
# stays.
$ corvc known.cv --target=linux64 --release -o known
--- file known.cv
// Counts of a pattern in a text by a first compare and then the rest, the
// position a mismatch leaves k at tested after; a table read at constant
// places; a flag set to one constant on two ways in and another on a third.
fn occurrences(text: *u8, n: i64, pat: *u8): i64
  var found: i64 = 0
  var i: i64 = 0
  while i + 3 <= n do
    var k: i64 = 0
    while k < 3 && text[i + k] == pat[k] do
      k = k + 1
    end
    if k == 3 then
      found = found + 1
    end
    i = i + 1
  end
  return found
endfn

fn flagged(x: i64): i64
  var flag: i64 = 0
  if x > 10 then
    flag = 0
  else
    if x > 5 then
      flag = 0
    else
      flag = 7
    end
  end
  var seen = x % 3
  if seen == 1 then
    seen = 9
  end
  if flag == 7 then
    return seen * 100 + flag
  end
  return seen
endfn

var text = alloc(40)
var seed: u64 = 3
for i = 0 as i64, 39 do
  seed = wrap_add(wrap_mul(seed, 6364136223846793005), 1442695040888963407)
  text[i] = 97 + ((seed >> 33) % 2) as u8
end
var pat = alloc(3)
var total: i64 = 0
for p = 0 as i64, 7 do
  pat[0] = 97 + (p % 2) as u8
  pat[1] = 97 + ((p / 2) % 2) as u8
  pat[2] = 97 + ((p / 4) % 2) as u8
  var c = occurrences(text, 40, pat)
  total = total * 3 + c
  print_i64(c)
end
print_i64(total)
print_i64(occurrences(text, 2, pat))
print_i64(occurrences(text, 3, pat))
var table: [5]i64
var at: i64 = 0
for i = 0 as i64, 4 do
  table[i] = (i + 1) * 11
end
at = 2
print_i64(table[at] + table[0] * 1000 + table[4] * 100000)
for x = 0 as i64, 12 do
  print_i64(flagged(x))
end
--- stderr
corvc: wrote known
$ ./known
--- stdout
0
2
4
6
2
8
5
11
3068
0
1
5511033
7
907
207
7
907
207
0
9
2
0
9
2
0

=== neighbouring fields copied one by one are copied as one where nothing stored between reaches what is loaded
# Records shifted up in an insertion sort, 8-bit fields copied to a place
# two records on, words copied onto their neighbours (each pass reads what
# the pass before wrote), and a field read again besides its copy.
$ corvc fields.cv --target=linux64 --release -o fields
--- file fields.cv
// Records shifted up field by field (an insertion sort), pairs of 32-bit
// and 8-bit fields copied between neighbours that overlap, and a copy
// whose first field is read again before the second is stored.
struct Rec
  key: i64
  a: i32
  b: i32
endstruct

struct Small
  x: u8
  y: u8
  z: u8
  w: u8
endstruct

var n: i64 = 40
var recs = alloc((n * 16) as u64) as *Rec
var seed: u64 = 11
for i = 0 as i64, n - 1 do
  seed = wrap_add(wrap_mul(seed, 6364136223846793005), 1442695040888963407)
  recs[i].key = (seed >> 58) as i64
  recs[i].a = (i * 3 - 50) as i32
  recs[i].b = (0 - i * 1000003) as i32
end
for i = 1 as i64, n - 1 do
  var key = recs[i].key
  var a = recs[i].a
  var b = recs[i].b
  var j = i - 1
  while j >= 0 && recs[j].key > key do
    recs[j + 1].key = recs[j].key
    recs[j + 1].a = recs[j].a
    recs[j + 1].b = recs[j].b
    j = j - 1
  end
  recs[j + 1].key = key
  recs[j + 1].a = a
  recs[j + 1].b = b
end
var check: i64 = 0
for i = 0 as i64, n - 1 do
  check = (check * 31 + recs[i].key * 7 + recs[i].a as i64 + recs[i].b as i64) % 1000000007
end
print_i64(check)
var words = alloc(64) as *i32
for i = 0 as i64, 15 do
  words[i] = (i * i - 7) as i32
end
// Overlapping by one word: each pass reads what the pass before stored.
for i = 0 as i64, 6 do
  words[i + 1] = words[i]
  words[i + 2] = words[i + 1]
end
var sum: i64 = 0
for i = 0 as i64, 15 do
  sum = sum * 3 + words[i] as i64
end
print_i64(sum)
var smalls = alloc(40) as *Small
for i = 0 as i64, 9 do
  smalls[i].x = (i * 5) as u8
  smalls[i].y = (i * 7 + 1) as u8
  smalls[i].z = (200 + i) as u8
  smalls[i].w = (i * 31) as u8
end
for i = 0 as i64, 7 do
  smalls[i + 2].x = smalls[i].x
  smalls[i + 2].y = smalls[i].y
  smalls[i + 2].z = smalls[i].z
  smalls[i + 2].w = smalls[i].w
end
var bytes: i64 = 0
for i = 0 as i64, 9 do
  bytes = bytes * 7 + smalls[i].x as i64 + smalls[i].y as i64 * 3 + smalls[i].z as i64 * 5 + smalls[i].w as i64
  bytes = bytes % 1000000007
end
print_i64(bytes)
var again: i64 = 0
for i = 0 as i64, 8 do
  var a = recs[i].a
  recs[i + 1].a = a
  again = again + a as i64
  recs[i + 1].b = recs[i].b
end
print_i64(again + recs[9].a as i64 + recs[9].b as i64)
--- stderr
corvc: wrote fields
$ ./fields
--- stdout
-621362377
-150564148
585309157
-2000446

=== a quotient and a remainder of one dividend by one value share one divide, in either order; a dividend written between keeps both
# The default build prints the same.
$ corvc divs.cv --target=linux64 --release -o divs
--- file divs.cv
// Quotients and remainders of one dividend by one divisor, taken in either
// order, signed and unsigned, beside ones that must stay apart: a dividend
// or divisor written between the two, a remainder into its own dividend.
fn parts(a: i64, b: i64): i64
  var r = a % b
  var q = a / b
  return wrap_add(wrap_mul(q, 1000003), r)
endfn

fn parts_quotient_first(a: i64, b: i64): i64
  var q = a / b
  var r = a % b
  return wrap_add(wrap_mul(q, 1000003), r)
endfn

fn uparts(a: u64, b: u64): u64
  var r = a % b
  var q = a / b
  return wrap_add(wrap_mul(q, 1000003), r)
endfn

fn apart(a: i64, b: i64): i64
  var x = a
  var r = x % b
  x = x ^ 1
  var q = x / b
  var y = a
  y = y % b
  var s = y / b
  return wrap_add(wrap_add(wrap_mul(q, 7), wrap_mul(r, 5)), s)
endfn

fn grid(c: i64, n: i64): i64
  var x = c % n
  var y = c / n
  var total: i64 = 0
  if x > 0 then
    total = total + x
  end
  if y > 0 then
    total = wrap_add(total, wrap_mul(y, 3))
  end
  return total
endfn

var values: [12]i64 = [0, 1, -1, 2, -2, 7, -7, 1000000007, -1000000007, 9223372036854775807, -9223372036854775807 - 1, 123456789012345]
var total: i64 = 0
var utotal: u64 = 0
for i = 0 as i64, 11 do
  for j = 0 as i64, 11 do
    var a = values[i]
    var b = values[j]
    if b != 0 && !(b == -1 && a == -9223372036854775807 - 1) then
      total = wrap_add(wrap_add(wrap_sub(wrap_add(total, parts(a, b)), parts_quotient_first(a, b)), apart(a, b)), grid(a, b))
      total = wrap_add(wrap_mul(total, 31), parts(a, b))
      utotal = wrap_add(wrap_mul(utotal, 31), uparts(a as u64, b as u64))
    end
  end
end
print_i64(total)
print_i64(utotal as i64)
--- stderr
corvc: wrote divs
$ ./divs
--- stdout
-3204723713234345903
-6713204996645432191

=== a 0 or 1 stored to one place on both ways of a test is the stored result of the comparison; a cell read between keeps its branch
# The default build prints the same.
$ corvc flags.cv --target=linux64 --release -o flags
--- file flags.cv
// Cells set to 0 and then to 1 on one side of a test (or the other way
// round), bytes and words, beside a cell read back between the two stores.
var n: i64 = 2000
var bytes = alloc(n as u64)
var words = alloc((n * 4) as u64) as *u32
var seed: u64 = 11
var between: i64 = 0
for i = 0 as i64, n - 1 do
  seed = wrap_add(wrap_mul(seed, 6364136223846793005), 1442695040888963407)
  var r = (seed >> 33) % 10
  bytes[i] = 0
  if r < 3 then
    bytes[i] = 1
  end
  words[i] = 1
  if r >= 7 then
    words[i] = 0
  end
  if i > 0 then
    bytes[i - 1] = 1
    between = between + bytes[i - 1] as i64
    if r == 5 then
      bytes[i - 1] = 0
    end
  end
end
var ones: i64 = 0
var wsum: i64 = 0
for i = 0 as i64, n - 1 do
  ones = ones * 3 + bytes[i] as i64
  ones = ones % 1000000007
  wsum = wsum * 5 + words[i] as i64
  wsum = wsum % 1000000007
end
print_i64(ones)
print_i64(wsum)
print_i64(between)
--- stderr
corvc: wrote flags
$ ./flags
--- stdout
257174700
603015899
1999

=== alloc, realloc_mem and dealloc from optimised code keep every byte, in every size class, and realloc_mem of no block allocates
# The default build prints the same.
$ corvc heapcalls.cv --target=linux64 --release -o heapcalls
--- file heapcalls.cv
// alloc, realloc_mem and dealloc from optimised functions: blocks of every
// size class filled, grown, shrunk and given back, their bytes checked.
fn fill(p: *u8, n: u64, k: u64)
  var i: u64 = 0
  while i < n do
    p[i] = ((i * 7 + k) & 255) as u8
    i = i + 1
  end
endfn

fn sum(p: *u8, n: u64): u64
  var s: u64 = 0
  var i: u64 = 0
  while i < n do
    s = wrap_add(wrap_mul(s, 31), p[i] as u64)
    i = i + 1
  end
  return s
endfn

fn round(size: u64, k: u64): u64
  var p = alloc(size)
  fill(p, size, k)
  var check = sum(p, size)
  var q = realloc_mem(p, size * 3 + 1)
  check = wrap_add(check, sum(q, size))
  fill(q, size * 3 + 1, k + 1)
  var r = realloc_mem(q, size / 2 + 1)
  check = wrap_add(check, sum(r, size / 2 + 1))
  dealloc(r)
  return check
endfn

var total: u64 = 0
var size: u64 = 1
while size < 100000 do
  total = wrap_add(wrap_mul(total, 3), round(size, size & 7))
  size = size * 3 + 1
end
var fresh = realloc_mem(0 as *u8, 40)
fill(fresh, 40, 5)
total = wrap_add(total, sum(fresh, 40))
dealloc(fresh)
print_i64((total >> 1) as i64)
--- stderr
corvc: wrote heapcalls
$ ./heapcalls
--- stdout
5104207658048786108

=== a value stored for the next pass of a loop and read back there, and running minimums and maximums, agree with the default build
# The default build prints the same.
$ corvc carry.cv --target=linux64 --release -o carry
--- file carry.cv
// Loops whose one store writes the element a later pass reads back a fixed
// distance behind: prefix sums over i64, i32 that go negative and bytes;
// steps of 2 and counting down; a store on one way only; a second store;
// a loop that never runs over no memory; running minimums and maximums
// whose operands come from the pass before.
fn lev(a: str, b: str, prev: *i32, cur: *i32): i32
  var p = prev
  var c = cur
  var j: u64 = 0
  while j <= str_len(b) do
    p[j] = j as i32
    j = j + 1
  end
  var i: u64 = 1
  while i <= str_len(a) do
    c[0] = i as i32
    var ca = a[i - 1]
    j = 1
    while j <= str_len(b) do
      var cost: i32 = 1
      if ca == b[j - 1] then
        cost = 0
      end
      var m = p[j] + 1
      var left = c[j - 1] + 1
      if left < m then
        m = left
      end
      var diag = p[j - 1] + cost
      if diag < m then
        m = diag
      end
      c[j] = m
      j = j + 1
    end
    var t = p
    p = c
    c = t
    i = i + 1
  end
  return p[str_len(b)]
endfn

fn highest_run(v: *i64, n: u64): i64
  // v[i] = the larger of v[i - 1] - 3 and v[i], then of that and 0 - i
  var i: u64 = 1
  while i < n do
    var m = v[i]
    var back = v[i - 1] - 3
    if back > m then
      m = back
    end
    var floor = 0 - i as i64
    if floor > m then
      m = floor
    end
    v[i] = m
    i = i + 1
  end
  var s: i64 = 0
  for k = 0 as u64, n - 1 do
    s = wrap_add(wrap_mul(s, 7), v[k])
  end
  return s
endfn

fn shapes(w: *i64, h: *i32, bytes: *u8, other: *i64, n: u64)
  // prefix sums: i64, i32 (wrapping, negative), bytes (wrapping)
  var i: u64 = 1
  while i < n do
    w[i] = wrap_add(w[i - 1], w[i])
    i = i + 1
  end
  i = 1
  while i < n do
    h[i] = wrap_mul(h[i - 1], 3) + h[i] % 7
    i = i + 1
  end
  i = 1
  while i < n do
    bytes[i] = wrap_add(bytes[i - 1], bytes[i])
    i = i + 1
  end
  // a step of 2, and counting down
  i = 2
  while i < n do
    w[i] = wrap_add(wrap_mul(w[i - 2], 3), 1)
    i = i + 2
  end
  var d = n - 2
  while d > 0 do
    h[d] = h[d + 1] - h[d] % 5
    d = d - 1
  end
  // a store on one way only, and a second store
  i = 1
  while i < n do
    if w[i] % 3 == 0 then
      w[i] = w[i - 1] + 1
    end
    i = i + 1
  end
  i = 1
  while i < n do
    w[i] = w[i - 1] % 1000 + w[i] % 10
    other[i] = w[i - 1]
    i = i + 1
  end
  // no passes, over no memory
  var none = 0 as *i64
  var zero: u64 = 0
  i = 1
  while i < zero do
    none[i] = none[i - 1] + 1
    i = i + 1
  end
endfn

var n: u64 = 300
var w = alloc(n * 8) as *i64
var h = alloc(n * 4) as *i32
var bytes = alloc(n)
var other = alloc(n * 8) as *i64
var seed: u64 = 5
for i = 0 as u64, n - 1 do
  seed = wrap_add(wrap_mul(seed, 6364136223846793005), 1442695040888963407)
  w[i] = ((seed >> 40) % 1000) as i64 - 500
  h[i] = ((seed >> 20) % 100000) as i32 - 50000
  bytes[i] = ((seed >> 30) % 256) as u8
  other[i] = 0
end
shapes(w, h, bytes, other, n)
var sum: i64 = 0
for k = 0 as u64, n - 1 do
  sum = wrap_add(wrap_mul(sum, 31), w[k])
  sum = wrap_add(wrap_mul(sum, 31), h[k] as i64)
  sum = wrap_add(wrap_mul(sum, 31), bytes[k] as i64)
  sum = wrap_add(wrap_mul(sum, 31), other[k])
end
print_i64(sum)
var ta = "kitten sitting on the mat"
var tb = "sitting kitten at the mall"
var prev = alloc(40 * 4) as *i32
var cur = alloc(40 * 4) as *i32
print_i32(lev(ta, tb, prev, cur))
print_i32(lev(ta[0 until 6], tb[8 until 14], prev, cur))
print_i32(lev(ta[0 until 0], tb[0 until 5], prev, cur))
for k = 0 as u64, n - 1 do
  w[k] = (k as i64 * 37) % 101 - 50
end
print_i64(highest_run(w, n))
--- stderr
corvc: wrote carry
$ ./carry
--- stdout
1885317415991577961
10
0
5
4041003132786433608

=== a call makes its callee's leaf test and the updates of globals before it: each call counted once, the caller's own names untouched
# The default build prints the same.
$ corvc leaf.cv --target=linux64 --release -o leaf
--- file leaf.cv
// Recursive functions that count their calls in globals before the test
// of their leaves (tak's leaf is the way past the test), one whose test is
// past its leaf, one that counts in a parameter of the global's name, and
// a caller with a variable of the global's name.
var calls: i64 = 0
var hits: i64 = 0
var mixed: i64 = 7

fn tak(x: i64, y: i64, z: i64): i64
  calls = calls + 1
  if y < x then
    return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))
  end
  return z
endfn

fn fib(n: i64): i64
  hits = hits + n * 2
  mixed = (mixed * 3 ^ hits) & 65535
  if n < 2 then
    return n
  end
  return fib(n - 1) + fib(n - 2)
endfn

fn up(n: i64): i64
  if n >= 2 then
    return up(n - 1) + up(n - 2)
  end
  return 1
endfn

fn counted(n: i64, calls: i64): i64
  calls = calls + 1
  if n < 1 then
    return calls
  end
  return counted(n - 1, calls) + counted(n - 2, calls)
endfn

fn around(n: i64): i64
  var calls: i64 = 100
  var got = tak(n, 4, 2) + calls
  return got * 1000 + calls
endfn

print_i64(tak(12, 8, 4))
print_i64(calls)
print_i64(fib(20))
print_i64(hits)
print_i64(mixed)
print_i64(up(20))
print_i64(counted(12, 0))
print_i64(around(9))
print_i64(calls)
--- stderr
corvc: wrote leaf
$ ./leaf
--- stdout
5
1733
6765
92690
20305
10946
3737
104100
1922
