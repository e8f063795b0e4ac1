// Dead-code removal and copy coalescing on hand-built IR.
#include "opt_fixture.h"

namespace {

// Five instructions go in and three stay: the NOP and the move of v to itself go, while the move
// from w stays because it gives v its value.
TEST(OptDead, RemoveNopsDropsSelfMovesAndKeepsOtherMoves) {
    IrBuilder ir;
    int32_t b = ir.block();
    int32_t v = ir.value(), w = ir.value();
    ir.imm(b, w, 1);
    ir.at(b, IR_NOP);
    ir.mov(b, v, v);
    ir.mov(b, v, w);
    ir.ret(b, v);
    ir_remove_nops(&ir.f);
    ASSERT_EQ(ir.count(b), 3);
    EXPECT_EQ(ir.inst(b, 0).op, IR_IMM);
    EXPECT_EQ(ir.inst(b, 1).op, IR_MOV);
    EXPECT_EQ(ir.inst(b, 1).a, w);
    EXPECT_EQ(ir.inst(b, 2).op, IR_RET);
}

// Deleting has to cascade: nothing reads c2, and once it is gone nothing reads c1 either. The
// constant x survives both the division and the chain, because the store still reads it.
TEST(OptDead, DeadPureGoesEffectsStay) {
    IrBuilder ir;
    int32_t b = ir.block();
    int32_t x = ir.value(), q = ir.value(), c1 = ir.value(), c2 = ir.value(), r = ir.value();
    ir.imm(b, x, 7);
    ir.opi(b, IR_SDIV, 64, q, x, 0);     // a division by zero nothing reads: pure, deleted
    ir.opi(b, IR_ADD, 64, c1, x, 1);     // a chain of dead values
    ir.opi(b, IR_ADD, 64, c2, c1, 1);
    ir.store(b, ir_addr_frame(-8), x, 8);
    ir.call(b, r);                        // a call whose result is unused stays
    IrInst* lone = ir.at(b, IR_LEA);      // pure without destination: stays here
    lone->addr = ir_addr_frame(-8);
    ir.ret(b);
    std::vector<int32_t> uses(ir.f.value_count + 2);
    opt_remove_dead_pure(&ir.f, uses.data());
    ir_remove_nops(&ir.f);
    EXPECT_EQ(ir.count_op(IR_SDIV), 0);
    EXPECT_EQ(ir.count_op(IR_ADD), 0);
    EXPECT_EQ(ir.count_op(IR_STORE), 1);
    EXPECT_EQ(ir.count_op(IR_CALL), 1);
    EXPECT_EQ(ir.count_op(IR_LEA), 1);
    EXPECT_EQ(ir.count_op(IR_IMM), 1);
    ir.expect_valid();

    // Mark and sweep deletes the pure instruction without destination.
    opt_sweep_dead_code(&ir.f);
    ir_remove_nops(&ir.f);
    EXPECT_EQ(ir.count_op(IR_LEA), 0);
    EXPECT_EQ(ir.count_op(IR_STORE), 1);
}

// x is written in both arms and read only at the join, so neither write may be taken for dead,
// though no read follows in its own block. The value called dead is the control: it must go,
// leaving the left arm with its write of x and its jump.
TEST(OptDead, LivenessAndSweepKeepBothDefinitionsBeforeAJoin) {
    for (int pass = 0; pass < 2; pass++) {
        IrBuilder ir;
        int32_t entry = ir.block(), left = ir.block(), right = ir.block(), join = ir.block();
        int32_t c = ir.value(), x = ir.var(), dead = ir.value();
        ir.load(entry, c, ir_addr_frame(-8), 8);
        ir.br(entry, IR_COND_NE, c, 0, left, right, 64);
        ir.imm(left, x, 1);
        ir.imm(left, dead, 5);
        ir.jmp(left, join);
        ir.imm(right, x, 2);
        ir.jmp(right, join);
        ir.print(join, x);
        ir.ret(join);
        // The count below is taken without ir_remove_nops in this round, so this pass has to take
        // the dead instruction out of the block itself.
        if (pass == 0) opt_remove_dead_defs(&ir.f);
        else {
            opt_sweep_dead_code(&ir.f);
            ir_remove_nops(&ir.f);
        }
        EXPECT_EQ(ir.count(left), 2) << "pass " << pass;
        EXPECT_EQ(ir.inst(left, 0).dst, x);
        EXPECT_EQ(ir.count(right), 2);
        ir.expect_valid();
    }
}

// The addition writes t only for the move to x, so it can write x directly and the move
// disappears. The move from r is the contrast, since its source is defined by a call.
TEST(OptCopies, CopyOfATemporaryIsFoldedIntoItsDefinition) {
    IrBuilder ir;
    int32_t b = ir.block();
    int32_t a = ir.value(), c = ir.value(), t = ir.value(), x = ir.var(), r = ir.value(), y = ir.var();
    ir.imm(b, a, 1);
    ir.imm(b, c, 2);
    ir.op(b, IR_ADD, 64, t, a, c);
    ir.mov(b, x, t);
    ir.call(b, r);
    ir.mov(b, y, r);  // a call's result: the copy stays
    ir.print(b, x);
    ir.print(b, y);
    ir.ret(b);
    std::vector<int32_t> uses(ir.f.value_count + 2), defs(ir.f.value_count + 2);
    // The coalescer takes these counts as input, so they must be made from the finished function,
    // after the last instruction is added.
    ir_count_uses(&ir.f, uses.data(), defs.data());
    opt_coalesce_copies(&ir.f, uses.data(), defs.data());
    ir_remove_nops(&ir.f);
    EXPECT_EQ(ir.inst(b, 2).op, IR_ADD);
    EXPECT_EQ(ir.inst(b, 2).dst, x);
    EXPECT_EQ(ir.count_op(IR_MOV), 1);
    // Index 4 counts the block after the folded move is gone: two constants, the addition, the
    // call, then the remaining move.
    EXPECT_EQ(ir.inst(b, 4).op, IR_MOV);
    EXPECT_EQ(ir.inst(b, 4).a, r);
    ir.expect_valid();
}

// Here t is read twice, by the move and by the multiplication. Folding the move away means the
// multiplication must read x instead; with renaming off, t is still needed and the move has to
// stay.
TEST(OptCopies, LaterReadsAreRenamedUnlessSwitchedOff) {
    for (bool no_rename : {false, true}) {
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t a = ir.value(), c = ir.value(), t = ir.value(), x = ir.var(), y = ir.value();
        ir.imm(b, a, 1);
        ir.imm(b, c, 2);
        ir.op(b, IR_ADD, 64, t, a, c);
        ir.mov(b, x, t);
        ir.opi(b, IR_MUL, 64, y, t, 2);
        ir.print(b, y);
        ir.print(b, x);
        ir.ret(b);
        // The switch must be in place before the pass runs. It is held by pointer so that it can
        // be made for one round only and removed straight after the pass, before it can affect
        // another round or test.
        EnvSwitch* sw = no_rename ? new EnvSwitch("CORVC_OPT_NORT") : nullptr;
        std::vector<int32_t> uses(ir.f.value_count + 2), defs(ir.f.value_count + 2);
        ir_count_uses(&ir.f, uses.data(), defs.data());
        opt_coalesce_copies(&ir.f, uses.data(), defs.data());
        ir_remove_nops(&ir.f);
        delete sw;
        if (no_rename) {
            EXPECT_EQ(ir.count_op(IR_MOV), 1);
        } else {
            EXPECT_EQ(ir.count_op(IR_MOV), 0);
            EXPECT_EQ(ir.inst(b, 2).dst, x);
            EXPECT_EQ(ir.inst(b, 3).a, x);  // the mul reads x now
        }
    }
}

TEST(OptCopies, RenamingStopsWhereTheSourceIsWrittenAgain) {
    // mov h = g, then g written again before a later read of g: renaming that
    // read to h would read the old value.
    IrBuilder ir;
    // g has no definition ahead of the move, so the pass meets a source whose only write comes
    // after the copy.
    int32_t entry = ir.block(), b = ir.block();
    int32_t g = ir.value(), h = ir.var();
    ir.jmp(entry, b);
    ir.mov(b, h, g);
    ir.imm(b, g, 5);
    ir.print(b, g);
    ir.print(b, h);
    ir.ret(b);
    std::vector<int32_t> uses(ir.f.value_count + 2), defs(ir.f.value_count + 2);
    ir_count_uses(&ir.f, uses.data(), defs.data());
    opt_coalesce_copies(&ir.f, uses.data(), defs.data());
    // NOPs are not removed here, so the indexes are those of building: the move at 0, the new
    // write of g at 1, the print of g at 2. That print must show 5, and the move must survive
    // because the later print of h needs the value g had before.
    EXPECT_EQ(ir.inst(b, 2).args[0], (uint32_t)g);
    EXPECT_EQ(ir.inst(b, 0).op, IR_MOV);
}

}  // namespace
