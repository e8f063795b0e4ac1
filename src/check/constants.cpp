// Compile-time integers: the fit test of a value in an integer type, the
// exact folding of an operation on two literals, and the evaluator behind
// verify and the case values of choose.
#include <cstring>
#include <vector>

#include "check/check_body.h"
#include "check/layout.h"

namespace {

struct IntLimits {
    int64_t smallest;
    int64_t largest;
    int32_t width;
    bool is_signed;
};

// The limits of an integer type name where pointers are pointer_bits wide; false for any
// other name. The largest u64 is the largest signed value, since values are
// held signed.
bool int_limits(const char* name, int32_t pointer_bits, IntLimits* out) {
    bool wide = pointer_bits == 64;
    if (strcmp(name, "isize") == 0) name = wide ? "i64" : "i32";
    if (strcmp(name, "usize") == 0) name = wide ? "u64" : "u32";
    static constexpr struct {
        const char* name;
        IntLimits limits;
    } table[] = {
        {"i8", {-128, 127, 8, true}},
        {"i16", {-32768, 32767, 16, true}},
        {"i32", {INT32_MIN, INT32_MAX, 32, true}},
        {"i64", {INT64_MIN, INT64_MAX, 64, true}},
        {"u8", {0, 255, 8, false}},
        {"u16", {0, 65535, 16, false}},
        {"u32", {0, 4294967295LL, 32, false}},
        {"u64", {0, INT64_MAX, 64, false}},
    };
    for (const auto& row : table) {
        if (strcmp(row.name, name) == 0) {
            *out = row.limits;
            return true;
        }
    }
    return false;
}

bool type_limits(const TypeRef* type, int32_t pointer_bits, IntLimits* out) {
    return check_is_int_type(type) && int_limits(type->name, pointer_bits, out);
}

// The low `width` bits of v, read back as a number of that width.
int64_t cut_to_width(int64_t v, int32_t width, bool is_signed) {
    if (width >= 64) return v;
    uint64_t mask = (uint64_t(1) << width) - 1;
    uint64_t bits = uint64_t(v) & mask;
    if (is_signed && (bits >> (width - 1)) & 1) bits |= ~mask;
    return int64_t(bits);
}

// A literal without needs_u64, or a minus written directly before one.
bool literal_value(const ExprNode* e, int64_t* out) {
    if (!e) return false;
    if (e->kind == EXPR_INT && !e->needs_u64) {
        *out = e->int_value;
        return true;
    }
    if (e->kind == EXPR_UNARY && e->op == OP_NEG && e->operand && e->operand->kind == EXPR_INT &&
        !e->operand->needs_u64) {
        *out = int64_t(0 - uint64_t(e->operand->int_value));
        return true;
    }
    return false;
}

bool fold(Operator op, int64_t a, int64_t b, const IntLimits& t, int64_t* r) {
    switch (op) {
    case OP_ADD:
        return !__builtin_add_overflow(a, b, r);
    case OP_SUB:
        return !__builtin_sub_overflow(a, b, r);
    case OP_MUL:
        return !__builtin_mul_overflow(a, b, r);
    case OP_DIV:
        if (b == 0 || (a == INT64_MIN && b == -1)) return false;
        *r = a / b;
        return true;
    case OP_MOD:
        if (b == 0 || (a == INT64_MIN && b == -1)) return false;
        *r = a % b;
        return true;
    case OP_BITAND:
    case OP_BITOR:
    case OP_BITXOR:
    case OP_SHL: {
        uint64_t bits;
        if (op == OP_SHL) {
            if (b < 0 || b >= t.width) return false;
            bits = uint64_t(cut_to_width(a, t.width, false)) << b;
        } else {
            uint64_t x = uint64_t(a), y = uint64_t(b);
            bits = op == OP_BITAND ? x & y : op == OP_BITOR ? x | y : x ^ y;
        }
        if (!t.is_signed && t.width == 64 && (bits >> 63)) return false;
        *r = cut_to_width(int64_t(bits), t.width, t.is_signed);
        return true;
    }
    case OP_SHR:
        if (b < 0 || b >= t.width) return false;
        *r = a >> b;
        return true;
    default:
        return false;
    }
}

LayoutTarget layout_target(Checker* c) {
    return LayoutTarget{c->decls, c->target.pointer_bits, c->target.windows};
}

// The width and signedness an operation computes at: its integer type's, or
// plain signed 64 bits when its type is no integer type (or not known).
IntLimits operation_limits(const ExprNode* e, int32_t pointer_bits) {
    IntLimits t;
    if (!type_limits(e->type, pointer_bits, &t)) t = IntLimits{INT64_MIN, INT64_MAX, 64, true};
    return t;
}

// The value of a unary operation on v.
int64_t unary_value(const ExprNode* e, int64_t v, int32_t pointer_bits) {
    if (e->op == OP_NOT) return v == 0;
    IntLimits t = operation_limits(e, pointer_bits);
    uint64_t bits = e->op == OP_NEG ? 0 - uint64_t(v) : ~uint64_t(v);
    return cut_to_width(int64_t(bits), t.width, t.is_signed);
}

// The value of a binary operation other than && and || on a and b; false
// when it has none known while compiling.
bool binary_value(const ExprNode* e, int64_t a, int64_t b, int32_t pointer_bits, int64_t* out) {
    // Comparisons read their operands at the operands' own signedness.
    if (e->op >= OP_EQ && e->op <= OP_GE) {
        IntLimits t = operation_limits(e->left, pointer_bits);
        bool less, equal = a == b;
        if (t.is_signed)
            less = a < b;
        else
            less = uint64_t(a) < uint64_t(b);
        switch (e->op) {
        case OP_EQ: *out = equal; break;
        case OP_NE: *out = !equal; break;
        case OP_LT: *out = less; break;
        case OP_GT: *out = !less && !equal; break;
        case OP_LE: *out = less || equal; break;
        default: *out = !less; break;
        }
        return true;
    }
    IntLimits t = operation_limits(e, pointer_bits);
    uint64_t x = uint64_t(a), y = uint64_t(b), r;
    switch (e->op) {
    case OP_ADD: r = x + y; break;
    case OP_SUB: r = x - y; break;
    case OP_MUL: r = x * y; break;
    case OP_DIV:
    case OP_MOD:
        if (b == 0) return false;
        if (!t.is_signed)
            r = e->op == OP_DIV ? x / y : x % y;
        else if (a == INT64_MIN && b == -1)
            r = e->op == OP_DIV ? x : 0;  // wraps, as the machine does
        else
            r = uint64_t(e->op == OP_DIV ? a / b : a % b);
        break;
    case OP_BITAND: r = x & y; break;
    case OP_BITOR: r = x | y; break;
    case OP_BITXOR: r = x ^ y; break;
    case OP_SHL:
    case OP_SHR:
        // A count outside the type's width is not known the same way on
        // every target, so it is no compile-time value.
        if (b < 0 || b > 63 || b >= t.width) return false;
        if (e->op == OP_SHL)
            r = x << b;
        else
            r = t.is_signed ? uint64_t(a >> b) : x >> b;
        break;
    default:
        return false;
    }
    *out = cut_to_width(int64_t(r), t.width, t.is_signed);
    return true;
}

// The value of a cast of v; false when its target is no integer, enum or
// bool type.
bool cast_value(Checker* c, const ExprNode* e, int64_t v, int64_t* out) {
    const TypeRef* target = e->target_type;
    if (check_type_is(target, "bool")) {
        *out = v != 0;
        return true;
    }
    if (!target || target->kind != TYPE_NAMED || !target->name) return false;
    bool is_enum = check_enum(c, target->name) != nullptr;
    if (!check_is_int_type(target) && !is_enum) return false;
    LayoutTarget lt = layout_target(c);
    int32_t width = 8 * layout_size_of(&lt, target);
    if (width <= 0) return false;
    *out = cut_to_width(v, width, target->name[0] == 'i' || is_enum);
    return true;
}

// The value of a node without operands to evaluate.
bool leaf_value(Checker* c, const ExprNode* e, int64_t* out) {
    switch (e->kind) {
    case EXPR_INT:
        *out = e->int_value;
        return true;
    case EXPR_BOOL:
        *out = e->bool_value ? 1 : 0;
        return true;
    case EXPR_IDENT: {
        VarEntry* v = check_scope_lookup(c->scope, e->name);
        if (!v || !v->has_int_value) return false;
        *out = v->int_value;
        return true;
    }
    case EXPR_FIELD: {
        if (!e->is_enum_variant || !e->object || e->object->kind != EXPR_IDENT) return false;
        EnumInfo* en = check_enum(c, e->object->name);
        if (!en) return false;
        const VariantInfo* v = check_find_variant(en, e->field_name);
        if (!v) return false;
        *out = v->value;
        return true;
    }
    case EXPR_SIZEOF: {
        LayoutTarget lt = layout_target(c);
        int32_t size = layout_size_of(&lt, e->type_operand);
        if (size <= 0) return false;
        *out = size;
        return true;
    }
    default:
        return false;
    }
}

// An operation whose operands are being evaluated: after its left operand
// (`right` clear) or its right one.
struct Pending {
    const ExprNode* e;
    bool right;
    int64_t left_value;
};

// Evaluates operands left to right with a stack of pending operations, so a
// chain of any length needs no recursion. Nothing is known as soon as any
// operand is not; && and || skip their right operand when the left decides.
bool evaluate(Checker* c, const ExprNode* e, int64_t* out) {
    std::vector<Pending> pending;
    for (;;) {
        // Down the first operands to a node without any.
        int64_t v;
        for (;;) {
            if (!e) return false;
            if (e->kind == EXPR_UNARY) {
                if (e->op != OP_NEG && e->op != OP_BITNOT && e->op != OP_NOT) return false;
                pending.push_back(Pending{e, false, 0});
                e = e->operand;
            } else if (e->kind == EXPR_BINARY) {
                pending.push_back(Pending{e, false, 0});
                e = e->left;
            } else if (e->kind == EXPR_CAST) {
                pending.push_back(Pending{e, false, 0});
                e = e->value;
            } else {
                if (!leaf_value(c, e, &v)) return false;
                break;
            }
        }
        // Up through the operations that v completes, until one needs its
        // right operand.
        e = nullptr;
        while (!e) {
            if (pending.empty()) {
                *out = v;
                return true;
            }
            Pending& p = pending.back();
            const ExprNode* n = p.e;
            if (n->kind == EXPR_UNARY) {
                v = unary_value(n, v, c->target.pointer_bits);
            } else if (n->kind == EXPR_CAST) {
                if (!cast_value(c, n, v, &v)) return false;
            } else if (n->op == OP_AND || n->op == OP_OR) {
                if (!p.right && (n->op == OP_AND ? v == 0 : v != 0)) {
                    v = n->op == OP_AND ? 0 : 1;
                } else if (!p.right) {
                    p.right = true;
                    e = n->right;
                    continue;
                } else {
                    v = v != 0;
                }
            } else if (!p.right) {
                p.right = true;
                p.left_value = v;
                e = n->right;
                continue;
            } else if (!binary_value(n, p.left_value, v, c->target.pointer_bits, &v)) {
                return false;
            }
            pending.pop_back();
        }
    }
}

}  // namespace

bool check_int_fits(int64_t v, const TypeRef* type, int32_t pointer_bits) {
    if (!type || type->kind != TYPE_NAMED || !type->name) return false;
    bool wide = pointer_bits == 64;
    if (strcmp(type->name, "usize") == 0) return v >= 0 && (v < 4294967296LL || wide);
    if (strcmp(type->name, "isize") == 0) return wide || (v >= INT32_MIN && v <= INT32_MAX);
    if (!check_is_int_type(type)) return false;
    IntLimits t;
    return int_limits(type->name, pointer_bits, &t) && v >= t.smallest && v <= t.largest;
}

void check_fold_int(ExprNode* e, const TypeRef* type, int32_t pointer_bits) {
    if (!e || e->kind != EXPR_BINARY) return;
    int64_t a, b, r;
    if (!literal_value(e->left, &a) || !literal_value(e->right, &b)) return;
    IntLimits t;
    if (!type_limits(type, pointer_bits, &t)) return;
    if (!fold(e->op, a, b, t, &r)) return;
    if (r < t.smallest || r > t.largest) return;
    expr_free(e->left);
    expr_free(e->right);
    e->left = nullptr;
    e->right = nullptr;
    e->kind = EXPR_INT;
    e->op = OP_ADD;
    e->int_value = r;
    e->needs_u64 = 0;
}

bool check_const_int(Checker* c, ExprNode* expr, int64_t* out) {
    int64_t v;
    if (!evaluate(c, expr, &v)) return false;
    *out = v;
    return true;
}
