#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace {

struct Seen {
    int calls = 0;
    Severity severity = -1;
    std::string kind, file, message;
    int line = 0, column = 0;
};

void remember(Severity severity, const char* kind, const char* file, int32_t line, int32_t column,
              const char* message, void* data) {
    Seen* seen = (Seen*)data;
    seen->calls++;
    seen->severity = severity;
    seen->kind = kind;
    seen->file = file ? file : "(none)";
    seen->line = line;
    seen->column = column;
    seen->message = message;
}

std::string report_text(Severity severity, const char* kind, const char* file, int line, int column,
                        const char* message) {
    testing::internal::CaptureStderr();
    diag_report(severity, kind, file, line, column, "%s", message);
    return testing::internal::GetCapturedStderr();
}

class Diag : public testing::Test {
protected:
    void SetUp() override {
        diag_reset();
        diag_set_callback(nullptr, nullptr);
    }
    void TearDown() override { diag_reset(); }
};

}  // namespace

TEST_F(Diag, ExcerptAndUnderlineWidths) {
    diag_register_source("m.cv", "x = foo.bar(1)\n\tif \"ab\" then\nend\n");
    struct Row { int line, column; const char* want; } rows[] = {
        // A name runs on through letters, digits, '_' and '.'.
        {1, 5, "     1 | x = foo.bar(1)\n       |     ^~~~~~~\n"},
        // Punctuation underlines one character.
        {1, 12, "     1 | x = foo.bar(1)\n       |            ^\n"},
        // A string literal is underlined up to its closing quote; the tab stays a tab.
        {2, 5, "     2 | \tif \"ab\" then\n       | \t   ^~~~\n"},
        // Past the end of the line: the caret follows the last character.
        {3, 40, "     3 | end\n       |    ^\n"},
        // Column 0: the line without a caret.
        {3, 0, "     3 | end\n"},
    };
    for (const Row& r : rows) {
        std::string got = report_text(1, "type error", "m.cv", r.line, r.column, "bad");
        char head[64];
        snprintf(head, sizeof head, "m.cv:%d:%d: type error: bad\n", r.line, r.column);
        EXPECT_EQ(got, std::string(head) + r.want) << "line " << r.line << " column " << r.column;
    }
}

TEST_F(Diag, UnterminatedStringRunsToTheLineEnd) {
    diag_register_source("s.cv", "print_str(\"abc\r\n");
    EXPECT_EQ(report_text(1, "lexer error", "s.cv", 1, 11, "unterminated"),
              "s.cv:1:11: lexer error: unterminated\n     1 | print_str(\"abc\n       |           ^~~~\n");
}

namespace {

std::string times(const std::string& text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += text;
    return out;
}

}  // namespace

// Blanks under a line stand one per character, not per byte; a column inside
// a character's bytes points at the character; a string literal's underline
// counts characters too.
TEST_F(Diag, CaretsCountCharactersNotBytes) {
    diag_register_source("u.cv", "s = \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\" + x\n\xe2\x82\xac\xe2\x82\xac y\n");
    struct Row { int line, column; const char* want; } rows[] = {
        {1, 5, "       |     ^~~~~\n"},           // the literal: five characters, eleven bytes
        {1, 19, "       |             ^\n"},       // x: twelve characters of eighteen bytes before it
        {2, 8, "       |    ^\n"},                // y: three characters of seven bytes before it
        {2, 2, "       | ^\n"},                   // the second byte of the first character
        {2, 6, "       |  ^\n"},                  // the last byte of the second
        {2, 40, "       |     ^\n"},              // past the end: one blank per character
    };
    for (const Row& r : rows) {
        std::string got = report_text(1, "type error", "u.cv", r.line, r.column, "bad");
        EXPECT_EQ(got.substr(got.rfind("       |")), r.want) << "line " << r.line << " column " << r.column;
    }
}

// A line wider than 126 characters is shown as 120 of them around the caret,
// 40 before it where the line has them, with "..." where it was cut; the caret
// and its underline stay on their character.
TEST_F(Diag, LongLinesAreShownAsAWindowAroundTheCaret) {
    const std::string a = times("a", 200), b = times("b", 200);
    // A tab and characters of two, three and four bytes just before x.
    const std::string mixed = "\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    const std::string text = a + mixed + "x" + b + "\n" + times("@ ", 100) + "\"" + times("s", 300) + "\n" +
                             "z" + times("\xc3\xa9", 200) + "\n" + times("-", 126) + "\n" + times("=", 127) + "\n";
    diag_register_source("w.cv", text.c_str());
    struct Row { int line, column; std::string want; } rows[] = {
        {1, 211, "     1 | ..." + times("a", 36) + mixed + "x" + times("b", 79) + "...\n       |    " + times(" ", 36) +
                     "\t   ^" + times("~", 79) + "\n"},
        // Near the start: nothing cut before.
        {1, 3, "     1 | " + times("a", 120) + "...\n       |   ^" + times("~", 117) + "\n"},
        // Past the end: the last 120 characters and the caret after them.
        {1, 900, "     1 | ..." + times("b", 120) + "\n       |    " + times(" ", 120) + "^\n"},
        // Column 0: the start of the line without a caret.
        {1, 0, "     1 | " + times("a", 120) + "...\n"},
        // An unterminated literal is underlined to where the window ends.
        {2, 201, "     2 | ..." + times("@ ", 20) + "\"" + times("s", 79) + "...\n       |    " + times(" ", 40) + "^" +
                     times("~", 79) + "\n"},
        {2, 101, "     2 | ..." + times("@ ", 20) + times("@ ", 40) + "...\n       |    " + times(" ", 40) + "^\n"},
        // Cut between characters of two bytes, never inside one.
        {3, 200, "     3 | ..." + times("\xc3\xa9", 120) + "...\n       |    " + times(" ", 40) + "^\n"},
        {3, 1, "     3 | z" + times("\xc3\xa9", 119) + "...\n       | ^\n"},
        // A line no longer than the window and two marks is shown whole.
        {4, 126, "     4 | " + times("-", 126) + "\n       | " + times(" ", 125) + "^\n"},
        {5, 127, "     5 | ..." + times("=", 120) + "\n       |    " + times(" ", 119) + "^\n"},
    };
    for (const Row& r : rows) {
        std::string got = report_text(1, "lexer error", "w.cv", r.line, r.column, "bad");
        EXPECT_EQ(got.substr(got.find('\n') + 1), r.want) << "line " << r.line << " column " << r.column;
    }
}

TEST_F(Diag, HeaderWithoutPlaceOrText) {
    EXPECT_EQ(report_text(1, "error", "nowhere.cv", 4, 2, "gone"), "nowhere.cv:4:2: error: gone\n");
    diag_register_source("m.cv", "abc\n");
    EXPECT_EQ(report_text(1, "error", "m.cv", 0, 0, "no place"), "m.cv:error: no place\n");
    // The empty remainder after a final newline has no excerpt; nor has a line past the end.
    EXPECT_EQ(report_text(1, "error", "m.cv", 2, 1, "x"), "m.cv:2:1: error: x\n");
    EXPECT_EQ(report_text(1, "error", "m.cv", 9, 1, "x"), "m.cv:9:1: error: x\n");
    // Without a file the main file gives the excerpt, and the header names none.
    diag_set_main_file("m.cv");
    EXPECT_EQ(report_text(1, "error", nullptr, 1, 2, "x"), "1:2: error: x\n     1 | abc\n       |  ^~\n");
}

TEST_F(Diag, WarningsAreShownOncePerPlaceAndMessage) {
    diag_register_source("w.cv", "var unused = 1\n");
    EXPECT_NE(report_text(0, "warning", "w.cv", 1, 5, "unused"), "");
    EXPECT_EQ(report_text(0, "warning", "w.cv", 1, 5, "unused"), "");
    EXPECT_NE(report_text(0, "warning", "w.cv", 1, 6, "unused"), "");
    EXPECT_EQ(diag_warning_count(), 2u);
    // Errors are never dropped.
    EXPECT_NE(report_text(1, "type error", "w.cv", 1, 5, "unused"), "");
    EXPECT_NE(report_text(1, "type error", "w.cv", 1, 5, "unused"), "");
}

// Many warnings over many places: each distinct one shown and counted once,
// whenever it comes again and whatever came in between.
TEST_F(Diag, ManyWarningsAreEachShownOnce) {
    Seen seen;
    diag_set_callback(remember, &seen);
    const int n = 3000;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < n; i++) {
            int k = round == 1 ? n - 1 - i : i;   // the second round runs backwards
            std::string file = "w" + std::to_string(k % 7) + ".cv";
            diag_report(0, "warning", file.c_str(), k / 7 + 1, k % 5 + 1, "the variable 'v%d' is never used", k);
        }
        EXPECT_EQ(seen.calls, n) << "round " << round;
    }
    EXPECT_EQ(diag_warning_count(), (uint32_t)n);
    // The same text at another place, or in another file, is a new warning.
    diag_report(0, "warning", "w0.cv", 1, 2, "the variable 'v0' is never used");
    diag_report(0, "warning", "w1.cv", 1, 1, "the variable 'v0' is never used");
    diag_report(0, "warning", nullptr, 1, 1, "the variable 'v0' is never used");
    diag_report(0, "warning", nullptr, 1, 1, "the variable 'v0' is never used");
    EXPECT_EQ(seen.calls, n + 3);
    EXPECT_EQ(diag_warning_count(), (uint32_t)n + 3);
    // After a reset every warning is new again.
    diag_reset();
    diag_report(0, "warning", "w0.cv", 1, 1, "the variable 'v0' is never used");
    EXPECT_EQ(seen.calls, n + 4);
    EXPECT_EQ(diag_warning_count(), 1u);
    diag_set_callback(nullptr, nullptr);
}

// Excerpts from sources registered after many others, at their first and last
// lines, with and without a final newline.
TEST_F(Diag, ExcerptsAtBothEndsOfSourcesAmongMany) {
    const int count = 2000;
    for (int i = 0; i < count; i++) {
        std::string text;
        for (int line = 1; line <= i % 9 + 1; line++) text += "s" + std::to_string(i) + "_line" + std::to_string(line) + "\n";
        if (i % 2) text += "tail" + std::to_string(i);   // an odd source ends without a newline
        diag_register_source(("src" + std::to_string(i) + ".cv").c_str(), text.c_str());
    }
    for (int i : {0, 1, 1000, count - 2, count - 1}) {
        std::string name = "src" + std::to_string(i) + ".cv";
        int lines = i % 9 + 1;
        std::string first = "s" + std::to_string(i) + "_line1";
        EXPECT_EQ(report_text(1, "error", name.c_str(), 1, 1, "e"),
                  name + ":1:1: error: e\n     1 | " + first + "\n       | ^" + std::string(first.size() - 1, '~') + "\n");
        std::string last = "s" + std::to_string(i) + "_line" + std::to_string(lines);
        char head[64];
        snprintf(head, sizeof head, ":%d:3: error: e\n%6d | ", lines, lines);
        EXPECT_EQ(report_text(1, "error", name.c_str(), lines, 3, "e"),
                  name + head + last + "\n       |   ^" + std::string(last.size() - 3, '~') + "\n");
        EXPECT_EQ(diag_find_column(name.c_str(), lines, 1, last.c_str()), 1) << name;
        std::string after = name + ":" + std::to_string(lines + 1) + ":1: error: e\n";
        if (i % 2) {
            // The text after the last newline is a line of its own.
            std::string tail = "tail" + std::to_string(i);
            snprintf(head, sizeof head, "%6d | ", lines + 1);
            EXPECT_EQ(report_text(1, "error", name.c_str(), lines + 1, 1, "e"),
                      after + head + tail + "\n       | ^" + std::string(tail.size() - 1, '~') + "\n");
            EXPECT_EQ(diag_find_column(name.c_str(), lines + 1, 1, tail.c_str()), 1);
        } else {
            // The empty remainder after the final newline shows nothing.
            EXPECT_EQ(report_text(1, "error", name.c_str(), lines + 1, 1, "e"), after);
        }
        // Past the end of the text, and a line before the first: no excerpt.
        EXPECT_EQ(report_text(1, "error", name.c_str(), lines + 2, 1, "e"),
                  name + ":" + std::to_string(lines + 2) + ":1: error: e\n");
        EXPECT_EQ(diag_find_column(name.c_str(), lines + 2, 4, "x"), 4);
        EXPECT_EQ(report_text(1, "error", name.c_str(), -1, 1, "e"), name + ":error: e\n");
    }
    EXPECT_EQ(diag_source_count(), (uint64_t)count);
    EXPECT_EQ(diag_source_text("src2000.cv"), nullptr);
    EXPECT_STREQ(diag_source_text("src1999.cv"), diag_source_text(diag_source_name(count - 1)));
}

TEST_F(Diag, CompilerMadeSourcesShowErrorsButNoWarnings) {
    EXPECT_EQ(report_text(0, "warning", "<corvc: prelude.cvh>", 3, 1, "w"), "");
    EXPECT_EQ(diag_warning_count(), 0u);
    EXPECT_EQ(report_text(1, "type error", "<corvc: prelude.cvh>", 3, 1, "e"),
              "<corvc: prelude.cvh>:3:1: type error: e\n");
}

TEST_F(Diag, CallbackGetsTheReportUnchanged) {
    Seen seen;
    diag_set_callback(remember, &seen);
    EXPECT_EQ(report_text(1, "parse error", nullptr, 7, 3, "expected 'endfn'"), "");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.severity, 1);
    EXPECT_EQ(seen.kind, "parse error");
    EXPECT_EQ(seen.file, "(none)");
    EXPECT_EQ(seen.line, 7);
    EXPECT_EQ(seen.column, 3);
    EXPECT_EQ(seen.message, "expected 'endfn'");
    report_text(0, "warning", "a.cv", 1, 1, "w");
    report_text(0, "warning", "a.cv", 1, 1, "w");
    EXPECT_EQ(seen.calls, 2);
    diag_set_callback(nullptr, nullptr);
}

namespace {

std::vector<std::string>* order;

void note(Severity severity, const char* kind, const char*, int32_t line, int32_t, const char* message, void*) {
    order->push_back(std::to_string(severity) + " " + kind + " " + std::to_string(line) + " " + message);
}

}  // namespace

TEST_F(Diag, HeldReportsAreShownInOrderOrDropped) {
    std::vector<std::string> got;
    order = &got;
    diag_set_callback(note, nullptr);
    diag_hold();
    diag_report(1, "parse error", nullptr, 1, 1, "a %d", 1);
    diag_report(0, "warning", "w.cv", 2, 1, "w");
    diag_hold();   // an inner hold
    diag_report(1, "shader error", nullptr, 3, 1, "b");
    HeldReports* inner = diag_hold_end();
    diag_show_held(inner);   // held again by the outer hold
    diag_report(0, "warning", "w.cv", 2, 1, "w");
    HeldReports* outer = diag_hold_end();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(diag_warning_count(), 0u);
    diag_report(1, "lexer error", nullptr, 9, 1, "first");
    diag_show_held(outer);
    std::vector<std::string> expect = {"1 lexer error 9 first", "1 parse error 1 a 1", "0 warning 2 w",
                                       "1 shader error 3 b"};
    EXPECT_EQ(got, expect);   // the repeated warning is shown once
    EXPECT_EQ(diag_warning_count(), 1u);

    got.clear();
    diag_hold();
    diag_report(1, "parse error", nullptr, 1, 1, "dropped");
    diag_drop_held(diag_hold_end());
    diag_report(1, "parse error", nullptr, 2, 1, "kept");
    EXPECT_EQ(got, std::vector<std::string>{"1 parse error 2 kept"});
    diag_set_callback(nullptr, nullptr);
}

TEST_F(Diag, HeldInfoLinesKeepTheirPlaceAmongReports) {
    diag_set_verbose(1);
    testing::internal::CaptureStderr();
    diag_hold();
    diag_info("step %d", 1);
    diag_report(1, "parse error", nullptr, 0, 0, "e");
    HeldReports* held = diag_hold_end();
    diag_info("before");
    diag_show_held(held);
    std::string text = testing::internal::GetCapturedStderr();
    diag_set_verbose(0);
    size_t before = text.find("] before\n"), step = text.find("] step 1\n"), error = text.find("parse error: e\n");
    ASSERT_NE(before, std::string::npos);
    ASSERT_NE(step, std::string::npos);
    ASSERT_NE(error, std::string::npos);
    EXPECT_LT(before, step);
    EXPECT_LT(step, error);
}

TEST_F(Diag, LongMessagesAreCut) {
    std::string long_message(3000, 'm');
    Seen seen;
    diag_set_callback(remember, &seen);
    diag_report(1, "error", "f", 1, 1, "%s", long_message.c_str());
    EXPECT_EQ(seen.message.size(), 1023u);
    diag_set_callback(nullptr, nullptr);
}

TEST_F(Diag, RegistryKeepsTheFirstText) {
    diag_register_source("a.cv", "one");
    diag_register_source("a.cv", "two");
    diag_register_source(nullptr, "x");
    diag_register_source("b.cv", nullptr);
    for (int i = 0; i < 20; i++) diag_register_source(("n" + std::to_string(i)).c_str(), "t");
    EXPECT_EQ(diag_source_count(), 21u);
    EXPECT_STREQ(diag_source_text("a.cv"), "one");
    EXPECT_STREQ(diag_source_name(20), "n19");
    EXPECT_EQ(diag_source_name(21), nullptr);
    diag_reset();
    EXPECT_EQ(diag_source_count(), 0u);
    EXPECT_EQ(diag_main_file(), nullptr);
}

TEST_F(Diag, FindColumnMatchesWholeWords) {
    diag_register_source("f.cv", "var count = counter + count\nx\n");
    struct Row { int line, start; const char* word; int want; } rows[] = {
        {1, 1, "count", 5},     // first whole word
        {1, 6, "count", 23},    // "counter" is not the word
        {1, 1, "counte", 1},    // no whole-word match: the start column
        {1, 40, "count", 40},   // start past the line
        {3, 2, "x", 2},         // line past the text
        {1, 1, "", 1},
        {0, 3, "count", 3},
    };
    for (const Row& r : rows)
        EXPECT_EQ(diag_find_column("f.cv", r.line, r.start, r.word), r.want) << r.word << " from " << r.start;
    diag_set_main_file("f.cv");
    EXPECT_EQ(diag_find_column(nullptr, 2, 1, "x"), 1);
    EXPECT_EQ(diag_find_column("unknown.cv", 1, 4, "count"), 4);
}

TEST(Json, EncodersEscapeAsEachPlaceNeeds) {
    testing::internal::CaptureStderr();
    json_write_string(stderr, "q\"b\\n\nt\tc\r\x01 é");
    json_write_string(stderr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\"q\\\"b\\\\n\\nt\\tc\\u000d\\u0001 é\"\"\"");
    char* buffer = nullptr;
    size_t length = 0, capacity = 0;
    json_escape_append(&buffer, &length, &capacity, "a\tb\"\n");
    EXPECT_EQ(std::string(buffer, length), "a\\u0009b\\\"\\n");
    free(buffer);
}

TEST(Json, OneLinePerReportWithTheMainFile) {
    diag_reset();
    diag_register_source("main.cv", "x\n");
    diag_set_main_file("main.cv");
    diag_set_callback(json_diagnostic, nullptr);
    testing::internal::CaptureStderr();
    diag_report(1, "type error", nullptr, 1, 1, "say \"%s\"", "hi");
    diag_report(0, "warning", "lib.cvh", 2, 3, "w");
    diag_report(0, "warning", "lib.cvh", 2, 3, "w");
    std::string got = testing::internal::GetCapturedStderr();
    diag_set_callback(nullptr, nullptr);
    diag_reset();
    EXPECT_EQ(got,
              "{\"severity\":\"error\",\"kind\":\"type error\",\"file\":\"main.cv\",\"line\":1,\"column\":1,"
              "\"message\":\"say \\\"hi\\\"\"}\n"
              "{\"severity\":\"warning\",\"kind\":\"warning\",\"file\":\"lib.cvh\",\"line\":2,\"column\":3,"
              "\"message\":\"w\"}\n");
}

TEST(Json, BytesThatAreNotUtf8AreEscapedAndUtf8IsKept) {
    struct Row { const char* text; const char* want; } rows[] = {
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf \x7f",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf \x7f"},
        {"unexpected character '\xe9'", "unexpected character '\\u00e9'"},
        {"\xc0\x80|\xc1\xbf", "\\u00c0\\u0080|\\u00c1\\u00bf"},                    // overlong two-byte forms
        {"\xe0\x9f\xbf", "\\u00e0\\u009f\\u00bf"},                                // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", "\\u00f0\\u008f\\u00bf\\u00bf"},                    // overlong four-byte form
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},                                // a surrogate
        {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},                    // past U+10FFFF
        {"\xe2\x82", "\\u00e2\\u0082"},                                          // cut short by the end
        {"\xe2\x82x\xf0\x9f\x98", "\\u00e2\\u0082x\\u00f0\\u009f\\u0098"},        // cut short by another byte
        {"\xff\xfe\xf8\x80", "\\u00ff\\u00fe\\u00f8\\u0080"},
    };
    for (const Row& r : rows) {
        testing::internal::CaptureStderr();
        json_write_string(stderr, r.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("\"") + r.want + "\"") << r.text;
        // The buffer starts at one byte, so it has to grow several times on the way.
        size_t length = 0, capacity = 1;
        char* buffer = (char*)xmalloc(capacity);
        json_escape_append(&buffer, &length, &capacity, r.text);
        EXPECT_EQ(std::string(buffer, length), r.want) << r.text;
        free(buffer);
    }
}
