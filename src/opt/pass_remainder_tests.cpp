// Remainders only tested against zero: x % 2^k is 0 exactly when the low k
// bits of x are, whatever x's sign, so a signed remainder by a power of 2
// that only compares and branches read for equality with 0 becomes an and
// with 2^k - 1 (`x % 2 == 0` is one test of a bit rather than the rounding
// sequence of a signed remainder).
#include <cstdlib>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

// A signed remainder by 2^k whose mask, 2^k - 1, the target's and carries.
bool power_of_two_remainder(const OptTarget* target, const IrInst* inst) {
    return inst->op == IR_SMOD && inst->dst >= 0 && inst->dst2 < 0 && opt_power_of_two_divisor(inst) > 0 &&
           target->imm_fits(IR_AND, inst->width, inst->imm - 1);
}

// A compare or branch of v for equality with the immediate 0.
bool zero_test_of(const IrInst* inst, int32_t v) {
    return (inst->op == IR_BR || inst->op == IR_SET) && (inst->flags & IRF_IMM) && !(inst->flags & IRF_FLOAT) &&
           inst->imm == 0 && inst->a == v && (inst->cond == IR_COND_E || inst->cond == IR_COND_NE);
}

}  // namespace

bool opt_remainder_zero_tests(IrFunc* f, const OptTarget* target, const int32_t* defs) {
    int32_t nv = f->value_count;
    if (nv <= 0) return false;
    // Per value: 1 when one remainder defines it, 2 once some reader is not a
    // test against zero.
    uint8_t* state = (uint8_t*)xcalloc((size_t)nv, 1);
    bool any = false;
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            if (power_of_two_remainder(target, inst) && inst->dst < nv && defs[inst->dst] == 1) {
                state[inst->dst] = 1;
                any = true;
            }
        }
    for (int32_t b = 0; any && b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            IrInst* inst = &f->blocks[b].insts[i];
            int32_t* slots[64];
            int n = ir_inst_use_slots(inst, slots);
            for (int k = 0; k < n; k++) {
                int32_t v = *slots[k];
                if (v >= 0 && v < nv && state[v] == 1 && !zero_test_of(inst, v)) state[v] = 2;
            }
        }
    bool changed = false;
    for (int32_t b = 0; any && b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            IrInst* inst = &f->blocks[b].insts[i];
            if (!power_of_two_remainder(target, inst) || inst->dst >= nv || state[inst->dst] != 1) continue;
            inst->op = IR_AND;
            inst->imm -= 1;
            inst->b = -1;
            inst->cond = 0;
            inst->size = 0;
            inst->flags = IRF_IMM;
            changed = true;
        }
    free(state);
    return changed;
}
