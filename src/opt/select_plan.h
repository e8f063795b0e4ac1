// If-conversion at emission: which branches become a compare and a
// conditional select. A block whose integer branch has a side that is a block
// of one move and a jump to the other side, entered only from that branch,
// can make the move a select and leave that block out; a data-dependent
// choice (a minimum, a cost of 0 or 1) then costs no misprediction. Which
// moves a back end can select is its own rule.
#pragma once
#include <cstdint>

#include "opt/ir.h"

struct SelectPlan {
    // Per block: the side (0 true, 1 false) of its branch whose target is
    // made a select, or -1.
    int8_t* side;
    // Per block: it is such a target, left out of the code.
    uint8_t* absorbed;
};

// The move of a side block can be a select when it copies an integer value
// with a home, or sets an integer constant that constant_fits allows (null:
// any), into a value with a register. Blocks are taken in ir_block_order.
SelectPlan opt_select_plan_build(const IrFunc* f, const RegAssignment* alloc, bool (*constant_fits)(int64_t k));
void opt_select_plan_free(SelectPlan* plan);
// The block emitted after the one at position i of ir_block_order: the next
// one there that the plan does not leave out, or -1.
int32_t opt_select_plan_next_block(const SelectPlan* plan, const IrFunc* f, int32_t i);
// The move a planned branch selects and the block it goes to after: null
// when block b has no plan.
const IrInst* opt_select_plan_move(const SelectPlan* plan, const IrFunc* f, int32_t b, int32_t* side);
