// The x86-64 target of the optimising tier: the registers its allocator
// hands out, the constants an instruction carries as its immediate, and its
// one rewrite. The emitter takes every address and constant the passes
// leave.
#include <cstdlib>

#include "base/memory.h"
#include "x64/x64_ir_emit.h"

namespace {

// A 32-bit immediate, sign-extended to the operation's width; a store writes
// one too.
bool x64_imm_fits(uint8_t, int, int64_t constant) { return constant >= -2147483648ll && constant <= 2147483647ll; }

// Whether a float constant of the width is 2.0.
bool is_two(const IrInst* inst) {
    return inst->width == 32 ? (uint32_t)inst->imm == 0x40000000u : (uint64_t)inst->imm == 0x4000000000000000ull;
}

// x * 2.0 becomes x + x: the same bits for every x (the doubling is exact,
// overflows alike and keeps the sign of zero and a NaN's payload), and an
// add ends sooner than a multiplication, which shortens the chains of loops
// like an escape-time iteration. The constant, when nothing else reads it,
// goes with the cleanup that follows.
void x64_rewrite_doublings(IrFunc* f) {
    uint8_t* two = (uint8_t*)xcalloc((size_t)f->value_count + 1, 1);
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            if (inst->op == IR_FIMM && inst->dst >= 0 && !f->values[inst->dst].is_var && is_two(inst)) two[inst->dst] = 1;
        }
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            IrInst* inst = &f->blocks[b].insts[i];
            if (inst->op != IR_FMUL || inst->a < 0 || inst->b < 0) continue;
            int32_t x = two[inst->b] ? inst->a : two[inst->a] ? inst->b : -1;
            if (x < 0) continue;
            inst->op = IR_FADD;
            inst->a = x;
            inst->b = x;
        }
    free(two);
}

}  // namespace

// rsi rdi r8-r10 for values that no call outlives, rbx r12-r15 for those that
// live across one (rax, rcx, rdx and r11 are the emitter's); xmm2-xmm15, none
// kept over calls. The hints: arguments in rdi rsi rdx rcx r8 r9; no result
// register. The callee-saved registers are pushed, not kept in frame slots.
const TargetRegSet x64_reg_set = {
    {6, 7, 8, 9, 10},            // rsi rdi r8 r9 r10
    5,
    {3, 12, 13, 14, 15},         // rbx r12-r15
    5,
    {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    14,
    {},
    0,
    {7, 6, 2, 1, 8, 9},          // rdi rsi rdx rcx r8 r9
    -1,
    1,
};

const OptTarget x64_opt_target = {
    &x64_reg_set,
    x64_imm_fits,
    0,
    x64_rewrite_doublings,
    nullptr,
    0,
    1,
};
