// The ARM64 back end's steps of the program builder (codegen/program_builder.h):
// one A64Gen for the build; the fixed data, what the program reaches, the
// runtime routines, the start-up code (or the Android entry points), the call
// of main and the exit, and the file.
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
#include "codegen/program_builder.h"
#include "front/ast.h"
#include "opt/ir.h"

namespace {


uint64_t data_zeros8(A64Gen* gen, uint64_t size) {
    data_pad8(&gen->data);
    uint64_t offset = gen->data.length;
    data_append_zeros(&gen->data, size);
    return offset;
}

// The block's struct-result area fits the largest array or struct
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
    gen->func_fast_entry = (uint64_t*)xcalloc((size_t)gen->func_count + 1, sizeof(uint64_t));
    gen->rt_table = data_zeros8(gen, 120);
    gen->block_size = block_size_for(gen);
    gen->block = data_zeros8(gen, gen->block_size);
    gen->chain_data = gen->block + 16;
    gen->tls_key = data_zeros8(gen, 8);
    gen->started = data_zeros8(gen, 8);
}

// The own functions the program reaches from its top-level code,
// main, and the runtime's roots; an extern function among the names means the
// program uses the C library.
void find_reachable(BuildRecord* record) {
    A64Gen* gen = (A64Gen*)record;
    NameIndex externs = {};
    for (uint64_t i = 0; i < gen->decls->count; i++) {
        const Decl* d = gen->decls->items[i];
        if (d->kind == DECL_FN && d->library && d->name) name_index_add(&externs, d->name, i);
    }
    ReachSet set = {};
    set.target = TargetFacts{TARGET_KIND_LINUX, true, true, gen->android != 0};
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

// A Linux program that declares a C library function calls the C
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

void clean_start() { lower_forget_program(); }

BuildRecord* make(const TargetBuild* build) {
    A64Gen* gen = (A64Gen*)xcalloc(1, sizeof(A64Gen));
    gen->android = build->android;
    gen->libc_name = gen->android ? "libc.so" : "libc.so.6";
    return gen;
}

// The fixed data and the C library's exit (which reachability does not
// change).
void lay_out(BuildRecord* record) {
    A64Gen* gen = (A64Gen*)record;
    lay_out_fixed_data(gen);
    find_exit_import(gen);
}

void emit_runtime(BuildRecord* record) { a64_emit_runtime((A64Gen*)record); }

void lay_out_globals(BuildRecord* record) { a64_build_globals((A64Gen*)record); }

// In a --release build each function is offered to the optimised tier first.
void compile_functions(BuildRecord* record) {
    A64Gen* gen = (A64Gen*)record;
    forget_optimised_tables();
    gen->opt_facts = gen->unchecked && gen->release ? a64_opt_facts_make(gen) : nullptr;
    a64_build_functions(gen, gen->opt_facts);
}

// The Linux start-up code, or the Android entry points (the program thread's
// start routine is the entry).
uint64_t emit_startup(BuildRecord* record) {
    A64Gen* gen = (A64Gen*)record;
    if (!gen->android) return a64_emit_startup_linux(gen);
    a64_emit_startup_android(gen);
    return gen->program_entry;
}

void compile_top_level(BuildRecord* record) {
    A64Gen* gen = (A64Gen*)record;
    a64_build_top_level(gen, gen->opt_facts);
    a64_opt_facts_free(gen->opt_facts);
    gen->opt_facts = nullptr;
}

void finish(BuildRecord* record) { a64_build_callback_entries((A64Gen*)record); }

// Every import counts, the C library's exit too.
int64_t reported_imports(const BuildRecord* gen) { return (int64_t)gen->imports.count; }

bool write_file(BuildRecord* gen, const char* path, uint64_t entry, const TargetBuild* build) {
    return write_elf_a64((A64Gen*)gen, path, entry, build->soname);
}

void release(BuildRecord* record) {
    A64Gen* gen = (A64Gen*)record;
    a64_opt_facts_free(gen->opt_facts);
    a64_gen_free(gen);
    free(gen);
}

}  // namespace

const TargetHooks a64_target_hooks = {
    64, 1, clean_start, make, lay_out, find_reachable, emit_runtime, lay_out_globals, compile_functions, emit_startup,
    compile_top_level, finish, reported_imports, write_file, release,
};
