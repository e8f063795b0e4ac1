// Constant address bases: a load, store or lea through a value that one lea
// of a frame slot or a global (no index) defines takes that address itself.
// After inlining, `&table` handed to a callee becomes such a value, and the
// callee's `t.mask` a load through it; read as [data + 16], the passes that
// follow see which global it is: a store through another global's address
// no longer hides it, and a loop that only reads it lets it move out, since
// a global's bytes are always there to read.
//
// The address the lea makes has no operand, so it is the same wherever it is
// written again.
#include <cstdint>
#include <cstdlib>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

bool constant_lea(const IrInst* inst) {
    return inst->op == IR_LEA && inst->dst >= 0 && inst->addr.index < 0 &&
           (inst->addr.kind == IR_ADDR_DATA || inst->addr.kind == IR_ADDR_FRAME);
}

// The address of `inner` reached through the constant address `outer`, when
// it can be written that way: a global's address takes no index.
bool merge(const IrAddr& outer, const IrAddr& inner, IrAddr* out) {
    if (outer.kind == IR_ADDR_DATA && inner.index >= 0) return false;
    int64_t disp;
    if (__builtin_add_overflow(outer.disp, inner.disp, &disp) || disp < INT32_MIN || disp > INT32_MAX) return false;
    *out = outer;
    out->disp = disp;
    out->index = inner.index;
    out->scale = inner.index >= 0 ? inner.scale : outer.scale;
    return true;
}

}  // namespace

bool opt_fold_constant_bases(IrFunc* f) {
    int32_t nv = f->value_count;
    if (nv <= 0) return false;
    int32_t* uses = (int32_t*)xcalloc((size_t)nv + 1, sizeof(int32_t));
    int32_t* defs = (int32_t*)xcalloc((size_t)nv + 1, sizeof(int32_t));
    ir_count_uses(f, uses, defs);
    // Per value defined once by a constant lea or a mov: that instruction.
    const IrInst** def_of = (const IrInst**)xcalloc((size_t)nv + 1, sizeof(const IrInst*));
    bool any = false;
    for (int32_t b = 0; b < f->block_count; b++) {
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            const IrInst* inst = &block->insts[i];
            if (inst->dst < 0 || inst->dst >= nv || defs[inst->dst] != 1) continue;
            bool copy = inst->op == IR_MOV && inst->a >= 0 && inst->a < nv && !(inst->flags & IRF_IMM);
            if (!copy && !constant_lea(inst)) continue;
            def_of[inst->dst] = inst;
            any = any || !copy;
        }
    }
    // The constant lea behind a value, through at most a few copies.
    auto lea_of = [&](int32_t v) -> const IrInst* {
        for (int hop = 0; hop < 8 && v >= 0 && v < nv && def_of[v]; hop++) {
            const IrInst* def = def_of[v];
            if (def->op == IR_LEA) return def;
            v = def->a;
        }
        return nullptr;
    };
    bool changed = false;
    for (int32_t b = 0; any && b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* inst = &block->insts[i];
            if (inst->op != IR_LOAD && inst->op != IR_STORE && inst->op != IR_LEA) continue;
            if (inst->addr.kind != IR_ADDR_VALUE) continue;
            const IrInst* def = lea_of(inst->addr.base);
            IrAddr merged;
            if (!def || !merge(def->addr, inst->addr, &merged)) continue;
            inst->addr = merged;
            changed = true;
        }
    }
    free(def_of);
    free(defs);
    free(uses);
    return changed;
}
