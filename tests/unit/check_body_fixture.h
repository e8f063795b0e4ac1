// A fixture for the statement and expression checks: short builders of
// syntax trees, a program made of top-level statements and functions, and
// the reports the check made.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/check_body.h"
#include "check_fixture.h"
#include "check/layout.h"
#include "driver/driver.h"
#include "base/memory.h"

namespace body_test {

using Report = CheckReport;

// Types written as text: names, *T, []T and [N]T.
inline TypeRef* ty(const char* text) {
    // Takes off one prefix and calls itself on the rest: "[4]*i64" becomes an array of 4 whose
    // element is a pointer to i64. Spaces are not skipped, so the text must hold none.
    if (text[0] == '*') return type_pointer(ty(text + 1), 1, 1);
    if (text[0] == '[') {
        if (text[1] == ']') return type_slice(ty(text + 2), 1, 1);
        char* end;
        long long n = strtoll(text + 1, &end, 10);
        // strtoll leaves end at the closing bracket, so the element type starts one character
        // later.
        return type_array(ty(end + 1), n, 1, 1);
    }
    return type_named(text, 1, 1);
}

// ---- expressions (placed at line 1, column 1 unless `at` moves them) ----

inline ExprNode* at(ExprNode* e, int line, int column) {
    // Changes the node in place and returns the same one, so it can wrap a builder in the middle
    // of a larger expression.
    e->line = line;
    e->column = column;
    return e;
}
inline ExprNode* I(int64_t v) { return expr_int(v, 1, 1); }
inline ExprNode* U64(uint64_t v) {
    ExprNode* e = expr_int((int64_t)v, 1, 1);
    // The node stores a signed value, so the largest uint64_t is kept as -1 and needs_u64 tells it
    // apart from a real -1. Values up to INT64_MAX leave the flag off.
    e->needs_u64 = v > (uint64_t)INT64_MAX;
    return e;
}
inline ExprNode* Fl(double v) { return expr_float(v, 1, 1); }
inline ExprNode* Str(const char* s) { return expr_string(s, strlen(s), 1, 1); }
inline ExprNode* Bo(bool v) { return expr_bool(v, 1, 1); }
inline ExprNode* N(const char* name) { return expr_ident(name, 1, 1); }
inline ExprNode* Bin(Operator op, ExprNode* a, ExprNode* b) { return expr_binary(op, a, b, 1, 1); }
inline ExprNode* Un(Operator op, ExprNode* a) { return expr_unary(op, a, 1, 1); }
inline ExprNode* Neg(ExprNode* a) { return Un(OP_NEG, a); }
inline ExprNode* Fld(ExprNode* o, const char* f) { return expr_field(o, f, 1, 1); }
inline ExprNode* Idx(ExprNode* o, ExprNode* i) { return expr_index(o, i, 1, 1); }
inline ExprNode* Cast(ExprNode* v, const char* t) { return expr_cast(v, ty(t), 1, 1); }
inline ExprNode* SizeOf(const char* t) { return expr_sizeof(ty(t), 1, 1); }
inline ExprNode* Piece(ExprNode* o, ExprNode* a, ExprNode* b) { return expr_piece(o, a, b, 0, 1, 1); }
inline ExprNode* Arr(std::vector<ExprNode*> items) {
    // The vector is gone once the call returns, so the node gets an array from the heap. An empty
    // list is passed as null with a count of 0.
    ExprNode** a = items.empty() ? nullptr : (ExprNode**)xcalloc(items.size(), sizeof(ExprNode*));
    for (size_t i = 0; i < items.size(); i++) a[i] = items[i];
    return expr_array_literal(a, items.size(), 1, 1);
}
inline ExprNode* Lit(const char* type, std::vector<std::pair<const char*, ExprNode*>> pairs) {
    StructInit* inits = pairs.empty() ? nullptr : (StructInit*)xcalloc(pairs.size(), sizeof(StructInit));
    for (size_t i = 0; i < pairs.size(); i++) {
        // The name is copied because the pair only borrows its text.
        inits[i].name = xstrdup(pairs[i].first);
        inits[i].value = pairs[i].second;
    }
    return expr_struct_literal(type, inits, pairs.size(), 1, 1);
}

// ---- statements --------------------------------------------------------------------------

inline Stmt* place(Stmt* s, int line, int column = 1) {
    s->line = line;
    s->column = column;
    return s;
}
inline Stmt* Var(const char* name, const char* type, ExprNode* init) {
    // A null type means that none was written, and the checker has to work it out from init. Const
    // differs only in passing 1 after init.
    return stmt_var(name, type ? ty(type) : type_inferred(1, 1), init, 0, 1, 1);
}
inline Stmt* Const(const char* name, const char* type, ExprNode* init) {
    return stmt_var(name, type ? ty(type) : type_inferred(1, 1), init, 1, 1, 1);
}
inline Stmt* Set(ExprNode* target, ExprNode* value) { return stmt_assign(target, value, 1, 1); }
inline Stmt* Do(ExprNode* e) { return stmt_expr(e, 1, 1); }
inline Stmt* Ret(ExprNode* v) { return stmt_return(v, 1, 1); }
inline Stmt* Verify(ExprNode* cond, const char* message = nullptr) { return stmt_verify(cond, message, 1, 1); }
inline Stmt* Block(std::vector<Stmt*> stmts) {
    Stmt** a = stmts.empty() ? nullptr : (Stmt**)xcalloc(stmts.size(), sizeof(Stmt*));
    for (size_t i = 0; i < stmts.size(); i++) a[i] = stmts[i];
    return stmt_block(a, stmts.size(), 1, 1);
}
inline Stmt* If(std::vector<std::pair<ExprNode*, Stmt*>> arms, Stmt* otherwise = nullptr) {
    // The arms keep the order they are given in, each a condition with its body; otherwise stays
    // null for an if without an else.
    IfArm* a = (IfArm*)xcalloc(arms.size(), sizeof(IfArm));
    for (size_t i = 0; i < arms.size(); i++) a[i] = {arms[i].first, arms[i].second};
    return stmt_if(a, arms.size(), otherwise, 1, 1);
}

// Tests add statements and declarations, which gather in decls in the order of the calls, then
// call run() once and read the messages with errors() or warnings(). Anything added after run() is
// not checked.
class BodyCheck : public CheckerTest {
protected:

    // Top-level statements, in order.
    void top(std::vector<Stmt*> stmts) {
        // Statements share one list with functions and types, so calls to top() and fn() can be
        // mixed to place a statement before or after a declaration.
        for (Stmt* s : stmts) decl_list_push(&decls, decl_stmt(s));
    }
    // fn NAME(p: T, ...): RESULT (null: none) with the given statements.
    Decl* fn(const char* name, std::vector<const char*> params, const char* result, std::vector<Stmt*> body) {
        Param* ps = params.empty() ? nullptr : (Param*)xcalloc(params.size(), sizeof(Param));
        for (size_t i = 0; i < params.size(); i++) {
            const char* colon = strchr(params[i], ':');
            // The first colon splits name from type: "p:*i64" gives the name p and a pointer to
            // i64. The colon must be there, with no space after it, because ty takes the text as
            // it stands.
            ps[i].name = xstrndup(params[i], (size_t)(colon - params[i]));
            ps[i].type = ty(colon + 1);
        }
        // A missing result is passed as an inferred type, not as null.
        Decl* d = decl_fn(name, ps, params.size(), result ? ty(result) : type_inferred(1, 1), Block(body), nullptr, 0,
                          1, 1);
        decl_list_push(&decls, d);
        // The declaration is returned so that a test can look at its tree after the check.
        return d;
    }
    Decl* add_struct(const char* name, std::vector<const char*> fields) {
        Param* fs = fields.empty() ? nullptr : (Param*)xcalloc(fields.size(), sizeof(Param));
        for (size_t i = 0; i < fields.size(); i++) {
            const char* colon = strchr(fields[i], ':');
            // Fields are written like the parameters of fn, as "name:type".
            fs[i].name = xstrndup(fields[i], (size_t)(colon - fields[i]));
            fs[i].type = ty(colon + 1);
        }
        Decl* d = decl_struct(name, fs, fields.size(), 1, 1);
        decl_list_push(&decls, d);
        return d;
    }
    Decl* add_enum(const char* name, std::vector<const char*> variants) {
        // The extra element keeps the allocation from being empty for an enum without variants;
        // the count passed on is the real one.
        EnumVariant* vs = (EnumVariant*)xcalloc(variants.size() + 1, sizeof(EnumVariant));
        for (size_t i = 0; i < variants.size(); i++) {
            vs[i].name = xstrdup(variants[i]);
            // Values follow the position, so the first variant is 0 and the second 1.
            vs[i].value = (int64_t)i;
        }
        Decl* d = decl_enum(name, vs, variants.size(), 1, 1);
        decl_list_push(&decls, d);
        return d;
    }
    void run() {
        // Built-ins go in before the program is checked, so that its calls to them can be
        // resolved.
        checker_register_builtins(&checker);
        check_program(&checker, &decls);
    }
    // The errors (warnings left out unless asked for).
    std::vector<std::string> errors(bool with_warnings = false) const {
        // Severity 1 is an error and 0 a warning. With with_warnings set, every report is returned
        // in the order it was made.
        std::vector<std::string> out;
        for (const Report& r : reports)
            if (r.severity == 1 || with_warnings) out.push_back(r.message);
        return out;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const Report& r : reports)
            if (r.severity == 0) out.push_back(r.message);
        return out;
    }
};

// The spelling of a checked expression's type.
inline std::string type_of(const ExprNode* e) {
    char text[160];
    // Reads the type stored on the node, so it belongs after run().
    check_type_text(e->type, text, sizeof text);
    return text;
}

}  // namespace body_test
