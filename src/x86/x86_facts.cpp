// Integer constants of the x86-32 tree tier: literals, names bound to
// constants, and + - * & | ^ of such operands within the left operand's type,
// folded at compile time. The walk keeps its pending nodes on a work stack of
// its own and can record the answer of every node it finishes, so that a chain
// asks about each of its nodes once.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "x86/x86_expr_parts.h"

namespace {

// Folding works in the named integer types.
IntInfo fold_type(void* context, const TypeRef* type) {
    if (type->kind != TYPE_NAMED) return IntInfo{};
    IntInfo info = x86_int_info((X86Gen*)context, type);
    return info.is_int ? info : IntInfo{};
}

const ExprNode* bound_value(void* context, const char* name) {
    LocalSlot* slot = x86_find_slot((X86Gen*)context, name);
    return slot ? slot->constant : nullptr;
}

}  // namespace

bool x86_const_int_cached(X86Gen* gen, const ExprNode* e, int64_t* value, ExprFactCache* cache) {
    ConstFoldTarget target = {fold_type, bound_value, gen};
    return expr_const_int(&target, e, value, cache);
}

bool x86_const_int(X86Gen* gen, const ExprNode* expr, int64_t* value) {
    return x86_const_int_cached(gen, expr, value, nullptr);
}

const ExprNode* x86_bound_value(X86Gen* gen, const ExprNode* e) {
    if (e && e->kind == EXPR_IDENT) {
        LocalSlot* slot = x86_find_slot(gen, e->name);
        if (slot && slot->constant) return slot->constant;
    }
    return e;
}

const ExprNode* x86_folded_literal(X86Frame* f, int slot, const ExprNode* like, int64_t value) {
    ExprNode* node = expr_folded_literal(like, value);
    f->temp[slot] = node;
    return node;
}
