// What the files of the x86-32 expression compiler share among themselves:
// their modes and steps on the shared work-stack machine
// (codegen/expr_machine.h) and its cache of integer constants.
#pragma once
#include <cstdint>

#include "codegen/expr_facts.h"
#include "codegen/expr_machine.h"
#include "x86/x86_tree.h"

// What a frame compiles its node to.
enum X86Mode : uint8_t {
    X86_MODE_EXPR,       // the value (x86_gen_expr)
    X86_MODE_ADDR,       // the address in ecx (x86_gen_address)
    X86_MODE_INDEX,      // an element's address in ecx (x86_gen_index_address)
    X86_MODE_COND,       // conditional jumps (x86_gen_cond_jump)
    X86_MODE_OPERANDS,   // left and right in registers (x86_gen_operands)
};

// What a step asks of the machine, and the machine's records (shared with
// every target; codegen/expr_machine.h).
typedef ExprNext X86Next;
constexpr X86Next X86_DONE = EXPR_STEP_DONE;
constexpr X86Next X86_CHILD = EXPR_STEP_CHILD;
constexpr X86Next X86_AGAIN = EXPR_STEP_AGAIN;
typedef ExprFrame X86Frame;
typedef ExprMachine<X86Gen> X86Machine;

// A machine with the steps of every mode.
void x86_machine_init(X86Machine* m, X86Gen* gen);
// Pushes a frame for e in mode; the pointer is valid until the next push.
inline X86Frame* x86_machine_push(X86Machine* m, const ExprNode* e, uint8_t mode) {
    return expr_machine_push(m, e, mode);
}
// Runs the frames to the end and frees the machine.
inline void x86_machine_run(X86Machine* m) { expr_machine_run(m); }
// The list a COND frame pushes its jumps on.
inline U64Vec* x86_frame_list(X86Machine* m, int64_t list) { return expr_frame_list(m, list); }

bool x86_const_int_cached(X86Gen* gen, const ExprNode* e, int64_t* value, ExprFactCache* cache);
// A name bound to a constant by the inliner stands for that literal.
const ExprNode* x86_bound_value(X86Gen* gen, const ExprNode* e);
// An integer literal made in place of an operand that folds; the frame frees it.
const ExprNode* x86_folded_literal(X86Frame* f, int slot, const ExprNode* like, int64_t value);

// The steps, by mode and kind. Each reads m->frames[index] afresh after any
// push, since a push may move the frames.
X86Next x86_step_expr(X86Machine* m, uint64_t index);
X86Next x86_step_address(X86Machine* m, uint64_t index);
X86Next x86_step_index(X86Machine* m, uint64_t index);
X86Next x86_step_cond(X86Machine* m, uint64_t index);
X86Next x86_step_binary(X86Machine* m, uint64_t index);
X86Next x86_step_unary(X86Machine* m, uint64_t index);
X86Next x86_step_cast(X86Machine* m, uint64_t index);
X86Next x86_step_piece(X86Machine* m, uint64_t index);

// x86_gen_operands inside a step: the left operand goes on the machine
// (X86_CHILD); the step calls x86_finish_operands when it resumes.
X86Next x86_start_operands(X86Machine* m, uint64_t index, const ExprNode* left, const ExprNode* right, bool wide);
void x86_finish_operands(X86Machine* m, uint64_t index);
