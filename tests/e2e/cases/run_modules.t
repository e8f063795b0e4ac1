# Programs built for 64-bit Linux that use the built-in library modules:
# collections.cvh (lists, maps with text and i64 keys), text.cvh (the Text
# builder, templates, split, join, widths, UTF-8), testing.cvh's checks and
# standard.cvh's generic math and slice functions.
# Misuse stops the program with the function's name and status 1.

=== lists grow from nothing to 8 and 16, insert at the end appends, and every position past the end halts with the function's name
$ corvc lists.cv --target=linux64
--- file lists.cv
include "text.cvh"

fn show(l: *List<i32>)
  var t: Text
  text_add_int(&t, list_len(l))
  text_add(&t, " of ")
  text_add_int(&t, l.cap)
  text_add(&t, ":")
  for v in list_items(l) do
    text_add_byte(&t, ' ')
    text_add_int(&t, v)
  end
  print_str(text_view(&t))
  text_free(&t)
endfn

if arg_count() > 1 then
  var e: List<i32>
  list_add(&e, 5)
  var which = arg_at(1)[0]
  if which == 'g' then
    list_get(&e, 1)
  elseif which == 's' then
    list_set(&e, 1, 0)
  elseif which == 'i' then
    list_insert(&e, 2, 0)
  elseif which == 'r' then
    list_remove_at(&e, 1)
  else
    list_pop(&e)
    list_pop(&e)
  end
else
  var l: List<i32>
  var i = 1
  while i <= 9 do
    list_add(&l, i)
    i = i + 1
  end
  show(&l)
  list_insert(&l, 9, 10)
  list_insert(&l, 0, 0)
  list_insert(&l, 5, 50)
  list_set(&l, 1, -1)
  show(&l)
  print_i32(list_remove_at(&l, 5))
  print_i32(list_remove_at(&l, 0))
  print_i32(list_pop(&l))
  print_i32(list_get(&l, 0))
  show(&l)
  list_clear(&l)
  show(&l)
  list_free(&l)
  show(&l)
  list_add(&l, 7)
  show(&l)
  var words: List<str>
  list_add(&words, "b")
  list_insert(&words, 0, "a")
  print_str(join(list_items(&words), "+"))
end
--- stderr
corvc: wrote lists
$ ./lists
--- stdout
9 of 16: 1 2 3 4 5 6 7 8 9
12 of 16: 0 -1 2 3 4 50 5 6 7 8 9 10
50
0
10
-1
9 of 16: -1 2 3 4 5 6 7 8 9
0 of 16:
0 of 0:
1 of 8: 7
a+b
$ ./lists g
? 1
--- stderr
runtime error: list_get: that position is past the end of the list (at line 57)
  in list_get<i32> (collections.cvh)
  called from the main program, at line 22
$ ./lists s
? 1
--- stderr
runtime error: list_set: that position is past the end of the list (at line 66)
  in list_set<i32> (collections.cvh)
  called from the main program, at line 24
$ ./lists i
? 1
--- stderr
runtime error: list_insert: that position is past the end of the list (at line 84)
  in list_insert<i32> (collections.cvh)
  called from the main program, at line 26
$ ./lists r
? 1
--- stderr
runtime error: list_remove_at: that position is past the end of the list (at line 99)
  in list_remove_at<i32> (collections.cvh)
  called from the main program, at line 28
$ ./lists p
? 1
--- stderr
runtime error: list_pop: the list is empty (at line 74)
  in list_pop<i32> (collections.cvh)
  called from the main program, at line 31

=== maps: absent keys, copied keys, a removed slot reused, growth at the 13th key, iteration past removed slots, i64 keys down to the smallest
$ corvc maps.cv --target=linux64
--- file maps.cv
include "text.cvh"

fn state(m: *Map<i32>): str
  var t: Text
  text_add_int(&t, map_len(m))
  text_add(&t, " keys, ")
  text_add_int(&t, m.cap)
  text_add(&t, " slots, ")
  text_add_int(&t, m.removed)
  text_add(&t, " removed")
  return text_take(&t)
endfn

var m: Map<i32>
var v: i32 = -7
print_bool(map_get(&m, "a", &v))
print_i32(v)
print_i32(map_value(&m, "a", 99))
print_bool(map_remove(&m, "a"))
print_str(state(&m))

// The key is copied: changing the text it came from changes nothing.
var k: Text
text_add(&k, "only")
map_set(&m, text_view(&k), 1)
text_clear(&k)
text_add(&k, "xxxx")
print_bool(map_has(&m, "only"))
print_bool(map_remove(&m, "only"))
print_bool(map_has(&m, "only"))
print_bool(map_remove(&m, "only"))
print_str(state(&m))
map_set(&m, "only", 2)
print_str(state(&m))
print_i32(map_value(&m, "only", 0))

// Twelve keys fit in 16 slots; the 13th doubles the table.
var i = 1
while i < 12 do
  text_clear(&k)
  text_add(&k, "k")
  text_add_int(&k, i)
  map_set(&m, text_view(&k), i * 10)
  i = i + 1
end
print_str(state(&m))
map_set(&m, "k12", 120)
print_str(state(&m))
map_set(&m, "k5", 55)
print_i32(map_value(&m, "k5", 0) + map_value(&m, "k11", 0) + map_value(&m, "only", 0))

// Iteration skips removed slots.
var j = 2
while j < 12 do
  text_clear(&k)
  text_add(&k, "k")
  text_add_int(&k, j)
  map_remove(&m, text_view(&k))
  j = j + 1
end
print_str(state(&m))
var pos: u64 = 0
var key = ""
var sum: i32 = 0
var seen = 0
while map_next(&m, &pos, &key, &v) do
  sum = sum + v
  seen = seen + 1
end
print_i32(seen)
print_i32(sum)
print_bool(map_next(&m, &pos, &key, &v))
map_free(&m)
print_str(state(&m))
map_set(&m, "", 3)
print_i32(map_value(&m, "", 0))
text_free(&k)

// i64 keys: the same rules.
var im: IntMap<str>
var smallest: i64 = -9223372036854775807 - 1
var n: i64 = 0
while n < 13 do
  intmap_set(&im, n * 1000000007 - 6, "many")
  n = n + 1
end
intmap_set(&im, smallest, "smallest")
intmap_set(&im, -1, "minus one")
print_i64(intmap_len(&im) as i64)
print_i64(im.cap as i64)
print_str(intmap_value(&im, smallest, "absent"))
print_str(intmap_value(&im, 0, "absent"))
print_bool(intmap_remove(&im, -1))
print_bool(intmap_has(&im, -1))
intmap_set(&im, -1, "back")
print_i64(im.removed as i64)
var ipos: u64 = 0
var ikey: i64 = 0
var text = ""
var count = 0
while intmap_next(&im, &ipos, &ikey, &text) do
  if ikey < 0 then
    print_str(text)
  end
  count = count + 1
end
print_i32(count)
intmap_free(&im)
print_bool(intmap_has(&im, smallest))
print_i64(text_hash("") as i64)
print_i64(text_hash("a") as i64)
print_i64(int_hash(1) as i64)
--- stderr
corvc: wrote maps
$ ./maps
--- stdout
false
-7
99
false
0 keys, 0 slots, 0 removed
true
true
false
false
0 keys, 16 slots, 1 removed
1 keys, 16 slots, 0 removed
2
12 keys, 16 slots, 0 removed
13 keys, 32 slots, 0 removed
167
3 keys, 32 slots, 10 removed
3
132
false
0 keys, 0 slots, 0 removed
3
15
32
smallest
absent
true
false
0
back
smallest
many
15
false
-3750763034362895579
-5808556873153909620
-5451962507482445012

=== maps rebuilt when removed slots fill them: 100000 set and remove cycles of one key keep 16 slots, churn beside ten live keys stays at 32, and a map emptied from 4096 keys shrinks once removed slots fill it
$ corvc churn.cv --target=linux64
--- file churn.cv
include "text.cvh"

var k: Text
var m: Map<i32>
var im: IntMap<i32>
var i = 0
while i < 100000 do
  map_set(&m, "one", i)
  map_remove(&m, "one")
  intmap_set(&im, 42, i)
  intmap_remove(&im, 42)
  i = i + 1
end
print_i64(m.cap as i64)
print_i64(im.cap as i64)

// Ten keys stay while 100000 others come and go.
i = 0
while i < 10 do
  text_clear(&k)
  text_add(&k, "live")
  text_add_int(&k, i)
  map_set(&m, text_view(&k), i)
  intmap_set(&im, i as i64 - 5, i)
  i = i + 1
end
i = 0
while i < 100000 do
  text_clear(&k)
  text_add(&k, "gone")
  text_add_int(&k, i)
  map_set(&m, text_view(&k), i)
  map_remove(&m, text_view(&k))
  intmap_set(&im, i as i64 * 7919 + 100, i)
  intmap_remove(&im, i as i64 * 7919 + 100)
  i = i + 1
end
print_i64(m.cap as i64)
print_i64(im.cap as i64)
var sum = 0
i = 0
while i < 10 do
  text_clear(&k)
  text_add(&k, "live")
  text_add_int(&k, i)
  sum = sum + map_value(&m, text_view(&k), 1000) + intmap_value(&im, i as i64 - 5, 1000)
  i = i + 1
end
print_i32(sum)

// Real growth still doubles; emptied, the table shrinks at the next set.
var big: IntMap<i32>
i = 0
while i < 4096 do
  intmap_set(&big, i as i64, i)
  i = i + 1
end
print_i64(big.cap as i64)
i = 0
while i < 4096 do
  intmap_remove(&big, i as i64)
  i = i + 1
end
intmap_set(&big, 7, 7)
print_i64(big.cap as i64)
print_i64(big.removed as i64)
i = 0
while i < 20000 do
  intmap_set(&big, i as i64 + 10000, i)
  intmap_remove(&big, i as i64 + 10000)
  i = i + 1
end
print_i64(big.cap as i64)
print_i32(intmap_value(&big, 7, 0))
--- stderr
corvc: wrote churn
$ ./churn
--- stdout
16
16
32
32
90
8192
8192
4095
16
7

=== random.cvh: secure bytes from the system (a count of 0 is true at once; 4096 bytes take many values; two draws and two seeded generators differ), ranges of one value, and each misuse halts with the function's name
$ corvc rand.cv --target=linux64
--- file rand.cv
include "random.cvh"

var r: Rng
if arg_count() > 1 then
  var which = arg_at(1)[0]
  if which == 'b' then
    rng_below(&r, 0)
  elseif which == 'r' then
    rng_range(&r, 1, 0)
  else
    var none: [0]i32
    rng_pick(&r, none)
  end
else
  // Secure bytes: a count of 0 is true, 4096 bytes are not all one value,
  // and two draws differ.
  var b: [4096]u8
  print_bool(random_bytes(&b[0], 0))
  print_bool(random_bytes(&b[0], 4096))
  var seen: [256]bool
  var kinds = 0
  for v in b do
    if !seen[v] then
      seen[v] = true
      kinds = kinds + 1
    end
  end
  print_bool(kinds > 200)
  print_bool(random_u64() != random_u64())
  var s: Rng
  print_bool(rng_seed_os(&s))
  var t: Rng
  print_bool(rng_seed_os(&t))
  print_bool(rng_next(&s) != rng_next(&t))
  print_i64(rng_range(&r, 5, 5))
  print_i64(rng_below(&r, 1) as i64)
end
--- stderr
corvc: wrote rand
$ ./rand
--- stdout
true
true
true
true
true
true
true
5
0
$ ./rand b
? 1
--- stderr
runtime error: rng_below: n must be more than 0 (at line 152)
  in rng_below (random.cvh)
  called from the main program, at line 7
$ ./rand r
? 1
--- stderr
runtime error: rng_range: hi is below lo (at line 167)
  in rng_range (random.cvh)
  called from the main program, at line 9
$ ./rand p
? 1
--- stderr
runtime error: rng_pick: the slice is empty (at line 225)
  in rng_pick<i32> (random.cvh)
  called from the main program, at line 12

=== standard.cvh: string functions at their edges, generic math and slice functions, sort_by with str_less, files written, appended and read, and lines of standard input with a carriage return, an empty line and no final line feed
$ corvc std.cv --target=linux64
--- file std.cv
include "standard.cvh"

// Strings.
writeln(str_from_int(str_compare("abc", "abd")))
writeln(str_from_int(str_compare("ab", "abc")))
writeln(str_from_int(str_compare("abc", "ab")))
writeln(str_from_int(str_compare("", "")))
write_bool(str_less("Z", "a"))
write_bool(str_eq("ab", "ab"))
write_bool(str_eq("ab", "abc"))
write_bool(str_is_empty(""))
write_bool(str_starts_with("hello", ""))
write_bool(str_starts_with("hello", "hel"))
write_bool(str_ends_with("hello", "llo"))
write_bool(str_ends_with("lo", "hello"))
write_bool(str_contains("hello", "ell"))
newline()
write_int(str_index_of("abcabc", "bc"))
write(" ")
write_int(str_last_index_of("abcabc", "bc"))
write(" ")
write_int(str_index_of("abc", ""))
write(" ")
write_int(str_last_index_of("abc", ""))
write(" ")
write_int(str_index_of("abc", "x"))
write(" ")
write_int(str_last_index_of("ab", "abc"))
newline()
writeln(str_to_upper("Hello, World 1"))
writeln(str_to_lower("Hello, World 1"))
write("[")
write(str_trim(" \t a b \r\n"))
write("][")
write(str_trim("   "))
writeln("]")
writeln(str_repeat("ab", 3))
write_bool(str_is_empty(str_repeat("ab", -2)))
newline()
writeln(str_reverse("abc"))
writeln(str_substring("hello", -5, 999))
write_bool(str_is_empty(str_substring("hello", 3, 1)))
newline()
writeln(str_substring("hello", 1, 3))
write_int(str_parse_i32("11111111111"))
write(" ")
write_int(str_parse_i32("-11111111111"))
write(" ")
write_int(str_parse_i32("42abc"))
write(" ")
write_int(str_parse_i32("abc"))
newline()

// Generic math.
write_int(min(3, -4))
write(" ")
write_int(max(3, -4))
write(" ")
write_int(abs(-7))
write(" ")
write_int(clamp(15, 0, 10))
write(" ")
write_int(clamp(-1, 0, 10))
write(" ")
write_int(sign(-9))
write(" ")
write_int(sign(0))
write(" ")
write_int(gcd(-12, 18))
write(" ")
write_int(gcd(0, 0))
write(" ")
write_int(power(3, 4))
write(" ")
write_int(power(3, 0))
write(" ")
write_f64(max(0.5, 1.5))
newline()

// Slices.
var xs = [4, -2, 9, 4, 0]
var none: [0]i32
write_int(sum(xs))
write(" ")
write_int(sum(none))
write(" ")
write_int(max_in(xs))
write(" ")
write_int(min_in(xs))
write(" ")
write_int(max_in(none))
write(" ")
write_f64(avg(xs))
write(" ")
write_f64(avg(none))
write(" ")
write_bool(contains(xs, 9))
write(" ")
write_int(index_of(xs, 4))
write(" ")
write_int(index_of(xs, 5))
write(" ")
write_int(count_of(xs, 4))
newline()
swap(xs, 0, 4)
reverse(xs)
for v in xs do
  write_int(v)
  write(" ")
end
write_bool(is_sorted(xs))
sort(xs)
write_bool(is_sorted(xs))
fill(xs, 7)
write_int(sum(xs))
newline()
var ws = ["pear", "apple", "fig", "apple", "Fig"]
sort_by(ws, str_less)
for w in ws do
  write(w)
  write(" ")
end
newline()

// Files.
write_bool(write_file("notes.txt", "one\n"))
write_bool(append_file("notes.txt", "two\n"))
write_bool(file_exists("notes.txt"))
write_bool(file_exists("missing.txt"))
write_bool(str_is_empty(read_file("missing.txt")))
write_bool(write_file("no/such/folder/x.txt", "x"))
newline()
write(read_file("notes.txt"))

// Lines of standard input.
writeln_err("to standard error")
write_int(read_i32())
newline()
var line = read_line()
write("[")
write(line)
writeln("]")
line = read_line()
write("[")
write(line)
write("]")
write_bool(stdin_eof())
newline()
line = read_line()
write("[")
write(line)
write("]")
write_bool(stdin_eof())
newline()
--- stderr
corvc: wrote std
$ ./std
--- stdin-bytes
b"  -17  \r\nwindows line\r\n\nlast"
--- stdout
-1
-1
1
0
truetruefalsetruetruetruetruefalsetrue
1 4 0 3 -1 -1
HELLO, WORLD 1
hello, world 1
[a b][]
ababab
true
cba
hello
true
el
2147483647 -2147483648 42 0
-4 3 7 10 0 -1 0 6 0 81 1 1.5
15 0 9 -2 0 3 0 true 0 -1 2
4 4 9 -2 0 falsetrue35
Fig apple apple fig pear 
truetruetruefalsetruefalse
one
two
-17
[windows line]
[]false
[last]true
--- stderr
to standard error
--- written notes.txt
one
two

=== text: integers down to the most negative, hex widths, fixed places, code points, fill, split, join, pads and UTF-8 reading; an empty separator halts
$ corvc text.cv --target=linux64
--- file text.cv
include "text.cvh"

// With an argument: an empty separator halts.
if arg_count() > 1 then
  split("abc", "")
end

var t: Text
var small64: i64 = -9223372036854775807 - 1
var small8: i8 = -128
var big: u64 = 18446744073709551615
text_add_int(&t, small64)
text_add_byte(&t, ' ')
text_add_int(&t, small8)
text_add_byte(&t, ' ')
text_add_int(&t, big)
text_add_byte(&t, ' ')
text_add_int(&t, 0)
print_str(text_view(&t))
text_clear(&t)
text_add(&t, "hex")
text_add_hex(&t, 0, 0)
text_add_byte(&t, '|')
text_add_hex(&t, 0, 1)
text_add_byte(&t, '|')
text_add_hex(&t, 0xBEEF, 6)
text_add_byte(&t, '|')
text_add_hex(&t, big, 20)
print_str(text_view(&t))
text_clear(&t)
text_add_fixed(&t, 2.5, 0)
text_add_byte(&t, ' ')
text_add_fixed(&t, -0.125, 2)
text_add_byte(&t, ' ')
text_add_fixed(&t, 0.05, 3)
text_add_byte(&t, ' ')
text_add_fixed(&t, 1e30, 2)
text_add_byte(&t, ' ')
text_add_fixed(&t, 0.0 / 0.0, 2)
text_add_byte(&t, ' ')
text_add_f64(&t, 0.1 + 0.2)
text_add_byte(&t, ' ')
text_add_bool(&t, false)
text_add_byte(&t, ' ')
text_add_char(&t, 0x41)
text_add_char(&t, 0xE9)
text_add_char(&t, 0x20AC)
text_add_char(&t, 0x1F600)
print_str(text_view(&t))
print_i64(t.len as i64)
print_i64(t.cap as i64)
text_free(&t)

// A Text that never received anything still hands back storage.
var none: Text
var s = text_take(&none)
print_bool(str_len(s) == 0 && str_ptr(s) as u64 != 0)
str_free(s)

print_str(fill("@-@-@ @@", ["a", "b@"]))
print_str(fill5("@@@@@", "1", "2", "3", "4", "5"))
print_str(join(["x"], ", "))
print_str(join(["x", "", "z"], ", "))

fn pieces(s: str, sep: str)
  var l = split(s, sep)
  var t: Text
  text_add_int(&t, list_len(&l))
  for p in list_items(&l) do
    text_add(&t, " [")
    text_add(&t, p)
    text_add(&t, "]")
  end
  print_str(text_view(&t))
  text_free(&t)
  list_free(&l)
endfn

pieces("a,b,,c", ",")
pieces("", ",")
pieces("a::b::", "::")
pieces("aaa", "aa")
print_str(pad_left("42", 5, '0'))
print_str(pad_right("ab", 4, '.'))
print_str(pad_left("toolong", 3, ' '))

fn codes(s: str)
  var pos: u64 = 0
  var t: Text
  while pos < str_len(s) do
    text_add_int(&t, utf8_next(s, &pos))
    text_add_byte(&t, '@')
    text_add_int(&t, pos)
    text_add_byte(&t, ' ')
  end
  text_add_int(&t, utf8_next(s, &pos))
  text_add(&t, " count ")
  text_add_int(&t, utf8_count(s))
  text_add(&t, " valid ")
  text_add_bool(&t, utf8_valid(s))
  print_str(text_view(&t))
  text_free(&t)
endfn

codes("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")
codes("x\xE2\x82")
codes("\xC0\x80")
codes("\xED\xA0\x80")
codes("\xF4\x90\x80\x80")
codes("")
--- stderr
corvc: wrote text
$ ./text
--- stdout
-9223372036854775808 -128 18446744073709551615 0
hex|0|00beef|ffffffffffffffff
3 -0.13 0.050 1e+30 nan 0.30000000000000004 false Aé€😀
60
64
true
a-b@-@ @
@@1
x
x, , z
4 [a] [b] [] [c]
1 []
3 [a] [b] []
2 [] [a]
00042
ab..
toolong
97@1 233@3 8364@6 128512@10 -1 count 4 valid true
120@1 -1@2 -1@3 -1 count 3 valid false
-1@1 -1@2 -1 count 2 valid false
-1@1 -1@2 -1@3 -1 count 3 valid false
-1@1 -1@2 -1@3 -1@4 -1 count 4 valid false
-1 count 0 valid true
$ ./text x
? 1
--- stderr
runtime error: split: the separator can't be empty (at line 325)
  in split (text.cvh)
  called from the main program, at line 5

=== UTF-8 at the edges of the 1-, 2-, 3- and 4-byte forms: the bytes text_add_char writes, what utf8_next reads back, and the overlong forms just below each edge refused
$ corvc edges.cv --target=linux64
--- file edges.cv
include "text.cvh"

// The code point, its bytes, and what utf8_next reads from them.
fn edge(cp: u32)
  var e: Text
  text_add_char(&e, cp)
  var t: Text
  text_add_hex(&t, cp as u64, 1)
  text_add(&t, ":")
  var i: u64 = 0
  while i < e.len do
    text_add_byte(&t, ' ')
    text_add_hex(&t, e.p[i] as u64, 2)
    i = i + 1
  end
  text_add(&t, " ->")
  read_back(&t, text_view(&e))
  print_str(text_view(&t))
  text_free(&t)
  text_free(&e)
endfn

// What utf8_next reads from s, one character after another, and where it stops.
fn read_back(t: *Text, s: str)
  var pos: u64 = 0
  while pos < str_len(s) do
    var cp = utf8_next(s, &pos)
    text_add_byte(t, ' ')
    if cp < 0 then
      text_add(t, "bad")
    else
      text_add_hex(t, cp as u64, 1)
    end
    text_add_byte(t, '@')
    text_add_int(t, pos)
  end
endfn

fn bytes(s: str)
  var t: Text
  text_add_int(&t, str_len(s))
  text_add(&t, " bytes ->")
  read_back(&t, s)
  print_str(text_view(&t))
  text_free(&t)
endfn

edge(0x7F)
edge(0x80)
edge(0x7FF)
edge(0x800)
edge(0xFFFF)
edge(0x10000)
edge(0x10FFFF)
// The same characters written out by hand, then the overlong forms of 0x7F,
// 0x7FF and 0xFFFF and the first value past 0x10FFFF.
bytes("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")
bytes("\xC1\xBF")
bytes("\xE0\x9F\xBF")
bytes("\xF0\x8F\xBF\xBF")
bytes("\xF4\x90\x80\x80")
--- stderr
corvc: wrote edges
$ ./edges
--- stdout
7f: 7f -> 7f@1
80: c2 80 -> 80@2
7ff: df bf -> 7ff@2
800: e0 a0 80 -> 800@3
ffff: ef bf bf -> ffff@3
10000: f0 90 80 80 -> 10000@4
10ffff: f4 8f bf bf -> 10ffff@4
19 bytes -> 7f@1 80@3 7ff@5 800@8 ffff@11 10000@15 10ffff@19
2 bytes -> bad@1 bad@2
3 bytes -> bad@1 bad@2 bad@3
4 bytes -> bad@1 bad@2 bad@3 bad@4
4 bytes -> bad@1 bad@2 bad@3 bad@4

=== map lookups probe past a removed slot: "kiwi" and "date" share home slot 9 of 16, IntMap keys 4 and 5 share slot 5; the later key is found and set in place, the earlier one comes back into its removed slot
$ corvc probe.cv --target=linux64
--- file probe.cv
include "text.cvh"

// The used slots and their keys, then the counts.
fn slots(m: *Map<i32>)
  var t: Text
  var i: u64 = 0
  while i < m.cap do
    if m.state[i] == 1 then
      text_add_int(&t, i)
      text_add_byte(&t, '=')
      text_add(&t, m.keys[i])
      text_add_byte(&t, ' ')
    end
    i = i + 1
  end
  text_add(&t, "| ")
  text_add_int(&t, map_len(m))
  text_add(&t, " keys, ")
  text_add_int(&t, m.removed)
  text_add(&t, " removed, ")
  text_add_int(&t, m.cap)
  text_add(&t, " slots")
  print_str(text_view(&t))
  text_free(&t)
endfn

var m: Map<i32>
map_set(&m, "kiwi", 1)
map_set(&m, "date", 2)
slots(&m)
print_bool(map_remove(&m, "kiwi"))
print_bool(map_has(&m, "kiwi"))
print_i32(map_value(&m, "date", -1))
map_set(&m, "date", 3)
slots(&m)
var pos: u64 = 0
var key = ""
var v: i32 = 0
var seen = 0
while map_next(&m, &pos, &key, &v) do
  seen = seen + 1
end
print_i32(seen)
map_set(&m, "kiwi", 4)
slots(&m)
print_bool(map_remove(&m, "kiwi"))
print_bool(map_remove(&m, "date"))
print_bool(map_remove(&m, "date"))
slots(&m)
map_free(&m)

fn islots(m: *IntMap<i32>)
  var t: Text
  var i: u64 = 0
  while i < m.cap do
    if m.state[i] == 1 then
      text_add_int(&t, i)
      text_add_byte(&t, '=')
      text_add_int(&t, m.keys[i])
      text_add_byte(&t, ':')
      text_add_int(&t, m.vals[i])
      text_add_byte(&t, ' ')
    end
    i = i + 1
  end
  text_add(&t, "| ")
  text_add_int(&t, intmap_len(m))
  text_add(&t, " keys, ")
  text_add_int(&t, m.removed)
  text_add(&t, " removed, ")
  text_add_int(&t, m.cap)
  text_add(&t, " slots")
  print_str(text_view(&t))
  text_free(&t)
endfn

var im: IntMap<i32>
intmap_set(&im, 4, 1)
intmap_set(&im, 5, 2)
islots(&im)
print_bool(intmap_remove(&im, 4))
print_bool(intmap_has(&im, 4))
print_i32(intmap_value(&im, 5, -1))
intmap_set(&im, 5, 3)
islots(&im)
intmap_set(&im, 4, 4)
islots(&im)
print_bool(intmap_remove(&im, 4))
print_bool(intmap_remove(&im, 5))
print_bool(intmap_has(&im, 5))
islots(&im)
intmap_free(&im)
--- stderr
corvc: wrote probe
$ ./probe
--- stdout
9=kiwi 10=date | 2 keys, 0 removed, 16 slots
true
false
2
10=date | 1 keys, 1 removed, 16 slots
1
9=kiwi 10=date | 2 keys, 0 removed, 16 slots
true
true
false
| 0 keys, 2 removed, 16 slots
5=4:1 6=5:2 | 2 keys, 0 removed, 16 slots
true
false
2
6=5:3 | 1 keys, 1 removed, 16 slots
5=4:4 6=5:3 | 2 keys, 0 removed, 16 slots
true
true
false
| 0 keys, 2 removed, 16 slots

=== standard.cvh's generic abs, sign, power, sum, max_in and min_in over every integer type and both float types, empty slices included
$ corvc gen.cv --target=linux64
--- file gen.cv
include "standard.cvh"

// abs(a) abs(b) sign(a) sign(b) sign(0) power(b, 3) power(b, 0), then sum,
// max_in and min_in of s and of an empty slice, each as f64.
fn put<T>(v: T)
  write(" ")
  write_f64(v as f64)
endfn

fn row<T>(label: str, a: T, b: T, s: []T)
  write(label)
  put(abs(a))
  put(abs(b))
  put(sign(a))
  put(sign(b))
  put(sign(0 as T))
  put(power(b, 3))
  put(power(b, 0))
  put(sum(s))
  put(max_in(s))
  put(min_in(s))
  put(sum(s[0 until 0]))
  put(max_in(s[0 until 0]))
  put(min_in(s[0 until 0]))
  newline()
endfn

var s8: [3]i8 = [4, -7, 2]
row("i8", -3 as i8, 5 as i8, s8)
var s16: [3]i16 = [4, -7, 2]
row("i16", -3 as i16, 5 as i16, s16)
var s32: [3]i32 = [4, -7, 2]
row("i32", -3, 5, s32)
var s64: [3]i64 = [4, -7, 2]
row("i64", -3 as i64, 5 as i64, s64)
var u8s: [3]u8 = [4, 7, 2]
row("u8", 3 as u8, 5 as u8, u8s)
var u16s: [3]u16 = [4, 7, 2]
row("u16", 3 as u16, 5 as u16, u16s)
var u32s: [3]u32 = [4, 7, 2]
row("u32", 3 as u32, 5 as u32, u32s)
var u64s: [3]u64 = [4, 7, 2]
row("u64", 3 as u64, 5 as u64, u64s)
var f32s: [3]f32 = [4.5, -7.25, 2.0]
row("f32", -2.5 as f32, 1.5 as f32, f32s)
var f64s: [3]f64 = [4.5, -7.25, 2.0]
row("f64", -2.5, 1.5, f64s)
--- stderr
corvc: wrote gen
$ ./gen
--- stdout
i8 3 5 -1 1 0 125 1 -1 4 -7 0 0 0
i16 3 5 -1 1 0 125 1 -1 4 -7 0 0 0
i32 3 5 -1 1 0 125 1 -1 4 -7 0 0 0
i64 3 5 -1 1 0 125 1 -1 4 -7 0 0 0
u8 3 5 1 1 0 125 1 13 7 2 0 0 0
u16 3 5 1 1 0 125 1 13 7 2 0 0 0
u32 3 5 1 1 0 125 1 13 7 2 0 0 0
u64 3 5 1 1 0 125 1 13 7 2 0 0 0
f32 2.5 1.5 -1 1 0 3.375 1 -0.75 4.5 -7.25 0 0 0
f64 2.5 1.5 -1 1 0 3.375 1 -0.75 4.5 -7.25 0 0 0
