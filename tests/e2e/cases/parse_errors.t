# Parse errors through `corvc --check`: the parser's own messages at their
# places, the places where `include`, `try` and operator-assignment are
# refused, and a source using the rewritten forms passing on.

=== the rewritten forms (choose, try, operator-assignment) and lambdas parse
$ corvc --check prog.cv
--- file prog.cv
struct Point
  x: i32
  y: i32
endstruct

fn parse_digit(c: u8): Result<i32, str>
  if c < '0' || c > '9' then
    return err("not a digit")
  end
  return ok((c - '0') as i32)
endfn

fn sum(text: str): Result<i32, str>
  var total = 0
  for i = 0 as u64, str_len(text) - 1 do
    total += try parse_digit(str_ptr(text)[i])
  end
  return ok(total)
endfn

fn describe(n: i32): str
  choose n
  is 0 then return "none"
  is 1, 2, 3 then return "few"
  is 4 to 9, 10 until 20 then return "some"
  else return "many"
  end
endfn

var p = Point(x: 1, y: 2)
p.x <<= 2
var twice = fn(v: i32): i32
  return v * 2
endfn
choose sum("123")
is ok(v) then print_i64(twice(v) as i64)
is err(_) then stop 1
end
--- stderr
corvc: prog.cv is correct -- no errors

=== an include inside a function or a block is refused at the include
$ corvc --check bad.cv
? 1
--- file bad.cv
fn f()
  include "a.cvh"
endfn
if true then
  include "b.cvh" as b
end
--- stderr
2:3: parse error: an include goes at the top level of a file, not inside a function or block -- move it out to the top
     2 |   include "a.cvh"
       |   ^~~~~~~
5:3: parse error: an include goes at the top level of a file, not inside a function or block -- move it out to the top
     5 |   include "b.cvh" as b
       |   ^~~~~~~
corvc: 2 parse error(s), stopping

=== try is refused where it could run out of order, the upper end of a choose range too
# Each refused statement resynchronises at its `end`, which then closes nothing.
$ corvc --check bad.cv
? 1
--- file bad.cv
while try next() do
end
choose c
is 1 to try h() then
end
--- stderr
1:7: parse error: 'try' can't go here (a loop condition, an elseif, or after && or ||) -- put it on its own line first: var x = try ...
     1 | while try next() do
       |       ^~~
2:1: parse error: this 'end' doesn't close anything -- there's no if, while, or for open here, so it's probably an extra one
     2 | end
       | ^~~
4:9: parse error: 'try' can't go here (a loop condition, an elseif, or after && or ||) -- put it on its own line first: var x = try ...
     4 | is 1 to try h() then
       |         ^~~
5:1: parse error: this 'end' doesn't close anything -- there's no if, while, or for open here, so it's probably an extra one
     5 | end
       | ^~~
corvc: 4 parse error(s), stopping

=== a call in the place of an operator-assignment is refused, inside literals too
# A failed statement resynchronises at the next keyword, here each endfn.
$ corvc --check bad.cv
? 1
--- file bad.cv
fn one()
  a[f()] += 1
endfn
fn two()
  [f()][0] += 1
endfn
fn three()
  Point(x: f()).x -= 1
endfn
--- stderr
2:10: parse error: the place before an operator-assignment can't contain a function call -- the call would run twice; put the result in a variable first
     2 |   a[f()] += 1
       |          ^
5:12: parse error: the place before an operator-assignment can't contain a function call -- the call would run twice; put the result in a variable first
     5 |   [f()][0] += 1
       |            ^
8:19: parse error: the place before an operator-assignment can't contain a function call -- the call would run twice; put the result in a variable first
     8 |   Point(x: f()).x -= 1
       |                   ^
corvc: 3 parse error(s), stopping

=== a choose needs a case
$ corvc --check bad.cv
? 1
--- file bad.cv
choose x
else
end
--- stderr
1:1: parse error: this choose has no cases -- add at least one 'is ... then'
     1 | choose x
       | ^~~~~~
corvc: 1 parse error(s), stopping

=== a choose over a Result takes no value cases
$ corvc --check bad.cv
? 1
--- file bad.cv
choose r
is ok(v) then
is 3 then
end
--- stderr
3:4: parse error: a choose over a Result has only 'is ok(...)' and 'is err(...)' cases
     3 | is 3 then
       |    ^
4:1: parse error: this 'end' doesn't close anything -- there's no if, while, or for open here, so it's probably an extra one
     4 | end
       | ^~~
corvc: 2 parse error(s), stopping

=== one error per statement in panic mode, declarations dropped and kept
$ corvc --check bad.cv
? 1
--- file bad.cv
x = = 1 = 2
enum E
  A = x
endenum
interface Shape
  fn area(x): f64
endinterface
struct S
  x: i32
--- stderr
1:5: parse error: expected an expression (got EQ '=')
     1 | x = = 1 = 2
       |     ^
3:7: parse error: expected an integer value after '=' in enum variant (got IDENTIFIER 'x')
     3 |   A = x
       |       ^
6:11: parse error: an interface's method takes self first: fn name(self, x: T): R (got IDENTIFIER 'x')
     6 |   fn area(x): f64
       |           ^
10:1: parse error: expected 'endstruct' to close struct (got EOF '')
corvc: 4 parse error(s), stopping
