// Neighbouring words side by side, for a target that loads and stores two
// words with one instruction (ARM64's ldp and stp). In a block, a load of the
// word next to one an earlier load reads moves up to right after it, and a
// store of the word next to one a later store writes moves down to right
// before it, when nothing in between forbids the move:
// - a load passes only pure operations, other loads and stores of other
//   words at the same base, none of which writes its base or destination or
//   reads its destination;
// - a store passes only pure operations and loads and stores of other words
//   at the same base, none of which writes the value or base it reads.
// Each access looks at most WINDOW instructions away, so the pass is linear.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "opt/passes.h"

namespace {

constexpr int32_t WINDOW = 16;

// 0 for an integer access, 1 for a float one, -1 for one that has no paired
// form: 8 bytes of either, or 4 of a float, at a base register (or the frame)
// and a displacement, the stored value a register or 0.
int access_class(const IrFunc* f, const IrInst* inst) {
    if (inst->addr.index >= 0 || (inst->addr.kind != IR_ADDR_VALUE && inst->addr.kind != IR_ADDR_FRAME)) return -1;
    bool is_float;
    if (inst->op == IR_LOAD) {
        if ((inst->flags & IRF_PARAM) || inst->dst < 0 || inst->dst >= f->value_count || inst->dst2 >= 0) return -1;
        is_float = f->values[inst->dst].cls == IR_FLOAT;
    } else if (inst->op == IR_STORE) {
        if ((inst->flags & IRF_IMM) && ((inst->flags & IRF_FLOAT) || inst->imm != 0)) return -1;
        is_float = (inst->flags & (IRF_FLOAT | IRF_IMM)) == IRF_FLOAT;
    } else {
        return -1;
    }
    if (inst->size != 8 && !(is_float && inst->size == 4)) return -1;
    return is_float ? 1 : 0;
}

bool same_base(const IrAddr& a, const IrAddr& b) {
    return a.kind == b.kind && a.base == b.base && a.index == b.index && a.data_off == b.data_off;
}

// Two accesses of the same kind and class whose words are neighbours.
bool neighbours(const IrFunc* f, const IrInst* a, const IrInst* b) {
    if (a->op != b->op || a->size != b->size || access_class(f, a) < 0 || access_class(f, a) != access_class(f, b))
        return false;
    if (!same_base(a->addr, b->addr)) return false;
    int64_t apart = a->addr.disp - b->addr.disp;
    return apart == a->size || apart == -(int64_t)a->size;
}


// A load or store at the same base as access whose bytes do not overlap it.
bool touches_other_bytes(const IrInst* inst, const IrInst* access) {
    if ((inst->op != IR_LOAD && inst->op != IR_STORE) || !same_base(inst->addr, access->addr)) return false;
    return inst->addr.disp + inst->size <= access->addr.disp || access->addr.disp + access->size <= inst->addr.disp;
}

// Moves the instruction at `from` to `to` in the block (and its flag with it).
void move_inst(IrBlock* block, std::vector<uint8_t>& paired, int32_t from, int32_t to) {
    IrInst inst = block->insts[from];
    uint8_t flag = paired[(size_t)from];
    if (from > to) {
        memmove(&block->insts[to + 1], &block->insts[to], (size_t)(from - to) * sizeof(IrInst));
        memmove(&paired[(size_t)to + 1], &paired[(size_t)to], (size_t)(from - to));
    } else {
        memmove(&block->insts[from], &block->insts[from + 1], (size_t)(to - from) * sizeof(IrInst));
        memmove(&paired[(size_t)from], &paired[(size_t)from + 1], (size_t)(to - from));
    }
    block->insts[to] = inst;
    paired[(size_t)to] = flag;
}

// The earlier load the load at p can join, or -1.
int32_t load_partner(const IrFunc* f, IrBlock* block, const std::vector<uint8_t>& paired, int32_t p) {
    IrInst* load = &block->insts[p];
    for (int32_t q = p - 1; q >= 0 && q >= p - WINDOW; q--) {
        IrInst* x = &block->insts[q];
        if (!paired[(size_t)q] && neighbours(f, x, load)) return q;
        if (x->op == IR_STORE ? !touches_other_bytes(x, load) : !ir_op_is_pure(x->op)) return -1;
        if (ir_inst_writes(x, load->addr.base) || ir_inst_writes(x, load->dst) || ir_inst_reads(x, load->dst))
            return -1;
    }
    return -1;
}

// The later store the store at p can join, or -1.
int32_t store_partner(const IrFunc* f, IrBlock* block, const std::vector<uint8_t>& paired, int32_t p) {
    IrInst* store = &block->insts[p];
    int32_t value = (store->flags & IRF_IMM) ? -1 : store->a;
    int32_t last = block->inst_count - 1;   // the terminator stays last
    for (int32_t r = p + 1; r < last && r <= p + WINDOW; r++) {
        IrInst* x = &block->insts[r];
        if (!paired[(size_t)r] && neighbours(f, x, store)) return r;
        bool memory = x->op == IR_LOAD || x->op == IR_STORE;
        if (memory ? !touches_other_bytes(x, store) : !ir_op_is_pure(x->op)) return -1;
        if (ir_inst_writes(x, value) || ir_inst_writes(x, store->addr.base)) return -1;
    }
    return -1;
}

}  // namespace

bool opt_cluster_memory(IrFunc* f) {
    bool changed = false;
    std::vector<uint8_t> paired;
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        int32_t n = block->inst_count;
        paired.assign((size_t)n, 0);
        for (int32_t p = 0; p < n; p++) {
            IrInst* inst = &block->insts[p];
            if (paired[(size_t)p] || inst->op != IR_LOAD || access_class(f, inst) < 0) continue;
            int32_t q = load_partner(f, block, paired, p);
            if (q < 0) continue;
            if (q + 1 != p) {
                move_inst(block, paired, p, q + 1);
                changed = true;
            }
            paired[(size_t)q] = paired[(size_t)q + 1] = 1;
        }
        for (int32_t p = n - 1; p >= 0; p--) {
            IrInst* inst = &block->insts[p];
            if (paired[(size_t)p] || inst->op != IR_STORE || access_class(f, inst) < 0) continue;
            int32_t r = store_partner(f, block, paired, p);
            if (r < 0) continue;
            if (r - 1 != p) {
                move_inst(block, paired, p, r - 1);
                changed = true;
            }
            paired[(size_t)r - 1] = paired[(size_t)r] = 1;
        }
    }
    return changed;
}
