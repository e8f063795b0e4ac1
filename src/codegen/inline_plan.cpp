#include "codegen/inline_plan.h"

#include <cstring>

#include "codegen/analyses.h"

namespace {

constexpr uint64_t INLINE_MAX_STATEMENTS = 5;
constexpr int32_t INLINE_MAX_SIZE_RETURN_ONLY = 40;
constexpr int32_t INLINE_MAX_SIZE = 60;

int32_t saturating_add(int32_t a, int32_t b) { return a > INT32_MAX - b ? INT32_MAX : a + b; }

}  // namespace

const ExprNode* inline_declared_value(const Stmt* stmt) {
    if (stmt->kind == STMT_VAR) return stmt->init;
    if (stmt->kind == STMT_ASSIGN && stmt->declares && stmt->target && stmt->target->kind == EXPR_IDENT)
        return stmt->value;
    return nullptr;
}

const char* inline_declared_name(const Stmt* stmt) {
    return stmt->kind == STMT_VAR ? stmt->name : stmt->target->name;
}

bool inline_may_expand(const Decl* d, InlineFits fits, void* gen) {
    if (!d || d->kind != DECL_FN || d->type_param_count || d->library) return false;
    if (!d->name || strncmp(d->name, "__", 2) == 0) return false;
    if (d->file && d->file[0] == '<') return false;
    const Stmt* body = d->body;
    if (!body || body->kind != STMT_BLOCK || body->stmt_count < 1 || body->stmt_count > INLINE_MAX_STATEMENTS)
        return false;
    const Stmt* ret = body->stmts[body->stmt_count - 1];
    if (ret->kind != STMT_RETURN || !ret->value) return false;
    if (d->param_count > INLINE_MAX_PARAMS) return false;
    for (uint64_t i = 0; i < d->param_count; i++)
        if (!fits(gen, d->params[i].type)) return false;
    if (!fits(gen, d->result)) return false;
    int32_t size = 0;
    for (uint64_t i = 0; i + 1 < body->stmt_count; i++) {
        const ExprNode* value = inline_declared_value(body->stmts[i]);
        if (!value || !fits(gen, value->type)) return false;
        if (expr_calls(value, d->name)) return false;
        size = saturating_add(size, expr_inline_size(value));
    }
    if (expr_calls(ret->value, d->name)) return false;
    size = saturating_add(size, expr_inline_size(ret->value));
    return size <= (body->stmt_count == 1 ? INLINE_MAX_SIZE_RETURN_ONLY : INLINE_MAX_SIZE);
}

bool inline_judged(uint8_t* state, const Decl* d, InlineFits fits, void* gen) {
    if (*state == INLINE_UNJUDGED) {
        *state = INLINE_NO;
        if (inline_may_expand(d, fits, gen)) *state = INLINE_YES;
    }
    return *state == INLINE_YES;
}
