// Jump threading and the branches on conditions computed into values. A
// jump to a block that only jumps on goes to where that block goes. A branch
// on whether a comparison's result is nonzero, in the block that compared or
// in a block of its own that it jumps to, branches on the comparison itself.
// And a jump to a branch whose value the jumping block has just set to a
// constant goes to the side the branch would take. The last two remove what
// a condition computed into a value leaves (an inlined function returning
// `a < b` or `a && b`, tested by an if). So does a branch to a block that
// only tests a value the blocks before the branch all set to one constant
// (`k = 0` on the way into a search loop, and `if k == 6` after it). Before
// the jumps are threaded, an instruction that every block jumping to a block
// ends with moves into that block.
#include <cstdlib>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

void thread_target(IrFunc* f, int32_t* target) {
    for (int hop = 0; hop < 16; hop++) {
        int32_t t = *target;
        if (t < 0 || t >= f->block_count) return;
        const IrBlock* block = &f->blocks[t];
        if (block->inst_count != 1 || block->insts[0].op != IR_JMP || block->insts[0].target == t) return;
        *target = block->insts[0].target;
    }
}

// Whether an integer comparison of a with b under cond holds, at width bits.
bool compare_holds(uint8_t cond, uint8_t width, int64_t a, int64_t b) {
    if (width == 32) {
        a = (int64_t)(int32_t)a;
        b = (int64_t)(int32_t)b;
    }
    uint64_t ua = width == 32 ? (uint32_t)a : (uint64_t)a, ub = width == 32 ? (uint32_t)b : (uint64_t)b;
    switch (cond) {
    case IR_COND_B: return ua < ub;
    case IR_COND_AE: return ua >= ub;
    case IR_COND_E: return a == b;
    case IR_COND_NE: return a != b;
    case IR_COND_BE: return ua <= ub;
    case IR_COND_A: return ua > ub;
    case IR_COND_L: return a < b;
    case IR_COND_GE: return a >= b;
    case IR_COND_LE: return a <= b;
    case IR_COND_G: return a > b;
    default: return false;
    }
}

// The temporaries defined once, by a constant, across the function (a
// variable's value is never taken from here, as GVN does not: it is written
// where it is).
struct SingleConstants {
    uint8_t* known;
    int64_t* k;
};

SingleConstants single_constants(const IrFunc* f) {
    size_t n = (size_t)f->value_count + 1;
    SingleConstants sc = {(uint8_t*)xcalloc(n, 1), (int64_t*)xcalloc(n, sizeof(int64_t))};
    // known: 0 never defined, 1 one constant, 2 anything else.
    for (int32_t b = 0; b < f->block_count; b++) {
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            const IrInst* inst = &block->insts[i];
            if (inst->dst2 >= 0) sc.known[inst->dst2] = 2;
            if (inst->dst < 0) continue;
            bool first_constant = inst->op == IR_IMM && sc.known[inst->dst] == 0 && !f->values[inst->dst].is_var;
            sc.known[inst->dst] = first_constant ? 1 : 2;
            if (first_constant) sc.k[inst->dst] = inst->imm;
        }
    }
    return sc;
}

// The constant the instructions of block before position end last set value
// to, if the last one that sets it gives a constant.
bool constant_before(const SingleConstants* sc, const IrBlock* block, int32_t end, int32_t value, int64_t* k) {
    for (int32_t i = end - 1; i >= 0; i--) {
        const IrInst* inst = &block->insts[i];
        if (inst->dst != value && inst->dst2 != value) continue;
        if (inst->dst != value) return false;
        if (inst->op == IR_IMM) {
            *k = inst->imm;
            return true;
        }
        if (inst->op != IR_MOV || inst->a < 0 || sc->known[inst->a] != 1) return false;
        *k = sc->k[inst->a];
        return true;
    }
    if (sc->known[value] != 1) return false;
    *k = sc->k[value];
    return true;
}

// Where a branch on a value against a constant goes, given the value: the
// block to go to, or -1 when the branch is not of that kind.
int32_t branch_side(const IrInst* br, int64_t k) {
    if (br->op != IR_BR || br->args || !(br->flags & IRF_IMM) || (br->flags & IRF_FLOAT) || br->a < 0) return -1;
    if (br->width != 32 && br->width != 64) return -1;
    return compare_holds(br->cond, br->width, k, br->imm) ? br->target : br->target_false;
}

// A condition computed into a boolean (as an inlined function returns one)
// is set to a constant on each way into the test of it. A block that sets
// it and jumps on, through blocks that only copy it, to a branch on it, goes
// straight to the side the branch takes, with copies of the copies passed
// by. Returns whether the block's jump changed.
constexpr int32_t known_most_copies = 4;
constexpr int32_t known_most_hops = 4;

bool thread_known_branch(IrFunc* f, const SingleConstants* sc, IrBlock* block) {
    IrInst* last = &block->insts[block->inst_count - 1];
    if (last->op != IR_JMP) return false;
    // Constants known past the block's own instructions, newest last.
    int32_t known_value[known_most_copies];
    int64_t known_k[known_most_copies];
    int32_t known_count = 0;
    auto lookup = [&](int32_t value, int64_t* k) {
        for (int32_t i = known_count - 1; i >= 0; i--)
            if (known_value[i] == value) {
                *k = known_k[i];
                return true;
            }
        return constant_before(sc, block, block->inst_count - 1, value, k);
    };
    const IrInst* copies[known_most_copies];
    int32_t copy_count = 0;
    int32_t at = last->target;
    for (int32_t hop = 0; hop < known_most_hops; hop++) {
        if (at < 0 || at >= f->block_count || &f->blocks[at] == block) return false;
        const IrBlock* through = &f->blocks[at];
        if (through->inst_count == 0) return false;
        for (int32_t i = 0; i + 1 < through->inst_count; i++) {
            const IrInst* inst = &through->insts[i];
            int64_t k = 0;
            bool constant = inst->op == IR_IMM || (inst->op == IR_MOV && inst->a >= 0 && lookup(inst->a, &k));
            if (!constant || inst->dst < 0 || inst->dst2 >= 0 || inst->args || copy_count == known_most_copies)
                return false;
            if (inst->op == IR_IMM) k = inst->imm;
            if (f->values[inst->dst].cls != IR_INT) return false;
            copies[copy_count++] = inst;
            known_value[known_count] = inst->dst;
            known_k[known_count++] = k;
        }
        const IrInst* end = &through->insts[through->inst_count - 1];
        if (end->op == IR_JMP) {
            at = end->target;
            continue;
        }
        int64_t k = 0;
        if (end->op != IR_BR || end->a < 0 || !lookup(end->a, &k)) return false;
        int32_t side = branch_side(end, k);
        if (side < 0) return false;
        // The copies go in as constants: what they copied is known.
        block->inst_count--;
        for (int32_t c = 0; c < copy_count; c++) {
            IrInst copy = ir_inst_blank(IR_IMM);
            copy.width = 64;
            copy.dst = copies[c]->dst;
            copy.imm = known_k[c];
            ir_insert_inst(block, block->inst_count, &copy);
            f->values[copy.dst].is_var = 1;
        }
        IrInst jump = ir_inst_blank(IR_JMP);
        jump.target = side;
        ir_insert_inst(block, block->inst_count, &jump);
        return true;
    }
    return false;
}

// Predecessor lists, and the blocks whose list is out of date (they gained a
// way in since).
struct Preds {
    IrPreds lists;
    uint8_t* stale;
};

// Marks the blocks the block's last instruction leads to as having gained a
// way in.
void mark_targets_stale(const IrFunc* f, const IrBlock* block, Preds* p) {
    int32_t succ[2];
    int n = ir_block_successors(block, succ);
    for (int k = 0; k < n; k++)
        if (succ[k] >= 0 && succ[k] < f->block_count) p->stale[succ[k]] = 1;
}

// The constant value holds when block b ends: set by b itself, or, when b
// leaves it alone, by each block that leads to b, all to the same constant.
bool constant_at_end(const IrFunc* f, const SingleConstants* sc, const Preds* p, int32_t b, int32_t value,
                     int64_t* k) {
    const IrBlock* block = &f->blocks[b];
    for (int32_t i = block->inst_count - 1; i >= 0; i--)
        if (block->insts[i].dst == value || block->insts[i].dst2 == value)
            return constant_before(sc, block, block->inst_count - 1, value, k);
    if (sc->known[value] == 1) {
        *k = sc->k[value];
        return true;
    }
    const int32_t* start = p->lists.start;
    if (p->stale[b] || start[b] == start[b + 1]) return false;
    for (int32_t at = start[b]; at < start[b + 1]; at++) {
        const IrBlock* pred = &f->blocks[p->lists.preds[at]];
        int64_t kp = 0;
        bool sets = false;
        for (int32_t i = pred->inst_count - 1; i >= 0 && !sets; i--)
            sets = pred->insts[i].dst == value || pred->insts[i].dst2 == value;
        if (!sets || !constant_before(sc, pred, pred->inst_count - 1, value, &kp)) return false;
        if (at > start[b] && kp != *k) return false;
        *k = kp;
    }
    return true;
}

// A branch one of whose sides is a block that only tests a value against a
// constant, the value known where the branch is (constant_at_end), goes on
// that side straight to where the test leads. Returns whether it did.
bool thread_known_test(IrFunc* f, const SingleConstants* sc, Preds* p, int32_t b) {
    IrInst* last = &f->blocks[b].insts[f->blocks[b].inst_count - 1];
    if (last->op != IR_BR) return false;
    bool changed = false;
    int32_t* sides[2] = {&last->target, &last->target_false};
    for (int32_t* side : sides) {
        int32_t s = *side;
        if (s < 0 || s >= f->block_count || s == b || f->blocks[s].inst_count != 1) continue;
        const IrInst* test = &f->blocks[s].insts[0];
        if (test->op != IR_BR || test->a < 0 || test->a >= f->value_count) continue;
        int64_t k = 0;
        if (!constant_at_end(f, sc, p, b, test->a, &k)) continue;
        int32_t to = branch_side(test, k);
        if (to < 0 || to == s) continue;
        *side = to;
        thread_target(f, side);
        if (*side >= 0 && *side < f->block_count) p->stale[*side] = 1;
        changed = true;
    }
    return changed;
}

// A branch on a comparison's result against 0, in the block that compared,
// branches on the comparison (its sides swapped for "is zero") when the
// operands are not written in between. Returns whether it did.
bool branch_on_compare(IrBlock* block) {
    IrInst* br = &block->insts[block->inst_count - 1];
    if (br->op != IR_BR || br->args || !(br->flags & IRF_IMM) || (br->flags & IRF_FLOAT) || br->imm != 0 ||
        br->a < 0 || (br->cond != IR_COND_NE && br->cond != IR_COND_E))
        return false;
    for (int32_t i = block->inst_count - 2; i >= 0; i--) {
        const IrInst* set = &block->insts[i];
        if (set->dst != br->a && set->dst2 != br->a) continue;
        if (set->op != IR_SET || set->dst != br->a || set->args) return false;
        int32_t b = (set->flags & IRF_IMM) ? -1 : set->b;
        for (int32_t j = i + 1; j < block->inst_count - 1; j++) {
            const IrInst* between = &block->insts[j];
            int32_t written[2] = {between->dst, between->dst2};
            for (int32_t w : written)
                if (w >= 0 && (w == set->a || w == b)) return false;
        }
        bool when_zero = br->cond == IR_COND_E;
        int32_t yes = br->target, no = br->target_false;
        br->cond = set->cond;
        br->width = set->width;
        br->flags = set->flags;
        br->a = set->a;
        br->b = set->b;
        br->imm = set->imm;
        br->target = when_zero ? no : yes;
        br->target_false = when_zero ? yes : no;
        return true;
    }
    return false;
}

// A jump to a block that only branches on a comparison's result, from the
// block that compared, becomes that branch on the comparison itself.
bool pull_compare_branch(const IrFunc* f, IrBlock* block) {
    IrInst* last = &block->insts[block->inst_count - 1];
    if (last->op != IR_JMP || last->target < 0 || last->target >= f->block_count) return false;
    const IrBlock* test = &f->blocks[last->target];
    if (test == block || test->inst_count != 1 || test->insts[0].op != IR_BR || test->insts[0].args) return false;
    IrInst jump = *last;
    *last = test->insts[0];
    if (branch_on_compare(block)) return true;
    *last = jump;
    return false;
}

// Whether an instruction may move to another block: one result, no call,
// nothing but the result written, not a parameter's load.
bool movable(const IrInst* x) {
    if (!ir_op_is_pure(x->op) || x->dst < 0 || x->dst2 >= 0 || x->args || x->argc != 0) return false;
    return !(x->op == IR_LOAD && (x->flags & IRF_PARAM));
}

// Whether two movable instructions compute the same thing into the same value.
bool same_pure_inst(const IrInst* x, const IrInst* y) {
    if (!movable(x)) return false;
    return x->op == y->op && x->width == y->width && x->cond == y->cond && x->flags == y->flags &&
           x->size == y->size && x->dst == y->dst && x->dst2 == y->dst2 && x->a == y->a && x->b == y->b &&
           x->imm == y->imm && x->addr.kind == y->addr.kind && x->addr.base == y->addr.base &&
           x->addr.index == y->addr.index && x->addr.scale == y->addr.scale && x->addr.disp == y->addr.disp &&
           x->addr.data_off == y->addr.data_off && !y->args && y->argc == 0;
}

// The same instruction last before the jump of every block that jumps to b
// (`k = 0` on the way into a loop and again on its way back) moves to the
// start of b, once for all of them: each way in then runs it as before, and
// a block left with only its jump is threaded past. Up to a few instructions
// a block. True when one moved.
// The constant an instruction sets its destination to: imm k, or a copy of
// a value set once to k (a constant a loop keeps in a register).
bool sets_constant(const SingleConstants* sc, const IrInst* inst, int64_t* k) {
    if (inst->dst < 0 || inst->dst2 >= 0 || inst->width != 64 || inst->flags != 0) return false;
    if (inst->op == IR_IMM) {
        *k = inst->imm;
        return true;
    }
    if (inst->op != IR_MOV || inst->a < 0 || sc->known[inst->a] != 1) return false;
    *k = sc->k[inst->a];
    return true;
}

bool sink_common_ends(IrFunc* f, const SingleConstants* sc, const IrPreds* preds, int32_t b) {
    if (b == 0) return false;
    int32_t first = preds->start[b], end = preds->start[b + 1];
    if (end - first < 2) return false;
    for (int32_t i = first; i < end; i++) {
        const IrBlock* p = &f->blocks[preds->preds[i]];
        if (preds->preds[i] == b || p->inst_count < 2 || p->insts[p->inst_count - 1].op != IR_JMP) return false;
    }
    bool moved = false;
    for (int32_t round = 0; round < 4; round++) {
        const IrBlock* p0 = &f->blocks[preds->preds[first]];
        if (p0->inst_count < 2) break;
        IrInst common = p0->insts[p0->inst_count - 2];
        // Either the same instruction everywhere, or the same constant into
        // the same value, made by an imm on one way and copied on another:
        // then the imm moves.
        int64_t k = 0, other = 0;
        bool constant = sets_constant(sc, &common, &k);
        bool same = movable(&common), same_constant = constant;
        for (int32_t i = first + 1; i < end && (same || same_constant); i++) {
            const IrBlock* p = &f->blocks[preds->preds[i]];
            const IrInst* end_inst = p->inst_count >= 2 ? &p->insts[p->inst_count - 2] : nullptr;
            same = same && end_inst && same_pure_inst(&common, end_inst);
            same_constant = same_constant && end_inst && end_inst->dst == common.dst &&
                            sets_constant(sc, end_inst, &other) && other == k;
        }
        // A constant any target makes in one instruction (a move of 16 bits).
        same_constant = same_constant && k >= -65536 && k <= 65535;
        if (!same && !same_constant) break;
        if (!same) {
            int32_t dst = common.dst;
            common = ir_inst_blank(IR_IMM);
            common.width = 64;
            common.dst = dst;
            common.imm = k;
        }
        for (int32_t i = first; i < end; i++) {
            IrBlock* p = &f->blocks[preds->preds[i]];
            p->insts[p->inst_count - 2] = p->insts[p->inst_count - 1];
            p->inst_count--;
        }
        ir_insert_inst(&f->blocks[b], 0, &common);
        moved = true;
    }
    return moved;
}

}  // namespace

void opt_thread_jumps(IrFunc* f) {
    // Known branches first, so that the jumps threaded next see where they
    // lead.
    bool known = false;
    SingleConstants sc = single_constants(f);
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        if (block->inst_count == 0) continue;
        bool changed = false;
        if (branch_on_compare(block)) changed = true;
        IrInst* last = &block->insts[block->inst_count - 1];
        // A branch on a constant set in its own block is a jump.
        int64_t k = 0;
        if (last->op == IR_BR && last->a >= 0 && constant_before(&sc, block, block->inst_count - 1, last->a, &k)) {
            int32_t side = branch_side(last, k);
            if (side >= 0) {
                IrInst jump = ir_inst_blank(IR_JMP);
                jump.target = side;
                *last = jump;
                changed = true;
            }
        }
        for (int32_t hop = 0; hop < known_most_hops && thread_known_branch(f, &sc, block); hop++) changed = true;
        if (pull_compare_branch(f, block)) changed = true;
        known = known || changed;
    }
    // The constants set for the branches passed by are mostly dead now, and
    // the blocks that only set them become jumps to thread.
    if (known) {
        free(sc.known);
        free(sc.k);
        opt_remove_dead_defs(f);
        sc = single_constants(f);
    }
    IrPreds ends = ir_predecessors(f);
    for (int32_t b = 0; b < f->block_count; b++) sink_common_ends(f, &sc, &ends, b);
    ir_predecessors_free(&ends);
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        if (block->inst_count == 0) continue;
        IrInst* last = &block->insts[block->inst_count - 1];
        if (last->op == IR_JMP) {
            thread_target(f, &last->target);
        } else if (last->op == IR_BR) {
            thread_target(f, &last->target);
            thread_target(f, &last->target_false);
        }
    }
    // Tests of values known from every way in, with the jumps threaded.
    Preds preds = {ir_predecessors(f), (uint8_t*)xcalloc((size_t)f->block_count + 1, 1)};
    for (int32_t b = 0; b < f->block_count; b++) {
        if (f->blocks[b].inst_count == 0 || !thread_known_test(f, &sc, &preds, b)) continue;
        mark_targets_stale(f, &f->blocks[b], &preds);
    }
    ir_predecessors_free(&preds.lists);
    free(preds.stale);
    free(sc.known);
    free(sc.k);
}

