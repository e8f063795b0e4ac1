# The checker's tables and scopes end to end: which declaration a name finds
# (the innermost scope first, the first declaration of a table, the module
# prefix after the plain name), the copies of the globals that instance and
# lambda bodies see, and structs nested deeply by value.

=== nested scopes with many names each: an inner name hides an outer one until its block ends, and a name declared twice in one scope is refused
$ corvc --check scopes.cv
? 1
--- file scopes.cv
fn shadows(): i32
  var a0 = 0
  var a1 = 1
  var a2 = 2
  var a3 = 3
  var a4 = 4
  var a5 = 5
  var a6 = 6
  var a7 = 7
  var a8 = 8
  var a9 = 9
  var s: str = "outer"
  if a0 == 0 then
    var b0 = 0
    var b1 = 1
    var b2 = 2
    var b3 = 3
    var b4 = 4
    var b5 = 5
    var b6 = 6
    var b7 = 7
    var b8 = 8
    var b9 = b0 + b1 + b2 + b3 + b4 + b5 + b6 + b7 + b8
    var s = 5
    var t: i32 = s + b9
    if t > 0 then
      var s = true
      var u: bool = s
      var v: str = s
    end
    var w: str = s
    var b4 = 40
    a1 = t
  end
  var x: str = s
  var a3 = 30
  var y: i32 = s
  var a2: str = "again"
  return a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9
endfn
print_i32(shadows())
--- stderr
29:20: type error: the value for 'v' should be str, but it's bool
    29 |       var v: str = s
       |                    ^
28:11: warning: the variable 'u' is never used
    28 |       var u: bool = s
       |           ^
29:11: warning: the variable 'v' is never used
    29 |       var v: str = s
       |           ^
31:18: type error: the value for 'w' should be str, but it's i32 -- turn a number into text with str_from_int(...)
    31 |     var w: str = s
       |                  ^
32:5: type error: 'b4' is already declared in this scope
    32 |     var b4 = 40
       |     ^~~
31:9: warning: the variable 'w' is never used
    31 |     var w: str = s
       |         ^
36:3: type error: 'a3' is already declared in this scope
    36 |   var a3 = 30
       |   ^~~
37:16: type error: the value for 'y' should be i32, but it's str
    37 |   var y: i32 = s
       |                ^
38:3: type error: 'a2' is already declared in this scope
    38 |   var a2: str = "again"
       |   ^~~
35:7: warning: the variable 'x' is never used
    35 |   var x: str = s
       |       ^
37:7: warning: the variable 'y' is never used
    37 |   var y: i32 = s
       |       ^
corvc: 6 type error(s), stopping

=== the first declaration of a name is the one used: structs, enums, functions, fields and variants
$ corvc --check first.cv
? 1
--- file first.cv
struct Point
  x: i32
  y: i32
endstruct

enum Mode
  Fast, Slow
endenum

struct Point
  z: f64
endstruct

enum Mode
  Late
endenum

fn area(p: Point): i32
  return p.x * p.y
endfn

fn area(p: Point): f64
  return p.z
endfn

struct Wide
  f0: i32
  f1: i32
  f2: i32
  f3: i32
  f4: i32
  f5: i32
  f6: i32
  f7: i32
  f8: i32
  f9: i32
  f1: str
  f10: i32
endstruct

enum Many
  V0, V1, V2, V3, V4, V5, V6, V7, V8, V9, V3, V10
endenum

var p = Point(x: 2, y: 3)
var a: i32 = area(p)
var q = Point(z: 1.5)
var m = Mode.Slow
var n = Mode.Late
var w = Wide(f0: 0, f1: 1, f2: 2, f3: 3, f4: 4, f5: 5, f6: 6, f7: 7, f9: 9, f10: 10, f2: 20, f11: 11)
var k: i32 = w.f1
var v = Many.V10
verify Many.V10 as i32 == 11 && Many.V3 as i32 == 3
--- stderr
14:1: type error: enum 'Mode' is already defined
    14 | enum Mode
       | ^~~~
41:1: type error: enum 'Many' has a duplicate variant 'V3'
    41 | enum Many
       | ^~~~
10:1: type error: struct 'Point' is already defined
    10 | struct Point
       | ^~~~~~
26:1: type error: struct 'Wide' has a duplicate field 'f1'
    26 | struct Wide
       | ^~~~~~
22:1: type error: function 'area' is already defined at line 18
    22 | fn area(p: Point): f64
       | ^~
19:14: type error: operator '*' requires both operands to have the same type (got f64 and i32)
    19 |   return p.x * p.y
       |              ^
23:11: type error: struct 'Point' has no field or method 'z'
    23 |   return p.z
       |           ^
45:18: type error: field 'x' should be f64, but it's i32 -- write it with a decimal point (2.0)
    45 | var p = Point(x: 2, y: 3)
       |                  ^
47:14: type error: struct 'Point' has no field 'z'
    47 | var q = Point(z: 1.5)
       |              ^
47:14: type error: missing field 'x' in struct literal for 'Point'
    47 | var q = Point(z: 1.5)
       |              ^
47:14: type error: missing field 'y' in struct literal for 'Point'
    47 | var q = Point(z: 1.5)
       |              ^
49:13: type error: enum 'Mode' has no variant 'Late'
    49 | var n = Mode.Late
       |             ^
50:13: type error: field 'f2' specified more than once
    50 | var w = Wide(f0: 0, f1: 1, f2: 2, f3: 3, f4: 4, f5: 5, f6: 6, f7: 7, f9: 9, f10: 10, f2: 20, f11: 11)
       |             ^
50:13: type error: struct 'Wide' has no field 'f11'
    50 | var w = Wide(f0: 0, f1: 1, f2: 2, f3: 3, f4: 4, f5: 5, f6: 6, f7: 7, f9: 9, f10: 10, f2: 20, f11: 11)
       |             ^
50:13: type error: missing field 'f8' in struct literal for 'Wide'
    50 | var w = Wide(f0: 0, f1: 1, f2: 2, f3: 3, f4: 4, f5: 5, f6: 6, f7: 7, f9: 9, f10: 10, f2: 20, f11: 11)
       |             ^
corvc: 15 type error(s), stopping

=== names of a file included with a prefix: its types, enums and methods, the unprefixed method name tried first, and the suggestions for unknown functions
$ corvc --check main.cv
? 1
--- file main.cv
include "gfx.cvh" as gfx

struct Color
  v: i32
endstruct

fn Color.make(): Color
  return Color(v: 1)
endfn

fn Color.value(self): i32
  return self.v
endfn

fn helper(): i32
  return 7
endfn

var c = Color.make()
var g = gfx.fresh()
var shade: i32 = g.bright()
var n: i32 = c.value()
var bad = gfx.print_i32(1)
var worse = gfx.helper()
var lost = bright()
var again = make()
var mode = gfx.Mode.On
--- file gfx.cvh
struct Color
  r: i32
endstruct

enum Mode
  Off, On
endenum

fn Color.make(): Color
  return Color(r: 2)
endfn

fn Color.bright(self): i32
  return self.r * 2
endfn

fn Color.dark(): i32
  return 0
endfn

fn fresh(): Color
  var c: Color = Color.make()
  var m: Mode = Mode.On
  var d: i32 = Color.dark() + c.bright()
  return Color(r: d)
endfn
--- stderr
{DIR}/gfx.cvh:22:28: type error: the value for 'c' should be gfx.Color, but it's Color
    22 |   var c: Color = Color.make()
       |                            ^
{DIR}/gfx.cvh:23:7: warning: the variable 'm' is never used
    23 |   var m: Mode = Mode.On
       |       ^
23:24: type error: 'print_i32' isn't part of 'gfx' -- it's built into the language, so call it without the prefix: print_i32(...)
    23 | var bad = gfx.print_i32(1)
       |                        ^
24:23: type error: 'helper' isn't part of 'gfx' -- it's defined outside that library, so call it without the prefix: helper(...)
    24 | var worse = gfx.helper()
       |                       ^
25:18: type error: unknown function 'bright' -- did you mean gfx.Color.bright?
    25 | var lost = bright()
       |                  ^
26:17: type error: unknown function 'make' -- did you mean gfx.Color.make?
    26 | var again = make()
       |                 ^
corvc: 5 type error(s), stopping

=== globals seen from generic instances and lambdas: each body sees a copy of the globals as they stand when it is made, and what it does to a copy stays there
$ corvc --check globals.cv
? 1
--- file globals.cv
const LIMIT = 200
var counter: i32 = 0
var spare = 5
var gp: **i32
var keep: **i32
var pad0: i32 = 0
var pad1: i32 = 1
var pad2: i32 = 2
var pad3: i32 = 3
var pad4: i32 = 4
var pad5: i32 = 5
var pad6: i32 = 6
var pad7: i32 = 7
var pad8: i32 = 8
var pad9: i32 = 9
var pad10: i32 = 10
var pad11: i32 = 11
var pad12: i32 = 12
var pad13: i32 = 13
var pad14: i32 = 14
var pad15: i32 = 15
var pad16: i32 = 16
var pad17: i32 = 17
var pad18: i32 = 18
var pad19: i32 = 19
var pad20: i32 = 20
var pad21: i32 = 21
var pad22: i32 = 22
var pad23: i32 = 23
var pad24: i32 = 24
var pad25: i32 = 25
var pad26: i32 = 26
var pad27: i32 = 27
var pad28: i32 = 28
var pad29: i32 = 29
var pad30: i32 = 30
var pad31: i32 = 31
var pad32: i32 = 32
var pad33: i32 = 33

fn stash(pp: **i32)
  keep = pp
endfn

fn pick<T>(a: T, b: T): T
  counter = counter + 1
  var _small: u8 = LIMIT
  var _q = &gp
  if counter > later then
    return b
  end
  return a
endfn

fn apply(f: closure(i32): i32, x: i32): i32
  return f(x)
endfn

fn work(): i32
  var base = 1
  var f = fn(v: i32): i32
    return v + base + counter + LIMIT
  endfn
  var r = apply(f, 1)
  free_closure(f)
  return r
endfn

var first = pick(1, 2)
var later = 3
var second = pick(1.5, 2.5)

fn taker()
  var _r = &keep
endfn

fn user()
  var p: *i32
  stash(&p)
endfn

print_i32(work() + first + counter)
--- stderr
49:16: type error: undeclared variable 'later'
    49 |   if counter > later then
       |                ^~~~~
69:17: note: the error(s) above happened while using 'pick' with T = i32
    69 | var first = pick(1, 2)
       |                 ^
79:8: type error: this could store a reference to short-lived storage into 'keep' (its address was taken, and it lives longer) -- after that storage ends, 'keep' would point at nothing. (This check is deliberately cautious: it can't always tell WHICH variable a pointer points at, so it may flag code that is actually safe. Declaring the storage at the same level as 'keep', or outside it, resolves it either way.)
    79 |   stash(&p)
       |        ^
corvc: 2 type error(s), stopping

=== a struct the checker makes for a lambda's environment leaves a program's struct of the same name in front
$ corvc --check env.cv
? 1
--- file env.cv
struct __env_1
  z: f64
endstruct

fn apply(f: closure(i32): i32, x: i32): i32
  return f(x)
endfn

fn work(): i32
  var base = 1
  var f = fn(v: i32): i32
    return v + base
  endfn
  return apply(f, 2)
endfn
--- stderr
11:11: type error: struct '__env_1' has no field or method 'base'
    11 |   var f = fn(v: i32): i32
       |           ^~
12:16: type error: struct '__env_1' has no field or method 'base'
    12 |     return v + base
       |                ^~~~
corvc: 2 type error(s), stopping

=== structs that hold two of the struct before them, twenty levels deep, check and lay out
$ corvc --check pairs.cv
--- file pairs.cv
// Each struct holds two of the one before: 21 levels, 2^21 bytes.
struct S0
  a: u8
  b: u8
endstruct
struct S1
  a: S0
  b: S0
endstruct
struct S2
  a: S1
  b: S1
endstruct
struct S3
  a: S2
  b: S2
endstruct
struct S4
  a: S3
  b: S3
endstruct
struct S5
  a: S4
  b: S4
endstruct
struct S6
  a: S5
  b: S5
endstruct
struct S7
  a: S6
  b: S6
endstruct
struct S8
  a: S7
  b: S7
endstruct
struct S9
  a: S8
  b: S8
endstruct
struct S10
  a: S9
  b: S9
endstruct
struct S11
  a: S10
  b: S10
endstruct
struct S12
  a: S11
  b: S11
endstruct
struct S13
  a: S12
  b: S12
endstruct
struct S14
  a: S13
  b: S13
endstruct
struct S15
  a: S14
  b: S14
endstruct
struct S16
  a: S15
  b: S15
endstruct
struct S17
  a: S16
  b: S16
endstruct
struct S18
  a: S17
  b: S17
endstruct
struct S19
  a: S18
  b: S18
endstruct
struct S20
  a: S19
  b: S19
endstruct
verify sizeof(S20) == 2097152
verify offsetof(S20, b) == 1048576
verify alignof(S20) == 1
fn first(s: *S20): u8
  return s.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a
endfn
--- stderr
corvc: pairs.cv is correct -- no errors

=== a generic pair nested twenty-two deep checks and lays out
$ corvc --check generic.cv
--- file generic.cv
struct P<T>
  a: T
  b: T
endstruct
fn f(x: *P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<u8>>>>>>>>>>>>>>>>>>>>>>): u64
  return sizeof(P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<u8>>>>>>>>>>>>>>>>>>>>>>)
endfn
verify sizeof(P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<u8>>>>>>>>>>>>>>>>>>>>>>) == 4194304
verify offsetof(P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<P<u8>>>>>>>>>>>>>>>>>>>>>>, b) == 2097152
--- stderr
corvc: generic.cv is correct -- no errors
