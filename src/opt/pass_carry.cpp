// Values carried to the next pass of a loop: in an innermost loop whose only
// write to memory is a store to element i of an array (i stepping by k each
// pass), a load of element i - k reads what that store wrote the pass
// before. The load becomes a copy of a value that the store's operand sets
// just after the store; a new block on the way into the loop loads its
// first value. `cur[j] = f(cur[j - 1])` then keeps cur[j - 1] in a register
// instead of waiting each pass for the store to reach memory and come back.
//
// It runs after the loop tails are copied: then every way into a loop runs
// the loop's first block, and the first pass reaches the load before any
// way out, so the load before the loop reads an address the first pass
// reads anyway (it cannot fault where the loop would not).
#include <cstdint>
#include <cstdlib>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

// Larger loops are left as they are: the checks walk the loop's blocks and
// their dominators for each candidate.
constexpr int32_t max_loop_blocks = 64;

// Instructions that write memory (or may: calls and primitives).
bool writes_memory(const IrInst* inst) {
    switch (inst->op) {
    case IR_STORE:
    case IR_COPY:
    case IR_ZERO:
    case IR_CALL:
    case IR_CALLRT:
    case IR_CCALL:
    case IR_PRIM: return true;
    default: return false;
    }
}

struct CarryLoop {
    IrFunc* f;
    const int32_t* idom;
    const int32_t* depth;     // per block: its depth in the dominator tree (-1 not reached)
    const int32_t* blocks;    // the loop's blocks
    int32_t block_count;
    int32_t loop;
    int32_t header;           // the one block entered from outside
};

// Whether block a dominates block b (a walk up b's dominators, bounded by
// the depth of b less a's).
bool dominates(const CarryLoop& c, int32_t a, int32_t b) {
    if (c.depth[a] < 0 || c.depth[b] < 0) return false;
    while (c.depth[b] > c.depth[a]) b = c.idom[b];
    return a == b;
}

// Whether instruction (ab, ai) runs before (bb, bi) in every pass that runs both.
bool before(const CarryLoop& c, int32_t ab, int32_t ai, int32_t bb, int32_t bi) {
    return ab == bb ? ai < bi : dominates(c, ab, bb);
}

bool in_loop(const CarryLoop& c, int32_t b) { return b >= 0 && b < c.f->block_count && c.f->blocks[b].loop_index == c.loop; }

// Every pass reaches block b before it can leave the loop or start the next
// pass: each block of the loop that b does not dominate goes on only to
// blocks of the loop other than the header.
bool reached_every_pass(const CarryLoop& c, int32_t b) {
    for (int32_t k = 0; k < c.block_count; k++) {
        int32_t x = c.blocks[k];
        if (dominates(c, b, x)) continue;
        int32_t succ[2];
        int32_t n = ir_block_successors(&c.f->blocks[x], succ);
        for (int32_t s = 0; s < n; s++)
            if (!in_loop(c, succ[s]) || succ[s] == c.header) return false;
    }
    return true;
}

// Every way back to the header passes block b.
bool on_every_way_back(const CarryLoop& c, int32_t b) {
    for (int32_t k = 0; k < c.block_count; k++) {
        int32_t x = c.blocks[k];
        int32_t succ[2];
        int32_t n = ir_block_successors(&c.f->blocks[x], succ);
        for (int32_t s = 0; s < n; s++)
            if (succ[s] == c.header && !dominates(c, b, x)) return false;
    }
    return true;
}

// The new value holding what a load of `size` bytes (extended as flags say)
// reads after the store of `stored`, set right after the store.
IrInst carried_copy(const IrInst* load, int32_t carried, int32_t stored) {
    IrInst set = ir_inst_blank(load->size == 8 ? IR_MOV : IR_EXT);
    set.dst = carried;
    set.a = stored;
    set.width = 64;
    if (load->size != 8) {
        set.imm = 8 * load->size;
        set.flags = load->flags & IRF_SIGNED;
    }
    return set;
}

// The loop's one store to [base + i * scale + disp] and the loads of the
// element k before it; returns whether anything changed.
bool carry_in_loop(CarryLoop& c) {
    IrFunc* f = c.f;
    int32_t store_block = -1, store_at = -1;
    for (int32_t k = 0; k < c.block_count; k++) {
        const IrBlock* block = &f->blocks[c.blocks[k]];
        for (int32_t i = 0; i < block->inst_count; i++) {
            if (!writes_memory(&block->insts[i])) continue;
            if (store_block >= 0 || block->insts[i].op != IR_STORE) return false;
            store_block = c.blocks[k];
            store_at = i;
        }
    }
    if (store_block < 0) return false;
    const IrInst store = f->blocks[store_block].insts[store_at];
    const IrAddr& at = store.addr;
    if ((store.flags & (IRF_FLOAT | IRF_IMM)) || store.a < 0 || at.kind != IR_ADDR_VALUE || at.index < 0 ||
        at.base == at.index)
        return false;
    if (store.size != 1 && store.size != 2 && store.size != 4 && store.size != 8) return false;

    // The index steps by a constant once a pass, after the store; the base
    // stays as it is.
    int32_t step_block = -1, step_at = -1;
    int64_t step = 0;
    for (int32_t k = 0; k < c.block_count; k++) {
        const IrBlock* block = &f->blocks[c.blocks[k]];
        for (int32_t i = 0; i < block->inst_count; i++) {
            const IrInst* inst = &block->insts[i];
            if (ir_inst_writes(inst, at.base)) return false;
            if (!ir_inst_writes(inst, at.index)) continue;
            bool steps = (inst->op == IR_ADD || inst->op == IR_SUB) && (inst->flags & IRF_IMM) &&
                         inst->a == at.index && inst->dst == at.index && inst->dst2 < 0 && inst->width == 64 &&
                         inst->imm != 0 && inst->imm > INT32_MIN && inst->imm < INT32_MAX;
            if (!steps || step_block >= 0) return false;
            step_block = c.blocks[k];
            step_at = i;
            step = inst->op == IR_ADD ? inst->imm : -inst->imm;
        }
    }
    if (step_block < 0 || !before(c, store_block, store_at, step_block, step_at)) return false;
    if (!on_every_way_back(c, store_block) || !on_every_way_back(c, step_block)) return false;
    int64_t disp = at.disp - step * at.scale;

    bool changed = false;
    int32_t carried = -1;
    IrInst first{};
    for (int32_t k = 0; k < c.block_count && !changed; k++) {
        int32_t b = c.blocks[k];
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* load = &block->insts[i];
            if (load->op != IR_LOAD || load->dst < 0 || load->dst2 >= 0 || (load->flags & (IRF_FLOAT | IRF_PARAM)))
                continue;
            if (f->values[load->dst].cls != IR_INT || load->size != store.size || load->addr.kind != IR_ADDR_VALUE)
                continue;
            if (load->addr.base != at.base || load->addr.index != at.index || load->addr.scale != at.scale ||
                load->addr.disp != disp)
                continue;
            if (!before(c, b, i, store_block, store_at) || !reached_every_pass(c, b)) continue;
            // The load reads what the last pass stored: a copy of the carried value.
            carried = ir_new_value(f, IR_INT, 0);
            f->values[carried].is_var = 1;
            first = *load;
            first.dst = carried;
            int32_t dst = load->dst;
            *load = ir_inst_blank(IR_MOV);
            load->dst = dst;
            load->a = carried;
            load->width = 64;
            changed = true;
            break;
        }
    }
    if (!changed) return false;
    IrInst set = carried_copy(&first, carried, store.a);
    ir_insert_inst(&f->blocks[store_block], store_at + 1, &set);

    // The way in: every jump from outside to the header goes through a new
    // block that loads the first value.
    int32_t entry = ir_new_block(f);
    IrBlock* pre = &f->blocks[entry];
    pre->loop_index = f->loops[c.loop].parent;
    ir_insert_inst(pre, 0, &first);
    IrInst jump = ir_inst_blank(IR_JMP);
    jump.target = c.header;
    ir_insert_inst(pre, 1, &jump);
    for (int32_t b = 0; b < f->block_count - 1; b++) {
        IrBlock* from = &f->blocks[b];
        if (from->inst_count == 0 || in_loop(c, b)) continue;
        IrInst* last = &from->insts[from->inst_count - 1];
        if ((last->op == IR_JMP || last->op == IR_BR) && last->target == c.header) last->target = entry;
        if (last->op == IR_BR && last->target_false == c.header) last->target_false = entry;
    }
    return true;
}

}  // namespace

bool opt_carry_stored_values(IrFunc* f) {
    if (f->block_count == 0 || f->loop_count == 0) return false;
    ir_order_blocks(f);
    int32_t* idom = ir_dominators(f);
    int32_t n = f->block_count;
    // Depths in the dominator tree, in block order (a block's dominator comes first).
    int32_t* depth = (int32_t*)xmalloc(sizeof(int32_t) * (size_t)n);
    for (int32_t b = 0; b < n; b++) depth[b] = -1;
    for (int32_t i = 0; i < ir_block_order_count; i++) {
        int32_t b = ir_block_order[i];
        if (b < 0 || b >= n || idom[b] < 0) continue;
        depth[b] = idom[b] == b ? 0 : depth[idom[b]] >= 0 ? depth[idom[b]] + 1 : -1;
    }
    // Innermost loops only, with their reached blocks and the one header
    // entered from outside.
    int32_t loops = f->loop_count;
    uint8_t* outer = (uint8_t*)xcalloc((size_t)loops, 1);
    for (int32_t l = 0; l < loops; l++)
        if (f->loops[l].parent >= 0 && f->loops[l].parent < loops) outer[f->loops[l].parent] = 1;
    int32_t* count = (int32_t*)xcalloc((size_t)loops + 1, sizeof(int32_t));
    int32_t* header = (int32_t*)xmalloc(sizeof(int32_t) * (size_t)loops);
    for (int32_t l = 0; l < loops; l++) header[l] = -1;
    for (int32_t b = 0; b < n; b++) {
        int32_t l = f->blocks[b].loop_index;
        if (l >= 0 && l < loops && depth[b] >= 0) count[l + 1]++;
    }
    for (int32_t l = 0; l < loops; l++) count[l + 1] += count[l];
    int32_t* members = (int32_t*)xmalloc(sizeof(int32_t) * (size_t)(count[loops] > 0 ? count[loops] : 1));
    int32_t* fill = (int32_t*)xmalloc(sizeof(int32_t) * (size_t)loops);
    for (int32_t l = 0; l < loops; l++) fill[l] = count[l];
    for (int32_t b = 0; b < n; b++) {
        int32_t l = f->blocks[b].loop_index;
        if (l >= 0 && l < loops && depth[b] >= 0) members[fill[l]++] = b;
    }
    for (int32_t b = 0; b < n; b++) {
        if (depth[b] < 0 || f->blocks[b].inst_count == 0) continue;
        int32_t succ[2];
        int32_t k = ir_block_successors(&f->blocks[b], succ);
        for (int32_t s = 0; s < k; s++) {
            int32_t t = succ[s];
            if (t < 0 || t >= n) continue;
            int32_t l = f->blocks[t].loop_index;
            if (l < 0 || l >= loops || f->blocks[b].loop_index == l) continue;
            header[l] = header[l] == -1 || header[l] == t ? t : -2;
        }
    }
    bool changed = false;
    int32_t entry = ir_block_order_count > 0 ? ir_block_order[0] : 0;
    for (int32_t l = 0; l < loops; l++) {
        if (outer[l] || header[l] < 0 || header[l] == entry || header[l] == 0) continue;
        if (count[l + 1] - count[l] > max_loop_blocks) continue;
        CarryLoop c{f, idom, depth, members + count[l], count[l + 1] - count[l], l, header[l]};
        changed |= carry_in_loop(c);
    }
    free(fill);
    free(members);
    free(header);
    free(count);
    free(outer);
    free(depth);
    free(idom);
    if (changed) ir_order_blocks(f);
    return changed;
}
