// Depth-first numbering of the loop nest (see loop_tree.h).
#include "opt/loop_tree.h"

#include <cstdlib>

#include "base/memory.h"

// A loop's parent is recorded before it; a parent link that does not point
// back to an earlier loop is treated as none, so the tree has no cycles.
static int32_t parent_of(const IrFunc* f, int32_t loop) {
    int32_t p = f->loops[loop].parent;
    return p >= 0 && p < loop ? p : -1;
}

void loop_tree_build(const IrFunc* f, IrLoopTree* tree) {
    int32_t n = f->loop_count;
    tree->pre = (int32_t*)xmalloc(((size_t)n + 1) * sizeof(int32_t));
    tree->post = (int32_t*)xmalloc(((size_t)n + 1) * sizeof(int32_t));
    int32_t* head = (int32_t*)xmalloc(((size_t)n + 1) * sizeof(int32_t));
    int32_t* next = (int32_t*)xmalloc(((size_t)n + 1) * sizeof(int32_t));
    int32_t* stack = (int32_t*)xmalloc(((size_t)n * 2 + 2) * sizeof(int32_t));
    for (int32_t l = 0; l < n; l++) head[l] = next[l] = -1;
    for (int32_t l = n - 1; l >= 0; l--) {
        int32_t p = parent_of(f, l);
        if (p < 0) continue;
        next[l] = head[p];
        head[p] = l;
    }
    int32_t counter = 0;
    for (int32_t root = 0; root < n; root++) {
        if (parent_of(f, root) >= 0) continue;
        int32_t top = 0;
        stack[top++] = root;
        while (top > 0) {
            int32_t entry = stack[--top];
            if (entry < 0) {
                tree->post[-1 - entry] = counter;
                continue;
            }
            tree->pre[entry] = counter++;
            stack[top++] = -1 - entry;
            for (int32_t c = head[entry]; c >= 0; c = next[c]) stack[top++] = c;
        }
    }
    free(stack);
    free(next);
    free(head);
}

void loop_tree_free(IrLoopTree* tree) {
    free(tree->pre);
    free(tree->post);
    tree->pre = tree->post = nullptr;
}
