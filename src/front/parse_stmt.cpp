// Statements. A statement ends where its grammar ends; bodies are block
// bodies parsed up to their closer.
#include "front/parser.h"

#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "base/small_stack.h"

// An expression parsed where `try` is refused.
static ExprNode* parse_try_forbidden(Parser* p) {
    // This is the counter that parse_binary raises and parse_lambda resets, so bans nest, and a
    // lambda body inside the expression still starts from zero. It is lowered on failure too.
    p->try_forbidden++;
    ExprNode* e = parse_expression(p);
    p->try_forbidden--;
    return e;
}

// Pushes the block, parses its body and closes it (a missing closer is
// reported by the close, and the body is kept all the same).
static Stmt* parse_body(Parser* p, int32_t closer, const char* what, int32_t line) {
    parse_push_block(p, closer, what, line);
    Stmt* body = parse_block(p);
    parse_close_block(p);
    return body;
}

static Stmt* parse_if(Parser* p) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    parse_advance(p);
    // The first condition runs whenever the if does, so this adds no ban on `try`; an elseif
    // condition may never be reached, and so goes through parse_try_forbidden.
    ExprNode* cond = parse_expression(p);
    if (!cond) return nullptr;
    if (!parse_expect(p, TOK_THEN, "expected 'then' after if condition")) {
        expr_free(cond);
        return nullptr;
    }
    // One block covers all the arms, so one `end` closes the whole chain; elseif and else push
    // nothing of their own.
    parse_push_block(p, TOK_END, "if", line);
    SmallStack<IfArm, 4> arms;
    Stmt* else_block = nullptr;
    arms.push(IfArm{cond, parse_block(p)});
    while (parse_current(p)->kind == TOK_ELSEIF) {
        parse_advance(p);
        ExprNode* c = parse_try_forbidden(p);
        if (c && !parse_expect(p, TOK_THEN, "expected 'then' after elseif condition")) {
            expr_free(c);
            c = nullptr;
        }
        if (!c) {
            // Popped, not closed: the statement is given up here, so no `end` is looked for.
            parse_pop_block(p);
            // The arms read so far are wrapped in a statement just to be freed, since stmt_free
            // then takes the conditions and bodies together.
            stmt_free(stmt_if(arms.copy_exact(), arms.count, nullptr, line, column));
            return nullptr;
        }
        arms.push(IfArm{c, parse_block(p)});
    }
    // Read after the elseif loop, so an elseif behind the else is not taken as an arm.
    if (parse_accept(p, TOK_ELSE)) else_block = parse_block(p);
    parse_close_block(p);
    return stmt_if(arms.copy_exact(), arms.count, else_block, line, column);
}

static Stmt* parse_while(Parser* p) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    parse_advance(p);
    // The condition is evaluated again before each pass, so `try` is refused in it, unlike in the
    // first condition of an if.
    ExprNode* cond = parse_try_forbidden(p);
    if (!cond) return nullptr;
    if (!parse_expect(p, TOK_DO, "expected 'do' after while condition")) {
        expr_free(cond);
        return nullptr;
    }
    Stmt* body = parse_body(p, TOK_END, "while loop", line);
    return stmt_while(cond, body, line, column);
}

static Stmt* parse_for(Parser* p) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    parse_advance(p);
    Token* name = parse_current(p);
    if (name->kind != TOK_IDENTIFIER) {
        parse_error_expected(p, "expected loop variable name");
        return nullptr;
    }
    parse_advance(p);
    // The token after the name decides the form: `for x in list do` or `for i = 1, 10, 2 do`.
    if (parse_accept(p, TOK_IN)) {
        ExprNode* iterable = parse_expression(p);
        if (!iterable) return nullptr;
        if (!parse_expect(p, TOK_DO, "expected 'do' after for-in collection")) {
            expr_free(iterable);
            return nullptr;
        }
        Stmt* body = parse_body(p, TOK_END, "for loop", line);
        return stmt_for_in(name->text, iterable, body, line, column);
    }
    if (!parse_expect(p, TOK_EQ, "expected '=' or 'in' after for loop variable")) return nullptr;
    ExprNode* start = parse_expression(p);
    // Both are declared ahead of the first goto because C++ does not allow a jump past their
    // initialisation. They start as null since fail passes on both, whatever has been read by
    // then.
    ExprNode *limit = nullptr, *step = nullptr;
    if (!start) return nullptr;
    if (!parse_expect(p, TOK_COMMA, "expected ',' after for range start")) goto fail;
    limit = parse_try_forbidden(p);
    if (!limit) goto fail;
    if (parse_accept(p, TOK_COMMA)) {
        step = parse_try_forbidden(p);
        if (!step) goto fail;
    }
    if (!parse_expect(p, TOK_DO, "expected 'do' after for range")) goto fail;
    {
        // The braces around this end the scope of body before the fail label; without them the
        // gotos above would jump past its initialisation and not compile.
        Stmt* body = parse_body(p, TOK_END, "for loop", line);
        return stmt_for_range(name->text, start, limit, step, body, line, column);
    }
fail:
    expr_free(start);
    expr_free(limit);
    expr_free(step);
    return nullptr;
}

static Stmt* parse_repeat(Parser* p) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    parse_advance(p);
    parse_push_block(p, TOK_UNTIL, "repeat loop", line);
    Stmt* body = parse_block(p);
    ExprNode* cond;
    // The condition comes after the closer, so it is parsed only when `until` was there. Otherwise
    // a literal false keeps the statement and its body, and no condition is read from unrelated
    // tokens.
    if (parse_close_block(p)) {
        cond = parse_try_forbidden(p);
        if (!cond) {
            stmt_free(body);
            return nullptr;
        }
    } else {
        cond = expr_bool(0, line, column);
    }
    return stmt_repeat(body, cond, line, column);
}

// The name after var, const, a typed-variable keyword, goto, :: or ->.
static Token* expect_name(Parser* p, const char* message) {
    // On a mismatch the token stays unread and null is returned after the report, so callers only
    // have to free what they hold.
    Token* t = parse_current(p);
    if (t->kind != TOK_IDENTIFIER) {
        parse_error_expected(p, message);
        return nullptr;
    }
    parse_advance(p);
    return t;
}

static const char* typed_var_type(const char* keyword) {
    static const char* const table[][2] = {
        {"var_i8", "i8"},   {"var_i16", "i16"},   {"var_i32", "i32"},   {"var_i64", "i64"},
        {"uvar_i8", "u8"},  {"uvar_i16", "u16"},  {"uvar_i32", "u32"},  {"uvar_i64", "u64"},
        {"var_f32", "f32"}, {"var_f64", "f64"},   {"var_bool", "bool"}, {"var_str", "str"},
    };
    // `uvar_i16` gives `u16`, for example. A keyword that is not in the table is returned as it is
    // and ends up as the type's name.
    for (const auto& row : table)
        if (strcmp(row[0], keyword) == 0) return row[1];
    return keyword;
}

static Stmt* parse_var(Parser* p) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    parse_advance(p);
    Token* name = expect_name(p, "expected variable name");
    if (!name) return nullptr;
    TypeRef* type;
    // A typed keyword fixes the type by itself, so in `var_i32 n: i32` the colon is not read as
    // part of the declaration. The other keywords take a type after ':' or leave it to be
    // inferred.
    if (kw->kind == TOK_VAR_TYPED) {
        type = type_named(typed_var_type(kw->text), line, column);
    } else if (parse_accept(p, TOK_COLON)) {
        type = parse_type(p);
        if (!type) return nullptr;
    } else {
        type = type_inferred(line, column);
    }
    ExprNode* init = nullptr;
    if (parse_accept(p, TOK_EQ)) {
        init = parse_expression(p);
        if (!init) {
            type_free(type);
            return nullptr;
        }
    }
    return stmt_var(name->text, type, init, kw->kind == TOK_CONST, line, column);
}

static Stmt* parse_call_stmt(Parser* p) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    parse_advance(p);
    // Only a postfix chain is read, so in `call f(x) + 1` the plus is not part of this statement.
    ExprNode* call = parse_postfix(p);
    if (!call) return nullptr;
    // Other forms are refused, including `call Point(x: 1)`, which parse_postfix turns into a
    // struct literal. The error is placed at `call`, as the parser has already moved past the
    // expression.
    if (call->kind != EXPR_CALL) {
        expr_free(call);
        parse_error_expected_at(p, kw, "expected a function call after 'call'");
        return nullptr;
    }
    if (!parse_accept(p, TOK_ARROW)) return stmt_expr(call, line, column);
    Token* name = expect_name(p, "expected a variable name after '->'");
    if (!name) {
        expr_free(call);
        return nullptr;
    }
    // `call f(x) -> y` becomes the assignment y = f(x), positioned at `call`. may_declare sets it
    // apart from a written assignment, which parse_stmt_inner builds without setting the flag.
    Stmt* s = stmt_assign(expr_ident(name->text, line, column), call, line, column);
    s->may_declare = 1;
    return s;
}

static Stmt* parse_include(Parser* p) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    if (p->depth > 0) {
        // Includes are expanded at the top level only; one here would be lost.
        parse_error_plain(p, line, column,
                          "an include goes at the top level of a file, not inside a function or block -- move it "
                          "out to the top");
        return nullptr;
    }
    parse_advance(p);
    Token* path = parse_current(p);
    if (path->kind != TOK_STRING_LITERAL) {
        parse_error_expected(p, "expected a string path after include");
        return nullptr;
    }
    parse_advance(p);
    const char* alias = nullptr;
    if (parse_accept(p, TOK_AS)) {
        Token* name = expect_name(p, "expected a name after 'as'");
        if (!name) return nullptr;
        alias = name->text;
    }
    Stmt* s = stmt_include((const char*)path->string_bytes, line, column);
    // alias points at the token's text, so the statement gets a copy of its own.
    if (alias) s->alias = xstrdup(alias);
    return s;
}

static Stmt* parse_stmt_inner(Parser* p) {
    Token* t = parse_current(p);
    int32_t line = t->line, column = t->column;
    switch (t->kind) {
    case TOK_IF: return parse_if(p);
    case TOK_WHILE: return parse_while(p);
    case TOK_FOR: return parse_for(p);
    case TOK_REPEAT: return parse_repeat(p);
    case TOK_BREAK:
        parse_advance(p);
        return stmt_break(line, column);
    case TOK_CONTINUE:
        parse_advance(p);
        return stmt_continue(line, column);
    case TOK_RETURN: {
        parse_advance(p);
        ExprNode* value = nullptr;
        // Line breaks play no part in this test: unless a closer follows, the next tokens are read
        // as the value, even on a later line.
        if (!parse_token_is_closer(parse_current(p)->kind)) {
            value = parse_expression(p);
            if (!value) return nullptr;
        }
        return stmt_return(value, line, column);
    }
    case TOK_STOP: {
        parse_advance(p);
        ExprNode* value = nullptr;
        Token* next = parse_current(p);
        // Unlike return, stop takes a value only from its own line, so a statement on the next
        // line is not swallowed.
        if (!parse_token_is_closer(next->kind) && next->line == line) {
            value = parse_expression(p);
            if (!value) return nullptr;
        }
        Stmt* s = stmt_stop(line, column);
        s->value = value;
        return s;
    }
    case TOK_GOTO: {
        parse_advance(p);
        Token* label = expect_name(p, "expected label name after goto");
        return label ? stmt_goto(label->text, line, column) : nullptr;
    }
    case TOK_COLONCOLON: {
        parse_advance(p);
        Token* label = expect_name(p, "expected label name");
        if (!label || !parse_expect(p, TOK_COLONCOLON, "expected '::' to close label")) return nullptr;
        return stmt_label(label->text, line, column);
    }
    case TOK_VAR: case TOK_CONST: case TOK_VAR_TYPED:
        return parse_var(p);
    case TOK_CALL:
        return parse_call_stmt(p);
    case TOK_CHOOSE:
        return parse_choose(p);
    case TOK_VERIFY: {
        parse_advance(p);
        ExprNode* cond = parse_expression(p);
        if (!cond) return nullptr;
        const char* message = nullptr;
        if (parse_accept(p, TOK_COMMA)) {
            Token* m = parse_current(p);
            // The message has to be a string literal, since the statement gets its bytes and not
            // an expression.
            if (m->kind != TOK_STRING_LITERAL) {
                parse_error_expected(p, "expected a message in quotes after ','");
                expr_free(cond);
                return nullptr;
            }
            parse_advance(p);
            message = (const char*)m->string_bytes;
        }
        return stmt_verify(cond, message, line, column);
    }
    case TOK_INCLUDE:
        return parse_include(p);
    default:
        break;
    }
    // No keyword matched, so an expression comes first and the token after it decides what the
    // statement is. parse_expression stops at '=' and at a compound operator because neither has a
    // binary level.
    ExprNode* target = parse_expression(p);
    if (!target) return nullptr;
    if (parse_accept(p, TOK_EQ)) {
        ExprNode* value = parse_expression(p);
        if (!value) {
            expr_free(target);
            return nullptr;
        }
        return stmt_assign(target, value, line, column);
    }
    if (parse_current(p)->kind == TOK_OP_ASSIGN) return parse_compound_assign(p, target, line, column);
    return stmt_expr(target, line, column);
}

Stmt* parse_stmt(Parser* p) {
    // Statements nest only through the blocks they open (and through lambdas,
    // which count as expressions), so only those count a level.
    switch (parse_current(p)->kind) {
    case TOK_IF: case TOK_WHILE: case TOK_FOR: case TOK_REPEAT: case TOK_CHOOSE: {
        // As with parse_enter in parse_unary, leaving runs even after a refusal, so the refused
        // level must have been counted as well.
        Stmt* s = parse_enter_block(p) ? parse_stmt_inner(p) : nullptr;
        parse_leave_block(p);
        return s;
    }
    default:
        return parse_stmt_inner(p);
    }
}
