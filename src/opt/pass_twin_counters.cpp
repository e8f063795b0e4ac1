// Twin counters: two induction variables that hold the same value all
// through a loop, as strength reduction leaves them when one element is
// reached through two address expressions (its fields read through one,
// written through the other). w = mov u in the loop's preheader, each stepped
// once a pass by the same constant in the same block, with nothing between
// the two steps reading either, and neither written anywhere else: every
// read of w can read u, and w's two instructions go.
#include <cstdlib>
#include <initializer_list>

#include "base/memory.h"
#include "opt/loop_tree.h"
#include "opt/passes.h"

namespace {

// The most instructions looked at between the two steps: a pair farther
// apart stays two counters.
constexpr int32_t max_apart = 32;

struct DefSite {
    int32_t block;
    int32_t index;
};

// The step `v = add v #k` at s, or null.
const IrInst* step_at(const IrFunc* f, DefSite s, int32_t v) {
    if (s.block < 0) return nullptr;
    const IrInst* inst = &f->blocks[s.block].insts[s.index];
    if (inst->op != IR_ADD || !(inst->flags & IRF_IMM) || inst->a != v || inst->dst != v || inst->width != 64)
        return nullptr;
    return inst;
}

bool touches(const IrInst* inst, int32_t u, int32_t w) {
    int32_t ud[68];
    ir_inst_uses_defs(inst, ud);
    for (int32_t k = 0; k < ud[64]; k++)
        if (ud[k] == u || ud[k] == w) return true;
    for (int32_t k = 0; k < ud[67]; k++)
        if (ud[65 + k] == u || ud[65 + k] == w) return true;
    return false;
}

}  // namespace

bool opt_merge_twin_counters(IrFunc* f) {
    if (f->loop_count == 0 || f->value_count <= 0) return false;
    int32_t nv = f->value_count;
    // The first two definitions of each value, and how many it has (up to 3).
    DefSite* first = (DefSite*)xmalloc((size_t)nv * sizeof(DefSite));
    DefSite* second = (DefSite*)xmalloc((size_t)nv * sizeof(DefSite));
    uint8_t* defs = (uint8_t*)xcalloc((size_t)nv, 1);
    for (int32_t b = 0; b < f->block_count; b++) {
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            const IrInst* inst = &block->insts[i];
            for (int32_t d : {inst->dst, inst->dst2}) {
                if (d < 0 || d >= nv || defs[d] >= 3) continue;
                if (defs[d] == 0) first[d] = DefSite{b, i};
                if (defs[d] == 1) second[d] = DefSite{b, i};
                defs[d]++;
            }
        }
    }
    IrLoopTree tree;
    loop_tree_build(f, &tree);
    int32_t* rename = nullptr;   // rename[w] = u, else -1
    uint8_t* kept = nullptr;     // read in place of some w
    for (int32_t l = 0; l < f->loop_count; l++) {
        int32_t p = f->loops[l].preheader;
        if (p < 0 || p >= f->block_count || !(f->blocks[p].flags & 1) || loop_block_in(f, &tree, p, l)) continue;
        IrBlock* pre = &f->blocks[p];
        for (int32_t i = 0; i < pre->inst_count; i++) {
            const IrInst* move = &pre->insts[i];
            int32_t w = move->dst, u = move->a;
            if (move->op != IR_MOV || w < 0 || u < 0 || w == u || w >= nv || u >= nv) continue;
            if (f->values[w].cls != IR_INT || f->values[u].cls != IR_INT || defs[w] != 2 || defs[u] != 2) continue;
            // A value already renamed, or already read in place of another,
            // stays as it is: renames are applied one level deep.
            if (rename && (rename[u] >= 0 || rename[w] >= 0 || kept[w])) continue;
            // w's other definition, and u's definition in the loop; u's
            // other one comes before the move in the preheader.
            DefSite ws = first[w].block == p && first[w].index == i ? second[w] : first[w];
            bool first_before = first[u].block == p && first[u].index < i;
            DefSite us = first_before ? second[u] : first[u], u_before = first_before ? first[u] : second[u];
            if (u_before.block != p || u_before.index >= i || !loop_block_in(f, &tree, us.block, l)) continue;
            const IrInst* wstep = step_at(f, ws, w);
            const IrInst* ustep = step_at(f, us, u);
            if (!wstep || !ustep || ws.block != us.block || wstep->imm != ustep->imm) continue;
            const IrBlock* block = &f->blocks[us.block];
            int32_t lo = us.index < ws.index ? us.index : ws.index;
            int32_t hi = us.index < ws.index ? ws.index : us.index;
            if (hi - lo > max_apart) continue;
            bool quiet = true;
            for (int32_t k = lo + 1; k < hi && quiet; k++) quiet = !touches(&block->insts[k], u, w);
            if (!quiet) continue;
            if (!rename) {
                rename = (int32_t*)xmalloc((size_t)nv * sizeof(int32_t));
                for (int32_t v = 0; v < nv; v++) rename[v] = -1;
                kept = (uint8_t*)xcalloc((size_t)nv, 1);
            }
            rename[w] = u;
            kept[u] = 1;
            pre->insts[i].op = IR_NOP;
            pre->insts[i].dst = pre->insts[i].a = -1;
            IrInst* dead = &f->blocks[ws.block].insts[ws.index];
            dead->op = IR_NOP;
            dead->dst = dead->a = -1;
            dead->flags = 0;
        }
    }
    bool changed = rename != nullptr;
    if (rename) {
        for (int32_t b = 0; b < f->block_count; b++) {
            IrBlock* block = &f->blocks[b];
            for (int32_t i = 0; i < block->inst_count; i++) {
                int32_t* slots[64];
                int n = ir_inst_use_slots(&block->insts[i], slots);
                for (int k = 0; k < n; k++)
                    if (*slots[k] >= 0 && *slots[k] < nv && rename[*slots[k]] >= 0) *slots[k] = rename[*slots[k]];
            }
        }
        free(rename);
        free(kept);
    }
    loop_tree_free(&tree);
    free(defs);
    free(second);
    free(first);
    return changed;
}
