// Whole small programs through the parser and the checker, so that the
// statement and expression checks meet the trees the parser really makes
// (choose and try rewrites included).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/check.h"
#include "check/layout.h"
#include "driver/driver.h"
#include "front/include.h"

namespace {

void collect(Severity severity, const char*, const char*, int32_t line, int32_t column, const char* message,
             void* data) {
    ((std::vector<std::string>*)data)
        ->push_back(std::string(severity ? "" : "warning ") + std::to_string(line) + ":" + std::to_string(column) +
                    ": " + message);
}

// Every report of checking the text (parse errors fail the test).
std::vector<std::string> check_text(const char* text) {
    // The callback keeps a pointer to this local vector, so it has to be detached before the
    // function returns.
    std::vector<std::string> reports;
    // The diagnostics and the layout cache are used without a handle, so their state is shared by
    // all calls in the process. Both are reset before and after the work, so that no program's
    // result depends on the one before it.
    diag_reset();
    diag_set_callback(collect, &reports);
    layout_cache_reset();
    bool ok = true;
    DeclList decls = parse_source("t.cv", text, nullptr, &ok);
    EXPECT_TRUE(ok) << "the text does not parse";
    // EXPECT_TRUE records a failure but doesn't leave the function, so this test is what keeps the
    // checker away from a tree that failed to parse. The parser's own reports are still returned.
    if (ok) {
        Checker checker = {};
        checker_init(&checker);
        // The built-ins go in after the init and before the check, because the texts call them by
        // name (print_i32, atomic_store).
        checker_register_builtins(&checker);
        check_program(&checker, &decls);
        checker_free(&checker);
    }
    // Runs whether or not the text parsed, and only after the checker that was given these
    // declarations has been freed.
    decl_list_free(&decls);
    diag_set_callback(nullptr, nullptr);
    diag_reset();
    layout_cache_reset();
    return reports;
}

using Reports = std::vector<std::string>;

TEST(CheckText, VerifyAgreesWithTheProgramAtEachWidth) {
    // 200 + 100 is 300, which as a u8 wraps to 300 - 256 = 44. The cast to i32 comes after the
    // wrap, so the comparison with 300 fails, and the text after the comma ends up in the report.
    EXPECT_EQ(check_text("verify (200 as u8 + 100 as u8) as i32 == 300, \"sums wrap\"\n"),
              Reports{"1:1: verify failed: sums wrap"});
    // The same sum compared with 44 holds. The casts keep the bit pattern at the new width: -1 as
    // u16 is 65535 and 255 as i8 is -1.
    EXPECT_EQ(check_text("verify (200 as u8 + 100 as u8) as i32 == 44\n"
                         "verify -1 as u16 == 65535\n"
                         "verify 255 as i8 == -1\n"
                         "const K = 5\n"
                         "verify K * 2 == 10 && sizeof(i64) == 8\n"),
              Reports{});
}

TEST(CheckText, CompleteEnumChooseNeedsNoReturnAfterIt) {
    const char* enum_text =
        "enum Color\n"
        "  Red\n"
        "  Green\n"
        "  Blue\n"
        "endenum\n";
    // Green and Blue share a case, so two cases cover all three variants. Each one returns, and no
    // path reaches endfn.
    std::string complete = std::string(enum_text) +
                           "fn code(c: Color): i32\n"
                           "  choose c\n"
                           "    is Color.Red then\n"
                           "      return 1\n"
                           "    is Color.Green, Color.Blue then\n"
                           "      return 2\n"
                           "  end\n"
                           "endfn\n";
    EXPECT_EQ(check_text(complete.c_str()), Reports{});
    std::string missing = std::string(enum_text) +
                          "fn code(c: Color): i32\n"
                          "  choose c\n"
                          "    is Color.Red then\n"
                          "      return 1\n"
                          "    is Color.Green then\n"
                          "      return 2\n"
                          "  end\n"
                          "endfn\n";
    // One missing variant gives two reports, the choose first and then the function: a Blue value
    // would match no case and run on to the end without a return.
    EXPECT_EQ(check_text(missing.c_str()),
              (Reports{"7:3: this choose doesn't handle Color.Blue -- add a case for it, or an `else` for everything not "
                       "listed",
                       "6:1: function 'code' can reach its end without returning a value -- it promises to return i32, "
                       "so every path through it must end with `return`"}));
    // A single case is never taken as the else, even when it lists the
    // enum's only variant.
    EXPECT_EQ(check_text("enum Only\n"
                         "  One\n"
                         "endenum\n"
                         "fn code(o: Only): i32\n"
                         "  choose o\n"
                         "    is Only.One then\n"
                         "      return 1\n"
                         "  end\n"
                         "endfn\n"),
              Reports{"4:1: function 'code' can reach its end without returning a value -- it promises to return i32, "
                      "so every path through it must end with `return`"});
}

TEST(CheckText, ChooseValuesFromTheParser) {
    // Characters are compared and reported by value, so 'a' shows up as 97. The column is that of
    // the repeated value, not of its case, and the line in brackets is where it was first listed.
    // A number choose without an else draws no report of its own.
    EXPECT_EQ(check_text("fn f(c: u8)\n"
                         "  choose c\n"
                         "    is 'a' then\n"
                         "      stop 1\n"
                         "    is 'b', 'a' then\n"
                         "      stop 2\n"
                         "  end\n"
                         "endfn\n"),
              Reports{"5:13: 97 is already listed in this choose (line 3) -- each value goes in one case only"});
    // The end of an until range is left out, so 9 until 9 holds no value, while 1 to 5 is
    // accepted.
    EXPECT_EQ(check_text("fn f(n: i32)\n"
                         "  choose n\n"
                         "    is 1 to 5 then\n"
                         "      stop 1\n"
                         "    is 9 until 9 then\n"
                         "      stop 2\n"
                         "  else\n"
                         "    stop 3\n"
                         "  end\n"
                         "endfn\n"),
              Reports{"5:8: this range is empty -- its start (9) is past its end"});
    // The type is refused once, at the choose itself; the string in the case adds no second
    // report.
    EXPECT_EQ(check_text("fn f(s: str)\n"
                         "  choose s\n"
                         "    is \"a\" then\n"
                         "      stop 1\n"
                         "  end\n"
                         "endfn\n"),
              Reports{"2:3: choose works on numbers, characters and enums -- this is str (compare strings with "
                      "if/elseif and str_eq)"});
}

TEST(CheckText, StatementsAtTheirPlaces) {
    // One error doesn't stop the check, so a single text can hold several, reported in source
    // order. The literal 0 makes the loop start an i32, which the i64 limit doesn't match. The
    // unreachable assignment is only a warning.
    EXPECT_EQ(check_text("fn f(limit: i64): i32\n"
                         "  var x = 1\n"
                         "  var x = 2\n"
                         "  for i = 0, limit do\n"
                         "    x = x + i as i32\n"
                         "  end\n"
                         "  return x\n"
                         "  x = 3\n"
                         "endfn\n"
                         "break\n"),
              (Reports{"3:3: 'x' is already declared in this scope", "4:14: for-range limit must match the start's type",
                       "warning 8:3: this code can never run -- the statement before it always leaves",
                       "10:1: 'break' used outside of a loop"}));
}

// atomic_store and atomic_swap keep their second argument where the first
// points, so a function passing its parameters on to them has that escape,
// and a call with a block's local and a longer-lived pointer is refused.
TEST(CheckText, AtomicStoresKeepTheirValueWhereThePointerPoints) {
    // Both calls in the if block are refused at their second argument, since local ends with the
    // block while shared lives on. The calls with later pass although it is declared after shared,
    // because both belong to the same block.
    EXPECT_EQ(check_text("struct Node\n"
                         "  value: i32\n"
                         "endstruct\n"
                         "fn publish(slot: **Node, item: *Node)\n"
                         "  atomic_store(slot, item)\n"
                         "endfn\n"
                         "fn trade(slot: **Node, item: *Node): *Node\n"
                         "  return atomic_swap(slot, item)\n"
                         "endfn\n"
                         "fn work()\n"
                         "  var first = Node(value: 1)\n"
                         "  var shared = &first\n"
                         "  if true then\n"
                         "    var local = Node(value: 2)\n"
                         "    publish(&shared, &local)\n"
                         "    trade(&shared, &local)\n"
                         "  end\n"
                         "  var later = Node(value: 3)\n"
                         "  publish(&shared, &later)\n"
                         "  trade(&shared, &later)\n"
                         "endfn\n"),
              (Reports{"15:22: the function can store this in what the other argument points at, which lives longer -- "
                       "once this storage ends, that would point at nothing. Declare both at the same level (or this "
                       "one outside)",
                       "16:20: the function can store this in what the other argument points at, which lives longer -- "
                       "once this storage ends, that would point at nothing. Declare both at the same level (or this "
                       "one outside)"}));
}

// Generic instances made inside one another: a chain of 33 (the deepest made
// while 32 instance bodies are being checked) is accepted, one more is refused.
TEST(CheckText, GenericInstancesNestAtMostThirtyThreeDeep) {
    std::string text;
    const int chain = 34;
    for (int i = 1; i <= chain; i++) {
        text += "fn f" + std::to_string(i) + "<T>(x: T): T\n";
        text += i < chain ? "  return f" + std::to_string(i + 1) + "(x)\n" : "  return x\n";
        text += "endfn\n";
    }
    // f2 to f34 for i32; f1 to f34 for bool, one level more.
    EXPECT_EQ(check_text((text + "print_i32(f2(1))\n").c_str()), Reports{});
    // The refused instance is reported where f33 calls it. Only the two outermost uses, f2 and f1,
    // follow as notes, not one for each of the instances in between.
    EXPECT_EQ(check_text((text + "print_bool(f1(true))\n").c_str()),
              (Reports{"98:13: 'f34' keeps instantiating itself with bigger and bigger types -- a generic function that "
                       "calls itself with a type built from its own (like T -> []T) never finishes",
                       "2:12: the error(s) above happened while using 'f2' with T = bool",
                       "103:14: the error(s) above happened while using 'f1' with T = bool"}));
}

}  // namespace
