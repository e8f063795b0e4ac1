// Block scopes: push, declare, look up, and pop with the unused-variable
// warning.
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/memory.h"
#include "base/texts.h"
#include "check/check.h"

void check_scope_push(Checker* c) {
    // The entries' room comes with the first declaration: many blocks declare nothing.
    Scope* s = (Scope*)xcalloc(1, sizeof(Scope));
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

static void free_copies(Scope* s) {
    for (uint64_t i = 0; i < s->copies.capacity; i++) {
        if (!s->copies.slots[i].key) continue;
        VarEntry* v = (VarEntry*)(uintptr_t)s->copies.slots[i].value;
        text_release(v->name);
        type_free(v->type);
        free(v);
    }
    name_index_free(&s->copies);
}

void check_scope_pop(Checker* c) {
    Scope* s = c->scope;
    if (!s) return;
    c->scope = s->outer;
    warn_unused(s);
    for (uint64_t i = 0; i < s->var_count; i++) {
        text_release(s->vars[i].name);
        type_free(s->vars[i].type);
    }
    free(s->vars);
    name_index_free(&s->index);
    free_copies(s);
    free(s->taken);
    free(s);
}

// The entry of a name among the scope's own declarations.
static VarEntry* own_entry(Scope* s, const char* name) {
    if (s->index.count) {
        uint64_t i = name_index_find(&s->index, name);
        return i == NAME_INDEX_NONE ? nullptr : &s->vars[i];
    }
    for (uint64_t i = 0; i < s->var_count; i++) {
        const char* var = s->vars[i].name;
        if (var == name || (var[0] == name[0] && strcmp(var, name) == 0)) return &s->vars[i];
    }
    return nullptr;
}

static VarEntry* copy_of(const Scope* s, const char* name) {
    uint64_t v = s->copies.count ? name_index_find(&s->copies, name) : NAME_INDEX_NONE;
    return v == NAME_INDEX_NONE ? nullptr : (VarEntry*)(uintptr_t)v;
}

// What a global stands as in a scope that copies another: its copy there,
// else what it stands as in the scope copied from, else nothing.
static const VarEntry* global_as_seen(const Scope* s, const char* name) {
    while (s) {
        if (const VarEntry* v = copy_of(s, name)) return v;
        if (!s->globals) return own_entry((Scope*)s, name);
        if (const VarEntry* v = own_entry((Scope*)s, name)) return v;
        s = s->globals;
    }
    return nullptr;
}

// The copy of a global made in s at its first lookup: the global's type and
// everything the checker knows of it, marked used; later changes to either
// stay apart.
static VarEntry* copy_global(Scope* s, const VarEntry* from) {
    VarEntry* to = (VarEntry*)xmalloc(sizeof(VarEntry));
    *to = *from;
    to->name = text_share(from->name);
    to->type = type_share_copy(from->type);
    to->used = 1;
    name_index_add(&s->copies, to->name, (uint64_t)(uintptr_t)to);
    return to;
}

VarEntry* check_scope_global(Scope* s, const char* name) {
    if (!s->globals) return nullptr;
    if (VarEntry* v = copy_of(s, name)) return v;
    const VarEntry* from = global_as_seen(s->globals, name);
    return from ? copy_global(s, from) : nullptr;
}

int check_scope_declare(Scope* scope, const char* name, TypeRef* type, uint8_t is_const) {
    if (own_entry(scope, name) || (scope->globals && global_as_seen(scope, name))) {
        type_free(type);
        return 0;
    }
    array_grow((void**)&scope->vars, scope->var_count, &scope->var_capacity, sizeof(VarEntry), 8);
    VarEntry* v = &scope->vars[scope->var_count++];
    memset(v, 0, sizeof *v);
    v->name = text_share(name);
    v->type = type;
    v->is_const = is_const;
    v->level = scope->depth == 0 ? -1 : scope->depth;
    v->points_into = -1;
    v->position = (scope->globals ? check_scope_count(scope->globals) : 0) + scope->var_count - 1;
    if (scope->index.count)
        name_index_add(&scope->index, v->name, scope->var_count - 1);
    else if (scope->var_count > SCOPE_INDEX_MIN)
        for (uint64_t i = 0; i < scope->var_count; i++) name_index_add(&scope->index, scope->vars[i].name, i);
    return 1;
}

uint64_t check_scope_count(const Scope* s) {
    return (s->globals ? check_scope_count(s->globals) : 0) + s->var_count;
}

// The name of entry i of a scope (as check_scope_count counts them).
static const char* entry_name(const Scope* s, uint64_t i) {
    while (s->globals) {
        uint64_t globals = check_scope_count(s->globals);
        if (i >= globals) return s->vars[i - globals].name;
        s = s->globals;
    }
    return s->vars[i].name;
}

VarEntry* check_scope_entry(Scope* s, uint64_t i, bool for_change) {
    if (!s->globals) return &s->vars[i];
    uint64_t globals = check_scope_count(s->globals);
    if (i >= globals) return &s->vars[i - globals];
    const char* name = entry_name(s->globals, i);
    if (for_change) return check_scope_global(s, name);
    return (VarEntry*)global_as_seen(s, name);
}

void check_scope_mark_taken(Scope* scope, VarEntry* v) {
    if (v->address_taken) return;
    v->address_taken = 1;
    for (Scope* s = scope; s; s = s->outer) {
        bool own = v >= s->vars && v < s->vars + s->var_count;
        if (!own && !(s->globals && copy_of(s, v->name) == v)) continue;
        // Usually taken in declaration order: the new position goes last.
        array_grow((void**)&s->taken, s->taken_count, &s->taken_capacity, sizeof(uint64_t), 8);
        uint64_t i = s->taken_count++;
        for (; i > 0 && s->taken[i - 1] > v->position; i--) s->taken[i] = s->taken[i - 1];
        s->taken[i] = v->position;
        return;
    }
}

// A scope this short is looked through entry by entry.
enum { TAKEN_SCAN_MAX = 32 };

static int compare_positions(const void* a, const void* b) {
    uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
    return x < y ? -1 : x > y;
}

uint64_t check_scope_taken(const Scope* scope, uint64_t** positions, uint64_t* capacity) {
    uint64_t n = check_scope_count(scope), count = 0;
    auto add = [&](uint64_t position) {
        array_grow((void**)positions, count, capacity, sizeof(uint64_t), 16);
        (*positions)[count++] = position;
    };
    if (n <= TAKEN_SCAN_MAX) {
        for (uint64_t i = 0; i < n; i++) add(i);
        return count;
    }
    // A scope that copies the globals sees what its copies were taken for
    // and what the scopes it copies from saw.
    bool merged = false;
    for (const Scope* s = scope; s; s = s->globals) {
        for (uint64_t i = 0; i < s->taken_count; i++) add(s->taken[i]);
        merged = merged || (s != scope && s->taken_count);
    }
    if (merged) {
        qsort(*positions, (size_t)count, sizeof(uint64_t), compare_positions);
        uint64_t kept = 0;
        for (uint64_t i = 0; i < count; i++)
            if (!kept || (*positions)[kept - 1] != (*positions)[i]) (*positions)[kept++] = (*positions)[i];
        count = kept;
    }
    return count;
}

VarEntry* check_scope_find(Scope* scope, const char* name, bool* is_local) {
    for (Scope* s = scope; s; s = s->outer) {
        VarEntry* v = own_entry(s, name);
        if (!v) v = check_scope_global(s, name);
        if (v) {
            v->used = 1;
            if (is_local) *is_local = s->outer != nullptr;
            return v;
        }
    }
    if (is_local) *is_local = false;
    return nullptr;
}

VarEntry* check_scope_lookup(Scope* scope, const char* name) {
    return check_scope_find(scope, name, nullptr);
}
