// The front-end steps of compile: stop lines of each stage, and test mode's
// choice of tests, through compile itself on texts held in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace {

// Runs small programs through compile in check-only mode and compares status, stderr and
// diagnostics with exact expectations. check points this shared pointer at its own result,
// installs collect as the diagnostic callback and captures stderr around one compile, so reports
// and the closing line are kept apart. merged_names works one level lower, calling the parser and
// compile_add_builtin_sources directly to see which built-in declarations remain beside a
// program's own. The last test uses real files and no callback, because it reads the verbose step
// log from stderr.
std::vector<std::string>* reports;

// Turns a report into "kind line:column message", the form of the expected strings, as in "parse
// error 1:5 ...". It writes through reports unchecked, so reports must point at a live vector
// while this callback is installed.
void collect(Severity, const char* kind, const char*, int32_t line, int32_t column, const char* message, void*) {
    reports->push_back(std::string(kind) + " " + std::to_string(line) + ":" + std::to_string(column) + " " + message);
}

struct CheckRun {
    int status;
    std::string stderr_text;
    std::vector<std::string> reports;
    std::vector<std::string> tests;
};

// The result owns copies of everything it holds, so it outlives the BuildOptions. Each call points
// reports at its own run, which is why the callback is removed again before returning.
CheckRun check(const char* text, bool test_mode) {
    CheckRun run;
    reports = &run.reports;
    BuildOptions o{};
    EXPECT_EQ(parse_target(&o, "linux64"), 0);
    o.input = "prog.cv";
    o.source_text = text;
    o.check_only = 1;
    o.quiet = 1;
    o.test_mode = test_mode;
    diag_set_callback(collect, nullptr);
    testing::internal::CaptureStderr();
    run.status = compile(&o);
    run.stderr_text = testing::internal::GetCapturedStderr();
    diag_set_callback(nullptr, nullptr);
    for (int32_t i = 0; i < o.test_count; i++) {
        run.tests.push_back(o.test_names[i]);
        // The names are copied into run.tests first; each string and then the array is released
        // with free.
        free(o.test_names[i]);
    }
    free(o.test_names);
    return run;
}

}  // namespace

// A null first_report marks a program that must pass: status 0 and no reports. Otherwise only the
// first report is compared in full, and the number of errors is checked through the stop line.
TEST(CompileFrontEnd, EachStageStopsWithItsLine) {
    struct Case {
        const char* text;
        const char* stop_line;
        const char* first_report;
    } cases[] = {
        {"var a = 1\nvar b = 2 $ 'x\n", "corvc: 2 lexer error(s), stopping\n", "lexer error 2:11 unexpected character '$'"},
        {"var = 1\n", "corvc: 1 parse error(s), stopping\n", "parse error 1:5 expected variable name (got EQ '=')"},
        // Lexer errors stop the compile before the parse errors that come
        // ahead of them, and every one is reported, wherever the parse stops.
        {"fn f(\nvar s = 'ab'\n", "corvc: 1 lexer error(s), stopping\n",
         "lexer error 2:9 a character literal holds ONE character -- for more, use a string in double quotes"},
        {"var = 1\nvar b = 2 $\n", "corvc: 1 lexer error(s), stopping\n", "lexer error 2:11 unexpected character '$'"},
        {"include \"/nowhere/at/all.cvh\"\n", "corvc: error(s) resolving includes, stopping\n",
         "include error 1:1 cannot open included file '/nowhere/at/all.cvh'"},
        {"fn f(): i32\n  return 1\nendfn\n", "corvc: prog.cv is correct -- no errors\n", nullptr},
    };
    for (const Case& c : cases) {
        CheckRun run = check(c.text, false);
        bool lexer_stop = strstr(c.stop_line, "lexer") != nullptr;
        if (lexer_stop) {
            // rfind with position 0 is a prefix test. In "var = 1\nvar b = 2 $\n" the parse error
            // at 1:5 comes earlier in the text, yet it must not appear among the reports.
            for (const std::string& r : run.reports) EXPECT_EQ(r.rfind("lexer error", 0), 0u) << r;
        }
        EXPECT_EQ(run.status, c.first_report ? 1 : 0) << c.text;
        EXPECT_EQ(run.stderr_text, c.stop_line) << c.text;
        if (c.first_report) {
            ASSERT_FALSE(run.reports.empty()) << c.text;
            EXPECT_EQ(run.reports[0], c.first_report);
        } else {
            EXPECT_TRUE(run.reports.empty()) << c.text;
        }
    }
}

TEST(CompileFrontEnd, LexerErrorsPastWhereTheParseGaveUpAreAllReported) {
    // Nested too deeply: the parse gives up on the rest of the text at once.
    std::string text = "var a = " + std::string(1200, '(') + "1" + std::string(1200, ')') + "\nvar b = $\nvar c = @\n";
    CheckRun run = check(text.c_str(), false);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.stderr_text, "corvc: 2 lexer error(s), stopping\n");
    std::vector<std::string> expect = {"lexer error 2:9 unexpected character '$'", "lexer error 3:9 unexpected character '@'"};
    EXPECT_EQ(run.reports, expect);
}

// test_b stands before test_a in the text, so a sorted list would fail. helper lacks the prefix,
// and test_extern has it but is left out as an extern function.
TEST(CompileFrontEnd, TestModeFindsTheTestsInProgramOrder) {
    CheckRun run = check("var shared = 1\nprint_line(\"left out\")\nfn test_b()\nendfn\nfn helper(): i32\n  return 1\nendfn\n"
                    "fn test_a()\n  if helper() != 1 then\n    stop 1\n  end\nendfn\nextern \"libc.so.6\" fn test_extern()\n",
                    true);
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.tests, (std::vector<std::string>{"test_b", "test_a"}));
    EXPECT_TRUE(run.reports.empty());
}

// The three texts break the rule by a parameter, a return type and a type parameter in turn. Each
// must give the same single message and leave no test in the list.
TEST(CompileFrontEnd, TestModeRefusesATestThatTakesOrReturnsSomething) {
    const char* texts[] = {"fn test_x(a: i32)\nendfn\n", "fn test_x(): i32\n  return 1\nendfn\n",
                           "fn test_x<T>()\nendfn\n"};
    for (const char* text : texts) {
        CheckRun run = check(text, true);
        EXPECT_EQ(run.status, 1) << text;
        ASSERT_EQ(run.reports.size(), 1u) << text;
        EXPECT_EQ(run.reports[0],
                  "test error 1:1 'test_x' looks like a test, but a test takes nothing and returns nothing: fn test_x()");
        EXPECT_TRUE(run.tests.empty());
    }
}

// "testing" starts with "test" but has no underscore after it, so it does not count as a test.
TEST(CompileFrontEnd, TestModeWithoutTestsFails) {
    CheckRun run = check("fn helper()\nendfn\nfn testing()\nendfn\n", true);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.stderr_text,
              "corvc: 'prog.cv' has no tests -- a test is a function named test_something with no parameters\n");
    EXPECT_TRUE(run.tests.empty());
}

#include "driver/front_end.h"
#include "front/include.h"

namespace {

// Names of the merged program's functions, structs and enums, each with where
// it came from ("prelude" or "program").
std::vector<std::string> merged_names(const char* program_text) {
    // The source registry keeps the first text given under a name until a reset, and every call
    // here uses the name "<program>".
    diag_reset();
    bool ok = true;
    DeclList program = parse_source("<program>", program_text, nullptr, &ok);
    EXPECT_TRUE(ok);
    std::vector<std::string> out;
    if (!compile_add_builtin_sources(&program)) return out;
    for (uint64_t i = 0; i < program.count; i++) {
        const Decl* d = program.items[i];
        // Top-level statements and declarations without a name cannot clash by name, so they are
        // left out.
        if (d->kind == DECL_STMT || !d->name) continue;
        std::string from = d->file && std::string(d->file) == "<program>" ? "program" : "prelude";
        // A prefix takes the place of the origin: M.ok is listed as "M:ok" and cannot be mistaken
        // for "program:ok".
        if (d->prefix) from = d->prefix;
        out.push_back(from + ":" + d->name);
    }
    decl_list_free(&program);
    diag_reset();
    return out;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}

}  // namespace

TEST(CompileFrontEnd, ThePreludeGivesWayToTheProgramsOwnNames) {
    std::vector<std::string> plain = merged_names("fn main()\nendfn\n");
    ASSERT_TRUE(has(plain, "prelude:ok") && has(plain, "prelude:err") && has(plain, "prelude:Result"));
    // Built-in declarations are placed ahead of the program's, so main comes last.
    EXPECT_EQ(plain.back(), "program:main");

    std::vector<std::string> own_ok = merged_names("fn ok(): i32\n  return 1\nendfn\n");
    // Names give way one at a time: the program's ok removes the prelude's ok, while err and
    // Result stay.
    EXPECT_FALSE(has(own_ok, "prelude:ok"));
    EXPECT_TRUE(has(own_ok, "program:ok"));
    EXPECT_TRUE(has(own_ok, "prelude:err"));
    EXPECT_TRUE(has(own_ok, "prelude:Result"));

    // The clash goes by name and not by kind, so even an enum called err displaces the prelude's
    // err.
    std::vector<std::string> own_enum = merged_names("enum err\n  A\nendenum\n");
    EXPECT_FALSE(has(own_enum, "prelude:err"));
    EXPECT_TRUE(has(own_enum, "prelude:ok"));

    // With its own struct Result a program loses every prelude function.
    std::vector<std::string> own_result = merged_names("struct Result\n  code: i32\nendstruct\n");
    for (const std::string& n : own_result) EXPECT_NE(n.rfind("prelude:", 0), 0u) << n;
    EXPECT_TRUE(has(own_result, "program:Result"));

    // A prefixed name of an included file is not the same name.
    std::vector<std::string> prefixed = merged_names("fn M.ok()\nendfn\n");
    EXPECT_TRUE(has(prefixed, "prelude:ok"));
}

#include <regex>
#include <sys/stat.h>

TEST(CompileFrontEnd, StepLogOfTheFrontEnd) {
    char pattern[] = "/tmp/corvc-steplog-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string root = pattern;
    std::string main_path = root + "/main.cv", lib_path = root + "/b.cvh";
    FILE* f = fopen(lib_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("fn b()\nendfn\nvar x = 1\n", f);
    fclose(f);
    f = fopen(main_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("include \"b.cvh\"\nfn main()\nendfn\n", f);
    fclose(f);

    BuildOptions o{};
    EXPECT_EQ(parse_target(&o, "linux64"), 0);
    o.input = main_path.c_str();
    o.check_only = 1;
    // The verbose setting outlives this compile, so it is switched off again once the log has been
    // taken.
    diag_set_verbose(1);
    testing::internal::CaptureStderr();
    int status = compile(&o);
    std::string log = testing::internal::GetCapturedStderr();
    diag_set_verbose(0);
    EXPECT_EQ(status, 0);

    // The step log without its clock readings.
    std::string lines = std::regex_replace(log, std::regex(R"(\[info +[0-9.]+ ms\] )"), "");
    // The log names the included file by its resolved path, which differs from lib_path when /tmp
    // is a symbolic link.
    char* real = realpath(lib_path.c_str(), nullptr);
    std::string expect = "corvc: compiling '" + main_path + "' for 64-bit Linux (--check: nothing will be built)\n"
                         "read " + main_path + ": 32 bytes, 4 lines\n"
                         "lexing: 8 tokens, 0 error(s)\n"  // include, path, fn, main, (, ), endfn, EOF
                         "parsing: 2 top-level declarations, 0 error(s)\n"
                         "included " + std::string(real) + "\n"
                         "includes: 2 file(s) in all, 3 declarations\n";
    free(real);
    // Only the start is compared exactly; the later lines about built-in code and the final
    // verdict are searched for instead.
    EXPECT_EQ(lines.substr(0, expect.size()), expect);
    EXPECT_NE(lines.find("\ncorvc's own code: MathLib ("), std::string::npos) << lines;
    EXPECT_NE(lines.find("\ncorvc: " + main_path + " is correct -- no errors\n"), std::string::npos) << lines;
    unlink(lib_path.c_str());
    unlink(main_path.c_str());
    // rmdir removes only an empty directory, so both files have to go first.
    rmdir(root.c_str());
}
