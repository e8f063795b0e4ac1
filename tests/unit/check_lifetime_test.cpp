// Escape summaries and storage-lifetime checks on small hand-typed trees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "driver/driver.h"

namespace {

// Packs position and text into one string such as "7:9 ...", so a single comparison covers both.
// Severity, kind and file are dropped. data is the fixture's vector, handed to diag_set_callback
// in SetUp.
void collect(Severity, const char*, const char*, int32_t line, int32_t column, const char* message, void* data) {
    ((std::vector<std::string>*)data)->push_back(std::to_string(line) + ":" + std::to_string(column) + " " + message);
}

// Each call makes a new type, so the trees built here don't share type objects between nodes.
TypeRef* named(const char* name) { return type_named(name, 0, 0); }
TypeRef* ptr(TypeRef* t) { return type_pointer(t, 0, 0); }

// The lifetime functions are given some trees directly, without the checker having put types on
// their nodes, so the types are set by hand.
ExprNode* typed(ExprNode* e, TypeRef* t) {
    e->type = t;
    return e;
}

// t may stay null for names inside function bodies, which run() passes through the checker.
ExprNode* name(const char* n, TypeRef* t = nullptr, int column = 1) { return typed(expr_ident(n, 1, column), t); }
// The column is there to tell arguments apart in a report; the line is always 1.
ExprNode* addr(ExprNode* e, TypeRef* t, int column = 1) { return typed(expr_unary(OP_ADDR, e, 1, column), t); }
ExprNode* deref(ExprNode* e, TypeRef* t) { return typed(expr_unary(OP_DEREF, e, 1, 1), t); }
// `object.field` through a pointer, as the checker makes it explicit.
ExprNode* arrow(const char* object, const char* object_type, const char* field, TypeRef* t) {
    // object_type is the type pointed at: the name itself gets a pointer to it, and the
    // dereference around it gets the plain type.
    return typed(expr_field(deref(name(object, ptr(named(object_type))), named(object_type)), field, 1, 1), t);
}
ExprNode* call(const char* callee, std::vector<ExprNode*> args, TypeRef* t = nullptr) {
    // The spare slot keeps the allocation above zero bytes for an empty list, and the count passed
    // on leaves it out. The array is handed over to the call node.
    ExprNode** array = (ExprNode**)xcalloc(args.size() + 1, sizeof(ExprNode*));
    for (size_t i = 0; i < args.size(); i++) array[i] = args[i];
    return typed(expr_call(expr_ident(callee, 1, 1), array, args.size(), 1, 1), t);
}
Stmt* assign(ExprNode* target, ExprNode* value) { return stmt_assign(target, value, 1, 1); }
Stmt* block(std::vector<Stmt*> stmts) {
    Stmt** array = (Stmt**)xcalloc(stmts.size() + 1, sizeof(Stmt*));
    for (size_t i = 0; i < stmts.size(); i++) array[i] = stmts[i];
    return stmt_block(array, stmts.size(), 1, 1);
}

// Tests use this in two ways. Some add functions, call run() and ask for escape summaries. Others
// push scopes after run(), declare variables in them and hand single assignments or calls to the
// lifetime functions. Functions must be added before run(), which checks the declarations
// collected so far.
class Lifetime : public testing::Test {
protected:
    Checker checker = {};
    DeclList decls = {};
    // Filled through the callback. GoogleTest makes a new fixture object for each test, so it
    // starts out empty.
    std::vector<std::string> reports;

    void SetUp() override {
        diag_reset();
        diag_set_callback(collect, &reports);
        checker_init(&checker);
        decl_list_init(&decls);
        add_struct("Node", {{"next", "*Node"}, {"value", "i32"}});
        add_struct("List", {{"head", "*Node"}});
    }
    void TearDown() override {
        checker_free(&checker);
        decl_list_free(&decls);
        // The callback holds the address of reports, which goes away with the fixture, so it must
        // not stay registered.
        diag_set_callback(nullptr, nullptr);
        diag_reset();
    }
    void add_struct(const char* n, std::vector<std::pair<const char*, const char*>> fields) {
        Param* fs = (Param*)xcalloc(fields.size(), sizeof(Param));
        for (size_t i = 0; i < fields.size(); i++) {
            fs[i].name = xstrdup(fields[i].first);
            const char* t = fields[i].second;
            // One leading star is understood: "*Node" becomes a pointer to Node. A second star
            // would end up in the type's name.
            fs[i].type = t[0] == '*' ? ptr(named(t + 1)) : named(t);
        }
        decl_list_push(&decls, decl_struct(n, fs, fields.size(), 1, 1));
    }
    // fn NAME(p: *T, ...) with the given body; parameter types are pointers to the named types.
    Decl* add_fn(const char* n, std::vector<std::pair<const char*, const char*>> params, Stmt* body) {
        Param* ps = (Param*)xcalloc(params.size() + 1, sizeof(Param));
        for (size_t i = 0; i < params.size(); i++) {
            ps[i].name = xstrdup(params[i].first);
            ps[i].type = ptr(named(params[i].second));
        }
        // body may be null, as for ext, which gives a declaration without code. The Decl goes into
        // the list, and the returned pointer lets a test read its escape_state and escape_masks
        // later.
        Decl* d = decl_fn(n, ps, params.size(), type_inferred(1, 1), body, nullptr, 0, 1, 1);
        decl_list_push(&decls, d);
        return d;
    }
    void run() {
        checker_register_builtins(&checker);
        check_program(&checker, &decls);
        // Checking the hand-made bodies can report things that are beside the point here. From now
        // on reports holds only what later direct calls add.
        reports.clear();
    }
    // The answer is a bit mask: bit n set means that the pointer in parameter i may be stored in
    // what parameter n points at. 0 means it is stored nowhere, and ESCAPE_UNKNOWN that nothing
    // can be promised.
    uint32_t summary(Decl* d, uint64_t i) { return escape_summary(&checker, d, nullptr, d->name, i); }
    // Looks the name up again after declaring it, because tests need the entry itself to read or
    // set points_into and address_taken.
    VarEntry* declare(const char* n, TypeRef* t) {
        check_scope_declare(checker.scope, n, t, 0);
        return check_scope_lookup(checker.scope, n);
    }
};

}  // namespace

TEST_F(Lifetime, EscapeSummaries) {
    // fn keep(list: *List, item: *Node): list.head = item
    Decl* keep = add_fn("keep", {{"list", "List"}, {"item", "Node"}},
                        block({assign(arrow("list", "List", "head", ptr(named("Node"))), name("item", ptr(named("Node"))))}));
    // A pointer stored into a global.
    Decl* leak = add_fn("leak", {{"item", "Node"}}, block({assign(name("global"), name("item", ptr(named("Node"))))}));
    // The store stands before the copy inside a loop: found on the second walk.
    Decl* late = add_fn(
        "late", {{"list", "List"}, {"item", "Node"}},
        block({stmt_var("t", ptr(named("Node")), nullptr, 0, 1, 1),
               stmt_while(expr_bool(1, 1, 1),
                          block({assign(arrow("list", "List", "head", ptr(named("Node"))), name("t", ptr(named("Node")))),
                                 assign(name("t"), name("item", ptr(named("Node"))))}),
                          1, 1)}));
    // Passing a pointer on to a function value is unknown; to an extern, nothing.
    Decl* to_value = add_fn("to_value", {{"item", "Node"}}, block({stmt_expr(call("callback", {name("item")}), 1, 1)}));
    // The null body and the library name set next make this an extern.
    Decl* external = add_fn("ext", {{"item", "Node"}}, nullptr);
    external->library = xstrdup("libc.so.6");
    Decl* to_extern = add_fn("to_extern", {{"item", "Node"}}, block({stmt_expr(call("ext", {name("item")}), 1, 1)}));
    run();
    // item is stored in what parameter 0 points at, so its mask is 1, bit 0. list itself is stored
    // nowhere, which gives 0.
    EXPECT_EQ(summary(keep, 1), 1u);
    EXPECT_EQ(summary(keep, 0), 0u);
    // 2 marks an answer that is finished and kept in the Decl; 0 marks one that is not.
    EXPECT_EQ(keep->escape_state, 2);
    EXPECT_EQ(summary(leak, 0), ESCAPE_UNKNOWN);
    EXPECT_EQ(summary(late, 1), 1u);
    EXPECT_EQ(summary(to_value, 0), ESCAPE_UNKNOWN);
    EXPECT_EQ(summary(to_extern, 0), 0u);
    EXPECT_EQ(summary(keep, 5), ESCAPE_UNKNOWN);   // no such parameter
    // Built-ins are asked for by name, without a Decl. Argument 2 of atomic_compare_swap may be
    // stored where argument 0 points, argument 1 of thread_start counts as unknown, and print_i32
    // keeps nothing.
    EXPECT_EQ(escape_summary(&checker, nullptr, nullptr, "atomic_compare_swap", 2), 1u);
    EXPECT_EQ(escape_summary(&checker, nullptr, nullptr, "thread_start", 1), ESCAPE_UNKNOWN);
    EXPECT_EQ(escape_summary(&checker, nullptr, nullptr, "print_i32", 0), 0u);
}

TEST_F(Lifetime, RecursionIsUnknownAndNotKept) {
    Decl* f = add_fn("f", {{"a", "Node"}, {"b", "Node"}}, block({stmt_expr(call("g", {name("a"), name("b")}), 1, 1)}));
    Decl* g = add_fn("g", {{"a", "Node"}, {"b", "Node"}}, block({stmt_expr(call("f", {name("a"), name("b")}), 1, 1)}));
    run();
    // Summing up f needs g, and g needs f, which is still being worked out, so the answer is
    // unknown.
    EXPECT_EQ(summary(f, 0), ESCAPE_UNKNOWN);
    // Neither Decl keeps a result, because one reached in the middle of the circle could depend on
    // where the walk began.
    EXPECT_EQ(f->escape_state, 0);
    EXPECT_EQ(g->escape_state, 0);
}

TEST_F(Lifetime, MutuallyRecursiveGroupsAreWalkedOnceEach) {
    // A ring of functions each passing a and b on to the next two: walking
    // every chain of calls from every function would never end. c is only
    // stored into a's list, never passed on, so its answer stays exact.
    const int n = 2000;
    std::vector<std::string> names;
    // All names exist before the first body is built, as each function calls the next two, which
    // may not have been added yet. The last ones wrap around to the start.
    for (int i = 0; i < n; i++) names.push_back("ring" + std::to_string(i));
    std::vector<Decl*> ring;
    for (int i = 0; i < n; i++)
        ring.push_back(add_fn(names[i].c_str(), {{"a", "List"}, {"b", "Node"}, {"c", "Node"}},
                              block({stmt_expr(call(names[(i + 1) % n].c_str(), {name("a"), name("b"), name("b")}), 1, 1),
                                     stmt_expr(call(names[(i + 2) % n].c_str(), {name("a"), name("b"), name("b")}), 1, 1),
                                     assign(arrow("a", "List", "head", ptr(named("Node"))),
                                            name("c", ptr(named("Node"))))})));
    // Calls into the ring without being part of it, so the unknown answer for b has to carry over
    // to a caller outside.
    Decl* outside = add_fn("outside", {{"a", "List"}, {"b", "Node"}},
                           block({stmt_expr(call("ring7", {name("a"), name("b"), name("b")}), 1, 1)}));
    run();
    // Asked from several places and out of order, since the entry point must not change the
    // answer.
    for (int i : {n - 1, 0, 1000, 3}) {
        EXPECT_EQ(summary(ring[i], 0), ESCAPE_UNKNOWN) << i;
        EXPECT_EQ(summary(ring[i], 1), ESCAPE_UNKNOWN) << i;
        // Bit 0 stands for a, whose list c is stored in. The circle makes a and b unknown but must
        // not spoil c.
        EXPECT_EQ(summary(ring[i], 2), 1u) << i;
        EXPECT_EQ(ring[i]->escape_state, 0) << i;
    }
    EXPECT_EQ(summary(outside, 1), ESCAPE_UNKNOWN);
}

TEST_F(Lifetime, AChainOfCallsIsSummedUpInOneComputation) {
    // top -> pass2 -> pass1 -> keep, each passing (list, item) on, with the
    // parameters swapped at pass1. Once the bodies are checked, asking top
    // afresh works out every callee on the way in one computation, each
    // answer kept in its own Decl and read from there by its caller.
    Decl* top = add_fn("top", {{"list", "List"}, {"item", "Node"}},
                       block({stmt_expr(call("pass2", {name("list"), name("item"), name("item")}), 1, 1)}));
    // spare receives item from top but is never used, so this second route adds nothing to top's
    // mask.
    Decl* pass2 = add_fn("pass2", {{"list", "List"}, {"item", "Node"}, {"spare", "Node"}},
                         block({stmt_expr(call("pass1", {name("item"), name("list")}), 1, 1)}));
    Decl* pass1 = add_fn("pass1", {{"item", "Node"}, {"list", "List"}},
                         block({stmt_expr(call("keep", {name("list"), name("item")}), 1, 1)}));
    Decl* keep = add_fn("keep", {{"list", "List"}, {"item", "Node"}},
                        block({assign(arrow("list", "List", "head", ptr(named("Node"))), name("item", ptr(named("Node"))))}));
    run();
    for (Decl* d : {keep, pass1, pass2, top}) d->escape_state = 0;   // forget what checking worked out
    // From the bottom up: keep stores item in its parameter 0, mask 1. pass1 hands keep its own
    // list, parameter 1, so its item gets mask 2. pass2 passes its parameter 0 in that place, so
    // the mask is 1 again, and top gets the same.
    EXPECT_EQ(summary(top, 1), 1u);
    // The one question about top must have filled in all four.
    for (Decl* d : {keep, pass1, pass2, top}) EXPECT_EQ(d->escape_state, 2) << d->name;
    EXPECT_EQ(top->escape_masks[0], 0u);
    EXPECT_EQ(pass2->escape_masks[1], 1u);
    EXPECT_EQ(pass2->escape_masks[2], 0u);   // named nowhere in the body
    EXPECT_EQ(pass1->escape_masks[0], 2u);
    EXPECT_EQ(keep->escape_masks[1], 1u);
}

TEST_F(Lifetime, TheThirtySecondParameterIsNeverABitMask) {
    std::vector<std::pair<const char*, const char*>> params;
    std::vector<std::string> names;
    for (int i = 0; i < 33; i++) names.push_back("p" + std::to_string(i));
    // A second loop on purpose: params keeps pointers into the strings, and adding to names could
    // still move them. So names has to be complete before the first c_str().
    for (const std::string& n : names) params.push_back({n.c_str(), "List"});
    // p31's pointer is stored into p0's list; p32 goes nowhere.
    Decl* wide = add_fn("wide", params,
                        block({assign(arrow("p0", "List", "head", ptr(named("Node"))), name("p31", ptr(named("List"))))}));
    run();
    // By the rule for lower parameters the mask would be 1, for p0. At index 31 the answer is
    // given up as unknown instead.
    EXPECT_EQ(summary(wide, 31), ESCAPE_UNKNOWN);
    // Even past the 32 bits of a mask, a parameter the body never names gets the exact answer 0.
    EXPECT_EQ(summary(wide, 32), 0u);
}

TEST_F(Lifetime, AssignmentsAndTheirMessages) {
    run();
    check_scope_push(&checker);   // top level
    check_scope_push(&checker);   // a function
    // Depths count from 0 at top level, so the function is at 1 and the inner block at 2. Storage
    // from depth 1 on ends at the latest when the function returns.
    checker.function_level = checker.scope->depth;
    VarEntry* p = declare("p", ptr(named("i32")));
    VarEntry* out = declare("out", ptr(ptr(named("i32"))));
    VarEntry* q = declare("q", ptr(named("u8")));
    VarEntry* same = declare("same", named("i32"));
    check_scope_push(&checker);   // an inner block
    declare("x", named("i32"));

    // The rows run in order against the same variables, so marks left by one are still there for
    // the next and for the checks after the loop.
    struct Row {
        ExprNode* target;
        ExprNode* value;
        const char* want;   // null: accepted
    } rows[] = {
        {name("p", ptr(named("i32"))), addr(name("x", named("i32")), ptr(named("i32"))),
         "'p' lives longer than the storage this points into -- once that storage ends (when its block ends, or its "
         "function returns), 'p' would point at nothing. Declare the storage at the same level as 'p' (or outside it)"},
        {name("p", ptr(named("i32"))), addr(name("same", named("i32")), ptr(named("i32"))), nullptr},
        {deref(name("out", ptr(ptr(named("i32")))), ptr(named("i32"))), addr(name("same", named("i32")), ptr(named("i32"))),
         "this stores a reference to storage inside this function somewhere outside it -- that storage is gone once "
         "the function returns"},
        {name("q", ptr(named("u8"))), call("alloc", {typed(expr_int(16, 1, 1), named("u64"))}, ptr(named("u8"))),
         nullptr},
        {name("q", ptr(named("u8"))), typed(expr_ident("x", 1, 1), named("i32")), nullptr},   // numbers never count
    };
    for (const Row& r : rows) {
        reports.clear();
        // 7 and 9 are the position of the assignment, given apart from the nodes, and the report
        // must use them.
        lifetime_check_assign(&checker, r.target, r.value, 7, 9);
        if (r.want) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0], std::string("7:9 ") + r.want);
        } else {
            // reports[0] is evaluated only when the check fails, and then the list is not empty.
            EXPECT_TRUE(reports.empty()) << reports[0];
        }
        // lifetime_check_assign does not take over the trees, so each row frees its own.
        expr_free(r.target);
        expr_free(r.value);
    }
    // 1 is the depth of same, whose address the accepted row stored in p.
    EXPECT_EQ(p->points_into, 1);
    // -1 means no known depth. With nothing known of where out points, a store through it has to
    // be treated as leaving the function.
    EXPECT_EQ(out->points_into, -1);
    EXPECT_TRUE(same->address_taken);
    // Memory from alloc belongs to no scope, and the plain number in the last row leaves no mark
    // either.
    EXPECT_EQ(q->points_into, -1);
    check_scope_pop(&checker);
    check_scope_pop(&checker);
    check_scope_pop(&checker);
}

TEST_F(Lifetime, StoresThroughUnknownPointers) {
    run();
    check_scope_push(&checker);
    check_scope_push(&checker);
    checker.function_level = 1;
    VarEntry* holder = declare("holder", ptr(named("Node")));
    // Set by hand in place of an earlier &holder. Once its address was taken, a pointer of unknown
    // target might lead to it.
    holder->address_taken = 1;
    declare("count", named("i32"))->address_taken = 1;   // holds no reference: never a target
    check_scope_push(&checker);
    VarEntry* pp = declare("pp", ptr(ptr(named("Node"))));
    // pp is marked as pointing to depth 2, where n lives too, so depth alone gives no reason to
    // refuse. What remains is holder: it can hold a reference, its address was taken, and it sits
    // at depth 1.
    pp->points_into = 2;
    declare("n", named("Node"));
    ExprNode* target = deref(name("pp", ptr(ptr(named("Node")))), ptr(named("Node")));
    ExprNode* value = addr(name("n", named("Node")), ptr(named("Node")));
    lifetime_check_assign(&checker, target, value, 3, 4);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0],
              "3:4 this could store a reference to short-lived storage into 'holder' (its address was taken, and it "
              "lives longer) -- after that storage ends, 'holder' would point at nothing. (This check is deliberately "
              "cautious: it can't always tell WHICH variable a pointer points at, so it may flag code that is actually "
              "safe. Declaring the storage at the same level as 'holder', or outside it, resolves it either way.)");
    expr_free(target);
    expr_free(value);
    check_scope_pop(&checker);
    check_scope_pop(&checker);
    check_scope_pop(&checker);
}

TEST_F(Lifetime, CallsThatCouldStoreShortLivedStorage) {
    // fn keep(item: *Node, list: *List): list.head = item
    add_fn("keep", {{"item", "Node"}, {"list", "List"}},
           block({assign(arrow("list", "List", "head", ptr(named("Node"))), name("item", ptr(named("Node"))))}));
    run();
    check_scope_push(&checker);
    check_scope_push(&checker);
    checker.function_level = 1;
    // outer and node1 sit at depth 1, inner at depth 2. Which of the two nodes is handed over to
    // go into outer decides the outcome.
    VarEntry* outer = declare("outer", named("List"));
    VarEntry* level_one = declare("node1", named("Node"));
    check_scope_push(&checker);
    declare("inner", named("Node"));
    // A variable, not a declared function, so a call by this name goes through a value and has no
    // summary to consult.
    declare("fnvalue", named("i64"));

    ExprNode* refused = call("keep", {addr(name("inner", named("Node")), ptr(named("Node")), 5),
                                      addr(name("outer", named("List")), ptr(named("List")), 12)});
    lifetime_check_call(&checker, refused);
    ASSERT_EQ(reports.size(), 1u);
    // The summary of keep says that item goes into list, so the report stands at the argument
    // being stored, column 5.
    EXPECT_EQ(reports[0], "1:5 the function can store this in what the other argument points at, which lives longer "
                          "-- once this storage ends, that would point at nothing. Declare both at the same level (or "
                          "this one outside)");
    reports.clear();
    ExprNode* accepted = call("keep", {addr(name("node1", named("Node")), ptr(named("Node")), 5),
                                       addr(name("outer", named("List")), ptr(named("List")), 12)});
    lifetime_check_call(&checker, accepted);
    EXPECT_TRUE(reports.empty());
    // No assignment to outer is visible in the caller. The mark comes from the summary of keep,
    // which may have put the address of node1, at depth 1, into it.
    EXPECT_EQ(outer->points_into, 1);
    EXPECT_TRUE(level_one->address_taken);

    // Through a function value nothing is known of what the callee keeps.
    reports.clear();
    ExprNode* through_value = call("fnvalue", {addr(name("inner", named("Node")), ptr(named("Node")), 5),
                                               addr(name("outer", named("List")), ptr(named("List")), 12)});
    lifetime_check_call(&checker, through_value);
    ASSERT_EQ(reports.size(), 1u);
    // rfind with position 0 matches only at the start, so just the beginning of a longer message
    // is compared. This report stands at column 12, the longer-lived argument.
    EXPECT_EQ(reports[0].rfind("1:12 passing these arguments together could let the function store a reference to "
                               "shorter-lived storage into this longer-lived one.",
                               0),
              0u)
        << reports[0];
    // These calls were never added to decls, so TearDown would not free them.
    expr_free(refused);
    expr_free(accepted);
    expr_free(through_value);
    check_scope_pop(&checker);
    check_scope_pop(&checker);
    check_scope_pop(&checker);
}
