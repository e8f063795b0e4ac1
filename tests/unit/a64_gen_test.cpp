// The ARM64 code-generator context's services: the first-error record, the
// import numbering, the line table and the refusal of library names that
// Android cannot load. (The fixups' resolution is checked with the encoders,
// against the disassembler.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "arm64/a64.h"
#include "codegen/backend.h"
#include "front/ast.h"

namespace {

// Two errors go into each fresh context. The file name changes in between, so a second error that
// overwrote the first would show in the text, the file, the line or the column.
TEST(A64Error, KeepsTheFirstErrorWithItsPlace) {
    struct Row { int32_t line, column; const char* text; };
    // Only a positive line earns a prefix: 3 and 7 give "3:7: ", while 0 and -1 give none even
    // though their column is set. The report keeps the raw numbers in all three cases.
    const Row rows[] = {{3, 7, "3:7: goto to 'x'"}, {0, 5, "goto to 'x'"}, {-1, 2, "goto to 'x'"}};
    for (const Row& row : rows) {
        A64Gen g{};
        // The report is not part of A64Gen, so a new context does not empty it. Without this call
        // the previous row's error would still count as the first.
        backend_clear_report();
        g.cur_file = "a.cvh";
        a64_error(&g, row.line, row.column, "goto to '%s'", "x");
        g.cur_file = "b.cvh";
        a64_error(&g, 9, 9, "second");
        EXPECT_TRUE(g.failed);
        EXPECT_FALSE(g.target_error);
        EXPECT_STREQ(g.error_text, row.text);
        const BuildReport* r = backend_build_report();
        EXPECT_STREQ(r->error_message, "goto to 'x'");
        EXPECT_STREQ(r->error_file, "a.cvh");
        EXPECT_EQ(r->error_line, row.line);
        EXPECT_EQ(r->error_column, row.column);
    }
    // The message is cut to 399 characters, before the place is put in front.
    A64Gen g{};
    backend_clear_report();
    std::string long_name(600, 'n');
    a64_error(&g, 12, 1, "%s", long_name.c_str());
    EXPECT_EQ(strlen(backend_build_report()->error_message), 399u);
    // The place comes on top of the cut message: 6 characters of "12:1: " and 399 of text, 405 in
    // all.
    EXPECT_EQ(std::string(g.error_text), "12:1: " + long_name.substr(0, 399));
    backend_clear_report();
}

// Numbers are given from 0 in the order of first request, and a pair is matched by its texts. Six
// requests for three different pairs therefore leave three imports.
TEST(A64Import, APairIsNumberedOnce) {
    A64Gen g{};
    EXPECT_EQ(a64_import(&g, "libc.so.6", "puts"), 0);
    EXPECT_EQ(a64_import(&g, "libc.so.6", "exit"), 1);
    std::string lib = "libc.so.6", sym = "puts";   // equal texts, other pointers
    EXPECT_EQ(a64_import(&g, lib.c_str(), sym.c_str()), 0);
    EXPECT_EQ(a64_import(&g, "libm.so.6", "puts"), 2) << "the same symbol from another library is another import";
    EXPECT_EQ(a64_import(&g, "libm.so.6", "puts"), 2);
    EXPECT_EQ(a64_import(&g, "libc.so.6", "exit"), 1);
    EXPECT_EQ(g.imports.count, 3u);
    a64_gen_free(&g);
}

TEST(A64Lines, EntriesOfTheProgramOnly) {
    // The second pass names a main source. An entry added with a null file must then carry that
    // name, and "program.cv" in the first pass.
    for (const char* main_source : {(const char*)nullptr, "/src/game.cv"}) {
        A64Gen g{};
        g.main_source = main_source;
        // One word comes first, so the first entry kept has offset 4 and cannot pass for a zeroed
        // one.
        a64_emit(&g, 0xD4200000u);
        a64_add_line_entry(&g, "lib.cvh", 0);
        a64_add_line_entry(&g, "lib.cvh", -3);
        a64_add_line_entry(&g, "<corvc lib>/json.cvh", 5);
        a64_add_line_entry(&g, "<runtime>", 6);
        // While this flag is set, even a usable file and line leave no entry.
        g.is_internal = 1;
        a64_add_line_entry(&g, "lib.cvh", 7);
        a64_add_line_entry(&g, nullptr, 7);
        g.is_internal = 0;
        EXPECT_EQ(g.lines.count, 0u);
        a64_add_line_entry(&g, "lib.cvh", 8);
        a64_emit(&g, 0xD503201Fu);
        a64_add_line_entry(&g, nullptr, 1);
        ASSERT_EQ(g.lines.count, 2u);
        EXPECT_EQ(g.lines.items[0].offset, 4u);
        EXPECT_STREQ(g.lines.items[0].file, "lib.cvh");
        EXPECT_EQ(g.lines.items[0].line, 8);
        EXPECT_EQ(g.lines.items[1].offset, 8u);
        EXPECT_STREQ(g.lines.items[1].file, main_source ? main_source : "program.cv");
        EXPECT_EQ(g.lines.items[1].line, 1);
        a64_gen_free(&g);
    }
}

TEST(A64AndroidLib, VersionedAndWindowsNamesAreRefused) {
    // The text begins with the quote that closes the library name, so the expected message is the
    // place, a quote, the name and this tail.
    const char* tail = "' is not an Android library (Android's have no version number: libname.so) -- keep this "
                       "call for other systems with `if !target_android() then`";
    // "dll" standing right after a '.': a name shorter than 4 characters is
    // never a DLL, whatever lies before it in memory.
    static const char dotted[] = "x.dll";
    struct Row { const char* library; bool accepted; };
    // What counts is the end of the name: "lib.dll.so" passes although it contains ".dll", and
    // "libc.so.6" fails because a version follows ".so".
    const Row rows[] = {
        {"user32.dll", false}, {"USER32.DLL", false}, {"libc.so.6", false}, {"libGL.so.1.2", false},
        {".dll", false},       {"liblog.so", true},   {"libandroid.so", true}, {"libc.so", true},
        {dotted + 2, true},    {"so", true},          {"", true},              {"lib.dll.so", true},
    };
    for (const Row& row : rows) {
        A64Gen g{};
        backend_clear_report();
        ExprNode call{};
        call.line = 3;
        call.column = 9;
        EXPECT_EQ(a64_check_android_lib(&g, &call, row.library), row.accepted) << row.library;
        EXPECT_EQ(g.failed, row.accepted ? 0 : 1) << row.library;
        if (!row.accepted) {
            EXPECT_EQ(std::string(g.error_text), std::string("3:9: '") + row.library + tail);
        }
    }
    // Without a call the message stands alone.
    A64Gen g{};
    EXPECT_FALSE(a64_check_android_lib(&g, nullptr, "libc.so.6"));
    EXPECT_EQ(std::string(g.error_text), std::string("'libc.so.6") + tail);
    backend_clear_report();
}

}   // namespace
