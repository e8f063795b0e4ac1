// The analyses every pass, the register allocator and the IR emitters rest
// on: the values an instruction reads and writes, use and definition counts,
// live-in lists, and immediate dominators.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/ir.h"

// The read lists hold 64 entries: at most this many call arguments, plus the
// callee value of a call through a function value.
static constexpr int32_t MAX_CALL_ARGS = 63;

// The instructions whose operands are in args.
static bool is_call(uint8_t op) { return op == IR_CALL || op == IR_CALLRT || op == IR_CCALL || op == IR_PRIM; }

static bool has_address(uint8_t op) {
    return op == IR_LOAD || op == IR_STORE || op == IR_LEA || op == IR_COPY || op == IR_ZERO;
}

int ir_inst_use_slots(IrInst* inst, int32_t* slots[64]) {
    int n = 0;
    if (is_call(inst->op)) {
        int32_t argc = inst->argc < MAX_CALL_ARGS ? inst->argc : MAX_CALL_ARGS;
        for (int32_t i = 0; inst->args && i < argc; i++)
            if ((int32_t)inst->args[i] >= 0) slots[n++] = (int32_t*)&inst->args[i];
        if (inst->op == IR_CCALL && inst->a >= 0) slots[n++] = &inst->a;
        return n;
    }
    if (inst->op == IR_NOP || inst->op == IR_JMP) return 0;
    if (inst->a >= 0) slots[n++] = &inst->a;
    if (ir_inst_reads_b(inst)) slots[n++] = &inst->b;
    if (has_address(inst->op)) {
        if (inst->addr.kind == IR_ADDR_VALUE && inst->addr.base >= 0) slots[n++] = &inst->addr.base;
        if (inst->addr.index >= 0) slots[n++] = &inst->addr.index;
    }
    return n;
}

bool ir_inst_reads(IrInst* inst, int32_t v) {
    if (v < 0) return false;
    int32_t* slots[64];
    int n = ir_inst_use_slots(inst, slots);
    for (int k = 0; k < n; k++)
        if (*slots[k] == v) return true;
    return false;
}

void ir_inst_uses_defs(const IrInst* inst, int32_t out[68]) {
    int32_t* slots[64];
    int n = ir_inst_use_slots((IrInst*)inst, slots);
    for (int i = 0; i < n; i++) out[i] = *slots[i];
    out[64] = n;
    int w = 0;
    if (inst->dst >= 0) out[65 + w++] = inst->dst;
    if (inst->dst2 >= 0) out[65 + w++] = inst->dst2;
    out[67] = w;
}

void ir_count_uses(IrFunc* f, int32_t* uses, int32_t* defs) {
    memset(uses, 0, (size_t)f->value_count * sizeof(int32_t));
    if (defs) memset(defs, 0, (size_t)f->value_count * sizeof(int32_t));
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* inst = &block->insts[i];
            int32_t* slots[64];
            int n = ir_inst_use_slots(inst, slots);
            for (int k = 0; k < n; k++)
                if (*slots[k] < f->value_count) uses[*slots[k]]++;
            if (!defs) continue;
            if (inst->dst >= 0 && inst->dst < f->value_count) defs[inst->dst]++;
            if (inst->dst2 >= 0 && inst->dst2 < f->value_count) defs[inst->dst2]++;
        }
    }
}

// Liveness is found value by value, walking backwards over predecessors from
// the blocks that read the value before writing it and stopping at blocks
// that write it (the least solution of in = gen | (out & ~kill) over the
// ordered blocks). What it keeps, and what it costs, follows the size of the
// live regions instead of blocks times values.
bool ir_live_in(const IrFunc* f, int64_t budget, IrLiveIn* live) {
    int32_t nb = f->block_count > 0 ? f->block_count : 0;
    int32_t nv = f->value_count > 0 ? f->value_count : 0;
    if (live) {
        live->start = (int64_t*)xcalloc((size_t)nb + 1, sizeof(int64_t));
        live->values = nullptr;
        live->total = 0;
    }
    if (nb == 0 || nv == 0 || ir_block_order_count <= 0) return true;

    // gen of value v: gen_blocks[gen_start[v] .. gen_start[v + 1]), kill alike;
    // both counted first, then filled, in the block order.
    int64_t* gen_start = (int64_t*)xcalloc((size_t)nv + 2, sizeof(int64_t));
    int64_t* kill_start = (int64_t*)xcalloc((size_t)nv + 2, sizeof(int64_t));
    int32_t* read_stamp = (int32_t*)xcalloc((size_t)nv, sizeof(int32_t));
    int32_t* write_stamp = (int32_t*)xcalloc((size_t)nv, sizeof(int32_t));
    int32_t *gen_blocks = nullptr, *kill_blocks = nullptr;
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            for (int32_t v = 0; v < nv; v++) {
                gen_start[v + 1] += gen_start[v];
                kill_start[v + 1] += kill_start[v];
            }
            gen_blocks = (int32_t*)xmalloc((size_t)(gen_start[nv] > 0 ? gen_start[nv] : 1) * sizeof(int32_t));
            kill_blocks = (int32_t*)xmalloc((size_t)(kill_start[nv] > 0 ? kill_start[nv] : 1) * sizeof(int32_t));
            memset(read_stamp, 0, (size_t)nv * sizeof(int32_t));
            memset(write_stamp, 0, (size_t)nv * sizeof(int32_t));
        }
        // Pass 0 counts into [v + 1]; pass 1 fills from [v], moving it on.
        for (int32_t p = 0; p < ir_block_order_count; p++) {
            int32_t b = ir_block_order[p];
            if (b < 0 || b >= nb || !(f->blocks[b].flags & 1)) continue;
            const IrBlock* block = &f->blocks[b];
            for (int32_t i = 0; i < block->inst_count; i++) {
                int32_t ud[68];
                ir_inst_uses_defs(&block->insts[i], ud);
                for (int32_t r = 0; r < ud[64]; r++) {
                    int32_t v = ud[r];
                    if (v < 0 || v >= nv || write_stamp[v] == b + 1 || read_stamp[v] == b + 1) continue;
                    read_stamp[v] = b + 1;
                    if (pass == 0) gen_start[v + 1]++;
                    else gen_blocks[gen_start[v]++] = b;
                }
                for (int32_t w = 0; w < ud[67]; w++) {
                    int32_t v = ud[65 + w];
                    if (v < 0 || v >= nv || write_stamp[v] == b + 1) continue;
                    write_stamp[v] = b + 1;
                    if (pass == 0) kill_start[v + 1]++;
                    else kill_blocks[kill_start[v]++] = b;
                }
            }
        }
    }
    // The fill moved every start one value on: shift them back.
    for (int32_t v = nv; v > 0; v--) {
        gen_start[v] = gen_start[v - 1];
        kill_start[v] = kill_start[v - 1];
    }
    gen_start[0] = kill_start[0] = 0;
    free(read_stamp);
    free(write_stamp);

    // Predecessors of the ordered blocks, grouped by block.
    int64_t* pred_start = (int64_t*)xcalloc((size_t)nb + 2, sizeof(int64_t));
    for (int32_t p = 0; p < ir_block_order_count; p++) {
        int32_t succ[2];
        int32_t b = ir_block_order[p];
        if (b < 0 || b >= nb) continue;
        int n = ir_block_successors(&f->blocks[b], succ);
        for (int s = 0; s < n; s++)
            if (succ[s] >= 0 && succ[s] < nb) pred_start[succ[s] + 1]++;
    }
    for (int32_t b = 0; b < nb; b++) pred_start[b + 1] += pred_start[b];
    int32_t* preds = (int32_t*)xmalloc((size_t)(pred_start[nb] > 0 ? pred_start[nb] : 1) * sizeof(int32_t));
    int64_t* fill = (int64_t*)xmalloc(((size_t)nb + 1) * sizeof(int64_t));
    memcpy(fill, pred_start, ((size_t)nb + 1) * sizeof(int64_t));
    for (int32_t p = 0; p < ir_block_order_count; p++) {
        int32_t succ[2];
        int32_t b = ir_block_order[p];
        if (b < 0 || b >= nb) continue;
        int n = ir_block_successors(&f->blocks[b], succ);
        for (int s = 0; s < n; s++)
            if (succ[s] >= 0 && succ[s] < nb) preds[fill[succ[s]]++] = b;
    }

    // The (value, block) pairs, value by value; then grouped by block.
    int32_t* pair_value = nullptr;
    int32_t* pair_block = nullptr;
    int64_t pair_count = 0, pair_capacity = 0;
    bool fits = true;
    int32_t* kill_mark = (int32_t*)xcalloc((size_t)nb, sizeof(int32_t));
    int32_t* live_mark = (int32_t*)xcalloc((size_t)nb, sizeof(int32_t));
    int32_t* work = (int32_t*)xmalloc((size_t)nb * sizeof(int32_t));
    for (int32_t v = 0; v < nv && fits; v++) {
        if (gen_start[v] == gen_start[v + 1]) continue;
        int32_t stamp = v + 1;
        for (int64_t i = kill_start[v]; i < kill_start[v + 1]; i++) kill_mark[kill_blocks[i]] = stamp;
        int32_t top = 0;
        for (int64_t i = gen_start[v]; i < gen_start[v + 1]; i++) {
            live_mark[gen_blocks[i]] = stamp;
            work[top++] = gen_blocks[i];
        }
        while (top > 0 && fits) {
            int32_t b = work[--top];
            if (pair_count == budget) {
                fits = false;
                break;
            }
            if (live && pair_count == pair_capacity) {
                pair_capacity = (pair_count + 16) * 2;
                if (pair_capacity > budget) pair_capacity = budget;
                pair_value = (int32_t*)xrealloc(pair_value, (size_t)pair_capacity * sizeof(int32_t));
                pair_block = (int32_t*)xrealloc(pair_block, (size_t)pair_capacity * sizeof(int32_t));
            }
            if (live) {
                pair_value[pair_count] = v;
                pair_block[pair_count] = b;
            }
            pair_count++;
            for (int64_t i = pred_start[b]; i < pred_start[b + 1]; i++) {
                int32_t q = preds[i];
                if (kill_mark[q] == stamp || live_mark[q] == stamp) continue;
                live_mark[q] = stamp;
                work[top++] = q;
            }
        }
    }
    free(kill_mark);
    free(live_mark);
    free(work);
    free(fill);
    free(preds);
    free(pred_start);
    free(gen_start);
    free(gen_blocks);
    free(kill_start);
    free(kill_blocks);
    if (fits && live) {
        for (int64_t i = 0; i < pair_count; i++) live->start[pair_block[i] + 1]++;
        for (int32_t b = 0; b < nb; b++) live->start[b + 1] += live->start[b];
        int64_t* next = (int64_t*)xmalloc(((size_t)nb + 1) * sizeof(int64_t));
        memcpy(next, live->start, ((size_t)nb + 1) * sizeof(int64_t));
        live->values = (int32_t*)xmalloc((size_t)(pair_count > 0 ? pair_count : 1) * sizeof(int32_t));
        for (int64_t i = 0; i < pair_count; i++) live->values[next[pair_block[i]]++] = pair_value[i];
        free(next);
        live->total = pair_count;
    }
    free(pair_value);
    free(pair_block);
    return fits;
}

void ir_live_in_free(IrLiveIn* live) {
    free(live->start);
    free(live->values);
    live->start = nullptr;
    live->values = nullptr;
    live->total = 0;
}

IrPreds ir_predecessors(const IrFunc* f) {
    int32_t nb = f->block_count;
    IrPreds p = {(int32_t*)xcalloc((size_t)nb + 2, sizeof(int32_t)), nullptr};
    auto each_edge = [&](auto visit) {
        for (int32_t b = 0; b < nb; b++) {
            int32_t succ[2];
            int n = ir_block_successors(&f->blocks[b], succ);
            for (int k = 0; k < n; k++)
                if (succ[k] >= 0 && succ[k] < nb && !(k == 1 && succ[1] == succ[0])) visit(b, succ[k]);
        }
    };
    each_edge([&](int32_t, int32_t to) { p.start[to + 1]++; });
    for (int32_t b = 0; b < nb; b++) p.start[b + 1] += p.start[b];
    p.preds = (int32_t*)xmalloc((size_t)(p.start[nb] > 0 ? p.start[nb] : 1) * sizeof(int32_t));
    int32_t* fill = (int32_t*)xmalloc(((size_t)nb + 1) * sizeof(int32_t));
    for (int32_t b = 0; b < nb; b++) fill[b] = p.start[b];
    each_edge([&](int32_t from, int32_t to) { p.preds[fill[to]++] = from; });
    free(fill);
    return p;
}

void ir_predecessors_free(IrPreds* p) {
    free(p->start);
    free(p->preds);
    p->start = p->preds = nullptr;
}

int32_t* ir_count_predecessors(const IrFunc* f) {
    int32_t nb = f->block_count;
    int32_t* preds = (int32_t*)xcalloc((size_t)(nb > 0 ? nb : 1), sizeof(int32_t));
    for (int32_t i = 0; i < ir_block_order_count; i++) {
        int32_t b = ir_block_order[i];
        if (b < 0 || b >= nb || f->blocks[b].inst_count == 0) continue;
        int32_t succ[2];
        int n = ir_block_successors(&f->blocks[b], succ);
        for (int k = 0; k < n; k++)
            if (succ[k] >= 0 && succ[k] < nb && !(k == 1 && succ[1] == succ[0])) preds[succ[k]]++;
    }
    return preds;
}

int32_t* ir_dominators(IrFunc* f) {
    int32_t count = f->block_count;
    int32_t* idom = (int32_t*)xmalloc((size_t)(count > 0 ? count : 1) * sizeof(int32_t));
    for (int32_t b = 0; b < count; b++) idom[b] = -1;
    int32_t order_count = ir_block_order_count;
    if (count <= 0 || order_count <= 0) return idom;

    int32_t* position = (int32_t*)xmalloc((size_t)count * sizeof(int32_t));
    for (int32_t b = 0; b < count; b++) position[b] = -1;
    for (int32_t p = 0; p < order_count; p++) {
        int32_t b = ir_block_order[p];
        if (b >= 0 && b < count) position[b] = p;
    }
    // Predecessor lists (compressed: pred_start[b] .. pred_start[b + 1]),
    // each in the order of the block order.
    int32_t* pred_start = (int32_t*)xcalloc((size_t)count + 1, sizeof(int32_t));
    for (int32_t p = 0; p < order_count; p++) {
        const IrInst* last = nullptr;
        const IrBlock* block = &f->blocks[ir_block_order[p]];
        if (block->inst_count > 0) last = &block->insts[block->inst_count - 1];
        if (!last) continue;
        if (last->op == IR_JMP && last->target >= 0 && last->target < count) pred_start[last->target + 1]++;
        if (last->op == IR_BR) {
            if (last->target >= 0 && last->target < count) pred_start[last->target + 1]++;
            if (last->target_false >= 0 && last->target_false < count) pred_start[last->target_false + 1]++;
        }
    }
    for (int32_t b = 0; b < count; b++) pred_start[b + 1] += pred_start[b];
    int32_t* fill = (int32_t*)xmalloc((size_t)count * sizeof(int32_t));
    memcpy(fill, pred_start, (size_t)count * sizeof(int32_t));
    int32_t* preds = (int32_t*)xmalloc((size_t)(pred_start[count] > 0 ? pred_start[count] : 1) * sizeof(int32_t));
    for (int32_t p = 0; p < order_count; p++) {
        int32_t b = ir_block_order[p];
        const IrBlock* block = &f->blocks[b];
        if (block->inst_count == 0) continue;
        const IrInst* last = &block->insts[block->inst_count - 1];
        if (last->op == IR_JMP && last->target >= 0 && last->target < count) preds[fill[last->target]++] = b;
        if (last->op == IR_BR) {
            if (last->target >= 0 && last->target < count) preds[fill[last->target]++] = b;
            if (last->target_false >= 0 && last->target_false < count) preds[fill[last->target_false]++] = b;
        }
    }
    free(fill);

    int32_t first = ir_block_order[0];
    idom[first] = first;
    bool changed = true;
    while (changed) {
        changed = false;
        for (int32_t p = 1; p < order_count; p++) {
            int32_t b = ir_block_order[p];
            int32_t candidate = -1;
            for (int32_t k = pred_start[b]; k < pred_start[b + 1]; k++) {
                int32_t q = preds[k];
                if (position[q] < 0 || idom[q] < 0) continue;
                if (candidate < 0) {
                    candidate = q;
                    continue;
                }
                int32_t x = candidate, y = q;
                while (x != y) {
                    while (position[x] > position[y]) x = idom[x];
                    while (position[y] > position[x]) y = idom[y];
                }
                candidate = x;
            }
            if (candidate >= 0 && candidate != idom[b]) {
                idom[b] = candidate;
                changed = true;
            }
        }
    }
    free(position);
    free(pred_start);
    free(preds);
    return idom;
}
