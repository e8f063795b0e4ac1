# The compile pipeline: reading the source, output names, --check, and what a
# build does with the stages this corvc has.

=== a missing source cannot be opened
$ corvc missing.cv
? 1
--- stderr
corvc: cannot open 'missing.cv'

=== a folder is not a source
$ corvc --check src
? 1
--- file src/x.cv
--- stderr
corvc: cannot open 'src'

=== a NUL byte in a source is refused with its place, not cut off
$ corvc --check nul.cv
? 1
--- bytes nul.cv
b"var a = 1\nvar b\x00 = 2\n"
--- stderr
corvc: 'nul.cv' holds a NUL byte at line 2, column 6 -- a source file must be text

=== an empty source checks
$ corvc --check empty.cv
--- file empty.cv
--- stderr
corvc: empty.cv is correct -- no errors

=== a build whose output would be its own source is refused before anything is written
$ corvc prog --target=linux64
? 1
--- file prog
var x = 1
--- stderr
corvc: the program would be written over its own source 'prog' -- name the output with -o
--- same prog

=== -o naming the source is refused as well
$ corvc src/game.cv -o src/game.cv --target=linux64
? 1
--- file src/game.cv
var x = 1
--- stderr
corvc: the program would be written over its own source 'src/game.cv' -- name the output with -o
--- same src/game.cv

=== --check never writes, so an extensionless source may be checked
$ corvc --check prog
--- file prog
var x = 1
--- stderr
corvc: prog is correct -- no errors
--- same prog

=== a 32-bit Windows build writes its .exe
$ corvc hello.cv --target=windows32
--- file hello.cv
print_str("hi")
--- stderr
corvc: wrote hello.exe
--- exists hello.exe

=== a refused android package leaves neither the package nor the library behind
$ corvc app.cv --target=android --package=game
? 1
--- file app.cv
print_str("hi")
--- stderr
corvc: 'game' is not a package name: two or more parts, like com.example.game (letters, digits, _)
--- absent app.apk
--- absent app.apk.libmain.so

=== --dbg logs each step of a check
$ corvc --check --dbg src/ok.cv --target=linux64
--- file src/ok.cv
fn main(): i32
  return 0
endfn
--- stderr
[info {MS} ms] corvc: compiling 'src/ok.cv' for 64-bit Linux (--check: nothing will be built)
[info {MS} ms] read src/ok.cv: 32 bytes, 4 lines
[info {MS} ms] lexing: 10 tokens, 0 error(s)
[info {MS} ms] parsing: 1 top-level declarations, 0 error(s)
[info {MS} ms] includes: 1 file(s) in all, 1 declarations
[info {MS} ms] corvc's own code: MathLib (212 declarations) and the runtime (165)
[info {MS} ms] checking: 0 error(s), 0 warning(s)
corvc: src/ok.cv is correct -- no errors
