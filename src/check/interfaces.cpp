// Interface values made from pointers to structs (with their generated
// wrapper functions), and the implicit conversion of a value to the type a
// place needs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check/check.h"
#include "check/check_body.h"

namespace {

// A null type and one still marked inferred both mean "returns nothing", so a method and a slot
// may differ in which of the two they carry.
bool no_result(const TypeRef* t) { return !t || t->kind == TYPE_INFERRED; }

// Whether a method of signature G fits the interface slot of type F.
bool method_matches(const FuncInfo* g, const TypeRef* f) {
    // The slot's argument list includes self, so the two counts compare directly. A method without
    // parameters has no receiver to pass self to.
    if (g->param_count == 0 || g->param_count != f->arg_count) return false;
    if (!g->param_types[0] || g->param_types[0]->kind != TYPE_POINTER) return false;
    // Parameter 0 is left out on purpose: the interface's self type differs from the method's
    // receiver type, and the wrapper casts between them. A slot taking (*u8, i32) thus fits a
    // method taking (*Point, i32).
    for (uint64_t i = 1; i < g->param_count; i++)
        if (!type_equal(g->param_types[i], f->args[i])) return false;
    if (no_result(g->result) && no_result(f->elem)) return true;
    // Both lacking a result was accepted above, so here exactly one of them lacks it. This also
    // means type_equal below gets two real types.
    if (no_result(g->result) || no_result(f->elem)) return false;
    return type_equal(g->result, f->elem);
}

// "__%s__%s__%s" of the interface, the type and the method, with the
// characters a function name cannot hold replaced by '_'.
char* wrapper_name(const char* interface_name, const char* type_name, const char* method) {
    // The format adds six underscores and the terminator, which the 8 covers.
    size_t size = strlen(interface_name) + strlen(type_name) + strlen(method) + 8;
    char* name = (char*)xmalloc(size);
    snprintf(name, size, "__%s__%s__%s", interface_name, type_name, method);
    // Each character is replaced by exactly one, so the length stays the same: "Pair<i32, u8>"
    // becomes "Pair_i32__u8_".
    for (char* p = name; *p; p++)
        if (*p == ' ' || *p == ',' || *p == '.' || *p == '<' || *p == '>') *p = '_';
    return name;
}

// The wrapper that calls `method` with the interface's self pointer cast
// back to the method's receiver type; returns its registered name (owned).
char* make_wrapper(Checker* c, const char* name, const char* method, const FuncInfo* g, const TypeRef* f,
                   int32_t line, int32_t column) {
    size_t registered_size = strlen(name) + 3;
    char* registered = (char*)xmalloc(registered_size);
    snprintf(registered, registered_size, "%s__", name);
    // Converting the same type to the same interface again finds the wrapper made the first time,
    // so it is built only once.
    if (check_func(c, registered)) return registered;

    // At least 1, because method_matches has refused methods without parameters and slots with a
    // different count.
    uint64_t count = f->arg_count;
    Param* params = (Param*)xcalloc(count, sizeof(Param));
    ExprNode** args = (ExprNode**)xcalloc(count, sizeof(ExprNode*));
    for (uint64_t i = 0; i < count; i++) {
        char pname[32];
        if (i == 0)
            snprintf(pname, sizeof pname, "__self");
        else
            snprintf(pname, sizeof pname, "__a%zu", (size_t)i);
        params[i].name = xstrdup(pname);
        // The wrapper takes the slot's own parameter types, so its signature is the one the
        // interface field expects.
        params[i].type = type_clone(f->args[i]);
        ExprNode* arg = expr_ident(pname, line, column);
        // Only self needs a cast; method_matches has already found the other parameter types
        // equal.
        args[i] = i == 0 ? expr_cast(arg, type_clone(g->param_types[0]), line, column) : arg;
    }
    ExprNode* call = expr_call(expr_ident(method, line, column), args, count, line, column);
    TypeRef* result = no_result(f->elem) ? nullptr : type_clone(f->elem);
    // Without a result the call stands as a plain statement, since there is nothing to return.
    Stmt* only = result ? stmt_return(call, line, column) : stmt_expr(call, line, column);
    Stmt** stmts = (Stmt**)xcalloc(1, sizeof(Stmt*));
    stmts[0] = only;
    Decl* wrapper =
        decl_fn(name, params, count, result ? result : type_inferred(line, column), stmt_block(stmts, 1, line, column),
                nullptr, 0, line, column);
    wrapper->file = c->current_file;
    check_instantiate_func(c, wrapper, nullptr, 0, line, column);
    // The declaration goes away here, so callers get only the registered name and look the
    // function up by it.
    decl_free(wrapper);
    return registered;
}

}  // namespace

// Returns false, with the slot untouched, only when the target is not an interface. True means the
// case was dealt with, which includes having reported an error, so a caller must not take it as
// proof of success.
bool check_interface_value(Checker* c, ExprNode** slot, TypeRef* target) {
    if (!target || target->kind != TYPE_NAMED || !target->name) return false;
    StructInfo* iface = check_find_struct(c, target->name);
    if (!iface || !iface->is_interface) return false;

    ExprNode* value = *slot;
    const TypeRef* element = value->type && value->type->kind == TYPE_POINTER ? value->type->elem : nullptr;
    char interface_name[1200];
    // Copied for the same reason as the slots below: iface points into the struct table and must
    // not be used once wrappers are being made.
    snprintf(interface_name, sizeof interface_name, "%s", iface->name);
    char spelled[160];
    check_type_text(element, spelled, sizeof spelled);
    // Numeric types and bool are named types too, so a *i32 would pass the kind test and has to be
    // refused separately.
    if (!element || element->kind != TYPE_NAMED || !element->name || check_is_numeric_type(element) ||
        check_type_is(element, "bool")) {
        type_free(check_error(c, value->line, value->column, "%s has no methods, so it can't be a %s", spelled,
                              interface_name));
        return true;
    }
    // element points into the value's type, and the value is about to become part of a larger
    // expression, so the name gets its own copy.
    char* type_name = xstrdup(element->name);
    int32_t line = value->line, column = value->column;
    // Comparing against this count later tells whether this conversion, wrappers included,
    // reported anything.
    int32_t errors_before = c->error_count;

    // The method slots, copied: making wrappers may grow the struct table.
    uint64_t field_count = iface->field_count;
    FieldInfo* slots = (FieldInfo*)xcalloc(field_count, sizeof(FieldInfo));
    for (uint64_t i = 0; i < field_count; i++) {
        slots[i].name = xstrdup(iface->fields[i].name);
        slots[i].type = type_clone(iface->fields[i].type);
    }

    // Room for one entry even without fields, because self is written unconditionally.
    StructInit* inits = (StructInit*)xcalloc(field_count ? field_count : 1, sizeof(StructInit));
    uint64_t init_count = 0;
    inits[init_count].name = xstrdup("self");
    // Field 0 of the interface is the self pointer, stored as *u8 whatever the struct is; the
    // method fields start at 1.
    inits[init_count].value = expr_cast(value, type_pointer(type_named("u8", line, column), line, column), line, column);
    init_count++;
    for (uint64_t i = 1; i < field_count; i++) {
        const char* m = slots[i].name;
        const TypeRef* f = slots[i].type;
        ExprNode* field_value = nullptr;
        char* method = check_find_method(c, type_name, m);
        FuncInfo* g = method ? check_func(c, method) : nullptr;
        // Reached both when the type has no such method and when the method found has no
        // registered function. The loop goes on, so one conversion reports all its unfit methods.
        if (!g) {
            type_free(check_error(c, line, column,
                                  "%s has no method '%s', so it can't be a %s (it needs fn %s.%s(self, ...))", spelled,
                                  m, interface_name, type_name, m));
        } else if (!f || f->kind != TYPE_FN || !method_matches(g, f)) {
            type_free(check_error(c, line, column,
                                  "%s's method '%s' doesn't match %s's -- it must take the same parameters after self, "
                                  "and return the same thing",
                                  spelled, m, interface_name));
        } else {
            FuncInfo copy = *g;   // the table may grow while the wrapper is made
            char* name = wrapper_name(interface_name, type_name, m);
            char* registered = make_wrapper(c, name, method, &copy, f, line, column);
            field_value = expr_ident(registered, line, column);
            free(registered);
            free(name);
        }
        // A placeholder after an error keeps one initializer per field; the literal is then not
        // checked, so the 0 is never compared with a function type.
        if (!field_value) field_value = expr_int(0, line, column);
        inits[init_count].name = xstrdup(m);
        inits[init_count].value = field_value;
        init_count++;
        free(method);
    }
    for (uint64_t i = 0; i < field_count; i++) {
        free(slots[i].name);
        type_free(slots[i].type);
    }
    free(slots);

    ExprNode* literal = expr_struct_literal(interface_name, inits, init_count, line, column);
    *slot = literal;
    // After an error the literal just gets the error type. Checking it would complain about the
    // placeholders as well.
    if (c->error_count == errors_before) {
        TypeRef* expected = type_clone(target);
        check_expr(c, literal, expected);
        type_free(expected);
    } else {
        literal->type = type_error(line, column);
    }
    free(type_name);
    return true;
}

// Makes the value in the slot fit the target, replacing the expression when needed. After a call
// the caller must read the slot again, since the old node may be wrapped or freed.
bool check_coerce(ExprNode** slot, TypeRef* target) {
    ExprNode* value = *slot;
    const TypeRef* t = value->type;
    if (target && type_accepts(target, t)) {
        // Equal types need no node; a conversion is wrapped around the value only when the types
        // are accepted but differ.
        if (!type_equal(target, t)) *slot = expr_convert(value, type_clone(target), value->line, value->column);
        return true;
    }
    // Without a current checker only the plain conversions above are possible, as the ones below
    // create and check new expressions.
    Checker* c = check_current_checker();
    if (!c || !target) return false;
    if (target->kind == TYPE_NAMED) {
        if (t && t->kind == TYPE_POINTER) return check_interface_value(c, slot, target);
        if (t && t->kind == TYPE_FN) return check_to_closure(c, slot, target);
        return false;
    }
    // The way back from a closure to a plain function: a two-field literal whose second field
    // names a lambda's thunk is replaced by the lambda itself.
    if (target->kind == TYPE_FN && value->kind == EXPR_STRUCT_LITERAL && value->init_count == 2) {
        const ExprNode* call = value->inits[1].value;
        static const char thunk_prefix[] = "__toclosure___lambda_";
        if (call && call->kind == EXPR_IDENT && call->name &&
            strncmp(call->name, thunk_prefix, sizeof thunk_prefix - 1) == 0 && strlen(call->name) >= 14) {
            char name[96];
            // Drops the 12 characters of "__toclosure_" in front and the last two characters:
            // "__toclosure___lambda_7__" has 24, so 10 are kept, giving "__lambda_7".
            snprintf(name, sizeof name, "%.*s", (int)(strlen(call->name) - 14), call->name + 12);
            ExprNode* plain = expr_ident(name, value->line, value->column);
            // The thunk's name belongs to this literal, so it may be freed only after the name and
            // position have been copied out.
            expr_free(value);
            *slot = plain;
            check_expr(c, plain, target);
            // The slot keeps the plain function even when its type turns out not to fit and the
            // answer is false.
            return type_accepts(target, plain->type);
        }
    }
    return false;
}
