// The built-ins whose calls no fixed signature describes, checked by hand:
// system calls, memory and port access, embedded files, raw instruction
// bytes, bit and wrapping arithmetic and atomics; and the target checks that
// refuse built-ins a target cannot have.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/memory.h"
#include "check/check.h"
#include "check/check_body.h"
#include "check/check_call.h"

namespace {

struct AccessBuiltin {
    const char* name;
    int bits;
};

constexpr AccessBuiltin access_builtins[] = {
    {"peek8", 8},     {"peek16", 16},     {"peek32", 32},     {"peek64", 64},    {"poke8", 8},
    {"poke16", 16},   {"poke32", 32},     {"poke64", 64},     {"port_in8", 8},   {"port_in16", 16},
    {"port_in32", 32}, {"port_out8", 8}, {"port_out16", 16}, {"port_out32", 32},
};

const char* const os_builtins[] = {"file_open",     "file_close", "file_read_byte", "file_write_byte",
                                   "file_write_str", "stdin_read_byte", "stdin_eof",  "arg_count",
                                   "arg_at",        "stdout_handle", "stderr_handle"};
const char* const writing_builtins[] = {"print_i32", "print_i64", "print_f64", "print_bool", "print_str"};
const char* const allocating_builtins[] = {"alloc", "realloc_mem", "str_concat", "str_from_f64"};
const char* const arithmetic_builtins[] = {"wrap_add", "wrap_sub", "wrap_mul", "bit_and", "bit_or", "bit_xor"};

struct AtomicBuiltin {
    const char* name;
    uint64_t args;
};
constexpr AtomicBuiltin atomic_builtins[] = {
    {"atomic_load", 1}, {"atomic_store", 2}, {"atomic_swap", 2}, {"atomic_add", 2}, {"atomic_compare_swap", 3},
};

template <size_t N>
bool in_table(const char* const (&table)[N], const char* name) {
    for (const char* n : table)
        if (strcmp(n, name) == 0) return true;
    return false;
}

bool is_error(const TypeRef* t) { return !t || t->kind == TYPE_ERROR; }

TypeRef* error_at(const ExprNode* call) { return type_error(call->line, call->column); }

// "'%s' takes %zu argument%s": the arguments are still checked.
TypeRef* wrong_count(Checker* c, ExprNode* call, const char* name, uint64_t wanted) {
    check_call_args_plain(c, call);
    type_free(check_error(c, call->line, call->column, "'%s' takes %zu argument%s", name, (size_t)wanted,
                          wanted == 1 ? "" : "s"));
    return error_at(call);
}

TypeRef* check_syscall(Checker* c, ExprNode* call, const char* name, uint64_t n) {
    if (call->arg_count != n + 1) {
        check_call_args_plain(c, call);
        type_free(check_error(c, call->line, call->column,
                              "'%s' takes %zu argument%s (the syscall number, then %zu parameter%s)", name,
                              (size_t)(n + 1), n + 1 == 1 ? "" : "s", (size_t)n, n == 1 ? "" : "s"));
        return error_at(call);
    }
    bool failed = false;
    for (uint64_t i = 0; i < call->arg_count; i++) {
        ExprNode* arg = call->args[i];
        TypeRef* t = check_expr(c, arg, nullptr);
        if (is_error(t)) {
            failed = true;
        } else if (!check_is_int_type(t) && t->kind != TYPE_POINTER) {
            type_free(check_error(c, arg->line, arg->column,
                                  "argument %zu to '%s' must be an integer or a pointer (it becomes a raw register value)",
                                  (size_t)(i + 1), name));
            failed = true;
        }
    }
    return failed ? error_at(call) : type_named("i64", call->line, call->column);
}

// The address of a peek or poke, or the port of a port access; false after an
// error.
bool check_access_target(Checker* c, ExprNode* arg, const char* name, bool is_port) {
    TypeRef* t = check_expr(c, arg, nullptr);
    if (is_error(t)) return false;
    if (is_port) {
        if (!check_is_int_type(t)) {
            type_free(check_error(c, arg->line, arg->column, "the port given to '%s' must be an integer (0 to 65535)",
                                  name));
            return false;
        }
        if (arg->kind == EXPR_INT && (arg->needs_u64 || arg->int_value > 65535)) {
            type_free(check_error(c, arg->line, arg->column, "x86 I/O ports go from 0 to 65535 -- %lld isn't one",
                                  (long long)arg->int_value));
            return false;
        }
        return true;
    }
    if (!check_is_int_type(t) && t->kind != TYPE_POINTER) {
        type_free(check_error(c, arg->line, arg->column, "the address given to '%s' must be an integer or a pointer",
                              name));
        return false;
    }
    return true;
}

TypeRef* check_access(Checker* c, ExprNode* call, const AccessBuiltin* b) {
    bool is_port = strncmp(b->name, "port_", 5) == 0;
    bool writes = strncmp(b->name, "poke", 4) == 0 || strncmp(b->name, "port_out", 8) == 0;
    uint64_t wanted = writes ? 2 : 1;
    if (call->arg_count != wanted) return wrong_count(c, call, b->name, wanted);
    bool ok = check_access_target(c, call->args[0], b->name, is_port);
    char unsigned_name[8];
    snprintf(unsigned_name, sizeof unsigned_name, "u%d", b->bits);
    if (!writes) return ok ? type_named(unsigned_name, call->line, call->column) : error_at(call);

    TypeRef* want = type_named(unsigned_name, call->line, call->column);
    TypeRef* t = check_expr(c, call->args[1], want);
    if (is_error(t)) {
        ok = false;
    } else if (!check_coerce(&call->args[1], want)) {
        check_mismatch(c, call->args[1], want, "the value given to '%s'", b->name);
        ok = false;
    }
    type_free(want);
    return ok ? type_named("void", call->line, call->column) : error_at(call);
}

TypeRef* check_embed(Checker* c, ExprNode* call) {
    if (call->arg_count != 1 || call->args[0]->kind != EXPR_STRING) {
        check_call_args_plain(c, call);
        type_free(check_error(c, call->line, call->column,
                              "embed takes one file name, written out in quotes: embed(\"logo.png\")"));
        return error_at(call);
    }
    ExprNode* arg = call->args[0];
    const char* literal = (const char*)arg->string_bytes;
    const char* base = c->current_file ? c->current_file : c->main_path;
    const char* slash = base ? strrchr(base, '/') : nullptr;
    char* path;
    if (literal[0] != '/' && slash) {
        size_t folder = (size_t)(slash - base);
        size_t size = folder + strlen(literal) + 2;
        path = (char*)xmalloc(size);
        snprintf(path, size, "%.*s/%s", (int)folder, base, literal);
    } else {
        path = xstrdup(literal);
    }
    FILE* file = fopen(path, "rb");
    if (!file) {
        check_expr(c, arg, nullptr);
        type_free(check_error(c, arg->line, arg->column, "can't read '%s' to embed it (looked for %s)", literal, path));
        free(path);
        return error_at(call);
    }
    long size = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
    fclose(file);
    free(arg->string_bytes);
    arg->string_length = strlen(path);
    arg->string_bytes = (uint8_t*)path;
    diag_info("embedding %s: %ld bytes", path, size);
    check_expr(c, arg, nullptr);
    return type_slice(type_named("u8", call->line, call->column), call->line, call->column);
}

TypeRef* check_asm_bytes(Checker* c, ExprNode* call) {
    bool failed = false;
    for (uint64_t i = 0; i < call->arg_count; i++) {
        ExprNode* arg = call->args[i];
        if (arg->kind == EXPR_INT && !arg->needs_u64 && arg->int_value >= 0 && arg->int_value <= 255) {
            if (is_error(check_expr(c, arg, nullptr))) failed = true;
            continue;
        }
        type_free(check_error(c, arg->line, arg->column,
                              "argument %zu to 'asm_bytes' must be a plain number from 0 to 255 (a literal "
                              "instruction byte, not a computed value)",
                              (size_t)(i + 1)));
        // Not checked, but typed, so that no node is left without a type.
        if (!arg->type) arg->type = type_error(arg->line, arg->column);
        failed = true;
    }
    return failed ? error_at(call) : type_named("void", call->line, call->column);
}

TypeRef* check_asm(Checker* c, ExprNode* call) {
    if (call->arg_count != 1 || call->args[0]->kind != EXPR_STRING) {
        check_call_args_plain(c, call);
        type_free(check_error(c, call->line, call->column, "'asm' takes exactly one literal string of assembly text"));
        return error_at(call);
    }
    if (is_error(check_expr(c, call->args[0], nullptr))) return error_at(call);
    return type_named("void", call->line, call->column);
}

TypeRef* check_bit_not(Checker* c, ExprNode* call, const char* name) {
    if (call->arg_count != 1) return wrong_count(c, call, name, 1);
    TypeRef* t = check_expr(c, call->args[0], nullptr);
    if (is_error(t)) return error_at(call);
    if (!check_is_int_type(t)) {
        type_free(check_error(c, call->line, call->column, "'%s' works on integers only", name));
        return error_at(call);
    }
    return type_clone(t);
}

TypeRef* check_shift(Checker* c, ExprNode* call, const char* name) {
    if (call->arg_count != 2) return wrong_count(c, call, name, 2);
    TypeRef* a = check_expr(c, call->args[0], nullptr);
    TypeRef* b = check_expr(c, call->args[1], nullptr);
    if (is_error(a) || is_error(b)) return error_at(call);
    if (!check_is_int_type(a) || !check_is_int_type(b)) {
        type_free(check_error(c, call->line, call->column, "'%s' works on integers only", name));
        return error_at(call);
    }
    return type_clone(a);
}

TypeRef* check_arithmetic(Checker* c, ExprNode* call, const char* name) {
    if (call->arg_count != 2) {
        check_call_args_plain(c, call);
        type_free(check_error(c, call->line, call->column, "'%s' takes 2 arguments", name));
        return error_at(call);
    }
    ExprNode* first = call->args[0];
    ExprNode* second = call->args[1];
    TypeRef *a, *b;
    if (check_is_number_literal(first) && !check_is_number_literal(second)) {
        b = check_expr(c, second, nullptr);
        a = check_expr(c, first, b);
    } else {
        a = check_expr(c, first, nullptr);
        b = check_expr(c, second, check_is_number_literal(second) ? a : nullptr);
    }
    if (is_error(a) || is_error(b)) return error_at(call);
    if (!check_is_int_type(a) || !type_equal(a, b)) {
        type_free(check_error(c, call->line, call->column, "'%s' needs two integers of the same type", name));
        return error_at(call);
    }
    return type_clone(a);
}

TypeRef* check_atomic(Checker* c, ExprNode* call, const AtomicBuiltin* b) {
    if (call->arg_count != b->args) return wrong_count(c, call, b->name, b->args);
    bool is_add = strcmp(b->name, "atomic_add") == 0;
    TypeRef* t = check_expr(c, call->args[0], nullptr);
    const TypeRef* cell = t && t->kind == TYPE_POINTER ? t->elem : nullptr;
    bool fits = cell && (check_is_int_type(cell) || (!is_add && cell->kind == TYPE_POINTER));
    if (is_error(t) || !fits) {
        if (!is_error(t)) {
            char text[160];
            check_type_text(t, text, sizeof text);
            type_free(check_error(c, call->line, call->column, "'%s' works through a pointer to an integer%s -- this is %s",
                                  b->name, is_add ? "" : " or a pointer", text));
        }
        for (uint64_t i = 1; i < call->arg_count; i++) check_expr(c, call->args[i], nullptr);
        return error_at(call);
    }
    TypeRef* pointee = type_clone(cell);
    bool failed = false;
    for (uint64_t i = 1; i < call->arg_count; i++) {
        TypeRef* at = check_expr(c, call->args[i], pointee);
        if (is_error(at)) {
            failed = true;
        } else if (!check_coerce(&call->args[i], pointee)) {
            check_mismatch(c, call->args[i], pointee, "argument %zu to '%s'", (size_t)(i + 1), b->name);
            failed = true;
        }
    }
    if (!failed && pointee->kind == TYPE_POINTER && strcmp(b->name, "atomic_load") != 0) {
        // The store through the cell, seen as `*cell = value`.
        ExprNode* place = expr_unary(OP_DEREF, call->args[0], call->line, call->column);
        place->type = type_clone(pointee);
        lifetime_check_assign(c, place, call->args[call->arg_count - 1], call->line, call->column);
        place->operand = nullptr;
        expr_free(place);
    }
    TypeRef* result;
    if (failed)
        result = error_at(call);
    else if (strcmp(b->name, "atomic_store") == 0)
        result = type_inferred(call->line, call->column);
    else if (strcmp(b->name, "atomic_compare_swap") == 0)
        result = type_named("bool", call->line, call->column);
    else
        result = type_clone(pointee);
    type_free(pointee);
    return result;
}

// "syscall" followed by exactly one digit 0 to 6: that digit; else -1.
int syscall_arity(const char* name) {
    if (strncmp(name, "syscall", 7) != 0) return -1;
    char d = name[7];
    if (d < '0' || d > '6' || name[8]) return -1;
    return d - '0';
}

// Whether name starts the way every built-in checked by hand below does: most
// calls are of the program's own functions, and they are let go after a look
// at their first bytes.
bool hand_checked_prefix(const char* name) {
    static constexpr const char* prefixes[] = {"syscall", "peek", "poke", "port_", "embed", "asm",
                                               "bit_",    "shift_", "wrap_", "atomic_"};
    for (const char* prefix : prefixes) {
        const char* n = name;
        const char* p = prefix;
        while (*p && *n == *p) {
            n++;
            p++;
        }
        if (!*p) return true;
    }
    return false;
}

}  // namespace

void check_call_args_plain(Checker* c, ExprNode* call) {
    for (uint64_t i = 0; i < call->arg_count; i++) check_call_arg(c, call, i, nullptr);
}

bool check_builtin_call(Checker* c, ExprNode* call, const char* name, TypeRef** result) {
    if (!hand_checked_prefix(name)) return false;
    int arity = syscall_arity(name);
    if (arity >= 0) {
        *result = check_syscall(c, call, name, (uint64_t)arity);
        return true;
    }
    for (const AccessBuiltin& b : access_builtins) {
        if (strcmp(b.name, name) == 0) {
            *result = check_access(c, call, &b);
            return true;
        }
    }
    if (strcmp(name, "embed") == 0) {
        *result = check_embed(c, call);
        return true;
    }
    if (strcmp(name, "asm_bytes") == 0) {
        *result = check_asm_bytes(c, call);
        return true;
    }
    if (strcmp(name, "asm") == 0) {
        *result = check_asm(c, call);
        return true;
    }
    if (strcmp(name, "bit_not") == 0) {
        *result = check_bit_not(c, call, name);
        return true;
    }
    if (strcmp(name, "shift_left") == 0 || strcmp(name, "shift_right") == 0) {
        *result = check_shift(c, call, name);
        return true;
    }
    if (in_table(arithmetic_builtins, name)) {
        *result = check_arithmetic(c, call, name);
        return true;
    }
    for (const AtomicBuiltin& b : atomic_builtins) {
        if (strcmp(b.name, name) == 0) {
            *result = check_atomic(c, call, &b);
            return true;
        }
    }
    return false;
}

void check_call_target(Checker* c, const ExprNode* call, const char* name) {
    const CheckerTarget* target = checker_target();
    int32_t line = call->line, column = call->column;
    if (target->freestanding && !c->current_file) {
        if (in_table(os_builtins, name))
            type_free(check_error(c, line, column,
                                  "'%s' needs an operating system -- a freestanding program has no files, arguments or "
                                  "standard input; it reaches its hardware itself (peek/poke, port_in/port_out)",
                                  name));
        if (syscall_arity(name) >= 0)
            type_free(check_error(c, line, column,
                                  "'%s' calls into Linux -- a freestanding program has no operating system to call",
                                  name));
        if (in_table(writing_builtins, name) && !check_func(c, "system_write"))
            type_free(check_error(c, line, column,
                                  "'%s' needs somewhere to write, and a freestanding program decides that itself: "
                                  "define fn system_write(stream: i32, bytes: *u8, count: usize) (stream 1 is output, "
                                  "2 is errors)",
                                  name));
        if (in_table(allocating_builtins, name) && !check_func(c, "system_alloc"))
            type_free(check_error(c, line, column,
                                  "'%s' needs memory, and a freestanding program provides it itself: define fn "
                                  "system_alloc(size: usize): *u8 (and, if blocks should be given back, fn "
                                  "system_free(block: *u8))",
                                  name));
    }
    bool threads = strcmp(name, "thread_start") == 0 || strcmp(name, "thread_wait") == 0;
    if (threads && target->freestanding)
        type_free(check_error(c, line, column, "'%s': threads are for 64-bit Linux and Windows programs so far%s", name,
                              " -- a freestanding program has no operating system to run them"));
    else if (threads && target->pointer_bits == 32)
        type_free(check_error(c, line, column, "'%s': threads are for 64-bit Linux and Windows programs so far%s", name,
                              " (this is a 32-bit target)"));
    if (!target->freestanding && (strcmp(name, "boot_magic") == 0 || strcmp(name, "boot_info") == 0))
        type_free(check_error(c, line, column,
                              "'%s' is for the freestanding targets: it's what the loader handed the program when it "
                              "started",
                              name));
}
