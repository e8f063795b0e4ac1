// The loop passes and the loop-counter facts on hand-built loops: a while
// loop is a preheader that tests and enters the body, the body, and a latch
// that tests again and branches back to the body.
#include "opt_fixture.h"

namespace {

struct CounterCase {
    uint8_t cond;
    int64_t limit;
    int64_t step;
    bool widened;
};

IrInst* counter_loop(IrBuilder& ir, WhileLoop* w, const CounterCase& c, bool extra_entry) {
    *w = make_while(ir);
    int32_t i = ir.var(true);
    int32_t other = ir.var(true);
    ir.imm(w->pre, i, 0);
    ir.load(w->pre, other, ir_addr_frame(-8), 4, 32, IRF_SIGNED);
    ir.br(w->pre, c.cond, i, c.limit, w->body, w->exit);
    IrInst* add = ir.opi(w->body, IR_ADD, 32, i, i, c.step);
    ir.jmp(w->body, w->latch);
    if (extra_entry) {
        // while i < K || other != 0: a second test lets control into the body.
        int32_t second = ir.block();
        ir.f.blocks[second].loop_index = w->loop;
        ir.f.blocks[second].loop_depth = 1;
        ir.br(w->latch, c.cond, i, c.limit, w->body, second);
        ir.br(second, IR_COND_NE, other, 0, w->body, w->exit);
    } else {
        ir.br(w->latch, c.cond, i, c.limit, w->body, w->exit);
    }
    ir.print(w->exit, i);
    ir.ret(w->exit);
    return add;
}

TEST(OptCounters, WideningFollowsTheLimitAndStep) {
    CounterCase cases[] = {
        {IR_COND_L, 100, 1, true},
        {IR_COND_L, 2147483647, 1, true},
        {IR_COND_L, 2147483647, 2, false},
        {IR_COND_LE, 2147483647, 1, false},
        {IR_COND_LE, 100, 5, true},
        {IR_COND_G, 100, 1, false},
    };
    for (const CounterCase& c : cases) {
        IrBuilder ir;
        WhileLoop w;
        counter_loop(ir, &w, c, false);
        ir_order_blocks(&ir.f);
        ir_widen_loop_counters(&ir.f);
        const IrInst& add = ir.inst(w.body, 0);
        EXPECT_EQ(add.width == 64, c.widened) << "cond " << (int)c.cond << " limit " << c.limit << " step " << c.step;
        EXPECT_EQ((add.flags & IRF_NO_OVERFLOW) != 0, c.widened);
    }
}

TEST(OptCounters, ASecondWayIntoTheBodyKeepsThe32BitWrap) {
    IrBuilder ir;
    WhileLoop w;
    counter_loop(ir, &w, {IR_COND_L, 100, 1, false}, true);
    ir_order_blocks(&ir.f);
    ir_widen_loop_counters(&ir.f);
    EXPECT_EQ(ir.inst(w.body, 0).width, 32);
}

TEST(OptCounters, BoundCoversEveryConstantAssigned) {
    for (int64_t late : {-1ll, 50ll, 2000000000ll, -5ll}) {
        IrBuilder ir;
        WhileLoop w;
        counter_loop(ir, &w, {IR_COND_L, 100, 1, true}, false);
        if (late != -1) {
            // i = late after the loop
            IrBlock* exit = &ir.f.blocks[w.exit];
            int32_t i = exit->insts[0].args[0];
            IrInst* ret = &exit->insts[exit->inst_count - 1];
            *ret = IrInst{};
            ret->op = IR_IMM;
            ret->dst = i;
            ret->imm = late;
            ret->a = ret->b = ret->dst2 = -1;
            ret->addr.base = ret->addr.index = -1;
            ir.ret(w.exit);
        }
        ir_order_blocks(&ir.f);
        ir_widen_loop_counters(&ir.f);
        int32_t i = ir.inst(w.pre, 0).dst;
        int64_t expected = late == -1 || late == 50 ? 100 : late == -5 ? -1 : late;
        EXPECT_EQ(ir_counter_bound(&ir.f, i), expected) << late;
    }
}

TEST(OptLicm, InvariantsLeaveTheLoop) {
    struct Case {
        bool a64;
    } cases[] = {{false}, {true}};
    for (const Case& c : cases) {
        IrBuilder ir;
        WhileLoop w = make_while(ir);
        int32_t x = ir.value(), y = ir.value(), i = ir.var(), q = ir.value(), r = ir.value(), k = ir.value();
        int32_t s = ir.value(), big = ir.value();
        ir.load(w.pre, x, ir_addr_frame(-8), 8);
        ir.load(w.pre, y, ir_addr_frame(-16), 8);
        ir.imm(w.pre, i, 0);
        ir.jmp(w.pre, w.body);
        ir.opi(w.body, IR_SDIV, 64, q, x, 7);
        ir.op(w.body, IR_SDIV, 64, r, x, y);
        ir.imm(w.body, k, 3);
        ir.op(w.body, IR_ADD, 64, s, q, r);
        ir.op(w.body, IR_ADD, 64, s, s, k);
        ir.imm(w.body, big, (int64_t)1 << 40);
        ir.op(w.body, IR_ADD, 64, s, s, big);
        ir.print(w.body, s);
        ir.opi(w.body, IR_ADD, 64, i, i, 1);
        ir.jmp(w.body, w.latch);
        ir.br(w.latch, IR_COND_L, i, 10, w.body, w.exit, 64);
        ir.ret(w.exit);
        ir_order_blocks(&ir.f);
        opt_licm(&ir.f, opt_target_of(c.a64));
        ir_remove_nops(&ir.f);
        ir.expect_valid();
        // The preheader gained x / 7 and 2^40, which no x86-64 instruction
        // carries (and 3 on ARM64), before its jump.
        int32_t pre_count = ir.count(w.pre);
        EXPECT_EQ(pre_count, c.a64 ? 7 : 6);
        EXPECT_EQ(ir.inst(w.pre, 3).op, IR_SDIV);
        EXPECT_EQ(ir.inst(w.pre, pre_count - 1).op, IR_JMP);
        EXPECT_EQ(ir.inst(w.body, 0).op, IR_SDIV);  // x / y stays
        EXPECT_EQ(ir.inst(w.body, 0).dst, r);
    }
}

// A nop, as an inner loop's moved instructions leave behind, keeps nothing in.
TEST(OptLicm, GlobalLoadsMoveOnlyFromQuietLoops) {
    struct Case {
        bool store_same;
        bool small;
        bool nop;
        bool moved;
    } cases[] = {{false, false, false, true}, {true, false, false, false}, {false, true, false, false},
                 {false, false, true, true}};
    for (const Case& c : cases) {
        IrBuilder ir;
        WhileLoop w = make_while(ir);
        int32_t g = ir.value(), i = ir.var(), t = ir.value();
        ir.imm(w.pre, i, 0);
        ir.jmp(w.pre, w.body);
        if (c.nop) ir.at(w.body, IR_NOP);
        ir.load(w.body, g, ir_addr_data(16), 8);
        if (c.store_same) ir.store(w.body, ir_addr_data(16), i, 4);
        else ir.store(w.body, ir_addr_data(24), i, 8);
        if (!c.small) {
            ir.op(w.body, IR_ADD, 64, t, g, i);
            ir.store(w.body, ir_addr_frame(-8), t, 8);
        }
        ir.opi(w.body, IR_ADD, 64, i, i, 1);
        ir.jmp(w.body, w.latch);
        ir.br(w.latch, IR_COND_L, i, 10, w.body, w.exit, 64);
        ir.ret(w.exit);
        ir_order_blocks(&ir.f);
        opt_licm(&ir.f, &x64_opt_target);
        ir_remove_nops(&ir.f);
        EXPECT_EQ(ir.inst(w.body, 0).op != IR_LOAD, c.moved) << c.store_same << c.small << c.nop;
    }
}

// Runs loop-invariant motion on the function: whether a load (of the
// address kind given, or of any when it is 0) is still in body.
bool load_stays(IrBuilder& ir, int32_t body, uint8_t kind) {
    ir_order_blocks(&ir.f);
    opt_licm(&ir.f, &x64_opt_target);
    ir_remove_nops(&ir.f);
    ir.expect_valid();
    for (int32_t n = 0; n < ir.count(body); n++)
        if (ir.inst(body, n).op == IR_LOAD && (kind == 0 || ir.inst(body, n).addr.kind == kind)) return true;
    return false;
}

// A loop over j reads field 0 of element i (row = i * 56, invariant) of an
// array of 56-byte structs and stores into element j (col = j * 56): the
// read moves out only when no store of the loop can reach it.
struct PointerLoadCase {
    const char* what;
    int64_t store_disp;
    uint8_t store_size;
    bool other_base;      // the store goes through another pointer
    bool col_unscaled;    // the store's index is j itself
    bool same_row;        // the store writes element i
    bool constant_in_register;   // 56 is a value set in the preheader and in the body
    bool moved;
};

TEST(OptLicm, PointerLoadsMovePastStoresThatCannotReachThem) {
    const PointerLoadCase cases[] = {
        {"another field of element j", 24, 8, false, false, false, false, true},
        {"the same field of element j", 0, 8, false, false, false, false, false},
        {"a field reaching into the next element", 52, 8, false, false, false, false, false},
        {"another pointer", 24, 8, true, false, false, false, false},
        {"an index of no known stride", 24, 8, false, true, false, false, false},
        {"another field of element i", 24, 8, false, false, true, false, true},
        {"the same field of element i", 4, 4, false, false, true, false, false},
        {"the multiplier in a register", 24, 8, false, false, false, true, true},
    };
    for (const PointerLoadCase& c : cases) {
        IrBuilder ir;
        WhileLoop w = make_while(ir);
        int32_t p = ir.value(), q = ir.value(), i = ir.value(), row = ir.value(), j = ir.var(), col = ir.value();
        int32_t x = ir.value(), k56 = ir.var();
        ir.load(w.pre, p, ir_addr_frame(-8), 8);
        ir.load(w.pre, q, ir_addr_frame(-16), 8);
        ir.load(w.pre, i, ir_addr_frame(-24), 8);
        if (c.constant_in_register) {
            ir.imm(w.pre, k56, 56);
            ir.op(w.pre, IR_MUL, 64, row, i, k56);
        } else {
            ir.opi(w.pre, IR_MUL, 64, row, i, 56);
        }
        ir.imm(w.pre, j, 0);
        ir.jmp(w.pre, w.body);
        ir.load(w.body, x, ir_addr_add_index(&ir.f, ir_addr_value(p, 0), row, 1), 8);
        if (c.constant_in_register) {
            ir.imm(w.body, k56, 56);
            ir.op(w.body, IR_MUL, 64, col, j, k56);
        } else if (c.col_unscaled) {
            ir.mov(w.body, col, j);
        } else {
            ir.opi(w.body, IR_MUL, 64, col, j, 56);
        }
        IrAddr at = ir_addr_add_index(&ir.f, ir_addr_value(c.other_base ? q : p, 0), c.same_row ? row : col, 1);
        at.disp = c.store_disp;
        ir.store(w.body, at, x, c.store_size);
        ir.opi(w.body, IR_ADD, 64, j, j, 1);
        ir.jmp(w.body, w.latch);
        ir.br(w.latch, IR_COND_L, j, 10, w.body, w.exit, 64);
        ir.ret(w.exit);
        EXPECT_EQ(!load_stays(ir, w.body, 0), c.moved) << c.what;
    }
}

// Insertion sort's inner loop: a record kept in a frame slot, whose key the
// loop reads each pass while it copies elements up through a pointer. The
// key's load leaves the loop only while no write of the loop can reach the
// slot.
TEST(OptLicm, FrameLoadsMovePastWritesThatCannotReachThem) {
    enum Escape { none, stored, store_base, copy_destination };
    struct Case {
        const char* what;
        Escape escape;          // how the slot's address is used outside the loop
        int64_t loop_write;     // 0: none; else the loop also writes 8 bytes of the frame here
        bool loop_zeroes_slot;  // the loop zeroes the slot
        bool call;              // the loop makes a call
        bool moved;
    } cases[] = {
        {"copies through a pointer", none, 0, false, false, true},
        {"the slot's address stored", stored, 0, false, false, false},
        {"a store through the slot's address", store_base, 0, false, false, false},
        {"a copy into the slot's address", copy_destination, 0, false, false, false},
        {"another slot written", none, -32, false, false, true},
        {"the slot written", none, -16, false, false, false},
        {"the slot zeroed", none, 0, true, false, false},
        {"a call", none, 0, false, true, false},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        WhileLoop w = make_while(ir);
        int32_t p = ir.value(), slot = ir.value(), j = ir.var(), from = ir.value(), at = ir.value(), key = ir.value();
        int32_t x = ir.value(), t = ir.value();
        ir.load(w.pre, p, ir_addr_frame(16), 8);
        IrInst* lea = ir.at(w.pre, IR_LEA);
        lea->dst = slot;
        lea->width = 64;
        lea->addr = ir_addr_frame(-16);
        switch (c.escape) {
        case none: break;
        case stored: ir.store(w.pre, ir_addr_value(p, 0), slot, 8); break;
        case store_base: ir.store(w.pre, ir_addr_value(slot, 8), p, 8); break;
        case copy_destination: {
            IrInst* cp = ir.at(w.pre, IR_COPY);
            cp->a = p;
            cp->imm = 16;
            cp->addr = ir_addr_value(slot, 0);
            break;
        }
        }
        ir.imm(w.pre, j, 160);
        ir.jmp(w.pre, w.body);
        ir.load(w.body, key, ir_addr_frame(-16), 8);
        ir.load(w.body, x, ir_addr_add_index(&ir.f, ir_addr_value(p, -16), j, 1), 8);
        ir.op(w.body, IR_SUB, 64, t, x, key);
        ir.opi(w.body, IR_ADD, 64, from, p, -16);
        ir.op(w.body, IR_ADD, 64, from, from, j);
        ir.op(w.body, IR_ADD, 64, at, p, j);
        IrInst* cp = ir.at(w.body, IR_COPY);
        cp->a = from;
        cp->imm = 16;
        cp->addr = ir_addr_value(at, 0);
        if (c.loop_write) ir.store(w.body, ir_addr_frame(c.loop_write), t, 8);
        if (c.loop_zeroes_slot) {
            IrInst* z = ir.at(w.body, IR_ZERO);
            z->imm = 16;
            z->addr = ir_addr_frame(-16);
        }
        if (c.call) ir.call(w.body, -1);
        ir.opi(w.body, IR_ADD, 64, j, j, -16);
        ir.jmp(w.body, w.latch);
        ir.br(w.latch, IR_COND_G, j, 0, w.body, w.exit, 64);
        ir.print(w.exit, t);
        ir.ret(w.exit);
        EXPECT_EQ(!load_stays(ir, w.body, IR_ADDR_FRAME), c.moved) << c.what;
    }
}

TEST(OptStrength, MultiplyOfTheCounterBecomesAnInductionVariable) {
    for (bool register_step : {false, true}) {
        IrBuilder ir;
        WhileLoop w = make_while(ir);
        int32_t i = ir.var(), m = ir.value(), n = ir.value(), step = ir.value();
        ir.imm(w.pre, i, 0);
        ir.load(w.pre, n, ir_addr_frame(-8), 8);
        ir.load(w.pre, step, ir_addr_frame(-16), 8);
        ir.jmp(w.pre, w.body);
        if (register_step) ir.op(w.body, IR_MUL, 64, m, i, n);
        else ir.opi(w.body, IR_MUL, 64, m, i, 12);
        ir.print(w.body, m);
        if (register_step) ir.op(w.body, IR_ADD, 64, i, i, step);
        else ir.opi(w.body, IR_ADD, 64, i, i, 1);
        ir.jmp(w.body, w.latch);
        ir.br(w.latch, IR_COND_L, i, 10, w.body, w.exit, 64);
        ir.ret(w.exit);
        ir_order_blocks(&ir.f);
        bool changed = opt_strength_reduce(&ir.f, &x64_opt_target);
        ir.expect_valid();
        EXPECT_EQ(changed, !register_step);
        if (register_step) {
            EXPECT_EQ(ir.inst(w.body, 0).op, IR_MUL);
            continue;
        }
        const IrInst& p = ir.inst(w.body, 0);
        ASSERT_EQ(p.op, IR_MOV);
        int32_t j = p.a;
        EXPECT_TRUE(ir.f.values[j].induction);
        // j = i * 12 in the preheader, j = j + 12 right after i's increment.
        const IrInst& init = ir.inst(w.pre, 3);
        EXPECT_EQ(init.op, IR_MUL);
        EXPECT_EQ(init.dst, j);
        EXPECT_EQ(init.imm, 12);
        const IrInst& grow = ir.inst(w.body, 3);
        EXPECT_EQ(grow.op, IR_ADD);
        EXPECT_EQ(grow.dst, j);
        EXPECT_EQ(grow.imm, 12);
    }
}

// i = i - 1 counts down: i << 4 becomes j, which starts at i << 4 and goes
// down by 16 right after i does, whether the shift comes before the step in
// the body (whose block holds the step) or after it, in the latch the step's
// block leads to. A shift on only one side of a branch in the body, which
// neither holds the step nor follows it on every pass, stays.
TEST(OptStrength, ACountdownIsReducedBeforeAndAfterItsStep) {
    enum { BEFORE, AFTER, ONE_SIDE };
    for (int where : {BEFORE, AFTER, ONE_SIDE}) {
        IrBuilder ir;
        WhileLoop w = make_while(ir);
        int32_t i = ir.var(), m = ir.value(), n = ir.value();
        ir.load(w.pre, i, ir_addr_frame(-8), 8);
        ir.jmp(w.pre, w.body);
        int32_t side = -1;
        if (where == ONE_SIDE) {
            // body: br n ? side : latch; side: m = i << 4; print; jmp latch;
            // the step moves to the latch.
            side = ir.block();
            ir.f.blocks[side].loop_index = w.loop;
            ir.f.blocks[side].loop_depth = ir.f.blocks[w.body].loop_depth;
            ir.load(w.body, n, ir_addr_frame(-16), 8);
            ir.br(w.body, IR_COND_NE, n, 0, side, w.latch, 64);
            ir.opi(side, IR_SHL, 64, m, i, 4);
            ir.print(side, m);
            ir.jmp(side, w.latch);
            ir.opi(w.latch, IR_SUB, 64, i, i, 1);
        } else {
            if (where == BEFORE) {
                ir.opi(w.body, IR_SHL, 64, m, i, 4);
                ir.print(w.body, m);
            }
            ir.opi(w.body, IR_SUB, 64, i, i, 1);
            ir.jmp(w.body, w.latch);
            if (where == AFTER) {
                ir.opi(w.latch, IR_SHL, 64, m, i, 4);
                ir.print(w.latch, m);
            }
        }
        ir.br(w.latch, IR_COND_G, i, 0, w.body, w.exit, 64);
        ir.ret(w.exit);
        ir_order_blocks(&ir.f);
        bool changed = opt_strength_reduce(&ir.f, &x64_opt_target);
        ir.expect_valid();
        EXPECT_EQ(changed, where != ONE_SIDE) << where;
        int32_t pb = where == BEFORE ? w.body : where == AFTER ? w.latch : side;
        const IrInst& p = ir.inst(pb, 0);
        if (where == ONE_SIDE) {
            EXPECT_EQ(p.op, IR_SHL);
            continue;
        }
        ASSERT_EQ(p.op, IR_MOV) << where;
        int32_t j = p.a;
        // The step's block: i = i - 1, then j = j + (-16).
        int32_t at = where == BEFORE ? 2 : 0;
        EXPECT_EQ(ir.inst(w.body, at).op, IR_SUB) << where;
        const IrInst& grow = ir.inst(w.body, at + 1);
        EXPECT_EQ(grow.op, IR_ADD) << where;
        EXPECT_EQ(grow.dst, j) << where;
        EXPECT_EQ(grow.imm, -16) << where;
    }
}

// An lea of a reduced variable and a base the loop does not write becomes a
// pointer of its own: it starts at the lea in the preheader and grows by the
// reduced variable's step. A scaled index, or a base the loop writes, stays.
TEST(OptStrength, AddressOfAReducedVariableBecomesAPointer) {
    struct {
        const char* what;
        int32_t scale;
        bool base_written;
        bool reduced;
    } table[] = {{"plain", 1, false, true}, {"scaled", 8, false, false}, {"base written", 1, true, false}};
    for (auto& t : table) {
        IrBuilder ir;
        WhileLoop w = make_while(ir);
        // j: what an earlier reduction made of i * 12.
        int32_t i = ir.var(), j = ir.var(), base = ir.var(), a = ir.value(), x = ir.value();
        ir.f.values[j].induction = 1;
        ir.imm(w.pre, i, 0);
        ir.imm(w.pre, j, 0);
        ir.load(w.pre, base, ir_addr_frame(-8), 8);
        ir.jmp(w.pre, w.body);
        ir.opi(w.body, IR_ADD, 64, j, j, 12);
        IrInst* lea = ir.at(w.body, IR_LEA);
        lea->dst = a;
        lea->width = 64;
        lea->addr = ir_addr_value(base, 4);
        lea->addr.index = j;
        lea->addr.scale = t.scale;
        ir.load(w.body, x, ir_addr_value(a, 0), 8);
        ir.print(w.body, x);
        if (t.base_written) ir.opi(w.body, IR_ADD, 64, base, base, 8);
        ir.opi(w.body, IR_ADD, 64, i, i, 1);
        ir.jmp(w.body, w.latch);
        ir.br(w.latch, IR_COND_L, i, 10, w.body, w.exit, 64);
        ir.ret(w.exit);
        ir_order_blocks(&ir.f);
        opt_strength_reduce(&ir.f, &x64_opt_target);
        ir.expect_valid();
        int32_t at = 0;
        while (at < ir.count(w.body) && ir.inst(w.body, at).dst != a) at++;
        ASSERT_LT(at, ir.count(w.body)) << t.what;
        const IrInst& p = ir.inst(w.body, at);
        if (!t.reduced) {
            EXPECT_EQ(p.op, IR_LEA) << t.what;
            continue;
        }
        ASSERT_EQ(p.op, IR_MOV) << t.what;
        int32_t k = p.a;
        EXPECT_TRUE(ir.f.values[k].induction);
        // k = [base + j + 4] in the preheader, and k grows by 12 in the body.
        bool init = false, grows = false;
        for (int32_t n = 0; n < ir.count(w.pre); n++) {
            const IrInst& q = ir.inst(w.pre, n);
            if (q.op == IR_LEA && q.dst == k && q.addr.base == base && q.addr.disp == 4) init = true;
        }
        for (int32_t n = 0; n < ir.count(w.body); n++) {
            const IrInst& q = ir.inst(w.body, n);
            if (q.op == IR_ADD && q.dst == k && q.a == k && (q.flags & IRF_IMM) && q.imm == 12) grows = true;
        }
        EXPECT_TRUE(init) << t.what;
        EXPECT_TRUE(grows) << t.what;
    }
}

// A row walked by its column: [p + (row + j) * 8] reads [p' + j * 8] with
// p' = p + row * 8 made once before the loop, for the load and the store
// alike, and [p + (j - row) * 8] reads it with p' = p + (-row) * 8; not when
// the loop writes the base or the row, when the column changes between the
// sum and the access, when the sum is 32 bits wide, or for row - j.
struct ReassociateCase {
    const char* what;
    bool row_first;        // add row, j (else add j, row); sub likewise
    bool subtract;
    bool base_written;     // the loop writes p
    bool row_written;      // the loop writes row
    bool step_between;     // j changes after the sum, before the load
    uint8_t width;
    bool rewritten;
};

// Two counters stepping by 56 through one array of 56-byte structs, one
// for a field's load and one for a store: w = mov u before the loop.
TEST(OptTwinCounters, CountersEqualAllThroughALoopBecomeOne) {
    struct Case {
        const char* what;
        int64_t w_step;
        bool read_between;     // the store reads w between the two steps
        bool u_after_move;     // u is set again after the move, before the loop
        bool w_step_in_latch;  // w steps in another block of the loop
        bool merged;
    } cases[] = {
        {"twins", 56, false, false, false, true},
        {"another step", 48, false, false, false, false},
        {"a read between the steps", 56, true, false, false, false},
        {"u set after the move", 56, false, true, false, false},
        {"steps in two blocks", 56, false, false, true, false},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        WhileLoop w = make_while(ir);
        int32_t p = ir.value(), j = ir.var(), u = ir.var(), t = ir.var(), x = ir.value();
        ir.load(w.pre, p, ir_addr_frame(16), 8);
        ir.imm(w.pre, j, 0);
        ir.imm(w.pre, u, 0);
        ir.mov(w.pre, t, u);
        if (c.u_after_move) ir.imm(w.pre, u, 8);
        ir.jmp(w.pre, w.body);
        ir.load(w.body, x, ir_addr_add_index(&ir.f, ir_addr_value(p, 0), u, 1), 8);
        ir.opi(w.body, IR_ADD, 64, u, u, 56);
        if (c.read_between) ir.store(w.body, ir_addr_add_index(&ir.f, ir_addr_value(p, 8), t, 1), x, 8);
        if (!c.w_step_in_latch) ir.opi(w.body, IR_ADD, 64, t, t, c.w_step);
        if (!c.read_between) ir.store(w.body, ir_addr_add_index(&ir.f, ir_addr_value(p, 8), t, 1), x, 8);
        ir.opi(w.body, IR_ADD, 64, j, j, 1);
        ir.jmp(w.body, w.latch);
        if (c.w_step_in_latch) ir.opi(w.latch, IR_ADD, 64, t, t, c.w_step);
        ir.br(w.latch, IR_COND_L, j, 10, w.body, w.exit, 64);
        ir.print(w.exit, t);
        ir.ret(w.exit);
        ir_order_blocks(&ir.f);
        EXPECT_EQ(opt_merge_twin_counters(&ir.f), c.merged) << c.what;
        ir_remove_nops(&ir.f);
        ir.expect_valid();
        // Merged: nothing reads or writes t any more; the store and the
        // print read u.
        int32_t t_seen = 0;
        for (int32_t b = 0; b < ir.f.block_count; b++)
            for (int32_t n = 0; n < ir.count(b); n++) {
                int32_t ud[68];
                ir_inst_uses_defs(&ir.inst(b, n), ud);
                for (int32_t k = 0; k < ud[64]; k++) t_seen += ud[k] == t;
                for (int32_t k = 0; k < ud[67]; k++) t_seen += ud[65 + k] == t;
            }
        EXPECT_EQ(t_seen == 0, c.merged) << c.what;
    }
}

TEST(OptReassociate, RowPlusColumnAddressesTakeTheRowOutOfTheLoop) {
    ReassociateCase cases[] = {
        {"row + j", true, false, false, false, false, 64, true},
        {"j + row", false, false, false, false, false, 64, true},
        {"j - row", false, true, false, false, false, 64, true},
        {"row - j", true, true, false, false, false, 64, false},
        {"base written", true, false, true, false, false, 64, false},
        {"row written", true, false, false, true, false, 64, false},
        {"j - row, row written", false, true, false, true, false, 64, false},
        {"j changes first", true, false, false, false, true, 64, false},
        {"32-bit sum", true, false, false, false, false, 32, false},
        {"32-bit difference", false, true, false, false, false, 32, false},
    };
    for (const ReassociateCase& c : cases) {
        IrBuilder ir;
        WhileLoop w = make_while(ir);
        int32_t p = ir.var(), row = ir.var(), j = ir.var(), t = ir.value(), x = ir.value(), y = ir.value();
        ir.load(w.pre, p, ir_addr_frame(-8), 8);
        ir.load(w.pre, row, ir_addr_frame(-16), 8);
        ir.imm(w.pre, j, 0);
        ir.jmp(w.pre, w.body);
        if (c.base_written) ir.load(w.body, p, ir_addr_frame(-24), 8);
        if (c.row_written) ir.opi(w.body, IR_ADD, 64, row, row, 1);
        uint8_t op = c.subtract ? IR_SUB : IR_ADD;
        if (c.row_first) ir.op(w.body, op, c.width, t, row, j);
        else ir.op(w.body, op, c.width, t, j, row);
        if (c.step_between) ir.opi(w.body, IR_ADD, 64, j, j, 1);
        IrAddr at = ir_addr_add_index(&ir.f, ir_addr_value(p, 0), t, 8);
        ir.load(w.body, x, at, 8);
        ir.opi(w.body, IR_ADD, 64, y, x, 3);
        ir.store(w.body, at, y, 8);
        if (!c.step_between) ir.opi(w.body, IR_ADD, 64, j, j, 1);
        ir.jmp(w.body, w.latch);
        ir.br(w.latch, IR_COND_L, j, 10, w.body, w.exit, 64);
        ir.ret(w.exit);
        ir_order_blocks(&ir.f);
        int32_t pre_before = ir.count(w.pre);
        EXPECT_EQ(opt_reassociate_addresses(&ir.f), c.rewritten) << c.what;
        ir.expect_valid();
        if (!c.rewritten) {
            EXPECT_EQ(ir.count(w.pre), pre_before) << c.what;
            continue;
        }
        // One lea p + row * 8 (p + (-row) * 8) before the preheader's jump
        // serves both accesses.
        int32_t made = c.subtract ? 2 : 1;
        ASSERT_EQ(ir.count(w.pre), pre_before + made) << c.what;
        const IrInst& lea = ir.inst(w.pre, pre_before + made - 2);
        EXPECT_EQ(lea.op, IR_LEA) << c.what;
        EXPECT_EQ(lea.addr.base, p) << c.what;
        if (c.subtract) {
            const IrInst& negate = ir.inst(w.pre, pre_before - 1);
            EXPECT_EQ(negate.op, IR_NEG) << c.what;
            EXPECT_EQ(negate.a, row) << c.what;
            EXPECT_EQ(lea.addr.index, negate.dst) << c.what;
        } else {
            EXPECT_EQ(lea.addr.index, row) << c.what;
        }
        EXPECT_EQ(lea.addr.scale, 8) << c.what;
        EXPECT_EQ(ir.inst(w.pre, pre_before + made - 1).op, IR_JMP) << c.what;
        for (int32_t i = 0; i < ir.count(w.body); i++) {
            const IrInst& inst = ir.inst(w.body, i);
            if (inst.op != IR_LOAD && inst.op != IR_STORE) continue;
            EXPECT_EQ(inst.addr.base, lea.dst) << c.what;
            EXPECT_EQ(inst.addr.index, j) << c.what;
            EXPECT_EQ(inst.addr.scale, 8) << c.what;
        }
    }
}

struct PromoteCase {
    const char* what;
    bool call;
    uint8_t size;
    bool is_signed;
    int exits;
    bool promoted;
    bool deleted;          // a nop left by an earlier pass in the loop
};

TEST(OptPromote, GlobalsLiveInRegistersInQuietLoops) {
    PromoteCase cases[] = {
        {"plain", false, 8, false, 1, true, false},      {"two exits", false, 8, false, 2, true, false},
        {"call", true, 8, false, 1, false, false},       {"signed byte", false, 1, true, 1, false, false},
        {"unsigned byte", false, 1, false, 1, true, false}, {"a deleted instruction", false, 8, false, 1, true, true},
    };
    for (const PromoteCase& c : cases) {
        IrBuilder ir;
        WhileLoop w = make_while(ir);
        int32_t g = ir.value(), n = ir.value(), r = ir.value();
        ir.jmp(w.pre, w.body);
        ir.load(w.body, g, ir_addr_data(8), c.size, c.size == 8 ? 64 : 32, c.is_signed ? IRF_SIGNED : 0);
        ir.opi(w.body, IR_ADD, c.size == 8 ? 64 : 32, n, g, 1);
        ir.store(w.body, ir_addr_data(8), n, c.size);
        if (c.call) ir.call(w.body, r);
        if (c.deleted) ir.at(w.body, IR_NOP);
        if (c.exits == 2) {
            IrInst* t = ir.br(w.body, IR_COND_E, n, 77, w.exit, w.latch, 64);
            (void)t;
        } else {
            ir.jmp(w.body, w.latch);
        }
        ir.br(w.latch, IR_COND_L, n, 100, w.body, w.exit, c.size == 8 ? 64 : 32);
        ir.ret(w.exit);
        int32_t blocks_before = ir.f.block_count;
        ir_order_blocks(&ir.f);
        opt_promote_globals(&ir.f);
        ir.expect_valid();
        EXPECT_EQ(ir.inst(w.body, 0).op != IR_LOAD, c.promoted) << c.what;
        if (!c.promoted) continue;
        EXPECT_EQ(ir.f.block_count - blocks_before, c.exits) << c.what;
        for (int32_t b = blocks_before; b < ir.f.block_count; b++) {
            ASSERT_EQ(ir.count(b), 2);
            EXPECT_EQ(ir.inst(b, 0).op, IR_STORE);
            EXPECT_EQ(ir.inst(b, 0).size, c.size);
            EXPECT_EQ(ir.inst(b, 1).target, w.exit);
        }
        if (c.size == 1) {
            EXPECT_EQ(ir.inst(w.body, 0).op, IR_EXT);
            EXPECT_EQ(ir.inst(w.body, 0).width, 32);
            EXPECT_EQ(ir.inst(w.body, 0).imm, 8);
        }
    }
}

// Counters in a global array at fixed indexes (`c[0] += 1; c[1] += 1`) each
// live in a register of their own; not when the loop also reaches the array
// at a computed index or through a pointer that may point into it, nor when
// two of the words overlap. Another global reached at computed indexes leaves them be.
TEST(OptPromote, FixedElementsOfAGlobalArrayEachGetARegister) {
    struct Case {
        const char* what;
        int64_t second_disp;
        uint8_t second_size;
        int other;              // 0: nothing more, 1: c[i], 2: through a pointer, 3: d[i] of another global
        bool promoted;
    } cases[] = {
        {"c[0] and c[1]", 8, 8, 0, true},
        {"also c[i]", 8, 8, 1, false},
        {"also through a pointer that may reach c", 8, 8, 2, false},
        {"overlapping words", 4, 4, 0, false},
        {"another array at computed indexes", 8, 8, 3, true},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        WhileLoop w = make_while(ir);
        int32_t i = ir.var(), x = ir.value(), y = ir.value(), x1 = ir.value(), y1 = ir.value(), z = ir.value(),
                base = ir.value();
        ir.imm(w.pre, i, 0);
        ir.jmp(w.pre, w.body);
        IrAddr first = ir_addr_data(64), second = ir_addr_data(64);
        second.disp = c.second_disp;
        ir.load(w.body, x, first, 8);
        ir.opi(w.body, IR_ADD, 64, x1, x, 1);
        ir.store(w.body, first, x1, 8);
        ir.load(w.body, y, second, c.second_size, c.second_size == 8 ? 64 : 32);
        ir.opi(w.body, IR_ADD, c.second_size == 8 ? 64 : 32, y1, y, 2);
        ir.store(w.body, second, y1, c.second_size);
        if (c.other != 0) {
            // c[i] and d[i] index an address made from the global; the
            // pointer is loaded from the frame.
            if (c.other == 2) {
                ir.load(w.body, base, ir_addr_frame(-8), 8);
            } else {
                IrInst* lea = ir.at(w.body, IR_LEA);
                lea->width = 64;
                lea->dst = base;
                lea->addr = ir_addr_data(c.other == 3 ? 256 : 64);
            }
            IrAddr through = ir_addr_value(base, 0);
            through.index = i;
            through.scale = 8;
            ir.load(w.body, z, through, 8);
        }
        ir.opi(w.body, IR_ADD, 64, i, i, 1);
        ir.jmp(w.body, w.latch);
        ir.br(w.latch, IR_COND_L, i, 100, w.body, w.exit, 64);
        ir.ret(w.exit);
        int32_t pre_before = ir.count(w.pre);
        ir_order_blocks(&ir.f);
        opt_promote_globals(&ir.f);
        ir.expect_valid();
        EXPECT_EQ(ir.count(w.pre), pre_before + (c.promoted ? 2 : 0)) << c.what;
        int32_t accesses = 0;
        for (int32_t k = 0; k < ir.count(w.body); k++) {
            const IrInst& inst = ir.inst(w.body, k);
            if ((inst.op == IR_LOAD || inst.op == IR_STORE) && inst.addr.kind == IR_ADDR_DATA &&
                inst.addr.data_off == 64 && inst.addr.index < 0)
                accesses++;
        }
        EXPECT_EQ(accesses, c.promoted ? 0 : 4) << c.what;
        if (!c.promoted) continue;
        // Loaded before the loop, each from its own word.
        const IrInst& a = ir.inst(w.pre, pre_before - 1);
        const IrInst& b = ir.inst(w.pre, pre_before);
        EXPECT_EQ(a.op, IR_LOAD) << c.what;
        EXPECT_EQ(b.op, IR_LOAD) << c.what;
        EXPECT_NE(a.addr.disp, b.addr.disp) << c.what;
    }
}

}  // namespace

namespace {

// while v != 0 do v = v & (v - 1); c = c + 1 end: the body adds the count of
// v's bits to c and sets v to 0, whatever the order of its three operations
// and of the and's operands; anything else in the loop keeps it as it is.
TEST(OptBitCounts, LoopsClearingTheLowestBitCountAtOnce) {
    struct Case {
        const char* what;
        bool count_first;      // c + 1 before v - 1
        bool swapped;          // (v - 1) & v
        bool lowered_read;     // v - 1 also read after the loop
        bool extra;            // one more operation in the body
        int64_t tested;        // the latch tests v against this
        uint8_t width;         // of the and
        bool rewritten;
        int guard = 0;         // the way in: 0 a jump, 1 a test of v, 2 of another value, 3 of what v copies
    } cases[] = {
        {"v & (v - 1)", false, false, false, false, 0, 64, true},
        {"(v - 1) & v", false, true, false, false, 0, 64, true},
        {"count first", true, false, false, false, 0, 64, true},
        {"v - 1 read after", false, false, true, false, 0, 64, false},
        {"another operation", false, false, false, true, 0, 64, false},
        {"v tested against 1", false, false, false, false, 1, 64, false},
        {"32-bit and", false, false, false, false, 0, 32, false},
        {"guarded by v != 0", false, false, false, false, 0, 64, true, 1},
        {"guarded by another test", false, false, false, false, 0, 64, true, 2},
        {"guarded by a test of what v copies", false, false, false, false, 0, 64, true, 3},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        WhileLoop w = make_while(ir);
        int32_t v = ir.var(), n = ir.var(), t = ir.value(), k = ir.value();
        ir.load(w.pre, v, ir_addr_frame(-8), 8);
        ir.imm(w.pre, n, 0);
        if (c.guard == 0) {
            ir.jmp(w.pre, w.body);
        } else {
            // The guard, then a block of its own that jumps into the loop.
            int32_t into = ir.block();
            int32_t tested = c.guard == 1 ? v : n;
            if (c.guard == 3) {
                tested = ir.value();
                ir.load(w.pre, tested, ir_addr_frame(-16), 8);
                ir.mov(w.pre, v, tested);
            }
            ir.br(w.pre, IR_COND_NE, tested, 0, into, w.exit, 64);
            ir.jmp(into, w.body);
        }
        if (c.count_first) ir.opi(w.body, IR_ADD, 64, n, n, 1);
        ir.opi(w.body, IR_SUB, 64, t, v, 1);
        if (c.swapped) ir.op(w.body, IR_AND, c.width, v, t, v);
        else ir.op(w.body, IR_AND, c.width, v, v, t);
        if (!c.count_first) ir.opi(w.body, IR_ADD, 64, n, n, 1);
        if (c.extra) ir.opi(w.body, IR_XOR, 64, k, v, 3);
        ir.jmp(w.body, w.latch);
        ir.br(w.latch, IR_COND_NE, v, c.tested, w.body, w.exit, 64);
        ir.print(w.exit, n);
        if (c.lowered_read) ir.print(w.exit, t);
        ir.ret(w.exit);
        int32_t body_before = ir.count(w.body);
        EXPECT_EQ(opt_count_bits_loops(&ir.f), c.rewritten) << c.what;
        ir.expect_valid();
        if (!c.rewritten) {
            EXPECT_EQ(ir.count(w.body), body_before) << c.what;
            continue;
        }
        // The bytes' counts summed by a product with 0x0101..., n + that
        // count, v = 0, and back to the latch.
        int32_t last = ir.count(w.body) - 1;
        bool product = false;
        for (int32_t i = 0; i < last; i++) {
            const IrInst& inst = ir.inst(w.body, i);
            EXPECT_NE(inst.dst, t) << c.what;
            if (inst.op == IR_IMM && inst.imm == 0x0101010101010101ll) product = true;
        }
        EXPECT_TRUE(product) << c.what;
        // One more for a body entered with v at 0, unless every way in tested v.
        int32_t sets = 0;
        for (int32_t i = 0; i < last; i++) sets += ir.inst(w.body, i).op == IR_SET;
        EXPECT_EQ(sets, c.guard == 1 || c.guard == 3 ? 0 : 1) << c.what;
        const IrInst& add = ir.inst(w.body, last - 2);
        EXPECT_EQ(add.op, IR_ADD) << c.what;
        EXPECT_EQ(add.dst, n) << c.what;
        EXPECT_EQ(add.a, n) << c.what;
        EXPECT_FALSE(add.flags & IRF_IMM) << c.what;
        const IrInst& zero = ir.inst(w.body, last - 1);
        EXPECT_EQ(zero.op, IR_IMM) << c.what;
        EXPECT_EQ(zero.dst, v) << c.what;
        EXPECT_EQ(zero.imm, 0) << c.what;
        EXPECT_EQ(ir.inst(w.body, last).op, IR_JMP) << c.what;
        EXPECT_EQ(ir.inst(w.body, last).target, w.latch) << c.what;
    }
}

}  // namespace
