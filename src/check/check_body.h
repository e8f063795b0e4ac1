// The checker's body half: statements, expressions, compile-time constants
// and choose statements, and the hand-off functions between its two halves.
//
// Who defines what:
//   engineer A (check_stmt.cpp, check_expr.cpp, constants.cpp, check_choose.cpp):
//     check_stmt, check_expr, check_int_fits, check_fold_int, check_const_int,
//     check_choose_values.
//   engineer B (calls, instances, interfaces, closures):
//     check_call_part, check_lambda, check_to_closure, check_method_call_begin/end,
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

// Whether the value can take the named integer type (usize and isize are
// pointer_bits wide).
bool check_int_fits(int64_t value, const TypeRef* type, int32_t pointer_bits);
// Folds a typed binary node on two integer literals into one literal when the
// result is exact in its type.
void check_fold_int(ExprNode* expr, const TypeRef* type, int32_t pointer_bits);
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

// The closure-literal case of check_expr; rewrites the node in place. Returns
// a new type, owned like the call case's.
TypeRef* check_lambda(Checker* c, ExprNode* expr, TypeRef* expected);
// Turns the function named in *slot into a value of the closure struct target.
bool check_to_closure(Checker* c, ExprNode** slot, TypeRef* target);
// The method-call rewrite of a call whose callee is a field access, in two
// parts around the check of the field's object. The first answers 0 (not a
// method call), 1 (rewritten), or METHOD_CHECK_OBJECT: the object is to be
// checked without an expected type, and the second part finishes with the
// object's type, answering 0 (not a method call), 1 (rewritten) or 2 (an
// error was reported).
enum { METHOD_CHECK_OBJECT = 3 };
int check_method_call_begin(Checker* c, ExprNode* call);
int check_method_call_end(Checker* c, ExprNode* call, TypeRef* object_type);
// Makes, checks and caches one instance; its name (owned by the cache) or null.
const char* check_instantiate_func(Checker* c, Decl* template_decl, TypeRef** type_args, uint64_t type_arg_count,
                                   int32_t line, int32_t column);
// Turns a pointer to a struct into a value of the interface target.
bool check_interface_value(Checker* c, ExprNode** slot, TypeRef* interface_type);
// The implicit conversion of *slot to the target type.
bool check_coerce(ExprNode** slot, TypeRef* target);

// ---- the parts of a node's check around its first operand ------------------------------

// check_expr follows chains of first operands (the left operand of `a + b +
// c`, the object of `x.f.g`, the callee of `f()()`) with a stack of its own
// instead of recursing, so a chain of any length is checked in constant
// machine stack. The check of a kind that begins with an operand is written
// as parts split where an operand is checked: the part before it asks for the
// operand, and the next one goes on with its type. Meanwhile the node waits
// on that stack as an ExprStep. Operands checked in the middle of a part (an
// index, the arguments of a call) are checked by check_expr inside it.
struct ExprStep {
    ExprNode* e;
    TypeRef* expected;
    ExprKind kind;             // the node's kind when its check began
    int32_t stage;             // which part comes next; 0 is the first
    int32_t errors;            // casts: the error count before the value is checked
    ExprNode* saved_address;   // unary operators: the address operand to restore
    uint8_t saved_negating;    // unary minus: the negating flag to restore
    uint8_t right_first;       // binary operators: the right operand goes first
    uint8_t failed;            // binary operators: an error was reported on the first operand
    TypeRef* first_type;       // binary operators: the type of the operand checked first
    ExprNode* checked;         // calls: the part of the callee checked already
};

// What a part hands back: the node's type once its check is done (`operand`
// null), or the operand to check before the next part, with the type it is to
// expect. With `object_type` set the operand is a field access whose object
// is checked already (with that type) and is not checked again.
struct ExprNext {
    TypeRef* type;
    ExprNode* operand;
    TypeRef* expected;
    TypeRef* object_type;
};

inline ExprNext check_done(TypeRef* type) {
    return ExprNext{type, nullptr, nullptr, nullptr};
}

inline ExprNext check_operand(ExprNode* operand, TypeRef* expected) {
    return ExprNext{nullptr, operand, expected, nullptr};
}

inline ExprNext check_field_operand(ExprNode* field, TypeRef* object_type) {
    return ExprNext{nullptr, field, nullptr, object_type};
}

// check_expr of a field access (without an expected type) whose object is
// checked already, with type object_type: the object is not checked again.
TypeRef* check_field_after_object(Checker* c, ExprNode* field, TypeRef* object_type);

// check_expr of a unary operator whose operand is checked already, with type
// operand_type: the operand is not checked again.
TypeRef* check_unary_after_operand(Checker* c, ExprNode* unary, TypeRef* operand_type);

// check_expr of a call's argument i; the self argument of a rewritten method
// call is not checked again (its object was).
TypeRef* check_call_arg(Checker* c, ExprNode* call, uint64_t i, TypeRef* expected);

// The parts of the kinds kept in their own files. `operand_type` is the type
// of the operand the previous part asked for (null in the first part). A
// call's type is new and owned by check_expr, which stores it in the node.
ExprNext check_binary_part(Checker* c, ExprStep* step, TypeRef* operand_type);
ExprNext check_unary_part(Checker* c, ExprStep* step, TypeRef* operand_type);
ExprNext check_field_part(Checker* c, ExprStep* step, TypeRef* operand_type);
ExprNext check_index_part(Checker* c, ExprStep* step, TypeRef* operand_type);
ExprNext check_piece_part(Checker* c, ExprStep* step, TypeRef* operand_type);
ExprNext check_call_part(Checker* c, ExprStep* step, TypeRef* operand_type);

// ---- if chains and choose statements (engineer A) ------------------------------------

// Checks an if chain: each condition (when asked) must be bool, and each block
// and the else block get a fresh scope.
void check_if_chain(Checker* c, Stmt* stmt, bool check_conditions);
// The if chain a choose became: its subject, values, duplicates, completeness.
void check_choose_stmt(Checker* c, Stmt* stmt);
