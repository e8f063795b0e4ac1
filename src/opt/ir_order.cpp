// The block order: the blocks reachable from block 0 in reverse postorder,
// found by a depth-first search with an explicit stack (a function may have
// hundreds of thousands of blocks), and the reachable flag of every block.
#include <cstdlib>

#include "base/memory.h"
#include "opt/ir.h"

int32_t* ir_block_order;
int32_t ir_block_order_count;

// The successors of a block from its last instruction: jmp its target, br its
// false target and then its true target. Returns how many (0 to 2).
int ir_block_successors(const IrBlock* block, int32_t out[2]) {
    if (block->inst_count == 0) return 0;
    const IrInst* last = &block->insts[block->inst_count - 1];
    if (last->op == IR_JMP) {
        out[0] = last->target;
        return 1;
    }
    if (last->op == IR_BR) {
        out[0] = last->target_false;
        out[1] = last->target;
        return 2;
    }
    return 0;
}

namespace {

struct DfsEntry {
    int32_t block;
    int32_t next;   // the next successor to visit
};

}  // namespace

void ir_order_blocks(IrFunc* f) {
    free(ir_block_order);
    ir_block_order = nullptr;
    ir_block_order_count = 0;
    int32_t count = f->block_count;
    for (int32_t b = 0; b < count; b++) f->blocks[b].flags &= ~(uint32_t)0xff;
    if (count <= 0) return;

    int32_t* post = (int32_t*)xmalloc((size_t)count * sizeof(int32_t));
    DfsEntry* stack = (DfsEntry*)xmalloc((size_t)count * sizeof(DfsEntry));
    int32_t post_count = 0;
    int32_t top = 0;
    f->blocks[0].flags |= 1;
    stack[top++] = DfsEntry{0, 0};
    while (top > 0) {
        DfsEntry* entry = &stack[top - 1];
        int32_t succ[2];
        int n = ir_block_successors(&f->blocks[entry->block], succ);
        if (entry->next < n) {
            int32_t s = succ[entry->next++];
            if (s < 0 || s >= count || (f->blocks[s].flags & 1)) continue;
            f->blocks[s].flags |= 1;
            stack[top++] = DfsEntry{s, 0};
            continue;
        }
        post[post_count++] = entry->block;
        top--;
    }
    free(stack);
    for (int32_t i = 0; i < post_count / 2; i++) {
        int32_t t = post[i];
        post[i] = post[post_count - 1 - i];
        post[post_count - 1 - i] = t;
    }
    ir_block_order = post;
    ir_block_order_count = post_count;
}
