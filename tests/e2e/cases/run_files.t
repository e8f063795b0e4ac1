# Files, the standard streams and the program's arguments in programs built
# for 64-bit Linux: every open mode and its refusals, buffered reads past the
# buffer and past the end, standard input, handles of standard output and
# errors, arguments from the initial stack and Windows command-line splitting.
# run.py --windows runs the same cases as Windows programs under wine, where
# the arguments go through wine's command line and the program's splitting.

=== each open mode: w creates and truncates, a appends, r reads, r+ writes over the start, a+ reads from the start
$ corvc modes.cv --target=linux64
--- file modes.cv
fn show(path: str)
  var h = file_open(path, "rb")
  var b = file_read_byte(h)
  var n = 0
  while b >= 0 do
    n = n + 1
    b = file_read_byte(h)
  end
  file_close(h)
  print_i32(n)
endfn
fn echo(h: *u8)
  var b = file_read_byte(h)
  while b >= 0 do
    file_write_byte(stdout_handle(), b as u8)
    b = file_read_byte(h)
  end
  print_str("|")
endfn
var w = file_open("out.txt", "w")
file_write_str(w, "hello ")
file_write_byte(w, 'x')
file_write_byte(w, '\n')
file_close(w)
var a = file_open("out.txt", "a")
file_write_str(a, "more\n")
file_close(a)
var r = file_open("out.txt", "r")
echo(r)
file_close(r)
var rp = file_open("out.txt", "r+")
file_write_str(rp, "J")
file_close(rp)
var ap = file_open("out.txt", "a+")
echo(ap)
file_write_str(ap, "end\n")
file_close(ap)
var again = file_open("trunc.txt", "wb")
file_write_str(again, "long text that goes away\n")
file_close(again)
again = file_open("trunc.txt", "w+")
file_write_str(again, "short\n")
file_close(again)
show("out.txt")
--- file trunc.txt
old
--- stderr
corvc: wrote modes
$ ./modes
--- stdout
hello x
more
|
Jello x
more
|
17
--- written out.txt
Jello x
more
end
--- written trunc.txt
short

=== modes with one '+' and any 'b' and 't' open; rw, x, r++, an empty mode and a missing file give 0
$ corvc bad.cv --target=linux64
--- file bad.cv
fn try(path: str, mode: str)
  var h = file_open(path, mode)
  print_bool(h as u64 != 0)
  file_close(h)
endfn
try("data.txt", "rb+")
try("data.txt", "r+b")
try("data.txt", "rt")
try("data.txt", "abtb+")
try("data.txt", "rw")
try("data.txt", "x")
try("data.txt", "")
try("data.txt", "r++")
try("data.txt", "b")
try("missing.txt", "r")
try("missing.txt", "r+")
try("no/such/folder/f.txt", "w")
try(".", "w")
try("data.txt", "R")
--- file data.txt
data
--- stderr
corvc: wrote bad
$ ./bad
--- stdout
true
true
true
true
false
false
false
false
false
false
false
false
false
false
--- same data.txt
--- absent missing.txt

=== reads cross the 4096-byte buffer, give -1 after the end and keep giving it, even when the file grows; a 0 handle reads -1 and ignores writes and close
$ corvc big.cv --target=linux64
--- file big.cv
var w = file_open("big.bin", "w")
var i = 0
while i < 10000 do
  file_write_byte(w, (i % 251) as u8)
  i = i + 1
end
file_close(w)
var r = file_open("big.bin", "r")
var n = 0
var wrong = 0
var b = file_read_byte(r)
while b >= 0 do
  if b != n % 251 then
    wrong = wrong + 1
  end
  n = n + 1
  b = file_read_byte(r)
end
print_i32(n)
print_i32(wrong)
print_i32(file_read_byte(r))
var grow = file_open("big.bin", "a")
file_write_str(grow, "more")
file_close(grow)
print_i32(file_read_byte(r))
file_close(r)
var e = file_open("empty.txt", "r")
print_i32(file_read_byte(e))
print_i32(file_read_byte(e))
file_close(e)
var none = 0 as *u8
print_i32(file_read_byte(none))
file_write_byte(none, 'x')
file_write_str(none, "text")
file_close(none)
print_str("done")
--- file empty.txt
--- stderr
corvc: wrote big
$ ./big
--- stdout
10000
0
-1
-1
-1
-1
-1
done

=== standard input is read byte by byte; stdin_eof turns true once a read hits the end
$ corvc cat.cv --target=linux64
--- file cat.cv
print_bool(stdin_eof())
var n = 0
var b = stdin_read_byte()
while b >= 0 do
  if b == '\n' then
    print_str("<newline>")
  else
    file_write_byte(stdout_handle(), b as u8)
    print_str("")
  end
  n = n + 1
  b = stdin_read_byte()
end
print_i32(n)
print_bool(stdin_eof())
print_i32(stdin_read_byte())
--- stderr
corvc: wrote cat
$ ./cat
--- stdin-bytes
b"ab\nc"
--- stdout
false
a
b
<newline>
c
4
true
-1
$ ./cat
--- stdout
false
0
true
-1

=== standard input longer than the read buffer arrives whole and in order
$ corvc count.cv --target=linux64
--- file count.cv
var lines = 0
var sum = 0
var b = stdin_read_byte()
while b >= 0 do
  if b == '\n' then
    lines = lines + 1
  else
    sum = sum + (b - '0')
  end
  b = stdin_read_byte()
end
print_i32(lines)
print_i32(sum)
--- stderr
corvc: wrote count
$ sh -c "yes 123456789 | head -n 1000 | ./count"
--- stdout
1000
45000

=== writes through the standard handles come out in program order with print_*; a closed standard output takes no more output
$ corvc std.cv --target=linux64
--- file std.cv
print_str("one")
file_write_str(stdout_handle(), "two\n")
print_i32(3)
file_write_str(stderr_handle(), "to errors\n")
file_write_byte(stdout_handle(), '4')
file_write_byte(stdout_handle(), '\n')
print_bool(stdout_handle() == stdout_handle())
file_close(stdout_handle())
print_str("gone")
file_write_str(stdout_handle(), "gone too\n")
file_write_str(stderr_handle(), "still here\n")
--- stderr
corvc: wrote std
$ ./std
--- stdout
one
two
3
4
true
--- stderr
to errors
still here

=== the arguments: the program's name first, texts as given, "" out of range
$ corvc args.cv --target=linux64
--- file args.cv
print_i32(arg_count())
var i = 0
while i < arg_count() do
  print_str(str_concat(str_concat("[", arg_at(i)), "]"))
  i = i + 1
end
print_i32(str_len(arg_at(-1)) as i32)
print_i32(str_len(arg_at(arg_count())) as i32)
--- stderr
corvc: wrote args
$ ./args one "two  three" "" 'q"uote' -x 'back\slash' 'end\' 'a\"b' '\\"' '"' "tab	in"
--- stdout
12
[./args]
[one]
[two  three]
[]
[q"uote]
[-x]
[back\slash]
[end\]
[a\"b]
[\\"]
["]
[tab	in]
0
0
$ ./args
--- stdout
1
[./args]
0
0

=== Windows command lines split as Microsoft's C runtime splits them
$ corvc split.cv --target=linux64
--- file split.cv
fn split(line: str)
  var p = alloc(str_len(line) + 1)
  var i: u64 = 0
  while i < str_len(line) do
    poke8(p as u64 + i, line[i])
    i = i + 1
  end
  __rt.args_split(p as u64)
  var text = ""
  var k = 0
  while k < arg_count() do
    text = str_concat(str_concat(str_concat(text, "["), arg_at(k)), "]")
    k = k + 1
  end
  print_str(text)
endfn
split("\"C:\\My Prog\\a.exe\" one \"two three\"")
split("a.exe a\\\\\"b c\" d")
split("a.exe a\\\"b")
split("a.exe \"a\"\"b\"")
split("a.exe x\\\\y")
split("a.exe \"\"")
split("a.exe a\\\\\\\"b \\\\\\\\\"c d\"")
split("\"pro g\"x y\t\tz  ")
split("prog")
split("")
split("a.exe \"open ended \\")
--- stderr
corvc: wrote split
$ ./split
--- stdout
[C:\My Prog\a.exe][one][two three]
[a.exe][a\b c][d]
[a.exe][a"b]
[a.exe][a"b]
[a.exe][x\\y]
[a.exe][]
[a.exe][a\"b][\\c d]
[pro g][x][y][z]
[prog]
[]
[a.exe][open ended \]
