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

=== a growing buffer on the heap, sorting and searching slices, and strings built from bytes agree with C
$ corvc slices.cv --target=linux64
--- file slices.cv
struct Vec
  data: *i64
  count: u64
  room: u64
endstruct

fn Vec.push(self, v: i64)
  if self.count == self.room then
    self.room = self.room * 2 + 4
    self.data = realloc_mem(self.data as *u8, self.room * 8) as *i64
  end
  poke64(self.data as u64 + self.count * 8, v as u64)
  self.count = self.count + 1
endfn

fn Vec.at(self, i: u64): i64
  return peek64(self.data as u64 + i * 8) as i64
endfn

fn sort(s: []i64)
  var i: u64 = 1
  while i < s.len do
    var v = s[i]
    var j = i
    while j > 0 && s[j - 1] > v do
      s[j] = s[j - 1]
      j = j - 1
    end
    s[j] = v
    i = i + 1
  end
endfn

fn sum(s: []i64): i64
  var t: i64 = 0
  for x in s do
    t = t + x
  end
  return t
endfn

fn find(s: []i64, want: i64): i64
  var lo: u64 = 0
  var hi = s.len
  while lo < hi do
    var mid = (lo + hi) / 2
    if s[mid] < want then
      lo = mid + 1
    else
      hi = mid
    end
  end
  if lo < s.len && s[lo] == want then
    return lo as i64
  end
  return -1
endfn

var v = Vec(data: 0 as *u8 as *i64, count: 0, room: 0)
var seed: i64 = 12345
for k = 1, 1000 do
  seed = (seed * 1103515245 + 12345 + k as i64) % 2147483648
  v.push((seed >> 8) % 100000)
end
var nums: [1000]i64
var i: u64 = 0
while i < v.count do
  nums[i] = v.at(i)
  i = i + 1
end
dealloc(v.data as *u8)
sort(nums[0 until 1000])
print_i64(nums[0])
print_i64(nums[999])
print_i64(sum(nums[0 until 1000]))
print_i64(sum(nums[100 until 200]))
print_i64(find(nums[0 until 1000], nums[500]))
print_i64(find(nums[0 until 1000], -5))
var word = "abracadabra"
var rev = alloc(str_len(word))
var b: u64 = 0
while b < str_len(word) do
  poke8(rev as u64 + b, word[str_len(word) - 1 - b])
  b = b + 1
end
var back = str_from_bytes(rev, str_len(word))
print_str(back)
var joined = str_concat(word, back)
print_i64(str_len(joined) as i64)
print_str(joined[3 until 15])
str_free(joined)
dealloc(rev)
--- file slices.c
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
typedef struct { int64_t* data; uint64_t count, room; } Vec;
static void push(Vec* v, int64_t x) {
    if (v->count == v->room) { v->room = v->room * 2 + 4; v->data = realloc(v->data, v->room * 8); }
    v->data[v->count++] = x;
}
static void sort(int64_t* s, uint64_t n) {
    for (uint64_t i = 1; i < n; i++) {
        int64_t v = s[i]; uint64_t j = i;
        while (j > 0 && s[j - 1] > v) { s[j] = s[j - 1]; j--; }
        s[j] = v;
    }
}
static int64_t sum(const int64_t* s, uint64_t n) { int64_t t = 0; for (uint64_t i = 0; i < n; i++) t += s[i]; return t; }
static int64_t find(const int64_t* s, uint64_t n, int64_t want) {
    uint64_t lo = 0, hi = n;
    while (lo < hi) { uint64_t mid = (lo + hi) / 2; if (s[mid] < want) lo = mid + 1; else hi = mid; }
    return lo < n && s[lo] == want ? (int64_t)lo : -1;
}
int main(void) {
    Vec v = {0, 0, 0};
    int64_t seed = 12345;
    for (int64_t k = 1; k <= 1000; k++) { seed = (seed * 1103515245 + 12345 + k) % 2147483648; push(&v, (seed >> 8) % 100000); }
    int64_t nums[1000];
    for (uint64_t i = 0; i < v.count; i++) nums[i] = v.data[i];
    free(v.data);
    sort(nums, 1000);
    printf("%lld\n%lld\n", (long long)nums[0], (long long)nums[999]);
    printf("%lld\n%lld\n", (long long)sum(nums, 1000), (long long)sum(nums + 100, 100));
    printf("%lld\n%lld\n", (long long)find(nums, 1000, nums[500]), (long long)find(nums, 1000, -5));
    const char* word = "abracadabra";
    size_t n = strlen(word);
    char back[32], joined[64];
    for (size_t b = 0; b < n; b++) back[b] = word[n - 1 - b];
    back[n] = 0;
    printf("%s\n", back);
    snprintf(joined, sizeof joined, "%s%s", word, back);
    printf("%zu\n%.12s\n", strlen(joined), joined + 3);
    return 0;
}
--- stderr
corvc: wrote slices
$ sh -c "cc -O0 -o slices_c slices.c && ./slices > corvane.txt && ./slices_c > c.txt && cmp corvane.txt c.txt && cat corvane.txt"
--- stdout
27
99833
50226565
1637362
500
-1
arbadacarba
22
acadabraarba
