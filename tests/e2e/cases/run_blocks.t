# Arrays and structs copied and zeroed whole, at sizes on both sides of the
# points where the generated moves change, in the tree tier and in the
# optimising tier (--release). Each copy is checked byte by byte against a
# forward byte-by-byte copy, with the bytes around the block left as they were.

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

=== a copy onto its own block 1 to 15 bytes further on repeats the bytes it has just written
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

var sizes = [64 as u64, 79, 300, 65553]
for i = 0, 3 do
  print_i64((shifted(sizes[i], 1) + shifted(sizes[i], 5) + shifted(sizes[i], 15)) as i64)
end
--- stderr
corvc: wrote tree
$ ./tree
--- stdout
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
