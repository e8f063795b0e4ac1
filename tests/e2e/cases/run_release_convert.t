# Conversions between floats and 64-bit unsigned integers, and divisions by
# constants, in code that the optimising tier emits: values from 2^63 up
# convert as unsigned values, as in the default build.

=== float to u64 from 2^63 up, u64 to float and division by constants in optimised code
env CORVC_OPT_ONLY=conv
env CORVC_OPT_WHY=1
$ corvc conv.cv --target=linux64 --release -o conv
--- file conv.cv
fn conv(x: f64, n: u64, m: i64): u64
  var a = x as u64
  print_i64((a / 1000) as i64)
  print_i64((a % 7) as i64)
  var f = n as f64
  print_i64((f / 1e6) as i64)
  print_i64(m / 10)
  print_i64(m % 8)
  return a
endfn
print_i64((conv(1e19, 18446744073709551615, -1234567) / 10) as i64)
--- stderr
corvc: wrote conv
$ ./conv
--- stdout
10000000000000000
3
18446744073709
-123456
-7
1000000000000000000

=== the smallest i32 divided by -1 wraps in optimised code as in the tree tier, and its remainder is 0
only linux64
env CORVC_OPT_ONLY=quot
env CORVC_OPT_WHY=1
$ corvc quot.cv --target=linux64 --release -o quot
--- file quot.cv
fn quot(a: i32, b: i32): i32
  print_i32(a % b)
  return a / b
endfn
print_i32(quot(-2147483647 - 1, -1))
print_i32(quot(-7, 2))
print_i32(quot(7, -2))
--- stderr
corvc: wrote quot
$ ./quot
--- stdout
0
-2147483648
-1
-3
1
-3
