// Division and remainder by constants without a divide instruction, run for
// real against exact division over a table of divisors and dividends, signed
// and unsigned, including the extremes; and the magic numbers the sequences
// use.
#include "x64_ir_fixture.h"

#include "codegen/analyses.h"

namespace {

using namespace x64ir;

TEST(X64IrDivide, UnsignedMagicNumbersAndShifts) {
    struct { uint64_t d, magic; int32_t bits; } table[] = {
        {3, 0x5555555555555556ull, 2},
        {10, 0x999999999999999Aull, 4},
        {7, 0x2492492492492493ull, 3},
        {0xFFFFFFFFFFFFFFFCull, 5, 64},
    };
    for (auto& t : table) {
        int32_t bits = 0;
        EXPECT_EQ(udiv_magic(t.d, &bits), t.magic) << t.d;
        EXPECT_EQ(bits, t.bits) << t.d;
    }
}

// A 64-bit multiplier where one serves every dividend; none for 7 (which
// needs 65 bits) nor for powers of two.
TEST(X64IrDivide, ShortUnsignedMagicNumbers) {
    struct { uint64_t d; bool found; uint64_t magic; int32_t shift; } table[] = {
        {3, true, 0xAAAAAAAAAAAAAAABull, 1},
        {5, true, 0xCCCCCCCCCCCCCCCDull, 2},
        {10, true, 0xCCCCCCCCCCCCCCCDull, 3},
        {641, true, 0xCC7B01FF3384FE01ull, 9},
        {7, false, 0, 0},
        {8, false, 0, 0},
        {0x8000000000000001ull, true, 0xFFFFFFFFFFFFFFFFull, 63},
    };
    for (auto& t : table) {
        uint64_t magic = 0;
        int32_t shift = 0;
        EXPECT_EQ(udiv_magic_short(t.d, &magic, &shift), t.found) << t.d;
        if (!t.found) continue;
        EXPECT_EQ(magic, t.magic) << t.d;
        EXPECT_EQ(shift, t.shift) << t.d;
    }
}

// The high 64 bits of the 128-bit product, in 32-bit halves (no 128-bit
// integers on a 32-bit host).
uint64_t high_product(uint64_t x, uint64_t y) {
    uint64_t xl = (uint32_t)x, xh = x >> 32, yl = (uint32_t)y, yh = y >> 32;
    uint64_t low = xl * yl, cross1 = xh * yl, cross2 = xl * yh, high = xh * yh;
    uint64_t middle = (low >> 32) + (uint32_t)cross1 + (uint32_t)cross2;
    return high + (cross1 >> 32) + (cross2 >> 32) + (middle >> 32);
}

// An even divisor without a 64-bit multiplier divides the dividend shifted
// past its zero bits by its odd part; that one always has a multiplier then.
TEST(X64IrDivide, EvenDivisorsShiftFirst) {
    struct { uint64_t d; bool found; int32_t pre_shift; } table[] = {
        {14, true, 1}, {1000, true, 3}, {1000000000, true, 9}, {0xFFFFFFFFFFFFFFFEull, true, 1},
        {10, true, 1}, {7, false, 0}, {8, false, 0}, {2, false, 0},
    };
    for (auto& t : table) {
        uint64_t magic = 0;
        int32_t pre = -1, shift = -1;
        EXPECT_EQ(udiv_magic_even(t.d, &pre, &magic, &shift), t.found) << t.d;
        if (!t.found) continue;
        EXPECT_EQ(pre, t.pre_shift) << t.d;
        // The multiplier and shift agree with exact division of the odd part
        // over dividends up to the largest the shift leaves.
        uint64_t odd = t.d >> pre;
        uint64_t top = ~0ull >> pre;
        for (uint64_t n : {(uint64_t)0, (uint64_t)1, odd - 1, odd, odd + 1, top / 3, top, top - odd}) {
            uint64_t q = high_product(n, magic) >> shift;
            EXPECT_EQ(q, n / odd) << t.d << " " << n;
        }
    }
}

TEST(X64IrDivide, QuotientsAndRemaindersAreExact) {
    const uint64_t divisors[] = {1, 2, 3, 5, 7, 8, 10, 12, 14, 16, 25, 60, 641, 1000, 1ull << 31, 0x7FFFFFFFull,
                                 0x80000001ull, 1000000000ull, 1000000007ull, 0xFFFFFFFFFFFFFFFEull, 1ull << 40, 0x123456789ABull,
                                 0x4000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                                 0xFFFFFFFFFFFFFFFCull, 0xFFFFFFFFFFFFFFFFull};
    const uint64_t dividends[] = {0, 1, 2, 6, 7, 9, 99, 1000, 0x7FFFFFFFull, 0xFFFFFFFFull, 0x123456789ABCDEFull,
                                  0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull,
                                  (uint64_t)-9, (uint64_t)-1000, (uint64_t)-7, 0xDEADBEEFCAFEBABEull};
    Build b(0, {});
    std::string expected;
    std::vector<std::string> what;
    uint64_t entry = program(b, [] {}, [&] {
        for (uint64_t d : divisors)
            for (uint64_t x : dividends)
                for (int is_signed = 0; is_signed < 2; is_signed++)
                    for (int remainder = 0; remainder < 2; remainder++) {
                        if (is_signed && (int64_t)d <= 0) continue;   // signed divisors are above 0
                        x64_emit_mov_rax_imm(&b.gen, (int64_t)x);
                        int32_t result = x64_emit_div_const(&b.gen, d, remainder, is_signed);
                        if (result != X64_RAX) x64_emit_mov_rr(&b.gen, X64_RAX, result);
                        x64_emit_call_runtime(&b.gen, b.gen.rt[RT_PRINT_UINT]);
                        uint64_t want;
                        if (is_signed)
                            want = remainder ? (uint64_t)((int64_t)x % (int64_t)d) : (uint64_t)((int64_t)x / (int64_t)d);
                        else
                            want = remainder ? x % d : x / d;
                        expected += std::to_string(want) + "\n";
                        what.push_back(std::string(is_signed ? "signed " : "unsigned ") +
                                       (remainder ? "remainder " : "quotient ") + std::to_string(x) + " by " +
                                       std::to_string(d));
                    }
    });
    expect_lines(run(b, entry), expected, what);
}

// The sequences use no divide instruction, and a signed remainder by 8 of -9
// is -1 (the bias before the shift).
TEST(X64IrDivide, NoDivideInstructionAndTheSignedPowerOfTwoBias) {
    Build b(0, {});
    for (uint64_t d : {3ull, 8ull, 10ull, 0xFFFFFFFFFFFFFFFCull})
        for (int s = 0; s < 2; s++)
            for (int rem = 0; rem < 2; rem++)
                if (!(s && (int64_t)d < 0)) x64_emit_div_const(&b.gen, d, rem, s);
    for (const Insn& i : disassemble(b.gen.code.data, b.gen.code.length)) {
        EXPECT_EQ(i.text.find("div"), std::string::npos) << i.text;
        EXPECT_EQ(i.text.find("(bad)"), std::string::npos) << i.bytes;
    }
    Build run_b(0, {});
    uint64_t entry = program(run_b, [] {}, [&] {
        x64_emit_mov_rax_imm(&run_b.gen, -9);
        x64_emit_div_const(&run_b.gen, 8, true, true);
        x64_emit_call_runtime(&run_b.gen, run_b.gen.rt[RT_PRINT_INT]);
        x64_emit_mov_rax_imm(&run_b.gen, -9);
        x64_emit_div_const(&run_b.gen, 8, false, true);
        x64_emit_call_runtime(&run_b.gen, run_b.gen.rt[RT_PRINT_INT]);
    });
    Outcome r = run(run_b, entry);
    EXPECT_EQ(r.out, "-1\n-1\n");
}

// For dividends below 2^32 a multiplier below 2^32 does for most divisors
// (none for 7, whose needs 33 bits); checked against exact division over
// the extremes and a spread of dividends.
TEST(X64IrDivide, MultipliersForDividendsBelow2To32) {
    struct { uint64_t d; bool found; uint64_t magic; int32_t shift; } table[] = {
        {3, true, 0xAAAAAAABull, 33},
        {5, true, 0xCCCCCCCDull, 34},
        {9, true, 954437177, 33},
        {100, true, 1374389535, 37},
        {7, false, 0, 0},
        {8, false, 0, 0},
        {2, false, 0, 0},
        {0x100000000ull, false, 0, 0},
        {0x100000001ull, false, 0, 0},
    };
    for (auto& t : table) {
        uint64_t magic = 0;
        int32_t shift = 0;
        EXPECT_EQ(udiv32_magic(t.d, &magic, &shift), t.found) << t.d;
        if (!t.found) continue;
        EXPECT_EQ(magic, t.magic) << t.d;
        EXPECT_EQ(shift, t.shift) << t.d;
    }
    uint64_t seed = 88172645463325252ull;
    int found = 0;
    for (uint64_t d = 3; d < 5000; d++) {
        uint64_t magic = 0;
        int32_t shift = 0;
        if (!udiv32_magic(d, &magic, &shift)) continue;
        found++;
        ASSERT_LT(magic, 0x100000000ull) << d;
        std::vector<uint64_t> xs = {0, 1, d - 1, d, d + 1, 0xFFFFFFFFull, 0xFFFFFFFEull, 0x80000000ull,
                                    0xFFFFFFFFull / d * d, 0xFFFFFFFFull / d * d - 1};
        for (int k = 0; k < 64; k++) {
            seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
            xs.push_back(seed & 0xFFFFFFFFull);
        }
        for (uint64_t x : xs) ASSERT_EQ((x * magic) >> shift, x / d) << x << " / " << d;
    }
    EXPECT_GT(found, 2000);
}

// The sequences read the dividend from a register other than rax, from
// memory or from the register they write, and leave the result in the
// register asked for; with dividends known below 2^32 they take the shorter
// unsigned forms.
TEST(X64IrDivide, ResultsWhereverTheDividendAndTheResultAre) {
    struct Place { int32_t dividend; int32_t out; } places[] = {
        {X64_RBX, X64_RBX}, {X64_RBX, X64_RSI}, {X64_RBX, X64_RAX}, {-1, X64_RSI}, {-1, X64_RAX}, {X64_R11, X64_R11},
    };
    const uint64_t divisors[] = {1, 2, 3, 5, 7, 8, 9, 10, 100, 641, 1000, 1ull << 31, 0x7FFFFFFFull, 0x80000001ull,
                                 1000000007ull, 0xFFFFFFFFull, 1ull << 32, 0x100000001ull, 1ull << 40,
                                 0x123456789ABull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                                 0xFFFFFFFFFFFFFFFCull};
    const uint64_t dividends[] = {0, 1, 9, 99, 1000, 123456789, 0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFEull,
                                  0xFFFFFFFFull, 0x123456789ABCDEFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull,
                                  (uint64_t)-9, (uint64_t)-1000};
    Build b(0, {});
    std::string expected;
    std::vector<std::string> what;
    uint64_t entry = program(b, [] {}, [&] {
        for (const Place& p : places)
            for (uint64_t d : divisors)
                for (uint64_t x : dividends)
                    for (int form = 0; form < 3; form++)   // unsigned, unsigned below 2^32, signed
                        for (int remainder = 0; remainder < 2; remainder++) {
                            bool is_signed = form == 2, below = form == 1;
                            if (is_signed && (int64_t)d <= 0) continue;
                            if (below && x > 0xFFFFFFFFull) continue;
                            x64_emit_mov_rax_imm(&b.gen, (int64_t)x);
                            X64Operand dividend;
                            if (p.dividend < 0) {
                                emit(&b.gen, {0x50});   // push rax
                                dividend = x64_mem_operand(X64_RSP, -1, 1, 0);
                            } else {
                                x64_emit_mov_rr(&b.gen, p.dividend, X64_RAX);
                                dividend = x64_reg_operand(p.dividend);
                            }
                            x64_emit_mov_imm(&b.gen, X64_RAX, 0x5A5A);   // rax holds nothing of the dividend
                            int32_t result = x64_emit_div_const_to(&b.gen, d, remainder, is_signed, below, dividend, p.out);
                            EXPECT_EQ(result, p.out);
                            if (p.out != X64_RAX) x64_emit_mov_rr(&b.gen, X64_RAX, p.out);
                            if (p.dividend < 0) emit(&b.gen, {0x59});   // pop rcx
                            x64_emit_call_runtime(&b.gen, b.gen.rt[RT_PRINT_UINT]);
                            uint64_t want;
                            if (is_signed)
                                want = remainder ? (uint64_t)((int64_t)x % (int64_t)d) : (uint64_t)((int64_t)x / (int64_t)d);
                            else
                                want = remainder ? x % d : x / d;
                            expected += std::to_string(want) + "\n";
                            what.push_back(std::string(is_signed ? "signed " : below ? "below 2^32 " : "unsigned ") +
                                           (remainder ? "remainder " : "quotient ") + std::to_string(x) + " by " +
                                           std::to_string(d) + " place " + std::to_string(p.dividend) + "," +
                                           std::to_string(p.out));
                        }
    });
    expect_lines(run(b, entry), expected, what);
}

// A remainder left of a known quotient: the quotient and the dividend in
// registers or on the stack, the result in either's register or another.
TEST(X64IrDivide, RemaindersFromTheirQuotients) {
    struct Place { int32_t quotient, dividend, out; } places[] = {
        {X64_RBX, X64_RSI, X64_RDI}, {X64_RBX, X64_RSI, X64_RBX}, {X64_RBX, X64_RSI, X64_RSI},
        {-1, X64_RSI, X64_RAX}, {X64_RBX, -1, X64_RBX},
    };
    const uint64_t divisors[] = {3, 7, 10, 1000, 0x7FFFFFFFull, 0x80000001ull, 0x123456789ABull,
                                 0x8000000000000001ull, 0xFFFFFFFFFFFFFFFFull};
    const uint64_t dividends[] = {0, 9, 1000, 0x80000000ull, 0x123456789ABCDEFull, 0x8000000000000000ull,
                                  0xFFFFFFFFFFFFFFFFull, (uint64_t)-1000};
    Build b(0, {});
    std::string expected;
    std::vector<std::string> what;
    uint64_t entry = program(b, [] {}, [&] {
        for (const Place& p : places)
            for (uint64_t d : divisors)
                for (uint64_t x : dividends)
                    for (int is_signed = 0; is_signed < 2; is_signed++) {
                        if (is_signed && (int64_t)d <= 0) continue;
                        uint64_t q = is_signed ? (uint64_t)((int64_t)x / (int64_t)d) : x / d;
                        // At most one of the two is on the stack, at [rsp].
                        X64Operand quotient = x64_reg_operand(p.quotient), dividend = x64_reg_operand(p.dividend);
                        int32_t in_memory = p.quotient < 0 ? 0 : p.dividend < 0 ? 1 : -1;
                        if (in_memory >= 0) {
                            x64_emit_mov_rax_imm(&b.gen, (int64_t)(in_memory == 0 ? q : x));
                            emit(&b.gen, {0x50});   // push rax
                            (in_memory == 0 ? quotient : dividend) = x64_mem_operand(X64_RSP, -1, 1, 0);
                        }
                        if (p.quotient >= 0) x64_emit_mov_imm(&b.gen, p.quotient, (int64_t)q);
                        if (p.dividend >= 0) x64_emit_mov_imm(&b.gen, p.dividend, (int64_t)x);
                        int32_t result = x64_emit_remainder_from_quotient(&b.gen, d, quotient, dividend, p.out);
                        EXPECT_EQ(result, p.out);
                        if (p.out != X64_RAX) x64_emit_mov_rr(&b.gen, X64_RAX, p.out);
                        if (in_memory >= 0) emit(&b.gen, {0x59});   // pop rcx
                        x64_emit_call_runtime(&b.gen, b.gen.rt[RT_PRINT_UINT]);
                        expected += std::to_string(x - q * d) + "\n";
                        what.push_back(std::string(is_signed ? "signed " : "unsigned ") + std::to_string(x) + " by " +
                                       std::to_string(d) + " place " + std::to_string(p.quotient) + "," +
                                       std::to_string(p.dividend) + "," + std::to_string(p.out));
                    }
    });
    expect_lines(run(b, entry), expected, what);
}

// A dividend below 2^32 divided by 100 is one multiplication and one shift.
TEST(X64IrDivide, ShortFormBelow2To32) {
    Build b(0, {});
    x64_emit_div_const_to(&b.gen, 100, false, false, true, x64_reg_operand(X64_RBX), X64_RSI);
    std::vector<std::string> texts;
    for (const Insn& i : disassemble(b.gen.code.data, b.gen.code.length)) texts.push_back(i.text);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("imul"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("0x51eb851f"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("shr"), std::string::npos) << texts[1];
    EXPECT_NE(texts[1].find("0x25"), std::string::npos) << texts[1];
}

// The multiplier is read from the data by the multiplication itself (no
// move of it into rcx), and a signed quotient takes its sign fix-up from the
// dividend, so that only sar and add follow the product.
TEST(X64IrDivide, MultipliersFromDataAndTheSignFromTheDividend) {
    struct Case {
        const char* what;
        uint64_t d;
        bool is_signed, below;
        uint64_t magic;
        std::vector<std::string> want;
    } cases[] = {
        {"signed by 7", 7, true, false, 0x4924924924924925ull,
         {"mov rax,rbx", "imul QWORD PTR [rip+", "sar rdx,0x1", "mov rsi,rbx", "shr rsi,0x3f", "add rsi,rdx"}},
        {"signed by 10", 10, true, false, 0x6666666666666667ull,
         {"mov rax,rbx", "imul QWORD PTR [rip+", "sar rdx,0x2", "mov rsi,rbx", "shr rsi,0x3f", "add rsi,rdx"}},
        {"unsigned by 10", 10, false, false, 0xCCCCCCCCCCCCCCCDull,
         {"mov rax,rbx", "mul QWORD PTR [rip+", "mov rsi,rdx", "shr rsi,0x3"}},
        {"unsigned by 7", 7, false, false, 0x2492492492492493ull,
         {"mov rax,rbx", "mul QWORD PTR [rip+", "mov rsi,rbx", "sub rsi,rdx", "shr rsi,0x1", "add rsi,rdx", "shr rsi,0x2"}},
        {"below 2^32 by 5", 5, false, true, 0xCCCCCCCDull,
         {"mov rsi,rbx", "imul rsi,QWORD PTR [rip+", "shr rsi,0x22"}},
    };
    for (const Case& c : cases) {
        Build b(0, {});
        uint64_t data_before = b.gen.data.length, code_before = b.gen.code.length;
        x64_emit_div_const_to(&b.gen, c.d, false, c.is_signed, c.below, x64_reg_operand(X64_RBX), X64_RSI);
        std::vector<std::string> texts;
        for (const Insn& i : disassemble(b.gen.code.data + code_before, b.gen.code.length - code_before)) {
            size_t rip = i.text.find("[rip+");
            texts.push_back(rip == std::string::npos ? i.text : i.text.substr(0, rip + 5));
        }
        EXPECT_EQ(texts, c.want) << c.what;
        // Eight bytes, after at most seven of padding.
        uint64_t end = b.gen.data.length;
        ASSERT_GE(end, data_before + 8) << c.what;
        ASSERT_LE(end, data_before + 15) << c.what;
        uint64_t stored = 0;
        for (int k = 0; k < 8; k++) stored |= (uint64_t)b.gen.data.data[end - 8 + k] << (8 * k);
        EXPECT_EQ(stored, c.magic) << c.what;
    }
}

}  // namespace
