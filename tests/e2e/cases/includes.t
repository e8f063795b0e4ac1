# Includes that resolve: beside the including file, from CORVC_LIB folders and
# --lib=, nested, and with `as` prefixes. The --dbg step log names every file.

=== includes beside the source, nested, read once, with prefixes
$ corvc --check main.cv
--- file main.cv
include "geo/shapes.cvh" as geo
include "geo/shapes.cvh"
include "util.cvh" as U
var area = geo.square(3) + U.twice(2)
--- file geo/shapes.cvh
include "points.cvh"
fn square(x: i32): i32
  return x * x
endfn
--- file geo/points.cvh
struct Point
  x: i32
endstruct
--- file util.cvh
include "geo/points.cvh"
fn twice(x: i32): i32
  return x * 2
endfn
--- stderr
corvc: main.cv is correct -- no errors

=== CORVC_LIB folders and then --lib= folders are searched in order after the source's own folder
# A file that must not be chosen does not parse, so picking it fails the check.
env CORVC_LIB=first:second
$ corvc --check --lib=third main.cv
--- file main.cv
include "a.cvh"
include "b.cvh"
include "c.cvh" as C
include "e.cvh"
var total = a + b + d + e
--- file a.cvh
var a = 1
--- file first/a.cvh
var = wrong
--- file first/b.cvh
var b = 2
--- file second/b.cvh
var = wrong
--- file second/c.cvh
include "d.cvh"
--- file second/d.cvh
var d = 4
--- file third/e.cvh
var e = 5
--- stderr
corvc: main.cv is correct -- no errors

=== a library file is found when the including file's folder has none, and reports name it
env CORVC_LIB=libs
$ corvc --check src/main.cv
? 1
--- file src/main.cv
include "m.cvh" as M
var x = M.y
--- file libs/m.cvh
include "n.cvh"
var y = 1
--- file libs/n.cvh
var z = '\q'
--- stderr
{DIR}/libs/n.cvh:1:9: lexer error: unknown escape '\q' in a character literal
     1 | var z = '\q'
       |         ^
{DIR}/libs/n.cvh:1:12: lexer error: unterminated character literal
     1 | var z = '\q'
       |            ^
corvc: error(s) resolving includes, stopping
