// The semantic checker: its state, scopes and symbol tables, type spelling and
// equality, storage-lifetime checks, generic structs, the built-in signatures
// and the program check.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/memory.h"
#include "front/ast.h"

// ---- records ------------------------------------------------------------------

struct VarEntry {
    char* name;
    TypeRef* type;
    uint8_t is_const;
    int32_t level;         // storage level: scope depth, -1 at top level
    int32_t points_into;   // deepest level whose address it may hold
    uint8_t address_taken;
    uint8_t used;
    int32_t line;
    int32_t column;
    const char* file;      // borrowed; null for the main source
    uint8_t has_int_value;
    int64_t int_value;
    uint8_t hidden;
    int32_t const_kind;    // 0 none, 1 integer, 2 float, 3 bool
    double float_value;
    uint8_t bool_value;
};

struct Scope {
    VarEntry* vars;
    uint64_t var_count;
    uint64_t var_capacity;
    int32_t depth;
    Scope* outer;
};

struct FieldInfo {
    char* name;
    TypeRef* type;
};

struct StructInfo {
    char* name;
    FieldInfo* fields;
    uint64_t field_count;
    uint8_t is_union;
    uint8_t is_interface;
    uint8_t is_closure;
    uint8_t hidden;
    const char* file;
};

struct VariantInfo {
    char* name;
    int64_t value;
};

struct EnumInfo {
    char* name;
    VariantInfo* variants;
    uint64_t variant_count;
    uint8_t hidden;
    const char* file;
};

struct FuncInfo {
    char* name;
    TypeRef** param_types;
    uint64_t param_count;
    TypeRef* result;        // inferred kind: returns nothing
    uint8_t is_extern;
    uint8_t hidden;
    uint8_t returns_new;
    const char* file;
    Decl* decl;             // null for built-ins
    Decl* generic_decl;
};

struct StructInstance {
    char* name;
    Decl* template_decl;
    TypeRef** args;
    uint64_t arg_count;
};

struct FuncInstance {
    char* template_name;
    char* key;
    char* instance_name;
};

struct Checker {
    Scope* scope;
    StructInfo* structs;
    uint64_t struct_count, struct_capacity;
    EnumInfo* enums;
    uint64_t enum_count, enum_capacity;
    FuncInfo* funcs;
    uint64_t func_count, func_capacity;
    Decl** generic_structs;
    uint64_t generic_struct_count, generic_struct_capacity;
    StructInstance* struct_instances;
    uint64_t struct_instance_count, struct_instance_capacity;
    int32_t generic_depth;
    FuncInstance* func_instances;
    uint64_t func_instance_count, func_instance_capacity;
    DeclList* decls;
    int32_t error_count;
    Decl* current_func;
    TypeRef* current_result;
    int32_t loop_depth;
    uint8_t negating;
    ExprNode* address_operand;
    const char* module_prefix;
    int32_t function_level;
    uint8_t in_function;
    const char* main_path;
    const char* current_file;
    int32_t expr_depth;    // expression checks running inside one another
};

// How deeply expression checks may run inside one another: arguments, brackets
// and the bodies of lambdas and generic instances met while checking, with the
// self argument of each call in a method chain one level more (the rewrite
// nests a.f().g() as g(f(a))). Deeper is refused with a type error instead of
// exhausting the machine stack.
enum { CHECK_MAX_DEPTH = 1000 };

// The target being checked for; one process-wide record.
struct CheckerTarget {
    int32_t pointer_bits;
    uint8_t windows;
    uint8_t freestanding;
};

// A substitution of type-parameter names by types; owns nothing.
struct TypeSubst {
    char** names;
    TypeRef** types;
    uint64_t count;
};

// A scratch set of borrowed types, at most 64, no two equal.
enum { TYPE_SET_MAX = 64 };
struct TypeSet {
    TypeRef* items[TYPE_SET_MAX];
    int32_t count;
};

// A growable list of owned names (free-name analysis).
struct NameList {
    char** items;
    uint64_t count;
    uint64_t capacity;
};

// ---- reporting (checker.cpp) ----------------------------------------------------

TypeRef* check_error(Checker* c, int32_t line, int32_t column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
TypeRef* check_error_v(Checker* c, int32_t line, int32_t column, const char* format, va_list args);
void check_hidden_error(Checker* c, int32_t line, int32_t column, const char* kind, const char* name,
                        const char* file);
// Both null, or equal texts.
bool check_same_file(const char* a, const char* b);

// ---- tables and names (checker.cpp) ---------------------------------------------

FuncInfo* check_find_func(FuncInfo* funcs, uint64_t count, const char* name);
EnumInfo* check_find_enum(EnumInfo* enums, uint64_t count, const char* name);
StructInfo* check_find_struct(Checker* c, const char* name);
Decl* check_find_generic_struct(Checker* c, const char* name);
char* check_qualify(const char* prefix, const char* name);
char* check_find_method(Checker* c, const char* type_name, const char* method);
bool check_is_type_name(Checker* c, const char* name);
bool check_not_program_function(DeclList* decls, const char* name);
StructInfo* check_add_struct(Checker* c, const char* name, const FieldInfo* fields, uint64_t count);
StructInfo* check_result_struct(Checker* c, TypeRef* type);

bool check_is_int_type(const TypeRef* type);
bool check_is_numeric_type(const TypeRef* type);
bool check_type_is(const TypeRef* type, const char* name);
bool check_names_differ(const char* a, const char* b);
bool check_is_primitive_name(const char* name);

// ---- scopes (scope.cpp) -----------------------------------------------------------

void check_scope_push(Checker* c);
void check_scope_pop(Checker* c);
int check_scope_declare(Scope* scope, const char* name, TypeRef* type, uint8_t is_const);
VarEntry* check_scope_lookup(Scope* scope, const char* name);
VarEntry* check_scope_find(Scope* scope, const char* name, bool* is_local);

// ---- type spelling, mismatch reports, body analyses (type_text.cpp, analyses.cpp) ---

void check_type_text(const TypeRef* type, char* buffer, size_t size);
void check_mangle_type(const TypeRef* type, char* buffer, size_t size);
void check_mismatch(Checker* c, ExprNode* expr, const TypeRef* expected, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

bool check_never_falls_through(const Stmt* stmt);
bool check_has_break(const Stmt* stmt);
void check_struct_cycles(Checker* c, DeclList* decls);
void name_set_add(NameList* list, const char* name);
void name_list_free(NameList* list);
bool name_list_has(const NameList* list, const char* name);
void check_free_names_expr(const ExprNode* expr, NameList* read);
void check_free_names_stmt(const Stmt* stmt, NameList* read, NameList* declared);
void check_capture_expr(ExprNode* expr, const NameList* captured);
void check_capture_stmt(Stmt* stmt, const NameList* captured);
void check_collect_labels(const Stmt* stmt);
// The process-wide label list.
NameList* check_labels();
// Replaces the label list by an empty one and hands back the old one.
NameList check_labels_swap(NameList replacement);
const char* check_root_name(const ExprNode* expr);
bool check_needs_variable(const ExprNode* expr);
bool check_is_number_literal(const ExprNode* expr);
void check_clear_types(ExprNode* expr);

// ---- type relations and the target (type_equal.cpp) ------------------------------------

CheckerTarget* checker_target();
void checker_set_pointer_bits(int32_t bits);
void checker_set_windows(uint8_t flag);
void checker_set_freestanding(uint8_t flag);

bool type_equal(const TypeRef* a, const TypeRef* b);
bool type_accepts(const TypeRef* target, const TypeRef* value);
void type_set_add(TypeSet* set, TypeRef* type);
void type_components(Checker* c, TypeRef* type, TypeSet* set, int32_t depth);
void type_pointees(Checker* c, TypeRef* type, TypeSet* set, int32_t depth);
bool type_reaches(Checker* c, const TypeRef* type, const TypeSet* set, int32_t depth);
bool type_holds_reference(Checker* c, const TypeRef* type, int32_t depth);

// ---- storage lifetimes (lifetime.cpp) ------------------------------------------------

VarEntry* lifetime_place_root(Checker* c, ExprNode* place);
int32_t lifetime_place_level(Checker* c, ExprNode* place);
int32_t lifetime_ref_level(Checker* c, ExprNode* expr);
void lifetime_check_assign(Checker* c, ExprNode* target, ExprNode* value, int32_t line, int32_t column);
void lifetime_store_unknown(Checker* c, int32_t level, TypeRef** types, uint64_t count, int32_t line,
                            int32_t column);
void lifetime_check_call(Checker* c, ExprNode* call);
// Built-ins whose results are fresh storage.
bool lifetime_is_fresh_builtin(const char* name);

// ---- parameter escape summaries (escape.cpp) -----------------------------------------

constexpr uint32_t ESCAPE_UNKNOWN = 0x80000000u;
enum { ESCAPE_MAX_REACHED = 64, ESCAPE_MAX_LOCALS = 256 };

struct EscapeState {
    const char* reached[ESCAPE_MAX_REACHED];
    int32_t reached_count;
    const char* locals[ESCAPE_MAX_LOCALS];
    int32_t local_count;
    uint8_t unknown;
    uint8_t changed;
    Decl* func;
    uint32_t mask;
};

uint32_t escape_summary(Checker* c, Decl* decl, Decl* generic_decl, const char* name, uint64_t index);
bool escape_mentions(Checker* c, EscapeState* state, ExprNode* expr);
void escape_walk_expr(Checker* c, EscapeState* state, ExprNode* expr);
void escape_walk_stmt(Checker* c, EscapeState* state, Stmt* stmt);

// ---- substitution and generic structs (subst.cpp) --------------------------------------

TypeRef* check_subst_type(const TypeRef* type, const TypeSubst* subst);
ExprNode* check_copy_expr(const ExprNode* expr, const TypeSubst* subst);
Stmt* check_copy_stmt(const Stmt* stmt, const TypeSubst* subst);
Stmt* check_clone_stmt(const Stmt* stmt);
void check_resolve_type(Checker* c, TypeRef* type);
const char* check_instantiate_struct(Checker* c, Decl* template_decl, TypeRef** args, uint64_t arg_count,
                                     int32_t line, int32_t column);
bool check_infer_type_arg(Checker* c, const TypeRef* pattern, const TypeRef* arg, const char* param,
                          TypeRef** out);

// ---- built-in signatures (builtins.cpp) ------------------------------------------------

struct FreestandingHook {
    const char* name;
    int32_t param_count;
    const char* param_types[3];
    const char* result;   // null: no result
    const char* signature;
};
enum { FREESTANDING_HOOK_COUNT = 4 };
extern const FreestandingHook freestanding_hooks[FREESTANDING_HOOK_COUNT];

void checker_add_function(Checker* c, const char* name, TypeRef** params, uint64_t count, TypeRef* result);
void checker_register_builtins(Checker* c);

// ---- the program check (check_program.cpp) ----------------------------------------------

void checker_init(Checker* c);
void check_program(Checker* c, DeclList* decls);
void checker_free(Checker* c);
// The Checker of the check now running (or last run).
Checker* check_current_checker();
