// The IR analyses on hand-built functions: reads and writes of each kind of
// instruction, use counts, the block order (with a chain far deeper than any
// recursion could follow), liveness and dominators, unreachable blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "ir_fixture.h"

namespace {

std::vector<int32_t> reads_of(const IrInst* inst) {
    int32_t ud[68];
    ir_inst_uses_defs(inst, ud);
    return std::vector<int32_t>(ud, ud + ud[64]);
}

std::vector<int32_t> writes_of(const IrInst* inst) {
    int32_t ud[68];
    ir_inst_uses_defs(inst, ud);
    return std::vector<int32_t>(ud + 65, ud + 65 + ud[67]);
}

std::vector<int32_t> order() { return std::vector<int32_t>(ir_block_order, ir_block_order + ir_block_order_count); }

bool live_in(const IrLiveIn* live, int32_t block, int32_t v) {
    for (int64_t k = live->start[block]; k < live->start[block + 1]; k++)
        if (live->values[k] == v) return true;
    return false;
}

bool live_out(const IrFunc* f, const IrLiveIn* live, int32_t block, int32_t v) {
    int32_t succ[2];
    int n = ir_block_successors(&f->blocks[block], succ);
    for (int s = 0; s < n; s++)
        if (live_in(live, succ[s], v)) return true;
    return false;
}

TEST(IrAnalyses, ReadsAndWritesOfEveryShape) {
    TestIr t;
    int32_t b = t.block();
    t.values(10);
    IrInst* with_imm = t.op_imm(b, IR_ADD, 1, 2, 7);
    with_imm->b = 5;   // ignored: the immediate stands in for it
    IrInst* two = t.op2(b, IR_SUB, 3, 4, 4);
    IrInst* st = t.store(b, 1, ir_addr_value(2, 8));
    st->addr.index = 3;
    IrInst* frame_load = t.add(b, IR_LOAD);
    frame_load->dst = 6;
    frame_load->addr = ir_addr_frame(-8);
    frame_load->addr.base = 9;   // not read: the address is the frame's
    IrInst* cc = t.call(b, IR_CCALL, 7, {1, -1, 2});
    cc->a = 8;
    cc->dst2 = 9;
    IrInst* rt = t.call(b, IR_CALLRT, -1, {-1, 4});
    IrInst* jump = t.jmp(b, 0);
    jump->a = 3;   // a jump reads nothing

    EXPECT_EQ(reads_of(with_imm), (std::vector<int32_t>{2}));
    EXPECT_EQ(writes_of(with_imm), (std::vector<int32_t>{1}));
    EXPECT_EQ(reads_of(two), (std::vector<int32_t>{4, 4}));
    EXPECT_EQ(reads_of(st), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_TRUE(writes_of(st).empty());
    EXPECT_TRUE(reads_of(frame_load).empty());
    EXPECT_EQ(reads_of(cc), (std::vector<int32_t>{1, 2, 8}));
    EXPECT_EQ(writes_of(cc), (std::vector<int32_t>{7, 9}));
    EXPECT_EQ(reads_of(rt), (std::vector<int32_t>{4}));
    EXPECT_TRUE(reads_of(jump).empty());

    // The slots rename in place.
    int32_t* slots[64];
    ASSERT_EQ(ir_inst_use_slots(st, slots), 3);
    *slots[2] = 5;
    EXPECT_EQ(st->addr.index, 5);
    ASSERT_EQ(ir_inst_use_slots(cc, slots), 3);
    *slots[1] = 6;
    EXPECT_EQ((int32_t)cc->args[2], 6);

    int32_t uses[10], defs[10];
    ir_count_uses(&t.f, uses, defs);
    EXPECT_EQ(uses[4], 3);   // twice by sub, once by callrt
    EXPECT_EQ(uses[5], 1);
    EXPECT_EQ(defs[7], 1);
    EXPECT_EQ(defs[9], 1);
    EXPECT_EQ(defs[0], 0);
}

TEST(IrAnalyses, CallWithMoreArgumentsThanTheListsHoldStaysInBounds) {
    TestIr t;
    int32_t b = t.block();
    t.values(80);
    IrInst* c = t.call(b, IR_CCALL, -1, {});
    c->argc = 70;
    free(c->args);
    c->args = (uint32_t*)calloc(70, sizeof(uint32_t));
    for (int32_t i = 0; i < 70; i++) c->args[i] = (uint32_t)i;
    c->a = 75;
    int32_t ud[68];
    ir_inst_uses_defs(c, ud);
    EXPECT_LE(ud[64], 64);
    EXPECT_EQ(ud[ud[64] - 1], 75);
}

TEST(IrAnalyses, OrderIsReversePostorderOfReachableBlocks) {
    TestIr t;
    for (int i = 0; i < 6; i++) t.block();
    t.values(1);
    t.imm(0, 0, 1);
    t.br(0, 0, 5, 1, 2);   // true b1, false b2: b2 is visited first
    t.jmp(1, 3);
    t.jmp(2, 3);
    t.br(3, 0, 5, 3, 3);   // the same block twice, and itself
    t.jmp(4, 1);            // unreachable
    for (int i = 0; i < 6; i++) t.f.blocks[i].flags = 0xff00;
    ir_order_blocks(&t.f);
    EXPECT_EQ(order(), (std::vector<int32_t>{0, 1, 2, 3}));
    const uint32_t expected_flags[6] = {0xff01, 0xff01, 0xff01, 0xff01, 0xff00, 0xff00};
    for (int i = 0; i < 6; i++) EXPECT_EQ(t.f.blocks[i].flags, expected_flags[i]) << "block " << i;

    int32_t* idom = ir_dominators(&t.f);
    const int32_t expected_idom[6] = {0, 0, 0, 0, -1, -1};
    for (int i = 0; i < 6; i++) EXPECT_EQ(idom[i], expected_idom[i]) << "block " << i;
    free(idom);
}

TEST(IrAnalyses, DeepChainsAndLoopsNeedNoRecursion) {
    // 100000 blocks, each jumping to the next, the last back to block 1.
    const int32_t n = 100000;
    TestIr t;
    for (int32_t i = 0; i < n; i++) t.block();
    for (int32_t i = 0; i + 1 < n; i++) t.jmp(i, i + 1);
    t.jmp(n - 1, 1);
    ir_order_blocks(&t.f);
    ASSERT_EQ(ir_block_order_count, n);
    for (int32_t i = 0; i < n; i++) ASSERT_EQ(ir_block_order[i], i);
    int32_t* idom = ir_dominators(&t.f);
    EXPECT_EQ(idom[0], 0);
    EXPECT_EQ(idom[1], 0);
    EXPECT_EQ(idom[n - 1], n - 2);
    free(idom);
}

TEST(IrAnalyses, DominatorsOfALoopWithTwoExits) {
    // b0 -> b1; b1: br b2 / b4; b2: br b3 / b4; b3 -> b1; b4 ret.
    TestIr t;
    for (int i = 0; i < 5; i++) t.block();
    t.values(1);
    t.imm(0, 0, 0);
    t.jmp(0, 1);
    t.br(1, 0, 9, 2, 4);
    t.br(2, 0, 3, 3, 4);
    t.jmp(3, 1);
    t.ret(4);
    ir_order_blocks(&t.f);
    int32_t* idom = ir_dominators(&t.f);
    const int32_t expected[5] = {0, 0, 1, 2, 1};
    for (int i = 0; i < 5; i++) EXPECT_EQ(idom[i], expected[i]) << "block " << i;
    free(idom);
}

TEST(IrAnalyses, LivenessAcrossALoopAndNotInUnreachableBlocks) {
    // b0: v0 = 0; v1 = 10; jmp b1
    // b1: v0 = add v0, 1; br v0 < v1 ? b1 : b2
    // b2: ret v0
    // b3 (unreachable): v2 = add v1, v0; ret v2
    TestIr t;
    for (int i = 0; i < 4; i++) t.block();
    t.values(3);
    t.imm(0, 0, 0);
    t.imm(0, 1, 10);
    t.jmp(0, 1);
    t.op_imm(1, IR_ADD, 0, 0, 1);
    IrInst* test = t.br(1, 0, 0, 1, 2);
    test->flags = 0;
    test->b = 1;
    t.ret(2, 0);
    t.op2(3, IR_ADD, 2, 1, 0);
    t.ret(3, 2);
    ir_order_blocks(&t.f);
    IrLiveIn in;
    ASSERT_TRUE(ir_live_in(&t.f, 100, &in));
    EXPECT_EQ(in.total, 3);   // v0 and v1 into b1, v0 into b2
    struct Case {
        int32_t block, value;
        bool in, out;
    } cases[] = {
        {0, 0, false, true}, {0, 1, false, true}, {1, 0, true, true},  {1, 1, true, true},
        {2, 0, true, false}, {2, 1, false, false}, {3, 0, false, false}, {3, 1, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(live_in(&in, c.block, c.value), c.in) << "in b" << c.block << " v" << c.value;
        EXPECT_EQ(live_out(&t.f, &in, c.block, c.value), c.out) << "out b" << c.block << " v" << c.value;
    }
    ir_live_in_free(&in);
    // The same walk within a budget: three entries fit in three, not in two;
    // past the budget every list is empty.
    EXPECT_TRUE(ir_live_in(&t.f, 3, nullptr));
    EXPECT_FALSE(ir_live_in(&t.f, 2, nullptr));
    ASSERT_FALSE(ir_live_in(&t.f, 2, &in));
    EXPECT_EQ(in.total, 0);
    EXPECT_EQ(in.start[t.f.block_count], 0);
    ir_live_in_free(&in);
}

}  // namespace
