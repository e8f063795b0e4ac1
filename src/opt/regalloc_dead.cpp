// Compaction of blocks and deletion of unread pure instructions, which the
// rematerialisation of spilled values needs to drop the definitions it made
// useless.
#include <cstdlib>

#include "opt/ir.h"

// Compacts each block in place. Survivors slide down to index kept, which never runs ahead of i,
// so no unread instruction is overwritten. A move of a value onto itself goes the same way as a
// nop.
void ir_remove_nops(IrFunc* f) {
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        int32_t kept = 0;
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* inst = &block->insts[i];
            if (inst->op == IR_NOP || (inst->op == IR_MOV && inst->dst == inst->a)) {
                // The dropped entry owns these arrays, and its slot is about to be overwritten or
                // cut off by the new inst_count.
                free(inst->args);
                free(inst->arg_sizes);
                continue;
            }
            if (kept != i) block->insts[kept] = *inst;
            kept++;
        }
        block->inst_count = kept;
    }
}

// The caller supplies uses as scratch space with an entry for each value. Deleted instructions
// stay behind as nops until ir_remove_nops runs.
void opt_remove_dead_pure(IrFunc* f, int32_t* uses) {
    bool deleted = true;
    while (deleted) {
        deleted = false;
        // Counted afresh each round, because deleting a reader can leave its own sources unread.
        ir_count_uses(f, uses, nullptr);
        for (int32_t b = 0; b < f->block_count; b++) {
            IrBlock* block = &f->blocks[b];
            for (int32_t i = 0; i < block->inst_count; i++) {
                IrInst* inst = &block->insts[i];
                if (!ir_op_is_pure(inst->op) || inst->dst < 0 || uses[inst->dst] != 0) continue;
                if (inst->dst2 >= 0 && uses[inst->dst2] != 0) continue;
                inst->op = IR_NOP;
                // With dst at -1 the test above skips this entry from now on, so the rounds come
                // to an end.
                inst->dst = inst->dst2 = inst->a = inst->b = -1;
                deleted = true;
            }
        }
    }
}
