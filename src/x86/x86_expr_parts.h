// What the files of the x86-32 expression compiler share among themselves: the
// work-stack machine that compiles chains without growing the machine stack,
// its cache of integer constants, and the steps of each mode.
#pragma once
#include <cstdint>

#include "codegen/expr_facts.h"
#include "x86/x86_tree.h"

// What a frame compiles its node to.
enum X86Mode : uint8_t {
    X86_MODE_EXPR,       // the value (x86_gen_expr)
    X86_MODE_ADDR,       // the address in ecx (x86_gen_address)
    X86_MODE_INDEX,      // an element's address in ecx (x86_gen_index_address)
    X86_MODE_COND,       // conditional jumps (x86_gen_cond_jump)
    X86_MODE_OPERANDS,   // left and right in registers (x86_gen_operands)
};

// What a step asks of the machine.
enum X86Next : uint8_t {
    X86_DONE,    // the frame is finished
    X86_CHILD,   // a child frame was pushed; the frame resumes when it is done
    X86_AGAIN,   // the frame starts over with its (changed) node and mode
};

// One node being compiled. step 0 is the start; each step numbers its own
// resume points. The operand a chain continues in (the left one, the object,
// the value of a cast) is compiled as a child frame; every other operand by a
// nested call.
struct X86Frame {
    const ExprNode* e;
    uint8_t mode;
    uint8_t step;
    uint8_t ocase;         // x86_gen_operands: which of its forms
    uint8_t wide;          // x86_gen_operands: 64-bit operands
    int32_t sense;         // COND
    int64_t list;          // COND: -1 the caller's list, else the frame owning `own`
    U64Vec own;            // COND: a list of its own
    const ExprNode* l;     // operands, after names bound to constants and folding
    const ExprNode* r;
    ExprNode* temp[2];     // literal nodes made for folded operands (freed with the frame)
    const TypeRef* t;      // step scratch: a type
    int32_t a;             // step scratch: a condition code, a size
    int64_t v;             // step scratch: an immediate, an offset, a size
};

struct X86Machine {
    X86Gen* gen;
    X86Frame* frames;
    uint64_t count;
    uint64_t capacity;
    U64Vec* list;          // COND: the caller's list
    ExprFactCache facts;
    X86Frame inline_frames[4];
};

void x86_machine_init(X86Machine* m, X86Gen* gen);
// Pushes a frame for e in mode; the pointer is valid until the next push.
X86Frame* x86_machine_push(X86Machine* m, const ExprNode* e, uint8_t mode);
// Runs the frames to the end and frees the machine.
void x86_machine_run(X86Machine* m);
// The list a COND frame pushes its jumps on.
U64Vec* x86_frame_list(X86Machine* m, int64_t list);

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
