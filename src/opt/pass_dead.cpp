// Removing dead instructions: compaction of nops, dead pure instructions by
// use counts, dead definitions by liveness, and mark and sweep from the
// instructions with effects. Values are not single-assignment, so every
// pass here counts definitions or follows the order inside a block.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/passes.h"

static void inst_to_nop(IrInst* inst) {
    inst->op = IR_NOP;
    inst->dst = -1;
    inst->dst2 = -1;
    inst->a = -1;
    inst->b = -1;
}

void ir_remove_nops(IrFunc* f) {
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        int32_t kept = 0;
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* inst = &block->insts[i];
            if (inst->op == IR_NOP) {
                free(inst->args);
                free(inst->arg_sizes);
                continue;
            }
            if (inst->op == IR_MOV && inst->dst == inst->a) continue;
            if (kept != i) block->insts[kept] = *inst;
            kept++;
        }
        block->inst_count = kept;
    }
}

void opt_remove_dead_pure(IrFunc* f, int32_t* uses) {
    // Each sweep goes backwards and lowers the counts of what it deletes, so
    // a chain of dead instructions in order usually goes in one sweep.
    int32_t ud[68];
    bool changed = true;
    while (changed) {
        changed = false;
        ir_count_uses(f, uses, nullptr);
        for (int32_t b = f->block_count - 1; b >= 0; b--) {
            IrBlock* block = &f->blocks[b];
            for (int32_t i = block->inst_count - 1; i >= 0; i--) {
                IrInst* inst = &block->insts[i];
                if (!ir_op_is_pure(inst->op) || inst->dst < 0 || uses[inst->dst] != 0) continue;
                if (inst->dst2 >= 0 && uses[inst->dst2] != 0) continue;
                ir_inst_uses_defs(inst, ud);
                for (int32_t k = 0; k < ud[64]; k++) uses[ud[k]]--;
                inst_to_nop(inst);
                changed = true;
            }
        }
    }
}

void opt_remove_dead_defs(IrFunc* f) {
    ir_order_blocks(f);
    IrLiveIn live_in;
    // Past the budget (the passes grew the live regions well beyond what the
    // tier took the function with) the pass is left out.
    if (ir_live_in(f, opt_live_budget * 4, &live_in)) {
        // live[v] == k + 1: v is live at this point of the k-th block in order.
        int32_t* live = (int32_t*)xcalloc((size_t)f->value_count + 1, sizeof(int32_t));
        int32_t ud[68];
        for (int32_t k = 0; k < ir_block_order_count; k++) {
            int32_t b = ir_block_order[k];
            int32_t stamp = k + 1;
            IrBlock* block = &f->blocks[b];
            int32_t succ[2];
            int n = ir_block_successors(block, succ);
            for (int s = 0; s < n; s++) {
                if (succ[s] < 0 || succ[s] >= f->block_count) continue;
                for (int64_t j = live_in.start[succ[s]]; j < live_in.start[succ[s] + 1]; j++)
                    live[live_in.values[j]] = stamp;
            }
            for (int32_t i = block->inst_count - 1; i >= 0; i--) {
                IrInst* inst = &block->insts[i];
                if (ir_op_is_pure(inst->op) && inst->dst >= 0 && live[inst->dst] != stamp &&
                    (inst->dst2 < 0 || live[inst->dst2] != stamp)) {
                    inst_to_nop(inst);
                    continue;
                }
                ir_inst_uses_defs(inst, ud);
                for (int32_t d = 0; d < ud[67]; d++) live[ud[65 + d]] = 0;
                for (int32_t u = 0; u < ud[64]; u++) live[ud[u]] = stamp;
            }
        }
        free(live);
    }
    ir_live_in_free(&live_in);
    ir_remove_nops(f);
}

void opt_sweep_dead_code(IrFunc* f) {
    int32_t nv = f->value_count;
    int32_t nb = f->block_count;
    // Instructions are numbered across blocks: first[b] is block b's first.
    int32_t* first = (int32_t*)xmalloc(((size_t)nb + 1) * sizeof(int32_t));
    int32_t total = 0;
    for (int32_t b = 0; b < nb; b++) {
        first[b] = total;
        total += f->blocks[b].inst_count;
    }
    first[nb] = total;

    // Definition sites per value, in block and instruction order.
    int32_t* site_start = (int32_t*)xcalloc((size_t)nv + 1, sizeof(int32_t));
    int32_t ud[68];
    for (int32_t b = 0; b < nb; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            ir_inst_uses_defs(&f->blocks[b].insts[i], ud);
            for (int32_t d = 0; d < ud[67]; d++) site_start[ud[65 + d] + 1]++;
        }
    for (int32_t v = 0; v < nv; v++) site_start[v + 1] += site_start[v];
    int32_t* sites = (int32_t*)xmalloc(((size_t)site_start[nv] + 1) * sizeof(int32_t));
    int32_t* fill = (int32_t*)xmalloc(((size_t)nv + 1) * sizeof(int32_t));
    memcpy(fill, site_start, (size_t)nv * sizeof(int32_t));

    // For every read, the nearest earlier writer of the value in the same
    // block (-1: none), found in one forward walk per block.
    int32_t* read_start = (int32_t*)xmalloc(((size_t)total + 1) * sizeof(int32_t));
    int32_t read_total = 0;
    for (int32_t b = 0; b < nb; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            read_start[first[b] + i] = read_total;
            ir_inst_uses_defs(&f->blocks[b].insts[i], ud);
            read_total += ud[64];
        }
    read_start[total] = read_total;
    int32_t* read_value = (int32_t*)xmalloc(((size_t)read_total + 1) * sizeof(int32_t));
    int32_t* read_writer = (int32_t*)xmalloc(((size_t)read_total + 1) * sizeof(int32_t));
    int32_t* last_writer = (int32_t*)xmalloc(((size_t)nv + 1) * sizeof(int32_t));
    int32_t* last_block = (int32_t*)xmalloc(((size_t)nv + 1) * sizeof(int32_t));
    for (int32_t v = 0; v < nv; v++) last_block[v] = -1;
    for (int32_t b = 0; b < nb; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            int32_t n = first[b] + i;
            ir_inst_uses_defs(&f->blocks[b].insts[i], ud);
            for (int32_t u = 0; u < ud[64]; u++) {
                int32_t v = ud[u];
                read_value[read_start[n] + u] = v;
                read_writer[read_start[n] + u] = last_block[v] == b ? last_writer[v] : -1;
            }
            for (int32_t d = 0; d < ud[67]; d++) {
                int32_t v = ud[65 + d];
                sites[fill[v]++] = n;
                last_block[v] = b;
                last_writer[v] = n;
            }
        }

    uint8_t* mark = (uint8_t*)xcalloc((size_t)total + 1, 1);
    uint8_t* all_sites_pushed = (uint8_t*)xcalloc((size_t)nv + 1, 1);
    int32_t work_cap = 64;
    int32_t work_count = 0;
    int32_t* work = (int32_t*)xmalloc((size_t)work_cap * sizeof(int32_t));
    auto push = [&](int32_t n) {
        if (mark[n]) return;
        mark[n] = 1;
        if (work_count == work_cap) {
            work_cap *= 2;
            work = (int32_t*)xrealloc(work, (size_t)work_cap * sizeof(int32_t));
        }
        work[work_count++] = n;
    };
    for (int32_t b = 0; b < nb; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            uint8_t op = f->blocks[b].insts[i].op;
            if (op != IR_NOP && !ir_op_is_pure(op)) push(first[b] + i);
        }
    while (work_count > 0) {
        int32_t n = work[--work_count];
        for (int32_t r = read_start[n]; r < read_start[n + 1]; r++) {
            if (read_writer[r] >= 0) {
                push(read_writer[r]);
                continue;
            }
            int32_t v = read_value[r];
            if (all_sites_pushed[v]) continue;
            all_sites_pushed[v] = 1;
            for (int32_t s = site_start[v]; s < site_start[v + 1]; s++) push(sites[s]);
        }
    }
    for (int32_t b = 0; b < nb; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            IrInst* inst = &f->blocks[b].insts[i];
            if (mark[first[b] + i] || !ir_op_is_pure(inst->op)) continue;
            inst_to_nop(inst);
            inst->flags = 0;
            free(inst->args);
            free(inst->arg_sizes);
            inst->args = nullptr;
            inst->arg_sizes = nullptr;
            inst->argc = 0;
        }
    free(work);
    free(all_sites_pushed);
    free(mark);
    free(last_block);
    free(last_writer);
    free(read_writer);
    free(read_value);
    free(read_start);
    free(fill);
    free(sites);
    free(site_start);
    free(first);
}
