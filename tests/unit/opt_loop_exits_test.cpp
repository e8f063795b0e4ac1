// Ways out of a loop laid out after it: a branch in a loop whose true side
// leaves (to a block outside, or to a return, directly or through a few
// jumps) and whose false side stays is turned around; every other branch is
// left as it was.
#include "opt_fixture.h"

namespace {

enum Side : uint8_t {
    STAYS,          // the latch
    STAYS_JUMPING,  // a block of the loop that jumps to the latch
    OUTSIDE,        // the block after the loop
    RETURNS,        // a block of the loop that returns
    JUMPS_OUT,      // a block of the loop that jumps to the block after it
    FAR_OUT,        // nine blocks of the loop jumping one to the next, then out
};

struct ExitCase {
    const char* name;
    Side yes, no;
    bool in_loop;   // the branch ends the loop's body; else the block before the loop
    bool is_float;
    bool turned;
};

// pre: x = 7; jmp body. body: br x < 5 ? yes : no. latch: br x != 0 ? body :
// exit. Not in a loop: the branch ends pre, and body jumps to the latch.
void build(IrBuilder& ir, const ExitCase& c, WhileLoop* loop_out, int32_t* branch_block) {
    int32_t x = ir.value(c.is_float ? IR_FLOAT : IR_INT, c.is_float ? 64 : 0);
    WhileLoop w = make_while(ir);
    ir.f.cur_loop = w.loop;
    ir.f.loop_depth = 1;
    int32_t stays_jumping = ir.block(), returns = ir.block(), jumps_out = ir.block();
    int32_t far[9];
    for (int32_t& b : far) b = ir.block();
    ir.f.cur_loop = -1;
    ir.f.loop_depth = 0;
    ir.jmp(stays_jumping, w.latch);
    ir.ret(returns, x);
    ir.jmp(jumps_out, w.exit);
    for (int k = 0; k < 9; k++) ir.jmp(far[k], k + 1 < 9 ? far[k + 1] : w.exit);
    auto block_of = [&](Side s) {
        switch (s) {
        case STAYS: return w.latch;
        case STAYS_JUMPING: return stays_jumping;
        case OUTSIDE: return w.exit;
        case RETURNS: return returns;
        case JUMPS_OUT: return jumps_out;
        default: return far[0];
        }
    };
    if (c.is_float)
        ir.at(w.pre, IR_FIMM)->dst = x;
    else
        ir.imm(w.pre, x, 7);
    int32_t at = c.in_loop ? w.body : w.pre;
    IrInst* br = ir.br(at, IR_COND_L, x, 5, block_of(c.yes), block_of(c.no), 64);
    if (c.is_float) br->flags = IRF_FLOAT, br->b = x;
    if (c.in_loop)
        ir.jmp(w.pre, w.body);
    else
        ir.jmp(w.body, w.latch);
    ir.br(w.latch, IR_COND_NE, x, 0, w.body, w.exit, 64);
    ir.ret(w.exit, x);
    *loop_out = w;
    *branch_block = at;
}

TEST(OptLoopExits, TheSideThatLeavesALoopBecomesTheFalseOne) {
    const ExitCase cases[] = {
        {"returns", RETURNS, STAYS, true, false, true},
        {"outside", OUTSIDE, STAYS, true, false, true},
        {"jumps out", JUMPS_OUT, STAYS_JUMPING, true, false, true},
        {"false side leaves already", STAYS, RETURNS, true, false, false},
        {"both stay", STAYS_JUMPING, STAYS, true, false, false},
        {"both leave", OUTSIDE, RETURNS, true, false, false},
        {"float compare", RETURNS, STAYS, true, true, false},
        {"not in a loop", RETURNS, STAYS, false, false, false},
        {"too many jumps to follow", FAR_OUT, STAYS, true, false, false},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        IrBuilder ir;
        WhileLoop w;
        int32_t at;
        build(ir, c, &w, &at);
        IrInst before = ir.inst(at, ir.count(at) - 1);
        EXPECT_EQ(opt_lay_out_loop_exits(&ir.f), c.turned);
        const IrInst& after = ir.inst(at, ir.count(at) - 1);
        ir.expect_valid();
        if (!c.turned) {
            EXPECT_EQ(after.cond, before.cond);
            EXPECT_EQ(after.target, before.target);
            EXPECT_EQ(after.target_false, before.target_false);
            continue;
        }
        EXPECT_EQ(after.cond, IR_COND_GE);
        EXPECT_EQ(after.target, before.target_false);
        EXPECT_EQ(after.target_false, before.target);
        // The side that stays follows the branch in the block order.
        ir_order_blocks(&ir.f);
        int32_t body_at = -1;
        for (int32_t i = 0; i < ir_block_order_count; i++)
            if (ir_block_order[i] == w.body) body_at = i;
        ASSERT_GE(body_at, 0);
        ASSERT_LT(body_at + 1, ir_block_order_count);
        EXPECT_EQ(ir_block_order[body_at + 1], after.target);
    }
}

}  // namespace
