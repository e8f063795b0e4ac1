// The built-in functions the checker knows without declarations, registered in
// a fixed order, and the hooks a freestanding program defines itself.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/texts.h"
#include "check/check.h"

const FreestandingHook freestanding_hooks[FREESTANDING_HOOK_COUNT] = {
    {"system_write", 3, {"i32", "*u8", "usize"}, nullptr, "fn system_write(stream: i32, bytes: *u8, count: usize)"},
    {"system_alloc", 1, {"usize", nullptr, nullptr}, "*u8", "fn system_alloc(size: usize): *u8"},
    {"system_free", 1, {"*u8", nullptr, nullptr}, nullptr, "fn system_free(block: *u8)"},
    {"system_exit", 1, {"i32", nullptr, nullptr}, nullptr, "fn system_exit(code: i32)"},
};

void checker_add_function(Checker* c, const char* name, TypeRef** params, uint64_t count, TypeRef* result) {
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

// A type from its short source spelling: a primitive name, "*T" or "fn(*u8): i64"
// style texts are built by hand below.
TypeRef* t(const char* text) {
    if (text[0] == '*') return type_pointer(t(text + 1), 0, 0);
    return type_named(text, 0, 0);
}

// One registration from type texts; a null result means none.
void add(Checker* c, const char* name, const char* result, const char* p0 = nullptr, const char* p1 = nullptr,
         const char* p2 = nullptr) {
    TypeRef* params[3];
    uint64_t n = 0;
    for (const char* p : {p0, p1, p2})
        if (p) params[n++] = t(p);
    checker_add_function(c, name, params, n, result ? t(result) : nullptr);
}

void add_n(Checker* c, const char* name, const char* param, uint64_t count, const char* result) {
    TypeRef* params[8];
    for (uint64_t i = 0; i < count; i++) params[i] = t(param);
    checker_add_function(c, name, params, count, result ? t(result) : nullptr);
}

}  // namespace

void checker_register_builtins(Checker* c) {
    // Printing.
    add(c, "print_i32", nullptr, "i32");
    add(c, "print_i64", nullptr, "i64");
    add(c, "print_f64", nullptr, "f64");
    add(c, "print_bool", nullptr, "bool");
    add(c, "print_str", nullptr, "str");
    // Files and standard streams.
    add(c, "file_open", "*u8", "str", "str");
    add(c, "file_close", nullptr, "*u8");
    add(c, "file_read_byte", "i32", "*u8");
    add(c, "file_write_byte", nullptr, "*u8", "u8");
    add(c, "file_write_str", nullptr, "*u8", "str");
    add(c, "stdin_read_byte", "i32");
    // Memory and strings.
    add(c, "alloc", "*u8", "u64");
    add(c, "dealloc", nullptr, "*u8");
    add(c, "realloc_mem", "*u8", "*u8", "u64");
    add(c, "str_from_bytes", "str", "*u8", "u64");
    add(c, "str_len", "u64", "str");
    // The operating-system layer under the runtime.
    add(c, "__os_write", "i64", "i64", "*u8", "i64");
    add(c, "__os_read", "i64", "i64", "*u8", "i64");
    add(c, "__os_open", "i64", "*u8", "i64", "i64");
    add(c, "__os_close", "i64", "i64");
    add(c, "__os_std", "i64", "i64");
    add(c, "__os_args", "*u8");
    add(c, "__os_kind", "i64");
    // Target tests.
    for (const char* name : {"target_windows", "target_linux", "target_64bit", "target_freestanding", "target_arm64",
                             "target_android"})
        add(c, name, "bool");
    // Program and loader facts.
    add(c, "__rt_program_entry", "*u8");
    add(c, "boot_magic", "u32");
    add(c, "boot_info", "usize");
    add(c, "__rt_chain_data", "*i64");
    add(c, "__rt_data_start", "usize");
    add(c, "__rt_data_end", "usize");
    // Strings, arguments and standard handles.
    add(c, "str_ptr", "*u8", "str");
    add(c, "str_concat", "str", "str", "str");
    add(c, "str_free", nullptr, "str");
    add(c, "arg_count", "i32");
    add(c, "arg_at", "str", "i32");
    add(c, "stdout_handle", "*u8");
    add(c, "stderr_handle", "*u8");
    add(c, "stdin_eof", "bool");
    // Integer operations.
    for (const char* name :
         {"wrap_add", "wrap_sub", "wrap_mul", "bit_and", "bit_or", "bit_xor", "shift_left", "shift_right"})
        add(c, name, "i64", "i64", "i64");
    add(c, "bit_not", "i64", "i64");
    // System calls: the number, then N raw arguments.
    for (int n = 0; n <= 6; n++) {
        char name[16];
        snprintf(name, sizeof name, "syscall%d", n);
        add_n(c, name, "i64", (uint64_t)n + 1, "i64");
    }
    // Memory access by width.
    for (int width : {8, 16, 32, 64}) {
        char peek[16], poke[16], value[8];
        snprintf(peek, sizeof peek, "peek%d", width);
        snprintf(poke, sizeof poke, "poke%d", width);
        snprintf(value, sizeof value, "u%d", width);
        add(c, peek, value, "u64");
        add(c, poke, nullptr, "u64", value);
    }
    // Machine code and files; their calls are checked by hand.
    add(c, "asm", nullptr, "str");
    add(c, "asm_bytes", nullptr);
    add(c, "embed", nullptr);
    // Atomics on 64-bit cells.
    add(c, "atomic_load", "u64", "*u64");
    add(c, "atomic_store", "u64", "*u64", "u64");
    add(c, "atomic_swap", "u64", "*u64", "u64");
    add(c, "atomic_add", "u64", "*u64", "u64");
    add(c, "atomic_compare_swap", "u64", "*u64", "u64", "u64");
    add(c, "atomic_fence", nullptr);
    add(c, "cpu_relax", nullptr);
    // Memory and exit primitives of the runtime.
    add(c, "__os_mem_get", "*u8", "u64");
    add(c, "__os_mem_put", nullptr, "*u8");
    add(c, "__os_exit", nullptr, "i64");
    // Threads.
    {
        TypeRef** fn_params = (TypeRef**)xcalloc(1, sizeof(TypeRef*));
        fn_params[0] = t("*u8");
        TypeRef* params[2] = {type_fn(fn_params, 1, t("i64"), 0, 0), t("*u8")};
        checker_add_function(c, "thread_start", params, 2, t("u64"));
    }
    add(c, "thread_wait", "i64", "u64");
    // Android.
    add(c, "android_activity", "*u8");
    add(c, "android_window", "*u8");
    add(c, "android_input_queue", "*u8");
    add(c, "android_status", "i64");
    add(c, "android_window_use", nullptr, "*u8");
    add(c, "android_queue_use", nullptr, "*u8");
    {
        TypeRef* params[1] = {type_fn(nullptr, 0, nullptr, 0, 0)};
        checker_add_function(c, "android_before_error_screen", params, 1, nullptr);
    }
    add(c, "halt", nullptr, "str");
    add(c, "str_from_f64", "str", "f64");
    // Floating-point mathematics.
    static const struct {
        const char* name;
        int arity;
    } maths[] = {{"sqrt_f64", 1}, {"floor_f64", 1}, {"ceil_f64", 1}, {"round_f64", 1}, {"fmod_f64", 2},
                 {"sin_f64", 1},  {"cos_f64", 1},   {"tan_f64", 1},  {"asin_f64", 1},  {"acos_f64", 1},
                 {"atan_f64", 1}, {"atan2_f64", 2}, {"exp_f64", 1},  {"log_f64", 1},   {"log10_f64", 1},
                 {"pow_f64", 2}};
    for (const auto& m : maths) add_n(c, m.name, "f64", (uint64_t)m.arity, "f64");
}
