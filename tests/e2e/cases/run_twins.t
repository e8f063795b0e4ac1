# Programs built for 64-bit Linux next to their twins in C, compiled by the
# system's C compiler: both must print the same.

=== structs by value, recursion, loops over arrays, unsigned arithmetic and string bytes agree with C
$ corvc twin.cv --target=linux64
--- file twin.cv
struct Point
  x: i64
  y: i64
endstruct

fn add(a: Point, b: Point): Point
  return Point(x: a.x + b.x, y: a.y + b.y)
endfn

fn fib(n: i64): i64
  if n < 2 then
    return n
  end
  return fib(n - 1) + fib(n - 2)
endfn

fn collatz(start: u64): i64
  var n = start
  var steps: i64 = 0
  while n != 1 do
    if n % 2 == 0 then
      n = n / 2
    else
      n = 3 * n + 1
    end
    steps = steps + 1
  end
  return steps
endfn

var sieve: [200]bool
var count: i64 = 0
for i = 2, 199 do
  if !sieve[i] then
    count = count + 1
    var j = i * i
    while j < 200 do
      sieve[j] = true
      j = j + i
    end
  end
end
print_i64(count)
print_i64(fib(25))
var longest: i64 = 0
var best: u64 = 0
for s = 1, 9999 do
  var c = collatz(s as u64)
  if c > longest then
    longest = c
    best = s as u64
  end
end
print_i64(best as i64)
print_i64(longest)
var p = Point(x: 1, y: 2)
for k = 1, 10 do
  var kk = k as i64
  p = add(p, Point(x: kk, y: -kk * 2))
end
print_i64(p.x)
print_i64(p.y)
var text = "the quick brown fox jumps over the lazy dog"
var letters: [26]i64
var at: u64 = 0
while at < str_len(text) do
  var b = text[at]
  if b >= 'a' && b <= 'z' then
    letters[b - 'a'] = letters[b - 'a'] + 1
  end
  at = at + 1
end
print_i64(letters[14] * 100 + letters[4])
--- file twin.c
#include <stdio.h>
#include <stdint.h>
#include <string.h>
typedef struct { int64_t x, y; } Point;
static Point add(Point a, Point b) { Point r = {a.x + b.x, a.y + b.y}; return r; }
static int64_t fib(int64_t n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
static int64_t collatz(uint64_t n) {
    int64_t steps = 0;
    while (n != 1) { n = n % 2 == 0 ? n / 2 : 3 * n + 1; steps++; }
    return steps;
}
int main(void) {
    static int sieve[200];
    int64_t count = 0;
    for (int64_t i = 2; i <= 199; i++)
        if (!sieve[i]) { count++; for (int64_t j = i * i; j < 200; j += i) sieve[j] = 1; }
    printf("%lld\n", (long long)count);
    printf("%lld\n", (long long)fib(25));
    int64_t longest = 0; uint64_t best = 0;
    for (int64_t s = 1; s <= 9999; s++) {
        int64_t c = collatz((uint64_t)s);
        if (c > longest) { longest = c; best = (uint64_t)s; }
    }
    printf("%lld\n%lld\n", (long long)best, (long long)longest);
    Point p = {1, 2};
    for (int64_t k = 1; k <= 10; k++) { Point q = {k, -k * 2}; p = add(p, q); }
    printf("%lld\n%lld\n", (long long)p.x, (long long)p.y);
    const char* text = "the quick brown fox jumps over the lazy dog";
    int64_t letters[26] = {0};
    for (size_t i = 0; i < strlen(text); i++)
        if (text[i] >= 'a' && text[i] <= 'z') letters[text[i] - 'a']++;
    printf("%lld\n", (long long)(letters[14] * 100 + letters[4]));
    return 0;
}
--- stderr
corvc: wrote twin
$ sh -c "cc -O0 -o twin_c twin.c && ./twin > corvane.txt && ./twin_c > c.txt && cmp corvane.txt c.txt && cat corvane.txt"
--- stdout
46
75025
6171
261
56
-108
403
