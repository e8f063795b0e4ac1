// The call case of the expression checker: what a call calls (a function by
// name, a module's function, a function value, a closure, a method), the
// arguments against the parameters, and generic calls with their inferred
// type arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/texts.h"
#include "check/check.h"
#include "check/check_body.h"
#include "check/check_call.h"

namespace {

bool is_error(const TypeRef* t) { return !t || t->kind == TYPE_ERROR; }

TypeRef* error_at(const ExprNode* call) { return type_error(call->line, call->column); }

// A plain copy of a function's signature, so that the function table may
// grow while the arguments are checked.
struct Signature {
    TypeRef** params;
    uint64_t count;
    TypeRef* result;
};

Signature copy_signature(const FuncInfo* f) {
    Signature s;
    s.count = f->param_count;
    s.params = (TypeRef**)xcalloc(s.count ? s.count : 1, sizeof(TypeRef*));
    for (uint64_t i = 0; i < s.count; i++) s.params[i] = type_clone(f->param_types[i]);
    s.result = f->result ? type_clone(f->result) : type_inferred(0, 0);
    return s;
}

void free_signature(Signature* s) {
    for (uint64_t i = 0; i < s->count; i++) type_free(s->params[i]);
    free(s->params);
    type_free(s->result);
}

// Checks argument i against its parameter type and converts it; false after
// an error (reported, with the context, unless the argument already had one).
// The argument is named in a mismatch as "argument N" (number), with " to
// 'NAME'" when callee_name is given.
bool check_argument(Checker* c, ExprNode* call, uint64_t i, TypeRef* param, uint64_t number,
                    const char* callee_name) {
    TypeRef* t = check_call_arg(c, call, i, param);
    if (is_error(t)) return false;
    if (check_coerce(&call->args[i], param)) return true;
    if (callee_name)
        check_mismatch(c, call->args[i], param, "argument %zu to '%s'", (size_t)number, callee_name);
    else
        check_mismatch(c, call->args[i], param, "argument %zu", (size_t)number);
    return false;
}

// The result of a call of something that returns nothing is the no-value
// type, of the call's position.
TypeRef* result_of(const TypeRef* result, const ExprNode* call) {
    if (!result || result->kind == TYPE_INFERRED) return type_inferred(call->line, call->column);
    return type_clone(result);
}

void rename_callee(ExprNode* call, const char* name) {
    ExprNode* old = call->callee;
    call->callee = expr_ident(name, old->line, old->column);
    call->builtin = builtin_find(name);
    expr_free(old);
}

// Follows dereferences, field accesses and indexes down to the callee's root.
const ExprNode* callee_root(const ExprNode* e) {
    while (e) {
        if (e->kind == EXPR_FIELD || e->kind == EXPR_INDEX)
            e = e->object;
        else if (e->kind == EXPR_UNARY && e->op == OP_DEREF)
            e = e->operand;
        else
            return e;
    }
    return nullptr;
}

// ---- function values --------------------------------------------------------------------

// A call of a function value, once its callee is checked (with type t).
TypeRef* function_value_end(Checker* c, ExprNode* call, TypeRef* t) {
    if (is_error(t)) {
        check_call_args_plain(c, call);
        return error_at(call);
    }
    if (t->kind != TYPE_FN) {
        char text[160];
        check_type_text(t, text, sizeof text);
        check_call_args_plain(c, call);
        return check_error(c, call->line, call->column, "this can't be called: it's %s, not a function", text);
    }
    TypeRef* fn = type_clone(t);
    uint64_t p = fn->arg_count, n = call->arg_count;
    uint64_t h = call->callee->kind == EXPR_FIELD && n > 0 && call->args[0]->kind == EXPR_FIELD &&
                         call->args[0]->field_name && strcmp(call->args[0]->field_name, "self") == 0
                     ? 1
                     : 0;
    TypeRef* result;
    if (n != p) {
        check_call_args_plain(c, call);
        size_t want = (size_t)(p - h), given = (size_t)(n - h);
        result = check_error(c, call->line, call->column, "this function takes %zu argument%s, but %zu %s given", want,
                             want == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    } else {
        bool ok = true;
        for (uint64_t i = 0; i < n; i++) {
            if (!check_argument(c, call, i, fn->args[i], i + 1 - h, nullptr)) ok = false;
        }
        result = ok ? result_of(fn->elem, call) : error_at(call);
        // Nothing is known of what a function value or closure keeps, so the
        // lifetime check takes every argument as possibly stored.
        if (ok) lifetime_check_call(c, call);
    }
    type_free(fn);
    return result;
}

TypeRef* check_function_value(Checker* c, ExprNode* call) {
    return function_value_end(c, call, check_expr(c, call->callee, nullptr));
}

// ---- unknown functions ----------------------------------------------------------------------

TypeRef* check_unknown(Checker* c, ExprNode* call, const char* name) {
    const FuncInfo* suggestion = check_func_by_suffix(c, name);
    char* suggested = suggestion ? xstrdup(suggestion->name) : nullptr;
    check_call_args_plain(c, call);
    const char* dot = strrchr(name, '.');
    TypeRef* result;
    if (dot && check_func(c, dot + 1)) {
        const char* part = dot + 1;
        result = check_error(c, call->line, call->column,
                             "'%s' isn't part of '%.*s' -- it's %s, so call it without the prefix: %s(...)", part,
                             (int)(dot - name), name,
                             check_not_program_function_of(c, part) ? "built into the language"
                                                                        : "defined outside that library",
                             part);
    } else if (suggested) {
        result = check_error(c, call->line, call->column, "unknown function '%s' -- did you mean %s?", name, suggested);
    } else {
        result = check_error(c, call->line, call->column, "unknown function '%s'", name);
    }
    free(suggested);
    return result;
}

// ---- generic calls --------------------------------------------------------------------------

TypeRef* check_generic_call(Checker* c, ExprNode* call, Decl* templ, TypeRef* expected) {
    const char* name = templ->name;
    uint64_t k = templ->type_param_count;
    if (call->arg_count != templ->param_count) {
        check_call_args_plain(c, call);
        return check_error(c, call->line, call->column, "'%s' expects %zu argument(s), got %zu", name,
                           (size_t)templ->param_count, (size_t)call->arg_count);
    }
    bool failed = false;
    for (uint64_t i = 0; i < call->arg_count; i++)
        if (is_error(check_call_arg(c, call, i, nullptr))) failed = true;
    if (failed) return error_at(call);

    TypeRef** bound = (TypeRef**)xcalloc(k ? k : 1, sizeof(TypeRef*));
    auto release = [&]() {
        for (uint64_t i = 0; i < k; i++) type_free(bound[i]);
        free(bound);
    };
    if (call->type_arg_count) {
        if (call->type_arg_count != k) {
            release();
            return check_error(c, call->line, call->column, "'%s' takes %zu type argument(s), got %zu", name, (size_t)k,
                               (size_t)call->type_arg_count);
        }
        int32_t before = c->error_count;
        for (uint64_t i = 0; i < k; i++) {
            check_resolve_type(c, call->type_args[i]);
            bound[i] = type_clone(call->type_args[i]);
        }
        if (c->error_count != before) {
            release();
            return error_at(call);
        }
    }
    for (uint64_t t = 0; t < k; t++) {
        const char* param = templ->type_params[t];
        for (uint64_t i = 0; i < call->arg_count && !bound[t]; i++) {
            if (check_is_number_literal(call->args[i])) continue;
            check_infer_type_arg(c, templ->params[i].type, call->args[i]->type, param, &bound[t]);
        }
        for (uint64_t i = 0; i < call->arg_count && !bound[t]; i++)
            check_infer_type_arg(c, templ->params[i].type, call->args[i]->type, param, &bound[t]);
        if (!bound[t] && expected && expected->kind != TYPE_ERROR && templ->result &&
            templ->result->kind != TYPE_INFERRED)
            check_infer_type_arg(c, templ->result, expected, param, &bound[t]);
    }
    for (uint64_t t = 0; t < k; t++) {
        if (bound[t]) continue;
        release();
        return check_error(c, call->line, call->column,
                           "cannot work out what '%s' should be for this call to '%s' -- no argument's type matches a "
                           "parameter that uses '%s'",
                           templ->type_params[t], name, templ->type_params[t]);
    }

    char* template_name = xstrdup(name);
    const char* instance = check_instantiate_func(c, templ, bound, k, call->line, call->column);
    release();
    if (!instance) {
        free(template_name);
        return error_at(call);
    }
    rename_callee(call, instance);
    FuncInfo* f = check_func(c, instance);
    if (!f) {
        free(template_name);
        return error_at(call);
    }
    Signature sig = copy_signature(f);
    bool ok = true;
    for (uint64_t i = 0; i < call->arg_count && i < sig.count; i++) {
        ExprNode* arg = call->args[i];
        if (check_is_number_literal(arg)) {
            check_clear_types(arg);
            if (is_error(check_expr(c, arg, sig.params[i]))) {
                ok = false;
                continue;
            }
        }
        if (is_error(call->args[i]->type)) {
            ok = false;
        } else if (!check_coerce(&call->args[i], sig.params[i])) {
            check_mismatch(c, call->args[i], sig.params[i], "argument %zu to '%s'", (size_t)(i + 1), template_name);
            ok = false;
        }
    }
    TypeRef* result = ok ? result_of(sig.result, call) : error_at(call);
    free_signature(&sig);
    free(template_name);
    if (ok) lifetime_check_call(c, call);
    return result;
}

// ---- functions by name ------------------------------------------------------------------------

TypeRef* check_named_call(Checker* c, ExprNode* call, FuncInfo* f, TypeRef* expected) {
    char* name = xstrdup(f->name);
    TypeRef* result;
    if (f->hidden && check_names_differ(f->file, c->current_file)) {
        check_hidden_error(c, call->line, call->column, "function", name, f->file);
        check_call_args_plain(c, call);
        result = error_at(call);
    } else if (f->generic_decl && f->generic_decl->type_param_count) {
        result = check_generic_call(c, call, f->generic_decl, expected);
    } else if (call->type_arg_count) {
        check_call_args_plain(c, call);
        result = check_error(c, call->line, call->column, "'%s' isn't generic -- it takes no type arguments (<...>)",
                             name);
    } else if (call->arg_count != f->param_count) {
        size_t want = (size_t)f->param_count;
        check_call_args_plain(c, call);
        result = check_error(c, call->line, call->column, "'%s' expects %zu argument(s), got %zu", name, want,
                             (size_t)call->arg_count);
    } else {
        Signature sig = copy_signature(f);
        bool ok = true;
        for (uint64_t i = 0; i < call->arg_count; i++) {
            if (!check_argument(c, call, i, sig.params[i], i + 1, name)) ok = false;
        }
        result = ok ? result_of(sig.result, call) : error_at(call);
        free_signature(&sig);
        if (ok) lifetime_check_call(c, call);
    }
    free(name);
    return result;
}

// A global of the module-prefixed name holding a function value.
bool prefixed_function_global(Checker* c, const char* name, char** out) {
    char* q = check_qualify(c->module_prefix, name);
    if (!q) return false;
    bool is_local = false;
    VarEntry* local = check_scope_find(c->scope, name, &is_local);
    if (local && is_local && local->level >= 0) {
        free(q);
        return false;
    }
    VarEntry* v = check_scope_find(c->scope, q, nullptr);
    if (v && v->type && v->type->kind == TYPE_FN) {
        *out = q;
        return true;
    }
    free(q);
    return false;
}

TypeRef* check_call_by_name(Checker* c, ExprNode* call, TypeRef* expected) {
    char* qualified = nullptr;
    if (prefixed_function_global(c, call->callee->name, &qualified)) {
        rename_callee(call, qualified);
        free(qualified);
    }
    const char* name = call->callee->name;
    // The built-in is told by the name alone, as the back ends tell it: a
    // value of that name called instead is their concern.
    call->builtin = builtin_find(name);
    if (VarEntry* v = check_scope_lookup(c->scope, name)) {
        bool is_fn_type = v->type && v->type->kind == TYPE_FN;
        if (is_fn_type || !check_func(c, name)) return check_function_value(c, call);
    }
    if (char* q = check_qualify(c->module_prefix, name)) {
        if (check_func(c, q)) rename_callee(call, q);
        free(q);
        name = call->callee->name;
    }

    // Shared, as the table's names are: it outlives a renamed callee and is
    // found by its address.
    char* own = text_share(name);
    check_call_target(c, call, own);
    TypeRef* result = nullptr;
    if (!check_builtin_call(c, call, own, &result)) {
        FuncInfo* f = check_func(c, own);
        result = f ? check_named_call(c, call, f, expected) : check_unknown(c, call, own);
    }
    text_release(own);
    return result;
}

// A call checks each part of its callee once. The method check may have
// checked the object of a callee `object.name` (a call through a field that
// holds a function or a closure), and the closure check the whole callee;
// what is checked is not checked again, so that calls chained through such
// fields, or nested inside such objects, cost time in proportion to their
// length.
bool object_checked(const ExprStep* step) {
    const ExprNode* callee = step->e->callee;
    return step->checked && callee->kind == EXPR_FIELD && callee->object == step->checked;
}

// The callee of a call of a function value is checked before the rest.
ExprNext function_value_begin(Checker* c, ExprStep* step) {
    ExprNode* call = step->e;
    if (step->checked && call->callee == step->checked)
        return check_done(function_value_end(c, call, call->callee->type));
    step->stage = 2;
    if (object_checked(step)) return check_field_operand(call->callee, step->checked->type);
    return check_operand(call->callee, nullptr);
}

// What a call calls, once the method check (`method`, -1 when it did not
// run) is done.
ExprNext call_after_method(Checker* c, ExprStep* step, int method, bool self_from_object) {
    ExprNode* call = step->e;
    if (!object_checked(step)) step->checked = nullptr;   // the method rewrite replaced the callee
    if (method == 2) {
        check_call_args_plain(c, call);
        return check_done(error_at(call));
    }
    // The object was checked and had an error, already reported: the call
    // goes no further, so the error is not reported twice.
    if (method == 0 && call->callee->kind == EXPR_FIELD && call->callee->object && call->callee->object->type &&
        call->callee->object->type->kind == TYPE_ERROR) {
        check_call_args_plain(c, call);
        return check_done(error_at(call));
    }

    // A closure call: a closure struct reached from a variable.
    const ExprNode* root = callee_root(call->callee);
    if (root && root->kind == EXPR_IDENT && check_scope_lookup(c->scope, root->name)) {
        TypeRef* t = object_checked(step) ? check_field_after_object(c, call->callee, step->checked->type)
                                          : check_expr(c, call->callee, nullptr);
        step->checked = call->callee;
        StructInfo* s = t && t->kind == TYPE_NAMED && t->name ? check_find_struct(c, t->name) : nullptr;
        if (s && s->is_closure) {
            ExprNode* callee = call->callee;
            if (check_needs_variable(callee)) {
                type_free(check_error(c, callee->line, callee->column, "put this closure in a variable first, then call it"));
                check_call_args_plain(c, call);
                return check_done(error_at(call));
            }
            ExprNode** args = (ExprNode**)xcalloc(call->arg_count + 1, sizeof(ExprNode*));
            args[0] = expr_field(expr_clone(callee), "self", callee->line, callee->column);
            for (uint64_t i = 0; i < call->arg_count; i++) args[i + 1] = call->args[i];
            free(call->args);
            call->args = args;
            call->arg_count++;
            call->callee = expr_field(callee, "call", callee->line, callee->column);
            return function_value_begin(c, step);
        }
    }

    // module.function(...)
    ExprNode* callee = call->callee;
    if (callee->kind == EXPR_FIELD && callee->object && callee->object->kind == EXPR_IDENT &&
        !check_scope_lookup(c->scope, callee->object->name)) {
        size_t size = strlen(callee->object->name) + strlen(callee->field_name) + 2;
        char* joined = (char*)xmalloc(size);
        snprintf(joined, size, "%s.%s", callee->object->name, callee->field_name);
        rename_callee(call, joined);
        free(joined);
        step->checked = nullptr;
    }

    if (call->callee->kind == EXPR_IDENT && call->callee->name) {
        // The object of a rewritten method call became its self argument.
        ExprNode* saved = c->checked_self;
        c->checked_self = method == 1 && self_from_object ? call->args[0] : nullptr;
        TypeRef* t = check_call_by_name(c, call, step->expected);
        c->checked_self = saved;
        return check_done(t);
    }
    return function_value_begin(c, step);
}

}  // namespace

TypeRef* check_call_arg(Checker* c, ExprNode* call, uint64_t i, TypeRef* expected) {
    ExprNode* arg = call->args[i];
    if (i != 0 || !arg || arg != c->checked_self) return check_expr(c, arg, expected);
    c->checked_self = nullptr;
    if (arg->kind == EXPR_UNARY && arg->op == OP_ADDR && !arg->type)
        return check_unary_after_operand(c, arg, arg->operand->type);
    return arg->type;
}

// The parts of a call: the method check (up to its object, then after it),
// what the call calls, and a function value's callee before the rest.
ExprNext check_call_part(Checker* c, ExprStep* step, TypeRef* operand_type) {
    ExprNode* call = step->e;
    if (step->stage == 2) return check_done(function_value_end(c, call, operand_type));
    if (step->stage == 1) {
        // A method found for the object's type makes the object the self
        // argument (a call through a struct's field or an interface does not).
        ExprNode* object = call->callee->object;
        int method = check_method_call_end(c, call, operand_type);
        bool self_from_object = method == 1 && call->arg_count > 0 && call->callee->kind == EXPR_IDENT &&
                                (call->args[0] == object ||
                                 (call->args[0]->kind == EXPR_UNARY && call->args[0]->operand == object));
        return call_after_method(c, step, method, self_from_object);
    }
    if (!call->callee) {
        check_call_args_plain(c, call);
        return check_done(error_at(call));
    }
    // A method call: value.method(...) or Type.method(...).
    int method = -1;
    if (call->callee->kind == EXPR_FIELD && !call->callee->is_enum_variant) {
        method = check_method_call_begin(c, call);
        if (method == METHOD_CHECK_OBJECT) {
            step->stage = 1;
            step->checked = call->callee->object;
            return check_operand(call->callee->object, nullptr);
        }
    }
    return call_after_method(c, step, method, false);
}
