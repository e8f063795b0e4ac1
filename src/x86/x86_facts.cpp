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

enum : uint8_t { FACT_KNOWN = 1, FACT_CONSTANT = 2 };

bool is_fold_operator(int32_t op) {
    return op == OP_ADD || op == OP_SUB || op == OP_MUL || op == OP_BITAND || op == OP_BITOR || op == OP_BITXOR;
}

bool foldable_type(X86Gen* gen, const TypeRef* type) {
    if (!type || type->kind != TYPE_NAMED) return false;
    return x86_int_info(gen, type).is_int;
}

// a op b in signed 64-bit arithmetic, then within the range of the left type.
bool fold_binary(X86Gen* gen, const ExprNode* e, int64_t a, int64_t b, int64_t* out) {
    int64_t r = 0;
    switch (e->op) {
    case OP_ADD: if (__builtin_add_overflow(a, b, &r)) return false; break;
    case OP_SUB: if (__builtin_sub_overflow(a, b, &r)) return false; break;
    case OP_MUL: if (__builtin_mul_overflow(a, b, &r)) return false; break;
    case OP_BITAND: r = a & b; break;
    case OP_BITOR: r = a | b; break;
    default: r = a ^ b; break;
    }
    IntInfo info = x86_int_info(gen, e->left->type);
    if (info.bits >= 64) {
        if (!info.is_signed && (r < 0 || a < 0 || b < 0)) return false;
    } else if (info.is_signed) {
        int64_t half = (int64_t)1 << (info.bits - 1);
        if (r < -half || r > half - 1) return false;
    } else if (r < 0 || r > ((int64_t)1 << info.bits) - 1) {
        return false;
    }
    *out = r;
    return true;
}

struct Item {
    const ExprNode* e;
    uint8_t state;   // 0 start, 1 left done, 2 right done
    uint8_t hops;    // names followed to their constants
    int64_t left;
};

}  // namespace

bool x86_const_int_cached(X86Gen* gen, const ExprNode* e, int64_t* value, ExprFactCache* cache) {
    Item inline_items[16];
    Item* items = inline_items;
    uint64_t count = 0, capacity = 16;
    auto push = [&](Item item) {
        if (count == capacity) {
            if (capacity > SIZE_MAX / 2 / sizeof(Item)) out_of_memory(SIZE_MAX);
            Item* grown = (Item*)xmalloc((size_t)(capacity * 2 * sizeof(Item)));
            memcpy(grown, items, (size_t)(count * sizeof(Item)));
            if (items != inline_items) free(items);
            items = grown;
            capacity *= 2;
        }
        items[count++] = item;
    };
    push(Item{e, 0, 0, 0});
    bool ok = false;
    int64_t result = 0;
    while (count) {
        Item* item = &items[count - 1];
        const ExprNode* node = item->e;
        if (item->state == 0) {
            int64_t cached = 0;
            uint8_t flags = expr_facts_get(cache, node, &cached);
            if (flags & FACT_KNOWN) {
                ok = flags & FACT_CONSTANT;
                result = cached;
                count--;
                continue;
            }
            if (!node) {
                ok = false;
                count--;
                continue;
            }
            if (node->kind == EXPR_IDENT) {
                LocalSlot* slot = x86_find_slot(gen, node->name);
                if (!slot || !slot->constant || ++item->hops > 64) {
                    ok = false;
                    count--;
                } else {
                    item->e = slot->constant;
                }
                continue;
            }
            if (node->kind == EXPR_INT) {
                ok = !node->needs_u64;
                result = node->int_value;
                count--;
                continue;
            }
            if (node->kind != EXPR_BINARY || !is_fold_operator(node->op) || !node->left ||
                !foldable_type(gen, node->left->type)) {
                ok = false;
                expr_facts_put(cache, node, FACT_KNOWN, true, 0);
                count--;
                continue;
            }
            item->state = 1;
            push(Item{node->left, 0, 0, 0});
            continue;
        }
        if (item->state == 1) {
            if (!ok) {
                expr_facts_put(cache, node, FACT_KNOWN, true, 0);
                count--;
                continue;
            }
            item->left = result;
            item->state = 2;
            push(Item{node->right, 0, 0, 0});
            continue;
        }
        if (ok) ok = fold_binary(gen, node, item->left, result, &result);
        expr_facts_put(cache, node, (uint8_t)(FACT_KNOWN | (ok ? FACT_CONSTANT : 0)), true, ok ? result : 0);
        count--;
    }
    if (items != inline_items) free(items);
    if (ok) *value = result;
    return ok;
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
    ExprNode* node = (ExprNode*)xcalloc(1, sizeof(ExprNode));
    node->kind = EXPR_INT;
    node->int_value = value;
    node->type = like->type;
    node->line = like->line;
    node->column = like->column;
    f->temp[slot] = node;
    return node;
}
