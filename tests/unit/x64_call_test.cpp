// The bytes of the tree tier's calls and statements: the own convention with
// every kind of argument and an aggregate result, the System V and Win64
// conventions through function values, extern calls and their results, the
// argument limit, the built-ins that need a target of their own, the inliner
// with its limits, range loops, for-in and returns; and the errors of calls.
#include "x64_tree_fixture.h"

#include <algorithm>
#include <string>

namespace {

using namespace x64tree;

// The code holds the bytes (upper-case hex, one space apart).
void expect_bytes(const std::string& code, const std::string& want, const char* what) {
    EXPECT_NE(code.find(want), std::string::npos) << what << "\nwant: " << want << "\ncode: " << code;
}

const char pair_struct[] = R"(struct P
  a: i64
  b: i32
endstruct
)";

TEST(X64CallBytes, OwnConventionPushesEveryKindOfArgument) {
    Tree t(std::string(pair_struct) + R"(
fn take(x: i32, s: str, p: P): P
  return p
endfn

fn caller(s: str, p: P): i64
  var q = take(7, s, p)
  return q.a
endfn
)");
    ASSERT_FALSE(t.gen.failed) << t.gen.error_text;
    // s at [rbp+0x20] and [rbp+0x28], p at [rbp+0x10]. s, p and q are chosen
    // for r12 to r14 (the table counts their uses; only one-slot values take
    // the register), which are saved at -8 to -24; the record slot is -32 and
    // the copy of the result -48.
    expect_bytes(t.bytes("caller"),
                 "B8 07 00 00 00 50 "                                     // 7; push rax
                 "48 8B 85 20 00 00 00 48 8B 95 28 00 00 00 52 50 "       // s; push rdx; push rax
                 "48 8D 85 10 00 00 00 "                                  // lea rax, [p]
                 "48 81 EC 10 00 00 00 48 89 E7 48 89 C6 B9 10 00 00 00 F3 A4 "   // sub rsp, 16; copy p
                 "E8 00 00 00 00 48 81 C4 28 00 00 00 "                   // call take; add rsp, 40
                 "48 8D BD D0 FF FF FF 48 89 C6 B9 10 00 00 00 F3 A4 48 8D 85 D0 FF FF FF",   // the result copied
                 "the call of take");
    // The struct result goes through the thread's struct-result area.
    expect_bytes(t.bytes("take"),
                 "48 8D 85 10 00 00 00 "                                  // lea rax, [p]
                 "65 48 8B 3C 25 00 00 00 00 48 81 C7 80 10 00 00 "       // rdi = block + 4224
                 "48 89 C6 B9 10 00 00 00 F3 A4 "                         // copy 16 bytes
                 "65 48 8B 04 25 00 00 00 00 48 05 80 10 00 00 "          // rax = block + 4224
                 "65 48 8B 0C 25 00 00 00 00 48 FF 49 10 4C 8B A5 F8 FF FF FF 48 89 EC 5D C3",   // epilogue
                 "the return of take");
}

const char value_call[] = R"(
fn target(a: i64, x: f64, s: str, p: P, y: f32): i64
  return a
endfn

fn caller(y: f32): i64
  var f = target
  return f(5, 1.5, "ab", P(a: 1, b: 2), y)
endfn
)";

TEST(X64CallBytes, SystemVThroughAFunctionValue) {
    Tree t(std::string(pair_struct) + value_call);
    ASSERT_FALSE(t.gen.failed) << t.gen.error_text;
    // a rdi, x xmm0, s (its address) rsi, p (its address) rdx, y xmm1 as an
    // f32; no stack arguments; eax = 2 xmm registers.
    expect_bytes(t.bytes("caller"),
                 "53 48 89 E3 48 83 E4 F0 "
                 "48 8B BB 28 00 00 00 F3 0F 7E 83 20 00 00 00 48 8B B3 18 00 00 00 48 8B 93 10 00 00 00 "
                 "66 0F 6E 8B 08 00 00 00 B8 02 00 00 00 FF 93 30 00 00 00 48 89 DC 5B 48 81 C4 30 00 00 00",
                 "the System V call");
    EXPECT_EQ(t.gen.func_address_taken[t.index("target")], 1);
}

TEST(X64CallBytes, Win64ThroughAFunctionValue) {
    Options o;
    o.target = 1;
    Tree t(std::string(pair_struct) + value_call, o);
    ASSERT_FALSE(t.gen.failed) << t.gen.error_text;
    // By position: a rcx, x xmm1, s r8, p r9, y on the stack (one: an
    // 8-byte pad first), then the 32-byte home area; no eax.
    expect_bytes(t.bytes("caller"),
                 "53 48 89 E3 48 83 E4 F0 48 83 EC 08 FF B3 08 00 00 00 48 83 EC 20 "
                 "48 8B 8B 28 00 00 00 F3 0F 7E 8B 20 00 00 00 4C 8B 83 18 00 00 00 4C 8B 8B 10 00 00 00 "
                 "FF 93 30 00 00 00 48 89 DC 5B 48 81 C4 30 00 00 00",
                 "the Win64 call");
}

TEST(X64CallBytes, ExternResultsAreExtendedFromTheirWidth) {
    Tree t(R"(extern "libc.so.6" fn get_i32(): i32
extern "libc.so.6" fn get_u8(): u8
extern "libc.so.6" fn get_bool(): bool as "other_name"
extern "libc.so.6" fn get_f32(x: f32, n: i16): f32

fn f(): i64
  var a = get_i32() as i64
  var b = get_u8() as i64
  var c = get_bool()
  var d = get_f32(get_f32(1.5, 2), 3)
  return a + b
endfn
)");
    ASSERT_FALSE(t.gen.failed) << t.gen.error_text;
    std::string code = t.bytes("f");
    // call [rip+slot], then the result's extension.
    expect_bytes(code, "B8 00 00 00 00 FF 15 00 00 00 00 48 89 DC 5B 48 63 C0", "i32: movsxd rax, eax");
    expect_bytes(code, "B8 00 00 00 00 FF 15 00 00 00 00 48 89 DC 5B 0F B6 C0", "u8 and bool: movzx eax, al");
    expect_bytes(code, "FF 15 00 00 00 00 48 89 DC 5B 48 81 C4 10 00 00 00 66 0F 7E C0", "f32: movd eax, xmm0");
    ASSERT_EQ(t.gen.imports.count, 4u);
    EXPECT_STREQ(t.gen.imports.libraries[0], "libc.so.6");
    EXPECT_STREQ(t.gen.imports.symbols[0], "get_i32");
    EXPECT_STREQ(t.gen.imports.symbols[2], "other_name");
    EXPECT_STREQ(t.gen.imports.symbols[3], "get_f32");
    EXPECT_EQ(t.gen.import_fixups.count, 5u);
}

// A call through a function value with count arguments (an extern may have no
// more than 64 parameters in the first place).
std::string many_arguments(int count) {
    std::string params, args;
    for (int i = 0; i < count; i++) {
        params += std::string(i ? ", " : "") + "i64";
        args += std::string(i ? ", " : "") + std::to_string(i);
    }
    return "var address: u64\nvar wide = address as fn(" + params + "): i64\nprint_i64(wide(" + args + "))\n";
}

TEST(X64CallBytes, CallsIntoCPassAtMost64Arguments) {
    Tree ok(many_arguments(64));
    EXPECT_FALSE(ok.gen.failed) << ok.gen.error_text;
    Tree too_many(many_arguments(65));
    EXPECT_TRUE(too_many.gen.failed);
    // The 65th argument, "64", stands at column 10 + the length of the others.
    std::string args;
    for (int i = 0; i < 64; i++) args += std::to_string(i) + ", ";
    EXPECT_EQ(std::string(too_many.gen.error_text),
              "3:" + std::to_string(16 + args.size()) + ": a call into C can pass at most 64 arguments");
}

// ---- built-ins of one target, and the errors of calls -------------------------------------

TEST(X64CallBytes, FreestandingPortsBootAreaAndRefusals) {
    Options o;
    o.target = 2;
    Tree ports(R"(fn system_exit(code: i32)
  port_out8(0xF4, code as u8)
endfn
var magic = boot_magic()
var info = boot_info()
port_out16(0x3F8, 0x1234)
port_out32(0x3F8, 7)
var a = port_in8(0x3F8)
var b = port_in16(0x3F8)
var c = port_in32(0x3F8)
var f = target_freestanding()
)",
               o);
    ASSERT_FALSE(ports.gen.failed) << ports.gen.error_text;
    std::string code = ports.listing(nullptr);
    for (const char* want : {"mov eax,DWORD PTR [rip+0x", "mov rax,QWORD PTR [rip+0x", "out dx,ax", "out dx,eax",
                             "in al,dx", "movzx eax,al", "in ax,dx", "movzx eax,ax", "in eax,dx", "mov eax,0x1"})
        EXPECT_NE(code.find(want), std::string::npos) << want << "\n" << code;
    EXPECT_NE(ports.listing("system_exit").find("out dx,al"), std::string::npos);
    // boot_magic reads the boot area, boot_info the word after it.
    bool magic = false, info = false;
    for (uint64_t i = 0; i < ports.gen.data_fixups.count; i++) {
        const Fixup& f = ports.gen.data_fixups.items[i];
        if (f.position < ports.top_start) continue;
        magic |= f.target == (int64_t)ports.gen.boot_offset;
        info |= f.target == (int64_t)ports.gen.boot_offset + 8;
    }
    EXPECT_TRUE(magic && info);

    Tree external(R"(extern "libc.so.6" fn puts(s: *u8): i32
fn system_exit(code: i32)
  puts(0 as *u8)
endfn
)",
                  o);
    EXPECT_TRUE(external.gen.target_error);
    EXPECT_STREQ(external.gen.error_text,
                 "3:7: a freestanding program has no libraries to call into -- there's no operating system to load "
                 "them (linking a static library into a freestanding program comes next)");
}

TEST(X64CallBytes, ErrorsOfCalls) {
    Options windows;
    windows.target = 1;
    Tree syscall(R"(var n = syscall1(60, 0)
)",
                 windows);
    EXPECT_STREQ(syscall.gen.error_text,
                 "1:17: 'syscall1' is a Linux system call -- Windows has no stable syscall numbers to call this way");
    EXPECT_FALSE(syscall.gen.target_error);

    Tree assembly("asm(\"nop\")\n");
    EXPECT_STREQ(assembly.gen.error_text,
                 "1:4: asm(\"...\") needs an assembler, which the native backend doesn't carry -- use asm_bytes(...) "
                 "for exact instruction bytes");

    // A file that was there when the program was checked but is gone when it
    // is compiled.
    std::string path = temp_path("gone");
    Options o;
    o.after_check = [&] { remove(path.c_str()); };
    Tree gone("var e = embed(\"" + path + "\")\n", o);
    EXPECT_EQ(std::string(gone.gen.error_text), "1:14: can't read '" + path + "' to embed it");

    // An empty file embeds as a str of length 0 over a single NUL.
    std::string empty = temp_path("empty");
    Tree nothing("var e = embed(\"" + empty + "\")\nprint_i64(e.len as i64)\n");
    remove(empty.c_str());
    EXPECT_EQ(nothing.run().out, "0\n");

    // Threads need an operating system: on a freestanding target the checker
    // refuses the call first, so the call is given to the compiler directly.
    X64Gen g{};
    g.target = 2;
    g.internal_fn = 1;
    ExprNode* call = expr_call(expr_ident("thread_wait", 4, 2), nullptr, 0, 4, 13);
    x64_gen_call(&g, call);
    EXPECT_TRUE(g.target_error);
    EXPECT_STREQ(g.error_text, "4:13: threads need an operating system -- 64-bit Linux or Windows");
    x64_gen_free(&g);
    expr_free(call);
    // The freestanding rule, outside internal functions: printing without a
    // system_write (the checker lets library code through to here).
    g = X64Gen{};
    g.target = 2;
    call = expr_call(expr_ident("print_i64", 2, 1), nullptr, 0, 2, 10);
    x64_gen_call(&g, call);
    EXPECT_TRUE(g.target_error);
    EXPECT_STREQ(g.error_text,
                 "2:10: 'print_i64' needs somewhere to write: define fn system_write(stream: i32, bytes: *u8, "
                 "count: usize)");
    expr_free(call);
    x64_gen_free(&g);
    // A name that is no function of the program.
    g = X64Gen{};
    call = expr_call(expr_ident("nothing_here", 7, 1), nullptr, 0, 7, 13);
    x64_gen_call(&g, call);
    EXPECT_STREQ(g.error_text, "7:13: 'nothing_here' isn't supported by the native backend yet");
    EXPECT_FALSE(g.target_error);
    expr_free(call);
    x64_gen_free(&g);
}

// ---- the inliner ------------------------------------------------------------------------

TEST(X64Inline, SmallFunctionsAreExpandedWithinTheirLimits) {
    // Inline sizes: -x + x + ... (20 names) is 20 + 19 + 1 = 40; x + ... (21
    // names) is 21 + 20 = 41.
    std::string sum40 = "-x", sum41 = "x";
    for (int i = 0; i < 19; i++) sum40 += " + x";
    for (int i = 0; i < 20; i++) sum41 += " + x";
    Tree t(std::string(pair_struct) + R"(
fn sq(x: i32): i32
  return x * x
endfn

fn limit40(x: i32): i32
  return )" + sum40 + R"(
endfn

fn limit41(x: i32): i32
  return )" + sum41 + R"(
endfn

fn five(x: i32): i32
  var a = x + 1
  var b = a + 1
  var c = b + 1
  var d = c + 1
  return d
endfn

fn six(x: i32): i32
  var a = x + 1
  var b = a + 1
  var c = b + 1
  var d = c + 1
  var e = d + 1
  return e
endfn

fn self(x: i32): i32
  return self(x)
endfn

fn text(s: str): i32
  return 1
endfn

fn pair(x: i64): P
  return P(a: x, b: 1)
endfn

fn addr(x: i32): i32
  var p = &x
  return *p
endfn

fn user(n: i32): i32
  var k = n
  var r = sq(3) + limit40(k) + limit41(k) + five(k) + six(k) + text("a") + addr(4)
  var q = pair(r as i64)
  return r + sq(k) + q.b
endfn

print_i64(user(2) as i64)
print_i64(sq(9) as i64)
)");
    ASSERT_FALSE(t.gen.failed) << t.gen.error_text;
    auto [start, end] = t.range("user");
    for (const char* name : {"sq", "limit40", "five", "addr"})
        EXPECT_EQ(t.calls_of(t.index(name), start, end), 0) << name << " is expanded";
    for (const char* name : {"limit41", "six", "text", "pair"})
        EXPECT_EQ(t.calls_of(t.index(name), start, end), 1) << name << " is called";
    EXPECT_EQ(t.calls_of(t.index("self"), t.range("self").first, t.range("self").second), 1);
    EXPECT_EQ(t.gen.inline_state[t.index("self")], 1);
    EXPECT_EQ(t.gen.inline_state[t.index("limit41")], 1);
    EXPECT_EQ(t.gen.inline_state[t.index("sq")], 2);
    EXPECT_EQ(t.gen.inline_state[t.index("six")], 1);
    // sq(3) folds to 9 with the literal bound to x: no multiply; sq(k) reads
    // k's register.
    std::string code = t.listing("user");
    EXPECT_NE(code.find("mov eax,0x9"), std::string::npos) << code;
    // The top level is not a function body: it calls sq.
    EXPECT_EQ(t.calls_of(t.index("sq"), t.top_start, t.top_end), 1);
    Outcome r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    int64_t k = 2;
    int64_t want = 9 + 18 * k + 21 * k + (k + 4) + (k + 5) + 1 + 4 + k * k + 1;
    EXPECT_EQ(r.out, std::to_string(want) + "\n81\n");
}

TEST(X64Inline, ArgumentsAreBoundAliasedOrCopied) {
    Tree t(R"(fn add(a: i64, b: i64): i64
  return a + b
endfn

fn take_address(x: i64): i64
  var p = &x
  return *p + 1
endfn

fn user(n: i64): i64
  var total: i64 = 0
  for i = 1 as i64, n do
    total = total + add(i, 100)
  end
  return total + take_address(5)
endfn

print_i64(user(3))
)");
    ASSERT_FALSE(t.gen.failed) << t.gen.error_text;
    std::string code = t.listing("user");
    // add(i, 100): i lives in r12 and is read from there; 100 folds in as an
    // immediate. take_address(5): its x needs a slot, so the literal is stored.
    EXPECT_NE(code.find("mov rax,r12"), std::string::npos) << code;
    EXPECT_NE(code.find("add rax,0x64"), std::string::npos) << code;
    EXPECT_NE(code.find("mov eax,0x5\nmov QWORD PTR [rbp-0x"), std::string::npos) << code;
    Outcome r = t.run();
    EXPECT_EQ(r.out, "312\n");
}

// ---- statements ---------------------------------------------------------------------------

TEST(X64StmtBytes, RangeLoopsTestTheStepOnlyWhenSigned) {
    Tree t(R"(fn signed_loop(a: i64, b: i64, s: i64)
  for i = a, b, s do
  end
endfn

fn unsigned_loop(a: u8, b: u8)
  for i = a, b do
  end
endfn
)");
    ASSERT_FALSE(t.gen.failed) << t.gen.error_text;
    // Parameters and the loop variable are in registers: a r12... The hidden
    // limit and step live in the frame.
    std::string code = t.listing("signed_loop");
    EXPECT_NE(code.find("test rax,rax\njs "), std::string::npos) << code;
    EXPECT_NE(code.find("cmp rax,rdx\njg "), std::string::npos) << code;
    EXPECT_NE(code.find("cmp rax,rdx\njl "), std::string::npos) << code;
    EXPECT_NE(code.find("add rax,rdx\njo "), std::string::npos) << code;
    std::string u = t.listing("unsigned_loop");
    EXPECT_EQ(u.find("js "), std::string::npos) << u;
    EXPECT_NE(u.find("cmp rax,rdx\nja "), std::string::npos) << u;
    EXPECT_EQ(u.find("jb "), std::string::npos) << u;
    EXPECT_NE(u.find("add rax,rdx\nmovzx ecx,al\ncmp rcx,rax\njne "), std::string::npos) << u;
}

TEST(X64StmtBytes, IfChainsFoldTargetConditions) {
    Tree t(R"(fn on_windows(): i64
  print_i64(1)
  return 1
endfn

fn on_linux(): i64
  print_i64(2)
  return 2
endfn

fn pick(x: i64): i64
  if target_windows() then
    return on_windows()
  elseif x > 3 then
    return 3
  elseif target_linux() then
    return on_linux()
  else
    return on_windows()
  end
endfn
)");
    ASSERT_FALSE(t.gen.failed) << t.gen.error_text;
    auto [start, end] = t.range("pick");
    EXPECT_EQ(t.calls_of(t.index("on_windows"), start, end), 0);
    EXPECT_EQ(t.calls_of(t.index("on_linux"), start, end), 1);
}

TEST(X64StmtBytes, DeadTailsAndInternalFunctions) {
    Tree t(R"(fn g(): i64
  print_i64(7)
  return 7
endfn

fn dead(): i64
  return 1
  g()
endfn

fn revived(x: i64): i64
  if x > 0 then
    goto later
  end
  return 1
  ::later::
  g()
  return 2
endfn

fn __helper(x: i64): i64
  var y = x + 1
  print_i64(y)
  return y
endfn

print_i64(dead() + revived(1) + __helper(1))
)");
    ASSERT_FALSE(t.gen.failed) << t.gen.error_text;
    auto in = [&](const char* caller) { return t.calls_of(t.index("g"), t.range(caller).first, t.range(caller).second); };
    EXPECT_EQ(in("dead"), 0) << "nothing after a return is compiled";
    EXPECT_EQ(in("revived"), 1) << "a label later in the block keeps the rest";
    // An internal function: no stack check, no record, no line entries (the
    // end of the function before it may stand at its start).
    std::string helper = t.listing("__helper");
    EXPECT_EQ(helper.find("cmp rsp"), std::string::npos) << helper;
    EXPECT_EQ(helper.find("gs:"), std::string::npos) << helper;
    auto [start, end] = t.range("__helper");
    for (uint64_t i = 0; i < t.gen.lines.count; i++)
        EXPECT_FALSE(t.gen.lines.items[i].file && t.gen.lines.items[i].offset >= start &&
                     t.gen.lines.items[i].offset < end);
    Outcome r = t.run();
    EXPECT_EQ(r.out, "7\n2\n5\n");
}

// f()()()...: a chain of calls through function values as long as the parser
// allows compiles in a loop. The tree is built by hand (no program could
// type such a chain), every callee typed as a function value.
TEST(X64CallBytes, CallChainsOfAnyLengthCompileWithoutRecursion) {
    constexpr int length = 200000;
    X64Gen g{};
    TypeRef* type = type_fn(nullptr, 0, nullptr, 0, 0);
    x64_place_local(&g, x64_declare_local(&g, "f", type));
    ExprNode* chain = expr_ident("f", 1, 1);
    chain->type = type;
    for (int i = 0; i < length; i++) {
        chain = expr_call(chain, nullptr, 0, 1, 1);
        chain->type = type;
    }
    x64_gen_call(&g, chain);
    EXPECT_FALSE(g.failed) << g.error_text;
    // Each call: push the value, align, call [rbx+8], restore, drop it.
    // Searched in the code's bytes themselves: a text of them would take tens
    // of megabytes, too much for the 32-bit sanitizer build.
    const uint8_t one[] = {0x50, 0x53, 0x48, 0x89, 0xE3, 0x48, 0x83, 0xE4, 0xF0, 0xB8, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x93,
                           0x08, 0x00, 0x00, 0x00, 0x48, 0x89, 0xDC, 0x5B, 0x48, 0x81, 0xC4, 0x08, 0x00, 0x00, 0x00};
    const uint8_t* code = g.code.data;
    const uint8_t* code_end = code + g.code.length;
    int count = 0;
    for (const uint8_t* at = std::search(code, code_end, one, one + sizeof one); at != code_end;
         at = std::search(at + 1, code_end, one, one + sizeof one))
        count++;
    EXPECT_EQ(count, length);
    for (ExprNode* e = chain; e; e = e->kind == EXPR_CALL ? e->callee : nullptr) e->type = nullptr;
    expr_free(chain);
    type_free(type);
    x64_gen_free(&g);
}

}  // namespace
