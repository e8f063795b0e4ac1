// Loop-counter facts: which 32-bit counter increments can be done in 64 bits
// without changing what the program computes, and an upper bound of a
// counter. A counter may only be widened when every entry into its loop's
// body passes a test of the counter against the limit, so that the counter
// can never step past 2^31 - 1 where the 32-bit arithmetic would wrap.
#include <cstdlib>

#include "base/memory.h"
#include "opt/loop_tree.h"
#include "opt/passes.h"

namespace {

struct CounterFacts {
    IrFunc* f;
    IrLoopTree tree;
    int32_t* idom;
    // Definition sites per value: block << 0 in def_block, index in def_index.
    int32_t* def_start;
    int32_t* def_block;
    int32_t* def_index;
    // Predecessor edges per block: the block holding the jump.
    int32_t* pred_start;
    int32_t* pred_block;
    // Per value: some loop's latch tests it with < against a positive immediate.
    uint8_t* tested_below;
};

const IrInst* last_inst(const IrFunc* f, int32_t b) {
    const IrBlock* block = &f->blocks[b];
    return block->inst_count > 0 ? &block->insts[block->inst_count - 1] : nullptr;
}

bool reachable(const IrFunc* f, int32_t b) { return b >= 0 && b < f->block_count && (f->blocks[b].flags & 1); }

void facts_build(IrFunc* f, CounterFacts* cf) {
    cf->f = f;
    loop_tree_build(f, &cf->tree);
    ir_order_blocks(f);
    cf->idom = ir_dominators(f);
    int32_t nv = f->value_count, nb = f->block_count;
    cf->def_start = (int32_t*)xcalloc((size_t)nv + 2, sizeof(int32_t));
    cf->pred_start = (int32_t*)xcalloc((size_t)nb + 2, sizeof(int32_t));
    for (int32_t b = 0; b < nb; b++) {
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            if (inst->dst >= 0) cf->def_start[inst->dst + 1]++;
            if (inst->dst2 >= 0 && inst->dst2 != inst->dst) cf->def_start[inst->dst2 + 1]++;
        }
        const IrInst* t = last_inst(f, b);
        if (!reachable(f, b) || !t) continue;
        if (t->op == IR_JMP && t->target >= 0 && t->target < nb) cf->pred_start[t->target + 1]++;
        if (t->op == IR_BR) {
            if (t->target >= 0 && t->target < nb) cf->pred_start[t->target + 1]++;
            if (t->target_false >= 0 && t->target_false < nb) cf->pred_start[t->target_false + 1]++;
        }
    }
    for (int32_t v = 0; v < nv; v++) cf->def_start[v + 1] += cf->def_start[v];
    for (int32_t b = 0; b < nb; b++) cf->pred_start[b + 1] += cf->pred_start[b];
    cf->def_block = (int32_t*)xmalloc(((size_t)cf->def_start[nv] + 1) * sizeof(int32_t));
    cf->def_index = (int32_t*)xmalloc(((size_t)cf->def_start[nv] + 1) * sizeof(int32_t));
    cf->pred_block = (int32_t*)xmalloc(((size_t)cf->pred_start[nb] + 1) * sizeof(int32_t));
    int32_t* fill = (int32_t*)xmalloc(((size_t)(nv > nb ? nv : nb) + 1) * sizeof(int32_t));
    for (int32_t v = 0; v < nv; v++) fill[v] = cf->def_start[v];
    for (int32_t b = 0; b < nb; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            int32_t d[2] = {inst->dst, inst->dst2 != inst->dst ? inst->dst2 : -1};
            for (int32_t v : d) {
                if (v < 0) continue;
                cf->def_block[fill[v]] = b;
                cf->def_index[fill[v]++] = i;
            }
        }
    for (int32_t b = 0; b < nb; b++) fill[b] = cf->pred_start[b];
    for (int32_t b = 0; b < nb; b++) {
        const IrInst* t = last_inst(f, b);
        if (!reachable(f, b) || !t) continue;
        if (t->op == IR_JMP && t->target >= 0 && t->target < nb) cf->pred_block[fill[t->target]++] = b;
        if (t->op == IR_BR) {
            if (t->target >= 0 && t->target < nb) cf->pred_block[fill[t->target]++] = b;
            if (t->target_false >= 0 && t->target_false < nb) cf->pred_block[fill[t->target_false]++] = b;
        }
    }
    free(fill);
    cf->tested_below = (uint8_t*)xcalloc((size_t)nv + 1, 1);
    for (int32_t l = 0; l < f->loop_count; l++) {
        const IrLoop* loop = &f->loops[l];
        if (loop->latch < 0 || loop->latch >= nb) continue;
        const IrInst* t = last_inst(f, loop->latch);
        if (t && t->op == IR_BR && t->a >= 0 && t->a < nv && t->cond == IR_COND_L && (t->flags & IRF_IMM) &&
            t->width == 32 && !(t->flags & IRF_FLOAT) && t->imm > 0)
            cf->tested_below[t->a] = 1;
    }
}

void facts_free(CounterFacts* cf) {
    loop_tree_free(&cf->tree);
    free(cf->idom);
    free(cf->def_start);
    free(cf->def_block);
    free(cf->def_index);
    free(cf->pred_start);
    free(cf->pred_block);
    free(cf->tested_below);
}

bool counter_value(const IrFunc* f, int32_t v) {
    if (v < 0 || v >= f->value_count) return false;
    const IrValueDesc* d = &f->values[v];
    return d->cls == IR_INT && d->is_var && d->narrow_signed;
}

// A test that lets control into a loop body: br on c with the body as its
// true target, width 32, integer.
bool is_body_test(const IrInst* t, int32_t c, int32_t body) {
    return t && t->op == IR_BR && !(t->flags & IRF_FLOAT) && t->width == 32 && t->a == c && t->target == body &&
           t->target_false != body;
}

// How the loop's tests bound its counter c while the body runs.
struct Guard {
    bool ok;
    bool by_register;  // c < r for a register r that the loop does not write
    int32_t reg;
    int64_t entry_max; // the largest c with which the body is entered (immediate bounds)
};

bool dominates(const CounterFacts* cf, int32_t a, int32_t b) {
    for (int32_t steps = 0; b >= 0 && steps < 100000; steps++) {
        if (a == b) return true;
        int32_t up = cf->idom[b];
        if (up == b) return false;
        b = up;
    }
    return false;
}

// Checks that loop l is a while loop whose body is entered only through tests
// of c (the latch's test first among them), and what they bound.
Guard loop_guard(const CounterFacts* cf, int32_t l, int32_t c) {
    Guard g{};
    const IrFunc* f = cf->f;
    const IrLoop* loop = &f->loops[l];
    if (loop->body < 0 || loop->latch < 0 || loop->body >= f->block_count || loop->latch >= f->block_count) return g;
    const IrInst* t = last_inst(f, loop->latch);
    if (!is_body_test(t, c, loop->body)) return g;
    int64_t entry_max = -1;
    bool by_register = false;
    for (int32_t p = cf->pred_start[loop->body]; p < cf->pred_start[loop->body + 1]; p++) {
        const IrInst* e = last_inst(f, cf->pred_block[p]);
        if (!is_body_test(e, c, loop->body)) return g;
        bool imm = e->flags & IRF_IMM;
        int64_t max;
        if (e->cond == IR_COND_L && imm) max = e->imm - 1;
        else if (e->cond == IR_COND_LE && imm) max = e->imm;
        else if (e->cond == IR_COND_L && !imm && !(t->flags & IRF_IMM) && e->b == t->b && e->b >= 0) max = -2;
        else return g;
        if (max == -2) {
            by_register = true;
            continue;
        }
        if (max > 2147483647) max = 2147483647;
        if (max > entry_max) entry_max = max;
    }
    if (by_register && entry_max != -1) return g;  // mixed register and immediate limits
    g.ok = true;
    g.by_register = by_register;
    g.reg = by_register ? t->b : -1;
    g.entry_max = entry_max;
    return g;
}

// The one definition of c that lies in loop l, when there is exactly one and it
// lies directly in l (not in a nested loop): its site, else false.
bool single_def_in(const CounterFacts* cf, int32_t l, int32_t c, int32_t* block, int32_t* index) {
    int32_t count = 0;
    for (int32_t s = cf->def_start[c]; s < cf->def_start[c + 1]; s++) {
        int32_t b = cf->def_block[s];
        if (!loop_block_in(cf->f, &cf->tree, b, l)) continue;
        count += cf->f->blocks[b].loop_index == l ? 1 : 101;
        *block = b;
        *index = cf->def_index[s];
    }
    return count == 1;
}

bool written_in(const CounterFacts* cf, int32_t l, int32_t v) {
    for (int32_t s = cf->def_start[v]; s < cf->def_start[v + 1]; s++)
        if (loop_block_in(cf->f, &cf->tree, cf->def_block[s], l)) return true;
    return false;
}

// The largest value an increment of v = v + p (nsw) can give: it must be the
// only definition of v in a guarded loop around it, entered below a known limit.
int64_t increment_bound(const CounterFacts* cf, int32_t block, const IrInst* add, int32_t v) {
    for (int32_t l = cf->f->blocks[block].loop_index; l >= 0;) {
        Guard g = loop_guard(cf, l, v);
        int32_t b, i;
        if (g.ok && !g.by_register && g.entry_max >= 0 && single_def_in(cf, l, v, &b, &i) && b == block &&
            &cf->f->blocks[b].insts[i] == add && dominates(cf, cf->f->loops[l].body, block))
            return g.entry_max + add->imm;
        int32_t p = cf->f->loops[l].parent;
        l = p >= 0 && p < l ? p : -1;
    }
    return -1;
}

int64_t counter_bound(const CounterFacts* cf, int32_t v, int32_t skip_loop) {
    const IrFunc* f = cf->f;
    if (v < 0 || v >= f->value_count) return -1;
    if (!cf->tested_below[v]) return -1;
    int64_t bound = -1;
    for (int32_t s = cf->def_start[v]; s < cf->def_start[v + 1]; s++) {
        int32_t b = cf->def_block[s];
        if (skip_loop >= 0 && loop_block_in(f, &cf->tree, b, skip_loop)) return -1;
        const IrInst* inst = &f->blocks[b].insts[cf->def_index[s]];
        int64_t here;
        if (inst->dst2 == v) return -1;
        if (inst->op == IR_IMM && inst->imm >= 0 && inst->imm <= 2147483647) {
            here = inst->imm;
        } else if (inst->op == IR_ADD && (inst->flags & IRF_IMM) && (inst->flags & IRF_NO_OVERFLOW) && inst->a == v &&
                   inst->imm > 0 && inst->imm <= 2147483647) {
            here = increment_bound(cf, b, inst, v);
            if (here < 0) return -1;
        } else {
            return -1;
        }
        if (here > bound) bound = here;
    }
    return bound;
}

void widen_loop(CounterFacts* cf, int32_t l) {
    IrFunc* f = cf->f;
    const IrLoop* loop = &f->loops[l];
    if (loop->body < 0 || loop->latch < 0 || loop->latch >= f->block_count) return;
    const IrInst* t = last_inst(f, loop->latch);
    if (!t || t->op != IR_BR || t->target != loop->body || (t->flags & IRF_FLOAT) || t->width != 32) return;
    int32_t c = t->a;
    if (!counter_value(f, c)) return;
    Guard g = loop_guard(cf, l, c);
    if (!g.ok) return;
    if (g.by_register && written_in(cf, l, g.reg)) return;
    int32_t b, i;
    if (!single_def_in(cf, l, c, &b, &i)) return;
    IrInst* add = &f->blocks[b].insts[i];
    if (add->op != IR_ADD || add->width != 32 || add->a != c || add->dst != c) return;
    if (!dominates(cf, loop->body, b)) return;
    if (add->flags & IRF_IMM) {
        int64_t s = add->imm;
        int64_t allowed = g.by_register ? 1 : 2147483647 - g.entry_max;
        if (s > 0 && s <= allowed) {
            add->width = 64;
            add->flags |= IRF_NO_OVERFLOW;
        }
        return;
    }
    // A register step m: only under an immediate < limit, with m bounded by
    // loops of its own and unchanged in this one.
    if (g.by_register || t->cond != IR_COND_L || !(t->flags & IRF_IMM) || add->b < 0) return;
    int32_t m = add->b;
    int64_t bound = counter_bound(cf, m, l);
    if (bound >= 0 && g.entry_max + bound <= 2147483647) {
        add->width = 64;
        add->flags |= IRF_NO_OVERFLOW;
    }
}

}  // namespace

void ir_widen_loop_counters(IrFunc* f) {
    if (f->loop_count == 0) return;
    CounterFacts cf{};
    facts_build(f, &cf);
    for (int32_t l = 0; l < f->loop_count; l++) widen_loop(&cf, l);
    facts_free(&cf);
}

int64_t ir_counter_bound(IrFunc* f, int32_t value) {
    if (f->loop_count == 0) return -1;
    CounterFacts cf{};
    facts_build(f, &cf);
    int64_t bound = counter_bound(&cf, value, -1);
    facts_free(&cf);
    return bound;
}

// The pipeline's widening of bounded 32-bit arithmetic asks for the bounds of
// many values; these keep the facts for the whole step.
struct CounterBounds {
    CounterFacts facts;
    int64_t* cache;  // -2: not computed yet
};

CounterBounds* counter_bounds_begin(IrFunc* f) {
    CounterBounds* cb = (CounterBounds*)xcalloc(1, sizeof(CounterBounds));
    facts_build(f, &cb->facts);
    cb->cache = (int64_t*)xmalloc(((size_t)f->value_count + 1) * sizeof(int64_t));
    for (int32_t v = 0; v < f->value_count; v++) cb->cache[v] = -2;
    return cb;
}

int64_t counter_bounds_get(CounterBounds* cb, int32_t value) {
    if (value < 0 || value >= cb->facts.f->value_count) return -1;
    if (cb->cache[value] == -2) cb->cache[value] = counter_bound(&cb->facts, value, -1);
    return cb->cache[value];
}

void counter_bounds_changed(CounterBounds* cb, int32_t value) {
    if (value >= 0 && value < cb->facts.f->value_count) cb->cache[value] = -2;
}

void counter_bounds_end(CounterBounds* cb) {
    facts_free(&cb->facts);
    free(cb->cache);
    free(cb);
}
