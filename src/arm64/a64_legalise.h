// What the ARM64 back end tells the optimising tier (a64_legalise.cpp,
// a64_imm_rules.cpp): its registers, the constants its instructions carry as
// immediates, and its rewrites, in one record the back end passes to the
// pipeline and the register allocator.
#pragma once
#include <cstdint>

#include "opt/opt_target.h"

struct IrInst;

extern const TargetRegSet a64_reg_set;
extern const OptTarget a64_opt_target;

// True when value is a bitmask immediate of a 64-bit logical operation; the
// N:immr:imms encoding goes to *encoding as N << 12 | immr << 6 | imms.
bool a64_logical_imm(uint64_t value, uint32_t* encoding);
// True when the constant can be the immediate of op at width on ARM64.
bool a64_imm_fits(uint8_t op, int width, int64_t constant);
// s when a product by k is x + (x << s) (k = 2^s + 1, s from 1 to 4); else 0.
inline int a64_shifted_add_multiplier(int64_t k) {
    return k == 3 ? 1 : k == 5 ? 2 : k == 9 ? 3 : k == 17 ? 4 : 0;
}
// A division by a constant whose sequence multiplies (a64_ir_divide.cpp) gets
// its multiplier as a value of its own, set by *before, so that a loop can
// keep it in a register; true when it did.
bool a64_legalise_divide(IrFunc* f, IrInst* inst, IrInst* before);
