// The children of syntax-tree nodes, visited in one place for every walker.
//
// Expressions and statements can be as deep as they are long: an operator
// chain `a + b + c + ...`, a postfix chain `x.f.f.f`, `f()()()`, and, once
// the checker has rewritten method calls, `a.m().m()` nested through first
// arguments. Walkers therefore keep a work stack of their own and take a
// node's children from these functions instead of recursing; a new node kind
// is handled here once.
#pragma once
#include <algorithm>
#include <vector>

#include "front/ast.h"

// Calls visit(child) for each expression child of e that is not null, in the
// order the children are evaluated: the left operand before the right, the
// callee before the arguments, the object before an index or a piece's ends.
// Types are no children, and neither is a closure literal's function (its body
// is a statement tree of its own). `Node` is ExprNode or const ExprNode.
template <typename Node, typename Visit>
void expr_each_child(Node* e, Visit&& visit) {
    auto child = [&](Node* c) {
        if (c) visit(c);
    };
    switch (e->kind) {
    case EXPR_BINARY:
        child(e->left);
        child(e->right);
        break;
    case EXPR_UNARY:
        child(e->operand);
        break;
    case EXPR_CALL:
        child(e->callee);
        for (uint64_t i = 0; i < e->arg_count; i++) child(e->args[i]);
        break;
    case EXPR_FIELD:
        child(e->object);
        break;
    case EXPR_INDEX:
        child(e->object);
        child(e->index);
        break;
    case EXPR_STRUCT_LITERAL:
        for (uint64_t i = 0; i < e->init_count; i++) child(e->inits[i].value);
        break;
    case EXPR_ARRAY_LITERAL:
        for (uint64_t i = 0; i < e->element_count; i++) child(e->elements[i]);
        break;
    case EXPR_CAST:
    case EXPR_CONVERT:
        child(e->value);
        break;
    case EXPR_PIECE:
        child(e->object);
        child(e->start);
        child(e->end);
        break;
    case EXPR_INT: case EXPR_FLOAT: case EXPR_STRING: case EXPR_BOOL: case EXPR_IDENT:
    case EXPR_SIZEOF: case EXPR_OFFSETOF: case EXPR_ALIGNOF: case EXPR_CLOSURE:
        break;
    }
}

// Calls on_expr(child) for each expression and on_stmt(child) for each
// statement that s holds directly (not null), in source order: an if chain's
// conditions and blocks arm by arm and then its else block; a repeat loop's
// body before its condition. A var's type is no child. `Node` is Stmt or
// const Stmt.
template <typename Node, typename OnExpr, typename OnStmt>
void stmt_each_child(Node* s, OnExpr&& on_expr, OnStmt&& on_stmt) {
    auto expr = [&](auto* e) {
        if (e) on_expr(e);
    };
    auto stmt = [&](Node* c) {
        if (c) on_stmt(c);
    };
    switch (s->kind) {
    case STMT_VAR:
        expr(s->init);
        break;
    case STMT_ASSIGN:
        expr(s->target);
        expr(s->value);
        break;
    case STMT_EXPR:
        expr(s->expr);
        break;
    case STMT_IF:
        for (uint64_t i = 0; i < s->arm_count; i++) {
            expr(s->arms[i].cond);
            stmt(s->arms[i].block);
        }
        stmt(s->else_block);
        break;
    case STMT_WHILE:
        expr(s->cond);
        stmt(s->body);
        break;
    case STMT_FOR_RANGE:
        expr(s->start);
        expr(s->limit);
        expr(s->step);
        stmt(s->body);
        break;
    case STMT_FOR_IN:
        expr(s->iterable);
        stmt(s->body);
        break;
    case STMT_REPEAT:
        stmt(s->body);
        expr(s->cond);
        break;
    case STMT_RETURN:
    case STMT_STOP:
        expr(s->value);
        break;
    case STMT_VERIFY:
        expr(s->cond);
        break;
    case STMT_BLOCK:
        for (uint64_t i = 0; i < s->stmt_count; i++) stmt(s->stmts[i]);
        break;
    case STMT_BREAK: case STMT_CONTINUE: case STMT_GOTO: case STMT_LABEL: case STMT_INCLUDE:
        break;
    }
}

// A walk over a tree of statements and expressions, each node before its
// children and the children left to right (as they are written), with a work
// stack instead of recursion. It starts at the statement `stmt_root` or, when
// that is null, at the expression `expr_root`. on_expr(e) and on_stmt(s) see
// each node and answer whether the walk goes on into its children. `E` is
// ExprNode or const ExprNode, `S` is Stmt or const Stmt.
template <typename E, typename S, typename OnExpr, typename OnStmt>
void tree_walk(S* stmt_root, E* expr_root, OnExpr&& on_expr, OnStmt&& on_stmt) {
    struct Item {
        E* expr;
        S* stmt;
    };
    std::vector<Item> work;
    if (stmt_root)
        work.push_back(Item{nullptr, stmt_root});
    else if (expr_root)
        work.push_back(Item{expr_root, nullptr});
    auto push_expr = [&work](E* e) { work.push_back(Item{e, nullptr}); };
    auto push_stmt = [&work](S* s) { work.push_back(Item{nullptr, s}); };
    while (!work.empty()) {
        Item item = work.back();
        work.pop_back();
        size_t mark = work.size();
        if (item.stmt) {
            if (on_stmt(item.stmt)) stmt_each_child(item.stmt, push_expr, push_stmt);
        } else if (on_expr(item.expr)) {
            expr_each_child(item.expr, push_expr);
        }
        // Pushed in order, so reversed to come off the stack in order.
        std::reverse(work.begin() + (std::ptrdiff_t)mark, work.end());
    }
}
