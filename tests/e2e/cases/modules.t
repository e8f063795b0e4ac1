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
