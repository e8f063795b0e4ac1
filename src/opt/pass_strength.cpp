// Strength reduction: a multiplication or shift of a loop's induction
// variable, or a sum of one made by an earlier reduction and a value the loop
// does not write (an add, a sub, or the unscaled address of an lea), becomes
// a variable of its own that starts at the result in the preheader and grows
// by a constant step wherever the induction variable does.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/loop_tree.h"
#include "opt/passes.h"

bool loop_preheader_usable(const IrFunc* f, const IrLoopTree* tree, int32_t l);

namespace {

struct SrFacts {
    int32_t* defs_in;    // definitions inside the loop (a second destination counts 2); zero between loops
    int32_t* def_block;
    int32_t* def_index;
    int32_t size;        // entries of the three arrays
    const int32_t* blocks;   // the loop's blocks, nested ones included, ascending
    int64_t block_count;
    // The dominator tree numbered in depth-first order: a dominates b when
    // b's interval lies in a's (-1: not reached).
    int32_t* dom_pre;
    int32_t* dom_post;
};

void dominator_numbers(const IrFunc* f, const int32_t* idom, SrFacts* sf) {
    int32_t nb = f->block_count;
    sf->dom_pre = (int32_t*)xmalloc(((size_t)nb + 1) * sizeof(int32_t));
    sf->dom_post = (int32_t*)xmalloc(((size_t)nb + 1) * sizeof(int32_t));
    for (int32_t b = 0; b < nb; b++) sf->dom_pre[b] = sf->dom_post[b] = -1;
    if (nb <= 0 || ir_block_order_count <= 0) return;
    int32_t* parent = (int32_t*)xmalloc(((size_t)nb + 1) * sizeof(int32_t));
    for (int32_t b = 0; b < nb; b++) {
        int32_t p = idom[b];
        parent[b] = p < 0 || p == b || p >= nb ? -1 : p;
    }
    int32_t root = ir_block_order[0];
    tree_number(nb, parent, &root, 1, sf->dom_pre, sf->dom_post);
    free(parent);
}

bool dominates(const SrFacts* sf, int32_t a, int32_t b) {
    if (a == b) return true;
    if (a < 0 || b < 0 || sf->dom_pre[a] < 0 || sf->dom_pre[b] < 0) return false;
    return sf->dom_pre[a] <= sf->dom_pre[b] && sf->dom_pre[b] < sf->dom_post[a];
}

// One reduction in loop l; true when it made one.
bool reduce_one(IrFunc* f, const OptTarget* target, int32_t l, SrFacts* sf) {
    int32_t nv = f->value_count;
    for (int64_t k = 0; k < sf->block_count; k++) {
        int32_t b = sf->blocks[k];
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            IrInst* inst = &f->blocks[b].insts[i];
            if (inst->dst >= 0) {
                sf->defs_in[inst->dst]++;
                sf->def_block[inst->dst] = b;
                sf->def_index[inst->dst] = i;
            }
            if (inst->dst2 >= 0) sf->defs_in[inst->dst2] += 2;
        }
    }
    // An induction variable: one definition in the loop, u = u + step at
    // width 64, directly in the loop; the step an immediate or an integer
    // the loop does not write (or u = u - k, a step of -k).
    auto induction = [&](int32_t u, bool* reg_step, int32_t* w, int64_t* s) -> bool {
        if (u < 0 || u >= nv || f->values[u].cls != IR_INT || sf->defs_in[u] != 1) return false;
        int32_t b = sf->def_block[u];
        if (f->blocks[b].loop_index != l) return false;
        const IrInst* def = &f->blocks[b].insts[sf->def_index[u]];
        if (def->width != 64 || def->a != u || def->dst != u) return false;
        // u = u - k counts down by k.
        if (def->op == IR_SUB && (def->flags & IRF_IMM) && def->imm != INT64_MIN) {
            *reg_step = false;
            *s = -def->imm;
            return true;
        }
        if (def->op != IR_ADD) return false;
        if (def->flags & IRF_IMM) {
            *reg_step = false;
            *s = def->imm;
            return true;
        }
        int32_t step = def->b;
        if (step < 0 || step == u || f->values[step].cls != IR_INT || sf->defs_in[step] != 0) return false;
        *reg_step = true;
        *w = step;
        return true;
    };
    auto outside = [&](int32_t t) { return t >= 0 && sf->defs_in[t] == 0; };
    for (int64_t k = 0; k < sf->block_count; k++) {
        int32_t b = sf->blocks[k];
        if (f->blocks[b].loop_index != l || !(f->blocks[b].flags & 1)) continue;
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            IrInst* p = &f->blocks[b].insts[i];
            int32_t d = p->dst;
            if (d < 0 || p->dst2 >= 0 || p->width != 64 || f->values[d].cls != IR_INT) continue;
            bool dummy_reg;
            int32_t dummy_w;
            int64_t dummy_s;
            if (induction(d, &dummy_reg, &dummy_w, &dummy_s)) continue;
            bool imm = p->flags & IRF_IMM;
            int32_t u = -1, t = -1;
            uint8_t op = p->op;
            if (op == IR_MUL) {
                if (imm) u = p->a;
                else if (outside(p->b)) u = p->a, t = p->b;
                else if (outside(p->a)) u = p->b, t = p->a;
            } else if (op == IR_ADD || op == IR_SUB) {
                if (imm) u = p->a;
                else if (outside(p->b)) u = p->a, t = p->b;
                else if (op == IR_ADD && outside(p->a)) u = p->b, t = p->a;
            } else if (op == IR_SHL) {
                if (imm && p->imm <= 62 && p->imm >= 0) u = p->a;
            } else if (op == IR_LEA) {
                // base + index (+ disp): an add of the two.
                const IrAddr& at = p->addr;
                if (at.kind == IR_ADDR_VALUE && at.index >= 0 && at.scale == 1) {
                    if (outside(at.base)) u = at.index, t = at.base;
                    else if (outside(at.index)) u = at.base, t = at.index;
                }
            }
            if (u < 0 || u == d) continue;
            bool reg_step = false;
            int32_t w = -1;
            int64_t s = 0;
            if (!induction(u, &reg_step, &w, &s)) continue;
            bool sum = op == IR_ADD || op == IR_SUB || op == IR_LEA;
            if (sum && !f->values[u].induction) continue;
            if (op == IR_MUL && t >= 0 && reg_step) continue;
            // The preheader multiplies t by the step: it must be an immediate the target takes.
            if (op == IR_MUL && t >= 0 && !target->imm_fits(IR_MUL, 64, s))
                continue;
            int32_t ub = sf->def_block[u];
            // p runs on every pass that updates u (its block dominates the
            // update), or on the passes after the update that reach it (the
            // update dominates it, as in a loop tested at the bottom whose
            // product is taken after the step): J then costs no more adds
            // than p did multiplications.
            if (!dominates(sf, b, ub) && !dominates(sf, ub, b)) continue;
            int32_t ui = sf->def_index[u];

            // The new variable j, equal to p's value throughout the loop.
            int32_t j = ir_new_value(f, IR_INT, 0);
            f->values[j].is_var = 1;
            f->values[j].induction = 1;
            IrBlock* pre = &f->blocks[f->loops[l].preheader];
            p = &f->blocks[b].insts[i];
            IrInst init = *p;
            init.dst = j;
            init.args = nullptr;
            init.arg_sizes = nullptr;
            ir_insert_before_terminator(pre, &init);
            bool step_is_reg = false;
            int32_t step_reg = -1;
            int64_t step = 0;
            if (sum) {
                step_is_reg = reg_step;
                step_reg = w;
                step = s;
            } else if (!reg_step && op == IR_MUL && t < 0) {
                step = (int64_t)((uint64_t)s * (uint64_t)p->imm);
            } else if (!reg_step && op == IR_SHL) {
                step = (int64_t)((uint64_t)s << p->imm);
            } else {
                // A register factor: the step is computed once in the preheader.
                IrInst mul = ir_inst_blank(reg_step ? (op == IR_SHL ? IR_SHL : IR_MUL) : IR_MUL);
                mul.width = 64;
                mul.dst = ir_new_value(f, IR_INT, 0);
                if (reg_step) {
                    mul.a = w;
                    mul.imm = p->imm;
                } else {
                    mul.a = t;
                    mul.imm = s;
                }
                mul.flags = IRF_IMM;
                ir_insert_before_terminator(pre, &mul);
                step_is_reg = true;
                step_reg = mul.dst;
            }
            if (!step_is_reg && !target->imm_fits(IR_ADD, 64, step)) {
                IrInst k = ir_inst_blank(IR_IMM);
                k.width = 64;
                k.dst = ir_new_value(f, IR_INT, 0);
                k.imm = step;
                ir_insert_before_terminator(pre, &k);
                step_is_reg = true;
                step_reg = k.dst;
            }
            IrInst grow = ir_inst_blank(IR_ADD);
            grow.width = 64;
            grow.dst = j;
            grow.a = j;
            if (step_is_reg) {
                grow.b = step_reg;
            } else {
                grow.flags = IRF_IMM;
                grow.imm = step;
            }
            ir_insert_inst(&f->blocks[ub], ui + 1, &grow);
            if (ub == b && ui + 1 <= i) i++;
            p = &f->blocks[b].insts[i];
            p->op = IR_MOV;
            p->width = 64;
            p->a = j;
            p->b = -1;
            p->flags = 0;
            p->imm = 0;
            return true;
        }
    }
    return false;
}

// Clears what reduce_one counted, from the loop's blocks as they are now.
void clear_counts(const IrFunc* f, SrFacts* sf) {
    for (int64_t k = 0; k < sf->block_count; k++) {
        const IrBlock* block = &f->blocks[sf->blocks[k]];
        for (int32_t i = 0; i < block->inst_count; i++) {
            if (block->insts[i].dst >= 0) sf->defs_in[block->insts[i].dst] = 0;
            if (block->insts[i].dst2 >= 0) sf->defs_in[block->insts[i].dst2] = 0;
        }
    }
}

}  // namespace

bool opt_strength_reduce(IrFunc* f, const OptTarget* target) {
    if (f->loop_count == 0) return false;
    ir_order_blocks(f);
    int32_t* idom = ir_dominators(f);
    IrLoopTree tree;
    loop_tree_build(f, &tree);
    // The pass adds no blocks: the lists built first are the loops' blocks.
    LoopBlocks lb;
    loop_blocks_build(f, &lb);
    bool changed = false;
    SrFacts sf{};
    dominator_numbers(f, idom, &sf);
    for (int32_t l = 0; l < f->loop_count; l++) {
        if (!loop_preheader_usable(f, &tree, l)) continue;
        const IrBlock* pre = &f->blocks[f->loops[l].preheader];
        if (pre->insts[pre->inst_count - 1].op != IR_JMP) continue;
        sf.blocks = lb.blocks + lb.start[l];
        sf.block_count = lb.start[l + 1] - lb.start[l];
        for (int32_t round = 0; round < 6; round++) {
            // Reductions add values: the scratch arrays follow the count.
            int32_t n = f->value_count + 8;
            if (n > sf.size) {
                sf.defs_in = (int32_t*)xrealloc(sf.defs_in, (size_t)n * sizeof(int32_t));
                sf.def_block = (int32_t*)xrealloc(sf.def_block, (size_t)n * sizeof(int32_t));
                sf.def_index = (int32_t*)xrealloc(sf.def_index, (size_t)n * sizeof(int32_t));
                memset(sf.defs_in + sf.size, 0, (size_t)(n - sf.size) * sizeof(int32_t));
                sf.size = n;
            }
            bool reduced = reduce_one(f, target, l, &sf);
            clear_counts(f, &sf);
            if (!reduced) break;
            changed = true;
        }
    }
    free(sf.defs_in);
    free(sf.def_block);
    free(sf.def_index);
    free(sf.dom_pre);
    free(sf.dom_post);
    loop_blocks_free(&lb);
    loop_tree_free(&tree);
    free(idom);
    return changed;
}
