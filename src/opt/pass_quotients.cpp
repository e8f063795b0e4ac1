// Quotients computed before their remainders: `r = x % 10` followed in the
// same block by `q = x / 10` multiplies by the magic number twice. The
// division moves up to just before the remainder into a value of its own, the
// remainder takes that quotient (a multiplication and a subtraction are left
// of its sequence) and the old division becomes a copy of it. Value numbering
// already shares a quotient that comes first (pass_gvn.cpp).
//
// Where the target cannot multiply by the constant as an immediate, a
// remainder that reads its quotient becomes that multiplication and
// subtraction in the IR, so that the constant gets a register which a loop
// sets once, not once per pass.
//
// A division and a remainder by a value (`x % n` and `x / n` of a grid
// cell) divide twice; the remainder becomes x - q * n from the one quotient,
// and x86-64 takes both from its one divide.
#include "opt/passes.h"

namespace {

// How far past a remainder its division is looked for.
constexpr int32_t quotient_reach = 32;

// A remainder by a constant whose sequence computes the quotient on the way.
bool remainder_with_quotient_inside(const IrInst* inst) {
    if ((inst->op != IR_SMOD && inst->op != IR_UMOD) || !(inst->flags & IRF_IMM)) return false;
    if (inst->cond == IR_DIVB_QUOTIENT || inst->width != 64 || inst->a < 0 || inst->dst < 0 || inst->dst2 >= 0)
        return false;
    int64_t m = inst->imm;
    if (m <= 1 || (m & (m - 1)) == 0 || inst->dst == inst->a) return false;
    // An unsigned dividend below 2^32 and a larger constant: the remainder is the dividend.
    return !(inst->op == IR_UMOD && inst->size == 32 && m > 0xFFFFFFFFll);
}

// The division of the remainder's dividend by its constant.
bool division_matching(const IrInst* inst, const IrInst* remainder) {
    uint8_t op = remainder->op == IR_SMOD ? IR_SDIV : IR_UDIV;
    return inst->op == op && (inst->flags & IRF_IMM) && inst->imm == remainder->imm && inst->width == 64 &&
           inst->size == remainder->size && inst->a == remainder->a && inst->dst >= 0 && inst->dst2 < 0;
}


// r = a % m reading its quotient q becomes c = m; t = q * c; r = a - t.
void spell_out_remainder(IrFunc* f, int32_t b, int32_t at) {
    IrInst constant = ir_inst_blank(IR_IMM);
    constant.width = 64;
    constant.dst = ir_new_value(f, IR_INT, 0);
    constant.imm = f->blocks[b].insts[at].imm;
    IrInst product = ir_inst_blank(IR_MUL);
    product.width = 64;
    product.dst = ir_new_value(f, IR_INT, 0);
    product.a = f->blocks[b].insts[at].b;
    product.b = constant.dst;
    IrBlock* block = &f->blocks[b];
    ir_insert_inst(block, at, &product);
    ir_insert_inst(block, at, &constant);
    IrInst* remainder = &block->insts[at + 2];
    int32_t dst = remainder->dst, dividend = remainder->a;
    *remainder = ir_inst_blank(IR_SUB);
    remainder->width = 64;
    remainder->dst = dst;
    remainder->a = dividend;
    remainder->b = product.dst;
}

// A 64-bit division or remainder by a value (not a constant).
bool divides_by_value(const IrInst* inst) {
    return ir_op_divides(inst->op) && !(inst->flags & IRF_IMM) && inst->width == 64 && inst->cond == 0 &&
           inst->a >= 0 && inst->b >= 0 && inst->dst >= 0 && inst->dst2 < 0;
}

// The division that goes with a remainder (or the remainder with a division).
uint8_t partner_op(uint8_t op) {
    switch (op) {
    case IR_SDIV: return IR_SMOD;
    case IR_UDIV: return IR_UMOD;
    case IR_SMOD: return IR_SDIV;
    default: return IR_UDIV;
    }
}

// The division and the remainder of one dividend by one value, at i and
// further down the block within reach, with neither operand written from i
// (itself included) on: the first becomes the division into a fresh value,
// the division a copy of that value, and the remainder a - q * b, a
// multiplication and a subtraction where it was a second divide. Both
// instructions fault (x86-64) or give their wrapped results (ARM64) for the
// same operands, so the division may take the first one's place. True when
// it paired them.
bool pair_with_division(IrFunc* f, int32_t b, int32_t i) {
    IrBlock* block = &f->blocks[b];
    const IrInst* first = &block->insts[i];
    if (!divides_by_value(first) || ir_inst_writes(first, first->a) || ir_inst_writes(first, first->b)) return false;
    int32_t found = -1;
    int32_t end = block->inst_count < i + 1 + quotient_reach ? block->inst_count : i + 1 + quotient_reach;
    for (int32_t j = i + 1; j < end && found < 0; j++) {
        const IrInst* inst = &block->insts[j];
        if (inst->op == partner_op(first->op) && divides_by_value(inst) && inst->a == first->a &&
            inst->b == first->b && inst->size == first->size)
            found = j;
        else if (ir_inst_writes(inst, first->a) || ir_inst_writes(inst, first->b))
            break;
    }
    if (found < 0) return false;
    bool remainder_first = first->op == IR_SMOD || first->op == IR_UMOD;
    IrInst quotient = *first;
    quotient.op = remainder_first ? partner_op(first->op) : first->op;
    quotient.dst = ir_new_value(f, IR_INT, 0);
    ir_insert_inst(block, i, &quotient);
    int32_t division = remainder_first ? found + 1 : i + 1;
    int32_t remainder = remainder_first ? i + 1 : found + 1;
    IrInst* inst = &block->insts[division];
    int32_t dst = inst->dst;
    *inst = ir_inst_blank(IR_MOV);
    inst->width = 64;
    inst->dst = dst;
    inst->a = quotient.dst;

    IrInst product = ir_inst_blank(IR_MUL);
    product.width = 64;
    product.dst = ir_new_value(f, IR_INT, 0);
    product.a = quotient.dst;
    product.b = block->insts[remainder].b;
    ir_insert_inst(block, remainder, &product);
    inst = &block->insts[remainder + 1];
    dst = inst->dst;
    int32_t dividend = inst->a;
    *inst = ir_inst_blank(IR_SUB);
    inst->width = 64;
    inst->dst = dst;
    inst->a = dividend;
    inst->b = product.dst;
    return true;
}

}  // namespace

bool opt_quotients_before_remainders(IrFunc* f, const OptTarget* target) {
    bool changed = false;
    for (int32_t b = 0; b < f->block_count; b++) {
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            IrBlock* block = &f->blocks[b];
            if (pair_with_division(f, b, i)) {
                changed = true;
                continue;
            }
            if (remainder_with_quotient_inside(&block->insts[i])) {
                const IrInst* remainder = &block->insts[i];
                int32_t found = -1;
                int32_t end = block->inst_count < i + 1 + quotient_reach ? block->inst_count : i + 1 + quotient_reach;
                for (int32_t j = i + 1; j < end; j++) {
                    const IrInst* inst = &block->insts[j];
                    if (division_matching(inst, remainder)) {
                        found = j;
                        break;
                    }
                    if (ir_inst_writes(inst, remainder->a)) break;
                }
                if (found < 0) continue;
                // The quotient, with the remainder's multiplier where the target
                // gave it one: the two sequences share it.
                IrInst quotient = *remainder;
                quotient.op = remainder->op == IR_SMOD ? IR_SDIV : IR_UDIV;
                quotient.dst = ir_new_value(f, IR_INT, 0);
                ir_insert_inst(block, i, &quotient);
                IrInst* rem = &block->insts[i + 1];
                rem->b = quotient.dst;
                rem->cond = IR_DIVB_QUOTIENT;
                IrInst* division = &block->insts[found + 1];
                int32_t dst = division->dst;
                *division = ir_inst_blank(IR_MOV);
                division->width = 64;
                division->dst = dst;
                division->a = quotient.dst;
                changed = true;
                i++;
            }
            const IrInst* inst = &f->blocks[b].insts[i];
            if ((inst->op == IR_SMOD || inst->op == IR_UMOD) && inst->cond == IR_DIVB_QUOTIENT && inst->b >= 0 &&
                inst->width == 64 && !target->imm_fits(IR_MUL, 64, inst->imm)) {
                spell_out_remainder(f, b, i);
                changed = true;
                i += 2;
            }
        }
    }
    return changed;
}
