// Branches over one move (ARM64 IR emitter): a block whose integer branch
// has a side of one move and a jump to the other side becomes the compare
// and a csel (or csinc for a 1), the side's block left out. Run under
// qemu-aarch64: the moved value in a register, in a slot or a constant, on
// the true side or the false one, after signed, unsigned and equality
// compares at both widths.
#include "a64_ir_fixture.h"
#include "int_cond_model.h"

namespace {

using namespace a64ir;

enum Source : uint8_t { FROM_REGISTER, FROM_SLOT, CONSTANT_0, CONSTANT_1, CONSTANT_7 };

struct Select {
    uint8_t cond;
    int width;
    int side;   // 0: the move is on the branch's true side
    Source source;
};

int64_t constant_of(Source s) { return s == CONSTANT_0 ? 0 : s == CONSTANT_1 ? 1 : 7; }

// f(x, y): r = x; if x cond y (or not, for side 1) then r = y (or the
// constant); return r.
void build(Hand& h, const Select& c) {
    int32_t b0 = h.block(), move = h.block(), join = h.block();
    int32_t x = h.value(3), y = h.value(c.source == FROM_SLOT ? -24 : 4), r = h.value(6);
    h.ir.values[r].is_var = 1;
    h.param(b0, x, 0, 2);
    h.param(b0, y, 1, 2);
    op(h, b0, IR_MOV, r, x, -1);
    IrInst* i = h.add(b0, IR_BR);
    i->a = x;
    i->b = y;
    i->width = (uint8_t)c.width;
    i->cond = c.cond;
    i->target = c.side == 0 ? move : join;
    i->target_false = c.side == 0 ? join : move;
    if (c.source == FROM_REGISTER || c.source == FROM_SLOT) {
        op(h, move, IR_MOV, r, y, -1);
    } else {
        i = h.add(move, IR_IMM);
        i->dst = r;
        i->imm = constant_of(c.source);
    }
    h.jmp(move, join);
    h.ret(join, r);
}

bool holds(const Select& c, uint64_t x, uint64_t y) { return int_cond_holds(c.cond, c.width, x, y); }

TEST(A64IrSelect, BranchesOverOneMoveAgreeWithTheirMeaning) {
    std::vector<Select> cases;
    for (uint8_t cond : {IR_COND_L, IR_COND_GE, IR_COND_B, IR_COND_E, IR_COND_NE})
        for (int width : {64, 32})
            for (int side : {0, 1})
                for (Source source : {FROM_REGISTER, FROM_SLOT, CONSTANT_0, CONSTANT_1, CONSTANT_7})
                    cases.push_back(Select{cond, width, side, source});
    const std::pair<uint64_t, uint64_t> inputs[] = {{3, 9}, {9, 3}, {5, 5}, {(uint64_t)-4, 2}, {0x100000002ull, 3}};
    std::vector<std::string> names = numbered("f", cases.size());
    Prog p(names);
    auto spans = emit_functions(p, {"i64", "i64"}, [&](Hand& h, size_t k) { build(h, cases[k]); });
    p.start_body();
    std::string want;
    for (size_t k = 0; k < cases.size(); k++)
        for (auto [x, y] : inputs) {
            p.call_and_print(names[k], {(int64_t)x, (int64_t)y});
            const Select& c = cases[k];
            uint64_t r = x;
            if (holds(c, x, y) == (c.side == 0))
                r = c.source == FROM_REGISTER || c.source == FROM_SLOT ? y : (uint64_t)constant_of(c.source);
            want += std::to_string((int64_t)r) + "\n";
        }
    Outcome r = p.run();
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
    // Each function: one CSEL or CSINC, and no conditional branch.
    for (size_t k = 0; k < cases.size(); k++) {
        int selects = count_words(p.gen, spans[k].first, spans[k].second, 0xFFE00800u, 0x9A800000u);
        EXPECT_EQ(selects, 1) << "case " << k;
        EXPECT_EQ(count_words(p.gen, spans[k].first, spans[k].second, 0xFF000010u, 0x54000000u), 0) << "case " << k;
    }
}

}  // namespace
