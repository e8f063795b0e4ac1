// Placeholders of the block order, register allocation and dump
// while the lowering refuses everything: nothing reaches them.
#include <cstdio>

#include "opt/ir.h"

int32_t* ir_block_order;
int32_t ir_block_order_count;
const TargetRegSet* target_reg_set;

void ir_order_blocks(IrFunc*) {}

void regalloc_linear_scan(IrFunc*, RegAssignment* assignment) { *assignment = RegAssignment{}; }

bool regalloc_rematerialize(IrFunc*, LiveRange*) { return false; }

void ir_dump(IrFunc*, const char* title, const RegAssignment*) { fprintf(stderr, "==== %s\n", title); }
