// What the operator files of the x86-32 tree tier share: the messages of the
// run-time checks, small questions about operators, and the entries of the
// 64-bit and float paths (x86_wide.cpp) that the dispatch of x86_operators.cpp
// starts.
#pragma once
#include <cstdint>

#include "x86/x86_expr_parts.h"

extern const char x86_overflow_format[];   // "integer overflow: the result of '%s' doesn't fit in %s"
extern const char x86_product_format[];    // "integer overflow: the result of '*' doesn't fit in %s"
extern const char x86_shift_message[];

bool x86_is_comparison(int32_t op);
// "+", "-", "*", "/" or "%".
const char* x86_operator_text(int32_t op);
// "division by zero" for /, "remainder ('%') by zero" for %.
const char* x86_zero_message(int32_t op);
// The type's name, or "?".
const char* x86_type_name(const TypeRef* type);
// jmp rel32 with a zero field; the field's position.
uint64_t x86_emit_jmp_placeholder(X86Gen* gen);
// "this operator isn't supported by the 32-bit backend yet" at the node.
void x86_emit_unsupported_operator(X86Gen* gen, const ExprNode* e);

// The resume points of the 64-bit and float paths start here.
constexpr uint8_t X86_STEP_WIDE_FIRST = 32;
// A binary operator on 64-bit integers, or on f64 or f32: from its start.
X86Next x86_start_binary_wide(X86Machine* m, uint64_t index);
X86Next x86_start_binary_float(X86Machine* m, uint64_t index);
// Their resume points.
X86Next x86_step_binary_wide(X86Machine* m, uint64_t index);
