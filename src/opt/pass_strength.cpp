// Strength reduction: a multiplication or shift of a loop's induction
// variable becomes a variable of its own that starts at the product in the
// preheader and grows by a constant step wherever the induction variable
// does.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/loop_tree.h"
#include "opt/passes.h"

bool loop_preheader_usable(const IrFunc* f, const IrLoopTree* tree, int32_t l);

namespace {

struct SrFacts {
    int32_t* defs_in;    // definitions inside the loop (a second destination counts 2)
    int32_t* def_block;
    int32_t* def_index;
};

bool step_fits(int64_t d) {
    if (opt_a64_rules) {
        uint64_t m = d < 0 ? 0 - (uint64_t)d : (uint64_t)d;
        return m <= 4095 || (m % 4096 == 0 && m <= 16773120);
    }
    return d >= -2147483648ll && d <= 2147483647ll;
}

bool dominates(const int32_t* idom, int32_t a, int32_t b) {
    for (int32_t steps = 0; b >= 0 && steps < 99999; steps++) {
        if (a == b) return true;
        if (idom[b] == b) return false;
        b = idom[b];
    }
    return false;
}

// One reduction in loop l; true when it made one.
bool reduce_one(IrFunc* f, const IrLoopTree* tree, const int32_t* idom, int32_t l, SrFacts* sf) {
    int32_t nv = f->value_count;
    memset(sf->defs_in, 0, (size_t)nv * sizeof(int32_t));
    for (int32_t b = 0; b < f->block_count; b++) {
        if (!loop_block_in(f, tree, b, l)) continue;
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
    // the loop does not write.
    auto induction = [&](int32_t u, bool* reg_step, int32_t* w, int64_t* s) -> bool {
        if (u < 0 || u >= nv || f->values[u].cls != IR_INT || sf->defs_in[u] != 1) return false;
        int32_t b = sf->def_block[u];
        if (f->blocks[b].loop_index != l) return false;
        const IrInst* def = &f->blocks[b].insts[sf->def_index[u]];
        if (def->op != IR_ADD || def->width != 64 || def->a != u || def->dst != u) return false;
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
    for (int32_t b = 0; b < f->block_count; b++) {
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
            }
            if (u < 0 || u == d) continue;
            bool reg_step = false;
            int32_t w = -1;
            int64_t s = 0;
            if (!induction(u, &reg_step, &w, &s)) continue;
            if ((op == IR_ADD || op == IR_SUB) && !f->values[u].induction) continue;
            if (op == IR_MUL && t >= 0 && reg_step) continue;
            // The preheader multiplies t by the step: it must be an immediate the target takes.
            if (op == IR_MUL && t >= 0 && !(opt_a64_rules ? a64_imm_fits(IR_MUL, 64, s) : s >= -2147483648ll && s <= 2147483647ll))
                continue;
            int32_t ub = sf->def_block[u];
            if (!dominates(idom, b, ub)) continue;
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
            if (op == IR_ADD || op == IR_SUB) {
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
            if (!step_is_reg && !step_fits(step)) {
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

}  // namespace

bool opt_strength_reduce(IrFunc* f) {
    if (f->loop_count == 0) return false;
    ir_order_blocks(f);
    int32_t* idom = ir_dominators(f);
    IrLoopTree tree;
    loop_tree_build(f, &tree);
    bool changed = false;
    SrFacts sf{};
    for (int32_t l = 0; l < f->loop_count; l++) {
        if (!loop_preheader_usable(f, &tree, l)) continue;
        const IrBlock* pre = &f->blocks[f->loops[l].preheader];
        if (pre->insts[pre->inst_count - 1].op != IR_JMP) continue;
        for (int32_t round = 0; round < 6; round++) {
            // Reductions add values: the scratch arrays follow the count.
            size_t n = (size_t)f->value_count + 8;
            sf.defs_in = (int32_t*)xrealloc(sf.defs_in, n * sizeof(int32_t));
            sf.def_block = (int32_t*)xrealloc(sf.def_block, n * sizeof(int32_t));
            sf.def_index = (int32_t*)xrealloc(sf.def_index, n * sizeof(int32_t));
            if (!reduce_one(f, &tree, idom, l, &sf)) break;
            changed = true;
        }
    }
    free(sf.defs_in);
    free(sf.def_block);
    free(sf.def_index);
    loop_tree_free(&tree);
    free(idom);
    return changed;
}
