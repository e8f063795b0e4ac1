# The checker's declaration-level rules: duplicates, built-in names, extern
# rules, freestanding hooks, struct cycles, unknown types, generic structs,
# missing results and types too large to lay out.

=== duplicate enums, structs and functions, and built-in names, are refused at the second declaration
$ corvc --check dups.cv
? 1
--- file dups.cv
enum u8
  A
endenum

enum Color
  Red, Green, Red
endenum

enum Color
  Blue
endenum

struct Color
  x: i32
endstruct

struct Point
  x: i32
  x: f64
endstruct

struct Point
  y: i32
endstruct

fn twice()
endfn

fn twice()
endfn

fn alloc(n: u64): *u8
  return n as *u8
endfn

fn print_i32(x: i32)
endfn

fn pair(a: i32, a: i32)
endfn
--- stderr
1:1: type error: enum 'u8' cannot reuse a primitive type name
     1 | enum u8
       | ^~~~
5:1: type error: enum 'Color' has a duplicate variant 'Red'
     5 | enum Color
       | ^~~~
9:1: type error: enum 'Color' is already defined
     9 | enum Color
       | ^~~~
13:1: type error: struct 'Color' collides with an enum of the same name
    13 | struct Color
       | ^~~~~~
17:1: type error: struct 'Point' has a duplicate field 'x'
    17 | struct Point
       | ^~~~~~
22:1: type error: struct 'Point' is already defined
    22 | struct Point
       | ^~~~~~
29:1: type error: function 'twice' is already defined at line 26
    29 | fn twice()
       | ^~
32:1: type error: 'alloc' is a built-in function -- pick a different name
    32 | fn alloc(n: u64): *u8
       | ^~
36:1: type error: 'print_i32' is a built-in function -- pick a different name
    36 | fn print_i32(x: i32)
       | ^~
39:1: type error: duplicate parameter name 'a' in 'pair'
    39 | fn pair(a: i32, a: i32)
       | ^~
corvc: 10 type error(s), stopping

=== a function defined in an included file and again in the main file names the earlier file
$ corvc --check inc.cv
? 1
--- file inc.cv
include "lib.cvh"

fn helper(): i32
  return 2
endfn
--- file lib.cvh
fn helper(): i32
  return 1
endfn
--- stderr
3:1: type error: function 'helper' is already defined in {DIR}/lib.cvh (line 1) -- pick a different name
     3 | fn helper(): i32
       | ^~
corvc: 1 type error(s), stopping

=== the included function is the later one: the earlier is in the main file
$ corvc --check inc2.cv
? 1
--- file inc2.cv
fn helper(): i32
  return 2
endfn

include "lib.cvh"
--- file lib.cvh
fn helper(): i32
  return 1
endfn
--- stderr
{DIR}/lib.cvh:1:1: type error: function 'helper' is already defined in your main file (line 1) -- pick a different name
     1 | fn helper(): i32
       | ^~
corvc: 1 type error(s), stopping

=== library functions take and return numbers, bools and pointers only
$ corvc --check externs.cv
? 1
--- file externs.cv
enum Mode
  Fast
endenum

extern "libc.so.6" fn puts(s: str): i32
extern "libc.so.6" fn getmode(): Mode
extern "libc.so.6" fn qsort(base: *u8, n: usize, size: usize, cmp: fn(*u8, *u8): i32)
extern "libc.so.6" fn onmode(cb: fn(Mode): bool): i32
extern "libc.so.6" fn onname(cb: fn(str)): i32
--- stderr
5:20: type error: parameter 's' of extern function 'puts' is str -- a library function can take numbers, bools, pointers and functions (pass a struct as a pointer, &s, and a str's bytes with str_ptr(s))
     5 | extern "libc.so.6" fn puts(s: str): i32
       |                    ^~
6:20: type error: extern function 'getmode' returns Mode -- a library function can return a number, a bool or a pointer
     6 | extern "libc.so.6" fn getmode(): Mode
       |                    ^~
9:20: type error: extern function 'onname' takes a callback with a str parameter or result -- C would pass it differently; a callback for C takes and returns numbers, bools and pointers (a struct as *T)
     9 | extern "libc.so.6" fn onname(cb: fn(str)): i32
       |                    ^~
corvc: 3 type error(s), stopping

=== on a freestanding target the runtime's hooks must have their exact signatures
$ corvc --check --target=freestanding64 hooks.cv
? 1
--- file hooks.cv
fn system_write(stream: i32, bytes: *u8, count: u64)
endfn

fn system_alloc(size: usize): *u8
  return size as *u8
endfn

fn system_free(block: *u8): void
endfn

fn system_exit(code: i32): i32
  return code
endfn
--- stderr
1:1: type error: on a freestanding target, system_write is called by corvc's runtime, so it must be exactly: fn system_write(stream: i32, bytes: *u8, count: usize)
     1 | fn system_write(stream: i32, bytes: *u8, count: u64)
       | ^~
11:1: type error: on a freestanding target, system_exit is called by corvc's runtime, so it must be exactly: fn system_exit(code: i32)
    11 | fn system_exit(code: i32): i32
       | ^~
corvc: 2 type error(s), stopping

=== the same hooks are ordinary functions on other targets
$ corvc --check --target=linux32 hooks.cv
--- file hooks.cv
fn system_write(stream: i32, bytes: *u8, count: u64)
endfn

fn system_alloc(size: usize): *u8
  return size as *u8
endfn

fn system_free(block: *u8): void
endfn

fn system_exit(code: i32): i32
  return code
endfn
--- stderr
corvc: hooks.cv is correct -- no errors

=== a struct that holds itself by value is refused once; through pointers and slices it is fine
$ corvc --check cycles.cv
? 1
--- file cycles.cv
struct A
  b: B
endstruct

struct B
  a: A
endstruct

struct Node
  next: *Node
  kids: []Node
endstruct
--- stderr
1:1: type error: struct 'A' cannot contain itself by value (directly or through another struct) -- infinite size; use a pointer (*A) instead
     1 | struct A
       | ^~~~~~
corvc: 1 type error(s), stopping

=== unknown types and generic structs used without or with wrong arguments
$ corvc --check types.cv
? 1
--- file types.cv
struct Box<T>
  value: T
endstruct

struct Pair<A, B>
  a: A
  b: B
endstruct

struct Holder
  first: Box
  second: Pair
  third: Holder2<i32>
  fourth: Box<i32, i32>
  fifth: Missing
endstruct

fn keep(x: *Nowhere): Box<Unknown>
  return x
endfn
--- stderr
11:10: type error: 'Box' is a generic struct -- say which types it holds, like Box<i32>
    11 |   first: Box
       |          ^~~
12:11: type error: 'Pair' is a generic struct -- say which types it holds, like Pair<i32, f64>
    12 |   second: Pair
       |           ^~~~
13:10: type error: 'Holder2' isn't a generic struct, so it can't take type arguments like <...>
    13 |   third: Holder2<i32>
       |          ^~~~~~~
14:11: type error: 'Box' takes 1 type argument(s), but 2 were given
    14 |   fourth: Box<i32, i32>
       |           ^~~
15:10: type error: unknown type 'Missing'
    15 |   fifth: Missing
       |          ^~~~~~~
18:13: type error: unknown type 'Nowhere'
    18 | fn keep(x: *Nowhere): Box<Unknown>
       |             ^~~~~~~
18:27: type error: unknown type 'Unknown'
    18 | fn keep(x: *Nowhere): Box<Unknown>
       |                           ^~~~~~~
corvc: 7 type error(s), stopping

=== a function that promises a result must not reach its end
$ corvc --check results.cv
? 1
--- file results.cv
fn sign(x: i32): i32
  if x > 0 then
    return 1
  end
endfn

fn forever(): i32
  while true do
  end
endfn

fn first<T>(x: T): T
endfn
--- stderr
1:1: type error: function 'sign' can reach its end without returning a value -- it promises to return i32, so every path through it must end with `return`
     1 | fn sign(x: i32): i32
       | ^~
12:1: type error: function 'first' can reach its end without returning a value -- it promises to return T, so every path through it must end with `return`
    12 | fn first<T>(x: T): T
       | ^~
corvc: 2 type error(s), stopping

=== types too large to lay out are refused, not wrapped round
$ corvc --check --target=linux32 big.cv
? 1
--- file big.cv
struct Image
  pixels: [3000000000]u8
endstruct

fn table(rows: [600000000]i32)
endfn
--- stderr
2:11: type error: [3000000000]u8 is too large -- its size would be more than 2147483647 bytes
     2 |   pixels: [3000000000]u8
       |           ^
5:16: type error: [600000000]i32 is too large -- its size would be more than 2147483647 bytes
     5 | fn table(rows: [600000000]i32)
       |                ^
corvc: 2 type error(s), stopping

=== generic structs, closure types, methods and enums declared correctly check
$ corvc --check good.cv
--- file good.cv
struct Box<T>
  value: T
  next: *Box<T>
endstruct

struct Point
  x: f64
  y: f64
endstruct

enum Mode
  Fast, Slow = 5
endenum

fn Point.len(self): f64
  return 0.0
endfn

fn apply(f: closure(i32): i32, b: Box<i32>, m: Mode): i32
  return 0
endfn

fn forever(): i32
  while true do
  end
endfn
--- stderr
corvc: good.cv is correct -- no errors

=== a module's own type names resolve under its alias; its hidden struct is refused elsewhere
$ corvc --check main.cv
? 1
--- file gfx.cvh
struct Color
  r: u8
endstruct

hidden struct Secret
  x: i32
endstruct

fn paint(c: Color, s: Secret)
endfn
--- file main.cv
include "gfx.cvh" as gfx

struct Color
  name: str
endstruct

fn show(c: Color, g: gfx.Color)
endfn

fn peek(s: gfx.Secret)
endfn
--- stderr
10:12: type error: the struct 'gfx.Secret' is hidden inside {DIR}/gfx.cvh -- only code in that file can use it
    10 | fn peek(s: gfx.Secret)
       |            ^~~~~~~~~~
corvc: 1 type error(s), stopping
