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

=== signed division and remainder by constants, and unsigned ones of 32 bits and fewer, agree with the divide instruction
# Each constant divisor (negative ones included) is checked against the same
# divisor passed at run time, at every width, over each type's extremes and
# a spread of dividends.
$ corvc sdv.cv --target=linux64 --release
--- file sdv.cv
fn div_i64(n: i64, d: i64): i64
  return n / d
endfn

fn rem_i64(n: i64, d: i64): i64
  return n % d
endfn

var div_i64_at = div_i64
var rem_i64_at = rem_i64

fn check_i64(n: i64): i64
  var bad: i64 = 0
  if n / 1 != div_i64_at(n, 1) || n % 1 != rem_i64_at(n, 1) then
    bad = bad + 1
  end
  if n / 2 != div_i64_at(n, 2) || n % 2 != rem_i64_at(n, 2) then
    bad = bad + 1
  end
  if n / 3 != div_i64_at(n, 3) || n % 3 != rem_i64_at(n, 3) then
    bad = bad + 1
  end
  if n / 7 != div_i64_at(n, 7) || n % 7 != rem_i64_at(n, 7) then
    bad = bad + 1
  end
  if n / 8 != div_i64_at(n, 8) || n % 8 != rem_i64_at(n, 8) then
    bad = bad + 1
  end
  if n / 10 != div_i64_at(n, 10) || n % 10 != rem_i64_at(n, 10) then
    bad = bad + 1
  end
  if n / 64 != div_i64_at(n, 64) || n % 64 != rem_i64_at(n, 64) then
    bad = bad + 1
  end
  if n / 100 != div_i64_at(n, 100) || n % 100 != rem_i64_at(n, 100) then
    bad = bad + 1
  end
  if n / 127 != div_i64_at(n, 127) || n % 127 != rem_i64_at(n, 127) then
    bad = bad + 1
  end
  if n / 1000 != div_i64_at(n, 1000) || n % 1000 != rem_i64_at(n, 1000) then
    bad = bad + 1
  end
  if n / 65536 != div_i64_at(n, 65536) || n % 65536 != rem_i64_at(n, 65536) then
    bad = bad + 1
  end
  if n / 2147483647 != div_i64_at(n, 2147483647) || n % 2147483647 != rem_i64_at(n, 2147483647) then
    bad = bad + 1
  end
  if n / 4611686018427387904 != div_i64_at(n, 4611686018427387904) || n % 4611686018427387904 != rem_i64_at(n, 4611686018427387904) then
    bad = bad + 1
  end
  if n / 9223372036854775807 != div_i64_at(n, 9223372036854775807) || n % 9223372036854775807 != rem_i64_at(n, 9223372036854775807) then
    bad = bad + 1
  end
  if n / -2 != div_i64_at(n, -2) || n % -2 != rem_i64_at(n, -2) then
    bad = bad + 1
  end
  if n / -7 != div_i64_at(n, -7) || n % -7 != rem_i64_at(n, -7) then
    bad = bad + 1
  end
  if n / -100 != div_i64_at(n, -100) || n % -100 != rem_i64_at(n, -100) then
    bad = bad + 1
  end
  return bad
endfn

var edges_i64: [12]i64 = [-9223372036854775807 - 1, -9223372036854775807, -9223372036854775801, -1000, -9, -1, 0, 1, 2, 99, 9223372036854775806, 9223372036854775807]

fn div_i32(n: i32, d: i32): i32
  return n / d
endfn

fn rem_i32(n: i32, d: i32): i32
  return n % d
endfn

var div_i32_at = div_i32
var rem_i32_at = rem_i32

fn check_i32(n: i32): i64
  var bad: i64 = 0
  if n / 1 != div_i32_at(n, 1) || n % 1 != rem_i32_at(n, 1) then
    bad = bad + 1
  end
  if n / 2 != div_i32_at(n, 2) || n % 2 != rem_i32_at(n, 2) then
    bad = bad + 1
  end
  if n / 3 != div_i32_at(n, 3) || n % 3 != rem_i32_at(n, 3) then
    bad = bad + 1
  end
  if n / 7 != div_i32_at(n, 7) || n % 7 != rem_i32_at(n, 7) then
    bad = bad + 1
  end
  if n / 8 != div_i32_at(n, 8) || n % 8 != rem_i32_at(n, 8) then
    bad = bad + 1
  end
  if n / 10 != div_i32_at(n, 10) || n % 10 != rem_i32_at(n, 10) then
    bad = bad + 1
  end
  if n / 64 != div_i32_at(n, 64) || n % 64 != rem_i32_at(n, 64) then
    bad = bad + 1
  end
  if n / 100 != div_i32_at(n, 100) || n % 100 != rem_i32_at(n, 100) then
    bad = bad + 1
  end
  if n / 127 != div_i32_at(n, 127) || n % 127 != rem_i32_at(n, 127) then
    bad = bad + 1
  end
  if n / 1000 != div_i32_at(n, 1000) || n % 1000 != rem_i32_at(n, 1000) then
    bad = bad + 1
  end
  if n / 65536 != div_i32_at(n, 65536) || n % 65536 != rem_i32_at(n, 65536) then
    bad = bad + 1
  end
  if n / 2147483647 != div_i32_at(n, 2147483647) || n % 2147483647 != rem_i32_at(n, 2147483647) then
    bad = bad + 1
  end
  if n / -2 != div_i32_at(n, -2) || n % -2 != rem_i32_at(n, -2) then
    bad = bad + 1
  end
  if n / -7 != div_i32_at(n, -7) || n % -7 != rem_i32_at(n, -7) then
    bad = bad + 1
  end
  if n / -100 != div_i32_at(n, -100) || n % -100 != rem_i32_at(n, -100) then
    bad = bad + 1
  end
  return bad
endfn

var edges_i32: [12]i32 = [-2147483648, -2147483647, -2147483641, -1000, -9, -1, 0, 1, 2, 99, 2147483646, 2147483647]

fn div_i16(n: i16, d: i16): i16
  return n / d
endfn

fn rem_i16(n: i16, d: i16): i16
  return n % d
endfn

var div_i16_at = div_i16
var rem_i16_at = rem_i16

fn check_i16(n: i16): i64
  var bad: i64 = 0
  if n / 1 != div_i16_at(n, 1) || n % 1 != rem_i16_at(n, 1) then
    bad = bad + 1
  end
  if n / 2 != div_i16_at(n, 2) || n % 2 != rem_i16_at(n, 2) then
    bad = bad + 1
  end
  if n / 3 != div_i16_at(n, 3) || n % 3 != rem_i16_at(n, 3) then
    bad = bad + 1
  end
  if n / 7 != div_i16_at(n, 7) || n % 7 != rem_i16_at(n, 7) then
    bad = bad + 1
  end
  if n / 8 != div_i16_at(n, 8) || n % 8 != rem_i16_at(n, 8) then
    bad = bad + 1
  end
  if n / 10 != div_i16_at(n, 10) || n % 10 != rem_i16_at(n, 10) then
    bad = bad + 1
  end
  if n / 64 != div_i16_at(n, 64) || n % 64 != rem_i16_at(n, 64) then
    bad = bad + 1
  end
  if n / 100 != div_i16_at(n, 100) || n % 100 != rem_i16_at(n, 100) then
    bad = bad + 1
  end
  if n / 127 != div_i16_at(n, 127) || n % 127 != rem_i16_at(n, 127) then
    bad = bad + 1
  end
  if n / 1000 != div_i16_at(n, 1000) || n % 1000 != rem_i16_at(n, 1000) then
    bad = bad + 1
  end
  if n / -2 != div_i16_at(n, -2) || n % -2 != rem_i16_at(n, -2) then
    bad = bad + 1
  end
  if n / -7 != div_i16_at(n, -7) || n % -7 != rem_i16_at(n, -7) then
    bad = bad + 1
  end
  if n / -100 != div_i16_at(n, -100) || n % -100 != rem_i16_at(n, -100) then
    bad = bad + 1
  end
  return bad
endfn

var edges_i16: [12]i16 = [-32768, -32767, -32761, -1000, -9, -1, 0, 1, 2, 99, 32766, 32767]

fn div_i8(n: i8, d: i8): i8
  return n / d
endfn

fn rem_i8(n: i8, d: i8): i8
  return n % d
endfn

var div_i8_at = div_i8
var rem_i8_at = rem_i8

fn check_i8(n: i8): i64
  var bad: i64 = 0
  if n / 1 != div_i8_at(n, 1) || n % 1 != rem_i8_at(n, 1) then
    bad = bad + 1
  end
  if n / 2 != div_i8_at(n, 2) || n % 2 != rem_i8_at(n, 2) then
    bad = bad + 1
  end
  if n / 3 != div_i8_at(n, 3) || n % 3 != rem_i8_at(n, 3) then
    bad = bad + 1
  end
  if n / 7 != div_i8_at(n, 7) || n % 7 != rem_i8_at(n, 7) then
    bad = bad + 1
  end
  if n / 8 != div_i8_at(n, 8) || n % 8 != rem_i8_at(n, 8) then
    bad = bad + 1
  end
  if n / 10 != div_i8_at(n, 10) || n % 10 != rem_i8_at(n, 10) then
    bad = bad + 1
  end
  if n / 64 != div_i8_at(n, 64) || n % 64 != rem_i8_at(n, 64) then
    bad = bad + 1
  end
  if n / 100 != div_i8_at(n, 100) || n % 100 != rem_i8_at(n, 100) then
    bad = bad + 1
  end
  if n / 127 != div_i8_at(n, 127) || n % 127 != rem_i8_at(n, 127) then
    bad = bad + 1
  end
  if n / -2 != div_i8_at(n, -2) || n % -2 != rem_i8_at(n, -2) then
    bad = bad + 1
  end
  if n / -7 != div_i8_at(n, -7) || n % -7 != rem_i8_at(n, -7) then
    bad = bad + 1
  end
  if n / -100 != div_i8_at(n, -100) || n % -100 != rem_i8_at(n, -100) then
    bad = bad + 1
  end
  return bad
endfn

var edges_i8: [11]i8 = [-128, -127, -121, -9, -1, 0, 1, 2, 99, 126, 127]

fn div_u32(n: u32, d: u32): u32
  return n / d
endfn

fn rem_u32(n: u32, d: u32): u32
  return n % d
endfn

var div_u32_at = div_u32
var rem_u32_at = rem_u32

fn check_u32(n: u32): i64
  var bad: i64 = 0
  if n / 1 != div_u32_at(n, 1) || n % 1 != rem_u32_at(n, 1) then
    bad = bad + 1
  end
  if n / 2 != div_u32_at(n, 2) || n % 2 != rem_u32_at(n, 2) then
    bad = bad + 1
  end
  if n / 3 != div_u32_at(n, 3) || n % 3 != rem_u32_at(n, 3) then
    bad = bad + 1
  end
  if n / 5 != div_u32_at(n, 5) || n % 5 != rem_u32_at(n, 5) then
    bad = bad + 1
  end
  if n / 7 != div_u32_at(n, 7) || n % 7 != rem_u32_at(n, 7) then
    bad = bad + 1
  end
  if n / 9 != div_u32_at(n, 9) || n % 9 != rem_u32_at(n, 9) then
    bad = bad + 1
  end
  if n / 10 != div_u32_at(n, 10) || n % 10 != rem_u32_at(n, 10) then
    bad = bad + 1
  end
  if n / 100 != div_u32_at(n, 100) || n % 100 != rem_u32_at(n, 100) then
    bad = bad + 1
  end
  if n / 255 != div_u32_at(n, 255) || n % 255 != rem_u32_at(n, 255) then
    bad = bad + 1
  end
  if n / 641 != div_u32_at(n, 641) || n % 641 != rem_u32_at(n, 641) then
    bad = bad + 1
  end
  if n / 1000 != div_u32_at(n, 1000) || n % 1000 != rem_u32_at(n, 1000) then
    bad = bad + 1
  end
  if n / 65535 != div_u32_at(n, 65535) || n % 65535 != rem_u32_at(n, 65535) then
    bad = bad + 1
  end
  if n / 65537 != div_u32_at(n, 65537) || n % 65537 != rem_u32_at(n, 65537) then
    bad = bad + 1
  end
  if n / 1000000007 != div_u32_at(n, 1000000007) || n % 1000000007 != rem_u32_at(n, 1000000007) then
    bad = bad + 1
  end
  if n / 2147483648 != div_u32_at(n, 2147483648) || n % 2147483648 != rem_u32_at(n, 2147483648) then
    bad = bad + 1
  end
  if n / 4294967295 != div_u32_at(n, 4294967295) || n % 4294967295 != rem_u32_at(n, 4294967295) then
    bad = bad + 1
  end
  return bad
endfn

var edges_u32: [9]u32 = [0, 1, 2, 7, 9, 99, 1000, 4294967294, 4294967295]

fn div_u16(n: u16, d: u16): u16
  return n / d
endfn

fn rem_u16(n: u16, d: u16): u16
  return n % d
endfn

var div_u16_at = div_u16
var rem_u16_at = rem_u16

fn check_u16(n: u16): i64
  var bad: i64 = 0
  if n / 1 != div_u16_at(n, 1) || n % 1 != rem_u16_at(n, 1) then
    bad = bad + 1
  end
  if n / 2 != div_u16_at(n, 2) || n % 2 != rem_u16_at(n, 2) then
    bad = bad + 1
  end
  if n / 3 != div_u16_at(n, 3) || n % 3 != rem_u16_at(n, 3) then
    bad = bad + 1
  end
  if n / 5 != div_u16_at(n, 5) || n % 5 != rem_u16_at(n, 5) then
    bad = bad + 1
  end
  if n / 7 != div_u16_at(n, 7) || n % 7 != rem_u16_at(n, 7) then
    bad = bad + 1
  end
  if n / 9 != div_u16_at(n, 9) || n % 9 != rem_u16_at(n, 9) then
    bad = bad + 1
  end
  if n / 10 != div_u16_at(n, 10) || n % 10 != rem_u16_at(n, 10) then
    bad = bad + 1
  end
  if n / 100 != div_u16_at(n, 100) || n % 100 != rem_u16_at(n, 100) then
    bad = bad + 1
  end
  if n / 255 != div_u16_at(n, 255) || n % 255 != rem_u16_at(n, 255) then
    bad = bad + 1
  end
  if n / 641 != div_u16_at(n, 641) || n % 641 != rem_u16_at(n, 641) then
    bad = bad + 1
  end
  if n / 1000 != div_u16_at(n, 1000) || n % 1000 != rem_u16_at(n, 1000) then
    bad = bad + 1
  end
  if n / 65535 != div_u16_at(n, 65535) || n % 65535 != rem_u16_at(n, 65535) then
    bad = bad + 1
  end
  return bad
endfn

var edges_u16: [9]u16 = [0, 1, 2, 7, 9, 99, 1000, 65534, 65535]

fn div_u8(n: u8, d: u8): u8
  return n / d
endfn

fn rem_u8(n: u8, d: u8): u8
  return n % d
endfn

var div_u8_at = div_u8
var rem_u8_at = rem_u8

fn check_u8(n: u8): i64
  var bad: i64 = 0
  if n / 1 != div_u8_at(n, 1) || n % 1 != rem_u8_at(n, 1) then
    bad = bad + 1
  end
  if n / 2 != div_u8_at(n, 2) || n % 2 != rem_u8_at(n, 2) then
    bad = bad + 1
  end
  if n / 3 != div_u8_at(n, 3) || n % 3 != rem_u8_at(n, 3) then
    bad = bad + 1
  end
  if n / 5 != div_u8_at(n, 5) || n % 5 != rem_u8_at(n, 5) then
    bad = bad + 1
  end
  if n / 7 != div_u8_at(n, 7) || n % 7 != rem_u8_at(n, 7) then
    bad = bad + 1
  end
  if n / 9 != div_u8_at(n, 9) || n % 9 != rem_u8_at(n, 9) then
    bad = bad + 1
  end
  if n / 10 != div_u8_at(n, 10) || n % 10 != rem_u8_at(n, 10) then
    bad = bad + 1
  end
  if n / 100 != div_u8_at(n, 100) || n % 100 != rem_u8_at(n, 100) then
    bad = bad + 1
  end
  if n / 255 != div_u8_at(n, 255) || n % 255 != rem_u8_at(n, 255) then
    bad = bad + 1
  end
  return bad
endfn

var edges_u8: [8]u8 = [0, 1, 2, 7, 9, 99, 254, 255]

var bad: i64 = 0
var checked: i64 = 0

for k = 0 as u64, 11 do
  bad = bad + check_i64(edges_i64[k])
  checked = checked + 1
end

for k = 0 as u64, 11 do
  bad = bad + check_i32(edges_i32[k])
  checked = checked + 1
end

for k = 0 as u64, 11 do
  bad = bad + check_i16(edges_i16[k])
  checked = checked + 1
end

for k = 0 as u64, 10 do
  bad = bad + check_i8(edges_i8[k])
  checked = checked + 1
end

for k = 0 as u64, 8 do
  bad = bad + check_u32(edges_u32[k])
  checked = checked + 1
end

for k = 0 as u64, 8 do
  bad = bad + check_u16(edges_u16[k])
  checked = checked + 1
end

for k = 0 as u64, 7 do
  bad = bad + check_u8(edges_u8[k])
  checked = checked + 1
end

var x: u64 = 88172645463325252
for k = 1 as u64, 3000 do
  x = x ^ (x << 13)
  x = x ^ (x >> 7)
  x = x ^ (x << 17)
  bad = bad + check_i64(x as i64) + check_i64((x >> (k % 64)) as i64)
  bad = bad + check_i32(x as i32) + check_i32((x >> (k % 64)) as i32)
  bad = bad + check_i16(x as i16) + check_i16((x >> (k % 64)) as i16)
  bad = bad + check_i8(x as i8) + check_i8((x >> (k % 64)) as i8)
  bad = bad + check_u32(x as u32) + check_u32((x >> (k % 64)) as u32)
  bad = bad + check_u16(x as u16) + check_u16((x >> (k % 64)) as u16)
  bad = bad + check_u8(x as u8) + check_u8((x >> (k % 64)) as u8)
  checked = checked + 14
end

print_i64(bad)
print_i64(checked)
--- stderr
corvc: wrote sdv
$ ./sdv
--- stdout
0
42073
