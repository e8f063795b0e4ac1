// What a call calls, in the order every tree-tier back end asks: a callee
// that is a plain name (a built-in, a runtime primitive, an extern, a variable
// of function type, an own function), any other callee of function type (a
// call through its value), and f()()() chains, where the innermost call is
// compiled first and each outer call goes through the value the one before it
// left in the result register, with the chain kept in a work list rather
// than on the machine stack.
//
// What a target supplies, in a CallOps table of plain functions that take its
// code generator first: the call of a plain name, the call through the value
// of a callee expression, the call through the value already in its result
// register, and the message for a callee of any other kind.
#pragma once
#include <cstdint>

#include "front/ast.h"

struct CallOps {
    void (*by_name)(void* gen, const ExprNode* call);
    void (*through_value)(void* gen, const ExprNode* call, const ExprNode* callee, const TypeRef* callee_type);
    void (*through_result)(void* gen, const ExprNode* call, const TypeRef* callee_type);
    void (*unsupported)(void* gen, const ExprNode* call);
};

// Compiles the call (nothing when failed is set or call is null; the chain
// stops once failed is set).
void call_dispatch(const CallOps* ops, void* gen, const uint8_t* failed, const ExprNode* call);
