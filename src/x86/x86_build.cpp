// The x86-32 back end's steps of the program builder (codegen/program_builder.h):
// once the context is ready (x86_program.cpp: the fixed data, the imports, the
// runtime routines) it lays out the globals, compiles every reachable function
// with the tree tier, writes the start-up code, the top-level code and the
// call of main, and the C-callable entries.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/lookups.h"
#include "codegen/program_builder.h"
#include "x86/x86_build_parts.h"

namespace {

// A top-level statement that declares a global: its name, type and value.
struct GlobalDecl {
    const char* name;
    TypeRef* type;
    ExprNode* value;
};

bool declares_global(const Stmt* s, GlobalDecl* out) {
    if (s->kind == STMT_VAR) {
        TypeRef* type = s->decl_type;
        if ((!type || type->kind == TYPE_INFERRED) && s->init) type = s->init->type;
        *out = GlobalDecl{s->name, type, s->init};
        return true;
    }
    if (s->kind == STMT_ASSIGN && s->declares && s->target && s->target->kind == EXPR_IDENT) {
        *out = GlobalDecl{s->target->name, s->target->type, s->value};
        return true;
    }
    return false;
}

// A slot and zeroed data words for every global.
void lay_out_globals(X86Gen* gen) {
    DeclList* decls = gen->decls;
    for (uint64_t i = 0; i < decls->count && !gen->failed; i++) {
        const Decl* d = decls->items[i];
        GlobalDecl global;
        if (d->kind != DECL_STMT || !d->stmt || !declares_global(d->stmt, &global)) continue;
        gen->cur_file = d->file;
        if (!x86_type_supported(gen, global.type)) {
            x86_error_unsupported_type(gen, global.type, d->stmt->line, d->stmt->column);
            break;
        }
        LocalSlot* slot = x86_declare_slot(gen, global.name, global.type);
        slot->global = 1;
        slot->offset = (int32_t)x86_data_zeros(gen, (uint64_t)slot->words * 8);
    }
    gen->global_count = gen->slots.count;
    gen->inline_state = (uint8_t*)xcalloc((size_t)gen->func_count + 1, 1);
}

// The 8-byte words a parameter of the type takes.
int64_t parameter_words(X86Gen* gen, const TypeRef* type) {
    if (!x86_is_aggregate(gen, type)) return 1;
    int32_t size = x86_layout_size(gen, type);
    return size ? ((int64_t)size + 7) / 8 : 1;
}

// One reachable function.
void compile_function(X86Gen* gen, uint64_t j) {
    Decl* d = gen->func_decls[j];
    gen->func_entry[j] = gen->code.length;
    gen->cur_file = d->file;
    for (uint64_t k = 0; k < d->param_count; k++) {
        if (!x86_type_supported(gen, d->params[k].type)) {
            x86_error_unsupported_type(gen, d->params[k].type, d->line, d->column);
            return;
        }
    }
    if (!x86_type_supported(gen, d->result)) {
        x86_error_unsupported_type(gen, d->result, d->line, d->column);
        return;
    }
    x86_push_scope(gen);
    int64_t total_words = 0;
    for (uint64_t k = 0; k < d->param_count; k++) total_words += parameter_words(gen, d->params[k].type);
    gen->result_type = d->result;
    if (x86_is_aggregate(gen, d->result)) {
        x86_data_align8(gen);
        gen->result_area = gen->data.length;
        int32_t size = x86_layout_size(gen, d->result);
        if (size > 0) x86_data_zeros(gen, (uint64_t)size);
    }
    int64_t words_so_far = 0;
    for (uint64_t k = 0; k < d->param_count; k++) {
        words_so_far += parameter_words(gen, d->params[k].type);
        LocalSlot* slot = x86_declare_slot(gen, d->params[k].name, d->params[k].type);
        slot->offset = (int32_t)((total_words - words_so_far + 1) * 8);
    }
    gen->internal_fn = d->name && strncmp(d->name, "__", 2) == 0;
    x86_add_line_entry(gen, d->file, d->line);
    char frame_name[512];
    x86_frame_name(d, frame_name);
    x86_emit_prologue(gen, !gen->internal_fn);
    if (!gen->internal_fn && !gen->release) x86_emit_frame_push(gen, frame_name);
    gen->fn_line = d->line;
    gen->in_body = 1;
    if (d->body && !gen->failed) x86_gen_stmt(gen, d->body);
    gen->in_body = 0;
    x86_emit_epilogue(gen);
    gen->internal_fn = 0;
    gen->frame_record = 0;
    x86_finish_function(gen);
    line_list_end(&gen->lines, gen->code.length);   // what follows is not this function's
    x86_pop_scope(gen);
}

// The top-level statements in program order; a global's declaration
// stores its initial value.
void compile_top_level(X86Gen* gen) {
    x86_emit_prologue(gen, false);
    x86_slots_cut(gen, gen->global_count);
    DeclList* decls = gen->decls;
    for (uint64_t i = 0; i < decls->count && !gen->failed; i++) {
        const Decl* d = decls->items[i];
        if (d->kind != DECL_STMT || !d->stmt) continue;
        gen->cur_file = d->file;
        GlobalDecl global;
        if (!declares_global(d->stmt, &global)) {
            x86_gen_stmt(gen, d->stmt);
            continue;
        }
        const LocalSlot* slot = x86_find_slot(gen, global.name);
        if (!slot || !slot->global || !global.value) continue;
        x86_stmt_line(gen, d->stmt);
        x86_gen_expr(gen, global.value);
        slot = x86_find_slot(gen, global.name);
        if (slot && !gen->failed) x86_store_var(gen, slot->type, -1, slot->offset);
    }
    line_list_end(&gen->lines, gen->code.length);   // the call of main and the exit have no line
}

// Main's result becomes the exit status.
void call_main_and_exit(X86Gen* gen) {
    ByteBuf* c = &gen->code;
    int32_t main_index = x86_function_index(gen, "main");
    if (main_index >= 0) {
        if (!gen->release) {
            buf_emit_bytes(c, 2, 0xC7, 0x05);                          // mov dword [top-level line], 0
            x86_add_data_fixup(gen, (int64_t)gen->block + 8);
            buf_append_u32(c, 0);
        }
        x86_emit_call_function(gen, main_index);
        const TypeRef* result = gen->func_decls[main_index]->result;
        if (result && result->kind != TYPE_INFERRED && x86_int_info(gen, result).is_int)
            buf_emit_bytes(c, 2, 0x89, 0xC7);                          // mov edi, eax
        else
            buf_emit_bytes(c, 2, 0x31, 0xFF);                          // xor edi, edi
    } else {
        buf_emit_bytes(c, 2, 0x31, 0xFF);
    }
    x86_emit_call_runtime(gen, gen->rt[RT_EXIT]);
    x86_finish_function(gen);
}

void emit_runtime(BuildRecord* record) {
    X86Gen* gen = (X86Gen*)record;
    x86_emit_runtime(gen);
    x86_emit_unsigned_index_error(gen);
}

void lay_out_globals_step(BuildRecord* record) { lay_out_globals((X86Gen*)record); }

void compile_functions(BuildRecord* record) {
    X86Gen* gen = (X86Gen*)record;
    for (uint64_t j = 0; j < gen->func_count && !gen->failed; j++)
        if (gen->func_reached[j]) compile_function(gen, j);
}

uint64_t emit_startup(BuildRecord* record) { return x86_emit_startup((X86Gen*)record); }

void compile_top_level_step(BuildRecord* record) {
    X86Gen* gen = (X86Gen*)record;
    if (!gen->failed) compile_top_level(gen);
    if (!gen->failed) call_main_and_exit(gen);
}

// The C-callable entries of the functions used as values.
void finish(BuildRecord* record) {
    X86Gen* gen = (X86Gen*)record;
    for (uint64_t j = 0; j < gen->func_count && !gen->failed; j++) {
        if (!gen->func_address_taken[j]) continue;
        gen->func_callback_entry[j] = gen->code.length;
        x86_emit_callback_entry(gen, (int32_t)j);
    }
}

void release(BuildRecord* record) {
    X86Gen* gen = (X86Gen*)record;
    x86_gen_free(gen);
    free(gen);
    x86_tree_tables_free();
    lookup_indexes_reset();
}

}  // namespace

const TargetHooks x86_target_hooks = {
    32, 0, x86_program_clean_start, x86_program_make, x86_program_lay_out, nullptr, emit_runtime, lay_out_globals_step,
    compile_functions, emit_startup, compile_top_level_step, finish, x86_program_imports, x86_program_write_file,
    release,
};
