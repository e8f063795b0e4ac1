// The checker's allocation, its one way of reporting a type error, and the
// name lookups in its tables.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/memory.h"
#include "check/check.h"

TypeRef* check_error_v(Checker* c, int32_t line, int32_t column, const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    c->error_count++;
    diag_report(1, "type error", c->current_file, line, column, "%s", text);
    return type_error(line, column);
}

TypeRef* check_error(Checker* c, int32_t line, int32_t column, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TypeRef* t = check_error_v(c, line, column, format, args);
    va_end(args);
    return t;
}

void check_hidden_error(Checker* c, int32_t line, int32_t column, const char* kind, const char* name,
                        const char* file) {
    type_free(check_error(c, line, column, "the %s '%s' is hidden inside %s -- only code in that file can use it",
                          kind, name, file ? file : "the main program"));
}

bool check_same_file(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return a == b || strcmp(a, b) == 0;
}

FuncInfo* check_find_func(FuncInfo* funcs, uint64_t count, const char* name) {
    for (uint64_t i = 0; i < count; i++)
        if (strcmp(funcs[i].name, name) == 0) return &funcs[i];
    return nullptr;
}

EnumInfo* check_find_enum(EnumInfo* enums, uint64_t count, const char* name) {
    for (uint64_t i = 0; i < count; i++)
        if (strcmp(enums[i].name, name) == 0) return &enums[i];
    return nullptr;
}

StructInfo* check_find_struct(Checker* c, const char* name) {
    for (uint64_t i = 0; i < c->struct_count; i++)
        if (strcmp(c->structs[i].name, name) == 0) return &c->structs[i];
    return nullptr;
}

Decl* check_find_generic_struct(Checker* c, const char* name) {
    for (uint64_t i = 0; i < c->generic_struct_count; i++)
        if (strcmp(c->generic_structs[i]->name, name) == 0) return c->generic_structs[i];
    return nullptr;
}

char* check_qualify(const char* prefix, const char* name) {
    if (!prefix || strchr(name, '.')) return nullptr;
    size_t p = strlen(prefix), n = strlen(name);
    char* out = (char*)xmalloc(p + n + 2);
    memcpy(out, prefix, p);
    out[p] = '.';
    memcpy(out + p + 1, name, n + 1);
    return out;
}

char* check_find_method(Checker* c, const char* type_name, const char* method) {
    size_t t = strlen(type_name), m = strlen(method);
    char* name = (char*)xmalloc(t + m + 2);
    snprintf(name, t + m + 2, "%s.%s", type_name, method);
    if (check_find_func(c->funcs, c->func_count, name)) return name;
    if (c->module_prefix) {
        size_t p = strlen(c->module_prefix), n = strlen(name);
        char* qualified = (char*)xmalloc(p + n + 2);
        snprintf(qualified, p + n + 2, "%s.%s", c->module_prefix, name);
        if (check_find_func(c->funcs, c->func_count, qualified)) {
            free(name);
            return qualified;
        }
        free(qualified);
    }
    free(name);
    return nullptr;
}

bool check_is_type_name(Checker* c, const char* name) {
    if (check_find_struct(c, name) || check_find_enum(c->enums, c->enum_count, name)) return true;
    char* q = check_qualify(c->module_prefix, name);
    if (!q) return false;
    bool found = check_find_struct(c, q) || check_find_enum(c->enums, c->enum_count, q);
    free(q);
    return found;
}

bool check_not_program_function(DeclList* decls, const char* name) {
    if (!decls) return true;
    for (uint64_t i = 0; i < decls->count; i++) {
        Decl* d = decls->items[i];
        if (d->kind == DECL_FN && d->name && strcmp(d->name, name) == 0) return false;
    }
    return true;
}

StructInfo* check_add_struct(Checker* c, const char* name, const FieldInfo* fields, uint64_t count) {
    array_grow((void**)&c->structs, c->struct_count, &c->struct_capacity, sizeof(StructInfo), 8);
    StructInfo* s = &c->structs[c->struct_count++];
    memset(s, 0, sizeof *s);
    s->name = xstrdup(name);
    s->fields = (FieldInfo*)xcalloc(count, sizeof(FieldInfo));
    s->field_count = count;
    Param* decl_fields = (Param*)xcalloc(count, sizeof(Param));
    for (uint64_t i = 0; i < count; i++) {
        s->fields[i].name = xstrdup(fields[i].name);
        s->fields[i].type = type_clone(fields[i].type);
        decl_fields[i].name = xstrdup(fields[i].name);
        decl_fields[i].type = type_clone(fields[i].type);
    }
    Decl* d = decl_struct(name, decl_fields, count, 0, 0);
    d->file = c->current_file;
    if (c->decls) decl_list_push(c->decls, d);
    return s;
}

StructInfo* check_result_struct(Checker* c, TypeRef* type) {
    if (!type || type->kind != TYPE_NAMED || !type->name) return nullptr;
    StructInfo* s = check_find_struct(c, type->name);
    if (!s) return nullptr;
    int found = 0;
    for (uint64_t i = 0; i < s->field_count; i++) {
        const char* n = s->fields[i].name;
        if (strcmp(n, "is_ok") == 0 || strcmp(n, "value") == 0 || strcmp(n, "error") == 0) found++;
    }
    return found == 3 ? s : nullptr;
}

static const char* const int_type_names[] = {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "usize", "isize"};

// The fourteen primitive names, in the order the enum rule lists them.
static const char* const primitive_names[] = {"i8",  "i16", "i32",   "i64",   "u8",  "u16",  "u32",
                                              "u64", "usize", "isize", "f32", "f64", "bool", "str"};

bool check_is_int_type(const TypeRef* type) {
    if (!type || type->kind != TYPE_NAMED || !type->name) return false;
    for (const char* n : int_type_names)
        if (strcmp(type->name, n) == 0) return true;
    return false;
}

bool check_is_numeric_type(const TypeRef* type) {
    return check_is_int_type(type) || check_type_is(type, "f32") || check_type_is(type, "f64");
}

bool check_type_is(const TypeRef* type, const char* name) {
    return type && type->kind == TYPE_NAMED && type->name && strcmp(type->name, name) == 0;
}

bool check_names_differ(const char* a, const char* b) {
    if (a == b) return false;
    if (!a || !b) return true;
    return strcmp(a, b) != 0;
}

bool check_is_primitive_name(const char* name) {
    for (const char* n : primitive_names)
        if (strcmp(name, n) == 0) return true;
    return false;
}
