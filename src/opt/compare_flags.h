// Compares that need not run: a block entered only from a branch on the same
// operands as its own first compare finds the flags that branch set still
// there, because nothing runs between the two. The emitters skip such a
// compare when their code for the first one left the flags as a compare does.
#pragma once
#include <cstdint>

#include "opt/ir.h"

// Per block, the one block that jumps or branches to it: -1 when none does,
// -2 when several do or it is entered from outside (the entry, the first
// block of ir_block_order). block_count entries; the caller frees it.
int32_t* opt_only_predecessors(const IrFunc* f);
// Two integer compares of the same operands (the conditions may differ).
bool opt_same_compare(const IrInst* x, const IrInst* y);
// The branch that ends the only block jumping to b, when b starts with a
// compare (br or set) of the same operands; null otherwise.
const IrInst* opt_flags_at_entry(const IrFunc* f, const int32_t* only_pred, int32_t b);
