// The loop nest of an IrFunc as a tree numbered in depth-first order, so that
// "block b lies in loop L" is two comparisons instead of a walk up the parents.
#pragma once
#include <cstdint>

#include "opt/ir.h"

struct IrLoopTree {
    int32_t* pre;   // per loop: its first number in depth-first order
    int32_t* post;  // per loop: one past the last number inside it
};

// Numbers the trees of n nodes hanging from roots[0 .. root_count - 1] in
// depth-first order: pre[x] is x's first number, post[x] one past the last
// number inside x. parent[x] is x's parent, or -1 for none (then x is numbered
// only when it is one of the roots). Nodes below no root keep their old
// numbers. Walks with an explicit stack, so deep trees cannot overflow it.
void tree_number(int32_t n, const int32_t* parent, const int32_t* roots, int32_t root_count, int32_t* pre,
                 int32_t* post);
void loop_tree_build(const IrFunc* f, IrLoopTree* tree);
void loop_tree_free(IrLoopTree* tree);

// Whether loop inner is outer or nested in it (-1 lies in no loop).
inline bool loop_tree_contains(const IrLoopTree* tree, int32_t outer, int32_t inner) {
    if (inner < 0 || outer < 0) return false;
    return tree->pre[outer] <= tree->pre[inner] && tree->pre[inner] < tree->post[outer];
}

inline bool loop_block_in(const IrFunc* f, const IrLoopTree* tree, int32_t block, int32_t loop) {
    return loop_tree_contains(tree, loop, f->blocks[block].loop_index);
}

// The blocks of every loop, nested loops' blocks included, in ascending block
// order: blocks[start[l]] .. blocks[start[l + 1] - 1], then the blocks added
// since (loop_blocks_add), added[l][0 .. added_count[l] - 1]. A block is
// listed once for each loop around it, so the lists together are as long as
// the blocks' nesting depths added up.
struct LoopBlocks {
    int32_t loop_count;
    int64_t* start;
    int32_t* blocks;
    int32_t** added;
    int32_t* added_count;
    int32_t* added_capacity;
};

void loop_blocks_build(const IrFunc* f, LoopBlocks* lb);
// Lists a block made after loop_blocks_build (a higher index than all before
// it) under its loop and every loop around that.
void loop_blocks_add(const IrFunc* f, LoopBlocks* lb, int32_t block);
void loop_blocks_free(LoopBlocks* lb);
