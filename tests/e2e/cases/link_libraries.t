# Static libraries that cannot be linked, found before any C code is needed:
# unreadable and foreign files, damaged archives, the Windows target, and
# externs that are never used. Libraries of real C code are the business of
# tests/e2e/static_libs.py, which compiles them with gcc.

=== a library that cannot be read is reported at the extern that names it, resolved beside its source file
$ corvc src/main.cv --target=linux64
? 1
--- file src/main.cv
extern "lib/libnone.a" fn f(): i64
print_i64(f())
--- stderr
1:24: error: can't read the library 'src/lib/libnone.a'
     1 | extern "lib/libnone.a" fn f(): i64
       |                        ^~
--- absent src/main

=== a file that is neither an archive nor an object
$ corvc main.cv --target=linux64
? 1
--- file main.cv
extern "notes.a" fn f(): i64
print_i64(f())
--- file notes.a
just some notes
--- stderr
1:18: error: 'notes.a' isn't a static library (an ar archive, .a) or object file (.o)
     1 | extern "notes.a" fn f(): i64
       |                  ^~

=== an object made for another machine
$ corvc main.cv --target=linux64
? 1
--- file main.cv
extern "i386.o" fn f(): i64
print_i64(f())
--- bytes i386.o
(b'\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00'
 b'\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
 b'\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00')
--- stderr
1:17: error: 'i386.o' isn't 64-bit x86-64 object code (an ELF .o made for this kind of machine)
     1 | extern "i386.o" fn f(): i64
       |                 ^~

=== an archive member that runs past the end of the file
$ corvc main.cv --target=linux64
? 1
--- file main.cv
extern "libcut.a" fn f(): i64
print_i64(f())
--- bytes libcut.a
b'!<arch>\nshort.o/        0           0     0     644     100       `\n\x7fELF'
--- stderr
1:19: error: 'libcut.a' is damaged -- its member 'short.o' at byte 8 runs past the end of the file
     1 | extern "libcut.a" fn f(): i64
       |                   ^~

=== an archive member whose long name lies past the long-name table
$ corvc main.cv --target=linux64
? 1
--- file main.cv
extern "libnames.a" fn f(): i64
print_i64(f())
--- bytes libnames.a
(b'!<arch>\n//              0           0     0     644     16        `\na_long_name.o/\n\n'
 b'/40             0           0     0     644     4         `\n\x7fELF')
--- stderr
1:21: error: 'libnames.a' is damaged -- the long name of its member at byte 84 isn't in its long-name table
     1 | extern "libnames.a" fn f(): i64
       |                     ^~

=== a static library in a Windows program is refused where it is first used
$ corvc main.cv --target=windows64
? 1
--- file main.cv
extern "libnone.a" fn f(): i64
print_i64(1)
print_i64(f())
--- stderr
3:12: error: linking a static library (libnone.a) into a Windows program comes next -- for now, static libraries link into Linux programs
     3 | print_i64(f())
       |            ^

=== an extern that nothing uses is never looked for, and the program exits through exit_group
$ corvc main.cv --target=linux64
--- file main.cv
extern "libnone.a" fn f(): i64
extern "libnone.a" fn g(): i64

fn never_called(): i64
  return f()
endfn

print_i64(5)
--- stderr
corvc: wrote main
$ sh -c "./main; echo status $?; readelf -lW main | grep -c INTERP; true"
--- stdout
5
status 0
0
