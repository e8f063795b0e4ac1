// Coalescing before the register scan: hand-built loops whose copies must or
// must not become one value, and random control flow run through a small
// interpreter before and after, which must store and return the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ir_fixture.h"

namespace {

// Runs the function from block 0 with every value set to a number of its
// own, for at most limit instructions other than copies (a copy the pass
// deletes must not shift the count), and returns what it stored and
// returned, in order.
std::vector<int64_t> run(IrFunc* f, int32_t limit) {
    std::vector<int64_t> value((size_t)f->value_count), trace;
    for (int32_t v = 0; v < f->value_count; v++) value[(size_t)v] = 7919 * (int64_t)v + 13;
    auto get = [&](int32_t v) { return v >= 0 && v < f->value_count ? value[(size_t)v] : 0; };
    int32_t b = 0, i = 0, steps = 0;
    while (steps < limit && b >= 0 && b < f->block_count) {
        if (i >= f->blocks[b].inst_count) break;
        const IrInst* inst = &f->blocks[b].insts[i++];
        if (inst->op != IR_MOV) steps++;
        int64_t x = get(inst->a), y = (inst->flags & IRF_IMM) ? inst->imm : get(inst->b);
        switch (inst->op) {
        case IR_MOV: value[(size_t)inst->dst] = x; break;
        case IR_IMM: value[(size_t)inst->dst] = inst->imm; break;
        case IR_ADD: value[(size_t)inst->dst] = (int64_t)((uint64_t)x + (uint64_t)y); break;
        case IR_SUB: value[(size_t)inst->dst] = (int64_t)((uint64_t)x - (uint64_t)y); break;
        case IR_XOR: value[(size_t)inst->dst] = x ^ y; break;
        case IR_SHL: value[(size_t)inst->dst] = (int64_t)((uint64_t)x << (y & 63)); break;
        case IR_STORE: trace.push_back(x); break;
        case IR_JMP: b = inst->target, i = 0; break;
        case IR_BR: b = x < y ? inst->target : inst->target_false, i = 0; break;
        case IR_RET:
            trace.push_back(get(inst->a));
            return trace;
        default: ADD_FAILURE() << "unexpected op " << (int)inst->op; return trace;
        }
    }
    trace.push_back(-1);   // stopped by the limit
    return trace;
}

std::vector<int64_t> coalesce_and_run(IrFunc* f, int32_t limit, bool* changed) {
    ir_order_blocks(f);
    *changed = regalloc_coalesce(f);
    return run(f, limit);
}

int32_t count_ops(const IrFunc* f, uint8_t op) {
    int32_t n = 0;
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) n += f->blocks[b].insts[i].op == op;
    return n;
}

// A counted loop around a body: b0 sets v0 (the counter) and whatever
// setup adds, b1 is the body (depth 1), b2 follows the loop. The body's
// instructions come from body, then the counter steps and the loop closes
// after limit passes.
struct Loop {
    TestIr t;
    int32_t entry, body, exit;
    Loop(int32_t values, int64_t passes) {
        entry = t.block(0);
        body = t.block(1, 0);
        exit = t.block(0);
        t.values(values);
        t.imm(entry, 0, 0);
        passes_ = passes;
    }
    void close() {
        t.op_imm(body, IR_ADD, 0, 0, 1);
        t.br(body, 0, passes_, body, exit);
    }
    int64_t passes_;
};

// ---- loops with copies at the end of a pass -----------------------------------

TEST(RegallocCoalesce, TheNewValueOfALoopVariableTakesItsName) {
    // v1 = 1; loop { v2 = v1 shl 1; v3 = v2 xor 5; v1 = v3 } ; store v3; ret v1
    // v3 is read after the loop, so the block-local renaming cannot drop
    // the copy; here v3 and v1 never differ while both are live.
    Loop l(4, 10);
    l.t.imm(l.entry, 1, 1);
    l.t.jmp(l.entry, l.body);
    l.t.op_imm(l.body, IR_SHL, 2, 1, 1);
    l.t.op_imm(l.body, IR_XOR, 3, 2, 5);
    l.t.mov(l.body, 1, 3);
    l.close();
    l.t.store(l.exit, 3, ir_addr_frame(-8));
    l.t.ret(l.exit, 1);
    std::vector<int64_t> before = run(&l.t.f, 1000);
    bool changed = false;
    std::vector<int64_t> after = coalesce_and_run(&l.t.f, 1000, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(count_ops(&l.t.f, IR_MOV), 0);
    EXPECT_EQ(before, after);
    // The store and the return read one value now.
    const IrBlock* exit = &l.t.f.blocks[l.exit];
    EXPECT_EQ(exit->insts[0].a, exit->insts[1].a);
}

struct KeptCopyCase {
    const char* name;
    void (*build)(Loop* l);
};

// Loops whose copies must stay: merging would change what they store.
const KeptCopyCase kept_copies[] = {
    {"swap through a temporary",
     [](Loop* l) {
         // loop { v3 = v1; v1 = v2; v2 = v3; v2 = v2 + v0 } ; store v1; ret v2
         l->t.imm(l->entry, 1, 3);
         l->t.imm(l->entry, 2, 40);
         l->t.jmp(l->entry, l->body);
         l->t.mov(l->body, 3, 1);
         l->t.mov(l->body, 1, 2);
         l->t.mov(l->body, 2, 3);
         l->t.op2(l->body, IR_ADD, 2, 2, 0);
         l->close();
         l->t.store(l->exit, 1, ir_addr_frame(-8));
         l->t.ret(l->exit, 2);
     }},
    {"old value read after the new one is made",
     [](Loop* l) {
         // loop { v2 = v1 xor 9; v3 = v1 + v2; v1 = v2; store v3 } ; ret v1
         l->t.imm(l->entry, 1, 6);
         l->t.jmp(l->entry, l->body);
         l->t.op_imm(l->body, IR_XOR, 2, 1, 9);
         l->t.op2(l->body, IR_ADD, 3, 1, 2);
         l->t.mov(l->body, 1, 2);
         l->t.store(l->body, 3, ir_addr_frame(-8));
         l->close();
         l->t.ret(l->exit, 1);
     }},
    {"copy source changed after the copy, both read after the loop",
     [](Loop* l) {
         // loop { v1 = v2; v2 = v2 + 3 } ; store v1; ret v2
         l->t.imm(l->entry, 1, 0);
         l->t.imm(l->entry, 2, 11);
         l->t.jmp(l->entry, l->body);
         l->t.mov(l->body, 1, 2);
         l->t.op_imm(l->body, IR_ADD, 2, 2, 3);
         l->close();
         l->t.store(l->exit, 1, ir_addr_frame(-8));
         l->t.ret(l->exit, 2);
     }},
    {"value read before any write in the function",
     [](Loop* l) {
         // loop { v2 = v1 + 1; store v2; v1 = v2 } ; ret v1, where the
         // first pass reads v1 before anything wrote it: merged, the
         // first pass would read what v2 held instead.
         l->t.jmp(l->entry, l->body);
         l->t.op_imm(l->body, IR_ADD, 2, 1, 1);
         l->t.store(l->body, 2, ir_addr_frame(-8));
         l->t.mov(l->body, 1, 2);
         l->close();
         l->t.ret(l->exit, 1);
     }},
};

TEST(RegallocCoalesce, CopiesBetweenInterferingValuesStay) {
    for (const KeptCopyCase& c : kept_copies) {
        SCOPED_TRACE(c.name);
        Loop l(4, 7);
        c.build(&l);
        std::vector<int64_t> before = run(&l.t.f, 1000);
        bool changed = false;
        std::vector<int64_t> after = coalesce_and_run(&l.t.f, 1000, &changed);
        EXPECT_EQ(before, after);
        EXPECT_GE(count_ops(&l.t.f, IR_MOV), 1);
        EXPECT_EQ(before.back() == -1, false);   // the loop ran to its end
    }
}

// ---- random control flow --------------------------------------------------------

struct Rng {
    uint64_t s;
    uint32_t next(uint32_t n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(s >> 33) % n;
    }
};

// Few values and many copies, so that most copies meet a conflict
// somewhere; jumps go anywhere, so loops of every shape appear.
void random_function(TestIr* t, Rng* rng, int32_t blocks, int32_t values) {
    for (int32_t b = 0; b < blocks; b++) t->block((int32_t)rng->next(3));
    t->values(values);
    for (int32_t v = 0; v < values; v += 2) t->imm(0, v, (int64_t)rng->next(50));
    for (int32_t b = 0; b < blocks; b++) {
        int32_t n = 1 + (int32_t)rng->next(6);
        for (int32_t i = 0; i < n; i++) {
            int32_t v = (int32_t)rng->next(values), w = (int32_t)rng->next(values), x = (int32_t)rng->next(values);
            switch (rng->next(8)) {
            case 0: t->imm(b, v, (int64_t)rng->next(100)); break;
            case 1: t->op2(b, IR_ADD, v, w, x); break;
            case 2: t->op2(b, IR_SUB, v, w, x); break;
            case 3: t->op_imm(b, IR_XOR, v, w, (int64_t)rng->next(16)); break;
            case 4: t->store(b, v, ir_addr_frame(-8)); break;
            default: t->mov(b, v, w); break;
            }
        }
        switch (rng->next(4)) {
        case 0: t->jmp(b, (int32_t)rng->next(blocks)); break;
        case 3: t->ret(b, (int32_t)rng->next(values)); break;
        default:
            t->br(b, (int32_t)rng->next(values), (int64_t)rng->next(60), (int32_t)rng->next(blocks),
                  (int32_t)rng->next(blocks));
            break;
        }
    }
}

TEST(RegallocCoalesce, RandomFunctionsStoreAndReturnTheSame) {
    int32_t merged = 0;
    for (uint64_t seed = 1; seed <= 3000; seed++) {
        Rng rng{seed};
        TestIr t;
        random_function(&t, &rng, 2 + (int32_t)rng.next(7), 3 + (int32_t)rng.next(6));
        std::vector<int64_t> before = run(&t.f, 400);
        int32_t copies = count_ops(&t.f, IR_MOV);
        bool changed = false;
        std::vector<int64_t> after = coalesce_and_run(&t.f, 400, &changed);
        ASSERT_EQ(before, after) << "seed " << seed;
        if (changed) merged++;
        EXPECT_LE(count_ops(&t.f, IR_MOV), copies);
    }
    // The functions exercise the merging, not only the refusals.
    EXPECT_GT(merged, 100);
}

}  // namespace
