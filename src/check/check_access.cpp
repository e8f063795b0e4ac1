// Field access, indexing and pieces: qualified names written as field
// accesses, enum variants, struct fields through values and pointers,
// elements, and pieces of strings, arrays, slices and pointers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/texts.h"
#include "check/check_body.h"

namespace {

TypeRef* error_at(const ExprNode* e) { return type_error(e->line, e->column); }
bool is_error(const TypeRef* t) { return t && t->kind == TYPE_ERROR; }
bool is_list(const TypeRef* t) { return t && (t->kind == TYPE_ARRAY || t->kind == TYPE_SLICE); }

bool is_variable(Checker* c, const char* name) { return check_scope_find(c->scope, name, nullptr) != nullptr; }

char* join(const char* a, const char* b) {
    // The 2 extra bytes hold the dot and the terminator: "m" and "E" need 1 + 1 + 2 = 4. The
    // caller owns the result.
    size_t n = strlen(a) + strlen(b) + 2;
    char* out = (char*)xmalloc(n);
    snprintf(out, n, "%s.%s", a, b);
    return out;
}

EnumInfo* find_enum(Checker* c, const char* name) { return check_enum(c, name); }

// `m.E.V`: the object `m.E` names an enum through a module.
void join_module_enum(Checker* c, ExprNode* e) {
    ExprNode* obj = e->object;
    if (obj->kind != EXPR_FIELD || !obj->object || obj->object->kind != EXPR_IDENT) return;
    // A variable wins over a module of the same name, so here `m.E` stays an ordinary field
    // access.
    if (is_variable(c, obj->object->name)) return;
    char* joined = join(obj->object->name, obj->field_name);
    if (find_enum(c, joined)) {
        // `m.E.V` becomes a field access `V` on the single identifier `m.E`, the shape
        // check_named_object expects of an enum access.
        e->object = expr_ident(joined, obj->line, obj->column);
        expr_free(obj);
    }
    free(joined);
}

// The object is a name that is no variable: a qualified name, or an enum.
// Answers null when the access is to be checked as an ordinary one.
TypeRef* check_named_object(Checker* c, ExprNode* e, TypeRef* expected, bool* done) {
    ExprNode* obj = e->object;
    *done = false;
    // An enum found under the name as written comes first. Failing that, the joined name is tried
    // as a variable or function, and only then the name qualified with the current module's
    // prefix.
    if (!find_enum(c, obj->name)) {
        char* joined = join(obj->name, e->field_name);
        if (is_variable(c, joined) || check_func(c, joined)) {
            // The node itself turns from a field access into an identifier, so its old object and
            // field name are let go first; obj must not be used after this. The node keeps the
            // joined name, which is why this path doesn't free it.
            expr_free(e->object);
            e->object = nullptr;
            text_release(e->field_name);
            e->field_name = nullptr;
            e->kind = EXPR_IDENT;
            e->name = joined;
            *done = true;
            return check_expr(c, e, expected);
        }
        free(joined);
        if (char* q = check_qualify(c->module_prefix, obj->name)) {
            if (find_enum(c, q)) {
                text_release(obj->name);
                obj->name = q;
            } else {
                free(q);
            }
        }
    }
    // Looked up again because obj->name may just have been replaced by its qualified form.
    EnumInfo* en = find_enum(c, obj->name);
    // With done still false, the caller goes on to check the object as an ordinary expression.
    if (!en) return nullptr;
    *done = true;
    if (en->hidden && check_names_differ(en->file, c->current_file)) {
        check_hidden_error(c, e->line, e->column, "enum", en->name, en->file);
        return error_at(e);
    }
    if (check_find_variant(en, e->field_name)) {
        e->is_enum_variant = 1;
        return type_named(en->name, e->line, e->column);
    }
    return check_error(c, e->line, e->column, "enum '%s' has no variant '%s'", en->name, e->field_name);
}

// A field access once its object is checked (with type t).
TypeRef* field_end(Checker* c, ExprNode* e, TypeRef* t) {
    // The object's error was reported when it was checked, so the error type is passed on without
    // a second message.
    if (is_error(t)) return error_at(e);
    // A pointer to a struct is followed once by rewriting `p.x` as `(*p).x`. A pointer to a
    // pointer is refused, since its element is not a named type.
    if (t->kind == TYPE_POINTER) {
        const TypeRef* elem = t->elem;
        if (!elem || elem->kind != TYPE_NAMED || !elem->name || !check_find_struct(c, elem->name))
            return check_error(c, e->line, e->column, "field access requires a struct value");
        ExprNode* obj = e->object;
        ExprNode* deref = expr_unary(OP_DEREF, obj, obj->line, obj->column);
        // The new node doesn't go through check_expr, so its type is set by hand, as a clone
        // separate from the pointer's own element type.
        deref->type = type_clone(elem);
        e->object = deref;
        t = deref->type;
    }
    if (is_list(t)) {
        if (strcmp(e->field_name, "len") == 0) return type_named("u64", e->line, e->column);
        return check_error(c, e->line, e->column, "field access requires a struct value");
    }
    if (t->kind != TYPE_NAMED || !t->name) return check_error(c, e->line, e->column, "field access requires a struct value");
    StructInfo* s = check_find_struct(c, t->name);
    if (!s) {
        char text[160];
        check_type_text(t, text, sizeof text);
        return check_error(c, e->line, e->column, "'%s' is not a struct type", text);
    }
    if (const FieldInfo* f = check_find_field(s, e->field_name)) return type_share_copy(f->type);
    return check_error(c, e->line, e->column, "struct '%s' has no field or method '%s'", s->name, e->field_name);
}

// An index once its object is checked (with type t).
TypeRef* index_end(Checker* c, ExprNode* e, TypeRef* t) {
    // The index is checked even when the object failed, so mistakes in both are reported in one
    // run.
    TypeRef* index = check_expr(c, e->index, nullptr);
    bool bad_index = false;
    if (!is_error(index) && !check_is_int_type(index)) {
        type_free(check_error(c, e->index->line, e->index->column, "array index must be an integer type"));
        // Returning is put off until the object's type has been looked at, so an object that can't
        // be indexed still gets its own message.
        bad_index = true;
    }
    TypeRef* result;
    if (is_error(t))
        return error_at(e);
    else if (check_type_is(t, "str"))
        result = type_named("u8", e->line, e->column);
    else if ((t->kind == TYPE_POINTER || is_list(t)) && t->elem)
        result = type_share_copy(t->elem);
    else
        return check_error(c, e->line, e->column, "indexing requires an array, slice, pointer, or str");
    if (bad_index) {
        // The element type was worked out but won't be handed back, so it is freed here.
        type_free(result);
        return error_at(e);
    }
    return result;
}

// A piece once its object is checked (with type t).
TypeRef* piece_end(Checker* c, ExprNode* e, TypeRef* t) {
    // Failures are gathered rather than returned at once, so both bounds are checked whatever went
    // wrong before them.
    bool failed = is_error(t);
    TypeRef* start = e->start ? check_expr(c, e->start, nullptr) : nullptr;
    if (start && !is_error(start) && !check_is_int_type(start)) {
        type_free(check_error(c, e->start->line, e->start->column, "where a piece starts must be an integer"));
        failed = true;
    }
    if (is_error(start)) failed = true;
    if (e->end) {
        // An integer start lends its type to the end as the expected type; with any other start
        // the end is checked without one.
        TypeRef* end = check_expr(c, e->end, check_is_int_type(start) ? start : nullptr);
        if (!is_error(end) && !check_is_int_type(end)) {
            type_free(check_error(c, e->end->line, e->end->column, "where a piece ends must be an integer"));
            failed = true;
        }
        if (is_error(end)) failed = true;
    }
    if (failed) return error_at(e);
    // A piece of a str is again a str, while the other kinds give a slice of their element type. A
    // piece of a slice of u8 is therefore a slice of u8, not a slice of slices.
    if (check_type_is(t, "str")) return type_named("str", e->line, e->column);
    if (t->kind == TYPE_POINTER && (!t->elem || check_type_is(t->elem, "void")))
        return check_error(c, e->line, e->column, "can't take a piece of memory with no element type");
    if ((t->kind == TYPE_POINTER || is_list(t)) && t->elem) return type_slice(type_clone(t->elem), e->line, e->column);
    char text[160];
    check_type_text(t, text, sizeof text);
    return check_error(c, e->line, e->column,
                       "a piece [a until b] can be taken of a str, an array, a slice or a pointer -- not %s", text);
}

}  // namespace

// A field access: a qualified name or an enum variant is settled at once;
// otherwise the object is checked first.
ExprNext check_field_part(Checker* c, ExprStep* step, TypeRef* object_type) {
    ExprNode* e = step->e;
    // The second visit, with the object's type at hand. The first visit either settles a qualified
    // name or sets stage to 1 and asks for the object.
    if (step->stage > 0) return check_done(field_end(c, e, object_type));
    // Must run before the identifier test below: only after `m.E` has been joined does `m.E.V`
    // have an identifier as its object.
    join_module_enum(c, e);
    if (e->object->kind == EXPR_IDENT && !is_variable(c, e->object->name)) {
        bool done;
        TypeRef* t = check_named_object(c, e, step->expected, &done);
        if (done) return check_done(t);
    }
    step->stage = 1;
    return check_operand(e->object, nullptr);
}

ExprNext check_index_part(Checker* c, ExprStep* step, TypeRef* object_type) {
    // The object is checked between the two visits; the index is checked inside index_end, after
    // it.
    if (step->stage > 0) return check_done(index_end(c, step->e, object_type));
    step->stage = 1;
    return check_operand(step->e->object, nullptr);
}

ExprNext check_piece_part(Checker* c, ExprStep* step, TypeRef* object_type) {
    // As with an index, the first visit only asks for the object, and piece_end checks the bounds
    // once its type is known.
    if (step->stage > 0) return check_done(piece_end(c, step->e, object_type));
    step->stage = 1;
    return check_operand(step->e->object, nullptr);
}
