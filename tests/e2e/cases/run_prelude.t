# The prelude in programs built for 64-bit Linux: Result, ok, err and
# free_closure, and what a program's own declarations take out of it.

=== ok and err build results whose other type comes from where they are used; try passes an error on
$ corvc result.cv --target=linux64
--- file result.cv
fn port(text: str): Result<u16, str>
  if str_len(text) == 0 then
    return err("no port given")
  end
  return ok(8080 as u16)
endfn

fn connect(text: str): Result<i32, str>
  var p = try port(text)
  return ok(p as i32 + 1)
endfn

var a = connect("x")
print_bool(a.is_ok)
print_i32(a.value)
var b = connect("")
print_bool(b.is_ok)
print_str(b.error)
--- stderr
corvc: wrote result
$ ./result
--- stdout
true
8081
false
no port given

=== a program's own ok replaces only the prelude's ok; err stays
$ corvc own.cv --target=linux64
--- file own.cv
fn ok(x: i32): i32
  return x + 1
endfn
var r: Result<i32, str> = err("bad")
print_i32(ok(1))
print_bool(r.is_ok)
print_str(r.error)
--- stderr
corvc: wrote own
$ ./own
--- stdout
2
false
bad

=== a program's own struct Result takes the prelude's Result and all its functions
$ corvc mine.cv --target=linux64
--- file mine.cv
struct Result
  code: i32
endstruct
fn err(code: i32): Result
  return Result(code: code + 100)
endfn
print_i32(err(4).code)
--- stderr
corvc: wrote mine
$ ./mine
--- stdout
104

=== free_closure gives back what a closure captured, and nothing for a plain function
$ corvc closures.cv --target=linux64
--- file closures.cv
fn twice(x: i64): i64
  return x * 2
endfn

fn run(f: closure(i64): i64, x: i64): i64
  return f(x)
endfn

fn main()
  var base: i64 = 40
  var add = fn(x: i64): i64
    return x + base
  endfn
  var plain: closure(i64): i64 = twice
  print_i64(run(add, 2))
  print_i64(run(plain, 21))
  free_closure(add)
  free_closure(plain)
  var again = fn(x: i64): i64
    return x - base
  endfn
  print_i64(run(again, 50))
  free_closure(again)
endfn
--- stderr
corvc: wrote closures
$ ./closures
--- stdout
42
42
10
