// Chains as long as the parser accepts (200,000 terms): operator chains,
// postfix chains of elements, fields, pieces and casts, && and || in
// conditions, and the walks that answer questions about them. None of them
// may grow the machine stack with the chain, and each must give exactly the
// bytes the short chains give, level for level: the code of a chain of n
// levels is the code of one level's start, the repeated middle n times, and
// its end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/backend.h"
#include "x64/x64.h"
#include "front/ast.h"
#include "../layout/fixture.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's 32-bit heap under qemu has no room for trees this size;
// 20,000 levels still go far past what recursion on an 8 MiB stack survives
// there.
constexpr int kTerms = 20000;
#else
constexpr int kTerms = 200000;
#endif

// Nodes made directly, sharing their types and (where a chain repeats an
// operand) their children, and freed as a flat list: the tree functions never
// see the shared parts.
struct Trees {
    X64Gen gen{};
    DeclList decls{};
    std::map<std::string, TypeRef*> types;
    std::vector<ExprNode*> nodes;

    Trees() {
        decl_list_init(&decls);
        fixture::declare(&decls, "struct N { v: i64, next: *N }\n");
        layout_cache_reset();
        gen.decls = &decls;
        gen.unchecked = 1;   // no check sites, so each level's bytes are the same
        gen.rt[RT_FAIL] = 1;
        gen.rt[RT_INDEX_ERROR] = 2;
    }
    ~Trees() {
        for (ExprNode* e : nodes) free(e);
        for (auto& named : types) type_free(named.second);
        x64_gen_free(&gen);
        decl_list_free(&decls);
        layout_cache_reset();
    }
    // One type per spelling, shared by every node that has it.
    TypeRef* type(const char* text) {
        TypeRef*& t = types[text];
        if (!t) t = fixture::type(text);
        return t;
    }
    ExprNode* node(ExprKind kind, const char* t) {
        ExprNode* e = (ExprNode*)xcalloc(1, sizeof(ExprNode));
        e->kind = kind;
        e->type = t ? type(t) : nullptr;
        e->line = 1;
        e->column = 1;
        nodes.push_back(e);
        return e;
    }
    ExprNode* name(const char* text, const char* t) {
        ExprNode* e = node(EXPR_IDENT, t);
        e->name = (char*)text;
        return e;
    }
    ExprNode* integer(int64_t v, const char* t) {
        ExprNode* e = node(EXPR_INT, t);
        e->int_value = v;
        return e;
    }
    ExprNode* binary(Operator op, ExprNode* l, ExprNode* r, TypeRef* t) {
        ExprNode* e = node(EXPR_BINARY, nullptr);
        e->type = t;
        e->op = op;
        e->left = l;
        e->right = r;
        return e;
    }
    void var(const char* text, const char* t, int32_t slots = 1) {
        LocalVar v{};
        v.name = text;
        v.type = type(t);
        v.slots = slots;
        gen.frame_slots += slots;
        v.offset = -8 * gen.frame_slots;
        v.offset2 = v.offset + 8;
        x64_local_add(&gen, &v);
    }
    // The bytes of one compile.
    std::string compile(const std::function<void()>& emit) {
        uint64_t start = gen.code.length;
        emit();
        EXPECT_FALSE(gen.failed) << gen.error_text;
        return std::string((const char*)gen.code.data + start, (size_t)(gen.code.length - start));
    }
};

// The code of a chain of n levels, from its code at 1, 2 and 3 levels: one
// level adds the same bytes at the same place each time.
std::string repeated(const std::string& one, const std::string& two, const std::string& three, int n) {
    size_t step = two.size() - one.size();
    for (size_t at = 0; at <= one.size(); at++) {
        std::string middle = two.substr(at, step);
        if (two != one.substr(0, at) + middle + one.substr(at)) continue;
        if (three != one.substr(0, at) + middle + middle + one.substr(at)) continue;
        std::string out = one.substr(0, at);
        out.reserve(one.size() + step * (size_t)(n - 1));
        for (int k = 1; k < n; k++) out += middle;
        return out + one.substr(at);
    }
    ADD_FAILURE() << "one level does not add the same bytes each time";
    return "";
}

// Builds a chain of n levels in a fresh context and compiles it.
void check_chain(int n, const std::function<void(Trees&)>& declare,
                 const std::function<void(Trees&, ExprNode*)>& compile_one,
                 const std::function<ExprNode*(Trees&, int)>& build) {
    std::string parts[3];
    for (int k = 1; k <= 3; k++) {
        Trees t;
        declare(t);
        ExprNode* e = build(t, k);
        parts[k - 1] = t.compile([&] { compile_one(t, e); });
    }
    Trees t;
    declare(t);
    ExprNode* e = build(t, n);
    std::string bytes = t.compile([&] { compile_one(t, e); });
    std::string want = repeated(parts[0], parts[1], parts[2], n);
    ASSERT_EQ(bytes.size(), want.size());
    EXPECT_TRUE(bytes == want);
}

void value_of(Trees& t, ExprNode* e) { x64_gen_expr(&t.gen, e); }

TEST(X64ExprChains, OperatorChainsCompileLevelByLevel) {
    auto i64_vars = [](Trees& t) {
        t.var("x", "i64");
        t.var("y", "i64");
    };
    // x + y + y + ...: the right operand loaded straight into rcx.
    check_chain(kTerms, i64_vars, value_of, [](Trees& t, int n) {
        TypeRef* i64 = t.type("i64");
        ExprNode* e = t.name("x", "i64");
        ExprNode* y = t.name("y", "i64");
        for (int k = 0; k < n; k++) e = t.binary(OP_ADD, e, y, i64);
        return e;
    });
    // x - y * y - y * y - ...: the left operand waits in r9.
    check_chain(kTerms, i64_vars, value_of, [](Trees& t, int n) {
        TypeRef* i64 = t.type("i64");
        ExprNode* e = t.name("x", "i64");
        ExprNode* y = t.name("y", "i64");
        ExprNode* square = t.binary(OP_MUL, y, y, i64);
        for (int k = 0; k < n; k++) e = t.binary(OP_SUB, e, square, i64);
        return e;
    });
    // f64: the whole chain in xmm2, the locals as memory operands.
    check_chain(kTerms, [](Trees& t) { t.var("x", "f64"); t.var("y", "f64"); }, value_of, [](Trees& t, int n) {
        TypeRef* f64 = t.type("f64");
        ExprNode* e = t.name("x", "f64");
        ExprNode* y = t.name("y", "f64");
        for (int k = 0; k < n; k++) e = t.binary(OP_ADD, e, y, f64);
        return e;
    });
    // Casts and unary operators.
    check_chain(kTerms, i64_vars, value_of, [](Trees& t, int n) {
        ExprNode* e = t.name("x", "i64");
        for (int k = 0; k < n; k++) {
            ExprNode* cast = t.node(EXPR_CAST, "i32");
            cast->value = e;
            cast->target_type = cast->type;
            e = cast;
        }
        return e;
    });
    check_chain(kTerms, [](Trees& t) { t.var("b", "bool"); }, value_of, [](Trees& t, int n) {
        ExprNode* e = t.name("b", "bool");
        for (int k = 0; k < n; k++) {
            ExprNode* u = t.node(EXPR_UNARY, "bool");
            u->op = OP_NOT;
            u->operand = e;
            e = u;
        }
        return e;
    });
}

TEST(X64ExprChains, PostfixChainsOfElementsFieldsAndPieces) {
    // p[0].next[0].next ... [0].v, with p: *N: an element through a pointer,
    // then a field of it, level after level.
    auto declare = [](Trees& t) { t.var("p", "*N"); };
    auto build = [](Trees& t, int n) {
        ExprNode* zero = t.integer(0, "i64");
        ExprNode* e = t.name("p", "*N");
        for (int k = 0; k < n; k++) {
            ExprNode* element = t.node(EXPR_INDEX, "N");
            element->object = e;
            element->index = zero;
            const char* field = k == n - 1 ? "v" : "next";
            ExprNode* f = t.node(EXPR_FIELD, k == n - 1 ? "i64" : "*N");
            f->object = element;
            f->field_name = (char*)field;
            e = f;
        }
        return e;
    };
    check_chain(kTerms / 2, declare, value_of, build);
    // The address of the same chain less its last field.
    check_chain(kTerms / 2, declare, [](Trees& t, ExprNode* e) { x64_gen_address(&t.gen, e->object); }, build);
    // s[0 until 5][0 until 5] ...
    check_chain(kTerms, [](Trees& t) { t.var("s", "str", 2); }, value_of, [](Trees& t, int n) {
        ExprNode* zero = t.integer(0, "i64");
        ExprNode* five = t.integer(5, "i64");
        ExprNode* e = t.name("s", "str");
        for (int k = 0; k < n; k++) {
            ExprNode* piece = t.node(EXPR_PIECE, "str");
            piece->object = e;
            piece->start = zero;
            piece->end = five;
            e = piece;
        }
        return e;
    });
}

TEST(X64ExprChains, ConditionChainsJumpLevelByLevel) {
    auto declare = [](Trees& t) { t.var("a", "i64"); };
    // a < 1 && a < 1 && ...: every level jumps to the caller's target when false.
    auto build = [](Trees& t, int n, Operator op) {
        TypeRef* boolean = t.type("bool");
        ExprNode* a = t.name("a", "i64");
        ExprNode* one = t.integer(1, "i64");
        ExprNode* test = t.binary(OP_LT, a, one, boolean);
        ExprNode* e = test;
        for (int k = 1; k < n; k++) e = t.binary(op, e, test, boolean);
        return e;
    };
    for (int sense : {0, 1}) {
        Operator op = sense ? OP_OR : OP_AND;
        U64Vec jumps{};
        check_chain(kTerms, declare,
                    [&](Trees& t, ExprNode* e) {
                        free(jumps.items);
                        jumps = U64Vec{};
                        x64_gen_cond_jump(&t.gen, e, sense, &jumps);
                    },
                    [&](Trees& t, int n) { return build(t, n, op); });
        EXPECT_EQ(jumps.count, (uint64_t)kTerms);
        free(jumps.items);
    }
    // a < 1 && ... jumping when true: every level but the last skips to the
    // end when false, and only the last jump goes to the caller's list.
    Trees t;
    declare(t);
    ExprNode* e = build(t, kTerms, OP_AND);
    U64Vec jumps{};
    x64_gen_cond_jump(&t.gen, e, 1, &jumps);
    ASSERT_EQ(jumps.count, 1u);
    // Each level: mov rax, [rbp-8]; cmp rax, 1; then jge to the end (jl to the
    // caller's list for the last).
    const uint8_t* code = t.gen.code.data;
    uint64_t end = t.gen.code.length, skips = 0;
    ASSERT_EQ(end, 17u * kTerms);
    for (uint64_t level = 0; level + 1 < (uint64_t)kTerms; level++) {
        uint64_t at = 17 * level + 11;
        int32_t rel;
        memcpy(&rel, code + at + 2, 4);
        if (code[at] == 0x0F && code[at + 1] == 0x8D && (int64_t)(at + 6) + rel == (int64_t)end) skips++;
    }
    EXPECT_EQ(code[end - 5], 0x8C);
    EXPECT_EQ(skips, (uint64_t)kTerms - 1);
    free(jumps.items);
}

TEST(X64ExprChains, QuestionsAboutChainsWalkWithoutRecursion) {
    Trees t;
    t.var("x", "i64");
    t.var("y", "i64");
    TypeRef* i64 = t.type("i64");
    ExprNode* one = t.integer(1, "i64");
    ExprNode* sum = one;
    for (int k = 1; k < kTerms; k++) sum = t.binary(OP_ADD, sum, one, i64);
    int64_t value = 0;
    EXPECT_TRUE(x64_const_int(&t.gen, sum, &value));
    EXPECT_EQ(value, kTerms);
    const char folded[5] = {'\xB8', (char)(kTerms & 0xFF), (char)(kTerms >> 8 & 0xFF), (char)(kTerms >> 16), 0};
    EXPECT_EQ(t.compile([&] { x64_gen_expr(&t.gen, sum); }), std::string(folded, 5));   // mov eax, kTerms
    EXPECT_TRUE(expr_is_pure_math(sum));
    EXPECT_FALSE(x64_expr_is_leaf(&t.gen, sum, 0));   // deeper than the leaf test looks

    ExprNode* chain = t.name("x", "i64");
    ExprNode* y = t.name("y", "i64");
    for (int k = 0; k < kTerms; k++) chain = t.binary(OP_ADD, chain, y, i64);
    EXPECT_FALSE(x64_const_int(&t.gen, chain, &value));
    VarUsageTable usage{};
    var_usage_scan_expr(&usage, chain, 3);
    ASSERT_EQ(usage.count, 2u);
    EXPECT_STREQ(usage.items[0].name, "x");
    EXPECT_EQ(usage.items[0].weight, 3);
    EXPECT_EQ(usage.items[1].weight, 3 * (int64_t)kTerms);
    var_usage_free(&usage);
}

// Brackets nest as deeply as the parser allows (1000 levels): the operands
// inside them are compiled by nested calls, which the machine stack holds.
TEST(X64ExprChains, BracketsAsDeepAsTheParserAllows) {
    for (bool checked : {false, true}) {
        Trees t;
        t.gen.unchecked = !checked;
        t.var("x", "i64");
        t.var("arr", "[1]i64", 1);
        TypeRef* i64 = t.type("i64");
        ExprNode* x = t.name("x", "i64");
        ExprNode* sum = x;
        ExprNode* element = t.integer(0, "i64");
        for (int k = 0; k < 1000; k++) {
            sum = t.binary(k % 2 ? OP_SUB : OP_ADD, x, sum, i64);
            ExprNode* index = t.node(EXPR_INDEX, "i64");
            index->object = t.name("arr", "[1]i64");
            index->index = element;
            element = index;
        }
        t.compile([&] { x64_gen_expr(&t.gen, sum); });
        t.compile([&] { x64_gen_expr(&t.gen, element); });
        U64Vec jumps{};
        ExprNode* test = t.binary(OP_LT, sum, element, t.type("bool"));
        t.compile([&] { x64_gen_cond_jump(&t.gen, test, 0, &jumps); });
        EXPECT_EQ(jumps.count, 1u);
        free(jumps.items);
    }
}

}  // namespace
