# corvc fmt: its messages, what it writes back, and what it never touches.

=== no file prints the usage
$ corvc fmt
? 1
--- stderr
Usage: corvc fmt FILE.cv... [--check]
  lays each file out the standard way (indentation from its blocks, two
  spaces a level); --check only says which files aren't, and fails if any

=== options alone are no files
$ corvc fmt --check -x
? 1
--- stderr
Usage: corvc fmt FILE.cv... [--check]
  lays each file out the standard way (indentation from its blocks, two
  spaces a level); --check only says which files aren't, and fails if any

=== a file in the standard layout is left alone
$ corvc fmt ok.cv
--- file ok.cv
fn f(x: i32): i32
  if x > 0 then
    return x
  end
  return 0
endfn
--- stderr
corvc fmt: already formatted
--- same ok.cv

=== tabs, carriage returns, trailing blanks and blank-line runs are laid out
$ corvc fmt messy.cv
--- bytes messy.cv
b"\n\nx = 1\r\n\tif y then\r\n\t\tz()\t \r\n\tend\n\n\n\nw()"
--- stderr
corvc fmt: formatted messy.cv
--- written messy.cv
x = 1
if y then
  z()
end


w()

=== each file is reported; an unreadable one stops the rest at once
$ corvc fmt a.cv missing.cv b.cv
? 1
--- file a.cv
if x then
y()
end
--- file b.cv
if x then
y()
end
--- stderr
corvc fmt: formatted a.cv
corvc fmt: cannot open 'missing.cv'
--- written a.cv
if x then
  y()
end
--- same b.cv

=== --check names the files that differ and writes nothing
$ corvc fmt good.cv --check bad.cv
? 1
--- file good.cv
while x do
  x = x - 1
end
--- file bad.cv
while x do
x = x - 1
end
--- stderr
corvc fmt: bad.cv isn't formatted
--- same good.cv
--- same bad.cv

=== --check passes quietly when every file is formatted
$ corvc fmt --check good.cv
--- file good.cv
repeat
  x = x + 1
until x > 3

=== a file holding a NUL byte is refused, never written back cut short
$ corvc fmt nul.cv
? 1
--- bytes nul.cv
b"if x then\n  y(\"a\x00b\")\n    end\n"
--- stderr
corvc fmt: 'nul.cv' holds a NUL byte at line 2, column 7 -- a source file must be text
--- same nul.cv
