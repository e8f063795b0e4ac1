// Branches over one move (x86-64 IR emitter): a block whose integer branch
// has a side of one move and a jump to the other side becomes the compare
// and a cmov, the side's block left out. Run for real: the moved value in a
// register, in a slot or a constant, on the true side or the false one, after
// signed, unsigned and equality compares at both widths.
#include "x64_ir_fixture.h"
#include "int_cond_model.h"

namespace {

using namespace x64ir;

enum Source : uint8_t { FROM_REGISTER, FROM_SLOT, FROM_CONSTANT };

struct Select {
    std::string name;
    uint8_t cond;
    int width;
    int side;        // 0: the move is on the branch's true side
    Source source;
    bool index = false;   // r then picks the word loaded: [x + r * 8]
};

// f(x, y): r = x; if x cond y (or not, for side 1) then r = y (or 7); return r.
void build(Hand& h, const Select& c) {
    h.ir.param_count = 2;
    h.ir.fast_eligible = 1;
    int32_t b0 = h.block(), move = h.block(), join = h.block();
    int32_t x = h.value(X64_RSI), y = h.value(c.source == FROM_SLOT ? -8 : X64_RDI), r = h.value(X64_R8);
    h.ir.values[r].is_var = 1;
    h.param(b0, x, 0);
    h.param(b0, y, 1);
    IrInst* i = h.add(b0, IR_MOV);
    i->dst = r;
    i->a = x;
    i->width = 64;
    i = h.add(b0, IR_BR);
    i->a = x;
    i->b = y;
    i->width = (uint8_t)c.width;
    i->cond = c.cond;
    i->target = c.side == 0 ? move : join;
    i->target_false = c.side == 0 ? join : move;
    if (c.source == FROM_CONSTANT) {
        i = h.add(move, IR_IMM);
        i->imm = 7;
    } else {
        i = h.add(move, IR_MOV);
        i->a = y;
    }
    i->dst = r;
    i->width = 64;
    h.add(move, IR_JMP)->target = join;
    if (!c.index) {
        h.ret(join, r);
        return;
    }
    int32_t word = h.value(X64_R9);
    i = h.add(join, IR_LOAD);
    i->dst = word;
    i->width = 64;
    i->size = 8;
    i->addr = ir_addr_value(x, 0);
    i->addr.index = r;
    i->addr.scale = 8;
    h.ret(join, word);
}

bool holds(const Select& c, uint64_t x, uint64_t y) { return int_cond_holds(c.cond, c.width, x, y); }

std::vector<Select> all_cases() {
    std::vector<Select> cases;
    for (uint8_t cond : {IR_COND_L, IR_COND_GE, IR_COND_B, IR_COND_E, IR_COND_NE})
        for (int width : {64, 32})
            for (int side : {0, 1})
                for (Source source : {FROM_REGISTER, FROM_SLOT, FROM_CONSTANT})
                    cases.push_back(Select{"f" + std::to_string(cases.size()), cond, width, side, source});
    return cases;
}

TEST(X64IrSelect, BranchesOverOneMoveAgreeWithTheHost) {
    expect_cases_agree(
        all_cases(), {{3, 9}, {9, 3}, {5, 5}, {(uint64_t)-4, 2}, {0x100000002ull, 3}}, build,
        [](const Select& c, uint64_t x, uint64_t y) -> uint64_t {
            if (holds(c, x, y) != (c.side == 0)) return x;
            return c.source == FROM_CONSTANT ? 7 : y;
        },
        [](const Select& c) {
            return "cond " + std::to_string(c.cond) + " width " + std::to_string(c.width) + " side " +
                   std::to_string(c.side) + " source " + std::to_string(c.source);
        },
        false);
}

// The code: a cmov, and no conditional jump; but a choice of the index the
// next load reads stays a branch, which lets that load start before the
// comparison is known.
TEST(X64IrSelect, TheMoveIsACmov) {
    std::string all = code_of([](Hand& h) { build(h, Select{"f", IR_COND_L, 64, 1, FROM_REGISTER}); });
    EXPECT_NE(all.find("cmovge r8,rdi"), std::string::npos) << all;
    EXPECT_EQ(all.find("\nj"), std::string::npos) << all;
    Select indexed{"f", IR_COND_L, 64, 1, FROM_REGISTER};
    indexed.index = true;
    all = code_of([&](Hand& h) { build(h, indexed); });
    EXPECT_EQ(all.find("cmov"), std::string::npos) << all;
    EXPECT_NE(all.find("\njl "), std::string::npos) << all;
}

}  // namespace
