// Ways out of a loop laid out after it: a branch in a loop whose true side
// leaves the loop (or returns) and whose false side stays in it is turned
// around (the condition inverted, the two sides swapped). The block order visits a
// branch's false side first, so the side visited second, now the one that
// stays, follows the branch, and the pass through the loop runs straight on
// while the way out (a search's hit, a break) is the branch taken once.
// Integer conditions only: a float compare and its inverse differ on NaN.
#include "opt/loop_tree.h"
#include "opt/passes.h"

namespace {

// The most blocks of one way out followed before giving up on it.
constexpr int32_t max_exit_blocks = 8;

// Whether the way from block b leaves loop l: it reaches, through blocks
// that each end in a jump, a return or a block outside l. A block lowered
// inside a loop's statements belongs to the loop even when it returns, so
// the returns count as ways out too.
bool leaves(const IrFunc* f, const IrLoopTree* tree, int32_t b, int32_t l) {
    for (int32_t steps = 0; steps < max_exit_blocks; steps++) {
        if (b < 0 || b >= f->block_count) return false;
        int32_t k = f->blocks[b].loop_index;
        if (k >= f->loop_count || !loop_tree_contains(tree, l, k)) return true;
        const IrBlock* block = &f->blocks[b];
        if (block->inst_count == 0) return false;
        const IrInst* last = &block->insts[block->inst_count - 1];
        if (last->op == IR_RET) return true;
        if (last->op != IR_JMP) return false;
        b = last->target;
    }
    return false;
}

}  // namespace

bool opt_lay_out_loop_exits(IrFunc* f) {
    if (f->loop_count == 0) return false;
    IrLoopTree tree;
    loop_tree_build(f, &tree);
    bool changed = false;
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        int32_t l = block->loop_index;
        if (block->inst_count == 0 || l < 0 || l >= f->loop_count) continue;
        IrInst* br = &block->insts[block->inst_count - 1];
        if (br->op != IR_BR || (br->flags & IRF_FLOAT) || br->target == br->target_false) continue;
        if (!leaves(f, &tree, br->target, l) || leaves(f, &tree, br->target_false, l)) continue;
        br->cond ^= 1;
        int32_t t = br->target;
        br->target = br->target_false;
        br->target_false = t;
        changed = true;
    }
    loop_tree_free(&tree);
    return changed;
}
