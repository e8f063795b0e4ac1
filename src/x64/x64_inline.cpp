// Small own functions expanded in place of their calls: which functions
// qualify (decided once per function), and the expansion with constant
// arguments bound as known values, register arguments aliased, its own
// call-chain record and its line entries.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "check/check.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/inline_plan.h"
#include "x64/x64.h"
#include "front/ast.h"

namespace {

// One word that is neither an aggregate nor a str or slice.
bool is_plain_word(void* gen, const TypeRef* type) {
    X64Gen* g = (X64Gen*)gen;
    return type && x64_type_slots(g, type) == 1 && !x64_is_aggregate(g, type) && !is_str_or_slice(type);
}

TypeRef* declared_type(const Stmt* stmt) {
    TypeRef* type = stmt->kind == STMT_VAR ? stmt->decl_type : stmt->target->type;
    if (!type || type->kind == TYPE_INFERRED) type = inline_declared_value(stmt)->type;
    return type;
}

// How a parameter of an expanded body gets its value.
struct Binding {
    int32_t offset;    // a frame slot holding the argument, 0 none
    int32_t reg;       // the caller's register variable it aliases, 0 none
    ExprNode* known;   // an integer literal it stands for (owned), or null
};

const char* line_file(const char* file) {
    if (file) return file;
    return backend_main_source ? backend_main_source : "program.cv";
}

// The line entry and line store of a statement of the expanded body.
void body_line(X64Gen* gen, const Stmt* stmt, bool entry) {
    if (stmt->line <= 0) return;
    if (entry && !(gen->cur_file && gen->cur_file[0] == '<'))
        x64_line_add(gen, gen->code.length, line_file(gen->cur_file), stmt->line);
    if (!gen->release && !gen->internal_fn) x64_emit_line_store(gen, stmt->line);
}

}  // namespace

Decl* x64_inline_candidate(X64Gen* gen, int32_t index) {
    if (index < 0 || (uint64_t)index >= gen->func_count) return nullptr;
    if (!gen->inline_state) {
        gen->inline_state = (uint8_t*)xcalloc((size_t)gen->func_count + 1, 1);
        gen->inline_decl = (Decl**)xcalloc((size_t)gen->func_count + 1, sizeof(Decl*));
    }
    if (gen->inline_state[index] == INLINE_YES) return gen->inline_decl[index];
    if (gen->inline_state[index] == INLINE_NO) return nullptr;
    Decl* d = x64_function_decl(gen, index);
    if (!inline_judged(&gen->inline_state[index], d, is_plain_word, gen)) return nullptr;
    gen->inline_decl[index] = d;
    return d;
}

void x64_gen_inline_call(X64Gen* gen, const ExprNode* call, Decl* callee) {
    Stmt* body = callee->body;
    uint64_t before_return = body->stmt_count - 1;
    Stmt* ret = body->stmts[before_return];

    // Parameters whose address the body takes need a slot of their own.
    VarUsageTable usage = {};
    for (uint64_t i = 0; i < before_return; i++)
        var_usage_scan_expr(&usage, inline_declared_value(body->stmts[i]), 1);
    var_usage_scan_expr(&usage, ret->value, 1);

    Binding bindings[INLINE_MAX_PARAMS] = {};
    for (uint64_t i = 0; i < callee->param_count; i++) {
        const Param* param = &callee->params[i];
        ExprNode* arg = call->args[i];
        Binding* b = &bindings[i];
        if (!var_usage_find(&usage, param->name)->addressed) {
            if (arg->kind == EXPR_INT && !arg->needs_u64 && x64_int_info(gen, param->type).is_int) {
                b->known = expr_int(arg->int_value, arg->line, arg->column);
                b->known->type = type_clone(param->type);
                continue;
            }
            if (arg->kind == EXPR_IDENT) {
                const LocalVar* var = x64_find_local(gen, arg->name);
                if (var && var->reg && !var->known_value && type_equal(param->type, var->type)) {
                    b->reg = var->reg;
                    continue;
                }
            }
        }
        x64_gen_expr(gen, arg);
        gen->frame_slots += 1;
        b->offset = -8 * gen->frame_slots;
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0x85);   // mov [rbp+disp32], rax
        buf_append_u32(&gen->code, (uint32_t)b->offset);
    }
    var_usage_free(&usage);

    // The body sees its own variables and the globals, not the caller's.
    uint64_t outer_length = gen->local_count;
    u64vec_push(&gen->scope_bases, outer_length);
    uint64_t outer_scope_base = gen->scope_base;
    gen->scope_base = outer_length;
    for (uint64_t i = 0; i < callee->param_count; i++) {
        LocalVar var = {};
        var.name = callee->params[i].name;
        var.type = callee->params[i].type;
        var.slots = 1;
        var.offset = bindings[i].offset;
        var.offset2 = var.offset + 8;
        var.reg = bindings[i].reg;
        var.known_value = bindings[i].known;
        x64_local_add(gen, &var);
    }

    const char* outer_file = gen->cur_file;
    int32_t outer_record = gen->frame_rec_slot;
    gen->cur_file = callee->file;
    if (!gen->release) {
        char frame_name[512];
        make_frame_name(callee, frame_name);
        x64_push_frame_record(gen, frame_name);
    }

    gen->inline_depth += 1;
    for (uint64_t i = 0; i < before_return && !gen->failed; i++) {
        Stmt* stmt = body->stmts[i];
        body_line(gen, stmt, true);
        x64_gen_expr(gen, inline_declared_value(stmt));
        LocalVar var = {};
        var.name = inline_declared_name(stmt);
        var.type = declared_type(stmt);
        var.slots = 1;
        gen->frame_slots += 1;
        var.offset = -8 * gen->frame_slots;
        var.offset2 = var.offset + 8;
        x64_store_var(gen, x64_local_add(gen, &var));
    }
    body_line(gen, ret, true);
    x64_gen_expr(gen, ret->value);
    gen->inline_depth -= 1;

    if (!gen->release) {
        x64_emit_load_runtime_block(gen, X64_RCX);
        buf_emit_bytes(&gen->code, 4, 0x48, 0xFF, 0x49, 0x10);   // dec qword [rcx+16]
    }
    gen->cur_file = outer_file;
    gen->frame_rec_slot = outer_record;
    if (gen->cur_line > 0 && !(outer_file && outer_file[0] == '<'))
        x64_line_add(gen, gen->code.length, line_file(outer_file), gen->cur_line);

    gen->scope_base = outer_scope_base;
    for (uint64_t i = 0; i < callee->param_count; i++) expr_free(bindings[i].known);
    x64_locals_cut(gen, outer_length);
    if (gen->scope_bases.count) gen->scope_bases.count--;
}
