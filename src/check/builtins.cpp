// The built-in functions the checker knows without declarations, registered in
// a fixed order, and the hooks a freestanding program defines itself.
#include <cstdio>
#include <cstring>

#include "base/texts.h"
#include "check/check.h"

const FreestandingHook freestanding_hooks[FREESTANDING_HOOK_COUNT] = {
    {"system_write", 3, {"i32", "*u8", "usize"}, nullptr, "fn system_write(stream: i32, bytes: *u8, count: usize)"},
    {"system_alloc", 1, {"usize", nullptr, nullptr}, "*u8", "fn system_alloc(size: usize): *u8"},
    {"system_free", 1, {"*u8", nullptr, nullptr}, nullptr, "fn system_free(block: *u8)"},
    {"system_exit", 1, {"i32", nullptr, nullptr}, nullptr, "fn system_exit(code: i32)"},
};

// The parameter pointers are copied into an array the entry owns, so the caller's array may live
// on the stack. A null result is stored as the inferred kind, which stands for returning nothing.
void checker_add_function(Checker* c, const char* name, TypeRef** params, uint64_t count, TypeRef* result) {
    // Growing may move the table, so a FuncInfo pointer taken before this call must not be used
    // after it.
    array_grow((void**)&c->funcs, c->func_count, &c->func_capacity, sizeof(FuncInfo), 8);
    FuncInfo* f = &c->funcs[c->func_count++];
    memset(f, 0, sizeof *f);
    f->name = text_share(name);
    f->param_types = (TypeRef**)xcalloc(count, sizeof(TypeRef*));
    for (uint64_t i = 0; i < count; i++) f->param_types[i] = params[i];
    f->param_count = count;
    f->result = result ? result : type_inferred(0, 0);
}

namespace {

// A type from its short source spelling (see BuiltinInfo): a primitive name,
// "*T", or "fn(T, ...)" with an optional ": R".
TypeRef* t(const char* text) {
    // Each leading star wraps one pointer around the rest, so "**u8" recurses twice before it
    // reaches the name.
    if (text[0] == '*') return type_pointer(t(text + 1), 0, 0);
    if (strncmp(text, "fn(", 3) != 0) return type_named(text, 0, 0);
    const char* close = strchr(text, ')');
    TypeRef* params[BUILTIN_MAX_PARAMS];
    uint64_t count = 0;
    // Parameters end at the first ')' and split at each comma, so a parameter can't itself be a
    // function type.
    for (const char* p = text + 3; p < close && count < BUILTIN_MAX_PARAMS;) {
        const char* end = p;
        while (end < close && *end != ',') end++;
        // Room for 15 characters and the terminator; a longer parameter spelling would be cut
        // short.
        char spelling[16];
        snprintf(spelling, sizeof spelling, "%.*s", (int)(end - p), p);
        params[count++] = t(spelling);
        // Steps over the comma and the one space after it: in "fn(i32, *u8)" the second round
        // starts at the star.
        p = end < close ? end + 2 : close;
    }
    TypeRef** owned = nullptr;
    if (count) {
        owned = (TypeRef**)xcalloc(count, sizeof(TypeRef*));
        for (uint64_t i = 0; i < count; i++) owned[i] = params[i];
    }
    // In "fn(i32): bool", close + 3 passes "): " and lands on "bool".
    TypeRef* result = close[1] == ':' ? t(close + 3) : nullptr;
    return type_fn(owned, count, result, 0, 0);
}

}  // namespace

void checker_register_builtins(Checker* c) {
    // Entry 0 of the table is passed over; ids start at 1.
    for (int id = 1; id < BUILTIN_COUNT; id++) {
        const BuiltinInfo* b = &builtin_table[id];
        if (b->flags & BUILTIN_UNREGISTERED) continue;
        TypeRef* params[BUILTIN_MAX_PARAMS];
        for (uint64_t i = 0; i < b->param_count; i++) params[i] = t(b->params[i]);
        checker_add_function(c, b->name, params, b->param_count, b->result ? t(b->result) : nullptr);
    }
}
