/*
 * Tests the type checker by building small programs in memory, without a parser, and comparing
 * what the checker reports and stores with expected texts. Types are written as source text and
 * turned into TypeRef trees by a small recursive reader; the builders in the fixture wrap them
 * into declarations and push those onto the shared decls list. A program test adds its
 * declarations, adjusts the returned nodes if it needs flags such as hidden or prefix, and then
 * calls run(), which registers the built-ins and checks the list. Diagnostics gather in reports,
 * so the tests pin their order as well as their wording. The other tests call single helpers
 * directly on trees they build and free themselves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "check_fixture.h"
#include "driver/driver.h"

namespace {

// ---- a small reader of type texts, so that tables can be written as source ----

TypeRef* read_type(const char** p);

// Moves the caller's cursor past blanks only; a tab or line break would become part of a type
// name.
void skip_spaces(const char** p) {
    while (**p == ' ') (*p)++;
}

// Recursive descent over one shared cursor: a branch consumes its own prefix, reads the inner type
// by recursion and leaves the cursor just after the type. For "[4]*Node" the array branch takes
// "[4]", the pointer branch takes "*", and the last branch takes "Node". The texts must be well
// formed, since nothing here reports a syntax error. All nodes get position 1, 1.
TypeRef* read_type(const char** p) {
    skip_spaces(p);
    if (**p == '*') {
        (*p)++;
        return type_pointer(read_type(p), 1, 1);
    }
    if (**p == '[') {
        (*p)++;
        if (**p == ']') {
            (*p)++;
            return type_slice(read_type(p), 1, 1);
        }
        // strtoll writes its end position back into the cursor, so after "4" the cursor stands on
        // the closing bracket that the next step passes over.
        long long n = strtoll(*p, (char**)p, 10);
        (*p)++;   // ']'
        return type_array(read_type(p), n, 1, 1);
    }
    // The opening parenthesis is part of the match, so a type whose name merely begins with "fn"
    // or "closure" is still read as a name. This test has to come before the name branch, which
    // would otherwise take the keyword as a type name.
    bool closure = strncmp(*p, "closure(", 8) == 0;
    if (closure || strncmp(*p, "fn(", 3) == 0) {
        *p += closure ? 8 : 3;
        std::vector<TypeRef*> params;
        skip_spaces(p);
        // The loop ends only at ')', so the text must contain it. A comma is skipped when present,
        // and the space after it is skipped by the next read_type call.
        while (**p != ')') {
            params.push_back(read_type(p));
            skip_spaces(p);
            if (**p == ',') (*p)++;
        }
        (*p)++;
        // A missing result stays null, while ": ?" gives an inferred type. The tables below rely
        // on the difference: "fn()" mangles to fn0_to_none and "fn(): ?" to fn0_to_unknown,
        // although the two compare as equal.
        TypeRef* result = nullptr;
        if (**p == ':') {
            (*p)++;
            result = read_type(p);
        }
        TypeRef** array = nullptr;
        if (!params.empty()) {
            // The type keeps this array after the vector is gone, so the pointers are copied to
            // the heap. An empty list stays a null pointer with count 0.
            array = (TypeRef**)xmalloc(params.size() * sizeof(TypeRef*));
            for (size_t i = 0; i < params.size(); i++) array[i] = params[i];
        }
        TypeRef* t = type_fn(array, params.size(), result, 1, 1);
        // A closure type is built as a function type and differs from it just by this flag, which
        // is why both go through the same branch.
        t->is_closure = closure;
        return t;
    }
    if (**p == '?') {
        (*p)++;
        return type_inferred(1, 1);
    }
    if (**p == '!') {
        (*p)++;
        return type_error(1, 1);
    }
    // A name runs up to a blank, comma, ')', '<' or '>'. A dot does not end it, so "gfx.Color" is
    // one name; neither does a colon, so callers with "name:type" text must split it before
    // reading.
    const char* start = *p;
    while (**p && !strchr(" ,)<>", **p)) (*p)++;
    std::string name(start, *p);
    TypeRef* t = type_named(name.c_str(), 1, 1);
    if (**p == '<') {
        (*p)++;
        std::vector<TypeRef*> args;
        // Arguments are stored beside the name and not in it: "Pair<str, *Node>" becomes the name
        // Pair with two args. That is the form before checking; a resolved instance carries the
        // brackets in its name and has no args.
        while (**p != '>') {
            args.push_back(read_type(p));
            skip_spaces(p);
            if (**p == ',') (*p)++;
        }
        (*p)++;
        t->args = (TypeRef**)xmalloc(args.size() * sizeof(TypeRef*));
        for (size_t i = 0; i < args.size(); i++) t->args[i] = args[i];
        t->arg_count = args.size();
    }
    return t;
}

// Reads from a local copy of the pointer, so the caller's text pointer does not move. Anything
// after the first complete type is ignored. The caller gets a new tree to free or to hand to a
// node.
TypeRef* ty(const char* text) { return read_type(&text); }

// A spelling longer than 255 characters would be cut to the buffer, so expected texts compared
// through this helper have to stay below that.
std::string spelled(const TypeRef* t) {
    char buffer[256];
    check_type_text(t, buffer, sizeof buffer);
    return buffer;
}

std::string mangled(const TypeRef* t) {
    char buffer[256];
    check_mangle_type(t, buffer, sizeof buffer);
    return buffer;
}

// ---- collected diagnostics ---------------------------------------------------

using Report = CheckReport;

class Check : public CheckerTest {
protected:

    // Keeps the order of reporting, so comparing the result with a list checks the sequence of the
    // checker's passes too.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const Report& r : reports) out.push_back(r.message);
        return out;
    }

    // fn NAME(p0: T0, ...): RESULT with the given body (null: an empty block).
    Decl* add_fn(const char* name, std::vector<const char*> params, const char* result, Stmt* body = nullptr,
                 int line = 1) {
        // The zeroed array leaves the fields of Param that are not set below at zero or null.
        Param* ps = params.empty() ? nullptr : (Param*)xcalloc(params.size(), sizeof(Param));
        for (size_t i = 0; i < params.size(); i++) {
            // Splits at the first colon only, because the type may contain more of them:
            // "cb:fn(Mode, *u8): i32" gives the name cb and the type "fn(Mode, *u8): i32". An
            // entry without a colon is not allowed, as the null from strchr would be used at once.
            const char* colon = strchr(params[i], ':');
            ps[i].name = xstrndup(params[i], (size_t)(colon - params[i]));
            ps[i].type = ty(colon + 1);
        }
        // Leaving out the body means a function with an empty block. A function that must have no
        // body at all, like an extern one, needs its block freed and the pointer cleared
        // afterwards.
        if (!body) body = stmt_block(nullptr, 0, line, 1);
        // A null result means "not written", which is an inferred type. The text "void" is
        // something else: it is read as a named type and reaches the checker as a written result.
        Decl* d = decl_fn(name, ps, params.size(), result ? ty(result) : type_inferred(line, 1), body, nullptr, 0,
                          line, 1);
        // The list holds the node from here on, while the returned pointer lets a test set further
        // fields. Such changes must come before run(), which reads them.
        decl_list_push(&decls, d);
        return d;
    }
    // Takes fields as "name:type" texts, split like parameters. Repeated names are passed on
    // unchanged, so that tests can provoke the duplicate field message.
    Decl* add_struct(const char* name, std::vector<const char*> fields, int line = 1) {
        Param* fs = fields.empty() ? nullptr : (Param*)xcalloc(fields.size(), sizeof(Param));
        for (size_t i = 0; i < fields.size(); i++) {
            const char* colon = strchr(fields[i], ':');
            fs[i].name = xstrndup(fields[i], (size_t)(colon - fields[i]));
            fs[i].type = ty(colon + 1);
        }
        Decl* d = decl_struct(name, fs, fields.size(), line, 1);
        decl_list_push(&decls, d);
        return d;
    }
    Decl* add_generic_struct(const char* name, std::vector<const char*> params, std::vector<const char*> fields) {
        // The struct is first built as a plain one, with T read as an ordinary named type. It is
        // the list of type parameter names attached afterwards that makes T a placeholder and the
        // struct generic.
        Decl* d = add_struct(name, fields);
        d->type_params = (char**)xcalloc(params.size(), sizeof(char*));
        for (size_t i = 0; i < params.size(); i++) d->type_params[i] = xstrdup(params[i]);
        d->type_param_count = params.size();
        return d;
    }
    Decl* add_enum(const char* name, std::vector<const char*> variants, int line = 1) {
        // The extra element keeps the allocation from having size zero when there are no variants.
        EnumVariant* vs = (EnumVariant*)xcalloc(variants.size() + 1, sizeof(EnumVariant));
        for (size_t i = 0; i < variants.size(); i++) {
            vs[i].name = xstrdup(variants[i]);
            // Values count up from 0 by position, so a repeated variant name still gets its own
            // value.
            vs[i].value = (int64_t)i;
        }
        Decl* d = decl_enum(name, vs, variants.size(), line, 1);
        decl_list_push(&decls, d);
        return d;
    }
    void run() {
        // Built-ins go in before the program, so that a program function called "alloc" can be
        // recognised as a clash. Call run() once per checker; a test that checks twice has to free
        // and initialise the checker and the list again in between. Checking can also append
        // generated structs to decls.
        checker_register_builtins(&checker);
        check_program(&checker, &decls);
    }
};

Stmt* block(std::vector<Stmt*> stmts) {
    // The block needs an array that outlives the vector argument. The statements themselves are
    // not copied, so a node may be placed in one block only, or freeing the trees would reach it
    // twice.
    Stmt** array = stmts.empty() ? nullptr : (Stmt**)xcalloc(stmts.size(), sizeof(Stmt*));
    for (size_t i = 0; i < stmts.size(); i++) array[i] = stmts[i];
    return stmt_block(array, stmts.size(), 1, 1);
}

// Builds one arm per block, in order, with else_block as the final branch or null for none.
Stmt* if_chain(std::vector<Stmt*> blocks, Stmt* else_block) {
    IfArm* arms = (IfArm*)xcalloc(blocks.size(), sizeof(IfArm));
    for (size_t i = 0; i < blocks.size(); i++) {
        // A fresh condition node for each arm keeps the tree free of shared nodes. The condition
        // reads a variable c, so a function that is really checked must have one, such as the
        // parameter "c:bool".
        arms[i].cond = expr_ident("c", 1, 1);
        arms[i].block = blocks[i];
    }
    return stmt_if(arms, blocks.size(), else_block, 1, 1);
}

// A body end that never falls through and asks nothing of the result type.
Stmt* ret() { return stmt_stop(1, 1); }

}  // namespace

// ---- spelling and mangling -------------------------------------------------------

TEST(CheckTypeText, SpellingAndMangling) {
    // Mangling loses some detail that spelling keeps. Type arguments held beside the name are
    // dropped, so "[]Box<i32>" gives slice_Box, and a closure mangles like a plain function. A
    // function starts with its parameter count, as in fn2_i32_str_to_bool, and a dot is written as
    // _x2E. The error type has no spelling of its own and shows as "?".
    struct Row {
        const char* type;
        const char* spelling;
        const char* mangling;
    } rows[] = {
        {"i32", "i32", "i32"},
        {"*u8", "*u8", "ptr_u8"},
        {"[4]*Node", "[4]*Node", "arr4_ptr_Node"},
        {"[]Box<i32>", "[]Box<i32>", "slice_Box"},
        {"fn(i32, str): bool", "fn(i32, str): bool", "fn2_i32_str_to_bool"},
        {"fn()", "fn()", "fn0_to_none"},
        {"fn(): ?", "fn()", "fn0_to_unknown"},
        {"closure(i32)", "closure(i32)", "fn1_i32_to_none"},
        {"Pair<str, *Node>", "Pair<str, *Node>", "Pair"},
        {"gfx.Color", "gfx.Color", "gfx_x2EColor"},
        {"!", "?", "unknown"},
    };
    for (const Row& r : rows) {
        TypeRef* t = ty(r.type);
        EXPECT_EQ(spelled(t), r.spelling) << r.type;
        EXPECT_EQ(mangled(t), r.mangling) << r.type;
        type_free(t);
    }
    // An instance is a named type by the time it is mangled: its name carries
    // the brackets, which are written as their byte values.
    TypeRef* instance = type_named("Box<i32>", 1, 1);
    // The slice takes the instance as its element, so freeing the slice below is enough. In the
    // mangled text, '<' is byte 3C and '>' is byte 3E, which turns Box<i32> into Box_x3Ci32_x3E.
    TypeRef* slice = type_slice(instance, 1, 1);
    EXPECT_EQ(mangled(slice), "slice_Box_x3Ci32_x3E");
    type_free(slice);
    // Null stands for no type at all and is written as void at the top level, unlike a function's
    // missing result, which mangles to none.
    EXPECT_EQ(spelled(nullptr), "void");
    EXPECT_EQ(mangled(nullptr), "void");
}

TEST(CheckTypeText, SpellingIsCutToTheBuffer) {
    TypeRef* t = ty("fn(i32, str): bool");
    // Eight bytes hold seven characters and the terminator, and "fn(i32," is exactly seven long.
    char small[8];
    check_type_text(t, small, sizeof small);
    EXPECT_STREQ(small, "fn(i32,");
    // Mangling stops a name when fewer than 6 bytes of room are left, rather
    // than writing half an escape.
    TypeRef* dotted = type_named("a.b.c", 1, 1);
    // Of the 8 bytes, "a" leaves 7 and "_x2E" leaves 3. Three is below the 6 that are required, so
    // the name ends there and b is not written.
    char room[8];
    check_mangle_type(dotted, room, sizeof room);
    EXPECT_STREQ(room, "a_x2E");
    type_free(t);
    type_free(dotted);
}

// ---- equality -------------------------------------------------------------------------

TEST(CheckTypeEqual, Table) {
    // Rows are compared in both directions, so the relation must be symmetric. The error type
    // equals whatever it is paired with here, which keeps one reported mistake from causing more.
    // An inferred type equals another inferred type but not i32. For function types the parameter
    // count, parameter types and result matter, while being a closure does not.
    struct Row {
        const char* a;
        const char* b;
        bool equal;
    } rows[] = {
        {"i32", "i32", true},
        {"i32", "i64", false},
        {"*i32", "*i32", true},
        {"*i32", "[]i32", false},
        {"[4]i32", "[4]i32", true},
        {"[4]i32", "[5]i32", false},
        {"[]str", "[]str", true},
        {"Box<i32>", "Box<f64>", true},   // names alone are compared
        {"fn(i32): bool", "closure(i32): bool", true},
        {"fn()", "fn(): ?", true},
        {"fn(): ?", "fn(): ?", true},
        {"fn(): ?", "fn(): i32", false},
        {"fn(): i32", "fn()", false},
        {"fn(i32)", "fn(i64)", false},
        {"fn(i32)", "fn(i32, i32)", false},
        {"!", "*[3]Node", true},
        {"str", "!", true},
        {"?", "?", true},
        {"?", "i32", false},
    };
    for (const Row& r : rows) {
        TypeRef* a = ty(r.a);
        TypeRef* b = ty(r.b);
        EXPECT_EQ(type_equal(a, b), r.equal) << r.a << " vs " << r.b;
        EXPECT_EQ(type_equal(b, a), r.equal) << r.b << " vs " << r.a;
        type_free(a);
        type_free(b);
    }
    TypeRef* i = ty("i32");
    // Null equals nothing, not even another null, so a caller that treats two absent types as the
    // same has to test for that itself.
    EXPECT_FALSE(type_equal(nullptr, nullptr));
    EXPECT_FALSE(type_equal(i, nullptr));
    type_free(i);
}

// type_accepts takes the wanted type first and the given type second. It is wider than type_equal
// in one direction: a slice takes an array of the same element type, whatever its length, but an
// array does not take a slice.
TEST(CheckTypeEqual, SliceAcceptsArrayOnlyOneWay) {
    TypeRef* slice = ty("[]i32");
    TypeRef* array = ty("[4]i32");
    TypeRef* other = ty("[4]u8");
    EXPECT_TRUE(type_accepts(slice, array));
    EXPECT_FALSE(type_accepts(array, slice));
    EXPECT_FALSE(type_accepts(slice, other));
    EXPECT_FALSE(type_accepts(nullptr, array));
    type_free(slice);
    type_free(array);
    type_free(other);
}

TEST(CheckTypeEqual, TargetRecordKeepsOnly32Or64PointerBits) {
    EXPECT_EQ(checker_target_of(32, 0, 0).pointer_bits, 32);
    // A width of 16 is not kept but replaced by 64, so later code does not meet a third pointer
    // size.
    EXPECT_EQ(checker_target_of(16, 0, 0).pointer_bits, 64);
    CheckerTarget windows = checker_target_of(64, 1, 0);
    EXPECT_EQ(windows.pointer_bits, 64);
    EXPECT_EQ(windows.windows, 1);
    EXPECT_EQ(windows.freestanding, 0);
    EXPECT_EQ(checker_target_of(32, 0, 1).freestanding, 1);
    // The record starts zeroed, so the 64 checked below must come from checker_init and not from
    // leftover memory. The test for freestanding targets depends on this too: its flag has to be
    // set after initialising, since init puts it back to 0.
    Checker checker = {};
    checker_init(&checker);
    EXPECT_EQ(checker.target.pointer_bits, 64);
    EXPECT_EQ(checker.target.windows, 0);
    EXPECT_EQ(checker.target.freestanding, 0);
    checker_free(&checker);
}

// ---- built-ins ------------------------------------------------------------------------------

TEST_F(Check, BuiltinTableOrderAndSignatures) {
    checker_register_builtins(&checker);
    // The table is pinned by its size and both ends: 107 entries put the last one at index 106.
    // Adding a built-in means changing the count, and the last index as well.
    ASSERT_EQ(checker.func_count, 107u);
    EXPECT_STREQ(checker.funcs[0].name, "print_i32");
    EXPECT_STREQ(checker.funcs[106].name, "pow_f64");
    struct Row {
        const char* name;
        std::vector<const char*> params;
        const char* result;   // "void" for none
    } rows[] = {
        {"syscall6", {"i64", "i64", "i64", "i64", "i64", "i64", "i64"}, "i64"},
        {"peek16", {"u64"}, "u16"},
        {"poke64", {"u64", "u64"}, "void"},
        {"atomic_compare_swap", {"*u64", "u64", "u64"}, "u64"},
        {"atomic_load", {"*u64"}, "u64"},
        {"thread_start", {"fn(*u8): i64", "*u8"}, "u64"},
        {"android_before_error_screen", {"fn()"}, "void"},
        {"file_open", {"str", "str"}, "*u8"},
        {"__rt_chain_data", {}, "*i64"},
        {"asm_bytes", {}, "void"},
        {"fmod_f64", {"f64", "f64"}, "f64"},
    };
    // The lookup and the parameter count are asserted, not just expected, because the steps after
    // them dereference f and index param_types by the row's size.
    for (const Row& r : rows) {
        FuncInfo* f = check_find_func(checker.funcs, checker.func_count, r.name);
        ASSERT_NE(f, nullptr) << r.name;
        ASSERT_EQ(f->param_count, r.params.size()) << r.name;
        for (size_t i = 0; i < r.params.size(); i++) EXPECT_EQ(spelled(f->param_types[i]), r.params[i]) << r.name;
        // In this table "void" marks a built-in without a result. The checker stores that as an
        // inferred type and not as null, so the kind is compared instead of the spelling.
        if (strcmp(r.result, "void") == 0) {
            ASSERT_NE(f->result, nullptr);
            EXPECT_EQ(f->result->kind, TYPE_INFERRED) << r.name;
        } else {
            EXPECT_EQ(spelled(f->result), r.result) << r.name;
        }
        // A null decl is what sets a built-in apart from a function the program declares.
        EXPECT_EQ(f->decl, nullptr);
    }
    // Families keep their order: the peeks and pokes alternate by width.
    const char* widths[] = {"peek8", "poke8", "peek16", "poke16", "peek32", "poke32", "peek64", "poke64"};
    // The lookup returns a pointer into checker.funcs itself, so first[1] is the next entry of the
    // table. This works only while the eight functions stay adjacent.
    FuncInfo* first = check_find_func(checker.funcs, checker.func_count, "peek8");
    for (int i = 0; i < 8; i++) EXPECT_STREQ(first[i].name, widths[i]);
    // Every type is its own: no two built-ins share a TypeRef.
    EXPECT_NE(checker.funcs[0].param_types[0], checker.funcs[1].param_types[0]);
}

// ---- scopes and reporting -----------------------------------------------------------------------

TEST_F(Check, ScopesShadowAndRecordLevels) {
    check_scope_push(&checker);
    EXPECT_EQ(checker.scope->depth, 0);
    // Declaring returns 1 for a new name and 0 when the same scope already has it. The refused
    // declaration changes nothing: after the inner scope is gone, x is still i32 and not i64. The
    // same name in an inner scope is accepted and hides the outer one.
    EXPECT_EQ(check_scope_declare(checker.scope, "x", ty("i32"), 0), 1);
    EXPECT_EQ(check_scope_declare(checker.scope, "x", ty("i64"), 0), 0);
    // Variables of the outermost scope, at depth 0, get level -1, while one in the next scope down
    // gets level 1. The level thus tells globals from locals.
    EXPECT_EQ(check_scope_lookup(checker.scope, "x")->level, -1);
    check_scope_push(&checker);
    EXPECT_EQ(check_scope_declare(checker.scope, "x", ty("str"), 0), 1);
    // The flag answers whether the name was found in the innermost scope. It must also be reset
    // when nothing is found, which the last lookup checks.
    bool local = false;
    VarEntry* inner = check_scope_find(checker.scope, "x", &local);
    EXPECT_TRUE(local);
    EXPECT_EQ(inner->level, 1);
    EXPECT_EQ(inner->points_into, -1);
    EXPECT_EQ(spelled(inner->type), "str");
    check_scope_pop(&checker);
    VarEntry* outer = check_scope_find(checker.scope, "x", &local);
    EXPECT_FALSE(local);
    EXPECT_EQ(spelled(outer->type), "i32");
    EXPECT_EQ(check_scope_find(checker.scope, "nothing", &local), nullptr);
    EXPECT_FALSE(local);
    check_scope_pop(&checker);
}

TEST_F(Check, UnusedVariableWarnsOnceAtTheNameColumn) {
    diag_register_source("w.cv", "fn f()\n  var   count = 1\n  var _tmp = 2\n  var used = 3\nendfn\n");
    // Two scopes are needed because leaving the outermost one gives no warnings; the variables
    // under test have to live in the inner one.
    check_scope_push(&checker);   // top level
    check_scope_push(&checker);   // a function body
    struct Row {
        const char* name;
        int line;
    } rows[] = {{"count", 2}, {"_tmp", 3}, {"used", 4}, {"param", 0}};
    for (const Row& r : rows) {
        check_scope_declare(checker.scope, r.name, ty("i32"), 0);
        // Declaring takes no position, so the entry just appended, the last in the array, is
        // completed by hand.
        VarEntry* v = &checker.scope->vars[checker.scope->var_count - 1];
        v->line = r.line;
        v->column = 3;
        v->file = "w.cv";
        v->used = 0;
    }
    // The lookup itself marks the variable as used, so it has to come after the loop, which clears
    // that mark.
    check_scope_lookup(checker.scope, "used");
    check_scope_declare(checker.scope->outer, "global", ty("i32"), 0);
    checker.scope->outer->vars[0].line = 1;
    check_scope_pop(&checker);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].severity, 0);
    EXPECT_EQ(reports[0].kind, "warning");
    EXPECT_EQ(reports[0].message, "the variable 'count' is never used");
    EXPECT_EQ(reports[0].line, 2);
    EXPECT_EQ(reports[0].column, 9);
    check_scope_pop(&checker);   // the top level never warns
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(Check, ErrorsAreCountedCutAndYieldTheErrorType) {
    // The message buffer cuts long texts: of 1500 characters 1023 remain, which is 1024 less the
    // terminator.
    std::string longer(1500, 'x');
    checker.current_file = "lib.cvh";
    TypeRef* t = check_error(&checker, 3, 4, "%s", longer.c_str());
    EXPECT_EQ(t->kind, TYPE_ERROR);
    EXPECT_EQ(t->line, 3);
    // check_error returns a new error type carrying the position of the error. The caller owns it
    // and must free it when it is not stored in a tree.
    type_free(t);
    EXPECT_EQ(checker.error_count, 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message.size(), 1023u);
    EXPECT_EQ(reports[0].kind, "type error");
    EXPECT_EQ(reports[0].file, "lib.cvh");
    // A null file means the declaration belongs to the main program, and the message says so
    // instead of naming a file.
    check_hidden_error(&checker, 1, 1, "struct", "Secret", nullptr);
    EXPECT_EQ(reports[1].message,
              "the struct 'Secret' is hidden inside the main program -- only code in that file can use it");
    EXPECT_EQ(checker.error_count, 2);
}

TEST_F(Check, NamesAndResultStructs) {
    // A name is qualified only when there is a prefix and the name has no dot yet. Otherwise the
    // result is null, meaning the name should be used as it is. A result that is not null is heap
    // memory for the caller to free.
    struct Row {
        const char* prefix;
        const char* name;
        const char* want;   // null: no qualified name
    } rows[] = {{"gfx", "Color", "gfx.Color"}, {"gfx", "a.b", nullptr}, {nullptr, "Color", nullptr}};
    for (const Row& r : rows) {
        char* q = check_qualify(r.prefix, r.name);
        if (r.want) {
            EXPECT_STREQ(q, r.want);
        } else {
            EXPECT_EQ(q, nullptr);
        }
        free(q);
    }
    // A result struct is recognised by its fields and not by its name: Half lacks error and is
    // refused, while the extra field of Result does no harm.
    add_struct("Result", {"is_ok:bool", "value:i32", "error:str", "extra:i32"});
    add_struct("Half", {"is_ok:bool", "value:i32"});
    add_fn("Half.show", {"h:*Half"}, nullptr);
    run();
    TypeRef* result = ty("Result");
    TypeRef* half = ty("Half");
    EXPECT_NE(check_result_struct(&checker, result), nullptr);
    EXPECT_EQ(check_result_struct(&checker, half), nullptr);
    type_free(result);
    type_free(half);
    // A method is an ordinary function called "Type.method". The lookup joins the two parts and
    // returns the full name as a new string, or null if no such function exists.
    char* method = check_find_method(&checker, "Half", "show");
    EXPECT_STREQ(method, "Half.show");
    free(method);
    EXPECT_EQ(check_find_method(&checker, "Half", "hide"), nullptr);
    // Answers true for a name that is not declared in the given list, so a built-in counts as not
    // the program's, and so does any name when the list is null.
    EXPECT_FALSE(check_not_program_function(&decls, "Half.show"));
    EXPECT_TRUE(check_not_program_function(&decls, "print_i32"));
    EXPECT_TRUE(check_not_program_function(nullptr, "x"));
}

// ---- mismatch reports ------------------------------------------------------------------------------

TEST_F(Check, MismatchHints) {
    // An interface is stored as a struct with this flag, which has to be set before run() for the
    // checker to see it.
    add_struct("Shape", {"draw:fn()"})->is_interface = 1;
    add_struct("Point", {"x:i32"});
    run();
    // The hint depends on the kind of expression as well as on the two types. The literal 1 is
    // told to gain a decimal point, while a variable is told to use `as`. Pairs without a simple
    // remedy, such as bool to i32, end after the plain statement. A Point where a Shape is wanted
    // gets the advice to pass a pointer, which *Point no longer needs.
    struct Row {
        ExprNode* expr;
        const char* actual;
        const char* expected;
        const char* want;
    } rows[] = {
        {expr_int(1, 2, 3), "i32", "f32", "the value should be f32, but it's i32 -- write it with a decimal point (1.0)"},
        {expr_ident("n", 2, 3), "i64", "f64", "the value should be f64, but it's i64 -- convert it with `as f64`"},
        {expr_ident("n", 2, 3), "i64", "u8", "the value should be u8, but it's i64 -- convert it with `as u8`"},
        {expr_ident("n", 2, 3), "i32", "str",
         "the value should be str, but it's i32 -- turn a number into text with str_from_int(...)"},
        {expr_ident("n", 2, 3), "f64", "str",
         "the value should be str, but it's f64 -- turn a number into text with str_from_f64(...)"},
        {expr_ident("n", 2, 3), "i32", "bool",
         "the value should be bool, but it's i32 -- compare it to get a bool, like `x != 0`"},
        {expr_ident("n", 2, 3), "f64", "i32",
         "the value should be i32, but it's f64 -- convert it with `as i32` (that drops any fraction)"},
        {expr_ident("p", 2, 3), "Point", "Shape",
         "the value should be Shape, but it's Point -- a Shape is made from a pointer to the value (&value): it "
         "uses that value, not a copy"},
        {expr_ident("p", 2, 3), "*Point", "Shape", "the value should be Shape, but it's *Point"},
        {expr_ident("b", 2, 3), "bool", "i32", "the value should be i32, but it's bool"},
    };
    for (const Row& r : rows) {
        // Cleared for each row, so that index 0 is this row's report and the count of one shows
        // that a mismatch is reported once.
        reports.clear();
        // The expression takes over this type and releases it in expr_free; the expected type
        // stays with the test and is freed separately.
        r.expr->type = ty(r.actual);
        TypeRef* expected = ty(r.expected);
        check_mismatch(&checker, r.expr, expected, "the value");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, r.want);
        EXPECT_EQ(reports[0].line, 2);
        EXPECT_EQ(reports[0].column, 3);
        type_free(expected);
        expr_free(r.expr);
    }
}

// ---- body analyses --------------------------------------------------------------------------------

TEST(CheckAnalyses, NeverFallsThrough) {
    auto loop = [](bool cond, Stmt* body) { return stmt_while(expr_bool(cond, 1, 1), body, 1, 1); };
    // A statement counts as leaving when control cannot reach what follows it. An if needs an else
    // and every branch leaving. A loop counts when its condition never ends it and no break
    // belongs to it. A break in a plain block does not count, since control goes on after the
    // loop. A repeat also counts when its body leaves before the condition is reached.
    struct Row {
        Stmt* stmt;
        bool leaves;
    } rows[] = {
        {block({ret()}), true},
        {block({stmt_expr(expr_int(1, 1, 1), 1, 1)}), false},
        {block({stmt_break(1, 1)}), false},
        {if_chain({block({ret()})}, nullptr), false},   // no else: never counts
        {if_chain({block({ret()}), block({ret()})}, block({stmt_stop(1, 1)})), true},
        {if_chain({block({ret()}), block({})}, block({ret()})), false},
        {loop(true, block({})), true},
        {loop(true, block({if_chain({block({stmt_break(1, 1)})}, nullptr)})), false},
        {loop(true, block({loop(true, block({stmt_break(1, 1)}))})), true},   // the inner loop owns the break
        {loop(false, block({})), false},
        {stmt_repeat(block({ret()}), expr_bool(1, 1, 1), 1, 1), true},
        {stmt_repeat(block({}), expr_bool(0, 1, 1), 1, 1), true},
        {stmt_repeat(block({stmt_break(1, 1)}), expr_bool(0, 1, 1), 1, 1), false},
    };
    int i = 0;
    for (const Row& r : rows) {
        // The trees have no text form, so the row number is what identifies a failing case.
        EXPECT_EQ(check_never_falls_through(r.stmt), r.leaves) << "row " << i;
        stmt_free(r.stmt);
        i++;
    }
}

TEST(CheckAnalyses, FreeNamesAndCapture) {
    // var t = 1; n = t + n  -- reads t and n, declares t.
    Stmt* body = block({stmt_var("t", type_inferred(1, 1), expr_int(1, 1, 1), 0, 1, 1),
                        stmt_assign(expr_ident("x", 2, 1),
                                    expr_binary(OP_ADD, expr_ident("x", 2, 5), expr_ident("n", 2, 9), 2, 7), 2, 3)});
    NameList read = {}, declared = {};
    check_free_names_stmt(body, &read, &declared);
    // The statements read x and n, which come from outside, and declare t. Assigning to a name
    // does not declare it, so only the var statement adds to the second list.
    EXPECT_TRUE(name_list_has(&read, "n"));
    EXPECT_TRUE(name_list_has(&declared, "t"));
    EXPECT_FALSE(name_list_has(&declared, "n"));
    NameList captured = {};
    name_set_add(&captured, "x");
    // Adding the same name twice leaves one entry, so the list behaves as a set.
    name_set_add(&captured, "x");
    EXPECT_EQ(captured.count, 1u);
    // Rewrites the tree in place: a captured x becomes the field access __e.x, both where it is
    // read and where it is assigned. Names outside the list, like n, stay identifiers. The new
    // nodes keep the position of the old name, 2:5 for the read, so later errors still point at
    // the source.
    check_capture_stmt(body, &captured);
    Stmt* assign = body->stmts[1];
    ASSERT_EQ(assign->target->kind, EXPR_FIELD);
    EXPECT_STREQ(assign->target->object->name, "__e");
    EXPECT_STREQ(assign->target->field_name, "x");
    EXPECT_EQ(assign->value->left->kind, EXPR_FIELD);
    EXPECT_EQ(assign->value->right->kind, EXPR_IDENT);   // n is not captured
    EXPECT_EQ(assign->value->left->object->line, 2);
    EXPECT_EQ(assign->value->left->object->column, 5);
    name_list_free(&read);
    name_list_free(&declared);
    name_list_free(&captured);
    stmt_free(body);
}

TEST(CheckAnalyses, RootNamesAndPredicates) {
    // The tree for &list.items[0]. The root name is found by going down through the address, the
    // index and the field to the identifier at the bottom.
    ExprNode* place = expr_unary(OP_ADDR, expr_index(expr_field(expr_ident("list", 1, 1), "items", 1, 1),
                                                     expr_int(0, 1, 1), 1, 1),
                                 1, 1);
    EXPECT_STREQ(check_root_name(place), "list");
    // This is list.items, the same path without the index, and it needs no variable; adding the
    // literal index changes the answer.
    EXPECT_FALSE(check_needs_variable(place->operand->object));
    EXPECT_TRUE(check_needs_variable(place));   // the index is a literal
    ExprNode* call = expr_call(expr_ident("f", 1, 1), nullptr, 0, 1, 1);
    // A call yields a value that belongs to no variable, so there is no root name and the result
    // is null.
    EXPECT_EQ(check_root_name(call), nullptr);
    // A minus sign in front of a literal still counts as a number literal, although the tree has
    // two nodes.
    ExprNode* negative = expr_unary(OP_NEG, expr_float(1.5, 1, 1), 1, 1);
    EXPECT_TRUE(check_is_number_literal(negative));
    EXPECT_FALSE(check_is_number_literal(place));
    expr_free(place);
    expr_free(call);
    expr_free(negative);
}

// ---- the program check: declarations ------------------------------------------------------------

TEST_F(Check, DeclarationMessages) {
    add_enum("u8", {"A"}, 1);
    // Three variants called Red form three pairs, (0,1), (0,3) and (1,3), and each pair is
    // reported, hence three equal messages below.
    add_enum("Color", {"Red", "Red", "Green", "Red"}, 2);
    add_enum("Color", {"X"}, 3);
    add_struct("Color", {"x:i32"}, 4);
    add_struct("P", {"x:i32", "x:i32"}, 5);
    add_struct("P", {"y:i32"}, 6);
    add_generic_struct("Box", {"T"}, {"value:T"});
    add_struct("Box", {"v:i32"}, 8);
    add_fn("alloc", {"n:u64"}, nullptr, nullptr, 9);
    add_fn("f", {}, nullptr, nullptr, 10);
    add_fn("f", {}, nullptr, nullptr, 11);
    Decl* g1 = add_fn("g", {}, nullptr, nullptr, 12);
    // Setting the file after building makes the first g come from an included file, so the clash
    // message names lib.cvh as well as the line. The h pair turns this round: its first
    // declaration is in the main file.
    g1->file = "lib.cvh";
    add_fn("g", {}, nullptr, nullptr, 13);
    add_fn("h", {}, nullptr, nullptr, 14);
    add_fn("h", {}, nullptr, nullptr, 15)->file = "other.cvh";
    add_fn("dup", {"a:i32", "a:i32"}, nullptr, nullptr, 16);
    // The body ends in a stop, so the promised result does not add a message about a missing
    // return.
    add_fn("k", {"v:Missing"}, "*Nope", block({ret()}), 17);
    run();
    std::vector<std::string> want = {
        "enum 'u8' cannot reuse a primitive type name",
        "enum 'Color' has a duplicate variant 'Red'",
        "enum 'Color' has a duplicate variant 'Red'",
        "enum 'Color' has a duplicate variant 'Red'",
        "enum 'Color' is already defined",
        "struct 'Color' collides with an enum of the same name",
        "struct 'P' has a duplicate field 'x'",
        "struct 'P' is already defined",
        "struct 'Box' is already defined",
        "'alloc' is a built-in function -- pick a different name",
        "function 'f' is already defined at line 10",
        "function 'g' is already defined in lib.cvh (line 12) -- pick a different name",
        "function 'h' is already defined in your main file (line 14) -- pick a different name",
        "unknown type 'Missing'",
        "unknown type 'Nope'",
        "duplicate parameter name 'a' in 'dup'",
    };
    EXPECT_EQ(messages(), want);
    EXPECT_EQ(checker.error_count, (int)want.size());
    // Only the first Color is kept, in spite of its duplicate variants. The enum named u8 and the
    // second Color are refused and not stored.
    EXPECT_EQ(checker.enum_count, 1u);
    EXPECT_EQ(reports[15].line, 16);
    // An empty file name stands for the main file.
    EXPECT_EQ(reports[15].file, "");
    // The declaration in the included file is reported in that file.
    EXPECT_EQ(reports[12].file, "other.cvh");
}

// A name declared again is reported against its first declaration, whichever
// copies and other functions came between, a built-in's name too.
TEST_F(Check, RedefinedFunctionsNameTheirFirstDeclaration) {
    add_fn("alloc", {}, nullptr, nullptr, 1);
    add_fn("a", {}, nullptr, nullptr, 2);
    add_fn("b", {}, nullptr, nullptr, 3);
    add_fn("a", {}, nullptr, nullptr, 4);
    add_fn("alloc", {}, nullptr, nullptr, 5);
    add_fn("b", {}, nullptr, nullptr, 6);
    add_fn("a", {}, nullptr, nullptr, 7);
    add_fn("c", {}, nullptr, nullptr, 8);
    add_fn("c", {}, nullptr, nullptr, 9);
    run();
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "'alloc' is a built-in function -- pick a different name",
                              "function 'a' is already defined at line 2",
                              "function 'alloc' is already defined at line 1",
                              "function 'b' is already defined at line 3",
                              "function 'a' is already defined at line 2",
                              "function 'c' is already defined at line 8",
                          }));
}

TEST_F(Check, StructCyclesByValueOnly) {
    // A contains B and B contains A, which is one cycle and gives one message, at the first struct
    // on it. C refers to itself through a pointer and a slice, both of fixed size, so it is
    // allowed. The check gives a single report for this program, so D adds no second one.
    add_struct("A", {"b:B"}, 1);
    add_struct("B", {"a:A", "n:i32"}, 2);
    add_struct("C", {"next:*C", "items:[]C"}, 3);
    add_struct("D", {"d:D"}, 4);
    run();
    EXPECT_EQ(messages(), std::vector<std::string>{"struct 'A' cannot contain itself by value (directly or through "
                                                   "another struct) -- infinite size; use a pointer (*A) instead"});
    EXPECT_EQ(reports[0].line, 1);
}

TEST_F(Check, MissingResultAndExternRules) {
    // The if has no else, so the path where c is false reaches the end. The endless loop in the
    // next function has no such path and is accepted without a return.
    add_fn("falls", {"c:bool"}, "i32", block({if_chain({block({ret()})}, nullptr)}), 1);
    add_fn("loops", {}, "i32", block({stmt_while(expr_bool(1, 1, 1), block({}), 1, 1)}), 2);
    // The generic function is never called, yet its missing return is reported, in terms of T and
    // not of a concrete type.
    Decl* generic = add_fn("first", {"x:T"}, "T", block({}), 3);
    generic->type_params = (char**)xcalloc(1, sizeof(char*));
    generic->type_params[0] = xstrdup("T");
    generic->type_param_count = 1;
    add_enum("Mode", {"A"}, 4);
    add_fn("nothing", {}, "void", nullptr, 5);   // `: void` promises no value
    // In the first row everything may cross into a library, including a callback with an enum
    // parameter. The others each break a rule: str and an enum are refused as direct parameters,
    // str as a result, and a callback's signature is searched for types that C would pass
    // differently, with one message per callback.
    struct ExternRow {
        const char* name;
        std::vector<const char*> params;
        const char* result;
    } externs[] = {
        {"ok", {"a:i32", "b:*u8", "c:f64", "d:bool", "cb:fn(Mode, *u8): i32"}, "*u8"},
        {"takes_str", {"s:str"}, nullptr},
        {"takes_enum", {"m:Mode"}, nullptr},
        {"returns_str", {}, "str"},
        {"bad_callback", {"cb:fn(str)", "cb2:fn(): [4]u8"}, nullptr},
    };
    int line = 10;
    for (const ExternRow& e : externs) {
        Decl* d = add_fn(e.name, e.params, e.result, nullptr, line++);
        // An extern function has a library and no body. The empty block from add_fn must be freed
        // before the pointer is cleared, or it would be lost.
        stmt_free(d->body);
        d->body = nullptr;
        d->library = xstrdup("libc.so.6");
    }
    std::vector<const char*> many;
    std::vector<std::string> names;
    for (int i = 0; i < 65; i++) names.push_back("p" + std::to_string(i) + ":i32");
    // The pointers are taken in a second loop, once names is complete. Growing the vector moves
    // its strings, and pointers taken earlier could then be left dangling.
    for (const std::string& n : names) many.push_back(n.c_str());
    // The 65th parameter is both past the limit of 64 and of a refused type. Both messages are
    // expected, so types are still checked beyond the limit.
    many[64] = "p64:str";
    Decl* wide = add_fn("wide", many, nullptr, nullptr, 20);
    stmt_free(wide->body);
    wide->body = nullptr;
    wide->library = xstrdup("libc.so.6");
    run();
    std::vector<std::string> want = {
        "function 'falls' can reach its end without returning a value -- it promises to return i32, so every path "
        "through it must end with `return`",
        "function 'first' can reach its end without returning a value -- it promises to return T, so every path "
        "through it must end with `return`",
        "parameter 's' of extern function 'takes_str' is str -- a library function can take numbers, bools, pointers "
        "and functions (pass a struct as a pointer, &s, and a str's bytes with str_ptr(s))",
        "parameter 'm' of extern function 'takes_enum' is Mode -- a library function can take numbers, bools, "
        "pointers and functions (pass a struct as a pointer, &s, and a str's bytes with str_ptr(s))",
        "extern function 'returns_str' returns str -- a library function can return a number, a bool or a pointer",
        "extern function 'bad_callback' takes a callback with a str parameter or result -- C would pass it "
        "differently; a callback for C takes and returns numbers, bools and pointers (a struct as *T)",
        "extern function 'bad_callback' takes a callback with a [4]u8 parameter or result -- C would pass it "
        "differently; a callback for C takes and returns numbers, bools and pointers (a struct as *T)",
        "extern function 'wide' has 65 parameters -- a library function can take at most 64",
        "parameter 'p64' of extern function 'wide' is str -- a library function can take numbers, bools, pointers "
        "and functions (pass a struct as a pointer, &s, and a str's bytes with str_ptr(s))",
    };
    EXPECT_EQ(messages(), want);
}

TEST_F(Check, FreestandingHooks) {
    struct Row {
        const char* name;
        std::vector<const char*> params;
        const char* result;
        bool refused;
    } rows[] = {
        {"system_write", {"stream:i32", "bytes:*u8", "count:u64"}, nullptr, true},
        {"system_alloc", {"size:usize"}, "*u8", false},
        {"system_free", {"block:*u8"}, "void", false},
        {"system_exit", {"code:i32", "more:i32"}, nullptr, true},
    };
    for (bool freestanding : {false, true}) {
        // The same program is checked twice, and the first run leaves built-ins and declarations
        // behind, so everything is released and set up anew. The target flag is set after
        // checker_init, which resets it.
        checker_free(&checker);
        decl_list_free(&decls);
        reports.clear();
        checker_init(&checker);
        decl_list_init(&decls);
        checker.target.freestanding = freestanding;
        for (const Row& r : rows) add_fn(r.name, r.params, r.result, block({ret()}));
        // A module's own function of a hook's name is not the program's hook.
        Decl* d = add_fn("lib.system_write", {"x:u8"}, nullptr);
        d->prefix = xstrdup("lib");
        run();
        std::vector<std::string> want;
        // On an ordinary target these names have no special meaning and any signature will do, so
        // the expected list stays empty.
        if (freestanding) {
            want = {"on a freestanding target, system_write is called by corvc's runtime, so it must be exactly: fn "
                    "system_write(stream: i32, bytes: *u8, count: usize)",
                    "on a freestanding target, system_exit is called by corvc's runtime, so it must be exactly: fn "
                    "system_exit(code: i32)"};
        }
        EXPECT_EQ(messages(), want) << "freestanding " << freestanding;
    }
}

// ---- generic structs and resolution ----------------------------------------------------------------

TEST_F(Check, GenericStructInstancesAreMadeOnce) {
    // The field next names the generic struct within itself. Making Box<i32> therefore asks for
    // Box<i32> again, which must find the instance already begun instead of starting another.
    add_generic_struct("Box", {"T"}, {"value:T", "next:*Box<T>"});
    add_generic_struct("Pair", {"A", "B"}, {"a:A", "b:B"});
    add_struct("Holder", {"b:Box<i32>", "c:Box<i32>"});
    add_fn("use", {"b:Box<i32>", "p:Pair<str, *Holder>"}, nullptr);
    run();
    // The streamed part is evaluated only when the expectation fails, so messages()[0] is not
    // reached while the list is empty.
    EXPECT_TRUE(messages().empty()) << messages()[0];
    // Box<i32> is used by two fields of Holder, by a parameter and by its own next field, but
    // counts once. Pair is the second instance.
    ASSERT_EQ(checker.struct_instance_count, 2u);
    EXPECT_STREQ(checker.struct_instances[0].name, "Box<i32>");
    EXPECT_STREQ(checker.struct_instances[1].name, "Pair<str, *Holder>");
    StructInfo* box = check_find_struct(&checker, "Box<i32>");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(spelled(box->fields[0].type), "i32");
    EXPECT_EQ(spelled(box->fields[1].type), "*Box<i32>");
    // Instances are added to the program's declarations as ordinary structs, so duplicates have to
    // be ruled out there as well.
    int generated = 0;
    for (uint64_t i = 0; i < decls.count; i++)
        if (decls.items[i]->kind == DECL_STRUCT && strcmp(decls.items[i]->name, "Box<i32>") == 0) generated++;
    EXPECT_EQ(generated, 1);
    EXPECT_EQ(spelled(check_find_struct(&checker, "Holder")->fields[1].type), "Box<i32>");
    FuncInfo* use = check_find_func(checker.funcs, checker.func_count, "use");
    EXPECT_EQ(spelled(use->param_types[1]), "Pair<str, *Holder>");
    // Resolving folds the arguments into the name: the type is now called "Pair<str, *Holder>" and
    // has no args left.
    EXPECT_EQ(use->param_types[1]->arg_count, 0u);
}

TEST_F(Check, GenericStructMisuse) {
    add_generic_struct("Box", {"T"}, {"value:T"});
    add_generic_struct("Pair", {"A", "B"}, {"a:A", "b:B"});
    // Wrap<i32> needs Wrap<[]i32>, which needs Wrap<[][]i32>, and so on without end. The checker
    // must stop this itself and report it once.
    add_generic_struct("Wrap", {"T"}, {"inner:*Wrap<[]T>"});
    add_struct("Plain", {"x:i32"});
    // One mistake per parameter, and the messages follow the order of the parameters. The
    // suggested arguments in the first two match the number of type parameters, one for Box and
    // two for Pair.
    add_fn("f", {"a:Box", "b:Pair", "c:Plain<i32>", "d:Box<i32, i32>", "e:Box<Nope>", "w:Wrap<i32>"}, nullptr);
    run();
    std::vector<std::string> want = {
        "'Box' is a generic struct -- say which types it holds, like Box<i32>",
        "'Pair' is a generic struct -- say which types it holds, like Pair<i32, f64>",
        "'Plain' isn't a generic struct, so it can't take type arguments like <...>",
        "'Box' takes 1 type argument(s), but 2 were given",
        "unknown type 'Nope'",
        "'Wrap' keeps instantiating itself with bigger and bigger types -- a generic struct whose field uses a type "
        "built from its own (like T -> []T) never finishes",
    };
    EXPECT_EQ(messages(), want);
    EXPECT_TRUE(check_find_struct(&checker, "Wrap<i32>") != nullptr);
    // The nesting counter must return to 0 even after the endless case was broken off, or later
    // instances would start part of the way to the limit.
    EXPECT_EQ(checker.generic_depth, 0);
}

TEST_F(Check, ClosureTypesBecomeOneStruct) {
    add_fn("f", {"a:closure(i32): i32", "b:closure(i32): i32", "c:closure()"}, nullptr);
    run();
    EXPECT_TRUE(messages().empty());
    // A closure type turns into a struct found under the type's spelling. Its two fields are a *u8
    // and a function pointer that takes that *u8 ahead of the closure's own parameters, so
    // closure(i32): i32 holds an fn(*u8, i32): i32.
    StructInfo* s = check_find_struct(&checker, "closure(i32): i32");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->is_closure);
    ASSERT_EQ(s->field_count, 2u);
    EXPECT_EQ(spelled(s->fields[0].type), "*u8");
    EXPECT_EQ(spelled(s->fields[1].type), "fn(*u8, i32): i32");
    EXPECT_EQ(spelled(check_find_struct(&checker, "closure()")->fields[1].type), "fn(*u8)");
    FuncInfo* f = check_find_func(checker.funcs, checker.func_count, "f");
    EXPECT_EQ(f->param_types[0]->kind, TYPE_NAMED);
    EXPECT_STREQ(f->param_types[1]->name, "closure(i32): i32");
    // The parameters a and b have the same type and share one struct; closure() needs its own,
    // which makes two.
    uint64_t closure_structs = 0;
    for (uint64_t i = 0; i < checker.struct_count; i++) closure_structs += checker.structs[i].is_closure;
    EXPECT_EQ(closure_structs, 2u);
}

TEST_F(Check, ModulePrefixAndHiddenTypes) {
    add_struct("gfx.Color", {"r:u8"});
    add_struct("Color", {"x:i32"});
    Decl* secret = add_struct("Secret", {"x:i32"});
    // Hidden restricts use to the declaring file. main_paint belongs to the main file and
    // secret.cvh does not, so its second parameter is refused.
    secret->hidden = 1;
    secret->file = "secret.cvh";
    Decl* in_module = add_fn("gfx.paint", {"c:Color"}, nullptr);
    // Within a module the prefix is tried for a short name, so Color here means gfx.Color.
    // main_paint has no prefix and gets the plain Color from the same spelling.
    in_module->prefix = xstrdup("gfx");
    add_fn("main_paint", {"c:Color", "s:Secret"}, nullptr);
    run();
    EXPECT_EQ(messages(), std::vector<std::string>{"the struct 'Secret' is hidden inside secret.cvh -- only code in "
                                                   "that file can use it"});
    EXPECT_STREQ(check_find_func(checker.funcs, checker.func_count, "gfx.paint")->param_types[0]->name, "gfx.Color");
    EXPECT_STREQ(check_find_func(checker.funcs, checker.func_count, "main_paint")->param_types[0]->name, "Color");
}

TEST_F(Check, SubstitutionAndInference) {
    add_generic_struct("Box", {"T"}, {"value:T"});
    // Its one purpose is to bring the instance Box<u8> into being, so that it exists when the
    // inference row for Box<T> asks about it.
    add_fn("use", {"b:Box<u8>"}, nullptr);
    run();
    char* names[] = {(char*)"T"};
    TypeRef* with = ty("*i32");
    TypeRef* types[] = {with};
    // names and types run in parallel, names[i] being replaced by types[i]; the last value is
    // their length.
    TypeSubst subst = {names, types, 1};
    TypeRef* pattern = ty("fn([]T, Box<T>): T");
    // Returns a new tree and leaves the pattern as it was, so both are freed. T is replaced at any
    // depth, here in a slice, in type arguments and in the result, and *i32 goes in as a whole.
    TypeRef* done = check_subst_type(pattern, &subst);
    EXPECT_EQ(spelled(done), "fn([]*i32, Box<*i32>): *i32");
    type_free(done);
    type_free(pattern);
    type_free(with);

    struct Row {
        const char* pattern;
        const char* arg;
        const char* want;   // null: no inference
    } rows[] = {
        {"[]T", "[4]u8", "u8"},   {"[3]T", "[4]u8", nullptr}, {"*T", "*str", "str"},
        {"T", "[2]i32", "[2]i32"}, {"Box<T>", "Box<u8>", "u8"}, {"*T", "[]u8", nullptr},
        {"fn(T)", "fn(i32)", nullptr},
    };
    for (const Row& r : rows) {
        TypeRef* p = ty(r.pattern);
        TypeRef* a = ty(r.arg);
        if (strcmp(r.arg, "Box<u8>") == 0) {
            // By the time a call is inferred, the argument is the instance.
            type_free(a);
            a = type_named("Box<u8>", 1, 1);
        }
        // Starts as null because it is freed on each row, including those where nothing is
        // inferred.
        TypeRef* out = nullptr;
        bool found = check_infer_type_arg(&checker, p, a, "T", &out);
        EXPECT_EQ(found, r.want != nullptr) << r.pattern << " / " << r.arg;
        if (r.want && found) {
            EXPECT_EQ(spelled(out), r.want);
        }
        type_free(out);
        type_free(p);
        type_free(a);
    }
}

TEST(CheckCopies, CopiesAreUncheckedAndSubstituted) {
    ExprNode* call = expr_call(expr_ident("f", 1, 2), nullptr, 0, 1, 2);
    call->type_args = (TypeRef**)xcalloc(1, sizeof(TypeRef*));
    call->type_args[0] = ty("T");
    call->type_arg_count = 1;
    // Pretends the call was already checked. The copy must come out with a null type, since its
    // types may differ after substitution and have to be worked out again.
    call->type = ty("i32");
    Stmt* body = block({stmt_var("v", ty("[]T"), call, 0, 1, 1), stmt_return(expr_ident("v", 2, 8), 2, 1)});
    char* names[] = {(char*)"T"};
    TypeRef* with = ty("u16");
    TypeRef* types[] = {with};
    TypeSubst subst = {names, types, 1};
    // Replaces T in the declared type and in the call's type arguments, and keeps source
    // positions, so errors in the copy still point at the original text.
    Stmt* copy = check_copy_stmt(body, &subst);
    ASSERT_EQ(copy->stmt_count, 2u);
    EXPECT_EQ(spelled(copy->stmts[0]->decl_type), "[]u16");
    EXPECT_EQ(copy->stmts[0]->init->type, nullptr);
    EXPECT_EQ(spelled(copy->stmts[0]->init->type_args[0]), "u16");
    EXPECT_EQ(copy->stmts[1]->value->line, 2);
    EXPECT_EQ(copy->stmts[1]->value->column, 8);
    // A clone without substitution, made from the same body, still says []T. That shows too that
    // the first copy did not alter its source.
    Stmt* plain = check_clone_stmt(body);
    EXPECT_EQ(spelled(plain->stmts[0]->decl_type), "[]T");
    // The three trees share no nodes, and the copies have their own u16 types, so all of them and
    // the substitute are freed independently.
    stmt_free(plain);
    stmt_free(copy);
    stmt_free(body);
    type_free(with);
}

TEST_F(Check, CyclesThroughGenericInstancesAreFoundAfterTheBodies) {
    add_generic_struct("Box", {"T"}, {"value:T"});
    // The cycle runs from S through the instance Box<S> and back to S. It shows only once the
    // instance has real fields, because the generic Box by itself holds just a T. The message
    // names S, which the program declares.
    add_struct("S", {"b:Box<S>"}, 2);
    run();
    EXPECT_EQ(messages(), std::vector<std::string>{"struct 'S' cannot contain itself by value (directly or through "
                                                   "another struct) -- infinite size; use a pointer (*S) instead"});
}

// A struct declared again hands its field types to the first struct of its
// name, and to no other struct.
TEST_F(Check, ARedeclaredStructLendsItsFieldTypesToTheFirst) {
    add_struct("P", {"a:i32", "b:i32"}, 1);
    add_struct("Q", {"n:i64"}, 2);
    add_struct("P", {"a:[1500000000]u8", "b:[1500000000]u8"}, 3);
    run();
    EXPECT_EQ(messages(), std::vector<std::string>{"struct 'P' is already defined"});
    ASSERT_GE(checker.struct_count, 2u);
    EXPECT_EQ(spelled(checker.structs[0].fields[1].type), "[1500000000]u8");
    EXPECT_EQ(spelled(checker.structs[1].fields[0].type), "i64");
}

TEST_F(Check, TypesTooLargeToLayOutAreRefused) {
    // The limit is 2147483647 bytes, and this array alone exceeds it.
    add_struct("Huge", {"bytes:[3000000000]u8"}, 1);
    // Either array fits alone, but together they take 3000000000 bytes, so the struct is reported
    // and not its fields. The two arrays of Fits add up to 2000000000 and pass.
    add_struct("Twice", {"a:[1500000000]u8", "b:[1500000000]u8"}, 2);
    add_struct("Holder", {"h:Huge", "many:[4]Twice"}, 3);   // already reported where they are declared
    add_struct("Fits", {"a:[1000000000]u8", "b:[1000000000]u8"}, 4);
    add_generic_struct("Box", {"T"}, {"value:T"});
    // 600000000 times 4 bytes is 2400000000, over the limit. The result is 536870912 times 8, or
    // 4294967296, which is exactly 2 to the power of 32 and would wrap to 0 in 32-bit arithmetic.
    // The array of Huge stays silent because Huge was already reported.
    add_fn("f", {"words:[600000000]i32", "ok:[100]Huge"}, "[536870912]u64", block({ret()}));
    add_fn("g", {"boxed:Box<[3000000000]u8>"}, nullptr);   // an instance first made here
    run();
    std::vector<std::string> want = {
        "[3000000000]u8 is too large -- its size would be more than 2147483647 bytes",
        "struct 'Twice' is too large -- its fields together would take more than 2147483647 bytes",
        "[600000000]i32 is too large -- its size would be more than 2147483647 bytes",
        "[536870912]u64 is too large -- its size would be more than 2147483647 bytes",
        "Box<[3000000000]u8> is too large -- its size would be more than 2147483647 bytes",
    };
    // One message per cause: neither Holder nor the array of Huge repeats an error of the types it
    // is built from.
    EXPECT_EQ(messages(), want);
    EXPECT_EQ(reports[1].line, 2);
}
