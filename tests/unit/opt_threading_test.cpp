// Jump threading of branches on constants: a condition computed into a
// value, set to 1 on one way and 0 on the other, then tested. Each way goes
// straight to the side the test takes when only constants and copies of
// them lie between; anything else leaves the jump as it was. And a branch on
// a comparison's result branches on the comparison.
#include "opt_fixture.h"

namespace {

enum Variant : int {
    DIRECT,          // set; jmp test
    THROUGH_COPY,    // set; jmp join; join: u = t; jmp test (on u)
    THROUGH_OTHER,   // the join also computes something else
    LEADER,          // the 0 way copies a temporary set to 0 once, up front
    LEADER_VAR,      // ... a variable set to 0 up front (it may change)
    WRITTEN_AFTER,   // the 1 way changes t after setting it
    SAME_BLOCK,      // the test is in the block that sets t to 0
};

struct Shape {
    int32_t one, zero, join, test, yes, no, t, u;
};

// pre: x = load; c = 0; br x < 10 ? one : zero; one: t = k; jmp join;
// zero: t = 0; jmp join; join: jmp test; test: br.W t COND imm ? yes : no;
// yes: print x (u when it is copied); no: print c.
Shape build(IrBuilder& ir, Variant v, int64_t k = 1, uint8_t cond = IR_COND_NE, uint8_t width = 32,
            int64_t imm = 0) {
    Shape s;
    int32_t pre = ir.block();
    s.one = ir.block();
    s.zero = ir.block();
    s.join = ir.block();
    s.test = ir.block();
    s.yes = ir.block();
    s.no = ir.block();
    int32_t x = ir.value(), c = v == LEADER_VAR ? ir.var() : ir.value();
    s.t = ir.var();
    s.u = v == THROUGH_COPY ? ir.var() : s.t;
    ir.load(pre, x, ir_addr_frame(-8), 8);
    ir.imm(pre, c, 0);
    ir.br(pre, IR_COND_L, x, 10, s.one, s.zero, 64);
    ir.imm(s.one, s.t, k);
    if (v == WRITTEN_AFTER) ir.op(s.one, IR_ADD, 64, s.t, s.t, x);
    ir.jmp(s.one, s.join);
    if (v == LEADER || v == LEADER_VAR)
        ir.mov(s.zero, s.t, c);
    else
        ir.imm(s.zero, s.t, 0);
    if (v == SAME_BLOCK)
        ir.br(s.zero, cond, s.t, imm, s.yes, s.no, width);
    else
        ir.jmp(s.zero, s.join);
    if (v == THROUGH_COPY) ir.mov(s.join, s.u, s.t);
    if (v == THROUGH_OTHER) ir.opi(s.join, IR_ADD, 64, ir.value(), x, 1);
    ir.jmp(s.join, s.test);
    ir.br(s.test, cond, s.u, imm, s.yes, s.no, width);
    ir.print(s.yes, v == THROUGH_COPY ? s.u : x);
    ir.ret(s.yes);
    ir.print(s.no, c);
    ir.ret(s.no);
    return s;
}

const IrInst& last(IrBuilder& ir, int32_t b) { return ir.inst(b, ir.count(b) - 1); }

TEST(OptThreading, TheConstantDecidesTheSide) {
    // The comparison at the branch's width: 2^32 is 0 in 32 bits; -1 is
    // below 5 signed and above it unsigned.
    struct {
        int64_t k;
        uint8_t cond, width;
        int64_t imm;
        bool yes;
    } table[] = {
        {1, IR_COND_NE, 32, 0, true},          {0x100000000ll, IR_COND_NE, 32, 0, false},
        {0x100000000ll, IR_COND_NE, 64, 0, true}, {-1, IR_COND_L, 64, 5, true},
        {-1, IR_COND_B, 64, 5, false},         {7, IR_COND_AE, 64, 7, true},
        {7, IR_COND_G, 64, 7, false},          {-3, IR_COND_LE, 32, -3, true},
    };
    for (auto& t : table) {
        IrBuilder ir;
        Shape s = build(ir, DIRECT, t.k, t.cond, t.width, t.imm);
        opt_thread_jumps(&ir.f);
        ir.expect_valid();
        EXPECT_EQ(last(ir, s.one).op, IR_JMP) << t.k;
        EXPECT_EQ(last(ir, s.one).target, t.yes ? s.yes : s.no) << t.k << " " << (int)t.cond;
        // Nothing reads t any more: its constants are gone.
        EXPECT_EQ(ir.count(s.one), 1) << t.k;
        EXPECT_EQ(ir.count(s.zero), 1) << t.k;
    }
}

TEST(OptThreading, OnlyConstantsAndTheirCopiesArePassed) {
    struct {
        Variant v;
        bool one_threaded, zero_threaded;
    } table[] = {
        {DIRECT, true, true},        {THROUGH_COPY, true, true},   {THROUGH_OTHER, false, false},
        {LEADER, true, true},        {LEADER_VAR, true, false},    {WRITTEN_AFTER, false, true},
        {SAME_BLOCK, true, true},
    };
    for (auto& t : table) {
        IrBuilder ir;
        Shape s = build(ir, t.v);
        opt_thread_jumps(&ir.f);
        ir.expect_valid();
        const IrInst& one = last(ir, s.one);
        const IrInst& zero = last(ir, s.zero);
        ASSERT_EQ(one.op, IR_JMP) << t.v;
        ASSERT_EQ(zero.op, IR_JMP) << t.v;
        // A jump left alone still goes to the join, or through it to the
        // test when the join only jumps on.
        int32_t untouched = t.v == THROUGH_COPY || t.v == THROUGH_OTHER ? s.join : s.test;
        EXPECT_EQ(one.target, t.one_threaded ? s.yes : untouched) << t.v;
        EXPECT_EQ(zero.target, t.zero_threaded ? s.no : untouched) << t.v;
        if (t.v == THROUGH_COPY) {
            // The copy goes along as the constant it copied, for the print
            // or whatever else reads it on the far side.
            const IrInst& copied = ir.inst(s.one, ir.count(s.one) - 2);
            EXPECT_EQ(copied.op, IR_IMM);
            EXPECT_EQ(copied.dst, s.u);
            EXPECT_EQ(copied.imm, 1);
        }
        // The test stays for ways not decided.
        EXPECT_EQ(last(ir, s.test).op, IR_BR) << t.v;
    }
}

enum CompareVariant : int {
    INT_NONZERO,     // br t != 0: the comparison, same sides
    INT_ZERO,        // br t == 0: the comparison, sides swapped
    FLOAT_NONZERO,   // a float comparison goes along with its flag
    WRITTEN_BETWEEN, // x is written between the comparison and the branch
    USED_LATER,      // t is printed too: the comparison stays
    NOT_ZERO_TEST,   // br t != 1 is left alone
    NEXT_BLOCK,      // the branch is alone in a block the comparing one jumps to
};

TEST(OptThreading, ABranchOnAComparisonsResultBranchesOnTheComparison) {
    struct {
        CompareVariant v;
        bool fused;
    } table[] = {{INT_NONZERO, true},      {INT_ZERO, true},    {FLOAT_NONZERO, true},
                 {WRITTEN_BETWEEN, false}, {USED_LATER, true},  {NOT_ZERO_TEST, false},
                 {NEXT_BLOCK, true}};
    for (auto& t : table) {
        IrBuilder ir;
        bool fl = t.v == FLOAT_NONZERO;
        int32_t b = ir.block(), test = ir.block(), yes = ir.block(), no = ir.block();
        int32_t x = fl ? ir.value(IR_FLOAT, 64) : ir.var(), y = fl ? ir.value(IR_FLOAT, 64) : ir.value();
        int32_t r = ir.value();
        ir.load(b, x, ir_addr_frame(-8), 8, 64, fl ? IRF_FLOAT : 0);
        ir.load(b, y, ir_addr_frame(-16), 8, 64, fl ? IRF_FLOAT : 0);
        IrInst* set = ir.op(b, IR_SET, 64, r, x, y);
        set->cond = IR_COND_L;
        if (fl) set->flags = IRF_FLOAT;
        if (t.v == WRITTEN_BETWEEN) ir.opi(b, IR_ADD, 64, x, x, 1);
        if (t.v == USED_LATER) ir.print(b, r);
        int32_t at = t.v == NEXT_BLOCK ? test : b;
        if (at != b) ir.jmp(b, test);
        ir.br(at, t.v == INT_ZERO ? IR_COND_E : IR_COND_NE, r, t.v == NOT_ZERO_TEST ? 1 : 0, yes, no);
        if (at == b) ir.ret(test);
        ir.print(yes, y);
        ir.ret(yes);
        ir.ret(no);
        opt_thread_jumps(&ir.f);
        ir.expect_valid();
        const IrInst& br = last(ir, b);
        ASSERT_EQ(br.op, IR_BR) << t.v;
        if (!t.fused) {
            EXPECT_EQ(br.a, r) << t.v;
            continue;
        }
        EXPECT_EQ(br.a, x) << t.v;
        EXPECT_EQ(br.b, y) << t.v;
        EXPECT_EQ(br.cond, IR_COND_L) << t.v;
        EXPECT_EQ(br.width, 64) << t.v;
        EXPECT_EQ((br.flags & IRF_FLOAT) != 0, fl) << t.v;
        EXPECT_EQ(br.target, t.v == INT_ZERO ? no : yes) << t.v;
        EXPECT_EQ(br.target_false, t.v == INT_ZERO ? yes : no) << t.v;
        // The comparison's result is left only where something else reads it.
        EXPECT_EQ(ir.count_op(IR_SET), t.v == USED_LATER ? 1 : 0) << t.v;
    }
}

// A branch to a block that only tests k against 6 goes straight past it
// when k is known where the branch is: every way into the branching block
// set it to the same constant and the block leaves it alone (a search loop's
// `k = 0`, then `if k == 6` after a first compare that failed), or the block
// set it itself.
TEST(OptThreading, ATestOfAValueKnownFromEveryWayInIsPassed) {
    enum { SAME, DIFFERENT, ONE_LOADED, WRITTEN_IN_HEAD, SET_IN_HEAD, ONE_WAY_IN };
    struct {
        int v;
        bool threaded;
        bool to_found;
    } table[] = {
        {SAME, true, false},       {DIFFERENT, false, false}, {ONE_LOADED, false, false},
        {WRITTEN_IN_HEAD, false, false}, {SET_IN_HEAD, true, true}, {ONE_WAY_IN, true, false},
    };
    for (auto& t : table) {
        IrBuilder ir;
        int32_t entry = ir.block(), again = ir.block(), head = ir.block(), body = ir.block();
        int32_t after = ir.block(), found = ir.block(), next = ir.block();
        int32_t x = ir.value(), k = ir.var(), n = ir.var();
        ir.load(entry, n, ir_addr_frame(-16), 8);
        ir.imm(entry, k, 0);
        ir.br(entry, IR_COND_NE, n, 0, head, again, 64);
        if (t.v == DIFFERENT) ir.imm(again, k, 6);
        else if (t.v == ONE_LOADED) ir.load(again, k, ir_addr_frame(-24), 8);
        else ir.imm(again, k, 0);
        ir.jmp(again, t.v == ONE_WAY_IN ? next : head);
        ir.load(head, x, ir_addr_frame(-8), 8);
        if (t.v == WRITTEN_IN_HEAD) ir.opi(head, IR_ADD, 64, k, k, 1);
        if (t.v == SET_IN_HEAD) ir.imm(head, k, 6);
        ir.br(head, IR_COND_E, x, 0, body, after, 64);
        ir.opi(body, IR_ADD, 64, k, k, 1);
        ir.jmp(body, after);
        ir.br(after, IR_COND_E, k, 6, found, next, 64);
        ir.print(found, k);
        ir.ret(found);
        ir.print(next, n);
        ir.ret(next);
        opt_thread_jumps(&ir.f);
        ir.expect_valid();
        const IrInst& br = last(ir, head);
        ASSERT_EQ(br.op, IR_BR) << t.v;
        EXPECT_EQ(br.target, body) << t.v;
        EXPECT_EQ(br.target_false, t.threaded ? (t.to_found ? found : next) : after) << t.v;
        // The test stays for the way through the body.
        EXPECT_EQ(last(ir, after).op, IR_BR) << t.v;
        EXPECT_EQ(last(ir, body).target, after) << t.v;
    }
}

// A search loop after rotation: k = 0 on the way in (pre) and again on the
// way back (back), both jumping to head. The instruction moves to the start
// of head once, pre and back are left with their jumps and threaded past.
// Different constants, a way in that branches, or a store last stay put; two
// instructions in common both move, in their order. An imm 0 on one way and
// a copy of a value set once to 0 on the other move as the imm; a constant
// past 16 bits stays in its register.
TEST(OptThreading, AnInstructionEveryWayInEndsWithMovesIntoTheBlock) {
    enum { SAME, TWO_SAME, DIFFERENT, BRANCH_IN, STORE_LAST, COPIED_ZERO, COPIED_BIG };
    struct {
        int v;
        int moved;
    } table[] = {{SAME, 1},      {TWO_SAME, 2},    {DIFFERENT, 0}, {BRANCH_IN, 0},
                 {STORE_LAST, 0}, {COPIED_ZERO, 1}, {COPIED_BIG, 0}};
    for (auto& t : table) {
        IrBuilder ir;
        int32_t entry = ir.block(), pre = ir.block(), head = ir.block(), body = ir.block();
        int32_t latch = ir.block(), back = ir.block(), exit = ir.block();
        int32_t n = ir.var(), i = ir.var(), k = ir.var(), m = ir.var(), x = ir.value(), z = ir.value();
        // z: a constant kept in a register, which the way back copies.
        int64_t start = t.v == COPIED_BIG ? 100000 : 0;
        ir.imm(entry, z, start);
        ir.load(entry, n, ir_addr_frame(-8), 8);
        ir.imm(entry, i, 0);
        ir.br(entry, IR_COND_NE, n, 0, pre, exit, 64);
        ir.imm(pre, m, 5);
        ir.imm(pre, k, start);
        if (t.v == BRANCH_IN)
            ir.br(pre, IR_COND_NE, n, 1, head, exit, 64);
        else
            ir.jmp(pre, head);
        ir.load(head, x, ir_addr_frame(-16), 8);
        ir.br(head, IR_COND_E, x, 0, body, latch, 64);
        ir.opi(body, IR_ADD, 64, k, k, 1);
        ir.jmp(body, latch);
        ir.opi(latch, IR_ADD, 64, i, i, 1);
        ir.brr(latch, IR_COND_L, i, n, back, exit, 64);
        ir.imm(back, m, t.v == TWO_SAME ? 5 : 6);
        if (t.v == STORE_LAST) ir.store(back, ir_addr_frame(-24), m, 8);
        else if (t.v == COPIED_ZERO || t.v == COPIED_BIG) ir.mov(back, k, z);
        else ir.imm(back, k, t.v == DIFFERENT ? 1 : 0);
        ir.jmp(back, head);
        ir.print(exit, k);
        ir.print(exit, m);
        ir.ret(exit);
        int32_t head_before = ir.count(head);
        opt_thread_jumps(&ir.f);
        ir.expect_valid();
        EXPECT_EQ(ir.count(head), head_before + t.moved) << t.v;
        if (t.moved == 0) {
            EXPECT_EQ(ir.inst(head, 0).op, IR_LOAD) << t.v;
            EXPECT_EQ(last(ir, latch).target, back) << t.v;
            continue;
        }
        // m = 5 before k = 0, as both ways in had them.
        if (t.moved == 2) {
            EXPECT_EQ(ir.inst(head, 0).dst, m) << t.v;
            EXPECT_EQ(ir.inst(head, 0).imm, 5) << t.v;
        }
        const IrInst& moved = ir.inst(head, t.moved - 1);
        EXPECT_EQ(moved.op, IR_IMM) << t.v;
        EXPECT_EQ(moved.dst, k) << t.v;
        EXPECT_EQ(moved.imm, 0) << t.v;
        // With both moved, the ways in are left with their jumps and go
        // straight to head; with one, m = 5 and m = 6 stay behind.
        bool emptied = t.moved == 2;
        EXPECT_EQ(ir.count(back), emptied ? 1 : 2) << t.v;
        EXPECT_EQ(last(ir, latch).target, emptied ? head : back) << t.v;
        EXPECT_EQ(last(ir, entry).target, emptied ? head : pre) << t.v;
    }
}

}  // namespace
