// The ARM64 program builder: one A64Gen for the build; the own functions and
// what the program reaches, the fixed data, the runtime routines, the start-up
// code (or the Android entry points), the call of main and the exit, the
// build report and the file.
//
// Functions and top-level statements go through the tree tier
// (a64_build_tree.cpp); in a --release build each is offered to the optimised
// tier (a64_opt.cpp) first.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arm64/a64_ir.h"
#include "arm64/a64_runtime_parts.h"
#include "arm64/a64_tree.h"
#include "base/memory.h"
#include "check/layout.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "front/ast.h"
#include "opt/ir.h"

namespace {


uint64_t data_zeros8(A64Gen* gen, uint64_t size) {
    data_pad8(&gen->data);
    uint64_t offset = gen->data.length;
    data_append_zeros(&gen->data, size);
    return offset;
}

// Step 2: the own functions in program order.
void make_function_table(A64Gen* gen) {
    uint64_t count = own_function_count(gen->decls);
    gen->func_count = count;
    gen->func_names = (const char**)xcalloc((size_t)count + 1, sizeof(const char*));
    gen->func_entry = (uint64_t*)xcalloc((size_t)count + 1, sizeof(uint64_t));
    gen->func_decls = (Decl**)xcalloc((size_t)count + 1, sizeof(Decl*));
    gen->func_fast_entry = (uint64_t*)xcalloc((size_t)count + 1, sizeof(uint64_t));
    gen->func_reached = (uint8_t*)xcalloc((size_t)count + 1, 1);
    own_functions_list(gen->decls, gen->func_names, gen->func_decls);
}

// Step 3: the block's struct-result area fits the largest array or struct
// result of any function, reached or not.
uint64_t block_size_for(A64Gen* gen) {
    LayoutTarget target = {gen->decls, 64, 0};
    int64_t largest = 0;
    for (uint64_t i = 0; i < gen->decls->count; i++) {
        const Decl* d = gen->decls->items[i];
        if (d->kind != DECL_FN || !d->result) continue;
        const TypeRef* result = d->result;
        if (result->kind != TYPE_ARRAY && !(result->kind == TYPE_NAMED && layout_find_struct(&target, result)))
            continue;
        int64_t size = layout_size_of(&target, result);
        if (size > largest) largest = size;
    }
    return A64_BLOCK_FIXED_SIZE + (((uint64_t)largest + 15) & ~(uint64_t)15);
}

void lay_out_fixed_data(A64Gen* gen) {
    gen->rt_table = data_zeros8(gen, 120);
    gen->block_size = block_size_for(gen);
    gen->block = data_zeros8(gen, gen->block_size);
    gen->chain_data = gen->block + 16;
    gen->tls_key = data_zeros8(gen, 8);
    gen->started = data_zeros8(gen, 8);
}

// Step 4: the own functions the program reaches from its top-level code,
// main, and the runtime's roots; an extern function among the names means the
// program uses the C library.
void find_reachable(A64Gen* gen) {
    NameIndex externs = {};
    for (uint64_t i = 0; i < gen->decls->count; i++) {
        const Decl* d = gen->decls->items[i];
        if (d->kind == DECL_FN && d->library && d->name) name_index_add(&externs, d->name, i);
    }
    ReachSet set = {};
    set.target_kind = TARGET_KIND_LINUX;
    for (uint64_t i = 0; i < gen->decls->count; i++) {
        const Decl* d = gen->decls->items[i];
        if (d->kind == DECL_STMT && d->stmt) reach_stmt(d->stmt, &set);
    }
    static const char* const roots[] = {"main", "__rt.chain", "__rt.heap_alloc", "__rt.heap_free",
                                        "__rt.heap_realloc"};
    static const char* const android_roots[] = {"__rt.android_write", "__rt.android_exit", "__rt.android_create",
                                                "__rt.android_main_start"};
    for (const char* name : roots) reach_add(&set, name);
    if (gen->android)
        for (const char* name : android_roots) reach_add(&set, name);
    for (uint64_t k = 0; k < set.count; k++) {
        const char* name = set.names[k];
        int32_t index = a64_function_index(gen, name);
        if (index >= 0) {
            Decl* d = gen->func_decls[index];
            if (gen->func_reached[index]) continue;
            gen->func_reached[index] = 1;
            if (d->body) reach_stmt(d->body, &set);
        } else if (name_index_find(&externs, name) != NAME_INDEX_NONE) {
            gen->uses_libc = 1;
        }
    }
    reach_free(&set);
    name_index_free(&externs);
}

// Step 5: a Linux program that declares a C library function calls the C
// library's exit, which flushes its buffers.
void find_exit_import(A64Gen* gen) {
    if (gen->android) {
        gen->uses_libc = 1;
        return;
    }
    for (uint64_t i = 0; i < gen->decls->count && gen->exit_import < 0; i++) {
        const Decl* d = gen->decls->items[i];
        if (d->kind == DECL_FN && d->library && strncmp(d->library, "libc.so.", 8) == 0)
            gen->exit_import = a64_import(gen, d->library, "exit");
    }
}

// The optimised tier's per-function tables describe the previous program.
void forget_optimised_tables() {
    free(opt_lowering_state);
    free(opt_fast_entry);
    opt_lowering_state = nullptr;
    opt_fast_entry = nullptr;
    opt_table_count = 0;
}

void fill_report(A64Gen* gen) {
    backend_report_sizes(gen->code.length, gen->data.length, gen->func_count, gen->func_reached,
                         (int64_t)gen->imports.count);
}

}  // namespace

int a64_build_program(DeclList* program, const char* path, int android, const char* soname, char* msg,
                      size_t msg_size) {
    layout_cache_take_over(program);
    lower_forget_program();
    backend_set_target_32bit(0);
    backend_set_target_arm64(1);
    backend_set_target_android(android ? 1 : 0);
    backend_clear_report();
    A64Gen* gen = (A64Gen*)xcalloc(1, sizeof(A64Gen));
    gen->android = (uint8_t)(android != 0);
    gen->exit_import = -1;
    gen->libc_name = gen->android ? "libc.so" : "libc.so.6";
    gen->decls = program;
    gen->release = backend_release;
    gen->unchecked = backend_unchecked;

    make_function_table(gen);
    lay_out_fixed_data(gen);
    find_reachable(gen);
    find_exit_import(gen);
    gen->func_address_taken = (uint8_t*)xcalloc((size_t)gen->func_count + 1, 1);
    gen->func_callback_entry = (uint64_t*)xcalloc((size_t)gen->func_count + 1, sizeof(uint64_t));
    a64_emit_runtime(gen);
    a64_build_globals(gen);
    forget_optimised_tables();
    A64OptFacts* facts = gen->unchecked && gen->release ? a64_opt_facts_make(gen) : nullptr;
    a64_build_functions(gen, facts);

    uint64_t entry = 0;
    if (!gen->failed) {
        if (gen->android) {
            a64_emit_startup_android(gen);
            entry = gen->program_entry;
        } else {
            entry = a64_emit_startup_linux(gen);
        }
        a64_build_top_level(gen, facts);
    }
    a64_opt_facts_free(facts);
    if (!gen->failed) a64_build_callback_entries(gen);

    int result = 0;
    if (gen->failed) {
        snprintf(msg, msg_size, "%s", gen->error_text);
        result = gen->target_mismatch ? 3 : 1;
    } else {
        fill_report(gen);
        if (!write_elf_a64(gen, path, entry, soname)) {
            snprintf(msg, msg_size, "could not write '%s'", path);
            result = 2;
        }
    }
    a64_gen_free(gen);
    free(gen);
    backend_set_target_arm64(0);
    backend_set_target_android(0);
    return result;
}
