// The top-level code of an x86-64 program, right after the start-up code: the
// initial values of the globals and the statements between the functions, in
// program order, then the call of main and the exit with its status.
#include <cstring>

#include "codegen/backend.h"
#include "x64/x64_build_parts.h"

// The line bookkeeping every statement gets: a line-table entry (none for
// corvc's own sources, whose names begin with '<') and, unless the build is a
// release build, the store of the current line that run-time errors report.
static void track_line(X64Gen* gen, const Stmt* s) {
    if (s->line > 0) {
        bool own_source = gen->cur_file && gen->cur_file[0] == '<';
        if (!own_source) {
            const char* file = gen->cur_file ? gen->cur_file : gen->main_source ? gen->main_source : "program.cv";
            x64_line_add(gen, gen->code.length, file, s->line);
        }
        if (!gen->release) x64_emit_line_store(gen, s->line);
    }
    gen->cur_line = s->line;
}

// A top-level variable declaration or declaring assignment: its initial value
// goes into the global of that name. One without a value emits nothing (the
// data starts zeroed).
static bool compile_global_init(X64Gen* gen, const Stmt* s) {
    const char* name = nullptr;
    ExprNode* value = nullptr;
    if (s->kind == STMT_VAR) {
        name = s->name;
        value = s->init;
    } else if (s->kind == STMT_ASSIGN && s->declares && s->target && s->target->kind == EXPR_IDENT) {
        name = s->target->name;
        value = s->value;
    } else {
        return false;
    }
    if (!value) return true;
    uint64_t global = name_index_find(&gen->global_names, name);
    if (global == NAME_INDEX_NONE) return false;
    track_line(gen, s);
    x64_gen_expr(gen, value);
    x64_store_var(gen, &gen->locals[global]);
    return true;
}

static void tree_tier_top_level(X64Gen* gen) {
    x64_emit_prologue(gen, nullptr);
    gen->local_count = gen->global_count;
    for (uint64_t i = 0; i < gen->decls->count && !gen->failed; i++) {
        const Decl* d = gen->decls->items[i];
        if (d->kind != DECL_STMT || !d->stmt) continue;
        gen->cur_file = d->file;
        if (!compile_global_init(gen, d->stmt)) x64_gen_stmt(gen, d->stmt);
    }
    line_list_end(&gen->lines, gen->code.length);   // the call of main and the exit have no line
}

// The last own function declaration named main (its declared result decides
// the exit status).
static const Decl* last_main(DeclList* decls) {
    for (uint64_t i = decls->count; i > 0; i--) {
        const Decl* d = decls->items[i - 1];
        if (d->kind == DECL_FN && d->type_param_count == 0 && !d->library && d->name && strcmp(d->name, "main") == 0)
            return d;
    }
    return nullptr;
}

static void call_main_and_exit(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    int32_t main_index = x64_function_index(gen, "main");
    const Decl* main_decl = last_main(gen->decls);
    if (main_index >= 0 && main_decl) {
        if (!gen->release) {
            x64_emit_load_runtime_block(gen, X64_RCX);
            buf_emit_bytes(c, 8, 0x48, 0xC7, 0x41, 0x18, 0, 0, 0, 0);   // mov qword [rcx+24], 0
        }
        x64_emit_call_function(gen, main_index);
        const TypeRef* result = main_decl->result;
        if (result && result->kind != TYPE_INFERRED && x64_int_info(gen, result).is_int)
            buf_emit_bytes(c, 2, 0x89, 0xC7);                                // mov edi, eax
        else
            buf_emit_bytes(c, 5, 0xBF, 0, 0, 0, 0);                          // mov edi, 0
    } else {
        buf_emit_bytes(c, 5, 0xBF, 0, 0, 0, 0);
    }
    x64_emit_call_runtime(gen, gen->rt[RT_EXIT]);
    x64_finish_function(gen);
}

void x64_build_top_level(X64Gen* gen) {
    bool try_opt = gen->unchecked && gen->target != 2;
    int64_t optimised = try_opt ? x64_opt_top_level(gen) : -1;
    if (gen->failed) return;
    if (optimised >= 0) {
        x64_emit_prologue(gen, nullptr);
        gen->local_count = gen->global_count;
        buf_emit_bytes(&gen->code, 1, 0xE8);                                 // call the IR function
        buf_append_u32(&gen->code, (uint32_t)(optimised - (int64_t)gen->code.length - 4));
    } else {
        tree_tier_top_level(gen);
    }
    if (!gen->failed) call_main_and_exit(gen);
}
