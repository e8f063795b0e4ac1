// Small own functions of the x86-32 tree tier expanded in place of their
// calls: which functions qualify (judged once per function), and the
// expansion with integer-literal arguments bound as constants, its own
// call-chain record and its line entries.
#include <cstring>

#include "codegen/analyses.h"
#include "codegen/inline_plan.h"
#include "codegen/var_usage.h"
#include "x86/x86_tree.h"

namespace {

bool one_or_two_words(void* gen, const TypeRef* type) {
    int32_t value_class = x86_value_class((X86Gen*)gen, type);
    return value_class == X86_CLASS_WORD || value_class == X86_CLASS_PAIR;
}

TypeRef* declared_type(const Stmt* stmt) {
    TypeRef* type = stmt->kind == STMT_VAR ? stmt->decl_type : nullptr;
    if (!type || type->kind == TYPE_INFERRED) type = inline_declared_value(stmt)->type;
    return type;
}

}  // namespace

Decl* x86_inline_candidate(X86Gen* gen, int32_t index) {
    if (index < 0 || (uint64_t)index >= gen->func_count || !gen->inline_state) return nullptr;
    Decl* d = gen->func_decls[index];
    return inline_judged(&gen->inline_state[index], d, one_or_two_words, gen) ? d : nullptr;
}

void x86_gen_inline_call(X86Gen* gen, const ExprNode* call, Decl* callee) {
    Stmt* body = callee->body;
    uint64_t before_return = body->stmt_count - 1;
    Stmt* ret = body->stmts[before_return];

    // Parameters whose address the body takes need a slot of their own.
    VarUsageTable usage = {};
    for (uint64_t i = 0; i < before_return; i++)
        var_usage_scan_expr(&usage, inline_declared_value(body->stmts[i]), 1);
    var_usage_scan_expr(&usage, ret->value, 1);

    ExprNode* constants[INLINE_MAX_PARAMS] = {};
    int32_t offsets[INLINE_MAX_PARAMS] = {};
    for (uint64_t i = 0; i < callee->param_count && !gen->failed; i++) {
        const Param* param = &callee->params[i];
        ExprNode* arg = call->args[i];
        if (!var_usage_find(&usage, param->name)->addressed && arg->kind == EXPR_INT && !arg->needs_u64 &&
            x86_int_info(gen, param->type).is_int) {
            constants[i] = expr_int(arg->int_value, arg->line, arg->column);
            constants[i]->type = type_clone(param->type);
            continue;
        }
        x86_gen_expr(gen, arg);
        offsets[i] = x86_take_frame_words(gen, 1);
        x86_store_var(gen, param->type, X86_EBP, offsets[i]);
    }
    var_usage_free(&usage);

    if (!gen->failed) {
        // The body sees its own names and the globals, not the caller's.
        x86_push_scope(gen);
        uint64_t outer_slot_base = gen->slot_base;
        gen->slot_base = gen->slots.count;
        for (uint64_t i = 0; i < callee->param_count; i++) {
            LocalSlot* slot = x86_declare_slot(gen, callee->params[i].name, callee->params[i].type);
            slot->constant = constants[i];
            slot->offset = offsets[i];
        }

        const char* outer_file = gen->cur_file;
        int32_t outer_record = gen->frame_record;
        int32_t outer_line = gen->fn_line;
        gen->cur_file = callee->file;
        if (!gen->release) {
            char frame_name[512];
            x86_frame_name(callee, frame_name);
            x86_emit_frame_push(gen, frame_name);
        }

        gen->inline_depth += 1;
        for (uint64_t i = 0; i < before_return && !gen->failed; i++) {
            Stmt* stmt = body->stmts[i];
            x86_stmt_line(gen, stmt);
            x86_gen_expr(gen, inline_declared_value(stmt));
            LocalSlot* slot = x86_declare_slot(gen, inline_declared_name(stmt), declared_type(stmt));
            slot->offset = x86_take_frame_words(gen, 1);
            x86_store_slot(gen, slot);
        }
        if (!gen->failed) {
            x86_stmt_line(gen, ret);
            x86_gen_expr(gen, ret->value);
        }
        gen->inline_depth -= 1;
        if (!gen->release) x86_emit_mov_r_data(gen, 0xFF, 0x0D, gen->block);   // dec dword [depth]

        gen->cur_file = outer_file;
        gen->frame_record = outer_record;
        gen->fn_line = outer_line;
        x86_add_line_entry(gen, gen->cur_file, gen->fn_line);
        gen->slot_base = outer_slot_base;
        x86_pop_scope(gen);
    }
    for (uint64_t i = 0; i < callee->param_count; i++) expr_free(constants[i]);
}
