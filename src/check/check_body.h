// The checker's body half: statements, expressions, compile-time constants
// and choose statements, and the hand-off functions between its two halves.
//
// Who defines what:
//   engineer A (check_stmt.cpp, check_expr.cpp, constants.cpp, check_choose.cpp):
//     check_stmt, check_expr, check_int_fits, check_fold_int, check_const_int,
//     check_choose_values.
//   engineer B (calls, instances, interfaces, closures):
//     check_call_expr, check_lambda, check_to_closure, check_method_call,
//     check_instantiate_func, check_interface_value, check_coerce.
#pragma once
#include <cstdint>

#include "check/check.h"

// ---- statements and expressions (engineer A) -----------------------------------

// Checks one statement in the current scope; nothing for null.
void check_stmt(Checker* c, Stmt* stmt);
// Types an expression (rewriting it in place where its meaning is settled while
// compiling) and stores the type in the node, which owns it. Never null.
TypeRef* check_expr(Checker* c, ExprNode* expr, TypeRef* expected);

// ---- compile-time constants (engineer A) -----------------------------------------

// Whether the value can take the named integer type.
bool check_int_fits(int64_t value, const TypeRef* type);
// Folds a typed binary node on two integer literals into one literal when the
// result is exact in its type.
void check_fold_int(ExprNode* expr, const TypeRef* type);
// Evaluates an expression known while compiling, each operation at its type's
// width and signedness; false (nothing reported) when it is not known.
bool check_const_int(Checker* c, ExprNode* expr, int64_t* out);

// ---- choose statements (engineer A) -----------------------------------------------

struct ChooseCase {
    int64_t low;
    int64_t high;
    int32_t line;
    int32_t column;
    uint8_t is_range;
};
enum { CHOOSE_CASE_MAX = 4096 };

// Adds the values one case's condition lists; false when a message was
// reported and the choose checks stop.
bool check_choose_values(Checker* c, ExprNode* cond, ChooseCase* table, int32_t* count);

// ---- calls, instances, interfaces, closures (engineer B) ---------------------------

// The call case of check_expr. Returns a new type owned by the caller, which
// stores it in the node (the node's own type is left null).
TypeRef* check_call_expr(Checker* c, ExprNode* call, TypeRef* expected);
// The closure-literal case of check_expr; rewrites the node in place. Returns
// a new type, owned like check_call_expr's.
TypeRef* check_lambda(Checker* c, ExprNode* expr, TypeRef* expected);
// Turns the function named in *slot into a value of the closure struct target.
bool check_to_closure(Checker* c, ExprNode** slot, TypeRef* target);
// 0: not a method call; 1: rewritten; 2: an error was reported.
int check_method_call(Checker* c, ExprNode* call);
// Makes, checks and caches one instance; its name (owned by the cache) or null.
const char* check_instantiate_func(Checker* c, Decl* template_decl, TypeRef** type_args, uint64_t type_arg_count,
                                   int32_t line, int32_t column);
// Turns a pointer to a struct into a value of the interface target.
bool check_interface_value(Checker* c, ExprNode** slot, TypeRef* interface_type);
// The implicit conversion of *slot to the target type.
bool check_coerce(ExprNode** slot, TypeRef* target);

// ---- cases of check_expr kept in their own files (engineer A) ------------------------

TypeRef* check_binary(Checker* c, ExprNode* expr, TypeRef* expected);
TypeRef* check_unary(Checker* c, ExprNode* expr, TypeRef* expected);
TypeRef* check_field_access(Checker* c, ExprNode* expr, TypeRef* expected);
TypeRef* check_index(Checker* c, ExprNode* expr);
TypeRef* check_piece(Checker* c, ExprNode* expr);

// ---- if chains and choose statements (engineer A) ------------------------------------

// Checks an if chain: each condition (when asked) must be bool, and each block
// and the else block get a fresh scope.
void check_if_chain(Checker* c, Stmt* stmt, bool check_conditions);
// The if chain a choose became: its subject, values, duplicates, completeness.
void check_choose_stmt(Checker* c, Stmt* stmt);
