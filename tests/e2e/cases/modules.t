# The built-in library modules as includes find them: by their exact file
# name only, after every file on disk, under the source name <corvc lib>/NAME;
# and testing.cvh's checks under corvc test.

=== a module's errors name it <corvc lib>/text.cvh; text_add_int takes integers only
$ corvc --check m.cv
? 1
--- file m.cv
include "text.cvh"
var t: Text
text_add_int(&t, 1.5)
--- stderr
<corvc lib>/text.cvh:79:15: type error: operator '%' requires both operands to have the same type (got f64 and i32)
    79 |     var r = v % 10
       |               ^
<corvc lib>/text.cvh:85:11: type error: operator '/' requires both operands to have the same type (got f64 and i32)
    85 |     v = v / 10
       |           ^
<corvc lib>/text.cvh:86:11: type error: operator '==' requires both operands to have the same type (got f64 and i32)
    86 |   until v == 0
       |           ^
<corvc lib>/text.cvh:87:8: type error: operator '<' requires both operands to have the same type (got f64 and i32)
    87 |   if n < 0 then
       |        ^
3:13: note: the error(s) above happened while using 'text_add_int' with T = f64
     3 | text_add_int(&t, 1.5)
       |             ^
corvc: 4 type error(s), stopping

=== a module name in capitals, without its extension or with a folder finds no module
$ corvc --check m.cv
? 1
--- file m.cv
include "TEXT.cvh"
include "text"
include "lib/text.cvh"
--- stderr
1:1: include error: cannot open included file 'TEXT.cvh'
     1 | include "TEXT.cvh"
       | ^~~~~~~
2:1: include error: cannot open included file 'text'
     2 | include "text"
       | ^~~~~~~
3:1: include error: cannot open included file 'lib/text.cvh'
     3 | include "lib/text.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping

=== a file of a module's name on disk wins over the module, beside the source and in a library folder
env CORVC_LIB=libs
$ corvc --check main.cv
--- file main.cv
include "text.cvh"
include "testing.cvh"
var total = mine + theirs
--- file text.cvh
var mine = 1
--- file libs/testing.cvh
var theirs = 2
--- stderr
corvc: main.cv is correct -- no errors

=== mathlib.cvh is the mathematics library every program carries, as a module and under a prefix
$ corvc math.cv --target=linux64
--- file math.cv
include "mathlib.cvh"
include "mathlib.cvh" as m
print_f64(sqrt(2.0))
print_f64(m.fabs(-3.5))
print_i32(max(3, 9))
--- stderr
corvc: wrote math
$ ./math
--- stdout
1.4142135623730951
3.5
9

=== testing.cvh under corvc test: passing checks, and each failed check's message and status
$ corvc test checks.cv --target=linux64
? 1
--- file checks.cv
include "testing.cvh"

fn test_passing_checks()
  expect(1 < 2, "order")
  expect_int(200 as u8, 200 as u8, "bytes")
  expect_str("same", "same", "text")
  expect_f64(0.1 + 0.2, 0.3, 0.000001, "close enough")
  expect_f64(1.0, 1.0, 0.0, "exact")
endfn

fn test_expect()
  expect(2 < 1, "two below one")
endfn

fn test_expect_int()
  var smallest: i64 = -9223372036854775807 - 1
  expect_int(smallest, 7, "the smallest i64")
endfn

fn test_expect_str_length()
  expect_str("abc", "ab", "a@b @@ taken as it is")
endfn

fn test_expect_f64_exact()
  expect_f64(0.1 + 0.2, 0.3, 0.0, "tenths")
endfn

fn test_expect_f64_nan()
  expect_f64(0.0 / 0.0, 1.0, 1e300, "not a number")
endfn
--- stderr
corvc test: checks.cv
ok   test_passing_checks ({INT} ms)
FAIL test_expect (exit status 1)
       runtime error: check failed: two below one (at line 21)
         in expect (testing.cvh)
         called from test_expect, at line 12
         called from the main program, when the program started
FAIL test_expect_int (exit status 1)
       runtime error: check failed: the smallest i64 -- got -9223372036854775808, expected 7 (at line 36)
         in expect_int<i64> (testing.cvh)
         called from test_expect_int, at line 17
         called from the main program, when the program started
FAIL test_expect_str_length (exit status 1)
       runtime error: check failed: a@b @@ taken as it is -- got "abc", expected "ab" (at line 44)
         in expect_str (testing.cvh)
         called from test_expect_str_length, at line 21
         called from the main program, when the program started
FAIL test_expect_f64_exact (exit status 1)
       runtime error: check failed: tenths -- got 0.30000000000000004, expected 0.3 (at line 64)
         in expect_f64 (testing.cvh)
         called from test_expect_f64_exact, at line 25
         called from the main program, when the program started
FAIL test_expect_f64_nan (exit status 1)
       runtime error: check failed: not a number -- got nan, expected 1 (at line 64)
         in expect_f64 (testing.cvh)
         called from test_expect_f64_nan, at line 29
         called from the main program, when the program started

6 tests: 1 passed, 5 failed

=== expect_int takes one integer type for both values
$ corvc --check e.cv
? 1
--- file e.cv
include "testing.cvh"
var a: i64 = 1
var b: u8 = 1
expect_int(a, b, "mixed")
--- stderr
4:15: type error: argument 2 to 'expect_int' should be i64, but it's u8 -- convert it with `as i64`
     4 | expect_int(a, b, "mixed")
       |               ^
corvc: 1 type error(s), stopping

=== a failed check in a program of its own prints the message and ends it with status 1
$ corvc c.cv --target=linux64
--- file c.cv
include "testing.cvh"
expect_str("ok", "ok", "first")
expect(false, "the second check")
print_str("not reached")
--- stderr
corvc: wrote c
$ ./c
? 1
--- stderr
runtime error: check failed: the second check (at line 21)
  in expect (testing.cvh)
  called from the main program, at line 3

=== standard.cvh without a prefix beside every other module (those meant for a prefix under theirs): modules take what they use under prefixes of their own
$ corvc --check collections.cv
--- file collections.cv
include "standard.cvh"
include "collections.cvh"
writeln("x")
--- file deflate.cv
include "standard.cvh"
include "deflate.cvh" as deflate
writeln("x")
--- file encoding.cv
include "standard.cvh"
include "encoding.cvh"
writeln("x")
--- file frame.cv
include "standard.cvh"
include "frame.cvh" as frame
writeln("x")
--- file hash.cv
include "standard.cvh"
include "hash.cvh"
writeln("x")
--- file image.cv
include "standard.cvh"
include "image.cvh" as image
writeln("x")
--- file json.cv
include "standard.cvh"
include "json.cvh"
writeln("x")
--- file mesh.cv
include "standard.cvh"
include "mesh.cvh" as mesh
writeln("x")
--- file net.cv
include "standard.cvh"
include "net.cvh"
writeln("x")
--- file random.cv
include "standard.cvh"
include "random.cvh"
writeln("x")
--- file regex.cv
include "standard.cvh"
include "regex.cvh"
writeln("x")
--- file vur.cv
include "standard.cvh"
include "vur.cvh" as vur
writeln("x")
--- file sound.cv
include "standard.cvh"
include "sound.cvh" as sound
writeln("x")
--- file system.cv
include "standard.cvh"
include "system.cvh"
writeln("x")
--- file testing.cv
include "standard.cvh"
include "testing.cvh"
writeln("x")
--- file threads.cv
include "standard.cvh"
include "threads.cvh"
writeln("x")
--- file time.cv
include "standard.cvh"
include "time.cvh"
writeln("x")
--- stderr
corvc: collections.cv is correct -- no errors
$ corvc --check deflate.cv
--- stderr
corvc: deflate.cv is correct -- no errors
$ corvc --check encoding.cv
--- stderr
corvc: encoding.cv is correct -- no errors
$ corvc --check frame.cv
--- stderr
corvc: frame.cv is correct -- no errors
$ corvc --check hash.cv
--- stderr
corvc: hash.cv is correct -- no errors
$ corvc --check image.cv
--- stderr
corvc: image.cv is correct -- no errors
$ corvc --check json.cv
--- stderr
corvc: json.cv is correct -- no errors
$ corvc --check mesh.cv
--- stderr
corvc: mesh.cv is correct -- no errors
$ corvc --check net.cv
--- stderr
corvc: net.cv is correct -- no errors
$ corvc --check random.cv
--- stderr
corvc: random.cv is correct -- no errors
$ corvc --check regex.cv
--- stderr
corvc: regex.cv is correct -- no errors
$ corvc --check vur.cv
--- stderr
corvc: vur.cv is correct -- no errors
$ corvc --check sound.cv
--- stderr
corvc: sound.cv is correct -- no errors
$ corvc --check system.cv
--- stderr
corvc: system.cv is correct -- no errors
$ corvc --check testing.cv
--- stderr
corvc: testing.cv is correct -- no errors
$ corvc --check threads.cv
--- stderr
corvc: threads.cv is correct -- no errors
$ corvc --check time.cv
--- stderr
corvc: time.cv is correct -- no errors

=== modules that share top-level names, included side by side: one message names both and the prefix that resolves it, and nothing follows; with that prefix they build
$ corvc --check standard_text.cv
? 1
--- file standard_text.cv
include "standard.cvh"
include "text.cvh"
--- file standard_text_prefixed.cv
include "standard.cvh" as std
include "text.cvh"
--- file text_standard.cv
include "text.cvh"
include "standard.cvh"
--- file text_standard_prefixed.cv
include "text.cvh"
include "standard.cvh" as std
--- file standard_mathlib.cv
include "standard.cvh"
include "mathlib.cvh"
--- file standard_mathlib_prefixed.cv
include "standard.cvh" as std
include "mathlib.cvh"
--- file deflate_image.cv
include "deflate.cvh"
include "image.cvh"
--- file deflate_image_prefixed.cv
include "deflate.cvh"
include "image.cvh" as image
--- file deflate_mesh.cv
include "deflate.cvh"
include "mesh.cvh"
--- file deflate_mesh_prefixed.cv
include "deflate.cvh"
include "mesh.cvh" as mesh
--- file deflate_hash.cv
include "deflate.cvh"
include "hash.cvh"
--- file deflate_hash_prefixed.cv
include "deflate.cvh" as deflate
include "hash.cvh"
--- file image_mesh.cv
include "image.cvh"
include "mesh.cvh"
--- file image_mesh_prefixed.cv
include "image.cvh"
include "mesh.cvh" as mesh
--- file frame_vur.cv
include "frame.cvh"
include "vur.cvh"
--- file frame_vur_prefixed.cv
include "frame.cvh"
include "vur.cvh" as vur
--- file frame_sound.cv
include "frame.cvh"
include "sound.cvh"
--- file frame_sound_prefixed.cv
include "frame.cvh"
include "sound.cvh" as sound
--- file sound_vur.cv
include "sound.cvh"
include "vur.cvh"
--- file sound_vur_prefixed.cv
include "sound.cvh"
include "vur.cvh" as vur
--- file mesh_vur.cv
include "mesh.cvh"
include "vur.cvh"
--- file mesh_vur_prefixed.cv
include "mesh.cvh"
include "vur.cvh" as vur
--- stderr
2:1: include error: standard.cvh and text.cvh both define 'fill' -- include one of them under a prefix, like `include "standard.cvh" as std`
     2 | include "text.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping
$ corvc --check standard_text_prefixed.cv
--- stderr
corvc: standard_text_prefixed.cv is correct -- no errors
$ corvc --check text_standard.cv
? 1
--- stderr
2:1: include error: text.cvh and standard.cvh both define 'fill' -- include one of them under a prefix, like `include "standard.cvh" as std`
     2 | include "standard.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping
$ corvc --check text_standard_prefixed.cv
--- stderr
corvc: text_standard_prefixed.cv is correct -- no errors
$ corvc --check standard_mathlib.cv
? 1
--- stderr
2:1: include error: standard.cvh and mathlib.cvh both define 'clamp' -- include one of them under a prefix, like `include "standard.cvh" as std`
     2 | include "mathlib.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping
$ corvc --check standard_mathlib_prefixed.cv
--- stderr
corvc: standard_mathlib_prefixed.cv is correct -- no errors
$ corvc --check deflate_image.cv
? 1
--- stderr
2:1: include error: deflate.cvh and image.cvh both define 'MAX_EXPANSION' -- include one of them under a prefix, like `include "image.cvh" as image`
     2 | include "image.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping
$ corvc --check deflate_image_prefixed.cv
--- stderr
corvc: deflate_image_prefixed.cv is correct -- no errors
$ corvc --check deflate_mesh.cv
? 1
--- stderr
2:1: include error: deflate.cvh and mesh.cvh both define 'free' -- include one of them under a prefix, like `include "mesh.cvh" as mesh`
     2 | include "mesh.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping
$ corvc --check deflate_mesh_prefixed.cv
--- stderr
corvc: deflate_mesh_prefixed.cv is correct -- no errors
$ corvc --check deflate_hash.cv
? 1
--- stderr
2:1: include error: deflate.cvh and hash.cvh both define 'crc_table' -- include one of them under a prefix, like `include "deflate.cvh" as deflate`
     2 | include "hash.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping
$ corvc --check deflate_hash_prefixed.cv
--- stderr
corvc: deflate_hash_prefixed.cv is correct -- no errors
$ corvc --check image_mesh.cv
? 1
--- stderr
2:1: include error: image.cvh and mesh.cvh both define 'free' -- include one of them under a prefix, like `include "mesh.cvh" as mesh`
     2 | include "mesh.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping
$ corvc --check image_mesh_prefixed.cv
--- stderr
corvc: image_mesh_prefixed.cv is correct -- no errors
$ corvc --check frame_vur.cv
? 1
--- stderr
2:1: include error: frame.cvh and vur.cvh both define 'cstr' -- include one of them under a prefix, like `include "vur.cvh" as vur`
     2 | include "vur.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping
$ corvc --check frame_vur_prefixed.cv
--- stderr
corvc: frame_vur_prefixed.cv is correct -- no errors
$ corvc --check frame_sound.cv
? 1
--- stderr
2:1: include error: frame.cvh and sound.cvh both define 'open' -- include one of them under a prefix, like `include "sound.cvh" as sound`
     2 | include "sound.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping
$ corvc --check frame_sound_prefixed.cv
--- stderr
corvc: frame_sound_prefixed.cv is correct -- no errors
$ corvc --check sound_vur.cv
? 1
--- stderr
2:1: include error: sound.cvh and vur.cvh both define 'open' -- include one of them under a prefix, like `include "vur.cvh" as vur`
     2 | include "vur.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping
$ corvc --check sound_vur_prefixed.cv
--- stderr
corvc: sound_vur_prefixed.cv is correct -- no errors
$ corvc --check mesh_vur.cv
? 1
--- stderr
2:1: include error: mesh.cvh and vur.cvh both define 'Mesh' -- include one of them under a prefix, like `include "vur.cvh" as vur`
     2 | include "vur.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping
$ corvc --check mesh_vur_prefixed.cv
--- stderr
corvc: mesh_vur_prefixed.cv is correct -- no errors

=== standard.cvh beside testing.cvh under corvc test
$ corvc test checks.cv --target=linux64
--- file checks.cv
include "standard.cvh"
include "testing.cvh"

fn test_standard_beside_testing()
  var a: [3]i32 = [3, 1, 2]
  sort(a)
  fill(a[1 until 3], 9)
  expect_int(a[0] + a[1] + a[2], 19, "sorted and filled")
  expect_str(str_to_upper("ab"), "AB", "upper case")
endfn
--- stderr
corvc test: checks.cv
ok   test_standard_beside_testing ({INT} ms)

1 test: 1 passed, 0 failed

=== standard.cvh beside json.cvh, testing.cvh, time.cvh and text.cvh under a prefix of the program's own (json's local variables called t do not take its references over)
$ corvc both.cv --target=linux64
--- file both.cv
include "standard.cvh"
include "json.cvh"
include "text.cvh" as t
include "testing.cvh"
include "time.cvh"

// standard.cvh's fill and text.cvh's, side by side
var xs: [3]i32
fill(xs, 7)
write_int(sum(xs))
newline()
writeln(t.fill2("@ and @", "text", "json"))
// json.cvh's own uses of text.cvh follow it to the program's prefix, past
// json's local variables that are called t
var doc: JsonDoc
if json_parse("{\"a\": [1, 2.5]}", &doc) then
  var w: JsonWriter
  json_begin_array(&w)
  json_write_f64(&w, json_num(&doc, json_at(&doc, json_get(&doc, 0, "a"), 1)))
  json_end_array(&w)
  writeln(json_take(&w))
end
if !json_parse("[1,\n  2,]", &doc) then
  writeln(json_error_text(&doc, "[1,\n  2,]"))
end
var tx: t.Text
t.text_add_int(&tx, date_from_unix(0).year)
writeln(t.text_view(&tx))
expect(str_eq(t.text_view(&tx), "1970"), "the year")
--- stderr
corvc: wrote both
$ ./both
--- stdout
21
text and json
[2.5]
line 2, column 5: a comma before the closing bracket (JSON doesn't allow one)
1970
