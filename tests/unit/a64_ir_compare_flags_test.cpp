// A second compare of the same operands (ARM64 IR emitter): a block entered
// only from a branch on x and y that starts with its own compare of x and y
// branches on the flags the first left. It must compare again when the first
// branch set no flags (CBZ for an equality test with 0) or when another way
// leads into it. Run under qemu-aarch64 for each form of the compare.
#include "a64_ir_fixture.h"
#include "int_cond_model.h"

namespace {

using namespace a64ir;

struct ThreeWay {
    int64_t k;     // the second operand: y itself when use_y, else this constant
    bool use_y;
    int width;
    bool detour;   // the equal way runs through the second test too
};

// f(x, y) = 0 when x == y (seen = 1 and on to the second test, for a
// detour), else seen + 1 when x < y and seen + 2 otherwise.
void build(Hand& h, const ThreeWay& c) {
    int32_t b0 = h.block(), second = h.block(), equal = h.block(), less = h.block(), more = h.block();
    int32_t x = h.value(3), y = h.value(4), seen = h.value(5), r = h.value(6);
    h.ir.values[seen].is_var = 1;
    h.param(b0, x, 0, 2);
    h.param(b0, y, 1, 2);
    IrInst* i = h.add(b0, IR_IMM);
    i->dst = seen;
    auto compare = [&](int32_t block, uint8_t cond, int32_t yes, int32_t no) {
        IrInst* br = h.add(block, IR_BR);
        br->a = x, br->width = (uint8_t)c.width, br->cond = cond, br->target = yes, br->target_false = no;
        if (c.use_y)
            br->b = y;
        else
            br->b = -1, br->flags = IRF_IMM, br->imm = c.k;
    };
    compare(b0, IR_COND_E, equal, second);
    compare(second, IR_COND_L, less, more);
    if (c.detour) {
        i = h.add(equal, IR_IMM);
        i->dst = seen, i->imm = 1;
        h.jmp(equal, second);
    } else {
        h.ret(equal, seen);
    }
    op_imm(h, less, IR_ADD, r, seen, 1);
    h.ret(less, r);
    op_imm(h, more, IR_ADD, r, seen, 2);
    h.ret(more, r);
}

TEST(A64IrCompareFlags, ASecondCompareOfTheSameOperandsBranchesOnTheFirstsFlags) {
    std::vector<ThreeWay> cases;
    for (int width : {64, 32})
        for (bool detour : {false, true}) {
            cases.push_back(ThreeWay{0, true, width, detour});
            for (int64_t k : {5ll, -3ll, 0ll, 70000ll}) cases.push_back(ThreeWay{k, false, width, detour});
        }
    const uint64_t xs[] = {0, 5, (uint64_t)-3, 6, (uint64_t)-7, 70000, 0x100000005ull, 0x8000000000000000ull};
    const uint64_t ys[] = {5, (uint64_t)-7, 0x100000000ull};
    std::vector<std::string> names = numbered("f", cases.size());
    Prog p(names);
    auto spans = emit_functions(p, {"i64", "i64"}, [&](Hand& h, size_t n) { build(h, cases[n]); });
    p.start_body();
    std::string want;
    for (size_t n = 0; n < cases.size(); n++)
        for (uint64_t x : xs)
            for (uint64_t y : ys) {
                const ThreeWay& c = cases[n];
                p.call_and_print(names[n], {(int64_t)x, (int64_t)y});
                uint64_t other = c.use_y ? y : (uint64_t)c.k;
                bool equal = int_cond_holds(IR_COND_E, c.width, x, other);
                int64_t seen = equal ? 1 : 0;
                int64_t r = equal && !c.detour ? 0 : seen + (int_cond_holds(IR_COND_L, c.width, x, other) ? 1 : 2);
                want += std::to_string(r) + "\n";
            }
    Outcome r = p.run();
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
    // CMP and CMN, immediate or register. Against 0 the first is a CBZ, and
    // the second compares; with a detour the first is a compare and a CSINC
    // (seen = 1 on the equal way), and the second compares too.
    for (size_t n = 0; n < cases.size(); n++) {
        const ThreeWay& c = cases[n];
        int compares = count_words(p.gen, spans[n].first, spans[n].second, 0x7F80001Fu, 0x7100001Fu) +
                       count_words(p.gen, spans[n].first, spans[n].second, 0x7F80001Fu, 0x3100001Fu) +
                       count_words(p.gen, spans[n].first, spans[n].second, 0x7F20001Fu, 0x6B00001Fu);
        EXPECT_EQ(compares, c.detour ? 2 : 1) << "case " << n;
    }
}

}  // namespace
