# corvc test: each test file built in test mode and its program started once
# per test; the ok and FAIL lines, the output of a failed test, the summary and
# the status. (The built program's own contract -- an unknown test number ends
# it with 3 -- and test names of any length: tests/unit/test_mode_run_test.cpp.)

=== one passing test: one line, a singular summary, status 0, and the program removed
$ corvc test t.cv --target=linux64
--- file t.cv
print_str("the main file's own statements are left out")
fn test_adds()
  if 2 + 2 != 4 then
    stop 1
  end
endfn
--- stderr
corvc test: t.cv
ok   test_adds ({INT} ms)

1 test: 1 passed, 0 failed
--- absent t.cv.corvc-test

=== every way a test ends: passing, stop N, killed by a signal, a run-time error
$ corvc test src/cases.cv --target=linux64
? 1
--- file src/cases.cv
var greeting = "kept"
print_str("top level: left out")

// Back to the default action for SIGSEGV, then send it to this process.
fn crash()
  var action = alloc(32) as u64
  var i: u64 = 0
  while i < 32 do
    poke64(action + i, 0)
    i = i + 8
  end
  syscall4(13, 11, action as i64, 0, 8)
  syscall2(62, syscall0(39), 11)
endfn

fn test_passes_quietly_even_with_output()
  print_str(greeting)
endfn

fn test_stops_with_four()
  file_write_str(stdout_handle(), "one\ntwo")
  stop 4
endfn

fn test_is_killed()
  print_str("before the crash")
  crash()
endfn

fn test_index_out_of_bounds()
  var a = [1, 2, 3]
  var i = 5
  print_i32(a[i])
endfn

fn test_stops_with_no_output()
  stop 200
endfn

--- stderr
corvc test: src/cases.cv
ok   test_passes_quietly_even_with_output ({INT} ms)
FAIL test_stops_with_four (exit status 4)
       one
       two
FAIL test_is_killed (exit status 139)
       before the crash
FAIL test_index_out_of_bounds (exit status 1)
       runtime error: index 5 out of bounds (length 3) (at line 33, column 14)
FAIL test_stops_with_no_output (exit status 200)

5 tests: 1 passed, 4 failed
--- absent src/cases.cv.corvc-test

=== a file name without a folder runs the file built here, and a quote or $(...) in it stays part of the name
$ corvc test "it's $(touch hacked) isn't it.cv" --target=linux64
--- file it's $(touch hacked) isn't it.cv
fn test_one()
  print_str("1")
endfn
--- stderr
corvc test: it's $(touch hacked) isn't it.cv
ok   test_one ({INT} ms)

1 test: 1 passed, 0 failed
--- absent hacked
--- absent it's $(touch hacked) isn't it.cv.corvc-test

=== no file: every tests/*.cv in byte order, the counts added up over the files
$ corvc test --target=linux64
? 1
--- file tests/b.cv
fn test_in_b()
endfn
--- file tests/a.cv
fn test_first()
endfn
fn test_second()
  stop 2
endfn
--- file tests/B.cv
fn helper()
endfn
--- file tests/notes.txt
fn test_not_a_test_file()
endfn
--- file tests/.cv
fn test_too_short_a_name()
endfn
--- stderr
corvc test: tests/B.cv
corvc: 'tests/B.cv' has no tests -- a test is a function named test_something with no parameters
corvc test: tests/a.cv
ok   test_first ({INT} ms)
FAIL test_second (exit status 2)
corvc test: tests/b.cv
ok   test_in_b ({INT} ms)

4 tests: 2 passed, 2 failed

=== a file that does not compile counts as one failed test and nothing of it runs
$ corvc test bad.cv --target=linux64
? 1
--- file bad.cv
fn test_a()
endfn
fn test_b()
  var x: i32 = "no"
endfn
--- stderr
corvc test: bad.cv
4:16: type error: the value for 'x' should be i32, but it's str
     4 |   var x: i32 = "no"
       |                ^~~~
4:7: warning: the variable 'x' is never used
     4 |   var x: i32 = "no"
       |       ^
corvc: 1 type error(s), stopping

1 test: 0 passed, 1 failed
--- absent bad.cv.corvc-test

=== a test that takes something is a test error, one failed test
$ corvc test t.cv --target=linux64
? 1
--- file t.cv
fn test_x(n: i32)
endfn
--- stderr
corvc test: t.cv
1:1: test error: 'test_x' looks like a test, but a test takes nothing and returns nothing: fn test_x()
     1 | fn test_x(n: i32)
       | ^~

1 test: 0 passed, 1 failed

=== the options apply to every file: a library folder
$ corvc test --lib=shared t.cv --target=linux64
--- file t.cv
include "helper.cvh"
fn test_uses_the_library()
  if helper() != 9 then
    stop 1
  end
endfn
--- file shared/helper.cvh
fn helper(): i32
  return 9
endfn
--- stderr
corvc test: t.cv
ok   test_uses_the_library ({INT} ms)

1 test: 1 passed, 0 failed

=== no file and no tests folder
$ corvc test --target=linux64
? 1
--- stderr
corvc test: no file given, and no tests/*.cv here
Usage: corvc test FILE.cv [--target=...] -- runs each fn test_...() in it

=== a tests folder without any .cv file is the same as none
$ corvc test
? 1
--- file tests/readme.txt
nothing here
--- stderr
corvc test: no file given, and no tests/*.cv here
Usage: corvc test FILE.cv [--target=...] -- runs each fn test_...() in it

=== a target whose programs this machine cannot run is said once, with status 1, before anything is built
$ corvc test t.cv --target=windows64
? 1
--- file t.cv
fn test_a()
endfn
fn test_b()
endfn
--- stderr
corvc test: this machine cannot run 64-bit Windows programs, and each test runs as a program: build the tests for Linux (--target=native, the default)
$ corvc test --target=windows32
? 1
--- stderr
corvc test: this machine cannot run 32-bit Windows programs, and each test runs as a program: build the tests for Linux (--target=native, the default)
$ corvc test t.cv --target=freestanding-x64
? 1
--- stderr
corvc test: this machine cannot run 64-bit freestanding programs, and each test runs as a program: build the tests for Linux (--target=native, the default)
$ corvc test t.cv --target=android
? 1
--- stderr
corvc test: this machine cannot run Android (ARM64) programs, and each test runs as a program: build the tests for Linux (--target=native, the default)
--- absent t.cv.corvc-test
--- absent t.cv.corvc-test.exe

=== a refused option ends the command with status 1 before anything is built
$ corvc test t.cv --target=nosuch
? 1
--- file t.cv
fn test_a()
endfn
--- stderr
corvc: unknown target 'nosuch' (supported: native, linux64, windows64, linux32, windows32, linux-arm64, android, freestanding-x64, freestanding-32 -- also linux, windows)
--- absent t.cv.corvc-test
$ corvc test --base=0x100000 --target=linux64
? 1
--- stderr
corvc: --base and --stack are for the freestanding targets (an operating system decides these itself)
