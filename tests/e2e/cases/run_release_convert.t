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

=== unsigned division and remainder by constants agree with the divide instruction, from 0 to 2^64 - 1
# Each constant divisor is checked against the same divisor passed at run
# time (through function values, so that it stays unknown to the compiler).
$ corvc dv.cv --target=linux64 --release
--- file dv.cv
fn divide(n: u64, d: u64): u64
  return n / d
endfn
fn rest(n: u64, d: u64): u64
  return n % d
endfn
var div_at = divide
var rest_at = rest
fn check(n: u64): u64
  var bad: u64 = 0
  if n / 3 != div_at(n, 3) || n % 3 != rest_at(n, 3) then
    bad = bad + 1
  end
  if n / 5 != div_at(n, 5) || n % 5 != rest_at(n, 5) then
    bad = bad + 1
  end
  if n / 6 != div_at(n, 6) || n % 6 != rest_at(n, 6) then
    bad = bad + 1
  end
  if n / 7 != div_at(n, 7) || n % 7 != rest_at(n, 7) then
    bad = bad + 1
  end
  if n / 10 != div_at(n, 10) || n % 10 != rest_at(n, 10) then
    bad = bad + 1
  end
  if n / 11 != div_at(n, 11) || n % 11 != rest_at(n, 11) then
    bad = bad + 1
  end
  if n / 12 != div_at(n, 12) || n % 12 != rest_at(n, 12) then
    bad = bad + 1
  end
  if n / 25 != div_at(n, 25) || n % 25 != rest_at(n, 25) then
    bad = bad + 1
  end
  if n / 100 != div_at(n, 100) || n % 100 != rest_at(n, 100) then
    bad = bad + 1
  end
  if n / 641 != div_at(n, 641) || n % 641 != rest_at(n, 641) then
    bad = bad + 1
  end
  if n / 1000 != div_at(n, 1000) || n % 1000 != rest_at(n, 1000) then
    bad = bad + 1
  end
  if n / 1000000007 != div_at(n, 1000000007) || n % 1000000007 != rest_at(n, 1000000007) then
    bad = bad + 1
  end
  if n / 4294967297 != div_at(n, 4294967297) || n % 4294967297 != rest_at(n, 4294967297) then
    bad = bad + 1
  end
  if n / 6700417 != div_at(n, 6700417) || n % 6700417 != rest_at(n, 6700417) then
    bad = bad + 1
  end
  if n / 12345678901234 != div_at(n, 12345678901234) || n % 12345678901234 != rest_at(n, 12345678901234) then
    bad = bad + 1
  end
  if n / 9223372036854775807 != div_at(n, 9223372036854775807) || n % 9223372036854775807 != rest_at(n, 9223372036854775807) then
    bad = bad + 1
  end
  if n / 9223372036854775809 != div_at(n, 9223372036854775809) || n % 9223372036854775809 != rest_at(n, 9223372036854775809) then
    bad = bad + 1
  end
  if n / 18446744073709551615 != div_at(n, 18446744073709551615) || n % 18446744073709551615 != rest_at(n, 18446744073709551615) then
    bad = bad + 1
  end
  return bad
endfn
var edges: [10]u64 = [0, 1, 2, 4294967295, 4294967296, 9223372036854775807, 9223372036854775808, 18446744073709551614, 18446744073709551615, 12297829382473034410]
var bad: u64 = 0
var checked: u64 = 0
for k = 0 as u64, 9 do
  bad = bad + check(edges[k])
  checked = checked + 1
end
var x: u64 = 88172645463325252
for k = 1 as u64, 20000 do
  x = x ^ (x << 13)
  x = x ^ (x >> 7)
  x = x ^ (x << 17)
  bad = bad + check(x) + check(x >> (k % 64))
  checked = checked + 2
end
print_i64(bad as i64)
print_i64(checked as i64)
--- stderr
corvc: wrote dv
$ ./dv
--- stdout
0
40010
