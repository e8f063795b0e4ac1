// The tree tier of the x86-32 back end: frames, variables and call-chain
// records (x86_frame.cpp, x86_slots.cpp), expressions and run-time checks
// (x86_expr.cpp, x86_address.cpp, x86_convert.cpp, x86_checks.cpp), operators
// and conditions (x86_operators.cpp, x86_wide.cpp, x86_cond.cpp), calls and
// inlining (x86_call.cpp, x86_inline.cpp), statements (x86_stmt.cpp) and the
// built-in functions (x86_builtins.cpp).
//
// One value is in flight at a time: eax, edx:eax for two-word values (64-bit
// integers and f64 with the high word in edx; str and slices with the pointer
// in eax and the length in edx), or the address of an array or struct in eax.
// Operands that must survive another evaluation go through the machine stack;
// ecx, ebx, esi and edi are scratch. Every compiling operation does nothing
// once gen->failed is set; errors go to x86_error at the node's place.
//
// Chains of any length (a + b + ..., a.b.c, a[0][0], pieces and casts of
// those, && and || in conditions, f()()()) are compiled with a work stack of
// their own: the machine stack grows only with the nesting of brackets and
// unary operators, which the parser bounds.
#pragma once
#include <cstdint>

#include "base/bytebuf.h"
#include "check/layout.h"
#include "codegen/backend.h"
#include "front/ast.h"
#include "x86/x86.h"

// ---- types, slots and frames (x86_slots.cpp, x86_frame.cpp) -------------------------

// How a value of a type travels: 0 no type (or inferred); 1 one word in eax
// (integers up to 32 bits, enums, bool, f32, pointers, function values); 2 two
// words in edx:eax (64-bit integers, f64); 3 str and slices (eax pointer, edx
// length); 4 arrays and structs (eax holds the address).
enum X86ValueClass : int32_t {
    X86_CLASS_NONE = 0, X86_CLASS_WORD = 1, X86_CLASS_PAIR = 2, X86_CLASS_TWO_WORDS = 3, X86_CLASS_AGGREGATE = 4,
};

inline LayoutTarget x86_layout_target(const X86Gen* gen) { return LayoutTarget{gen->decls, 32, gen->windows}; }
// The layout size with 32-bit pointers and the Windows flag (0: no known size).
int32_t x86_layout_size(X86Gen* gen, const TypeRef* type);
// The named integer types (usize and isize 32-bit) and enums (signed, 32 bits).
IntInfo x86_int_info(X86Gen* gen, const TypeRef* type);
int32_t x86_value_class(X86Gen* gen, const TypeRef* type);
// The struct (not generic) a named type names, or null.
Decl* x86_find_struct(X86Gen* gen, const TypeRef* type);
bool x86_type_supported(X86Gen* gen, const TypeRef* type);
void x86_error_unsupported_type(X86Gen* gen, const TypeRef* type, int32_t line, int32_t column);
bool x86_type_is(const TypeRef* type, const char* name);
// An array or a struct that x86_find_struct finds.
bool x86_is_aggregate(X86Gen* gen, const TypeRef* type);

// Appends a slot (global 0, offset 0, words by the type) and indexes its name.
LocalSlot* x86_declare_slot(X86Gen* gen, const char* name, TypeRef* type);
// Gives the slot fresh frame words: frame_words += words, offset = -8 *
// frame_words.
void x86_place_slot(X86Gen* gen, LocalSlot* slot);
// Takes n fresh 8-byte frame slots; the ebp offset of the lowest.
int32_t x86_take_frame_words(X86Gen* gen, int64_t words);
// The newest slot of that name from slot_base up, then (when slot_base is not
// 0) the newest global; null for none. Constant time through an index.
LocalSlot* x86_find_slot(X86Gen* gen, const char* name);
// Cuts the slot list back to count entries (every cut goes through here).
void x86_slots_cut(X86Gen* gen, uint64_t count);
void x86_push_scope(X86Gen* gen);
void x86_pop_scope(X86Gen* gen);
// The value of Enum.Variant through an index of the program's variants.
bool x86_enum_variant_value(X86Gen* gen, const char* enum_name, const char* variant, int64_t* value);
// Frees the tree tier's lookup tables; the builder calls it at the start and
// the end of every build.
void x86_tree_tables_free();

// push ebp; mov ebp, esp; sub esp, frame size (patched at the end); with the
// stack check, the compare of esp with the stack limit.
void x86_emit_prologue(X86Gen* gen, bool stack_check);
// dec [depth] (unless release or internal); mov esp, ebp; pop ebp; ret.
void x86_emit_epilogue(X86Gen* gen);
// The call-chain record of the function: its name in data, the " frame" slot,
// and the push.
void x86_emit_frame_push(X86Gen* gen, const char* frame_name);
// Stores the current line into the record, or the top-level line.
void x86_emit_store_line(X86Gen* gen, int32_t line);
void x86_add_line_entry(X86Gen* gen, const char* file, int32_t line);
// The statement line protocol: line entry, line store, fn_line.
void x86_stmt_line(X86Gen* gen, const Stmt* stmt);
// Gotos resolved, then the frame size patched.
void x86_finish_function(X86Gen* gen);
// The frame name of a function's call-chain record into 512 bytes.
void x86_frame_name(const Decl* function, char* buffer);

// eax (edx) = the variable at [base + displacement], base -1 for a global at
// that data offset; an aggregate's address.
void x86_load_var(X86Gen* gen, const TypeRef* type, int32_t base, int32_t displacement);
// The variable = eax (edx); an aggregate copied from the address in eax.
void x86_store_var(X86Gen* gen, const TypeRef* type, int32_t base, int32_t displacement);
// Loads or stores a slot: x86_load_var / x86_store_var at its place.
void x86_load_slot(X86Gen* gen, const LocalSlot* slot);
void x86_store_slot(X86Gen* gen, const LocalSlot* slot);
// An instruction with an [ebp + displacement] operand: opcode bytes, then the
// ModRM for reg.
void x86_emit_ebp_op(X86Gen* gen, int32_t opcode, int32_t reg, int32_t displacement);

// ---- run-time checks and shared emitters (x86_checks.cpp) ----------------------------

// Pads the data with zero bytes to a multiple of 8.
void x86_data_align8(X86Gen* gen);
// Appends bytes to the 8-aligned data; their data offset.
uint64_t x86_data_bytes(X86Gen* gen, const void* bytes, uint64_t length);
// Appends count zero bytes to the 8-aligned data; their data offset.
uint64_t x86_data_zeros(X86Gen* gen, uint64_t count);
// "runtime error: MESSAGE (at PLACE)\n" in data, then mov esi, text; mov edx,
// length; call routine.
void x86_emit_error_site(X86Gen* gen, uint64_t routine, int32_t line, int32_t column, const char* message);
// jcc over an error site when cc holds (nothing in unchecked builds).
void x86_emit_check(X86Gen* gen, int32_t cc, int32_t line, int32_t column, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// The check that eax fits in bits (below 32) of that signedness.
void x86_emit_narrow_check(X86Gen* gen, bool is_signed, int32_t bits, bool is_integer, int32_t line,
                           int32_t column, const char* message);
// The location text " (at ...)\n" of an index error in data; its offset and
// length.
uint64_t x86_location_text(X86Gen* gen, int32_t line, int32_t column, uint32_t* length);
// mov r, [address of a data offset]
void x86_emit_mov_r_data(X86Gen* gen, int32_t opcode, int32_t modrm, uint64_t data_offset);

// ---- expressions (x86_expr.cpp, x86_address.cpp, x86_convert.cpp) ---------------------

void x86_gen_expr(X86Gen* gen, const ExprNode* expr);
// The address of a place in ecx.
void x86_gen_address(X86Gen* gen, const ExprNode* expr);
// The address of an element in ecx, after its bounds check.
void x86_gen_index_address(X86Gen* gen, const ExprNode* expr);
// Left in eax and right in ecx (narrow), or left in edx:eax and right in
// ecx:ebx (wide).
void x86_gen_operands(X86Gen* gen, const ExprNode* left, const ExprNode* right, bool wide);
void x86_gen_binary(X86Gen* gen, const ExprNode* expr);
// Jumps taken exactly when the condition's truth equals sense; each jump's
// rel32 position goes on list.
void x86_gen_cond_jump(X86Gen* gen, const ExprNode* cond, int32_t sense, U64Vec* list);
// edx:eax compared with ecx:ebx: 0 or 1 in eax.
void x86_emit_cmp64(X86Gen* gen, int32_t op, bool is_signed);
// Folds integer literals, bound names and + - * & | ^ of such operands that
// stay within the left operand's type.
bool x86_const_int(X86Gen* gen, const ExprNode* expr, int64_t* value);
// The condition code of a comparison operator (5 to 10).
int32_t x86_compare_cc(int32_t op, bool is_signed);

// ---- calls, inlining and built-ins (x86_call.cpp, x86_inline.cpp, x86_builtins.cpp) -----

void x86_gen_call(X86Gen* gen, const ExprNode* call);
// The C-convention call: through the function value already pushed as a pair
// (has_function_value) or of import_index. params[k] is the type of argument
// k (null: a 4-byte value).
void x86_gen_c_call(X86Gen* gen, bool has_function_value, int64_t import_index, ExprNode* const* args,
                    uint64_t count, TypeRef* const* params, const TypeRef* result);
// The index of an exactly equal name among the own functions, or -1.
int32_t x86_name_index(X86Gen* gen, const char* name);
// The callee when calls of own function index may be expanded in place.
Decl* x86_inline_candidate(X86Gen* gen, int32_t index);
void x86_gen_inline_call(X86Gen* gen, const ExprNode* call, Decl* callee);
// The built-ins compiled in place; false (nothing emitted) for other names.
bool x86_gen_builtin_call(X86Gen* gen, const ExprNode* call, const char* name);
// The 64-bit shift of edx:eax by cl (checked to be below 64 before).
void x86_emit_shift64(X86Gen* gen, int32_t op, bool is_signed);

// ---- statements (x86_stmt.cpp) ----------------------------------------------------------

void x86_gen_stmt(X86Gen* gen, Stmt* stmt);
// The target kind of the analyses: 2 freestanding, 1 Windows, 0 Linux.
int32_t x86_target_kind(const X86Gen* gen);
