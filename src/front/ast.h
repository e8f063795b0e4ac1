// The syntax tree: types, expressions, statements, declarations and the
// declaration list that holds a whole program. The parser builds it, the
// checker annotates and extends it, and every code generator walks it.
//
// Every node owns its strings (copied when the node is made), its child nodes
// and its arrays; freeing a node frees everything below it. The names used
// most (TypeRef name; ExprNode name, field_name and type_name; the names of
// variables, parameters, struct fields and struct literal fields) are shared
// texts (base/texts.h): a node keeps the shared copy, and a stage that puts a
// text of its own there gives the old one back with text_release, never free(). Nodes are made
// only by the constructors below and given back only through type_free,
// expr_free, stmt_free and decl_free, never with free(): they come from pools
// of large slabs, not one malloc each. Strings and arrays are malloc'd. The
// payload fields of types, expressions, statements and declarations share a
// few slots (anonymous unions): read a field only on a node of a kind that has
// it (the comments say which), and a stage that turns a node into another kind
// clears the old kind's fields before it sets the new ones. Lines and columns are 1-based (0 for nodes made without a place).
// A count that shares a slot with pointers is a size_t (it counts bytes or
// elements held in memory), so that slot is pointer-sized on every host.
#pragma once
#include <cstddef>
#include <cstdint>

#include "front/builtin_ids.h"

struct Decl;
struct Stmt;

// ---- types ------------------------------------------------------------------

enum TypeRefKind : int32_t {
    TYPE_NAMED = 0,
    TYPE_POINTER = 1,
    TYPE_ARRAY = 2,
    TYPE_SLICE = 3,
    TYPE_FN = 4,
    TYPE_INFERRED = 5,
    TYPE_ERROR = 6,
};

struct TypeRef {
    TypeRefKind kind;
    int32_t line;
    int32_t column;
    uint8_t is_closure;  // TYPE_FN: a closure rather than a plain function value
    uint8_t shared;      // made by type_share: never changed, never freed (type_free passes it by)
    // payload, by kind: two slots, each shared by the kinds that use it
    union {
        char* name;          // TYPE_NAMED: the name as written (maybe "prefix.Name")
        TypeRef* elem;       // pointer, array, slice: the element; TYPE_FN: the result or null
    };
    union {
        TypeRef** args;      // TYPE_NAMED: type arguments; TYPE_FN: parameter types
        int64_t length;      // TYPE_ARRAY: number of elements
    };
    uint64_t arg_count;      // TYPE_NAMED, TYPE_FN: how many args; 0 for the other kinds
};

// ---- expressions ------------------------------------------------------------

// The literal kinds come first (expr_kind_is_literal).
enum ExprKind : int32_t {
    EXPR_INT = 0,
    EXPR_FLOAT = 1,
    EXPR_STRING = 2,
    EXPR_BOOL = 3,
    EXPR_IDENT = 4,
    EXPR_BINARY = 5,
    EXPR_UNARY = 6,
    EXPR_CALL = 7,
    EXPR_FIELD = 8,
    EXPR_INDEX = 9,
    EXPR_STRUCT_LITERAL = 10,
    EXPR_ARRAY_LITERAL = 11,
    EXPR_CAST = 12,
    EXPR_SIZEOF = 13,
    EXPR_PIECE = 14,
    EXPR_OFFSETOF = 15,
    EXPR_ALIGNOF = 16,
    EXPR_CLOSURE = 17,
    EXPR_CONVERT = 18,
};

// A literal: an integer, float, string or bool, which names nothing.
inline bool expr_kind_is_literal(int32_t kind) { return kind >= EXPR_INT && kind <= EXPR_BOOL; }

// Binary operators 0..17 (5..10 are the comparisons), unary ones 18..22.
enum Operator : int32_t {
    OP_ADD = 0,
    OP_SUB = 1,
    OP_MUL = 2,
    OP_DIV = 3,
    OP_MOD = 4,
    OP_EQ = 5,
    OP_NE = 6,
    OP_LT = 7,
    OP_GT = 8,
    OP_LE = 9,
    OP_GE = 10,
    OP_AND = 11,      // &&
    OP_OR = 12,       // ||
    OP_BITAND = 13,
    OP_BITOR = 14,
    OP_BITXOR = 15,
    OP_SHL = 16,
    OP_SHR = 17,
    OP_BITNOT = 18,   // ~
    OP_NEG = 19,      // unary -
    OP_NOT = 20,      // !
    OP_ADDR = 21,     // unary &
    OP_DEREF = 22,    // unary *
};

struct ExprNode;

// One `field: value` of a struct literal.
struct StructInit {
    char* name;       // owned field name
    ExprNode* value;
};

struct ExprNode {
    // header
    ExprKind kind;
    int32_t line;
    int32_t column;
    uint8_t needs_u64;       // EXPR_INT: the literal fits only an unsigned 64-bit type
    uint8_t bool_value;      // EXPR_BOOL
    uint8_t is_enum_variant; // EXPR_FIELD: set by the checker for Enum.Variant
    union {
        uint8_t inclusive;   // EXPR_PIECE: `to` when set, `until` when clear
        BuiltinId builtin;   // EXPR_CALL: the built-in its callee's name spells, set by the checker
    };
    TypeRef* type;           // resolved type (owned, or shared: type_share); null until checked; EXPR_CONVERT: the target

    // payload, by kind: five slots, each shared by the kinds that use it
    union {
        int64_t int_value;       // EXPR_INT
        double float_value;      // EXPR_FLOAT
        uint8_t* string_bytes;   // EXPR_STRING: owned bytes plus one uncounted NUL
        char* name;              // EXPR_IDENT
        ExprNode* left;          // EXPR_BINARY
        ExprNode* callee;        // EXPR_CALL
        ExprNode* object;        // EXPR_FIELD, EXPR_INDEX, EXPR_PIECE
        char* type_name;         // EXPR_STRUCT_LITERAL
        ExprNode** elements;     // EXPR_ARRAY_LITERAL
        ExprNode* value;         // EXPR_CAST, EXPR_CONVERT
        TypeRef* type_operand;   // EXPR_SIZEOF, EXPR_OFFSETOF, EXPR_ALIGNOF
        Decl* function_decl;     // EXPR_CLOSURE: owned function declaration
    };
    union {
        size_t string_length;    // EXPR_STRING: number of bytes
        ExprNode* right;         // EXPR_BINARY
        ExprNode* operand;       // EXPR_UNARY
        ExprNode** args;         // EXPR_CALL
        char* field_name;        // EXPR_FIELD, EXPR_OFFSETOF
        ExprNode* index;         // EXPR_INDEX
        StructInit* inits;       // EXPR_STRUCT_LITERAL
        size_t element_count;    // EXPR_ARRAY_LITERAL
        TypeRef* target_type;    // EXPR_CAST
        ExprNode* start;         // EXPR_PIECE
    };
    union {
        Operator op;             // EXPR_BINARY, EXPR_UNARY
        struct {
            uint32_t arg_count;       // EXPR_CALL
            uint32_t type_arg_count;  // EXPR_CALL: how many type_args
        };
        uint64_t init_count;     // EXPR_STRUCT_LITERAL
        ExprNode* end;           // EXPR_PIECE
    };
    TypeRef** type_args;         // EXPR_CALL: explicit type arguments, null when none
};

// ---- statements -------------------------------------------------------------

enum StmtKind : uint8_t {
    STMT_VAR = 0,
    STMT_ASSIGN = 1,
    STMT_EXPR = 2,
    STMT_IF = 3,
    STMT_WHILE = 4,
    STMT_FOR_RANGE = 5,
    STMT_FOR_IN = 6,
    STMT_REPEAT = 7,
    STMT_BREAK = 8,
    STMT_CONTINUE = 9,
    STMT_RETURN = 10,
    STMT_STOP = 11,
    STMT_GOTO = 12,
    STMT_LABEL = 13,
    STMT_INCLUDE = 14,
    STMT_VERIFY = 15,
    STMT_BLOCK = 16,
};

// One `condition then block` of an if chain.
struct IfArm {
    ExprNode* cond;
    Stmt* block;
};

struct Stmt {
    // header (the kind and the flags share the first word)
    StmtKind kind;
    uint8_t from_choose;    // the if chain a value choose became
    uint8_t from_try;       // made while rewriting a try
    uint8_t hidden;         // a top-level var or const declared hidden
    uint8_t is_const;       // STMT_VAR
    uint8_t declares;       // STMT_ASSIGN: set by the checker
    uint8_t may_declare;    // STMT_ASSIGN: `call F(...) -> NAME`
    int32_t line;
    int32_t column;

    // payload, by kind: five slots, each shared by the kinds that use it
    union {
        char* name;             // STMT_VAR
        ExprNode* target;       // STMT_ASSIGN
        ExprNode* expr;         // STMT_EXPR
        IfArm* arms;            // STMT_IF
        ExprNode* cond;         // STMT_WHILE, STMT_REPEAT, STMT_VERIFY
        char* var_name;         // STMT_FOR_RANGE, STMT_FOR_IN
        char* label;            // STMT_GOTO, STMT_LABEL
        char* path;             // STMT_INCLUDE
        Stmt** stmts;           // STMT_BLOCK
    };
    union {
        TypeRef* decl_type;     // STMT_VAR: inferred (kind 5) when not written
        ExprNode* value;        // STMT_ASSIGN; STMT_RETURN and STMT_STOP (or null)
        size_t arm_count;       // STMT_IF
        Stmt* body;             // loops
        char* message;          // STMT_VERIFY, or null
        char* alias;            // STMT_INCLUDE: the `as` name (owned)
        size_t stmt_count;      // STMT_BLOCK
    };
    union {
        ExprNode* init;         // STMT_VAR, or null
        Stmt* else_block;       // STMT_IF, or null
        ExprNode* iterable;     // STMT_FOR_IN
        ExprNode* start;        // STMT_FOR_RANGE
        char* generated_text;   // STMT_INCLUDE of an inline shader: the generated source (owned)
    };
    ExprNode* limit;            // STMT_FOR_RANGE
    ExprNode* step;             // STMT_FOR_RANGE, or null
};

// ---- declarations -----------------------------------------------------------

enum DeclKind : int32_t {
    DECL_FN = 0,
    DECL_STRUCT = 1,   // also unions and interfaces
    DECL_ENUM = 2,
    DECL_STMT = 3,     // a top-level statement
};

enum CallConv : int32_t {
    CALL_CONV_OWN = 0,
    CALL_CONV_CDECL = 1,
    CALL_CONV_STDCALL = 2,
};

// A function parameter or a struct field: owned name and type.
struct Param {
    char* name;
    TypeRef* type;
};

struct EnumVariant {
    char* name;   // owned
    int64_t value;
};

struct Decl {
    // header: read on a declaration of any kind
    DeclKind kind;
    int32_t line;
    int32_t column;
    uint8_t hidden;
    uint8_t body_analysed;  // DECL_FN
    uint8_t returns_new;    // DECL_FN
    uint8_t is_union;       // DECL_STRUCT
    char* prefix;           // module prefix applied by include resolution (owned), or null
    const char* file;       // source of the declaration: not owned, never freed with it
    char* name;             // DECL_FN, DECL_STRUCT, DECL_ENUM (owned)
    char** type_params;     // DECL_FN and DECL_STRUCT: owned names, or null
    uint64_t type_param_count;

    // payload, by kind: the fields of one kind share their room with the others'
    union {
        struct {   // DECL_FN
            Param* params;
            uint64_t param_count;
            TypeRef* result;        // inferred (kind 5) when not written
            Stmt* body;             // a block; null for an extern
            char* library;          // extern only
            char* symbol;           // extern only
            uint32_t* escape_masks; // one summary per parameter, or null
            char* instance_name;    // instances of generic functions
            CallConv call_conv;
            int32_t escape_state;   // 0 none yet, 1 being computed, 2 kept in escape_masks
        };
        struct {   // DECL_STRUCT
            Param* fields;
            uint64_t field_count;
            uint8_t is_interface;
            uint8_t is_packed;
        };
        struct {   // DECL_ENUM
            EnumVariant* variants;
            uint64_t variant_count;
        };
        Stmt* stmt;                 // DECL_STMT
    };
};

struct DeclList {
    Decl** items;
    uint64_t count;
    uint64_t capacity;
};

// ---- type constructors ------------------------------------------------------

TypeRef* type_named(const char* name, int32_t line, int32_t column);
TypeRef* type_pointer(TypeRef* elem, int32_t line, int32_t column);
TypeRef* type_array(TypeRef* elem, int64_t length, int32_t line, int32_t column);
TypeRef* type_slice(TypeRef* elem, int32_t line, int32_t column);
TypeRef* type_fn(TypeRef** params, uint64_t count, TypeRef* result, int32_t line, int32_t column);
TypeRef* type_inferred(int32_t line, int32_t column);
TypeRef* type_error(int32_t line, int32_t column);

// The name of a named type, and the element of a pointer, array, slice or
// function type (its result): null for a type of another kind, whose room
// those fields share.
char* type_name_of(const TypeRef* t);
TypeRef* type_elem_of(const TypeRef* t);

// The shared, unchangeable copy of a type equal to `type` in every field but
// the positions (a shared type has none: line and column 0), made on first
// use; `type` itself is given back unless it becomes that copy. A type deeper or wider than a few nodes is answered
// as it is. Expressions keep their resolved types this way, so that the many
// equal ones take the room of one. type_free passes shared types by, and
// type_clone of one gives an ordinary type.
TypeRef* type_share(TypeRef* type);
// The same for a copy of `type`, which is left as it is: the shared type
// equal to it (itself when it is shared), copied only when there is none yet;
// a type too large to share gives a copy of its own (type_clone).
TypeRef* type_share_copy(const TypeRef* type);

// ---- expression constructors ------------------------------------------------

ExprNode* expr_int(int64_t value, int32_t line, int32_t column);
ExprNode* expr_float(double value, int32_t line, int32_t column);
ExprNode* expr_string(const void* bytes, uint64_t length, int32_t line, int32_t column);
ExprNode* expr_bool(uint8_t value, int32_t line, int32_t column);
ExprNode* expr_ident(const char* name, int32_t line, int32_t column);
ExprNode* expr_binary(Operator op, ExprNode* left, ExprNode* right, int32_t line, int32_t column);
ExprNode* expr_unary(Operator op, ExprNode* operand, int32_t line, int32_t column);
ExprNode* expr_call(ExprNode* callee, ExprNode** args, uint64_t count, int32_t line, int32_t column);
ExprNode* expr_field(ExprNode* object, const char* field_name, int32_t line, int32_t column);
ExprNode* expr_index(ExprNode* object, ExprNode* index, int32_t line, int32_t column);
ExprNode* expr_struct_literal(const char* type_name, StructInit* inits, uint64_t count, int32_t line,
                              int32_t column);
ExprNode* expr_array_literal(ExprNode** elements, uint64_t count, int32_t line, int32_t column);
ExprNode* expr_cast(ExprNode* value, TypeRef* type, int32_t line, int32_t column);
ExprNode* expr_sizeof(TypeRef* type, int32_t line, int32_t column);
ExprNode* expr_piece(ExprNode* object, ExprNode* start, ExprNode* end, uint8_t inclusive, int32_t line,
                     int32_t column);
ExprNode* expr_offsetof(TypeRef* type, const char* field_name, int32_t line, int32_t column);
ExprNode* expr_alignof(TypeRef* type, int32_t line, int32_t column);
ExprNode* expr_closure(Decl* function_decl, int32_t line, int32_t column);
ExprNode* expr_convert(ExprNode* value, TypeRef* type, int32_t line, int32_t column);

// ---- statement constructors -------------------------------------------------

Stmt* stmt_var(const char* name, TypeRef* type, ExprNode* init, uint8_t is_const, int32_t line, int32_t column);
Stmt* stmt_assign(ExprNode* target, ExprNode* value, int32_t line, int32_t column);
Stmt* stmt_expr(ExprNode* expr, int32_t line, int32_t column);
Stmt* stmt_if(IfArm* arms, uint64_t count, Stmt* else_block, int32_t line, int32_t column);
Stmt* stmt_while(ExprNode* cond, Stmt* body, int32_t line, int32_t column);
Stmt* stmt_for_range(const char* var_name, ExprNode* start, ExprNode* limit, ExprNode* step, Stmt* body,
                     int32_t line, int32_t column);
Stmt* stmt_for_in(const char* var_name, ExprNode* iterable, Stmt* body, int32_t line, int32_t column);
Stmt* stmt_repeat(Stmt* body, ExprNode* cond, int32_t line, int32_t column);
Stmt* stmt_break(int32_t line, int32_t column);
Stmt* stmt_continue(int32_t line, int32_t column);
Stmt* stmt_return(ExprNode* value, int32_t line, int32_t column);
Stmt* stmt_stop(int32_t line, int32_t column);
Stmt* stmt_goto(const char* label, int32_t line, int32_t column);
Stmt* stmt_label(const char* label, int32_t line, int32_t column);
Stmt* stmt_include(const char* path, int32_t line, int32_t column);
Stmt* stmt_verify(ExprNode* cond, const char* message, int32_t line, int32_t column);
Stmt* stmt_block(Stmt** stmts, uint64_t count, int32_t line, int32_t column);

// ---- declaration constructors -----------------------------------------------

Decl* decl_fn(const char* name, Param* params, uint64_t param_count, TypeRef* result, Stmt* body,
              char** type_params, uint64_t type_param_count, int32_t line, int32_t column);
Decl* decl_struct(const char* name, Param* fields, uint64_t count, int32_t line, int32_t column);
Decl* decl_enum(const char* name, EnumVariant* variants, uint64_t count, int32_t line, int32_t column);
Decl* decl_stmt(Stmt* stmt);

// ---- freeing (null is ignored) ----------------------------------------------
// These never recurse on the shape of the tree, so any depth is safe.

void type_free(TypeRef* type);
void expr_free(ExprNode* expr);
void stmt_free(Stmt* stmt);
void decl_free(Decl* decl);

// ---- copies -----------------------------------------------------------------

// Deep copy (null gives null). A kind outside 0..6 is copied as the error type.
TypeRef* type_clone(const TypeRef* type);
// Deep copy of an expression as the parser would have built it: no resolved
// types, is_enum_variant clear, an implicit conversion copied as its value. A
// closure literal's body is copied through the statement-copy hook (left null
// while no hook is set). Like the free functions, it never recurses on the
// shape of the expression.
ExprNode* expr_clone(const ExprNode* expr);

// The process-wide statement-copy hook through which expr_clone copies the
// body of a closure literal; the checker installs it before checking.
typedef Stmt* (*StmtCopyHook)(const Stmt* stmt);
void expr_set_stmt_copy_hook(StmtCopyHook hook);
StmtCopyHook expr_stmt_copy_hook();

// ---- declaration list -------------------------------------------------------

void decl_list_init(DeclList* list);
void decl_list_push(DeclList* list, Decl* decl);
void decl_list_free(DeclList* list);
