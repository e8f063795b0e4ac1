// The x86-64 back end's steps of the program builder (codegen/program_builder.h):
// it lays out the data section, emits the runtime,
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
#include "codegen/program_builder.h"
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
static uint64_t largest_aggregate_result(X64Gen* gen) {
    uint64_t largest = 0;
    for (uint64_t i = 0; i < gen->func_count; i++) {
        const TypeRef* result = gen->func_decls[i]->result;
        if (!result || !x64_is_aggregate(gen, result)) continue;
        int32_t size = x64_layout_size(gen, result);
        if (size > 0 && (uint64_t)size > largest) largest = (uint64_t)size;
    }
    return largest;
}

// The optimised tier's per-function tables and the lowering's lookups
// describe the previous program.
static void clean_start() {
    free(opt_lowering_state);
    free(opt_fast_entry);
    opt_lowering_state = nullptr;
    opt_fast_entry = nullptr;
    opt_table_count = 0;
    opt_fast_entry_veto = nullptr;
    lower_forget_program();
}

static BuildRecord* make(const TargetBuild* build) {
    X64Gen* gen = (X64Gen*)xcalloc(1, sizeof(X64Gen));
    gen->target = (uint32_t)build->os_kind;
    return gen;
}

// The runtime header, the main block, the TLS slot word.
static void lay_out_start(X64Gen* gen) {
    gen->fast_offsets = (int64_t*)xcalloc((size_t)gen->func_count + 1, sizeof(int64_t));
    data_append_zeros(&gen->data, X64_DATA_MAIN_BLOCK);
    gen->block_size = x64_block_size(largest_aggregate_result(gen));
    gen->block_offset = X64_DATA_MAIN_BLOCK;
    gen->chain_offset = gen->block_offset + X64_BLOCK_DEPTH;
    data_append_zeros(&gen->data, gen->block_size);
    data_pad8(&gen->data);
    gen->tls_slot_offset = gen->data.length;
    data_append_zeros(&gen->data, 8);
}

// The KERNEL32 imports of a Windows program, static libraries, and the C
// library's exit when an extern names the C library.
static void find_imports(X64Gen* gen) {
    if (gen->target == 1)
        for (int32_t i = 0; i < X64_KERNEL32_IMPORT_COUNT; i++) x64_import(gen, "KERNEL32.dll", kernel32_imports[i]);
    for (uint64_t i = 0; i < gen->decls->count; i++) {
        const Decl* d = gen->decls->items[i];
        if (is_extern_function(d) && (ends_with(d->library, ".a") || ends_with(d->library, ".o"))) gen->has_static_libs = 1;
    }
    if (gen->target == 2) return;
    for (uint64_t i = 0; i < gen->decls->count; i++) {
        const Decl* d = gen->decls->items[i];
        if (!is_extern_function(d)) continue;
        if (is_c_library(d->library, gen->target == 1)) {
            gen->exit_import = x64_import(gen, d->library, "exit");
            return;
        }
    }
}

// The fixed data and imports, then the boot area.
static void lay_out(BuildRecord* record) {
    X64Gen* gen = (X64Gen*)record;
    lay_out_start(gen);
    find_imports(gen);
    data_pad8(&gen->data);
    gen->boot_offset = gen->data.length;
    data_append_zeros(&gen->data, 16);
}

// The runtime and the two memory primitives.
static void emit_runtime(BuildRecord* record) {
    X64Gen* gen = (X64Gen*)record;
    x64_emit_runtime(gen);
    x64_emit_os_mem_routines(gen);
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

// A LocalVar and zeroed room in the data for every global.
static void declare_globals(BuildRecord* record) {
    X64Gen* gen = (X64Gen*)record;
    for (uint64_t i = 0; i < gen->decls->count; i++) {
        const Decl* d = gen->decls->items[i];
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
        name_index_set(&gen->global_names, name, gen->local_count - 1);
    }
    gen->global_count = gen->local_count;
    gen->inline_state = (uint8_t*)xcalloc((size_t)gen->func_count + 1, 1);
    gen->inline_decl = (Decl**)xcalloc((size_t)gen->func_count + 1, sizeof(Decl*));
}

// The next reachable function after i, or func_count.
static uint64_t next_reached(const X64Gen* gen, uint64_t i) {
    do i++;
    while (i < gen->func_count && !gen->func_reached[i]);
    return i;
}

// Every reachable function in program order. Their declarations were last
// read long before, so while one compiles, the record of the one two further
// on is fetched from memory, and the parameters and body of the next one
// (whose record came the same way).
static void compile_functions(BuildRecord* record) {
    X64Gen* gen = (X64Gen*)record;
    bool try_opt = gen->unchecked && gen->target != 2;
    x64_opt_begin(gen);
    uint64_t next = 0, after = 0;
    for (uint64_t i = 0; i < gen->func_count && !gen->failed; i++) {
        if (!gen->func_reached[i]) continue;
        if (next <= i) next = next_reached(gen, i);
        if (after <= next) after = next < gen->func_count ? next_reached(gen, next) : next;
        if (after < gen->func_count) __builtin_prefetch(gen->func_decls[after]);
        if (next < gen->func_count) {
            const Decl* coming = gen->func_decls[next];
            __builtin_prefetch(coming->params);
            __builtin_prefetch(coming->body);
        }
        gen->func_entry[i] = gen->code.length;
        if (try_opt && x64_opt_function(gen, gen->func_decls[i])) continue;
        x64_gen_function(gen, gen->func_decls[i]);
    }
}

static uint64_t emit_startup(BuildRecord* record) { return x64_emit_startup((X64Gen*)record); }

static void compile_top_level(BuildRecord* record) { x64_build_top_level((X64Gen*)record); }

static void put_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

// A wrapper for every function whose address is taken, and every taken
// address pointed at its wrapper.
static void emit_wrappers(X64Gen* gen) {
    for (uint64_t i = 0; i < gen->func_count && !gen->failed; i++)
        if (gen->func_address_taken[i]) x64_emit_entry_wrapper(gen, (int32_t)i, gen->func_decls[i]);
    for (uint64_t i = 0; i < gen->fnaddr_fixups.count; i++) {
        const Fixup& f = gen->fnaddr_fixups.items[i];
        if (f.target < 0 || (uint64_t)f.target >= gen->func_count || f.position + 4 > gen->code.length) continue;
        put_u32(gen->code.data + f.position, (uint32_t)(gen->func_callback_entry[f.target] - f.position - 4));
    }
}

// The static libraries, when the program uses a symbol of one, and the jump
// left for a linked exit: to the C library's exit when linking made the
// program import from the C library, else to exit_group.
void x64_link_static_libraries(X64Gen* gen) {
    bool linked = gen->slink.static_symbol_count != 0;
    if (linked) {
        link_static_libraries(gen, &gen->slink);
        if (gen->failed) return;
    }
    if (!gen->exit_jump_pos || gen->exit_jump_pos + 4 > gen->code.length) return;
    uint64_t stub = gen->code.length;
    bool c_library = false;
    for (uint64_t i = 0; linked && i < gen->imports.count && !c_library; i++)
        c_library = strncmp(gen->imports.libraries[i], "libc.so", 7) == 0;
    if (c_library) {
        buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xE4, 0xF0);   // and rsp, -16
        x64_emit_call_import(gen, x64_import(gen, "libc.so.6", "exit"));
    } else {
        buf_emit_bytes(&gen->code, 7, 0xB8, 0xE7, 0x00, 0x00, 0x00, 0x0F, 0x05);   // mov eax, 231; syscall
    }
    put_u32(gen->code.data + gen->exit_jump_pos, (uint32_t)(stub - gen->exit_jump_pos - 4));
}

static void finish(BuildRecord* record) {
    X64Gen* gen = (X64Gen*)record;
    emit_wrappers(gen);
    x64_link_static_libraries(gen);
    if (!gen->failed) x64_mark_outside_threads(gen);
}

// The program's own imports: not the KERNEL32 ones every Windows program
// has, nor the C library's exit.
static int64_t reported_imports(const BuildRecord* record) {
    const X64Gen* gen = (const X64Gen*)record;
    int64_t imports = (int64_t)gen->imports.count;
    if (gen->target == 1) imports -= X64_KERNEL32_IMPORT_COUNT;
    if (gen->exit_import >= 0) imports -= 1;
    return imports;
}

// ---- handing the build to the writers -------------------------------------------

static void store_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

// call [rip+disp32] and jmp [rip+disp32] through the import's slot (the
// program's own, and the static libraries' jump stubs).
static void patch_import_fields(X64Gen* gen, const FixupList* list, const ImageAddresses* at) {
    uint64_t code_length = gen->code.length;
    for (uint64_t i = 0; at->import_slots && i < list->count; i++) {
        const Fixup* f = &list->items[i];
        if (f->target < 0 || (uint64_t)f->target >= gen->imports.count) continue;
        if (f->position > code_length || code_length - f->position < 4) continue;
        store_u32(gen->code.data + f->position,
                  (uint32_t)(at->import_slots[f->target] - (at->code_address + f->position + 4)));
    }
}

static void resolve_image(void* context, const ImageAddresses* at) {
    X64Gen* gen = (X64Gen*)context;
    patch_import_fields(gen, &gen->import_fixups, at);
    patch_import_fields(gen, &gen->slink.stub_fixups, at);
    if (at->got_address) {
        gen->got_address = at->got_address;
        gen->import_slots_address = at->got_address;
    }
    if (at->image_end) gen->image_end = at->image_end;
    x64_apply_fixups(gen, at->code_address, at->data_address);
}

void x64_image_program(X64Gen* gen, uint64_t entry_offset, ImageProgram* out) {
    *out = image_program_of(gen, entry_offset, resolve_image, gen);
}

// The writer of the target.
static bool write_program(BuildRecord* record, const char* path, uint64_t entry, const TargetBuild*) {
    X64Gen* gen = (X64Gen*)record;
    ImageProgram program;
    x64_image_program(gen, entry, &program);
    if (gen->target == 2) return write_elf64_freestanding(&program, path);
    if (gen->target == 1) return write_pe64(&program, path);
    if (gen->imports.count == 0) return write_elf64_static(&program, path);
    return write_elf64_dynamic(&program, path);
}

// The function table's declarations are the builder's (a context made
// elsewhere may borrow them).
static void release(BuildRecord* record) {
    X64Gen* gen = (X64Gen*)record;
    free(gen->func_decls);
    x64_gen_free(gen);
    free(gen);
}

const TargetHooks x64_target_hooks = {
    64, 0, clean_start, make, lay_out, nullptr, emit_runtime, declare_globals, compile_functions, emit_startup,
    compile_top_level, finish, reported_imports, write_program, release,
};

int x64_build_program(DeclList* decls, const char* path, const TargetBuild* build, char* msg, size_t msg_size) {
    return build_program(&x64_target_hooks, build, decls, path, msg, msg_size);
}
