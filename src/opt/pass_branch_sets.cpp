// Choices of 0 or 1 made by a branch: `x = 1; if a == b then x = 0 end`
// branches around a block that only sets x. When the value before the
// branch is the other of 0 and 1, set in the branching block itself, x is
// the comparison's own result: one set (setcc, cset) before the branch,
// which becomes a jump to where both ways meet. The same holds of a choice
// of 0 or 1 stored to one address on both ways.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

// Per value: the constant 0 or 1 its one definition sets, else -1.
struct Constants {
    int8_t* of;
};

// The constant 0 or 1 an integer imm, or a move of a value that holds one,
// sets; or -1.
int64_t zero_or_one(const IrFunc* f, const Constants* k, const IrInst* inst) {
    if (inst->dst < 0 || inst->dst >= f->value_count || inst->dst2 >= 0 || f->values[inst->dst].cls != IR_INT) return -1;
    if (inst->op == IR_IMM) return inst->imm == 0 || inst->imm == 1 ? inst->imm : -1;
    if (inst->op == IR_MOV && !(inst->flags & IRF_IMM) && inst->a >= 0 && inst->a < f->value_count) return k->of[inst->a];
    return -1;
}

// The one instruction of the branch's side `side` (0 true, 1 false) when
// that block holds only it and a jump to the other side (*join), else null.
const IrInst* lone_arm_inst(const IrFunc* f, const IrInst* br, int side, int32_t* join) {
    int32_t t = side == 0 ? br->target : br->target_false;
    *join = side == 0 ? br->target_false : br->target;
    const IrBlock* arm = &f->blocks[t];
    if (arm->inst_count != 2 || arm->insts[1].op != IR_JMP || arm->insts[1].target != *join) return nullptr;
    return &arm->insts[0];
}

// The branch's comparison as a set into dst: 1 on the way that stores or
// sets 1.
IrInst branch_set(const IrInst* br, bool one_on_true, int32_t dst) {
    IrInst set = ir_inst_blank(IR_SET);
    set.dst = dst;
    set.a = br->a;
    set.b = br->b;
    set.imm = br->imm;
    set.flags = br->flags & IRF_IMM;
    set.width = br->width;
    set.cond = one_on_true ? br->cond : (uint8_t)(br->cond ^ 1);
    return set;
}

// Block b's branch, whose side `side` (0 true, 1 false) is block t: when t
// only sets x to k (0 or 1) and jumps to the other side, and b sets x to 1 - k with
// nothing reading or writing x between that and the branch, x becomes the
// set and the branch a jump. True when it did.
bool branch_to_set(IrFunc* f, const Constants* constants, int32_t b, int side) {
    IrBlock* block = &f->blocks[b];
    IrInst* br = &block->insts[block->inst_count - 1];
    int32_t t = side == 0 ? br->target : br->target_false, join = -1;
    const IrInst* late = lone_arm_inst(f, br, side, &join);
    if (!late) return false;
    int64_t k = zero_or_one(f, constants, late);
    int32_t x = late->dst;
    if (k < 0 || ir_inst_reads(br, x)) return false;
    int32_t at = block->inst_count - 2;
    for (; at >= 0; at--) {
        IrInst* inst = &block->insts[at];
        if (ir_inst_writes(inst, x)) break;
        if (ir_inst_reads(inst, x)) return false;
    }
    if (at < 0 || zero_or_one(f, constants, &block->insts[at]) != 1 - k) return false;
    // x is 1 exactly on the way whose block sets 1.
    IrInst set = branch_set(br, (side == 0) == (k == 1), x);
    IrInst jmp = ir_inst_blank(IR_JMP);
    jmp.target = join;
    block->insts[at] = ir_inst_blank(IR_NOP);
    block->insts[block->inst_count - 1] = set;
    ir_insert_inst(block, block->inst_count, &jmp);
    f->blocks[t].insts[0] = ir_inst_blank(IR_NOP);
    return true;
}

// The constant 0 or 1 a store of an immediate writes, or -1.
int64_t stored_zero_or_one(const IrInst* inst) {
    if (inst->op != IR_STORE || !(inst->flags & IRF_IMM) || (inst->flags & IRF_FLOAT)) return -1;
    return inst->imm == 0 || inst->imm == 1 ? inst->imm : -1;
}

// The same choice made in memory: `wall[i] = 0; if r < 3 then wall[i] = 1
// end`. Block b stores 1 - k at an address, and its branch's side `side`
// is block t, which only stores k at that address and jumps to the other
// side. With no other access to memory and no write of the address's
// values between b's store and the branch, b stores the comparison's set
// there instead, after everything else, and jumps to where both ways meet.
// The branch on a pseudo-random test was taken and missed a third of the
// time; the set is never missed. True when it did.
bool branch_store_to_set(IrFunc* f, int32_t b, int side) {
    IrBlock* block = &f->blocks[b];
    IrInst* br = &block->insts[block->inst_count - 1];
    int32_t t = side == 0 ? br->target : br->target_false, join = -1;
    const IrInst* late = lone_arm_inst(f, br, side, &join);
    if (!late) return false;
    int64_t k = stored_zero_or_one(late);
    if (k < 0) return false;
    int32_t base = late->addr.kind == IR_ADDR_VALUE ? late->addr.base : -1, index = late->addr.index;
    int32_t at = block->inst_count - 2;
    for (; at >= 0; at--) {
        const IrInst* inst = &block->insts[at];
        if (inst->op == IR_STORE && inst->size == late->size && ir_same_address(inst->addr, late->addr)) break;
        if (inst->op == IR_STORE || inst->op == IR_LOAD || ir_op_clobbers_memory(inst->op) ||
            ir_inst_writes(inst, base) || ir_inst_writes(inst, index))
            return false;
    }
    if (at < 0 || stored_zero_or_one(&block->insts[at]) != 1 - k) return false;
    IrInst set = branch_set(br, (side == 0) == (k == 1), ir_new_value(f, IR_INT, 0));
    IrInst store = *late;
    store.flags &= (uint8_t)~IRF_IMM;
    store.imm = 0;
    store.a = set.dst;
    IrInst jmp = ir_inst_blank(IR_JMP);
    jmp.target = join;
    block = &f->blocks[b];
    block->insts[at] = ir_inst_blank(IR_NOP);
    block->insts[block->inst_count - 1] = set;
    ir_insert_inst(block, block->inst_count, &store);
    ir_insert_inst(block, block->inst_count, &jmp);
    f->blocks[t].insts[0] = ir_inst_blank(IR_NOP);
    return true;
}

}  // namespace

bool opt_branches_to_sets(IrFunc* f) {
    int32_t nb = f->block_count;
    if (nb <= 0) return false;
    // Blocks no longer reached (jump threading leaves some) count no edges.
    ir_order_blocks(f);
    int32_t* preds = ir_count_predecessors(f);
    int32_t nv = f->value_count;
    Constants constants;
    constants.of = (int8_t*)xmalloc((size_t)(nv > 0 ? nv : 1));
    int32_t* defs = (int32_t*)xcalloc((size_t)(nv > 0 ? nv : 1), sizeof(int32_t));
    memset(constants.of, -1, (size_t)(nv > 0 ? nv : 1));
    for (int32_t b = 0; b < nb; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            int32_t d[2] = {inst->dst, inst->dst2};
            for (int32_t x : d) {
                if (x < 0 || x >= nv) continue;
                bool constant = x == inst->dst && inst->op == IR_IMM && (inst->imm == 0 || inst->imm == 1);
                constants.of[x] = ++defs[x] == 1 && constant ? (int8_t)inst->imm : -1;
            }
        }
    bool changed = false;
    for (int32_t i = 0; i < ir_block_order_count; i++) {
        int32_t b = ir_block_order[i];
        if (b < 0 || b >= nb) continue;
        IrBlock* block = &f->blocks[b];
        if (block->inst_count < 2) continue;
        const IrInst* br = &block->insts[block->inst_count - 1];
        if (br->op != IR_BR || (br->flags & IRF_FLOAT) || br->target == br->target_false) continue;
        for (int side = 0; side < 2; side++) {
            int32_t t = side == 0 ? br->target : br->target_false;
            if (t < 0 || t >= nb || t == b || preds[t] != 1) continue;
            if (branch_to_set(f, &constants, b, side) || branch_store_to_set(f, b, side)) {
                preds[t] = 0;
                changed = true;
                break;
            }
        }
    }
    free(preds);
    free(defs);
    free(constants.of);
    return changed;
}
