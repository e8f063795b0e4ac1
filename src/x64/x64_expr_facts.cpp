// Questions the expression compiler asks about an expression before it
// compiles it: simple operands, leaves (no call inside), pure float math and
// integer constants. The walks over whole expressions keep their pending
// nodes on a work stack of their own, and can record their answers for every
// node they finish, so that a chain asks about each of its nodes once.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "base/small_stack.h"
#include "codegen/analyses.h"
#include "x64/x64_expr_parts.h"

namespace {

// Folding works in an integer type of at most 64 bits (not a pointer, not a
// float).
IntInfo fold_type(void* context, const TypeRef* type) {
    X64Gen* gen = (X64Gen*)context;
    if (!type || type->kind == TYPE_POINTER || x64_is_float_type(type)) return IntInfo{};
    IntInfo info = x64_int_info(gen, type);
    return info.is_int && info.bits <= 64 ? info : IntInfo{};
}

const ExprNode* bound_value(void* context, const char* name) {
    LocalVar* var = x64_find_local((X64Gen*)context, name);
    return var ? var->known_value : nullptr;
}

// A node's children for the purity walk, in order; count 0 for a node whose
// answer does not depend on children.
uint64_t pure_children(const ExprNode* e, const ExprNode** out) {
    switch (e->kind) {
    case EXPR_UNARY: out[0] = e->operand; return 1;
    case EXPR_BINARY: out[0] = e->left; out[1] = e->right; return 2;
    case EXPR_FIELD: out[0] = e->object; return 1;
    case EXPR_INDEX: out[0] = e->object; out[1] = e->index; return 2;
    case EXPR_CAST: out[0] = e->value; return 1;
    default: return 0;
    }
}

// The answer for a node that needs no walk below it: 1 true, 0 false, -1 go on
// to its children (a call's are its arguments).
int32_t pure_self(const ExprNode* e) {
    switch (e->kind) {
    case EXPR_INT: case EXPR_FLOAT: case EXPR_SIZEOF: case EXPR_BOOL: case EXPR_IDENT:
        return 1;
    case EXPR_STRING:
        return 0;
    case EXPR_UNARY: case EXPR_BINARY: case EXPR_INDEX: case EXPR_CAST:
        return -1;
    case EXPR_FIELD:
        return e->is_enum_variant ? 1 : -1;
    case EXPR_CALL:
        if (!e->callee || e->callee->kind != EXPR_IDENT || !e->callee->name) return 0;
        return strcmp(e->callee->name, "sqrt_f64") == 0 || is_pure_int_intrinsic(e->callee->name) ? -1 : 0;
    default:
        return 0;
    }
}

}  // namespace

// ---- integer constants ----------------------------------------------------------

bool x64_const_int_cached(X64Gen* gen, const ExprNode* e, int64_t* value, ExprFactCache* cache) {
    ConstFoldTarget target = {fold_type, bound_value, gen};
    return expr_const_int(&target, e, value, cache);
}

bool x64_const_int(X64Gen* gen, const ExprNode* e, int64_t* value) {
    return x64_const_int_cached(gen, e, value, nullptr);
}

// ---- pure float math ------------------------------------------------------------

bool x64_pure_cached(const ExprNode* e, ExprFactCache* cache) {
    struct Item {
        const ExprNode* e;
        uint32_t next;   // the child to look at next
    };
    SmallStack<Item> work;
    work.push(Item{e, 0});
    bool last = true;
    while (work.count) {
        Item& item = work.items[work.count - 1];
        const ExprNode* node = item.e;
        if (!node) {
            last = true;
            work.count--;
            continue;
        }
        if (item.next == 0) {
            uint8_t flags = expr_facts_get(cache, node, nullptr);
            if (flags & EXPR_FACT_PURE_KNOWN) {
                last = flags & EXPR_FACT_PURE;
                work.count--;
                continue;
            }
            int32_t self = pure_self(node);
            if (self >= 0) {
                last = self == 1;
                work.count--;
                continue;
            }
        } else if (!last) {
            expr_facts_put(cache, node, EXPR_FACT_PURE_KNOWN, false, 0);
            work.count--;
            continue;
        }
        const ExprNode* children[2];
        uint64_t count;
        const ExprNode* child = nullptr;
        if (node->kind == EXPR_CALL) {
            count = node->arg_count;
            if (item.next < count) child = node->args[item.next];
        } else {
            count = pure_children(node, children);
            if (item.next < count) child = children[item.next];
        }
        if (item.next < count) {
            item.next++;
            work.push(Item{child, 0});
            continue;
        }
        last = true;
        expr_facts_put(cache, node, EXPR_FACT_PURE_KNOWN | EXPR_FACT_PURE, false, 0);
        work.count--;
    }
    return last;
}

bool expr_is_pure_math(const ExprNode* expr) { return x64_pure_cached(expr, nullptr); }

bool x64_cached_const_int(X64Machine* m, const ExprNode* e, int64_t* value) {
    return x64_const_int_cached(m->gen, e, value, &m->facts);
}

bool x64_cached_pure(X64Machine* m, const ExprNode* e) { return x64_pure_cached(e, &m->facts); }

// ---- simple operands and leaves ---------------------------------------------------

bool x64_is_simple_operand(X64Gen* gen, const ExprNode* e) {
    if (!e) return false;
    if (e->kind == EXPR_INT || e->kind == EXPR_FLOAT || e->kind == EXPR_BOOL) return true;
    if (e->kind != EXPR_IDENT) return false;
    const LocalVar* var = x64_find_local(gen, e->name);
    return var && var->slots == 1 && !x64_is_aggregate(gen, var->type);
}

// A call of an own function whose body is one `return` of intrinsic-only
// leaf math, expanded in place, computes no call either.
static bool inline_leaf_call(X64Gen* gen, const ExprNode* call, const char* name, int32_t depth) {
    if (!gen->in_body || gen->internal_fn || gen->inline_depth > 1) return false;
    int32_t index = x64_function_index(gen, name);
    if (index < 0) return false;
    const Decl* d = x64_inline_candidate(gen, index);
    if (!d || d->param_count != call->arg_count) return false;
    const Stmt* body = d->body;
    if (!body || body->kind != STMT_BLOCK || body->stmt_count != 1) return false;
    const Stmt* ret = body->stmts[0];
    if (!ret || ret->kind != STMT_RETURN || !ret->value) return false;
    return expr_only_intrinsics(ret->value) && x64_expr_is_leaf(gen, ret->value, depth + 1);
}

bool x64_expr_is_leaf(X64Gen* gen, const ExprNode* e, int32_t depth) {
    if (depth >= 66) return false;
    if (!e) return true;
    switch (e->kind) {
    case EXPR_INT: case EXPR_FLOAT: case EXPR_STRING: case EXPR_BOOL: case EXPR_IDENT: case EXPR_SIZEOF:
        return true;
    case EXPR_FIELD:
        return e->is_enum_variant || x64_expr_is_leaf(gen, e->object, depth + 1);
    case EXPR_UNARY:
        return x64_expr_is_leaf(gen, e->operand, depth + 1);
    case EXPR_BINARY:
        return x64_expr_is_leaf(gen, e->left, depth + 1) && x64_expr_is_leaf(gen, e->right, depth + 1);
    case EXPR_INDEX:
        return x64_expr_is_leaf(gen, e->object, depth + 1) && x64_expr_is_leaf(gen, e->index, depth + 1);
    case EXPR_CAST:
        if (x64_is_float_type(e->value ? e->value->type : nullptr) || x64_is_float_type(e->target_type))
            return false;
        return x64_expr_is_leaf(gen, e->value, depth + 1);
    case EXPR_CALL: {
        const ExprNode* callee = e->callee;
        if (!callee || callee->kind != EXPR_IDENT || !callee->name || x64_find_local(gen, callee->name))
            return false;
        for (uint64_t i = 0; i < e->arg_count; i++)
            if (!x64_expr_is_leaf(gen, e->args[i], depth + 1)) return false;
        if (is_pure_int_intrinsic(callee->name)) return true;
        return inline_leaf_call(gen, e, callee->name, depth);
    }
    default:
        return false;
    }
}
