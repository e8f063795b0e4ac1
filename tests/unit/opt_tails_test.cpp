// Loop tails copied into the blocks that jump to them: an if-else in a loop
// whose arms both jump to the latch (the counter step, then the backward
// test). The arm the block order does not place before the latch gets a copy
// of the step and the test; tails too long, with a call, without a backward
// branch, or in a loop around another loop stay as they are. The loop a self
// tail call makes (a jump back to the tail entry) gets the entry's test the
// same way: outside every loop its jump back is the only backward one.
#include "opt_fixture.h"

namespace {

enum Variant : int {
    PLAIN,          // the step and the test: copied
    LONG_TAIL,      // five instructions before the test
    CALL_IN_TAIL,   // a call among them
    FORWARD_ONLY,   // the tail's branch goes forward to two exits
    OUTER_LOOP,     // the loop holds another loop
};

struct Shape {
    int32_t head, then_arm, else_arm, latch, test, exit, counter;
};

// pre: i = 0; loop { head: br x < i ? then : else; then: acc += 1; jmp latch;
// else: acc -= 1; jmp latch; latch: i += 1; jmp test; test: br i < n ? head :
// exit }; exit: ret acc.
Shape build(IrBuilder& ir, Variant v) {
    Shape s;
    int32_t pre = ir.block();
    int32_t i = ir.var(), acc = ir.var(), x = ir.value(), n = ir.value();
    s.counter = i;
    ir.load(pre, x, ir_addr_frame(-8), 8);
    ir.load(pre, n, ir_addr_frame(-16), 8);
    ir.imm(pre, i, 0);
    ir.imm(pre, acc, 0);
    int32_t loop = ir.open_loop(pre);
    s.head = ir.block();
    s.then_arm = ir.block();
    s.else_arm = ir.block();
    s.latch = ir.block();
    s.test = ir.block();
    int32_t inner = -1;
    if (v == OUTER_LOOP) {
        ir.open_loop(s.head);
        inner = ir.block();
        ir.close_loop();
    }
    ir.close_loop();
    s.exit = ir.block();
    int32_t second_exit = v == FORWARD_ONLY ? ir.block() : -1;
    ir.f.loops[loop].body = s.head;
    ir.f.loops[loop].latch = s.test;
    ir.jmp(pre, s.head);
    if (inner >= 0) {
        ir.jmp(s.head, inner);
        ir.brr(inner, IR_COND_L, x, i, s.then_arm, s.else_arm, 64);
    } else {
        ir.brr(s.head, IR_COND_L, x, i, s.then_arm, s.else_arm, 64);
    }
    ir.opi(s.then_arm, IR_ADD, 64, acc, acc, 1);
    ir.jmp(s.then_arm, s.latch);
    ir.opi(s.else_arm, IR_SUB, 64, acc, acc, 1);
    ir.jmp(s.else_arm, s.latch);
    ir.opi(s.latch, IR_ADD, 64, i, i, 1);
    if (v == LONG_TAIL)
        for (int k = 0; k < 4; k++) ir.opi(s.latch, IR_XOR, 64, acc, acc, k + 1);
    if (v == CALL_IN_TAIL) ir.call(s.latch, -1);
    ir.jmp(s.latch, s.test);
    if (v == FORWARD_ONLY)
        ir.brr(s.test, IR_COND_B, i, n, s.exit, second_exit, 64);
    else
        ir.brr(s.test, IR_COND_B, i, n, s.head, s.exit, 64);
    ir.ret(s.exit, acc);
    if (second_exit >= 0) ir.ret(second_exit, i);
    return s;
}

TEST(OptTails, TheArmNotFallingIntoTheLatchGetsItsCopy) {
    struct {
        Variant v;
        bool copied;
    } table[] = {{PLAIN, true}, {LONG_TAIL, false}, {CALL_IN_TAIL, false}, {FORWARD_ONLY, false}, {OUTER_LOOP, false}};
    for (auto& t : table) {
        IrBuilder ir;
        Shape s = build(ir, t.v);
        int32_t brs = ir.count_op(IR_BR);
        opt_copy_loop_tails(&ir.f);
        ir.expect_valid();
        // The block order puts the else arm right before the latch: the
        // search visits a branch's false target first, so in reverse
        // postorder it comes after the true one.
        const IrBlock& then_arm = ir.f.blocks[s.then_arm];
        const IrBlock& else_arm = ir.f.blocks[s.else_arm];
        EXPECT_EQ(else_arm.insts[else_arm.inst_count - 1].op, IR_JMP) << t.v;
        EXPECT_EQ(ir.count_op(IR_BR), brs + (t.copied ? 1 : 0)) << t.v;
        const IrInst& last = then_arm.insts[then_arm.inst_count - 1];
        if (!t.copied) {
            EXPECT_EQ(last.op, IR_JMP) << t.v;
            EXPECT_EQ(last.target, s.latch) << t.v;
            continue;
        }
        // acc += 1, then the copied i += 1 and the test.
        ASSERT_EQ(then_arm.inst_count, 3) << t.v;
        EXPECT_EQ(then_arm.insts[1].op, IR_ADD);
        EXPECT_EQ(then_arm.insts[1].dst, s.counter);
        EXPECT_EQ(last.op, IR_BR);
        EXPECT_EQ(last.target, s.head);
        EXPECT_EQ(last.target_false, s.exit);
        EXPECT_EQ(last.b, ir.inst(s.test, 0).b);
        EXPECT_TRUE(ir.f.values[s.counter].is_var);
        // The latch and the test stay for the other arm.
        EXPECT_EQ(ir.count(s.latch), 2);
        EXPECT_EQ(ir.count(s.test), 1);
    }
}

// The loop of fib's `return fib(n - 1) + fib(n - 2)`: pre: n = param; acc = 0;
// jmp entry; entry: br n < 2 ? done : body; body: t = n - 1; r = call(t);
// acc += r; n -= 2; jmp entry; done: ret n + acc.
enum SelfVariant : int {
    SELF_PLAIN,        // the body's jump back gets the entry's test
    ENTRY_WITH_CALL,   // the entry calls: too dear to copy
    LONG_ENTRY,        // five instructions before the entry's test
    BODY_IN_LOOP,      // the jump back leaves an ordinary loop
};

struct SelfShape {
    int32_t pre, entry, body, done, n;
};

SelfShape build_self(IrBuilder& ir, SelfVariant v) {
    SelfShape s;
    s.pre = ir.block();
    s.entry = ir.block();
    int32_t n = ir.var(), acc = ir.var(), t = ir.value(), r = ir.value(), sum = ir.value();
    s.n = n;
    if (v == BODY_IN_LOOP) ir.open_loop(s.entry);
    s.body = ir.block();
    if (v == BODY_IN_LOOP) ir.close_loop();
    s.done = ir.block();
    ir.load(s.pre, n, ir_addr_frame(16), 8, 64, IRF_PARAM);
    ir.imm(s.pre, acc, 0);
    ir.jmp(s.pre, s.entry);
    if (v == ENTRY_WITH_CALL) ir.call(s.entry, -1);
    if (v == LONG_ENTRY)
        for (int k = 0; k < 5; k++) ir.opi(s.entry, IR_XOR, 64, acc, acc, k + 1);
    ir.br(s.entry, IR_COND_L, n, 2, s.done, s.body, 64);
    ir.opi(s.body, IR_SUB, 64, t, n, 1);
    ir.call(s.body, r);
    ir.op(s.body, IR_ADD, 64, acc, acc, r);
    ir.opi(s.body, IR_SUB, 64, n, n, 2);
    ir.jmp(s.body, s.entry);
    ir.op(s.done, IR_ADD, 64, sum, n, acc);
    ir.ret(s.done, sum);
    return s;
}

TEST(OptTails, TheSelfTailCallLoopIsTestedAtItsBottom) {
    struct {
        SelfVariant v;
        bool copied;
    } table[] = {{SELF_PLAIN, true},
                 {ENTRY_WITH_CALL, false},
                 {LONG_ENTRY, false},
                 {BODY_IN_LOOP, false}};
    for (auto& t : table) {
        IrBuilder ir;
        SelfShape s = build_self(ir, t.v);
        int32_t entry_count = ir.count(s.entry);
        opt_copy_loop_tails(&ir.f);
        ir.expect_valid();
        EXPECT_EQ(ir.count(s.entry), entry_count) << t.v;
        // The forward jump into the loop stays: the entry follows it.
        EXPECT_EQ(ir.inst(s.pre, ir.count(s.pre) - 1).op, IR_JMP) << t.v;
        const IrBlock& body = ir.f.blocks[s.body];
        const IrInst& last = body.insts[body.inst_count - 1];
        if (!t.copied) {
            EXPECT_EQ(ir.count(s.body), 5) << t.v;
            EXPECT_EQ(last.op, IR_JMP) << t.v;
            EXPECT_EQ(last.target, s.entry) << t.v;
            continue;
        }
        // n -= 2, then the copied test: back to the body or out.
        ASSERT_EQ(ir.count(s.body), 5);
        EXPECT_EQ(ir.inst(s.body, 3).op, IR_SUB);
        EXPECT_EQ(last.op, IR_BR);
        EXPECT_EQ(last.cond, IR_COND_L);
        EXPECT_EQ(last.a, s.n);
        EXPECT_EQ(last.imm, 2);
        EXPECT_EQ(last.target, s.done);
        EXPECT_EQ(last.target_false, s.body);
        // The order now runs entry, body, done: the body falls out of its
        // loop into done and the entry's branch falls into the body.
        ir_order_blocks(&ir.f);
        ASSERT_EQ(ir_block_order_count, 4);
        EXPECT_EQ(ir_block_order[1], s.entry);
        EXPECT_EQ(ir_block_order[2], s.body);
        EXPECT_EQ(ir_block_order[3], s.done);
    }
}

}  // namespace
