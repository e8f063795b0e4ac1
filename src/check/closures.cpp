// Closures, lambdas and methods, rewritten into what the back ends know:
// closure literals are lifted to named functions (with a heap environment
// when they capture locals), plain functions become closure values through
// generated thunks, and method calls become calls with an explicit self.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check/check.h"
#include "check/check_body.h"

namespace {

// The process-wide lambda counter: raised before each literal is lifted and
// never reset, so numbers keep growing from one compile to the next.
int32_t lambda_counter = 0;

// A missing result type and one still marked as inferred both mean that the function returns
// nothing.
bool no_result(const TypeRef* t) { return !t || t->kind == TYPE_INFERRED; }

// Replaces the contents of `node` by those of `from` (which is freed),
// keeping the node itself in place.
void become(ExprNode* node, ExprNode* from) {
    // Swaps the contents instead of redirecting pointers, so whoever points to this node sees the
    // new expression.
    ExprNode old = *node;
    *node = *from;
    *from = old;
    // By now `from` holds the old contents, so this frees them with the spare node. Anything in
    // the old node that must survive, or that is freed separately, has to be detached before the
    // call.
    expr_free(from);
}

// Turns `node` into a name node in place.
void become_name(ExprNode* node, const char* name) {
    become(node, expr_ident(name, node->line, node->column));
}

// Takes the type a nested check stored in the node, leaving the node's type
// to the caller (check_expr stores what the call case returns).
TypeRef* take_type(ExprNode* e) {
    // Moves the type out, so that the node and the caller don't both own it; a node without a type
    // yields an error type.
    TypeRef* t = e->type;
    e->type = nullptr;
    return t ? t : type_error(e->line, e->column);
}

Stmt* one_statement_block(Stmt* only, int32_t line, int32_t column) {
    Stmt** stmts = (Stmt**)xcalloc(1, sizeof(Stmt*));
    stmts[0] = only;
    return stmt_block(stmts, 1, line, column);
}

char* copy_or_null(const char* text) { return text ? xstrdup(text) : nullptr; }

// A function type for a closure, resolved to its closure struct.
TypeRef* closure_struct_type(Checker* c, TypeRef** params, uint64_t count, TypeRef* result, int32_t line,
                             int32_t column) {
    // The parameter and result types are cloned, so the caller's stay its own.
    TypeRef** copies = count ? (TypeRef**)xcalloc(count, sizeof(TypeRef*)) : nullptr;
    for (uint64_t i = 0; i < count; i++) copies[i] = type_clone(params[i]);
    TypeRef* t = type_fn(copies, count, no_result(result) ? nullptr : type_clone(result), line, column);
    // The mark must be set before resolving, since it is what asks for a closure rather than a
    // plain function type. Callers check that the kind has become TYPE_NAMED before they rely on
    // the struct.
    t->is_closure = 1;
    check_resolve_type(c, t);
    return t;
}

// Lifts a literal that captures nothing; rewrites e into the name of the
// lifted function and types it.
TypeRef* lift_plain(Checker* c, ExprNode* e, Decl* literal, const char* name, const char* registered,
                    TypeRef* expected) {
    Decl* fn = decl_fn(name, literal->params, literal->param_count, literal->result, literal->body, nullptr, 0,
                       literal->line, literal->column);
    // The new declaration has taken over the parameters, result and body. Clearing them here keeps
    // decl_free(literal) from freeing them a second time.
    literal->params = nullptr;
    literal->param_count = 0;
    literal->result = nullptr;
    literal->body = nullptr;
    fn->file = c->current_file;
    fn->prefix = copy_or_null(c->module_prefix);
    check_instantiate_func(c, fn, nullptr, 0, e->line, e->column);
    decl_free(fn);
    // Detached first, because become_name frees the old contents of e and the literal is freed on
    // its own in the next step.
    e->function_decl = nullptr;
    decl_free(literal);
    become_name(e, registered);

    // Where a plain function type is expected, the lifted function's name is enough. In the other
    // cases it is wrapped below into a closure value.
    if (expected && expected->kind == TYPE_FN) {
        check_expr(c, e, expected);
        return take_type(e);
    }
    TypeRef* t = check_expr(c, e, nullptr);
    if (!t || t->kind == TYPE_ERROR || t->kind != TYPE_FN) return take_type(e);
    TypeRef* closure_type = closure_struct_type(c, t->args, t->arg_count, t->elem, e->line, e->column);
    // check_to_closure frees the node in its slot and puts another there. It works on a copy
    // because e must keep its address; the copy needs the function type too, as the conversion
    // reads it from the node.
    ExprNode* copy = expr_ident(e->name, e->line, e->column);
    copy->type = type_clone(t);
    ExprNode* slot = copy;
    bool made = closure_type->kind == TYPE_NAMED && check_to_closure(c, &slot, closure_type);
    type_free(closure_type);
    // When the conversion doesn't apply, e stays the function's name with its plain function type.
    if (!made) {
        expr_free(slot);
        return take_type(e);
    }
    become(e, slot);
    return take_type(e);
}

// Lifts a literal that captures the given locals.
TypeRef* lift_capturing(Checker* c, ExprNode* e, Decl* literal, int32_t n, const char* name, const char* registered,
                        const NameList* captured, TypeRef** captured_types) {
    // Kept in locals because the contents of e are replaced further down.
    int32_t line = e->line, column = e->column;
    uint64_t k = captured->count;

    // The closure type.
    TypeRef** params = literal->param_count ? (TypeRef**)xcalloc(literal->param_count, sizeof(TypeRef*)) : nullptr;
    // The types are only borrowed from the literal, so just the array is freed after
    // closure_struct_type has cloned them. This has to happen before the parameters move to the
    // lifted function.
    for (uint64_t i = 0; i < literal->param_count; i++) params[i] = literal->params[i].type;
    TypeRef* closure_type = closure_struct_type(c, params, literal->param_count, literal->result, line, column);
    free(params);

    // The environment struct.
    char env_name[64], maker_name[64], maker_registered[80];
    // For n = 7 the names are __env_7 for the struct, __mkenv_7 for the maker, and __mkenv_7__ for
    // the maker as registered, which is the name that calls must use.
    snprintf(env_name, sizeof env_name, "__env_%d", n);
    snprintf(maker_name, sizeof maker_name, "__mkenv_%d", n);
    snprintf(maker_registered, sizeof maker_registered, "%s__", maker_name);
    FieldInfo* fields = (FieldInfo*)xcalloc(k, sizeof(FieldInfo));
    for (uint64_t i = 0; i < k; i++) {
        // Names and types are borrowed here; check_add_struct makes its own copies, so only the
        // array is freed.
        fields[i].name = captured->items[i];
        fields[i].type = captured_types[i];
    }
    check_add_struct(c, env_name, fields, k);
    free(fields);

    // The maker: var __p = alloc(sizeof(__env_N)) as *__env_N; __p.ci = ci; return __p as *u8.
    Param* maker_params = (Param*)xcalloc(k, sizeof(Param));
    // One statement declares __p, k statements store the captured values and one returns. With x
    // and y captured that makes four.
    Stmt** body = (Stmt**)xcalloc(k + 2, sizeof(Stmt*));
    ExprNode** alloc_args = (ExprNode**)xcalloc(1, sizeof(ExprNode*));
    alloc_args[0] = expr_sizeof(type_named(env_name, line, column), line, column);
    ExprNode* alloc_call = expr_call(expr_ident("alloc", line, column), alloc_args, 1, line, column);
    body[0] = stmt_var("__p", type_inferred(line, column),
                       expr_cast(alloc_call, type_pointer(type_named(env_name, line, column), line, column), line, column),
                       0, line, column);
    for (uint64_t i = 0; i < k; i++) {
        maker_params[i].name = xstrdup(captured->items[i]);
        maker_params[i].type = type_clone(captured_types[i]);
        body[i + 1] = stmt_assign(expr_field(expr_ident("__p", line, column), captured->items[i], line, column),
                                  expr_ident(captured->items[i], line, column), line, column);
    }
    // The pointer is returned as *u8, so closures with different environments share one struct
    // type; the lifted function casts it back.
    body[k + 1] = stmt_return(
        expr_cast(expr_ident("__p", line, column), type_pointer(type_named("u8", line, column), line, column), line,
                  column),
        line, column);
    Decl* maker = decl_fn(maker_name, maker_params, k, type_pointer(type_named("u8", line, column), line, column),
                          stmt_block(body, k + 2, line, column), nullptr, 0, line, column);
    maker->file = c->current_file;
    maker->prefix = copy_or_null(c->module_prefix);
    // The environment struct had to be added first, because the maker's body names it in sizeof
    // and in the cast.
    check_instantiate_func(c, maker, nullptr, 0, line, column);
    decl_free(maker);

    // The lifted function: __env first, then the literal's parameters; the
    // body reads and writes the environment's copies through __e.
    Param* lifted_params = (Param*)xcalloc(literal->param_count + 1, sizeof(Param));
    lifted_params[0].name = xstrdup("__env");
    lifted_params[0].type = type_pointer(type_named("u8", line, column), line, column);
    // Copies each Param with the pointers in it, so names and types now belong to the lifted
    // function and only the old array is freed. A literal with parameter a becomes a function of
    // (__env, a).
    for (uint64_t i = 0; i < literal->param_count; i++) lifted_params[i + 1] = literal->params[i];
    uint64_t lifted_count = literal->param_count + 1;
    free(literal->params);
    literal->params = nullptr;
    literal->param_count = 0;
    Stmt* lifted_body = literal->body;
    literal->body = nullptr;
    if (!lifted_body) lifted_body = stmt_block(nullptr, 0, literal->line, literal->column);
    // Rewrites the uses of captured names before the declaration of __e is put in front, so that
    // this declaration is not rewritten itself.
    check_capture_stmt(lifted_body, captured);
    Stmt* env_decl = stmt_var("__e", type_inferred(line, column),
                              expr_cast(expr_ident("__env", line, column),
                                        type_pointer(type_named(env_name, line, column), line, column), line, column),
                              0, line, column);
    // A block gets the declaration as its first statement, ahead of every use of __e; a body that
    // is a single statement is wrapped in a new block instead.
    if (lifted_body->kind == STMT_BLOCK) {
        Stmt** stmts = (Stmt**)xcalloc(lifted_body->stmt_count + 1, sizeof(Stmt*));
        stmts[0] = env_decl;
        for (uint64_t i = 0; i < lifted_body->stmt_count; i++) stmts[i + 1] = lifted_body->stmts[i];
        free(lifted_body->stmts);
        lifted_body->stmts = stmts;
        lifted_body->stmt_count++;
    } else {
        Stmt** stmts = (Stmt**)xcalloc(2, sizeof(Stmt*));
        stmts[0] = env_decl;
        stmts[1] = lifted_body;
        lifted_body = stmt_block(stmts, 2, literal->line, literal->column);
    }
    Decl* lifted = decl_fn(name, lifted_params, lifted_count, literal->result, lifted_body, nullptr, 0, literal->line,
                           literal->column);
    // The result type now belongs to the lifted function. The closure type made earlier has its
    // own clone and is not affected.
    literal->result = nullptr;
    lifted->file = c->current_file;
    lifted->prefix = copy_or_null(c->module_prefix);
    check_instantiate_func(c, lifted, nullptr, 0, line, column);
    decl_free(lifted);
    e->function_decl = nullptr;
    decl_free(literal);

    // The closure value: { self: __mkenv_N__(c1, ..., ck), call: __lambda_N__ }.
    ExprNode** maker_args = (ExprNode**)xcalloc(k, sizeof(ExprNode*));
    // The captured locals are passed by name at the place of the literal, so their values are
    // copied when the closure is made. Later assignments to the local don't reach the closure, and
    // assignments in the body change only the environment's copy.
    for (uint64_t i = 0; i < k; i++) maker_args[i] = expr_ident(captured->items[i], line, column);
    StructInit* inits = (StructInit*)xcalloc(2, sizeof(StructInit));
    inits[0].name = xstrdup("self");
    inits[0].value = expr_call(expr_ident(maker_registered, line, column), maker_args, k, line, column);
    inits[1].name = xstrdup("call");
    inits[1].value = expr_ident(registered, line, column);
    // The name belongs to closure_type, which is therefore freed only after the literal is built.
    // If the type didn't resolve to a named struct, "?" takes its place.
    const char* struct_name = closure_type->kind == TYPE_NAMED && closure_type->name ? closure_type->name : "?";
    become(e, expr_struct_literal(struct_name, inits, 2, line, column));
    type_free(closure_type);
    check_expr(c, e, nullptr);
    return take_type(e);
}

}  // namespace

// Turns a closure literal into a named function and rewrites e to refer to it, returning the type
// for the caller to own. The captured locals are worked out first, from the scope around the
// literal; whether there are any decides which lifting follows. Both ways use up the literal
// declaration.
TypeRef* check_lambda(Checker* c, ExprNode* e, TypeRef* expected) {
    Decl* literal = e->function_decl;
    if (!literal) return type_error(e->line, e->column);
    int32_t errors_before = c->error_count;
    for (uint64_t i = 0; i < literal->param_count; i++) check_resolve_type(c, literal->params[i].type);
    if (literal->result && literal->result->kind != TYPE_INFERRED) check_resolve_type(c, literal->result);
    // Stops before anything is registered if a parameter or result type didn't resolve, as the
    // lifted function would be built on broken types.
    if (c->error_count != errors_before) return type_error(e->line, e->column);

    // The locals of enclosing functions that the body reads.
    NameList declared = {}, read = {};
    // The parameters count as declared from the start, so reading one is not a capture. The walk
    // over the body adds to the same two sets.
    for (uint64_t i = 0; i < literal->param_count; i++) name_set_add(&declared, literal->params[i].name);
    check_free_names_stmt(literal->body, &read, &declared);
    NameList captured = {};
    // No more names can be captured than were read, so this size is enough; the minimum of 1
    // avoids an allocation of zero entries.
    TypeRef** captured_types = (TypeRef**)xcalloc(read.count ? read.count : 1, sizeof(TypeRef*));
    for (uint64_t i = 0; i < read.count; i++) {
        if (name_list_has(&declared, read.items[i])) continue;
        bool is_local = false;
        VarEntry* v = check_scope_find(c->scope, read.items[i], &is_local);
        // Names that are not locals of an enclosing function, such as globals, are left alone, as
        // the lifted function can reach them by name. A local with no type or an error type can't
        // become a field and is skipped.
        if (!v || !is_local || !v->type || v->type->kind == TYPE_ERROR) continue;
        if (name_list_has(&captured, read.items[i])) continue;
        // Must run before name_set_add raises the count: that keeps captured_types[i] the type of
        // captured.items[i].
        captured_types[captured.count] = type_clone(v->type);
        name_set_add(&captured, read.items[i]);
    }
    name_list_free(&declared);
    name_list_free(&read);

    int32_t n = ++lambda_counter;
    char name[64], registered[80];
    snprintf(name, sizeof name, "__lambda_%d", n);
    snprintf(registered, sizeof registered, "%s__", name);

    TypeRef* result;
    if (captured.count == 0)
        result = lift_plain(c, e, literal, name, registered, expected);
    else
        result = lift_capturing(c, e, literal, n, name, registered, &captured, captured_types);
    for (uint64_t i = 0; i < captured.count; i++) type_free(captured_types[i]);
    free(captured_types);
    name_list_free(&captured);
    return result;
}

// Turns a function's name in *slot into a closure struct value. False means that the conversion
// doesn't apply and nothing was changed. True means the case is dealt with, which includes a
// reported error; the slot then keeps its old expression.
bool check_to_closure(Checker* c, ExprNode** slot, TypeRef* target) {
    if (!target || target->kind != TYPE_NAMED || !target->name) return false;
    StructInfo* s = check_find_struct(c, target->name);
    if (!s || !s->is_closure || s->field_count < 2) return false;
    ExprNode* v = *slot;
    const TypeRef* f = v->type;
    const TypeRef* k = s->fields[1].type;
    // Field 1 is the closure's call function, which takes the self pointer before the real
    // parameters. For a function of two parameters it must have three, and args[0] of the one is
    // compared with args[1] of the other.
    if (!f || f->kind != TYPE_FN || !k || k->kind != TYPE_FN || k->arg_count != f->arg_count + 1) return false;
    for (uint64_t i = 0; i < f->arg_count; i++)
        if (!type_equal(f->args[i], k->args[i + 1])) return false;
    if (no_result(f->elem) != no_result(k->elem)) return false;
    if (!no_result(f->elem) && !type_equal(f->elem, k->elem)) return false;

    char struct_name[1200];
    // Copied because s points into c->structs, which may move if instantiating the thunk adds a
    // struct.
    snprintf(struct_name, sizeof struct_name, "%s", s->name);
    int32_t line = v->line, column = v->column;
    // The thunk calls its target by name from outside the current function, so a function value
    // held in a variable can't be used.
    if (v->kind != EXPR_IDENT || !check_func(c, v->name)) {
        type_free(check_error(c, line, column,
                              "only a function's own name turns into a %s by itself -- for a function value, wrap it: "
                              "fn(...) return f(...) endfn",
                              struct_name));
        return true;
    }

    char thunk[600], thunk_registered[620];
    snprintf(thunk, sizeof thunk, "__toclosure_%s", v->name);
    // Makes the name a plain identifier: "geo.area" gives "__toclosure_geo_area".
    for (char* p = thunk; *p; p++)
        if (!isalnum((unsigned char)*p) && *p != '_') *p = '_';
    snprintf(thunk_registered, sizeof thunk_registered, "%s__", thunk);
    // The thunk is generated at the first conversion; later ones find it registered and reuse it.
    if (!check_func(c, thunk_registered)) {
        uint64_t m = f->arg_count;
        Param* params = (Param*)xcalloc(m + 1, sizeof(Param));
        ExprNode** args = m ? (ExprNode**)xcalloc(m, sizeof(ExprNode*)) : nullptr;
        // Parameter 0 is the self pointer, which is accepted but not passed on. With m = 2 the
        // thunk takes __a0, __a1 and __a2 and calls the function with __a1 and __a2.
        for (uint64_t i = 0; i <= m; i++) {
            char pname[32];
            snprintf(pname, sizeof pname, "__a%zu", (size_t)i);
            params[i].name = xstrdup(pname);
            params[i].type = type_clone(k->args[i]);
            if (i) args[i - 1] = expr_ident(pname, line, column);
        }
        ExprNode* call = expr_call(expr_ident(v->name, line, column), args, m, line, column);
        bool has_result = !no_result(f->elem);
        Stmt* only = has_result ? stmt_return(call, line, column) : stmt_expr(call, line, column);
        Decl* fn = decl_fn(thunk, params, m + 1, has_result ? type_clone(k->elem) : type_inferred(line, column),
                           one_statement_block(only, line, column), nullptr, 0, line, column);
        fn->file = c->current_file;
        check_instantiate_func(c, fn, nullptr, 0, line, column);
        decl_free(fn);
    }

    StructInit* inits = (StructInit*)xcalloc(2, sizeof(StructInit));
    inits[0].name = xstrdup("self");
    // A plain function has no environment, so self is a null pointer that the thunk ignores.
    inits[0].value = expr_cast(expr_int(0, line, column), type_pointer(type_named("u8", line, column), line, column),
                               line, column);
    inits[1].name = xstrdup("call");
    inits[1].value = expr_ident(thunk_registered, line, column);
    ExprNode* literal = expr_struct_literal(struct_name, inits, 2, line, column);
    // Comes last because f and the function's name both live in this node.
    expr_free(v);
    *slot = literal;
    check_expr(c, literal, target);
    return true;
}

// Handles the method calls that can be settled without the object's type. 0 leaves the call as it
// is, 1 means the callee now names the function, and METHOD_CHECK_OBJECT asks the caller to check
// the object and pass its type to check_method_call_end. A variable in scope takes precedence over
// a type of the same name.
int check_method_call_begin(Checker* c, ExprNode* call) {
    ExprNode* callee = call->callee;
    if (!callee || callee->kind != EXPR_FIELD || callee->is_enum_variant) return 0;
    ExprNode* object = callee->object;
    const char* m = callee->field_name;
    if (!object || !m) return 0;

    // Type.Name.method: a method of a type reached through a module.
    if (object->kind == EXPR_FIELD && object->object && object->object->kind == EXPR_IDENT &&
        !check_scope_lookup(c->scope, object->object->name)) {
        char type_name[300];
        snprintf(type_name, sizeof type_name, "%s.%s", object->object->name, object->field_name);
        if (!check_is_type_name(c, type_name)) return 0;
        size_t size = strlen(type_name) + strlen(m) + 2;
        char* fn = (char*)xmalloc(size);
        snprintf(fn, size, "%s.%s", type_name, m);
        bool found = check_func(c, fn) != nullptr;
        if (found) {
            // The new callee takes its position from the old one, so the old one is freed
            // afterwards.
            call->callee = expr_ident(fn, callee->line, callee->column);
            expr_free(callee);
        }
        free(fn);
        return found ? 1 : 0;
    }

    // Type.method: a call without a self argument.
    if (object->kind == EXPR_IDENT && !check_scope_lookup(c->scope, object->name)) {
        // No self is added on this path: the arguments stay as written, so a method that takes
        // self must be given it explicitly.
        if (!check_is_type_name(c, object->name)) return 0;
        char* fn = check_find_method(c, object->name, m);
        if (!fn) return 0;
        call->callee = expr_ident(fn, callee->line, callee->column);
        expr_free(callee);
        free(fn);
        return 1;
    }
    return METHOD_CHECK_OBJECT;
}

// Finishes a method call once the object's type t is known. 0 means that this is no method call to
// rewrite, 1 that the call now has an explicit self, and 2 that an error was already reported. The
// type itself stays with the caller.
int check_method_call_end(Checker* c, ExprNode* call, TypeRef* t) {
    ExprNode* callee = call->callee;
    ExprNode* object = callee->object;
    const char* m = callee->field_name;
    if (!t || t->kind == TYPE_ERROR) return 0;
    bool through_pointer = t->kind == TYPE_POINTER;
    // Looks through one pointer only; a pointer to a pointer ends with 0 just below.
    const TypeRef* p = through_pointer ? t->elem : t;
    if (!p || p->kind != TYPE_NAMED || !p->name) return 0;

    if (StructInfo* s = check_find_struct(c, p->name)) {
        // An interface's first field is its self pointer, not a method.
        uint64_t first = s->is_interface ? 1 : 0;
        const FieldInfo* f = check_find_field(s, m);
        // The position comes from the distance to the first field, so a match on an interface's
        // field 0 doesn't count. The loop after it looks for a later field of the same name in
        // that case.
        bool has_field = f && (uint64_t)(f - s->fields) >= first;
        for (uint64_t i = first; f && !has_field && i < s->field_count; i++)
            if (strcmp(s->fields[i].name, m) == 0) has_field = true;
        if (s->is_interface) {
            if (!has_field || strcmp(m, "self") == 0) return 0;
            // The object is about to appear twice, once in the callee and once as the self
            // argument, so an expression that can't be repeated has to be put in a variable first.
            if (check_needs_variable(object)) {
                type_free(check_error(c, object->line, object->column,
                                      "put this %s in a variable first, then call its method '%s'", s->name, m));
                return 2;
            }
            ExprNode** args = (ExprNode**)xcalloc(call->arg_count + 1, sizeof(ExprNode*));
            // The callee stays a field access, as an interface's methods are function values in
            // its fields. Only the self argument is added, taken from a clone because the callee
            // still owns the object.
            args[0] = expr_field(expr_clone(object), "self", object->line, object->column);
            for (uint64_t i = 0; i < call->arg_count; i++) args[i + 1] = call->args[i];
            free(call->args);
            call->args = args;
            call->arg_count++;
            return 1;
        }
        // A field wins over a method of the same name, so the call goes through the value in that
        // field.
        if (has_field) return 0;
    }

    char* fn = check_find_method(c, p->name, m);
    if (!fn) return 0;
    ExprNode* self;
    if (through_pointer) {
        self = object;
    } else {
        // Self is a pointer, so the object must have an address: a variable, a field, an indexed
        // element or a dereferenced pointer. The result of a call, for example, is refused.
        bool place = object->kind == EXPR_IDENT || object->kind == EXPR_FIELD || object->kind == EXPR_INDEX ||
                     (object->kind == EXPR_UNARY && object->op == OP_DEREF);
        if (!place) {
            type_free(check_error(c, object->line, object->column,
                                  "'%s' is called on the value itself (its self is a pointer to it) -- put this value "
                                  "in a variable first",
                                  fn));
            free(fn);
            return 2;
        }
        self = expr_unary(OP_ADDR, object, object->line, object->column);
    }
    ExprNode** args = (ExprNode**)xcalloc(call->arg_count + 1, sizeof(ExprNode*));
    args[0] = self;
    for (uint64_t i = 0; i < call->arg_count; i++) args[i + 1] = call->args[i];
    free(call->args);
    call->args = args;
    call->arg_count++;
    // The object now belongs to the argument list. Clearing it here keeps expr_free(callee) from
    // freeing it as well.
    callee->object = nullptr;
    call->callee = expr_ident(fn, callee->line, callee->column);
    expr_free(callee);
    free(fn);
    return 1;
}
