// The x86-64 target of the optimising tier: the registers its allocator
// hands out and the constants an instruction carries as its immediate. The
// emitter takes every address and constant the passes leave, so there is
// nothing to rewrite.
#include "x64/x64_ir_emit.h"

namespace {

// A 32-bit immediate, sign-extended to the operation's width; a store writes
// one too.
bool x64_imm_fits(uint8_t, int, int64_t constant) { return constant >= -2147483648ll && constant <= 2147483647ll; }

}  // namespace

// rsi rdi r8-r10 for values that no call outlives, rbx r12-r15 for those that
// live across one (rax, rcx, rdx and r11 are the emitter's); xmm2-xmm15, none
// kept over calls. The hints: arguments in rdi rsi rdx rcx r8 r9; no result
// register.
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
};

const OptTarget x64_opt_target = {
    &x64_reg_set,
    x64_imm_fits,
    0,
    nullptr,
    nullptr,
};
