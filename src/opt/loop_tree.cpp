// Depth-first numbering of the loop nest (see loop_tree.h).
#include "opt/loop_tree.h"

#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/passes.h"

// A loop's parent is recorded before it; a parent link that does not point
// back to an earlier loop is treated as none, so the tree has no cycles.
static int32_t parent_of(const IrFunc* f, int32_t loop) {
    int32_t p = f->loops[loop].parent;
    return p >= 0 && p < loop ? p : -1;
}

void tree_number(int32_t n, const int32_t* parent, const int32_t* roots, int32_t root_count, int32_t* pre,
                 int32_t* post) {
    // Children lists of the tree, then a walk with an explicit stack.
    int32_t* head = (int32_t*)xmalloc(((size_t)n + 1) * sizeof(int32_t));
    int32_t* next = (int32_t*)xmalloc(((size_t)n + 1) * sizeof(int32_t));
    // A node is pushed once as itself and once as its leave marker, so 2n entries are enough for
    // the deepest walk.
    int32_t* stack = (int32_t*)xmalloc(((size_t)n * 2 + 2) * sizeof(int32_t));
    for (int32_t x = 0; x < n; x++) head[x] = next[x] = -1;
    // Prepending from the highest index down leaves every child list in ascending order.
    for (int32_t x = n - 1; x >= 0; x--) {
        int32_t p = parent[x];
        if (p < 0) continue;
        next[x] = head[p];
        head[p] = x;
    }
    int32_t counter = 0;
    for (int32_t r = 0; r < root_count; r++) {
        int32_t top = 0;
        stack[top++] = roots[r];
        while (top > 0) {
            int32_t entry = stack[--top];
            // A negative entry is the leave marker of node -1 - entry; the offset by one keeps
            // node 0 apart from its marker, -1.
            if (entry < 0) {
                post[-1 - entry] = counter;
                continue;
            }
            pre[entry] = counter++;
            // The marker lies below the children, so it is popped once the whole subtree has its
            // numbers. With parents {-1, 0, 0} and root 0, node 2 is popped first and gets 1 to 2,
            // node 1 gets 2 to 3 and node 0 gets 0 to 3.
            stack[top++] = -1 - entry;
            for (int32_t c = head[entry]; c >= 0; c = next[c]) stack[top++] = c;
        }
    }
    free(stack);
    free(next);
    free(head);
}

void loop_tree_build(const IrFunc* f, IrLoopTree* tree) {
    int32_t n = f->loop_count;
    tree->pre = (int32_t*)xmalloc(((size_t)n + 1) * sizeof(int32_t));
    tree->post = (int32_t*)xmalloc(((size_t)n + 1) * sizeof(int32_t));
    int32_t* parent = (int32_t*)xmalloc(((size_t)n + 1) * sizeof(int32_t));
    int32_t* roots = (int32_t*)xmalloc(((size_t)n + 1) * sizeof(int32_t));
    int32_t root_count = 0;
    // A parent has a lower index than its child, so every loop is a root or lies below one, and
    // tree_number fills both arrays completely.
    for (int32_t l = 0; l < n; l++) {
        parent[l] = parent_of(f, l);
        if (parent[l] < 0) roots[root_count++] = l;
    }
    tree_number(n, parent, roots, root_count, tree->pre, tree->post);
    free(roots);
    free(parent);
}

void loop_tree_free(IrLoopTree* tree) {
    free(tree->pre);
    free(tree->post);
    tree->pre = tree->post = nullptr;
}

// The innermost loop of a block, -1 for none or a loop index out of range.
static int32_t loop_of_block(const IrFunc* f, int32_t block) {
    int32_t l = f->blocks[block].loop_index;
    return l >= 0 && l < f->loop_count ? l : -1;
}

void loop_blocks_build(const IrFunc* f, LoopBlocks* lb) {
    int32_t nl = f->loop_count;
    lb->loop_count = nl;
    lb->start = (int64_t*)xcalloc((size_t)nl + 2, sizeof(int64_t));
    // Counts go one slot up, so that the sums below turn start[l] into loop l's first position:
    // three blocks in loop 0, one of them also in nested loop 1, give start 0, 3, 4.
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t l = loop_of_block(f, b); l >= 0; l = parent_of(f, l)) lb->start[l + 1]++;
    for (int32_t l = 0; l < nl; l++) lb->start[l + 1] += lb->start[l];
    int64_t* fill = (int64_t*)xmalloc(((size_t)nl + 1) * sizeof(int64_t));
    memcpy(fill, lb->start, ((size_t)nl + 1) * sizeof(int64_t));
    lb->blocks = (int32_t*)xmalloc((size_t)(lb->start[nl] > 0 ? lb->start[nl] : 1) * sizeof(int32_t));
    // This walk must visit the same pairs as the counting one, or a list would run into its
    // neighbour.
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t l = loop_of_block(f, b); l >= 0; l = parent_of(f, l)) lb->blocks[fill[l]++] = b;
    free(fill);
    lb->added = (int32_t**)xcalloc((size_t)nl + 1, sizeof(int32_t*));
    lb->added_count = (int32_t*)xcalloc((size_t)nl + 1, sizeof(int32_t));
    lb->added_capacity = (int32_t*)xcalloc((size_t)nl + 1, sizeof(int32_t));
}

// The block's loop_index has to be set by now, and its loops must be among those loop_blocks_build
// counted, since the added arrays have that length.
void loop_blocks_add(const IrFunc* f, LoopBlocks* lb, int32_t block) {
    for (int32_t l = loop_of_block(f, block); l >= 0; l = parent_of(f, l)) {
        if (lb->added_count[l] == lb->added_capacity[l]) {
            // Capacity goes 0, 4, 12, 28; the first growth starts from the null that xcalloc left.
            lb->added_capacity[l] = lb->added_capacity[l] * 2 + 4;
            lb->added[l] = (int32_t*)xrealloc(lb->added[l], (size_t)lb->added_capacity[l] * sizeof(int32_t));
        }
        lb->added[l][lb->added_count[l]++] = block;
    }
}

void loop_blocks_free(LoopBlocks* lb) {
    for (int32_t l = 0; l < lb->loop_count; l++) free(lb->added[l]);
    free(lb->added);
    free(lb->added_count);
    free(lb->added_capacity);
    free(lb->start);
    free(lb->blocks);
    *lb = LoopBlocks{};
}

// Gives the number of entries loop_blocks_build puts in blocks, without allocating: a block two
// loops deep counts twice.
int64_t opt_loop_block_total(const IrFunc* f) {
    int64_t total = 0;
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t l = loop_of_block(f, b); l >= 0; l = parent_of(f, l)) total++;
    return total;
}
