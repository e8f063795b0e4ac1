# Long operator and postfix chains with errors at their start, in their middle
# and at their end: every message, in order and at its place. The checker
# walks such chains without recursion; these outputs were taken from the
# recursive checker before that change and must stay exactly as they are.

=== arithmetic, comparison, boolean, shift and string chains, folded constants and long choose cases
$ corvc --check operators.cv
? 1
--- file operators.cv
var u: u8 = 1
var w: i64 = 5
var a = 0 +0 +nope_start +2 +3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +2 +
    3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +2 +3 +
    4 +5 +6 +0 +1 +2 +3 +nope_middle +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +
    2 +3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +2 +
    3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +nope_end
var b = u +300 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1
var c = u +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1.5 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1
var d = w *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *
    2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *
    2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *
    2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *true
var d2 = w -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -
    3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -
    3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -
    3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -u
var e = 1 + (u +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +256)
var f = 1 && u < 1 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||
    u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||
    u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||
    u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||
    u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||7 ||u > 2 ||u > 2 ||u > 2 ||
    u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||
    u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||
    u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||
    u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||
    u > 2 ||u > 2 ||"a" == "b"
var g = u == 1 &&u != 0 &&u != 1 &&u != 2 &&u != 3 &&u != 4 &&u != 5 &&u != 6 &&u != 7 &&
    u != 8 &&u != 9 &&u != 10 &&u != 11 &&u != 12 &&u != 13 &&u != 14 &&u != 15 &&u != 16 &&
    u != 17 &&u != 18 &&u != 19 &&u != 20 &&u != 21 &&u != 22 &&u != 23 &&u != 24 &&
    u != 25 &&u != 26 &&u != 27 &&u != 28 &&u != 29 &&u != 30 &&u != 31 &&u != 32 &&
    u != 33 &&u != 34 &&u != 35 &&u != 36 &&u != 37 &&u != 38 &&u != 39 &&u != 40 &&
    u != 41 &&u != 42 &&u != 43 &&u != 44 &&u != 45 &&u != 46 &&u != 47 &&u != 48 &&
    u != 49 &&u != 50 &&u != 51 &&u != 52 &&u != 53 &&u != 54 &&u != 55 &&u != 56 &&
    u != 57 &&u != 58 &&u != 59 &&u != 60 &&u != 61 &&u != 62 &&u != 63 &&u != 64 &&
    u != 65 &&u != 66 &&u != 67 &&u != 68 &&u != 69 &&u < 1.5 &&u != 71 &&u != 72 &&
    u != 73 &&u != 74 &&u != 75 &&u != 76 &&u != 77 &&u != 78 &&u != 79
var h = w <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<
    1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1.5 <<
    1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1
var k = w &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &
    1 &1 &1 &2.5 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &
    1 &1 &1 &1 &1 &1
var s = "a" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +
    "b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +
    "b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +
    "b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +nope_in_strings +"c" +"c" +"c" +
    "c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +
    "c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +"c" +
    "c" +"c"
const K = 1 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +
    2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +
    1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +
    5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +
    4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +3 +4 +5 +1 +2 +
    3 +4 +5 +1 +2 +3 +4 +5
verify K == 2
var m = K +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +2000000000000
fn pick(v: i32): i32
  choose v
  is 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,
    32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,
    61,62,63,64,65,66,67,68,69,70,71,72,73,74,75,76,77,78,79,80,81,82,83,84,85,86,87,88,89,
    w,91,92,93,94,95,96,97,98,99,100,101,102,103,104,105,106,107,108,109,110,111,112,113,
    114,115,116,117,118,119,120,121,122,123,124,125,126,127,128,129,130,131,132,133,134,
    135,136,137,138,139,140,141,142,143,144,145,146,147,148,149 then
    return 1
  is 200,201,202,203,204,205,206,207,208,209,210,211,212,213,214,215,216,217,218,219,220,
    221,222,223,224,225,226,227,228,229,230,231,232,233,234,235,236,237,238,239,150,241,
    242,243,244,245,246,247,248,249,250,251,252,253,254,255,256,257,258,259 then
    return 2
  else
    return 0
  end
endfn
fn pick2(v: i32): i32
  choose v
  is 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,
    32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,
    61,62,63,64,65,66,67,68,69,70,71,72,73,74,75,76,77,78,79,80,81,82,83,84,85,86,87,88,89,
    90,91,92,93,94,95,96,97,98,99 then
    return 1
  is 200,201,202,203,204,205,206,207,208,209,210,211,212,213,214,215,216,217,218,219,220,
    221,222,223,224,225,226,227,228,229,230,231,232,233,234,235,236,237,238,239,240,241,
    242,243,244,245,246,247,248,249,250,251,252,253,254,255,256,257,258,259,260,261,262,
    263,264,265,266,267,268,269,50,271,272,273,274,275,276,277,278,279,280,281,282,283,284,
    285,286,287,288,289,290,291,292,293,294,295,296,297,298,299 then
    return 2
  else
    return 0
  end
endfn
print_i32(pick(3) + pick2(4) + nope_after)
--- stderr
3:15: type error: undeclared variable 'nope_start'
     3 | var a = 0 +0 +nope_start +2 +3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +2 +
       |               ^~~~~~~~~~
5:26: type error: undeclared variable 'nope_middle'
     5 |     4 +5 +6 +0 +1 +2 +3 +nope_middle +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +0 +1 +
       |                          ^~~~~~~~~~~
7:38: type error: undeclared variable 'nope_end'
     7 |     3 +4 +5 +6 +0 +1 +2 +3 +4 +5 +6 +nope_end
       |                                      ^~~~~~~~
8:12: type error: value 300 doesn't fit in u8 (range 0 to 255)
     8 | var b = u +300 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
       |            ^~~
13:73: type error: operator '+' requires both operands to have the same type (got u8 and f64)
    13 |     1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1.5 +1 +1 +1 +1 +
       |                                                                         ^
19:46: type error: operator '*' requires both operands to have the same type (got i64 and bool)
    19 |     2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *2 *true
       |                                              ^
23:49: type error: operator '-' requires both operands to have the same type (got i64 and u8)
    23 |     3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -3 -u
       |                                                 ^
27:50: type error: value 256 doesn't fit in u8 (range 0 to 255)
    27 |     1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +256)
       |                                                  ^~~
28:9: type error: left side of '&&' must be bool
    28 | var f = 1 && u < 1 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||
       |         ^
32:61: type error: right side of '||' must be bool
    32 |     u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||u > 2 ||7 ||u > 2 ||u > 2 ||u > 2 ||
       |                                                             ^
37:25: type error: cannot compare strings with '==' -- use str_eq(a, b) from standard.cvh to compare their contents
    37 |     u > 2 ||u > 2 ||"a" == "b"
       |                         ^
46:57: type error: operator '<' requires both operands to have the same type (got u8 and f64)
    46 |     u != 65 &&u != 66 &&u != 67 &&u != 68 &&u != 69 &&u < 1.5 &&u != 71 &&u != 72 &&
       |                                                         ^
49:83: type error: '<<' works on integers only
    49 |     1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1.5 <<
       |                                                                                   ^
52:13: type error: operator '&' requires both operands to have the same type (got i64 and f64)
    52 |     1 &1 &1 &2.5 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &1 &
       |             ^
54:13: type error: arithmetic operators require numeric operands
    54 | var s = "a" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +
       |             ^
57:60: type error: undeclared variable 'nope_in_strings'
    57 |     "b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +"b" +nope_in_strings +"c" +"c" +"c" +
       |                                                            ^~~~~~~~~~~~~~~
67:1: type error: verify failed: this condition is false
    67 | verify K == 2
       | ^~~~~~
71:47: type error: value 2000000000000 doesn't fit in i32 (range -2147483648 to 2147483647)
    71 |     1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +2000000000000
       |                                               ^~~~~~~~~~~~~
74:6: type error: operator '==' requires both operands to have the same type (got i32 and i64)
    74 |   is 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,
       |      ^
77:5: type error: the values after 'is' must be known while compiling -- numbers, characters like 'a', enum variants, or consts
    77 |     w,91,92,93,94,95,96,97,98,99,100,101,102,103,104,105,106,107,108,109,110,111,112,113,
       |     ^
99:33: type error: 50 is already listed in this choose (line 92) -- each value goes in one case only
    99 |     263,264,265,266,267,268,269,50,271,272,273,274,275,276,277,278,279,280,281,282,283,284,
       |                                 ^~
106:32: type error: undeclared variable 'nope_after'
   106 | print_i32(pick(3) + pick2(4) + nope_after)
       |                                ^~~~~~~~~~
corvc: 22 type error(s), stopping

=== field, index, piece, cast and call chains, method calls and calls through a function field, and a mix
$ corvc --check postfix.cv
? 1
--- file postfix.cv
struct Node
  next: *Node
  kids: *Node
  v: i32
  f: fn(*Node): *Node
endstruct
fn Node.nx(self): *Node
  return self.next
endfn
fn Node.at(self, i: i32): *Node
  return self.kids
endfn
fn one(): i32
  return 1
endfn
fn two(): fn(): i32
  return one
endfn
var n: *Node = alloc(64) as *Node
var text = "abcdef"
var u: u8 = 1
var a1 = n.nope.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next
var a2 = n.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    nope.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next
var a3 = n.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.nope
var a4 = n.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.v.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
    next.next.next.next.next.next.next.next.next.next.next.next.next.next.next
var b1 = n.kids[true].kids[1].kids[2].kids[3].kids[4].kids[5].kids[6].kids[7].kids[8].
    kids[9].kids[10].kids[11].kids[12].kids[13].kids[14].kids[15].kids[16].kids[17].
    kids[18].kids[19].kids[20].kids[21].kids[22].kids[23].kids[24].kids[25].kids[26].
    kids[27].kids[28].kids[29].kids[30].kids[31].kids[32].kids[33].kids[34].kids[35].
    kids[36].kids[37].kids[38].kids[39].kids[true].kids[41].kids[42].kids[43].kids[44].
    kids[45].kids[46].kids[47].kids[48].kids[49].kids[50].kids[51].kids[52].kids[53].
    kids[54].kids[55].kids[56].kids[57].kids[58].kids[59].kids[60].kids[61].kids[62].
    kids[63].kids[64].kids[65].kids[66].kids[67].kids[68].kids[69].kids[70].kids[71].
    kids[72].kids[73].kids[74].kids[75].kids[76].kids[77].kids[78].kids[true]
var b2 = n.kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].
    kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].
    kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].
    kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].
    kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].v[0][
    1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][1][
    1]
var p1 = text[true until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until
    2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until
    2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until
    2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][true until
    2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until
    2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until
    2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until
    2][0 until 2][0 until 2][0 until 2][0 until 2][true until 2]
var p2 = text[0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until
    3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until
    3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until
    3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until
    3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until 3][0 until
    3][u to 1.5][0 until 1][0 until 1][0 until 1][0 until 1][0 until 1][0 until 1][0 until
    1][0 until 1][0 until 1][0 until 1][0 until 1][0 until 1][0 until 1][0 until 1][0 until
    1][0 until 1][0 until 1][0 until 1][0 until 1]
var c1 = u as bool as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as
    i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as
    i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as
    i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as
    i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as
    i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as
    i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as
    i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as
    i32 as i32 as i32 as i32 as i32
var c2 = u as i64 as i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as
    i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as
    i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as
    i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as
    i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as i32 as i64 as
    i32 as bool as f64 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as
    i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as
    i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32
var c3 = u as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as
    i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as
    i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as
    i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as
    i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as
    i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as
    i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as
    i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as i16 as
    i16 as i16 as i16 as i16 as str
var d1 = two()(nope_arg0)(nope_arg1)(nope_arg2)(nope_arg3)(nope_arg4)(nope_arg5)(
    nope_arg6)(nope_arg7)(nope_arg8)(nope_arg9)(nope_arg10)(nope_arg11)(nope_arg12)(
    nope_arg13)(nope_arg14)(nope_arg15)(nope_arg16)(nope_arg17)(nope_arg18)(nope_arg19)()(
    )()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()
var d2 = two()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()(
    )()()()()()()()()()()()()()()()()()()()()
var e1 = n.nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().
    nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().
    nx().nx().nx().nx().nx().nx().nx().at(true).nx().nx().nx().nx().nx().nx().nx().nx().
    nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().nx().at(1).at(1).at(1).at(1).at(1).
    at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).
    at(1)
var e2 = n.at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(nope_m).at(2).
    at(2).at(2).at(2).at(2).at(2).at(2).at(2)
var e3 = n.f(n).f(n).f(n).f(n).f(n).f(n).f(nope_f).f(n).f(n).f(n).f(n).f(n)
var e4 = n.f(n).f(n).f(n).f(n).f(n).g(n).f(n).f(n).f(n).f(n).f(n).f(n)
var m1 = n.next.kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).next.kids[0].nx().
    at(2).f(n).next.kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).next.kids[0].
    nx().at(2).f(n).next.kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).next.
    kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).
    next.kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).
    next.kids[0].nx().at(2).f(n).v[0 until 1].next.next.next.next.next.next.next.next.next.
    next
var m2 = (n.next.kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).next.kids[0].nx().
    at(2).f(n).next.kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).next.kids[0].
    nx().at(2).f(n).next.kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).next.
    kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).
    next.kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).next.kids[0].nx().at(2).f(n).
    next.kids[0].nx().at(2).f(n) as *Node).v as i64 + 1 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 +
    2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 +
    2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + nope_mix
--- stderr
22:11: type error: struct 'Node' has no field or method 'nope'
    22 | var a1 = n.nope.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
       |           ^
30:89: type error: struct 'Node' has no field or method 'nope'
    30 |     next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.
       |                                                                                         ^
39:79: type error: struct 'Node' has no field or method 'nope'
    39 |     next.next.next.next.next.next.next.next.next.next.next.next.next.next.next.nope
       |                                                                               ^
43:56: type error: 'i32' is not a struct type
    43 |     next.next.next.next.next.next.next.next.next.next.v.next.next.next.next.next.next.next.
       |                                                        ^
46:17: type error: array index must be an integer type
    46 | var b1 = n.kids[true].kids[1].kids[2].kids[3].kids[4].kids[5].kids[6].kids[7].kids[8].
       |                 ^~~~
50:46: type error: array index must be an integer type
    50 |     kids[36].kids[37].kids[38].kids[39].kids[true].kids[41].kids[42].kids[43].kids[44].
       |                                              ^~~~
54:73: type error: array index must be an integer type
    54 |     kids[72].kids[73].kids[74].kids[75].kids[76].kids[77].kids[78].kids[true]
       |                                                                         ^~~~
59:86: type error: indexing requires an array, slice, pointer, or str
    59 |     kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0].v[0][
       |                                                                                      ^
62:15: type error: where a piece starts must be an integer
    62 | var p1 = text[true until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until
       |               ^~~~
65:85: type error: where a piece starts must be an integer
    65 |     2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][0 until 2][true until
       |                                                                                     ^~~~
69:52: type error: where a piece starts must be an integer
    69 |     2][0 until 2][0 until 2][0 until 2][0 until 2][true until 2]
       |                                                    ^~~~
75:13: type error: where a piece ends must be an integer
    75 |     3][u to 1.5][0 until 1][0 until 1][0 until 1][0 until 1][0 until 1][0 until 1][0 until
       |             ^~~
92:17: type error: cannot cast bool to f64
    92 |     i32 as bool as f64 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as i32 as
       |                 ^~
103:30: type error: cannot cast i16 to str
   103 |     i16 as i16 as i16 as i16 as str
       |                              ^~
104:16: type error: undeclared variable 'nope_arg0'
   104 | var d1 = two()(nope_arg0)(nope_arg1)(nope_arg2)(nope_arg3)(nope_arg4)(nope_arg5)(
       |                ^~~~~~~~~
104:15: type error: this function takes 0 arguments, but 1 was given
   104 | var d1 = two()(nope_arg0)(nope_arg1)(nope_arg2)(nope_arg3)(nope_arg4)(nope_arg5)(
       |               ^
104:27: type error: undeclared variable 'nope_arg1'
   104 | var d1 = two()(nope_arg0)(nope_arg1)(nope_arg2)(nope_arg3)(nope_arg4)(nope_arg5)(
       |                           ^~~~~~~~~
104:38: type error: undeclared variable 'nope_arg2'
   104 | var d1 = two()(nope_arg0)(nope_arg1)(nope_arg2)(nope_arg3)(nope_arg4)(nope_arg5)(
       |                                      ^~~~~~~~~
104:49: type error: undeclared variable 'nope_arg3'
   104 | var d1 = two()(nope_arg0)(nope_arg1)(nope_arg2)(nope_arg3)(nope_arg4)(nope_arg5)(
       |                                                 ^~~~~~~~~
104:60: type error: undeclared variable 'nope_arg4'
   104 | var d1 = two()(nope_arg0)(nope_arg1)(nope_arg2)(nope_arg3)(nope_arg4)(nope_arg5)(
       |                                                            ^~~~~~~~~
104:71: type error: undeclared variable 'nope_arg5'
   104 | var d1 = two()(nope_arg0)(nope_arg1)(nope_arg2)(nope_arg3)(nope_arg4)(nope_arg5)(
       |                                                                       ^~~~~~~~~
105:5: type error: undeclared variable 'nope_arg6'
   105 |     nope_arg6)(nope_arg7)(nope_arg8)(nope_arg9)(nope_arg10)(nope_arg11)(nope_arg12)(
       |     ^~~~~~~~~
105:16: type error: undeclared variable 'nope_arg7'
   105 |     nope_arg6)(nope_arg7)(nope_arg8)(nope_arg9)(nope_arg10)(nope_arg11)(nope_arg12)(
       |                ^~~~~~~~~
105:27: type error: undeclared variable 'nope_arg8'
   105 |     nope_arg6)(nope_arg7)(nope_arg8)(nope_arg9)(nope_arg10)(nope_arg11)(nope_arg12)(
       |                           ^~~~~~~~~
105:38: type error: undeclared variable 'nope_arg9'
   105 |     nope_arg6)(nope_arg7)(nope_arg8)(nope_arg9)(nope_arg10)(nope_arg11)(nope_arg12)(
       |                                      ^~~~~~~~~
105:49: type error: undeclared variable 'nope_arg10'
   105 |     nope_arg6)(nope_arg7)(nope_arg8)(nope_arg9)(nope_arg10)(nope_arg11)(nope_arg12)(
       |                                                 ^~~~~~~~~~
105:61: type error: undeclared variable 'nope_arg11'
   105 |     nope_arg6)(nope_arg7)(nope_arg8)(nope_arg9)(nope_arg10)(nope_arg11)(nope_arg12)(
       |                                                             ^~~~~~~~~~
105:73: type error: undeclared variable 'nope_arg12'
   105 |     nope_arg6)(nope_arg7)(nope_arg8)(nope_arg9)(nope_arg10)(nope_arg11)(nope_arg12)(
       |                                                                         ^~~~~~~~~~
106:5: type error: undeclared variable 'nope_arg13'
   106 |     nope_arg13)(nope_arg14)(nope_arg15)(nope_arg16)(nope_arg17)(nope_arg18)(nope_arg19)()(
       |     ^~~~~~~~~~
106:17: type error: undeclared variable 'nope_arg14'
   106 |     nope_arg13)(nope_arg14)(nope_arg15)(nope_arg16)(nope_arg17)(nope_arg18)(nope_arg19)()(
       |                 ^~~~~~~~~~
106:29: type error: undeclared variable 'nope_arg15'
   106 |     nope_arg13)(nope_arg14)(nope_arg15)(nope_arg16)(nope_arg17)(nope_arg18)(nope_arg19)()(
       |                             ^~~~~~~~~~
106:41: type error: undeclared variable 'nope_arg16'
   106 |     nope_arg13)(nope_arg14)(nope_arg15)(nope_arg16)(nope_arg17)(nope_arg18)(nope_arg19)()(
       |                                         ^~~~~~~~~~
106:53: type error: undeclared variable 'nope_arg17'
   106 |     nope_arg13)(nope_arg14)(nope_arg15)(nope_arg16)(nope_arg17)(nope_arg18)(nope_arg19)()(
       |                                                     ^~~~~~~~~~
106:65: type error: undeclared variable 'nope_arg18'
   106 |     nope_arg13)(nope_arg14)(nope_arg15)(nope_arg16)(nope_arg17)(nope_arg18)(nope_arg19)()(
       |                                                                 ^~~~~~~~~~
106:77: type error: undeclared variable 'nope_arg19'
   106 |     nope_arg13)(nope_arg14)(nope_arg15)(nope_arg16)(nope_arg17)(nope_arg18)(nope_arg19)()(
       |                                                                             ^~~~~~~~~~
108:17: type error: this can't be called: it's i32, not a function
   108 | var d2 = two()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()(
       |                 ^
112:43: type error: argument 2 to 'Node.at' should be i32, but it's bool
   112 |     nx().nx().nx().nx().nx().nx().nx().at(true).nx().nx().nx().nx().nx().nx().nx().nx().
       |                                           ^~~~
116:75: type error: undeclared variable 'nope_m'
   116 | var e2 = n.at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(1).at(nope_m).at(2).
       |                                                                           ^~~~~~
118:44: type error: undeclared variable 'nope_f'
   118 | var e3 = n.f(n).f(n).f(n).f(n).f(n).f(n).f(nope_f).f(n).f(n).f(n).f(n).f(n)
       |                                            ^~~~~~
119:36: type error: struct 'Node' has no field or method 'g'
   119 | var e4 = n.f(n).f(n).f(n).f(n).f(n).g(n).f(n).f(n).f(n).f(n).f(n).f(n)
       |                                    ^
125:35: type error: a piece [a until b] can be taken of a str, an array, a slice or a pointer -- not i32
   125 |     next.kids[0].nx().at(2).f(n).v[0 until 1].next.next.next.next.next.next.next.next.next.
       |                                   ^
134:45: type error: undeclared variable 'nope_mix'
   134 |     2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + 2 + nope_mix
       |                                             ^~~~~~~~
corvc: 42 type error(s), stopping

=== literals before chains in brackets, folding that stops where a value no longer fits, literals first in comparisons and shifts
$ corvc --check order.cv
? 1
--- file order.cv
var u: u8 = 1
var w: i64 = 2
var e1 = 300 + (u +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1)
var e2 = 1 + (u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +
    u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u +u)
var e3 = 2 * (w -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -
    1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1) + 1.5
var e4: u8 = 1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
    1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1
var e5: i8 = -100 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -
    20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -
    20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20
var e6: i8 = -100 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -
    20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -
    20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -w
var e7 = 1 < u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&
    2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&
    2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&2 > u &&3 == w &&
    4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&
    4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&
    4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&4 != u &&
    4 != u &&4 != u &&4 != u
var e8 = 1 <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<
    u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<1.5
var e9 = u <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<
    1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<1 <<w
print_i32(e4 as i32 + e5 as i32 + e6 as i32)
--- stderr
3:10: type error: value 300 doesn't fit in u8 (range 0 to 255)
     3 | var e1 = 300 + (u +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +1 +
       |          ^~~
8:77: type error: operator '+' requires both operands to have the same type (got i64 and f64)
     8 |     1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1) + 1.5
       |                                                                             ^
25:84: type error: operator '-' requires both operands to have the same type (got i8 and i64)
    25 |     20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -20 -w
       |                                                                                    ^
34:83: type error: '<<' works on integers only
    34 |     u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<u <<1.5
       |                                                                                   ^
corvc: 4 type error(s), stopping

=== method chains whose arguments are converted (an array passed as a slice): the chain keeps its type, so a wrong use of its result is reported at every length
$ corvc --check methods.cv
? 1
--- file methods.cv
struct N
  v: i32
endstruct
fn N.on(self, s: []i32): *N
  return self
endfn
fn N.copy(self, s: []i32): N
  return N(v: s[0])
endfn
fn main_()
  var a: [3]i32 = [1, 2, 3]
  var n = N(v: 1)
  var k1: i32 = n.on(a)
  var k2: i32 = n.on(a).on(a)
  var k3: i32 = n.on(a).on(a).on(a).on(a)
  var k4: i32 = n.on(a).on(a).copy(a)
  var k5: bool = n.on(a).on(a).copy(a).v
  print_i32(k1 + k2 + k3 + k4)
  print_bool(k5)
endfn
main_()
--- stderr
13:21: type error: the value for 'k1' should be i32, but it's *N
    13 |   var k1: i32 = n.on(a)
       |                     ^
14:27: type error: the value for 'k2' should be i32, but it's *N
    14 |   var k2: i32 = n.on(a).on(a)
       |                           ^
15:39: type error: the value for 'k3' should be i32, but it's *N
    15 |   var k3: i32 = n.on(a).on(a).on(a).on(a)
       |                                       ^
16:35: type error: the value for 'k4' should be i32, but it's N
    16 |   var k4: i32 = n.on(a).on(a).copy(a)
       |                                   ^
17:39: type error: the value for 'k5' should be bool, but it's i32 -- compare it to get a bool, like `x != 0`
    17 |   var k5: bool = n.on(a).on(a).copy(a).v
       |                                       ^
corvc: 5 type error(s), stopping
