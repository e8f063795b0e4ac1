// What the operator files of the x86-32 tree tier share (the messages of the
// run-time checks and small questions about operators are in
// codegen/expr_facts.h): the jump placeholder, and the entries of the
// 64-bit and float paths (x86_wide.cpp) that the dispatch of x86_operators.cpp
// starts.
#pragma once
#include <cstdint>

#include "x86/x86_expr_parts.h"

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
