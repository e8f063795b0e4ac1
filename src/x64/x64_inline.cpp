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
#include "x64/x64.h"
#include "front/ast.h"

namespace {

constexpr uint64_t INLINE_MAX_PARAMS = 8;
constexpr uint64_t INLINE_MAX_STATEMENTS = 5;
constexpr int32_t INLINE_MAX_SIZE_RETURN_ONLY = 40;
constexpr int32_t INLINE_MAX_SIZE = 60;

// One word that is neither an aggregate nor a str or slice.
bool is_plain_word(X64Gen* gen, const TypeRef* type) {
    return type && x64_type_slots(gen, type) == 1 && !x64_is_aggregate(gen, type) && !is_str_or_slice(type);
}

// The value a statement before the return computes, or null when the
// statement is not a declaration with a value.
const ExprNode* declared_value(const Stmt* stmt) {
    if (stmt->kind == STMT_VAR) return stmt->init;
    if (stmt->kind == STMT_ASSIGN && stmt->declares && stmt->target && stmt->target->kind == EXPR_IDENT)
        return stmt->value;
    return nullptr;
}

const char* declared_name(const Stmt* stmt) { return stmt->kind == STMT_VAR ? stmt->name : stmt->target->name; }

TypeRef* declared_type(const Stmt* stmt) {
    TypeRef* type = stmt->kind == STMT_VAR ? stmt->decl_type : stmt->target->type;
    if (!type || type->kind == TYPE_INFERRED) type = declared_value(stmt)->type;
    return type;
}

int32_t saturating_add(int32_t a, int32_t b) { return a > INT32_MAX - b ? INT32_MAX : a + b; }

bool may_inline(X64Gen* gen, const Decl* d) {
    if (!d->name || strncmp(d->name, "__", 2) == 0) return false;
    if (d->file && d->file[0] == '<') return false;
    const Stmt* body = d->body;
    if (!body || body->kind != STMT_BLOCK || body->stmt_count < 1 || body->stmt_count > INLINE_MAX_STATEMENTS)
        return false;
    const Stmt* ret = body->stmts[body->stmt_count - 1];
    if (ret->kind != STMT_RETURN || !ret->value) return false;
    if (d->param_count > INLINE_MAX_PARAMS) return false;
    for (uint64_t i = 0; i < d->param_count; i++)
        if (!is_plain_word(gen, d->params[i].type)) return false;
    if (!is_plain_word(gen, d->result)) return false;
    int32_t size = 0;
    for (uint64_t i = 0; i + 1 < body->stmt_count; i++) {
        const ExprNode* value = declared_value(body->stmts[i]);
        if (!value || !value->type || x64_type_slots(gen, value->type) != 1 || x64_is_aggregate(gen, value->type) ||
            is_str_or_slice(value->type))
            return false;
        if (expr_calls(value, d->name)) return false;
        size = saturating_add(size, expr_inline_size(value));
    }
    if (expr_calls(ret->value, d->name)) return false;
    size = saturating_add(size, expr_inline_size(ret->value));
    return size <= (body->stmt_count == 1 ? INLINE_MAX_SIZE_RETURN_ONLY : INLINE_MAX_SIZE);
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
    if (index < 0 || index >= gen->fn_total) return nullptr;
    if (!gen->inline_state) {
        gen->inline_state = (uint8_t*)xcalloc((size_t)gen->fn_total + 1, 1);
        gen->inline_decl = (Decl**)xcalloc((size_t)gen->fn_total + 1, sizeof(Decl*));
    }
    if (gen->inline_state[index] == 2) return gen->inline_decl[index];
    if (gen->inline_state[index] == 1) return nullptr;
    gen->inline_state[index] = 1;
    Decl* d = x64_function_decl(gen, index);
    if (!d || !may_inline(gen, d)) return nullptr;
    gen->inline_state[index] = 2;
    gen->inline_decl[index] = d;
    return d;
}

void x64_gen_inline_call(X64Gen* gen, const ExprNode* call, Decl* callee) {
    Stmt* body = callee->body;
    uint64_t before_return = body->stmt_count - 1;
    Stmt* ret = body->stmts[before_return];

    // Parameters whose address the body takes need a slot of their own.
    VarUsageTable usage = {};
    for (uint64_t i = 0; i < before_return; i++) var_usage_scan_expr(&usage, declared_value(body->stmts[i]), 1);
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
        x64_gen_expr(gen, declared_value(stmt));
        LocalVar var = {};
        var.name = declared_name(stmt);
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
