# The runtime source's heap and strings in programs built for 64-bit Linux:
# size classes and big blocks, blocks given back and used again, resizing,
# the checks of blocks given back, strings made at run time, and one heap
# shared by threads.

=== size classes by their headers: 4080 bytes is the last class, 4081 goes to the system, 0 takes the smallest
$ corvc classes.cv --target=linux64
--- file classes.cv
fn show(size: u64)
  var p = alloc(size) as u64
  print_i64(peek64(p - 16) as i64)
  print_bool(peek64(p - 8) == 0x43564F5342494721 as u64)
  print_i64(peek64(p - 8) as i64 % 16)
  dealloc(p as *u8)
endfn
show(0)
show(16)
show(17)
show(4080)
show(4081)
--- stderr
corvc: wrote classes
$ ./classes
--- stdout
32
false
1
32
false
1
64
false
2
4096
false
8
4097
true
1

=== a block given back is handed out again from its class, zeroed; a big one goes back to the system
$ corvc reuse.cv --target=linux64
--- file reuse.cv
var a = alloc(100)
var b = alloc(100)
poke64(a as u64, 77)
dealloc(a)
var c = alloc(112)
print_bool(c == a)
print_i64(peek64(c as u64) as i64)
var d = alloc(100)
print_bool(d == a || d == b)
var big = alloc(100000)
poke8(big as u64 + 99999, 5)
dealloc(big)
var total: u64 = 0
var k: u64 = 0
while k < 10000 do
  var p = alloc(k % 300)
  poke8(p as u64, 1)
  total = total + peek8(p as u64) as u64
  dealloc(p)
  k = k + 1
end
print_i64(total as i64)
--- stderr
corvc: wrote reuse
$ ./reuse
--- stdout
true
0
false
10000

=== realloc_mem keeps a block that is big enough, zeroing the bytes past the new size, and moves one that is not
$ corvc grow.cv --target=linux64
--- file grow.cv
var p = alloc(100)
var i: u64 = 0
while i < 100 do
  poke8(p as u64 + i, (i + 1) as u8)
  i = i + 1
end
var q = realloc_mem(p, 40)
print_bool(q == p)
print_i64(peek8(q as u64 + 39) as i64)
print_i64(peek8(q as u64 + 40) as i64)
print_i64(peek8(q as u64 + 111) as i64)
var r = realloc_mem(q, 200)
print_bool(r == q)
print_i64(peek64(r as u64 - 16) as i64)
print_i64(peek8(r as u64 + 39) as i64)
print_i64(peek8(r as u64 + 40) as i64)
var s = realloc_mem(r, 5000)
print_i64(peek8(s as u64) as i64 + peek8(s as u64 + 39) as i64)
var t = realloc_mem(0 as *u8, 8)
print_i64(peek64(t as u64 - 16) as i64)
--- stderr
corvc: wrote grow
$ ./grow
--- stdout
true
40
0
0
false
256
40
0
41
32

=== a block given back twice is a run-time error with the line of the second dealloc
$ corvc twice.cv --target=linux64
--- file twice.cv
var p = alloc(10)
dealloc(p)
dealloc(p)
--- stderr
corvc: wrote twice
$ ./twice
? 1
--- stderr
runtime error: dealloc was given a block that was already given back -- each alloc gets exactly one dealloc (at line 3)

=== dealloc of the program's own text is an error; str_free of it does nothing
$ corvc own.cv --target=linux64
--- file own.cv
var s = "literal"
str_free(s)
print_str(s)
fn give_back(p: *u8)
  dealloc(p)
endfn
give_back(str_ptr(s))
--- stderr
corvc: wrote own
$ ./own
? 1
--- stdout
literal
--- stderr
runtime error: dealloc was given part of the program itself (a string literal, a global variable, or embedded data), not memory from alloc (at line 5)
  in give_back
  called from the main program, at line 7

=== an address alloc never handed out is refused by realloc_mem
$ corvc stray.cv --target=linux64
--- file stray.cv
var p = alloc(64)
var q = realloc_mem((p as u64 + 8) as *u8, 10)
--- stderr
corvc: wrote stray
$ ./stray
? 1
--- stderr
runtime error: realloc_mem was given an address alloc never handed out (or the bytes just before the block were overwritten) (at line 2)

=== a size so large that the header cannot be added is out of memory, not a tiny block
$ corvc huge.cv --target=linux64
--- file huge.cv
print_str("asking")
var p = alloc(0xFFFFFFFFFFFFFFF8 as u64)
poke64(p as u64 + 1000000, 1)
print_str("never")
--- stderr
corvc: wrote huge
$ ./huge
? 1
--- stdout
asking
--- stderr
runtime error: out of memory -- the operating system refused to give the program more memory

=== strings joined at run time belong to the program, which frees them
$ corvc join.cv --target=linux64
--- file join.cv
var a = str_concat("con", "cat")
print_str(a)
print_i64(str_len(a) as i64)
var e = str_concat("", "")
print_i64(str_len(e) as i64)
var b = str_concat(a, "enation")
str_free(a)
print_str(b)
str_free(b)
str_free(e)
--- stderr
corvc: wrote join
$ ./join
--- stdout
concat
6
0
concatenation

=== a big block given back serves the next request of as many pages, zeroed and with the new size in its header; other page counts get blocks of their own
$ corvc bigreuse.cv --target=linux64
--- file bigreuse.cv
fn fill(p: u64, n: u64)
  var k: u64 = 0
  while k < n do
    poke8(p + k, (k % 251 + 1) as u8)
    k = k + 1
  end
endfn

fn nonzero(p: u64, n: u64): i64
  var count: i64 = 0
  var k: u64 = 0
  while k < n do
    if peek8(p + k) != 0 then
      count = count + 1
    end
    k = k + 1
  end
  return count
endfn

var a = alloc(100000) as u64
fill(a, 100000)
dealloc(a as *u8)
var b = alloc(99000) as u64
print_bool(b == a)
print_i64(peek64(b - 16) as i64)
print_bool(peek64(b - 8) == 0x43564F5342494721 as u64)
print_i64(nonzero(b, 99000))
fill(b, 99000)
dealloc(b as *u8)
var c = alloc(96000) as u64
print_bool(c == a)
print_i64(nonzero(c, 96000))
// More blocks given back than are kept: the oldest go back to the system,
// and every block handed out again is whole and zeroed.
var blocks: [6]u64
var i = 0
while i < 6 do
  blocks[i] = alloc((5000 + i * 9000) as u64) as u64
  fill(blocks[i], (5000 + i * 9000) as u64)
  i = i + 1
end
i = 0
while i < 6 do
  dealloc(blocks[i] as *u8)
  i = i + 1
end
var dirty: i64 = 0
i = 0
while i < 6 do
  var size = (5000 + i * 9000) as u64
  var p = alloc(size) as u64
  dirty = dirty + nonzero(p, size)
  fill(p, size)
  blocks[i] = p
  i = i + 1
end
i = 0
while i < 6 do
  dealloc(blocks[i] as *u8)
  i = i + 1
end
print_i64(dirty)
dealloc(c as *u8)
--- stderr
corvc: wrote bigreuse
$ ./bigreuse
--- stdout
true
99016
true
0
false
0
0

=== realloc_mem into and out of a kept big block keeps the contents and shows zeros past them
$ corvc bigrealloc.cv --target=linux64
--- file bigrealloc.cv
fn fill(p: u64, n: u64, seed: u64)
  var k: u64 = 0
  while k < n do
    poke8(p + k, ((k + seed) % 251 + 1) as u8)
    k = k + 1
  end
endfn

// Bytes that differ from fill's pattern, then bytes past it that are not zero.
fn wrong(p: u64, n: u64, seed: u64, zeroed: u64): i64
  var count: i64 = 0
  var k: u64 = 0
  while k < n + zeroed do
    var want: u8 = 0
    if k < n then
      want = ((k + seed) % 251 + 1) as u8
    end
    if peek8(p + k) != want then
      count = count + 1
    end
    k = k + 1
  end
  return count
endfn

var spare = alloc(70000) as u64
fill(spare, 70000, 7)
dealloc(spare as *u8)
var p = alloc(50000) as u64
fill(p, 50000, 3)
var q = realloc_mem(p as *u8, 70000) as u64
print_bool(q == spare)
print_i64(wrong(q, 50000, 3, 20000))
var r = realloc_mem(q as *u8, 3000) as u64
print_i64(wrong(r, 3000, 3, 0))
print_i64(peek64(r - 16) as i64)
var s = realloc_mem(r as *u8, 69900) as u64
print_bool(s == q)
print_i64(wrong(s, 3000, 3, 66900))
dealloc(s as *u8)
--- stderr
corvc: wrote bigrealloc
$ ./bigrealloc
--- stdout
true
0
0
4096
true
0

=== a big block given back twice is caught like a small one, by dealloc and by realloc_mem
$ corvc bigtwice.cv --target=linux64
--- file bigtwice.cv
var p = alloc(5000)
dealloc(p)
dealloc(p)
--- stderr
corvc: wrote bigtwice
$ ./bigtwice
? 1
--- stderr
runtime error: dealloc was given a block that was already given back -- each alloc gets exactly one dealloc (at line 3)
$ corvc bigtwice2.cv --target=linux64
--- file bigtwice2.cv
var p = alloc(20000)
dealloc(p)
var q = realloc_mem(p, 30000)
--- stderr
corvc: wrote bigtwice2
$ ./bigtwice2
? 1
--- stderr
runtime error: realloc_mem was given a block that was already given back -- each alloc gets exactly one dealloc (at line 3)

=== joins copy every byte, whatever the lengths and wherever the pieces start
$ corvc longjoin.cv --target=linux64
--- file longjoin.cv
// A text of n bytes whose byte k is (k + seed) % 251 + 1.
fn text(n: u64, seed: u64): str
  var p = alloc(n + 1) as u64
  var k: u64 = 0
  while k < n do
    poke8(p + k, ((k + seed) % 251 + 1) as u8)
    k = k + 1
  end
  return str_from_bytes(p as *u8, n)
endfn

var lengths: [12]u64 = [0, 1, 7, 9, 255, 257, 4097, 65535, 65536, 65545, 65536 + 256 + 8 + 3, 140000]
var wrong: i64 = 0
var total: u64 = 0
var i = 0
while i < 12 do
  var a = text(lengths[i] + 1, 5)
  var b = text(lengths[11 - i] + 3, 40)
  // Pieces starting one and three bytes in, so that no copy is aligned.
  var x = a[1 until str_len(a)]
  var y = b[3 until str_len(b)]
  var j = str_concat(x, y)
  if str_len(j) != lengths[i] + lengths[11 - i] then
    wrong = wrong + 1
  end
  var k: u64 = 0
  while k < str_len(j) do
    var want = ((k + 6) % 251 + 1) as u8
    if k >= str_len(x) then
      want = ((k - str_len(x) + 43) % 251 + 1) as u8
    end
    if j[k] != want then
      wrong = wrong + 1
    end
    k = k + 1
  end
  total = total + str_len(j)
  str_free(j)
  dealloc(str_ptr(a))
  dealloc(str_ptr(b))
  i = i + 1
end
print_i64(wrong)
print_i64(total as i64)
--- stderr
corvc: wrote longjoin
$ ./longjoin
--- stdout
0
814090

=== joins of every length up to 300, and of lengths around the copies' block sizes, keep their bytes and leave zeros after them
$ corvc everylen.cv --target=linux64
--- file everylen.cv
// A text of n bytes whose byte k is (k + seed) % 251 + 1.
fn text(n: u64, seed: u64): str
  var p = alloc(n + 1) as u64
  var k: u64 = 0
  while k < n do
    poke8(p + k, ((k + seed) % 251 + 1) as u8)
    k = k + 1
  end
  return str_from_bytes(p as *u8, n)
endfn

// How many bytes of j are not those of x then y, and how many of the bytes
// after them, to the end of j's block, are not zero.
fn wrong_bytes(j: str, x: str, y: str): i64
  var wrong: i64 = 0
  if str_len(j) != str_len(x) + str_len(y) then
    return 1000000
  end
  var k: u64 = 0
  while k < str_len(j) do
    var want: u8 = 0
    if k < str_len(x) then
      want = x[k]
    else
      want = y[k - str_len(x)]
    end
    if j[k] != want then
      wrong = wrong + 1
    end
    k = k + 1
  end
  var at = str_ptr(j) as u64
  var capacity = peek64(at - 16) - 16
  while k < capacity do
    if peek8(at + k) != 0 then
      wrong = wrong + 1
    end
    k = k + 1
  end
  return wrong
endfn

var big = text(140000, 7)
var small = text(60, 90)
var extra: [12]u64 = [511, 512, 513, 4095, 4096, 4097, 65535, 65536, 65537, 65536 + 255, 65536 + 257, 131072 + 300]
var wrong: i64 = 0
var total: u64 = 0
var i: u64 = 0
while i < 301 + 12 do
  var n = i
  if i > 300 then
    n = extra[i - 301]
  end
  // Pieces starting one and three bytes in, so that no copy is aligned.
  var x = big[1 until 1 + n]
  var y = small[3 until 3 + n % 37]
  var first = str_concat(x, y)
  var second = str_concat(y, x)
  wrong = wrong + wrong_bytes(first, x, y) + wrong_bytes(second, y, x)
  total = total + str_len(first) + str_len(second)
  str_free(first)
  str_free(second)
  i = i + 1
end
print_i64(wrong)
print_i64(total as i64)
--- stderr
corvc: wrote everylen
$ ./everylen
--- stdout
0
1048216
$ corvc everylen.cv --target=linux64 --release -o opt
--- stderr
corvc: wrote opt
$ ./opt
--- stdout
0
1048216

=== a string built in a reused block keeps its bytes and reads zero past them to the block's end, also after realloc_mem moves it
$ corvc slack.cv --target=linux64
--- file slack.cv
// Fills a block of size bytes with 0xEE to the end of its class and gives it
// back, so that the next request of its class gets it again, dirty.
fn dirty(size: u64): u64
  var p = alloc(size) as u64
  var k: u64 = 0
  while k < peek64(p - 16) - 16 do
    poke8(p + k, 0xEE)
    k = k + 1
  end
  dealloc(p as *u8)
  return p
endfn

// Nonzero bytes of p from byte from up to byte to.
fn nonzero(p: u64, from: u64, to: u64): i64
  var count: i64 = 0
  var k = from
  while k < to do
    if peek8(p + k) != 0 then
      count = count + 1
    end
    k = k + 1
  end
  return count
endfn

// A string s built after the block at p was dirtied: whether it took that
// block, its bytes past its own to the block's end and how many of them are
// nonzero; then, grown one byte past that end by realloc_mem (a move to a
// bigger class), whether its bytes are still want and how many after them
// are nonzero.
fn show(s: str, p: u64, want: str)
  var at = str_ptr(s) as u64
  var n = str_len(s)
  var capacity = peek64(at - 16) - 16
  print_bool(at == p)
  print_i64((capacity - n) as i64)
  print_i64(nonzero(at, n, capacity))
  var moved = realloc_mem(str_ptr(s), capacity + 1) as u64
  var same = str_len(want) == n
  var k: u64 = 0
  while same && k < n do
    same = peek8(moved + k) == want[k]
    k = k + 1
  end
  print_bool(same)
  print_i64(nonzero(moved, n, capacity + 1))
  dealloc(moved as *u8)
endfn

var text = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_"
var source = ""
var r = 0
while r < 8 do
  var twice = str_concat(source, text)
  str_free(source)
  source = twice
  r = r + 1
end
// Lengths below, at and just past 16-byte steps, filling a class and not.
var lengths: [9]u64 = [1, 15, 16, 17, 47, 48, 50, 111, 497]
var i = 0
while i < 9 do
  var n = lengths[i]
  var p = dirty(n)
  print_i64(n as i64)
  show(str_concat(source[0 until n - 1], source[n - 1 until n]), p, source[0 until n])
  i = i + 1
end
var p = dirty(3)
show(str_from_f64(2.5), p, "2.5")
--- stderr
corvc: wrote slack
$ ./slack
--- stdout
1
true
15
0
true
0
15
true
1
0
true
0
16
true
0
0
true
0
17
true
31
0
true
0
47
true
1
0
true
0
48
true
0
0
true
0
50
true
62
0
true
0
111
true
1
0
true
0
497
true
511
0
true
0
true
13
0
true
0
$ corvc slack.cv --target=linux64 --release -o opt
--- stderr
corvc: wrote opt
$ ./opt
--- stdout
1
true
15
0
true
0
15
true
1
0
true
0
16
true
0
0
true
0
17
true
31
0
true
0
47
true
1
0
true
0
48
true
0
0
true
0
50
true
62
0
true
0
111
true
1
0
true
0
497
true
511
0
true
0
true
13
0
true
0

=== threads share one heap: blocks stay their own while the workers and the main thread take, stamp and give them back; the lock starts with the first thread_start
# 32-bit targets have no threads.
only linux64
$ corvc share.cv --target=linux64
--- file share.cv
// Each thread keeps 32 live blocks stamped with its own number and checks the
// stamps before it gives a block back: two threads handed the same block would
// see each other's stamps.
fn churn(me: u64): i64
  var live: [32]u64
  var wrong: i64 = 0
  var k: u64 = 0
  while k < 40000 do
    var slot = k % 32
    var p = live[slot]
    if p != 0 then
      if peek64(p) != me || peek64(p + 8) != slot then
        wrong = wrong + 1
      end
      dealloc(p as *u8)
    end
    var q = alloc(16 + (k % 5) * 24) as u64
    poke64(q, me)
    poke64(q + 8, slot)
    live[slot] = q
    var s = str_concat("ab", "cdef")
    if str_len(s) != 6 || s[5] != 'f' then
      wrong = wrong + 1
    end
    str_free(s)
    k = k + 1
  end
  var i = 0
  while i < 32 do
    dealloc(live[i] as *u8)
    i = i + 1
  end
  return wrong
endfn

// The wrong stamps times 10, plus this thread's word that says other threads
// share the heap.
fn worker(arg: *u8): i64
  var w = __rt_chain_data()
  return churn(arg as u64) * 10 + w[518]
endfn

var w = __rt_chain_data()
print_i64(w[518])
print_i64(churn(100))
var threads: [4]u64
var n = 0
while n < 4 do
  threads[n] = thread_start(worker, (n + 1) as u64 as *u8)
  n = n + 1
end
print_i64(w[518])
print_i64(churn(100))
n = 0
while n < 4 do
  print_i64(thread_wait(threads[n]) as i64)
  n = n + 1
end
--- stderr
corvc: wrote share
$ ./share
--- stdout
0
0
1
0
1
1
1
1

=== threads share the kept big blocks too: each block and each long join stays with the thread that got it
# 32-bit targets have no threads.
only linux64
$ corvc sharebig.cv --target=linux64
--- file sharebig.cv
// Each thread keeps 3 live big blocks of three page counts, stamps every
// 512th word with its own number and checks the stamps (and that the words
// between are zero) before it gives a block back.
fn churn(me: u64): i64
  var live: [3]u64
  var wrong: i64 = 0
  var k: u64 = 0
  while k < 300 do
    var slot = k % 3
    var p = live[slot]
    var size = 5000 + slot * 4096
    if p != 0 then
      var w: u64 = 0
      while w + 8 <= size do
        var want: u64 = 0
        if w % 4096 == 0 then
          want = me
        end
        if peek64(p + w) != want then
          wrong = wrong + 1
        end
        w = w + 8
      end
      dealloc(p as *u8)
    end
    var q = alloc(size) as u64
    var w: u64 = 0
    while w + 8 <= size do
      if peek64(q + w) != 0 then
        wrong = wrong + 1
      end
      if w % 4096 == 0 then
        poke64(q + w, me)
      end
      w = w + 8
    end
    live[slot] = q
    var s = str_concat("ab", "cdef")
    var t = str_concat(s, s)
    var j = str_concat(s, "")
    var n = 0
    while n < 11 do
      var twice = str_concat(j, t)
      str_free(j)
      j = twice
      n = n + 1
    end
    if str_len(j) != 138 || j[137] != 'f' || j[130] != 'e' then
      wrong = wrong + 1
    end
    var long = str_concat(j, j)
    var m = 0
    while m < 5 do
      var twice = str_concat(long, long)
      str_free(long)
      long = twice
      m = m + 1
    end
    if str_len(long) != 8832 || long[8831] != 'f' || long[4416] != 'a' then
      wrong = wrong + 1
    end
    str_free(long)
    str_free(j)
    str_free(t)
    str_free(s)
    k = k + 1
  end
  var i = 0
  while i < 3 do
    dealloc(live[i] as *u8)
    i = i + 1
  end
  return wrong
endfn

fn worker(arg: *u8): i64
  return churn(arg as u64)
endfn

var threads: [4]u64
var n = 0
while n < 4 do
  threads[n] = thread_start(worker, (n + 1) as u64 as *u8)
  n = n + 1
end
print_i64(churn(100))
n = 0
while n < 4 do
  print_i64(thread_wait(threads[n]) as i64)
  n = n + 1
end
--- stderr
corvc: wrote sharebig
$ ./sharebig
--- stdout
0
0
0
0
0

=== a program that calls code from outside shares its heap from the start
only linux64
$ corvc outside.cv --target=linux64
--- file outside.cv
extern "libc.so.6" fn getpid(): i32

var w = __rt_chain_data()
print_i64(w[518])
print_bool(getpid() > 0)
--- stderr
corvc: wrote outside
$ sh -c "./outside; readelf -dW outside 2>/dev/null | grep -c NEEDED"
--- stdout
1
true
1

=== with the C library (on ARM64 its threads are the C library's), threads still share one heap, locked from the start
only linux64
$ corvc share_libc.cv --target=linux64
--- file share_libc.cv
// Each thread keeps 32 live blocks stamped with its own number and checks the
// stamps before it gives a block back: two threads handed the same block would
// see each other's stamps.
fn churn(me: u64): i64
  var live: [32]u64
  var wrong: i64 = 0
  var k: u64 = 0
  while k < 40000 do
    var slot = k % 32
    var p = live[slot]
    if p != 0 then
      if peek64(p) != me || peek64(p + 8) != slot then
        wrong = wrong + 1
      end
      dealloc(p as *u8)
    end
    var q = alloc(16 + (k % 5) * 24) as u64
    poke64(q, me)
    poke64(q + 8, slot)
    live[slot] = q
    var s = str_concat("ab", "cdef")
    if str_len(s) != 6 || s[5] != 'f' then
      wrong = wrong + 1
    end
    str_free(s)
    k = k + 1
  end
  var i = 0
  while i < 32 do
    dealloc(live[i] as *u8)
    i = i + 1
  end
  return wrong
endfn

// The wrong stamps times 10, plus this thread's word that says other threads
// share the heap.
fn worker(arg: *u8): i64
  var w = __rt_chain_data()
  return churn(arg as u64) * 10 + w[518]
endfn

extern "libc.so.6" fn getpid(): i32

var w = __rt_chain_data()
print_i64(w[518])
print_i64(churn(100))
print_bool(getpid() > 0)
var threads: [4]u64
var n = 0
while n < 4 do
  threads[n] = thread_start(worker, (n + 1) as u64 as *u8)
  n = n + 1
end
print_i64(w[518])
print_i64(churn(100))
n = 0
while n < 4 do
  print_i64(thread_wait(threads[n]) as i64)
  n = n + 1
end
--- stderr
corvc: wrote share_libc
$ sh -c "./share_libc; readelf -dW share_libc 2>/dev/null | grep -c NEEDED"
--- stdout
1
0
true
1
0
1
1
1
1
1
