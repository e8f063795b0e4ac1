// Constructors, recursive free and deep copies of the syntax tree.
//
// Trees can be very deep (a long operator chain is as deep as it is long), so
// freeing and copying walk them with an explicit work list on the heap rather
// than with the machine stack.
#include "front/ast.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "base/texts.h"

// ---- node storage -------------------------------------------------------------
//
// A program has several nodes a line, so nodes do not come from malloc one by
// one: each record type has a pool of large slabs, and a freed node goes back
// to its pool's free list for the next node of that type. Nodes are therefore
// given back only through type_free, expr_free, stmt_free and decl_free.
//
// Sanitizer builds give every node a block of its own instead, with the node a
// little way into it: use after free and leaks of nodes are still found, and a
// node handed to free() is reported as a free of memory malloc never gave out.

#if defined(__SANITIZE_ADDRESS__)
#define CORVC_NODE_POOLS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
// The __has_feature test stands in a nested #if because a compiler without that macro could not
// parse the call, even behind a defined() on the same line.
#define CORVC_NODE_POOLS 0
#endif
#endif
#ifndef CORVC_NODE_POOLS
// Reached when neither test above found a sanitizer, and also for a compiler that knows neither
// macro: pools are the normal case.
#define CORVC_NODE_POOLS 1
#endif

#if CORVC_NODE_POOLS

namespace {

// A freed node's own first bytes hold the link, so the free lists need no memory of their own.
// Whatever the node held there is lost once it is on a list.
struct FreeNode {
    FreeNode* next;
};

// The record types share one run of slabs, so that only one slab at a time is
// partly used and the nodes lie in the order the parser made them; each type
// keeps its own free list.
struct NodeSlabs {
    // Both ends are null before the first slab, so the room left counts as 0 and the first
    // new_node takes a slab without a special case.
    char* next;   // the unused rest of the newest slab
    char* end;
    size_t slab_bytes;   // the size of the next slab; 0 before the first
};

// The slabs and the free lists below are plain globals without a lock, so trees may be built and
// freed by one thread at a time only. They start zeroed, which is a valid empty state.
NodeSlabs node_slabs;
FreeNode* type_free_list;
FreeNode* expr_free_list;
FreeNode* stmt_free_list;
FreeNode* decl_free_list;

// Slabs start small, so that a small program stays small, and double up to
// the size of a huge page. They come from the heap, whose spans are marked
// for huge pages already, rather than each from a mapping of its own.
constexpr size_t FIRST_SLAB_BYTES = 64 * 1024;

}  // namespace

// The general template has no body, so a record type can use the pools only after it gets a
// specialization here that names its list.
template <typename T> static FreeNode** free_list_of();
template <> FreeNode** free_list_of<TypeRef>() { return &type_free_list; }
template <> FreeNode** free_list_of<ExprNode>() { return &expr_free_list; }
template <> FreeNode** free_list_of<Stmt>() { return &stmt_free_list; }
template <> FreeNode** free_list_of<Decl>() { return &decl_free_list; }

// Gives a node with all its bytes zero, first from the type's free list and otherwise from the
// newest slab. The constructors below count on the zeros: they set the fields of their own kind
// and leave the rest null.
template <typename T>
static T* new_node() {
    // Nodes of different sizes follow each other in one slab. As each size is a multiple of the
    // pointer alignment, moving next by sizeof(T) leaves it aligned for whichever type comes next.
    static_assert(sizeof(T) >= sizeof(FreeNode) && alignof(T) <= alignof(void*) && sizeof(T) % alignof(void*) == 0,
                  "a node can hold a link and keeps the next one aligned");
    FreeNode** free_list = free_list_of<T>();
    void* node;
    if (*free_list) {
        // The node freed last is reused first. Its link must be read before the memset below wipes
        // it.
        node = *free_list;
        *free_list = (*free_list)->next;
    } else {
        NodeSlabs& slabs = node_slabs;
        // The room is measured as a difference, so next is not moved past end even when the slab
        // is nearly full.
        if ((size_t)(slabs.end - slabs.next) < sizeof(T)) {
            // Slabs are never given back: their nodes are reused. The few
            // bytes left at the end of a full slab stay unused.
            size_t bytes = slabs.slab_bytes ? slabs.slab_bytes : FIRST_SLAB_BYTES;
            // Sets the size of the slab after this one. The first slab has 65536 bytes, the second
            // 131072, the third 262144, doubling as long as the current size is below
            // BULK_HUGE_BYTES.
            slabs.slab_bytes = bytes < BULK_HUGE_BYTES ? bytes * 2 : BULK_HUGE_BYTES;
            slabs.next = (char*)xmalloc(bytes);
            slabs.end = slabs.next + bytes;
        }
        node = slabs.next;
        slabs.next += sizeof(T);
    }
    // Needed on both paths: a reused node still holds its old fields and the link, and a new slab
    // comes from xmalloc uncleared. Freeing tells missing children by null pointers, so stale
    // bytes would be taken for children.
    memset(node, 0, sizeof(T));
    return (T*)node;
}

// Puts the node on its type's list and overwrites its first bytes with the link. Nothing the node
// points to is freed, so the release functions below must have read all they need from it first.
template <typename T>
static void free_node(T* node) {
    FreeNode** free_list = free_list_of<T>();
    FreeNode* link = (FreeNode*)(void*)node;
    link->next = *free_list;
    *free_list = link;
}

#else

// The largest ordinary alignment, so the node inside the block is aligned as well as the block
// itself.
constexpr size_t NODE_OFFSET = alignof(std::max_align_t);

template <typename T>
static T* new_node() {
    // xcalloc gives the same zeroed node that the pool version makes with memset.
    return (T*)(void*)((char*)xcalloc(1, NODE_OFFSET + sizeof(T)) + NODE_OFFSET);
}

// Steps back to the start of the block, so it may be handed only nodes that new_node made.
template <typename T>
static void free_node(T* node) {
    free((char*)(void*)node - NODE_OFFSET);
}

#endif

// A private copy, given back with free(). Names made by share_name go back through text_release
// instead, and the release functions must use the matching one for each field.
static char* copy_string(const char* text) {
    return text ? xstrdup(text) : nullptr;
}

// The shared copy of a name; a name shared already is taken as it is.
static char* share_name(const char* text) {
    // The cast drops const for the field's type alone; a shared text serves many nodes and must
    // not be written to through any of them.
    return text_is_shared(text) ? (char*)text : text_share(text);
}

// ---- types ------------------------------------------------------------------

static TypeRef* new_type(TypeRefKind kind, int32_t line, int32_t column) {
    // The shared flag stays 0 from new_node, so a new type belongs to whoever holds it until
    // type_share takes it.
    TypeRef* t = new_node<TypeRef>();
    t->kind = kind;
    t->line = line;
    t->column = column;
    return t;
}

// Starts without type arguments. A caller that has some sets args and arg_count afterwards, as
// type_clone does, and the node then owns that array.
TypeRef* type_named(const char* name, int32_t line, int32_t column) {
    TypeRef* t = new_type(TYPE_NAMED, line, column);
    t->name = share_name(name);
    return t;
}

// The new node takes over elem and type_free releases both, so an element must not be hung under
// two types unless it is a shared one.
TypeRef* type_pointer(TypeRef* elem, int32_t line, int32_t column) {
    TypeRef* t = new_type(TYPE_POINTER, line, column);
    t->elem = elem;
    return t;
}

TypeRef* type_array(TypeRef* elem, int64_t length, int32_t line, int32_t column) {
    TypeRef* t = new_type(TYPE_ARRAY, line, column);
    t->elem = elem;
    t->length = length;
    return t;
}

TypeRef* type_slice(TypeRef* elem, int32_t line, int32_t column) {
    TypeRef* t = new_type(TYPE_SLICE, line, column);
    t->elem = elem;
    return t;
}

// The result type is kept in elem, the field that holds the element of the other kinds, so code
// that walks elem also reaches the result. The params array is taken over and later given to
// free(), so it must come from the heap.
TypeRef* type_fn(TypeRef** params, uint64_t count, TypeRef* result, int32_t line, int32_t column) {
    TypeRef* t = new_type(TYPE_FN, line, column);
    t->args = params;
    t->arg_count = count;
    t->elem = result;
    return t;
}

// Asks the kind first because callers such as release_type and share_hash pass types of every
// kind, and name has a meaning for a named type alone.
char* type_name_of(const TypeRef* t) { return t->kind == TYPE_NAMED ? t->name : nullptr; }

// For a function type the answer is its result. Named, inferred and error types give null, which
// the callers read as nothing below on this side.
TypeRef* type_elem_of(const TypeRef* t) {
    switch (t->kind) {
    case TYPE_POINTER: case TYPE_ARRAY: case TYPE_SLICE: case TYPE_FN:
        return t->elem;
    default:
        return nullptr;
    }
}

TypeRef* type_inferred(int32_t line, int32_t column) {
    return new_type(TYPE_INFERRED, line, column);
}

TypeRef* type_error(int32_t line, int32_t column) {
    return new_type(TYPE_ERROR, line, column);
}

// ---- expressions ------------------------------------------------------------

static ExprNode* new_expr(ExprKind kind, int32_t line, int32_t column) {
    ExprNode* e = new_node<ExprNode>();
    e->kind = kind;
    e->line = line;
    e->column = column;
    return e;
}

ExprNode* expr_int(int64_t value, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_INT, line, column);
    e->int_value = value;
    return e;
}

ExprNode* expr_float(double value, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_FLOAT, line, column);
    e->float_value = value;
    return e;
}

// Adds a zero byte after the copied ones, which string_length does not count. A length of 0 gives
// a block of one byte, and bytes may then be null. A length of SIZE_MAX or more is refused first,
// since adding 1 would wrap the size to 0.
static uint8_t* copy_bytes(const void* bytes, uint64_t length) {
    if (length >= SIZE_MAX) out_of_memory(SIZE_MAX);
    uint8_t* copy = (uint8_t*)xmalloc((size_t)length + 1);
    if (length) memcpy(copy, bytes, (size_t)length);
    copy[length] = 0;
    return copy;
}

// The length is stored beside the bytes because the literal may hold zero bytes itself; the final
// zero does not mark its end reliably.
ExprNode* expr_string(const void* bytes, uint64_t length, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_STRING, line, column);
    e->string_bytes = copy_bytes(bytes, length);
    e->string_length = (size_t)length;  // copy_bytes made room for all of them
    return e;
}

ExprNode* expr_bool(uint8_t value, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_BOOL, line, column);
    e->bool_value = value;
    return e;
}

ExprNode* expr_ident(const char* name, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_IDENT, line, column);
    e->name = share_name(name);
    return e;
}

// Like the other constructors that take nodes, it keeps the pointers without copying them. The
// operands belong to the new node from here on and are freed with it.
ExprNode* expr_binary(Operator op, ExprNode* left, ExprNode* right, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_BINARY, line, column);
    e->op = op;
    e->left = left;
    e->right = right;
    return e;
}

ExprNode* expr_unary(Operator op, ExprNode* operand, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_UNARY, line, column);
    e->op = op;
    e->operand = operand;
    return e;
}

// Takes over the callee, the arguments and the args array, which must come from the heap. The type
// arguments stay null with a count of 0; they are filled in after the call is built, as expr_clone
// does.
ExprNode* expr_call(ExprNode* callee, ExprNode** args, uint64_t count, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_CALL, line, column);
    e->callee = callee;
    e->args = args;
    e->arg_count = count;
    // A call made by a later stage is marked as one the parser read; the
    // checker marks the call again when it settles the callee's name.
    if (callee && callee->kind == EXPR_IDENT) e->builtin = builtin_find(callee->name);
    return e;
}

ExprNode* expr_field(ExprNode* object, const char* field_name, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_FIELD, line, column);
    e->object = object;
    e->field_name = share_name(field_name);
    return e;
}

ExprNode* expr_index(ExprNode* object, ExprNode* index, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_INDEX, line, column);
    e->object = object;
    e->index = index;
    return e;
}

// The inits array, the names in it and the values all pass to the node. The names must be texts
// that text_release accepts, since release_expr gives them back that way.
ExprNode* expr_struct_literal(const char* type_name, StructInit* inits, uint64_t count, int32_t line,
                              int32_t column) {
    ExprNode* e = new_expr(EXPR_STRUCT_LITERAL, line, column);
    e->type_name = share_name(type_name);
    e->inits = inits;
    e->init_count = count;
    return e;
}

ExprNode* expr_array_literal(ExprNode** elements, uint64_t count, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_ARRAY_LITERAL, line, column);
    e->elements = elements;
    e->element_count = (size_t)count;  // the elements are in memory, so their count fits
    return e;
}

// The written type goes into target_type, apart from the node's type field, so expr_clone can copy
// the one and leave out the other.
ExprNode* expr_cast(ExprNode* value, TypeRef* type, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_CAST, line, column);
    e->value = value;
    e->target_type = type;
    return e;
}

ExprNode* expr_sizeof(TypeRef* type, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_SIZEOF, line, column);
    e->type_operand = type;
    return e;
}

// A bound may be null as far as this code goes: freeing skips null children and expr_clone copies
// them as null.
ExprNode* expr_piece(ExprNode* object, ExprNode* start, ExprNode* end, uint8_t inclusive, int32_t line,
                     int32_t column) {
    ExprNode* e = new_expr(EXPR_PIECE, line, column);
    e->object = object;
    e->start = start;
    e->end = end;
    e->inclusive = inclusive;
    return e;
}

ExprNode* expr_offsetof(TypeRef* type, const char* field_name, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_OFFSETOF, line, column);
    e->type_operand = type;
    e->field_name = share_name(field_name);
    return e;
}

ExprNode* expr_alignof(TypeRef* type, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_ALIGNOF, line, column);
    e->type_operand = type;
    return e;
}

// The expression owns the whole declaration, so freeing the literal also frees its parameters and
// body through the same work list.
ExprNode* expr_closure(Decl* function_decl, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_CLOSURE, line, column);
    e->function_decl = function_decl;
    return e;
}

// Unlike a cast, the type goes into the type field itself, which release_expr frees for every
// kind. expr_clone drops such a node and copies just its value.
ExprNode* expr_convert(ExprNode* value, TypeRef* type, int32_t line, int32_t column) {
    ExprNode* e = new_expr(EXPR_CONVERT, line, column);
    e->value = value;
    e->type = type;
    return e;
}

// ---- statements -------------------------------------------------------------

static Stmt* new_stmt(StmtKind kind, int32_t line, int32_t column) {
    Stmt* s = new_node<Stmt>();
    s->kind = kind;
    s->line = line;
    s->column = column;
    return s;
}

// The name may be missing here, so null is tested before sharing. It is a shared name, while the
// loop variables of the for statements are private copies.
Stmt* stmt_var(const char* name, TypeRef* type, ExprNode* init, uint8_t is_const, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_VAR, line, column);
    s->name = name ? share_name(name) : nullptr;
    s->decl_type = type;
    s->init = init;
    s->is_const = is_const;
    return s;
}

Stmt* stmt_assign(ExprNode* target, ExprNode* value, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_ASSIGN, line, column);
    s->target = target;
    s->value = value;
    return s;
}

Stmt* stmt_expr(ExprNode* expr, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_EXPR, line, column);
    s->expr = expr;
    return s;
}

// Takes over the arms array with the condition and block of each arm. else_block may be null when
// there is no else part.
Stmt* stmt_if(IfArm* arms, uint64_t count, Stmt* else_block, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_IF, line, column);
    s->arms = arms;
    s->arm_count = (size_t)count;  // the arms are in memory, so their count fits
    s->else_block = else_block;
    return s;
}

Stmt* stmt_while(ExprNode* cond, Stmt* body, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_WHILE, line, column);
    s->cond = cond;
    s->body = body;
    return s;
}

// var_name is a private copy that release_stmt gives to free(), not to text_release. The same
// holds for stmt_for_in.
Stmt* stmt_for_range(const char* var_name, ExprNode* start, ExprNode* limit, ExprNode* step, Stmt* body,
                     int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_FOR_RANGE, line, column);
    s->var_name = copy_string(var_name);
    s->start = start;
    s->limit = limit;
    s->step = step;
    s->body = body;
    return s;
}

Stmt* stmt_for_in(const char* var_name, ExprNode* iterable, Stmt* body, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_FOR_IN, line, column);
    s->var_name = copy_string(var_name);
    s->iterable = iterable;
    s->body = body;
    return s;
}

Stmt* stmt_repeat(Stmt* body, ExprNode* cond, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_REPEAT, line, column);
    s->body = body;
    s->cond = cond;
    return s;
}

Stmt* stmt_break(int32_t line, int32_t column) {
    return new_stmt(STMT_BREAK, line, column);
}

Stmt* stmt_continue(int32_t line, int32_t column) {
    return new_stmt(STMT_CONTINUE, line, column);
}

// A null value stands for a return without one; freeing skips it.
Stmt* stmt_return(ExprNode* value, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_RETURN, line, column);
    s->value = value;
    return s;
}

Stmt* stmt_stop(int32_t line, int32_t column) {
    return new_stmt(STMT_STOP, line, column);
}

Stmt* stmt_goto(const char* label, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_GOTO, line, column);
    s->label = copy_string(label);
    return s;
}

Stmt* stmt_label(const char* label, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_LABEL, line, column);
    s->label = copy_string(label);
    return s;
}

// The alias and generated_text fields stay null here. Whoever fills them must use memory from the
// heap, because release_stmt passes them to free().
Stmt* stmt_include(const char* path, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_INCLUDE, line, column);
    s->path = copy_string(path);
    return s;
}

Stmt* stmt_verify(ExprNode* cond, const char* message, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_VERIFY, line, column);
    s->cond = cond;
    s->message = copy_string(message);
    return s;
}

// Both the array and the statements in it pass to the block, so the array must come from the heap
// and a statement may stand in one block only.
Stmt* stmt_block(Stmt** stmts, uint64_t count, int32_t line, int32_t column) {
    Stmt* s = new_stmt(STMT_BLOCK, line, column);
    s->stmts = stmts;
    s->stmt_count = (size_t)count;  // the statements are in memory, so their count fits
    return s;
}

// ---- declarations -----------------------------------------------------------

static Decl* new_decl(DeclKind kind, const char* name, int32_t line, int32_t column) {
    // The name is a private copy, or null for a null name, which is how decl_stmt uses it.
    Decl* d = new_node<Decl>();
    d->kind = kind;
    d->line = line;
    d->column = column;
    d->name = copy_string(name);
    return d;
}

// Takes over every array and tree it is given, and the single strings in type_params too, as
// release_decl frees them one by one. Only name is copied and stays the caller's.
Decl* decl_fn(const char* name, Param* params, uint64_t param_count, TypeRef* result, Stmt* body,
              char** type_params, uint64_t type_param_count, int32_t line, int32_t column) {
    Decl* d = new_decl(DECL_FN, name, line, column);
    d->params = params;
    d->param_count = param_count;
    d->result = result;
    d->body = body;
    d->type_params = type_params;
    d->type_param_count = type_param_count;
    return d;
}

Decl* decl_struct(const char* name, Param* fields, uint64_t count, int32_t line, int32_t column) {
    Decl* d = new_decl(DECL_STRUCT, name, line, column);
    d->fields = fields;
    d->field_count = count;
    return d;
}

Decl* decl_enum(const char* name, EnumVariant* variants, uint64_t count, int32_t line, int32_t column) {
    Decl* d = new_decl(DECL_ENUM, name, line, column);
    d->variants = variants;
    d->variant_count = count;
    return d;
}

Decl* decl_stmt(Stmt* stmt) {
    Decl* d = new_decl(DECL_STMT, nullptr, stmt ? stmt->line : 0, stmt ? stmt->column : 0);
    d->stmt = stmt;
    return d;
}

// ---- freeing ----------------------------------------------------------------

namespace {

// The work list holds plain void pointers; the tag says which record type to cast back to, so a
// wrong tag would send a node to the wrong release function and the wrong pool.
enum NodeTag : uint8_t { NODE_TYPE, NODE_EXPR, NODE_STMT, NODE_DECL };

struct Pending {
    NodeTag tag;
    void* node;
};

// Nodes still to be freed; each node pushes its children and is freed at once.
// One list serves every call (freeing never starts another free), and keeps
// its room from one call to the next.
struct FreeList {
    Pending* items;
    uint64_t count;
    uint64_t capacity;

    // Null is dropped here, which lets the release functions hand over optional children such as a
    // missing else block or initializer without testing them.
    void add(NodeTag tag, void* node) {
        if (!node) return;
        if (count == capacity) array_grow((void**)&items, count, &capacity, sizeof(Pending), 64);
        items[count++] = Pending{tag, node};
    }
};

FreeList free_work;

}  // namespace

// A shared type is left alone, at the root as well as below an unshared type: it stays in the
// table of shared types and other trees may point to it.
static void release_type(FreeList& work, TypeRef* t) {
    if (t->shared) return;
    text_release(type_name_of(t));
    work.add(NODE_TYPE, type_elem_of(t));
    // Only named and function types carry arguments. The array can be freed at once because its
    // pointers are already copied to the work list.
    if (t->kind == TYPE_NAMED || t->kind == TYPE_FN) {
        for (uint64_t i = 0; i < t->arg_count; i++) work.add(NODE_TYPE, t->args[i]);
        free(t->args);
    }
    free_node(t);
}

// Hands the node's children to the work list, frees its texts and arrays, and then the node. The
// type comes first as it belongs to every kind. A new expression kind that owns anything needs a
// case here and one in expr_clone.
static void release_expr(FreeList& work, ExprNode* e) {
    work.add(NODE_TYPE, e->type);
    switch (e->kind) {
    case EXPR_INT: case EXPR_FLOAT: case EXPR_BOOL:
        break;
    case EXPR_STRING:
        free(e->string_bytes);
        break;
    case EXPR_IDENT:
        text_release(e->name);
        break;
    case EXPR_BINARY:
        work.add(NODE_EXPR, e->left);
        work.add(NODE_EXPR, e->right);
        break;
    case EXPR_UNARY:
        work.add(NODE_EXPR, e->operand);
        break;
    // The two arrays are freed separately from what they point to: the argument nodes wait on the
    // work list and no longer need the array.
    case EXPR_CALL:
        work.add(NODE_EXPR, e->callee);
        for (uint64_t i = 0; i < e->arg_count; i++) work.add(NODE_EXPR, e->args[i]);
        free(e->args);
        for (uint64_t i = 0; i < e->type_arg_count; i++) work.add(NODE_TYPE, e->type_args[i]);
        free(e->type_args);
        break;
    case EXPR_FIELD:
        work.add(NODE_EXPR, e->object);
        text_release(e->field_name);
        break;
    case EXPR_INDEX:
        work.add(NODE_EXPR, e->object);
        work.add(NODE_EXPR, e->index);
        break;
    case EXPR_STRUCT_LITERAL:
        // The texts and values are taken out of each entry before the array that holds them is
        // freed.
        text_release(e->type_name);
        for (uint64_t i = 0; i < e->init_count; i++) {
            text_release(e->inits[i].name);
            work.add(NODE_EXPR, e->inits[i].value);
        }
        free(e->inits);
        break;
    case EXPR_ARRAY_LITERAL:
        for (uint64_t i = 0; i < e->element_count; i++) work.add(NODE_EXPR, e->elements[i]);
        free(e->elements);
        break;
    case EXPR_CAST:
        work.add(NODE_EXPR, e->value);
        work.add(NODE_TYPE, e->target_type);
        break;
    case EXPR_SIZEOF: case EXPR_ALIGNOF:
        work.add(NODE_TYPE, e->type_operand);
        break;
    case EXPR_PIECE:
        work.add(NODE_EXPR, e->object);
        work.add(NODE_EXPR, e->start);
        work.add(NODE_EXPR, e->end);
        break;
    case EXPR_OFFSETOF:
        work.add(NODE_TYPE, e->type_operand);
        text_release(e->field_name);
        break;
    case EXPR_CLOSURE:
        work.add(NODE_DECL, e->function_decl);
        break;
    case EXPR_CONVERT:
        work.add(NODE_EXPR, e->value);
        break;
    }
    // Must stay last: it writes the free-list link over the node's first bytes, after which no
    // field may be read.
    free_node(e);
}

// Works like release_expr for statements. Which texts go to text_release and which to free()
// follows from the constructors: share_name in stmt_var, copy_string in the others.
static void release_stmt(FreeList& work, Stmt* s) {
    switch (s->kind) {
    case STMT_VAR:
        text_release(s->name);
        work.add(NODE_TYPE, s->decl_type);
        work.add(NODE_EXPR, s->init);
        break;
    case STMT_ASSIGN:
        work.add(NODE_EXPR, s->target);
        work.add(NODE_EXPR, s->value);
        break;
    case STMT_EXPR:
        work.add(NODE_EXPR, s->expr);
        break;
    case STMT_IF:
        for (uint64_t i = 0; i < s->arm_count; i++) {
            work.add(NODE_EXPR, s->arms[i].cond);
            work.add(NODE_STMT, s->arms[i].block);
        }
        free(s->arms);
        work.add(NODE_STMT, s->else_block);
        break;
    case STMT_WHILE: case STMT_REPEAT:
        work.add(NODE_EXPR, s->cond);
        work.add(NODE_STMT, s->body);
        break;
    case STMT_FOR_RANGE:
        free(s->var_name);
        work.add(NODE_EXPR, s->start);
        work.add(NODE_EXPR, s->limit);
        work.add(NODE_EXPR, s->step);
        work.add(NODE_STMT, s->body);
        break;
    case STMT_FOR_IN:
        free(s->var_name);
        work.add(NODE_EXPR, s->iterable);
        work.add(NODE_STMT, s->body);
        break;
    case STMT_BREAK: case STMT_CONTINUE:
        break;
    // stmt_stop sets no value, so its value is null and add skips it; the two kinds can share a
    // case.
    case STMT_RETURN: case STMT_STOP:
        work.add(NODE_EXPR, s->value);
        break;
    case STMT_GOTO: case STMT_LABEL:
        free(s->label);
        break;
    case STMT_INCLUDE:
        free(s->alias);
        free(s->generated_text);
        free(s->path);
        break;
    case STMT_VERIFY:
        work.add(NODE_EXPR, s->cond);
        free(s->message);
        break;
    case STMT_BLOCK:
        for (uint64_t i = 0; i < s->stmt_count; i++) work.add(NODE_STMT, s->stmts[i]);
        free(s->stmts);
        break;
    }
    free_node(s);
}

// The prefix may be set on any kind and is freed before the kinds part. Parameter and field names
// are shared texts, while the declaration's own name, its type parameters and the enum variants'
// names are private copies.
static void release_decl(FreeList& work, Decl* d) {
    free(d->prefix);
    switch (d->kind) {
    case DECL_FN:
        free(d->name);
        for (uint64_t i = 0; i < d->param_count; i++) {
            text_release(d->params[i].name);
            work.add(NODE_TYPE, d->params[i].type);
        }
        free(d->params);
        work.add(NODE_TYPE, d->result);
        work.add(NODE_STMT, d->body);
        free(d->library);
        free(d->symbol);
        free(d->escape_masks);
        for (uint64_t i = 0; i < d->type_param_count; i++) free(d->type_params[i]);
        free(d->type_params);
        free(d->instance_name);
        break;
    case DECL_STRUCT:
        free(d->name);
        for (uint64_t i = 0; i < d->field_count; i++) {
            text_release(d->fields[i].name);
            work.add(NODE_TYPE, d->fields[i].type);
        }
        free(d->fields);
        for (uint64_t i = 0; i < d->type_param_count; i++) free(d->type_params[i]);
        free(d->type_params);
        break;
    case DECL_ENUM:
        free(d->name);
        for (uint64_t i = 0; i < d->variant_count; i++) free(d->variants[i].name);
        free(d->variants);
        break;
    case DECL_STMT:
        // decl_stmt gave no name, so there is none to free here.
        work.add(NODE_STMT, d->stmt);
        break;
    }
    free_node(d);
}

// Takes the newest entry until the list is empty, so memory use on the machine stack does not
// depend on the depth of the tree. For a binary expression left and then right are added, so the
// right side is freed first.
static void release_all(NodeTag tag, void* node) {
    if (!node) return;
    FreeList& work = free_work;
    work.add(tag, node);
    while (work.count) {
        // The entry is copied out before the release function runs, because adding children reuses
        // its slot and may move the whole array.
        Pending next = work.items[--work.count];
        switch (next.tag) {
        case NODE_TYPE: release_type(work, (TypeRef*)next.node); break;
        case NODE_EXPR: release_expr(work, (ExprNode*)next.node); break;
        case NODE_STMT: release_stmt(work, (Stmt*)next.node); break;
        case NODE_DECL: release_decl(work, (Decl*)next.node); break;
        }
    }
}

// Accepts null and shared types and does nothing for them, so a holder need not know whether its
// type is shared.
void type_free(TypeRef* type) {
    // Most types freed are a name alone: no work list for them.
    if (type && !type->shared && type->kind == TYPE_NAMED && !type->args) {
        text_release(type->name);
        free_node(type);
        return;
    }
    release_all(NODE_TYPE, type);
}

void expr_free(ExprNode* expr) {
    release_all(NODE_EXPR, expr);
}

void stmt_free(Stmt* stmt) {
    release_all(NODE_STMT, stmt);
}

void decl_free(Decl* decl) {
    release_all(NODE_DECL, decl);
}

// ---- copies -----------------------------------------------------------------

namespace {

// A node still to be copied and the slot its copy goes into.
struct TypeCopy {
    // The slot named by to lies in a node or array already made, or is the local root, and not in
    // the work list. It must not move while the entry waits, or the copy would be written to the
    // wrong place.
    const TypeRef* from;
    TypeRef** to;
};

struct ExprCopy {
    const ExprNode* from;
    ExprNode** to;
};

// The copies still to make: a few fit in the room on the stack (most types and
// many expressions are that small); more move to the heap.
template <typename T>
struct CopyStack {
    // Must be more than 0: the first move to the heap takes twice this room.
    static constexpr uint64_t INLINE = 16;
    T inline_items[INLINE];
    T* items = inline_items;
    uint64_t count = 0;
    uint64_t capacity = INLINE;

    CopyStack() = default;
    // A member-wise copy would leave items pointing into the other object's inline room, or have
    // two objects free one heap block.
    CopyStack(const CopyStack&) = delete;
    CopyStack& operator=(const CopyStack&) = delete;
    ~CopyStack() {
        if (items != inline_items) free(items);
    }
    // Takes the item by value, so an item that lies in the stack itself survives a move. The items
    // are moved with memcpy and must therefore be plain data.
    void push(T item) {
        if (count == capacity) {
            if (items == inline_items) {
                // With the 17th push count and capacity are both 16: a block for 32 items is made
                // and the 16 are copied over. The inline room cannot go to array_grow, as it did
                // not come from the heap. The 33rd push finds a heap block and uses array_grow.
                T* heap = (T*)xmalloc(sizeof(T) * (size_t)capacity * 2);
                memcpy(heap, inline_items, sizeof(T) * (size_t)count);
                items = heap;
                capacity *= 2;
            } else {
                array_grow((void**)&items, count, &capacity, sizeof(T), INLINE);
            }
        }
        items[count++] = item;
    }
    // Needs at least one item; the copy loops test count first.
    T pop() { return items[--count]; }
};

}  // namespace

// No arguments means a null array, as in a type that type_named has just made. Otherwise the slots
// start null and are filled as the copies are made.
static TypeRef** new_type_array(uint64_t count) {
    return count ? (TypeRef**)xcalloc((size_t)count, sizeof(TypeRef*)) : nullptr;
}

// Copies the whole type with its positions, and null as null. The shared flag is not carried over,
// so the copy of a shared type belongs to the caller and must be freed. Parents are made before
// children: each new node queues the slots its children go into.
TypeRef* type_clone(const TypeRef* type) {
    TypeRef* root = nullptr;
    CopyStack<TypeCopy> work;
    work.push(TypeCopy{type, &root});
    while (work.count) {
        TypeCopy next = work.pop();
        const TypeRef* t = next.from;
        if (!t) {
            *next.to = nullptr;
            continue;
        }
        TypeRef* c;
        switch (t->kind) {
        case TYPE_NAMED:
            c = type_named(t->name, t->line, t->column);
            c->args = new_type_array(t->arg_count);
            c->arg_count = t->arg_count;
            for (uint64_t i = 0; i < t->arg_count; i++) work.push(TypeCopy{t->args[i], &c->args[i]});
            break;
        case TYPE_POINTER: case TYPE_SLICE:
            c = new_type(t->kind, t->line, t->column);
            work.push(TypeCopy{t->elem, &c->elem});
            break;
        case TYPE_ARRAY:
            c = type_array(nullptr, t->length, t->line, t->column);
            work.push(TypeCopy{t->elem, &c->elem});
            break;
        case TYPE_FN:
            // The result is passed as null and its slot queued below, since no child has been
            // copied yet at this point.
            c = type_fn(new_type_array(t->arg_count), t->arg_count, nullptr, t->line, t->column);
            c->is_closure = t->is_closure;
            for (uint64_t i = 0; i < t->arg_count; i++) work.push(TypeCopy{t->args[i], &c->args[i]});
            work.push(TypeCopy{t->elem, &c->elem});
            break;
        case TYPE_INFERRED:
            c = type_inferred(t->line, t->column);
            break;
        // An error type lands here, and so would a kind without a case of its own, which would
        // come out as an error type.
        default:
            c = type_error(t->line, t->column);
            break;
        }
        *next.to = c;
    }
    return root;
}

// Copying statements is left to a function set from outside. While none is set, expr_clone copies
// a closure literal without its body.
static StmtCopyHook stmt_copy_hook = nullptr;

void expr_set_stmt_copy_hook(StmtCopyHook hook) {
    stmt_copy_hook = hook;
}

// Gives the hook in use, so that a caller can put it back after setting another one.
StmtCopyHook expr_stmt_copy_hook() {
    return stmt_copy_hook;
}

// A closure literal's function: name, parameters, result, place and file are
// copied, the body goes through the statement-copy hook; nothing else is kept.
static Decl* clone_closure_decl(const Decl* d) {
    // The parameter names are shared again and the types cloned, so the copy and the original can
    // be freed in either order.
    if (!d) return nullptr;
    Param* params = d->param_count ? (Param*)xcalloc((size_t)d->param_count, sizeof(Param)) : nullptr;
    for (uint64_t i = 0; i < d->param_count; i++) {
        params[i].name = share_name(d->params[i].name);
        params[i].type = type_clone(d->params[i].type);
    }
    Stmt* body = (d->body && stmt_copy_hook) ? stmt_copy_hook(d->body) : nullptr;
    // decl_fn makes its own copy of the name but takes over params, the result and the body, all
    // of which were made new here.
    Decl* c = decl_fn(d->name, params, d->param_count, type_clone(d->result), body, nullptr, 0, d->line, d->column);
    // The file is copied as it is; release_decl does not free it, so two declarations may hold the
    // same one.
    c->file = d->file;
    return c;
}

static ExprNode** new_expr_array(uint64_t count) {
    return count ? (ExprNode**)xcalloc((size_t)count, sizeof(ExprNode*)) : nullptr;
}

// Copies the tree with its positions, and null as null. The node's own type is not carried over
// and stays null in the copy, so the copy has to be given types again. Child expressions go
// through the work list, while types are cloned on the spot with a list of their own.
ExprNode* expr_clone(const ExprNode* expr) {
    ExprNode* root = nullptr;
    CopyStack<ExprCopy> work;
    work.push(ExprCopy{expr, &root});
    while (work.count) {
        ExprCopy next = work.pop();
        const ExprNode* e = next.from;
        if (!e) {
            *next.to = nullptr;
            continue;
        }
        if (e->kind == EXPR_CONVERT) {  // copied as the value it converts
            // The value is queued for the very slot the conversion would have filled, so a
            // conversion of a conversion of x also comes out as x alone.
            work.push(ExprCopy{e->value, next.to});
            continue;
        }
        // The child slots of the new node are null until their entries are taken from the work
        // list, which is why it may be linked into its parent right away.
        ExprNode* c = new_expr(e->kind, e->line, e->column);
        c->needs_u64 = e->needs_u64;
        *next.to = c;
        switch (e->kind) {
        case EXPR_INT:
            c->int_value = e->int_value;
            break;
        case EXPR_FLOAT:
            c->float_value = e->float_value;
            break;
        case EXPR_STRING:
            // Goes by the stored length, so zero bytes inside the literal are kept.
            c->string_bytes = copy_bytes(e->string_bytes, e->string_length);
            c->string_length = e->string_length;
            break;
        case EXPR_BOOL:
            c->bool_value = e->bool_value;
            break;
        case EXPR_IDENT:
            c->name = share_name(e->name);
            break;
        case EXPR_BINARY:
            c->op = e->op;
            work.push(ExprCopy{e->left, &c->left});
            work.push(ExprCopy{e->right, &c->right});
            break;
        case EXPR_UNARY:
            c->op = e->op;
            work.push(ExprCopy{e->operand, &c->operand});
            break;
        case EXPR_CALL:
            // Taken from the original rather than looked up by name again, so a mark that was
            // changed after parsing is kept.
            c->builtin = e->builtin;
            c->args = new_expr_array(e->arg_count);
            c->arg_count = e->arg_count;
            work.push(ExprCopy{e->callee, &c->callee});
            for (uint64_t i = 0; i < e->arg_count; i++) work.push(ExprCopy{e->args[i], &c->args[i]});
            // A non-null array with a count of 0 differs from no array at all, and the copy keeps
            // that difference: room for one slot is asked for, so that the result is not null.
            if (e->type_args) {
                c->type_args = (TypeRef**)xcalloc(e->type_arg_count ? (size_t)e->type_arg_count : 1,
                                                  sizeof(TypeRef*));
                c->type_arg_count = e->type_arg_count;
                for (uint64_t i = 0; i < e->type_arg_count; i++) c->type_args[i] = type_clone(e->type_args[i]);
            }
            break;
        case EXPR_FIELD:
            c->field_name = share_name(e->field_name);
            work.push(ExprCopy{e->object, &c->object});
            break;
        case EXPR_INDEX:
            work.push(ExprCopy{e->object, &c->object});
            work.push(ExprCopy{e->index, &c->index});
            break;
        case EXPR_STRUCT_LITERAL:
            c->type_name = share_name(e->type_name);
            // Zeroed, so each value slot is null until its copy arrives. The array has its final
            // size from the start, because the queued entries point into it.
            c->inits = e->init_count ? (StructInit*)xcalloc((size_t)e->init_count, sizeof(StructInit)) : nullptr;
            c->init_count = e->init_count;
            for (uint64_t i = 0; i < e->init_count; i++) {
                c->inits[i].name = share_name(e->inits[i].name);
                work.push(ExprCopy{e->inits[i].value, &c->inits[i].value});
            }
            break;
        case EXPR_ARRAY_LITERAL:
            c->elements = new_expr_array(e->element_count);
            c->element_count = e->element_count;
            for (uint64_t i = 0; i < e->element_count; i++)
                work.push(ExprCopy{e->elements[i], &c->elements[i]});
            break;
        case EXPR_CAST:
            c->target_type = type_clone(e->target_type);
            work.push(ExprCopy{e->value, &c->value});
            break;
        case EXPR_SIZEOF: case EXPR_ALIGNOF:
            c->type_operand = type_clone(e->type_operand);
            break;
        case EXPR_PIECE:
            c->inclusive = e->inclusive;
            work.push(ExprCopy{e->object, &c->object});
            work.push(ExprCopy{e->start, &c->start});
            work.push(ExprCopy{e->end, &c->end});
            break;
        case EXPR_OFFSETOF:
            c->type_operand = type_clone(e->type_operand);
            c->field_name = share_name(e->field_name);
            break;
        case EXPR_CLOSURE:
            // A nested function is copied in a call of its own, not through this work list.
            c->function_decl = clone_closure_decl(e->function_decl);
            break;
        case EXPR_CONVERT:
            break;
        }
    }
    return root;
}

// ---- declaration list -------------------------------------------------------

void decl_list_init(DeclList* list) {
    list->count = 0;
    list->capacity = 16;
    list->items = (Decl**)xmalloc(16 * sizeof(Decl*));
}

// Hands decl over to the list. When full, the room doubles, from 16 to 32 to 64; a list emptied by
// decl_list_free has capacity 0 and starts again at 16.
void decl_list_push(DeclList* list, Decl* decl) {
    if (list->count == list->capacity) {
        uint64_t cap = list->capacity ? list->capacity * 2 : 16;
        // Tested before the multiplication below, which could otherwise wrap and give too small an
        // array.
        if (cap > SIZE_MAX / sizeof(Decl*)) out_of_memory(SIZE_MAX);
        list->items = (Decl**)xrealloc(list->items, (size_t)(cap * sizeof(Decl*)));
        list->capacity = cap;
    }
    list->items[list->count++] = decl;
}

// Frees the declarations with the list, and leaves it empty so that a second call finds nothing to
// free.
void decl_list_free(DeclList* list) {
    for (uint64_t i = 0; i < list->count; i++) decl_free(list->items[i]);
    free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

// ---- shared types -----------------------------------------------------------

namespace {

// A type of at most this many nodes is shared; a larger one stays as it is.
constexpr int SHARE_MAX_NODES = 8;

// An array's length as the sharing code compares it: 0 for the other kinds,
// whose room it shares.
int64_t length_of(const TypeRef* t) { return t->kind == TYPE_ARRAY ? t->length : 0; }

// The nodes of a type in preorder (elem first, then the arguments); false
// when it has more than SHARE_MAX_NODES.
bool share_nodes(const TypeRef* t, const TypeRef** out, int* count) {
    // For a function type with the arguments int and pointer to u8 and the result bool, the order
    // is function, bool, int, pointer, u8: five nodes. The root must not be null, and count is set
    // only on success.
    const TypeRef* stack[SHARE_MAX_NODES];
    int depth = 0, n = 0;
    stack[depth++] = t;
    while (depth) {
        const TypeRef* x = stack[--depth];
        if (n == SHARE_MAX_NODES) return false;
        out[n++] = x;
        // A count without an array cannot be walked, and more arguments than the limit are too
        // many nodes in any case. Both leave the type unshared.
        if (x->arg_count > SHARE_MAX_NODES || (x->arg_count && !x->args)) return false;
        // Pushed from last to first, and elem after them, so that elem comes off the stack first
        // and the arguments follow in their order.
        for (uint64_t i = x->arg_count; i-- > 0;) {
            // Eight nodes waiting and x itself already make more than the limit, so a full stack
            // means a type too large, not one refused by mistake.
            if (!x->args[i] || depth == SHARE_MAX_NODES) return false;
            stack[depth++] = x->args[i];
        }
        if (const TypeRef* elem = type_elem_of(x)) {
            if (depth == SHARE_MAX_NODES) return false;
            stack[depth++] = elem;
        }
    }
    *count = n;
    return true;
}

// Mixes just the fields that share_equal compares, so equal types get equal hashes. Positions are
// left out. Unequal types may still collide, and share_equal settles that.
uint64_t share_hash(const TypeRef* const* nodes, int count) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (int i = 0; i < count; i++) {
        const TypeRef* x = nodes[i];
        // Packs the small fields into one number without overlap: the kind lowest, the closure
        // flag at bit 8, the presence of elem at bit 9, the argument count from bit 10. A closure
        // type with a result and two arguments adds 256 + 512 + 2048 = 2816 to its kind.
        mix((uint64_t)x->kind | (uint64_t)x->is_closure << 8 | (type_elem_of(x) ? 1ull << 9 : 0) | x->arg_count << 10);
        mix((uint64_t)length_of(x));
        if (const char* name = type_name_of(x))
            for (const char* p = name; *p; p++) mix((uint8_t)*p);
    }
    return h;
}

// Both lists are in preorder. With the argument counts and the presence of elem equal at each
// position, the two trees have the same shape, so comparing node by node is enough. The caller
// makes sure both have count nodes.
bool share_equal(const TypeRef* const* a, const TypeRef* const* b, int count) {
    for (int i = 0; i < count; i++) {
        const TypeRef* x = a[i];
        const TypeRef* y = b[i];
        // The double negation compares whether there is an element, not its address; the element
        // itself is compared as a later node.
        if (x->kind != y->kind || length_of(x) != length_of(y) ||
            x->arg_count != y->arg_count || x->is_closure != y->is_closure || !type_elem_of(x) != !type_elem_of(y))
            return false;
        const char* a_name = type_name_of(x);
        const char* b_name = type_name_of(y);
        // Covers one shared text in both types and also two nodes without a name.
        if (a_name == b_name) continue;
        if (!a_name || !b_name || strcmp(a_name, b_name) != 0) return false;
    }
    return true;
}

// An open hash table of shared types, where a clash moves on to the next slot. Entries are not
// removed, so a search may stop at the first empty slot. hashes[i] has a meaning only where
// slots[i] is set.
struct SharedTypes {
    TypeRef** slots;
    uint64_t* hashes;
    uint64_t count;
    uint64_t capacity;   // a power of two, or 0
};

SharedTypes shared_types;

// Doubles the table and puts the entries in anew by their stored hashes, as a slot depends on the
// capacity. The types do not move, so pointers to them stay good.
void shared_grow() {
    SharedTypes& s = shared_types;
    uint64_t capacity = s.capacity ? s.capacity * 2 : 1024;
    TypeRef** slots = (TypeRef**)xcalloc((size_t)capacity, sizeof(TypeRef*));
    uint64_t* hashes = (uint64_t*)xcalloc((size_t)capacity, sizeof(uint64_t));
    for (uint64_t i = 0; i < s.capacity; i++) {
        if (!s.slots[i]) continue;
        // The mask works because the capacity is a power of two. A hash of 2050 starts at slot 2
        // of 1024, and at slot 2 of 2048 as well, but at slot 2050 of 4096.
        uint64_t at = s.hashes[i] & (capacity - 1);
        while (slots[at]) at = (at + 1) & (capacity - 1);
        slots[at] = s.slots[i];
        hashes[at] = s.hashes[i];
    }
    free(s.slots);
    free(s.hashes);
    s.slots = slots;
    s.hashes = hashes;
    s.capacity = capacity;
}

}  // namespace

// The shared type equal to the nodes of a type (as share_nodes gives them),
// or null with *at set to the empty slot where it would go.
static TypeRef* share_find(const TypeRef* const* nodes, int count, uint64_t h, uint64_t* at) {
    // Needs a table with room: the capacity must not be 0, and an empty slot must exist to end the
    // loop. type_share sees to both by growing first; type_share_copy tests the capacity.
    SharedTypes& s = shared_types;
    uint64_t i = h & (s.capacity - 1);
    while (TypeRef* other = s.slots[i]) {
        if (s.hashes[i] == h && count == 1) {
            // One node with no element and no arguments: equal fields say
            // the other has none either.
            const TypeRef* only = other;
            if (share_equal(nodes, &only, 1)) return other;
        } else if (s.hashes[i] == h) {
            // The table keeps only the root, so the nodes of the candidate are listed again. That
            // is done after the hashes agree, which spares most of the work.
            const TypeRef* other_nodes[SHARE_MAX_NODES];
            int other_count = 0;
            if (share_nodes(other, other_nodes, &other_count) && other_count == count &&
                share_equal(nodes, other_nodes, count))
                return other;
        }
        i = (i + 1) & (s.capacity - 1);
    }
    *at = i;
    return nullptr;
}

// The shared types of the plainest kind, a name alone (no type arguments),
// by the address of a shared name text: a shared text is never freed, so an
// equal address is an equal name. A slot holds the last name that fell in it.
struct PlainNameSlot {
    // Null in an unused slot. is_plain_name asks for a name, so a lookup cannot match such a slot.
    const char* name;
    TypeRef* type;
};
// Must stay a power of two, as plain_name_slot uses it as a mask.
constexpr uint32_t PLAIN_NAME_SLOTS = 256;
static PlainNameSlot plain_names[PLAIN_NAME_SLOTS];

static PlainNameSlot* plain_name_slot(const char* name) {
    // Drops the lowest three bits of the address and takes the next eight. Address 4664 gives 583
    // and so slot 71. Two names 2048 bytes apart fall into the same slot, and the later one
    // replaces the earlier.
    return &plain_names[((uintptr_t)name >> 3) & (PLAIN_NAME_SLOTS - 1)];
}

static bool is_plain_name(const TypeRef* type) {
    return type->kind == TYPE_NAMED && type->arg_count == 0 && !type->is_closure && type->name;
}

// The shared type for a plain name when the cache knows it, else null.
static TypeRef* plain_name_known(const TypeRef* type) {
    if (!is_plain_name(type)) return nullptr;
    PlainNameSlot* slot = plain_name_slot(type->name);
    return slot->name == type->name ? slot->type : nullptr;
}

static void plain_name_remember(TypeRef* shared) {
    // A text that is not shared could be freed and its address used for another name, which the
    // cache would then take for this type.
    if (!is_plain_name(shared) || !text_is_shared(shared->name)) return;
    *plain_name_slot(shared->name) = PlainNameSlot{shared->name, shared};
}

// Takes over type and gives back the one to use from now on, which may be another node, as the
// given one is freed when an equal type is known. A type too large to share comes back as it was,
// still owned by the caller.
TypeRef* type_share(TypeRef* type) {
    if (!type || type->shared) return type;
    if (TypeRef* known = plain_name_known(type)) {
        // The known type is a different node: had type been the shared one, the test above would
        // have returned it.
        type_free(type);
        return known;
    }
    const TypeRef* nodes[SHARE_MAX_NODES];
    int count = 0;
    if (!share_nodes(type, nodes, &count)) return type;
    // An expression's type is about what the value is, not where a type was
    // written: the expression has the position. Dropping it lets every use of
    // one type share a copy.
    for (int i = 0; i < count; i++) {
        ((TypeRef*)nodes[i])->line = 0;
        ((TypeRef*)nodes[i])->column = 0;
    }
    SharedTypes& s = shared_types;
    // Keeps the table at most half full, so searches stay short and find an empty slot. At 1024
    // slots the 513th type makes it grow, as 513 * 2 is more than 1024. Growing must come before
    // share_find, whose slot would be wrong in a new table.
    if ((s.count + 1) * 2 > s.capacity) shared_grow();
    uint64_t h = share_hash(nodes, count);
    uint64_t at = 0;
    if (TypeRef* other = share_find(nodes, count, h, &at)) {
        // Parts of type that were shared before are not lost here, since release_type stops at
        // them.
        type_free(type);
        plain_name_remember(other);
        return other;
    }
    // The inner nodes are marked too, so that type_free on any part of the tree leaves it alone.
    // Just the root enters the table; an element shared this way is not found when its type is
    // looked for by itself.
    for (int i = 0; i < count; i++) ((TypeRef*)nodes[i])->shared = 1;
    s.slots[at] = type;
    s.hashes[at] = h;
    s.count++;
    plain_name_remember(type);
    return type;
}

// Leaves the given type as it is and does not take it over, in contrast to type_share. The result
// is shared, or a copy of the caller's own when the type is too large; type_free handles either.
TypeRef* type_share_copy(const TypeRef* type) {
    if (!type || type->shared) return (TypeRef*)type;
    if (TypeRef* known = plain_name_known(type)) return known;
    const TypeRef* nodes[SHARE_MAX_NODES];
    int count = 0;
    if (!share_nodes(type, nodes, &count)) return type_clone(type);
    // Before the first type is shared the table has no slots, and share_find must not run on it.
    if (shared_types.capacity) {
        uint64_t at = 0;
        if (TypeRef* other = share_find(nodes, count, share_hash(nodes, count), &at)) return other;
    }
    // A copy is made only when no equal type was found. type_share then searches again, as it may
    // have to grow the table first.
    return type_share(type_clone(type));
}
