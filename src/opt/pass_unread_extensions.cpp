// Extensions nothing reads: a 32-bit value widened to 64 bits whose every
// reader looks only at its low 32 bits (32-bit arithmetic and compares,
// stores of at most 4 bytes, narrower extensions) needs no extension; a move
// does. The value a loop carries in a register from one pass to the next is
// such a value when the loop computes in 32 bits: the extension would stand
// on the chain that runs from pass to pass.
#include <cstdlib>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

// Whether the reader inst, through the operand slot, looks only at the low
// 32 bits of the value in it.
bool reads_low_half(const IrInst* inst, const int32_t* slot) {
    if (slot != &inst->a && slot != &inst->b) return false;   // addresses, call arguments
    if (inst->flags & IRF_PAIR) return false;
    switch (inst->op) {
    case IR_ADD: case IR_SUB: case IR_MUL: case IR_AND: case IR_OR: case IR_XOR:
        return inst->width == 32;
    case IR_BR: case IR_SET:
        return inst->width == 32 && !(inst->flags & IRF_FLOAT);
    case IR_STORE:
        return slot == &inst->a && inst->size <= 4 && !(inst->flags & IRF_FLOAT);
    case IR_EXT:
        return inst->imm <= 32;
    default:
        return false;
    }
}

}  // namespace

bool opt_drop_unread_extensions(IrFunc* f) {
    int32_t nv = f->value_count;
    if (nv <= 0) return false;
    bool any = false;
    for (int32_t b = 0; b < f->block_count && !any; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++)
            if (f->blocks[b].insts[i].op == IR_EXT && f->blocks[b].insts[i].imm == 32) any = true;
    if (!any) return false;

    // high[v]: something may read the high half of v. A move passes its
    // destination's readers on to its source: those are followed from a
    // work list over the moves, listed by destination.
    uint8_t* high = (uint8_t*)xcalloc((size_t)nv, 1);
    int32_t* move_start = (int32_t*)xcalloc((size_t)nv + 1, sizeof(int32_t));
    int32_t move_count = 0;
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* inst = &block->insts[i];
            if (inst->op == IR_MOV && inst->dst >= 0 && inst->dst < nv && inst->a >= 0 && inst->a < nv) {
                move_start[inst->dst + 1]++;
                move_count++;
                continue;
            }
            int32_t* slots[64];
            int n = ir_inst_use_slots(inst, slots);
            for (int k = 0; k < n; k++) {
                int32_t v = *slots[k];
                if (v >= 0 && v < nv && !reads_low_half(inst, slots[k])) high[v] = 1;
            }
        }
    }
    for (int32_t v = 0; v < nv; v++) move_start[v + 1] += move_start[v];
    int32_t* move_source = (int32_t*)xmalloc(((size_t)move_count + 1) * sizeof(int32_t));
    int32_t* fill = (int32_t*)xmalloc(((size_t)nv + 1) * sizeof(int32_t));
    for (int32_t v = 0; v < nv; v++) fill[v] = move_start[v];
    for (int32_t b = 0; b < f->block_count; b++) {
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            const IrInst* inst = &block->insts[i];
            if (inst->op == IR_MOV && inst->dst >= 0 && inst->dst < nv && inst->a >= 0 && inst->a < nv)
                move_source[fill[inst->dst]++] = inst->a;
        }
    }
    // The work list holds each value once: when it is first marked.
    int32_t* work = fill;
    int32_t work_count = 0;
    for (int32_t v = 0; v < nv; v++)
        if (high[v]) work[work_count++] = v;
    while (work_count > 0) {
        int32_t v = work[--work_count];
        for (int32_t m = move_start[v]; m < move_start[v + 1]; m++) {
            int32_t s = move_source[m];
            if (high[s]) continue;
            high[s] = 1;
            work[work_count++] = s;
        }
    }

    bool changed = false;
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* inst = &block->insts[i];
            if (inst->op != IR_EXT || inst->imm != 32 || inst->width != 64 || inst->dst < 0 || inst->dst >= nv ||
                high[inst->dst])
                continue;
            inst->op = IR_MOV;
            inst->flags = 0;
            inst->imm = 0;
            changed = true;
        }
    }
    free(work);
    free(move_source);
    free(move_start);
    free(high);
    return changed;
}
