/*
 * Keeps facts about expression nodes, folds integer expressions to constants with their help, and
 * supplies the operator texts, check messages and condition choices for code generation. The cache
 * starts as a small inline array searched in order and moves to an indexed heap array when that is
 * full. Folding walks the tree with a work stack of its own instead of recursion, asking the
 * target for the values bound to names and for the facts of a type, and records the outcome of
 * operator nodes in the cache, failures included.
 */
#include "codegen/expr_facts.h"

#include <cstdlib>

#include "base/memory.h"
#include "base/small_stack.h"
#include "front/ast.h"

// The position of key's facts, or NAME_INDEX_NONE.
static uint64_t fact_position(const ExprFactCache* cache, const ExprNode* key) {
    // A non-null facts pointer is what marks the cache as moved to the heap; until then the inline
    // keys are compared one by one.
    if (cache->facts) return ptr_index_find(&cache->index, key);
    for (uint64_t i = 0; i < cache->count; i++)
        if (cache->inline_keys[i] == key) return i;
    return NAME_INDEX_NONE;
}

static ExprFact* fact_at(ExprFactCache* cache, uint64_t at) {
    return cache->facts ? &cache->facts[at] : &cache->inline_facts[at];
}

// Returns 0 both for an unknown node and for a null cache or key, and leaves value untouched then,
// so callers must test the flags before using it.
uint8_t expr_facts_get(const ExprFactCache* cache, const ExprNode* key, int64_t* value) {
    if (!cache || !key) return 0;
    uint64_t at = fact_position(cache, key);
    if (at == NAME_INDEX_NONE) return 0;
    const ExprFact* fact = cache->facts ? &cache->facts[at] : &cache->inline_facts[at];
    if (value) *value = fact->value;
    return fact->flags;
}

// Flags are only ever added to a node's entry, and its value changes only when store_value is set,
// so separate facts about one node can be put at different times.
void expr_facts_put(ExprFactCache* cache, const ExprNode* key, uint8_t flags, bool store_value, int64_t value) {
    if (!cache || !key) return;
    uint64_t at = fact_position(cache, key);
    if (at == NAME_INDEX_NONE) {
        if (!cache->facts && cache->count < EXPR_FACTS_INLINE) {
            at = cache->count++;
            cache->inline_keys[at] = key;
            cache->inline_facts[at] = ExprFact{};
        } else {
            if (!cache->facts) {
                // The room is full: the facts so far move to the heap, indexed.
                cache->capacity = 0;
                array_grow((void**)&cache->facts, cache->count, &cache->capacity, sizeof(ExprFact), 64);
                // Each fact keeps its position, and all of them must be indexed here: with facts
                // set, fact_position no longer looks at the inline keys.
                for (uint64_t i = 0; i < cache->count; i++) {
                    cache->facts[i] = cache->inline_facts[i];
                    ptr_index_add(&cache->index, cache->inline_keys[i], i);
                }
            }
            // Checked after the move as well, so there is room for the new entry whichever way
            // this point was reached.
            if (cache->count == cache->capacity)
                array_grow((void**)&cache->facts, cache->count, &cache->capacity, sizeof(ExprFact), 64);
            at = cache->count++;
            cache->facts[at] = ExprFact{};
            ptr_index_add(&cache->index, key, at);
        }
    }
    ExprFact* fact = fact_at(cache, at);
    fact->flags |= flags;
    if (store_value) fact->value = value;
}

// With facts null and count 0 the cache is back in its inline state and can be filled again.
void expr_facts_free(ExprFactCache* cache) {
    ptr_index_free(&cache->index);
    free(cache->facts);
    cache->facts = nullptr;
    cache->count = cache->capacity = 0;
}

// ---- integer constants ----------------------------------------------------------

bool expr_is_fold_operator(int32_t op) {
    // Division, remainder and shifts are left out, so expr_const_int finds no constant for an
    // expression built with them.
    return op == OP_ADD || op == OP_SUB || op == OP_MUL || op == OP_BITAND || op == OP_BITOR || op == OP_BITXOR;
}

// a op b in signed 64-bit arithmetic, then within the range of info.
static bool fold_binary(int32_t op, IntInfo info, int64_t a, int64_t b, int64_t* out) {
    int64_t r = 0;
    switch (op) {
    // A result beyond 64 bits refuses the fold rather than wrapping.
    case OP_ADD: if (__builtin_add_overflow(a, b, &r)) return false; break;
    case OP_SUB: if (__builtin_sub_overflow(a, b, &r)) return false; break;
    case OP_MUL: if (__builtin_mul_overflow(a, b, &r)) return false; break;
    case OP_BITAND: r = a & b; break;
    case OP_BITOR: r = a | b; break;
    default: r = a ^ b; break;
    }
    if (info.bits >= 64) {
        // Values travel as int64_t, so an unsigned 64-bit operand or result from 2^63 up would
        // look negative; such folds are refused.
        if (!info.is_signed && (r < 0 || a < 0 || b < 0)) return false;
    } else if (info.is_signed) {
        // For 8 signed bits half is 128 and the range -128 to 127, so 100 + 100 = 200 is refused.
        int64_t half = (int64_t)1 << (info.bits - 1);
        if (r < -half || r > half - 1) return false;
    } else if (r < 0 || r > ((int64_t)1 << info.bits) - 1) {
        return false;
    }
    *out = r;
    return true;
}

namespace {

// One node waiting on the work stack. Its left value is parked here while the right side is worked
// out.
struct FoldItem {
    const ExprNode* e;
    uint8_t state;   // 0 start, 1 left done, 2 right done
    uint8_t hops;    // names followed to their bound values
    IntInfo info;    // the left type's facts, from state 1 on
    int64_t left;
};

}  // namespace

// Whether the node's own kind and operator let it fold at all (a name is
// asked about its bound value, a literal about its size).
static bool may_fold(const ExprNode* node) {
    return node->kind == EXPR_BINARY && expr_is_fold_operator(node->op) && node->left && node->left->type;
}

// Folds operands before their operator. ok and result act as the return value of the item finished
// last, which the item below it on the stack picks up. With a null cache it still works, but
// remembers nothing.
bool expr_const_int(const ConstFoldTarget* target, const ExprNode* e, int64_t* value, ExprFactCache* cache) {
    // Most nodes asked about answer at once, the same in any context: a
    // literal, a name bound to nothing, a node that cannot fold. None of them
    // has an answer of its own in the cache.
    if (!e) return false;
    if (e->kind == EXPR_INT) {
        // A literal marked needs_u64 is refused, as the answer is handed back as int64_t.
        if (e->needs_u64) return false;
        *value = e->int_value;
        return true;
    }
    if (e->kind == EXPR_IDENT) {
        if (!target->bound_value(target->gen, e->name)) return false;
    } else if (!may_fold(e)) {
        return false;
    }
    SmallStack<FoldItem> work;
    work.push(FoldItem{e, 0, 0, IntInfo{}, 0});
    bool ok = false;
    int64_t result = 0;
    while (work.count) {
        // Fetched anew each round, and the state is written before each push, so nothing depends
        // on this pointer once the stack has grown.
        FoldItem* item = &work.items[work.count - 1];
        const ExprNode* node = item->e;
        if (item->state == 0) {
            int64_t cached = 0;
            uint8_t flags = expr_facts_get(cache, node, &cached);
            if (flags & EXPR_FACT_CONST_KNOWN) {
                ok = flags & EXPR_FACT_CONST_OK;
                result = cached;
                work.count--;
                continue;
            }
            if (!node) {
                ok = false;
                work.count--;
                continue;
            }
            if (node->kind == EXPR_IDENT) {
                // A name folds as the value inlining bound to it (a bound chain
                // of names is followed a bounded number of times).
                const ExprNode* bound = target->bound_value(target->gen, node->name);
                // The limit ends a chain of names that leads back to itself: 64 steps are followed
                // and the next one fails.
                if (!bound || ++item->hops > 64) {
                    ok = false;
                    work.count--;
                } else {
                    // The same item takes on the bound value, so the hop count carries over along
                    // the chain.
                    item->e = bound;
                }
                continue;
            }
            if (node->kind == EXPR_INT) {
                ok = !node->needs_u64;
                result = node->int_value;
                work.count--;
                continue;
            }
            IntInfo info = {};
            if (may_fold(node)) info = target->fold_type(target->gen, node->left->type);
            // info stays zeroed for a node that may not fold, so this one test covers both that
            // case and a left type that is not an integer.
            if (!info.is_int) {
                ok = false;
                expr_facts_put(cache, node, EXPR_FACT_CONST_KNOWN, false, 0);
                work.count--;
                continue;
            }
            item->info = info;
            item->state = 1;
            work.push(FoldItem{node->left, 0, 0, IntInfo{}, 0});
            continue;
        }
        if (item->state == 1) {
            // With no constant on the left the right side is never visited.
            if (!ok) {
                expr_facts_put(cache, node, EXPR_FACT_CONST_KNOWN, false, 0);
                work.count--;
                continue;
            }
            item->left = result;
            item->state = 2;
            work.push(FoldItem{node->right, 0, 0, IntInfo{}, 0});
            continue;
        }
        // For 2 + 3 * 4, the outer item holds left 2, the inner one leaves result 12, and this
        // step makes it 14. The type of the left operand sets the range.
        if (ok) ok = fold_binary(node->op, item->info, item->left, result, &result);
        // A failure is recorded too, so a later question about this node is answered without
        // walking its operands again.
        expr_facts_put(cache, node, (uint8_t)(EXPR_FACT_CONST_KNOWN | (ok ? EXPR_FACT_CONST_OK : 0)), ok, result);
        work.count--;
    }
    // On failure value keeps what the caller had in it.
    if (ok) *value = result;
    return ok;
}

// Makes a new heap node that shares the type of like and takes its position, so messages about the
// literal point at the original expression; the other fields are zero.
ExprNode* expr_folded_literal(const ExprNode* like, int64_t value) {
    ExprNode* node = (ExprNode*)xcalloc(1, sizeof(ExprNode));
    node->kind = EXPR_INT;
    node->int_value = value;
    node->type = like->type;
    node->line = like->line;
    node->column = like->column;
    return node;
}

// ---- operators ----------------------------------------------------------------------

#define CHECK_OVERFLOW_HEAD "integer overflow: the result of '"
#define CHECK_OVERFLOW_TAIL "' doesn't fit in "
// The shared macros keep the whole formats and the separate head and tail texts the same wording.
const char check_overflow_format[] = CHECK_OVERFLOW_HEAD "%s" CHECK_OVERFLOW_TAIL "%s";
const char check_product_format[] = CHECK_OVERFLOW_HEAD "*" CHECK_OVERFLOW_TAIL "%s";
const char check_overflow_head[] = CHECK_OVERFLOW_HEAD;
const char check_overflow_tail[] = CHECK_OVERFLOW_TAIL;
const char check_shift_message[] = "shift amount out of range (it must be from 0 to the type's bit width minus 1)";

// Relies on the comparison operators being numbered without a gap from OP_EQ to OP_GE.
bool is_comparison_operator(int32_t op) { return op >= OP_EQ && op <= OP_GE; }

const char* arith_operator_text(int32_t op) {
    switch (op) {
    case OP_ADD: return "+";
    case OP_SUB: return "-";
    case OP_MUL: return "*";
    case OP_DIV: return "/";
    // Any operator not listed comes out as "%", so callers should pass only the five arithmetic
    // ones.
    default: return "%";
    }
}

// The remainder text holds a bare percent sign, so it must be printed as text, not used as a
// format.
const char* zero_check_message(int32_t op) { return op == OP_DIV ? "division by zero" : "remainder ('%') by zero"; }

const char* type_name_or_unknown(const TypeRef* type) {
    const char* name = type ? type_name_of(type) : nullptr;
    return name ? name : "?";
}

// Picks the target's code for a comparison. Order depends on signedness: the byte 0xFF is less
// than 1 as signed (-1) but above it as unsigned (255). Equality does not, so it has one code for
// both.
int32_t compare_condition(const CompareConditions* codes, int32_t op, bool is_signed) {
    switch (op) {
    case OP_EQ: return codes->equal;
    case OP_NE: return codes->not_equal;
    case OP_LT: return is_signed ? codes->less : codes->below;
    case OP_GT: return is_signed ? codes->greater : codes->above;
    case OP_LE: return is_signed ? codes->less_equal : codes->below_equal;
    // Stands for OP_GE, and any operator that is not a comparison would land here too.
    default: return is_signed ? codes->greater_equal : codes->above_equal;
    }
}
