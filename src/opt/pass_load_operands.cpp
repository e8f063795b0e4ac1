// Loads beside the instruction that reads them, for a target whose
// arithmetic and compares read memory themselves. The emitter folds a load
// into the instruction right after it when that instruction is the value's
// only reader: `c = table[i] ^ (c >> 8)` loads, shifts, then xors, and the
// load stood one instruction too early to become the xor's operand. A load
// whose value one later instruction of its block reads moves down to just
// before it, past instructions that neither write memory nor the load's
// address values nor touch its value; and an add, and, or or xor that reads
// the loaded value first reads it second instead, where the emitter looks
// for it.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

// How far down a load moves.
constexpr int32_t load_reach = 8;

bool writes_memory(const IrInst* inst) { return inst->op == IR_STORE || ir_op_clobbers_memory(inst->op); }

// Integer operations only: a float one that swapped its operands could pass
// on the other NaN.
bool commutes(uint8_t op) { return op == IR_ADD || op == IR_AND || op == IR_OR || op == IR_XOR; }

// Whether the instruction reads v where the emitter takes a memory operand:
// the right operand of arithmetic, either side of a compare.
bool reads_as_operand(const IrInst* inst, int32_t v) {
    switch (inst->op) {
    case IR_BR:
    case IR_SET: return !(inst->flags & IRF_FLOAT) && (inst->a == v || (!(inst->flags & IRF_IMM) && inst->b == v));
    case IR_ADD:
    case IR_SUB:
    case IR_AND:
    case IR_OR:
    case IR_XOR: return !(inst->flags & IRF_IMM) && inst->b == v && inst->a != v;
    case IR_FADD:
    case IR_FSUB:
    case IR_FMUL:
    case IR_FDIV: return inst->b == v && inst->a != v;
    default: return false;
    }
}

// Moves the load at i of the block down to its reader when it may; true
// when it moved.
bool move_down(IrFunc* f, IrBlock* block, int32_t i, const int32_t* uses, const int32_t* defs) {
    const IrInst* load = &block->insts[i];
    int32_t v = load->dst;
    if (load->op != IR_LOAD || (load->flags & IRF_PARAM) || v < 0 || v >= f->value_count || load->dst2 >= 0)
        return false;
    if (uses[v] != 1 || defs[v] != 1 || (load->size != 4 && load->size != 8)) return false;
    int32_t base = load->addr.kind == IR_ADDR_VALUE ? load->addr.base : -1, index = load->addr.index;
    int32_t end = block->inst_count < i + 1 + load_reach ? block->inst_count : i + 1 + load_reach;
    int32_t reader = -1;
    for (int32_t j = i + 1; j < end && reader < 0; j++) {
        IrInst* inst = &block->insts[j];
        if (ir_inst_reads(inst, v)) {
            reader = j;
            break;
        }
        // Nothing the load could fault before moves above it either.
        if (writes_memory(inst) || ir_op_divides(inst->op) || ir_inst_writes(inst, v) ||
            ir_inst_writes(inst, base) || ir_inst_writes(inst, index) || ir_op_is_terminator(inst->op))
            return false;
    }
    if (reader < 0) return false;
    IrInst* user = &block->insts[reader];
    // A reader whose other operand is loaded right before it already has
    // its memory operand.
    const IrInst* before = &block->insts[reader - 1];
    if (reader - 1 != i && before->op == IR_LOAD && before->dst >= 0 && before->dst != v && ir_inst_reads(user, before->dst))
        return false;
    if (commutes(user->op) && !(user->flags & IRF_IMM) && user->a == v && user->b != v && user->b >= 0) {
        user->a = user->b;
        user->b = v;
    }
    if (!reads_as_operand(user, v) || reader == i + 1) return false;
    IrInst moved = block->insts[i];
    memmove(&block->insts[i], &block->insts[i + 1], (size_t)(reader - 1 - i) * sizeof(IrInst));
    block->insts[reader - 1] = moved;
    return true;
}

}  // namespace

bool opt_loads_beside_readers(IrFunc* f) {
    size_t n = (size_t)(f->value_count > 0 ? f->value_count : 1);
    int32_t* uses = (int32_t*)xmalloc(n * sizeof(int32_t));
    int32_t* defs = (int32_t*)xmalloc(n * sizeof(int32_t));
    ir_count_uses(f, uses, defs);
    bool changed = false;
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        // From the bottom up, so that a load moved down is not met again.
        for (int32_t i = block->inst_count - 2; i >= 0; i--)
            if (move_down(f, block, i, uses, defs)) changed = true;
    }
    free(uses);
    free(defs);
    return changed;
}
