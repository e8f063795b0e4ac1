// What the statement lowering's files share among themselves: the small
// block steps and the loops.
#pragma once
#include <cstdint>

#include "opt/ir.h"

struct Stmt;

// Appends jmp to the block when there is a current block.
void lower_jump_to(IrFunc* f, int32_t block);
// The same, then no block is current.
void lower_end_with_jump(IrFunc* f, int32_t block);
// br a cond b (or the immediate) to the two blocks; no block is current after.
void lower_branch(IrFunc* f, uint8_t cond, uint8_t width, int32_t a, int32_t b, int32_t true_block,
                  int32_t false_block);
void lower_branch_imm(IrFunc* f, uint8_t cond, uint8_t width, int32_t a, int64_t imm, int32_t true_block,
                      int32_t false_block);
// A new value that is written more than once (a variable's home).
int32_t lower_new_home(IrFunc* f, uint8_t cls, uint8_t float_width);
void lower_pop_jump_targets(IrFunc* f);

void lower_while(IrFunc* f, Stmt* s);
void lower_repeat(IrFunc* f, Stmt* s);
void lower_for_range(IrFunc* f, Stmt* s);
void lower_for_in(IrFunc* f, Stmt* s);
