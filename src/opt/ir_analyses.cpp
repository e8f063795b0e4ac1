// The analyses every pass, the register allocator and the IR emitters rest
// on: the values an instruction reads and writes, use and definition counts,
// live-in and live-out bit sets, and immediate dominators.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/ir.h"

// The read lists hold 64 entries: at most this many call arguments, plus the
// callee value of a call through a function value.
static constexpr int32_t MAX_CALL_ARGS = 63;

static bool is_call(uint8_t op) { return op == IR_CALL || op == IR_CALLRT || op == IR_CCALL; }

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
    if (!(inst->flags & IRF_IMM) && inst->b >= 0) slots[n++] = &inst->b;
    if (has_address(inst->op)) {
        if (inst->addr.kind == IR_ADDR_VALUE && inst->addr.base >= 0) slots[n++] = &inst->addr.base;
        if (inst->addr.index >= 0) slots[n++] = &inst->addr.index;
    }
    return n;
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

// Live sets are dense (one bit per value and block), but a block's gen and
// kill sets are kept as short lists of values: they are seldom more than a
// few entries, and dense ones would double the memory of a large function.
void ir_liveness(IrBlock* blocks, int32_t block_count, int32_t words, uint64_t** live_in, uint64_t** live_out) {
    size_t total = (size_t)(block_count > 0 ? block_count : 0) * (size_t)(words > 0 ? words : 0);
    uint64_t* in = (uint64_t*)xcalloc(total, sizeof(uint64_t));
    uint64_t* out = (uint64_t*)xcalloc(total, sizeof(uint64_t));
    *live_in = in;
    *live_out = out;
    if (block_count <= 0 || words <= 0) return;

    // gen of block b: gen_values[gen_start[b] .. gen_start[b + 1]), kill alike.
    int64_t limit = (int64_t)words * 64;
    int32_t* read_stamp = (int32_t*)xcalloc((size_t)limit, sizeof(int32_t));
    int32_t* write_stamp = (int32_t*)xcalloc((size_t)limit, sizeof(int32_t));
    int64_t* gen_start = (int64_t*)xcalloc((size_t)block_count + 1, sizeof(int64_t));
    int64_t* kill_start = (int64_t*)xcalloc((size_t)block_count + 1, sizeof(int64_t));
    int32_t *gen_values = nullptr, *kill_values = nullptr;
    int64_t gen_count = 0, gen_capacity = 0, kill_count = 0, kill_capacity = 0;
    for (int32_t b = 0; b < block_count; b++) {
        gen_start[b] = gen_count;
        kill_start[b] = kill_count;
        const IrBlock* block = &blocks[b];
        if (!(block->flags & 1)) continue;
        for (int32_t i = 0; i < block->inst_count; i++) {
            int32_t ud[68];
            ir_inst_uses_defs(&block->insts[i], ud);
            for (int32_t r = 0; r < ud[64]; r++) {
                int32_t v = ud[r];
                if (v >= limit || write_stamp[v] == b + 1 || read_stamp[v] == b + 1) continue;
                read_stamp[v] = b + 1;
                if (gen_count == gen_capacity) {
                    gen_capacity = (gen_count + 5) * 2;
                    gen_values = (int32_t*)xrealloc(gen_values, (size_t)gen_capacity * sizeof(int32_t));
                }
                gen_values[gen_count++] = v;
            }
            for (int32_t w = 0; w < ud[67]; w++) {
                int32_t v = ud[65 + w];
                if (v >= limit || write_stamp[v] == b + 1) continue;
                write_stamp[v] = b + 1;
                if (kill_count == kill_capacity) {
                    kill_capacity = (kill_count + 5) * 2;
                    kill_values = (int32_t*)xrealloc(kill_values, (size_t)kill_capacity * sizeof(int32_t));
                }
                kill_values[kill_count++] = v;
            }
        }
    }
    gen_start[block_count] = gen_count;
    kill_start[block_count] = kill_count;
    free(read_stamp);
    free(write_stamp);

    uint64_t* next = (uint64_t*)xmalloc((size_t)words * sizeof(uint64_t));
    bool changed = true;
    while (changed) {
        changed = false;
        for (int32_t p = ir_block_order_count - 1; p >= 0; p--) {
            int32_t b = ir_block_order[p];
            if (b < 0 || b >= block_count) continue;
            uint64_t* o = out + (size_t)b * words;
            int32_t succ[2];
            int n = ir_block_successors(&blocks[b], succ);
            for (int s = 0; s < n; s++) {
                if (succ[s] < 0 || succ[s] >= block_count) continue;
                const uint64_t* si = in + (size_t)succ[s] * words;
                for (int32_t w = 0; w < words; w++) o[w] |= si[w];
            }
            // in = gen | (out & ~kill)
            memcpy(next, o, (size_t)words * sizeof(uint64_t));
            for (int64_t k = kill_start[b]; k < kill_start[b + 1]; k++)
                next[kill_values[k] / 64] &= ~((uint64_t)1 << (kill_values[k] % 64));
            for (int64_t k = gen_start[b]; k < gen_start[b + 1]; k++)
                next[gen_values[k] / 64] |= (uint64_t)1 << (gen_values[k] % 64);
            uint64_t* i = in + (size_t)b * words;
            if (memcmp(next, i, (size_t)words * sizeof(uint64_t)) != 0) {
                memcpy(i, next, (size_t)words * sizeof(uint64_t));
                changed = true;
            }
        }
    }
    free(next);
    free(gen_start);
    free(kill_start);
    free(gen_values);
    free(kill_values);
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
