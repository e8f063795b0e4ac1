// The ARM64 IR emitter's operations: integer arithmetic, logic, shifts,
// extension and comparison, division by registers and by constants, and the
// float instructions and conversions. Each case is one function of a single
// instruction between two parameter loads and the return, emitted with its
// operands and result in registers or slots (so that the scratch paths run
// too), called with a table of inputs under qemu-aarch64, and checked
// against the same operation computed here. Then the instruction choices
// that running cannot show, read back through the disassembler: immediates
// that fit and ones that go through x15, CMN for small negative constants,
// the magic numbers and shifts of constant division, and FCVTZU for u64.
#include "a64_ir_fixture.h"
#include "int_cond_model.h"

#include <cmath>
#include <limits>

#include "arm64/a64_legalise.h"
#include "codegen/analyses.h"

namespace {

using namespace a64ir;

// Homes of (first operand, second operand, result): registers, slots, the
// result in an operand's register, mixed.
struct Homes {
    int32_t a, b, d;
};
const Homes INT_HOMES[] = {{1, 2, 3}, {-8, -16, -24}, {4, 5, 4}, {6, 7, 7}, {-8, 19, -16}, {20, -8, 21}};
const Homes FLOAT_HOMES[] = {{2, 3, 4}, {-8, -16, -24}, {5, 6, 5}, {16, -8, 17}};

// One instruction under test; its operands are parameter words 0 and 1.
struct Case {
    uint8_t op;
    uint8_t width;
    uint8_t flags;
    int64_t imm;
    uint8_t cond;
    bool a_float, b_float, d_float;
    uint8_t a_fwidth, d_fwidth;
    uint8_t size = 0;   // a division's dividend known below 2^32: 32
};

// A program of one function per case, each called with its inputs.
struct Suite {
    std::vector<Case> cases;
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> inputs;
    std::vector<std::vector<uint64_t>> wanted;
    std::vector<uint64_t> masks;   // the result bits that count

    void run(const char* what) {
        std::vector<std::string> names;
        for (size_t i = 0; i < cases.size(); i++) names.push_back("op" + std::to_string(i));
        Prog p(names);
        for (size_t i = 0; i < cases.size(); i++) emit(p, i);
        p.start_body();
        for (size_t i = 0; i < cases.size(); i++)
            for (auto& in : inputs[i]) p.call_and_print(names[i], {(int64_t)in.first, (int64_t)in.second});
        Outcome r = p.run();
        EXPECT_EQ(r.status, 0) << r.err;
        size_t at = 0, line = 0;
        int reported = 0;
        for (size_t i = 0; i < cases.size(); i++)
            for (size_t k = 0; k < inputs[i].size(); k++, line++) {
                size_t end = r.out.find('\n', at);
                if (end == std::string::npos) {
                    ADD_FAILURE() << what << ": the output ends after " << line << " lines";
                    return;
                }
                uint64_t got = (uint64_t)strtoll(r.out.substr(at, end - at).c_str(), nullptr, 10);
                at = end + 1;
                if ((got & masks[i]) != (wanted[i][k] & masks[i]) && reported++ < 20)
                    ADD_FAILURE() << what << " case " << i << " (op " << (int)cases[i].op << ", width "
                                  << (int)cases[i].width << ", imm " << cases[i].imm << ", cond "
                                  << (int)cases[i].cond << ", homes " << i % 6 << ") of " << std::hex
                                  << in_text(inputs[i][k]) << ": got 0x" << got << " want 0x" << wanted[i][k];
            }
        EXPECT_EQ(at, r.out.size()) << "more output than calls";
    }

    static std::string in_text(const std::pair<uint64_t, uint64_t>& in) {
        char text[64];
        snprintf(text, sizeof text, "0x%llx, 0x%llx", (unsigned long long)in.first, (unsigned long long)in.second);
        return text;
    }

    void emit(Prog& p, size_t i) {
        const Case& c = cases[i];
        bool any_float = c.a_float || c.b_float || c.d_float;
        const Homes& homes = any_float ? FLOAT_HOMES[i % 4] : INT_HOMES[i % 6];
        // An integer beside a float gets an integer register of its own.
        auto home = [&](bool is_float, int32_t h) { return any_float && !is_float && h >= 0 ? 9 + h % 4 : h; };
        Decl* decl = p.function("op" + std::to_string(i), {"i64", "i64"});
        Hand h;
        int32_t b0 = h.block();
        int32_t a = c.a_float ? h.fvalue(home(true, homes.a), c.a_fwidth) : h.value(home(false, homes.a));
        int32_t b = c.b_float ? h.fvalue(home(true, homes.b), c.a_fwidth) : h.value(home(false, homes.b));
        int32_t d = c.d_float ? h.fvalue(home(true, homes.d), c.d_fwidth) : h.value(home(false, homes.d));
        h.param(b0, a, 0, 2);
        h.param(b0, b, 1, 2);
        IrInst* inst = h.add(b0, c.op);
        inst->width = c.width;
        inst->flags = c.flags;
        inst->imm = c.imm;
        inst->cond = c.cond;
        inst->size = c.size;
        inst->dst = d;
        inst->a = a;
        // A division by a constant reads b only when its cond names it.
        bool no_b = ((c.flags & IRF_IMM) && !(ir_op_divides(c.op) && c.cond != 0)) || c.op == IR_FIMM;
        inst->b = no_b ? -1 : b;
        IrInst* ret = h.ret(b0, d);
        if (c.d_float) ret->width = c.d_fwidth;
        EXPECT_TRUE(h.emit(p, decl));
    }

    void add(const Case& c, uint64_t mask, const std::vector<std::pair<uint64_t, uint64_t>>& in,
             const std::function<uint64_t(uint64_t, uint64_t)>& model) {
        cases.push_back(c);
        inputs.push_back(in);
        std::vector<uint64_t> want;
        for (auto& x : in) want.push_back(model(x.first, x.second));
        wanted.push_back(want);
        masks.push_back(mask);
    }
};

Case int_case(uint8_t op, uint8_t width, bool imm, int64_t k = 0, uint8_t cond = 0, uint8_t flags = 0) {
    return Case{op, width, (uint8_t)(flags | (imm ? IRF_IMM : 0)), k, cond, false, false, false, 0, 0};
}

// ---- the operations computed here ------------------------------------------------------

uint64_t rotate_right(uint64_t x, unsigned k, unsigned bits) {
    uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
    x &= mask;
    return k == 0 ? x : ((x >> k) | (x << (bits - k))) & mask;
}

uint64_t int_model(const Case& c, uint64_t a, uint64_t b) {
    bool w64 = c.width == 64;
    uint64_t y = (c.flags & IRF_IMM) ? (uint64_t)c.imm : b;
    unsigned bits = w64 ? 64 : 32;
    unsigned k = (unsigned)(y & (bits - 1));
    switch (c.op) {
    case IR_ADD: return a + y;
    case IR_SUB: return a - y;
    case IR_MUL: return a * y;
    case IR_AND: return a & y;
    case IR_OR: return a | y;
    case IR_XOR: return a ^ y;
    case IR_SHL: return a << k;
    case IR_SHR: return w64 ? a >> k : (uint64_t)((uint32_t)a >> k);
    case IR_SAR: return w64 ? (uint64_t)((int64_t)a >> k) : (uint64_t)(uint32_t)((int32_t)(uint32_t)a >> k);
    case IR_ROR: return rotate_right(a, k, bits);
    case IR_NEG: return 0 - a;
    case IR_NOT: return ~a;
    case IR_EXT: {
        unsigned from = w64 ? 32 : (unsigned)c.imm;
        uint64_t low = a & ((1ull << from) - 1);
        bool negative = (c.flags & IRF_SIGNED) && (low >> (from - 1));
        return negative ? low | ~((1ull << from) - 1) : low;
    }
    default: return int_cond_holds(c.cond, w64 ? 64 : 32, a, y);   // set
    }
}

// Division as the A64 instructions do it: by zero gives 0, the smallest
// value divided by -1 wraps, the remainder is a - q * b.
uint64_t divide_model(uint8_t op, int width, uint64_t a, uint64_t b) {
    bool is_signed = op == IR_SDIV || op == IR_SMOD, remainder = op == IR_SMOD || op == IR_UMOD;
    uint64_t q;
    if (width == 64) {
        if (b == 0)
            q = 0;
        else if (!is_signed)
            q = a / b;
        else if ((int64_t)a == std::numeric_limits<int64_t>::min() && (int64_t)b == -1)
            q = a;
        else
            q = (uint64_t)((int64_t)a / (int64_t)b);
        return remainder ? a - q * b : q;
    }
    uint32_t x = (uint32_t)a, y = (uint32_t)b, q32;
    if (y == 0)
        q32 = 0;
    else if (!is_signed)
        q32 = x / y;
    else if ((int32_t)x == std::numeric_limits<int32_t>::min() && (int32_t)y == -1)
        q32 = x;
    else
        q32 = (uint32_t)((int32_t)x / (int32_t)y);
    return remainder ? (uint32_t)(x - q32 * y) : q32;
}

std::vector<std::pair<uint64_t, uint64_t>> pairs_with(const std::vector<uint64_t>& firsts, uint64_t second) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (uint64_t f : firsts) out.push_back({f, second});
    return out;
}

const std::vector<uint64_t> INT_INPUTS = {0,
                                          1,
                                          5,
                                          (uint64_t)-1,
                                          (uint64_t)-5,
                                          4095,
                                          0x7FFFFFFF,
                                          0x80000000,
                                          0xFFFFFFFF,
                                          0x8000000000000000ull,
                                          0x7FFFFFFFFFFFFFFFull,
                                          0x123456789ABCDEF0ull};

std::vector<std::pair<uint64_t, uint64_t>> int_pairs() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const uint64_t seconds[] = {0, 3, (uint64_t)-2, 31, 33, 0xFFFFFFFF, 0x8000000000000001ull};
    for (size_t i = 0; i < INT_INPUTS.size(); i++) out.push_back({INT_INPUTS[i], seconds[i % 7]});
    out.push_back({5, 5});
    out.push_back({0xFFFFFFFF, 0xFFFFFFFF});
    return out;
}

TEST(A64IrOps, IntegerOperationsAndComparisonsMatchTheirMeaning) {
    Suite s;
    const uint8_t binary[] = {IR_ADD, IR_SUB, IR_MUL, IR_AND, IR_OR, IR_XOR, IR_SHL, IR_SHR, IR_SAR, IR_ROR};
    // Immediates that fit the instruction, that need a shifted form, and that
    // go through x15, per operation.
    std::map<uint8_t, std::vector<int64_t>> immediates = {
        {IR_ADD, {1, 4095, 4096, 4097, -5, -4096, 0xFFF000, 0x1000000, -0x1000000, 0x7FFFFFFF, -0x80000000ll}},
        {IR_SUB, {0, 1, 4095, 4096, 4097, -5, -4096, 0xFFF000, 0x1001000, -0x80000000ll}},
        {IR_MUL, {1, 8, 0x40000000, 3, 5, 9, 17, -8, 0x80000000ll, 1000003}},
        {IR_AND, {0xFF, 0x1234, 0, -1, 0xFFFF0000ll, 0x5555555555555555ll, -256}},
        {IR_OR, {0xFF, 0x1234, 0x0F0F0F0F, 0xFFFFFFFFll}},
        {IR_XOR, {0xFF, 0x1234, -1, 0x00FF00FF00FF00FFll}},
        {IR_SHL, {1, 5, 31, 63, 65}},
        {IR_SHR, {1, 31, 63}},
        {IR_SAR, {1, 7, 31, 63}},
        {IR_ROR, {1, 16, 31, 63}},
    };
    for (uint8_t width : {64, 32}) {
        for (uint8_t op : binary) {
            Case c = int_case(op, width, false);
            uint64_t mask = width == 64 ? ~0ull : 0xFFFFFFFFull;
            s.add(c, mask, int_pairs(), [c](uint64_t a, uint64_t b) { return int_model(c, a, b); });
            for (int64_t k : immediates[op]) {
                Case ci = int_case(op, width, true, k);
                s.add(ci, mask, pairs_with(INT_INPUTS, 0), [ci](uint64_t a, uint64_t b) { return int_model(ci, a, b); });
            }
        }
        for (uint8_t op : {IR_NEG, IR_NOT}) {
            Case c = int_case(op, width, false);
            s.add(c, width == 64 ? ~0ull : 0xFFFFFFFFull, pairs_with(INT_INPUTS, 0),
                  [c](uint64_t a, uint64_t b) { return int_model(c, a, b); });
        }
        // Comparisons as set: every condition against a register, then
        // immediates for CMP, CMN and x15.
        for (uint8_t cond = IR_COND_B; cond <= IR_COND_G; cond++) {
            if (cond > IR_COND_A && cond < IR_COND_L) continue;
            Case c = int_case(IR_SET, width, false, 0, cond);
            s.add(c, ~0ull, int_pairs(), [c](uint64_t a, uint64_t b) { return int_model(c, a, b); });
            for (int64_t k : {0ll, 5ll, 4095ll, -5ll, -4095ll, 5000ll, -4096ll, 0x80000000ll}) {
                Case ci = int_case(IR_SET, width, true, k, cond);
                s.add(ci, ~0ull, pairs_with(INT_INPUTS, 0), [ci](uint64_t a, uint64_t b) { return int_model(ci, a, b); });
            }
        }
    }
    // Extensions: the widening of 32 bits to 64, and 8 and 16 bits at width 32.
    for (int is_signed = 0; is_signed < 2; is_signed++)
        for (auto form : {std::pair<int, int>{64, 32}, {32, 8}, {32, 16}}) {
            Case c = int_case(IR_EXT, (uint8_t)form.first, false, form.second, 0, is_signed ? IRF_SIGNED : 0);
            s.add(c, form.first == 64 ? ~0ull : 0xFFFFFFFFull, pairs_with(INT_INPUTS, 0),
                  [c](uint64_t a, uint64_t b) { return int_model(c, a, b); });
        }
    // mov and imm, from and to slots.
    for (int k = 0; k < 6; k++) {
        Case m = int_case(IR_MOV, 64, false);
        s.add(m, ~0ull, pairs_with(INT_INPUTS, 0), [](uint64_t a, uint64_t) { return a; });
    }
    for (int64_t k : {0ll, -1ll, 0x12345ll, 0xFFFF0000FFFFll, (long long)0x8000000000000000ull})
        s.add(int_case(IR_IMM, 64, false, k), ~0ull, {{0, 0}}, [k](uint64_t, uint64_t) { return (uint64_t)k; });
    s.run("integer");
}

// Each constant-divisor case again with its multiplier in the second operand
// (where the rewrite before allocation gives it one) and, for a remainder by
// other than a power of two, with the quotient there.
void add_with_second_operand(Suite& s, Case c, const std::vector<uint64_t>& dividends) {
    uint64_t m = (uint64_t)c.imm;
    auto model = [c, m](uint64_t a, uint64_t) { return divide_model(c.op, 64, a, m); };
    Hand scratch;
    IrInst inst = ir_inst_blank(c.op);
    inst.width = 64;
    inst.flags = IRF_IMM;
    inst.imm = c.imm;
    inst.size = c.size;
    IrInst before{};
    if (a64_legalise_divide(&scratch.ir, &inst, &before)) {
        EXPECT_EQ(inst.cond, IR_DIVB_MULTIPLIER);
        EXPECT_EQ(inst.b, before.dst);
        Case cm = c;
        cm.cond = IR_DIVB_MULTIPLIER;
        s.add(cm, ~0ull, pairs_with(dividends, (uint64_t)before.imm), model);
    }
    bool remainder = c.op == IR_SMOD || c.op == IR_UMOD;
    if (!remainder || m <= 1 || (m & (m - 1)) == 0) return;
    uint8_t div = c.op == IR_SMOD ? IR_SDIV : IR_UDIV;
    std::vector<std::pair<uint64_t, uint64_t>> with_quotient;
    for (uint64_t a : dividends) with_quotient.push_back({a, divide_model(div, 64, a, m)});
    Case cq = c;
    cq.cond = IR_DIVB_QUOTIENT;
    s.add(cq, ~0ull, with_quotient, model);
}

TEST(A64IrOps, DivisionByRegistersAndConstants) {
    Suite s;
    const std::vector<uint64_t> dividends = {0, 1, 7, 9, (uint64_t)-1, (uint64_t)-7, (uint64_t)-9, (uint64_t)-1000,
                                             0x7FFFFFFF, 0xFFFFFFFF, 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull,
                                             0xDEADBEEFCAFEBABEull};
    const uint64_t divisors[] = {1, 2, 3, 5, 7, 8, 10, 14, 16, 641, 1000, 1ull << 31, 0x7FFFFFFF, 1000000000, 1000000007,
                                 1ull << 40, 0x123456789ABull, 0x4000000000000000ull, 0x7FFFFFFFFFFFFFFFull,
                                 0x8000000000000000ull, 0x8000000000000001ull, 0xFFFFFFFFFFFFFFFCull,
                                 0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFFull};
    const uint8_t ops[] = {IR_SDIV, IR_SMOD, IR_UDIV, IR_UMOD};
    // Constant divisors (signed ones above 0): the sequences without a divide.
    for (uint64_t m : divisors)
        for (uint8_t op : ops) {
            if ((op == IR_SDIV || op == IR_SMOD) && (int64_t)m <= 0) continue;
            Case c = int_case(op, 64, true, (int64_t)m);
            s.add(c, ~0ull, pairs_with(dividends, 0), [op, m](uint64_t a, uint64_t) { return divide_model(op, 64, a, m); });
            add_with_second_operand(s, c, dividends);
        }
    // Unsigned dividends known below 2^32: the shorter products.
    const std::vector<uint64_t> below = {0, 1, 7, 9, 99, 1000, 123456789, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    for (uint64_t m : {1ull, 3ull, 5ull, 7ull, 8ull, 9ull, 10ull, 100ull, 641ull, 1000ull, 0x7FFFFFFFull, 0x80000001ull,
                       0xFFFFFFFFull, 1ull << 32, 0x100000001ull, 0x123456789ABull})
        for (uint8_t op : {IR_UDIV, IR_UMOD}) {
            Case c = int_case(op, 64, true, (int64_t)m);
            c.size = 32;
            s.add(c, ~0ull, pairs_with(below, 0), [op, m](uint64_t a, uint64_t) { return divide_model(op, 64, a, m); });
            add_with_second_operand(s, c, below);
        }
    // Divisors in registers, and constants of 0 or less, at both widths.
    std::vector<std::pair<uint64_t, uint64_t>> pairs = {
        {7, 2}, {(uint64_t)-7, 2}, {7, (uint64_t)-2}, {(uint64_t)-7, (uint64_t)-2}, {5, 0},
        {0x8000000000000000ull, (uint64_t)-1}, {0x80000000, 0xFFFFFFFF}, {0xFFFFFFFF, 3},
        {0xDEADBEEFCAFEBABEull, 0x10000}, {0x123456789ull, 0x9ABCDEF0ull}};
    for (uint8_t width : {64, 32})
        for (uint8_t op : ops) {
            for (int repeat = 0; repeat < 2; repeat++)
                s.add(int_case(op, width, false), width == 64 ? ~0ull : 0xFFFFFFFFull, pairs,
                      [op, width](uint64_t a, uint64_t b) { return divide_model(op, width, a, b); });
            for (int64_t k : {0ll, -3ll})
                s.add(int_case(op, width, true, k), width == 64 ? ~0ull : 0xFFFFFFFFull, pairs_with(dividends, 0),
                      [op, width, k](uint64_t a, uint64_t) { return divide_model(op, width, a, (uint64_t)k); });
        }
    s.run("division");
}

// ---- floats ------------------------------------------------------------------------------

uint64_t bits_of(double v) {
    uint64_t b;
    memcpy(&b, &v, 8);
    return b;
}
uint64_t bits_of(float v) {
    uint32_t b;
    memcpy(&b, &v, 4);
    return b;
}
double double_of(uint64_t b) {
    double v;
    memcpy(&v, &b, 8);
    return v;
}
float float_of(uint64_t b) {
    float v;
    uint32_t low = (uint32_t)b;
    memcpy(&v, &low, 4);
    return v;
}

Case float_case(uint8_t op, uint8_t width, uint8_t flags = 0, int64_t imm = 0, uint8_t cond = 0) {
    bool a_float = op != IR_I2F && op != IR_BITSF && op != IR_FIMM;
    bool d_float = op != IR_F2I && op != IR_FBITS && op != IR_SET;
    uint8_t a_width = op == IR_F2I || op == IR_F2F || op == IR_FBITS ? (uint8_t)imm : width;
    return Case{op, width, flags, imm, cond, a_float, a_float && op != IR_F2I, d_float, a_width, width};
}

// What FCVTZS and FCVTZU give: toward zero, saturated, NaN as 0.
uint64_t convert_model(double v, bool is_unsigned) {
    if (std::isnan(v)) return 0;
    if (is_unsigned) {
        if (v <= -1.0) return 0;
        if (v >= 18446744073709551616.0) return ~0ull;
        return (uint64_t)v;
    }
    if (v >= 9223372036854775808.0) return 0x7FFFFFFFFFFFFFFFull;
    if (v <= -9223372036854775808.0) return 0x8000000000000000ull;
    return (uint64_t)(int64_t)v;
}

TEST(A64IrOps, FloatArithmeticConversionsAndComparisons) {
    Suite s;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Operands whose results are exact, so that any host computes them alike.
    std::vector<std::pair<uint64_t, uint64_t>> dpairs = {
        {bits_of(1.5), bits_of(2.25)}, {bits_of(-3.0), bits_of(0.5)}, {bits_of(7.0), bits_of(-2.0)}};
    std::vector<std::pair<uint64_t, uint64_t>> fpairs = {
        {bits_of(1.5f), bits_of(2.25f)}, {bits_of(-3.0f), bits_of(0.5f)}, {bits_of(7.0f), bits_of(-2.0f)}};
    for (int k = 0; k < 4; k++) {
        const uint8_t ops[] = {IR_FADD, IR_FSUB, IR_FMUL, IR_FDIV};
        uint8_t op = ops[k];
        auto model64 = [op](uint64_t a, uint64_t b) {
            double x = double_of(a), y = double_of(b);
            return bits_of(op == IR_FADD ? x + y : op == IR_FSUB ? x - y : op == IR_FMUL ? x * y : x / y);
        };
        auto model32 = [op](uint64_t a, uint64_t b) {
            float x = float_of(a), y = float_of(b);
            return bits_of(op == IR_FADD ? x + y : op == IR_FSUB ? x - y : op == IR_FMUL ? x * y : x / y);
        };
        s.add(float_case(op, 64), ~0ull, dpairs, model64);
        s.add(float_case(op, 32), 0xFFFFFFFFull, fpairs, model32);
    }
    std::vector<std::pair<uint64_t, uint64_t>> dsingles = {{bits_of(2.25), 0}, {bits_of(-0.0), 0}, {bits_of(-4.0), 0}};
    std::vector<std::pair<uint64_t, uint64_t>> fsingles = {{bits_of(2.25f), 0}, {bits_of(-0.0f), 0}, {bits_of(-4.0f), 0}};
    s.add(float_case(IR_FSQRT, 64), ~0ull, {dsingles[0]}, [](uint64_t a, uint64_t) { return bits_of(std::sqrt(double_of(a))); });
    s.add(float_case(IR_FSQRT, 32), 0xFFFFFFFFull, {fsingles[0]}, [](uint64_t a, uint64_t) { return bits_of(std::sqrt(float_of(a))); });
    s.add(float_case(IR_FNEG, 64), ~0ull, dsingles, [](uint64_t a, uint64_t) { return a ^ 0x8000000000000000ull; });
    s.add(float_case(IR_FNEG, 32), 0xFFFFFFFFull, fsingles, [](uint64_t a, uint64_t) { return a ^ 0x80000000ull; });
    s.add(float_case(IR_FABS, 64), ~0ull, dsingles, [](uint64_t a, uint64_t) { return a & 0x7FFFFFFFFFFFFFFFull; });
    s.add(float_case(IR_FABS, 32), 0xFFFFFFFFull, fsingles, [](uint64_t a, uint64_t) { return a & 0x7FFFFFFFull; });
    // Constants: zero takes the zero register, others go through x14.
    for (uint64_t pattern : {(uint64_t)0, bits_of(1.25), bits_of(-0.0), (uint64_t)0x7FF8000000000001ull})
        s.add(float_case(IR_FIMM, 64, 0, (int64_t)pattern), ~0ull, {{0, 0}}, [pattern](uint64_t, uint64_t) { return pattern; });
    for (uint64_t pattern : {(uint64_t)0, bits_of(1.25f), bits_of(-0.0f)})
        s.add(float_case(IR_FIMM, 32, 0, (int64_t)pattern), 0xFFFFFFFFull, {{0, 0}},
              [pattern](uint64_t, uint64_t) { return pattern; });
    // Integer to float: signed, and u64 through UCVTF.
    std::vector<std::pair<uint64_t, uint64_t>> ints = {
        {0, 0}, {(uint64_t)-1, 0}, {0x8000000000000000ull, 0}, {0xFFFFFFFFFFFFFFFFull, 0}, {(1ull << 53) + 1, 0},
        {0x7FFFFFFFFFFFFFFFull, 0}, {12345, 0}};
    s.add(float_case(IR_I2F, 64, IRF_SIGNED), ~0ull, ints, [](uint64_t a, uint64_t) { return bits_of((double)(int64_t)a); });
    s.add(float_case(IR_I2F, 64, 0), ~0ull, ints, [](uint64_t a, uint64_t) { return bits_of((double)a); });
    s.add(float_case(IR_I2F, 32, IRF_SIGNED), 0xFFFFFFFFull, ints, [](uint64_t a, uint64_t) { return (uint64_t)bits_of((float)(int64_t)a); });
    s.add(float_case(IR_I2F, 32, 0), 0xFFFFFFFFull, ints, [](uint64_t a, uint64_t) { return (uint64_t)bits_of((float)a); });
    // Float to integer: a u64 target (no signed flag) keeps values from 2^63
    // up; every other target converts signed and keeps the low bits.
    const double doubles[] = {0.0, 1.9, -1.9, -1.0, 1e19, 9223372036854775808.0, 18446744073709549568.0, 1e20,
                              -1e19, 4294967295.0, 5e9, 300.7, nan};
    std::vector<std::pair<uint64_t, uint64_t>> dvalues, fvalues;
    for (double v : doubles) {
        dvalues.push_back({bits_of(v), 0});
        fvalues.push_back({bits_of((float)v), 0});
    }
    for (uint8_t flags : {(uint8_t)0, (uint8_t)IRF_SIGNED}) {
        bool is_unsigned = flags == 0;
        s.add(float_case(IR_F2I, 64, flags, 64), ~0ull, dvalues,
              [is_unsigned](uint64_t a, uint64_t) { return convert_model(double_of(a), is_unsigned); });
        s.add(float_case(IR_F2I, 64, flags, 32), ~0ull, fvalues,
              [is_unsigned](uint64_t a, uint64_t) { return convert_model((double)float_of(a), is_unsigned); });
    }
    // Between the widths, and the same width as a move.
    s.add(float_case(IR_F2F, 64, 0, 32), ~0ull, fvalues, [](uint64_t a, uint64_t) { return bits_of((double)float_of(a)); });
    s.add(float_case(IR_F2F, 32, 0, 64), 0xFFFFFFFFull, {{bits_of(1.5), 0}, {bits_of(1e300), 0}, {bits_of(-0.25), 0}},
          [](uint64_t a, uint64_t) { return (uint64_t)bits_of((float)double_of(a)); });
    s.add(float_case(IR_F2F, 64, 0, 64), ~0ull, dvalues, [](uint64_t a, uint64_t) { return a; });
    // Bits to and from the integer registers.
    s.add(float_case(IR_FBITS, 64, 0, 64), ~0ull, dvalues, [](uint64_t a, uint64_t) { return a; });
    s.add(float_case(IR_FBITS, 64, 0, 32), 0xFFFFFFFFull, fvalues, [](uint64_t a, uint64_t) { return a; });
    s.add(float_case(IR_BITSF, 64), ~0ull, dvalues, [](uint64_t a, uint64_t) { return a; });
    s.add(float_case(IR_BITSF, 32), 0xFFFFFFFFull, fvalues, [](uint64_t a, uint64_t) { return a; });
    // Comparisons: ordered ones are false with a NaN, not-equal is true.
    std::vector<std::pair<uint64_t, uint64_t>> compared = {{bits_of(1.0), bits_of(2.0)},
                                                           {bits_of(2.0), bits_of(1.0)},
                                                           {bits_of(1.0), bits_of(1.0)},
                                                           {bits_of(nan), bits_of(1.0)},
                                                           {bits_of(1.0), bits_of(nan)},
                                                           {bits_of(-0.0), bits_of(0.0)}};
    for (uint8_t cond : {IR_COND_E, IR_COND_NE, IR_COND_L, IR_COND_GE, IR_COND_LE, IR_COND_G, IR_COND_B, IR_COND_AE,
                         IR_COND_BE, IR_COND_A})
        for (uint8_t width : {64, 32}) {
            Case c = float_case(IR_SET, width, IRF_FLOAT, 0, cond);
            c.d_float = false;
            std::vector<std::pair<uint64_t, uint64_t>> in = compared;
            if (width == 32)
                for (auto& x : in) x = {bits_of((float)double_of(x.first)), bits_of((float)double_of(x.second))};
            s.add(c, ~0ull, in, [cond, width](uint64_t a, uint64_t b) -> uint64_t {
                double x = width == 64 ? double_of(a) : (double)float_of(a);
                double y = width == 64 ? double_of(b) : (double)float_of(b);
                switch (cond) {
                case IR_COND_E: return x == y;
                case IR_COND_NE: return !(x == y);
                case IR_COND_L: case IR_COND_B: return x < y;
                case IR_COND_GE: case IR_COND_AE: return x >= y;
                case IR_COND_LE: case IR_COND_BE: return x <= y;
                default: return x > y;
                }
            });
        }
    s.run("float");
}

// ---- the instruction choices, read back through the disassembler --------------------------

const char* const OBJDUMP = "aarch64-linux-gnu-objdump";

// Ends the program with 77 once every test is over when none failed, so that
// a shard that had to skip shows as a skip.
struct SkipExit : testing::EmptyTestEventListener {
    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        if (!unit.Passed()) return;
        fflush(stdout);
        fflush(stderr);
        _exit(77);
    }
};

// Each word of the code as objdump spells it without aliases ("and x1, x2, #0xff").
std::vector<std::string> disassemble(const ByteBuf& code) {
    std::vector<std::string> out;
    char path[] = "/tmp/corvc-a64ops-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return out;
    EXPECT_EQ(write(fd, code.data, (size_t)code.length), (ssize_t)code.length);
    close(fd);
    std::string command = run_limited(std::string(OBJDUMP) + " -D -z -b binary -m aarch64 -M no-aliases " + path);
    auto started = run_limit_start();
    FILE* pipe = popen(command.c_str(), "r");
    char line[1024];
    while (pipe && fgets(line, sizeof line, pipe)) {
        std::string text(line);
        size_t colon = text.find(":\t");
        if (colon == std::string::npos || text.find_first_not_of(" 0123456789abcdef") != colon) continue;
        size_t tab = text.find('\t', colon + 2);   // after the word's hex
        if (tab == std::string::npos) continue;
        text = text.substr(tab + 1);
        size_t comment = text.find("//");
        if (comment != std::string::npos) text = text.substr(0, comment);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
        size_t gap = text.find('\t');
        if (gap != std::string::npos) text[gap] = ' ';
        out.push_back(text);
    }
    int status = pipe ? pclose(pipe) : -1;
    run_limit_check(status, started, command);
    EXPECT_EQ(status, 0) << command;
    remove(path);
    EXPECT_EQ(out.size(), code.length / 4) << "objdump decoded something else than one line per word";
    return out;
}

TEST(A64IrOps, InstructionChoices) {
    if (system(run_limited(std::string(OBJDUMP) + " --version >/dev/null 2>&1").c_str()) != 0) {
        testing::UnitTest::GetInstance()->listeners().Append(new SkipExit);
        GTEST_SKIP() << OBJDUMP << " cannot be run";
    }
    // Integer values: a in x2, b in x3, the result in x1; floats: a in d2, the
    // result in d4.
    Hand h;
    int32_t a = h.value(2), b = h.value(3), d = h.value(1), fa = h.fvalue(2), fs = h.fvalue(2, 32), fd = h.fvalue(4),
            fd32 = h.fvalue(4, 32);
    RegAssignment alloc = h.assignment();
    A64Gen gen{};
    A64IrEmitter e{};
    e.gen = &gen;
    e.func = &h.ir;
    e.alloc = &alloc;
    e.next_block = -1;

    struct Row {
        std::string want;
        uint64_t start, end;
    };
    std::vector<Row> rows;
    auto row = [&](const std::string& want, uint8_t op, uint8_t width, uint8_t flags, int64_t imm, uint8_t cond = 0,
                   int32_t dst = -2, int32_t first = -2) {
        IrInst inst = ir_inst_blank(op);
        inst.width = width;
        inst.flags = flags;
        inst.imm = imm;
        inst.cond = cond;
        inst.dst = dst == -2 ? d : dst;
        inst.a = first == -2 ? a : first;
        bool no_b = (flags & IRF_IMM) && !(ir_op_divides(op) && cond != 0);
        inst.b = no_b ? -1 : (flags & IRF_FLOAT) ? inst.a : b;
        uint64_t start = gen.code.length;
        switch (op) {
        case IR_SDIV: case IR_UDIV: case IR_SMOD: case IR_UMOD: a64_emit_ir_divide(&e, &inst); break;
        case IR_FIMM: case IR_F2I: case IR_FADD: a64_emit_ir_float_op(&e, &inst); break;
        default: a64_emit_ir_int_op(&e, &inst); break;
        }
        rows.push_back(Row{want, start, gen.code.length});
    };
    // Logical immediates: a bitmask pattern is one instruction, another value
    // goes through x15; at width 32 the pattern is tested on the 32-bit value.
    row("and x1, x2, #0xff", IR_AND, 64, IRF_IMM, 0xFF);
    row("movz x15, #0x1234; and x1, x2, x15", IR_AND, 64, IRF_IMM, 0x1234);
    row("and w1, w2, #0xff", IR_AND, 32, IRF_IMM, 0xFF);
    row("orr w1, w2, #0xffff0000", IR_OR, 32, IRF_IMM, 0xFFFF0000ll);
    row("movz x15, #0x0; eor x1, x2, x15", IR_XOR, 64, IRF_IMM, 0);
    // add and sub: 12 bits, 12 bits shifted by 12, else x15.
    row("add x1, x2, #0xfff", IR_ADD, 64, IRF_IMM, 4095);
    row("add x1, x2, #0x1, lsl #12", IR_ADD, 64, IRF_IMM, 4096);
    row("movz x15, #0x1001; add x1, x2, x15", IR_ADD, 64, IRF_IMM, 4097);
    row("sub x1, x2, #0x5", IR_ADD, 64, IRF_IMM, -5);
    row("add w1, w2, #0x5", IR_SUB, 32, IRF_IMM, -5);
    row("sub w1, w2, #0xfff, lsl #12", IR_SUB, 32, IRF_IMM, 0xFFF000);
    row("movz x15, #0x100, lsl #16; sub x1, x2, x15", IR_SUB, 64, IRF_IMM, 0x1000000);
    // Comparisons: CMP for 0 .. 4095, CMN for -4095 .. -1, else x15.
    row("adds xzr, x2, #0x5; csinc x1, xzr, xzr, ge", IR_SET, 64, IRF_IMM, -5, IR_COND_L);
    row("movz x15, #0x1388; subs xzr, x2, x15; csinc x1, xzr, xzr, ls", IR_SET, 64, IRF_IMM, 5000, IR_COND_A);
    row("subs wzr, w2, #0xfff; csinc x1, xzr, xzr, ne", IR_SET, 32, IRF_IMM, 4095, IR_COND_E);
    row("subs wzr, w2, w3; csinc x1, xzr, xzr, cs", IR_SET, 32, 0, 0, IR_COND_B);
    // Multiplication and shifts by constants.
    row("ubfm x1, x2, #61, #60", IR_MUL, 64, IRF_IMM, 8);
    row("ubfm w1, w2, #29, #28", IR_SHL, 32, IRF_IMM, 3);
    row("add w1, w2, w2, lsl #1", IR_MUL, 32, IRF_IMM, 3);
    row("add x1, x2, x2, lsl #4", IR_MUL, 64, IRF_IMM, 17);
    row("movz x15, #0x7; madd w1, w2, w15, wzr", IR_MUL, 32, IRF_IMM, 7);
    row("extr x1, x2, x2, #8", IR_ROR, 64, IRF_IMM, 8);
    row("sbfm w1, w2, #31, #31", IR_SAR, 32, IRF_IMM, 63);
    // Division by constants, read from the dividend's register and written
    // to the destination's: the signed power of two adds its bias (and its
    // remainder takes the dividend less the rounded sum); 3 takes the signed
    // magic number with shift 0; unsigned 7 shifts by 2 at the end; an
    // unsigned divisor above 2^63 shifts by 63.
    row("sbfm x17, x2, #63, #63; add x17, x2, x17, lsr #61; sbfm x1, x17, #3, #63", IR_SDIV, 64, IRF_IMM, 8);
    row("sbfm x17, x2, #63, #63; add x17, x2, x17, lsr #61; and x17, x17, #0xfffffffffffffff8; sub x1, x2, x17",
        IR_SMOD, 64, IRF_IMM, 8);
    row("add x17, x2, x2, lsr #63; sbfm x1, x17, #1, #63", IR_SDIV, 64, IRF_IMM, 2);
    row("movz x17, #0x5556; movk x17, #0x5555, lsl #16; movk x17, #0x5555, lsl #32; "
        "movk x17, #0x5555, lsl #48; smulh x15, x2, x17; add x1, x15, x15, lsr #63",
        IR_SDIV, 64, IRF_IMM, 3);
    row("movz x17, #0x2493; movk x17, #0x9249, lsl #16; movk x17, #0x4924, lsl #32; "
        "movk x17, #0x2492, lsl #48; umulh x15, x2, x17; sub x17, x2, x15; add x17, x15, x17, lsr #1; "
        "ubfm x17, x17, #2, #63; movz x15, #0x7; msub x1, x17, x15, x2",
        IR_UMOD, 64, IRF_IMM, 7);
    // A divisor with a 64-bit multiplier needs no fix-up steps.
    row("movn x17, #0x0; umulh x15, x2, x17; ubfm x1, x15, #63, #63", IR_UDIV, 64, IRF_IMM,
        (int64_t)0x8000000000000001ull);
    row("and x1, x2, #0xff", IR_UMOD, 64, IRF_IMM, 256);
    // The multiplier in a register of its own (x3); a remainder of a quotient
    // in x3 only multiplies it back.
    row("umulh x15, x2, x3; sub x17, x2, x15; add x17, x15, x17, lsr #1; ubfm x1, x17, #2, #63", IR_UDIV, 64,
        IRF_IMM, 7, IR_DIVB_MULTIPLIER);
    row("smulh x15, x2, x3; add x15, x15, x15, lsr #63; movz x17, #0x3; msub x1, x15, x17, x2", IR_SMOD, 64,
        IRF_IMM, 3, IR_DIVB_MULTIPLIER);
    row("movz x15, #0x7; msub x1, x3, x15, x2", IR_UMOD, 64, IRF_IMM, 7, IR_DIVB_QUOTIENT);
    // Division by a register: the quotient in x17; the remainder by MSUB.
    row("sdiv w17, w2, w3; msub w1, w17, w3, w2", IR_SMOD, 32, 0, 0);
    row("movn x15, #0x2; sdiv x17, x2, x15; orr x1, xzr, x17", IR_SDIV, 64, IRF_IMM, -3);
    // Float constants and conversions: u64 targets convert unsigned.
    row("fmov d4, xzr", IR_FIMM, 64, 0, 0, 0, fd);
    row("fmov s4, wzr", IR_FIMM, 32, 0, 0, 0, fd32);
    row("movz x14, #0x3ff8, lsl #48; fmov d4, x14", IR_FIMM, 64, 0, 0x3FF8000000000000ll, 0, fd);
    row("fcvtzu x1, d2", IR_F2I, 64, 0, 64, 0, d, fa);
    row("fcvtzs x1, d2", IR_F2I, 64, IRF_SIGNED, 64, 0, d, fa);
    row("fcvtzs x1, s2", IR_F2I, 64, IRF_SIGNED, 32, 0, d, fs);
    row("fcmp d2, d2; csinc x1, xzr, xzr, hi", IR_SET, 64, IRF_FLOAT, 0, IR_COND_LE, d, fa);

    std::vector<std::string> words = disassemble(gen.code);
    for (const Row& r : rows) {
        std::string got;
        for (uint64_t at = r.start; at < r.end && at / 4 < words.size(); at += 4)
            got += (got.empty() ? "" : "; ") + words[at / 4];
        EXPECT_EQ(got, r.want);
    }
    a64_gen_free(&gen);
    free(alloc.ranges);
}

}  // namespace
