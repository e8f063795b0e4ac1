// The register allocator on hand-built functions: live ranges checked against
// the bit-set liveness on random control flow, loop-weighted spill choices,
// calls crossed with callee-saved registers, hints, slots and frame sizes,
// and the rematerialisation of spilled constants and addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arm64/a64_legalise.h"
#include "ir_fixture.h"
#include "x64/x64_ir_emit.h"

namespace {

// Sets or clears an environment switch for one test.
struct EnvSwitch {
    const char* name;
    explicit EnvSwitch(const char* n, bool on) : name(n) {
        if (on) setenv(n, "1", 1);
        else unsetenv(n);
    }
    ~EnvSwitch() { unsetenv(name); }
};

struct Allocation {
    RegAssignment a{};
    // With the x86-64 registers unless the test names others.
    explicit Allocation(IrFunc* f, const TargetRegSet* set = &x64_reg_set) {
        ir_order_blocks(f);
        regalloc_linear_scan(f, set, &a);
    }
    ~Allocation() { free(a.ranges); }
    const LiveRange& operator[](int32_t v) const { return a.ranges[v]; }
};

// Integer registers only, as many as asked, none callee-saved: the tests
// that are about running out of registers use it.
TargetRegSet tiny_set(int32_t count) {
    TargetRegSet s = x64_reg_set;
    s.caller_saved_count = count;
    s.callee_saved_count = 0;
    return s;
}

// Orders the blocks and allocates once: the assignment the rewrites after
// the first allocation read (the caller frees its ranges).
RegAssignment scan(IrFunc* f, const TargetRegSet* set) {
    RegAssignment a = {};
    ir_order_blocks(f);
    regalloc_linear_scan(f, set, &a);
    return a;
}

// ---- live ranges ---------------------------------------------------------------

struct Rng {
    uint64_t s;
    uint32_t next(uint32_t n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(s >> 33) % n;
    }
};

// A random function: blocks of a few instructions over a few values, ending
// in jmp, br or ret, some blocks left empty and some unreachable.
void random_function(TestIr* t, Rng* rng, int32_t blocks, int32_t values) {
    for (int32_t b = 0; b < blocks; b++) t->block((int32_t)rng->next(4));
    t->values(values);
    for (int32_t b = 0; b < blocks; b++) {
        if (b > 0 && rng->next(10) == 0) continue;   // empty
        int32_t n = (int32_t)rng->next(5);
        for (int32_t i = 0; i < n; i++) {
            int32_t v = (int32_t)rng->next(values), w = (int32_t)rng->next(values), x = (int32_t)rng->next(values);
            switch (rng->next(5)) {
            case 0: t->imm(b, v, 1); break;
            case 1: t->op2(b, IR_ADD, v, w, x); break;
            case 2: t->store(b, v, ir_addr_value(w, 0)); break;
            case 3: t->call(b, IR_CALLRT, rng->next(2) ? v : -1, {w, x}); break;
            default: t->op_imm(b, IR_SHL, v, w, 3); break;
            }
        }
        switch (rng->next(3)) {
        case 0: t->jmp(b, (int32_t)rng->next(blocks)); break;
        case 1: t->br(b, (int32_t)rng->next(values), 0, (int32_t)rng->next(blocks), (int32_t)rng->next(blocks)); break;
        default: t->ret(b, rng->next(2) ? (int32_t)rng->next(values) : -1); break;
        }
    }
}

// Live-in and live-out sets by the textbook dataflow, in = gen | (out & ~kill)
// to a fixed point over the ordered blocks, one bit per block and value: the
// reference the allocator's and the analyses' value-by-value walks must meet.
struct BitSetLiveness {
    std::vector<std::vector<bool>> in, out;
};

BitSetLiveness bit_set_liveness(const IrFunc* f) {
    int32_t nb = f->block_count, nv = f->value_count;
    BitSetLiveness live{std::vector<std::vector<bool>>(nb, std::vector<bool>(nv)),
                        std::vector<std::vector<bool>>(nb, std::vector<bool>(nv))};
    std::vector<std::vector<bool>> gen(nb, std::vector<bool>(nv)), kill(nb, std::vector<bool>(nv));
    for (int32_t b = 0; b < nb; b++) {
        if (!(f->blocks[b].flags & 1)) continue;
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            int32_t ud[68];
            ir_inst_uses_defs(&f->blocks[b].insts[i], ud);
            for (int32_t j = 0; j < ud[64]; j++)
                if (!kill[b][ud[j]]) gen[b][ud[j]] = true;
            for (int32_t j = 0; j < ud[67]; j++) kill[b][ud[65 + j]] = true;
        }
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (int32_t p = ir_block_order_count - 1; p >= 0; p--) {
            int32_t b = ir_block_order[p];
            int32_t succ[2];
            int n = ir_block_successors(&f->blocks[b], succ);
            for (int32_t v = 0; v < nv; v++) {
                bool out = false;
                for (int s = 0; s < n; s++) out = out || live.in[succ[s]][v];
                bool in = gen[b][v] || (out && !kill[b][v]);
                if (in != live.in[b][v]) changed = true;
                live.out[b][v] = out;
                live.in[b][v] = in;
            }
        }
    }
    return live;
}

TEST(Regalloc, LiveInListsAgreeWithTheBitSetLiveness) {
    Rng rng{777};
    for (int round = 0; round < 300; round++) {
        TestIr t;
        random_function(&t, &rng, 2 + (int32_t)rng.next(40), 1 + (int32_t)rng.next(100));
        ir_order_blocks(&t.f);
        BitSetLiveness want = bit_set_liveness(&t.f);
        IrLiveIn got;
        ASSERT_TRUE(ir_live_in(&t.f, (int64_t)1 << 30, &got));
        int64_t total = 0;
        for (int32_t b = 0; b < t.f.block_count; b++) {
            std::vector<bool> in(t.f.value_count);
            for (int64_t k = got.start[b]; k < got.start[b + 1]; k++) {
                if (k > got.start[b]) {
                    ASSERT_LT(got.values[k - 1], got.values[k]) << "round " << round << " b" << b;
                }
                in[got.values[k]] = true;
            }
            ASSERT_EQ(in, want.in[b]) << "round " << round << " b" << b;
            total += got.start[b + 1] - got.start[b];
        }
        EXPECT_EQ(total, got.total);
        ir_live_in_free(&got);
    }
}

// The ranges as the bit-set liveness gives them.
std::vector<LiveRange> reference_ranges(IrFunc* f) {
    std::vector<LiveRange> r(f->value_count);
    for (LiveRange& x : r) {
        x = LiveRange{};
        x.start = 2147483647;
        x.end = -1;
    }
    auto extend = [&](int32_t v, int32_t p) {
        r[v].start = std::min(r[v].start, p);
        r[v].end = std::max(r[v].end, p);
    };
    BitSetLiveness live = bit_set_liveness(f);
    std::vector<int32_t> calls;
    std::vector<std::pair<int32_t, int32_t>> places;
    int32_t k = 0;
    for (int32_t p = 0; p < ir_block_order_count; p++) {
        int32_t b = ir_block_order[p];
        const IrBlock* block = &f->blocks[b];
        double weight = 1;
        for (int32_t d = 0; d < std::min(block->loop_depth, 6); d++) weight *= 8;
        int32_t first = 2 * k, last = 2 * (k + block->inst_count) - 1;
        for (int32_t v = 0; v < f->value_count && block->inst_count > 0; v++) {
            if (live.in[b][v]) extend(v, first);
            if (live.out[b][v]) extend(v, last);
        }
        for (int32_t i = 0; i < block->inst_count; i++, k++) {
            int32_t ud[68];
            ir_inst_uses_defs(&block->insts[i], ud);
            for (int32_t j = 0; j < ud[64]; j++) extend(ud[j], 2 * k), r[ud[j]].spill_weight += weight;
            for (int32_t j = 0; j < ud[67]; j++) extend(ud[65 + j], 2 * k + 1), r[ud[65 + j]].spill_weight += weight;
            uint8_t op = block->insts[i].op;
            if (op == IR_CALL || op == IR_CALLRT || op == IR_CCALL) {
                calls.push_back(2 * k);
                places.push_back({b, i});
            }
        }
    }
    // A value crosses a call inside its range when it is read after the
    // call before it is written again. The allocator looks at most 16
    // instructions past a call and at most 8 calls inside a range; past
    // either, the value is taken to cross.
    auto live_after = [&](int32_t v, int32_t b, int32_t at) {
        const IrBlock* block = &f->blocks[b];
        int32_t ud[68];
        ir_inst_uses_defs(&block->insts[at], ud);
        for (int32_t j = 0; j < ud[67]; j++)
            if (ud[65 + j] == v) return false;
        if (block->inst_count - at > 16) return true;
        for (int32_t i = at + 1; i < block->inst_count; i++) {
            ir_inst_uses_defs(&block->insts[i], ud);
            for (int32_t j = 0; j < ud[64]; j++)
                if (ud[j] == v) return true;
            for (int32_t j = 0; j < ud[67]; j++)
                if (ud[65 + j] == v) return false;
        }
        return (bool)live.out[b][v];
    };
    for (int32_t v = 0; v < f->value_count; v++) {
        int inside = 0;
        for (size_t c = 0; c < calls.size(); c++) {
            if (!(r[v].start < calls[c] && calls[c] < r[v].end)) continue;
            if (++inside > 8 || live_after(v, places[c].first, places[c].second)) r[v].crosses_call = 1;
        }
    }
    return r;
}

TEST(Regalloc, RangesAgreeWithTheBitSetLiveness) {
    Rng rng{12345};
    for (int round = 0; round < 300; round++) {
        TestIr t;
        random_function(&t, &rng, 2 + (int32_t)rng.next(40), 1 + (int32_t)rng.next(100));
        Allocation alloc(&t.f);
        std::vector<LiveRange> want = reference_ranges(&t.f);
        for (int32_t v = 0; v < t.f.value_count; v++) {
            ASSERT_EQ(alloc[v].start, want[v].start) << "round " << round << " v" << v;
            ASSERT_EQ(alloc[v].end, want[v].end) << "round " << round << " v" << v;
            ASSERT_EQ(alloc[v].crosses_call, want[v].crosses_call) << "round " << round << " v" << v;
            ASSERT_DOUBLE_EQ(alloc[v].spill_weight, want[v].spill_weight) << "round " << round << " v" << v;
            // Every value in use has a register or a slot of its own kind.
            if (alloc[v].end >= 0) {
                ASSERT_TRUE(alloc[v].reg >= 0 ? alloc[v].spill_slot == 0 : alloc[v].spill_slot < 0);
            }
        }
        ASSERT_EQ(alloc.a.frame_size % 16, 0);
    }
}

TEST(Regalloc, WrittenOnlyAndUnusedValues) {
    TestIr t;
    int32_t b = t.block();
    t.values(3);
    t.imm(b, 0, 1);   // written, never read
    t.ret(b);
    Allocation alloc(&t.f);
    EXPECT_EQ(alloc[0].start, 1);
    EXPECT_EQ(alloc[0].end, 1);
    EXPECT_EQ(alloc[0].reg, 6);   // rsi, the first of the table
    EXPECT_EQ(alloc[1].end, -1);
    EXPECT_EQ(alloc[1].reg, -1);
    EXPECT_EQ(alloc[1].spill_slot, 0);
}

// ---- spill choice ------------------------------------------------------------------

// b0: v0 = 1; v1 = 2; jmp b1
// b1 (loop depth d): br v1 < 5 ? b1 : b2
// b2: v2 = add v0, v0; v3 = add v0, v0; store v2, v3; ret
// One register: v0 (read four times outside loops) and v1 compete for it.
TEST(Regalloc, TheHeavierOfTwoValuesKeepsTheLastRegister) {
    struct Case {
        int32_t depth;
        bool loop_value_keeps_register;
    } cases[] = {{2, true}, {0, false}};
    for (const Case& c : cases) {
        TestIr t;
        t.block();
        t.block(c.depth, 0);
        t.block();
        t.values(4);
        t.f.frame_size = 16;
        t.imm(0, 0, 1);
        t.imm(0, 1, 2);
        t.jmp(0, 1);
        t.br(1, 1, 5, 1, 2);
        t.op2(2, IR_ADD, 2, 0, 0);
        t.op2(2, IR_ADD, 3, 0, 0);
        t.store(2, 2, ir_addr_value(3, 0));
        t.ret(2);
        TargetRegSet one = tiny_set(1);
        Allocation alloc(&t.f, &one);
        int32_t kept = c.loop_value_keeps_register ? 1 : 0, spilled = 1 - kept;
        EXPECT_EQ(alloc[kept].reg, 6) << "depth " << c.depth;
        EXPECT_EQ(alloc[spilled].reg, -1) << "depth " << c.depth;
        EXPECT_EQ(alloc[spilled].spill_slot, -24) << "depth " << c.depth;   // below the 16 bytes in use
    }
}

// ---- calls -----------------------------------------------------------------------------

// v0 (integer) and v1 (float) are made before a call and read after it.
TEST(Regalloc, ValuesAcrossCallsTakeCalleeSavedRegistersOrSlots) {
    struct Case {
        const TargetRegSet* set;
        int32_t int_reg, float_reg, frame_size;
    } cases[] = {
        // x86-64: rbx, and a slot for the float (no callee-saved xmm) at
        // -8; rbx is pushed, so it has no save slot.
        {&x64_reg_set, 3, -1, 16},
        // ARM64: x19 and d8, each with a save slot.
        {&a64_reg_set, 19, 8, 16},
    };
    for (const Case& c : cases) {
        TestIr t;
        int32_t b = t.block();
        t.value();
        t.value(IR_FLOAT);
        t.values(3);
        t.imm(b, 0, 7);
        IrInst* fi = t.add(b, IR_FIMM);
        fi->width = 64;
        fi->dst = 1;
        t.call(b, IR_CALLRT, -1, {2});
        IrInst* fs = t.store(b, 1, ir_addr_frame(-8));
        fs->flags = IRF_FLOAT;
        t.ret(b, 0);
        Allocation alloc(&t.f, c.set);
        EXPECT_TRUE(alloc[0].crosses_call);
        EXPECT_TRUE(alloc[1].crosses_call);
        EXPECT_FALSE(alloc[2].crosses_call);   // read by the call itself
        EXPECT_EQ(alloc[0].reg, c.int_reg);
        EXPECT_EQ(alloc[1].reg, c.float_reg);
        EXPECT_EQ(alloc.a.callee_saved_used[c.int_reg], 1);
        if (c.float_reg >= 0) {
            EXPECT_LT(alloc.a.save_slot[c.int_reg], 0);
            EXPECT_EQ(alloc.a.callee_saved_used[32 + c.float_reg], 1);
            EXPECT_LT(alloc.a.save_slot[32 + c.float_reg], 0);
            EXPECT_NE(alloc.a.save_slot[32 + c.float_reg], alloc.a.save_slot[c.int_reg]);
        } else {
            EXPECT_EQ(alloc[1].spill_slot, -8);
            EXPECT_EQ(alloc.a.save_slot[c.int_reg], 0);
        }
        EXPECT_EQ(alloc.a.frame_size, c.frame_size);
        int used = 0;
        for (int i = 0; i < 64; i++) used += alloc.a.callee_saved_used[i];
        EXPECT_EQ(used, c.float_reg >= 0 ? 2 : 1);
    }
}

// ---- hints -------------------------------------------------------------------------------

// ARM64: v0 = parameter word 3, v1 = parameter word 2; ret v0 + v1.
TEST(Regalloc, ParameterLoadsTakeTheFastEntryRegisters) {
    struct Case {
        const char* env;
        bool eligible;
        int32_t reg0, reg1;
    } cases[] = {
        {nullptr, true, 3, 2},
        {nullptr, false, 0, 1},
        {"CORVC_NO_FAST", true, 0, 1},
        {"CORVC_OPT_MAX", true, 0, 1},
        {"CORVC_OPT_ONLY", true, 0, 1},
    };
    for (const Case& c : cases) {
        EnvSwitch env(c.env ? c.env : "CORVC_NO_FAST", c.env != nullptr);
        TestIr t;
        int32_t b = t.block();
        t.values(3);
        t.f.fast_eligible = c.eligible;
        for (int32_t v = 0; v < 2; v++) {
            IrInst* p = t.add(b, IR_LOAD);
            p->width = 64;
            p->size = 8;
            p->flags = IRF_PARAM;
            p->imm = 3 - v;
            p->dst = v;
            p->addr = ir_addr_frame(16 + 8 * v);
        }
        t.op2(b, IR_ADD, 2, 0, 1);
        t.ret(b, 2);
        Allocation alloc(&t.f, &a64_reg_set);
        EXPECT_EQ(alloc[0].reg, c.reg0) << (c.env ? c.env : "") << c.eligible;
        EXPECT_EQ(alloc[1].reg, c.reg1) << (c.env ? c.env : "") << c.eligible;
    }
}

// A call of a function with a fast entry: v0, v1 = constants; call (v1, v0)
// hints x0 to v1 and x1 to v0, and x0 to the result.
TEST(Regalloc, CallsOfFastEntriesHintArgumentAndResultRegisters) {
    uint8_t* saved_table = opt_fast_entry;
    int32_t saved_count = opt_table_count;
    uint8_t table[2] = {0, 1};
    for (int fast = 0; fast < 2; fast++) {
        EnvSwitch env("CORVC_NO_FAST", false);
        opt_fast_entry = table;
        opt_table_count = 2;
        TestIr t;
        int32_t b = t.block();
        t.values(4);
        t.imm(b, 0, 1);
        t.imm(b, 1, 2);
        t.imm(b, 3, 3);   // holds x2 across the call's result
        t.call(b, IR_CALL, 2, {1, 0}, fast ? 1 : 0);
        t.op2(b, IR_ADD, 3, 3, 2);
        t.ret(b, 3);
        Allocation alloc(&t.f, &a64_reg_set);
        EXPECT_EQ(alloc[0].reg, fast ? 1 : 0);
        EXPECT_EQ(alloc[1].reg, fast ? 0 : 1);
        opt_fast_entry = saved_table;
        opt_table_count = saved_count;
    }
}

// i0: v0 = 1; v1 = 2; v2 = 3; store v0; v4 = mov v2; store v1, v4; ret
// v0's and v2's registers are free when v4 starts: v4 takes v2's (its copy
// partner's), not the first free one.
TEST(Regalloc, ACopyTakesItsPartnersRegister) {
    TestIr t;
    int32_t b = t.block();
    t.values(5);
    t.imm(b, 0, 1);
    t.imm(b, 1, 2);
    t.imm(b, 2, 3);
    t.store(b, 0, ir_addr_frame(-8));
    t.mov(b, 4, 2);
    t.store(b, 1, ir_addr_value(4, 0));
    t.ret(b);
    Allocation alloc(&t.f);
    EXPECT_EQ(alloc[0].reg, 6);
    EXPECT_EQ(alloc[2].reg, 8);
    EXPECT_EQ(alloc[4].reg, 8);
}

// f0 = load; f1 = load; f2 = op f0, f1; store f2; store f0; ret. f1 dies at
// the operation, f0 lives on: a subtraction or division takes a register
// other than f1's (a machine that overwrites the left operand would need a
// scratch register and a copy), an addition may take f1's. With only two
// float registers, f1's is the one left and the subtraction takes it.
TEST(Regalloc, FloatSubtractionsAvoidTheRightOperandsRegister) {
    const int32_t two_floats[] = {2, 3};
    TargetRegSet narrow = x64_reg_set;
    memcpy(narrow.float_regs, two_floats, sizeof two_floats);
    narrow.float_count = 2;
    struct {
        const char* what;
        uint8_t op;
        const TargetRegSet* set;
        bool shares;
    } cases[] = {
        {"fsub", IR_FSUB, &x64_reg_set, false},
        {"fdiv", IR_FDIV, &x64_reg_set, false},
        {"fadd", IR_FADD, &x64_reg_set, true},
        {"fsub, no other register", IR_FSUB, &narrow, true},
    };
    for (const auto& c : cases) {
        TestIr t;
        int32_t b = t.block();
        int32_t f0 = t.value(IR_FLOAT), f1 = t.value(IR_FLOAT), f2 = t.value(IR_FLOAT);
        IrInst* i = t.add(b, IR_LOAD);
        i->dst = f0;
        i->size = 8;
        i->addr = ir_addr_frame(-8);
        i = t.add(b, IR_LOAD);
        i->dst = f1;
        i->size = 8;
        i->addr = ir_addr_frame(-16);
        t.op2(b, c.op, f2, f0, f1)->width = 64;
        t.store(b, f2, ir_addr_frame(-24))->flags = IRF_FLOAT;
        t.store(b, f0, ir_addr_frame(-32))->flags = IRF_FLOAT;
        t.ret(b);
        Allocation alloc(&t.f, c.set);
        ASSERT_GE(alloc[f1].reg, 0) << c.what;
        ASSERT_GE(alloc[f2].reg, 0) << c.what;
        EXPECT_EQ(alloc[f2].reg == alloc[f1].reg, c.shares) << c.what;
    }
}

TEST(Regalloc, FrameSizeIsAMultipleOfSixteen) {
    const uint32_t frames[] = {0, 8, 16, 24};
    for (uint32_t frame : frames) {
        TestIr t;
        int32_t b = t.block();
        t.f.frame_size = frame;
        t.ret(b);
        Allocation alloc(&t.f);
        EXPECT_EQ(alloc.a.frame_size, (int32_t)((frame + 15) / 16 * 16)) << frame;
    }
}

// ---- rematerialisation ----------------------------------------------------------------------

// With no registers at all every value is spilled:
// v0 = 5; v1 = 1 << 40; v2 = lea [rbp-16]; v3 = lea [rbp-16+v0*8]; v4 = param 0
// v5 = add v4, v0; v6 = shl v4, v0; v7 = add v4, v1; store v5, [v2]; store v6, [v3];
// v8 = add v7, v2; ret v8
TEST(Regalloc, SpilledConstantsAndAddressesAreRecomputed) {
    TestIr t;
    int32_t b = t.block();
    t.values(9);
    t.imm(b, 0, 5);
    t.imm(b, 1, (int64_t)1 << 40);
    IrInst* l = t.add(b, IR_LEA);
    l->width = 64;
    l->dst = 2;
    l->addr = ir_addr_frame(-16);
    l = t.add(b, IR_LEA);
    l->width = 64;
    l->dst = 3;
    l->addr = ir_addr_frame(-16);
    l->addr.index = 0;
    l->addr.scale = 8;
    IrInst* p = t.add(b, IR_LOAD);
    p->width = 64;
    p->size = 8;
    p->flags = IRF_PARAM;
    p->dst = 4;
    p->addr = ir_addr_frame(16);
    t.op2(b, IR_ADD, 5, 4, 0);
    t.op2(b, IR_SHL, 6, 4, 0);
    t.op2(b, IR_ADD, 7, 4, 1);
    t.store(b, 5, ir_addr_value(2, 0));
    t.store(b, 6, ir_addr_value(3, 0));
    t.op2(b, IR_ADD, 8, 7, 2);
    t.ret(b, 8);

    TargetRegSet none = tiny_set(0);
    RegAssignment first = scan(&t.f, &none);
    ASSERT_TRUE(regalloc_rematerialize(&t.f, first.ranges));
    free(first.ranges);

    testing::internal::CaptureStderr();
    ir_dump(&t.f, "t", nullptr);
    std::string text = testing::internal::GetCapturedStderr();
    // The constants and the lea without an index are recomputed at every
    // use (the lea with an index is not, and gets its own copy of v0); the
    // former definitions go.
    EXPECT_EQ(text,
              "==== t\n"
              "b0 (loop -1, depth 0):\n"
              "   v9 = imm.64 k=5\n"
              "   v3 = lea.64 [rbp+v9*8-16] ms0\n"
              "   v4 = load.64 [rbp+16] ms8  {}\n"
              "   v5 = add.64 v4 #5\n"
              "   v10 = imm.64 k=5\n"
              "   v6 = shl.64 v4 v10\n"
              "   v11 = imm.64 k=1099511627776\n"
              "   v7 = add.64 v4 v11\n"
              "   v12 = lea.64 [rbp-16] ms0\n"
              "   store v5 [v12+0] ms8\n"
              "   store v6 [v3+0] ms8\n"
              "   v13 = lea.64 [rbp-16] ms0\n"
              "   v8 = add.64 v7 v13\n"
              "   ret v8\n");
}

TEST(Regalloc, ValuesWithRegistersAreNotRecomputed) {
    TestIr t;
    int32_t b = t.block();
    t.values(2);
    t.imm(b, 0, 5);
    t.op_imm(b, IR_ADD, 1, 0, 1);
    t.ret(b, 1);
    Allocation alloc(&t.f);
    EXPECT_FALSE(regalloc_rematerialize(&t.f, alloc.a.ranges));
    EXPECT_EQ(t.f.blocks[0].inst_count, 3);
}

// v0 is made in b0 and read right after, in b1 (whose only way in is b0) up
// to and at a call, after the call, and in the join b2. With no register to
// give, every value is spilled and each read one is split; the reads past
// the call and in the join keep the spilled value, and a value whose every
// read is close by (v2, v3, v5) is not copied into its slot at all.
TEST(Regalloc, SpilledValuesReadCloseByAreSplitAtTheirDefinition) {
    TestIr t;
    int32_t b0 = t.block(), b1 = t.block(), b2 = t.block();
    t.values(6);
    t.imm(b0, 0, 7);
    t.op2(b0, IR_ADD, 1, 0, 0);
    t.br(b0, 1, 0, b1, b2);
    t.op_imm(b1, IR_ADD, 2, 0, 1);
    t.call(b1, IR_CALL, 3, {0, 2});
    t.op2(b1, IR_ADD, 4, 0, 3);
    t.jmp(b1, b2);
    t.op2(b2, IR_ADD, 5, 0, 1);
    t.ret(b2, 5);

    TargetRegSet none = tiny_set(0);
    RegAssignment first = scan(&t.f, &none);
    int32_t* origin = nullptr;
    int32_t first_new = t.f.value_count;
    ASSERT_TRUE(regalloc_split_spilled_defs(&t.f, first.ranges, first_new, &origin));
    free(first.ranges);
    auto dump = [&]() {
        testing::internal::CaptureStderr();
        ir_dump(&t.f, "t", nullptr);
        return testing::internal::GetCapturedStderr();
    };
    const char* split =
        "==== t\n"
        "b0 (loop -1, depth 0):\n"
        "   v6 = imm.64 k=7\n"
        "   v0 = mov.64 v6\n"
        "   v7 = add.64 v6 v6\n"
        "   v1 = mov.64 v7\n"
        "   br.64 cc12 v7 #0 ? b1 : b2\n"
        "b1 (loop -1, depth 0):\n"
        "   v8 = add.64 v6 #1\n"
        "   v9 = call.64 (v6,v8) fn0\n"
        "   v4 = add.64 v0 v9\n"
        "   jmp -> b2\n"
        "b2 (loop -1, depth 0):\n"
        "   v10 = add.64 v0 v1\n"
        "   ret v10\n";
    EXPECT_EQ(dump(), split);
    ASSERT_NE(origin, nullptr);
    EXPECT_EQ(std::vector<int32_t>(origin, origin + 5), (std::vector<int32_t>{0, 1, 2, 3, 5}));

    // Allocated again with no register, every split is taken back.
    RegAssignment again = scan(&t.f, &none);
    regalloc_undo_spilled_splits(&t.f, again.ranges, first_new, t.f.value_count - first_new, origin);
    free(again.ranges);
    free(origin);
    EXPECT_EQ(dump(),
              "==== t\n"
              "b0 (loop -1, depth 0):\n"
              "   v0 = imm.64 k=7\n"
              "   v1 = add.64 v0 v0\n"
              "   br.64 cc12 v1 #0 ? b1 : b2\n"
              "b1 (loop -1, depth 0):\n"
              "   v2 = add.64 v0 #1\n"
              "   v3 = call.64 (v0,v2) fn0\n"
              "   v4 = add.64 v0 v3\n"
              "   jmp -> b2\n"
              "b2 (loop -1, depth 0):\n"
              "   v5 = add.64 v0 v1\n"
              "   ret v5\n");
}

// With registers for the short ranges, a split keeps its fresh value in a
// register, and the allocator's own entry point splits too.
TEST(Regalloc, ASplitValueKeepsItsRegisterWhenOneIsFree) {
    TestIr t;
    int32_t b = t.block();
    t.values(4);
    t.f.frame_size = 16;
    t.imm(b, 0, 7);
    t.op_imm(b, IR_ADD, 1, 0, 1);
    t.call(b, IR_CALL, 2, {1});
    t.op2(b, IR_ADD, 3, 0, 2);
    t.ret(b, 3);
    // A register, none callee-saved: v0 lives across the call, so it is
    // spilled; its read right after its definition takes a fresh value.
    TargetRegSet one = tiny_set(1);
    RegAssignment first = scan(&t.f, &one);
    EXPECT_EQ(first.ranges[0].reg, -1);
    int32_t* origin = nullptr;
    ASSERT_TRUE(regalloc_split_spilled_defs(&t.f, first.ranges, t.f.value_count, &origin));
    free(first.ranges);
    RegAssignment again = scan(&t.f, &one);
    regalloc_undo_spilled_splits(&t.f, again.ranges, 4, t.f.value_count - 4, origin);
    EXPECT_EQ(again.ranges[4].reg, 6);
    EXPECT_EQ(t.f.blocks[b].insts[0].dst, 4);
    EXPECT_EQ(t.f.blocks[b].insts[1].op, IR_MOV);
    EXPECT_EQ(t.f.blocks[b].insts[2].a, 4);
    free(again.ranges);
    free(origin);
}

}  // namespace
