# Lexer, parse and include errors through `corvc --check`: each message at its
# place, the stage's stop line, and status 1.

=== every lexer error of a source is reported, then the build stops
$ corvc --check bad.cv
? 1
--- file bad.cv
var a = 0x1FZZ
var b = 'ab' + 1__0
var s = "open
var c = 1e400 $
--- stderr
bad.cv:1:9: lexer error: 'Z' isn't a hex digit
     1 | var a = 0x1FZZ
       |         ^~~~~~
bad.cv:2:9: lexer error: a character literal holds ONE character -- for more, use a string in double quotes
     2 | var b = 'ab' + 1__0
       |         ^
bad.cv:2:16: lexer error: an underscore in a number goes between two digits (like 1_000 or 1_000.5)
     2 | var b = 'ab' + 1__0
       |                ^~~~
bad.cv:3:9: lexer error: unterminated string literal
     3 | var s = "open
       |         ^~~~~
bad.cv:4:9: lexer error: number too large -- the largest f64 is about 1.8e308
     4 | var c = 1e400 $
       |         ^~~~~
bad.cv:4:15: lexer error: unexpected character '$'
     4 | var c = 1e400 $
       |               ^
corvc: 6 lexer error(s), stopping

=== parse errors are reported at their tokens, and the build stops after parsing
# The failed fn resynchronises at its endfn, which then closes nothing.
$ corvc --check bad.cv
? 1
--- file bad.cv
var a = 1
end
fn f(x i32)
endfn
--- stderr
2:1: parse error: this 'end' doesn't close anything -- there's no if, while, or for open here, so it's probably an extra one
     2 | end
       | ^~~
3:8: parse error: expected ':' after parameter name (got IDENTIFIER 'i32')
     3 | fn f(x i32)
       |        ^~~
4:1: parse error: this 'endfn' doesn't close anything -- there's no function open here, so it's probably an extra one
     4 | endfn
       | ^~~~~
corvc: 3 parse error(s), stopping

=== a missing closer names the block and the line where it began
$ corvc --check bad.cv
? 1
--- file bad.cv
fn f()
  while true do
    f()
endfn
--- stderr
4:1: parse error: the while loop that starts at line 2 is missing its 'end'
     4 | endfn
       | ^~~~~
corvc: 1 parse error(s), stopping

=== a source that parses and includes nothing passes on
$ corvc --check good.cv
--- file good.cv
fn twice(x: i32): i32
  return x * 2
endfn
var y = twice(21)
--- stderr
corvc: good.cv is correct -- no errors

=== an include that cannot be found, and the rest still resolved and reported
$ corvc --check main.cv
? 1
--- file main.cv
include "missing.cvh"
include "old.cvx"
include "sub/other.cvh"
include "ok.cvh"
--- file old.cvx
var x = 1
--- file ok.cvh
var y = 2
--- stderr
1:1: include error: cannot open included file 'missing.cvh'
     1 | include "missing.cvh"
       | ^~~~~~~
2:1: include error: shaders are written inside Corvane files now: put this one in a .cvh file as `shader NAME ... endshader`
     2 | include "old.cvx"
       | ^~~~~~~
3:1: include error: cannot open included file 'sub/other.cvh'
     3 | include "sub/other.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping

=== lexer and parse errors inside an included file are reported in that file
$ corvc --check main.cv
? 1
--- file main.cv
include "lexbad.cvh"
include "parsebad.cvh"
--- file lexbad.cvh
var ok = 1
var c = ''
--- file parsebad.cvh
var = 3
--- stderr
{DIR}/lexbad.cvh:2:9: lexer error: empty character literal -- write the character between the quotes, like 'a'
     2 | var c = ''
       |         ^
{DIR}/parsebad.cvh:1:5: parse error: expected variable name (got EQ '=')
     1 | var = 3
       |     ^
corvc: error(s) resolving includes, stopping

=== a NUL byte in an included file is refused, never cut off
$ corvc --check main.cv
? 1
--- file main.cv
var a = 1
  include "nul.cvh"
--- bytes nul.cvh
b"var b = 2\nvar c\x00 = 3\n"
--- stderr
2:3: include error: '{DIR}/nul.cvh' holds a NUL byte at line 2, column 6 -- a source file must be text
     2 |   include "nul.cvh"
       |   ^~~~~~~
corvc: error(s) resolving includes, stopping

=== an error in a nested include is reported at the include in the file that holds it
$ corvc --check main.cv
? 1
--- file main.cv
include "lib/outer.cvh" as O
--- file lib/outer.cvh
fn f()
endfn
include "gone.cvh"
--- stderr
{DIR}/lib/outer.cvh:3:1: include error: cannot open included file 'gone.cvh'
     3 | include "gone.cvh"
       | ^~~~~~~
corvc: error(s) resolving includes, stopping

=== a shader block the shader compiler refuses counts as one parse error
$ corvc --check a.cv
? 1
--- file a.cv
var a = 1
shader glow
  vertex
endshader
--- stderr
3:3: shader error: expected '(' and the vertex inputs, like vertex(position: vec2)
     3 |   vertex
       |   ^~~~~~
3:3: shader error: expected 'endvertex'
     3 |   vertex
       |   ^~~~~~
3:3: shader error: the vertex stage must return the position (a vec4) on every path
     3 |   vertex
       |   ^~~~~~
corvc: 1 parse error(s), stopping
