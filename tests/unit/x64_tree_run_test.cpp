// Statements, functions and calls of the tree tier, run: Corvane programs are
// compiled into small static executables around the runtime routines and
// started; their output and exit status are compared. Frames and parameters
// of every size, recursion up to the stack check, loops with break and
// continue, range loops up and down for signed and unsigned types, for-in,
// goto, register variables, line entries, call-chain records, System V calls
// to hand-written code, function values and closures, the built-ins, and the
// inliner's limits.
#include "x64_tree_fixture.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace x64tree;

// Ends each item with a newline, the way the print built-ins end each value.
std::string lines(std::initializer_list<const char*> items) {
    std::string s;
    for (const char* item : items) s += std::string(item) + "\n";
    return s;
}

// ---- functions and frames --------------------------------------------------------------

TEST(X64TreeRun, ParametersOfEverySizeAndStructResults) {
    // The arguments mix one-word values, a string, a struct, an array, a slice and a pointer, so a
    // parameter placed at a wrong offset shows in the line that prints it. first is read only
    // after make has run a second time, which would show a result buffer shared between the two
    // calls.
    Tree t(R"(struct Pair
  a: i8
  b: i64
endstruct

struct Big
  x: [5]i64
endstruct

fn mix(a: i8, b: u16, c: i32, d: u64, e: bool, f: f64, s: str, p: Pair, g: [3]i32, h: []i32, q: *i64): i64
  print_i64(a as i64)
  print_i64(b as i64)
  print_i64(c as i64)
  print_i64(d as i64)
  print_bool(e)
  print_i64(f as i64)
  print_str(s)
  print_i64(p.a as i64 + p.b)
  print_i64((g[0] + g[1] + g[2]) as i64)
  print_i64(h[1] as i64)
  print_i64(*q)
  return a as i64 * 1000 + c as i64
endfn

fn make(n: i64): Big
  var b: Big
  for i = 0, 4 do
    b.x[i] = n * 10 + i as i64
  end
  return b
endfn

var cell: i64 = 77
var arr: [3]i32 = [5, 6, 7]
print_i64(mix(-3, 65535, -70000, 18446744073709551615, true, 2.75, "hello", Pair(a: 1, b: 41), arr, arr[1 until 3], &cell))
var first = make(1)
var second = make(2)
print_i64(first.x[0] + first.x[4])
print_i64(second.x[0] + second.x[4])
)");
    Outcome r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    // The u64 maximum reads as -1 in an i64, and 2.75 is cut to 2. The slice holds 6 and 7, so
    // h[1] is 7; the result is -3 * 1000 - 70000 = -73000. make(1) gives 10 + 14 = 24 and make(2)
    // gives 20 + 24 = 44.
    EXPECT_EQ(r.out, lines({"-3", "65535", "-70000", "-1", "true", "2", "hello", "42", "18", "7", "77", "-73000", "24", "44"}));
}

TEST(X64TreeRun, RecursionAndTheStackCheck) {
    Tree ok(R"(fn fact(n: i64): i64
  if n <= 1 then
    return 1
  end
  return n * fact(n - 1)
endfn

fn fib(n: i64): i64
  if n < 2 then
    return n
  end
  return fib(n - 1) + fib(n - 2)
endfn

print_i64(fact(20))
print_i64(fib(20))
)");
    Outcome r = ok.run();
    EXPECT_EQ(r.status, 0) << r.err;
    // 20! is the largest factorial that fits an i64, so the multiplication is taken close to its
    // limit without overflowing.
    EXPECT_EQ(r.out, "2432902008176640000\n6765\n");

    // The addition after the call leaves work for each level, so every call needs a frame of its
    // own and the stack must run out. The print is never reached, which is why standard output
    // stays empty.
    Tree forever(R"(fn down(n: i64): i64
  return down(n + 1) + 1
endfn

print_i64(down(0))
)");
    r = forever.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "runtime error: stack overflow -- the program ran out of stack space, almost always because a function "
              "keeps calling itself (recursion that never stops, or goes too deep)\n");
}

TEST(X64TreeRun, MainGivesTheExitStatusAndStopEnds) {
    Tree with_main(R"(fn main(): i32
  print_i64(1)
  return 42
endfn
print_i64(0)
)");
    Outcome r = with_main.run();
    // Top-level code runs first and main is called after it, although main is declared above the
    // print.
    EXPECT_EQ(r.out, "0\n1\n");
    EXPECT_EQ(r.status, 42);

    Tree stops(R"(fn check(n: i32)
  if n > 2 then
    stop n
  end
  print_i64(n as i64)
endfn
for i = 1, 10 do
  check(i)
end
)");
    r = stops.run();
    // check(3) stops the whole program from inside a call: 1 and 2 are already printed, and the 3
    // becomes the exit status.
    EXPECT_EQ(r.out, "1\n2\n");
    EXPECT_EQ(r.status, 3);
}

// ---- loops ------------------------------------------------------------------------------

TEST(X64TreeRun, LoopsWithBreakAndContinueAtDepth) {
    // A continue in the repeat loop must still go through the until test, and each break may leave
    // its own loop only. At j = 3 nothing is added, at j = 6 the repeat loop ends, and i = 7 ends
    // the outer loop before i reaches 10.
    Tree t(R"(var total = 0
var i = 0
while i < 10 do
  i = i + 1
  if i % 2 == 0 then
    continue
  end
  var j = 0
  repeat
    j = j + 1
    if j == 3 then
      continue
    end
    if j > 5 then
      break
    end
    for k = 1, 100 do
      if k > i then
        break
      end
      total = total + k
    end
  until j >= 8
  if i == 7 then
    break
  end
end
print_i64(total as i64)
print_i64(i as i64)
var n = 0
repeat
  n = n + 1
until n == 4
print_i64(n as i64)
)");
    Outcome r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    // i = 1, 3, 5, 7: j = 1, 2, 4, 5 each add 1 + ... + i.
    int64_t total = 0;
    // The sums 1, 6, 15 and 28 make 50, and four passes each make 200.
    for (int i : {1, 3, 5, 7}) total += 4 * (i * (i + 1) / 2);
    EXPECT_EQ(r.out, std::to_string(total) + "\n7\n4\n");
}

// One loop over the variable i. The wanted values are separated by single spaces, and an empty
// text means that the body must not run at all.
struct RangeCase {
    const char* declarations;   // start, limit and step variables
    const char* loop;           // the for line
    const char* want;           // the values, one a line
};

TEST(X64TreeRun, RangeLoopsUpAndDownForEveryIntegerType) {
    // Many limits sit at the end of their type, where adding the step once more would wrap round.
    // A u8 loop up to 255 must stop after 255 and not go on at 0; the i16 loop by 3 must stop at
    // 32766, because 32769 does not fit. A step that points away from the limit gives no passes.
    const RangeCase cases[] = {
        {"", "for i = 1, 10 do", "1 2 3 4 5 6 7 8 9 10"},
        {"", "for i = 10, 1, -1 do", "10 9 8 7 6 5 4 3 2 1"},
        {"", "for i = 10, 1, -3 do", "10 7 4 1"},
        {"", "for i = 5, 1 do", ""},
        {"", "for i = 1, 5, -1 do", ""},
        {"var a: u8 = 250\nvar b: u8 = 255", "for i = a, b do", "250 251 252 253 254 255"},
        {"var a: i8 = -126\nvar b: i8 = -128\nvar s: i8 = -1", "for i = a, b, s do", "-126 -127 -128"},
        {"var a: i16 = 32760\nvar b: i16 = 32767\nvar s: i16 = 3", "for i = a, b, s do", "32760 32763 32766"},
        {"var a: i64 = 9223372036854775805\nvar b: i64 = 9223372036854775807", "for i = a, b do",
         "9223372036854775805 9223372036854775806 9223372036854775807"},
        {"var a: i64 = -9223372036854775806\nvar b: i64 = -9223372036854775807 - 1\nvar s: i64 = -1",
         "for i = a, b, s do", "-9223372036854775806 -9223372036854775807 -9223372036854775808"},
        // Unsigned loops count up whatever the top bit of the step.
        {"var a: u64 = 0\nvar b: u64 = 18446744073709551615\nvar s: u64 = 9223372036854775808", "for i = a, b, s do",
         "0 9223372036854775808"},
        {"var a: u64 = 5\nvar b: u64 = 18446744073709551615\nvar s: u64 = 18446744073709551610", "for i = a, b, s do",
         "5 18446744073709551615"},
        {"var a: u32 = 0\nvar b: u32 = 4000000000\nvar s: u32 = 3000000000", "for i = a, b, s do", "0 3000000000"},
        {"var a: u32 = 4294967290\nvar b: u32 = 4294967295\nvar s: u32 = 2", "for i = a, b, s do",
         "4294967290 4294967292 4294967294"},
        {"var a: u16 = 65535\nvar b: u16 = 65535", "for i = a, b do", "65535"},
    };
    for (const RangeCase& c : cases) {
        // The body prints "v" ahead of each value, so every pass leaves two lines. Empty
        // declarations only add a blank first line.
        std::string program =
            std::string(c.declarations) + "\n" + c.loop + "\n  print_str(\"v\")\n  print_i64(i as i64)\nend\n";
        Tree t(program);
        Outcome r = t.run();
        EXPECT_EQ(r.status, 0) << c.loop << r.err;
        // Each pass prints "v" and the value as an i64.
        std::string want;
        std::string values = c.want;
        size_t at = 0;
        while (at < values.size()) {
            size_t space = values.find(' ', at);
            std::string v = values.substr(at, space == std::string::npos ? std::string::npos : space - at);
            // The program prints through an i64, so wanted values above its maximum are turned
            // into the negative number with the same bits: 18446744073709551615 becomes -1. Texts
            // with a minus sign are used as they are.
            uint64_t u = strtoull(v.c_str(), nullptr, 10);
            want += "v\n" + (v[0] == '-' ? v : std::to_string((int64_t)u)) + "\n";
            at = space == std::string::npos ? values.size() : space + 1;
        }
        EXPECT_EQ(r.out, want) << c.declarations << "\n" << c.loop;
    }
}

TEST(X64TreeRun, ForInOverArraysAndSlices) {
    // Covers elements of one word, structs and strings, over arrays and over slices. The empty
    // slice checks that the length is tested before the first pass, since its body would print 99.
    Tree t(R"(struct P
  x: i32
  y: i32
endstruct

var nums = [3, 1, 4, 1, 5, 9, 2, 6]
var sum = 0
for n in nums do
  if n == 1 then
    continue
  end
  if n == 2 then
    break
  end
  sum = sum + n
end
print_i64(sum as i64)
for n in nums[5 until 8] do
  print_i64(n as i64)
end
var ps = [P(x: 1, y: 2), P(x: 3, y: 4)]
for p in ps do
  print_i64((p.x * 10 + p.y) as i64)
end
var words = ["ab", "cde"]
for w in words do
  print_str(w)
end
var empty = nums[2 until 2]
for n in empty do
  print_i64(99)
end
)");
    Outcome r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    // The two 1s before the end are skipped and the 2 ends the loop, so the sum is 3 + 4 + 5 + 9 =
    // 21. The slice from 5 until 8 holds 9, 2 and 6.
    EXPECT_EQ(r.out, lines({"21", "9", "2", "6", "12", "34", "ab", "cde"}));
}

TEST(X64TreeRun, GotoAndLabels) {
    // Jumps backward and forward, in a function and at top level. The backward jump adds 1 to 10,
    // which is 55; s = 1000 and the first top-level print are jumped over and must leave no trace.
    Tree t(R"(fn count(n: i64): i64
  var i: i64 = 0
  var s: i64 = 0
  ::again::
  i = i + 1
  s = s + i
  if i < n then
    goto again
  end
  goto done
  s = 1000
  ::done::
  return s
endfn
print_i64(count(10))
goto skip
print_i64(1)
::skip::
print_i64(2)
)");
    Outcome r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "55\n2\n");
}

// ---- register variables and line entries ------------------------------------------------

TEST(X64TreeRun, RegisterVariablesHoldTheBusiestNames) {
    Tree t(R"(fn sum_to(n: i64): i64
  var total: i64 = 0
  for i = 1 as i64, n do
    total = total + i
  end
  return total
endfn

fn addressed(n: i64): i64
  var x = n
  var p = &x
  *p = *p + 1
  return x
endfn

print_i64(sum_to(100))
print_i64(addressed(41))
)");
    Outcome r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "5050\n42\n");
    // i (loop weight) r12, total r13, n r14: saved at entry, restored at exit.
    std::string code = t.listing("sum_to");
    // The save slots go down from rbp in the order the registers are handed out. A change to how
    // uses are weighted can swap the registers and break these texts while the program still
    // prints the right sums.
    EXPECT_NE(code.find("mov QWORD PTR [rbp-0x8],r12"), std::string::npos) << code;
    EXPECT_NE(code.find("mov QWORD PTR [rbp-0x10],r13"), std::string::npos) << code;
    EXPECT_NE(code.find("mov QWORD PTR [rbp-0x18],r14"), std::string::npos) << code;
    // The parameter arrives on the stack, above the saved rbp and the return address (8 bytes
    // each), and is loaded into its register once at entry.
    EXPECT_NE(code.find("mov r14,QWORD PTR [rbp+0x10]"), std::string::npos) << code;
    EXPECT_NE(code.find("mov r12,QWORD PTR [rbp-0x8]"), std::string::npos) << code;
    // A variable whose address is taken stays in the frame.
    std::string other = t.listing("addressed");
    // A pointer can only refer to memory, so x must have a frame slot; the result 42 also needs
    // the write through p to be seen when x is read again.
    EXPECT_NE(other.find("lea rcx,[rbp-0x"), std::string::npos) << other;
}

TEST(X64TreeRun, LineEntriesFollowFunctionsStatementsAndExpandedBodies) {
    Tree t(R"(fn twice(x: i64): i64
  return x * 2
endfn

fn f(x: i64): i64
  var y = x + 1
  return twice(y)
endfn

print_i64(f(3))
)");
    // A fatal check: after a failed build the function ranges and line entries below would mean
    // nothing.
    ASSERT_FALSE(t.gen.failed) << t.gen.error_text;
    auto [twice_start, twice_end] = t.range("twice");
    auto [f_start, f_end] = t.range("f");
    // An end (-1 here) is an entry without a file.
    std::vector<std::pair<uint64_t, int32_t>> entries;
    for (uint64_t i = 0; i < t.gen.lines.count; i++) {
        const LineEntry& e = t.gen.lines.items[i];
        if (e.file) {
            EXPECT_STREQ(e.file, "main.cv");
        }
        entries.push_back({e.offset, e.file ? e.line : -1});
        if (i) {
            // Offsets may be equal but must not go back.
            EXPECT_LE(entries[i - 1].first, entries[i].first) << "entries come in code order";
        }
    }
    // twice: its line and its return, its end; f: its line, its two
    // statements, the expanded return of twice (line 2) and back to f's line
    // 7, its end; the top level.
    std::vector<int32_t> want = {1, 2, -1, 5, 6, 7, 2, 7, -1, 10};
    // Fatal, because the checks after it index entries at fixed positions.
    ASSERT_EQ(entries.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(entries[i].second, want[i]) << i;
    EXPECT_EQ(entries[0].first, twice_start);
    EXPECT_EQ(entries[2].first, twice_end);
    EXPECT_EQ(entries[3].first, f_start);
    EXPECT_LT(entries[7].first, f_end);
    EXPECT_EQ(entries[8].first, f_end);
    // The start-up code lies between the last function and the top-level code, so the offset need
    // not equal functions_end.
    EXPECT_GE(entries[9].first, t.functions_end);
    EXPECT_EQ(t.calls_of(t.index("twice"), f_start, f_end), 0) << "twice is expanded in f";
    Outcome r = t.run();
    EXPECT_EQ(r.out, "8\n");
}

// ---- call-chain records -----------------------------------------------------------------

// A stand-in for the runtime source's chain report: every record from the
// deepest, its frame name and line, then the top-level line.
const char chain_report[] = R"(fn show_chain(mode: i64)
  var data = __rt_chain_data()
  var depth = *data
  if depth > 257 then
    depth = 257
  end
  while depth >= 1 do
    var record = data + 1 + 2 * depth
    var name = *record as *u8
    var n: u64 = 0
    while name[n] != 0 do
      n = n + 1
    end
    print_str(str_from_bytes(name, n))
    print_i64(record[1])
    depth = depth - 1
  end
  print_i64(data[1])
endfn
)";

// The report is checked under an ordinary name and gets the runtime's name before code is built.
// It reads the depth from data[0], the top-level line from data[1], and for record k the name from
// data[1 + 2k] and the line from data[2 + 2k].
Options with_chain_report() {
    Options o;
    o.renames = {{"show_chain", "__rt.chain"}};
    return o;
}

TEST(X64TreeRun, CallChainRecordsNameEveryFrameAndLine) {
    Tree t(std::string(chain_report) + R"(
fn inner(x: i32): i32
  var big: i32 = 2147483647
  return x + big
endfn

fn outer(x: i32): i32
  var r = inner(x)
  return r
endfn

fn loop(n: i32): i32
  var s = 0
  for i = 1, n do
    s = s + outer(i - 1)
  end
  return s
endfn

print_i32(loop(1))
print_i32(loop(2))
)",
           with_chain_report());
    Outcome r = t.run();
    EXPECT_EQ(r.status, 1);
    // Every call is expanded in place: each expansion keeps a record of its own.
    EXPECT_EQ(r.out, "2147483647\ninner\n23\nouter\n27\nloop\n34\n40\n") << r.err;
    EXPECT_EQ(r.err.rfind("runtime error: ", 0), 0u) << r.err;
}

// An error inside the initial value of a top-level variable reports that
// statement's line, and a declaration's value still sees the outer variable.
TEST(X64TreeRun, TopLevelInitialValuesKeepTheirLine) {
    Tree t(std::string(chain_report) + R"(
fn boom(x: i32): i32
  print_i32(x)
  var big: i32 = 2147483647
  return x + big
endfn

var x: i32 = 1
if x == 1 then
  var x = x + 1
  print_i32(x)
end
var y = boom(x)
)",
           with_chain_report());
    Outcome r = t.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "2\n1\nboom\n24\n32\n") << r.err;
}

TEST(X64TreeRun, DeepCallsShareTheLastRecordAndPopTheDepth) {
    // deep(299) makes 300 nested calls, more than there are records. The depth keeps counting, but
    // every call from 257 on writes record 257, so the innermost call's line is found there. The
    // last print reads the depth after all calls have returned and wants 0.
    Tree t(std::string(chain_report) + R"(
fn deep(n: i64): i64
  if n == 0 then
    var data = __rt_chain_data()
    print_i64(*data)
    print_i64(data[1 + 2 * 256 + 1])
    print_i64(data[1 + 2 * 257 + 1])
    return 0
  end
  var r = deep(n - 1)
  return r
endfn
print_i64(deep(299))
print_i64(*__rt_chain_data())
)",
           with_chain_report());
    Outcome r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    // Depth 300 at the bottom; record 256 is a caller's at line 29 (the
    // recursive call), record 257 the bottom call's own, now at line 26.
    EXPECT_EQ(r.out, "300\n29\n26\n0\n0\n");

    // Eleven calls are active when the depth is read; it must still be the zero it started with.
    Tree release(R"(fn deep(n: i64): i64
  if n == 0 then
    return *__rt_chain_data()
  end
  return deep(n - 1)
endfn
print_i64(deep(10))
)",
                 [] {
                     Options o;
                     o.release = true;
                     return o;
                 }());
    r = release.run();
    EXPECT_EQ(r.out, "0\n") << "release builds keep no records";
}

// ---- calls through the platform convention ------------------------------------------------

TEST(X64TreeRun, SystemVCallsPlaceEveryArgument) {
    // The callee records what it was given: the six integer registers, the
    // eight xmm registers, the three stack words, al and the stack's
    // alignment at the call, then returns 42.
    uint64_t callee = 0, buffer_field = 0;
    // The callee must exist before the program's own code, but the address of its record is known
    // only after the build. It is therefore emitted with a zero in place of the address, and both
    // positions are remembered for patching. The record has 19 words: al in 0, integer registers
    // in 1 to 6, xmm registers in 7 to 14, stack words in 15 to 17, alignment in 18.
    Options o;
    o.before_functions = [&](X64Gen* g) {
        callee = g->code.length;
        // r11 carries no argument under System V and need not be preserved, so it can hold the
        // record's address without disturbing what is measured.
        buf_emit_bytes(&g->code, 2, 0x49, 0xBB);   // mov r11, imm64
        buffer_field = g->code.length;
        buf_append_u64(&g->code, 0);
        auto store = [&](std::initializer_list<int> bytes) {
            for (int b : bytes) buf_emit_bytes(&g->code, 1, b);
        };
        // mov [r11 + 8 * slot], reg (REX.W and B, R for r8 to r15; disp32).
        auto store_reg = [&](int reg, int slot) {
            // 0x83 is the form [r11 + disp32] with an empty register field. For rdi, number 7, it
            // becomes 0x83 | 0x38 = 0xBB; for r8 the field is 0 and the prefix 0x4D supplies the
            // high bit.
            store({reg >= 8 ? 0x4D : 0x49, 0x89, 0x83 | ((reg & 7) << 3)});
            buf_append_u32(&g->code, (uint32_t)(8 * slot));
        };
        // rax has to be saved first, because the code below uses it as scratch. Only al has a
        // meaning at the call, so the rest is cleared.
        store({0x0F, 0xB6, 0xC0});                                  // movzx eax, al
        store_reg(X64_RAX, 0);
        const int int_regs[6] = {X64_RDI, X64_RSI, X64_RDX, X64_RCX, X64_R8, X64_R9};
        for (int k = 0; k < 6; k++) store_reg(int_regs[k], 1 + k);
        for (int k = 0; k < 8; k++) {
            store({0x66, 0x41, 0x0F, 0xD6, 0x83 | (k << 3)});       // movq [r11+disp32], xmm k
            buf_append_u32(&g->code, (uint32_t)(8 * (7 + k)));
        }
        for (int k = 0; k < 3; k++) {
            // The return address is at [rsp], so the first stack argument is at [rsp+8].
            store({0x48, 0x8B, 0x44, 0x24, 8 + 8 * k});             // mov rax, [rsp+8+8k]
            store_reg(X64_RAX, 15 + k);
        }
        // The caller aligns the stack to 16 and the call pushes 8 more bytes, so a correct call
        // leaves 8 here.
        store({0x48, 0x89, 0xE0, 0x48, 0x83, 0xE0, 0x0F});          // mov rax, rsp; and rax, 15
        store_reg(X64_RAX, 18);
        store({0xB8, 42, 0, 0, 0, 0xC3});                           // mov eax, 42; ret
    };
    // Ten floating and seven integer arguments overfill both register sets: 16, 8.5 and 9.5 are
    // left for the stack, in that order. callee_address and record have no initial value, so the
    // top-level code stores nothing into them and the address patched into the data is still there
    // when f is read.
    Tree t(R"(var callee_address: u64
var record: [19]i64
var f = callee_address as fn(f64, i64, f64, i64, f64, i64, f64, i64, f64, i64, f64, i64, f64, i64, f64, f64, f64): i64
print_i64(f(0.5, 10, 1.5, 11, 2.5, 12, 3.5, 13, 4.5, 14, 5.5, 15, 6.5, 16, 7.5, 8.5, 9.5))
for k = 0, 18 do
  print_i64(record[k])
end
)",
           o);
    ASSERT_TRUE(t.checked);
    // Point the callee at the record and the program at the callee.
    Layout l = layout_of(t.gen);
    const LocalVar* record = x64_find_local(&t.gen, "record");
    const LocalVar* address = x64_find_local(&t.gen, "callee_address");
    ASSERT_TRUE(record && address);
    uint64_t record_address = l.data_address + (uint64_t)record->offset;
    // Only existing bytes are overwritten and no length changes, so run() arrives at the same
    // layout and these absolute addresses stay right.
    memcpy(t.gen.code.data + buffer_field, &record_address, 8);
    uint64_t callee_address = l.code_address + callee;
    memcpy(t.gen.data.data + address->offset, &callee_address, 8);
    Outcome r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    // The record is printed as integers, so a double is expected as the i64 with the same bits.
    auto bits = [](double v) {
        int64_t b;
        memcpy(&b, &v, 8);
        return std::to_string(b);
    };
    // 42 is the callee's result and is printed first. The 8 after it is al, the number of vector
    // registers used, followed by the six integer registers.
    std::string want = "42\n8\n10\n11\n12\n13\n14\n15\n";
    for (double v : {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5}) want += bits(v) + "\n";
    want += "16\n" + bits(8.5) + "\n" + bits(9.5) + "\n8\n";
    EXPECT_EQ(r.out, want);
}

TEST(X64TreeRun, FunctionValuesClosuresAndCallChains) {
    // Function values are passed, stored, returned and called straight from a call's result. The
    // closure takes the value of base when it is made: 15 + 16 = 31, where reading the later 1000
    // would give 2011. describe sends a string, a struct and a small negative integer through an
    // indirect call: 300 + 4 - 2 = 302.
    Tree t(R"(struct Pair
  a: i64
  b: i64
endstruct

fn twice(x: i64): i64
  return x * 2
endfn

fn apply(f: fn(i64): i64, x: i64): i64
  return f(x)
endfn

fn pick(): fn(i64): i64
  return twice
endfn

fn picker(): fn(): fn(i64): i64
  return pick
endfn

fn describe(s: str, p: Pair, k: i8): i64
  print_str(s)
  return p.a * 100 + p.b + k as i64
endfn

fn run_closures(): i64
  var base: i64 = 10
  var add = fn(v: i64): i64
    return v + base
  endfn
  base = 1000
  return add(5) + add(6)
endfn

print_i64(apply(twice, 21))
var g = twice
print_i64(g(5))
print_i64(pick()(8))
print_i64(picker()()(9))
var d = describe
print_i64(d("text", Pair(a: 3, b: 4), -2))
print_i64(run_closures())
)");
    Outcome r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines({"42", "10", "16", "18", "text", "302", "31"}));
}

// ---- built-ins --------------------------------------------------------------------------

TEST(X64TreeRun, BuiltinsThatRunWithoutTheRuntimeSource) {
    // The file must exist while the Tree is built, since embed takes its bytes at compile time; it
    // is removed after the run.
    std::string embedded = temp_path("embed");
    {
        FILE* f = fopen(embedded.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("embedded bytes", f);
        fclose(f);
    }
    std::string program = R"(fn triple(x: *u8): i64
  return (x as i64) * 3
endfn

print_i64(wrap_add(9223372036854775807, 1))
print_i64(wrap_sub(0 as u8, 1 as u8) as i64)
print_i64(wrap_mul(65536 as i32, 65536 as i32) as i64)
print_i64((bit_and(12, 10) + bit_or(12, 10) * 100 + bit_xor(12, 10) * 10000) as i64)
print_i64(bit_not(0 as u16) as i64)
print_i64(shift_left(1 as i8, 7) as i64)
print_i64(shift_right(-16 as i64, 2))
print_i64(shift_right(240 as u8, 4) as i64)
print_i64((sqrt_f64(2.25) * 100.0) as i64)
var cell: u64 = 5
poke32(&cell, 305419896)
print_i64(peek8(&cell) as i64)
print_i64(peek16(&cell) as i64)
print_i64(peek64(&cell) as i64)
print_i64(atomic_add(&cell, 2) as i64)
print_bool(atomic_compare_swap(&cell, 1, 9))
print_bool(atomic_compare_swap(&cell, 305419898, 9))
print_i64(atomic_swap(&cell, 11) as i64)
atomic_store(&cell, 12)
print_i64(atomic_load(&cell) as i64)
var small: i32 = -7
print_i64(atomic_add(&small, 3) as i64)
print_i64(atomic_swap(&small, -1) as i64)
var byte: u8 = 200
print_i64(atomic_add(&byte, 100) as i64)
print_i64(byte as i64)
atomic_fence()
cpu_relax()
var s = "hello world"
print_i64(str_len(s) as i64)
print_str(str_from_bytes(str_ptr(s), 5))
var n = syscall3(1, 1, str_ptr(s), 6)
print_i64(n)
print_i64(__os_write(1, str_ptr("os\n"), 3))
var m = alloc(64)
poke64(m, 4242)
var m2 = realloc_mem(m, 4096)
print_i64(peek64(m2) as i64)
dealloc(m2)
var e = embed("EMBEDDED")
print_str(str_from_bytes(&e[0], e.len))
print_i64(__os_kind())
print_bool(target_linux())
print_bool(target_windows())
print_bool(target_64bit())
print_bool(target_freestanding())
print_bool(__rt_data_end() > __rt_data_start())
print_i64(peek64(__os_args()) as i64)
print_i64(thread_wait(thread_start(triple, 14 as *u8)))
asm_bytes(184, 7, 0, 0, 0)
print_i32(-5)
__os_exit(9)
print_i64(0)
)";
    // The raw string cannot hold a path made at run time, so the 8 letters of the placeholder are
    // replaced before compiling.
    program.replace(program.find("EMBEDDED"), 8, embedded);
    Tree t(program);
    // Two arguments and the program's own name make the count of 3 that is read through __os_args.
    Outcome r = t.run("", "one two");
    remove(embedded.c_str());
    // The status comes from __os_exit(9), which must also keep the last print from running.
    EXPECT_EQ(r.status, 9) << r.err;
    // 61408 is 8 + 14 * 100 + 6 * 10000. 305419896 is 0x12345678, so its low byte is 0x78 = 120
    // and its low half 0x5678 = 22136. The atomic add and swap return the old value: the byte
    // gives 200 and then holds 300 - 256 = 44. The system call writes "hello " without a newline,
    // so its result 6 ends up on the same line, and the order requires earlier prints to be
    // written out by then.
    EXPECT_EQ(r.out, lines({"-9223372036854775808", "255", "0", "61408", "65535", "-128", "-4", "15", "150", "120",
                            "22136", "305419896", "305419896", "false", "true", "9", "12", "-7", "-4", "200", "44", "11", "hello",
                            "hello 6", "os", "3", "4242", "embedded bytes", "0", "true", "false", "true", "false",
                            "true", "3", "42", "-5"}));
}

TEST(X64TreeRun, ShiftRangeIsCheckedUnlessUnchecked) {
    // With n = 64 the first shift is by 63, the largest allowed, and sets the sign bit; the second
    // is one too far. n is a variable, so the amount is tested when the program runs.
    const char* program = R"(var n = 64
var one: i64 = 1
print_i64(shift_left(one, n - 1))
print_i64(shift_left(one, n))
)";
    Tree checked(program);
    Outcome r = checked.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "-9223372036854775808\n");
    EXPECT_EQ(r.err,
              "runtime error: shift amount out of range (it must be from 0 to the type's bit width minus 1) (at line "
              "4, column 21)\n");
    Options o;
    o.unchecked = true;
    o.release = true;
    Tree unchecked(program, o);
    r = unchecked.run();
    EXPECT_EQ(r.status, 0);
    // Without the check the processor decides: a 64-bit shift uses the low 6 bits of the count, so
    // 64 acts as 0 and the value stays 1.
    EXPECT_EQ(r.out, "-9223372036854775808\n1\n");
}

}  // namespace
