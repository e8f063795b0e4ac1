# corvc build: the project file, one compile per target, the output names and
# folder, the project's library folders, release, and what a bad project file
# or target name does. (A project for the host's own target, and Windows
# targets: tests/e2e/projects.py.)

=== no project file in the current folder
$ corvc build
? 1
--- stderr
corvc build: no project.corv in . -- `corvc new NAME` makes a project, or build one file with `corvc FILE.cv`

=== no project file in the folder given (options before it are skipped)
$ corvc build --release nowhere
? 1
--- stderr
corvc build: no project.corv in nowhere -- `corvc new NAME` makes a project, or build one file with `corvc FILE.cv`

=== one target: the program is named after the project, in the build folder it makes
$ corvc build game
--- file game/project.corv
name = game
main = src/main.cv
targets = linux64
--- file game/src/main.cv
include "words.cvh"
print_str(greeting())
--- file game/src/words.cvh
fn greeting(): str
  return "hello from game"
endfn
--- stderr
corvc build: game for linux64
corvc: wrote game/build/game
$ ./game/build/game
--- stdout
hello from game

=== several targets: each program gets the target's name; comments, blanks, tabs and CRLF are read
$ corvc build
--- bytes project.corv
b"// two at once\r\n\r\n  name\t=  game \r\nmain=main.cv\r\n\ttargets =  linux64\t linux \r\n"
--- file main.cv
print_str("two")
--- stderr
corvc build: game for linux64
corvc: wrote ./build/game-linux64
corvc build: game for linux
corvc: wrote ./build/game-linux
$ ./build/game-linux64
--- stdout
two
$ ./build/game-linux
--- stdout
two

=== output and lib: the programs go to the output folder, includes are found in the lib folders
$ corvc build proj
--- file proj/project.corv
name = tool
main = tool.cv
targets = linux64
output = dist
lib = vendor  more
--- file proj/tool.cv
include "one.cvh"
include "two.cvh"
print_i32(one() + two())
--- file proj/vendor/one.cvh
fn one(): i32
  return 1
endfn
--- file proj/more/two.cvh
fn two(): i32
  return 2
endfn
--- stderr
corvc build: tool for linux64
corvc: wrote proj/dist/tool
$ ./proj/dist/tool
--- stdout
3
--- absent proj/build

=== a key given twice keeps its last value
$ corvc build
--- file project.corv
name = first
main = missing.cv
name = second
main = real.cv
targets = windows64
targets = linux64
--- file real.cv
print_str("last wins")
--- stderr
corvc build: second for linux64
corvc: wrote ./build/second
$ ./build/second
--- stdout
last wins

=== release = yes and release = true build unchecked programs, so integers wrap
$ corvc build yes
--- file yes/project.corv
name = wrap
main = ../wrap.cv
targets = linux64
release = yes
--- file wrap.cv
var x: i32 = 2147483647
x = x + 1
print_i32(x)
--- stderr
corvc build: wrap for linux64
corvc: wrote yes/build/wrap
$ ./yes/build/wrap
--- stdout
-2147483648
$ corvc build true
--- file true/project.corv
name = wrap
main = ../wrap.cv
targets = linux64
release = true
--- stderr
corvc build: wrap for linux64
corvc: wrote true/build/wrap
$ ./true/build/wrap
--- stdout
-2147483648

=== release = on is not release, and --release on the command line has no effect
$ corvc build --release on
--- file on/project.corv
name = wrap
main = ../wrap.cv
targets = linux64
release = on
--- file wrap.cv
var x: i32 = 2147483647
x = x + 1
print_i32(x)
--- stderr
corvc build: wrap for linux64
corvc: wrote on/build/wrap
$ ./on/build/wrap
? 1
--- stderr
runtime error: integer overflow: the result of '+' doesn't fit in i32 (at line 2, column 7)

=== a target that fails does not stop the others, and the status says one failed
$ corvc build
? 1
--- file project.corv
name = app
main = app.cv
targets = freestanding-x64 linux64
--- file app.cv
print_i32(7)
--- stderr
corvc build: app for freestanding-x64
1:10: type error: 'print_i32' needs somewhere to write, and a freestanding program decides that itself: define fn system_write(stream: i32, bytes: *u8, count: usize) (stream 1 is output, 2 is errors)
     1 | print_i32(7)
       |          ^
corvc: 1 type error(s), stopping
corvc build: app for linux64
corvc: wrote ./build/app-linux64
$ ./build/app-linux64
--- stdout
7
--- absent build/app-freestanding-x64

=== a freestanding target is built as a freestanding image at the default base, like the command line's
$ corvc build
--- file project.corv
name = kernel
main = kernel.cv
targets = freestanding-x64
--- file kernel.cv
fn system_write(stream: i32, bytes: *u8, count: usize)
  var services = boot_info() as *u64
  var write = services[0] as fn(i32, *u8, usize)
  write(stream, bytes, count)
endfn

fn system_exit(code: i32)
  var services = boot_info() as *u64
  var leave = services[1] as fn(i32)
  leave(code)
endfn

print_str("hello from the project's image")
stop 7
--- stderr
corvc build: kernel for freestanding-x64
corvc: wrote ./build/kernel
$ sh -c "readelf -lW build/kernel | grep -E -c 'LOAD +0x000000 0x0000000000100000'"
--- stdout
1
$ freestanding-loader build/kernel
? 7
--- stdout
hello from the project's image

=== a refused target name ends the build at once, after the targets before it
$ corvc build
? 1
--- file project.corv
name = app
main = app.cv
targets = linux64 nosuch linux
--- file app.cv
print_i32(7)
--- stderr
corvc build: app for linux64
corvc: wrote ./build/app-linux64
corvc: unknown target 'nosuch' (supported: native, linux64, windows64, linux32, windows32, linux-arm64, android, freestanding-x64, freestanding-32 -- also linux, windows)
--- exists build/app-linux64
--- absent build/app-linux

=== an empty targets line builds nothing and succeeds
$ corvc build
--- file project.corv
name = app
main = app.cv
targets =
--- stderr
--- exists build

=== a line without '=' names its line, comments and empty lines counted
$ corvc build p
? 1
--- file p/project.corv
// the game

name game
main = main.cv
--- stderr
p/project.corv:3: expected `key = value`

=== an unknown setting is refused with the list of known ones
$ corvc build
? 1
--- file project.corv
name = game
Target = linux64
--- stderr
./project.corv:2: unknown setting 'Target' (name, main, targets, output, lib, release)
--- absent build

=== name and main are both needed
$ corvc build
? 1
--- file project.corv
name = game
main =
targets = linux64
--- stderr
./project.corv: needs at least `name = ...` and `main = ...`
$ corvc build other
? 1
--- file other/project.corv
main = main.cv
--- stderr
other/project.corv: needs at least `name = ...` and `main = ...`

=== a main file that cannot be read fails that target
$ corvc build
? 1
--- file project.corv
name = game
main = src/none.cv
targets = linux64
--- stderr
corvc build: game for linux64
corvc: cannot open './src/none.cv'
--- exists build
