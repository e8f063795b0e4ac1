// Which compares find their flags already set by the branch before them.
#include "opt/compare_flags.h"

#include "base/memory.h"

// Each entry ends as the one block that jumps there, -1 when none does, or -2 when several do or
// control starts there. The caller frees the array.
int32_t* opt_only_predecessors(const IrFunc* f) {
    int32_t* only = (int32_t*)xmalloc(sizeof(int32_t) * ((size_t)f->block_count + 1));
    for (int32_t b = 0; b < f->block_count; b++) only[b] = -1;
    for (int32_t b = 0; b < f->block_count; b++) {
        if (f->blocks[b].inst_count == 0) continue;
        const IrInst* last = &f->blocks[b].insts[f->blocks[b].inst_count - 1];
        int32_t targets[2] = {last->op == IR_JMP || last->op == IR_BR ? last->target : -1,
                              last->op == IR_BR ? last->target_false : -1};
        // A second, different block turns the entry into -2, which then sticks; a branch in block
        // 3 with both targets 5 still leaves 3.
        for (int32_t t : targets)
            if (t >= 0 && t < f->block_count) only[t] = only[t] == -1 || only[t] == b ? b : -2;
    }
    // Control also enters the starting block from outside, with no branch before it.
    if (f->block_count > 0) only[0] = -2;
    if (ir_block_order_count > 0 && ir_block_order[0] >= 0 && ir_block_order[0] < f->block_count)
        only[ir_block_order[0]] = -2;
    return only;
}

// Float compares never match, even identical ones.
bool opt_same_compare(const IrInst* x, const IrInst* y) {
    const uint16_t kinds = IRF_IMM | IRF_FLOAT;
    if ((x->flags & kinds) != (y->flags & kinds) || (x->flags & IRF_FLOAT) || x->width != y->width || x->a != y->a)
        return false;
    return (x->flags & IRF_IMM) ? x->imm == y->imm : x->b == y->b;
}

const IrInst* opt_flags_at_entry(const IrFunc* f, const int32_t* only_pred, int32_t b) {
    int32_t p = only_pred[b];
    // Both -1 and -2 stop here, before p is used as an index.
    if (p < 0 || p == b || f->blocks[b].inst_count == 0 || f->blocks[p].inst_count == 0) return nullptr;
    const IrInst* first = &f->blocks[b].insts[0];
    const IrInst* last = &f->blocks[p].insts[f->blocks[p].inst_count - 1];
    if ((first->op != IR_BR && first->op != IR_SET) || last->op != IR_BR) return nullptr;
    // The compare opens block b, so none of b's instructions run between the two.
    return opt_same_compare(last, first) ? last : nullptr;
}
