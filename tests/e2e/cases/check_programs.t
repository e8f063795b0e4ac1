# The checker end to end through --check: whole programs that use structs,
# enums, unions, generics, interfaces, closures, methods, choose and
# try/Result are accepted, and wrong ones get their messages at the right
# places with the closing count.

=== interfaces over structs with methods, a union, an enum chosen on completely, ranges and an else in choose, verify
$ corvc --check shapes.cv
--- file shapes.cv
// Shapes behind an interface, a union, an enum chosen on, and methods.
enum Kind
  Circle, Square, Triangle
endenum

struct Square
  side: i32
endstruct

struct Circle
  radius: i32
endstruct

union Number
  i: i64
  f: f64
endunion

interface Shape
  fn area(self): i32
  fn scale(self, by: i32)
endinterface

fn Square.area(self): i32
  return self.side * self.side
endfn

fn Square.scale(self, by: i32)
  self.side = self.side * by
endfn

fn Circle.area(self): i32
  return 3 * self.radius * self.radius
endfn

fn Circle.scale(self, by: i32)
  self.radius = self.radius * by
endfn

fn total(shapes: []Shape): i32
  var sum = 0
  for s in shapes do
    sum = sum + s.area()
  end
  return sum
endfn

fn corners(k: Kind): i32
  choose k
  is Kind.Circle then
    return 0
  is Kind.Square then
    return 4
  is Kind.Triangle then
    return 3
  end
endfn

fn grade(score: i32): u8
  choose score
  is 90 to 100 then
    return 'A'
  is 80 until 90 then
    return 'B'
  is 0, 1, 2 then
    return 'F'
  else
    return 'C'
  end
endfn

var sq = Square(side: 3)
var ci = Circle(radius: 2)
sq.scale(2)
var shapes: [2]Shape
shapes[0] = &sq
shapes[1] = &ci
print_i32(total(shapes))
print_i32(corners(Kind.Triangle) + grade(95) as i32)
var n: Number
n.f = 1.5
verify sizeof(Number) == 8
--- stderr
corvc: shapes.cv is correct -- no errors

=== generic functions and a generic struct, a closure that captures and a function turned into one, try and choosing on a Result
$ corvc --check generic.cv
--- file generic.cv
// Generic functions, closures that capture, and Result with try.
struct Pair<A, B>
  first: A
  second: B
endstruct

fn swap<A, B>(p: Pair<A, B>): Pair<B, A>
  var r: Pair<B, A>
  r.first = p.second
  r.second = p.first
  return r
endfn

fn max<T>(a: T, b: T): T
  if a > b then
    return a
  end
  return b
endfn

fn apply(f: closure(i32): i32, x: i32): i32
  return f(x)
endfn

fn twice(x: i32): i32
  return x * 2
endfn

fn parse_digit(c: u8): Result<i32, str>
  if c < '0' || c > '9' then
    return err("not a digit")
  end
  return ok((c - '0') as i32)
endfn

fn sum_digits(a: u8, b: u8): Result<i32, str>
  var x = try parse_digit(a)
  var y = try parse_digit(b)
  return ok(x + y)
endfn

fn main_work(): i32
  var base = 10
  var add_base = fn(v: i32): i32
    return v + base
  endfn
  var r = apply(add_base, 5) + apply(twice, 1)
  choose sum_digits('4', '2')
  is ok(v) then
    r = r + v
  is err(e) then
    print_str(e)
  end
  free_closure(add_base)
  return r
endfn

var p: Pair<i32, str>
p.first = 1
p.second = "one"
var q = swap(p)
print_str(q.first)
print_i32(max(3, 7) + max(q.second, 2))
print_f64(max(1.5, 0.5))
print_i32(main_work())
--- stderr
corvc: generic.cv is correct -- no errors

=== names that differ only in their last bytes or only in their middle bytes are each a name of their own
$ corvc --check names.cv
--- file names.cv
// Names of eleven bytes that share their first eight, and names of nineteen
// that share their first and last eight, each group chosen so that the
// lexer's cache of recent words puts all of it in one slot.
var wordcachaaa: i64 = 1
var wordcachawv: i64 = 2
var wordcachbcj: i64 = 3
var wordcachbme: i64 = 4
var wordcachbyq: i64 = 5
var wordcachcow: i64 = 6
var wordcachcxg: i64 = 7
var wordcachdpw: i64 = 8
var wordcachonelastbyte: i64 = 9
var wordcachtwolastbyte: i64 = 10
var wordcachsixlastbyte: i64 = 11
var wordcachtenlastbyte: i64 = 12
var wordcachowllastbyte: i64 = 13
var wordcachelklastbyte: i64 = 14
var wordcachyaklastbyte: i64 = 15
var wordcachemulastbyte: i64 = 16
print_i64(wordcachaaa + wordcachawv + wordcachbcj + wordcachbme + wordcachbyq + wordcachcow + wordcachcxg + wordcachdpw)
print_i64(wordcachonelastbyte + wordcachtwolastbyte + wordcachsixlastbyte + wordcachtenlastbyte + wordcachowllastbyte + wordcachelklastbyte + wordcachyaklastbyte + wordcachemulastbyte)
--- stderr
corvc: names.cv is correct -- no errors

=== a correct program with code after a return and an unused variable: the warnings, then the success line that points at them
$ corvc --check warn.cv
--- file warn.cv
fn f(): i32
  var spare = 3
  return 1
  print_i32(2)
endfn
print_i32(f())
--- stderr
4:3: warning: this code can never run -- the statement before it always leaves
     4 |   print_i32(2)
       |   ^~~~~~~~~
2:7: warning: the variable 'spare' is never used
     2 |   var spare = 3
       |       ^~~~~
corvc: warn.cv is correct -- no errors (see the warnings above)

=== an argument of the wrong type is named by its number, and by the function's name where the callee has one
$ corvc --check args.cv
? 1
--- file args.cv
fn twice(v: i32): i32
  return v * 2
endfn

fn add(x: i64, y: i64): i64
  return x + y
endfn

var f = twice
var g = fn(x: i64, y: i64): i64
  return x + y
endfn
print_i32(f(true))
print_i64(g(1, 2.5))
print_i64(add(1, 2.5))
--- stderr
13:13: type error: argument 1 should be i32, but it's bool
    13 | print_i32(f(true))
       |             ^~~~
14:16: type error: argument 2 should be i64, but it's f64 -- convert it with `as i64` (that drops any fraction)
    14 | print_i64(g(1, 2.5))
       |                ^~~
15:18: type error: argument 2 to 'add' should be i64, but it's f64 -- convert it with `as i64` (that drops any fraction)
    15 | print_i64(add(1, 2.5))
       |                  ^~~
corvc: 3 type error(s), stopping

=== statements: declarations, assignments, conditions, loops, jumps, returns, try, stop and verify
$ corvc --check stmts.cv
? 1
--- file stmts.cv
fn parse(n: i32): Result<i32, str>
  return ok(n)
endfn

fn count(): i32
  var a
  var b: i32 = "text"
  var b = 2
  const k = 3
  k = 4
  undeclared = 5
  if 1 then
    print_i32(a)
  end
  var s = "xy"
  s[0] = 'z'
  count() = 3
  return 1
  print_i32(b)
  while 1 do
  end
  for i = 1.5, 3 do
  end
  for j in 5 do
  end
  repeat
  until 0
  return
endfn

fn nothing()
  return 1
endfn

fn plain(): i32
  var v = try parse(1)
  return v
endfn

fn other(): Result<i32, i64>
  var v = try parse(1)
  return ok(v)
endfn

fn notres(): Result<i32, str>
  var t = 5
  var v = try t
  return ok(v)
endfn

break
continue
return 0
goto nowhere
stop "bad"
verify 1 + 1
verify sizeof(i64) == 4, "i64 is not four bytes"
var top = try parse(2)
--- stderr
6:3: type error: cannot infer the type of 'a': no type annotation and no initializer
     6 |   var a
       |   ^~~
7:16: type error: the value for 'b' should be i32, but it's str
     7 |   var b: i32 = "text"
       |                ^~~~~~
8:3: type error: 'b' is already declared in this scope
     8 |   var b = 2
       |   ^~~
10:3: type error: cannot assign to 'k': it is const
    10 |   k = 4
       |   ^
11:3: type error: undeclared variable 'undeclared' -- use 'var undeclared = ...' to declare it
    11 |   undeclared = 5
       |   ^~~~~~~~~~
12:6: type error: if condition must be bool
    12 |   if 1 then
       |      ^
16:3: type error: cannot assign into a str -- strings are read-only
    16 |   s[0] = 'z'
       |   ^
17:3: type error: left side of assignment must be a variable, field, or index
    17 |   count() = 3
       |   ^~~~~
19:3: warning: this code can never run -- the statement before it always leaves
    19 |   print_i32(b)
       |   ^~~~~~~~~
20:9: type error: while condition must be bool
    20 |   while 1 do
       |         ^
22:11: type error: for-range start must be an integer type
    22 |   for i = 1.5, 3 do
       |           ^~~
22:16: type error: for-range limit must match the start's type
    22 |   for i = 1.5, 3 do
       |                ^
22:7: warning: the variable 'i' is never used
    22 |   for i = 1.5, 3 do
       |       ^
24:12: type error: for-in requires an array or slice
    24 |   for j in 5 do
       |            ^
24:7: warning: the variable 'j' is never used
    24 |   for j in 5 do
       |       ^
27:9: type error: until condition must be bool
    27 |   until 0
       |         ^
28:3: type error: this function must return a value
    28 |   return
       |   ^~~~~~
32:3: type error: this function returns nothing, so 'return' cannot have a value
    32 |   return 1
       |   ^~~~~~
36:11: type error: try hands its error back to the calling function, so this function must return a Result -- it returns i32 (or look at the result yourself: choose ... is ok(v) / is err(e))
    36 |   var v = try parse(1)
       |           ^~~
41:11: type error: try would hand back a str error, but this function's errors are i64 -- change one, or look at the result yourself (choose ... is ok(v) / is err(e))
    41 |   var v = try parse(1)
       |           ^~~
47:11: type error: try needs a Result (a value or an error) -- this is i32
    47 |   var v = try t
       |           ^~~
51:1: type error: 'break' used outside of a loop
    51 | break
       | ^~~~~
52:1: type error: 'continue' used outside of a loop
    52 | continue
       | ^~~~~~~~
53:1: type error: 'return' used outside of a function (did you mean 'stop'?)
    53 | return 0
       | ^~~~~~
54:1: type error: unknown label 'nowhere'
    54 | goto nowhere
       | ^~~~
55:6: type error: stop's exit status is a number (0 means success)
    55 | stop "bad"
       |      ^~~~~
56:10: type error: verify needs a condition (true or false), like sizeof(Header) == 16
    56 | verify 1 + 1
       |          ^
57:1: type error: verify failed: i64 is not four bytes
    57 | verify sizeof(i64) == 4, "i64 is not four bytes"
       | ^~~~~~
58:11: type error: try hands an error back to the calling function, so it goes inside a function that returns a Result (out here, look at it yourself: choose ... is ok(v) / is err(e))
    58 | var top = try parse(2)
       |           ^~~
corvc: 26 type error(s), stopping

=== operands, operators and access
$ corvc --check exprs.cv
? 1
--- file exprs.cv
enum Color
  Red, Green
endenum

struct Point
  x: i32
  y: i32
endstruct

fn one(a: i32): i32
  return a
endfn

fn exprs(p: Point, q: *i32, r: *u8, s: str, f: f64)
  var a: u8 = 300
  one(a as i32)
  1 && true
  1 << 1.5
  q + r
  q - r
  2 - q
  q + f
  1 + 1.5
  s == "x"
  p == p
  p < p
  f % 2.0
  f & f
  true + false
  -s
  ~f
  !1
  &one(1)
  *p
  Color.Blue
  p.z
  s.len
  p[0]
  s[f]
  p[0 until 1]
  ghost
  print_i32
endfn

fn calls(cl: closure(i32): i32)
  one(1, nobody)
  cl()
  var n = 5
  n(1)
  printt(1)
  syscall3(1, 2)
  port_out8(70000, 1)
  asm_bytes(144, 256)
  wrap_add(1, 2.5)
endfn
--- stderr
15:15: type error: value 300 doesn't fit in u8 (range 0 to 255)
    15 |   var a: u8 = 300
       |               ^~~
17:3: type error: left side of '&&' must be bool
    17 |   1 && true
       |   ^
18:5: type error: '<<' works on integers only
    18 |   1 << 1.5
       |     ^
19:5: type error: cannot add two pointers together
    19 |   q + r
       |     ^
20:5: type error: cannot subtract *u8 from *i32 -- they point at different types
    20 |   q - r
       |     ^
21:5: type error: cannot subtract a pointer from an integer
    21 |   2 - q
       |     ^
22:5: type error: pointer arithmetic needs an integer offset, not f64
    22 |   q + f
       |     ^
23:5: type error: operator '+' requires both operands to have the same type (got i32 and f64)
    23 |   1 + 1.5
       |     ^
24:5: type error: cannot compare strings with '==' -- use str_eq(a, b) from standard.cvh to compare their contents
    24 |   s == "x"
       |     ^
25:5: type error: cannot compare these values with '==' -- only numbers, bool, enums, and pointers can be compared directly (compare individual fields instead)
    25 |   p == p
       |     ^
26:5: type error: cannot order these values with '<' -- only numbers and enums have an ordering
    26 |   p < p
       |     ^
27:5: type error: '%' only works on integers -- for floats, use the built-in fmod_f64(a, b)
    27 |   f % 2.0
       |     ^
28:5: type error: '&' works on integers only
    28 |   f & f
       |     ^
29:8: type error: arithmetic operators require numeric operands
    29 |   true + false
       |        ^
30:3: type error: unary '-' requires a numeric operand
    30 |   -s
       |   ^
31:3: type error: unary '~' works on integers only
    31 |   ~f
       |   ^
32:3: type error: unary '!' requires a bool operand
    32 |   !1
       |   ^
33:3: type error: cannot take the address of a temporary value
    33 |   &one(1)
       |   ^
34:3: type error: cannot dereference a non-pointer value
    34 |   *p
       |   ^
35:8: type error: enum 'Color' has no variant 'Blue'
    35 |   Color.Blue
       |        ^
36:4: type error: struct 'Point' has no field or method 'z'
    36 |   p.z
       |    ^
37:4: type error: 'str' is not a struct type
    37 |   s.len
       |    ^
38:4: type error: indexing requires an array, slice, pointer, or str
    38 |   p[0]
       |    ^
39:5: type error: array index must be an integer type
    39 |   s[f]
       |     ^
40:4: type error: a piece [a until b] can be taken of a str, an array, a slice or a pointer -- not Point
    40 |   p[0 until 1]
       |    ^
41:3: type error: undeclared variable 'ghost'
    41 |   ghost
       |   ^~~~~
42:3: type error: 'print_i32' is built into Corvane and can't be used as a value -- wrap it in a function of your own
    42 |   print_i32
       |   ^~~~~~~~~
46:10: type error: undeclared variable 'nobody'
    46 |   one(1, nobody)
       |          ^~~~~~
46:6: type error: 'one' expects 1 argument(s), got 2
    46 |   one(1, nobody)
       |      ^
47:5: type error: this function takes 1 argument, but 0 were given
    47 |   cl()
       |     ^
49:4: type error: this can't be called: it's i32, not a function
    49 |   n(1)
       |    ^
50:9: type error: unknown function 'printt'
    50 |   printt(1)
       |         ^
51:11: type error: 'syscall3' takes 4 arguments (the syscall number, then 3 parameters)
    51 |   syscall3(1, 2)
       |           ^
52:13: type error: x86 I/O ports go from 0 to 65535 -- 70000 isn't one
    52 |   port_out8(70000, 1)
       |             ^~~~~
53:18: type error: argument 2 to 'asm_bytes' must be a plain number from 0 to 255 (a literal instruction byte, not a computed value)
    53 |   asm_bytes(144, 256)
       |                  ^~~
54:11: type error: 'wrap_add' needs two integers of the same type
    54 |   wrap_add(1, 2.5)
       |           ^
corvc: 36 type error(s), stopping

=== interface values, methods called on temporaries and function values where a closure is wanted
$ corvc --check closures.cv
? 1
--- file closures.cv
struct Vec
  n: i32
endstruct

interface Sized
  fn size(self): i32
endinterface

struct Bad
  n: i32
endstruct

fn Vec.len(self): i32
  return self.n
endfn

fn Bad.size(self, extra: i32): i32
  return extra
endfn

fn make(): Vec
  return Vec(n: 1)
endfn

fn sized(): Sized
  var v = Vec(n: 2)
  return &v
endfn

fn run(cl: closure(i32): i32): i32
  return cl(1)
endfn

fn inc(x: i32): i32
  return x + 1
endfn

fn closures()
  var f: fn(i32): i32 = inc
  run(f)
  make().len()
  sized().size()
  var b = Bad(n: 1)
  var s: Sized = &b
  var k: Sized = 5
  var v = Vec(n: 3)
  var t: Sized = &v
endfn
--- stderr
27:10: type error: Vec has no method 'size', so it can't be a Sized (it needs fn Vec.size(self, ...))
    27 |   return &v
       |          ^
27:10: type error: this returns a reference to storage inside this function, which is gone once the function returns -- return storage that outlives the call instead (from alloc, or passed in by the caller)
    27 |   return &v
       |          ^
40:7: type error: only a function's own name turns into a closure(i32): i32 by itself -- for a function value, wrap it: fn(...) return f(...) endfn
    40 |   run(f)
       |       ^
41:7: type error: 'Vec.len' is called on the value itself (its self is a pointer to it) -- put this value in a variable first
    41 |   make().len()
       |       ^
42:8: type error: put this Sized in a variable first, then call its method 'size'
    42 |   sized().size()
       |        ^
44:18: type error: Bad's method 'size' doesn't match Sized's -- it must take the same parameters after self, and return the same thing
    44 |   var s: Sized = &b
       |                  ^
45:18: type error: the value for 'k' should be Sized, but it's i32 -- a Sized is made from a pointer to the value (&value): it uses that value, not a copy
    45 |   var k: Sized = 5
       |                  ^
47:18: type error: Vec has no method 'size', so it can't be a Sized (it needs fn Vec.size(self, ...))
    47 |   var t: Sized = &v
       |                  ^
44:7: warning: the variable 's' is never used
    44 |   var s: Sized = &b
       |       ^
45:7: warning: the variable 'k' is never used
    45 |   var k: Sized = 5
       |       ^
47:7: warning: the variable 't' is never used
    47 |   var t: Sized = &v
       |       ^
corvc: 8 type error(s), stopping

=== choose: repeated and overlapping values, empty ranges, values not known while compiling, missing variants, a str subject; verify evaluated at each operation's width
$ corvc --check choose.cv
? 1
--- file choose.cv
enum Color
  Red, Green, Blue
endenum

fn pick(c: u8, col: Color, s: str, n: i32, limit: i32)
  choose c
  is 'a' then
    print_i32(1)
  is 'b', 'a' then
    print_i32(2)
  end
  choose n
  is 1 to 5 then
    print_i32(1)
  is 3 then
    print_i32(2)
  end
  choose n
  is 5 to 1 then
    print_i32(1)
  end
  choose n
  is 1 until 1 then
    print_i32(1)
  end
  choose n
  is limit then
    print_i32(1)
  end
  choose n
  is 0 to limit then
    print_i32(1)
  end
  choose col
  is Color.Red then
    print_i32(1)
  is Color.Green then
    print_i32(2)
  end
  choose col
  is Color.Red then
    print_i32(1)
  end
  choose col
  is Color.Red then
    print_i32(1)
  is Color.Red, Color.Blue then
    print_i32(2)
  end
  choose s
  is 1 then
    print_i32(1)
  end
  verify n == 1
  verify (200 as u8 + 100 as u8) as i32 == 300
endfn
--- stderr
9:11: type error: 97 is already listed in this choose (line 7) -- each value goes in one case only
     9 |   is 'b', 'a' then
       |           ^
15:6: type error: this overlaps a case listed earlier in this choose (line 13) -- each value goes in one case only
    15 |   is 3 then
       |      ^
19:6: type error: this range is empty -- its start (5) is past its end
    19 |   is 5 to 1 then
       |      ^
23:6: type error: this range is empty -- its start (1) is past its end
    23 |   is 1 until 1 then
       |      ^
27:6: type error: the values after 'is' must be known while compiling -- numbers, characters like 'a', enum variants, or consts
    27 |   is limit then
       |      ^~~~~
31:6: type error: the ends of a range after 'is' must be known while compiling -- numbers, characters like 'a', enum variants, or consts
    31 |   is 0 to limit then
       |      ^
34:3: type error: this choose doesn't handle Color.Blue -- add a case for it, or an `else` for everything not listed
    34 |   choose col
       |   ^~~~~~
40:3: type error: this choose doesn't handle Color.Green, Color.Blue -- add cases for them, or an `else` for everything not listed
    40 |   choose col
       |   ^~~~~~
47:11: type error: Color.Red is already listed in this choose (line 45) -- each value goes in one case only
    47 |   is Color.Red, Color.Blue then
       |           ^
50:3: type error: choose works on numbers, characters and enums -- this is str (compare strings with if/elseif and str_eq)
    50 |   choose s
       |   ^~~~~~
54:12: type error: verify is checked while compiling, so its condition must be too -- sizes (sizeof, offsetof, alignof), numbers, enum variants and consts; use an if for anything known only when the program runs
    54 |   verify n == 1
       |            ^
55:3: type error: verify failed: this condition is false
    55 |   verify (200 as u8 + 100 as u8) as i32 == 300
       |   ^~~~~~
corvc: 12 type error(s), stopping

=== generic calls with wrong type arguments, an instance name taken, instances that never end, generic and built-in functions as values, a plain type as an interface value
$ corvc --check more.cv
? 1
--- file more.cv
interface Sized
  fn size(self): i32
endinterface

fn id<T>(x: T): T
  return x
endfn

fn id__i32(x: i32): i32
  return x
endfn

fn plain(x: i32): i32
  return x
endfn

fn deep<T>(x: T)
  var a: [1]T
  deep(a)
endfn

fn more()
  var n = 1
  var s: Sized = &n
  id(5)
  plain<i32>(1)
  id<i32, str>(1)
  deep(1)
  print_i32(s.size())
  var g = id
  io.print_i32(2)
  g(1)
endfn
--- stderr
24:18: type error: i32 has no methods, so it can't be a Sized
    24 |   var s: Sized = &n
       |                  ^
25:5: type error: using 'id' with this type needs an internal function named 'id__i32', but a function with that name already exists -- rename it
    25 |   id(5)
       |     ^
26:13: type error: 'plain' isn't generic -- it takes no type arguments (<...>)
    26 |   plain<i32>(1)
       |             ^
27:15: type error: 'id' takes 1 type argument(s), got 2
    27 |   id<i32, str>(1)
       |               ^
19:7: type error: 'deep' keeps instantiating itself with bigger and bigger types -- a generic function that calls itself with a type built from its own (like T -> []T) never finishes
    19 |   deep(a)
       |       ^
19:7: note: the error(s) above happened while using 'deep' with T = [1]i32
    19 |   deep(a)
       |       ^
28:7: note: the error(s) above happened while using 'deep' with T = i32
    28 |   deep(1)
       |       ^
30:11: type error: 'id' is generic, so it has no single value -- wrap it in a function with the types spelled out
    30 |   var g = id
       |           ^~
31:15: type error: 'print_i32' isn't part of 'io' -- it's built into the language, so call it without the prefix: print_i32(...)
    31 |   io.print_i32(2)
       |               ^
corvc: 7 type error(s), stopping

=== errors inside a generic instance are followed by a note naming the bindings and the call
$ corvc --check generics.cv
? 1
--- file generics.cv
struct Vec
  n: i32
endstruct

fn first<T>(a: T, b: T): T
  return a + b
endfn

fn both<A, B>(a: A, b: B): A
  return a - b
endfn

fn pick<T>(): T
  var x: T
  return x
endfn

fn generics()
  first(Vec(n: 1), Vec(n: 2))
  both(1, "one")
  var p = pick()
  print_i32(p)
endfn
--- stderr
6:12: type error: arithmetic operators require numeric operands
     6 |   return a + b
       |            ^
19:8: note: the error(s) above happened while using 'first' with T = Vec
    19 |   first(Vec(n: 1), Vec(n: 2))
       |        ^
10:12: type error: operator '-' requires both operands to have the same type (got i32 and str)
    10 |   return a - b
       |            ^
20:7: note: the error(s) above happened while using 'both' with A = i32, B = str
    20 |   both(1, "one")
       |       ^
21:15: type error: cannot work out what 'T' should be for this call to 'pick' -- no argument's type matches a parameter that uses 'T'
    21 |   var p = pick()
       |               ^
corvc: 3 type error(s), stopping

=== the note goes through the JSON reporter like every other diagnostic
$ corvc --check --json generics.cv
? 1
--- file generics.cv
struct Vec
  n: i32
endstruct

fn first<T>(a: T, b: T): T
  return a + b
endfn

fn both<A, B>(a: A, b: B): A
  return a - b
endfn

fn pick<T>(): T
  var x: T
  return x
endfn

fn generics()
  first(Vec(n: 1), Vec(n: 2))
  both(1, "one")
  var p = pick()
  print_i32(p)
endfn
--- stderr
{"severity":"error","kind":"type error","file":"generics.cv","line":6,"column":12,"message":"arithmetic operators require numeric operands"}
{"severity":"error","kind":"note","file":"generics.cv","line":19,"column":8,"message":"the error(s) above happened while using 'first' with T = Vec"}
{"severity":"error","kind":"type error","file":"generics.cv","line":10,"column":12,"message":"operator '-' requires both operands to have the same type (got i32 and str)"}
{"severity":"error","kind":"note","file":"generics.cv","line":20,"column":7,"message":"the error(s) above happened while using 'both' with A = i32, B = str"}
{"severity":"error","kind":"type error","file":"generics.cv","line":21,"column":15,"message":"cannot work out what 'T' should be for this call to 'pick' -- no argument's type matches a parameter that uses 'T'"}
corvc: 3 type error(s), stopping

=== a call through a function value checks its callee once: one message for each error in it, and calls nested in an index or chained through a function field take time in proportion to their number
$ corvc --check once.cv
? 1
--- file once.cv
struct Node
  next: *Node
  f: fn(*Node): *Node
endstruct
fn inc(x: i32): i32
  return x + 1
endfn
var s = "abc"
var fns: [4]fn(i32): i32
var n: *Node = alloc(16) as *Node
var a = s.at(1)
var b = fns[nope](1)
var c = fns[true](2)
var d = fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[fns[0
    ](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)](1)
var e = n.f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).
    f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).f(n).
    f(n).f(nope_in_arg).f(n)
--- stderr
11:10: type error: 'str' is not a struct type
    11 | var a = s.at(1)
       |          ^
12:13: type error: undeclared variable 'nope'
    12 | var b = fns[nope](1)
       |             ^~~~
13:13: type error: array index must be an integer type
    13 | var c = fns[true](2)
       |             ^~~~
18:12: type error: undeclared variable 'nope_in_arg'
    18 |     f(n).f(nope_in_arg).f(n)
       |            ^~~~~~~~~~~
corvc: 4 type error(s), stopping
