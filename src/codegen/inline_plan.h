// Which own functions the tree tiers expand in place of their calls: a body of
// at most five statements, declarations with values and then a return of a
// value, with no call of itself, few parameters, and a small measure (see
// expr_inline_size); judged once per function and remembered.
//
// What a target supplies: whether a value of a type fits its expansion (the
// parameters, the result and every declared value must fit), as a plain
// function taking its code generator; and the memo, one state byte per own
// function, that it allocates and frees.
#pragma once
#include <cstdint>

#include "front/ast.h"

enum : uint64_t { INLINE_MAX_PARAMS = 8 };

// The states of the memo.
enum InlineState : uint8_t {
    INLINE_UNJUDGED = 0,
    INLINE_NO = 1,
    INLINE_YES = 2,
};

typedef bool (*InlineFits)(void* gen, const TypeRef* type);

// The function may be expanded in place of its calls.
bool inline_may_expand(const Decl* d, InlineFits fits, void* gen);
// The memo's answer for the function, judging it on first asking.
bool inline_judged(uint8_t* state, const Decl* d, InlineFits fits, void* gen);

// The value a statement before the return computes, or null when the
// statement is not a declaration with a value.
const ExprNode* inline_declared_value(const Stmt* stmt);
// The name such a statement declares.
const char* inline_declared_name(const Stmt* stmt);
