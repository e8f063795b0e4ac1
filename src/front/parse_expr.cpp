// Expressions: binary operators by precedence climbing, unary operators,
// primary forms with their postfix chain, lambdas and explicit type arguments.
#include "front/parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "base/small_stack.h"
#include "base/texts.h"

// ---- binary operators ---------------------------------------------------------

// The binary operators by token kind, with their level: 1 is the loosest (||),
// 9 the tightest (* / %), 0 no binary operator. Every level is
// left-associative; its right operand holds only operators of tighter levels,
// and the operands of level 9 are cast expressions.
struct BinaryOp {
    uint8_t level;
    Operator op;
};

// The array is wrapped in a struct because a C++ function cannot return a bare array. It is
// indexed directly by token kind, so an index must lie in 0..TOK_ERROR.
struct BinaryOps {
    BinaryOp of[TOK_ERROR + 1];
};

constexpr BinaryOps make_binary_ops() {
    // Value-initialisation sets every level to 0, so a kind with no line below counts as no binary
    // operator. A new operator needs one line here and no change in parse_binary.
    BinaryOps t{};
    t.of[TOK_PIPEPIPE] = {1, OP_OR};
    t.of[TOK_AMPAMP] = {2, OP_AND};
    t.of[TOK_EQEQ] = {3, OP_EQ};
    t.of[TOK_BANGEQ] = {3, OP_NE};
    t.of[TOK_LT] = {3, OP_LT};
    t.of[TOK_GT] = {3, OP_GT};
    t.of[TOK_LTEQ] = {3, OP_LE};
    t.of[TOK_GTEQ] = {3, OP_GE};
    // Bit operators bind tighter than comparisons, unlike in C: in `a & 1 == 0` the right operand
    // of & is parsed at level 7 and stops at == (level 3), which gives (a & 1) == 0.
    t.of[TOK_PIPE] = {4, OP_BITOR};
    t.of[TOK_CARET] = {5, OP_BITXOR};
    t.of[TOK_AMP] = {6, OP_BITAND};
    t.of[TOK_SHL] = {7, OP_SHL};
    t.of[TOK_SHR] = {7, OP_SHR};
    t.of[TOK_PLUS] = {8, OP_ADD};
    t.of[TOK_MINUS] = {8, OP_SUB};
    t.of[TOK_STAR] = {9, OP_MUL};
    t.of[TOK_SLASH] = {9, OP_DIV};
    t.of[TOK_PERCENT] = {9, OP_MOD};
    return t;
}

// Evaluated at compile time, so an entry outside the array would fail to compile instead of
// writing past the end.
constexpr BinaryOps binary_ops = make_binary_ops();

// The levels whose right operand may be skipped at run time (|| and &&): a
// `try` is refused in it.
constexpr int LAST_SHORT_CIRCUIT_LEVEL = 2;

static ExprNode* parse_cast(Parser* p);

// An expression whose operators are all of level min_level or tighter, by
// precedence climbing: each operand is read once, and a tighter operator after
// it makes the right operand of the looser one before it.
static ExprNode* parse_binary(Parser* p, int min_level) {
    // No nesting is counted here: each recursion below raises min_level by at least one, so these
    // calls alone go at most ten deep. Deeper nesting passes through parse_unary, which counts it.
    ExprNode* left = parse_cast(p);
    if (!left) return nullptr;
    for (;;) {
        Token* t = parse_current(p);
        if (t->kind < 0 || t->kind > TOK_ERROR) break;
        const BinaryOp& found = binary_ops.of[t->kind];
        // An operator that fails the parse_same_line test is left alone, so that a following line
        // such as `*p = 1` can start a statement instead of becoming a product with the operand
        // before it.
        if (found.level == 0 || found.level < min_level || !parse_same_line(p)) break;
        int32_t line = t->line, column = t->column;
        parse_advance(p);
        bool short_circuit = found.level <= LAST_SHORT_CIRCUIT_LEVEL;
        // A counter, not a flag, because such operands nest: in `a || (b && c)` it goes up twice
        // and must come down twice. It is lowered before the null test, so a failed operand leaves
        // it balanced too.
        if (short_circuit) p->try_forbidden++;
        // In `a - b * c - d` the first minus (level 8) asks for a right operand of level 9: that
        // call takes b * c and stops at the second minus. The loop then goes on with a - (b * c)
        // as its left side.
        ExprNode* right = parse_binary(p, found.level + 1);
        if (short_circuit) p->try_forbidden--;
        if (!right) {
            expr_free(left);
            return nullptr;
        }
        left = expr_binary(found.op, left, right, line, column);
    }
    return left;
}

ExprNode* parse_expression(Parser* p) {
    return parse_binary(p, 1);
}

// A cast binds looser than the unary operators and tighter than the binary ones: `-x as i64` casts
// the negated value, while `a * b as i64` casts only b. Casts chain from the left, so `x as u8 as
// i32` goes to u8 first.
static ExprNode* parse_cast(Parser* p) {
    ExprNode* e = parse_unary(p);
    while (e && parse_current(p)->kind == TOK_AS && parse_same_line(p)) {
        Token* as = parse_current(p);
        int32_t line = as->line, column = as->column;
        parse_advance(p);
        TypeRef* t = parse_type(p);
        if (!t) {
            expr_free(e);
            return nullptr;
        }
        e = expr_cast(e, t, line, column);
    }
    return e;
}

// ---- unary ------------------------------------------------------------------

static ExprNode* parse_unary_inner(Parser* p) {
    Token* t = parse_current(p);
    // `try` is matched by its text and counts only when an identifier follows on the same line.
    // Otherwise, as in `try(x)`, the token goes on to the switch like any other.
    if (parse_token_is(t, "try")) {
        Token* next = parse_peek(p, 1);
        if (next->kind == TOK_IDENTIFIER && next->line == t->line) return parse_try(p);
    }
    Operator op;
    switch (t->kind) {
    case TOK_MINUS: op = OP_NEG; break;
    case TOK_TILDE: op = OP_BITNOT; break;
    case TOK_BANG: op = OP_NOT; break;
    case TOK_AMP: op = OP_ADDR; break;
    case TOK_STAR: op = OP_DEREF; break;
    default: return parse_postfix(p);
    }
    int32_t line = t->line, column = t->column;
    parse_advance(p);
    // Recursing through parse_unary applies prefixes from the right, so `-~x` negates ~x. The
    // innermost operand is a whole postfix chain: `-a[0]` negates the element, and `&p.x` takes
    // the address of the field.
    ExprNode* operand = parse_unary(p);
    return operand ? expr_unary(op, operand, line, column) : nullptr;
}

// Each operand of a nested expression comes through here, so this is where expression depth is
// counted. parse_leave runs even when parse_enter refuses, so parse_enter has to count the level
// in both cases.
ExprNode* parse_unary(Parser* p) {
    ExprNode* e = parse_enter(p) ? parse_unary_inner(p) : nullptr;
    parse_leave(p);
    return e;
}

// ---- lists of expressions ----------------------------------------------------

// Lists are gathered on the stack and the tree keeps a copy of exactly their
// size: most calls and literals have a handful of items.
typedef SmallStack<ExprNode*, 8> ExprList;

static void free_exprs(ExprList* list) {
    for (uint64_t i = 0; i < list->count; i++) expr_free(list->items[i]);
    list->count = 0;
}

// The arguments are never null, even when there are none: null means failure.
ExprNode** parse_call_args(Parser* p, uint64_t* count) {
    // The caller has consumed the '('. On failure the arguments read so far are freed here, while
    // the callee stays the caller's to free.
    ExprList args;
    *count = 0;
    if (!parse_accept(p, TOK_RPAREN)) {
        for (;;) {
            ExprNode* e = parse_expression(p);
            if (!e) {
                free_exprs(&args);
                return nullptr;
            }
            args.push(e);
            // After a comma another argument is required: in `f(a,)` the loop goes on to
            // parse_expression, which fails at ')'.
            if (parse_accept(p, TOK_COMMA)) continue;
            if (!parse_expect(p, TOK_RPAREN, "expected ')' after arguments")) {
                free_exprs(&args);
                return nullptr;
            }
            break;
        }
    }
    *count = args.count;
    // Callers take null for failure, so `f()` relies on copy_exact giving a non-null pointer for
    // zero items.
    return args.copy_exact();
}

// At '[': the elements up to ']'. An empty literal keeps no array at all.
static ExprNode* parse_array_literal(Parser* p, int32_t line, int32_t column) {
    parse_advance(p);
    ExprList elements;
    if (parse_current(p)->kind != TOK_RBRACKET) {
        for (;;) {
            ExprNode* e = parse_expression(p);
            if (!e) {
                free_exprs(&elements);
                return nullptr;
            }
            elements.push(e);
            if (!parse_accept(p, TOK_COMMA)) break;
        }
    }
    if (!parse_expect(p, TOK_RBRACKET, "expected ']' after array elements")) {
        free_exprs(&elements);
        return nullptr;
    }
    return expr_array_literal(elements.count ? elements.copy_exact() : nullptr, elements.count, line, column);
}

// ---- lambdas ----------------------------------------------------------------

typedef SmallStack<Param, 8> ParamList;

static void free_params(ParamList* params) {
    for (uint64_t i = 0; i < params->count; i++) {
        text_release(params->items[i].name);
        type_free(params->items[i].type);
    }
    params->count = 0;
}

// parse_primary comes here only after seeing `fn` followed by '(', so both tokens are skipped
// without a test.
static ExprNode* parse_lambda(Parser* p) {
    Token* fn = parse_current(p);
    int32_t line = fn->line, column = fn->column;
    parse_advance(p);  // fn
    parse_advance(p);  // (
    ParamList params;
    if (!parse_accept(p, TOK_RPAREN)) {
        for (;;) {
            Token* name = parse_current(p);
            if (name->kind != TOK_IDENTIFIER) {
                parse_error_expected(p, "expected parameter name");
                free_params(&params);
                return nullptr;
            }
            parse_advance(p);
            if (!parse_expect(p, TOK_COLON, "expected ':' after parameter name")) {
                free_params(&params);
                return nullptr;
            }
            TypeRef* t = parse_type(p);
            if (!t) {
                free_params(&params);
                return nullptr;
            }
            // The name's text is taken only once the type has parsed, so the failures above have
            // only complete pairs to free. The token is read after the parser has moved past it,
            // which relies on tokens staying in place.
            params.push(Param{parse_shared_text(name), t});
            if (parse_accept(p, TOK_COMMA)) continue;
            if (!parse_expect(p, TOK_RPAREN, "expected ')' after parameters")) {
                free_params(&params);
                return nullptr;
            }
            break;
        }
    }
    TypeRef* result;
    if (parse_accept(p, TOK_COLON)) {
        result = parse_type(p);
        if (!result) {
            free_params(&params);
            return nullptr;
        }
    } else {
        result = type_inferred(line, column);
    }
    parse_push_block(p, TOK_ENDFN, "function", line);
    // The body is a function of its own, so a ban on `try` around the lambda does not reach into
    // it. For a lambda on the right of `a ||` the count is at least 1 outside, 0 while the body is
    // parsed, and back to its old value afterwards.
    int32_t saved = p->try_forbidden;
    p->try_forbidden = 0;
    Stmt* body = parse_block(p);
    p->try_forbidden = saved;
    parse_close_block(p);
    // No parameters, no array.
    Param* kept = params.count ? params.copy_exact() : nullptr;
    Decl* d = decl_fn("<lambda>", kept, params.count, result, body, nullptr, 0, line, column);
    d->file = p->file;
    return expr_closure(d, line, column);
}

// ---- explicit type arguments ------------------------------------------------

// At '<' after a name: whether a type-argument list closes right before '('.
static bool type_args_ahead(Parser* p) {
    // This only peeks, so a false answer leaves the parser at '<'. For `f<Box<i32>>(x)` the
    // nesting goes 1, 2, then 0 at `>>`, and the '(' after it gives true. By the same count `a < b
    // > (c)` is read as a generic call.
    int32_t nesting = 0;
    for (uint64_t k = 0; k < 64; k++) {
        switch (parse_peek(p, k)->kind) {
        case TOK_LT: nesting++; break;
        case TOK_GT: nesting--; break;
        case TOK_SHR: nesting -= 2; break;
        case TOK_IDENTIFIER: case TOK_INT_LITERAL: case TOK_STAR: case TOK_LBRACKET: case TOK_RBRACKET:
        case TOK_COMMA: case TOK_DOT:
            break;
        default:
            return false;
        }
        // More lists closed than opened: in `a < b >> (c)` the count goes from 1 to -1, so this
        // stays a comparison with a shift.
        if (nesting < 0) return false;
        if (nesting == 0) return parse_peek(p, k + 1)->kind == TOK_LPAREN;
    }
    return false;
}

// Takes over callee, which ends up in the call node or is freed by fail.
static ExprNode* parse_generic_call(Parser* p, ExprNode* callee) {
    parse_advance(p);  // <
    SmallStack<TypeRef*, 4> types;
    auto fail = [&]() -> ExprNode* {
        for (uint64_t i = 0; i < types.count; i++) type_free(types.items[i]);
        expr_free(callee);
        return nullptr;
    };
    for (;;) {
        TypeRef* t = parse_type(p);
        if (!t) return fail();
        types.push(t);
        if (!parse_accept(p, TOK_COMMA)) break;
    }
    // A nested list can end in one `>>` token, which a plain expect of `>` would not match.
    if (!parse_close_type_args(p, "expected '>' after the type arguments")) return fail();
    Token* open = parse_current(p);
    int32_t line = open->line, column = open->column;
    if (!parse_expect(p, TOK_LPAREN, "expected '(' after the type arguments")) return fail();
    uint64_t arg_count;
    ExprNode** args = parse_call_args(p, &arg_count);
    if (!args) return fail();
    ExprNode* call = expr_call(callee, args, arg_count, line, column);
    // The types are handed to the node last, once nothing can fail any more; running fail after
    // this would free types that the node holds.
    call->type_args = types.copy_exact();
    call->type_arg_count = types.count;
    return call;
}

// ---- struct literals ----------------------------------------------------------

static ExprNode* parse_struct_literal(Parser* p, ExprNode* name) {
    // A shared name outlives its node; any other is copied.
    char* type_name;
    if (name->kind == EXPR_IDENT && text_is_shared(name->name)) {
        type_name = name->name;
    } else if (name->kind == EXPR_IDENT) {
        type_name = xstrdup(name->name);
    } else {
        // Room for both parts, the dot and the terminating zero: "geo" and "Point" need 3 + 5 + 2
        // = 10 bytes for "geo.Point". is_name_or_prefixed_name has already ensured that the object
        // is a plain name.
        size_t size = strlen(name->object->name) + strlen(name->field_name) + 2;
        type_name = (char*)xmalloc(size);
        snprintf(type_name, size, "%s.%s", name->object->name, name->field_name);
    }
    // This must follow the branches above, which read the text from the node.
    expr_free(name);
    Token* open = parse_current(p);
    int32_t line = open->line, column = open->column;
    parse_advance(p);  // (
    SmallStack<StructInit, 8> inits;
    auto fail = [&]() -> ExprNode* {
        for (uint64_t i = 0; i < inits.count; i++) {
            text_release(inits.items[i].name);
            expr_free(inits.items[i].value);
        }
        text_release(type_name);
        return nullptr;
    };
    // There is at least one field: parse_postfix chooses this form only when a word and a colon
    // follow the '('.
    for (;;) {
        Token* field = parse_current(p);
        if (!parse_token_is_word(field)) {
            parse_error_expected(p, "expected a field name");
            return fail();
        }
        parse_advance(p);
        if (!parse_expect(p, TOK_COLON, "expected ':' after field name")) return fail();
        ExprNode* value = parse_expression(p);
        if (!value) return fail();
        inits.push(StructInit{parse_shared_text(field), value});
        if (parse_accept(p, TOK_COMMA)) continue;
        if (!parse_expect(p, TOK_RPAREN, "expected ')' after struct literal fields")) return fail();
        break;
    }
    ExprNode* e = expr_struct_literal(type_name, inits.copy_exact(), inits.count, line, column);
    text_release(type_name);
    return e;
}

// ---- primary forms and the postfix chain ------------------------------------

// sizeof(T) and alignof(T).
static ExprNode* parse_type_query(Parser* p, bool is_sizeof) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    parse_advance(p);
    if (!parse_expect(p, TOK_LPAREN, is_sizeof ? "expected '(' after sizeof" : "expected '(' after alignof"))
        return nullptr;
    TypeRef* t = parse_type(p);
    if (!t) return nullptr;
    if (!parse_expect(p, TOK_RPAREN, is_sizeof ? "expected ')' after sizeof's type" : "expected ')' after alignof's type")) {
        type_free(t);
        return nullptr;
    }
    return is_sizeof ? expr_sizeof(t, line, column) : expr_alignof(t, line, column);
}

static ExprNode* parse_offsetof(Parser* p) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    parse_advance(p);
    if (!parse_expect(p, TOK_LPAREN, "expected '(' after offsetof")) return nullptr;
    TypeRef* t = parse_type(p);
    if (!t) return nullptr;
    if (!parse_expect(p, TOK_COMMA, "expected ',' and a field name after offsetof's type, as in offsetof(Point, y)")) {
        type_free(t);
        return nullptr;
    }
    Token* field = parse_current(p);
    if (field->kind != TOK_IDENTIFIER) {
        parse_error_expected(p, "expected a field name");
        type_free(t);
        return nullptr;
    }
    parse_advance(p);
    if (!parse_expect(p, TOK_RPAREN, "expected ')' after offsetof's field")) {
        type_free(t);
        return nullptr;
    }
    return expr_offsetof(t, field->text, line, column);
}

static ExprNode* parse_primary(Parser* p) {
    Token* t = parse_current(p);
    int32_t line = t->line, column = t->column;
    switch (t->kind) {
    case TOK_INT_LITERAL: {
        // A value above the int64_t range turns negative in this cast: 9223372036854775808 becomes
        // -9223372036854775808. needs_u64 is copied from the token because the signed value alone
        // does not show that.
        ExprNode* e = expr_int((int64_t)t->int_value, line, column);
        e->needs_u64 = t->needs_u64;
        parse_advance(p);
        return e;
    }
    case TOK_FLOAT_LITERAL:
        parse_advance(p);
        return expr_float(t->float_value, line, column);
    case TOK_STRING_LITERAL:
        parse_advance(p);
        return expr_string(t->string_bytes, t->string_length, line, column);
    case TOK_TRUE: case TOK_FALSE:
        parse_advance(p);
        return expr_bool(t->kind == TOK_TRUE, line, column);
    case TOK_FN:
        if (parse_peek(p, 1)->kind == TOK_LPAREN) return parse_lambda(p);
        break;
    case TOK_SIZEOF:
        return parse_type_query(p, true);
    case TOK_ALIGNOF:
        return parse_type_query(p, false);
    case TOK_OFFSETOF:
        return parse_offsetof(p);
    case TOK_LPAREN: {
        parse_advance(p);
        ExprNode* e = parse_expression(p);
        if (!e) return nullptr;
        if (!parse_expect(p, TOK_RPAREN, "expected ')' after expression")) {
            expr_free(e);
            return nullptr;
        }
        // Parentheses leave no node, so `(f)(x)` gives a tree of the same shape as `f(x)`. They do
        // not lift a ban on `try` either: `a || (try f())` is still parsed with the count raised.
        return e;
    }
    case TOK_LBRACKET:
        return parse_array_literal(p, line, column);
    case TOK_IDENTIFIER:
        parse_advance(p);
        return expr_ident(t->text, line, column);
    default:
        break;
    }
    parse_error_expected(p, "expected an expression");
    return nullptr;
}

// True for `Point` and `geo.Point` but not for `a.b.c`, whose object is itself a field.
// parse_struct_literal depends on this when it reads the object's name.
static bool is_name_or_prefixed_name(const ExprNode* e) {
    return e->kind == EXPR_IDENT || (e->kind == EXPR_FIELD && e->object && e->object->kind == EXPR_IDENT);
}

static ExprNode* parse_call(Parser* p, ExprNode* callee) {
    Token* open = parse_current(p);
    int32_t line = open->line, column = open->column;
    parse_advance(p);
    uint64_t count;
    ExprNode** args = parse_call_args(p, &count);
    if (!args) {
        expr_free(callee);
        return nullptr;
    }
    return expr_call(callee, args, count, line, column);
}

ExprNode* parse_postfix(Parser* p) {
    ExprNode* e = parse_primary(p);
    // Each turn wraps e in one more node, so `a.b[0](x)` becomes a call of an index of a field. A
    // helper that fails has freed e and returns null, which ends the loop.
    while (e && parse_same_line(p)) {
        Token* t = parse_current(p);
        int32_t line = t->line, column = t->column;
        if (t->kind == TOK_DOT) {
            parse_advance(p);
            Token* field = parse_current(p);
            if (!parse_token_is_word(field)) {
                parse_error_expected(p, "expected field name after '.'");
                expr_free(e);
                return nullptr;
            }
            parse_advance(p);
            e = expr_field(e, field->text, line, column);
        } else if (t->kind == TOK_LBRACKET) {
            parse_advance(p);
            ExprNode* index = parse_expression(p);
            if (!index) {
                expr_free(e);
                return nullptr;
            }
            Token* word = parse_current(p);
            if (parse_token_is(word, "to") || word->kind == TOK_UNTIL) {
                // `s[2 to 5]` includes its end and covers 2 through 5; `s[2 until 5]` stops before
                // it, at 4.
                uint8_t inclusive = word->kind != TOK_UNTIL;
                parse_advance(p);
                ExprNode* end = parse_expression(p);
                if (!end || !parse_expect(p, TOK_RBRACKET, "expected ']' after the end of the piece")) {
                    expr_free(e);
                    expr_free(index);
                    expr_free(end);
                    return nullptr;
                }
                e = expr_piece(e, index, end, inclusive, line, column);
            } else {
                if (!parse_expect(p, TOK_RBRACKET,
                                  "expected ']' after index (or `until`/`to` for a piece, like s[2 until 5])")) {
                    expr_free(e);
                    expr_free(index);
                    return nullptr;
                }
                e = expr_index(e, index, line, column);
            }
        } else if (is_name_or_prefixed_name(e) && t->kind == TOK_LT) {
            // These are no type arguments, so '<' stays unread and parse_binary can take it as
            // less-than.
            if (!type_args_ahead(p)) break;
            e = parse_generic_call(p, e);
        } else if (t->kind == TOK_LPAREN) {
            // Two tokens of lookahead tell the literal `Point(x: 1)` from the call `f(x)`.
            // `Point()` names no field and is therefore a call.
            if (is_name_or_prefixed_name(e) && parse_token_is_word(parse_peek(p, 1)) &&
                parse_peek(p, 2)->kind == TOK_COLON)
                e = parse_struct_literal(p, e);
            else
                e = parse_call(p, e);
        } else {
            break;
        }
    }
    return e;
}
