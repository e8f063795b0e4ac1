// The table of built-ins: every name found by its id through the hash, names
// that only look like built-ins found as none, and the checker's registration
// from the table.
#include <gtest/gtest.h>

#include <cstring>

#include "check/check.h"
#include "front/builtin_ids.h"

namespace {

TEST(BuiltinIds, EveryNameIsFoundAsItsOwnId) {
    for (int id = 1; id < BUILTIN_COUNT; id++) {
        const char* name = builtin_table[id].name;
        // The round trip also rules out two rows with the same name: a lookup gives one id, so the
        // other row would fail.
        EXPECT_EQ(builtin_find(name), (BuiltinId)id) << name;
        EXPECT_STREQ(builtin_name((BuiltinId)id), name);
    }
}

TEST(BuiltinIds, NamesOfAnyOtherFunctionAreNone) {
    // Lookalikes of built-ins a program may name its own functions: a prefix,
    // a longer name, a width no built-in has, another case.
    static const char* const others[] = {"",          "print",     "print_st",  "print_strs", "Print_str",
                                         "atomic_",   "atomic_inc", "port_in",  "port_input", "port_in64",
                                         "peek",      "peek128",   "syscall",   "syscall7",   "syscall10",
                                         "target_",   "target_mac", "__os_",    "__rt.print_f64", "main"};
    // A match has to cover the whole name: "print_strs" is one letter longer than print_str, and
    // "syscall7" differs from syscall6 in its last digit alone. The empty name and null must give
    // none as well.
    for (const char* name : others) EXPECT_EQ(builtin_find(name), BUILTIN_NONE) << name;
    EXPECT_EQ(builtin_find(nullptr), BUILTIN_NONE);
}

TEST(BuiltinIds, GroupsAnswerTheirFacts) {
    EXPECT_EQ(builtin_syscall_arity(builtin_find("syscall0")), 0);
    EXPECT_EQ(builtin_syscall_arity(builtin_find("syscall6")), 6);
    // 0 is a real answer, the arity of syscall0, so a function that is no system call answers -1.
    EXPECT_EQ(builtin_syscall_arity(BUILTIN_PRINT_STR), -1);
    EXPECT_EQ(builtin_syscall_arity(BUILTIN_NONE), -1);
    EXPECT_TRUE(builtin_table[builtin_find("print_str")].flags & BUILTIN_WRITES);
    EXPECT_TRUE(builtin_table[builtin_find("str_concat")].flags & BUILTIN_ALLOCATES);
    EXPECT_TRUE(builtin_table[builtin_find("arg_at")].flags & BUILTIN_NEEDS_OS);
    EXPECT_TRUE(builtin_table[builtin_find("port_out16")].flags & BUILTIN_UNREGISTERED);
    // With no flags on this row, a name that builtin_find missed would fail the flag checks above
    // instead of passing by chance.
    EXPECT_EQ(builtin_table[BUILTIN_NONE].flags, 0);
}

TEST(BuiltinIds, TheCheckerRegistersEachSignatureInTableOrder) {
    Checker checker = {};
    checker_init(&checker);
    checker_register_builtins(&checker);
    // Counts registered functions, while id walks the whole table. If id 3 were unregistered, ids
    // 1, 2 and 4 would be funcs[0], funcs[1] and funcs[2].
    uint64_t at = 0;
    for (int id = 1; id < BUILTIN_COUNT; id++) {
        const BuiltinInfo* b = &builtin_table[id];
        if (b->flags & BUILTIN_UNREGISTERED) {
            // A skipped built-in must be unknown to the checker by name too, not merely out of
            // order.
            EXPECT_EQ(check_func(&checker, b->name), nullptr) << b->name;
            continue;
        }
        ASSERT_LT(at, checker.func_count);
        const FuncInfo* f = &checker.funcs[at++];
        EXPECT_STREQ(f->name, b->name);
        EXPECT_EQ(f->param_count, b->param_count) << b->name;
    }
    // The loop shows that no registered row is missing; this shows that the checker holds nothing
    // beyond them.
    EXPECT_EQ(at, checker.func_count);

    // The function types spelled in the table.
    const FuncInfo* start = check_func(&checker, "thread_start");
    ASSERT_NE(start, nullptr);
    // In a function type, args holds the parameter types and elem the result, so this one takes a
    // pointer and gives an i64.
    const TypeRef* body = start->param_types[0];
    ASSERT_EQ(body->kind, TYPE_FN);
    ASSERT_EQ(body->arg_count, 1u);
    EXPECT_EQ(body->args[0]->kind, TYPE_POINTER);
    ASSERT_NE(body->elem, nullptr);
    EXPECT_STREQ(body->elem->name, "i64");
    const FuncInfo* screen = check_func(&checker, "android_before_error_screen");
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->param_types[0]->kind, TYPE_FN);
    EXPECT_EQ(screen->param_types[0]->arg_count, 0u);
    // A function type without a result has a null elem, so code that reads the result type must
    // test for it.
    EXPECT_EQ(screen->param_types[0]->elem, nullptr);
    checker_free(&checker);
}

}  // namespace
