// The tree tier of the ARM64 back end: every function the optimised tier does
// not take, and the top-level code, compiled straight from the checked tree.
//
// Types, variables, the value stack, frames, call-chain records and line
// stores (a64_slots.cpp); expressions, places, run-time checks, operators,
// conditional jumps and floating point (a64_expr.cpp); calls and inlining
// (a64_call.cpp); built-ins (a64_builtins.cpp); statements and functions
// (a64_stmt.cpp); the builder's steps for globals, functions, the top-level
// code, the call of main and callback entries (a64_build_tree.cpp).
//
// One value is in flight: x0 (x0:x1 for str and slices; the address of an
// array or struct). x2 carries a second operand or a place's address; x9..x12
// are scratch of single sequences; x16 and x17 belong to the encoders.
// Pending operands go on the value stack (x23..x27, then frame slots).
// Expression chains are compiled on the shared work-stack machine
// (codegen/expr_machine.h), statements through the shared walk
// (codegen/stmt_walk.h), calls through codegen/call_dispatch.h. Every
// operation does nothing once gen->failed is set.
#pragma once
#include <cstdint>

#include "arm64/a64.h"
#include "check/layout.h"
#include "codegen/gen_tables.h"
#include "front/ast.h"

struct A64OptFacts;

// ---- frames (a64_slots.cpp) ---------------------------------------------------------

// The frame, the size placeholder, the per-function reset, the value-stack
// save slots (vregs_on) and, with stack_check, the stack-limit check.
void a64_emit_prologue(A64Gen* gen, bool stack_check);
// The frame name in data, the " frame" local and the FrameRecord push.
void a64_emit_frame_push(A64Gen* gen, const char* frame_name);
// The current line into the function's record, or the top-level line word.
void a64_emit_set_line(A64Gen* gen, int32_t line);
// The record's pop, the restore slots and the return.
void a64_emit_epilogue(A64Gen* gen);
// Gotos resolved, save and restore slots filled, frame size patched.
void a64_finish_function(A64Gen* gen);

// ---- types, variables and the value stack (a64_slots.cpp) ---------------------------

inline LayoutTarget a64_layout_target(const A64Gen* gen) { return LayoutTarget{gen->decls, 64, 0}; }
// The layout size for a 64-bit target (0: no known size).
int32_t a64_layout_size(A64Gen* gen, const TypeRef* type);
// The named integer types (usize and isize 64-bit) and enums (signed, 32 bits).
IntInfo a64_int_info(A64Gen* gen, const TypeRef* type);
// The non-generic struct a named type names, or null.
Decl* a64_find_struct(A64Gen* gen, const TypeRef* type);
bool a64_type_supported(A64Gen* gen, const TypeRef* type);
void a64_unsupported_type(A64Gen* gen, const TypeRef* type, int32_t line, int32_t column);
// A named type of exactly that name.
bool a64_type_is(const TypeRef* type, const char* name);
// An array or a struct a64_find_struct finds: its value is an address.
bool a64_is_aggregate(A64Gen* gen, const TypeRef* type);
int32_t a64_slot_words(A64Gen* gen, const TypeRef* type);
// Appends a slot (not global, offset 0, no constant) and indexes its name;
// the pointer is valid until the next declaration.
A64LocalSlot* a64_declare_slot(A64Gen* gen, const char* name, TypeRef* type);
// The same with fresh frame words.
A64LocalSlot* a64_declare_local(A64Gen* gen, const char* name, TypeRef* type);
// n fresh frame words; the x29 offset of the lowest.
int32_t a64_take_frame_words(A64Gen* gen, int64_t words);
// The newest visible slot of that name (from first_slot up, then the
// globals), or null. Constant time through the slot index.
A64LocalSlot* a64_find_local(A64Gen* gen, const char* name);
// Cuts the slot list back to count entries (every cut goes through here).
void a64_slots_cut(A64Gen* gen, uint64_t count);
void a64_push_scope(A64Gen* gen);
void a64_pop_scope(A64Gen* gen);
// x0 (x0:x1) = the variable at [base + offset]; base 29, 2 or 16, or -1 for a
// global at that data offset. Arrays and structs give their address.
void a64_load_var(A64Gen* gen, const TypeRef* type, int32_t base, int64_t offset);
// The variable = x0 (x0:x1), an aggregate copied from [x0].
void a64_store_var(A64Gen* gen, const TypeRef* type, int32_t base, int64_t offset);
// A slot's load and store at its place.
void a64_load_slot(A64Gen* gen, const A64LocalSlot* slot);
void a64_store_slot(A64Gen* gen, const A64LocalSlot* slot);
bool a64_is_simple_operand(A64Gen* gen, const ExprNode* expr);
void a64_load_operand(A64Gen* gen, const ExprNode* expr, int32_t reg);
// Left's value into x0, right's into x2 (one word each).
void a64_gen_operands(A64Gen* gen, const ExprNode* left, const ExprNode* right);
void a64_vpush(A64Gen* gen, bool two_words);
void a64_vpop(A64Gen* gen, int32_t reg, int32_t reg2);
void a64_vpeek(A64Gen* gen, int32_t reg, int32_t index);
// The value of Enum.Variant through the shared index of the program's variants.
bool a64_enum_variant_value(A64Gen* gen, const char* enum_name, const char* variant, int64_t* value);
// The slot index, the scopes, the loop lists, labels, the inline memo: freed
// by a64_gen_free through here.
void a64_tree_free(A64Gen* gen);

// ---- expressions and checks (a64_expr.cpp) ---------------------------------------------

void a64_gen_expr(A64Gen* gen, const ExprNode* expr);
// The address of a place into x2.
void a64_gen_address(A64Gen* gen, const ExprNode* expr);
// The address of an element into x2, after its bounds check.
void a64_gen_index_address(A64Gen* gen, const ExprNode* expr);
bool a64_fold_int(A64Gen* gen, const ExprNode* expr, int64_t* out);
// B.ok_condition over "runtime error: ..." and BL RT_FAIL (nothing unchecked).
void a64_emit_runtime_error(A64Gen* gen, int32_t ok_condition, int32_t line, int32_t column, const char* format,
                            ...) __attribute__((format(printf, 5, 6)));
// " (at ...)\n" 8-aligned in data; its offset, its length into *out_length.
uint64_t a64_add_location_text(A64Gen* gen, int32_t line, int32_t column, uint32_t* out_length);
// Bytes 8-aligned in data; their offset.
uint64_t a64_data_bytes(A64Gen* gen, const void* bytes, uint64_t length);

// ---- operators and conditions (a64_expr.cpp) -------------------------------------

void a64_gen_binop(A64Gen* gen, const ExprNode* node);
// Jumps (B placeholders on list) taken exactly when the condition's truth
// equals jump_if_true.
void a64_gen_cond_jump(A64Gen* gen, const ExprNode* cond, bool jump_if_true, U64Vec* list);
// The check (or, unchecked with wrap, the wrap) of a result narrower than 64
// bits.
void a64_emit_narrow_check(A64Gen* gen, bool is_signed, int32_t bits, bool wrap, int32_t line, int32_t column,
                           const char* operator_text, const char* type_name);
// The condition under which a comparison holds.
int32_t a64_compare_cond(int32_t op, bool is_signed);

// ---- floating point (a64_expr.cpp) -------------------------------------------------------

// 64 for f64, 32 for f32, 0 for anything else.
int32_t a64_float_width(const TypeRef* type);
// The value into v(16 + depth).
void a64_gen_float_expr(A64Gen* gen, const ExprNode* expr, int32_t depth);

// ---- calls, built-ins and inlining (a64_call.cpp, a64_builtins.cpp) ----

// The shared lookups (codegen/lookups.h) under the names of this back end.
Decl* a64_find_extern(DeclList* decls, const char* name);
int32_t a64_name_index(const char* const* names, int64_t count, const char* name);
void a64_gen_call(A64Gen* gen, const ExprNode* call);
void a64_gen_own_call(A64Gen* gen, int32_t function_index, ExprNode* const* args, uint64_t count,
                      const TypeRef* result_type);
// The platform-convention call: through the value of callee (not null), or of
// import_index. param_types[k] is argument k's parameter type (null: the
// argument's own type).
void a64_gen_c_call(A64Gen* gen, const ExprNode* callee, int32_t import_index, ExprNode* const* args,
                    uint64_t count, TypeRef* const* param_types, const TypeRef* result_type);
// The built-ins compiled in place: false (nothing emitted) for other names.
// os_only: only the __os_* primitives (asked before the externs).
bool a64_gen_builtin_call(A64Gen* gen, const ExprNode* call, const char* name, bool os_only);
Decl* a64_inline_candidate(A64Gen* gen, int32_t function_index);
void a64_gen_inline_call(A64Gen* gen, const ExprNode* call, Decl* callee);

// ---- statements and functions (a64_stmt.cpp) ----------------------------------------------

void a64_gen_function(A64Gen* gen, Decl* function);
void a64_gen_stmt(A64Gen* gen, Stmt* stmt);
// The target kind of the shared analyses (0: Linux).
int32_t a64_target_kind(const A64Gen* gen);

// ---- the builder's tree-tier steps (a64_build_tree.cpp) -----------------------------------

// The globals' slots and zeroed data, after the runtime routines.
void a64_build_globals(A64Gen* gen);
// Every reachable function, each entry recorded; with the lowering's facts (a --release
// build) each is offered to the optimised tier first.
void a64_build_functions(A64Gen* gen, A64OptFacts* facts);
// The top-level code (right after the start-up code) and the call of main;
// with the lowering's facts the top-level code is offered to the optimised tier first.
void a64_build_top_level(A64Gen* gen, A64OptFacts* facts);
// A callback entry for every function whose address is taken.
void a64_build_callback_entries(A64Gen* gen);
