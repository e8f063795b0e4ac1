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
