# The storage-lifetime check of calls runs for every kind of call. Through a
# function value, a closure, a field holding a function or an interface method
# nothing is known of what the callee keeps, so passing a short-lived and a
# longer-lived pointer together is refused at the longer-lived one; arguments
# of one level, or a pointer whose target cannot hold the other, pass.

=== a call through a function value passing a block's local and a longer-lived list together is refused at the list
$ corvc --check value.cv
? 1
--- file value.cv
struct Node
  value: i32
endstruct

struct List
  head: *Node
endstruct

fn fill(put: fn(*Node, *List))
  var outer: List
  if true then
    var inner: Node
    put(&inner, &outer)
  end
endfn
--- stderr
13:17: type error: passing these arguments together could let the function store a reference to shorter-lived storage into this longer-lived one. (This check is deliberately cautious: it doesn't look inside the function to see whether it really does. Declaring both at the same level resolves it either way.)
    13 |     put(&inner, &outer)
       |                 ^
corvc: 1 type error(s), stopping

=== a closure parameter and a lambda in a variable: each call is refused at the longer-lived argument
$ corvc --check closure.cv
? 1
--- file closure.cv
struct Node
  value: i32
endstruct

struct List
  head: *Node
endstruct

fn fill(put: closure(*Node, *List))
  var outer: List
  if true then
    var inner: Node
    put(&inner, &outer)
  end
endfn

fn fill_here()
  var outer: List
  if true then
    var inner: Node
    var put = fn(item: *Node, list: *List)
      list.head = item
    endfn
    put(&inner, &outer)
    free_closure(put)
  end
endfn
--- stderr
13:17: type error: passing these arguments together could let the function store a reference to shorter-lived storage into this longer-lived one. (This check is deliberately cautious: it doesn't look inside the function to see whether it really does. Declaring both at the same level resolves it either way.)
    13 |     put(&inner, &outer)
       |                 ^
24:17: type error: passing these arguments together could let the function store a reference to shorter-lived storage into this longer-lived one. (This check is deliberately cautious: it doesn't look inside the function to see whether it really does. Declaring both at the same level resolves it either way.)
    24 |     put(&inner, &outer)
       |                 ^
corvc: 2 type error(s), stopping

=== a function value held in a struct field
$ corvc --check field.cv
? 1
--- file field.cv
struct Node
  value: i32
endstruct

struct List
  head: *Node
endstruct

struct Filler
  put: fn(*Node, *List)
endstruct

fn fill(f: Filler)
  var outer: List
  if true then
    var inner: Node
    f.put(&inner, &outer)
  end
endfn
--- stderr
17:19: type error: passing these arguments together could let the function store a reference to shorter-lived storage into this longer-lived one. (This check is deliberately cautious: it doesn't look inside the function to see whether it really does. Declaring both at the same level resolves it either way.)
    17 |     f.put(&inner, &outer)
       |                   ^
corvc: 1 type error(s), stopping

=== a method called through an interface value
$ corvc --check iface.cv
? 1
--- file iface.cv
struct Node
  value: i32
endstruct

struct List
  head: *Node
endstruct

interface Keeper
  fn put(self, item: *Node, list: *List)
endinterface

fn fill(k: Keeper)
  var outer: List
  if true then
    var inner: Node
    k.put(&inner, &outer)
  end
endfn
--- stderr
17:19: type error: passing these arguments together could let the function store a reference to shorter-lived storage into this longer-lived one. (This check is deliberately cautious: it doesn't look inside the function to see whether it really does. Declaring both at the same level resolves it either way.)
    17 |     k.put(&inner, &outer)
       |                   ^
corvc: 1 type error(s), stopping

=== a parameter of function type named like a function that keeps nothing: the call goes through the value, so it is refused
$ corvc --check shadow.cv
? 1
--- file shadow.cv
struct Node
  value: i32
endstruct

struct List
  head: *Node
endstruct

fn put(item: *Node, list: *List)
  print_i32(item.value + list.head.value)
endfn

fn fill(put: fn(*Node, *List))
  var outer: List
  if true then
    var inner: Node
    put(&inner, &outer)
  end
endfn
--- stderr
17:17: type error: passing these arguments together could let the function store a reference to shorter-lived storage into this longer-lived one. (This check is deliberately cautious: it doesn't look inside the function to see whether it really does. Declaring both at the same level resolves it either way.)
    17 |     put(&inner, &outer)
       |                 ^
corvc: 1 type error(s), stopping

=== the same call kinds with arguments of one level, and a short-lived integer beside a list that cannot hold it, are accepted
$ corvc --check clean.cv
--- file clean.cv
struct Node
  value: i32
endstruct

struct List
  head: *Node
endstruct

struct Filler
  put: fn(*Node, *List)
endstruct

interface Keeper
  fn put(self, item: *Node, list: *List)
endinterface

fn fill(put: fn(*Node, *List), later: closure(*Node, *List), f: Filler, k: Keeper, tally: fn(*i32, *List))
  var outer: List
  var inner: Node
  put(&inner, &outer)
  later(&inner, &outer)
  f.put(&inner, &outer)
  k.put(&inner, &outer)
  if true then
    var n = 0
    tally(&n, &outer)
  end
endfn
--- stderr
corvc: clean.cv is correct -- no errors
