// Include resolution: where included files are found, each read once, `as`
// prefixes and their reconciliation, and the errors, on real files in a
// temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "driver/driver.h"
#include "front/include.h"
#include "front/lexer.h"
#include "front/libdirs.h"
#include "front/parser.h"

namespace {

// Each fixture test writes small sources, runs them through the lexer, the parser and
// resolve_includes, and then checks the one merged declaration list that comes out. Names,
// prefixes and references are compared as plain strings, built by the helpers that walk this list.
// Diagnostics arrive through a global callback, which appends them as text to the vector this
// pointer names. The pointer must therefore be set before the callback is installed, and the
// callback removed before that vector dies. The ParseSource tests do this by hand or go without a
// callback, as they have no fixture.
std::vector<std::string>* reports;

// Turns a diagnostic into one line, "kind file:line:column message", so that a test can compare
// whole reports. A null file stands for the main source and is written <main>.
void collect(Severity, const char* kind, const char* file, int32_t line, int32_t column, const char* message,
             void*) {
    std::string where = file ? file : "<main>";
    const char* slash = strrchr(where.c_str(), '/');
    // Only absolute paths are cut to their last part, which keeps the random folder name out of
    // the expected texts. Labels such as <program>#<shader glow> start with another character and
    // stay whole.
    if (slash && where[0] == '/') where = slash + 1;
    reports->push_back(std::string(kind) + " " + where + ":" + std::to_string(line) + ":" +
                       std::to_string(column) + " " + message);
}

// Resolves links and relative parts, since the temporary folder may itself be reached through a
// link. For a path that doesn't resolve, the result is a text no real path equals, so the
// comparison fails and shows which path it was.
std::string real(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    std::string out = resolved ? resolved : "<unresolved " + path + ">";
    free(resolved);
    return out;
}

// How a reference is written: a name, or a field of a name.
std::string spelled(const ExprNode* e) {
    // Names are joined from the inside out: a call of field make on X gives "X" + ".make" + "()".
    // An identifier already named "X.make" spells the same, so the tests don't tell these two
    // forms apart.
    if (!e) return "<null>";
    if (e->kind == EXPR_IDENT) return e->name;
    if (e->kind == EXPR_FIELD) return spelled(e->object) + "." + e->field_name;
    if (e->kind == EXPR_CALL) return spelled(e->callee) + "()";
    if (e->kind == EXPR_STRUCT_LITERAL) return std::string(e->type_name) + "{}";
    return "<kind " + std::to_string(e->kind) + ">";
}

// Holds one run: its folder, its reports and the merged list. Tests write the included files and
// add library folders first, then call resolve(), then query the result through names(), find()
// and the two spelling helpers.
class Includes : public ::testing::Test {
protected:
    std::string root;
    std::vector<std::string> seen_reports;
    // Starts zeroed because TearDown frees it even when a test ended before resolve() filled it.
    DeclList merged = {};
    bool ok = false;

    void SetUp() override {
        // A writable array, not a pointer to a literal: mkdtemp puts the chosen name in place of
        // the X's.
        char pattern[] = "/tmp/corvc-include-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        reports = &seen_reports;
        diag_reset();
        diag_set_callback(collect, nullptr);
    }

    void TearDown() override {
        decl_list_free(&merged);
        // The callback goes before the fixture does, as `reports` points into seen_reports, a
        // member of this object.
        diag_set_callback(nullptr, nullptr);
        diag_reset();
        std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // Writes a file below the root and creates the folders on its way. Bytes are counted by
    // text.size(), so a NUL inside the text reaches the disk too.
    void write(const std::string& relative, const std::string& text) {
        std::string path = root + "/" + relative;
        // The search starts behind the root's own slashes: for "sub/inner.cvh" the only folder
        // made is root/sub. The result of mkdir is ignored because the folder often exists from an
        // earlier file.
        for (size_t at = path.find('/', root.size() + 1); at != std::string::npos; at = path.find('/', at + 1))
            mkdir(path.substr(0, at).c_str(), 0700);
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fwrite(text.data(), 1, text.size(), out);
        fclose(out);
    }

    // Writes and parses the main source, then resolves its includes.
    void resolve(const std::string& main_text, const char* main_name = "main.cv") {
        write(main_name, main_text);
        std::string path = root + "/" + main_name;
        // The text is registered and the main file named before lexing, so that diagnostics from
        // any later step already have them.
        diag_register_source(path.c_str(), main_text.c_str());
        diag_set_main_file(path.c_str());
        TokenList tokens = lex(main_text.c_str());
        Parser parser;
        parser_init(&parser, &tokens);
        DeclList program = parse_program(&parser);
        // The tokens can go here: the declarations are used long after this point and don't depend
        // on the list.
        token_list_free(&tokens);
        // A failed ASSERT leaves only this helper, not the test that called it; `merged` then
        // keeps its earlier value.
        ASSERT_EQ(parser.error_count, 0);
        merged = resolve_includes(&program, path.c_str(), &ok);
        // resolve_includes takes the declarations over and leaves the program list empty, so there
        // is one list to free, `merged`.
        EXPECT_EQ(program.items, nullptr);
    }

    // Declared names in order: functions, structs, enums and top-level variables.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (uint64_t i = 0; i < merged.count; i++) {
            const Decl* d = merged.items[i];
            // Statements other than variables, such as a top-level `if`, have no name and are left
            // out. A `const` counts as a variable here.
            if (d->kind == DECL_STMT && d->stmt && d->stmt->kind == STMT_VAR) out.push_back(d->stmt->name);
            else if (d->kind != DECL_STMT) out.push_back(d->name);
        }
        return out;
    }

    // Gives the first declaration of that name, or null. The pointer leads into `merged` and is
    // good until that list is freed.
    const Decl* find(const std::string& name) const {
        for (uint64_t i = 0; i < merged.count; i++) {
            const Decl* d = merged.items[i];
            const char* n = d->kind == DECL_STMT ? (d->stmt && d->stmt->kind == STMT_VAR ? d->stmt->name : nullptr)
                                                 : d->name;
            if (n && name == n) return d;
        }
        return nullptr;
    }

    // The initial value of a top-level variable, spelled.
    std::string init_of(const std::string& var) const {
        // The name must be that of a variable, since the statement is read without looking at the
        // declaration's kind.
        const Decl* d = find(var);
        return d ? spelled(d->stmt->init) : "<no " + var + ">";
    }

    // The value a one-statement function returns, spelled.
    std::string returned_by(const std::string& fn) const {
        const Decl* d = find(fn);
        if (!d || !d->body || d->body->stmt_count == 0) return "<no " + fn + ">";
        // Looks at the first statement only, so the functions in these tests consist of a single
        // return.
        return spelled(d->body->stmts[0]->value);
    }
};

TEST_F(Includes, AFileIncludedTwiceIsReadOnceWhereFirstIncluded) {
    write("a.cvh", "include \"common.cvh\"\nfn a_fn()\nendfn\n");
    write("common.cvh", "fn shared()\nendfn\n");
    // a.cvh brings in common.cvh before its own function, so `shared` comes before `a_fn`. The
    // second include, from the main source, adds nothing.
    resolve("fn first()\nendfn\ninclude \"a.cvh\"\ninclude \"common.cvh\"\nfn last()\nendfn\n");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(seen_reports.empty());
    EXPECT_EQ(names(), (std::vector<std::string>{"first", "shared", "a_fn", "last"}));
    const Decl* shared = find("shared");
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(shared->file, nullptr);
    EXPECT_EQ(std::string(shared->file), real(root + "/common.cvh"));
    // Declarations of the main source carry no file, which is also how reports recognise it.
    EXPECT_EQ(find("first")->file, nullptr);
}

// Each include settles one step of the search: only_lib.cvh is in both library folders and the one
// added first wins, both.cvh beside the main source beats the one in lib2, and inner.cvh is looked
// for in sub, the folder of nested.cvh, not in that of the main source.
TEST_F(Includes, SearchesBesideTheIncluderThenTheLibraryFoldersInOrder) {
    write("lib1/only_lib.cvh", "fn from_lib1()\nendfn\n");
    write("lib2/only_lib.cvh", "fn from_lib2()\nendfn\n");
    write("lib2/both.cvh", "fn both_from_lib()\nendfn\n");
    write("both.cvh", "fn both_from_beside()\nendfn\n");
    write("sub/nested.cvh", "include \"inner.cvh\"\n");
    write("sub/inner.cvh", "fn inner_beside_nested()\nendfn\n");
    add_lib_dir((root + "/lib1").c_str());
    add_lib_dir((root + "/lib2").c_str());
    resolve("include \"only_lib.cvh\"\ninclude \"both.cvh\"\ninclude \"sub/nested.cvh\"\n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(names(), (std::vector<std::string>{"from_lib1", "both_from_beside", "inner_beside_nested"}));
}

TEST_F(Includes, AsPrefixesTheNamesOfTheIncludedFile) {
    write("geo.cvh", "struct Point\n  x: i32\nendstruct\nenum Side\n  L\nendenum\nfn area(): i32\n  return 1\nendfn\n"
                     "var origin = Point(x: 0)\nconst unit = 1\nif unit == 1 then\n  area()\nend\n");
    resolve("include \"geo.cvh\" as geo\nvar p = geo.Point(x: 1)\nvar a = geo.area()\n");
    EXPECT_TRUE(ok);
    // The top-level `if` of geo.cvh declares nothing and so is missing here, while the struct,
    // enum, function, variable and constant all get the prefix.
    EXPECT_EQ(names(), (std::vector<std::string>{"geo.Point", "geo.Side", "geo.area", "geo.origin", "geo.unit", "p", "a"}));
    for (const char* name : {"geo.Point", "geo.area", "geo.origin"}) {
        const Decl* d = find(name);
        ASSERT_NE(d, nullptr) << name;
        ASSERT_NE(d->prefix, nullptr) << name;
        EXPECT_STREQ(d->prefix, "geo");
    }
    // References inside the prefixed file stay as written.
    EXPECT_EQ(init_of("geo.origin"), "Point{}");
    EXPECT_EQ(find("p")->prefix, nullptr);
}

// part.cvh lies beside module.cvh and takes over M from it. libpart.cvh is found only through the
// library folder, so its function keeps its bare name although the same file includes it.
TEST_F(Includes, AnInheritedPrefixReachesFilesBesideButNotLibraryFiles) {
    write("m/module.cvh", "include \"part.cvh\"\ninclude \"libpart.cvh\"\nfn top()\nendfn\n");
    write("m/part.cvh", "fn helper()\nendfn\n");
    write("mlib/libpart.cvh", "fn from_library()\nendfn\n");
    add_lib_dir((root + "/mlib").c_str());
    resolve("include \"m/module.cvh\" as M\n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(names(), (std::vector<std::string>{"M.helper", "from_library", "M.top"}));
}

TEST_F(Includes, OneFileUnderTwoPrefixesTakesTheMainSourcesAndRewritesTheOther) {
    write("lib3/shapes.cvh", "struct Box\n  w: i32\nendstruct\nfn make(): i32\n  return 1\nendfn\n");
    write("lib3/user.cvh", "include \"shapes.cvh\" as Y\nfn use(): i32\n  return Y.make()\nendfn\nvar b = Y.Box(w: 2)\n");
    add_lib_dir((root + "/lib3").c_str());
    // shapes.cvh is first read as Y, through user.cvh, and is then asked for as X by the main
    // source under another spelling of its path. The main source's choice wins although it comes
    // second, and Y.make and Y.Box in user.cvh become X.make and X.Box.
    resolve("include \"user.cvh\"\ninclude \"lib3/shapes.cvh\" as X\nvar m = X.make()\n");
    EXPECT_TRUE(ok) << (seen_reports.empty() ? "" : seen_reports[0]);
    EXPECT_NE(find("X.Box"), nullptr);
    EXPECT_NE(find("X.make"), nullptr);
    EXPECT_EQ(find("Y.make"), nullptr);
    EXPECT_STREQ(find("X.make")->prefix, "X");
    EXPECT_EQ(returned_by("use"), "X.make()");
    EXPECT_EQ(init_of("b"), "X.Box{}");
    EXPECT_EQ(init_of("m"), "X.make()");
}

// k1 is read under X (through l1) and then asked for as Y, so the namespace X
// moves to Y; k2 is read under Y (through l2) and then asked for as Z, so Y
// moves to Z, taking along what came to Y from X.
TEST_F(Includes, ANamespaceMovedTwiceEndsUnderTheLastPrefix) {
    write("l1.cvh", "include \"k1.cvh\"\nfn l1(): i32\n  return X.k1()\nendfn\n");
    write("l2.cvh", "include \"k2.cvh\"\nfn l2(): i32\n  return Y.k2()\nendfn\nvar v2 = Y.k2()\n");
    write("k1.cvh", "fn k1(): i32\n  return 1\nendfn\n");
    write("k2.cvh", "fn k2(): i32\n  return 2\nendfn\n");
    resolve("include \"l1.cvh\" as X\ninclude \"l2.cvh\" as Y\ninclude \"k1.cvh\" as Y\ninclude \"k2.cvh\" as Z\n");
    EXPECT_TRUE(ok);
    // Moving a namespace changes names, not places: the order is still that of first reading, with
    // k1 ahead of l1 and k2 ahead of l2.
    EXPECT_EQ(names(), (std::vector<std::string>{"Z.k1", "Z.l1", "Z.k2", "Z.l2", "Z.v2"}));
    // The full name and the prefix field are stored separately, so both have to follow a move.
    for (const char* name : {"Z.k1", "Z.l1", "Z.k2", "Z.l2", "Z.v2"}) EXPECT_STREQ(find(name)->prefix, "Z") << name;
    // Written as X.k1 in l1.cvh, this reference goes through both moves: X.k1, Y.k1, Z.k1.
    EXPECT_EQ(returned_by("Z.l1"), "Z.k1()");
    EXPECT_EQ(returned_by("Z.l2"), "Z.k2()");
    EXPECT_EQ(init_of("Z.v2"), "Z.k2()");
}

TEST_F(Includes, OneFileWithAndWithoutAsEndsWithoutAPrefix) {
    write("util.cvh", "fn tool(): i32\n  return 1\nendfn\nvar counter = 0\n");
    write("user.cvh", "include \"util.cvh\" as A\nfn use(): i32\n  return A.tool()\nendfn\nvar t: A.T = A.counter\n");
    resolve("include \"user.cvh\"\ninclude \"util.cvh\"\nvar m = tool()\n");
    EXPECT_TRUE(ok);
    EXPECT_NE(find("tool"), nullptr);
    EXPECT_NE(find("counter"), nullptr);
    EXPECT_EQ(find("A.tool"), nullptr);
    EXPECT_EQ(find("tool")->prefix, nullptr);
    EXPECT_EQ(returned_by("use"), "tool()");
    EXPECT_EQ(init_of("t"), "counter");
    // util.cvh declares no T, so the type name loses its prefix because of the A alone, not
    // because a declaration was found.
    EXPECT_STREQ(find("t")->stmt->decl_type->name, "T");
}

// The counterpart of the test before: here the main source has the prefix and the library-style
// includer has none. The plain include still wins, and it is the main source's own A.tool() that
// gets rewritten.
TEST_F(Includes, TheMainSourcesPrefixGoesWhenAnotherFileIncludesWithoutAs) {
    write("util.cvh", "fn tool(): i32\n  return 1\nendfn\n");
    write("user.cvh", "include \"util.cvh\"\nfn use(): i32\n  return tool()\nendfn\n");
    resolve("include \"util.cvh\" as A\ninclude \"user.cvh\"\nvar m = A.tool()\n");
    EXPECT_TRUE(ok);
    ASSERT_NE(find("tool"), nullptr);
    EXPECT_EQ(find("tool")->prefix, nullptr);
    EXPECT_EQ(returned_by("use"), "tool()");
    EXPECT_EQ(init_of("m"), "tool()");
}

// Two library files include one file, under a prefix and without or under two
// prefixes, and the main source includes only the two: with a plain include
// among them the file ends without a prefix, otherwise it keeps the one it was
// first read under; the other includer's references follow, in either order.
TEST_F(Includes, OneFileIncludedOnlyByLibraryFilesUnderDifferentPrefixes) {
    write("libs/shared.cvh", "struct Tool\n  n: i32\nendstruct\nfn tool(): i32\n  return 1\nendfn\n");
    write("libs/with_s.cvh", "include \"shared.cvh\" as S\nfn first(): i32\n  return S.tool()\nendfn\n"
                             "var a = S.Tool(n: 1)\n");
    write("libs/plain.cvh", "include \"shared.cvh\"\nfn second(): i32\n  return tool()\nendfn\nvar b = Tool(n: 2)\n");
    write("libs/with_r.cvh", "include \"shared.cvh\" as R\nfn second(): i32\n  return R.tool()\nendfn\n"
                             "var b = R.Tool(n: 2)\n");
    add_lib_dir((root + "/libs").c_str());
    struct Row {
        const char *one, *two;   // the library files the main source includes, in order
        const char* prefix;      // the shared file's prefix at the end, "" for none
    };
    const Row rows[] = {
        {"with_s", "plain", ""},
        {"plain", "with_s", ""},
        {"with_s", "with_r", "S"},
        {"with_r", "with_s", "R"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.one) + " then " + row.two);
        // Every row resolves anew and overwrites `merged`. The list of the row before has to be
        // freed here, as TearDown sees only the last one.
        decl_list_free(&merged);
        seen_reports.clear();
        // Only main.cv is rewritten from row to row; the four library files and the search folder
        // stay as set up above.
        resolve(std::string("include \"") + row.one + ".cvh\"\ninclude \"" + row.two + ".cvh\"\n");
        EXPECT_TRUE(ok) << (seen_reports.empty() ? "" : seen_reports[0]);
        // The prefix with its dot, or nothing: "S" gives "S.tool" and "S.Tool", "" gives plain
        // "tool" and "Tool".
        std::string p = *row.prefix ? std::string(row.prefix) + "." : "";
        const Decl* tool = find(p + "tool");
        ASSERT_NE(tool, nullptr);
        EXPECT_EQ(tool->prefix ? tool->prefix : "", std::string(row.prefix));
        ASSERT_NE(find(p + "Tool"), nullptr);
        // The declaration must exist under the expected name alone. In the row ending in S,
        // "S.tool" is skipped as the expected one, and "tool" and "R.tool" must be absent.
        for (const char* other : {"tool", "S.tool", "R.tool"}) {
            if (p + "tool" != other) {
                EXPECT_EQ(find(other), nullptr) << other;
            }
        }
        EXPECT_EQ(returned_by("first"), p + "tool()");
        EXPECT_EQ(returned_by("second"), p + "tool()");
        EXPECT_EQ(init_of("a"), p + "Tool{}");
        EXPECT_EQ(init_of("b"), p + "Tool{}");
    }
}

// An include cycle ends quietly: the main source counts as already read, so `mainfn` appears once,
// at its own place, and no error is raised.
TEST_F(Includes, AFileThatIncludesTheMainSourceGetsNothingFromIt) {
    write("back.cvh", "include \"main.cv\"\nfn back()\nendfn\n");
    resolve("include \"back.cvh\"\nfn mainfn()\nendfn\n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(names(), (std::vector<std::string>{"back", "mainfn"}));
}

TEST_F(Includes, ErrorsAreReportedAtTheIncludeAndTheRestGoesOn) {
    write("x.cvx", "fn shader_file()\nendfn\n");
    write("nul.cvh", std::string("fn a()\nendfn\nvar b\0 = 1\n", 24));
    write("bad_lex.cvh", "fn ok()\nendfn\nvar s = \"open\n");
    write("bad_parse.cvh", "fn f(\n");
    write("good.cvh", "fn good()\nendfn\n");
    // This file exists, but under inc; the main source asks for sub/text.cvh, which must not be
    // matched by its last part.
    write("inc/text.cvh", "fn text_in_sub()\nendfn\n");
    write("inc/nested.cvh", "include \"missing.cvh\"\n");
    resolve("include \"x.cvx\"\ninclude \"missing.cvh\"\ninclude \"/no/such/file.cvh\"\n"
            "include \"nul.cvh\"\ninclude \"bad_lex.cvh\"\ninclude \"bad_parse.cvh\"\n"
            "include \"sub/text.cvh\"\n  include \"inc/nested.cvh\"\ninclude \"good.cvh\"\n");
    EXPECT_FALSE(ok);
    // bad_lex.cvh has a complete function ahead of its error, and still nothing of that file is
    // merged.
    EXPECT_EQ(names(), (std::vector<std::string>{"good"}));
    // Five exact reports, at least one from the parser and two at the end make eight. The parser
    // may report more than once, so the last two are counted from the back.
    ASSERT_GE(seen_reports.size(), 8u);
    std::vector<std::string> expect = {
        "include error <main>:1:1 shaders are written inside Corvane files now: put this one in a .cvh file as "
        "`shader NAME ... endshader`",
        "include error <main>:2:1 cannot open included file 'missing.cvh'",
        "include error <main>:3:1 cannot open included file '/no/such/file.cvh'",
        "include error <main>:4:1 '" + real(root + "/nul.cvh") +
            "' holds a NUL byte at line 3, column 6 -- a source file must be text",
        "lexer error bad_lex.cvh:3:9 unterminated string literal",
    };
    for (size_t i = 0; i < expect.size(); i++) EXPECT_EQ(seen_reports[i], expect[i]);
    // The parse error comes from the parser, in the included file.
    EXPECT_EQ(seen_reports[5].rfind("parse error bad_parse.cvh:", 0), 0u) << seen_reports[5];
    size_t n = seen_reports.size();
    // A path with a folder part never falls back to the built-in modules.
    EXPECT_EQ(seen_reports[n - 2], "include error <main>:7:1 cannot open included file 'sub/text.cvh'");
    EXPECT_EQ(seen_reports[n - 1], "include error nested.cvh:1:1 cannot open included file 'missing.cvh'");
}

TEST_F(Includes, IncludedPathsOutliveTheRunForTheDeclarationsThatPointAtThem) {
    write("kept.cvh", "fn kept()\nendfn\n");
    // The test measures growth, so paths recorded by earlier tests in the same process don't
    // matter.
    size_t before = included_path_count();
    resolve("include \"kept.cvh\"\n");
    ASSERT_TRUE(ok);
    ASSERT_EQ(included_path_count(), before + 2);  // the main source and kept.cvh
    const Decl* kept = find("kept");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->file, included_path_at(before + 1));
}

TEST(ParseSource, PrefixesAndNamesTheDeclarations) {
    bool ok = true;
    diag_reset();
    DeclList list = parse_source("<built-in>", "fn f()\nendfn\nvar v = 1\nstruct S\n  a: i32\nendstruct\n", "__b", &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(list.count, 3u);
    EXPECT_STREQ(list.items[0]->name, "__b.f");
    EXPECT_STREQ(list.items[1]->stmt->name, "__b.v");
    // The struct comes third as in the source; functions and structs are named on the declaration,
    // a variable on the statement inside it.
    EXPECT_STREQ(list.items[2]->name, "__b.S");
    for (uint64_t i = 0; i < list.count; i++) {
        EXPECT_STREQ(list.items[i]->file, "<built-in>");
        EXPECT_STREQ(list.items[i]->prefix, "__b");
    }
    // The text stays registered under its label after parsing, ready for later diagnostics, until
    // diag_reset.
    EXPECT_NE(diag_source_text("<built-in>"), nullptr);
    decl_list_free(&list);
    diag_reset();
}

TEST(ParseSource, StopsAtErrorsAndWhenTheFlagIsAlreadyClear) {
    std::vector<std::string> got;
    reports = &got;
    diag_reset();
    diag_set_callback(collect, nullptr);
    // A flag that is already false makes parse_source return an empty list for a valid source, and
    // the flag stays false. Calls can so be chained on one flag and stop at the first failure.
    bool ok = false;
    DeclList skipped = parse_source("<a>", "fn f()\nendfn\n", nullptr, &ok);
    EXPECT_EQ(skipped.count, 0u);
    EXPECT_FALSE(ok);
    decl_list_free(&skipped);

    ok = true;
    DeclList lexed = parse_source("<b>", "var a = 1\nvar s = 'ab'\n", nullptr, &ok);
    EXPECT_FALSE(ok);
    // The first line is valid, but a lexer error stops the run before parsing, so not even `a` is
    // in the list.
    EXPECT_EQ(lexed.count, 0u);
    decl_list_free(&lexed);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "lexer error <b>:2:9 a character literal holds ONE character -- for more, use a string in double quotes");

    // A parse error ahead of a lexer error is not reported.
    ok = true;
    DeclList both = parse_source("<d>", "fn f(\nvar s = 'ab' $\n", nullptr, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(both.count, 0u);
    decl_list_free(&both);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "lexer error <d>:2:9 a character literal holds ONE character -- for more, use a string in double quotes");
    EXPECT_EQ(got[2], "lexer error <d>:2:14 unexpected character '$'");

    ok = true;
    DeclList parsed = parse_source("<c>", "var a = 1\nvar = 2\n", nullptr, &ok);
    EXPECT_FALSE(ok);
    // Unlike after a lexer error, what was parsed is handed back, here `a`, and the caller has to
    // free it even though the flag is false.
    EXPECT_EQ(parsed.count, 1u);  // the list as parsed
    decl_list_free(&parsed);
    // Must come before the end of the test, as `reports` points at the local vector.
    diag_set_callback(nullptr, nullptr);
    diag_reset();
}

}  // namespace

namespace {

// An include statement as the parser makes it for a shader block.
Decl* shader_include(const char* name, const char* generated, int32_t line) {
    std::string path = std::string("<shader ") + name + ">";
    Stmt* s = stmt_include(path.c_str(), line, 1);
    // The shader's name serves as the alias, so its declarations are prefixed as if by `as`. The
    // generated text travels in the statement itself, with no file on disk behind the path.
    s->alias = xstrdup(name);
    s->generated_text = xstrdup(generated);
    return decl_stmt(s);
}

}  // namespace

TEST_F(Includes, AShaderBlocksTextIsParsedUnderItsNameOnceAShader) {
    std::string main_path = root + "/main.cv";
    // The file is empty because the declarations are put together by hand below, with chosen line
    // numbers, instead of going through resolve().
    write("main.cv", "");
    DeclList program;
    decl_list_init(&program);
    decl_list_push(&program, shader_include("glow", "fn source(): i32\n  return 1\nendfn\nstruct Uniforms\n  t: f32\nendstruct\n", 2));
    // A second block of the same name is refused and reported at its own line, 9; a repeated file,
    // in contrast, is skipped without a word.
    decl_list_push(&program, shader_include("glow", "fn source(): i32\n  return 2\nendfn\n", 9));
    decl_list_push(&program, shader_include("dim", "var broken = 'ab'\n", 12));
    // The program list is given up here, as resolve() also checks, so TearDown has only `merged`
    // to free.
    merged = resolve_includes(&program, main_path.c_str(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(names(), (std::vector<std::string>{"glow.source", "glow.Uniforms"}));
    ASSERT_NE(find("glow.source"), nullptr);
    EXPECT_STREQ(find("glow.source")->file, "<program>#<shader glow>");
    EXPECT_STREQ(find("glow.source")->prefix, "glow");
    EXPECT_NE(diag_source_text("<program>#<shader glow>"), nullptr);
    ASSERT_EQ(seen_reports.size(), 2u);
    EXPECT_EQ(seen_reports[0], "shader error <main>:9:1 there is already a shader named 'glow' here");
    EXPECT_EQ(seen_reports[1],
              "lexer error <program>#<shader dim>:1:14 a character literal holds ONE character -- for more, use a "
              "string in double quotes");
}
