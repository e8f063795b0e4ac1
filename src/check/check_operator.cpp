// Types of the binary and unary operators, with their errors.
#include <cstring>

#include "check/check_body.h"

namespace {

const char* const operator_texts[] = {"+",  "-", "*",  "/", "%", "==", "!=", "<",  ">",  "<=", ">=", "&&",
                                      "||", "&", "|", "^", "<<", ">>", "~", "-",  "!",  "&",  "*"};

const char* op_text(Operator op) {
    return op >= 0 && op <= OP_DEREF ? operator_texts[op] : "?";
}

TypeRef* error_at(const ExprNode* e) { return type_error(e->line, e->column); }
bool is_error(const TypeRef* t) { return t && t->kind == TYPE_ERROR; }
bool is_float_type(const TypeRef* t) { return check_type_is(t, "f32") || check_type_is(t, "f64"); }
bool is_pointer(const TypeRef* t) { return t && t->kind == TYPE_POINTER; }
bool is_enum_type(Checker* c, const TypeRef* t) {
    return t && t->kind == TYPE_NAMED && t->name && check_enum(c, t->name);
}

TypeRef* check_logical(Checker* c, ExprNode* e) {
    TypeRef* l = check_expr(c, e->left, nullptr);
    bool failed = false;
    if (!is_error(l) && !check_type_is(l, "bool")) {
        type_free(check_error(c, e->left->line, e->left->column, "left side of '%s' must be bool", op_text(e->op)));
        failed = true;
    }
    TypeRef* r = check_expr(c, e->right, nullptr);
    if (!is_error(r) && !check_type_is(r, "bool")) {
        type_free(check_error(c, e->right->line, e->right->column, "right side of '%s' must be bool", op_text(e->op)));
        failed = true;
    }
    return failed ? error_at(e) : type_named("bool", e->line, e->column);
}

TypeRef* check_shift(Checker* c, ExprNode* e, TypeRef* expected) {
    TypeRef* l = check_expr(c, e->left, expected);
    TypeRef* r = check_expr(c, e->right, nullptr);
    if (is_error(l) || is_error(r)) return error_at(e);
    if (check_is_int_type(l) && check_is_int_type(r)) return type_clone(l);
    return check_error(c, e->line, e->column, "'%s' works on integers only", op_text(e->op));
}

TypeRef* check_add_sub(Checker* c, ExprNode* e, TypeRef* l, TypeRef* r) {
    bool minus = e->op == OP_SUB;
    if (is_pointer(l) && is_pointer(r)) {
        if (!minus) return check_error(c, e->line, e->column, "cannot add two pointers together");
        if (type_equal(l->elem, r->elem)) return type_named("i64", e->line, e->column);
        char a[128], b[128];
        check_type_text(r, a, sizeof a);
        check_type_text(l, b, sizeof b);
        return check_error(c, e->line, e->column, "cannot subtract %s from %s -- they point at different types", a, b);
    }
    if (is_pointer(l) || is_pointer(r)) {
        TypeRef* other = is_pointer(l) ? r : l;
        if (check_is_int_type(other)) {
            if (minus && is_pointer(r))
                return check_error(c, e->line, e->column, "cannot subtract a pointer from an integer");
            return type_clone(is_pointer(l) ? l : r);
        }
        return check_error(c, e->line, e->column, "pointer arithmetic needs an integer offset, not %s",
                           other->kind == TYPE_NAMED && other->name ? other->name : "this");
    }
    if (!type_equal(l, r)) {
        char a[128], b[128];
        check_type_text(l, a, sizeof a);
        check_type_text(r, b, sizeof b);
        return check_error(c, e->line, e->column, "operator '%s' requires both operands to have the same type (got %s and %s)",
                           op_text(e->op), a, b);
    }
    if (!check_is_numeric_type(l)) return check_error(c, e->line, e->column, "arithmetic operators require numeric operands");
    return type_clone(l);
}

TypeRef* check_comparison(Checker* c, ExprNode* e, TypeRef* l) {
    if (is_enum_type(c, l) || check_is_numeric_type(l) || is_pointer(l)) return type_named("bool", e->line, e->column);
    bool equality = e->op == OP_EQ || e->op == OP_NE;
    if (equality && (check_type_is(l, "bool") || l->kind == TYPE_FN)) return type_named("bool", e->line, e->column);
    if (check_type_is(l, "str"))
        return check_error(c, e->line, e->column,
                           "cannot compare strings with '%s' -- use str_eq(a, b) from standard.cvh to compare their contents",
                           op_text(e->op));
    if (equality)
        return check_error(c, e->line, e->column,
                           "cannot compare these values with '%s' -- only numbers, bool, enums, and pointers can be "
                           "compared directly (compare individual fields instead)",
                           op_text(e->op));
    return check_error(c, e->line, e->column,
                       "cannot order these values with '%s' -- only numbers and enums have an ordering", op_text(e->op));
}

TypeRef* check_arithmetic(Checker* c, ExprNode* e, TypeRef* expected) {
    bool comparison = e->op >= OP_EQ && e->op <= OP_GE;
    TypeRef* hint = comparison ? nullptr : expected;
    TypeRef *l, *r;
    if (check_is_number_literal(e->left) && !check_is_number_literal(e->right)) {
        r = check_expr(c, e->right, hint);
        l = check_expr(c, e->left, is_error(r) ? nullptr : r);
    } else {
        l = check_expr(c, e->left, hint);
        r = check_expr(c, e->right, is_error(l) ? nullptr : l);
    }
    if (is_error(l) || is_error(r)) return error_at(e);
    if (e->op == OP_ADD || e->op == OP_SUB) return check_add_sub(c, e, l, r);
    if (!type_equal(l, r)) {
        char a[128], b[128];
        check_type_text(l, a, sizeof a);
        check_type_text(r, b, sizeof b);
        return check_error(c, e->line, e->column, "operator '%s' requires both operands to have the same type (got %s and %s)",
                           op_text(e->op), a, b);
    }
    if (comparison) return check_comparison(c, e, l);
    if (!check_is_numeric_type(l)) return check_error(c, e->line, e->column, "arithmetic operators require numeric operands");
    if (e->op == OP_MOD && is_float_type(l))
        return check_error(c, e->line, e->column,
                           "'%%' only works on integers -- for floats, use the built-in fmod_f64(a, b)");
    if ((e->op == OP_BITAND || e->op == OP_BITOR || e->op == OP_BITXOR) && !check_is_int_type(l))
        return check_error(c, e->line, e->column, "'%s' works on integers only", op_text(e->op));
    return type_clone(l);
}

bool is_place(const ExprNode* e) {
    return e->kind == EXPR_IDENT || e->kind == EXPR_FIELD || e->kind == EXPR_INDEX ||
           (e->kind == EXPR_UNARY && e->op == OP_DEREF);
}

}  // namespace

TypeRef* check_binary(Checker* c, ExprNode* e, TypeRef* expected) {
    TypeRef* t;
    if (e->op == OP_AND || e->op == OP_OR)
        t = check_logical(c, e);
    else if (e->op == OP_SHL || e->op == OP_SHR)
        t = check_shift(c, e, expected);
    else
        t = check_arithmetic(c, e, expected);
    if (check_is_int_type(t)) check_fold_int(e, t);
    return t;
}

TypeRef* check_unary(Checker* c, ExprNode* e, TypeRef* expected) {
    ExprNode* saved_address = c->address_operand;
    ExprNode* operand = e->operand;
    TypeRef* t = nullptr;
    switch (e->op) {
    case OP_NEG: {
        uint8_t saved_negating = c->negating;
        if (operand->kind == EXPR_INT) c->negating = 1;
        t = check_expr(c, operand, expected);
        c->negating = saved_negating;
        if (is_error(t)) break;
        t = check_is_numeric_type(t) ? type_clone(t)
                                     : check_error(c, e->line, e->column, "unary '-' requires a numeric operand");
        c->address_operand = saved_address;
        return t;
    }
    case OP_BITNOT:
        t = check_expr(c, operand, expected);
        if (is_error(t)) break;
        c->address_operand = saved_address;
        return check_is_int_type(t) ? type_clone(t) : check_error(c, e->line, e->column, "unary '~' works on integers only");
    case OP_NOT:
        t = check_expr(c, operand, nullptr);
        if (is_error(t)) break;
        c->address_operand = saved_address;
        return check_type_is(t, "bool") ? type_named("bool", e->line, e->column)
                                        : check_error(c, e->line, e->column, "unary '!' requires a bool operand");
    case OP_ADDR: {
        c->address_operand = operand;
        t = check_expr(c, operand, nullptr);
        c->address_operand = saved_address;
        if (is_error(t)) break;
        if (!is_place(operand)) return check_error(c, e->line, e->column, "cannot take the address of a temporary value");
        if (operand->kind == EXPR_INDEX && check_type_is(operand->object->type, "str"))
            return check_error(c, e->line, e->column, "cannot take the address of a str byte -- strings are read-only");
        return type_pointer(type_clone(t), e->line, e->column);
    }
    case OP_DEREF:
        t = check_expr(c, operand, nullptr);
        if (is_error(t)) break;
        c->address_operand = saved_address;
        if (!is_pointer(t)) return check_error(c, e->line, e->column, "cannot dereference a non-pointer value");
        return t->elem ? type_clone(t->elem) : check_error(c, e->line, e->column, "cannot dereference a non-pointer value");
    default:
        break;
    }
    c->address_operand = saved_address;
    return error_at(e);
}
