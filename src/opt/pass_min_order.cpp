// Running minimums in order: m = a; if b < m then m = b; if c < m then m = c
// gives the least of the three whichever of b and c is tested first. When b
// comes from a value the loop carries from one pass to the next and c does
// not, testing c first takes both compares but one off the chain that runs
// from pass to pass (the carried value waits for one compare and move
// instead of two). The same holds for maximums and for every other order
// test; equality tests and floats (NaN) keep their order.
#include <cstdlib>
#include <initializer_list>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

struct ValueDefs {
    int32_t* count;           // definitions, saturating at 3
    const IrInst** only;      // the definition of a value defined once
    int32_t* first_loop;      // the loop of its first definition's block
    int32_t* other_loop;      // the loop of the first definition in another loop, or no_loop
};

constexpr int32_t no_loop = -2;

// The most instructions the second test's block may hold before it.
constexpr int32_t max_moved = 8;

bool orders(uint8_t cond) {
    switch (cond) {
    case IR_COND_L: case IR_COND_LE: case IR_COND_G: case IR_COND_GE:
    case IR_COND_B: case IR_COND_BE: case IR_COND_A: case IR_COND_AE: return true;
    default: return false;
    }
}

// A block that is `m = mov t` and a jump to next; t, or -1.
int32_t moves_into(const IrFunc* f, int32_t b, int32_t m, int32_t next) {
    if (b < 0 || b >= f->block_count || f->blocks[b].inst_count != 2) return -1;
    const IrInst* move = &f->blocks[b].insts[0];
    const IrInst* jump = &f->blocks[b].insts[1];
    if (move->op != IR_MOV || move->dst != m || move->dst2 >= 0 || move->width != 64) return -1;
    if (jump->op != IR_JMP || jump->target != next) return -1;
    return move->a;
}

// Whether v, as the block reads it before instruction `at`, is, or is made
// in a few copies, extensions and constant steps from, a value the loop
// carries: one defined both inside the loop and outside it. The block's own
// definitions are followed back first; a value it does not define goes by
// its definitions anywhere.
bool carried(const ValueDefs& d, const IrBlock* block, int32_t at, int32_t v, int32_t loop) {
    for (int32_t step = 0; step < 4 && v >= 0; step++) {
        const IrInst* def = nullptr;
        while (--at >= 0 && !def)
            if (ir_inst_writes(&block->insts[at], v)) def = &block->insts[at];
        if (!def) {
            if (d.count[v] >= 2)
                return d.other_loop[v] != no_loop && (d.first_loop[v] == loop || d.other_loop[v] == loop);
            def = d.only[v];
            if (!def) return false;
            at = -1;   // outside the block: a single definition, followed by value alone
        } else {
            at++;      // the next definition looked for lies above this one
        }
        switch (def->op) {
        case IR_MOV:
        case IR_EXT: v = def->a; break;
        case IR_ADD:
        case IR_SUB: v = (def->flags & IRF_IMM) ? def->a : -1; break;
        default: return false;
        }
    }
    return false;
}

}  // namespace

bool opt_order_min_chains(IrFunc* f) {
    if (f->block_count == 0 || f->loop_count == 0) return false;
    int32_t n = f->value_count > 0 ? f->value_count : 1;
    ValueDefs d{};
    d.count = (int32_t*)xcalloc((size_t)n, sizeof(int32_t));
    d.only = (const IrInst**)xcalloc((size_t)n, sizeof(IrInst*));
    d.first_loop = (int32_t*)xmalloc(sizeof(int32_t) * (size_t)n);
    d.other_loop = (int32_t*)xmalloc(sizeof(int32_t) * (size_t)n);
    for (int32_t v = 0; v < n; v++) d.other_loop[v] = no_loop;
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            for (int32_t v : {inst->dst, inst->dst2}) {
                if (v < 0 || v >= f->value_count) continue;
                int32_t loop = f->blocks[b].loop_index;
                if (d.count[v] == 0)
                    d.first_loop[v] = loop;
                else if (d.other_loop[v] == no_loop && loop != d.first_loop[v])
                    d.other_loop[v] = loop;
                if (d.count[v] < 3) d.count[v]++;
                d.only[v] = d.count[v] == 1 ? inst : nullptr;
            }
        }
    ir_order_blocks(f);
    IrPreds preds = ir_predecessors(f);
    bool changed = false;
    for (int32_t x = 0; x < f->block_count; x++) {
        IrBlock* block = &f->blocks[x];
        if (block->inst_count == 0 || block->loop_index < 0) continue;
        IrInst* first = &block->insts[block->inst_count - 1];
        if (first->op != IR_BR || (first->flags & (IRF_IMM | IRF_FLOAT)) || !orders(first->cond)) continue;
        int32_t m = first->b, b = first->a, y = first->target, z = first->target_false;
        if (m < 0 || b < 0 || b == m || y == z || z < 0 || z >= f->block_count) continue;
        // The blocks that reach `block` (those no way reaches do not count).
        auto ways_in = [&](int32_t block, int32_t* first) {
            int32_t count = 0;
            for (int32_t k = preds.start[block]; k < preds.start[block + 1]; k++) {
                int32_t p = preds.preds[k];
                if (!(f->blocks[p].flags & 1)) continue;
                if (count++ == 0) *first = p;
            }
            return count;
        };
        auto only_way_in = [&](int32_t block, int32_t from) {
            int32_t p = -1;
            return ways_in(block, &p) == 1 && p == from;
        };
        if (moves_into(f, y, m, z) != b || !only_way_in(y, x)) continue;
        // z: reached from x and y alone, ends with the second test; what
        // comes before the test in z (the making of c) moves up into x
        // when it neither reads nor writes m and leaves b alone.
        int32_t unused = -1;
        IrBlock* zb = &f->blocks[z];
        if (zb->inst_count < 1 || zb->inst_count > max_moved + 1 || ways_in(z, &unused) != 2) continue;
        bool movable = true;
        for (int32_t k = 0; k + 1 < zb->inst_count && movable; k++) {
            const IrInst* inst = &zb->insts[k];
            int32_t ud[68];
            ir_inst_uses_defs(inst, ud);
            for (int32_t u = 0; u < ud[64]; u++) movable &= ud[u] != m;
            movable &= (ir_op_is_pure(inst->op) || inst->op == IR_LOAD) && !ir_inst_writes(inst, m) &&
                       !ir_inst_writes(inst, b);
        }
        if (!movable) continue;
        IrInst* second = &zb->insts[zb->inst_count - 1];
        if (second->op != IR_BR || second->flags != first->flags || second->cond != first->cond ||
            second->width != first->width || second->b != m)
            continue;
        int32_t c = second->a, w = second->target;
        if (c < 0 || c == m || c == b || w == second->target_false || moves_into(f, w, m, second->target_false) != c ||
            !only_way_in(w, z))
            continue;
        int32_t at = block->inst_count - 1;
        if (!carried(d, block, at, b, block->loop_index) || carried(d, block, at, c, block->loop_index)) continue;
        for (int32_t k = 0; k + 1 < zb->inst_count; k++) {
            IrInst moved = zb->insts[k];
            ir_insert_inst(block, block->inst_count - 1, &moved);
            zb->insts[k] = ir_inst_blank(IR_NOP);
        }
        first = &block->insts[block->inst_count - 1];
        second = &zb->insts[zb->inst_count - 1];
        first->a = c;
        f->blocks[y].insts[0].a = c;
        second->a = b;
        f->blocks[w].insts[0].a = b;
        changed = true;
    }
    ir_predecessors_free(&preds);
    free(d.other_loop);
    free(d.first_loop);
    free(d.only);
    free(d.count);
    return changed;
}
