// The exact bytes of the expression compiler's main forms: programs parsed
// and checked for real, their variables laid out by the tests' statement
// compiler, and the last statement's expression compiled alone. "??" stands
// for a call's rel32 and a message's length (the run tests hold the texts);
// data references stay unresolved (zero). Long sequences are decoded by
// objdump as well, and the errors of what this back end does not support yet
// are checked on hand-made trees.
#include <cinttypes>
#include <cstdarg>
#include <functional>

#include "x64_expr_fixture.h"

namespace {

using x64expr::Program;

// An if as the last statement goes through the conditional jump compiler whatever the mode is. The
// mode matters for a var or a print, where address asks for the operand's address instead of its
// value.
enum class Mode { value, jump_if_false, address };

// Compiles every top-level statement but the last with the tests' statement
// compiler, then the last one's expression (a var's initial value, a print's
// argument, or an if's condition); its bytes.
std::string compile_last(Program& p, Mode mode = Mode::value, const std::function<void(X64Gen*)>& setup = {}) {
    // The streamed text is evaluated only when the check fails, so reports[0] is not read from an
    // empty list.
    EXPECT_TRUE(p.reports.empty()) << p.reports[0];
    // Runtime routines at nonzero offsets, so that their calls are emitted.
    for (int i = 0; i < 16; i++) buf_emit_bytes(&p.gen.code, 1, 0xCC);
    // Offsets 1 and 2 lie inside the sixteen filler bytes. Nothing here runs the code, so the
    // routines need a nonzero position but no real body.
    p.gen.rt[RT_FAIL] = 1;
    p.gen.rt[RT_INDEX_ERROR] = 2;
    const Stmt* last = nullptr;
    // The loop stays one statement behind: each statement is compiled when the next one turns up,
    // which leaves the final one in last, uncompiled. Functions, structs and enums are skipped, so
    // they emit no code before the measured expression.
    for (uint64_t i = 0; i < p.decls.count; i++) {
        if (p.decls.items[i]->kind != DECL_STMT) continue;
        if (last) p.statement(last);
        last = p.decls.items[i]->stmt;
    }
    // The hook runs after the earlier statements and before start is taken, so a changed
    // scratch_depth or float_depth affects the last expression alone.
    if (setup) setup(&p.gen);
    uint64_t start = p.gen.code.length;
    // Collects the places of jumps taken when the condition is false. They are never patched here,
    // which is why the expected conditions end in jumps with a zero rel32.
    U64Vec jumps{};
    if (last->kind == STMT_IF) {
        x64_gen_cond_jump(&p.gen, last->arms[0].cond, 0, &jumps);
    } else {
        // A statement that is neither an if nor a var must be a call with at least one argument,
        // because args[0] is read without a check.
        const ExprNode* e = last->kind == STMT_VAR ? last->init : last->expr->args[0];
        if (mode == Mode::address)
            x64_gen_address(&p.gen, e);
        else
            x64_gen_expr(&p.gen, e);
    }
    // The list's storage is released here. For a var or a print nothing was added, items is still
    // null, and free does nothing.
    free(jumps.items);
    EXPECT_FALSE(p.gen.failed) << p.gen.error_text;
    // Cutting at start leaves out the filler and the code of the earlier statements, so a pattern
    // describes one expression.
    return x64expr::hex(p.gen.code.data + start, p.gen.code.length - start);
}

// Builds a new Program for each text, so frame slots and code offsets start afresh and cases can't
// influence each other. A test that must look at the generator afterwards builds its own Program
// and calls the other overload.
std::string compile_last(const std::string& text, const std::function<void(X64Gen*)>& setup = {}) {
    Program p(text);
    return compile_last(p, Mode::value, setup);
}

// A check site: jcc over the report when cc holds, then lea rsi, mov edx,
// call of the runtime-error routine.
std::string site(int cc) {
    // The opcode of a short jcc is 0x70 plus the condition number. Its distance 0x11 is 17, the
    // size of what it skips: lea 7, mov 5 and call 5. If the report sequence changes size, this
    // byte has to change too. The outer spaces let pieces be joined with +; the matcher has to
    // accept the doubled spaces this makes.
    char text[80];
    snprintf(text, sizeof text, " %02X 11 48 8D 35 00 00 00 00 BA ?? ?? ?? ?? E8 ?? ?? ?? ?? ", 0x70 + cc);
    return text;
}

// Writes the low byte first, as x86 stores immediates: 15 becomes 0F 00 00 00. The shifts bind
// tighter than the masks, and the last one needs no mask since v has 32 bits.
std::string le32(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, " %02X %02X %02X %02X ", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
    return text;
}

// The low half comes first, so 0x5555555555555556 starts with 56 and goes on with seven bytes of
// 55.
std::string le64(uint64_t v) { return le32((uint32_t)v) + le32((uint32_t)(v >> 32)); }

struct Case {
    std::string text;
    std::string pattern;
};

// The same setup is applied to each case. A mismatch prints the program with both byte strings and
// the loop goes on, so one run shows all the cases that differ.
void check_cases(const std::vector<Case>& cases, const std::function<void(X64Gen*)>& setup = {}) {
    for (const Case& c : cases) {
        std::string bytes = compile_last(c.text, setup);
        EXPECT_TRUE(x64expr::bytes_match(bytes, c.pattern)) << c.text << "\n  got:  " << bytes
                                                           << "\n  want: " << c.pattern;
    }
}

// The loads of the first two i64 variables, which most cases begin with.
class X64ExprBytes : public testing::Test {
protected:
    // F8 FF FF FF is -8 as a four-byte displacement. Scalars take an 8-byte slot whatever their
    // type, so narrower variables in the cases below are found at the same offsets.
    const std::string A = " 48 8B 85 F8 FF FF FF ";        // mov rax, [rbp-8]
    const std::string B_RCX = " 48 8B 8D F0 FF FF FF ";    // mov rcx, [rbp-16]
};
// The declaration order fixes the slots: a at rbp-8 and b at rbp-16, matching A and B_RCX.
// Swapping the two lines would break the patterns built from them.
const char* const I64 = "var a: i64 = 1\nvar b: i64 = 2\n";

// Makes a std::string first, because two C string pointers can't be added.
std::string with(const char* vars, const char* last) { return std::string(vars) + last; }

// A loaded integer fills all of rax: signed types are sign-extended, while unsigned ones and bool
// are zero-extended, partly by the 32-bit write itself. A str or slice comes as pointer in rax and
// length in rdx, and a fixed array as its address. Variables named g_ are read relative to rip,
// and reg_b is read from r13.
TEST_F(X64ExprBytes, VariablesAndLiterals) {
    // The integer literals show three encodings: 5 uses mov eax with zero extension, -1 a
    // sign-extended imm32, and 2147483648, one past the signed 32-bit range, a full imm64. Floats
    // travel as their bit patterns, so 1.5 as f64 is 0x3FF8000000000000. The slot of arr is at
    // rbp-64 because its list literal has already taken the 32 bytes above it.
    check_cases({
        {"var a: i64 = 1\nvar r = a\n", A},
        {"var a: i32 = 1\nvar r = a\n", "48 63 85 F8 FF FF FF"},
        {"var a: u32 = 1\nvar r = a\n", "8B 85 F8 FF FF FF"},
        {"var a: i16 = 1\nvar r = a\n", "48 0F BF 85 F8 FF FF FF"},
        {"var a: u16 = 1\nvar r = a\n", "0F B7 85 F8 FF FF FF"},
        {"var a: i8 = 1\nvar r = a\n", "48 0F BE 85 F8 FF FF FF"},
        {"var a: bool = true\nvar r = a\n", "0F B6 85 F8 FF FF FF"},
        {"var a: f32 = 1.0\nvar r = a\n", "8B 85 F8 FF FF FF"},
        {"var g_a: i64 = 1\nvar r = g_a\n", "48 8B 05 00 00 00 00"},
        {"var g_a: i16 = 1\nvar r = g_a\n", "48 0F BF 05 00 00 00 00"},
        {"var reg_a: i64 = 1\nvar reg_b: u8 = 1\nvar r = reg_b\n", "4C 89 E8"},
        {"var s: str = \"x\"\nvar r = s\n", "48 8B 85 F0 FF FF FF 48 8B 95 F8 FF FF FF"},
        {"var g_s: str = \"x\"\nvar r = g_s\n", "48 8B 05 00 00 00 00 48 8B 15 00 00 00 00"},
        {"var arr: [4]i64 = [1, 2, 3, 4]\nvar r = arr\n", "48 8D 85 C0 FF FF FF"},
        {"var r: i64 = 5\n", "B8 05 00 00 00"},
        {"var r: i64 = -1\n", "48 C7 C0 FF FF FF FF"},
        {"var r: i64 = 2147483648\n", "48 B8 00 00 00 80 00 00 00 00"},
        {"var r: f64 = 1.5\n", "48 B8 00 00 00 00 00 00 F8 3F"},
        {"var r: f32 = 1.5\n", "48 B8 00 00 C0 3F 00 00 00 00"},
        {"var r = \"hi\"\n", "48 8D 05 00 00 00 00 BA 02 00 00 00"},
        {"var r = true\n", "B8 01 00 00 00"},
        {"enum Color\n  Red, Green, Blue\nendenum\nvar r = Color.Blue\n", "B8 02 00 00 00"},
        {"var r = sizeof(i32)\n", "B8 04 00 00 00"},
        {"var arr: [4]i64 = [1, 2, 3, 4]\nvar r = arr.len\n", "B8 04 00 00 00"},
        {"var arr: [4]i64 = [1, 2, 3, 4]\nvar sl: []i64 = arr\nvar r = sl.len\n",
         "48 8B 85 B0 FF FF FF 48 8B 95 B8 FF FF FF 48 89 D0"},
    });
}

// 64-bit results are checked by flags: overflow for i64, carry for u64 subtraction. Narrower
// signed types are computed in 64 bits, then sign-extended from their own width and compared. For
// i32, 2147483647 + 1 gives 0x80000000, whose extension is -2147483648, so the values differ and
// the report runs. Bit operators and left shifts of narrow types just cut the result back to the
// width.
TEST_F(X64ExprBytes, IntegerOperatorForms) {
    // A variable shift count is compared unsigned, so -1 fails like 32 does. Signed 64-bit
    // division also tests for the lowest value divided by -1, which would fault in idiv; the jump
    // 75 20 skips that 32-byte test for other divisors. For i32 the quotient 2147483648 fits in
    // rax and the range check finds it. In && and ||, 15 hex is the 21 bytes of the right
    // operand's code plus its closing jmp.
    check_cases({
        // general path, simple right operand
        {with(I64, "var r = a + b\n"), A + B_RCX + "48 01 C8" + site(X64_CC_NO)},
        {"var a: u64 = 1\nvar b: u64 = 2\nvar r = a - b\n", A + B_RCX + "48 29 C8" + site(X64_CC_AE)},
        {"var a: i32 = 1\nvar b: i32 = 2\nvar r = a + b\n",
         "48 63 85 F8 FF FF FF 48 63 8D F0 FF FF FF 48 01 C8 48 63 C8 48 39 C1" + site(X64_CC_E)},
        {"var a: u64 = 1\nvar b: u64 = 2\nvar r = a * b\n", A + B_RCX + "48 F7 E1" + site(X64_CC_NO)},
        {"var a: u64 = 1\nvar r = a * 3\n", A + "48 C7 C1 03 00 00 00 48 F7 E1" + site(X64_CC_NO)},
        // immediate forms
        {with(I64, "var r = a + 5\n"), A + "48 05 05 00 00 00" + site(X64_CC_NO)},
        {with(I64, "var r = a - 5\n"), A + "48 2D 05 00 00 00" + site(X64_CC_NO)},
        {with(I64, "var r = a * 3\n"), A + "48 69 C0 03 00 00 00" + site(X64_CC_NO)},
        {"var a: i16 = 1\nvar r = a * 3\n",
         "48 0F BF 85 F8 FF FF FF 48 69 C0 03 00 00 00 48 0F BF C8 48 39 C1" + site(X64_CC_E)},
        {"var a: i32 = 1\nvar r = a | 255\n", "48 63 85 F8 FF FF FF 48 0D FF 00 00 00 48 63 C0"},
        {"var a: u64 = 1\nvar r = a & 255\n", A + "48 25 FF 00 00 00"},
        {with(I64, "var r = a < 10\n"), A + "48 3D 0A 00 00 00 0F 9C C0 0F B6 C0"},
        {"var a: u16 = 1\nvar r = a << 3\n", "0F B7 85 F8 FF FF FF 48 C1 E0 03 0F B7 C0"},
        {"var a: i16 = 1\nvar r = a >> 3\n", "48 0F BF 85 F8 FF FF FF 48 C1 F8 03"},
        // comparisons, bit operators and shifts on the general path
        {"var a: u32 = 1\nvar b: u32 = 2\nvar r = a < b\n",
         "8B 85 F8 FF FF FF 8B 8D F0 FF FF FF 48 39 C8 0F 92 C0 0F B6 C0"},
        {"var a: u8 = 1\nvar b: u8 = 2\nvar r = a & b\n",
         "0F B6 85 F8 FF FF FF 0F B6 8D F0 FF FF FF 48 21 C8 0F B6 C0"},
        {"var a: i32 = 1\nvar b: i32 = 2\nvar r = a << b\n",
         "48 63 85 F8 FF FF FF 48 63 8D F0 FF FF FF 48 83 F9 20" + site(X64_CC_B) + "48 D3 E0 48 63 C0"},
        {"var a: u8 = 1\nvar b: u8 = 2\nvar r = a >> b\n",
         "0F B6 85 F8 FF FF FF 0F B6 8D F0 FF FF FF 48 83 F9 08" + site(X64_CC_B) + "48 D3 E8"},
        // division and remainder by variables
        {with(I64, "var r = a / b\n"), A + B_RCX + "48 85 C9" + site(X64_CC_NE) +
                                           "48 83 F9 FF 75 20 49 B8 00 00 00 00 00 00 00 80 4C 39 C0" +
                                           site(X64_CC_NE) + "48 99 48 F7 F9"},
        {"var a: u32 = 1\nvar b: u32 = 2\nvar r = a % b\n",
         "8B 85 F8 FF FF FF 8B 8D F0 FF FF FF 48 85 C9" + site(X64_CC_NE) + "31 D2 48 F7 F1 48 89 D0"},
        {"var a: i32 = 1\nvar b: i32 = 2\nvar r = a / b\n",
         "48 63 85 F8 FF FF FF 48 63 8D F0 FF FF FF 48 85 C9" + site(X64_CC_NE) + "48 99 48 F7 F9 48 63 C8 48 39 C1" +
             site(X64_CC_E)},
        // && and || as values
        {"var a: bool = true\nvar b: bool = false\nvar r = a && b\n",
         "0F B6 85 F8 FF FF FF 48 85 C0 0F 84 15 00 00 00 0F B6 85 F0 FF FF FF 48 85 C0 0F 95 C0 0F B6 C0 "
         "E9 05 00 00 00 B8 00 00 00 00"},
        {"var a: bool = true\nvar b: bool = false\nvar r = a || b\n",
         "0F B6 85 F8 FF FF FF 48 85 C0 0F 85 15 00 00 00 0F B6 85 F0 FF FF FF 48 85 C0 0F 95 C0 0F B6 C0 "
         "E9 05 00 00 00 B8 01 00 00 00"},
        // unary operators
        {"var a: i32 = 1\nvar r = -a\n", "48 63 85 F8 FF FF FF 48 F7 D8 48 63 C8 48 39 C1" + site(X64_CC_E)},
        {"var a: u32 = 1\nvar r = -a\n", "8B 85 F8 FF FF FF 48 F7 D8 48 85 C0" + site(X64_CC_E)},
        {with(I64, "var r = -a\n"), A + "48 F7 D8" + site(X64_CC_NO)},
        {"var a: i16 = 1\nvar r = ~a\n", "48 0F BF 85 F8 FF FF FF 48 F7 D0 48 0F BF C0"},
        {"var a: bool = true\nvar r = !a\n", "0F B6 85 F8 FF FF FF 83 F0 01"},
        {"var a: f64 = 1.0\nvar r = -a\n", A + "48 0F BA F8 3F"},
        {"var a: f32 = 1.0\nvar r = -a\n", "8B 85 F8 FF FF FF 0F BA F8 1F"},
        {"var a: i64 = 1\nvar r = &a\n", "48 8D 8D F8 FF FF FF 48 89 C8"},
        {"var a: i32 = 1\nvar p: *i32 = &a\nvar r = *p\n", "48 8B 85 F0 FF FF FF 48 89 C1 48 63 01"},
    });
}

// The right operand has to end in rcx and the left in rax, and evaluating a product uses both
// registers. These cases fix where the finished left value waits meanwhile, and that a literal
// left operand is loaded last, since loading it leaves rcx alone.
TEST_F(X64ExprBytes, OperandsKeepTheLeftInScratchRegistersOrOnTheStack) {
    // The checked a * b used as a compound operand. It appears twice in most sequences, with its
    // own overflow report each time.
    std::string product = A + B_RCX + "48 0F AF C1" + site(X64_CC_NO);
    // The left operand is simple: the right one first.
    check_cases({{with(I64, "var r = 5 - a * b\n"),
                  product + "48 89 C1 B8 05 00 00 00 48 29 C8" + site(X64_CC_NO)}});
    // A call-free right operand: the left waits in r9 (r10 one level down).
    check_cases({{with(I64, "var r = a * b + a * b\n"),
                  product + "49 89 C1" + product + "48 89 C1 4C 89 C8 48 01 C8" + site(X64_CC_NO)}});
    // Raising the depth marks r9 as taken without needing a more deeply nested expression, so the
    // same source now uses r10.
    check_cases({{with(I64, "var r = a * b + a * b\n"),
                  product + "49 89 C2" + product + "48 89 C1 4C 89 D0 48 01 C8" + site(X64_CC_NO)}},
                [](X64Gen* g) { g->scratch_depth = 1; });
    // All three scratch registers taken: the stack.
    check_cases({{with(I64, "var r = a * b + a * b\n"),
                  product + "50" + product + "48 89 C1 58 48 01 C8" + site(X64_CC_NO)}},
                [](X64Gen* g) { g->scratch_depth = 3; });
}

// Powers of two become shifts and masks, others a multiplication by a scaled reciprocal whose high
// half is the quotient. The signed forms must round toward zero. For a / 8 with -9, the bias 7
// gives -2 and the shift gives -1, where a plain shift would give -2. For a % 8 the mask gives 6,
// and taking the bias off gives -1.
TEST_F(X64ExprBytes, DivisionByConstantsNeedNoDivide) {
    // For u64 / 7 the reciprocal needs 65 bits, so its top bit is made up for by averaging. With a
    // = 100 the high half is 14, (100 - 14) / 2 + 14 is 57, and 57 >> 2 is 14. Remainders multiply
    // the quotient back and subtract it from the copy in r8. Masks and divisors that don't fit a
    // sign-extended imm32, such as 4294967295, go through rcx.
    check_cases({
        {with(I64, "var r = a / 1\n"), A},
        {with(I64, "var r = a % 1\n"), A + "31 C0"},
        {with(I64, "var r = a / 8\n"), A + "49 89 C0 49 C1 F8 3F 49 C1 E8 3D 4C 01 C0 48 C1 F8 03"},
        {with(I64, "var r = a % 8\n"), A + "49 89 C0 49 C1 F8 3F 49 C1 E8 3D 4C 01 C0 48 25 07 00 00 00 4C 29 C0"},
        {"var a: u64 = 1\nvar r = a / 8\n", A + "48 C1 E8 03"},
        {"var a: u64 = 1\nvar r = a % 8\n", A + "48 25 07 00 00 00"},
        {"var a: u64 = 1\nvar r = a % 4294967296\n", A + "48 B9" + le64(0xFFFFFFFF) + "48 21 C8"},
        {with(I64, "var r = a / 3\n"),
         A + "49 89 C0 48 B9" + le64(0x5555555555555556) + "48 F7 E9 48 89 D0 48 C1 E8 3F 48 01 D0"},
        {with(I64, "var r = a / 7\n"),
         A + "49 89 C0 48 B9" + le64(0x4924924924924925) + "48 F7 E9 48 C1 FA 01 48 89 D0 48 C1 E8 3F 48 01 D0"},
        {with(I64, "var r = a % 15\n"),
         A + "49 89 C0 48 B9" + le64(0x8888888888888889) +
             "48 F7 E9 4C 01 C2 48 C1 FA 03 48 89 D0 48 C1 E8 3F 48 01 D0 48 69 C0 0F 00 00 00 49 29 C0 4C 89 C0"},
        {"var a: u64 = 1\nvar r = a / 7\n",
         A + "49 89 C0 48 B9" + le64(0x2492492492492493) + "48 F7 E1 4C 89 C0 48 29 D0 48 D1 E8 48 01 D0 48 C1 E8 02"},
        {"var a: u64 = 1\nvar r = a % 10\n",
         A + "49 89 C0 48 B9" + le64(0x999999999999999A) +
             "48 F7 E1 4C 89 C0 48 29 D0 48 D1 E8 48 01 D0 48 C1 E8 03 48 69 C0 0A 00 00 00 49 29 C0 4C 89 C0"},
        {"var a: u64 = 1\nvar r = a / 3\n",
         A + "49 89 C0 48 B9" + le64(0x5555555555555556) + "48 F7 E1 4C 89 C0 48 29 D0 48 D1 E8 48 01 D0 48 C1 E8 01"},
        {"var a: u64 = 1\nvar r = a % 4294967311\n",
         A + "49 89 C0 48 B9 ?? ?? ?? ?? ?? ?? ?? ?? 48 F7 E1 4C 89 C0 48 29 D0 48 D1 E8 48 01 D0 48 C1 E8 20 48 B9" +
             le64(4294967311) + "48 0F AF C1 49 29 C0 4C 89 C0"},
    });
}

// An index is compared unsigned with the length, so a negative one fails the same test as one too
// large. A simple index is loaded after the base; a compound one is computed first, then the base.
// A str base waits on the stack. A pointer has no length, so p[i] goes straight to scaling.
TEST_F(X64ExprBytes, ElementsFieldsAndPieces) {
    const char* arr = "var arr: [4]i64 = [1, 2, 3, 4]\nvar i: i64 = 1\n";
    // The jump distance 0x19 is 25: the two moves that put the index in rax and the length in rcx,
    // 8 bytes, then lea, mov and call, 17 bytes. The string form skips 0x17, as its length comes
    // from rdx with a 3-byte move.
    std::string index_check = "48 81 F9 04 00 00 00 72 19 48 89 C8 B9 04 00 00 00 48 8D 35 00 00 00 00 "
                              "BA ?? ?? ?? ?? E8 ?? ?? ?? ?? ";
    // Alignment puts a at 0, b at 4 and c at 8, 16 bytes in total. The literal takes rbp-16 and p
    // the slot below it, at rbp-32, which is the E0 in the patterns.
    const char* fields = "struct P\n  a: u8\n  b: i32\n  c: i64\nendstruct\nvar p = P(a: 1, b: 2, c: 3)\n";
    std::string str_index = "48 8B 85 F0 FF FF FF 48 8B 95 F8 FF FF FF 50 52 48 8B 85 E8 FF FF FF 48 89 C1 5A 58 "
                            "48 39 D1 72 17 48 89 C8 48 89 D1 48 8D 35 00 00 00 00 BA ?? ?? ?? ?? E8 ?? ?? ?? ?? "
                            "48 01 C1 0F B6 01";
    // Pointer, length and start are pushed in that order, while the end stays in rcx.
    std::string piece = "48 8B 85 F0 FF FF FF 48 8B 95 F8 FF FF FF 50 52 B8 01 00 00 00 50 B8 03 00 00 00 48 89 C1 ";
    // The pops give start in rax, length in rdx and pointer in rsi. Then start <= end and end <=
    // length are tested unsigned, so empty pieces pass and negative bounds don't. For [1 until 3]
    // the result is pointer + 1 with length 2. The to form first increments the end to 4, giving
    // length 3, and array pieces scale the start by the element size.
    std::string piece_end = "58 5A 5E 48 39 C8" + site(X64_CC_BE) + "48 39 D1" + site(X64_CC_BE) + "48 89 CA 48 29 C2 48 01 F0";
    check_cases({
        {with(arr, "var r = arr[i]\n"),
         "48 8D 85 C0 FF FF FF 48 8B 8D B8 FF FF FF " + index_check + "48 6B C9 08 48 01 C1 48 8B 01"},
        {with(arr, "var r = arr[i + 1]\n"), "48 8B 85 B8 FF FF FF 48 05 01 00 00 00" + site(X64_CC_NO) +
                                                "48 89 C1 48 8D 85 C0 FF FF FF " + index_check +
                                                "48 6B C9 08 48 01 C1 48 8B 01"},
        {"var s: str = \"hello\"\nvar i: i64 = 1\nvar r = s[i]\n", str_index},
        {"var a: i32 = 1\nvar p: *i32 = &a\nvar i: i64 = 1\nvar r = p[i]\n",
         "48 8B 85 F0 FF FF FF 48 8B 8D E8 FF FF FF 48 6B C9 04 48 01 C1 48 63 01"},
        {with(fields, "var r = p.a\n"), "48 8D 8D E0 FF FF FF 0F B6 01"},
        {with(fields, "var r = p.b\n"), "48 8D 8D E0 FF FF FF 48 63 81 04 00 00 00"},
        {with(fields, "var r = p.c\n"), "48 8D 8D E0 FF FF FF 48 8B 81 08 00 00 00"},
        {with(fields, "var q: *P = &p\nvar r = q.c\n"), "48 8B 8D D8 FF FF FF 48 8B 81 08 00 00 00"},
        {with(fields, "var g_p = p\nvar r = g_p.b\n"), "48 8D 0D 00 00 00 00 48 63 81 04 00 00 00"},
        {"var s: str = \"hello\"\nvar r = s[1 until 3]\n", piece + piece_end},
        {"var s: str = \"hello\"\nvar r = s[1 to 3]\n", piece + "48 FF C1 " + piece_end},
        {"var arr: [4]i64 = [1, 2, 3, 4]\nvar r = arr[1 until 3]\n",
         "48 8D 85 C0 FF FF FF 50 52 B8 01 00 00 00 50 B8 03 00 00 00 48 89 C1 58 5A 5E 48 39 C8" + site(X64_CC_BE) +
             "48 81 F9 04 00 00 00" + site(X64_CC_BE) + "48 89 CA 48 29 C2 48 69 C0 08 00 00 00 48 01 F0"},
    });
    Program p(with(fields, "var r = p.b\n"));
    // In address mode the result stays in rcx and the field offset is added instead of being
    // folded into a load. The comparison is on exact text, so this string can't hold wildcards or
    // doubled spaces.
    EXPECT_EQ(compile_last(p, Mode::address), "48 8D 8D E0 FF FF FF 48 81 C1 04 00 00 00");
}

// The slot starts at the top of the frame because the variable r itself is never laid out. The
// struct is zeroed first, all 16 bytes, so the padding between a and b has a known content before
// the fields are stored with their own widths.
TEST_F(X64ExprBytes, StructAndListLiteralsFillNewFrameSlots) {
    // List literals have no zeroing step, since the elements are stored one after another. The
    // three i32 values take 12 bytes but start at rbp-16, so the slot is rounded up. As a slice, a
    // list or an array becomes its address in rax and its count in rdx; the array's elements
    // aren't copied.
    check_cases({
        {"struct P\n  a: u8\n  b: i32\n  c: i64\nendstruct\nvar r = P(a: 1, b: 2, c: 3)\n",
         "48 8D BD F0 FF FF FF B9 10 00 00 00 31 C0 F3 AA "
         "B8 01 00 00 00 48 8D 8D F0 FF FF FF 88 01 "
         "B8 02 00 00 00 48 8D 8D F4 FF FF FF 89 01 "
         "B8 03 00 00 00 48 8D 8D F8 FF FF FF 48 89 01 "
         "48 8D 85 F0 FF FF FF"},
        {"var r: [3]i32 = [1, 2, 3]\n",
         "B8 01 00 00 00 48 8D 8D F0 FF FF FF 89 01 B8 02 00 00 00 48 8D 8D F4 FF FF FF 89 01 "
         "B8 03 00 00 00 48 8D 8D F8 FF FF FF 89 01 48 8D 85 F0 FF FF FF"},
        {"var r: []i64 = [7]\n", "B8 07 00 00 00 48 8D 8D F8 FF FF FF 48 89 01 48 8D 85 F8 FF FF FF BA 01 00 00 00"},
        {"var arr: [2]i64 = [1, 2]\nvar r: []i64 = arr\n", "48 8D 85 E0 FF FF FF BA 02 00 00 00"},
    });
}

// Operands are built in xmm2 and xmm3, with local variables and constants read straight from
// memory by the operation. Globals are loaded into a register first. Whatever the path, the value
// ends in rax as bits, like an integer. A negation flips the sign bit in rax, so it leaves the
// float registers and comes back in the middle of an expression.
TEST_F(X64ExprBytes, FloatsInRegistersAndThroughRax) {
    const char* f64s = "var a: f64 = 1.0\nvar b: f64 = 2.0\nvar c: f64 = 3.0\n";
    // movsd xmm2, [rbp-8].
    std::string load_a = "F2 0F 10 95 F8 FF FF FF ";
    // ucomisd sets the zero, parity and carry flags when an operand is NaN, and the compares are
    // shaped by that. a < b swaps the operands and uses seta, which is false on a set carry. ==
    // also needs the parity flag clear, and != accepts it set, so NaN equals nothing and differs
    // from everything.
    check_cases({
        {with(f64s, "var r = a * b + c\n"),
         load_a + "F2 0F 59 95 F0 FF FF FF F2 0F 58 95 E8 FF FF FF 66 48 0F 7E D0"},
        {with(f64s, "var r = a + 2.5\n"), load_a + "F2 0F 58 15 00 00 00 00 66 48 0F 7E D0"},
        {with(f64s, "var r = a * (b + c)\n"),
         load_a + "F2 0F 10 9D F0 FF FF FF F2 0F 58 9D E8 FF FF FF F2 0F 59 D3 66 48 0F 7E D0"},
        {"var reg_a: f64 = 1.0\nvar r = reg_a * 2.0\n", "66 49 0F 6E D4 F2 0F 59 15 00 00 00 00 66 48 0F 7E D0"},
        {"var g_a: f64 = 1.0\nvar r = g_a - g_a\n",
         "F2 0F 10 15 00 00 00 00 F2 0F 10 1D 00 00 00 00 F2 0F 5C D3 66 48 0F 7E D0"},
        {"var h: f32 = 1.0\nvar k: f32 = 2.0\nvar r = h * k\n",
         "F3 0F 10 95 F8 FF FF FF F3 0F 59 95 F0 FF FF FF 66 0F 7E D0"},
        {"var a: f64 = 4.0\nvar r = sqrt_f64(a) / 2.0\n",
         load_a + "F2 0F 51 D2 F2 0F 5E 15 00 00 00 00 66 48 0F 7E D0"},
        {"var h: f32 = 1.0\nvar a: f64 = 1.0\nvar r = (h as f64) + a\n",
         "F3 0F 10 95 F8 FF FF FF F3 0F 5A D2 F2 0F 58 95 F0 FF FF FF 66 48 0F 7E D0"},
        {with(f64s, "var r = -a + b\n"),
         load_a + "66 48 0F 7E D0 48 0F BA F8 3F 66 48 0F 6E D0 F2 0F 58 95 F0 FF FF FF 66 48 0F 7E D0"},
        // compares: both operands in registers, then xmm0 and xmm1
        {with(f64s, "var r = a < b\n"),
         load_a + "F2 0F 10 9D F0 FF FF FF 0F 28 C2 0F 28 CB 66 0F 2E C8 0F 97 C0 0F B6 C0"},
        {with(f64s, "var r = a == b\n"),
         load_a + "F2 0F 10 9D F0 FF FF FF 0F 28 C2 0F 28 CB 66 0F 2E C1 0F 94 C0 0F 9B C1 20 C8 0F B6 C0"},
        {with(f64s, "var r = a >= b\n"),
         load_a + "F2 0F 10 9D F0 FF FF FF 0F 28 C2 0F 28 CB 66 0F 2E C1 0F 93 C0 0F B6 C0"},
        {"var h: f32 = 1.0\nvar k: f32 = 2.0\nvar r = h != k\n",
         "F3 0F 10 95 F8 FF FF FF F3 0F 10 9D F0 FF FF FF 0F 28 C2 0F 28 CB 0F 2E C1 0F 95 C0 0F 9A C1 08 C8 0F B6 C0"},
    });
    // Deep in the register path: the operands go through rax and rcx.
    check_cases({{with(f64s, "var r = a <= b\n"),
                  A + B_RCX + "66 48 0F 6E C0 66 48 0F 6E C9 66 0F 2E C8 0F 93 C0 0F B6 C0"},
                 {with(f64s, "var r = a / b\n"), A + B_RCX + "66 48 0F 6E C0 66 48 0F 6E C9 F2 0F 5E C1 66 48 0F 7E C0"}},
                [](X64Gen* g) { g->float_depth = 5; });
}

// Integer narrowing has no check: 300 as u8 keeps the low byte, 44. To bool, a test against zero
// is used instead, so 3 becomes 1 rather than its low bits. Widening u8 to i64 adds no
// instruction, because the load has already extended the value.
TEST_F(X64ExprBytes, ConversionsAndFunctionValues) {
    check_cases({
        {"var a: i64 = 1\nvar r = a as f64\n", A + "F2 48 0F 2A C0 66 48 0F 7E C0"},
        {"var a: i32 = 1\nvar r = a as f32\n", "48 63 85 F8 FF FF FF F3 48 0F 2A C0 66 0F 7E C0"},
        {"var a: f32 = 1.0\nvar r = a as f64\n", "8B 85 F8 FF FF FF 66 0F 6E C0 F3 0F 5A C0 66 48 0F 7E C0"},
        {"var a: f64 = 1.0\nvar r = a as f32\n", A + "66 48 0F 6E C0 F2 0F 5A C0 66 0F 7E C0"},
        {"var a: i32 = 300\nvar r = a as u8\n", "48 63 85 F8 FF FF FF 0F B6 C0"},
        {"var a: i64 = 3\nvar r = a as bool\n", A + "48 85 C0 0F 95 C0 0F B6 C0"},
        {"var a: u8 = 3\nvar r = a as i64\n", "0F B6 85 F8 FF FF FF"},
    });
    // The program is kept in a variable so that the generator's fixup list can be read after
    // compiling. The function declaration itself emits nothing here.
    Program p("fn twice(x: i64): i64\n  return x * 2\nendfn\nvar f = twice\n");
    EXPECT_EQ(compile_last(p), "48 8D 05 00 00 00 00");
    // An assertion that stops the test, as the next lines read the first item.
    ASSERT_EQ(p.gen.fnaddr_fixups.count, 1u);
    // The filler is 16 bytes and the lea has 3 bytes before its displacement, so the place to
    // patch is 19.
    EXPECT_EQ(p.gen.fnaddr_fixups.items[0].position, 16u + 3);
    EXPECT_EQ(p.gen.fnaddr_fixups.items[0].target, 0);
    EXPECT_EQ(p.gen.func_address_taken[0], 1);
}

// The jump is taken when the condition is false, so its code is the opposite one: a < 10 gives jge
// for i64 and jae for u64, and a negated condition gives jl. A compare with zero becomes a test,
// and the immediate shrinks to one byte when it fits, as 10 does and 1000 doesn't.
TEST_F(X64ExprBytes, ConditionsJumpOnFlags) {
    // For && both jumps leave with an open target. For || a true left side jumps 0x11 bytes, which
    // is 17, over the right side's load, compare and jump: 7 + 4 + 6. A float compare is turned
    // into 0 or 1 first and then tested, so NaN makes the condition false.
    check_cases({
        {with(I64, "if a < 10 then\nend\n"), A + "48 83 F8 0A 0F 8D 00 00 00 00"},
        {"var a: u64 = 1\nif a < 10 then\nend\n", A + "48 83 F8 0A 0F 83 00 00 00 00"},
        {with(I64, "if !(a < 10) then\nend\n"), A + "48 83 F8 0A 0F 8C 00 00 00 00"},
        {with(I64, "if a == 0 then\nend\n"), A + "48 85 C0 0F 85 00 00 00 00"},
        {with(I64, "if a > 1000 then\nend\n"), A + "48 81 F8 E8 03 00 00 0F 8E 00 00 00 00"},
        {with(I64, "if a >= b then\nend\n"), A + B_RCX + "48 39 C8 0F 8C 00 00 00 00"},
        {"var f: bool = true\nif f then\nend\n", "0F B6 85 F8 FF FF FF 48 85 C0 0F 84 00 00 00 00"},
        {"var f: bool = true\nif f == false then\nend\n",
         "0F B6 85 F8 FF FF FF 48 89 C1 B8 00 00 00 00 48 91 48 39 C8 0F 85 00 00 00 00"},
        {with(I64, "if a < 1 && b < 2 then\nend\n"),
         A + "48 83 F8 01 0F 8D 00 00 00 00 48 8B 85 F0 FF FF FF 48 83 F8 02 0F 8D 00 00 00 00"},
        {with(I64, "if a < 1 || b < 2 then\nend\n"),
         A + "48 83 F8 01 0F 8C 11 00 00 00 48 8B 85 F0 FF FF FF 48 83 F8 02 0F 8D 00 00 00 00"},
        {"var x: f64 = 1.0\nif x < 2.0 then\nend\n",
         "F2 0F 10 95 F8 FF FF FF F2 0F 10 1D 00 00 00 00 0F 28 C2 0F 28 CB 66 0F 2E C8 0F 97 C0 0F B6 C0 "
         "48 85 C0 0F 84 00 00 00 00"},
    });
}

// ---- long sequences as objdump reads them --------------------------------------------------

std::vector<std::string> decoded(const std::string& text) {
    // Prepares the program as compile_last does, but returns instruction texts. The last statement
    // must be a var, because its initial value is read without looking at the statement's kind.
    Program p(text);
    for (int i = 0; i < 16; i++) buf_emit_bytes(&p.gen.code, 1, 0xCC);
    p.gen.rt[RT_FAIL] = 1;
    const Stmt* last = nullptr;
    for (uint64_t i = 0; i < p.decls.count; i++) {
        if (p.decls.items[i]->kind != DECL_STMT) continue;
        if (last) p.statement(last);
        last = p.decls.items[i]->stmt;
    }
    uint64_t start = p.gen.code.length;
    x64_gen_expr(&p.gen, last->init);
    std::vector<std::string> out;
    for (const x64prog::Insn& insn : x64prog::disassemble(p.gen.code.data + start, p.gen.code.length - start)) {
        // Branch and call targets are file offsets: keep the mnemonic.
        std::string t = insn.text.substr(0, insn.text.find(" #"));
        // Calls and jumps are cut to the mnemonic, so these lists fix the order of branches but
        // not where they go. The distances are covered by the byte patterns.
        if (t.rfind("call", 0) == 0 || t[0] == 'j') t = t.substr(0, t.find(' '));
        out.push_back(t);
    }
    return out;
}

using Lines = std::vector<std::string>;

// Unlike the byte patterns, these lists spell out the message length 0x6a, so rewording the
// conversion message to another length changes them.
TEST_F(X64ExprBytes, LongSequencesDecodeToTheirInstructions) {
    // This fixes the multiplier that the byte pattern for the same expression leaves open.
    EXPECT_EQ(decoded("var a: u64 = 1\nvar r = a % 4294967311\n"),
              (Lines{"mov rax,QWORD PTR [rbp-0x8]", "mov r8,rax", "movabs rcx,0xffffffe2000001c2", "mul rcx",
                     "mov rax,r8", "sub rax,rdx", "shr rax,1", "add rax,rdx", "shr rax,0x20",
                     "movabs rcx,0x10000000f", "imul rax,rcx", "sub r8,rax", "mov rax,r8"}));
    // The bounds are exclusive, -2147483649 and 2147483648, so -2147483648.5 still passes and is
    // truncated to the lowest i32. Each test continues on ja, which isn't taken for NaN, so NaN
    // ends in the report.
    EXPECT_EQ(decoded("var a: f64 = 1.0\nvar r = a as i32\n"),
              (Lines{"mov rax,QWORD PTR [rbp-0x8]", "movq xmm0,rax", "movabs rcx,0xc1e0000000200000", "movq xmm1,rcx",
                     "ucomisd xmm0,xmm1", "ja", "lea rsi,[rip+0x0]", "mov edx,0x6a", "call",
                     "movabs rcx,0x41e0000000000000", "movq xmm1,rcx", "ucomisd xmm1,xmm0", "ja",
                     "lea rsi,[rip+0x0]", "mov edx,0x6a", "call", "cvttsd2si rax,xmm0"}));
    // The f32 is widened first, then must lie strictly between -1 and 2^64. cvttsd2si gives signed
    // results, so values from 2^63 up have 2^63 subtracted before converting and bit 63 flipped on
    // afterwards. For 2^63 itself that is 0 converted, then the top bit set.
    EXPECT_EQ(decoded("var a: f32 = 1.0\nvar r = a as u64\n"),
              (Lines{"mov eax,DWORD PTR [rbp-0x8]", "movd xmm0,eax", "cvtss2sd xmm0,xmm0",
                     "movabs rcx,0xbff0000000000000", "movq xmm1,rcx", "ucomisd xmm0,xmm1", "ja",
                     "lea rsi,[rip+0x0]", "mov edx,0x6a", "call", "movabs rcx,0x43f0000000000000",
                     "movq xmm1,rcx", "ucomisd xmm1,xmm0", "ja", "lea rsi,[rip+0x0]", "mov edx,0x6a",
                     "call", "movabs rcx,0x43e0000000000000", "movq xmm1,rcx", "ucomisd xmm0,xmm1", "jae",
                     "cvttsd2si rax,xmm0", "jmp", "subsd xmm0,xmm1", "cvttsd2si rax,xmm0", "btc rax,0x3f"}));
    // The conversion instruction reads rax as signed. A value with its top bit set is therefore
    // halved, converted and doubled. The bit lost by halving is or-ed back into the lowest place,
    // otherwise the result could be rounded the wrong way.
    EXPECT_EQ(decoded("var a: u64 = 1\nvar r = a as f32\n"),
              (Lines{"mov rax,QWORD PTR [rbp-0x8]", "test rax,rax", "js", "cvtsi2ss xmm0,rax", "jmp", "mov rcx,rax",
                     "shr rcx,1", "and eax,0x1", "or rcx,rax", "cvtsi2ss xmm0,rcx", "addss xmm0,xmm0",
                     "movd eax,xmm0"}));
}

// ---- what this back end does not support yet ------------------------------------------------

TEST_F(X64ExprBytes, UnsupportedExpressionsAreReportedAtTheirPlace) {
    struct Row {
        const char* text;
        const char* error;
    } rows[] = {
        // A built-in compiled as a call of the mathematics library, which this
        // program does not carry.
        {"var r = sin_f64(1.0)\n", "1:16: '__m.sin' isn't supported by the native backend yet"},
    };
    // The row has a single declaration and it is the statement under test, so nothing is compiled
    // before it. Column 16 is the opening parenthesis, the position the call carries.
    for (const Row& row : rows) {
        Program p(row.text);
        for (int i = 0; i < 16; i++) buf_emit_bytes(&p.gen.code, 1, 0xCC);
        const Stmt* s = p.decls.items[p.decls.count - 1]->stmt;
        x64_gen_expr(&p.gen, s->init);
        EXPECT_STREQ(p.gen.error_text, row.error) << row.text;
    }

    // Trees the checker never makes, built by hand.
    Program p("var a: i64 = 1\nvar s: str = \"x\"\n");
    // Both variables are compiled first, so the hand-made trees can refer to a and s as known
    // names and fail for the reason under test.
    for (uint64_t i = 0; i < p.decls.count; i++) p.statement(p.decls.items[i]->stmt);
    // Takes ownership of the tree and frees it, so a node passed here must not be used again or
    // shared between two calls.
    auto error_of = [&](ExprNode* e, bool address = false) {
        // The flag and the text are cleared because the generator keeps its first error; without
        // this, later checks would see the earlier message.
        p.gen.failed = 0;
        p.gen.error_text[0] = 0;
        if (address)
            x64_gen_address(&p.gen, e);
        else
            x64_gen_expr(&p.gen, e);
        std::string text = p.gen.error_text;
        expr_free(e);
        return text;
    };
    // Sets the type the checker would have set and hands back the same node, so that calls can be
    // nested.
    auto typed = [](ExprNode* e, const char* type) {
        e->type = type_named(type, 0, 0);
        return e;
    };
    // The numbers given to the node come back as line and column, which gives each check below its
    // own position.
    EXPECT_EQ(error_of(typed(expr_ident("nobody", 2, 3), "i64")), "2:3: 'nobody' isn't supported by the native backend yet");
    ExprNode* fn_name = expr_ident("nofn", 2, 3);
    // A function type sends the unknown name to another lookup with its own message.
    fn_name->type = type_fn(nullptr, 0, nullptr, 0, 0);
    EXPECT_EQ(error_of(fn_name), "2:3: 'nofn' isn't a function the native backend knows");
    // The operand sits at 1:1 and the field at 4:5, so the message must take its place from the
    // outer node. The index and piece checks below do the same.
    EXPECT_EQ(error_of(expr_field(typed(expr_ident("a", 1, 1), "i64"), "x", 4, 5)),
              "4:5: this field access isn't supported by the native backend yet");
    EXPECT_EQ(error_of(expr_index(typed(expr_ident("a", 1, 1), "i64"), expr_int(0, 1, 1), 4, 6)),
              "4:6: indexing this type isn't supported by the native backend yet");
    EXPECT_EQ(error_of(expr_piece(typed(expr_ident("a", 1, 1), "i64"), expr_int(0, 1, 1), expr_int(0, 1, 1), 0, 4, 7)),
              "4:7: a piece of this type isn't supported by the native backend yet");
    EXPECT_EQ(error_of(typed(expr_struct_literal("Nope", nullptr, 0, 4, 8), "Nope")),
              "4:8: the type Nope isn't supported by the native backend yet");
    ExprNode* list = expr_array_literal(nullptr, 0, 4, 9);
    list->type = type_named("i64", 0, 0);
    EXPECT_EQ(error_of(list), "4:9: this list literal isn't supported by the native backend yet");
    EXPECT_EQ(error_of(expr_alignof(type_named("i64", 0, 0), 5, 1)),
              "5:1: this kind of expression isn't supported by the native backend yet");
    // A literal has no place in memory, so compiling it works as a value but not in address mode.
    EXPECT_EQ(error_of(typed(expr_int(1, 5, 2), "i64"), true),
              "5:2: taking the address of this isn't supported by the native backend yet");
    // The node's own type decides here: a was declared i64, but the tree calls it a pointer to an
    // unknown struct.
    ExprNode* deref = expr_unary(OP_DEREF, typed(expr_ident("a", 1, 1), "*Nope"), 5, 3);
    deref->type = type_named("Nope", 0, 0);
    EXPECT_EQ(error_of(deref), "5:3: dereferencing a pointer to this type isn't supported by the native backend yet");
    ExprNode* odd = expr_binary(OP_MUL, typed(expr_ident("s", 1, 1), "str"), typed(expr_ident("s", 1, 1), "str"), 5, 4);
    EXPECT_EQ(error_of(odd), "5:4: this operator isn't supported by the native backend yet for this type");
    // The remainder is refused for floats with a separate wording, unlike the str operands above,
    // which reach the general message for the type.
    ExprNode* fmod = expr_binary(OP_MOD, typed(expr_float(1, 1, 1), "f64"), typed(expr_float(1, 1, 1), "f64"), 5, 5);
    EXPECT_EQ(error_of(fmod), "5:5: this operator isn't supported for floats");
    ExprNode* neg = expr_unary(OP_NEG, typed(expr_ident("s", 1, 1), "str"), 5, 6);
    neg->type = type_named("str", 0, 0);
    EXPECT_EQ(error_of(neg), "5:6: this operator isn't supported by the native backend yet");
    // Only the first error of a build survives.
    p.gen.failed = 0;
    ExprNode* first = typed(expr_ident("nobody", 6, 1), "i64");
    ExprNode* second = typed(expr_ident("nobody2", 6, 9), "i64");
    // The flag is not reset between the two calls, so the error at 6:9 must leave the text of 6:1
    // in place. These trees don't go through error_of and are freed by hand.
    x64_gen_expr(&p.gen, first);
    x64_gen_expr(&p.gen, second);
    EXPECT_STREQ(p.gen.error_text, "6:1: 'nobody' isn't supported by the native backend yet");
    expr_free(first);
    expr_free(second);
}

}  // namespace
