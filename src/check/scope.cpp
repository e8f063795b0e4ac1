// Block scopes: push, declare, look up, and pop with the unused-variable
// warning.
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/memory.h"
#include "check/check.h"

void check_scope_push(Checker* c) {
    Scope* s = (Scope*)xcalloc(1, sizeof(Scope));
    s->var_capacity = 8;
    s->vars = (VarEntry*)xcalloc(8, sizeof(VarEntry));
    s->outer = c->scope;
    s->depth = c->scope ? c->scope->depth + 1 : 0;
    c->scope = s;
}

static void warn_unused(const Scope* s) {
    for (uint64_t i = 0; i < s->var_count; i++) {
        const VarEntry* v = &s->vars[i];
        if (v->used || v->line <= 0 || s->depth == 0 || v->name[0] == '_') continue;
        int32_t column = diag_find_column(v->file, v->line, v->column, v->name);
        diag_report(0, "warning", v->file, v->line, column, "the variable '%s' is never used", v->name);
    }
}

void check_scope_pop(Checker* c) {
    Scope* s = c->scope;
    if (!s) return;
    c->scope = s->outer;
    warn_unused(s);
    for (uint64_t i = 0; i < s->var_count; i++) {
        free(s->vars[i].name);
        type_free(s->vars[i].type);
    }
    free(s->vars);
    free(s);
}

int check_scope_declare(Scope* scope, const char* name, TypeRef* type, uint8_t is_const) {
    for (uint64_t i = 0; i < scope->var_count; i++) {
        if (strcmp(scope->vars[i].name, name) == 0) {
            type_free(type);
            return 0;
        }
    }
    array_grow((void**)&scope->vars, scope->var_count, &scope->var_capacity, sizeof(VarEntry), 8);
    VarEntry* v = &scope->vars[scope->var_count++];
    memset(v, 0, sizeof *v);
    v->name = xstrdup(name);
    v->type = type;
    v->is_const = is_const;
    v->level = scope->depth == 0 ? -1 : scope->depth;
    v->points_into = -1;
    return 1;
}

VarEntry* check_scope_find(Scope* scope, const char* name, bool* is_local) {
    for (Scope* s = scope; s; s = s->outer) {
        for (uint64_t i = 0; i < s->var_count; i++) {
            if (strcmp(s->vars[i].name, name) == 0) {
                s->vars[i].used = 1;
                if (is_local) *is_local = s->outer != nullptr;
                return &s->vars[i];
            }
        }
    }
    if (is_local) *is_local = false;
    return nullptr;
}

VarEntry* check_scope_lookup(Scope* scope, const char* name) {
    return check_scope_find(scope, name, nullptr);
}
