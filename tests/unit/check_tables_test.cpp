// The checker's hashed tables and kept answers give what searches in order
// and walks from scratch gave: scopes past the size where they get an index,
// the copies of the globals an instance body sees, duplicate fields and
// variants reported pair by pair, layout kept per struct (and forgotten when
// a name looked up in vain is declared), the walks over struct fields at
// their depth limits, and escape summaries of long parameter lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../layout/fixture.h"
#include "check/check.h"
#include "check/layout.h"
#include "check/primitives.h"
#include "check_fixture.h"
#include "driver/driver.h"
#include "front/include.h"

namespace {

TypeRef* named(const char* name) { return type_named(name, 1, 1); }

class CheckTables : public CheckerTest {};

// ---- scopes ------------------------------------------------------------------------------------

TEST_F(CheckTables, ScopesPastTheIndexSizeShadowAndRefuseAsBefore) {
    check_scope_push(&checker);   // the top level
    check_scope_push(&checker);   // a function body
    const int names = 3 * SCOPE_INDEX_MIN;
    for (int i = 0; i < names; i++) {
        std::string n = "v" + std::to_string(i);
        ASSERT_EQ(check_scope_declare(checker.scope, n.c_str(), named("i32"), 0), 1) << n;
        // A second declaration is refused whether the scope is searched in
        // order or through its index.
        EXPECT_EQ(check_scope_declare(checker.scope, "v0", named("i64"), 0), 0);
        EXPECT_EQ(check_scope_declare(checker.scope, n.c_str(), named("i64"), 0), 0);
    }
    ASSERT_EQ(checker.scope->var_count, (uint64_t)names);
    for (int i = 0; i < names; i++) EXPECT_EQ(checker.scope->vars[i].name, "v" + std::to_string(i));

    // An inner block hides every third name with a str, and only those.
    check_scope_push(&checker);
    for (int i = 0; i < names; i += 3)
        check_scope_declare(checker.scope, ("v" + std::to_string(i)).c_str(), named("str"), 0);
    for (int i = 0; i < names; i++) {
        bool local = false;
        VarEntry* v = check_scope_find(checker.scope, ("v" + std::to_string(i)).c_str(), &local);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(local);
        EXPECT_STREQ(v->type->name, i % 3 == 0 ? "str" : "i32") << i;
        EXPECT_EQ(v->level, i % 3 == 0 ? 2 : 1) << i;
        EXPECT_EQ(v->used, 1);
    }
    check_scope_pop(&checker);
    EXPECT_STREQ(check_scope_lookup(checker.scope, "v3")->type->name, "i32");
    EXPECT_EQ(check_scope_lookup(checker.scope, "v99"), nullptr);
    check_scope_pop(&checker);
    check_scope_pop(&checker);
}

TEST_F(CheckTables, AnInstanceBodyCopiesAGlobalAtItsFirstLookup) {
    check_scope_push(&checker);
    Scope* globals = checker.scope;
    for (int i = 0; i < 12; i++) check_scope_declare(globals, ("g" + std::to_string(i)).c_str(), named("i32"), 0);
    VarEntry* limit = check_scope_lookup(globals, "g4");
    limit->is_const = 1;
    limit->has_int_value = 1;
    limit->int_value = 200;
    limit->const_kind = 1;
    limit->line = 7;
    for (uint64_t i = 0; i < globals->var_count; i++) globals->vars[i].used = 0;

    // The outermost scope of an instance body, then its parameter scope.
    checker.scope = nullptr;
    check_scope_push(&checker);
    Scope* copies = checker.scope;
    copies->globals = globals;
    check_scope_push(&checker);
    check_scope_declare(checker.scope, "param", named("u8"), 0);

    bool local = true;
    VarEntry* seen = check_scope_find(checker.scope, "g4", &local);
    ASSERT_NE(seen, nullptr);
    EXPECT_FALSE(local);
    EXPECT_NE(seen, &globals->vars[4]);
    EXPECT_EQ(seen->used, 1);
    EXPECT_EQ(globals->vars[4].used, 0);   // the caller's entry is not touched
    EXPECT_EQ(seen->int_value, 200);
    EXPECT_EQ(seen->const_kind, 1);
    EXPECT_EQ(seen->line, 7);
    EXPECT_EQ(seen->level, -1);
    seen->address_taken = 1;
    seen->points_into = 3;
    EXPECT_EQ(globals->vars[4].address_taken, 0);
    EXPECT_EQ(globals->vars[4].points_into, -1);
    EXPECT_EQ(check_scope_lookup(checker.scope, "g4"), seen);   // one copy, kept in place
    EXPECT_EQ(check_scope_declare(copies, "g9", named("str"), 0), 0);   // the copy scope has every global
    EXPECT_EQ(check_scope_lookup(checker.scope, "nothing"), nullptr);

    // In declaration order the copy scope holds the globals as it sees them.
    ASSERT_EQ(check_scope_count(copies), 12u);
    EXPECT_EQ(check_scope_entry(copies, 4, false), seen);
    EXPECT_EQ(check_scope_entry(copies, 5, false), &globals->vars[5]);
    VarEntry* changed = check_scope_entry(copies, 5, true);
    EXPECT_NE(changed, &globals->vars[5]);
    EXPECT_STREQ(changed->name, "g5");

    // A body made inside this one copies what this one sees.
    Scope* param_scope = checker.scope;
    checker.scope = nullptr;
    check_scope_push(&checker);
    checker.scope->globals = copies;
    VarEntry* inner = check_scope_lookup(checker.scope, "g4");
    EXPECT_NE(inner, seen);
    EXPECT_EQ(inner->points_into, 3);
    EXPECT_EQ(inner->address_taken, 1);
    EXPECT_EQ(check_scope_lookup(checker.scope, "param"), nullptr);
    EXPECT_STREQ(check_scope_entry(checker.scope, 11, false)->name, "g11");
    check_scope_pop(&checker);

    checker.scope = param_scope;
    check_scope_pop(&checker);
    check_scope_pop(&checker);
    checker.scope = globals;
    EXPECT_TRUE(reports.empty());
    check_scope_pop(&checker);
}

TEST_F(CheckTables, LongScopesListTheEntriesWhoseAddressWasTaken) {
    auto taken = [](const Scope* s) {
        uint64_t* positions = nullptr;
        uint64_t capacity = 0;
        uint64_t n = check_scope_taken(s, &positions, &capacity);
        std::vector<uint64_t> out(positions, positions + n);
        free(positions);
        return out;
    };
    check_scope_push(&checker);
    Scope* globals = checker.scope;
    for (int i = 0; i < 40; i++) check_scope_declare(globals, ("g" + std::to_string(i)).c_str(), named("i32"), 0);
    check_scope_mark_taken(globals, &globals->vars[30]);
    check_scope_mark_taken(globals, &globals->vars[3]);
    check_scope_mark_taken(globals, &globals->vars[30]);
    EXPECT_EQ(taken(globals), (std::vector<uint64_t>{3, 30}));

    // An instance body's copies: taken there, seen there and in bodies made
    // inside it, never in the globals themselves.
    checker.scope = nullptr;
    check_scope_push(&checker);
    Scope* copies = checker.scope;
    copies->globals = globals;
    check_scope_push(&checker);   // its parameters
    check_scope_mark_taken(checker.scope, check_scope_lookup(checker.scope, "g5"));
    EXPECT_EQ(check_scope_lookup(checker.scope, "g3")->address_taken, 1);
    EXPECT_EQ(taken(copies), (std::vector<uint64_t>{3, 5, 30}));
    EXPECT_EQ(taken(globals), (std::vector<uint64_t>{3, 30}));
    Scope* params = checker.scope;
    checker.scope = nullptr;
    check_scope_push(&checker);
    checker.scope->globals = copies;
    check_scope_mark_taken(checker.scope, check_scope_lookup(checker.scope, "g39"));
    check_scope_mark_taken(checker.scope, check_scope_lookup(checker.scope, "g5"));   // taken already
    EXPECT_EQ(taken(checker.scope), (std::vector<uint64_t>{3, 5, 30, 39}));
    check_scope_pop(&checker);
    EXPECT_EQ(taken(copies), (std::vector<uint64_t>{3, 5, 30}));
    checker.scope = params;
    check_scope_pop(&checker);
    check_scope_pop(&checker);

    // A short scope is listed whole.
    checker.scope = globals;
    check_scope_push(&checker);
    check_scope_declare(checker.scope, "a", named("i32"), 0);
    check_scope_declare(checker.scope, "b", named("i32"), 0);
    EXPECT_EQ(taken(checker.scope), (std::vector<uint64_t>{0, 1}));
    check_scope_pop(&checker);
    check_scope_pop(&checker);
}

// ---- whole programs ----------------------------------------------------------------------------

void collect(Severity, const char*, const char*, int32_t line, int32_t, const char* message, void* data) {
    ((std::vector<std::string>*)data)->push_back(std::to_string(line) + ": " + message);
}

// Checks the text as a whole program and hands the checker to `inspect`
// before it is freed; gives the reports.
template <typename Inspect>
std::vector<std::string> check_program_text(const std::string& text, Inspect inspect) {
    std::vector<std::string> reports;
    diag_reset();
    diag_set_callback(collect, &reports);
    layout_cache_reset();
    bool ok = true;
    DeclList decls = parse_source("t.cv", text.c_str(), nullptr, &ok);
    EXPECT_TRUE(ok) << "the text does not parse";
    if (ok) {
        Checker checker = {};
        checker_init(&checker);
        checker_register_builtins(&checker);
        check_program(&checker, &decls);
        inspect(&checker, &decls);
        checker_free(&checker);
    }
    decl_list_free(&decls);
    diag_set_callback(nullptr, nullptr);
    diag_reset();
    layout_cache_reset();
    return reports;
}

std::vector<std::string> check_program_text(const std::string& text) {
    return check_program_text(text, [](Checker*, DeclList*) {});
}

TEST(CheckTablesText, DuplicateFieldsAndVariantsAreReportedPairByPair) {
    // Long enough to be searched through an index; x three times, y twice.
    std::vector<std::string> names;
    for (int i = 0; i < 24; i++) names.push_back("n" + std::to_string(i));
    names[2] = names[9] = names[20] = "x";
    names[5] = names[14] = "y";
    std::string text = "struct Wide\n";
    for (const std::string& n : names) text += "  " + n + ": i32\n";
    text += "endstruct\nenum Many\n";
    for (const std::string& n : names) text += "  " + n + "\n";
    text += "endenum\n";
    // Two loops over the pairs give the order: for each name, every later one
    // equal to it.
    std::vector<std::string> want;
    for (size_t a = 0; a < names.size(); a++)
        for (size_t b = a + 1; b < names.size(); b++)
            if (names[a] == names[b]) want.push_back("27: enum 'Many' has a duplicate variant '" + names[b] + "'");
    for (size_t a = 0; a < names.size(); a++)
        for (size_t b = a + 1; b < names.size(); b++)
            if (names[a] == names[b]) want.push_back("1: struct 'Wide' has a duplicate field '" + names[b] + "'");
    ASSERT_EQ(want.size(), 8u);
    EXPECT_EQ(check_program_text(text), want);
}

TEST(CheckTablesText, LongStructLiteralsFindTheirFields) {
    std::string text = "struct Wide\n";
    for (int i = 0; i < 12; i++) text += "  f" + std::to_string(i) + ": i32\n";
    text += "endstruct\nvar w = Wide(";
    for (int i = 11; i >= 0; i--)
        if (i != 6) text += "f" + std::to_string(i) + ": " + std::to_string(i) + ", ";
    text += "f3: 33, nope: 1, f9: 99)\nvar k: i32 = w.f11 + w.f0\n";
    EXPECT_EQ(check_program_text(text),
              (std::vector<std::string>{"15: field 'f3' specified more than once",
                                        "15: struct 'Wide' has no field 'nope'",
                                        "15: field 'f9' specified more than once",
                                        "15: missing field 'f6' in struct literal for 'Wide'"}));
}

TEST(CheckTablesText, GenericPairsNestedTwentyTwoDeepCheckAndLayOut) {
    std::string type = "u8";
    for (int i = 0; i < 22; i++) type = "P<" + type + ">";
    std::string text = "struct P<T>\n  a: T\n  b: T\nendstruct\nfn f(x: *" + type + "): u64\n  return sizeof(" + type +
                       ")\nendfn\nverify sizeof(" + type + ") == 4194304\nverify offsetof(" + type +
                       ", b) == 2097152\n";
    EXPECT_EQ(check_program_text(text), std::vector<std::string>{});
}

// Parameter 11 is an i32, but a local of the same name holds a pointer and is
// stored through parameter 1: summaries follow names, so parameter 11 is
// stored into parameter 1. Parameter 30 is stored into parameter 2 and
// parameter 35 into parameter 40 (past the 31 named by bits: unknown).
// Parameters never named in the body store nothing.
TEST(CheckTablesText, EscapeSummariesOfLongParameterListsFollowNames) {
    std::string params;
    for (int i = 0; i < 45; i++) {
        if (i) params += ", ";
        params += "p" + std::to_string(i) + (i == 11 ? ": i32" : ": **i32");
    }
    std::string text = "fn many(" + params +
                       ")\n"
                       "  var x = 1\n"
                       "  if p11 > 0 then\n"
                       "    var p11 = &x\n"
                       "    *p1 = p11\n"
                       "  end\n"
                       "  *p2 = *p30\n"
                       "  *p40 = *p35\n"
                       "endfn\n";
    uint32_t masks[45] = {};
    check_program_text(text, [&](Checker* c, DeclList* decls) {
        Decl* many = decls->items[0];
        for (uint64_t i = 0; i < 45; i++) masks[i] = escape_summary(c, many, nullptr, "many", i);
    });
    for (uint32_t i = 0; i < 45; i++) {
        uint32_t want = i == 11 ? 1u << 1 : i == 30 ? 1u << 2 : i == 35 ? ESCAPE_UNKNOWN : 0;
        EXPECT_EQ(masks[i], want) << "parameter " << i;
    }
}

// ---- walks over struct fields ----------------------------------------------------------------------

// S0 holds a pointer; each Si holds two S(i-1). Meeting S0 at depth n, its
// pointer lies at depth n + 1: a reference is seen to depth 32, never deeper.
TEST_F(CheckTables, ReferenceHoldingIsKeptPerDepthAndForgottenWhenStructsChange) {
    bool ok = true;
    std::string text = "struct S0\n  p: *u8\nendstruct\n";
    for (int i = 1; i <= 40; i++)
        text += "struct S" + std::to_string(i) + "\n  a: S" + std::to_string(i - 1) + "\n  b: S" +
                std::to_string(i - 1) + "\nendstruct\n";
    text += "struct Holder\n  later: Later\nendstruct\n";
    DeclList program = parse_source("t.cv", text.c_str(), nullptr, &ok);
    ASSERT_TRUE(ok);
    check_program(&checker, &program);
    for (int n : {0, 20, 31, 32, 40}) {
        TypeRef* t = named(("S" + std::to_string(n)).c_str());
        EXPECT_EQ(type_holds_reference(&checker, t, 0), n <= 31) << n;
        EXPECT_EQ(type_holds_reference(&checker, t, 1), n <= 30) << n;
        type_free(t);
    }
    TypeSet pointees = {};
    TypeRef* deep = type_pointer(named("S40"), 1, 1);
    type_pointees(&checker, deep, &pointees, 0);
    EXPECT_EQ(pointees.count, 9);   // S40 down to S32: components are followed 8 steps deep
    type_free(deep);

    TypeRef* holder = named("Holder");
    EXPECT_FALSE(type_holds_reference(&checker, holder, 0));
    FieldInfo field = {(char*)"p", type_pointer(named("u8"), 1, 1)};
    check_add_struct(&checker, "Later", &field, 1);
    type_free(field.type);
    EXPECT_TRUE(type_holds_reference(&checker, holder, 0));
    type_free(holder);
    decl_list_free(&program);
}

// ---- layout ------------------------------------------------------------------------------------------

TEST(LayoutKept, PairsTwentyDeepOnEveryTarget) {
    DeclList list;
    decl_list_init(&list);
    decl_list_push(&list, fixture::decl("struct S0 { a: u8, b: u16 }"));
    for (int i = 1; i <= 20; i++) {
        std::string p = "S" + std::to_string(i - 1);
        decl_list_push(&list, fixture::decl(("struct S" + std::to_string(i) + " { a: " + p + ", b: " + p + " }").c_str()));
    }
    layout_cache_reset();
    for (int bits : {64, 32}) {
        for (uint8_t windows : {0, 1}) {
            LayoutTarget t = {&list, bits, windows};
            TypeRef* top = named("S20");
            EXPECT_EQ(layout_size_of(&t, top), 4 << 20);
            EXPECT_EQ(layout_align_of(&t, top), 2);
            EXPECT_EQ(layout_field_offset(&t, list.items[20], "b", nullptr), 4 << 19);
            type_free(top);
        }
    }
    decl_list_free(&list);
}

// Each Ci holds C(i-1) and a byte. A walk that recursed once per struct
// would run out of stack long before the end. The chain is laid out in a
// child process, so that its memory does not crowd the tests after it.
void lay_out_a_long_chain() {
    const int n = 100000;
    DeclList list;
    decl_list_init(&list);
    decl_list_push(&list, fixture::decl("struct C0 { a: u8 }"));
    for (int i = 1; i <= n; i++)
        decl_list_push(&list, fixture::decl(("struct C" + std::to_string(i) + " { a: C" + std::to_string(i - 1) +
                                             ", b: u8 }")
                                                .c_str()));
    layout_cache_reset();
    LayoutTarget t = {&list, 64, 0};
    TypeRef* last = named(("C" + std::to_string(n)).c_str());
    bool right = layout_size_of(&t, last) == n + 1 && layout_field_offset(&t, list.items[n], "b", nullptr) == n;
    type_free(last);
    exit(right ? 0 : 1);
}

TEST(LayoutKept, ALongChainByValueIsLaidOutWithoutDeepRecursion) {
    EXPECT_EXIT(lay_out_a_long_chain(), testing::ExitedWithCode(0), "");
}

TEST(LayoutKept, ANameDeclaredAfterItWasMissedChangesTheAnswers) {
    DeclList list;
    decl_list_init(&list);
    decl_list_push(&list, fixture::decl("struct A { t: T, x: u8 }"));
    decl_list_push(&list, fixture::decl("struct B { a: A, y: u8 }"));
    layout_cache_reset();
    LayoutTarget t = {&list, 64, 0};
    TypeRef* b = named("B");
    EXPECT_EQ(layout_size_of(&t, b), 0);
    EXPECT_EQ(layout_field_offset(&t, list.items[1], "y", nullptr), 0);
    // Appended, as the checker appends the structs it makes: no reset.
    decl_list_push(&list, fixture::decl("struct T { v: i64 }"));
    EXPECT_EQ(layout_size_of(&t, b), 24);
    EXPECT_EQ(layout_align_of(&t, b), 8);
    EXPECT_EQ(layout_field_offset(&t, list.items[1], "y", nullptr), 16);
    // A second struct of a name already found changes nothing.
    decl_list_push(&list, fixture::decl("struct T { v: u8 }"));
    EXPECT_EQ(layout_size_of(&t, b), 24);
    // Each target keeps its own answers.
    LayoutTarget linux32 = {&list, 32, 0}, windows32 = {&list, 32, 1};
    EXPECT_EQ(layout_size_of(&linux32, b), 16);
    EXPECT_EQ(layout_size_of(&windows32, b), 24);
    EXPECT_EQ(layout_size_of(&linux32, b), 16);
    type_free(b);
    decl_list_free(&list);
}

}  // namespace

// The fourteen primitive names and near misses: a prefix, a longer name that
// starts like one, another case, six bytes and more, the empty name.
TEST(PrimitiveKinds, ExactNamesOnly) {
    const char* names[] = {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "usize", "isize", "f32", "f64",
                           "bool", "str"};
    for (int k = 0; k < PRIM_COUNT; k++) EXPECT_EQ(primitive_kind(names[k]), (PrimitiveKind)k) << names[k];
    for (const char* other : {"", "i", "i3", "i32x", "i128", "usizes", "isize_t", "I32", "f16", "boo", "strs",
                              "bool\x01", "u8\xff"})
        EXPECT_EQ(primitive_kind(other), PRIM_NONE) << other;
    EXPECT_EQ(primitive_kind(nullptr), PRIM_NONE);
    TypeRef* t = type_named("isize", 1, 1);
    EXPECT_TRUE(check_is_int_type(t) && check_is_numeric_type(t) && check_is_primitive_name("isize"));
    type_free(t);
    t = type_named("f32", 1, 1);
    EXPECT_TRUE(!check_is_int_type(t) && check_is_numeric_type(t));
    type_free(t);
    t = type_named("str", 1, 1);
    EXPECT_TRUE(!check_is_numeric_type(t) && check_type_is(t, "str") && !check_type_is(t, "st"));
    type_free(t);
}
