// The semantic checker: its state, scopes and symbol tables, type spelling and
// equality, storage-lifetime checks, generic structs, the built-in signatures
// and the program check.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/hash.h"
#include "base/memory.h"
#include "front/ast.h"

// ---- records ------------------------------------------------------------------

struct VarEntry {
    char* name;            // a shared text (base/texts.h)
    TypeRef* type;         // usually a shared type (type_share_copy): read, never changed
    const char* file;      // borrowed; null for the main source
    int64_t int_value;
    double float_value;
    uint64_t position;     // its place in its scope's declaration order (see check_scope_entry)
    int32_t level;         // storage level: scope depth, -1 at top level
    int32_t points_into;   // deepest level whose address it may hold
    int32_t line;
    int32_t column;
    int32_t const_kind;    // 0 none, 1 integer, 2 float, 3 bool
    uint8_t is_const;
    uint8_t address_taken;
    uint8_t used;
    uint8_t has_int_value;
    uint8_t hidden;
    uint8_t bool_value;
};

struct Scope {
    VarEntry* vars;
    uint64_t var_count;
    uint64_t var_capacity;
    int32_t depth;
    Scope* outer;
    // Name -> position in vars, kept once the scope holds more than
    // SCOPE_INDEX_MIN names (a short scope is searched in order).
    NameIndex index;
    // The outermost scope of an instance body stands for a copy of the
    // caller's global scope: a global is copied in here (into an entry of its
    // own, so earlier ones never move) the first time the body looks it up.
    const Scope* globals;   // the scope copied from; null for other scopes
    NameIndex copies;       // name -> VarEntry* of the copies made so far
    // The positions (as check_scope_entry counts them) of the entries whose
    // address was taken here through check_scope_mark_taken, in order.
    uint64_t* taken;
    uint64_t taken_count, taken_capacity;
};
enum { SCOPE_INDEX_MIN = 8 };

// A field as a declaration holds it, so that a struct may use its
// declaration's fields as they are.
using FieldInfo = Param;

// What the walks over a struct's fields have learnt about it (type_equal.cpp):
// answers are kept for one state of the struct table (its count and
// generation), and the marks of one walk for that walk only.
struct StructMemo {
    uint64_t struct_count;      // the table the answers belong to
    uint64_t generation;
    uint64_t holds_known;       // bit d: whether it holds a reference, met at depth d, is known
    uint64_t holds_answer;      // bit d: that answer
    uint64_t walk;              // the walk the marks below belong to
    uint16_t components_done;   // bit d: its components were all offered from depth d
    uint16_t pointees_done;     // bit d: likewise its pointees
    uint16_t reaches_false;     // bit d: it reaches nothing of the set from depth d
};

struct StructInfo {
    char* name;              // shared (texts.h)
    FieldInfo* fields;
    uint32_t field_count;
    uint32_t instance;       // an instance of a generic struct: 1 + its place in struct_instances; else 0
    uint8_t is_union;
    uint8_t is_interface;
    uint8_t is_closure;
    uint8_t hidden;
    uint8_t borrows_types;   // fields (the array, names and types) are its declaration's
    const char* file;
    NameIndex* field_index;  // name -> first field, made on the first search of a long struct; else null
    StructMemo memo;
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
    NameIndex variant_index;   // name -> first variant, made on the first search of a long enum
};

struct FuncInfo {
    char* name;             // shared (texts.h)
    TypeRef** param_types;
    uint32_t param_count;
    uint32_t instance;      // a generic function instance: 1 + its place in func_instances; else 0
    TypeRef* result;        // inferred kind: returns nothing
    uint8_t is_extern;
    uint8_t hidden;
    uint8_t returns_new;
    uint8_t borrows_types;  // param_types[i] and result are decl's (or shared), not its own
    uint8_t listed;         // decl is among the Checker's decls
    const char* file;
    Decl* decl;             // null for built-ins
    Decl* generic_decl;
};

struct StructInstance {
    const char* name;   // borrowed: the name of the instance's StructInfo
    Decl* template_decl;
    TypeRef** args;
    uint64_t arg_count;
};

struct FuncInstance {
    char* cache_key;             // template name, a newline and the key: what the cache is searched by
    const char* instance_name;   // borrowed: the name of the instance's FuncInfo
};

// A shared name looked up lately in one of the checker's tables, which only
// grow, and its answer: the position found, or NAME_INDEX_NONE for a name
// missed while the table had `count` entries.
struct RecentName {
    const char* name;
    uint64_t at;
    uint64_t count;
};

enum { CHECK_RECENT_NAMES = 64 };

// The target being checked for: its pointer width (32 or 64), whether it is
// Windows, whether it runs without an operating system.
struct CheckerTarget {
    int32_t pointer_bits;
    uint8_t windows;
    uint8_t freestanding;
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
    // The kinds of the first decl_kind_count declarations of `decls`, a byte
    // each, so that a pass over the list skips the declarations it has no
    // use for without reading them.
    uint8_t* decl_kinds;
    uint64_t decl_kind_count;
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
    CheckerTarget target;       // what the program is checked for; checker_init: 64-bit Linux

    // Hash indexes over the tables above, giving the first entry of a name
    // as a search in order would. Each covers its table's first *_indexed
    // entries and takes in the rest at its next search.
    NameIndex struct_index;
    uint64_t structs_indexed;
    RecentName recent_structs[CHECK_RECENT_NAMES];
    NameIndex enum_index;
    uint64_t enums_indexed;
    NameIndex func_index;
    NameIndex func_suffix_index;   // the part after a function name's last '.' -> first such function
    uint64_t funcs_indexed;
    NameIndex generic_struct_index;
    uint64_t generic_structs_indexed;
    RecentName recent_generic_structs[CHECK_RECENT_NAMES];
    // The names of the function declarations of `decls` (its first
    // program_functions_seen items).
    NameIndex program_functions;
    uint64_t program_functions_seen;
    // Raised whenever a struct's fields change after it was added, so that
    // what the type walks kept about structs is worked out again.
    uint64_t struct_generation;
    uint64_t type_walk;   // the number of the last walk over struct fields
    // The declarations whose struct sizes were checked before the bodies,
    // in address order (asked about only for types found too large).
    const Decl** sized_decls;
    uint64_t sized_count;
    int32_t expr_depth;    // expression checks running inside one another
    // The self argument that a method call's rewrite made from its object,
    // checked already with the object: the call's argument check takes its
    // type instead of checking the object again.
    ExprNode* checked_self;
    // Escape summaries worked out but not kept in their Decls, and the
    // computations running (escape.cpp).
    struct EscapeMemo* escape_memo;
    // The expression checks waiting for an operand's type, innermost last,
    // for every run_check under way (each uses the part above where it began).
    struct ExprStep* waiting_steps;
    uint64_t waiting_count, waiting_capacity;
};

// The kind of decls->items[i], from the checker's copy when decls is its list.
inline DeclKind check_decl_kind(const Checker* c, const DeclList* decls, uint64_t i) {
    if (decls == c->decls && i < c->decl_kind_count) return (DeclKind)c->decl_kinds[i];
    return decls->items[i]->kind;
}

// How deeply expression checks may run inside one another: arguments, brackets
// and the bodies of lambdas and generic instances met while checking. The
// calls of a method chain (a.f().g()) are checked like any postfix chain: the
// self argument keeps its object's type and is not checked again. Deeper is
// refused with a type error instead of exhausting the machine stack.
enum { CHECK_MAX_DEPTH = 1000 };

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
    NameIndex index;    // the names of the first `indexed` items, kept once there are more than a few
    uint64_t indexed;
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

// These two search any table in order; the Checker's own tables are
// searched through its indexes by check_func and check_enum.
FuncInfo* check_find_func(FuncInfo* funcs, uint64_t count, const char* name);
EnumInfo* check_find_enum(EnumInfo* enums, uint64_t count, const char* name);
FuncInfo* check_func(Checker* c, const char* name);
EnumInfo* check_enum(Checker* c, const char* name);
// The first function whose name, after its last '.', is `suffix`; null when none.
FuncInfo* check_func_by_suffix(Checker* c, const char* suffix);
StructInfo* check_find_struct(Checker* c, const char* name);
Decl* check_find_generic_struct(Checker* c, const char* name);
// The struct instance of that name (the first struct of that name, when it
// is an instance), or null.
StructInstance* check_find_struct_instance(Checker* c, const char* name);
// The instance-cache entry of a template and key, or null (found through the
// function table: the instance is the first function of its name).
FuncInstance* check_find_func_instance(Checker* c, const char* template_name, const char* key);
// Lets go of the name indexes over the tables above; each is made again, in
// full, at its next search.
void check_release_indexes(Checker* c);
// The first field or variant of that name, or null.
FieldInfo* check_find_field(StructInfo* s, const char* name);
VariantInfo* check_find_variant(EnumInfo* e, const char* name);
char* check_qualify(const char* prefix, const char* name);
char* check_find_method(Checker* c, const char* type_name, const char* method);
bool check_is_type_name(Checker* c, const char* name);
bool check_not_program_function(DeclList* decls, const char* name);
// The same for the Checker's own `decls`, through an index.
bool check_not_program_function_of(Checker* c, const char* name);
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
// The entries of a scope in declaration order: for a scope that copies the
// globals, first every global as the scope sees it (its copy there, or what
// the copy would be made from), then its own. An entry asked for a change is
// the scope's own copy, made now if need be; otherwise it must only be read.
uint64_t check_scope_count(const Scope* scope);
VarEntry* check_scope_entry(Scope* scope, uint64_t i, bool for_change);
// The copy of a global in a scope that copies the globals (made at the first
// lookup); null in other scopes and for names that are no global.
VarEntry* check_scope_global(Scope* scope, const char* name);
// Sets an entry's address_taken, and notes it in the scope that holds the
// entry (scope or one of its outer scopes), so that the entries whose address
// was taken can be listed without a look at every other.
void check_scope_mark_taken(Scope* scope, VarEntry* v);
// The positions of the entries of a scope whose address may have been taken,
// in declaration order, into *positions (owned by the caller, grown as
// needed); gives their count. A short scope gives all its positions.
uint64_t check_scope_taken(const Scope* scope, uint64_t** positions, uint64_t* capacity);

// ---- type spelling, mismatch reports, body analyses (type_text.cpp, analyses.cpp) ---

void check_type_text(const TypeRef* type, char* buffer, size_t size);
void check_mangle_type(const TypeRef* type, char* buffer, size_t size);
void check_mismatch(Checker* c, ExprNode* expr, const TypeRef* expected, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

bool check_never_falls_through(const Stmt* stmt);
bool check_has_break(const Stmt* stmt);
void check_struct_cycles(Checker* c, DeclList* decls);
void name_set_add(NameList* list, const char* name);
// Appends a copy of the name even when the list has it already; the list
// starts with room for first_capacity names.
void name_list_push(NameList* list, const char* name, uint64_t first_capacity);
void name_list_free(NameList* list);
bool name_list_has(const NameList* list, const char* name);
void check_free_names_expr(const ExprNode* expr, NameList* read);
void check_free_names_stmt(const Stmt* stmt, NameList* read, NameList* declared);
void check_capture_expr(ExprNode* expr, const NameList* captured);
void check_capture_stmt(Stmt* stmt, const NameList* captured);
// The labels a goto may name: those of the bodies given to
// check_collect_labels since the last swap. A body's labels are gathered when
// a goto first asks (most bodies have none), so a body must keep its labels
// unchanged until the next swap.
struct LabelSet {
    NameList names;
    const Stmt* pending;   // a body whose labels are not in names yet
};
void check_collect_labels(const Stmt* stmt);
// Whether the current label set has the label.
bool check_has_label(const char* label);
// Replaces the label set by an empty one and hands back the old one.
LabelSet check_labels_swap(LabelSet replacement);
// Frees a label set handed back by check_labels_swap.
void check_labels_free(LabelSet* set);
const char* check_root_name(const ExprNode* expr);
bool check_needs_variable(const ExprNode* expr);
bool check_is_number_literal(const ExprNode* expr);
void check_clear_types(ExprNode* expr);

// ---- type relations and the target (type_equal.cpp) ------------------------------------

// The target record for a pointer width (32, or 64 for any other width), a
// Windows flag and a freestanding flag.
CheckerTarget checker_target_of(int32_t pointer_bits, uint8_t windows, uint8_t freestanding);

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
    const NameIndex* param_index;   // the function's parameter names -> first position; null: search them
};

uint32_t escape_summary(Checker* c, Decl* decl, Decl* generic_decl, const char* name, uint64_t index);
bool escape_mentions(Checker* c, EscapeState* state, ExprNode* expr);
void escape_walk_expr(Checker* c, EscapeState* state, ExprNode* expr);
void escape_walk_stmt(Checker* c, EscapeState* state, Stmt* stmt);
// A function's body begins or ends being checked: summaries that looked into
// it are worked out again when next asked for.
void escape_body_started(Checker* c, Decl* fn);
void escape_body_finished(Checker* c, Decl* fn);
void escape_memo_free(Checker* c);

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

// A fresh checker for 64-bit Linux (main_path is kept); set c->target for
// another target before the check.
void checker_init(Checker* c);
void check_program(Checker* c, DeclList* decls);
void checker_free(Checker* c);
// The Checker of the check now running (or last run).
Checker* check_current_checker();
