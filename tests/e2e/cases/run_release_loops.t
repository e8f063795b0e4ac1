# Loop shapes of the optimising tier in --release: counting loops tested
# once at the top and then at the bottom, globals held in registers across a
# loop that also goes through pointers, loads moved out of loops. Each
# program prints what the checked build prints.

=== counting loops run the same passes however close their limits are to the ends of their types
$ corvc count.cv --target=linux64 --release
--- file count.cv
fn trips_u(first: u64, last: u64, step: i64): i64
  var n: i64 = 0
  var seen: u64 = 0
  if step == 1 then
    for i = first, last do
      n = n + 1
      seen = i
    end
  else
    for i = first, last, 3 do
      n = n + 1
      seen = i
    end
  end
  return n * 1000 + (seen % 1000) as i64
endfn
fn trips_s(first: i64, last: i64, down: bool): i64
  var n: i64 = 0
  var seen: i64 = 0
  if down then
    for i = first, last, -1 do
      n = n + 1
      seen = i
    end
  else
    for i = first, last do
      n = n + 1
      seen = i
    end
  end
  return n * 1000 + seen % 1000
endfn
fn zero_trip(): i64
  var n: i64 = 0
  for i = 5 as u64, 4 do
    n = n + i as i64
  end
  for i = 0 as i64, -1 do
    n = n + i
  end
  for i = 3 as i64, 4, -1 do
    n = n + i
  end
  var k: i64 = 9
  while k < 3 do
    n = n + 1
  end
  return n
endfn
print_i64(trips_u(18446744073709551600, 18446744073709551615, 1))
print_i64(trips_u(18446744073709551605, 18446744073709551615, 3))
print_i64(trips_u(0, 0, 1))
print_i64(trips_s(9223372036854775800, 9223372036854775807, false))
print_i64(trips_s(-9223372036854775800, -9223372036854775807 - 1, true))
print_i64(trips_s(7, 8, true))
print_i64(zero_trip())
--- stderr
corvc: wrote count
$ ./count
--- stdout
16615
4614
1000
8807
8192
0
0

=== continue, break and a body that sets the loop variable in counting and while loops
$ corvc skip.cv --target=linux64 --release
--- file skip.cv
fn odd_sum(n: i64): i64
  var s: i64 = 0
  for i = 1 as i64, n do
    if i % 2 == 0 then
      continue
    end
    if i > 15 then
      break
    end
    s = s + i
  end
  return s
endfn
fn while_skip(n: u64): u64
  var i: u64 = 0
  var s: u64 = 0
  while i < n do
    i = i + 1
    if i % 3 == 0 then
      continue
    end
    s = s + i
  end
  return s
endfn
fn jump_ahead(limit: i64, to: i64): i64
  var passes: i64 = 0
  for i = 0 as i64, limit do
    passes = passes + 1
    if passes > 50 then
      return -1
    end
    if i == 2 then
      i = to
    end
  end
  return passes
endfn
fn jump_back(to: i64): i64
  var passes: i64 = 0
  for i = 10 as i64, 0, -1 do
    passes = passes + 1
    if passes > 50 then
      return -1
    end
    if i == 8 then
      i = to
    end
  end
  return passes
endfn
print_i64(odd_sum(100))
print_i64(odd_sum(0))
print_i64(while_skip(10) as i64)
print_i64(jump_ahead(10, 7))
print_i64(jump_ahead(10, 40))
print_i64(jump_ahead(10, 9223372036854775807))
print_i64(jump_back(3))
print_i64(jump_back(0))
--- stderr
corvc: wrote skip
$ ./skip
--- stdout
64
0
37
6
3
3
6
3

=== a while condition with calls is tested once before each pass, and once on a loop that never runs
$ corvc cond.cv --target=linux64 --release
--- file cond.cv
var asked: i64 = 0
fn more(n: i64): bool
  asked = asked + 1
  print_i64(asked)
  return asked < n
endfn
fn run(n: i64): i64
  var passes: i64 = 0
  while more(n) do
    passes = passes + 10
  end
  return passes
endfn
print_i64(run(3))
asked = 0
print_i64(run(0))
--- stderr
corvc: wrote cond
$ ./cond
--- stdout
1
2
3
20
1
0

=== a global updated in a loop that reads and writes through pointers
# total's address is taken and passed in (through a function value, so that
# the call is not inlined where the pointer is seen): the writes through q
# are writes to it. sum's address is never taken: the loop may keep it in a register while
# it reads the buffer through a pointer.
$ corvc glob.cv --target=linux64 --release
--- file glob.cv
var total: i64 = 0
var sum: u64 = 0
fn through(q: *i64, n: i64)
  for i = 1 as i64, n do
    total = total + i
    *q = *q + 10
  end
endfn
fn add_all(p: *u8, n: u64)
  var i: u64 = 0
  while i < n do
    sum = sum * 3 + p[i] as u64
    i = i + 1
  end
endfn
var where = &total
var run = through
run(where, 5)
print_i64(total)
var buf = alloc(16)
for i = 0 as u64, 15 do
  buf[i] = (i * 7 + 1) as u8
end
add_all(buf, 16)
print_i64(sum as i64)
dealloc(buf)
--- stderr
corvc: wrote glob
$ ./glob
--- stdout
65
96855064

=== an element of a global array updated in a loop that also writes the array through a slice
$ corvc arr.cv --target=linux64 --release
--- file arr.cv
var cells: [4]i64
fn bump(s: []i64, n: i64)
  for i = 1 as i64, n do
    cells[0] = cells[0] + i
    s[0] = s[0] + 100
  end
endfn
bump(cells, 3)
print_i64(cells[0])
--- stderr
corvc: wrote arr
$ ./arr
--- stdout
306

=== a load through a pointer stays in the loop when the loop writes what the pointer reaches, or may not load it at all
$ corvc loads.cv --target=linux64 --release
--- file loads.cv
struct Box
  v: i64
  w: i64
endstruct
var g: i64 = 1
fn through_global(p: *i64, n: i64): i64
  var s: i64 = 0
  var i: i64 = 0
  while i < n do
    s = s + *p
    g = g + 1
    i = i + 1
  end
  return s
endfn
fn through_alias(b: *Box, c: *Box, n: i64): i64
  var s: i64 = 0
  var i: i64 = 0
  while i < n do
    s = s + b.v
    c.v = c.v + 1
    i = i + 1
  end
  return s
endfn
fn maybe_load(p: *i64, n: i64): i64
  var s: i64 = 0
  var i: i64 = 0
  while i < n do
    if i > 100 then
      s = s + *p
    end
    s = s + i
    i = i + 1
  end
  return s
endfn
fn unchanged(b: *Box, n: i64): i64
  var s: i64 = 0
  var i: i64 = 0
  while i < n do
    s = s + b.v * i + b.w
    i = i + 1
  end
  return s
endfn
print_i64(through_global(&g, 4))
var box: Box
box.v = 2
box.w = 5
print_i64(through_alias(&box, &box, 4))
print_i64(maybe_load(0 as *i64, 10))
print_i64(unchanged(&box, 10))
--- stderr
corvc: wrote loads
$ ./loads
--- stdout
10
14
45
320

=== a field of one element read in a loop that writes other elements moves out of it only when no write of the loop can reach it
# other_field writes field c of every element and reads field a of element
# i; same_field writes field a, i's too; shifted writes field b through
# another pointer. The default build prints the same.
$ corvc fields.cv --target=linux64 --release -o fields
--- file fields.cv
struct Body
  a: i64
  b: i64
  c: i64
endstruct
fn other_field(p: *Body, n: u64, i: u64): i64
  var j: u64 = 0
  while j < n do
    p[j].c = p[j].c + p[i].a * 2
    j = j + 1
  end
  return p[n - 1].c
endfn
fn same_field(p: *Body, n: u64, i: u64): i64
  var j: u64 = 0
  while j < n do
    p[j].a = p[j].a + p[i].a
    j = j + 1
  end
  return p[n - 1].a
endfn
fn shifted(p: *Body, n: u64, i: u64): i64
  var q = (p as u64 + 8) as *Body
  var j: u64 = 0
  while j < n do
    q[j].a = q[j].a + p[i].b
    j = j + 1
  end
  return p[n - 1].b
endfn
fn f64_pairs(x: *f64, n: u64): f64
  var s = 0.0
  var i: u64 = 0
  while i < n do
    var j = i + 1
    while j < n do
      var d = x[i * 2] - x[j * 2]
      x[j * 2 + 1] = x[j * 2 + 1] + d
      x[i * 2 + 1] = x[i * 2 + 1] - d / 2.0
      s = s + d * x[i * 2]
      j = j + 1
    end
    i = i + 1
  end
  return s + x[1] + x[3]
endfn
var n: u64 = 5
var p = alloc(n * sizeof(Body) as u64) as *Body
for k = 0 as u64, n - 1 do
  p[k].a = k as i64 + 1
  p[k].b = k as i64 * 10
  p[k].c = 100
end
print_i64(other_field(p, n, 2))
print_i64(same_field(p, n, 2))
print_i64(shifted(p, n, 1))
var x = alloc(n * 16) as *f64
for k = 0 as u64, n * 2 - 1 do
  x[k] = k as f64 * 1.5 - 2.0
end
print_f64(f64_pairs(x, n))
--- stderr
corvc: wrote fields
$ ./fields
--- stdout
106
11
60
8
$ corvc fields.cv --target=linux64 -o plain
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
106
11
60
8

=== a global only read in a loop that writes through a pointer moves out of it unless a pointer may reach it
# gain's address is taken in a function (and reaches the loop as p): each write through p
# changes what the next pass reads. step's address is never taken (a
# parameter of the same name is no global, a cast reads a value): the loop
# may read it once.
$ corvc reach.cv --target=linux64 --release
--- file reach.cv
var gain: i64 = 1
var step: i64 = 3
fn scale(p: *i64, out: *i64, n: i64)
  for i = 0 as i64, n - 1 do
    out[i] = gain * 100 + step
    *p = *p + 1
  end
endfn
fn other(step: i64): i64
  var at = &step
  return *at as u8 as i64
endfn
fn gain_at(step: i64): *i64
  return &gain
endfn
var where = gain_at(0)
var run = scale
var outs = alloc(40) as *i64
run(where, outs, 5)
var total: i64 = 0
for i = 0 as i64, 4 do
  total = total + outs[i]
end
print_i64(total)
print_i64(other(step as i64 + 1))
dealloc(outs as *u8)
--- stderr
corvc: wrote reach
$ ./reach
--- stdout
1515
4

=== a function's own variable hides the global of its name only where it is declared and after: the global's address taken before it, or after a block's variable of the name ends, reaches the global
# addr_g takes g's address before declaring its own g; addr_h returns h's
# after an inner block's h has ended. Each loop reads its global while it
# writes through the pointer it gets, which is that global for g and h, and
# reread reads g again after writing it through a pointer. local_w's w is
# its own. The default build prints the same.
$ corvc shadow.cv --target=linux64 --release -o shadow
--- file shadow.cv
var g: i64 = 1
var h: i64 = 1
var w: i64 = 1
fn addr_g(): *i64
  var p = &g
  var g: i64 = 0
  g = g + 1
  return p
endfn
fn addr_h(): *i64
  if h > 0 then
    var h: i64 = 2
    h = h + 1
  end
  return &h
endfn
fn local_w(): i64
  var w: i64 = 3
  var p = &w
  *p = *p + 1
  return w
endfn
fn run_g(p: *i64, n: i64): i64
  var s: i64 = 0
  var i: i64 = 0
  while i < n do
    s = s + g
    *p = *p + 1
    i = i + 1
  end
  return s
endfn
fn run_h(p: *i64, n: i64): i64
  var s: i64 = 0
  var i: i64 = 0
  while i < n do
    s = s + h
    *p = *p + 1
    i = i + 1
  end
  return s
endfn
fn run_w(p: *i64, n: i64): i64
  var s: i64 = 0
  var i: i64 = 0
  while i < n do
    s = s + w
    *p = *p + 1
    i = i + 1
  end
  return s
endfn
fn reread(p: *i64): i64
  var x = g
  *p = x + 5
  return x + g
endfn
var other: i64 = 0
print_i64(run_g(addr_g(), 6))
print_i64(run_h(addr_h(), 6))
print_i64(run_w(&other, 6))
print_i64(local_w())
print_i64(reread(addr_g()))
print_i64(g + h + w + other)
--- stderr
corvc: wrote shadow
$ ./shadow
--- stdout
21
21
6
4
19
26
$ corvc shadow.cv --target=linux64 -o plain
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
21
21
6
4
19
26

=== fields of a global or a local reached through its address in a function made part of the loop: what the loop writes through another's address leaves them, what it writes through theirs is read back
# probe and widen take the table's address; next takes seed's. The first
# loops read t.keys and t.mask while they write seed and t.used; the second
# and local_table's loop also write the mask they read. The default build
# prints the same.
$ corvc bases.cv --target=linux64 --release -o bases
--- file bases.cv
struct Table
  keys: *i64
  mask: i64
  used: i64
endstruct

var t: Table
var seed: i64 = 7

fn next(s: *i64): i64
  s[0] = (s[0] * 5 + 3) % 1000
  return s[0]
endfn

fn probe(t: *Table, k: i64): i64
  t.used = t.used + 1
  return t.keys[k & t.mask]
endfn

fn widen(t: *Table, k: i64)
  if k % 3 == 0 then
    t.mask = t.mask * 2 + 1
  end
endfn

fn local_table(n: i64): i64
  var own: Table
  own.keys = t.keys
  own.mask = 1
  own.used = 0
  var s: i64 = 0
  var i: i64 = 0
  while i < n do
    widen(&own, i)
    s = s + probe(&own, i) + own.mask
    i = i + 1
  end
  return s + own.used
endfn

t.keys = alloc(64 * 8) as *i64
for i = 0 as i64, 63 do
  t.keys[i] = i * i
end
t.mask = 7
var total: i64 = 0
var round: i64 = 0
while round < 4 do
  var j: i64 = 0
  while j < 10 do
    total = total + probe(&t, next(&seed)) + t.mask
    j = j + 1
  end
  round = round + 1
end
print_i64(total)
print_i64(seed)
print_i64(t.used)
t.mask = 1
var grown: i64 = 0
var k: i64 = 0
while k < 12 do
  widen(&t, k)
  grown = grown + probe(&t, k * 7) + t.mask
  k = k + 1
end
print_i64(grown)
print_i64(t.mask)
print_i64(local_table(12))
dealloc(t.keys as *u8)
--- stderr
corvc: wrote bases
$ ./bases
--- stdout
980
343
40
1562
31
686
$ corvc bases.cv --target=linux64 -o plain
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
980
343
40
1562
31
686

=== a global whose address only the top-level code takes: kept apart from pointers while no address of it is held, reached by them while one is
# first is only ever reached through the address handed to bump, which
# becomes part of the loop. p holds second's or third's address, holder.at
# third's, and q level's, which where_level takes and returns through a
# function value: each loop writes through those and reads the global. The
# default build prints the same.
$ corvc held.cv --target=linux64 --release -o held
--- file held.cv
struct Counter
  hits: i64
  step: i64
endstruct

struct Holder
  at: *Counter
endstruct

var first: Counter
var second: Counter
var third: Counter
var holder: Holder
var level: i64 = 0
var total: i64 = 0

fn bump(k: *Counter)
  k.hits = k.hits + k.step
endfn

fn keep(h: *Holder, k: *Counter)
  h.at = k
endfn

fn where_level(): *i64
  return &level
endfn

first.step = 2
second.step = 3
third.step = 5
var i: i64 = 0
while i < 10 do
  bump(&first)
  total = total + first.hits
  i = i + 1
end
print_i64(total)
var p = &third
if str_len(arg_at(0)) > 0 then
  p = &second
end
total = 0
i = 0
while i < 10 do
  p.hits = p.hits + p.step
  total = total + second.hits
  i = i + 1
end
print_i64(total)
keep(&holder, &third)
total = 0
i = 0
while i < 10 do
  holder.at.hits = holder.at.hits + 1
  total = total + third.hits
  i = i + 1
end
print_i64(total)
var get = where_level
var q = get()
total = 0
i = 0
while i < 10 do
  q[0] = q[0] + 4
  total = total + level
  i = i + 1
end
print_i64(total)
print_i64(first.hits + second.hits + third.hits + level)
--- stderr
corvc: wrote held
$ ./held
--- stdout
110
165
55
220
100
$ corvc held.cv --target=linux64 -o plain
--- stderr
corvc: wrote plain
$ ./plain
--- stdout
110
165
55
220
100
