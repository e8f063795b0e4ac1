// The x86-64 program builder: one checked program becomes a finished file. It
// lays out the data section, finds what is reachable, emits the runtime,
// compiles every reachable function (the optimised tier first when the build
// allows it), writes the start-up code, the top-level code and the call of
// main, the entry wrappers, and hands everything to the target's writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "image/elf64.h"
#include "image/pe64.h"
#include "link/static_lib.h"
#include "x64/x64_build_parts.h"
#include "opt/ir.h"

static bool is_extern_function(const Decl* d) { return d->kind == DECL_FN && d->library; }

static bool ends_with(const char* text, const char* suffix) {
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

// The largest layout size of an own function's result that is an aggregate
// (an array, a struct or a union), 0 for none.
static uint64_t largest_aggregate_result(X64Build* b) {
    uint64_t largest = 0;
    for (int32_t i = 0; i < b->gen->fn_total; i++) {
        const TypeRef* result = b->fn_decls[i]->result;
        if (!result || !x64_is_aggregate(b->gen, result)) continue;
        int32_t size = x64_layout_size(b->gen, result);
        if (size > 0 && (uint64_t)size > largest) largest = (uint64_t)size;
    }
    return largest;
}

// Steps 2 and 3: the own functions, the runtime header, the main block, the
// TLS slot word.
static void lay_out_start(X64Build* b) {
    X64Gen* gen = b->gen;
    DeclList* decls = b->decls;
    int32_t total = (int32_t)own_function_count(decls);
    gen->fn_total = total;
    gen->fn_names = (const char**)xcalloc((size_t)total + 1, sizeof(const char*));
    gen->fn_offsets = (uint64_t*)xcalloc((size_t)total + 1, sizeof(uint64_t));
    gen->fast_offsets = (int64_t*)xcalloc((size_t)total + 1, sizeof(int64_t));
    b->fn_decls = (Decl**)xcalloc((size_t)total + 1, sizeof(Decl*));
    own_functions_list(decls, gen->fn_names, b->fn_decls);
    gen->fn_decls = b->fn_decls;

    data_append_zeros(&gen->data, X64_DATA_MAIN_BLOCK);
    gen->block_size = x64_block_size(largest_aggregate_result(b));
    gen->block_offset = X64_DATA_MAIN_BLOCK;
    gen->chain_offset = gen->block_offset + X64_BLOCK_DEPTH;
    data_append_zeros(&gen->data, gen->block_size);
    data_pad8(&gen->data);
    gen->tls_slot_offset = gen->data.length;
    data_append_zeros(&gen->data, 8);
    gen->exit_import = -1;
    gen->release = backend_release;
    gen->unchecked = backend_unchecked;
}

// Steps 4 and 5: the KERNEL32 imports of a Windows program, static libraries,
// and the C library's exit when an extern names the C library.
static void find_imports(X64Build* b) {
    X64Gen* gen = b->gen;
    if (gen->target == 1)
        for (int32_t i = 0; i < X64_KERNEL32_IMPORT_COUNT; i++) x64_import(gen, "KERNEL32.dll", kernel32_imports[i]);
    for (uint64_t i = 0; i < b->decls->count; i++) {
        const Decl* d = b->decls->items[i];
        if (is_extern_function(d) && (ends_with(d->library, ".a") || ends_with(d->library, ".o"))) gen->has_static_libs = 1;
    }
    if (gen->target == 2) return;
    for (uint64_t i = 0; i < b->decls->count; i++) {
        const Decl* d = b->decls->items[i];
        if (!is_extern_function(d)) continue;
        if (is_c_library(d->library, gen->target == 1)) {
            gen->exit_import = x64_import(gen, d->library, "exit");
            return;
        }
    }
}

// Step 7: the own functions reachable from the top-level code, main, the call
// chain and the allocator (or a freestanding program's hooks).
static void find_reachable(X64Build* b) {
    X64Gen* gen = b->gen;
    gen->reached = (uint8_t*)xcalloc((size_t)gen->fn_total + 1, 1);
    reach_own_functions(b->decls, (int32_t)gen->target, &gen->fn_index, gen->fn_names, b->fn_decls,
                        (uint64_t)gen->fn_total, gen->reached);
}

// The variable a top-level statement declares (with its type and place), or
// false: a var or const declaration, or an assignment the checker marked as
// declaring its target.
static bool top_level_global(const Stmt* s, const char** name, TypeRef** type) {
    if (!s) return false;
    if (s->kind == STMT_VAR) {
        *name = s->name;
        *type = s->decl_type && s->decl_type->kind != TYPE_INFERRED ? s->decl_type : s->init ? s->init->type : nullptr;
        return true;
    }
    if (s->kind == STMT_ASSIGN && s->declares && s->target && s->target->kind == EXPR_IDENT) {
        *name = s->target->name;
        *type = s->target->type;
        return true;
    }
    return false;
}

// Step 10: a LocalVar and zeroed room in the data for every global.
static void declare_globals(X64Build* b) {
    X64Gen* gen = b->gen;
    for (uint64_t i = 0; i < b->decls->count; i++) {
        const Decl* d = b->decls->items[i];
        const char* name;
        TypeRef* type;
        if (d->kind != DECL_STMT || !top_level_global(d->stmt, &name, &type)) continue;
        gen->cur_file = d->file;
        if (!x64_type_supported(gen, type)) x64_unsupported_type(gen, type, d->stmt->line, d->stmt->column);
        LocalVar* v = x64_declare_local(gen, name, type);
        v->is_global = 1;
        data_pad8(&gen->data);
        v->offset = (int32_t)gen->data.length;
        v->offset2 = v->offset + 8;
        data_append_zeros(&gen->data, (uint64_t)v->slots * 8);
        name_index_set(&b->globals, name, gen->local_count - 1);
    }
    gen->global_count = gen->local_count;
    gen->inline_state = (uint8_t*)xcalloc((size_t)gen->fn_total + 1, 1);
    gen->inline_decl = (Decl**)xcalloc((size_t)gen->fn_total + 1, sizeof(Decl*));
}

// The next reachable function after i, or fn_total.
static int32_t next_reached(const X64Gen* gen, int32_t i) {
    do i++;
    while (i < gen->fn_total && !gen->reached[i]);
    return i;
}

// Step 11: every reachable function in program order. Their declarations
// were last read long before, so while one compiles, the record of the one
// two further on is fetched from memory, and the parameters and body of the
// next one (whose record came the same way).
static void compile_functions(X64Build* b) {
    X64Gen* gen = b->gen;
    bool try_opt = gen->unchecked && gen->target != 2;
    int32_t next = -1, after = -1;
    for (int32_t i = 0; i < gen->fn_total && !gen->failed; i++) {
        if (!gen->reached[i]) continue;
        if (next <= i) next = next_reached(gen, i);
        if (after <= next) after = next < gen->fn_total ? next_reached(gen, next) : next;
        if (after < gen->fn_total) __builtin_prefetch(b->fn_decls[after]);
        if (next < gen->fn_total) {
            const Decl* coming = b->fn_decls[next];
            __builtin_prefetch(coming->params);
            __builtin_prefetch(coming->body);
        }
        gen->fn_offsets[i] = gen->code.length;
        if (try_opt && x64_opt_function(gen, b->fn_decls[i])) continue;
        x64_gen_function(gen, b->fn_decls[i]);
    }
}

static void put_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

// Steps 14 and 15: a wrapper for every function whose address is taken, and
// every taken address pointed at its wrapper.
static void emit_wrappers(X64Build* b) {
    X64Gen* gen = b->gen;
    for (int32_t i = 0; i < gen->fn_total && !gen->failed; i++)
        if (gen->address_taken[i]) x64_emit_entry_wrapper(gen, i, b->fn_decls[i]);
    for (uint64_t i = 0; i < gen->fnaddr_fixups.count; i++) {
        const Fixup& f = gen->fnaddr_fixups.items[i];
        if (f.target < 0 || f.target >= gen->fn_total || f.position + 4 > gen->code.length) continue;
        put_u32(gen->code.data + f.position, (uint32_t)(gen->wrapper_offsets[f.target] - (int64_t)f.position - 4));
    }
}

// Step 16: the static libraries, when the program uses a symbol of one.
// Without any, a jump left for a linked exit goes to exit_group.
static void link_or_finish_exit(X64Gen* gen) {
    if (gen->static_symbol_count) {
        link_static_libraries(gen);
        return;
    }
    if (!gen->exit_jump_pos) return;
    uint64_t stub = gen->code.length;
    buf_emit_bytes(&gen->code, 7, 0xB8, 0xE7, 0x00, 0x00, 0x00, 0x0F, 0x05);   // mov eax, 231; syscall
    put_u32(gen->code.data + gen->exit_jump_pos, (uint32_t)(stub - gen->exit_jump_pos - 4));
}

// Step 17.
static void fill_report(X64Gen* gen) {
    int64_t imports = (int64_t)gen->imports.count;
    if (gen->target == 1) imports -= X64_KERNEL32_IMPORT_COUNT;
    if (gen->exit_import >= 0) imports -= 1;
    backend_report_sizes(gen->code.length, gen->data.length, gen->fn_total > 0 ? (uint64_t)gen->fn_total : 0,
                         gen->reached, imports);
}

// ---- handing the build to the writers -------------------------------------------

static void store_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

static void resolve_image(void* context, const ImageAddresses* at) {
    X64Gen* gen = (X64Gen*)context;
    uint64_t code_length = gen->code.length;
    // call [rip+disp32] and jmp [rip+disp32] through the import's slot.
    for (uint64_t i = 0; at->import_slots && i < gen->import_fixups.count; i++) {
        const Fixup* f = &gen->import_fixups.items[i];
        if (f->target < 0 || (uint64_t)f->target >= gen->imports.count) continue;
        if (f->position > code_length || code_length - f->position < 4) continue;
        store_u32(gen->code.data + f->position,
                  (uint32_t)(at->import_slots[f->target] - (at->code_address + f->position + 4)));
    }
    if (at->got_address) {
        gen->got_address = at->got_address;
        gen->import_slots_address = at->got_address;
    }
    if (at->image_end) gen->image_end = at->image_end;
    x64_apply_fixups(gen, at->code_address, at->data_address);
}

void x64_image_program(X64Gen* gen, uint64_t entry_offset, ImageProgram* out) {
    *out = ImageProgram{};
    out->code = &gen->code;
    out->data = &gen->data;
    out->imports = &gen->imports;
    out->function_names = gen->fn_names;
    out->function_offsets = gen->fn_offsets;
    out->function_reached = gen->reached;
    out->function_count = (uint64_t)(gen->fn_total > 0 ? gen->fn_total : 0);
    out->lines = &gen->lines;
    out->entry_offset = entry_offset;
    out->resolve = resolve_image;
    out->context = gen;
}

// Step 18: the writer of the target. 0 written, 2 not written.
static int write_program(X64Gen* gen, const char* path, uint64_t entry, char* msg, size_t msg_size) {
    ImageProgram program;
    x64_image_program(gen, entry, &program);
    bool written;
    if (gen->target == 2) {
        written = write_elf64_freestanding(&program, path);
    } else if (gen->target == 1) {
        written = write_pe64(&program, path);
    } else if (gen->imports.count == 0) {
        written = write_elf64_static(&program, path);
    } else {
        written = write_elf64_dynamic(&program, path);
    }
    if (written) return 0;
    snprintf(msg, msg_size, "could not write '%s'", path);
    return 2;
}

static void build_free(X64Build* b) {
    x64_gen_free(b->gen);
    free(b->fn_decls);
    name_index_free(&b->globals);
}

// Step 19: the first error of code generation.
static int build_failed(X64Build* b, char* msg, size_t msg_size) {
    snprintf(msg, msg_size, "%s", b->gen->error_text);
    int result = b->gen->target_error ? 3 : 1;
    build_free(b);
    return result;
}

int x64_build_program(DeclList* decls, const char* path, int windows, char* msg, size_t msg_size) {
    // Step 1: a clean start (layout keeps what checking this program learnt).
    layout_cache_take_over(decls);
    free(opt_lowering_state);
    free(opt_fast_entry);
    opt_lowering_state = nullptr;
    opt_fast_entry = nullptr;
    opt_table_count = 0;
    opt_fast_entry_veto = nullptr;
    lower_forget_program();
    backend_clear_report();
    backend_set_target_32bit(0);
    X64Gen gen = {};
    gen.decls = decls;
    gen.target = backend_freestanding ? 2 : windows ? 1 : 0;
    X64Build build = {};
    build.gen = &gen;
    build.decls = decls;

    lay_out_start(&build);
    find_imports(&build);
    // Step 6: the boot area.
    data_pad8(&gen.data);
    gen.boot_offset = gen.data.length;
    data_append_zeros(&gen.data, 16);
    find_reachable(&build);

    // Steps 8 and 9: the runtime and the two memory primitives.
    gen.address_taken = (uint8_t*)xcalloc((size_t)gen.fn_total + 1, 1);
    gen.wrapper_offsets = (int64_t*)xcalloc((size_t)gen.fn_total + 1, sizeof(int64_t));
    x64_emit_runtime(&gen);
    x64_emit_os_mem_routines(&gen);

    declare_globals(&build);
    compile_functions(&build);
    if (gen.failed) return build_failed(&build, msg, msg_size);

    uint64_t entry = x64_emit_startup(&gen);
    x64_build_top_level(&build);
    if (gen.failed) return build_failed(&build, msg, msg_size);

    emit_wrappers(&build);
    link_or_finish_exit(&gen);
    if (gen.failed) return build_failed(&build, msg, msg_size);
    x64_mark_outside_threads(&gen);

    fill_report(&gen);
    int result = write_program(&gen, path, entry, msg, msg_size);
    build_free(&build);
    return result;
}
