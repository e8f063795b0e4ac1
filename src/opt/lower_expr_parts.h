// What the expression lowering's files (values, places, conditions, calls)
// share among themselves and nobody else.
#pragma once
#include <cstdint>

#include "opt/lower.h"

struct ExprNode;
struct TypeRef;

// Expressions nest through call arguments and operands as deep as the source
// writes them; a walk that recurses counts its depth here and gives up past
// LOWER_MAX_DEPTH rather than overflow the machine stack (the tree tier,
// which walks with a work stack of its own, then compiles the function).
enum { LOWER_MAX_DEPTH = 2000 };
extern int32_t lower_depth;
// Enters one level; false (after refusing) when the nesting is too deep.
bool lower_enter(IrFunc* f);
inline void lower_leave() { lower_depth--; }

// A frame temporary of size bytes (rounded up to 8); its (negative) offset.
int32_t lower_frame_temp(IrFunc* f, int64_t size);
// The integer constant of an expression: a literal that does not need all
// 64 unsigned bits, or what the code generator's folding gives.
bool lower_const_int(IrFunc* f, ExprNode* e, int64_t* value);
// The byte size of a type with 64-bit pointers (0: none).
int32_t lower_size_of(IrFunc* f, const TypeRef* type);
// A float value made by an instruction of op at width from a and b.
int32_t lower_float_op(IrFunc* f, uint8_t op, uint8_t width, int32_t a, int32_t b);
// Ends the current block with a jump.
void lower_jump(IrFunc* f, int32_t block);
// The integer operation of lower_int_binop on a left value already lowered.
int32_t lower_int_binop_value(IrFunc* f, int32_t op, int32_t left, ExprNode* right, int width, bool is_signed);
// Calls of every kind.
LowerResult lower_call(IrFunc* f, ExprNode* e);
// The runtime's primitives (operating-system calls, raw memory, atomics, the
// thread's and the program's facts); false when name is none of them.
bool lower_primitive_call(IrFunc* f, ExprNode* e, const char* name, LowerResult* out);
// The value of a field access or element access (through its place).
LowerResult lower_access(IrFunc* f, ExprNode* e);
// Two-operand operators.
LowerResult lower_binary(IrFunc* f, ExprNode* e);
// A struct or array literal built in a frame temporary: its address.
LowerResult lower_aggregate_literal(IrFunc* f, ExprNode* e);
// a * b + c when it fits in a signed 32-bit number (64-bit arithmetic that
// cannot overflow unnoticed, on every host).
inline bool lower_fits32(int64_t a, int64_t b, int64_t c, int64_t* out) {
    int64_t product, sum;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) return false;
    if (sum < INT32_MIN || sum > INT32_MAX) return false;
    *out = sum;
    return true;
}
