// Which own functions the tree tiers expand in place of their calls: a body of
// at most five statements, declarations with values and then a return of a
// value, with no call of itself, few parameters, and a small measure (see
// expr_inline_size); judged once per function and remembered.
//
// What a target supplies: whether a value of a type fits its expansion (the
// parameters, the result and every declared value must fit), as a plain
// function taking its code generator; and the memo, one state byte per own
// function, that it allocates and frees.
//
// The expansion itself runs here (inline_expand): the arguments bound (an
// integer literal as a known value, a register variable aliased where the
// target has them, else the value in a frame word of its own), the body's
// declarations and its return value in order, and the expansion depth. The
// target supplies, in an InlineOps table of plain functions taking its code
// generator: its expressions, the frame word of an argument or a declared
// value, the opening and closing of the body's scope with its call-chain
// record, and its line bookkeeping.
#pragma once
#include <cstdint>

#include "codegen/gen_tables.h"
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
// The type a statement before the return gives its variable: the written
// one, else its value's.
TypeRef* inline_declared_type(const Stmt* stmt);

// How a parameter of an expanded body gets its value.
struct InlineBinding {
    int32_t offset;    // the frame word holding the argument, 0 none
    int32_t reg;       // the caller's register variable it aliases, 0 none
    ExprNode* known;   // an integer literal it stands for (owned by the expansion), or null
};

// What the caller had in place while the body is compiled: the target saves
// what it uses on entering and puts it back on leaving.
struct InlineOuter {
    const char* file;
    int32_t frame_record;
    int32_t line;
    uint64_t scope_base;
    uint64_t mark;
};

struct InlineOps {
    void (*expr)(void* gen, const ExprNode* expr);
    IntInfo (*int_info)(void* gen, const TypeRef* type);
    // The known literal's own copy of the parameter's type.
    TypeRef* (*known_type)(const TypeRef* type);
    // The caller's register variable an argument that names one may alias,
    // else 0; null for a target without register variables.
    int32_t (*alias)(void* gen, const ExprNode* arg, const TypeRef* type);
    // Stores the argument (in the result registers) to a fresh frame word; its offset.
    int32_t (*spill)(void* gen, const Param* param);
    // Opens the body's scope with its parameters bound (the caller's locals
    // hidden), enters the callee's file and pushes its call-chain record.
    void (*enter)(void* gen, const Decl* callee, const InlineBinding* bindings, InlineOuter* outer);
    // A statement's line entry and line store.
    void (*line)(void* gen, const Stmt* stmt);
    // Declares a local of the type in a fresh frame word and stores the
    // value in the result registers to it.
    void (*declare)(void* gen, const char* name, TypeRef* type);
    // Drops the call-chain record, goes back to the caller's file and line
    // and closes the scope.
    void (*leave)(void* gen, const InlineOuter* outer);
};

struct InlineWalk {
    const InlineOps* ops;
    void* gen;
    const uint8_t* failed;
    int32_t* depth;   // expansions open
};

// Compiles the call of the callee (judged by inline_may_expand, with as many
// arguments as parameters) by expanding its body; the value in the result
// registers.
void inline_expand(const InlineWalk* walk, const ExprNode* call, const Decl* callee);
