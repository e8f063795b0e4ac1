// Loop tails copied into the blocks that jump to them. A block of an
// innermost loop that ends in a jump to a short tail ending in the loop's
// backward branch (the latch: a few counter steps and the test), where the
// block order does not place the tail right after the block, gets a copy of
// the tail instead of the jump: each pass around the loop through that block
// then takes one branch where it took a jump and a branch. Values are not
// single-assignment, so a copied definition only makes its value one written
// more than once.
//
// Self tail calls make a loop of their own that the loop nest does not hold:
// each call is a jump back to the tail entry, the block after the parameters'
// writes (of the function, or of a copy of it inlined into itself). Outside
// every loop such a jump is the only one that goes backwards in the block
// order. It gets a copy of a short tail entry ending in a branch (usually the
// test of the recursion's end), so the loop is tested at its bottom, after
// one test at the top.
#include <cstdlib>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

constexpr int32_t tail_most_insts = 4;   // copied instructions besides the branch
constexpr int32_t tail_most_blocks = 2;  // blocks a tail may run through (joined by jumps)

bool copyable(const IrInst* inst) {
    if (inst->args || inst->argc != 0) return false;
    switch (inst->op) {
    case IR_MOV:
    case IR_IMM:
    case IR_ADD:
    case IR_SUB:
    case IR_MUL:
    case IR_AND:
    case IR_OR:
    case IR_XOR:
    case IR_SHL:
    case IR_SHR:
    case IR_SAR:
    case IR_NEG:
    case IR_NOT:
    case IR_EXT:
    case IR_SET:
    case IR_LEA: return true;
    case IR_LOAD: return !(inst->flags & IRF_PARAM);
    default: return false;
    }
}

// The tail that starts at block first: the blocks it runs through (into
// through), ending in a branch one of whose targets comes no later in the
// order than the branch's block (any branch when backward is false). Returns
// how many blocks, 0 when there is no such tail within the limits.
int32_t tail_blocks(const IrFunc* f, const int32_t* position, int32_t from, int32_t first, int32_t* through,
                    bool backward) {
    int32_t count = 0, insts = 0, b = first;
    while (count < tail_most_blocks) {
        if (b < 0 || b >= f->block_count || b == from || position[b] < 0) return 0;
        for (int32_t k = 0; k < count; k++)
            if (through[k] == b) return 0;
        const IrBlock* block = &f->blocks[b];
        if (block->inst_count == 0) return 0;
        through[count++] = b;
        insts += block->inst_count - 1;
        if (insts > tail_most_insts) return 0;
        for (int32_t i = 0; i + 1 < block->inst_count; i++)
            if (!copyable(&block->insts[i])) return 0;
        const IrInst* last = &block->insts[block->inst_count - 1];
        if (last->op == IR_JMP) {
            b = last->target;
            continue;
        }
        if (last->op != IR_BR || last->args) return 0;
        if (!backward) return count;
        int32_t targets[2] = {last->target, last->target_false};
        for (int32_t t : targets)
            if (t >= 0 && t < f->block_count && position[t] >= 0 && position[t] <= position[b]) return count;
        return 0;
    }
    return 0;
}

}  // namespace

void opt_copy_loop_tails(IrFunc* f) {
    if (f->block_count == 0) return;
    ir_order_blocks(f);
    int32_t* position = (int32_t*)xmalloc(sizeof(int32_t) * (size_t)f->block_count);
    for (int32_t b = 0; b < f->block_count; b++) position[b] = -1;
    for (int32_t i = 0; i < ir_block_order_count; i++) position[ir_block_order[i]] = i;
    // Only innermost loops: an outer loop's copies add little and lengthen
    // ranges where registers are already scarce.
    uint8_t* outer = (uint8_t*)xcalloc((size_t)(f->loop_count > 0 ? f->loop_count : 1), 1);
    for (int32_t l = 0; l < f->loop_count; l++) {
        int32_t parent = f->loops[l].parent;
        if (parent >= 0 && parent < f->loop_count) outer[parent] = 1;
    }
    int32_t through[tail_most_blocks];
    for (int32_t i = 0; i < ir_block_order_count; i++) {
        int32_t p = ir_block_order[i];
        IrBlock* block = &f->blocks[p];
        if (block->inst_count == 0 || block->insts[block->inst_count - 1].op != IR_JMP) continue;
        int32_t target = block->insts[block->inst_count - 1].target;
        bool self_call = block->loop_index < 0 && target >= 0 && target < f->block_count &&
                         f->blocks[target].loop_index < 0 && position[target] >= 0 && position[target] <= i;
        if (!self_call &&
            (block->loop_index < 0 || block->loop_index >= f->loop_count || outer[block->loop_index]))
            continue;
        if (i + 1 < ir_block_order_count && ir_block_order[i + 1] == target) continue;
        int32_t count = tail_blocks(f, position, p, target, through, !self_call);
        if (count == 0) continue;
        block->inst_count--;   // the jump
        for (int32_t k = 0; k < count; k++) {
            const IrBlock* from = &f->blocks[through[k]];
            int32_t n = k + 1 < count ? from->inst_count - 1 : from->inst_count;
            for (int32_t j = 0; j < n; j++) {
                IrInst copy = from->insts[j];
                ir_insert_inst(block, block->inst_count, &copy);
                if (copy.dst >= 0) f->values[copy.dst].is_var = 1;
                if (copy.dst2 >= 0) f->values[copy.dst2].is_var = 1;
            }
        }
    }
    free(outer);
    free(position);
}
