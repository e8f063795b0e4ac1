/*
 * Checks how syntax tree nodes are copied, shared, freed and reused. A constructor takes over the
 * nodes and arrays passed to it, so freeing the root releases the whole tree, and most tests free
 * both the source and its copy to show that they have no part in common. Shared types are the
 * exception: they outlive a call to type_free. The closure test also changes the statement copy
 * hook, which lives outside any tree and has to be put back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <cstdint>
#include <functional>
#include <vector>
#include <pthread.h>

#include "front/ast.h"

namespace {

TEST(Ast, TypeCloneIsIndependentOfItsSource) {
    TypeRef* t = type_named("Map", 3, 4);
    t->args = (TypeRef**)malloc(2 * sizeof(TypeRef*));
    t->args[0] = type_named("str", 3, 8);
    t->args[1] = type_pointer(type_named("i32", 3, 14), 3, 13);
    t->arg_count = 2;
    TypeRef* copy = type_clone(t);
    // The source goes before the copy is looked at, so a name or child that still belonged to the
    // source would be read after its release.
    type_free(t);
    ASSERT_EQ(copy->kind, TYPE_NAMED);
    EXPECT_STREQ(copy->name, "Map");
    EXPECT_EQ(copy->line, 3);
    EXPECT_EQ(copy->column, 4);
    ASSERT_EQ(copy->arg_count, 2u);
    EXPECT_STREQ(copy->args[0]->name, "str");
    ASSERT_EQ(copy->args[1]->kind, TYPE_POINTER);
    EXPECT_STREQ(copy->args[1]->elem->name, "i32");
    type_free(copy);
}

TEST(Ast, TypeCloneCopiesEveryKind) {
    TypeRef** params = (TypeRef**)malloc(sizeof(TypeRef*));
    params[0] = type_slice(type_named("u8", 1, 1), 1, 1);
    // A function type keeps its parameters in args and its result in elem, which is why the array
    // of seven f64 is looked for under copy->elem.
    TypeRef* fn = type_fn(params, 1, type_array(type_named("f64", 1, 1), 7, 1, 1), 2, 5);
    fn->is_closure = 1;
    TypeRef* copy = type_clone(fn);
    ASSERT_EQ(copy->kind, TYPE_FN);
    EXPECT_EQ(copy->is_closure, 1);
    ASSERT_EQ(copy->arg_count, 1u);
    EXPECT_EQ(copy->args[0]->kind, TYPE_SLICE);
    ASSERT_EQ(copy->elem->kind, TYPE_ARRAY);
    EXPECT_EQ(copy->elem->length, 7);
    type_free(fn);
    type_free(copy);

    TypeRef* odd = type_inferred(9, 2);
    // 42 is no kind of the enumeration. The clone turns it into an error type but keeps the
    // position.
    odd->kind = (TypeRefKind)42;
    TypeRef* odd_copy = type_clone(odd);
    EXPECT_EQ(odd_copy->kind, TYPE_ERROR);
    EXPECT_EQ(odd_copy->line, 9);
    // A known kind is put back first, so that type_free is not asked to release a node of kind 42.
    odd->kind = TYPE_INFERRED;
    type_free(odd);
    type_free(odd_copy);
    EXPECT_EQ(type_clone(nullptr), nullptr);
}

// Shared types are told apart only by the fields their kind has: a name, an
// element, a length, arguments and the closure flag.
TEST(Ast, SharedTypesAreOneCopyPerTypeOfEveryKind) {
    // The array comes from malloc because the type that receives it owns it and releases it.
    auto args = [](std::initializer_list<TypeRef*> list) {
        TypeRef** a = (TypeRef**)malloc(list.size() * sizeof(TypeRef*));
        uint64_t i = 0;
        for (TypeRef* t : list) a[i++] = t;
        return a;
    };
    auto named = [](const char* name) { return type_named(name, 1, 1); };
    auto generic = [&](const char* name, const char* arg) {
        TypeRef* t = named(name);
        t->args = args({named(arg)});
        t->arg_count = 1;
        return t;
    };
    auto fn = [&](const char* result, uint8_t closure) {
        TypeRef* t = type_fn(args({named("i32")}), 1, result ? named(result) : nullptr, 1, 1);
        t->is_closure = closure;
        return t;
    };
    // These are makers, not finished types, because each type is built twice: once to be shared,
    // and once more as a separate equal tree that has to lead to the same shared copy.
    // Neighbouring entries differ in one field where possible: the name (i32, i64), the argument,
    // the length (7, 8), the result or the closure flag.
    std::vector<std::function<TypeRef*()>> kinds = {
        [&] { return named("i32"); },
        [&] { return named("i64"); },
        [&] { return generic("Map", "i32"); },
        [&] { return generic("Map", "i64"); },
        [&] { return type_pointer(named("i32"), 1, 1); },
        [&] { return type_slice(named("i32"), 1, 1); },
        [&] { return type_array(named("i32"), 7, 1, 1); },
        [&] { return type_array(named("i32"), 8, 1, 1); },
        [&] { return type_array(type_array(named("u8"), 1, 1, 1), 2, 1, 1); },
        [&] { return fn(nullptr, 0); },
        [&] { return fn("i64", 0); },
        [&] { return fn("i64", 1); },
        [&] { return type_inferred(1, 1); },
    };
    std::vector<TypeRef*> shared;
    for (auto& make : kinds) shared.push_back(type_share(make()));
    for (size_t i = 0; i < kinds.size(); i++) {
        EXPECT_TRUE(shared[i]->shared) << i;
        TypeRef* again = kinds[i]();
        // type_share_copy leaves its argument with the caller, so the same tree can still be
        // handed to type_share two lines below, which takes it over.
        TypeRef* copy_of = type_share_copy(again);
        EXPECT_EQ(copy_of, shared[i]) << i;
        EXPECT_EQ(type_share(again), shared[i]) << i;   // gives `again` back
        // Comparing with every earlier entry covers each pair once, 78 pairs for the 13 types.
        for (size_t j = 0; j < i; j++) EXPECT_NE(shared[i], shared[j]) << i << " " << j;
    }
    // Index 6 is the array of seven i32 and index 2 is Map with the argument i32.
    type_free(shared[6]);   // passed by: still whole
    EXPECT_EQ(shared[6]->length, 7);
    EXPECT_STREQ(shared[6]->elem->name, "i32");
    EXPECT_STREQ(shared[2]->args[0]->name, "i32");
}

TEST(Ast, ExprCloneDropsResolvedTypesAndConversions) {
    ExprNode* left = expr_ident("a", 1, 1);
    left->type = type_named("i32", 0, 0);
    // The literal 5 sits under a conversion to i64. The clone leaves the conversion out, so the
    // copy's right operand is the EXPR_INT node itself.
    ExprNode* right = expr_convert(expr_int(5, 1, 5), type_named("i64", 0, 0), 1, 5);
    ExprNode* sum = expr_binary(OP_ADD, left, right, 1, 3);
    sum->type = type_named("i64", 0, 0);
    ExprNode* copy = expr_clone(sum);
    EXPECT_EQ(copy->type, nullptr);
    EXPECT_EQ(copy->op, OP_ADD);
    EXPECT_EQ(copy->left->type, nullptr);
    EXPECT_STREQ(copy->left->name, "a");
    ASSERT_EQ(copy->right->kind, EXPR_INT);
    EXPECT_EQ(copy->right->int_value, 5);
    EXPECT_EQ(copy->right->type, nullptr);
    expr_free(sum);
    expr_free(copy);

    ExprNode* field = expr_field(expr_ident("Color", 1, 1), "Red", 1, 6);
    // The enum variant mark is dropped in the copy just as the types are, while the field name
    // stays.
    field->is_enum_variant = 1;
    ExprNode* field_copy = expr_clone(field);
    EXPECT_EQ(field_copy->is_enum_variant, 0);
    EXPECT_STREQ(field_copy->field_name, "Red");
    expr_free(field);
    expr_free(field_copy);
}

TEST(Ast, StringsKeepTheirNulBytes) {
    ExprNode* s = expr_string("a\0b", 3, 1, 1);
    EXPECT_EQ(s->string_length, 3u);
    // Four bytes are compared for a length of 3: the last is the terminating NUL, which the length
    // leaves out.
    EXPECT_EQ(memcmp(s->string_bytes, "a\0b\0", 4), 0);
    ExprNode* copy = expr_clone(s);
    EXPECT_EQ(copy->string_length, 3u);
    EXPECT_EQ(memcmp(copy->string_bytes, "a\0b\0", 4), 0);
    expr_free(s);
    expr_free(copy);
    // Each of the four free functions has to accept null.
    expr_free(nullptr);
    type_free(nullptr);
    stmt_free(nullptr);
    decl_free(nullptr);
}

// A hook whose result is easy to recognise: the closure's real body is a block, so a label in the
// copy can only have come from here.
Stmt* copy_marker(const Stmt* s) {
    return stmt_label("copied", s->line, s->column);
}

TEST(Ast, ClosureCopyTakesItsBodyFromTheHook) {
    Param* params = (Param*)malloc(sizeof(Param));
    params[0] = Param{strdup("x"), type_named("i32", 1, 8)};
    Decl* fn = decl_fn("<lambda>", params, 1, type_named("i32", 1, 14), stmt_block(nullptr, 0, 2, 1), nullptr, 0, 1,
                       1);
    // The file name is a literal, so freeing the declaration must leave it alone; the parameter
    // name above is a strdup copy that the declaration owns.
    fn->file = "lib.cvh";
    fn->returns_new = 1;
    ExprNode* closure = expr_closure(fn, 1, 1);

    // The hook stays set after the test ends unless the earlier one is restored, and later clones
    // of closures would then get the marker as their body.
    StmtCopyHook before = expr_stmt_copy_hook();
    expr_set_stmt_copy_hook(nullptr);
    ExprNode* bare = expr_clone(closure);
    // Without a hook the clone has no way to copy statements and leaves the body null.
    EXPECT_EQ(bare->function_decl->body, nullptr);
    expr_set_stmt_copy_hook(copy_marker);
    ExprNode* copy = expr_clone(closure);
    expr_set_stmt_copy_hook(before);

    Decl* c = copy->function_decl;
    EXPECT_STREQ(c->name, "<lambda>");
    ASSERT_EQ(c->param_count, 1u);
    EXPECT_STREQ(c->params[0].name, "x");
    EXPECT_STREQ(c->params[0].type->name, "i32");
    EXPECT_STREQ(c->result->name, "i32");
    EXPECT_STREQ(c->file, "lib.cvh");
    // returns_new was set on the source but starts at 0 in the copy, unlike the file name, which
    // is carried over.
    EXPECT_EQ(c->returns_new, 0);
    ASSERT_NE(c->body, nullptr);
    EXPECT_EQ(c->body->kind, STMT_LABEL);
    expr_free(closure);
    expr_free(bare);
    expr_free(copy);
}

TEST(Ast, FreeingACallFreesItsTypeArguments) {
    // Run under the sanitizer build, a leak or double free here shows up there.
    ExprNode** args = (ExprNode**)malloc(sizeof(ExprNode*));
    args[0] = expr_ident("x", 1, 5);
    ExprNode* call = expr_call(expr_ident("max", 1, 1), args, 1, 1, 4);
    call->type_args = (TypeRef**)malloc(sizeof(TypeRef*));
    call->type_args[0] = type_named("i32", 1, 5);
    call->type_arg_count = 1;
    // Both calls are freed below, so the copy needs a type argument array of its own.
    ExprNode* copy = expr_clone(call);
    ASSERT_EQ(copy->type_arg_count, 1u);
    EXPECT_STREQ(copy->type_args[0]->name, "i32");
    expr_free(call);
    expr_free(copy);
}

// Nodes are reused after they are freed: a new node of every record type
// starts with every field clear, whatever the freed one held (fields that the
// freed node's kind leaves alone are set here to show it).
TEST(Ast, NewNodesStartClearAfterFreedOnes) {
    ExprNode* const marker = (ExprNode*)(uintptr_t)0x40;   // never followed: an ident has no children
    // Later rounds start with the nodes that earlier rounds freed, so reuse is tested more than
    // once.
    for (int round = 0; round < 3; round++) {
        ExprNode* e = expr_ident("a", 1, 2);
        e->right = e->end = marker;   // slots an ident leaves alone
        e->type_args = (TypeRef**)marker;
        e->type_arg_count = 3;
        e->needs_u64 = e->bool_value = e->is_enum_variant = e->inclusive = 1;
        expr_free(e);
        ExprNode* fresh = expr_call(nullptr, nullptr, 0, 5, 6);
        EXPECT_EQ(fresh->callee, nullptr);
        EXPECT_EQ(fresh->args, nullptr);
        EXPECT_EQ(fresh->arg_count, 0u);
        EXPECT_EQ(fresh->type_args, nullptr);
        EXPECT_EQ(fresh->type_arg_count, 0u);
        EXPECT_EQ(fresh->type, nullptr);
        // The flags are joined with OR, so a single one left set makes the result nonzero.
        EXPECT_EQ(fresh->needs_u64 | fresh->bool_value | fresh->is_enum_variant | fresh->inclusive, 0);
        expr_free(fresh);
        // The second pass dirties a unary node and then asks for a piece, whose object, start and
        // end have to be null when null is passed in.
        ExprNode* unary = expr_unary(OP_NEG, nullptr, 1, 1);
        unary->type_args = (TypeRef**)marker;   // never freed: a unary node has no type arguments
        expr_free(unary);
        ExprNode* piece = expr_piece(nullptr, nullptr, nullptr, 0, 5, 6);
        EXPECT_EQ(piece->object, nullptr);
        EXPECT_EQ(piece->start, nullptr);
        EXPECT_EQ(piece->end, nullptr);
        EXPECT_EQ(piece->type_args, nullptr);
        EXPECT_EQ(piece->inclusive, 0);
        expr_free(piece);

        // An inferred type has neither a length nor a closure flag, so these values mean nothing
        // to type_free and would show up in the next type if they were not cleared.
        TypeRef* t = type_inferred(1, 1);
        t->length = 12;
        t->is_closure = 1;
        type_free(t);
        TypeRef* fresh_type = type_error(2, 2);
        EXPECT_EQ(fresh_type->length, 0);
        EXPECT_EQ(fresh_type->is_closure, 0);
        EXPECT_EQ(fresh_type->name, nullptr);
        type_free(fresh_type);

        Stmt* s = stmt_break(1, 1);
        s->from_choose = s->from_try = s->hidden = s->is_const = s->declares = s->may_declare = 1;
        s->arm_count = 4;   // a break has no arms to free
        s->limit = s->step = marker;
        stmt_free(s);
        Stmt* fresh_stmt = stmt_continue(2, 2);
        EXPECT_EQ(fresh_stmt->from_choose | fresh_stmt->from_try | fresh_stmt->hidden, 0);
        EXPECT_EQ(fresh_stmt->is_const | fresh_stmt->declares | fresh_stmt->may_declare, 0);
        EXPECT_EQ(fresh_stmt->arm_count, 0u);
        EXPECT_EQ(fresh_stmt->stmts, nullptr);
        EXPECT_EQ(fresh_stmt->limit, nullptr);
        EXPECT_EQ(fresh_stmt->step, nullptr);
        stmt_free(fresh_stmt);

        // The same for declarations, with an enum followed by a struct. The calling convention has
        // to read as the own one again after CALL_CONV_STDCALL.
        Decl* d = decl_enum("E", nullptr, 0, 1, 1);
        d->escape_state = 2;
        d->body_analysed = d->returns_new = d->is_union = d->is_interface = d->is_packed = d->hidden = 1;
        d->call_conv = CALL_CONV_STDCALL;
        decl_free(d);
        Decl* fresh_decl = decl_struct("S", nullptr, 0, 2, 2);
        EXPECT_EQ(fresh_decl->escape_state, 0);
        EXPECT_EQ(fresh_decl->body_analysed | fresh_decl->returns_new | fresh_decl->is_union, 0);
        EXPECT_EQ(fresh_decl->is_interface | fresh_decl->is_packed | fresh_decl->hidden, 0);
        EXPECT_EQ(fresh_decl->call_conv, CALL_CONV_OWN);
        EXPECT_EQ(fresh_decl->variants, nullptr);
        decl_free(fresh_decl);
    }
}

TEST(Ast, DeclListDoublesAndKeepsOrder) {
    DeclList list;
    decl_list_init(&list);
    EXPECT_EQ(list.capacity, 16u);
    // The seventeenth push is the first that does not fit in 16 slots. A declaration made from a
    // statement takes that statement's position, so the line numbers show the order.
    for (int i = 0; i < 17; i++) decl_list_push(&list, decl_stmt(stmt_break(i + 1, 3)));
    EXPECT_EQ(list.capacity, 32u);
    ASSERT_EQ(list.count, 17u);
    for (int i = 0; i < 17; i++) {
        EXPECT_EQ(list.items[i]->line, i + 1);
        EXPECT_EQ(list.items[i]->column, 3);
    }
    decl_list_free(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
    // The first call left the list empty with a null array, so a second one must find nothing to
    // release.
    decl_list_free(&list);
    // With no statement to take a position from, the line is 0.
    Decl* empty = decl_stmt(nullptr);
    EXPECT_EQ(empty->line, 0);
    decl_free(empty);
}

// Builds, copies and frees trees far deeper than a 256 KiB stack could walk
// by recursion.
void* deep_trees(void*) {
    // 256 KiB shared among 40,000 levels is about 6.5 bytes each, less than one 64-bit return
    // address, so a walk with one call per level would overflow the stack.
    const int depth = 40000;
    ExprNode* chain = expr_ident("a", 1, 1);
    // Each sum becomes the left operand of the next, so all the depth lies along left, the way the
    // counting loop goes down.
    for (int i = 0; i < depth; i++) chain = expr_binary(OP_ADD, chain, expr_int(i, 1, 1), 1, 1);
    ExprNode* copy = expr_clone(chain);
    int seen = 0;
    for (ExprNode* e = copy; e->kind == EXPR_BINARY; e = e->left) seen++;
    expr_free(chain);
    expr_free(copy);

    Stmt* block = stmt_break(1, 1);
    for (int i = 0; i < depth; i++) {
        Stmt** stmts = (Stmt**)malloc(sizeof(Stmt*));
        stmts[0] = block;
        // Each round adds two levels, a while and its block, so the statements nest about 80,000
        // deep.
        block = stmt_while(expr_bool(1, 1, 1), stmt_block(stmts, 1, 1, 1), 1, 1);
    }
    stmt_free(block);

    TypeRef* type = type_named("i32", 1, 1);
    for (int i = 0; i < depth; i++) type = type_pointer(type, 1, 1);
    TypeRef* type_copy = type_clone(type);
    type_free(type);
    type_free(type_copy);
    // The thread's result is 1 when the copied chain has the full depth; the frees pass simply by
    // returning.
    return (void*)(intptr_t)(seen == depth);
}

TEST(Ast, DeepTreesFreeAndCloneWithoutRecursion) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The small stack needs a thread of its own, since the stack of the thread that runs the tests
    // is already set and usually much larger.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, deep_trees, nullptr), 0);
    void* result = nullptr;
    pthread_join(thread, &result);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result, (void*)1);
}

}  // namespace
