// Instances of generic functions: naming by the mangled type arguments, the
// instance cache, the depth limit, and the check of an instance's body in a
// context of its own. Functions the checker generates itself (lambdas,
// closure thunks, interface wrappers) are checked the same way, without type
// arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/memory.h"
#include "base/texts.h"
#include "check/check.h"
#include "check/check_body.h"

namespace {

enum { MANGLE_SIZE = 1800, KEY_MAX = 3999, DISPLAY_MAX = 2047, BINDINGS_MAX = 599 };

// Appends text to a bounded buffer of `limit` characters (plus the NUL).
void append(char* buffer, size_t* length, size_t limit, const char* text) {
    while (*text && *length < limit) buffer[(*length)++] = *text++;
    buffer[*length] = 0;
}

const Scope* outermost(const Scope* s) {
    while (s && s->outer) s = s->outer;
    return s;
}

// The note after errors inside an instance, through the reporter so that
// every output form (text, JSON lines, the language server) gets it.
void report_note(Checker* c, const Decl* templ, TypeRef** args, uint64_t count, int32_t line, int32_t column) {
    char bindings[BINDINGS_MAX + 1];
    size_t length = 0;
    bindings[0] = 0;
    for (uint64_t i = 0; i < count && i < templ->type_param_count; i++) {
        char text[1200];
        append(bindings, &length, BINDINGS_MAX, i ? ", " : "");
        append(bindings, &length, BINDINGS_MAX, templ->type_params[i]);
        append(bindings, &length, BINDINGS_MAX, " = ");
        check_type_text(args[i], text, sizeof text);
        append(bindings, &length, BINDINGS_MAX, text);
    }
    diag_report(1, "note", c->current_file, line, column, "the error(s) above happened while using '%s' with %s",
                templ->name, bindings);
}

// The context an instance body is checked in; saved around it.
struct SavedContext {
    Scope* scope;
    int32_t loop_depth;
    const char* module_prefix;
    const char* current_file;
    int32_t function_level;
    uint8_t in_function;
    Decl* current_func;
    TypeRef* current_result;
    uint8_t negating;
    ExprNode* address_operand;
    LabelSet labels;
};

SavedContext save_context(Checker* c) {
    SavedContext s;
    s.scope = c->scope;
    s.loop_depth = c->loop_depth;
    s.module_prefix = c->module_prefix;
    s.current_file = c->current_file;
    s.function_level = c->function_level;
    s.in_function = c->in_function;
    s.current_func = c->current_func;
    s.current_result = c->current_result;
    s.negating = c->negating;
    s.address_operand = c->address_operand;
    s.labels = check_labels_swap(LabelSet{});
    return s;
}

void restore_context(Checker* c, SavedContext* s) {
    c->scope = s->scope;
    c->loop_depth = s->loop_depth;
    c->module_prefix = s->module_prefix;
    c->current_file = s->current_file;
    c->function_level = s->function_level;
    c->in_function = s->in_function;
    c->current_func = s->current_func;
    c->current_result = s->current_result;
    c->negating = s->negating;
    c->address_operand = s->address_operand;
    LabelSet mine = check_labels_swap(s->labels);
    check_labels_free(&mine);
}

// The entry borrows the instance's name from its FuncInfo, the last one added.
void add_cache_entry(Checker* c, const char* template_name, const char* key) {
    array_grow((void**)&c->func_instances, c->func_instance_count, &c->func_instance_capacity, sizeof(FuncInstance),
               8);
    FuncInstance* f = &c->func_instances[c->func_instance_count++];
    size_t t = strlen(template_name), k = strlen(key);
    f->cache_key = (char*)xmalloc(t + k + 2);
    memcpy(f->cache_key, template_name, t);
    f->cache_key[t] = '\n';
    memcpy(f->cache_key + t + 1, key, k + 1);
    f->instance_name = c->funcs[c->func_count - 1].name;
    c->funcs[c->func_count - 1].instance = (uint32_t)c->func_instance_count;
}

void add_func_info(Checker* c, Decl* instance, const Decl* templ) {
    array_grow((void**)&c->funcs, c->func_count, &c->func_capacity, sizeof(FuncInfo), 8);
    FuncInfo* f = &c->funcs[c->func_count++];
    memset(f, 0, sizeof *f);
    f->name = text_share(instance->name);   // the text its calls are renamed to
    f->param_count = instance->param_count;
    // The instance's types are resolved already and stay as they are.
    f->param_types = (TypeRef**)xcalloc(instance->param_count, sizeof(TypeRef*));
    for (uint64_t i = 0; i < instance->param_count; i++) f->param_types[i] = instance->params[i].type;
    f->result = instance->result ? instance->result : type_share(type_inferred(0, 0));
    f->borrows_types = 1;
    f->hidden = templ->hidden;
    f->returns_new = templ->returns_new;
    f->file = templ->file;
    f->decl = instance;
}

}  // namespace

const char* check_instantiate_func(Checker* c, Decl* templ, TypeRef** args, uint64_t arg_count, int32_t line,
                                   int32_t column) {
    // The key: the mangled type arguments joined by "__".
    char* key = (char*)xmalloc(KEY_MAX + 1);
    size_t key_length = 0;
    key[0] = 0;
    for (uint64_t i = 0; i < arg_count; i++) {
        char mangled[MANGLE_SIZE];
        check_mangle_type(args[i], mangled, sizeof mangled);
        if (strlen(mangled) > 1791) {
            free(key);
            type_free(check_error(c, line, column, "a type used with '%s' is nested too deeply to handle", templ->name));
            return nullptr;
        }
        if (i) append(key, &key_length, KEY_MAX, "__");
        append(key, &key_length, KEY_MAX, mangled);
    }

    if (FuncInstance* f = check_find_func_instance(c, templ->name, key)) {
        free(key);
        return f->instance_name;
    }

    size_t template_length = strlen(templ->name);
    char* name = (char*)xmalloc(template_length + key_length + 3);   // template__key
    memcpy(name, templ->name, template_length);
    memcpy(name + template_length, "__", 2);
    memcpy(name + template_length + 2, key, key_length + 1);

    if (c->generic_depth > 32) {
        type_free(check_error(c, line, column,
                              "'%s' keeps instantiating itself with bigger and bigger types -- a generic function that "
                              "calls itself with a type built from its own (like T -> []T) never finishes",
                              templ->name));
        free(key);
        free(name);
        return nullptr;
    }
    if (check_func(c, name)) {
        type_free(check_error(c, line, column,
                              "using '%s' with this type needs an internal function named '%s', but a function with "
                              "that name already exists -- rename it",
                              templ->name, name));
        free(key);
        free(name);
        return nullptr;
    }

    // The instance declaration, with T1..Tk replaced by the type arguments.
    uint64_t bound = arg_count < templ->type_param_count ? arg_count : templ->type_param_count;
    TypeSubst subst = {templ->type_params, args, bound};
    Param* params = templ->param_count ? (Param*)xcalloc(templ->param_count, sizeof(Param)) : nullptr;
    for (uint64_t i = 0; i < templ->param_count; i++) {
        params[i].name = text_share(templ->params[i].name);
        params[i].type = check_subst_type(templ->params[i].type, &subst);
    }
    TypeRef* result = templ->result ? check_subst_type(templ->result, &subst) : nullptr;
    Stmt* body = templ->body ? check_copy_stmt(templ->body, &subst) : nullptr;
    Decl* inst = decl_fn(name, params, templ->param_count, result, body, nullptr, 0, templ->line, templ->column);
    inst->hidden = templ->hidden;
    inst->file = templ->file;
    inst->returns_new = templ->returns_new;

    char display[DISPLAY_MAX + 1];
    size_t display_length = 0;
    display[0] = 0;
    append(display, &display_length, DISPLAY_MAX, templ->name);
    append(display, &display_length, DISPLAY_MAX, "<");
    for (uint64_t i = 0; i < arg_count; i++) {
        char text[DISPLAY_MAX + 1];
        check_type_text(args[i], text, sizeof text);
        if (i) append(display, &display_length, DISPLAY_MAX, ", ");
        append(display, &display_length, DISPLAY_MAX, text);
    }
    append(display, &display_length, DISPLAY_MAX, ">");
    inst->instance_name = xstrdup(display);

    const char* saved_prefix = c->module_prefix;
    const char* saved_file = c->current_file;
    c->module_prefix = templ->prefix;
    c->current_file = templ->file;
    for (uint64_t i = 0; i < inst->param_count; i++) check_resolve_type(c, inst->params[i].type);
    check_resolve_type(c, inst->result);
    // Resolved, the instance's types never change again: instances of one
    // template mostly share them.
    for (uint64_t i = 0; i < inst->param_count; i++) inst->params[i].type = type_share(inst->params[i].type);
    inst->result = type_share(inst->result);
    c->module_prefix = saved_prefix;
    c->current_file = saved_file;

    add_func_info(c, inst, templ);
    uint64_t info = c->func_count - 1;   // its place: the table may grow while the body is checked
    add_cache_entry(c, templ->name, key);
    const char* cached = c->func_instances[c->func_instance_count - 1].instance_name;
    free(key);
    free(name);

    // The body, in a context of its own.
    int32_t errors_before = c->error_count;
    const Scope* globals = outermost(c->scope);
    SavedContext saved = save_context(c);
    check_collect_labels(inst->body);
    c->module_prefix = templ->prefix;
    c->current_file = templ->file;
    c->scope = nullptr;
    c->loop_depth = 0;
    c->negating = 0;
    c->address_operand = nullptr;
    check_scope_push(c);
    // The body sees a copy of the caller's globals, each made when the body
    // first looks it up.
    c->scope->globals = globals;
    check_scope_push(c);
    c->in_function = 1;
    c->current_func = inst;
    c->current_result = inst->result;
    c->function_level = c->scope->depth;
    for (uint64_t i = 0; i < inst->param_count; i++) {
        if (!check_scope_declare(c->scope, inst->params[i].name, type_share_copy(inst->params[i].type), 0))
            type_free(check_error(c, templ->line, templ->column, "duplicate parameter name '%s' in '%s'",
                                  inst->params[i].name, inst->name));
    }
    c->generic_depth++;
    escape_body_started(c, inst);
    check_stmt(c, inst->body);
    c->generic_depth--;
    check_scope_pop(c);
    check_scope_pop(c);
    restore_context(c, &saved);

    if (c->error_count != errors_before && templ->type_param_count && c->generic_depth <= 1)
        report_note(c, templ, args, arg_count, line, column);

    inst->body_analysed = 1;
    escape_body_finished(c, inst);
    if (c->decls) {
        decl_list_push(c->decls, inst);
        c->funcs[info].listed = 1;
    }
    return cached;
}
