// Answers already found for the nodes of the expression being compiled, keyed
// by node, so that a walk over a chain asks about each node once, the integer
// constant folding both tree tiers do with them, and the facts of operators
// the back ends share: texts of their checks and the condition of a
// comparison.
//
// What a target supplies: for folding (ConstFoldTarget) the facts of a type
// the fold may work in and the value inlining bound to a name; for
// comparisons (CompareConditions) its condition codes. The walk keeps its pending
// nodes on a work stack of its own.
#pragma once
#include <cstdint>

#include "base/hash.h"
#include "codegen/gen_tables.h"

struct ExprNode;
struct TypeRef;

struct ExprFact {
    uint8_t flags;
    int64_t value;
};

// Most expressions ask about a few nodes only: their facts stay in the
// cache's own room, found by a scan, and move to the heap with an index when
// more come.
constexpr uint64_t EXPR_FACTS_INLINE = 8;

struct ExprFactCache {
    PtrIndex index;      // node -> its position in facts, once they are on the heap
    ExprFact* facts;     // null while the facts fit the cache's own room
    uint64_t count;
    uint64_t capacity;
    const ExprNode* inline_keys[EXPR_FACTS_INLINE];
    ExprFact inline_facts[EXPR_FACTS_INLINE];
};

// The flags recorded for key (0 when none), and its value into *value when
// value is not null.
uint8_t expr_facts_get(const ExprFactCache* cache, const ExprNode* key, int64_t* value);
// Adds flags to key's entry; with store_value, value becomes its value.
void expr_facts_put(ExprFactCache* cache, const ExprNode* key, uint8_t flags, bool store_value, int64_t value);
void expr_facts_free(ExprFactCache* cache);

// The flag bits of the cache: the constant answer is known, and it is a
// constant; the purity answer is known, and the expression is pure.
enum : uint8_t { EXPR_FACT_CONST_KNOWN = 1, EXPR_FACT_CONST_OK = 2, EXPR_FACT_PURE_KNOWN = 4, EXPR_FACT_PURE = 8 };

// The target's answers for folding; gen is passed back to both.
struct ConstFoldTarget {
    // The facts of a left operand's type when + - * & | ^ may fold in it:
    // is_int 0 when they may not.
    IntInfo (*fold_type)(void* gen, const TypeRef* type);
    // The literal (or other expression) inlining bound to the name, or null.
    const ExprNode* (*bound_value)(void* gen, const char* name);
    void* gen;
};

// + - * & | ^: the operators that fold.
bool expr_is_fold_operator(int32_t op);
// The expression is an integer constant: a literal that fits 64 signed bits,
// a name bound to one (followed at most 64 times), or a folding operator over
// such operands whose result, in signed 64-bit arithmetic, stays within the
// left operand's type. Its value into *value. With a cache, the answer of
// every node finished is recorded (EXPR_FACT_CONST_*) and reused.
bool expr_const_int(const ConstFoldTarget* target, const ExprNode* e, int64_t* value, ExprFactCache* cache);
// A new integer literal of value with like's type and place, for an operand
// that folds (the caller keeps it and frees it).
ExprNode* expr_folded_literal(const ExprNode* like, int64_t value);

// ---- operators ----------------------------------------------------------------------

// The texts of the run-time checks of operators.
extern const char check_overflow_format[];   // "integer overflow: the result of '%s' doesn't fit in %s"
extern const char check_product_format[];    // "integer overflow: the result of '*' doesn't fit in %s"
// The fixed parts of the overflow text, around the operator and the type.
extern const char check_overflow_head[];     // "integer overflow: the result of '"
extern const char check_overflow_tail[];     // "' doesn't fit in "
extern const char check_shift_message[];     // "shift amount out of range (...)"

// == != < > <= >=.
bool is_comparison_operator(int32_t op);
// "+", "-", "*", "/" or (any other) "%".
const char* arith_operator_text(int32_t op);
// "division by zero" for /, "remainder ('%') by zero" for %.
const char* zero_check_message(int32_t op);
// The type's name, or "?".
const char* type_name_or_unknown(const TypeRef* type);

// A target's condition codes for the comparisons, signed and unsigned.
struct CompareConditions {
    int32_t equal, not_equal;
    int32_t less, below, greater, above, less_equal, below_equal, greater_equal, above_equal;
};
// The condition under which a comparison op holds.
int32_t compare_condition(const CompareConditions* codes, int32_t op, bool is_signed);
