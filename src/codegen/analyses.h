// Analyses of the checked syntax tree that every back end shares (x86-64,
// x86-32, ARM64 and the optimised tier): target_* conditions decided while
// compiling, statements that always leave and dead block tails, the functions
// a program reaches, small measures and questions about expressions, and the
// magic multiplier for signed division by a constant.
//
// Everything takes the tree read-only and reports nothing; a null expression
// or statement is allowed wherever one is optional. Walks over expressions
// keep their pending nodes in a work stack of their own, never on the machine
// stack, so chains of any length (a + b + ..., f()()(), x.f.f, a[0][0],
// pieces, casts, and the dereferences the checker puts between fields) are
// safe; statements nest only as deeply as the parser allows.
#pragma once
#include <cstdint>

#include "base/hash.h"
#include "front/ast.h"

// The target kind the analyses are asked about.
enum TargetKind : int32_t {
    TARGET_KIND_LINUX = 0,          // also Android and ARM64 Linux
    TARGET_KIND_WINDOWS = 1,
    TARGET_KIND_FREESTANDING = 2,
};

// ---- target conditions and leaving --------------------------------------------

// What a target answers to the target tests.
struct TargetFacts {
    int32_t kind;   // TargetKind
    bool is_64bit;
    bool arm64;
    bool android;
};

// The value of a target test (target_windows, _linux, _64bit, _freestanding,
// _arm64, _android) or of __os_kind on a target; -1 for any other built-in.
int32_t target_builtin_value(BuiltinId id, TargetFacts facts);

// 1 when the condition holds for the target being built, 0 when it does not,
// -1 when it depends on anything else.
int32_t eval_target_condition(TargetFacts target, const ExprNode* cond);
// The expression has no effects that folding could skip: literals, names,
// operators other than dereference over such operands, and argument-less
// calls of plain names beginning with "target_".
bool is_target_condition(const ExprNode* expr);
// The statement always returns or stops (target conditions folded).
bool stmts_always_leave(TargetFacts target, const Stmt* stmt);
// The statements after the one at index are never run: it always leaves and
// no later statement of the block is a label. Looks at the block's later
// statements for labels each time; a walk over a whole block asks
// block_last_label once and uses block_rest_is_dead_at instead.
bool block_rest_is_dead(TargetFacts target, const Stmt* block, uint64_t index);
// The index of the block's last label statement, or -1 when it has none.
int64_t block_last_label(const Stmt* block);
// block_rest_is_dead with the block's last label already known.
bool block_rest_is_dead_at(TargetFacts target, const Stmt* block, uint64_t index, int64_t last_label);
// How many of a block's statements, from the first, can run: up to the first
// that always leaves with no label after it, else all of them.
uint64_t block_live_count(TargetFacts target, const Stmt* block);
// The body of a repeat loop may reach the loop's condition without having run
// every declaration of its own: it holds a `continue` of this loop (not of a
// loop inside it), or a label, where a goto may land past a declaration.
// memo keeps, for the build, whether each loop body walked holds a label
// (the caller frees it).
bool repeat_may_skip_declarations(const Stmt* body, PtrIndex* memo);
// The name and type of the variable a statement declares (a var or const, or
// an assignment that declares); false for other statements.
bool stmt_declaration(const Stmt* stmt, const char** name, TypeRef** type);

// ---- reachability -------------------------------------------------------------

// The names of the functions a program reaches, in the order they were first
// added. The names are borrowed from the syntax tree or the built-in routine
// table, never copied. The builder that owns the set zeroes it, sets the target
// facts, and frees it with reach_free when done.
struct ReachSet {
    const char** names;
    uint64_t count;
    uint64_t capacity;
    TargetFacts target;  // what target conditions answer
    NameIndex index;    // name -> position in names
};

// Adds the name, replaced by its routine when the built-in routine table has
// it, unless an equal name is already there.
void reach_add(ReachSet* set, const char* name);
// The name, exactly as given (no routine mapping), is in the set.
bool reach_has(const ReachSet* set, const char* name);
// Adds what the expression calls, and the functions it uses as values.
void reach_expr(const ExprNode* expr, ReachSet* set);
// Adds what the statement calls, skipping branches that target conditions rule
// out and dead block tails.
void reach_stmt(const Stmt* stmt, ReachSet* set);
// Frees the names and the index and empties the set (the target facts stay).
void reach_free(ReachSet* set);
// Sets reached[i] for every own function reachable from the top-level
// statements, main, the call chain and the allocator (a freestanding program:
// its system_* hooks). names, bodies and count are the own functions in
// program order; index is their name index (see own_function_find). Every
// name is looked up once, as the set grows.
void reach_own_functions(const DeclList* decls, TargetFacts target, NameIndex* index, const char* const* names,
                         Decl* const* bodies, uint64_t count, uint8_t* reached);

// ---- the built-in routine table and the pure integer intrinsics ---------------

// Built-ins that are compiled as calls of a routine of the runtime source or
// of the mathematics library. The back ends use the same table when they
// compile a call of a built-in.
struct BuiltinRoutine {
    const char* builtin;
    const char* routine;
};
enum { BUILTIN_ROUTINE_COUNT = 38, PURE_INT_INTRINSIC_COUNT = 9 };
extern const BuiltinRoutine builtin_routines[BUILTIN_ROUTINE_COUNT];
// The routine that stands for a built-in, or null for any other name.
const char* builtin_routine(const char* name);

// wrap_add, wrap_sub, wrap_mul, bit_and, bit_or, bit_xor, shift_left,
// shift_right, bit_not.
extern const char* const pure_int_intrinsics[PURE_INT_INTRINSIC_COUNT];
bool is_pure_int_intrinsic(const char* name);

// ---- measures of expressions --------------------------------------------------

// The size the tree tiers compare with their inlining limit: 0 for none;
// literal or name 1; unary, cast and field 1 plus their operand (a field that
// names an enum variant 1 alone); binary and index 1 plus both parts; call 3
// plus the callee and every argument; any other kind 1000. The sum saturates
// at INT32_MAX instead of wrapping, so a huge expression never looks small.
int32_t expr_inline_size(const ExprNode* expr);
// Contains a call whose callee is this plain name (looking through operators,
// call arguments, fields other than enum variants, casts and indexes; not into
// a callee that is not a plain name, nor into any other kind).
bool expr_calls(const ExprNode* expr, const char* name);
// Calls nothing but the nine pure integer intrinsics (looking through the same
// kinds as expr_calls; every other kind counts as true unsearched).
bool expr_only_intrinsics(const ExprNode* expr);
// Has a part beyond literals, names, operators, fields, indexes and casts.
bool expr_has_complex_part(const ExprNode* expr);

// ---- division by constants ----------------------------------------------------

// The signed magic multiplier and shift for 64-bit division by a constant
// divisor of at least 2: q = high 64 bits of the signed 128-bit product of the
// multiplier and n; q += n when the multiplier is negative as a signed value;
// q >>= shift (arithmetic); q += 1 when q is negative. All 64-bit arithmetic,
// the same on every host.
void sdiv_magic(uint64_t divisor, uint64_t* multiplier, int32_t* shift);
// The unsigned magic multiplier for 64-bit division by a constant divisor of
// at least 2, and in *shift the L with 2^(L-1) < divisor <= 2^L: q = high 64
// bits of the product of the multiplier and n; t = n - q; q = (q + (t >> 1))
// >> (L - 1). All 64-bit arithmetic, the same on every host.
uint64_t udiv_magic(uint64_t divisor, int32_t* shift);
// For many divisors a 64-bit multiplier is enough: q = (high 64 bits of the
// product of the multiplier and n) >> shift, for every 64-bit n. True and
// those two for a divisor of at least 2 (not a power of two) that has one.
bool udiv_magic_short(uint64_t divisor, uint64_t* multiplier, int32_t* shift);
// The same for dividends below 2^bits.
bool udiv_magic_below(uint64_t divisor, int32_t bits, uint64_t* multiplier, int32_t* shift);
// An even divisor (not a power of two) without a 64-bit multiplier: q = (high
// 64 bits of the product of the multiplier and n >> pre_shift) >> shift, for
// every 64-bit n. True and those three when the divisor has them.
bool udiv_magic_even(uint64_t divisor, int32_t* pre_shift, uint64_t* multiplier, int32_t* shift);
// For dividends below 2^32: q = (n * multiplier) >> shift, the product taken
// in 64 bits, with a multiplier below 2^32. True and those two for a divisor
// of at least 3 below 2^32 (not a power of two) that has one.
bool udiv32_magic(uint64_t divisor, uint64_t* multiplier, int32_t* shift);
