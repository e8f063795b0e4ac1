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
#include <cstdlib>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

// How far past a remainder its division is looked for.
constexpr int32_t quotient_reach = 32;

// The instructions a block gains, each before the one at its index, put in
// once the block is done: one pass over the block however many it gains.
struct Inserts {
    IrInst* insts;
    int32_t* before;
    int32_t count;
    int32_t capacity;
};

void insert_before(Inserts* in, int32_t at, const IrInst* inst) {
    if (in->count == in->capacity) {
        in->capacity = (in->count + 5) * 2;
        in->insts = (IrInst*)xrealloc(in->insts, (size_t)in->capacity * sizeof(IrInst));
        in->before = (int32_t*)xrealloc(in->before, (size_t)in->capacity * sizeof(int32_t));
    }
    in->insts[in->count] = *inst;
    in->before[in->count] = at;
    in->count++;
}

// Rebuilds the block with the inserts, those before one instruction in the
// order they were made; empties the list.
void apply_inserts(IrBlock* block, Inserts* in) {
    if (in->count == 0) return;
    int32_t n = block->inst_count;
    // Counting sort by position, stable.
    int32_t* start = (int32_t*)xcalloc((size_t)n + 2, sizeof(int32_t));
    for (int32_t k = 0; k < in->count; k++) start[in->before[k] + 1]++;
    for (int32_t i = 0; i <= n; i++) start[i + 1] += start[i];
    int32_t* order = (int32_t*)xmalloc((size_t)in->count * sizeof(int32_t));
    for (int32_t k = 0; k < in->count; k++) order[start[in->before[k]]++] = k;
    IrInst* insts = (IrInst*)xmalloc((size_t)(n + in->count) * sizeof(IrInst));
    int32_t out = 0, next = 0;
    for (int32_t i = 0; i < n; i++) {
        while (next < in->count && in->before[order[next]] == i) insts[out++] = in->insts[order[next++]];
        insts[out++] = block->insts[i];
    }
    free(block->insts);
    block->insts = insts;
    block->inst_count = out;
    block->inst_capacity = out;
    free(start);
    free(order);
    in->count = 0;
}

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
void spell_out_remainder(IrFunc* f, IrInst* remainder, int32_t at, Inserts* in) {
    IrInst constant = ir_inst_blank(IR_IMM);
    constant.width = 64;
    constant.dst = ir_new_value(f, IR_INT, 0);
    constant.imm = remainder->imm;
    IrInst product = ir_inst_blank(IR_MUL);
    product.width = 64;
    product.dst = ir_new_value(f, IR_INT, 0);
    product.a = remainder->b;
    product.b = constant.dst;
    insert_before(in, at, &constant);
    insert_before(in, at, &product);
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
bool pair_with_division(IrFunc* f, IrBlock* block, int32_t i, Inserts* in) {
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
    insert_before(in, i, &quotient);
    IrInst* inst = &block->insts[remainder_first ? found : i];
    int32_t dst = inst->dst;
    *inst = ir_inst_blank(IR_MOV);
    inst->width = 64;
    inst->dst = dst;
    inst->a = quotient.dst;

    int32_t at = remainder_first ? i : found;
    inst = &block->insts[at];
    IrInst product = ir_inst_blank(IR_MUL);
    product.width = 64;
    product.dst = ir_new_value(f, IR_INT, 0);
    product.a = quotient.dst;
    product.b = inst->b;
    insert_before(in, at, &product);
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
    Inserts in = {};
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            if (pair_with_division(f, block, i, &in)) {
                changed = true;
                continue;
            }
            if (remainder_with_quotient_inside(&block->insts[i])) {
                IrInst* remainder = &block->insts[i];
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
                insert_before(&in, i, &quotient);
                remainder->b = quotient.dst;
                remainder->cond = IR_DIVB_QUOTIENT;
                IrInst* division = &block->insts[found];
                int32_t dst = division->dst;
                *division = ir_inst_blank(IR_MOV);
                division->width = 64;
                division->dst = dst;
                division->a = quotient.dst;
                changed = true;
            }
            IrInst* inst = &block->insts[i];
            if ((inst->op == IR_SMOD || inst->op == IR_UMOD) && inst->cond == IR_DIVB_QUOTIENT && inst->b >= 0 &&
                inst->width == 64 && !target->imm_fits(IR_MUL, 64, inst->imm)) {
                spell_out_remainder(f, inst, i, &in);
                changed = true;
            }
        }
        apply_inserts(block, &in);
    }
    free(in.insts);
    free(in.before);
    return changed;
}
