// Copy coalescing: a copy mov h = g of a value g that has one definition
// either renames g's later reads in the block to h, or makes g's definition
// write h directly, so that the copy disappears.
#include <cstdlib>

#include "opt/passes.h"

static bool writes(const IrInst* inst, int32_t v) { return v >= 0 && (inst->dst == v || inst->dst2 == v); }

static int32_t count_reads(IrInst* inst, int32_t v) {
    int32_t* slots[64];
    int n = ir_inst_use_slots(inst, slots);
    int32_t count = 0;
    for (int k = 0; k < n; k++) count += *slots[k] == v;
    return count;
}

// Renames the reads of g after the copy at index at to reads of h, when all
// other reads of g lie in the rest of the block and neither h nor g is written
// before the last of them.
static bool rename_through(IrBlock* block, int32_t at, int32_t g, int32_t h, int32_t* uses) {
    int32_t need = uses[g] - 1;
    int32_t seen = 0;
    int32_t last = at;
    for (int32_t j = at + 1; j < block->inst_count && seen < need; j++) {
        IrInst* inst = &block->insts[j];
        seen += count_reads(inst, g);
        last = j;
        if (seen < need && (writes(inst, h) || writes(inst, g))) return false;
    }
    if (seen != need) return false;
    for (int32_t j = at + 1; j <= last; j++) {
        int32_t* slots[64];
        int n = ir_inst_use_slots(&block->insts[j], slots);
        for (int k = 0; k < n; k++)
            if (*slots[k] == g) *slots[k] = h;
    }
    uses[g] = 1;
    uses[h] += need;
    return true;
}

void opt_coalesce_copies(IrFunc* f, int32_t* uses, int32_t* defs) {
    bool no_rename = getenv("CORVC_OPT_NORT") != nullptr;
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* copy = &block->insts[i];
            if (copy->op != IR_MOV) continue;
            int32_t g = copy->a;
            int32_t h = copy->dst;
            if (g < 0 || h < 0 || g == h || defs[g] != 1) continue;
            if (f->values[g].cls != f->values[h].cls) continue;
            if (uses[g] > 1) {
                if (copy->dst2 >= 0 || no_rename) continue;
                if (!rename_through(block, i, g, h, uses)) continue;
            }
            if (uses[g] != 1 || i == 0) continue;
            for (int32_t j = i - 1; j >= 0; j--) {
                IrInst* inst = &block->insts[j];
                if (writes(inst, g)) {
                    if (inst->dst2 < 0 && inst->op != IR_CALL && inst->dst == g) {
                        inst->dst = h;
                        copy->op = IR_NOP;
                        copy->dst = -1;
                        copy->a = -1;
                        uses[g] = 0;
                        defs[g] = 0;
                    }
                    break;
                }
                if (writes(inst, h) || count_reads(inst, h) > 0) break;
            }
        }
    }
}
