// What the expression compiler asks before it compiles: integer facts and
// type support, constant folding, pure float math, leaves, the variable
// lookup (against a plain scan of the table) and the use counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/texts.h"
#include "check/layout.h"
#include "x64/x64.h"
#include "front/ast.h"
#include "../layout/fixture.h"

namespace {

// A context over a few declarations, with variables the test adds.
struct Context {
    X64Gen gen{};
    DeclList decls{};
    // Holds only the types handed out by type(). A node built by I, N or B gets a type made for it
    // alone, so nothing in this list is shared with a tree.
    std::vector<TypeRef*> types;
    std::vector<ExprNode*> nodes;

    // Broken names a type that is never declared, which gives the tests a struct that is declared
    // and yet unsupported. The layout cache is reached without a context argument, so it is
    // cleared here and again in the destructor; otherwise layouts worked out for one context's
    // declarations could answer for the next.
    Context() {
        decl_list_init(&decls);
        fixture::declare(&decls,
                         "struct Pair { a: u8, b: i64 }\n"
                         "struct Holder { inner: Pair, list: [3]f64 }\n"
                         "struct Broken { x: Missing }\n"
                         "enum Color\n");
        layout_cache_reset();
        gen.decls = &decls;
    }
    ~Context() {
        for (ExprNode* e : nodes) expr_free(e);
        for (TypeRef* t : types) type_free(t);
        x64_gen_free(&gen);
        decl_list_free(&decls);
        layout_cache_reset();
    }
    TypeRef* type(const char* text) {
        types.push_back(fixture::type(text));
        return types.back();
    }
    // Typed nodes (the test keeps the tree and frees it).
    ExprNode* typed(ExprNode* e, const char* t) {
        if (t) e->type = fixture::type(t);
        return e;
    }
    // Takes the root of a finished tree, once. The destructor calls expr_free on each entry, so
    // keeping a node that is also a child of a kept tree would free it twice.
    ExprNode* keep(ExprNode* e) {
        nodes.push_back(e);
        return e;
    }
    // Adds a variable good enough for lookups and questions, not for running code: str and
    // everything spelled with a leading '[' count as two slots, all else as one, and offsets step
    // by 8 bytes per variable whatever its slots. The known value is only borrowed, so the test
    // must keep that node itself.
    LocalVar* var(const char* name, const char* t, ExprNode* known = nullptr, int32_t reg = 0) {
        LocalVar v{};
        v.name = name;
        v.type = t ? type(t) : nullptr;
        v.slots = t && (!strcmp(t, "str") || t[0] == '[') ? 2 : 1;
        v.known_value = known;
        v.reg = reg;
        v.offset = -8 * (int32_t)(gen.local_count + 1);
        return x64_local_add(&gen, &v);
    }
};

ExprNode* I(int64_t v, const char* t = "i64") {
    ExprNode* e = expr_int(v, 1, 1);
    e->type = fixture::type(t);
    return e;
}
ExprNode* N(const char* name, const char* t) {
    ExprNode* e = expr_ident(name, 1, 1);
    if (t) e->type = fixture::type(t);
    return e;
}
// The result type is whatever the caller says; nothing here derives it from the operands. Both
// operands become part of the new tree, so each needs a fresh node.
ExprNode* B(Operator op, ExprNode* l, ExprNode* r, const char* t) {
    ExprNode* e = expr_binary(op, l, r, 1, 1);
    e->type = fixture::type(t);
    return e;
}
ExprNode* Call(const char* name, std::vector<ExprNode*> args) {
    // One element more than needed, so that a call without arguments still asks for a block of
    // nonzero size.
    ExprNode** a = (ExprNode**)xcalloc(args.size() + 1, sizeof(ExprNode*));
    for (size_t i = 0; i < args.size(); i++) a[i] = args[i];
    return expr_call(expr_ident(name, 1, 1), a, args.size(), 1, 1);
}

TEST(X64ExprFacts, IntegerFactsAndTypeSupport) {
    Context c;
    struct Row {
        const char* type;
        uint8_t is_int, is_signed;
        int32_t bits;
        bool supported;
    } rows[] = {
        {"i8", 1, 1, 8, true},     {"u16", 1, 0, 16, true},    {"i32", 1, 1, 32, true},   {"u64", 1, 0, 64, true},
        {"usize", 1, 0, 64, true}, {"isize", 1, 1, 64, true},  {"Color", 1, 1, 32, true}, {"bool", 0, 0, 0, true},
        {"f32", 0, 0, 0, true},    {"str", 0, 0, 0, true},     {"Pair", 0, 0, 0, true},   {"*Missing", 0, 0, 0, true},
        {"[4]Pair", 0, 0, 0, true}, {"[]Missing", 0, 0, 0, false}, {"Broken", 0, 0, 0, false},
        {"Missing", 0, 0, 0, false}, {"[2][0]i32", 0, 0, 0, false}, {"fn(i32): i32", 0, 0, 0, true},
    };
    // The rows show how support spreads through a type: a pointer is supported even when its
    // target is undeclared, while a slice needs a supported element and a struct needs supported
    // fields. An enum counts as a signed 32-bit integer.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        TypeRef* t = c.type(row.type);
        IntInfo info = x64_int_info(&c.gen, t);
        EXPECT_EQ(info.is_int, row.is_int);
        // Sign and width are compared for integer types only; the zeros in the other rows are not
        // checked against anything.
        if (row.is_int) {
            EXPECT_EQ(info.is_signed, row.is_signed);
            EXPECT_EQ(info.bits, row.bits);
        }
        EXPECT_EQ(x64_type_supported(&c.gen, t), row.supported);
    }
    // Structs and arrays are aggregates; str and slices are not, whatever their elements. A null
    // type is no aggregate and yet counts as supported.
    EXPECT_TRUE(x64_is_aggregate(&c.gen, c.type("Pair")));
    EXPECT_TRUE(x64_is_aggregate(&c.gen, c.type("[2]i8")));
    EXPECT_FALSE(x64_is_aggregate(&c.gen, c.type("str")));
    EXPECT_FALSE(x64_is_aggregate(&c.gen, c.type("[]Pair")));
    EXPECT_FALSE(x64_is_aggregate(&c.gen, nullptr));
    EXPECT_TRUE(x64_type_supported(&c.gen, nullptr));
}

TEST(X64ExprFacts, UnsupportedTypesAreNamedInTheirMessage) {
    struct Row {
        const char* type;
        const char* text;
    } rows[] = {
        {"Broken", "3:4: the struct Broken has a field whose type isn't supported by the native backend yet"},
        {"Missing", "3:4: the type Missing isn't supported by the native backend yet"},
        {"*Missing", "3:4: the type pointers isn't supported by the native backend yet"},
        {"[2]Missing", "3:4: the type arrays isn't supported by the native backend yet"},
        {"[]Missing", "3:4: the type slices isn't supported by the native backend yet"},
        {nullptr, "3:4: the type ? isn't supported by the native backend yet"},
    };
    for (const Row& row : rows) {
        // A fresh context for each row, so that every message is the first one its context
        // reports.
        Context c;
        // The function words the message without asking whether the type is supported: *Missing
        // passes the support test above and still gets a text here. Pointers, arrays and slices
        // are named by their kind, and a null type is shown as a question mark.
        x64_unsupported_type(&c.gen, row.type ? c.type(row.type) : nullptr, 3, 4);
        EXPECT_STREQ(c.gen.error_text, row.text);
    }
}

TEST(X64ExprFacts, ConstantsFoldWithinTheLeftOperandsType) {
    Context c;
    // This node is the known value of k and so makes k * 2 fold to 6. The variable x has no known
    // value, so x * 2 must not fold.
    ExprNode* three = I(3, "i32");
    c.var("k", "i32", three);
    c.keep(three);
    c.var("x", "i32");
    struct Row {
        ExprNode* e;
        bool ok;
        int64_t value;
    } rows[] = {
        {B(OP_ADD, I(200, "u8"), I(100, "u8"), "u8"), false, 0},
        {B(OP_ADD, I(200, "i32"), I(100, "i32"), "i32"), true, 300},
        {B(OP_MUL, N("x", "i32"), I(2, "i32"), "i32"), false, 0},
        {B(OP_MUL, N("k", "i32"), I(2, "i32"), "i32"), true, 6},
        {B(OP_SUB, I(0, "u64"), I(1, "u64"), "u64"), false, 0},
        {B(OP_MUL, I(INT64_MAX, "i64"), I(2, "i64"), "i64"), false, 0},
        {B(OP_ADD, I(INT64_MAX, "i64"), I(0, "i64"), "i64"), true, INT64_MAX},
        {B(OP_SUB, I(-128, "i8"), I(1, "i8"), "i8"), false, 0},
        {B(OP_SUB, I(-127, "i8"), I(1, "i8"), "i8"), true, -128},
        {B(OP_BITXOR, I(0xF0, "u8"), I(0xFF, "u8"), "u8"), true, 0x0F},
        {B(OP_BITAND, I(-1, "i64"), I(12, "i64"), "i64"), true, 12},
        {B(OP_DIV, I(6, "i32"), I(3, "i32"), "i32"), false, 0},
        {B(OP_ADD, I(1, "f64"), I(2, "f64"), "f64"), false, 0},
        {B(OP_ADD, I(1, "*u8"), I(2, "i64"), "*u8"), false, 0},
        {B(OP_ADD, I(1, "Color"), I(2, "Color"), "Color"), true, 3},
        {I(7), true, 7},
        {N("k", "i32"), true, 3},
        {N("x", "i32"), false, 0},
        {nullptr, false, 0},
    };
    // A fold succeeds only if the result fits the type: 200 + 100 is 300, which is refused for u8
    // and accepted for i32, and -127 - 1 gives -128, the last value i8 holds, while -128 - 1 is
    // refused. Division is not folded even when it is exact, as 6 / 3 shows.
    for (const Row& row : rows) {
        int64_t value = -99;
        EXPECT_EQ(x64_const_int(&c.gen, row.e, &value), row.ok);
        // What a refused fold leaves in value is not pinned, so callers must look at the result
        // before they read it.
        if (row.ok) {
            EXPECT_EQ(value, row.value);
        }
        if (row.e) c.keep(row.e);
    }
    // 2^63 is one more than int64_t can hold, so the cast stores it as a negative number. The flag
    // tells folding that the stored value cannot be taken at face value, and it has to decline.
    ExprNode* big = I((int64_t)0x8000000000000000ull, "u64");
    big->needs_u64 = 1;
    c.keep(big);
    int64_t value;
    EXPECT_FALSE(x64_const_int(&c.gen, big, &value));
    // Callers ask this question speculatively, so a refusal must not mark the whole compile as
    // failed.
    EXPECT_FALSE(c.gen.failed) << "folding reports nothing";
}

TEST(X64ExprFacts, PureMathAndLeaves) {
    Context c;
    // Makes fv a variable that holds a function, so the call below goes through a variable and
    // must be neither pure nor a leaf.
    c.var("fv", "fn(i64): i64");
    ExprNode* str = expr_string("s", 1, 1, 1);
    ExprNode* sq = Call("sqrt_f64", {N("a", "f64")});
    ExprNode* wrap = Call("wrap_add", {N("a", "u64"), I(1, "u64")});
    ExprNode* other = Call("cos_f64", {N("a", "f64")});
    ExprNode* through_var = Call("fv", {I(1)});
    ExprNode* cast_float = expr_cast(N("a", "i64"), fixture::type("f64"), 1, 1);
    ExprNode* cast_int = expr_cast(N("a", "i32"), fixture::type("i64"), 1, 1);
    ExprNode* variant = expr_field(N("Color", nullptr), "First", 1, 1);
    // Set by hand, since no checker runs on these trees. Without the mark the node would be a
    // plain field access on a name that is no variable.
    variant->is_enum_variant = 1;
    ExprNode* lit = expr_struct_literal("Pair", nullptr, 0, 1, 1);
    struct Row {
        ExprNode* e;
        bool pure, leaf;
    } rows[] = {
        {B(OP_ADD, N("a", "f64"), sq, "f64"), true, false},
        {wrap, true, true},
        {other, false, false},
        {through_var, false, false},
        {B(OP_MUL, cast_int, I(2), "i64"), true, true},
        {cast_float, true, false},
        {variant, true, true},
        {str, false, true},
        {lit, false, false},
        {expr_index(N("arr", "[2]f64"), I(1), 1, 1), true, true},
        {expr_unary(OP_NEG, N("a", "f64"), 1, 1), true, true},
    };
    // The two answers are independent: sqrt_f64 and a cast from integer to float are pure but no
    // leaves, and a string is a leaf but not pure. A call to wrap_add is both, one to cos_f64
    // neither.
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expr_is_pure_math(rows[i].e), rows[i].pure);
        EXPECT_EQ(x64_expr_is_leaf(&c.gen, rows[i].e, 0), rows[i].leaf);
        c.keep(rows[i].e);
    }
    EXPECT_TRUE(expr_is_pure_math(nullptr));
    // The leaf test gives up 66 levels down.
    for (int depth : {64, 65, 66, 70}) {
        ExprNode* e = N("a", "i64");
        for (int k = 0; k < depth; k++) e = expr_unary(OP_NEG, e, 1, 1);
        // The last argument is the depth already used up. From 0, a name under 65 negations is
        // still a leaf and one under 66 is not.
        EXPECT_EQ(x64_expr_is_leaf(&c.gen, e, 0), depth < 66) << depth;
        // Starting at 2 moves the limit by the same amount: 64 negations already reach 66, so all
        // four depths are refused here.
        EXPECT_EQ(x64_expr_is_leaf(&c.gen, e, 2), depth < 64) << depth;
        c.keep(e);
    }
}

// ---- the variable lookup ------------------------------------------------------------

// The lookup as a scan: newest first down to scope_base, then the globals.
const LocalVar* scan_lookup(const X64Gen& gen, const char* name) {
    // The index runs one past the entry it reads, so the unsigned counter can stop at zero without
    // wrapping. With 10 locals, scope_base 6 and global_count 2, entries 9 to 6 are searched, then
    // 1 and 0; entries 2 to 5 stay hidden.
    for (uint64_t i = gen.local_count; i > gen.scope_base; i--)
        if (!strcmp(gen.locals[i - 1].name, name)) return &gen.locals[i - 1];
    // With scope_base at 0 the first loop has already covered the whole table, globals included.
    if (gen.scope_base != 0)
        for (uint64_t i = gen.global_count; i > 0; i--)
            if (!strcmp(gen.locals[i - 1].name, name)) return &gen.locals[i - 1];
    return nullptr;
}

TEST(X64ExprFacts, FindLocalAnswersAsTheScanDoes) {
    Context c;
    static const char* const names[] = {"a", "b", "c", "d", "e"};
    // Names with equal texts at different addresses, as the tree has them.
    std::vector<std::string> texts;
    // All texts are made before the first c_str() is taken. Adding more later could move the
    // strings and leave variables with dangling names.
    for (int i = 0; i < 2000; i++) texts.push_back(names[i % 5]);
    // A fixed seed makes every run take the same steps, so the step number printed on a failure
    // can be reached again.
    uint64_t state = 7;
    auto random = [&](uint64_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The high bits are used because the low bits of such a generator repeat after short
        // periods.
        return (state >> 33) % n;
    };
    std::vector<uint64_t> scopes;
    size_t used = 0;
    for (int step = 0; step < 4000; step++) {
        switch (random(8)) {
        case 0: case 1: case 2: {   // declare
            LocalVar v{};
            v.name = texts[used++ % texts.size()].c_str();
            v.slots = 1;
            x64_local_add(&c.gen, &v);
            break;
        }
        case 3:   // open a scope
            // A scope is just the table's length when it opened; closing it cuts the table back to
            // that length.
            scopes.push_back(c.gen.local_count);
            break;
        case 4:   // close one
            if (!scopes.empty()) {
                x64_locals_cut(&c.gen, scopes.back());
                scopes.pop_back();
                // Globals and an inlined body's start never lie past the end.
                if (c.gen.scope_base > c.gen.local_count) c.gen.scope_base = c.gen.global_count = 0;
            }
            break;
        case 5:   // an inlined body sees its own variables and the globals
            // Drawn in this order to keep global_count <= scope_base <= local_count, so the two
            // ranges the scan walks never overlap or pass the end.
            c.gen.scope_base = random(c.gen.local_count + 1);
            c.gen.global_count = random(c.gen.scope_base + 1);
            break;
        case 6:
            c.gen.scope_base = 0;
            break;
        default:   // variables appended to the table directly are found too
            // Only spare room is used, as writing directly does not grow the table. The entry
            // bypasses x64_local_add, so the lookup has to notice it from local_count alone.
            if (c.gen.local_count < c.gen.local_capacity) {
                c.gen.locals[c.gen.local_count] = LocalVar{texts[used++ % texts.size()].c_str(), 1, 0, 0, 0, nullptr,
                                                           0, nullptr};
                c.gen.local_count++;
            }
            break;
        }
        // Pointers are compared, not names: with many variables of the same name, the lookup must
        // return the very entry the scan finds, or null when it finds none.
        for (const char* name : names) ASSERT_EQ(x64_find_local(&c.gen, name), scan_lookup(c.gen, name)) << step;
        ASSERT_EQ(x64_find_local(&c.gen, "zz"), nullptr);
    }
}

// ---- use counts ----------------------------------------------------------------------

TEST(X64ExprFacts, UseCountsWeighLoopsAndMarkAddresses) {
    Stmt** body = (Stmt**)xcalloc(5, sizeof(Stmt*));
    // The tree stands for: t = a + b * c; while t < 9 { t = t + 1; &u.b }; a loop over i from 1 to
    // 3 with x = arr[i]; a piece of arr; and w converted to a slice.
    body[0] = stmt_var("t", fixture::type("i64"),
                       B(OP_ADD, N("a", "i64"), B(OP_MUL, N("b", "i64"), N("c", "i64"), "i64"), "i64"), 0, 1, 1);
    Stmt** loop = (Stmt**)xcalloc(2, sizeof(Stmt*));
    loop[0] = stmt_assign(N("t", "i64"), B(OP_ADD, N("t", "i64"), I(1), "i64"), 1, 1);
    loop[1] = stmt_expr(expr_unary(OP_ADDR, expr_field(N("u", "Pair"), "b", 1, 1), 1, 1), 1, 1);
    body[1] = stmt_while(B(OP_LT, N("t", "i64"), I(9), "bool"), stmt_block(loop, 2, 1, 1), 1, 1);
    ExprNode* piece = expr_piece(N("arr", "[4]i64"), I(0), I(2), 0, 1, 1);
    Stmt** inner = (Stmt**)xcalloc(1, sizeof(Stmt*));
    inner[0] = stmt_assign(N("x", "i64"), expr_index(N("arr", "[4]i64"), N("i", "i64"), 1, 1), 1, 1);
    body[2] = stmt_for_range("i", I(1), I(3), nullptr, stmt_block(inner, 1, 1, 1), 1, 1);
    body[3] = stmt_expr(piece, 1, 1);
    body[4] = stmt_expr(expr_convert(N("w", "[2]i64"), fixture::type("[]i64"), 1, 1), 1, 1);
    Stmt* block = stmt_block(body, 5, 1, 1);

    VarUsageTable table{};
    // Uses inside a loop weigh 8 times the weight outside it. So t gets 8 each for the condition,
    // the assignment target and the right side, 24 in all, and arr gets 8 in the loop plus 1 for
    // the piece. Taking a field's address marks the whole variable u; cutting a piece from an
    // array or converting it to a slice marks the array too.
    var_usage_scan_stmt(&table, block, 1);
    struct Want {
        const char* name;
        int32_t declarations;
        uint32_t addressed;
        int64_t weight;
    } want[] = {
        {"t", 1, 0, 8 + 8 + 8}, {"a", 0, 0, 1}, {"b", 0, 0, 1}, {"c", 0, 0, 1}, {"u", 0, 1, 8},
        {"i", 1, 0, 16 + 8},        {"x", 0, 0, 8}, {"arr", 0, 1, 8 + 1}, {"w", 0, 1, 1},
    };
    ASSERT_EQ(table.count, sizeof want / sizeof want[0]);
    // Records stand in the order the walk first meets the names, so this also pins that order: x,
    // the assignment's target, comes before arr on its right side.
    for (size_t k = 0; k < table.count; k++) {
        SCOPED_TRACE(want[k].name);
        EXPECT_STREQ(table.items[k].name, want[k].name);
        EXPECT_EQ(table.items[k].declarations, want[k].declarations);
        EXPECT_EQ(table.items[k].addressed, want[k].addressed);
        EXPECT_EQ(table.items[k].weight, want[k].weight);
    }
    EXPECT_FALSE(table.gave_up);
    EXPECT_EQ(var_usage_find(&table, "t"), &table.items[0]);

    // Kinds the walk does not know make it give up.
    ExprNode* size = expr_alignof(fixture::type("i64"), 1, 1);
    var_usage_scan_expr(&table, size, 1);
    EXPECT_TRUE(table.gave_up);
    var_usage_free(&table);
    expr_free(size);
    stmt_free(block);
}

// A name is one record whatever copy of its text the tree holds: a shared text
// or a text of its own, while the table is small and after it has grown past
// searching in place.
TEST(X64ExprFacts, UseCountsKeepOneRecordPerText) {
    std::vector<std::string> own;   // texts that are not shared
    // Three times the small-table limit, so the loop below crosses the change in search method
    // with many names still to come.
    for (int k = 0; k < 3 * (int)VAR_USAGE_FEW; k++) own.push_back("v" + std::to_string(k));
    VarUsageTable table{};
    for (size_t k = 0; k < own.size(); k++) {
        // Even names enter as shared texts, odd ones as their own copies.
        const char* first = k % 2 ? own[k].c_str() : text_share(own[k].c_str());
        // Looking up an unknown name creates its record with weight 0, so this is the first unit
        // of its weight.
        var_usage_find(&table, first)->weight += 1;
        // Every name met so far, through the other kind of copy.
        for (size_t j = 0; j <= k; j++) {
            const char* other = j % 2 ? text_share(own[j].c_str()) : own[j].c_str();
            VarUsage* u = var_usage_find(&table, other);
            // The address of items is taken afresh at each comparison because growth may move the
            // records; a pointer from an earlier round must not be kept.
            ASSERT_EQ(u, &table.items[j]) << own[j] << " after " << k + 1 << " names";
            u->weight += 1;
        }
        ASSERT_EQ(table.count, k + 1);
    }
    // Name k gets 1 on entering and 1 in its own round and in each later one. The last name
    // therefore ends at 2 and the first at one more than the number of names.
    for (size_t k = 0; k < own.size(); k++) EXPECT_EQ(table.items[k].weight, 1 + (int64_t)(own.size() - k)) << own[k];
    var_usage_free(&table);
}

}  // namespace
