// The lowering's own interface: what its files (types and variables,
// expressions, statements, top-level code, functions and inlining) share.
// The drivers see only lower_function and lower_top_level (opt/ir.h).
#pragma once
#include <cstdint>

#include "opt/ir.h"

struct Decl;
struct DeclList;
struct ExprNode;
struct Stmt;
struct LowerFacts;
struct TypeRef;

// What the lowering knows of a type.
struct IrTypeClass {
    int32_t cls;          // IR_INT or IR_FLOAT
    int32_t int_width;    // bits of an integer
    uint8_t is_signed;
    int32_t float_width;  // 32 or 64 for a float, else 0
    uint8_t two_word;     // str or slice: pointer and length
    uint8_t aggregate;    // array or struct: held by address
    uint8_t supported;
};

// The result of lowering an expression: one value and -1 for scalars, the
// pointer and the length for str and slices, the address for aggregates.
struct LowerResult {
    int32_t first;
    int32_t second;
    bool has_value;
};

inline LowerResult lower_none() { return LowerResult{-1, -1, false}; }
inline LowerResult lower_one(int32_t value) { return LowerResult{value, -1, true}; }
inline LowerResult lower_pair(int32_t first, int32_t second) { return LowerResult{first, second, true}; }

// ---- types, eligibility, refusals ------------------------------------------------

IrTypeClass lower_classify_type(const LowerFacts* facts, TypeRef* type);
bool lower_signature_ok(const LowerFacts* facts, Decl* function);
// Records the first refusal only (at most 200 characters).
void ir_refuse(IrFunc* f, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- variables, loads and stores ------------------------------------------------------

IrVar* lower_add_var(IrFunc* f, const char* name, TypeRef* type);
IrVar* lower_declare_var(IrFunc* f, const char* name, TypeRef* type);
IrVar* lower_find_var(IrFunc* f, const char* name);
IrVar* lower_find_global(const LowerFacts* facts, const char* name);
Decl* find_plain_function(DeclList* decls, const char* name);
LowerResult lower_read_var(IrFunc* f, IrVar* var);
void lower_write_var(IrFunc* f, IrVar* var, LowerResult value);
int32_t lower_load_scalar(IrFunc* f, IrAddr addr, TypeRef* type);
void lower_store_scalar(IrFunc* f, IrAddr addr, TypeRef* type, int32_t value);
LowerResult lower_load_value(IrFunc* f, IrAddr addr, TypeRef* type);
void lower_store_value(IrFunc* f, IrAddr addr, TypeRef* type, LowerResult value);

// Address-taken names and referenced names.
void ir_names_add(IrNameList* list, const char* name);
bool ir_names_has(const IrNameList* list, const char* name);
void ir_names_free(IrNameList* list);
void lower_note_addr_taken(IrFunc* f, ExprNode* e);
void lower_scan_expr_addr_taken(IrFunc* f, ExprNode* e);
void lower_scan_stmt_addr_taken(IrFunc* f, Stmt* s);
void collect_names_expr(ExprNode* e, IrNameList* names);
void collect_names_stmt(Stmt* s, IrNameList* names);

// ---- expressions ------------------------------------------------------------------------

LowerResult lower_expr(IrFunc* f, ExprNode* e);
int32_t lower_value(IrFunc* f, ExprNode* e);
int32_t lower_value64(IrFunc* f, ExprNode* e);
// The address of an assignable expression (var null), or the variable itself
// when it lives in values (var set, address untouched).
bool lower_place(IrFunc* f, ExprNode* e, IrAddr* addr, IrVar** var);
bool lower_compare(IrFunc* f, ExprNode* e, int32_t* left, int32_t* right, int64_t* imm, uint8_t* flags, uint8_t* width,
                   uint8_t* cond);
void lower_cond_branch(IrFunc* f, ExprNode* e, int32_t true_block, int32_t false_block);
int32_t lower_int_binop(IrFunc* f, int32_t op, ExprNode* left, ExprNode* right, int width, bool is_signed);
bool lower_init_aggregate(IrFunc* f, IrAddr addr, ExprNode* e);
LowerResult lower_c_call(IrFunc* f, ExprNode* callee, Decl* extern_decl, ExprNode** args, int32_t count,
                         TypeRef** param_types, TypeRef* result_type);

// ---- statements ---------------------------------------------------------------------------

void lower_stmt(IrFunc* f, Stmt* s);
void lower_var_decl(IrFunc* f, const char* name, TypeRef* type, ExprNode* init);
// A self tail call: the arguments go to the parameters' variables (from
// var_base on) and the code jumps to entry.
bool lower_self_tail_call(IrFunc* f, ExprNode* call, int32_t var_base, int32_t entry);
void lower_push_scope(IrFunc* f);
void lower_pop_scope(IrFunc* f);
void lower_push_jump_targets(IrFunc* f, int32_t break_block, int32_t continue_block);
int32_t lower_open_loop(IrFunc* f, int32_t preheader);
void lower_close_loop(IrFunc* f);

// ---- functions, fast entries, inlining -----------------------------------------------------

int lower_expr_cost(ExprNode* e);
int lower_stmt_cost(Stmt* s);
bool lower_callee_trial(const LowerFacts* facts, Decl* callee);
bool callee_has_fast_entry(const LowerFacts* facts, int32_t index);
bool lower_is_self_call(IrFunc* f, ExprNode* e);
ExprNode* lower_match_accumulate(IrFunc* f, ExprNode* e, ExprNode** self_call);
void lower_count_self_returns(IrFunc* f, Stmt* s, int32_t* plain, int32_t* accumulating);
// In a copy of the function inlined into itself (frame), after the
// parameters' writes: the copy's own tail entry and accumulator.
void lower_prepare_inlined_tail_calls(IrFunc* f, InlineFrame* frame);
// The inlining test of a call of an own function: the callee body's cost when
// the call is inlined here, -1 when it stays a call.
int lower_inline_cost(IrFunc* f, Decl* callee);
// Inlines the callee's body with the lowered arguments (one per parameter)
// after lower_inline_cost gave cost; gives the call's value.
LowerResult lower_inline_call(IrFunc* f, Decl* callee, int cost, const LowerResult* args, int32_t argc);
// Opens a frame of a callee's names: from here on the caller's own variables
// are out of sight until inline_count drops back.
void lower_push_inline_frame(IrFunc* f, const InlineFrame& frame);
// A call of a callee that starts with an early exit (`if n < 2 then return n
// end`) makes that test itself: opens the branch and leaves the block where
// the call goes current, with the result's home and the join block in *home
// and *join; false when the callee has no such exit. The call's result then
// goes through lower_close_early_exit.
bool lower_open_early_exit(IrFunc* f, Decl* callee, const LowerResult* args, int32_t argc, int32_t* home,
                           int32_t* join);
LowerResult lower_close_early_exit(IrFunc* f, LowerResult result, int32_t home, int32_t join);
