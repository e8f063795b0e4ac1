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
