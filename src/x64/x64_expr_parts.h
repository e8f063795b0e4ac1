// What the files of the tree tier's expression compiler share among
// themselves: their modes and steps on the shared work-stack machine
// (codegen/expr_machine.h), its caches, the calls it makes into the call
// compiler, and a few emitters of common instruction forms.
#pragma once
#include <cstdint>

#include "base/bytebuf.h"
#include "check/layout.h"
#include "codegen/backend.h"
#include "codegen/expr_facts.h"
#include "codegen/expr_machine.h"
#include "x64/x64.h"
#include "front/ast.h"

// ---- the call compiler (x64_call.cpp) -------------------------------------------

// Code of a call expression.
void x64_gen_call(X64Gen* gen, const ExprNode* call);
// The first extern function (one with a library) of that name, or null.

// The declaration of own function index when calls of it may be expanded in
// place, else null.
Decl* x64_inline_candidate(X64Gen* gen, int32_t index);
// The library name ends in ".a" or ".o" (and has at least 3 characters).


// ---- small helpers --------------------------------------------------------------

inline LayoutTarget x64_layout_target(const X64Gen* gen) {
    return LayoutTarget{gen->decls, 64, (uint8_t)(gen->target == 1)};
}

// The struct or union a named type names, or null.
Decl* x64_struct_of(X64Gen* gen, const TypeRef* type);
// The type is named f64 or f32; their width.
bool x64_is_float_type(const TypeRef* type);
int32_t x64_float_width(const TypeRef* type);
// Both types are named, and by the same name.
bool x64_same_name(const TypeRef* a, const TypeRef* b);
bool x64_type_is(const TypeRef* type, const char* name);

inline void x64_emit_u32(X64Gen* gen, uint32_t value) { buf_append_u32(&gen->code, value); }
// Pads the data section with zero bytes to a multiple of 8.
void x64_data_align8(X64Gen* gen);
// Three bytes of an instruction with a disp32 (an [rbp+disp32] or
// [rcx+disp32] operand, or an imm32) at its end.
void x64_emit3_u32(X64Gen* gen, int b0, int b1, int b2, uint32_t value);
// The same with a RIP-relative operand: a data fixup to data_offset.
void x64_emit3_data(X64Gen* gen, int b0, int b1, int b2, int64_t data_offset);
// Appends the value's bits as an f64 (8 bytes) or, width 32, rounded to an f32
// (4 bytes), 8-aligned; the data offset.
int64_t x64_data_float(X64Gen* gen, double value, int32_t width);
// The bits of a float literal of that width (an f32 in the low half).
uint64_t x64_float_bits(double value, int32_t width);
// The condition code of a comparison operator (5 to 10), signed or not.
int32_t x64_compare_cc(int32_t op, bool is_signed);

// ---- the machine ----------------------------------------------------------------

// What a frame compiles its node to.
enum X64Mode : uint8_t {
    X64_MODE_EXPR,       // the value (x64_gen_expr)
    X64_MODE_ADDR,       // the address in rcx (x64_gen_address)
    X64_MODE_INDEX,      // an element's address in rcx (x64_gen_index_address)
    X64_MODE_FLOAT,      // a float in xmm(depth + 2) (x64_gen_float)
    X64_MODE_COND,       // conditional jumps (x64_gen_cond_jump)
    X64_MODE_OPERANDS,   // left in rax, right in rcx (x64_gen_operands)
};

// What a step asks of the machine, and the machine's records (shared with
// every target; codegen/expr_machine.h).
typedef ExprNext X64Next;
constexpr X64Next X64_DONE = EXPR_STEP_DONE;
constexpr X64Next X64_CHILD = EXPR_STEP_CHILD;
constexpr X64Next X64_AGAIN = EXPR_STEP_AGAIN;
typedef ExprFrame X64Frame;
typedef ExprMachine<X64Gen> X64Machine;

// A machine with the steps of every mode.
void x64_machine_init(X64Machine* m, X64Gen* gen);
// Pushes a frame for e in mode; the pointer is valid until the next push.
inline X64Frame* x64_machine_push(X64Machine* m, const ExprNode* e, uint8_t mode) {
    return expr_machine_push(m, e, mode);
}
// Runs the frames to the end and frees the machine.
inline void x64_machine_run(X64Machine* m) { expr_machine_run(m); }

// The list a COND frame pushes its jumps on.
inline U64Vec* x64_frame_list(X64Machine* m, int64_t list) { return expr_frame_list(m, list); }

// Cached answers for nodes of the expression being compiled.
bool x64_cached_const_int(X64Machine* m, const ExprNode* e, int64_t* value);
bool x64_cached_pure(X64Machine* m, const ExprNode* e);
// x64_const_int and expr_is_pure_math, recording answers in cache when not null.
bool x64_const_int_cached(X64Gen* gen, const ExprNode* e, int64_t* value, ExprFactCache* cache);
bool x64_pure_cached(const ExprNode* e, ExprFactCache* cache);

// The steps, by mode and kind. Each reads m->frames[index] afresh after any
// push, since a push may move the frames.
X64Next x64_step_expr(X64Machine* m, uint64_t index);
X64Next x64_step_address(X64Machine* m, uint64_t index);
X64Next x64_step_index(X64Machine* m, uint64_t index);
X64Next x64_step_float(X64Machine* m, uint64_t index);
X64Next x64_step_cond(X64Machine* m, uint64_t index);
X64Next x64_step_binary(X64Machine* m, uint64_t index);
X64Next x64_step_unary(X64Machine* m, uint64_t index);
X64Next x64_step_cast(X64Machine* m, uint64_t index);
// A binary operation on floats: from its start once the operands are known
// (frame l and r), and at its own resume points, which are
// X64_STEP_FLOAT_FIRST and above.
X64Next x64_step_binary_float(X64Machine* m, uint64_t index);
constexpr uint8_t X64_STEP_FLOAT_FIRST = 32;

// x64_gen_operands inside a step: the left operand goes on the machine
// (X64_CHILD), or everything is emitted at once (X64_DONE, the right operand
// first). Either way the step calls x64_finish_operands when it resumes or
// goes on.
X64Next x64_start_operands(X64Machine* m, uint64_t index, const ExprNode* left, const ExprNode* right);
void x64_finish_operands(X64Machine* m, uint64_t index);
