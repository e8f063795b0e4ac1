# Whole programs built for 64-bit Linux that use the language's larger parts:
# structs by value, enums and choose, interfaces over methods, generic structs
# and functions, closures that capture, Result with try, slices and strings.

=== shapes behind an interface, generic pairs, closures and Result with try
$ corvc lang.cv --target=linux64
--- file lang.cv
enum Kind
  Circle, Square, Triangle
endenum

struct Square
  side: i32
endstruct

struct Circle
  radius: i32
endstruct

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
  choose sum_digits('x', '2')
  is ok(v) then
    r = r + v
  is err(e) then
    print_str(e)
  end
  free_closure(add_base)
  return r
endfn

var sq = Square(side: 3)
var ci = Circle(radius: 2)
sq.scale(2)
var shapes: [2]Shape
shapes[0] = &sq
shapes[1] = &ci
print_i32(total(shapes))
print_i32(corners(Kind.Triangle))
var p: Pair<i32, str>
p.first = 1
p.second = "one"
var q = swap(p)
print_str(q.first)
print_i32(max(3, 7) + max(q.second, 2))
print_i32(main_work())
var words = "hello world"
var piece = words[0 until 5]
print_str(piece)
print_str(str_concat(piece, "!"))
--- stderr
corvc: wrote lang
$ ./lang
--- stdout
48
3
one
9
not a digit
23
hello
hello!

=== calls through function values take the platform's convention: more arguments than registers, floats and integers of every width mixed, a str and a struct by address
$ corvc fv.cv --target=linux64
--- file fv.cv
struct Pair
  a: i64
  b: i64
endstruct

fn mix(a: i64, x: f64, b: i32, y: f32, c: u8, z: f64, d: i64, w: f32): f64
  return a as f64 + x + b as f64 + y as f64 + c as f64 + z + d as f64 + w as f64
endfn

fn measure(s: str, p: Pair, k: i64): i64
  return str_len(s) as i64 * 100 + p.a * 10 + p.b + k
endfn

var f = mix
var g = measure
var p: Pair
p.a = 4
p.b = 2
print_f64(f(1, 0.5, -2, 0.25, 200, 1.5, 1000000, -0.125))
print_i64(g("hello", p, 7))
print_f64(mix(1, 0.5, -2, 0.25, 200, 1.5, 1000000, -0.125))
--- stderr
corvc: wrote fv
$ ./fv
--- stdout
1000201.125
549
1000201.125

=== a repeat loop's condition reads a variable declared in its body
$ corvc count.cv --target=linux64
--- file count.cv
fn main(): i32
  var n = 0
  repeat
    var m = n * 2
    n += 1
  until m >= 6
  print_i32(n)
  return 0
endfn
--- stderr
corvc: wrote count
$ ./count
--- stdout
4
$ corvc count.cv --target=linux64 --release -o fast
--- stderr
corvc: wrote fast
$ ./fast
--- stdout
4

=== repeat conditions: body variables whose declaration a continue, a goto or a return skipped read as zero; a body variable shadows an outer one; nested repeats
$ corvc until.cv --target=linux64
--- file until.cv
struct P
  a: i32
  b: i32
endstruct

fn skipped(): i32
  // each pass that continues skips the declarations after the continue:
  // the condition reads them as zero
  var n = 0
  repeat
    n += 1
    if n % 2 == 1 then
      continue
    end
    var m = n * 10
    var p = P(a: n, b: 1)
    var s = "hi"
  until (m == 0 && p.a == 0 && str_len(s) == 0 && n > 2) || n > 20
  return n
endfn

fn landed(): i32
  // a goto lands past a declaration, like a continue
  var g = 0
  repeat
    g += 1
    if g % 2 == 0 then
      goto tail
    end
    var h = g
    ::tail::
  until (h == 0 && g > 2) || g > 9
  return g
endfn

fn unreached(): i32
  // the declaration after the return is never run, yet the condition names it
  var n = 0
  repeat
    n += 1
    if n < 3 then
      continue
    end
    return n * 100
    var m = 5
  until m == 5
endfn

fn main(): i32
  print_i32(skipped())
  print_i32(landed())
  print_i32(unreached())
  // a body variable shadows an outer one: the condition reads the body's
  var k = 100
  var passes = 0
  repeat
    var k = passes
    passes += 1
  until k >= 2
  print_i32(passes * 1000 + k)
  // nested repeats, each condition reading its own body's variable
  var total = 0
  var i = 0
  repeat
    var j = 0
    repeat
      var d = j + i
      total += d
      j += 1
    until d >= i + 2
    i += 1
    var last = i
  until last >= 3
  print_i32(total)
  return 0
endfn
--- stderr
45:5: warning: this code can never run -- the statement before it always leaves
    45 |     var m = 5
       |     ^~~
corvc: wrote until
$ ./until
--- stdout
3
4
300
3100
18
$ corvc until.cv --target=linux64 --release-checked -o checked
--- stderr
45:5: warning: this code can never run -- the statement before it always leaves
    45 |     var m = 5
       |     ^~~
corvc: wrote checked
$ ./checked
--- stdout
3
4
300
3100
18

=== a program's own functions whose names begin like built-ins (atomic_, port_in, peek) are its own on every target
$ corvc names.cv --target=linux64 -o names
--- file names.cv
fn atomic_bump(cell: *i64, by: i64): i64
  var old = cell[0]
  cell[0] = old + by + 100
  return old
endfn

fn port_input(x: i64): i64
  return x * 3
endfn

fn port_out_twice(x: i64): i64
  return x * 2
endfn

fn peek_at(values: *i64): i64
  return values[1]
endfn

var cell: i64 = 5
var was = atomic_bump(&cell, 2)
print_i64(was)
print_i64(cell)
print_i64(port_input(14))
print_i64(port_out_twice(21))
var pair: [2]i64
pair[1] = 77
print_i64(peek_at(&pair[0]))
--- stderr
corvc: wrote names
$ ./names
--- stdout
5
107
42
42
77
