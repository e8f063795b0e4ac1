# corvc new: the project folder it makes, byte for byte, and what it refuses.

=== a new project: its folders, its five files and the hint
$ corvc new demo
--- stderr
corvc new: made demo/
  demo/project.corv
  demo/src/app.cvh
  demo/src/main.cv
  demo/tests/app_test.cv
  demo/.gitignore

next:  cd demo  then  corvc build  (the program goes in build/)  and  corvc test
--- written demo/project.corv
// project.corv -- what `corvc build` builds (run it in this folder)
name = demo
main = src/main.cv
// any of: linux64 windows64 linux32 windows32 linux-arm64 android (native: this machine)
targets = native
// where the programs go
output = build
// more folders `include` looks in (space-separated)
lib =
release = no
--- written demo/src/app.cvh
// app.cvh -- the program's own code: main.cv runs it, the tests check it
include "text.cvh"

// the greeting for `who` (a new str: str_free it)
fn greeting(who: str): str
  return fill("Hello, @!", [who])
endfn
--- written demo/src/main.cv
include "app.cvh"

var who = "world"
if arg_count() > 1 then
  who = arg_at(1)
end
print_str(greeting(who))
--- written demo/tests/app_test.cv
// corvc test runs every fn test_...() here, each on its own
include "../src/app.cvh"
include "testing.cvh"

fn test_greeting()
  expect_str(greeting("qen"), "Hello, qen!", "the greeting")
endfn
--- written demo/.gitignore
build/
*.corvc-test

=== names of letters, digits, - and _ are taken as they are
$ corvc new My-app_2
--- stderr
corvc new: made My-app_2/
  My-app_2/project.corv
  My-app_2/src/app.cvh
  My-app_2/src/main.cv
  My-app_2/tests/app_test.cv
  My-app_2/.gitignore

next:  cd My-app_2  then  corvc build  (the program goes in build/)  and  corvc test
--- exists My-app_2/tests/app_test.cv

=== an existing folder is refused and left alone
$ corvc new demo
? 1
--- file demo/keep.txt
mine
--- stderr
corvc new: 'demo' already exists
--- same demo/keep.txt
--- absent demo/project.corv

=== an existing file is refused too
$ corvc new demo
? 1
--- file demo
mine
--- stderr
corvc new: 'demo' already exists
--- same demo

=== no name prints the usage
$ corvc new
? 1
--- stderr
Usage: corvc new NAME
  makes a new project in the folder NAME (corvc build and corvc test work in it)

=== a name that looks like an option prints the usage
$ corvc new -x
? 1
--- stderr
Usage: corvc new NAME
  makes a new project in the folder NAME (corvc build and corvc test work in it)
--- absent -x

=== a name with a blank is refused
$ corvc new "my app"
? 1
--- stderr
corvc new: a project's name is letters, digits, - and _ (it names the program too)
--- absent my app

=== a name with a dot is refused
$ corvc new demo.v2
? 1
--- stderr
corvc new: a project's name is letters, digits, - and _ (it names the program too)
--- absent demo.v2

=== a name with a slash is refused
$ corvc new a/b
? 1
--- stderr
corvc new: a project's name is letters, digits, - and _ (it names the program too)
--- absent a
