# Arrays and structs copied and zeroed whole, at sizes on both sides of the
# points where the generated moves change, in the tree tier and in the
# optimising tier (--release). Each copy is checked byte by byte against a
# forward byte-by-byte copy, with the bytes around the block left as they were.
# The runtime's copies and zeroing behind joined strings and the heap too.

=== copies and zeroing of blocks from 1 byte to 64 KiB and more keep every byte and touch nothing around them
$ corvc blocks.cv --target=linux64 -o tree
--- file blocks.cv
// Blocks copied and zeroed as whole arrays at sizes around the points where
// the moves change, at odd addresses, with guard bytes around them.
fn fill(p: u64, n: u64, seed: u64)
  var i: u64 = 0
  while i < n do
    *((p + i) as *u8) = ((i * 7 + seed) % 251 + 1) as u8
    i = i + 1
  end
endfn

fn set(p: u64, n: u64, v: u8)
  var i: u64 = 0
  while i < n do
    *((p + i) as *u8) = v
    i = i + 1
  end
endfn

// A forward byte-by-byte copy: what each copy must leave.
fn bytewise(to: u64, from: u64, n: u64)
  var i: u64 = 0
  while i < n do
    *((to + i) as *u8) = *((from + i) as *u8)
    i = i + 1
  end
endfn

fn differ(p: u64, want: u64, n: u64): u64
  var bad: u64 = 0
  var i: u64 = 0
  while i < n do
    if *((p + i) as *u8) != *((want + i) as *u8) then
      bad = bad + 1
    end
    i = i + 1
  end
  return bad
endfn

fn copy(to: u64, from: u64, n: u64)
  if n == 1 then
    *(to as *[1]u8) = *(from as *[1]u8)
  end
  if n == 15 then
    *(to as *[15]u8) = *(from as *[15]u8)
  end
  if n == 16 then
    *(to as *[16]u8) = *(from as *[16]u8)
  end
  if n == 17 then
    *(to as *[17]u8) = *(from as *[17]u8)
  end
  if n == 63 then
    *(to as *[63]u8) = *(from as *[63]u8)
  end
  if n == 64 then
    *(to as *[64]u8) = *(from as *[64]u8)
  end
  if n == 65 then
    *(to as *[65]u8) = *(from as *[65]u8)
  end
  if n == 79 then
    *(to as *[79]u8) = *(from as *[79]u8)
  end
  if n == 127 then
    *(to as *[127]u8) = *(from as *[127]u8)
  end
  if n == 128 then
    *(to as *[128]u8) = *(from as *[128]u8)
  end
  if n == 255 then
    *(to as *[255]u8) = *(from as *[255]u8)
  end
  if n == 256 then
    *(to as *[256]u8) = *(from as *[256]u8)
  end
  if n == 257 then
    *(to as *[257]u8) = *(from as *[257]u8)
  end
  if n == 300 then
    *(to as *[300]u8) = *(from as *[300]u8)
  end
  if n == 4109 then
    *(to as *[4109]u8) = *(from as *[4109]u8)
  end
  if n == 65553 then
    *(to as *[65553]u8) = *(from as *[65553]u8)
  end
endfn

// Copies n bytes from 3 bytes into a block to 1 byte into another; then
// within one block, the destination shift bytes from the source (either way).
fn copies(n: u64, shift: i64): u64
  var room = n + 64
  var src = alloc(room) as u64
  var dst = alloc(room) as u64
  var want = alloc(room) as u64
  fill(src, room, n)
  set(dst, room, 238)
  set(want, room, 238)
  copy(dst + 1, src + 3, n)
  bytewise(want + 1, src + 3, n)
  var bad = differ(dst, want, room)
  fill(dst, room, n + 1)
  fill(want, room, n + 1)
  var from = 24 as u64
  var to = (24 + shift) as u64
  copy(dst + to, dst + from, n)
  bytewise(want + to, want + from, n)
  bad = bad + differ(dst, want, room)
  dealloc(src as *u8)
  dealloc(dst as *u8)
  dealloc(want as *u8)
  return bad
endfn

struct Big
  head: u8
  body: [300]u8
  tail: u16
endstruct

// A struct of 304 bytes passed, changed and returned by value.
fn bump(b: Big, by: u8): Big
  var c = b
  c.head = c.head + by
  c.body[299] = c.body[299] + by
  c.tail = c.tail + by as u16
  return c
endfn

// Locals declared in a loop start at zero on every pass.
fn zeros(): u64
  var bad: u64 = 0
  var pass = 0
  while pass < 3 do
    var a: [65]u8
    var b: [79]u8
    var c: [257]u8
    var d: [4109]u8
    var k: u64 = 0
    while k < 4109 do
      if k < 65 && a[k] != 0 then
        bad = bad + 1
      end
      if k < 79 && b[k] != 0 then
        bad = bad + 1
      end
      if k < 257 && c[k] != 0 then
        bad = bad + 1
      end
      if d[k] != 0 then
        bad = bad + 1
      end
      k = k + 1
    end
    set(&a as u64, 65, 1)
    set(&b as u64, 79, 2)
    set(&c as u64, 257, 3)
    set(&d as u64, 4109, 4)
    pass = pass + 1
  end
  return bad
endfn

var sizes = [1 as u64, 15, 16, 17, 63, 64, 65, 79, 127, 128, 255, 256, 257, 300, 4109, 65553]
for i = 0, 15 do
  var n = sizes[i]
  print_i64(n as i64)
  print_i64((copies(n, -5) + copies(n, 16) + copies(n, 40)) as i64)
end
var big: Big
big.body[299] = 7
var again = bump(bump(big, 3), 4)
print_i64(again.head as i64 * 1000000 + again.body[299] as i64 * 1000 + again.tail as i64)
print_i64(zeros() as i64)
--- stderr
corvc: wrote tree
$ ./tree
--- stdout
1
0
15
0
16
0
17
0
63
0
64
0
65
0
79
0
127
0
128
0
255
0
256
0
257
0
300
0
4109
0
65553
0
7014007
0
$ corvc blocks.cv --target=linux64 --release -o opt
--- stderr
corvc: wrote opt
$ ./opt
--- stdout
1
0
15
0
16
0
17
0
63
0
64
0
65
0
79
0
127
0
128
0
255
0
256
0
257
0
300
0
4109
0
65553
0
7014007
0

=== a copy onto its own block 1 to 15 bytes further on repeats the bytes it has just written, and leaves its addresses as they were
$ corvc near.cv --target=linux64 -o tree
--- file near.cv
// A copy onto its own block a few bytes further on repeats the bytes it has
// just written, as a forward byte-by-byte copy does.
fn fill(p: u64, n: u64, seed: u64)
  var i: u64 = 0
  while i < n do
    *((p + i) as *u8) = ((i * 7 + seed) % 251 + 1) as u8
    i = i + 1
  end
endfn

fn bytewise(to: u64, from: u64, n: u64)
  var i: u64 = 0
  while i < n do
    *((to + i) as *u8) = *((from + i) as *u8)
    i = i + 1
  end
endfn

fn differ(p: u64, want: u64, n: u64): u64
  var bad: u64 = 0
  var i: u64 = 0
  while i < n do
    if *((p + i) as *u8) != *((want + i) as *u8) then
      bad = bad + 1
    end
    i = i + 1
  end
  return bad
endfn

fn copy(to: u64, from: u64, n: u64)
  if n == 64 then
    *(to as *[64]u8) = *(from as *[64]u8)
  end
  if n == 79 then
    *(to as *[79]u8) = *(from as *[79]u8)
  end
  if n == 300 then
    *(to as *[300]u8) = *(from as *[300]u8)
  end
  if n == 65553 then
    *(to as *[65553]u8) = *(from as *[65553]u8)
  end
endfn

fn shifted(n: u64, shift: u64): u64
  var room = n + 64
  var dst = alloc(room) as u64
  var want = alloc(room) as u64
  fill(dst, room, n)
  fill(want, room, n)
  copy(dst + 8 + shift, dst + 8, n)
  bytewise(want + 8 + shift, want + 8, n)
  var bad = differ(dst, want, room)
  dealloc(dst as *u8)
  dealloc(want as *u8)
  return bad
endfn

// Two copies from the same addresses in a row: the second finds them as they
// were, whichever way the first copied.
fn copy_twice(to: u64, from: u64)
  *(to as *[64]u8) = *(from as *[64]u8)
  *((to + 64) as *[64]u8) = *((from + 64) as *[64]u8)
endfn

fn twice(shift: u64): u64
  var room: u64 = 256
  var dst = alloc(room) as u64
  var want = alloc(room) as u64
  fill(dst, room, shift)
  fill(want, room, shift)
  copy_twice(dst + 8 + shift, dst + 8)
  bytewise(want + 8 + shift, want + 8, 64)
  bytewise(want + 72 + shift, want + 72, 64)
  var bad = differ(dst, want, room)
  dealloc(dst as *u8)
  dealloc(want as *u8)
  return bad
endfn

var sizes = [64 as u64, 79, 300, 65553]
for i = 0, 3 do
  print_i64((shifted(sizes[i], 1) + shifted(sizes[i], 5) + shifted(sizes[i], 15)) as i64)
end
print_i64((twice(1) + twice(5) + twice(15) + twice(16) + twice(100)) as i64)
--- stderr
corvc: wrote tree
$ ./tree
--- stdout
0
0
0
0
0
$ corvc near.cv --target=linux64 --release -o opt
--- stderr
corvc: wrote opt
$ ./opt
--- stdout
0
0
0
0
0

=== strings joined from pieces of 0 bytes to 64 KiB and more, blocks grown and shrunk, and a big block taken again keep every byte
$ corvc joins.cv --target=linux64 -o tree
--- file joins.cv
// Strings joined from pieces of many lengths, blocks grown and shrunk by
// realloc_mem, and a big block given back and taken again: every byte is
// checked.
fn piece_sizes(i: u64): u64
  var s = [0 as u64, 1, 7, 8, 9, 15, 16, 63, 64, 65, 255, 256, 257, 300, 4109, 65553]
  return s[i]
endfn

var base = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_"
var long = str_concat(base, "")
var d = 0
while d < 11 do
  var twice = str_concat(long, long)
  str_free(long)
  long = twice
  d = d + 1
end
print_i64(str_len(long) as i64)
var bad: u64 = 0
for i = 0 as u64, 15 do
  for j = 0 as u64, 15 do
    var a = piece_sizes(i)
    var b = piece_sizes(j)
    if j % 4 == 0 || i == j then
      var joined = str_concat(long[0 until a], long[5 until 5 + b])
      if str_len(joined) != a + b then
        bad = bad + 1
      end
      var k: u64 = 0
      while k < a do
        if joined[k] != long[k] then
          bad = bad + 1
        end
        k = k + 1
      end
      k = 0
      while k < b do
        if joined[a + k] != long[5 + k] then
          bad = bad + 1
        end
        k = k + 1
      end
      str_free(joined)
    end
  end
end
print_i64(bad as i64)

// Grown: the old bytes moved, the new ones zero. Shrunk in place and grown
// back: the bytes past the smaller size are zero again.
var grown: u64 = 0
for i = 1 as u64, 15 do
  var n = piece_sizes(i)
  var p = alloc(n) as u64
  var k: u64 = 0
  while k < n do
    *((p + k) as *u8) = (k % 250 + 1) as u8
    k = k + 1
  end
  var m = n * 2 + 3
  var q = realloc_mem(p as *u8, m) as u64
  k = 0
  while k < m do
    var want: u8 = 0
    if k < n then
      want = (k % 250 + 1) as u8
    end
    if *((q + k) as *u8) != want then
      grown = grown + 1
    end
    k = k + 1
  end
  var s = n / 2 + 1
  var r = realloc_mem(q as *u8, s) as u64
  var t = realloc_mem(r as *u8, m) as u64
  k = s
  while k < m do
    if t == r && *((t + k) as *u8) != 0 then
      grown = grown + 1
    end
    k = k + 1
  end
  dealloc(t as *u8)
end
print_i64(grown as i64)

// A big block given back is kept and handed out again, zeroed.
var sizes = [100013 as u64, 1048576 + 7]
for i = 0, 1 do
  var n = sizes[i]
  var p = alloc(n) as u64
  var k: u64 = 0
  while k < n do
    *((p + k) as *u8) = 255
    k = k + 1
  end
  dealloc(p as *u8)
  var q = alloc(n) as u64
  var dirty: u64 = 0
  k = 0
  while k < n do
    if *((q + k) as *u8) != 0 then
      dirty = dirty + 1
    end
    k = k + 1
  end
  print_bool(q == p)
  print_i64(dirty as i64)
  dealloc(q as *u8)
end
--- stderr
corvc: wrote tree
$ ./tree
--- stdout
131072
0
0
true
0
true
0
$ corvc joins.cv --target=linux64 --release -o opt
--- stderr
corvc: wrote opt
$ ./opt
--- stdout
131072
0
0
true
0
true
0
