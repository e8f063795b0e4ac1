# corvc doc: the Markdown it writes from a file's comments and declarations.

=== no file prints the usage
$ corvc doc
? 1
--- stderr
Usage: corvc doc FILE.cvh [-o FILE.md]
  the documentation of FILE in Markdown: the comment at its top, then each
  fn, struct, union, enum and const with the comment written above it

=== a file that cannot be read
$ corvc doc missing.cvh
? 1
--- stderr
corvc doc: cannot open 'missing.cvh'

=== a last -o without a path is taken as the file
$ corvc doc -o
? 1
--- stderr
corvc doc: cannot open '-o'

=== an empty file gives the title alone
$ corvc doc empty.cvh
--- file empty.cvh
--- stdout-bytes
b"# empty.cvh\n\n"

=== top comment, sections and each kind of entry
$ corvc doc lib/geometry.cvh ignored.cvh
--- file lib/geometry.cvh
// geometry.cvh -- points and shapes
//
// ------------------
// for the drawing modules

// a note before any code: dropped

include "mathlib.cvh"

// Points
// where things are
// ==== =====

// a point on the plane
packed struct Point
  x: f64
  endpoint: f64
endstruct

// the distance between two points
fn dist(a: Point, b: Point): f64
  return 0.0
endfn
// hidden things are not documented
hidden fn secret()
endfn
const LIMIT = 10
stdcall cdecl fn callback(x: i32)
enum Colour
  Red
endenum
union Bits
  word: u32
endunion
var not_documented = 1
// a comment left at the end
--- stdout-bytes
(b"# geometry.cvh\n"
 b"\n"
 b"```\n"
 b"geometry.cvh -- points and shapes\n"
 b"\n"
 b"for the drawing modules\n"
 b"```\n"
 b"\n"
 b"## Points\n"
 b"where things are\n"
 b"\n"
 b"### `struct Point`\n"
 b"\n"
 b"```\n"
 b"packed struct Point\n"
 b"  x: f64\n"
 b"  endpoint: f64\n"
 b"endstruct\n"
 b"```\n"
 b"\n"
 b"a point on the plane\n"
 b"\n"
 b"### `fn dist(a: Point, b: Point): f64`\n"
 b"\n"
 b"the distance between two points\n"
 b"\n"
 b"### `const LIMIT = 10`\n"
 b"\n"
 b"### `fn callback(x: i32)`\n"
 b"\n"
 b"### `enum Colour`\n"
 b"\n"
 b"```\n"
 b"enum Colour\n"
 b"  Red\n"
 b"endenum\n"
 b"```\n"
 b"\n"
 b"### `union Bits`\n"
 b"\n"
 b"```\n"
 b"union Bits\n"
 b"  word: u32\n"
 b"endunion\n"
 b"```\n"
 b"\n")

=== a top comment directly above the first declaration stays the top comment
$ corvc doc top.cvh
--- bytes top.cvh
b"// the top\r\nfn first()\r\nendfn\r\n\r\n// the second\r\nfn second()\r\n"
--- stdout-bytes
(b"# top.cvh\n"
 b"\n"
 b"```\n"
 b"the top\n"
 b"```\n"
 b"\n"
 b"### `fn first()`\n"
 b"\n"
 b"### `fn second()`\n"
 b"\n"
 b"the second\n"
 b"\n")

=== -o writes the file and counts the entries
$ corvc doc a.cvh -o a.md
--- file a.cvh
fn one()
endfn
const TWO = 2
--- stderr
corvc doc: wrote a.md (2 entries)
--- exists a.md

=== -o into a folder that does not exist
$ corvc doc a.cvh -o nowhere/a.md
? 1
--- file a.cvh
fn one()
endfn
--- stderr
corvc doc: cannot write 'nowhere/a.md'

=== a file holding a NUL byte is refused
$ corvc doc nul.cvh
? 1
--- bytes nul.cvh
b"// top\n\x00fn f()\n"
--- stderr
corvc doc: 'nul.cvh' holds a NUL byte at line 2, column 1 -- a source file must be text

=== the documentation is never written over its own source
$ corvc doc lib.cvh -o ./lib.cvh
? 1
--- file lib.cvh
// a library
fn f()
endfn
--- stderr
corvc doc: the documentation would be written over its source 'lib.cvh' -- name another file with -o
--- same lib.cvh
