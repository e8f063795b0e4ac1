// The rewrites the parser makes as it goes: `choose` into a constant and an
// if chain, `try` into a hidden variable and an early `return err(...)`, and
// operator-assignment into a plain assignment.
#include "front/parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/memory.h"
#include "base/small_stack.h"

// Shared by every parse in the process and never reset, so hidden names stay
// unique across the sources of one build and across rebuilds.
static int32_t choose_counter = 0;
// Raised just before use, so the first hidden variable gets number 1.
static int32_t try_counter = 0;

// The last number handed out, or 0 before the first choose.
int32_t parse_choose_counter() {
    return choose_counter;
}

int32_t parse_try_counter() {
    return try_counter;
}

// Builds fresh nodes on every call, so each place that reads a field of the hidden variable owns
// its own tree and can be freed separately.
static ExprNode* field_of(const char* name, const char* field, int32_t line, int32_t column) {
    return expr_field(expr_ident(name, line, column), field, line, column);
}

// ---- compound assignment ----------------------------------------------------

bool parse_place_has_call(const ExprNode* e) {
    // An explicit stack on the heap lets a deeply nested place be searched without recursion. For
    // a[f(i)].x, the field leads to the index expression, which pushes a and f(i), and the call is
    // then found.
    std::vector<const ExprNode*> work;
    work.push_back(e);
    while (!work.empty()) {
        const ExprNode* n = work.back();
        work.pop_back();
        // Children are pushed without a check, so absent ones, such as an open end of a piece, are
        // dropped here.
        if (!n) continue;
        switch (n->kind) {
        case EXPR_CALL:
            return true;
        case EXPR_FIELD:
            work.push_back(n->object);
            break;
        case EXPR_CAST:
            work.push_back(n->value);
            break;
        case EXPR_INDEX:
            work.push_back(n->object);
            work.push_back(n->index);
            break;
        case EXPR_PIECE:
            work.push_back(n->object);
            work.push_back(n->start);
            work.push_back(n->end);
            break;
        case EXPR_UNARY:
            work.push_back(n->operand);
            break;
        case EXPR_BINARY:
            work.push_back(n->left);
            work.push_back(n->right);
            break;
        // A call inside a literal runs again with the copied place as well.
        case EXPR_ARRAY_LITERAL:
            for (uint64_t i = 0; i < n->element_count; i++) work.push_back(n->elements[i]);
            break;
        case EXPR_STRUCT_LITERAL:
            for (uint64_t i = 0; i < n->init_count; i++) work.push_back(n->inits[i].value);
            break;
        // Kinds without a case count as free of calls, so a new kind of expression with children
        // needs its own case above.
        default:
            break;
        }
    }
    return false;
}

// Turns `x -= e` into `x = x - e`. It takes over target: the tree goes into the returned statement
// or is freed before null is returned.
Stmt* parse_compound_assign(Parser* p, ExprNode* target, int32_t line, int32_t column) {
    Token* op_token = parse_current(p);
    if (parse_place_has_call(target)) {
        parse_error_plain(p, op_token->line, op_token->column,
                          "the place before an operator-assignment can't contain a function call -- the call would "
                          "run twice; put the result in a variable first");
        expr_free(target);
        return nullptr;
    }
    parse_advance(p);
    ExprNode* value = parse_expression(p);
    if (!value) {
        expr_free(target);
        return nullptr;
    }
    Operator op;
    // The token carries the operator's first character, so '<' stands for the left shift.
    // Everything without a case becomes a right shift, so a new operator must get its own case.
    switch ((char)op_token->int_value) {
    case '+': op = OP_ADD; break;
    case '-': op = OP_SUB; break;
    case '*': op = OP_MUL; break;
    case '/': op = OP_DIV; break;
    case '%': op = OP_MOD; break;
    case '&': op = OP_BITAND; break;
    case '|': op = OP_BITOR; break;
    case '^': op = OP_BITXOR; break;
    case '<': op = OP_SHL; break;
    default: op = OP_SHR; break;
    }
    // The place is needed twice, as the target and as the left operand, and each owner frees its
    // tree, hence the clone. The right side was read as a whole expression and stays one operand:
    // with x at 10, `x -= 2 + 3` gives 10 - 5 = 5, not 11.
    ExprNode* combined = expr_binary(op, expr_clone(target), value, op_token->line, op_token->column);
    return stmt_assign(target, combined, line, column);
}

// ---- try ----------------------------------------------------------------------

ExprNode* parse_try(Parser* p) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    // A counter and not a flag, because regions that forbid try can nest. The statements made
    // below are hoisted in front of the current one, so they would run even where the operand
    // should be evaluated later, repeatedly or not at all.
    if (p->try_forbidden > 0) {
        parse_error_plain(p, line, column,
                          "'try' can't go here (a loop condition, an elseif, or after && or ||) -- put it on its own "
                          "line first: var x = try ...");
        return nullptr;
    }
    parse_advance(p);
    // A try inside the operand finishes here first. In `try f(try g())` the inner one takes the
    // lower number and queues its statements earlier, so its variable is declared before the outer
    // call uses it.
    ExprNode* operand = parse_unary(p);
    if (!operand) return nullptr;
    char name[64];
    snprintf(name, sizeof name, "_try_%d_%d", (int)line, (int)++try_counter);

    Stmt* var = stmt_var(name, type_inferred(line, column), operand, 0, line, column);
    var->from_try = 1;
    parse_push_pending(p, var);

    ExprNode** args = (ExprNode**)xmalloc(sizeof(ExprNode*));
    args[0] = field_of(name, "error", line, column);
    Stmt** body = (Stmt**)xmalloc(sizeof(Stmt*));
    body[0] = stmt_return(expr_call(expr_ident("err", line, column), args, 1, line, column), line, column);
    IfArm* arm = (IfArm*)xmalloc(sizeof(IfArm));
    arm[0] = IfArm{expr_unary(OP_NOT, field_of(name, "is_ok", line, column), line, column),
                   stmt_block(body, 1, line, column)};
    Stmt* check = stmt_if(arm, 1, nullptr, line, column);
    check->from_try = 1;
    parse_push_pending(p, check);

    // What remains in the original expression. It is reached only after the queued check has
    // passed, so value is read only from a successful result.
    return field_of(name, "value", line, column);
}

// ---- choose -------------------------------------------------------------------

namespace {

// The cases as they are read; the if chain gets them at their exact number.
struct Arms {
    SmallStack<IfArm, 4> list;

    void add(ExprNode* cond, Stmt* block) { list.push(IfArm{cond, block}); }

    // Only for failed parses: on success the if statement owns the conditions and blocks.
    // Resetting the count keeps a second call from freeing them again.
    void release() {
        for (uint64_t i = 0; i < list.count; i++) {
            expr_free(list.items[i].cond);
            stmt_free(list.items[i].block);
        }
        list.count = 0;
    }
};

}  // namespace

// `is ok(NAME) then` or `is err(NAME) then`, with the current token after `is`.
static bool at_result_case(Parser* p) {
    Token* word = parse_current(p);
    // ok and err are ordinary words here, so the whole five-token shape has to match. `is ok(x), 3
    // then` has a comma where `then` is wanted and is read as a value case.
    return (parse_token_is(word, "ok") || parse_token_is(word, "err")) && parse_peek(p, 1)->kind == TOK_LPAREN &&
           parse_peek(p, 2)->kind == TOK_IDENTIFIER && parse_peek(p, 3)->kind == TOK_RPAREN &&
           parse_peek(p, 4)->kind == TOK_THEN;
}

// The condition of one value case: values separated by ',' joined with ||.
static ExprNode* parse_case_values(Parser* p, const char* name, int32_t line, int32_t column) {
    ExprNode* cond = nullptr;
    for (;;) {
        // A case value is tested only when the earlier ones did not match, but a hoisted try would
        // run before the whole chain. The counter goes down again before the failure test, so it
        // stays balanced on every path.
        p->try_forbidden++;
        ExprNode* low = parse_expression(p);
        p->try_forbidden--;
        if (!low) {
            expr_free(cond);
            return nullptr;
        }
        ExprNode* test;
        Token* word = parse_current(p);
        if (parse_token_is(word, "to") || word->kind == TOK_UNTIL) {
            bool inclusive = word->kind != TOK_UNTIL;
            parse_advance(p);
            // The upper end is evaluated only when the lower test passes, so a
            // try hoisted from it could leave before an earlier case matched.
            p->try_forbidden++;
            ExprNode* high = parse_expression(p);
            p->try_forbidden--;
            if (!high) {
                // low has not joined any tree yet, so freeing cond alone would leak it.
                expr_free(low);
                expr_free(cond);
                return nullptr;
            }
            // `is 1, 5 to 8` becomes `N == 1 || (N >= 5 && N <= 8)`, while `5 until 8` uses < and
            // leaves out 8. N is the hidden variable, so repeating it does not evaluate the chosen
            // expression again.
            ExprNode* above = expr_binary(OP_GE, expr_ident(name, line, column), low, line, column);
            ExprNode* below = expr_binary(inclusive ? OP_LE : OP_LT, expr_ident(name, line, column), high, line, column);
            test = expr_binary(OP_AND, above, below, line, column);
        } else {
            test = expr_binary(OP_EQ, expr_ident(name, line, column), low, line, column);
        }
        cond = cond ? expr_binary(OP_OR, cond, test, line, column) : test;
        if (!parse_accept(p, TOK_COMMA)) return cond;
    }
}

// Puts `var NAME = N.field` first in a case body.
static void bind_first(Stmt* body, const char* bind, const char* name, const char* field, int32_t line, int32_t column) {
    Stmt* var = stmt_var(bind, type_inferred(line, column), field_of(name, field, line, column), 0, line, column);
    // The array grows before the shift, and memmove is needed because the ranges overlap: three
    // statements move from slots 0 to 2 into slots 1 to 3. With an empty body nothing moves and
    // the variable becomes the only statement.
    body->stmts = (Stmt**)xrealloc(body->stmts, (size_t)((body->stmt_count + 1) * sizeof(Stmt*)));
    memmove(body->stmts + 1, body->stmts, (size_t)(body->stmt_count * sizeof(Stmt*)));
    body->stmts[0] = var;
    body->stmt_count++;
}

// Yields a block of two statements: a hidden variable holding the chosen expression, evaluated
// once, and an if chain testing it case by case in written order. The two case styles can't be
// mixed: result cases test is_ok, value cases compare the variable itself. Returns null after a
// failure, with everything built so far freed.
Stmt* parse_choose(Parser* p) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    parse_advance(p);
    ExprNode* chosen = parse_expression(p);
    if (!chosen) return nullptr;
    char name[64];
    snprintf(name, sizeof name, "_choose_%d_%d", (int)line, (int)++choose_counter);
    parse_push_block(p, TOK_END, "choose", line);
    Token* next = parse_current(p);
    // `else` is let through although a case is required, so that a choose with only an else gets
    // the more precise message further down.
    if (next->kind != TOK_IS && next->kind != TOK_ELSE) {
        parse_error_expected(p, "a choose lists its cases next, each starting with 'is' (is 1, 2 then ...)");
        parse_pop_block(p);
        expr_free(chosen);
        return nullptr;
    }
    Arms arms;
    Stmt* else_block = nullptr;
    bool saw_result = false, saw_value = false;
    // The one way out once cases are being collected. block_open tells whether the block pushed
    // above is still open; it must be popped exactly once, either here or by parse_close_block.
    auto fail = [&](bool block_open) -> Stmt* {
        if (block_open) parse_pop_block(p);
        arms.release();
        stmt_free(else_block);
        expr_free(chosen);
        return nullptr;
    };
    while (parse_current(p)->kind == TOK_IS) {
        parse_advance(p);
        Token* after = parse_current(p);
        int32_t cl = after->line, cc = after->column;
        // A result case conflicts with an earlier value case, and a value case with an earlier
        // result case.
        if (at_result_case(p) ? saw_value : saw_result) {
            parse_error_plain(p, cl, cc, "a choose over a Result has only 'is ok(...)' and 'is err(...)' cases");
            return fail(true);
        }
        if (at_result_case(p)) {
            saw_result = true;
            bool is_ok = parse_token_is(after, "ok");
            // The name has to be peeked before the loop below steps over the five tokens of `ok (
            // NAME ) then`.
            const char* bind = parse_peek(p, 2)->text;
            for (int i = 0; i < 5; i++) parse_advance(p);
            ExprNode* test = field_of(name, "is_ok", cl, cc);
            if (!is_ok) test = expr_unary(OP_NOT, test, cl, cc);
            Stmt* body = parse_block(p);
            // `_` asks for no variable, so the body stays as written.
            if (strcmp(bind, "_") != 0) bind_first(body, bind, name, is_ok ? "value" : "error", cl, cc);
            arms.add(test, body);
        } else {
            saw_value = true;
            ExprNode* test = parse_case_values(p, name, cl, cc);
            if (!test) return fail(true);
            if (!parse_expect(p, TOK_THEN, "expected 'then' after the values of this case")) {
                expr_free(test);
                return fail(true);
            }
            arms.add(test, parse_block(p));
        }
    }
    if (parse_accept(p, TOK_ELSE)) {
        else_block = parse_block(p);
        Token* stray = parse_current(p);
        if (stray->kind == TOK_IS) {
            parse_error_plain(p, stray->line, stray->column,
                              "the 'else' of a choose comes last -- move this case above it");
            return fail(true);
        }
    }
    parse_close_block(p);
    if (arms.list.count == 0) {
        parse_error_plain(p, line, column, "this choose has no cases -- add at least one 'is ... then'");
        return fail(false);
    }
    // From here the statement owns the arms and the else block, so arms is not released on this
    // path.
    Stmt* chain = stmt_if(arms.list.copy_exact(), arms.list.count, else_block, line, column);
    chain->from_choose = saw_value ? 1 : 0;
    Stmt** stmts = (Stmt**)xmalloc(2 * sizeof(Stmt*));
    // The declaration comes first because every condition in the chain reads this variable.
    // Wrapping both in one block lets the caller receive a single statement.
    stmts[0] = stmt_var(name, type_inferred(line, column), chosen, 1, line, column);
    stmts[1] = chain;
    return stmt_block(stmts, 2, line, column);
}
