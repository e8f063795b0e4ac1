// The x86-64 IR emitter's float instructions and conversions, run for real:
// arithmetic in registers and slots, negation, absolute value, square root,
// constants, the float comparisons with NaN operands (set and br), integer to
// float and float to integer both signed and unsigned (values of 2^63 and
// above included), and the width conversions.
#include "x64_ir_fixture.h"

#include <cmath>

namespace {

using namespace x64ir;

// One function of one block over two float parameters (f64, or f32 bits):
// the body is written by the test; the result is returned.
struct FloatCase {
    // Names must differ within one list passed to run_cases, because the function is emitted and
    // called by this name; the tests number them from cases.size().
    std::string name;
    // Gets x and y as value ids already loaded from the parameter words, and has to end its paths
    // with a ret. It may add blocks and set h.order, since emit runs afterwards.
    std::function<void(Hand&, int32_t block, int32_t x, int32_t y)> body;
    // One call is made per pair. An f32 sits in the low 32 bits of its word, and a one-operand
    // body leaves the second word unused.
    std::vector<std::pair<uint64_t, uint64_t>> inputs;   // argument words
    // Needs exactly one entry per input: run_cases matches output lines by a running count over
    // want, so a missing or extra entry would shift the lines of the cases that follow.
    std::vector<uint64_t> want;                          // printed unsigned
    // An xmm register number, a negative slot offset, or NO_HOME when the body reads the parameter
    // words itself.
    int32_t x_home, y_home;
    // Width of x and y only; the body picks the width of its result, so a case with 64 here may
    // still return an f32.
    uint8_t width;
};

// Puts the functions of all cases into one program, runs it once and compares the printed words
// with want. Float results are compared as bit patterns, so a wrong sign of zero or a last-bit
// rounding difference fails.
void run_cases(std::vector<FloatCase>& cases) {
    std::vector<std::string> names;
    for (auto& c : cases) names.push_back(c.name);
    Build b(0, names);
    // Zero-filled, so that run() can tell a fast entry that was not emitted (offset 0) from one it
    // can patch calls to.
    b.gen.fast_offsets = (int64_t*)xcalloc(names.size() + 1, sizeof(int64_t));
    uint64_t entry = program(b, [&] {
        for (auto& c : cases) {
            Hand h;
            // Must be set before h.param, which derives the frame address from it: with 2
            // parameters, word 0 is at 16 + 8 * (2 - 1 - 0) = 24 and word 1 at 16, matching words
            // pushed in order.
            h.ir.param_count = 2;
            h.ir.fast_eligible = 1;
            int32_t b0 = h.block();
            int32_t x = h.fvalue(c.x_home, c.width), y = h.fvalue(c.y_home, c.width);
            h.param(b0, x, 0);
            h.param(b0, y, 1);
            c.body(h, b0, x, y);
            // The declared result is i64 although most bodies return a float: the caller prints
            // rax as an integer, which shows the float's bits. For an f32 the upper half must be
            // 0, as bits_of_f32 gives it.
            h.emit(b, c.name, b.function(c.name, {"f64", "f64"}, "i64"));
        }
    }, [&] {
        // The same nesting, cases and then inputs, as in the checks below, which find a case's
        // lines by position alone.
        for (auto& c : cases)
            for (auto& in : c.inputs) call_and_print(b, c.name, {(int64_t)in.first, (int64_t)in.second}, true);
    });
    Outcome r = run(b, entry);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines_of(r.out);
    size_t k = 0;
    for (auto& c : cases)
        for (size_t i = 0; i < c.want.size(); i++, k++) {
            // Leaves run_cases when the output is too short, before got[k] would read past its
            // end.
            ASSERT_LT(k, got.size());
            EXPECT_EQ(got[k], std::to_string(c.want[i])) << c.name << " input " << i;
        }
    // Catches surplus lines, which the loop above would not look at.
    EXPECT_EQ(k, got.size());
}

// d = op(x, y) as a float result of the width.
std::function<void(Hand&, int32_t, int32_t, int32_t)> binary(uint8_t op, int32_t d_home, uint8_t width) {
    // Captures by copy because the returned function is called later, from run_cases, when these
    // arguments are gone.
    return [=](Hand& h, int32_t b0, int32_t x, int32_t y) {
        // -1000 is a marker and not a slot offset: no new value is made, and the instruction's
        // destination is its own right operand. For sub and div this fails if x is moved into the
        // result's register before y is read.
        int32_t d = d_home == -1000 ? y : h.fvalue(d_home, width);
        IrInst* i = h.add(b0, op);
        i->dst = d;
        i->a = x;
        i->b = y;
        i->width = width;
        h.ret(b0, d);
    };
}

TEST(X64IrFloat, ArithmeticInRegistersAndSlots) {
    const double xs[] = {1.5, -2.25, 1e10};
    const double ys[] = {0.25, -8.0, 4.0};
    struct { uint8_t op; double (*f)(double, double); } ops[] = {
        {IR_FADD, [](double a, double b) { return a + b; }},
        {IR_FSUB, [](double a, double b) { return a - b; }},
        {IR_FMUL, [](double a, double b) { return a * b; }},
        {IR_FDIV, [](double a, double b) { return a / b; }},
    };
    // Homes of x, y and the result (-1000: the result overwrites y's value).
    const int32_t homes[][3] = {{2, 3, 4}, {5, 6, 5}, {7, 8, -1000}, {-8, -16, -24}, {-8, 9, 9}, {10, -8, -16}};
    std::vector<FloatCase> cases;
    for (auto& op : ops)
        for (auto& hm : homes) {
            // Four operations times six placements give g0 to g23; the f32 cases below continue
            // with g24.
            FloatCase c{"g" + std::to_string(cases.size()), binary(op.op, hm[2], 64), {}, {}, hm[0], hm[1], 64};
            for (int i = 0; i < 3; i++) {
                c.inputs.push_back({bits_of(xs[i]), bits_of(ys[i])});
                c.want.push_back(bits_of(op.f(xs[i], ys[i])));
            }
            cases.push_back(c);
        }
    // f32: the parameters carry f32 bits.
    for (auto& op : ops) {
        FloatCase c{"g" + std::to_string(cases.size()), binary(op.op, 11, 32), {}, {}, 12, -8, 32};
        for (int i = 0; i < 3; i++) {
            c.inputs.push_back({bits_of_f32((float)xs[i]), bits_of_f32((float)ys[i])});
            // Computed in double and rounded once to float. For these four operations double has
            // enough spare precision that this equals the directly rounded f32 result, so the bits
            // can be compared.
            float want = (float)op.f((double)(float)xs[i], (double)(float)ys[i]);
            c.want.push_back(bits_of_f32(want));
        }
        cases.push_back(c);
    }
    run_cases(cases);
}

TEST(X64IrFloat, UnaryOperationsAndConstants) {
    std::vector<FloatCase> cases;
    auto unary = [](uint8_t op, uint8_t width, int32_t d_home) {
        return [=](Hand& h, int32_t b0, int32_t x, int32_t) {
            int32_t d = h.fvalue(d_home, width);
            IrInst* i = h.add(b0, op);
            i->dst = d;
            i->a = x;
            i->width = width;
            h.ret(b0, d);
        };
    };
    // -0.0 is there for the sign bit: its absolute value must be +0.0, which a test for x < 0
    // followed by a negation would miss, and only a comparison of bits shows the difference.
    const double xs[] = {2.25, -0.0, -7.5};
    for (int32_t home : {5, -24}) {
        FloatCase neg{"u" + std::to_string(cases.size()), unary(IR_FNEG, 64, home), {}, {}, 4, 6, 64};
        // size() + 1 because neg is not in the list yet: the first round makes u0 and u1, the
        // second u2 and u3.
        FloatCase abs{"u" + std::to_string(cases.size() + 1), unary(IR_FABS, 64, home), {}, {}, -8, 6, 64};
        for (double x : xs) {
            neg.inputs.push_back({bits_of(x), 0});
            neg.want.push_back(bits_of(-x));
            abs.inputs.push_back({bits_of(x), 0});
            abs.want.push_back(bits_of(fabs(x)));
        }
        cases.push_back(neg);
        cases.push_back(abs);
    }
    FloatCase neg32{"u" + std::to_string(cases.size()), unary(IR_FNEG, 32, 3), {}, {}, 4, 6, 32};
    FloatCase abs32{"u" + std::to_string(cases.size() + 1), unary(IR_FABS, 32, 3), {}, {}, 4, 6, 32};
    for (double x : xs) {
        neg32.inputs.push_back({bits_of_f32((float)x), 0});
        neg32.want.push_back(bits_of_f32(-(float)x));
        abs32.inputs.push_back({bits_of_f32((float)x), 0});
        abs32.want.push_back(bits_of_f32(fabsf((float)x)));
    }
    cases.push_back(neg32);
    cases.push_back(abs32);
    FloatCase root{"u" + std::to_string(cases.size()), unary(IR_FSQRT, 64, -16), {}, {}, 4, 6, 64};
    for (double x : {2.25, 1e10, 2.0}) {
        root.inputs.push_back({bits_of(x), 0});
        // Square root is correctly rounded in IEEE arithmetic, so even the inexact root of 2.0
        // must match the host bit for bit.
        root.want.push_back(bits_of(sqrt(x)));
    }
    cases.push_back(root);
    // fimm into a register and a slot, of both widths, zero included.
    const struct { uint8_t width; uint64_t bits; int32_t home; } constants[] = {
        {64, bits_of(3.75), 7}, {64, bits_of(-1e300), -16}, {64, 0, 7}, {32, bits_of_f32(1.5f), 8}, {32, 0, -16}};
    for (auto& k : constants) {
        FloatCase c{"u" + std::to_string(cases.size()),
                    [k](Hand& h, int32_t b0, int32_t, int32_t) {
                        int32_t d = h.fvalue(k.home, k.width);
                        IrInst* i = h.add(b0, IR_FIMM);
                        i->dst = d;
                        // The immediate carries the constant's bit pattern, not its numeric value;
                        // an f32 pattern fills the low 32 bits.
                        i->imm = (int64_t)k.bits;
                        i->width = k.width;
                        h.ret(b0, d);
                    },
                    {{0, 0}}, {k.bits}, 4, 6, 64};
        cases.push_back(c);
    }
    run_cases(cases);
}

TEST(X64IrFloat, ComparisonsTreatNaNAsUnordered) {
    const double nan = std::nan("");
    // Less, greater and equal, then NaN on the left, on the right and on both sides. With a NaN
    // only the not-equal condition holds, also for two NaNs.
    const std::pair<double, double> pairs[] = {{1.0, 2.0}, {2.0, 1.0}, {3.0, 3.0}, {nan, 1.0}, {1.0, nan}, {nan, nan}};
    const uint8_t conds[] = {IR_COND_E, IR_COND_NE, IR_COND_L, IR_COND_LE, IR_COND_G, IR_COND_GE};
    auto host = [](uint8_t cond, double a, double b) {
        switch (cond) {
        case IR_COND_E: return a == b;
        case IR_COND_NE: return a != b;
        case IR_COND_L: return a < b;
        case IR_COND_LE: return a <= b;
        case IR_COND_G: return a > b;
        default: return a >= b;
        }
    };
    std::vector<FloatCase> cases;
    for (uint8_t cond : conds)
        for (int form = 0; form < 4; form++) {
            // form 0: set into a register; 1: set into a slot with x in a slot;
            // 2: br whose true block comes next; 3: br whose false block comes next.
            auto body = [cond, form](Hand& h, int32_t b0, int32_t x, int32_t y) {
                if (form < 2) {
                    // The result of the comparison is an integer value, so its home is a general
                    // register or a slot, while x and y stay in float homes.
                    int32_t d = h.value(form == 0 ? X64_RSI : -24);
                    IrInst* i = h.add(b0, IR_SET);
                    i->dst = d;
                    i->a = x;
                    i->b = y;
                    i->cond = cond;
                    i->flags = IRF_FLOAT;
                    i->width = 64;
                    h.ret(b0, d);
                    return;
                }
                // These become blocks 1 and 2, after b0 as block 0; the emission orders set below
                // rely on those ids.
                int32_t yes = h.block(), no = h.block();
                IrInst* i = h.add(b0, IR_BR);
                i->a = x;
                i->b = y;
                i->cond = cond;
                i->flags = IRF_FLOAT;
                i->width = 64;
                i->target = yes;
                i->target_false = no;
                // Both values may share r8 because a call runs just one of the two blocks.
                int32_t one = h.value(X64_R8), zero = h.value(X64_R8);
                IrInst* k = h.add(yes, IR_IMM);
                k->dst = one;
                k->imm = 1;
                h.ret(yes, one);
                k = h.add(no, IR_IMM);
                k->dst = zero;
                k->imm = 0;
                h.ret(no, zero);
                // Changing which block follows the br changes which way can fall through, so both
                // senses of the condition get tested, including where NaN must go.
                h.order = form == 2 ? std::vector<int32_t>{0, 1, 2} : std::vector<int32_t>{0, 2, 1};
            };
            // Only form 1 puts x in a slot; y stays in xmm3 throughout.
            FloatCase c{"c" + std::to_string(cases.size()), body, {}, {}, form == 1 ? -8 : 2, 3, 64};
            for (auto& p : pairs) {
                c.inputs.push_back({bits_of(p.first), bits_of(p.second)});
                c.want.push_back(host(cond, p.first, p.second) ? 1 : 0);
            }
            cases.push_back(c);
        }
    run_cases(cases);
}

TEST(X64IrFloat, ConversionsOfBothSignednessesAndWidths) {
    std::vector<FloatCase> cases;
    // f2i of the first parameter (a float of from bits), signed or not.
    auto f2i = [](bool is_signed, uint8_t from, int32_t d_home) {
        return [=](Hand& h, int32_t b0, int32_t x, int32_t) {
            int32_t d = h.value(d_home);
            IrInst* i = h.add(b0, IR_F2I);
            i->dst = d;
            i->a = x;
            // The immediate holds the source's width, while width below is that of the integer
            // result.
            i->imm = from;
            i->width = 64;
            i->flags = is_signed ? IRF_SIGNED : 0;
            h.ret(b0, d);
        };
    };
    // 1e19 as u64 is 10000000000000000000 (not the signed conversion's
    // 0x8000000000000000).
    const double unsigned_inputs[] = {1e19, 1.5, 9223372036854775808.0, 1.8e19, 9223372036854774784.0, 0.0};
    for (int32_t home : {(int32_t)X64_RDI, -16}) {
        FloatCase c{"v" + std::to_string(cases.size()), f2i(false, 64, home), {}, {}, 2, 3, 64};
        // The inputs lie on both sides of 2^63, where the signed conversion stops working:
        // 9223372036854774784 is 2^63 - 1024, the largest f64 below it, and 9223372036854775808 is
        // 2^63 itself. All are below 2^64, so the host's cast is defined.
        for (double x : unsigned_inputs) {
            c.inputs.push_back({bits_of(x), 0});
            c.want.push_back((uint64_t)x);
        }
        cases.push_back(c);
    }
    FloatCase u32{"v" + std::to_string(cases.size()), f2i(false, 32, X64_R9), {}, {}, -8, 3, 32};
    for (float x : {1e19f, 3.5f, 9223372036854775808.0f}) {
        u32.inputs.push_back({bits_of_f32(x), 0});
        // Converts the f32 itself, so the expected number for 1e19f is the nearest f32, slightly
        // below 1e19.
        u32.want.push_back((uint64_t)x);
    }
    cases.push_back(u32);
    FloatCase s64{"v" + std::to_string(cases.size()), f2i(true, 64, X64_R10), {}, {}, -8, 3, 64};
    for (double x : {-1.75, 1e18, -9.2e18}) {
        s64.inputs.push_back({bits_of(x), 0});
        // Truncates toward zero, -1.75 to -1, then goes through uint64_t because the program
        // prints unsigned: -1 appears as 18446744073709551615.
        s64.want.push_back((uint64_t)(int64_t)x);
    }
    cases.push_back(s64);

    // i2f of the first parameter word (an integer) into a float of to bits.
    struct { bool is_signed; uint8_t to; int32_t home; } i2f_forms[] = {
        {false, 64, 5}, {false, 64, -16}, {true, 64, 6}, {false, 32, 7}, {true, 32, -16}};
    // 0x8000000000000401 is 2^63 + 1025. An f64 has steps of 2048 there, so it lies just above the
    // midpoint and must round up to 2^63 + 2048. Halving it first and dropping the lowest bit
    // would leave an exact tie, which rounds to even and gives 2^63.
    const uint64_t ints[] = {0, 1, 12345, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000401ull,
                             (uint64_t)-3};
    for (auto& form : i2f_forms) {
        FloatCase c{"v" + std::to_string(cases.size()),
                    [form](Hand& h, int32_t b0, int32_t, int32_t) {
                        // The first parameter as an integer.
                        int32_t n = h.value(X64_R8);
                        // Reads word 0 as an integer, since param sets the float flag from the
                        // destination's class. The case gives x and y NO_HOME because nothing in
                        // this body reads them.
                        h.param(b0, n, 0);
                        int32_t d = h.fvalue(form.home, form.to);
                        IrInst* i = h.add(b0, IR_I2F);
                        i->dst = d;
                        i->a = n;
                        i->width = form.to;
                        i->flags = form.is_signed ? IRF_SIGNED : 0;
                        h.ret(b0, d);
                    },
                    {}, {}, NO_HOME, NO_HOME, 64};
        for (uint64_t n : ints) {
            c.inputs.push_back({n, 0});
            // The f32 results are cast straight from the integer; going through double would round
            // twice.
            if (form.to == 64)
                c.want.push_back(bits_of(form.is_signed ? (double)(int64_t)n : (double)n));
            else
                c.want.push_back(bits_of_f32(form.is_signed ? (float)(int64_t)n : (float)n));
        }
        cases.push_back(c);
    }
    // f2f both ways.
    for (int dir = 0; dir < 2; dir++) {
        // Direction 0 narrows f64 to f32 into a register, direction 1 widens f32 to f64 into a
        // slot.
        uint8_t from = dir == 0 ? 64 : 32, to = dir == 0 ? 32 : 64;
        FloatCase c{"v" + std::to_string(cases.size()),
                    [from, to](Hand& h, int32_t b0, int32_t x, int32_t) {
                        int32_t d = h.fvalue(to == 32 ? 9 : -24, to);
                        IrInst* i = h.add(b0, IR_F2F);
                        i->dst = d;
                        i->a = x;
                        i->imm = from;
                        i->width = to;
                        h.ret(b0, d);
                    },
                    {}, {}, 2, 3, from};
        for (double x : {1.5, -1e30, 0.1}) {
            if (dir == 0) {
                c.inputs.push_back({bits_of(x), 0});
                c.want.push_back(bits_of_f32((float)x));
            } else {
                c.inputs.push_back({bits_of_f32((float)x), 0});
                // Widening is exact, but the input was already rounded to f32: for 0.1 the
                // expected bits are those of (double)0.1f, not of 0.1.
                c.want.push_back(bits_of((double)(float)x));
            }
        }
        cases.push_back(c);
    }
    run_cases(cases);
}

}  // namespace
