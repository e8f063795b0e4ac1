// Type substitution, copies of trees under a substitution, the resolution of
// written types, generic struct instances and type-argument inference.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/texts.h"
#include "check/check.h"

// Rewrites types by replacing type parameter names, copies expression and statement trees under
// such a replacement, and turns written types into ones the struct table knows. Resolution works
// in place: a generic use such as Pair<i32, f64> leads to check_instantiate_struct, which
// substitutes the arguments into the template's fields and resolves those fields in turn, so the
// two call each other. A closure type likewise becomes a named struct. The checker's module
// prefix, current file and depth counter are shared state that instantiation changes and puts
// back. Inference runs the other way, finding a parameter's type from an actual argument.
static const TypeRef* subst_lookup(const TypeSubst* subst, const char* name) {
    if (!subst || !name) return nullptr;
    for (uint64_t i = 0; i < subst->count; i++)
        if (subst->names[i] && strcmp(subst->names[i], name) == 0) return subst->types[i];
    return nullptr;
}

// The result is a new array holding new types, so source and copy can be freed apart. An empty
// list gives null, which goes with a count of 0 in the node that takes it.
static TypeRef** subst_array(TypeRef* const* types, uint64_t count, const TypeSubst* subst) {
    if (!count) return nullptr;
    TypeRef** out = (TypeRef**)xcalloc(count, sizeof(TypeRef*));
    for (uint64_t i = 0; i < count; i++) out[i] = check_subst_type(types[i], subst);
    return out;
}

// Builds a new tree and leaves t as it was. A replacement is cloned without being substituted
// again, so mapping T to a slice of T ends after one step.
TypeRef* check_subst_type(const TypeRef* t, const TypeSubst* subst) {
    if (!t) return nullptr;
    switch (t->kind) {
    case TYPE_NAMED: {
        // A name that carries type arguments is not itself looked up as a parameter; its arguments
        // are substituted instead. With T as i32, List<T> becomes List<i32>, while a bare T
        // becomes i32.
        if (t->arg_count == 0) {
            const TypeRef* with = subst_lookup(subst, t->name);
            if (with) return type_clone(with);
        }
        TypeRef* out = type_named(t->name ? t->name : "", t->line, t->column);
        out->args = subst_array(t->args, t->arg_count, subst);
        out->arg_count = t->arg_count;
        return out;
    }
    case TYPE_POINTER:
        return type_pointer(check_subst_type(t->elem, subst), t->line, t->column);
    case TYPE_ARRAY:
        return type_array(check_subst_type(t->elem, subst), t->length, t->line, t->column);
    case TYPE_SLICE:
        return type_slice(check_subst_type(t->elem, subst), t->line, t->column);
    case TYPE_FN: {
        TypeRef* out = type_fn(subst_array(t->args, t->arg_count, subst), t->arg_count,
                               check_subst_type(t->elem, subst), t->line, t->column);
        // type_fn takes no closure flag, so it is set afterwards; without it check_resolve_type
        // would treat the copy as a plain function type.
        out->is_closure = t->is_closure;
        return out;
    }
    case TYPE_INFERRED:
        return type_inferred(t->line, t->column);
    case TYPE_ERROR:
        return type_error(t->line, t->column);
    default:
        return type_clone(t);
    }
}

// ---- copies of expressions and statements ----------------------------------------------

static Decl* copy_function_decl(const Decl* fn, const TypeSubst* subst) {
    // Copies the function inside a closure expression. Its body goes through check_copy_stmt,
    // which starts a work list of its own, so closures within closures nest calls where other
    // nodes do not.
    if (!fn) return nullptr;
    Param* params = fn->param_count ? (Param*)xcalloc(fn->param_count, sizeof(Param)) : nullptr;
    for (uint64_t i = 0; i < fn->param_count; i++) {
        params[i].name = xstrdup(fn->params[i].name);
        params[i].type = check_subst_type(fn->params[i].type, subst);
    }
    Decl* out = decl_fn(fn->name ? fn->name : "", params, fn->param_count, check_subst_type(fn->result, subst),
                        check_copy_stmt(fn->body, subst), nullptr, 0, fn->line, fn->column);
    out->file = fn->file;
    return out;
}

namespace {

// A node still to be copied and the slot its copy goes into.
struct CopyItem {
    // Either the expr pair or the stmt pair is set and the other is null; run tells the two apart
    // by testing expr. The sources are borrowed, and the slots must stay where they are until the
    // item is taken off the list.
    const ExprNode* expr;
    ExprNode** expr_to;
    const Stmt* stmt;
    Stmt** stmt_to;
};

// Copies one tree under a substitution, a node at a time: each copy is made
// with empty child slots, and its children go on the work list with those
// slots. Any depth is safe.
struct TreeCopy {
    const TypeSubst* subst;
    std::vector<CopyItem> work;

    // The slot is cleared before anything is queued, so a missing child, such as an absent else
    // block or return value, ends up as null in the copy.
    void expr(const ExprNode* from, ExprNode** to) {
        *to = nullptr;
        if (from) work.push_back(CopyItem{from, to, nullptr, nullptr});
    }
    void stmt(const Stmt* from, Stmt** to) {
        *to = nullptr;
        if (from) work.push_back(CopyItem{nullptr, nullptr, from, to});
    }
    ExprNode** exprs(ExprNode* const* items, uint64_t count) {
        if (!count) return nullptr;
        // The array has its full size before the first address is queued. Growing it later would
        // leave queued items pointing into freed memory.
        ExprNode** out = (ExprNode**)xcalloc(count, sizeof(ExprNode*));
        for (uint64_t i = 0; i < count; i++) expr(items[i], &out[i]);
        return out;
    }
    TypeRef* type(const TypeRef* t) { return check_subst_type(t, subst); }

    void copy_expr(const ExprNode* e, ExprNode** to);
    void copy_stmt(const Stmt* s, Stmt** to);
    void run();
};

// Makes one node and queues its children. The new node must exist before expr is called, because
// the queued slots lie inside it. Types are not queued: they are copied at once through
// check_subst_type.
void TreeCopy::copy_expr(const ExprNode* e, ExprNode** to) {
    int32_t line = e->line, column = e->column;
    ExprNode* out = nullptr;
    switch (e->kind) {
    case EXPR_INT:
        out = expr_int(e->int_value, line, column);
        // Flags the constructor has no parameter for are copied by hand, here and for builtin,
        // from_try, may_declare and from_choose. A new flag of that sort needs its own line, or
        // the copy loses it.
        out->needs_u64 = e->needs_u64;
        break;
    case EXPR_FLOAT:
        out = expr_float(e->float_value, line, column);
        break;
    case EXPR_STRING:
        out = expr_string(e->string_bytes, e->string_length, line, column);
        break;
    case EXPR_BOOL:
        out = expr_bool(e->bool_value, line, column);
        break;
    case EXPR_IDENT:
        out = expr_ident(e->name, line, column);
        break;
    case EXPR_BINARY:
        out = expr_binary(e->op, nullptr, nullptr, line, column);
        expr(e->left, &out->left);
        expr(e->right, &out->right);
        break;
    case EXPR_UNARY:
        out = expr_unary(e->op, nullptr, line, column);
        expr(e->operand, &out->operand);
        break;
    case EXPR_CALL:
        out = expr_call(nullptr, nullptr, e->arg_count, line, column);
        out->builtin = e->builtin;
        expr(e->callee, &out->callee);
        out->args = exprs(e->args, e->arg_count);
        // Written type arguments are substituted too, so a call passing T on to another generic
        // function passes the concrete type in the copy.
        out->type_args = subst_array(e->type_args, e->type_arg_count, subst);
        out->type_arg_count = e->type_arg_count;
        break;
    case EXPR_FIELD:
        out = expr_field(nullptr, e->field_name, line, column);
        expr(e->object, &out->object);
        break;
    case EXPR_INDEX:
        out = expr_index(nullptr, nullptr, line, column);
        expr(e->object, &out->object);
        expr(e->index, &out->index);
        break;
    case EXPR_STRUCT_LITERAL: {
        StructInit* inits = e->init_count ? (StructInit*)xcalloc(e->init_count, sizeof(StructInit)) : nullptr;
        out = expr_struct_literal(e->type_name ? e->type_name : "", inits, e->init_count, line, column);
        // The node was given the inits array while its entries were still empty; they are filled
        // through the same pointer, so the constructor has to keep that array and not a copy of
        // it.
        for (uint64_t i = 0; i < e->init_count; i++) {
            inits[i].name = xstrdup(e->inits[i].name);
            expr(e->inits[i].value, &inits[i].value);
        }
        break;
    }
    case EXPR_ARRAY_LITERAL:
        out = expr_array_literal(nullptr, e->element_count, line, column);
        out->elements = exprs(e->elements, e->element_count);
        break;
    case EXPR_CAST:
        out = expr_cast(nullptr, type(e->target_type), line, column);
        expr(e->value, &out->value);
        break;
    case EXPR_SIZEOF:
        out = expr_sizeof(type(e->type_operand), line, column);
        break;
    case EXPR_OFFSETOF:
        out = expr_offsetof(type(e->type_operand), e->field_name, line, column);
        break;
    case EXPR_ALIGNOF:
        out = expr_alignof(type(e->type_operand), line, column);
        break;
    case EXPR_PIECE:
        out = expr_piece(nullptr, nullptr, nullptr, e->inclusive, line, column);
        expr(e->object, &out->object);
        expr(e->start, &out->start);
        expr(e->end, &out->end);
        break;
    case EXPR_CLOSURE:
        // The closure's function is copied completely here, before the items waiting on the list,
        // and under the same substitution, so its parameter and result types change with the rest.
        out = expr_closure(copy_function_decl(e->function_decl, subst), line, column);
        break;
    default:
        break;
    }
    *to = out;
}

// Works as copy_expr does, for statements: the constructor gets null children and the queue fills
// them in later. A declaration without a written type stays so, since check_subst_type returns
// null for null.
void TreeCopy::copy_stmt(const Stmt* s, Stmt** to) {
    int32_t line = s->line, column = s->column;
    Stmt* out = nullptr;
    switch (s->kind) {
    case STMT_VAR:
        out = stmt_var(s->name, type(s->decl_type), nullptr, s->is_const, line, column);
        out->from_try = s->from_try;
        expr(s->init, &out->init);
        break;
    case STMT_ASSIGN:
        out = stmt_assign(nullptr, nullptr, line, column);
        out->may_declare = s->may_declare;
        expr(s->target, &out->target);
        expr(s->value, &out->value);
        break;
    case STMT_EXPR:
        out = stmt_expr(nullptr, line, column);
        expr(s->expr, &out->expr);
        break;
    case STMT_IF: {
        // Conditions and blocks are queued by their address in this array, so it is allocated
        // whole and handed to the node before the loop fills it.
        IfArm* arms = s->arm_count ? (IfArm*)xcalloc(s->arm_count, sizeof(IfArm)) : nullptr;
        out = stmt_if(arms, s->arm_count, nullptr, line, column);
        out->from_choose = s->from_choose;
        for (uint64_t i = 0; i < s->arm_count; i++) {
            expr(s->arms[i].cond, &arms[i].cond);
            stmt(s->arms[i].block, &arms[i].block);
        }
        stmt(s->else_block, &out->else_block);
        break;
    }
    case STMT_WHILE:
        out = stmt_while(nullptr, nullptr, line, column);
        expr(s->cond, &out->cond);
        stmt(s->body, &out->body);
        break;
    case STMT_FOR_RANGE:
        out = stmt_for_range(s->var_name, nullptr, nullptr, nullptr, nullptr, line, column);
        expr(s->start, &out->start);
        expr(s->limit, &out->limit);
        expr(s->step, &out->step);
        stmt(s->body, &out->body);
        break;
    case STMT_FOR_IN:
        out = stmt_for_in(s->var_name, nullptr, nullptr, line, column);
        expr(s->iterable, &out->iterable);
        stmt(s->body, &out->body);
        break;
    case STMT_REPEAT:
        out = stmt_repeat(nullptr, nullptr, line, column);
        stmt(s->body, &out->body);
        expr(s->cond, &out->cond);
        break;
    case STMT_BREAK:
        out = stmt_break(line, column);
        break;
    case STMT_CONTINUE:
        out = stmt_continue(line, column);
        break;
    case STMT_RETURN:
        out = stmt_return(nullptr, line, column);
        expr(s->value, &out->value);
        break;
    case STMT_STOP:
        out = stmt_stop(line, column);
        expr(s->value, &out->value);
        break;
    case STMT_GOTO:
        out = stmt_goto(s->label, line, column);
        break;
    case STMT_LABEL:
        out = stmt_label(s->label, line, column);
        break;
    case STMT_INCLUDE:
        out = stmt_include(s->path, line, column);
        break;
    case STMT_VERIFY:
        out = stmt_verify(nullptr, s->message, line, column);
        expr(s->cond, &out->cond);
        break;
    case STMT_BLOCK: {
        Stmt** stmts = s->stmt_count ? (Stmt**)xcalloc(s->stmt_count, sizeof(Stmt*)) : nullptr;
        out = stmt_block(stmts, s->stmt_count, line, column);
        for (uint64_t i = 0; i < s->stmt_count; i++) stmt(s->stmts[i], &stmts[i]);
        break;
    }
    default:
        break;
    }
    *to = out;
}

// The last item queued is copied first. The order doesn't matter to the result, as each item
// writes to its own slot. The item is taken by value because copying it pushes more work, which
// may move the vector's storage.
void TreeCopy::run() {
    while (!work.empty()) {
        CopyItem item = work.back();
        work.pop_back();
        if (item.expr)
            copy_expr(item.expr, item.expr_to);
        else
            copy_stmt(item.stmt, item.stmt_to);
    }
}

}  // namespace

// The caller owns the returned tree; a null e gives null. The root slot is a local variable, so
// the list has to be run to its end before returning.
ExprNode* check_copy_expr(const ExprNode* e, const TypeSubst* subst) {
    ExprNode* root = nullptr;
    TreeCopy copy{subst, {}};
    copy.expr(e, &root);
    copy.run();
    return root;
}

Stmt* check_copy_stmt(const Stmt* s, const TypeSubst* subst) {
    Stmt* root = nullptr;
    TreeCopy copy{subst, {}};
    copy.stmt(s, &root);
    copy.run();
    return root;
}

// With a count of 0 no name is ever replaced, which makes this a plain deep copy.
Stmt* check_clone_stmt(const Stmt* s) {
    TypeSubst empty = {nullptr, nullptr, 0};
    return check_copy_stmt(s, &empty);
}

// ---- resolution of written types ------------------------------------------------------------

// Turns a type into the error type in place, freeing what it held.
static void become_error(TypeRef* t) {
    // The kind decides what there is to free, so it changes last. Names and arguments are gone
    // afterwards: an error message that quotes them has to be reported before this call.
    text_release(type_name_of(t));
    type_free(type_elem_of(t));
    if (t->kind == TYPE_NAMED || t->kind == TYPE_FN) {
        for (uint64_t i = 0; i < t->arg_count; i++) type_free(t->args[i]);
        free(t->args);
    }
    t->name = nullptr;
    t->args = nullptr;
    t->arg_count = 0;
    t->is_closure = 0;
    t->kind = TYPE_ERROR;
}

// Replaces a closure type by a struct named after the closure type's own text, so closures spelled
// alike share one struct. The parts are resolved first because that text is made from them.
static void resolve_closure(Checker* c, TypeRef* t) {
    int32_t before = c->error_count;
    for (uint64_t i = 0; i < t->arg_count; i++) check_resolve_type(c, t->args[i]);
    check_resolve_type(c, t->elem);
    // A part that failed makes the whole type an error type. type_equal takes an error type as
    // equal to whatever it is compared with, so one mistake doesn't set off mismatches further on.
    if (c->error_count != before) {
        become_error(t);
        return;
    }
    char name[1200];
    check_type_text(t, name, sizeof name);
    StructInfo* s = check_find_struct(c, name);
    if (!s) {
        // The function gets one more parameter than was written: an untyped byte pointer in front,
        // of the same type as the self field. A closure taking i32 and f64 has a call field taking
        // three parameters: the pointer, i32, f64.
        TypeRef** params = (TypeRef**)xcalloc(t->arg_count + 1, sizeof(TypeRef*));
        params[0] = type_pointer(type_named("u8", 0, 0), 0, 0);
        for (uint64_t i = 0; i < t->arg_count; i++) params[i + 1] = type_clone(t->args[i]);
        // A result that is missing or still to be inferred is stored as null; type_equal treats
        // both as having no result.
        TypeRef* result = t->elem && t->elem->kind != TYPE_INFERRED ? type_clone(t->elem) : nullptr;
        FieldInfo fields[2] = {{(char*)"self", type_pointer(type_named("u8", 0, 0), 0, 0)},
                               {(char*)"call", type_fn(params, t->arg_count + 1, result, 0, 0)}};
        s = check_add_struct(c, name, fields, 2);
        s->is_closure = 1;
        // The two field types still belong to this function after check_add_struct, so they are
        // freed here. Freeing the call type also covers the params array that was handed to it.
        type_free(fields[0].type);
        type_free(fields[1].type);
    }
    char* copy = xstrdup(name);
    int32_t line = t->line, column = t->column;
    // The node is changed in place, so whoever points at it sees the struct type. become_error
    // drops the parameter and result types first; the name was copied before because the text
    // lives in a local buffer.
    become_error(t);
    t->kind = TYPE_NAMED;
    t->name = copy;
    t->line = line;
    t->column = column;
}

static const char* kind_word(const StructInfo* s) { return s->is_union ? "union" : "struct"; }

static void resolve_named(Checker* c, TypeRef* t) {
    if (!t->name) return;
    // Inside a module its own type comes before an outer one of the same name. This has to precede
    // the lookups below, which then use the qualified name. q either becomes the type's name or is
    // freed.
    if (c->module_prefix) {
        char* q = check_qualify(c->module_prefix, t->name);
        if (q) {
            if (check_find_struct(c, q) || check_find_generic_struct(c, q) ||
                check_enum(c, q)) {
                text_release(t->name);
                t->name = q;
            } else {
                free(q);
            }
        }
    }
    // Arguments are resolved before the template is looked up, while the prefix and file of the
    // place of use still apply. A wrong template or argument count is reported even if an argument
    // failed as well.
    if (t->arg_count) {
        int32_t before = c->error_count;
        for (uint64_t i = 0; i < t->arg_count; i++) check_resolve_type(c, t->args[i]);
        Decl* templ = check_find_generic_struct(c, t->name);
        if (!templ) {
            // check_error hands back a type that isn't needed here, so it is freed at once.
            type_free(check_error(c, t->line, t->column,
                                  "'%s' isn't a generic struct, so it can't take type arguments like <...>", t->name));
            become_error(t);
            return;
        }
        if (templ->type_param_count != t->arg_count) {
            type_free(check_error(c, t->line, t->column, "'%s' takes %llu type argument(s), but %llu were given",
                                  t->name, (unsigned long long)templ->type_param_count,
                                  (unsigned long long)t->arg_count));
            become_error(t);
            return;
        }
        // An argument that failed was already reported. Stopping here keeps an instance from being
        // built, and entered in the struct table, with a broken type.
        if (c->error_count != before) {
            become_error(t);
            return;
        }
        const char* instance = check_instantiate_struct(c, templ, t->args, t->arg_count, t->line, t->column);
        // Null means the depth limit was reached, which check_instantiate_struct has already
        // reported.
        if (!instance) return;
        char* copy = text_share(instance);
        text_release(t->name);
        t->name = copy;
        // The instance record took its own copies of the arguments, so these can go. What remains
        // is a plain name such as "Pair<i32, f64>" without arguments, which later lookups find
        // like that of an ordinary struct.
        for (uint64_t i = 0; i < t->arg_count; i++) type_free(t->args[i]);
        free(t->args);
        t->args = nullptr;
        t->arg_count = 0;
        return;
    }
    if (Decl* templ = check_find_generic_struct(c, t->name)) {
        // The hint follows the template: with one parameter it suggests List<i32>, with more than
        // one Pair<i32, f64>.
        type_free(check_error(c, t->line, t->column, "'%s' is a generic struct -- say which types it holds, like %s<i32%s>",
                              t->name, t->name, templ->type_param_count > 1 ? ", f64" : ""));
        become_error(t);
        return;
    }
    // `void` names the result of built-ins that give nothing back and the
    // element of an untyped pointer.
    if (check_is_primitive_name(t->name) || strcmp(t->name, "void") == 0) return;
    if (StructInfo* s = check_find_struct(c, t->name)) {
        // Naming a hidden struct from another file is an error, yet the type keeps its name, so
        // checking can go on with the real struct.
        if (s->hidden && !check_same_file(s->file, c->current_file))
            check_hidden_error(c, t->line, t->column, kind_word(s), s->name, s->file);
        return;
    }
    if (EnumInfo* e = check_enum(c, t->name)) {
        if (e->hidden && !check_same_file(e->file, c->current_file))
            check_hidden_error(c, t->line, t->column, "enum", e->name, e->file);
        return;
    }
    type_free(check_error(c, t->line, t->column, "unknown type '%s'", t->name));
}

// Resolves in place. Pointers, arrays, slices and function results are followed by the loop;
// recursion is kept for parameters and type arguments. A null type, such as a missing result, ends
// the loop.
void check_resolve_type(Checker* c, TypeRef* t) {
    while (t) {
        switch (t->kind) {
        case TYPE_POINTER:
        case TYPE_ARRAY:
        case TYPE_SLICE:
            t = t->elem;
            continue;
        case TYPE_FN:
            if (t->is_closure) {
                resolve_closure(c, t);
                return;
            }
            for (uint64_t i = 0; i < t->arg_count; i++)
                if (t->args[i] && t->args[i]->kind != TYPE_INFERRED) check_resolve_type(c, t->args[i]);
            t = t->elem;
            continue;
        case TYPE_NAMED:
            resolve_named(c, t);
            return;
        default:
            return;
        }
    }
}

// ---- generic struct instances -------------------------------------------------------------------

// Appends text to the NUL-terminated text of *length bytes in a buffer of
// size bytes, cutting what does not fit.
static void append_cut(char* buffer, size_t size, size_t* length, const char* text) {
    // *length must be below size, or the subtraction would wrap around. With size 8 and length 5,
    // the text "abcd" has room for 2 bytes: "ab" is added, length becomes 7 and the NUL goes into
    // the last byte.
    size_t n = strlen(text);
    if (n > size - 1 - *length) n = size - 1 - *length;
    memcpy(buffer + *length, text, n);
    *length += n;
    buffer[*length] = 0;
}

// Returns the name of the instance for these arguments, making it on first use. The caller keeps
// ownership of args, whose types should already be resolved, since their text becomes part of the
// name.
const char* check_instantiate_struct(Checker* c, Decl* templ, TypeRef** args, uint64_t arg_count, int32_t line,
                                     int32_t column) {
    // The instance is named by its own spelling: Name<A, B>.
    char name[2048];
    size_t size = sizeof name;
    size_t length = 0;
    name[0] = 0;
    append_cut(name, size, &length, templ->name);
    append_cut(name, size, &length, "<");
    for (uint64_t i = 0; i < arg_count && length + 1 < size; i++) {
        if (i) append_cut(name, size, &length, ", ");
        check_type_text(args[i], name + length, size - length);
        length += strlen(name + length);
    }
    if (length + 1 < size) {
        name[length++] = '>';
        name[length] = 0;
    }

    // Instances are told apart by name alone. A new one enters the table before its fields are
    // resolved, so a Node<T> holding a pointer to Node<T> finds itself here instead of starting
    // over.
    if (StructInfo* existing = check_find_struct(c, name)) return existing->name;
    // The counter rises only while fields are being resolved, so it measures nesting and not the
    // number of instances. Depths 0 to 32 pass; the 34th instance within one another is refused.
    if (c->generic_depth > 32) {
        type_free(check_error(c, line, column,
                              "'%s' keeps instantiating itself with bigger and bigger types -- a generic struct whose "
                              "field uses a type built from its own (like T -> []T) never finishes",
                              templ->name));
        return nullptr;
    }

    TypeSubst subst = {templ->type_params, args, arg_count < templ->type_param_count ? arg_count : templ->type_param_count};
    array_grow((void**)&c->structs, c->struct_count, &c->struct_capacity, sizeof(StructInfo), 8);
    // The index is kept because resolving the fields may add structs and move the array. s is good
    // only until that loop; after it the struct is reached through c->structs[index].
    uint64_t index = c->struct_count++;
    StructInfo* s = &c->structs[index];
    memset(s, 0, sizeof *s);
    s->name = text_share(name);   // the text the types that name it hold
    s->hidden = templ->hidden;
    s->file = templ->file;
    s->field_count = templ->field_count;
    // The instance's declaration holds the fields; the StructInfo borrows
    // them, so that their types are resolved once, in place, for both.
    Param* fields = s->field_count ? (Param*)xcalloc(s->field_count, sizeof(Param)) : nullptr;
    for (uint64_t i = 0; i < templ->field_count; i++) {
        fields[i].name = text_share(templ->fields[i].name);
        fields[i].type = check_subst_type(templ->fields[i].type, &subst);
    }
    s->fields = fields;
    s->borrows_types = 1;
    Decl* d = decl_struct(s->name, fields, s->field_count, templ->line, templ->column);
    d->file = templ->file;
    d->hidden = templ->hidden;

    array_grow((void**)&c->struct_instances, c->struct_instance_count, &c->struct_instance_capacity,
               sizeof(StructInstance), 8);
    StructInstance* inst = &c->struct_instances[c->struct_instance_count++];
    inst->name = s->name;
    // Numbered from 1, so the 0 left by memset can't be taken for the first instance.
    s->instance = (uint32_t)c->struct_instance_count;
    inst->template_decl = templ;
    inst->arg_count = arg_count;
    inst->args = (TypeRef**)xcalloc(arg_count, sizeof(TypeRef*));
    // The record outlives the call, while resolve_named frees its arguments right after it.
    // check_infer_type_arg reads these copies later.
    for (uint64_t i = 0; i < arg_count; i++) inst->args[i] = type_share_copy(args[i]);

    const char* saved_prefix = c->module_prefix;
    const char* saved_file = c->current_file;
    c->generic_depth++;
    // Field types were written in the template's module and file, so names and hidden types are
    // judged from there, not from the place of use. The old values return after the loop, which
    // has no early exit.
    c->module_prefix = templ->prefix;
    c->current_file = templ->file;
    for (uint64_t i = 0; i < c->structs[index].field_count; i++) {
        // The declaration and the StructInfo hold one array of fields.
        Param* field = &c->structs[index].fields[i];
        // This call may instantiate further structs and move c->structs. field stays good even so,
        // because it points into the separate fields array, which doesn't move.
        check_resolve_type(c, field->type);
        field->type = type_share(field->type);
    }
    c->module_prefix = saved_prefix;
    c->current_file = saved_file;
    c->generic_depth--;
    // memo_of empties a struct's memo when this number differs, so an answer worked out from
    // unresolved fields isn't used again.
    c->struct_generation++;   // its fields were resolved in place

    if (c->decls) {
        decl_list_push(c->decls, d);
    } else {
        // No list keeps the declaration: the struct takes its fields.
        StructInfo* own = &c->structs[index];
        own->fields = own->field_count ? (FieldInfo*)xcalloc(own->field_count, sizeof(FieldInfo)) : nullptr;
        for (uint64_t i = 0; i < own->field_count; i++) {
            own->fields[i].name = text_share(d->fields[i].name);
            own->fields[i].type = d->fields[i].type;
            // The type now belongs to the struct. Clearing the declaration's slot keeps decl_free
            // from freeing it, and borrows_types drops to 0 to match.
            d->fields[i].type = nullptr;
        }
        decl_free(d);
        own->borrows_types = 0;
    }
    return c->structs[index].name;
}

// Walks the parameter's type p and the argument's type a in step until p is the bare name param.
// *out is written only when the result is true, and the caller then owns the clone. For a slice of
// T against an array of four i32, one step down pairs T with i32.
bool check_infer_type_arg(Checker* c, const TypeRef* p, const TypeRef* a, const char* param, TypeRef** out) {
    while (p && a) {
        switch (p->kind) {
        case TYPE_NAMED:
            if (p->arg_count == 0) {
                if (!p->name || strcmp(p->name, param) != 0) return false;
                *out = type_clone(a);
                return true;
            }
            if (a->kind != TYPE_NAMED || !a->name) return false;
            // A resolved argument no longer carries type arguments, just an instance name, so they
            // come from the instance record. For Pair<K, V> against Pair<i32, f64>, looking for V
            // fails on the first argument and finds f64 in the second.
            if (StructInstance* inst = check_find_struct_instance(c, a->name)) {
                if (strcmp(inst->template_decl->name, p->name) != 0 || inst->arg_count != p->arg_count) return false;
                for (uint64_t k = 0; k < p->arg_count; k++)
                    if (check_infer_type_arg(c, p->args[k], inst->args[k], param, out)) return true;
            }
            return false;
        case TYPE_ARRAY:
            if (a->kind != TYPE_ARRAY || a->length != p->length) return false;
            break;
        case TYPE_SLICE:
            // An array is accepted for a slice, just as type_accepts allows; the reverse is not,
            // since the case above wants an array of the same length.
            if (a->kind != TYPE_ARRAY && a->kind != TYPE_SLICE) return false;
            break;
        case TYPE_POINTER:
            if (a->kind != TYPE_POINTER) return false;
            break;
        default:
            return false;
        }
        p = p->elem;
        a = a->elem;
    }
    return false;
}
