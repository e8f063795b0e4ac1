// The back ends' syntax-tree analyses on trees the parser (and, where names
// must carry function types, the checker) really makes: target conditions,
// leaving and dead block tails, reachability with the built-in routine table,
// the measures of expressions, chains far longer than any machine stack could
// recurse through, and the signed division magic against plain division.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/memory.h"
#include "check/check.h"
#include "check/layout.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "front/include.h"

namespace {

void collect(Severity, const char*, const char*, int32_t line, int32_t column, const char* message, void* data) {
    ((std::vector<std::string>*)data)->push_back(std::to_string(line) + ":" + std::to_string(column) + ": " + message);
}

// A parsed (and, on request, checked) program.
struct Program {
    DeclList decls{};
    std::vector<std::string> reports;

    explicit Program(const std::string& text, bool check = false) {
        diag_reset();
        diag_set_callback(collect, &reports);
        bool ok = true;
        decls = parse_source("t.cv", text.c_str(), nullptr, &ok);
        EXPECT_TRUE(ok) << "the text does not parse: " << (reports.empty() ? "" : reports[0]);
        if (ok && check) {
            layout_cache_reset();
            Checker checker = {};
            checker_init(&checker);
            checker_register_builtins(&checker);
            check_program(&checker, &decls);
            checker_free(&checker);
            layout_cache_reset();
        }
        diag_set_callback(nullptr, nullptr);
        diag_reset();
    }
    ~Program() { decl_list_free(&decls); }

    const Decl* fn(const char* name) const {
        for (uint64_t i = 0; i < decls.count; i++)
            if (decls.items[i]->kind == DECL_FN && strcmp(decls.items[i]->name, name) == 0) return decls.items[i];
        return nullptr;
    }
    // The i-th top-level statement.
    const Stmt* top(uint64_t i) const {
        for (uint64_t k = 0; k < decls.count; k++)
            if (decls.items[k]->kind == DECL_STMT && i-- == 0) return decls.items[k]->stmt;
        return nullptr;
    }
};

// The value of `v = EXPR`, parsed.
struct Expr {
    Program program;
    const ExprNode* e;
    explicit Expr(const std::string& text) : program("v = " + text + "\n") {
        const Stmt* s = program.top(0);
        e = s && s->kind == STMT_ASSIGN ? s->value : nullptr;
        EXPECT_NE(e, nullptr) << text;
    }
};

std::string names_of(const ReachSet& set) {
    std::string out;
    for (uint64_t i = 0; i < set.count; i++) out += (i ? " " : "") + std::string(set.names[i]);
    return out;
}

class Analyses : public testing::Test {};

enum : uint8_t { F32 = 1, FARM = 2, FANDROID = 4 };

// The facts of a target of the kind: 64-bit x86 unless the flag bits say
// 32-bit, ARM64 or Android.
TargetFacts on(int32_t kind, uint8_t flag_bits = 0) {
    return TargetFacts{kind, !(flag_bits & F32), (flag_bits & FARM) != 0, (flag_bits & FANDROID) != 0};
}

// ---- target conditions --------------------------------------------------------

TEST_F(Analyses, TargetConditionsFoldForEachTarget) {
    struct Case {
        const char* cond;
        int32_t kind;
        uint8_t flag_bits;
        int32_t expected;
    } cases[] = {
        {"target_windows()", TARGET_KIND_WINDOWS, 0, 1},
        {"target_windows()", TARGET_KIND_LINUX, 0, 0},
        {"target_windows()", TARGET_KIND_FREESTANDING, 0, 0},
        {"target_linux()", TARGET_KIND_LINUX, 0, 1},
        {"target_linux()", TARGET_KIND_LINUX, FARM | FANDROID, 1},   // Android is Linux
        {"target_linux()", TARGET_KIND_WINDOWS, 0, 0},
        {"target_linux()", TARGET_KIND_FREESTANDING, 0, 0},
        {"target_freestanding()", TARGET_KIND_FREESTANDING, 0, 1},
        {"target_freestanding()", TARGET_KIND_LINUX, 0, 0},
        {"target_64bit()", TARGET_KIND_LINUX, 0, 1},
        {"target_64bit()", TARGET_KIND_WINDOWS, F32, 0},
        {"target_arm64()", TARGET_KIND_LINUX, FARM, 1},
        {"target_arm64()", TARGET_KIND_LINUX, 0, 0},
        {"target_android()", TARGET_KIND_LINUX, FARM | FANDROID, 1},
        {"target_android()", TARGET_KIND_LINUX, FARM, 0},
        {"true", TARGET_KIND_LINUX, 0, 1},
        {"false", TARGET_KIND_LINUX, 0, 0},
        // Other calls, and target queries with arguments or a callee that is
        // not a plain name, are undecided.
        {"target_windows(1)", TARGET_KIND_WINDOWS, 0, -1},
        {"target_os()", TARGET_KIND_LINUX, 0, -1},
        {"m.target_linux()", TARGET_KIND_LINUX, 0, -1},
        {"g()", TARGET_KIND_LINUX, 0, -1},
        {"x", TARGET_KIND_LINUX, 0, -1},
        // ! folds; other unary operators and other binary operators do not.
        {"!target_64bit()", TARGET_KIND_LINUX, 0, 0},
        {"!target_64bit()", TARGET_KIND_LINUX, F32, 1},
        {"!!target_linux()", TARGET_KIND_LINUX, 0, 1},
        {"!g()", TARGET_KIND_LINUX, 0, -1},
        {"-target_linux()", TARGET_KIND_LINUX, 0, -1},
        {"target_linux() == true", TARGET_KIND_LINUX, 0, -1},
        // &&: a false left side decides; a true one hands over to the right.
        {"target_windows() && g()", TARGET_KIND_LINUX, 0, 0},
        {"target_linux() && g()", TARGET_KIND_LINUX, 0, -1},
        {"target_linux() && !target_arm64()", TARGET_KIND_LINUX, 0, 1},
        // An undecided left side is skipped only when it has no effects.
        {"x && target_windows()", TARGET_KIND_LINUX, 0, 0},
        {"5 && target_windows()", TARGET_KIND_LINUX, 0, 0},
        {"(x + 1 < y) && target_windows()", TARGET_KIND_LINUX, 0, 0},
        {"g() && target_windows()", TARGET_KIND_LINUX, 0, -1},
        {"*p && target_windows()", TARGET_KIND_LINUX, 0, -1},
        {"!x && target_windows()", TARGET_KIND_LINUX, 0, 0},
        {"!(x || target_windows()) && target_windows()", TARGET_KIND_LINUX, 0, 0},
        {"!(x || g()) && target_windows()", TARGET_KIND_LINUX, 0, -1},
        {"!g() && target_windows()", TARGET_KIND_LINUX, 0, -1},
        {"x.f && target_windows()", TARGET_KIND_LINUX, 0, -1},
        {"x && target_windows()", TARGET_KIND_WINDOWS, 0, -1},
        // ||, the mirror image.
        {"target_linux() || g()", TARGET_KIND_LINUX, 0, 1},
        {"target_windows() || g()", TARGET_KIND_LINUX, 0, -1},
        {"target_windows() || target_freestanding()", TARGET_KIND_LINUX, 0, 0},
        {"x || target_linux()", TARGET_KIND_LINUX, 0, 1},
        {"g() || target_linux()", TARGET_KIND_LINUX, 0, -1},
        {"x || target_windows()", TARGET_KIND_LINUX, 0, -1},
        // Mixed: a || b && c is a || (b && c).
        {"target_windows() || x && target_linux()", TARGET_KIND_LINUX, 0, -1},
        {"target_windows() || target_linux() && !target_32bit_only()", TARGET_KIND_LINUX, 0, -1},
        {"(target_windows() || target_linux()) && target_64bit()", TARGET_KIND_LINUX, 0, 1},
    };
    for (const Case& c : cases) {
        Expr x(c.cond);
        EXPECT_EQ(eval_target_condition(on(c.kind, c.flag_bits), x.e), c.expected) << c.cond << " on kind " << c.kind;
    }
    EXPECT_EQ(eval_target_condition(on(TARGET_KIND_LINUX), nullptr), -1);
}

TEST_F(Analyses, WhatCountsAsATargetCondition) {
    struct Case {
        const char* expr;
        bool expected;
    } cases[] = {
        {"x", true},         {"1", true},           {"\"s\"", true},       {"1.5", true},
        {"true", true},      {"x + 1 < y", true},   {"-x", true},          {"!x", true},
        {"~x", true},        {"&x", true},          {"*p", false},         {"!*p", false},
        {"target_linux()", true}, {"target_anything()", true}, {"target_linux(1)", false},
        {"g()", false},      {"x.f", false},        {"a[0]", false},       {"x as i64", false},
        {"x + g()", false},  {"[1]", false},        {"sizeof(i64)", false},
    };
    for (const Case& c : cases) {
        Expr x(c.expr);
        EXPECT_EQ(is_target_condition(x.e), c.expected) << c.expr;
    }
    EXPECT_FALSE(is_target_condition(nullptr));
}

// ---- leaving, dead tails and reachability through statements --------------------

// A function body, the target it is walked for, the names its walk reaches and
// whether it always leaves.
struct BodyCase {
    const char* body;
    int32_t kind;
    uint8_t flag_bits;
    const char* reached;
    bool leaves;
};

TEST_F(Analyses, BodiesLeaveAndReachByTarget) {
    const BodyCase cases[] = {
        // Ruled-out branches are neither followed nor counted.
        {"if target_linux() then\nf()\nend", TARGET_KIND_WINDOWS, 0, "", false},
        {"if target_linux() then\nf()\nend", TARGET_KIND_LINUX, 0, "f", false},
        {"if target_linux() then\nf()\nend", TARGET_KIND_LINUX, FARM | FANDROID, "f", false},
        {"if target_freestanding() then\nf()\nend", TARGET_KIND_FREESTANDING, 0, "f", false},
        {"if target_arm64() then\nf()\nelse\ng()\nend", TARGET_KIND_LINUX, FARM, "f", false},
        {"if x && target_windows() then\nf()\nend", TARGET_KIND_LINUX, 0, "", false},
        {"if 1 && target_windows() then\nf()\nend", TARGET_KIND_LINUX, 0, "", false},
        // The call in the condition must still run: undecided, both walked (and
        // like every callee that is a plain name, target_windows enters too).
        {"if g() && target_windows() then\nf()\nend", TARGET_KIND_LINUX, 0, "g target_windows f", false},
        {"if !target_64bit() then\na()\nelse\nb()\nend", TARGET_KIND_LINUX, 0, "b", false},
        {"if !target_64bit() then\na()\nelse\nb()\nend", TARGET_KIND_LINUX, F32, "a", false},
        // A decided-true arm ends the chain: later arms and the else are skipped.
        {"if c() then\na()\nelseif target_linux() then\nb()\nelseif d() then\ne()\nelse\nh()\nend", TARGET_KIND_LINUX,
         0, "c a b", false},
        {"if c() then\na()\nelseif target_linux() then\nb()\nelseif d() then\ne()\nelse\nh()\nend",
         TARGET_KIND_WINDOWS, 0, "c a d e h", false},
        // Dead tails: after a statement that always leaves, up to a label.
        {"return 1\nf()", TARGET_KIND_LINUX, 0, "", true},
        {"return g()\n::again::\nf()", TARGET_KIND_LINUX, 0, "g f", true},
        {"::top::\nreturn 1\nf()", TARGET_KIND_LINUX, 0, "", true},
        // Several statements that leave, with labels between them.
        {"return a()\n::l1::\nb()\nreturn c()\nd()\n::l2::\ne()\nreturn 1\nf()", TARGET_KIND_LINUX, 0, "a b c d e",
         true},
        {"return a()\nreturn b()\n::l::\nc()\nreturn 1\nd()", TARGET_KIND_LINUX, 0, "a b c", true},
        {"return a()\nb()\n::l::", TARGET_KIND_LINUX, 0, "a b", true},
        {"stop\nf()", TARGET_KIND_LINUX, 0, "", true},
        {"goto top\nf()", TARGET_KIND_LINUX, 0, "f", false},
        {"while c do\nbreak\nend\nf()", TARGET_KIND_LINUX, 0, "f", false},
        {"while c do\nreturn 1\nend\nf()", TARGET_KIND_LINUX, 0, "f", false},
        {"for i = 1, 2 do\nreturn 1\nend\nf()", TARGET_KIND_LINUX, 0, "f", false},
        {"repeat\nreturn 1\nuntil c\nf()", TARGET_KIND_LINUX, 0, "f", false},
        // An if chain leaves when every arm that may run leaves and an else does.
        {"if target_windows() then\nreturn 1\nend\nf()", TARGET_KIND_WINDOWS, 0, "", true},
        {"if target_windows() then\nreturn 1\nend\nf()", TARGET_KIND_LINUX, 0, "f", false},
        {"if c then\nreturn 1\nelse\nreturn 2\nend\nf()", TARGET_KIND_LINUX, 0, "", true},
        {"if c then\nreturn 1\nend\nf()", TARGET_KIND_LINUX, 0, "f", false},
        {"if c then\nreturn 1\nelse\nend\nf()", TARGET_KIND_LINUX, 0, "f", false},
        {"if c then\nreturn 1\nelseif target_linux() then\nreturn 2\nend\nf()", TARGET_KIND_LINUX, 0, "", true},
        {"if c then\nreturn 1\nelseif target_linux() then\nreturn 2\nend\nf()", TARGET_KIND_WINDOWS, 0, "f", false},
        {"if c then\na()\nelseif target_linux() then\nreturn 2\nelse\nb()\nend\nf()", TARGET_KIND_LINUX, 0, "a f",
         false},
        {"if target_windows() then\nelse\nreturn 1\nend\nf()", TARGET_KIND_LINUX, 0, "", true},
        {"if c then\nreturn 1\nelse\nif target_linux() then\nreturn 2\nend\nend\nf()", TARGET_KIND_LINUX, 0, "",
         true},
        {"if c then\nreturn 1\nelse\nif target_linux() then\nreturn 2\nend\nend\nf()", TARGET_KIND_WINDOWS, 0, "f",
         false},
        // Built-ins with routines enter under the routine's name; sqrt_f64 is a
        // machine instruction and enters as itself; verify runs nothing.
        {"x = sin_f64(y)\nz = sqrt_f64(y) + log_f64(y) + halt_now()", TARGET_KIND_LINUX, 0,
         "__m.sin sqrt_f64 __m.ln halt_now", false},
        {"halt(1)\nverify g()\nverify h(), \"text\"", TARGET_KIND_LINUX, 0, "__rt.halt", false},
        {"f()\nf()\ng(f())", TARGET_KIND_LINUX, 0, "f g", false},
    };
    for (const BodyCase& c : cases) {
        Program p(std::string("fn main(): i64\n") + c.body + "\nendfn\n");
        const Decl* main = p.fn("main");
        ASSERT_NE(main, nullptr) << c.body;
        ReachSet set{};
        set.target = on(c.kind, c.flag_bits);
        reach_stmt(main->body, &set);
        EXPECT_EQ(names_of(set), c.reached) << c.body << "\non kind " << (int)c.kind;
        EXPECT_EQ(stmts_always_leave(on(c.kind, c.flag_bits), main->body), c.leaves) << c.body << "\non kind " << (int)c.kind;
        reach_free(&set);
    }
}

TEST_F(Analyses, DeadRestOfABlock) {
    Program p("fn main(): i64\na()\nreturn 1\nb()\n::l::\nc()\nreturn 2\nd()\nif target_windows() then\nreturn 3\n"
              "end\nendfn\n");
    const Stmt* body = p.fn("main")->body;
    ASSERT_EQ(body->stmt_count, 8u);
    EXPECT_EQ(block_last_label(body), 3);
    //                 a()    return b()    ::l::  c()    return d()   if windows
    bool linux[] = {false, false, false, false, false, true, false, false};
    bool windows[] = {false, false, false, false, false, true, false, true};
    for (uint64_t i = 0; i < 8; i++) {
        EXPECT_EQ(block_rest_is_dead(on(TARGET_KIND_LINUX), body, i), linux[i]) << i;
        EXPECT_EQ(block_rest_is_dead_at(on(TARGET_KIND_LINUX), body, i, 3), linux[i]) << i;
        EXPECT_EQ(block_rest_is_dead(on(TARGET_KIND_WINDOWS), body, i), windows[i]) << i;
        EXPECT_EQ(block_rest_is_dead_at(on(TARGET_KIND_WINDOWS), body, i, 3), windows[i]) << i;
    }
    EXPECT_FALSE(block_rest_is_dead(on(TARGET_KIND_LINUX), body, 8));
    EXPECT_FALSE(block_rest_is_dead(on(TARGET_KIND_LINUX), nullptr, 0));
    EXPECT_FALSE(block_rest_is_dead(on(TARGET_KIND_LINUX), body->stmts[1], 0));   // not a block
    EXPECT_EQ(block_last_label(body->stmts[7]->arms[0].block), -1);
    EXPECT_EQ(block_last_label(nullptr), -1);
    EXPECT_FALSE(stmts_always_leave(on(TARGET_KIND_LINUX), nullptr));
}

TEST_F(Analyses, ReachWalksStatementsAndExpressionsInSourceOrder) {
    Program p(
        "fn main(): i64\n"
        "var a = f1()\n"
        "p[f2()] = f3()\n"
        "f4()\n"
        "while f5() do\nf6()\nend\n"
        "for i = f7(), f8(), f9() do\nf10()\nend\n"
        "for x in f11() do\nf12()\nend\n"
        "repeat\nf13()\nuntil f14()\n"
        "if f15() then\nf16()\nelseif f17() then\nf18()\nelse\nf19()\nend\n"
        "goto out\n"
        "::out::\n"
        "q = e1(e2(), e3()) + e4()[e5()] - -e6() * (e7() as i64)\n"
        "q = s.m(e8())\n"
        "q = t[e9() until e10()]\n"
        "q = T(x: e11(), y: e12())\n"
        "q = [e13(), [e14()]]\n"
        "q = e15()(e16())(e17())\n"
        "q = sizeof(T) + offsetof(T, x) + alignof(T) + fn(): i64\nreturn never()\nendfn()\n"
        "return f20()\n"
        "stop f21()\n"
        "endfn\n");
    ReachSet set{};
    reach_stmt(p.fn("main")->body, &set);
    std::string expected;
    for (int i = 1; i <= 19; i++) expected += "f" + std::to_string(i) + " ";
    for (int i = 1; i <= 17; i++) expected += "e" + std::to_string(i) + " ";
    expected += "f20";
    EXPECT_EQ(names_of(set), expected);
    // The set is a set: adding again changes nothing, and a built-in's name
    // finds its routine's entry.
    uint64_t count = set.count;
    reach_add(&set, "f7");
    reach_add(&set, "sin_f64");
    reach_add(&set, "__m.sin");
    reach_add(&set, nullptr);
    EXPECT_EQ(set.count, count + 1);
    EXPECT_STREQ(set.names[count], "__m.sin");
    EXPECT_TRUE(reach_has(&set, "__m.sin"));
    EXPECT_FALSE(reach_has(&set, "sin_f64"));
    EXPECT_TRUE(reach_has(&set, "e17"));
    EXPECT_FALSE(reach_has(&set, "never"));
    reach_free(&set);
    EXPECT_EQ(set.count, 0u);
    EXPECT_EQ(set.names, nullptr);
}

TEST_F(Analyses, ReachSetGrowsFrom64ByDoublingAndKeepsOrder) {
    std::vector<std::string> names;
    for (int i = 0; i < 1000; i++) names.push_back("fn_" + std::to_string(i * 7919 % 1000));
    ReachSet set{};
    for (int round = 0; round < 2; round++)
        for (const std::string& n : names) {
            reach_add(&set, n.c_str());
            if (round == 0 && set.count == 1) {
                EXPECT_EQ(set.capacity, 64u);
            }
            if (round == 0 && set.count == 65) {
                EXPECT_EQ(set.capacity, 128u);
            }
        }
    ASSERT_EQ(set.count, 1000u);
    EXPECT_EQ(set.capacity, 1024u);
    for (uint64_t i = 0; i < set.count; i++) EXPECT_EQ(set.names[i], names[i].c_str()) << i;   // borrowed, in order
    reach_free(&set);
}

TEST_F(Analyses, NamesTypedAsFunctionsAreReachedThroughTheChecker) {
    Program p(
        "enum Color\nRed\nGreen\nendenum\n"
        "fn helper(x: i64): i64\nreturn x\nendfn\n"
        "fn twice(f: fn(i64): i64, x: i64): i64\nreturn f(f(x))\nendfn\n"
        "fn run(c: closure(i64): i64): i64\nvar d = c\nreturn d(1)\nendfn\n"
        "fn pick(): i64\nreturn 2\nendfn\n"
        "var colour = Color.Green\n"
        "var n: i64 = 5\n"
        "var h = helper\n"
        "var m = twice(helper, pick()) + n\n"
        "var k: closure(i64): i64 = helper\n"
        "var r = run(k)\n",
        true);
    ASSERT_TRUE(p.reports.empty()) << p.reports[0];
    ReachSet set{};
    for (uint64_t i = 0; i < 6; i++) reach_stmt(p.top(i), &set);
    // `n` and `Color` are names too, but not of functions; a closure made from
    // a function reaches the thunk the checker wrote for it.
    EXPECT_EQ(names_of(set), "helper twice pick __toclosure_helper__ run");
    reach_free(&set);
    // A closure value is a struct once checked: calling it calls through its
    // field, and no name in the body is a function's.
    ReachSet body{};
    reach_stmt(p.fn("run")->body, &body);
    EXPECT_EQ(names_of(body), "");
    reach_free(&body);
    // An enum variant is a name with nothing to evaluate.
    const ExprNode* colour = p.top(0)->init;
    ASSERT_EQ(colour->kind, EXPR_FIELD);
    EXPECT_TRUE(colour->is_enum_variant);
    EXPECT_EQ(expr_inline_size(colour), 1);
    EXPECT_FALSE(expr_has_complex_part(colour));
    EXPECT_TRUE(expr_only_intrinsics(colour));
}

// ---- the tables -------------------------------------------------------------------

TEST_F(Analyses, BuiltInRoutinesAndIntrinsics) {
    // Every _f64 mathematics routine is its built-in's name without the
    // ending, except log_f64; every other routine is the name under __rt.
    for (const BuiltinRoutine& row : builtin_routines) {
        std::string name = row.builtin, expected;
        if (strncmp(row.routine, "__m.", 4) == 0) {
            ASSERT_EQ(name.substr(name.size() - 4), "_f64");
            expected = name == "log_f64" ? "__m.ln" : "__m." + name.substr(0, name.size() - 4);
        } else {
            expected = "__rt." + name;
        }
        EXPECT_EQ(row.routine, expected);
        EXPECT_STREQ(builtin_routine(row.builtin), row.routine);
    }
    EXPECT_STREQ(builtin_routines[0].builtin, "sin_f64");
    EXPECT_STREQ(builtin_routines[14].builtin, "fmod_f64");
    EXPECT_STREQ(builtin_routines[15].builtin, "print_f64");
    EXPECT_STREQ(builtin_routines[37].builtin, "android_before_error_screen");
    for (const char* other : {"sqrt_f64", "print_i64", "sin", "__m.sin", "", "sin_f64x", "wrap_add", "!", "~",
                              "a", "file_", "stdin_read_bytes", "zzz", "android_", "\xe9t\xe9", "atan2_f6"})
        EXPECT_EQ(builtin_routine(other), nullptr) << other;
    EXPECT_EQ(builtin_routine(nullptr), nullptr);

    const char* nine[] = {"wrap_add", "wrap_sub", "wrap_mul", "bit_and", "bit_or",
                          "bit_xor", "shift_left", "shift_right", "bit_not"};
    for (const char* name : nine) EXPECT_TRUE(is_pure_int_intrinsic(name)) << name;
    for (const char* name : {"wrap_div", "sqrt_f64", "bit", "", "print_i64"}) EXPECT_FALSE(is_pure_int_intrinsic(name));
    EXPECT_FALSE(is_pure_int_intrinsic(nullptr));
}

// ---- measures of expressions --------------------------------------------------------

TEST_F(Analyses, InlineSizes) {
    struct Case {
        const char* expr;
        int32_t size;
    } cases[] = {
        {"a + b * c", 5},
        {"f(x, 1)", 6},
        {"[1, 2]", 1000},
        {"x", 1},
        {"\"text\"", 1},
        {"-x", 2},
        {"x as i64", 2},
        {"a[i]", 3},
        {"p.x", 2},
        {"f()", 4},
        {"f(x)(y)", 9},            // 3 + (3 + 1 + 1) + 1
        {"m.f(1)", 6},             // the callee is a field
        {"s[0 until 1]", 1000},
        {"x + [1]", 1002},
        {"sizeof(i64) + 1", 1002},
        {"T(x: 1)", 1000},
        {"fn(): i64\nreturn 1\nendfn", 1000},
        {"f([1], [2])", 2004},
    };
    for (const Case& c : cases) {
        Expr x(c.expr);
        EXPECT_EQ(expr_inline_size(x.e), c.size) << c.expr;
    }
    EXPECT_EQ(expr_inline_size(nullptr), 0);
}

TEST_F(Analyses, CallsOnlyIntrinsicsAndComplexParts) {
    struct Case {
        const char* expr;
        bool calls_f;
        bool only_intrinsics;
        bool complex;
    } cases[] = {
        {"f(1)", true, false, true},
        {"g(f(1))", true, false, true},
        {"-f()", true, false, true},
        {"1 + f() * 2", true, false, true},
        {"f().y", true, false, true},
        {"f() as i64", true, false, true},
        {"a[f()]", true, false, true},
        {"f()[0]", true, false, true},
        {"h(1)(f())", true, false, true},       // an argument of a call through a value
        {"h(f())(1)", false, false, true},      // a callee that is no plain name is not searched
        {"m.f(1)", false, false, true},
        {"[f()]", false, true, true},           // array and struct literals, pieces and the rest are not searched
        {"T(x: f())", false, true, true},
        {"s[f() until 2]", false, true, true},
        {"a + b", false, true, false},
        {"1", false, true, false},
        {"p.x[i] as u8", false, true, false},
        {"-a * ~b", false, true, false},
        {"*p", false, true, false},
        {"wrap_add(a, bit_not(b)) + shift_left(c, 2)", false, true, true},
        {"wrap_add(a, g())", false, false, true},
        {"wrap_mul(f(1), 2)", true, false, true},
        {"sqrt_f64(x)", false, false, true},
        {"sizeof(i64)", false, true, true},
        {"\"s\"", false, true, false},
    };
    for (const Case& c : cases) {
        Expr x(c.expr);
        EXPECT_EQ(expr_calls(x.e, "f"), c.calls_f) << c.expr;
        EXPECT_EQ(expr_only_intrinsics(x.e), c.only_intrinsics) << c.expr;
        EXPECT_EQ(expr_has_complex_part(x.e), c.complex) << c.expr;
    }
    Expr x("f(1)");
    EXPECT_FALSE(expr_calls(x.e, "g"));
    EXPECT_FALSE(expr_calls(x.e, nullptr));
    EXPECT_FALSE(expr_calls(nullptr, "f"));
    EXPECT_TRUE(expr_only_intrinsics(nullptr));
    EXPECT_FALSE(expr_has_complex_part(nullptr));
}

// A shared-subtree tree (each level's two operands are the level below), so
// that sizes beyond 2^31 come from a few dozen nodes: level k measures
// 1001 * 2^k - 1 on an array literal of 1000.
TEST_F(Analyses, InlineSizeSaturatesInsteadOfWrapping) {
    std::vector<ExprNode*> levels{expr_array_literal(nullptr, 0, 1, 1)};
    for (int k = 1; k <= 23; k++) levels.push_back(expr_binary(OP_ADD, levels.back(), levels.back(), 1, 1));
    EXPECT_EQ(expr_inline_size(levels[0]), 1000);
    EXPECT_EQ(expr_inline_size(levels[10]), 1001 * 1024 - 1);
    EXPECT_EQ(expr_inline_size(levels[21]), 2099249151);          // the largest level below 2^31
    EXPECT_EQ(expr_inline_size(levels[22]), INT32_MAX);           // would wrap to -96468993
    EXPECT_EQ(expr_inline_size(levels[23]), INT32_MAX);
    for (ExprNode* e : levels) {
        e->left = e->right = nullptr;
        expr_free(e);
    }
}

// ---- chains longer than the machine stack -------------------------------------------
//
// The parser builds chains of binary operators, calls, fields, indexes, pieces
// and casts of any length, leaning left. The long chains below are built the
// same way with the tree's constructors (the shape test checks that against
// the parser on short ones); their operands off the spine are mostly shared
// leaves, so that a chain costs about one node a link. Every STRIDE-th
// operand, and the last, is a call of its own, g<i>(), to follow the order of
// the walks.

// The sanitizer build runs under qemu-i386, where the unit tests together
// already come close to the room its allocator has: there the chains are only
// long enough to move the walks' work stacks off their inline slots onto the
// heap, and the depth is left to the other two builds.
#ifdef __SANITIZE_ADDRESS__
const int CHAIN = 100;
#else
const int CHAIN = 200000;
#endif
const int STRIDE = 1000;

// Leaves that stand many times in one chain, freed once.
struct Shared {
    ExprNode* a = expr_ident("a", 1, 1);
    ExprNode* no = expr_bool(0, 1, 1);
    ExprNode* yes = expr_bool(1, 1, 1);
    ExprNode* g = expr_call(expr_ident("g", 1, 1), nullptr, 0, 1, 1);
    ExprNode* bits64 = expr_call(expr_ident("target_64bit", 1, 1), nullptr, 0, 1, 1);
    TypeRef* i64 = type_named("i64", 1, 1);
    Shared() = default;
    Shared(const Shared&) = delete;
    ~Shared() {
        for (ExprNode* e : {a, no, yes, g, bits64}) expr_free(e);
        type_free(i64);
    }
    bool has(const void* p) const { return p && (p == a || p == no || p == yes || p == g || p == bits64 || p == i64); }
};

ExprNode* call_of(const std::string& name, ExprNode* arg = nullptr) {
    ExprNode** args = nullptr;
    if (arg) {
        args = (ExprNode**)xmalloc(sizeof(ExprNode*));
        args[0] = arg;
    }
    return expr_call(expr_ident(name.c_str(), 1, 1), args, arg ? 1 : 0, 1, 1);
}
ExprNode* call_through(ExprNode* callee, ExprNode* arg) {
    ExprNode** args = (ExprNode**)xmalloc(sizeof(ExprNode*));
    args[0] = arg;
    return expr_call(callee, args, 1, 1, 1);
}

bool own_operand(int i, int n, int stride) {
    return i % stride == 0 || i == n - 1;
}
ExprNode* operand(const Shared& s, int i, int n, int stride) {
    return own_operand(i, n, stride) ? call_of("g" + std::to_string(i)) : s.a;
}
std::string operand_text(int i, int n, int stride) {
    return own_operand(i, n, stride) ? "g" + std::to_string(i) + "()" : "a";
}
// The names of the operands of their own, in order.
std::string own_operands(int n, int stride) {
    std::string out;
    for (int i = 0; i < n; i++)
        if (own_operand(i, n, stride)) out += (out.empty() ? "" : " ") + ("g" + std::to_string(i));
    return out;
}
int own_operand_count(int n, int stride) {
    int count = 0;
    for (int i = 0; i < n; i++) count += own_operand(i, n, stride);
    return count;
}

enum ChainKind { CH_BINARY, CH_NAMES, CH_CALLS, CH_FIELDS, CH_DEREF_FIELDS, CH_INDEXES, CH_PIECES, CH_CASTS, CH_NOTS };

// A chain of n links (n terms for the binary kinds).
ExprNode* build_chain(ChainKind kind, int n, int stride, const Shared& s) {
    ExprNode* e = nullptr;
    switch (kind) {
    case CH_BINARY:
        e = operand(s, 0, n, stride);
        for (int i = 1; i < n; i++) e = expr_binary(OP_ADD, e, operand(s, i, n, stride), 1, 1);
        break;
    case CH_NAMES:
        e = s.a;
        for (int i = 1; i < n; i++) e = expr_binary(OP_MUL, e, s.a, 1, 1);
        break;
    case CH_CALLS:
        e = expr_ident("f", 1, 1);
        for (int i = 0; i < n; i++) e = call_through(e, operand(s, i, n, stride));
        break;
    case CH_FIELDS: case CH_DEREF_FIELDS:
        e = call_of("h");
        for (int i = 0; i < n; i++)
            e = expr_field(kind == CH_DEREF_FIELDS ? expr_unary(OP_DEREF, e, 1, 1) : e, "x", 1, 1);
        break;
    case CH_INDEXES:
        e = expr_ident("v", 1, 1);
        for (int i = 0; i < n; i++) e = expr_index(e, operand(s, i, n, stride), 1, 1);
        break;
    case CH_PIECES:
        e = expr_ident("v", 1, 1);
        for (int i = 0; i < n; i++) e = expr_piece(e, operand(s, i, n, stride), s.a, 0, 1, 1);
        break;
    case CH_CASTS:
        e = call_of("h");
        for (int i = 0; i < n; i++) e = expr_cast(e, s.i64, 1, 1);
        break;
    case CH_NOTS:
        e = call_of("target_linux");
        for (int i = 0; i < n; i++) e = expr_unary(OP_NOT, e, 1, 1);
        break;
    }
    return e;
}

// The same chain as source text (the parser bounds unary nesting, so `!`
// chains are short ones only).
std::string chain_text(ChainKind kind, int n, int stride) {
    std::string t;
    switch (kind) {
    case CH_BINARY:
        for (int i = 0; i < n; i++) t += (i ? " + " : "") + operand_text(i, n, stride);
        break;
    case CH_NAMES:
        for (int i = 0; i < n; i++) t += i ? " * a" : "a";
        break;
    case CH_CALLS:
        t = "f";
        for (int i = 0; i < n; i++) t += "(" + operand_text(i, n, stride) + ")";
        break;
    case CH_FIELDS: case CH_DEREF_FIELDS:
        t = "h()";
        for (int i = 0; i < n; i++) t += ".x";
        break;
    case CH_INDEXES:
        t = "v";
        for (int i = 0; i < n; i++) t += "[" + operand_text(i, n, stride) + "]";
        break;
    case CH_PIECES:
        t = "v";
        for (int i = 0; i < n; i++) t += "[" + operand_text(i, n, stride) + " until a]";
        break;
    case CH_CASTS:
        t = "h()";
        for (int i = 0; i < n; i++) t += " as i64";
        break;
    case CH_NOTS:
        t = std::string(n, '!') + "target_linux()";
        break;
    }
    return t;
}

// Frees a chain whose shared leaves stand off (or at the foot of) its spine.
void free_chain(ExprNode* root, const Shared& s) {
    for (ExprNode* e = root; e;) {
        ExprNode* next = nullptr;
        switch (e->kind) {
        case EXPR_BINARY:
            if (s.has(e->right)) e->right = nullptr;
            if (s.has(e->left)) e->left = nullptr;
            next = e->left;
            break;
        case EXPR_UNARY:
            if (s.has(e->operand)) e->operand = nullptr;
            next = e->operand;
            break;
        case EXPR_CALL:
            for (uint64_t i = 0; i < e->arg_count; i++)
                if (s.has(e->args[i])) e->args[i] = nullptr;
            next = e->callee;
            break;
        case EXPR_FIELD: case EXPR_INDEX: case EXPR_PIECE:
            if (s.has(e->index)) e->index = nullptr;
            if (s.has(e->start)) e->start = nullptr;
            if (s.has(e->end)) e->end = nullptr;
            next = e->object;
            break;
        case EXPR_CAST:
            if (s.has(e->target_type)) e->target_type = nullptr;
            next = e->value;
            break;
        default:
            break;
        }
        e = next;
    }
    if (!s.has(root)) expr_free(root);
}

// Short trees printed as nested lists, to compare shapes.
std::string shape(const ExprNode* e) {
    if (!e) return "-";
    switch (e->kind) {
    case EXPR_IDENT: return e->name;
    case EXPR_BOOL: return e->bool_value ? "true" : "false";
    case EXPR_BINARY: return "(op" + std::to_string(e->op) + " " + shape(e->left) + " " + shape(e->right) + ")";
    case EXPR_UNARY: return "(op" + std::to_string(e->op) + " " + shape(e->operand) + ")";
    case EXPR_CALL: {
        std::string t = "(call " + shape(e->callee);
        for (uint64_t i = 0; i < e->arg_count; i++) t += " " + shape(e->args[i]);
        return t + ")";
    }
    case EXPR_FIELD: return "(. " + shape(e->object) + " " + e->field_name + ")";
    case EXPR_INDEX: return "(index " + shape(e->object) + " " + shape(e->index) + ")";
    case EXPR_PIECE: return "(piece " + shape(e->object) + " " + shape(e->start) + " " + shape(e->end) + ")";
    case EXPR_CAST: return "(as " + shape(e->value) + " " + e->target_type->name + ")";
    default: return "?" + std::to_string(e->kind);
    }
}

TEST_F(Analyses, BuiltChainsHaveTheParsersShape) {
    for (ChainKind kind : {CH_BINARY, CH_NAMES, CH_CALLS, CH_FIELDS, CH_INDEXES, CH_PIECES, CH_CASTS, CH_NOTS}) {
        Shared s;
        ExprNode* built = build_chain(kind, 5, 2, s);
        Expr parsed(chain_text(kind, 5, 2));
        EXPECT_EQ(shape(built), shape(parsed.e)) << chain_text(kind, 5, 2);
        free_chain(built, s);
    }
}

// Runs the walks on a thread with a small stack: any recursion along a chain
// of 200000 links would overflow it, whatever the build's frame sizes.
template <typename F>
void on_small_stack(F walks) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t thread;
    void* (*run)(void*) = [](void* arg) -> void* {
        (*(F*)arg)();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &walks), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(Analyses, LongChainsOfEveryKindThroughEveryWalker) {
    const int n = CHAIN, own = own_operand_count(CHAIN, STRIDE);
    const std::string gs = own_operands(CHAIN, STRIDE), last = "g" + std::to_string(CHAIN - 1);
    struct Case {
        ChainKind kind;
        std::string reached;
        int32_t size;
        const char* called;       // a name expr_calls finds (none: "")
        std::string not_called;   // and one it must not find
        bool only_intrinsics, complex, is_condition;
    } cases[] = {
        // Calls of 4, names of 1, and n - 1 operators.
        {CH_BINARY, gs, 4 * own + (n - own) + (n - 1), "g0", "a", false, true, false},
        {CH_NAMES, "", 2 * n - 1, "", "a", true, false, true},
        // Only the outermost call's arguments are searched: its callee is a call.
        {CH_CALLS, "f " + gs, 1 + 3 * n + 4 * own + (n - own), "", "g0", false, true, false},
        {CH_FIELDS, "h", 4 + n, "h", "x", false, true, false},
        {CH_DEREF_FIELDS, "h", 4 + 2 * n, "h", "x", false, true, false},
        {CH_INDEXES, gs, 1 + n + 4 * own + (n - own), "g0", "v", false, true, false},
        // A piece measures 1000 and is never searched.
        {CH_PIECES, gs, 1000, "", "g0", true, true, false},
        {CH_CASTS, "h", 4 + n, "h", "i64", false, true, false},
        {CH_NOTS, "target_linux", 4 + n, "target_linux", "g", false, true, true},
    };
    for (const Case& c : cases) {
        Shared s;
        ExprNode* e = build_chain(c.kind, n, STRIDE, s);
        std::string name_of_last = c.kind == CH_CALLS ? last : "";
        on_small_stack([&] {
            ReachSet set{};
            reach_expr(e, &set);
            EXPECT_TRUE(names_of(set) == c.reached) << c.kind << ": " << names_of(set).substr(0, 100);
            reach_free(&set);
            EXPECT_EQ(expr_inline_size(e), c.size) << c.kind;
            if (c.called[0]) {
                EXPECT_TRUE(expr_calls(e, c.called)) << c.kind;
            }
            if (!name_of_last.empty()) {
                EXPECT_TRUE(expr_calls(e, name_of_last.c_str())) << c.kind;
            }
            EXPECT_FALSE(expr_calls(e, c.not_called.c_str())) << c.kind;
            EXPECT_EQ(expr_only_intrinsics(e), c.only_intrinsics) << c.kind;
            EXPECT_EQ(expr_has_complex_part(e), c.complex) << c.kind;
            EXPECT_EQ(is_target_condition(e), c.is_condition) << c.kind;
            // CHAIN is even: an even number of ! over a true target.
            EXPECT_EQ(eval_target_condition(on(TARGET_KIND_LINUX), e), c.kind == CH_NOTS ? 1 : -1) << c.kind;
        });
        free_chain(e, s);
    }
}

TEST_F(Analyses, LongConditionChainsFoldInOnePass) {
    struct Case {
        const char* what;
        Operator op;
        int bottom;          // 0 the name a, 1 a call g(), 2 target_linux()
        int middle;          // 0 a, 1 false, 2 true, 3 target_64bit(), 4 g()
        int last;            // 0 target_windows(), 1 false, 2 true, 3 !target_arm64(), 4 g(), 5 target_linux()
        int32_t value;
        bool is_condition;
    } cases[] = {
        // Every level asks whether its whole left side is a target condition:
        // one walk per level would take quadratic time here.
        {"names, then a false target", OP_AND, 0, 0, 0, 0, true},
        {"a call, then names", OP_AND, 1, 0, 0, -1, false},
        {"a call, then false", OP_AND, 1, 1, 1, -1, false},
        {"a name, then false", OP_AND, 0, 1, 1, 0, true},
        {"true targets", OP_AND, 2, 3, 3, 1, true},
        {"or: a true target first", OP_OR, 2, 4, 4, 1, false},
        {"or: names, then true", OP_OR, 0, 0, 5, 1, true},
        {"or: a call, then names", OP_OR, 1, 0, 5, -1, false},
        {"or: a call, then true", OP_OR, 1, 2, 2, -1, false},
    };
    for (const Case& c : cases) {
        Shared s;
        ExprNode* middle[] = {s.a, s.no, s.yes, s.bits64, s.g};
        ExprNode* e = c.bottom == 0 ? s.a : call_of(c.bottom == 1 ? "g" : "target_linux");
        for (int i = 1; i < CHAIN - 1; i++) e = expr_binary(c.op, e, middle[c.middle], 1, 1);
        ExprNode* last = nullptr;
        switch (c.last) {
        case 0: last = call_of("target_windows"); break;
        case 1: last = expr_bool(0, 1, 1); break;
        case 2: last = expr_bool(1, 1, 1); break;
        case 3: last = expr_unary(OP_NOT, call_of("target_arm64"), 1, 1); break;
        case 4: last = call_of("g"); break;
        default: last = call_of("target_linux"); break;
        }
        e = expr_binary(c.op, e, last, 1, 1);
        // The condition guards a statement: its call is reached only when the
        // condition is not ruled out.
        Stmt** body = (Stmt**)xmalloc(sizeof(Stmt*));
        body[0] = stmt_expr(call_of("f"), 1, 1);
        IfArm* arm = (IfArm*)xmalloc(sizeof(IfArm));
        arm[0] = IfArm{e, stmt_block(body, 1, 1, 1)};
        Stmt* guard = stmt_if(arm, 1, nullptr, 1, 1);
        on_small_stack([&] {
            EXPECT_EQ(eval_target_condition(on(TARGET_KIND_LINUX), e), c.value) << c.what;
            EXPECT_EQ(is_target_condition(e), c.is_condition) << c.what;
            ReachSet set{};
            set.target = on(TARGET_KIND_LINUX);
            reach_stmt(guard, &set);
            EXPECT_EQ(reach_has(&set, "f"), c.value != 0) << c.what;
            EXPECT_FALSE(stmts_always_leave(on(TARGET_KIND_LINUX), guard)) << c.what;
            reach_free(&set);
        });
        guard->arms[0].cond = nullptr;
        stmt_free(guard);
        free_chain(e, s);
    }
}

// ---- signed division by a constant ----------------------------------------------------

// The high 64 bits of the unsigned and signed 128-bit products, in 32-bit
// halves so that the 32-bit build (which has no 128-bit type) checks the same.
uint64_t mul_high_unsigned(uint64_t a, uint64_t b) {
    uint64_t a_lo = (uint32_t)a, a_hi = a >> 32, b_lo = (uint32_t)b, b_hi = b >> 32;
    uint64_t lo_lo = a_lo * b_lo, lo_hi = a_lo * b_hi, hi_lo = a_hi * b_lo, hi_hi = a_hi * b_hi;
    uint64_t middle = (lo_lo >> 32) + (uint32_t)lo_hi + (uint32_t)hi_lo;
    return hi_hi + (lo_hi >> 32) + (hi_lo >> 32) + (middle >> 32);
}

int64_t mul_high_signed(int64_t a, int64_t b) {
    uint64_t high = mul_high_unsigned((uint64_t)a, (uint64_t)b);
    if (a < 0) high -= (uint64_t)b;
    if (b < 0) high -= (uint64_t)a;
    return (int64_t)high;
}

// n / d the way the generated code computes it from the magic pair.
int64_t divide_by_magic(int64_t n, uint64_t multiplier, int32_t shift) {
    int64_t q = mul_high_signed((int64_t)multiplier, n);
    if ((int64_t)multiplier < 0) q = (int64_t)((uint64_t)q + (uint64_t)n);
    q >>= shift;
    return (int64_t)((uint64_t)q + ((uint64_t)q >> 63));
}

uint64_t splitmix(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

TEST(DivisionMagic, WorkedValues) {
    struct Case {
        uint64_t d;
        uint64_t multiplier;
        int32_t shift;
    } cases[] = {
        {3, 0x5555555555555556ull, 0},
        {7, 0x4924924924924925ull, 1},
        {10, 0x6666666666666667ull, 2},
        {15, 0x8888888888888889ull, 3},
        {100, 0xA3D70A3D70A3D70Bull, 6},
    };
    for (const Case& c : cases) {
        uint64_t m = 0;
        int32_t s = -1;
        sdiv_magic(c.d, &m, &s);
        EXPECT_EQ(m, c.multiplier) << c.d;
        EXPECT_EQ(s, c.shift) << c.d;
    }
}

TEST(DivisionMagic, HighProductHelperAgreesWithWideArithmetic) {
    struct Case {
        uint64_t a, b, unsigned_high;
        int64_t signed_high;
    } cases[] = {
        {0, 0xFFFFFFFFFFFFFFFFull, 0, 0},
        {0xFFFFFFFFull, 0xFFFFFFFFull, 0, 0},
        {0x100000000ull, 0x100000000ull, 1, 1},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull, 0},              // -1 * -1
        {0x8000000000000000ull, 2, 1, -1},                                                     // INT64_MIN * 2
        {0x8000000000000000ull, 0x8000000000000000ull, 0x4000000000000000ull, 0x4000000000000000ll},
        {0x7FFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull, 0x3FFFFFFFFFFFFFFFull, 0x3FFFFFFFFFFFFFFFll},
        {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0x3FFFFFFFFFFFFFFFull, -0x4000000000000000ll},
        {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull, 0},              // INT64_MIN * -1
        {0x5555555555555556ull, 0xFFFFFFFFFFFFFFFDull, 0x5555555555555554ull, -2},             // magic 3 * -3
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mul_high_unsigned(c.a, c.b), c.unsigned_high) << std::hex << c.a << " * " << c.b;
        EXPECT_EQ(mul_high_unsigned(c.b, c.a), c.unsigned_high) << std::hex << c.b << " * " << c.a;
        EXPECT_EQ(mul_high_signed((int64_t)c.a, (int64_t)c.b), c.signed_high) << std::hex << c.a << " * " << c.b;
    }
#ifdef __SIZEOF_INT128__
    uint64_t state = 1;
    for (int i = 0; i < 100000; i++) {
        uint64_t a = splitmix(&state), b = splitmix(&state) >> (i % 64);
        EXPECT_EQ(mul_high_unsigned(a, b), (uint64_t)(((unsigned __int128)a * b) >> 64));
        EXPECT_EQ(mul_high_signed((int64_t)a, (int64_t)b), (int64_t)(((__int128)(int64_t)a * (int64_t)b) >> 64));
    }
#endif
}

TEST(DivisionMagic, AgreesWithPlainDivision) {
    std::vector<uint64_t> divisors;
    for (uint64_t d = 2; d <= 1000; d++) divisors.push_back(d);
    for (int k = 10; k < 63; k++) {
        divisors.push_back((uint64_t)1 << k);
        divisors.push_back(((uint64_t)1 << k) - 1);
        divisors.push_back(((uint64_t)1 << k) + 1);
    }
    divisors.push_back(0x7FFFFFFFFFFFFFFFull);
    divisors.push_back(0x7FFFFFFFFFFFFFFEull);
    divisors.push_back(0x4000000000000001ull);
    divisors.push_back(1000000007);
    divisors.push_back(0xFFFFFFFFull);
    uint64_t state = 12345;
    for (int i = 0; i < 3000; i++) {
        uint64_t d = splitmix(&state) >> (1 + i % 62);   // every bit length from 2 to 63
        if (d >= 2) divisors.push_back(d);
    }

    std::vector<int64_t> edges = {0, 1, -1, 2, -2, 3, -3, 7, -7, 1000, -1000, INT64_MAX, INT64_MAX - 1, INT64_MIN,
                                  INT64_MIN + 1, INT32_MAX, INT32_MIN, (int64_t)UINT32_MAX, -(int64_t)UINT32_MAX};
    for (int k = 1; k < 63; k++) {
        edges.push_back((int64_t)1 << k);
        edges.push_back(-((int64_t)1 << k));
        edges.push_back(((int64_t)1 << k) - 1);
        edges.push_back(1 - ((int64_t)1 << k));
    }
    uint64_t failures = 0, checked = 0;
    auto check = [&](int64_t n, uint64_t d, uint64_t m, int32_t s) {
        checked++;
        int64_t want = n / (int64_t)d, got = divide_by_magic(n, m, s);
        if (want != got && failures++ < 10)
            ADD_FAILURE() << n << " / " << d << " gave " << got << ", not " << want << " (multiplier " << std::hex << m
                          << std::dec << ", shift " << s << ")";
    };
    for (uint64_t d : divisors) {
        uint64_t m = 0;
        int32_t s = -1;
        sdiv_magic(d, &m, &s);
        ASSERT_GE(s, 0) << d;
        ASSERT_LT(s, 64) << d;
        for (int64_t n : edges) check(n, d, m, s);
        // Around the multiples of d, where a quotient changes.
        for (int64_t q : {(int64_t)1, (int64_t)2, (int64_t)12345, INT64_MAX / (int64_t)d}) {
            int64_t at = (int64_t)((uint64_t)q * d);
            if (q > INT64_MAX / (int64_t)d) continue;
            for (int64_t delta = -1; delta <= 1; delta++) {
                if ((delta < 0 && at == INT64_MIN) || (delta > 0 && at == INT64_MAX)) continue;
                check(at + delta, d, m, s);
                check(-(at + delta), d, m, s);
            }
        }
        for (int i = 0; i < 200; i++) {
            uint64_t r = splitmix(&state) >> (i % 64);
            check((int64_t)(i & 1 ? 0 - r : r), d, m, s);
        }
    }
    EXPECT_EQ(failures, 0u);
    EXPECT_GT(checked, 1000000u);
}

}  // namespace
