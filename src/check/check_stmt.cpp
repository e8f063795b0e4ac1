// The statement checker: declarations, assignments, conditions, loops,
// jumps, returns, verify and blocks, with the scopes their blocks open.
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/memory.h"
#include "base/texts.h"
#include "check/check_body.h"

namespace {

// A null type counts as not an error, so callers must handle a missing type themselves. The checks
// below test this before reporting a mismatch, so an expression that already failed does not draw
// a second message.
bool is_error(const TypeRef* t) { return t && t->kind == TYPE_ERROR; }
bool is_list(const TypeRef* t) { return t && (t->kind == TYPE_ARRAY || t->kind == TYPE_SLICE); }

// check_error hands back an error type that the caller owns, so it is freed here when only the
// message is wanted. Passing the text through "%s" keeps a percent sign in it from being read as a
// format.
void report(Checker* c, int32_t line, int32_t column, const char* text) {
    type_free(check_error(c, line, column, "%s", text));
}

// A function result that promises nothing.
bool no_result(const TypeRef* t) { return !t || t->kind == TYPE_INFERRED || check_type_is(t, "void"); }

// The variable just declared in the current scope.
VarEntry* last_declared(Checker* c) { return &c->scope->vars[c->scope->var_count - 1]; }

// Call this only straight after a successful check_scope_declare: it writes to the newest entry of
// the current scope, which after a failed declaration would be some other variable.
void mark_declared(Checker* c, const Stmt* s) {
    VarEntry* v = last_declared(c);
    v->line = s->line;
    v->column = s->column;
    v->file = c->current_file;
}

// Checks a block in a fresh scope of its own.
void check_scoped(Checker* c, Stmt* block) {
    check_scope_push(c);
    check_stmt(c, block);
    check_scope_pop(c);
}

// The value a literal written directly in a const declaration gives it.
void record_constant(VarEntry* v, const ExprNode* init) {
    const ExprNode* lit = init;
    bool negated = false;
    // A negative number arrives as a negation around a positive literal, so -5 is unwrapped to 5
    // with negated set. Only one layer is removed; anything more complex, such as 2 + 3, matches
    // no branch below and records no constant.
    if (lit->kind == EXPR_UNARY && lit->op == OP_NEG && lit->operand &&
        (lit->operand->kind == EXPR_INT || lit->operand->kind == EXPR_FLOAT)) {
        lit = lit->operand;
        negated = true;
    }
    // A literal flagged needs_u64 is left unrecorded, as int_value is handled here as a signed
    // 64-bit number.
    if (lit->kind == EXPR_INT && !lit->needs_u64 && check_is_int_type(v->type)) {
        v->has_int_value = 1;
        // The subtraction is done unsigned so that it wraps instead of overflowing: for 5 it gives
        // 2^64 - 5, which converts back to -5.
        v->int_value = negated ? int64_t(0 - uint64_t(lit->int_value)) : lit->int_value;
        // const_kind tells which value field is filled: 1 for int_value, 2 for float_value, 3 for
        // bool_value. When no branch matches it is left untouched.
        v->const_kind = 1;
    } else if (lit->kind == EXPR_FLOAT && (check_type_is(v->type, "f32") || check_type_is(v->type, "f64"))) {
        v->float_value = negated ? -lit->float_value : lit->float_value;
        v->const_kind = 2;
    } else if (lit->kind == EXPR_BOOL && !negated && check_type_is(v->type, "bool")) {
        v->bool_value = lit->bool_value;
        v->const_kind = 3;
    }
}

// The type is settled first, from the annotation or else the initializer, and the name is declared
// afterwards, so an initializer that uses the same name sees an outer variable and not the new
// one. A mismatch or a missing type does not stop the declaration, which lets later uses of the
// name still resolve.
void check_var(Checker* c, Stmt* s) {
    if (s->decl_type && s->decl_type->kind != TYPE_INFERRED) {
        check_resolve_type(c, s->decl_type);
        if (s->init) {
            TypeRef* t = check_expr(c, s->init, s->decl_type);
            // check_coerce receives the address of the initializer pointer and so can replace the
            // expression. Code after this point has to read s->init again and not keep an earlier
            // copy.
            if (!is_error(t) && !check_coerce(&s->init, s->decl_type))
                check_mismatch(c, s->init, s->decl_type, "the value for '%s'", s->name);
        }
    } else if (s->init) {
        // The initializer's type, shared: nothing changes a declaration's type once it is inferred.
        TypeRef* t = type_share_copy(check_expr(c, s->init, nullptr));
        if (s->from_try && !is_error(t) && !check_result_struct(c, t)) {
            char text[160];
            // The type's text has to be taken before the type is freed and replaced by the error
            // type.
            check_type_text(t, text, sizeof text);
            type_free(t);
            t = check_error(c, s->line, s->column, "try needs a Result (a value or an error) -- this is %s", text);
        }
        // The statement takes ownership of t here, so the placeholder it held is released first.
        type_free(s->decl_type);
        s->decl_type = t;
    } else {
        type_free(s->decl_type);
        s->decl_type = check_error(c, s->line, s->column,
                                   "cannot infer the type of '%s': no type annotation and no initializer", s->name);
    }
    // The scope gets its own shared copy of the type while the statement keeps decl_type. A
    // duplicate name returns at once, because last_declared would otherwise refer to a different
    // variable.
    if (!check_scope_declare(c->scope, s->name, type_share_copy(s->decl_type), s->is_const)) {
        type_free(check_error(c, s->line, s->column, "'%s' is already declared in this scope", s->name));
        return;
    }
    mark_declared(c, s);
    if (s->hidden) {
        last_declared(c)->hidden = 1;
        if (c->in_function || c->scope->outer)
            report(c, s->line, s->column,
                   "'hidden' is for top-level variables -- one inside a function is already its own");
    }
    // For types that can hold a reference, the entry remembers the level of the storage its
    // initializer refers to. check_return accepts only level -1 for such values.
    if (s->init && type_holds_reference(c, s->decl_type, 0)) {
        int32_t level = lifetime_ref_level(c, s->init);
        last_declared(c)->points_into = level;
    }
    // This runs after coercion, so the literal examined is the one finally stored in s->init.
    if (s->is_const && s->init) record_constant(last_declared(c), s->init);
}

// Looks only at the shape of the expression: a name, a field, an index or a dereference passes,
// while a call or a literal does not. Constness and types are checked later in check_assign.
bool is_assignable(const ExprNode* e) {
    return e->kind == EXPR_IDENT || e->kind == EXPR_FIELD || e->kind == EXPR_INDEX ||
           (e->kind == EXPR_UNARY && e->op == OP_DEREF);
}

// Finds the variable a name target means, renaming the target to the
// module's own variable where that is the one meant.
VarEntry* assign_target_variable(Checker* c, ExprNode* target) {
    VarEntry* v = check_scope_lookup(c->scope, target->name);
    char* q = check_qualify(c->module_prefix, target->name);
    // A variable whose level is not -1 wins over the module's own. The qualified name is tried
    // only when the plain lookup found nothing or found an entry at level -1.
    if (q && (!v || v->level == -1)) {
        if (VarEntry* own = check_scope_lookup(c->scope, q)) {
            // The old name is released and the target takes ownership of q, so this path must not
            // free it. The rename matters because check_assign passes the target to check_expr
            // afterwards, which should see the same variable.
            text_release(target->name);
            target->name = q;
            return own;
        }
    }
    free(q);
    return v;
}

void check_assign(Checker* c, Stmt* s) {
    ExprNode* target = s->target;
    if (!is_assignable(target)) {
        report(c, s->line, s->column, "left side of assignment must be a variable, field, or index");
        // The value is checked even though the assignment is already rejected, so mistakes inside
        // it are reported in the same run.
        check_expr(c, s->value, nullptr);
        return;
    }
    if (target->kind == EXPR_IDENT) {
        VarEntry* v = assign_target_variable(c, target);
        if (!v) {
            if (s->may_declare) {
                // The value is checked before the name exists, so an assignment that declares x
                // cannot read that new x on its right side.
                TypeRef* t = check_expr(c, s->value, nullptr);
                // -1 is stored when the type can hold no reference, so later checks do not treat
                // the variable as pointing at local storage.
                int32_t level = type_holds_reference(c, t, 0) ? lifetime_ref_level(c, s->value) : -1;
                check_scope_declare(c->scope, target->name, type_share_copy(t), 0);
                mark_declared(c, s);
                last_declared(c)->points_into = level;
                type_free(target->type);
                target->type = type_share_copy(t);
                // Marks on the statement that this assignment introduced the variable, as opposed
                // to writing to an existing one.
                s->declares = 1;
                return;
            }
            type_free(check_error(c, s->line, s->column, "undeclared variable '%s' -- use 'var %s = ...' to declare it",
                                  target->name, target->name));
            check_expr(c, s->value, nullptr);
            return;
        }
        // Checking goes on after this message, so a wrong value type is still reported for a const
        // target.
        if (v->is_const) type_free(check_error(c, s->line, s->column, "cannot assign to '%s': it is const", target->name));
    }
    TypeRef* t = check_expr(c, target, nullptr);
    // Depends on the target having been checked on the line before, since it reads the type of the
    // indexed object.
    if (target->kind == EXPR_INDEX && check_type_is(target->object->type, "str"))
        report(c, s->line, s->column, "cannot assign into a str -- strings are read-only");
    // The target's type is passed as the expected type of the value. If either side failed, the
    // function ends quietly below; the lifetime check runs only on a value that coerced.
    TypeRef* v = check_expr(c, s->value, t);
    if (is_error(t) || is_error(v)) return;
    if (check_coerce(&s->value, t))
        lifetime_check_assign(c, target, s->value, s->line, s->column);
    else
        check_mismatch(c, s->value, t, "the value assigned");
}

// The variable a try's first condition tests: the object of the field access
// under the condition's operand.
const char* try_tested_name(const Stmt* s) {
    if (s->arm_count == 0) return nullptr;
    const ExprNode* e = s->arms[0].cond;
    // Each layer is optional: a negated field of r, a plain field of r and r itself all lead to
    // the name r. Any other shape gives null, as does a statement with no arms.
    if (e && e->kind == EXPR_UNARY) e = e->operand;
    if (e && e->kind == EXPR_FIELD) e = e->object;
    return e && e->kind == EXPR_IDENT ? e->name : nullptr;
}

// The checks of a statement made from try; false when the rest of it is
// not to be checked.
bool check_try(Checker* c, Stmt* s) {
    const char* name = try_tested_name(s);
    VarEntry* v = name ? check_scope_lookup(c->scope, name) : nullptr;
    // Gives up without a message. When check_var rejects a try initializer that is no Result, it
    // declares the variable with an error type, and that error has already been reported.
    if (!v || !v->type || is_error(v->type)) return false;
    if (!c->current_result) {
        report(c, s->line, s->column,
               "try hands an error back to the calling function, so it goes inside a function that returns a Result "
               "(out here, look at it yourself: choose ... is ok(v) / is err(e))");
        return false;
    }
    StructInfo* mine = check_result_struct(c, c->current_result);
    if (!mine) {
        // The text stays "nothing" when the function's result type is still TYPE_INFERRED, meaning
        // that none was written.
        char text[160] = "nothing";
        if (c->current_result->kind != TYPE_INFERRED) check_type_text(c->current_result, text, sizeof text);
        type_free(check_error(c, s->line, s->column,
                              "try hands its error back to the calling function, so this function must return a Result "
                              "-- it returns %s (or look at the result yourself: choose ... is ok(v) / is err(e))",
                              text));
        return false;
    }
    StructInfo* tested = check_result_struct(c, v->type);
    const TypeRef *theirs = nullptr, *ours = nullptr;
    // tested can be null, which the loop condition guards. The error types are compared only when
    // both structs have a field named "error"; otherwise the try passes.
    for (uint64_t i = 0; tested && i < tested->field_count; i++)
        if (strcmp(tested->fields[i].name, "error") == 0) theirs = tested->fields[i].type;
    for (uint64_t i = 0; i < mine->field_count; i++)
        if (strcmp(mine->fields[i].name, "error") == 0) ours = mine->fields[i].type;
    if (theirs && ours && !type_equal(theirs, ours)) {
        char a[160], b[160];
        check_type_text(theirs, a, sizeof a);
        check_type_text(ours, b, sizeof b);
        type_free(check_error(c, s->line, s->column,
                              "try would hand back a %s error, but this function's errors are %s -- change one, or look "
                              "at the result yourself (choose ... is ok(v) / is err(e))",
                              a, b));
        return false;
    }
    return true;
}

// A counter and not a flag, so leaving an inner loop takes the depth from 2 to 1 and a break later
// in the outer body is still accepted.
void check_loop_body(Checker* c, Stmt* body) {
    c->loop_depth++;
    check_stmt(c, body);
    c->loop_depth--;
}

// The start decides the type: limit and step are checked with it as the expected type and must
// then equal it exactly, with no coercion tried. All three are checked before the scope opens, so
// they cannot refer to the loop variable.
void check_for_range(Checker* c, Stmt* s) {
    TypeRef* start = check_expr(c, s->start, nullptr);
    TypeRef* limit = check_expr(c, s->limit, start);
    TypeRef* step = s->step ? check_expr(c, s->step, start) : nullptr;
    if (!is_error(start) && !check_is_int_type(start))
        report(c, s->start->line, s->start->column, "for-range start must be an integer type");
    if (!is_error(limit) && !type_equal(limit, start))
        report(c, s->limit->line, s->limit->column, "for-range limit must match the start's type");
    if (step && !is_error(step) && !type_equal(step, start))
        report(c, s->step->line, s->step->column, "for-range step must match the start's type");
    check_scope_push(c);
    // The loop variable shares one scope with the body, because check_block opens none. Declaring
    // the same name directly in the body is therefore a duplicate.
    if (check_scope_declare(c->scope, s->var_name, type_share_copy(start), 0)) mark_declared(c, s);
    check_loop_body(c, s->body);
    check_scope_pop(c);
}

void check_for_in(Checker* c, Stmt* s) {
    TypeRef* t = check_expr(c, s->iterable, nullptr);
    TypeRef* var_type;
    // The iterable's failure is already reported, so type_error builds a silent error type, while
    // the last branch uses check_error to report as well. Either way the variable is declared and
    // the body gets checked.
    if (is_error(t))
        var_type = type_error(s->line, s->column);
    else if (is_list(t) && t->elem)
        var_type = type_share_copy(t->elem);
    else
        var_type = check_error(c, s->iterable->line, s->iterable->column, "for-in requires an array or slice");
    check_scope_push(c);
    if (check_scope_declare(c->scope, s->var_name, var_type, 0)) {
        mark_declared(c, s);
        // The loop variable takes the level of the iterable, so a reference taken from an element
        // is tied to the storage of the list it came from.
        int32_t level = lifetime_ref_level(c, s->iterable);
        last_declared(c)->points_into = level;
    }
    check_loop_body(c, s->body);
    check_scope_pop(c);
}

// A null declaration has no parameters and gives false.
bool is_parameter(const Decl* f, const char* name) {
    for (uint64_t i = 0; f && i < f->param_count; i++)
        if (strcmp(f->params[i].name, name) == 0) return true;
    return false;
}

// Follows a returned value to the name whose storage it hands back.
const ExprNode* returned_root(const ExprNode* e) {
    // Each step moves one level inward until a name is reached. An index of a field of p leads to
    // p; null means the value does not hand back a named variable's storage as far as this walk
    // can tell.
    while (e) {
        switch (e->kind) {
        case EXPR_PIECE:
        case EXPR_INDEX:
            e = e->object;
            break;
        case EXPR_FIELD:
            // A field reached through a pointer lives in what the pointer refers to, not in the
            // named variable, so the walk ends here.
            if (e->object && e->object->type && e->object->type->kind == TYPE_POINTER) return nullptr;
            e = e->object;
            break;
        case EXPR_CAST:
        case EXPR_CONVERT:
            e = e->value;
            break;
        case EXPR_UNARY:
            // Other unary operators, such as negation, compute a new value and hand back no
            // storage.
            if (e->op != OP_ADDR && e->op != OP_DEREF) return nullptr;
            e = e->operand;
            break;
        case EXPR_CALL:
            // A call normally ends the walk. str_from_bytes with two arguments is followed into
            // its first, so wrapping a parameter's bytes in it does not hide where they came from.
            if (!e->callee || e->callee->kind != EXPR_IDENT || strcmp(e->callee->name, "str_from_bytes") != 0 ||
                e->arg_count != 2)
                return nullptr;
            e = e->args[0];
            break;
        case EXPR_IDENT:
            return e;
        default:
            return nullptr;
        }
    }
    return nullptr;
}

// The checks run from the broadest to the narrowest: inside a function, value expected or not,
// type, then the storage being returned. Each failure ends the function, so one return gives at
// most one message from here.
void check_return(Checker* c, Stmt* s) {
    if (!c->current_result) {
        report(c, s->line, s->column, "'return' used outside of a function (did you mean 'stop'?)");
        if (s->value) check_expr(c, s->value, nullptr);
        return;
    }
    if (no_result(c->current_result)) {
        if (s->value) {
            report(c, s->line, s->column, "this function returns nothing, so 'return' cannot have a value");
            check_expr(c, s->value, nullptr);
        }
        return;
    }
    if (!s->value) {
        report(c, s->line, s->column, "this function must return a value");
        return;
    }
    if (is_error(check_expr(c, s->value, c->current_result))) return;
    if (!check_coerce(&s->value, c->current_result)) {
        check_mismatch(c, s->value, c->current_result, "the returned value");
        return;
    }
    // Read only after check_coerce, which may have replaced s->value.
    ExprNode* value = s->value;
    if (c->current_func && c->current_func->returns_new) {
        // Catches a parameter's storage being returned from a function that promises a new result.
        // The general test below looks only at levels and says nothing about that promise.
        const ExprNode* root = returned_root(value);
        if (root && is_parameter(c->current_func, root->name)) {
            type_free(check_error(c, value->line, value->column,
                                  "this function promises a `new` result, but this hands back what the parameter '%s' "
                                  "points at -- copy it (or drop `new` from the result type)",
                                  root->name));
            return;
        }
    }
    // A result type without references, such as a plain integer, skips the lifetime test.
    // Returning a slice of a local array is reported, since its level is not -1.
    if (type_holds_reference(c, c->current_result, 0) && lifetime_ref_level(c, value) != -1)
        report(c, value->line, value->column,
               "this returns a reference to storage inside this function, which is gone once the function returns -- "
               "return storage that outlives the call instead (from alloc, or passed in by the caller)");
}

// i32 serves only as the expected type while the value is checked and is freed right after; a
// value of another integer type is accepted too. A stop without a value needs no check.
void check_stop(Checker* c, Stmt* s) {
    if (!s->value) return;
    TypeRef* i32 = type_named("i32", s->line, s->column);
    TypeRef* t = check_expr(c, s->value, i32);
    type_free(i32);
    if (!is_error(t) && !check_is_int_type(t))
        report(c, s->value->line, s->value->column, "stop's exit status is a number (0 means success)");
}

void check_verify(Checker* c, Stmt* s) {
    TypeRef* t = check_expr(c, s->cond, nullptr);
    if (is_error(t)) return;
    if (!check_type_is(t, "bool")) {
        report(c, s->cond->line, s->cond->column, "verify needs a condition (true or false), like sizeof(Header) == 16");
        return;
    }
    int64_t value;
    // value is set only when the condition can be computed at compile time, so it must not be read
    // before this call succeeds.
    if (!check_const_int(c, s->cond, &value)) {
        report(c, s->cond->line, s->cond->column,
               "verify is checked while compiling, so its condition must be too -- sizes (sizeof, offsetof, alignof), "
               "numbers, enum variants and consts; use an if for anything known only when the program runs");
        return;
    }
    // A false condition folds to 0. With a Header of 12 bytes, sizeof(Header) == 16 gives 0 and
    // fails, using the statement's own message if it has one.
    if (value == 0) {
        if (s->message)
            type_free(check_error(c, s->line, s->column, "verify failed: %s", s->message));
        else
            report(c, s->line, s->column, "verify failed: this condition is false");
    }
}

// break, continue and goto are recognised here by kind, and the rest is left to
// check_never_falls_through. Null gives false.
bool always_leaves(const Stmt* s) {
    return s && (s->kind == STMT_BREAK || s->kind == STMT_CONTINUE || s->kind == STMT_GOTO ||
                 check_never_falls_through(s));
}

// Opens no scope of its own; callers that want one, such as check_scoped and the loops, push it
// first.
void check_block(Checker* c, Stmt* s) {
    for (uint64_t i = 0; i < s->stmt_count; i++) {
        Stmt* each = s->stmts[i];
        // A label is exempt because a goto can reach it. Only the direct predecessor is looked at,
        // so for a return followed by two plain statements the warning appears once, at the first.
        // The unreachable code is still checked.
        if (i > 0 && each && each->kind != STMT_LABEL && always_leaves(s->stmts[i - 1]))
            diag_report(0, "warning", c->current_file, each->line, each->column,
                        "this code can never run -- the statement before it always leaves");
        check_stmt(c, each);
    }
}

}  // namespace

// Each arm and the else block get their own scope, so a name declared in one is not visible in the
// next. With check_conditions false, only the blocks are visited; an arm without a condition is
// accepted in both modes.
void check_if_chain(Checker* c, Stmt* s, bool check_conditions) {
    for (uint64_t i = 0; i < s->arm_count; i++) {
        ExprNode* cond = s->arms[i].cond;
        if (check_conditions && cond) {
            TypeRef* t = check_expr(c, cond, nullptr);
            if (!is_error(t) && !check_type_is(t, "bool")) report(c, cond->line, cond->column, "if condition must be bool");
        }
        check_scoped(c, s->arms[i].block);
    }
    if (s->else_block) check_scoped(c, s->else_block);
}

// The entry point for one statement, called again for nested blocks and loop bodies. It expects
// the checker's scope, loop depth and current function to be set up already, and ignores null.
void check_stmt(Checker* c, Stmt* s) {
    if (!s) return;
    switch (s->kind) {
    case STMT_VAR:
        check_var(c, s);
        break;
    case STMT_ASSIGN:
        check_assign(c, s);
        break;
    case STMT_EXPR:
        check_expr(c, s->expr, nullptr);
        break;
    case STMT_IF:
        // When check_try refuses, the arms and the else block are skipped as well, which avoids
        // follow-on errors from a result that cannot be used.
        if (s->from_try && !check_try(c, s)) break;
        if (s->from_choose)
            check_choose_stmt(c, s);
        else
            check_if_chain(c, s, true);
        break;
    case STMT_WHILE: {
        // Checked before the body's scope opens, so a while condition cannot use names declared in
        // the body.
        TypeRef* t = check_expr(c, s->cond, nullptr);
        if (!is_error(t) && !check_type_is(t, "bool")) report(c, s->cond->line, s->cond->column, "while condition must be bool");
        check_scope_push(c);
        check_loop_body(c, s->body);
        check_scope_pop(c);
        break;
    }
    case STMT_FOR_RANGE:
        check_for_range(c, s);
        break;
    case STMT_FOR_IN:
        check_for_in(c, s);
        break;
    case STMT_REPEAT: {
        check_scope_push(c);
        check_loop_body(c, s->body);
        // The until condition is checked after the body and before the scope closes, so it can use
        // variables declared in the body. Popping the scope earlier would make those names
        // unknown.
        TypeRef* t = check_expr(c, s->cond, nullptr);
        if (!is_error(t) && !check_type_is(t, "bool")) report(c, s->cond->line, s->cond->column, "until condition must be bool");
        check_scope_pop(c);
        break;
    }
    case STMT_BREAK:
        if (c->loop_depth == 0) report(c, s->line, s->column, "'break' used outside of a loop");
        break;
    case STMT_CONTINUE:
        if (c->loop_depth == 0) report(c, s->line, s->column, "'continue' used outside of a loop");
        break;
    case STMT_RETURN:
        check_return(c, s);
        break;
    case STMT_STOP:
        check_stop(c, s);
        break;
    case STMT_GOTO:
        // Labels have to be known before this check runs, or a jump forward to a later label would
        // be reported as unknown.
        if (!check_has_label(s->label))
            type_free(check_error(c, s->line, s->column, "unknown label '%s'", s->label));
        break;
    case STMT_VERIFY:
        check_verify(c, s);
        break;
    case STMT_BLOCK:
        check_block(c, s);
        break;
    // Kinds with nothing to check here, such as STMT_LABEL, end up in this branch.
    default:
        break;
    }
}
