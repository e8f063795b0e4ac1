// Types of the binary and unary operators, with their errors.
#include <cstring>

#include "check/check_body.h"

namespace {

// Works out the type of an operator expression in steps: check_binary_part and check_unary_part
// first ask for an operand, then are called again with its type, until they hand back a finished
// type. What must outlast a call is kept in the ExprStep: the stage, the first operand's type,
// which side went first and the saved checker settings. Once both operands of a binary operator
// are typed, logical_end, shift_end or arithmetic_end decides the result; arithmetic_end passes +
// and - to check_add_sub and comparisons to check_comparison. An operand that is already an error
// type brings no second message.
const char* const operator_texts[] = {"+",  "-", "*",  "/", "%", "==", "!=", "<",  ">",  "<=", ">=", "&&",
                                      "||", "&", "|", "^", "<<", ">>", "~", "-",  "!",  "&",  "*"};

// The table is indexed by the operator's value, so its texts must keep the order of Operator, with
// OP_DEREF's last. '-', '&' and '*' each stand there twice, for their binary and unary forms. A
// value outside the range gives "?".
const char* op_text(Operator op) {
    return op >= 0 && op <= OP_DEREF ? operator_texts[op] : "?";
}

// Gives an error type without a message; check_error is the call that reports.
TypeRef* error_at(const ExprNode* e) { return type_error(e->line, e->column); }
bool is_error(const TypeRef* t) { return t && t->kind == TYPE_ERROR; }
bool is_float_type(const TypeRef* t) { return check_type_is(t, "f32") || check_type_is(t, "f64"); }
bool is_pointer(const TypeRef* t) { return t && t->kind == TYPE_POINTER; }
bool is_enum_type(Checker* c, const TypeRef* t) {
    return t && t->kind == TYPE_NAMED && t->name && check_enum(c, t->name);
}

// && and ||, once both operands are checked; `failed` tells whether the left
// one was reported.
TypeRef* logical_end(Checker* c, ExprNode* e, bool failed, TypeRef* r) {
    // A right side that is itself an error leaves `failed` as it was, so `a && bad` with a bool on
    // the left still has type bool. Only an operand of a wrong type makes the result an error.
    if (!is_error(r) && !check_type_is(r, "bool")) {
        // The type check_error returns is not the result here, so it is freed at once.
        type_free(check_error(c, e->right->line, e->right->column, "right side of '%s' must be bool", op_text(e->op)));
        failed = true;
    }
    return failed ? error_at(e) : type_named("bool", e->line, e->column);
}

// << and >>, once both operands are checked.
TypeRef* shift_end(Checker* c, ExprNode* e, TypeRef* l, TypeRef* r) {
    if (is_error(l) || is_error(r)) return error_at(e);
    // The two integer types need not match: the result takes the left one, so an i64 shifted by
    // another integer type stays i64.
    if (check_is_int_type(l) && check_is_int_type(r)) return type_share_copy(l);
    return check_error(c, e->line, e->column, "'%s' works on integers only", op_text(e->op));
}

// Pointers are dealt with first, because a pointer and its offset differ in type and would fail
// the type_equal test further down. With p and q of type *i64 and an integer n, p - q is i64, and
// p + n, n + p and p - n are *i64, while p + q and n - p are errors.
TypeRef* check_add_sub(Checker* c, ExprNode* e, TypeRef* l, TypeRef* r) {
    bool minus = e->op == OP_SUB;
    if (is_pointer(l) && is_pointer(r)) {
        if (!minus) return check_error(c, e->line, e->column, "cannot add two pointers together");
        if (type_equal(l->elem, r->elem)) return type_named("i64", e->line, e->column);
        char a[128], b[128];
        // `a` takes the right operand's type and `b` the left's, since the message names the
        // subtracted one first.
        check_type_text(r, a, sizeof a);
        check_type_text(l, b, sizeof b);
        return check_error(c, e->line, e->column, "cannot subtract %s from %s -- they point at different types", a, b);
    }
    if (is_pointer(l) || is_pointer(r)) {
        // Exactly one side is a pointer at this point, so `other` is the offset.
        TypeRef* other = is_pointer(l) ? r : l;
        if (check_is_int_type(other)) {
            if (minus && is_pointer(r))
                return check_error(c, e->line, e->column, "cannot subtract a pointer from an integer");
            return type_share_copy(is_pointer(l) ? l : r);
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
    return type_share_copy(l);
}

// Looks at the left type only, which is enough because arithmetic_end has already found both types
// equal.
TypeRef* check_comparison(Checker* c, ExprNode* e, TypeRef* l) {
    if (is_enum_type(c, l) || check_is_numeric_type(l) || is_pointer(l)) return type_named("bool", e->line, e->column);
    bool equality = e->op == OP_EQ || e->op == OP_NE;
    if (equality && (check_type_is(l, "bool") || l->kind == TYPE_FN)) return type_named("bool", e->line, e->column);
    // Tested ahead of the general messages, so that strings get the advice about str_eq for
    // ordering operators as well as for == and !=.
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

// Relies on the six comparison operators being neighbours in Operator, from OP_EQ to OP_GE.
bool is_comparison(Operator op) { return op >= OP_EQ && op <= OP_GE; }

// The other operators, once both operands are checked.
TypeRef* arithmetic_end(Checker* c, ExprNode* e, TypeRef* l, TypeRef* r) {
    bool comparison = is_comparison(e->op);
    if (is_error(l) || is_error(r)) return error_at(e);
    // Must come before the type_equal test, which would refuse a pointer plus an integer.
    if (e->op == OP_ADD || e->op == OP_SUB) return check_add_sub(c, e, l, r);
    if (!type_equal(l, r)) {
        char a[128], b[128];
        check_type_text(l, a, sizeof a);
        check_type_text(r, b, sizeof b);
        return check_error(c, e->line, e->column, "operator '%s' requires both operands to have the same type (got %s and %s)",
                           op_text(e->op), a, b);
    }
    // Must come before the numeric test, since comparisons also accept operands that are not
    // numbers, such as bools.
    if (comparison) return check_comparison(c, e, l);
    if (!check_is_numeric_type(l)) return check_error(c, e->line, e->column, "arithmetic operators require numeric operands");
    // Floats pass the numeric test, so % and the bit operators each narrow it down themselves.
    if (e->op == OP_MOD && is_float_type(l))
        return check_error(c, e->line, e->column,
                           "'%%' only works on integers -- for floats, use the built-in fmod_f64(a, b)");
    if ((e->op == OP_BITAND || e->op == OP_BITOR || e->op == OP_BITXOR) && !check_is_int_type(l))
        return check_error(c, e->line, e->column, "'%s' works on integers only", op_text(e->op));
    return type_share_copy(l);
}

// Judges by the form of the expression alone: x, s.f, a[i] and *p qualify, a + b does not.
bool is_place(const ExprNode* e) {
    return e->kind == EXPR_IDENT || e->kind == EXPR_FIELD || e->kind == EXPR_INDEX ||
           (e->kind == EXPR_UNARY && e->op == OP_DEREF);
}

}  // namespace

// A binary operator: the operand that goes first, then the other, then the
// rest; both operands go through check_expr's stack, so a ladder of operators
// of rising precedence nests no checks either. && and || check their left
// operand and then their right one, without expected types; << and >> their
// left one with the expected type and their right one without. The others
// check the right operand first when the left is a flexible literal and the
// right is not, else the left first; the expression's expected type goes to
// that operand (none for comparisons), and its type to the other. An integer
// result folds two literal operands into one literal.
ExprNext check_binary_part(Checker* c, ExprStep* step, TypeRef* operand_type) {
    ExprNode* e = step->e;
    bool logical = e->op == OP_AND || e->op == OP_OR;
    bool shift = e->op == OP_SHL || e->op == OP_SHR;
    if (step->stage == 0) {
        // The stage moves on before the operand is asked for, so the next call arrives with that
        // operand's type.
        step->stage = 1;
        if (logical) return check_operand(e->left, nullptr);
        if (shift) return check_operand(e->left, step->expected);
        // A comparison's expected type describes its result, not its operands, so it is not passed
        // down.
        TypeRef* hint = is_comparison(e->op) ? nullptr : step->expected;
        // In `1 + x` x is checked first and its type becomes the hint for 1; in `1 + 2` both are
        // literals, so the left goes first.
        step->right_first = check_is_number_literal(e->left) && !check_is_number_literal(e->right);
        return check_operand(step->right_first ? e->right : e->left, hint);
    }
    if (step->stage == 1) {
        TypeRef* first = operand_type;
        step->first_type = first;
        step->stage = 2;
        if (logical && !is_error(first) && !check_type_is(first, "bool")) {
            type_free(check_error(c, e->left->line, e->left->column, "left side of '%s' must be bool", op_text(e->op)));
            // Remembered rather than returned, so that the right side is still checked and its own
            // errors are reported.
            step->failed = 1;
        }
        if (logical || shift) return check_operand(e->right, nullptr);
        // An error type would be a useless hint, so the second operand is then checked without
        // one.
        return check_operand(step->right_first ? e->left : e->right, is_error(first) ? nullptr : first);
    }
    // When the right operand went first, operand_type belongs to the left one, so the arguments
    // are swapped back: the order matters for n - p and for the messages.
    TypeRef* t;
    if (logical)
        t = logical_end(c, e, step->failed, operand_type);
    else if (shift)
        t = shift_end(c, e, step->first_type, operand_type);
    else if (step->right_first)
        t = arithmetic_end(c, e, operand_type, step->first_type);
    else
        t = arithmetic_end(c, e, step->first_type, operand_type);
    // Comparisons, && and || give bool, so they never reach the folding.
    if (check_is_int_type(t)) check_fold_int(e, t, c->target.pointer_bits);
    return check_done(t);
}

// A unary operator: its operand (with `negating` set over an integer literal
// under a minus, and the address operand set under &), then the rest. The
// address operand is restored afterwards.
ExprNext check_unary_part(Checker* c, ExprStep* step, TypeRef* t) {
    ExprNode* e = step->e;
    ExprNode* operand = e->operand;
    if (step->stage == 0) {
        // Saved for each operator, since the finishing stage puts it back whichever one it was.
        step->saved_address = c->address_operand;
        TypeRef* expected = nullptr;
        switch (e->op) {
        case OP_NEG:
            step->saved_negating = c->negating;
            // Set only for a literal directly under the minus; for another operand the flag keeps
            // the value it had.
            if (operand->kind == EXPR_INT) c->negating = 1;
            expected = step->expected;
            break;
        case OP_BITNOT:
            expected = step->expected;
            break;
        case OP_NOT:
        case OP_DEREF:
            break;
        case OP_ADDR:
            // Holds the operand's node itself, and a nested & replaces it for a while, which is
            // why the old value is kept in the step.
            c->address_operand = operand;
            break;
        default:
            return check_done(error_at(e));
        }
        step->stage = 1;
        return check_operand(operand, expected);
    }
    ExprNode* saved_address = step->saved_address;
    switch (e->op) {
    case OP_NEG:
        // Restored before the error test, so that a failed operand does not leave the flag set for
        // later expressions.
        c->negating = step->saved_negating;
        if (is_error(t)) break;
        t = check_is_numeric_type(t) ? type_share_copy(t)
                                     : check_error(c, e->line, e->column, "unary '-' requires a numeric operand");
        c->address_operand = saved_address;
        return check_done(t);
    case OP_BITNOT:
        if (is_error(t)) break;
        c->address_operand = saved_address;
        return check_done(check_is_int_type(t) ? type_share_copy(t)
                                               : check_error(c, e->line, e->column, "unary '~' works on integers only"));
    case OP_NOT:
        if (is_error(t)) break;
        c->address_operand = saved_address;
        return check_done(check_type_is(t, "bool") ? type_named("bool", e->line, e->column)
                                                   : check_error(c, e->line, e->column, "unary '!' requires a bool operand"));
    case OP_ADDR:
        c->address_operand = saved_address;
        if (is_error(t)) break;
        // Tested after the operand's own check, so a bad operand is reported for its own error and
        // not as a temporary.
        if (!is_place(operand))
            return check_done(check_error(c, e->line, e->column, "cannot take the address of a temporary value"));
        // Relies on the operand's check having filled in the indexed object's type.
        if (operand->kind == EXPR_INDEX && check_type_is(operand->object->type, "str"))
            return check_done(
                check_error(c, e->line, e->column, "cannot take the address of a str byte -- strings are read-only"));
        return check_done(type_pointer(type_clone(t), e->line, e->column));
    case OP_DEREF:
        if (is_error(t)) break;
        c->address_operand = saved_address;
        if (!is_pointer(t)) return check_done(check_error(c, e->line, e->column, "cannot dereference a non-pointer value"));
        // A pointer type without an element type has nothing to yield, so it gets the same message
        // as a non-pointer.
        return check_done(t->elem ? type_share_copy(t->elem)
                                  : check_error(c, e->line, e->column, "cannot dereference a non-pointer value"));
    default:
        break;
    }
    // The breaks above meet here: an operand in error gives an error type with no new message, and
    // the address operand is put back first.
    c->address_operand = saved_address;
    return check_done(error_at(e));
}
