// Computations repeated at a join: a rotated loop whose guard and bottom test
// both compute x * y, which the body computes again first. The body reads a
// copy of their results only when every way in computed it of values not
// written since, and only for operations that neither trap nor read memory;
// with loads on, also for loads that no write of memory separates.
#include "opt_fixture.h"

namespace {

enum Variant : int {
    PLAIN,             // reused
    FLOAT,             // a float product: reused
    SHIFTED,           // an immediate operand, the same in all three: reused
    PRED_WRITES_A,     // the test writes x after its product
    PRED_WRITES_DST,   // the test writes its product's result again
    PRED_DST_IS_A,     // the test's product writes x itself
    BODY_WRITES_A,     // the body writes x before its product
    OTHER_WIDTH,       // the test's product is 32 bits wide
    OTHER_IMM,         // the test shifts by another amount
    DIVISION,          // a division, which may trap
    LOAD,              // a load of the same place
    THIRD_WAY_IN,      // another block jumps to the body without the product
    LOAD_STORED_AFTER, // a load, and the test stores after its load
    BODY_STORES_FIRST, // a load, and the body stores before its load
    LOAD_GLOBAL,       // a load of a global's word
    REPEATED,          // the body computes the product twice before writing x
};

struct Shape {
    int32_t guard, bridge, body, test, exit;
    int32_t x, y;
};

// pre: load x, y; guard: p = x op y; br p < 100 ? bridge : exit; bridge: jmp
// body; body: q = x op y; x = q + 1; jmp test; test: r = x op y; br r < 100 ?
// body : exit; exit: ret x.
Shape build(IrBuilder& ir, Variant v) {
    Shape s;
    bool fl = v == FLOAT;
    uint8_t cls = fl ? IR_FLOAT : IR_INT, fw = fl ? 64 : 0;
    int32_t pre = ir.block();
    s.x = fl ? ir.value(cls, fw) : ir.var();
    if (fl) ir.f.values[s.x].is_var = 1;
    s.y = ir.value(cls, fw);
    ir.load(pre, s.x, ir_addr_frame(-8), 8);
    ir.load(pre, s.y, ir_addr_frame(-16), 8);
    s.guard = ir.block();
    s.bridge = ir.block();
    int32_t loop = ir.open_loop(s.guard);
    s.body = ir.block();
    s.test = ir.block();
    ir.close_loop();
    int32_t side = v == THIRD_WAY_IN ? ir.block() : -1;
    s.exit = ir.block();
    ir.f.loops[loop].body = s.body;
    ir.f.loops[loop].latch = s.test;
    ir.jmp(pre, s.guard);

    uint8_t op = fl ? IR_FMUL : v == DIVISION ? IR_SDIV : IR_MUL;
    auto compute = [&](int32_t b, int32_t dst, uint8_t width, int64_t shift) {
        if (v == LOAD || v == LOAD_STORED_AFTER || v == BODY_STORES_FIRST)
            return ir.load(b, dst, ir_addr_value(s.y, 8), 8);
        if (v == LOAD_GLOBAL) return ir.load(b, dst, ir_addr_data(64), 8);
        if (v == SHIFTED || v == OTHER_IMM) return ir.opi(b, IR_SHL, width, dst, s.x, shift);
        return ir.op(b, op, width, dst, s.x, s.y);
    };
    auto product = [&]() { return ir.value(cls, fw); };

    int32_t p = product();
    compute(s.guard, p, 64, 3);
    if (fl)
        ir.jmp(s.guard, s.bridge);
    else
        ir.br(s.guard, IR_COND_L, p, 100, s.bridge, s.exit, 64);
    ir.jmp(s.bridge, s.body);

    if (v == BODY_WRITES_A) ir.opi(s.body, IR_ADD, 64, s.x, s.x, 1);
    if (v == BODY_STORES_FIRST) ir.store(s.body, ir_addr_frame(-24), s.x, 8);
    int32_t q = product();
    compute(s.body, q, 64, 3);
    if (v == REPEATED) {
        int32_t again = product();
        compute(s.body, again, 64, 3);
        ir.op(s.body, IR_ADD, 64, q, q, again);
    }
    if (fl)
        ir.op(s.body, IR_FADD, 64, s.x, q, s.y);
    else
        ir.opi(s.body, IR_ADD, 64, s.x, q, 1);
    ir.jmp(s.body, s.test);

    int32_t r = v == PRED_DST_IS_A ? s.x : product();
    if (v == PRED_WRITES_DST && !fl) ir.f.values[r].is_var = 1;
    compute(s.test, r, v == OTHER_WIDTH ? 32 : 64, v == OTHER_IMM ? 4 : 3);
    if (v == PRED_WRITES_A) ir.opi(s.test, IR_ADD, 64, s.x, s.x, 1);
    if (v == PRED_WRITES_DST) ir.opi(s.test, IR_ADD, 64, r, r, 1);
    if (v == LOAD_STORED_AFTER) ir.store(s.test, ir_addr_frame(-24), s.x, 8);
    if (fl)
        ir.jmp(s.test, s.body);
    else
        ir.br(s.test, IR_COND_L, r, 100, s.body, side >= 0 ? side : s.exit, 64);
    if (side >= 0) {
        ir.imm(side, ir.value(), 0);
        ir.jmp(side, s.body);
    }
    ir.ret(s.exit, s.x);
    return s;
}

TEST(OptJoins, TheBodyReadsWhatBothWaysInComputed) {
    struct {
        Variant v;
        bool reused;
        bool loads = false;
    } table[] = {{PLAIN, true},           {FLOAT, true},           {SHIFTED, true},
                 {PRED_WRITES_A, false},  {PRED_WRITES_DST, false}, {PRED_DST_IS_A, false},
                 {BODY_WRITES_A, false},  {OTHER_WIDTH, false},     {OTHER_IMM, false},
                 {DIVISION, false},       {LOAD, false},            {THIRD_WAY_IN, false},
                 {PLAIN, true, true},     {LOAD, true, true},       {LOAD_STORED_AFTER, false, true},
                 {BODY_STORES_FIRST, false, true}, {LOAD_GLOBAL, false, true}};
    for (auto& t : table) {
        IrBuilder ir;
        Shape s = build(ir, t.v);
        int32_t values = ir.f.value_count;
        int32_t guard_count = ir.count(s.guard), test_count = ir.count(s.test), body_count = ir.count(s.body);
        int32_t at = t.v == BODY_WRITES_A || t.v == BODY_STORES_FIRST ? 1 : 0;
        IrInst before = ir.inst(s.body, at);
        opt_reuse_at_joins(&ir.f, t.loads);
        ir.expect_valid();
        const IrInst& now = ir.inst(s.body, at);
        EXPECT_EQ(ir.count(s.body), body_count) << t.v;
        if (!t.reused) {
            EXPECT_EQ(now.op, before.op) << t.v;
            EXPECT_EQ(ir.f.value_count, values) << t.v;
            EXPECT_EQ(ir.count(s.guard), guard_count) << t.v;
            EXPECT_EQ(ir.count(s.test), test_count) << t.v;
            continue;
        }
        // q = mov shared; the guard and the test copy their results into
        // shared right after computing them.
        ASSERT_EQ(ir.f.value_count, values + 1) << t.v;
        int32_t shared = values;
        EXPECT_EQ(now.op, IR_MOV) << t.v;
        EXPECT_EQ(now.dst, before.dst) << t.v;
        EXPECT_EQ(now.a, shared) << t.v;
        EXPECT_EQ(ir.f.values[shared].cls, ir.f.values[before.dst].cls) << t.v;
        EXPECT_TRUE(ir.f.values[shared].is_var) << t.v;
        for (int32_t b : {s.guard, s.test}) {
            ASSERT_EQ(ir.count(b), (b == s.guard ? guard_count : test_count) + 1) << t.v;
            EXPECT_EQ(ir.inst(b, 0).op, before.op) << t.v;
            EXPECT_EQ(ir.inst(b, 1).op, IR_MOV) << t.v;
            EXPECT_EQ(ir.inst(b, 1).dst, shared) << t.v;
            EXPECT_EQ(ir.inst(b, 1).a, ir.inst(b, 0).dst) << t.v;
        }
    }
}

// A load whose index each way in computes as well (t = x << 3; load [y + t]):
// the body takes the index from its predecessors and then the load, whose
// index is now the copy it took.
TEST(OptJoins, LoadsAtAnIndexTakenFromThePredecessors) {
    IrBuilder ir;
    int32_t pre = ir.block();
    int32_t x = ir.var(), y = ir.value();
    ir.load(pre, x, ir_addr_frame(-8), 8);
    ir.load(pre, y, ir_addr_frame(-16), 8);
    int32_t guard = ir.block(), bridge = ir.block();
    int32_t loop = ir.open_loop(guard);
    int32_t body = ir.block(), test = ir.block();
    ir.close_loop();
    int32_t exit = ir.block();
    ir.f.loops[loop].body = body;
    ir.f.loops[loop].latch = test;
    ir.jmp(pre, guard);
    auto indexed_load = [&](int32_t b) {
        int32_t t = ir.value(), v = ir.value();
        ir.opi(b, IR_SHL, 64, t, x, 3);
        IrAddr at = ir_addr_value(y, 0);
        at.index = t;
        ir.load(b, v, at, 8);
        return v;
    };
    ir.br(guard, IR_COND_L, indexed_load(guard), 100, bridge, exit, 64);
    ir.jmp(bridge, body);
    int32_t got = indexed_load(body);
    ir.opi(body, IR_ADD, 64, x, got, 1);
    ir.jmp(body, test);
    ir.br(test, IR_COND_L, indexed_load(test), 100, body, exit, 64);
    ir.ret(exit, x);
    int32_t values = ir.f.value_count;
    opt_reuse_at_joins(&ir.f, true);
    ir.expect_valid();
    ASSERT_EQ(ir.f.value_count, values + 2);
    EXPECT_EQ(ir.inst(body, 0).op, IR_MOV);
    EXPECT_EQ(ir.inst(body, 0).a, values);
    EXPECT_EQ(ir.inst(body, 1).op, IR_MOV);
    EXPECT_EQ(ir.inst(body, 1).dst, got);
    EXPECT_EQ(ir.inst(body, 1).a, values + 1);
}

// The body's second x * y takes the copy made for its first: one value
// shared, one copy in each way in.
TEST(OptJoins, AComputationRepeatedInTheBodyTakesTheSameCopy) {
    IrBuilder ir;
    Shape s = build(ir, REPEATED);
    int32_t values = ir.f.value_count;
    int32_t guard_count = ir.count(s.guard), test_count = ir.count(s.test);
    opt_reuse_at_joins(&ir.f, false);
    ir.expect_valid();
    ASSERT_EQ(ir.f.value_count, values + 1);
    int32_t shared = values;
    for (int32_t i = 0; i < 2; i++) {
        EXPECT_EQ(ir.inst(s.body, i).op, IR_MOV) << i;
        EXPECT_EQ(ir.inst(s.body, i).a, shared) << i;
    }
    EXPECT_EQ(ir.count(s.guard), guard_count + 1);
    EXPECT_EQ(ir.count(s.test), test_count + 1);
}

}  // namespace
