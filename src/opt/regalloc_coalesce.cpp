// Coalescing before the scan: a copy mov h = g whose two values never hold
// different contents at a point where both are live makes them one value, so
// that the copy disappears and both get the same register. This takes the
// copy at the end of a loop pass (the new value of a loop-carried variable
// moved into the variable) when the new value is also read after the copy,
// which the block-local renaming of the cleanup cycles cannot do. The result
// of an arithmetic operation is merged the same way with an operand that
// dies there, so that the x86-64 emitter computes it in place without a move.
//
// Two values interfere when one is live right after an instruction that
// writes the other, unless that instruction is a full copy between them (the
// two then hold the same contents). The test walks each value's live region
// over the predecessors, as the allocator's live ranges do; candidates in
// deeper loops go first. The walks of one function share a budget that follows its
// size, so the pass stays linear: past the budget the remaining copies stay.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/ir.h"

namespace {

enum : uint8_t { OCC_USE = 1, OCC_DEF = 2 };
enum { MAX_RECORDS = 2048 };

// Where a value is read or written: a chain of records per value.
struct Occurrence {
    int32_t block;
    int32_t index;
    int32_t next;   // -1 ends the chain
    uint8_t kind;   // OCC_USE, OCC_DEF or both
};

struct Coalescer {
    IrFunc* f;
    Occurrence* occ;
    int64_t occ_count;
    int64_t occ_capacity;
    int32_t* head;          // per value; -1 when it occurs nowhere
    int32_t* tail;
    int32_t* count;         // records in the chain
    int64_t* pred_start;    // per block, over the ordered blocks' edges
    int32_t* preds;
    // Per block: stamps of the current walks and what they found.
    int32_t* seen_stamp;
    int32_t* first_use;
    int32_t* first_def;
    int32_t* live_in[2];    // stamp: live on entry for the walk of slot 0 or 1
    int32_t* work;
    int32_t stamp;
    int64_t budget;
    // Sorted keys (block, index, kind) of the two values being tested.
    int64_t* keys[2];
    int64_t key_capacity[2];
};

void occ_add(Coalescer* c, int32_t value, int32_t block, int32_t index, uint8_t kind) {
    if (c->occ_count == c->occ_capacity) {
        c->occ_capacity = (c->occ_count + 16) * 2;
        c->occ = (Occurrence*)xrealloc(c->occ, (size_t)c->occ_capacity * sizeof(Occurrence));
    }
    int32_t at = (int32_t)c->occ_count++;
    c->occ[at] = Occurrence{block, index, -1, kind};
    if (c->head[value] < 0) c->head[value] = at;
    else c->occ[c->tail[value]].next = at;
    c->tail[value] = at;
    c->count[value]++;
}

int compare_keys(const void* a, const void* b) {
    int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

int64_t make_key(int32_t block, int32_t index, uint8_t kind) {
    return ((int64_t)block << 33) | ((int64_t)index << 2) | kind;
}

// Marks the blocks on whose entry the value is live in live_in[slot] with
// the current stamp and fills keys[slot] with its sorted occurrences. False
// when the value is live on entry to the function (read before any write).
bool walk_value(Coalescer* c, int32_t value, int slot) {
    int32_t n = c->count[value];
    if (n > c->key_capacity[slot]) {
        c->key_capacity[slot] = (int64_t)n * 2;
        c->keys[slot] = (int64_t*)xrealloc(c->keys[slot], (size_t)c->key_capacity[slot] * sizeof(int64_t));
    }
    int32_t stamp = ++c->stamp;
    int32_t k = 0, top = 0;
    for (int32_t o = c->head[value]; o >= 0; o = c->occ[o].next) {
        const Occurrence* r = &c->occ[o];
        c->keys[slot][k++] = make_key(r->block, r->index, r->kind);
        if (c->seen_stamp[r->block] != stamp) {
            c->seen_stamp[r->block] = stamp;
            c->first_use[r->block] = c->first_def[r->block] = 2147483647;
        }
        if ((r->kind & OCC_USE) && r->index < c->first_use[r->block]) c->first_use[r->block] = r->index;
        if ((r->kind & OCC_DEF) && r->index < c->first_def[r->block]) c->first_def[r->block] = r->index;
    }
    if (k > 1) qsort(c->keys[slot], (size_t)k, sizeof(int64_t), compare_keys);
    c->budget -= k;
    int32_t* live = c->live_in[slot];
    // Blocks that read the value before writing it start the walk.
    for (int32_t o = c->head[value]; o >= 0; o = c->occ[o].next) {
        int32_t b = c->occ[o].block;
        if (live[b] == stamp || c->first_use[b] > c->first_def[b]) continue;
        live[b] = stamp;
        c->work[top++] = b;
    }
    while (top > 0) {
        int32_t b = c->work[--top];
        c->budget -= 1 + (c->pred_start[b + 1] - c->pred_start[b]);
        for (int64_t i = c->pred_start[b]; i < c->pred_start[b + 1]; i++) {
            int32_t q = c->preds[i];
            if (live[q] == stamp) continue;
            if (c->seen_stamp[q] == stamp && c->first_def[q] != 2147483647) continue;
            live[q] = stamp;
            c->work[top++] = q;
        }
    }
    return live[ir_block_order[0]] != stamp;
}

// True when the value of slot is live right after instruction index of block.
bool live_after(const Coalescer* c, int slot, int32_t count, int32_t block, int32_t index, int32_t stamp) {
    const int64_t* keys = c->keys[slot];
    int64_t wanted = make_key(block, index + 1, 0);
    int32_t lo = 0, hi = count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (keys[mid] < wanted) lo = mid + 1;
        else hi = mid;
    }
    if (lo < count && (keys[lo] >> 33) == block) return (keys[lo] & OCC_USE) != 0;
    int32_t succ[2];
    int n = ir_block_successors(&c->f->blocks[block], succ);
    for (int s = 0; s < n; s++)
        if (succ[s] >= 0 && succ[s] < c->f->block_count && c->live_in[slot][succ[s]] == stamp) return true;
    return false;
}

bool is_copy_between(const IrInst* inst, int32_t x, int32_t y) {
    return inst->op == IR_MOV && ((inst->dst == x && inst->a == y) || (inst->dst == y && inst->a == x));
}

// True when x and y may hold different contents where both are live.
bool interfere(Coalescer* c, int32_t x, int32_t y) {
    if (!walk_value(c, x, 0)) return true;
    int32_t stamp_x = c->stamp;
    if (!walk_value(c, y, 1)) return true;
    int32_t stamp_y = c->stamp;
    int32_t count_x = c->count[x], count_y = c->count[y];
    for (int slot = 0; slot < 2; slot++) {
        int32_t self = slot == 0 ? x : y;
        int32_t other_slot = 1 - slot;
        int32_t other_count = slot == 0 ? count_y : count_x;
        int32_t other_stamp = slot == 0 ? stamp_y : stamp_x;
        int32_t self_count = slot == 0 ? count_x : count_y;
        c->budget -= self_count;
        for (int32_t k = 0; k < self_count; k++) {
            int64_t key = c->keys[slot][k];
            if (!(key & OCC_DEF)) continue;
            int32_t block = (int32_t)(key >> 33), index = (int32_t)((key >> 2) & 0x7fffffff);
            const IrInst* inst = &c->f->blocks[block].insts[index];
            if (is_copy_between(inst, x, y)) continue;
            if (inst->dst == self && inst->dst2 == (self == x ? y : x)) return true;
            if (inst->dst2 == self && inst->dst == (self == x ? y : x)) return true;
            if (live_after(c, other_slot, other_count, block, index, other_stamp)) return true;
        }
    }
    return false;
}

// Rewrites every read and write of from to to and hands over its records.
void rename_value(Coalescer* c, int32_t from, int32_t to) {
    for (int32_t o = c->head[from]; o >= 0; o = c->occ[o].next) {
        IrInst* inst = &c->f->blocks[c->occ[o].block].insts[c->occ[o].index];
        if (inst->dst == from) inst->dst = to;
        if (inst->dst2 == from) inst->dst2 = to;
        int32_t* slots[64];
        int n = ir_inst_use_slots(inst, slots);
        for (int s = 0; s < n; s++)
            if (*slots[s] == from) *slots[s] = to;
    }
    if (c->head[from] < 0) return;
    if (c->head[to] < 0) c->head[to] = c->head[from];
    else c->occ[c->tail[to]].next = c->head[from];
    c->tail[to] = c->tail[from];
    c->count[to] += c->count[from];
    c->head[from] = c->tail[from] = -1;
    c->count[from] = 0;
}

// Operations whose result the x86-64 emitter builds in place from the first
// operand (or, when the operation is commutative, from either): the result
// and an operand in one register save a move.
bool takes_operand_register(uint8_t op) {
    return (op >= IR_ADD && op <= IR_ROR) || op == IR_NEG || op == IR_NOT || op == IR_EXT ||
           (op >= IR_FADD && op <= IR_FABS);
}

bool is_commutative(uint8_t op) {
    return op == IR_ADD || op == IR_MUL || op == IR_AND || op == IR_OR || op == IR_XOR || op == IR_FADD ||
           op == IR_FMUL;
}

// A copy, or an operation whose result may take an operand's register.
bool is_candidate(const IrInst* inst, int32_t value_count) {
    return (inst->op == IR_MOV || takes_operand_register(inst->op)) && inst->dst != inst->a && inst->dst >= 0 &&
           inst->a >= 0 && inst->dst < value_count && inst->a < value_count && inst->dst2 < 0;
}

// Makes g and h one value when they are of one kind and never interfere.
bool try_merge(Coalescer* c, int32_t h, int32_t g, const uint8_t* outside) {
    if (g == h || g < 0 || h < 0) return false;
    const IrValueDesc* dg = &c->f->values[g];
    const IrValueDesc* dh = &c->f->values[h];
    if (dg->cls != dh->cls || dg->fwidth != dh->fwidth || outside[g] || outside[h]) return false;
    // A test sorts both values' records: values named in very many places
    // would spend the function's budget on a few copies.
    if (c->count[g] + c->count[h] > MAX_RECORDS) return false;
    if (interfere(c, g, h)) return false;
    // The one with fewer records takes the other's name.
    if (c->count[g] <= c->count[h]) rename_value(c, g, h);
    else rename_value(c, h, g);
    c->budget -= c->count[g] + c->count[h];
    return true;
}

}  // namespace

bool regalloc_coalesce(IrFunc* f) {
    int32_t value_count = f->value_count, block_count = f->block_count;
    if (value_count <= 0 || block_count <= 0 || ir_block_order_count <= 0) return false;
    Coalescer c = {};
    c.f = f;
    size_t nv = (size_t)value_count, nb = (size_t)block_count;
    c.head = (int32_t*)xmalloc(nv * sizeof(int32_t));
    c.tail = (int32_t*)xmalloc(nv * sizeof(int32_t));
    c.count = (int32_t*)xcalloc(nv, sizeof(int32_t));
    for (int32_t v = 0; v < value_count; v++) c.head[v] = c.tail[v] = -1;

    // The records, and the copies by loop depth (deepest first).
    int64_t inst_total = 0;
    int32_t* copy_block = nullptr;
    int32_t* copy_index = nullptr;
    int32_t* copy_depth = nullptr;
    int64_t copy_count = 0, copy_capacity = 0;
    for (int32_t p = 0; p < ir_block_order_count; p++) inst_total += f->blocks[ir_block_order[p]].inst_count;
    c.occ_capacity = 2 * inst_total + 16;
    c.occ = (Occurrence*)xmalloc((size_t)c.occ_capacity * sizeof(Occurrence));
    for (int32_t p = 0; p < ir_block_order_count; p++) {
        int32_t b = ir_block_order[p];
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            const IrInst* inst = &block->insts[i];
            int32_t ud[68];
            ir_inst_uses_defs(inst, ud);
            for (int32_t r = 0; r < ud[64]; r++) {
                int32_t v = ud[r];
                if (v < 0 || v >= value_count) continue;
                if (c.tail[v] >= 0 && c.occ[c.tail[v]].block == b && c.occ[c.tail[v]].index == i) continue;
                occ_add(&c, v, b, i, OCC_USE);
            }
            for (int32_t w = 0; w < ud[67]; w++) {
                int32_t v = ud[65 + w];
                if (v < 0 || v >= value_count) continue;
                if (c.tail[v] >= 0 && c.occ[c.tail[v]].block == b && c.occ[c.tail[v]].index == i)
                    c.occ[c.tail[v]].kind |= OCC_DEF;
                else
                    occ_add(&c, v, b, i, OCC_DEF);
            }
            if (!is_candidate(inst, value_count)) continue;
            if (copy_count == copy_capacity) {
                copy_capacity = (copy_count + 16) * 2;
                copy_block = (int32_t*)xrealloc(copy_block, (size_t)copy_capacity * sizeof(int32_t));
                copy_index = (int32_t*)xrealloc(copy_index, (size_t)copy_capacity * sizeof(int32_t));
                copy_depth = (int32_t*)xrealloc(copy_depth, (size_t)copy_capacity * sizeof(int32_t));
            }
            copy_block[copy_count] = b;
            copy_index[copy_count] = i;
            copy_depth[copy_count] = block->loop_depth < 0 ? 0 : block->loop_depth > 6 ? 6 : block->loop_depth;
            copy_count++;
        }
    }
    // Values that occur in blocks outside the order (never reached) keep
    // their names there; such a value is left alone.
    uint8_t* outside = (uint8_t*)xcalloc(nv, 1);
    for (int32_t b = 0; b < block_count; b++) {
        if (f->blocks[b].flags & 1) continue;
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            int32_t ud[68];
            ir_inst_uses_defs(&block->insts[i], ud);
            for (int32_t r = 0; r < ud[64]; r++)
                if (ud[r] >= 0 && ud[r] < value_count) outside[ud[r]] = 1;
            for (int32_t w = 0; w < ud[67]; w++)
                if (ud[65 + w] >= 0 && ud[65 + w] < value_count) outside[ud[65 + w]] = 1;
        }
    }

    bool changed = false;
    if (copy_count > 0) {
        // Predecessors over the ordered blocks.
        c.pred_start = (int64_t*)xcalloc(nb + 1, sizeof(int64_t));
        for (int32_t p = 0; p < ir_block_order_count; p++) {
            int32_t succ[2];
            int n = ir_block_successors(&f->blocks[ir_block_order[p]], succ);
            for (int s = 0; s < n; s++)
                if (succ[s] >= 0 && succ[s] < block_count) c.pred_start[succ[s] + 1]++;
        }
        for (int32_t b = 0; b < block_count; b++) c.pred_start[b + 1] += c.pred_start[b];
        int64_t* fill = (int64_t*)xmalloc((nb + 1) * sizeof(int64_t));
        memcpy(fill, c.pred_start, (nb + 1) * sizeof(int64_t));
        c.preds = (int32_t*)xmalloc((size_t)(c.pred_start[block_count] > 0 ? c.pred_start[block_count] : 1) *
                                    sizeof(int32_t));
        for (int32_t p = 0; p < ir_block_order_count; p++) {
            int32_t b = ir_block_order[p];
            int32_t succ[2];
            int n = ir_block_successors(&f->blocks[b], succ);
            for (int s = 0; s < n; s++)
                if (succ[s] >= 0 && succ[s] < block_count) c.preds[fill[succ[s]]++] = b;
        }
        free(fill);
        c.seen_stamp = (int32_t*)xcalloc(nb, sizeof(int32_t));
        c.first_use = (int32_t*)xmalloc(nb * sizeof(int32_t));
        c.first_def = (int32_t*)xmalloc(nb * sizeof(int32_t));
        c.live_in[0] = (int32_t*)xcalloc(nb, sizeof(int32_t));
        c.live_in[1] = (int32_t*)xcalloc(nb, sizeof(int32_t));
        c.work = (int32_t*)xmalloc(nb * sizeof(int32_t));
        c.budget = 2 * (inst_total + block_count) + 4096;

        // The candidates grouped by loop depth, deepest first. In each group
        // the copies go first, in block order, then the operations whose
        // result may take an operand's register, from the last backwards (a
        // result then joins the value its reader makes before its operand).
        int64_t group_start[8] = {};
        for (int64_t k = 0; k < copy_count; k++) group_start[6 - copy_depth[k] + 1]++;
        for (int d = 0; d < 7; d++) group_start[d + 1] += group_start[d];
        int64_t* by_depth = (int64_t*)xmalloc((size_t)(copy_count > 0 ? copy_count : 1) * sizeof(int64_t));
        int64_t group_fill[7];
        memcpy(group_fill, group_start, sizeof group_fill);
        for (int64_t k = 0; k < copy_count; k++) by_depth[group_fill[6 - copy_depth[k]]++] = k;
        for (int group = 0; group < 7 && c.budget > 0; group++) {
            int64_t first = group_start[group], last = group_start[group + 1];
            for (int round = 0; round < 2; round++) {
                for (int64_t m = first; m < last && c.budget > 0; m++) {
                    int64_t k = by_depth[round == 0 ? m : first + last - 1 - m];
                    const IrInst* inst = &f->blocks[copy_block[k]].insts[copy_index[k]];
                    if ((inst->op == IR_MOV) != (round == 0)) continue;
                    bool done = try_merge(&c, inst->dst, inst->a, outside);
                    if (!done && round == 1 && is_commutative(inst->op) && !(inst->flags & IRF_IMM) && inst->b >= 0 &&
                        inst->b < value_count)
                        done = try_merge(&c, inst->dst, inst->b, outside);
                    changed |= done;
                }
            }
        }
        free(by_depth);
    }

    free(c.occ);
    free(c.head);
    free(c.tail);
    free(c.count);
    free(c.pred_start);
    free(c.preds);
    free(c.seen_stamp);
    free(c.first_use);
    free(c.first_def);
    free(c.live_in[0]);
    free(c.live_in[1]);
    free(c.work);
    free(c.keys[0]);
    free(c.keys[1]);
    free(copy_block);
    free(copy_index);
    free(copy_depth);
    free(outside);
    if (changed) ir_remove_nops(f);
    return changed;
}
