/*
 * Decides whether a call may be replaced by the callee's body, and writes that body in place of
 * the call through the operations a target supplies. A body qualifies when it is a short run of
 * declarations with values, closed by a return with a value. inline_judged keeps the verdict of
 * inline_may_expand in a state byte. inline_expand doesn't check the form again, so it must be
 * given only callees that passed: it binds the arguments, enters the callee, compiles the
 * declarations in order and then the returned expression.
 */
#include "codegen/inline_plan.h"

#include <cstring>

#include "codegen/analyses.h"
#include "codegen/var_usage.h"

namespace {

// The return counts as one of these statements, so at most four declarations precede it.
constexpr uint64_t INLINE_MAX_STATEMENTS = 5;
constexpr int32_t INLINE_MAX_SIZE_RETURN_ONLY = 40;
constexpr int32_t INLINE_MAX_SIZE = 60;

// b must not be negative, or INT32_MAX - b would overflow. A capped sum stays above both size
// limits, so a huge body is refused instead of wrapping to a small size.
int32_t saturating_add(int32_t a, int32_t b) { return a > INT32_MAX - b ? INT32_MAX : a + b; }

}  // namespace

const ExprNode* inline_declared_value(const Stmt* stmt) {
    if (stmt->kind == STMT_VAR) return stmt->init;
    if (stmt->kind == STMT_ASSIGN && stmt->declares && stmt->target && stmt->target->kind == EXPR_IDENT)
        return stmt->value;
    return nullptr;
}

// Valid only for a statement with a value from inline_declared_value: for anything but STMT_VAR,
// target is read unchecked.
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
        // A body that calls its own name is refused, since its expansion would contain the same
        // call again.
        if (expr_calls(value, d->name)) return false;
        size = saturating_add(size, expr_inline_size(value));
    }
    if (expr_calls(ret->value, d->name)) return false;
    size = saturating_add(size, expr_inline_size(ret->value));
    // A total of 50 is refused for a lone return (limit 40) but accepted when declarations come
    // before it (limit 60).
    return size <= (body->stmt_count == 1 ? INLINE_MAX_SIZE_RETURN_ONLY : INLINE_MAX_SIZE);
}

bool inline_judged(uint8_t* state, const Decl* d, InlineFits fits, void* gen) {
    if (*state == INLINE_UNJUDGED) {
        *state = INLINE_NO;
        if (inline_may_expand(d, fits, gen)) *state = INLINE_YES;
    }
    return *state == INLINE_YES;
}

TypeRef* inline_declared_type(const Stmt* stmt) {
    TypeRef* type = stmt->kind == STMT_VAR ? stmt->decl_type : stmt->target->type;
    // Without a written type, the declaration takes the type of its value.
    if (!type || type->kind == TYPE_INFERRED) type = inline_declared_value(stmt)->type;
    return type;
}

void inline_expand(const InlineWalk* walk, const ExprNode* call, const Decl* callee) {
    const InlineOps* ops = walk->ops;
    void* gen = walk->gen;
    const Stmt* body = callee->body;
    uint64_t before_return = body->stmt_count - 1;
    const Stmt* ret = body->stmts[before_return];

    // Parameters whose address the body takes need a frame word of their own.
    VarUsageTable usage = {};
    for (uint64_t i = 0; i < before_return; i++)
        var_usage_scan_expr(&usage, inline_declared_value(body->stmts[i]), 1);
    var_usage_scan_expr(&usage, ret->value, 1);

    InlineBinding bindings[INLINE_MAX_PARAMS] = {};
    for (uint64_t i = 0; i < callee->param_count && !*walk->failed; i++) {
        const Param* param = &callee->params[i];
        const ExprNode* arg = call->args[i];
        InlineBinding* b = &bindings[i];
        // An addressed parameter skips both shortcuts below, as a literal or an alias would give
        // it no word in the frame.
        if (!var_usage_find(&usage, param->name)->addressed) {
            if (arg->kind == EXPR_INT && !arg->needs_u64 && ops->int_info(gen, param->type).is_int) {
                // The literal is a new node because it takes the parameter's type, while the
                // argument's node keeps its own. No code is emitted for it.
                b->known = expr_int(arg->int_value, arg->line, arg->column);
                b->known->type = ops->known_type(param->type);
                continue;
            }
            if (ops->alias && arg->kind == EXPR_IDENT) {
                b->reg = ops->alias(gen, arg, param->type);
                // A zero reg means no alias was given, and the argument is then evaluated and
                // spilled.
                if (b->reg) continue;
            }
        }
        ops->expr(gen, arg);
        b->offset = ops->spill(gen, param);
    }
    var_usage_free(&usage);

    // A failure while binding skips enter and leave together. One inside the body only stops the
    // statements, so depth and the outer state are still restored.
    if (!*walk->failed) {
        InlineOuter outer = {};
        ops->enter(gen, callee, bindings, &outer);
        *walk->depth += 1;
        for (uint64_t i = 0; i < before_return && !*walk->failed; i++) {
            const Stmt* stmt = body->stmts[i];
            ops->line(gen, stmt);
            ops->expr(gen, inline_declared_value(stmt));
            ops->declare(gen, inline_declared_name(stmt), inline_declared_type(stmt));
        }
        if (!*walk->failed) {
            ops->line(gen, ret);
            // The value of this expression stands as the value of the call, so no jump or return
            // follows.
            ops->expr(gen, ret->value);
        }
        *walk->depth -= 1;
        ops->leave(gen, &outer);
    }
    // The literals are freed only now, as the body may refer to them until it is compiled. Other
    // bindings hold null here.
    for (uint64_t i = 0; i < callee->param_count; i++) expr_free(bindings[i].known);
}
