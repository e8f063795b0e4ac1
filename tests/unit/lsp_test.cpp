#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "driver/lsp.h"

namespace {

std::string message_for(const char* uri, const char* path, const char* document = "") {
    char* text = lsp_diagnostics_message(uri, path, document);
    std::string s = text;
    free(text);
    return s;
}

std::string entry(int line, int character, int severity, const std::string& message, int end = -1) {
    return "{\"range\":{\"start\":{\"line\":" + std::to_string(line) + ",\"character\":" + std::to_string(character) +
           "},\"end\":{\"line\":" + std::to_string(line) + ",\"character\":" +
           std::to_string(end < 0 ? character + 1 : end) +
           "}},\"severity\":" + std::to_string(severity) + ",\"source\":\"corvc\",\"message\":\"" + message + "\"}";
}

const char* const HEAD = "{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/publishDiagnostics\",\"params\":{\"uri\":\"";

}  // namespace

TEST(Lsp, UriToPath) {
    struct Row { const char* uri; const char* want; } rows[] = {
        {"file:///home/a/my%20game.cv", "/home/a/my game.cv"},
        {"file:///x/%C3%a9.cv", "/x/\xc3\xa9.cv"},
        {"file:///x/100%", "/x/100%"},
        {"file:///x/%4", "/x/%4"},
        {"file:///x/%zz%41", "/x/%zzA"},
        {"untitled:Untitled-1", "untitled:Untitled-1"},
        {"file://", ""},
    };
    for (const Row& r : rows) {
        char* path = uri_to_path(r.uri);
        EXPECT_STREQ(path, r.want) << r.uri;
        free(path);
    }
}

TEST(Lsp, DiagnosticsAreMovedToTheProtocolsPlaces) {
    lsp_clear_diagnostics();
    EXPECT_EQ(message_for("file:///p/a%20b.cv", "/p/a b.cv"),
              std::string(HEAD) + "file:///p/a%20b.cv\",\"diagnostics\":[]}}");

    lsp_collect_diagnostic(1, "type error", "/p/m.cv", 3, 5, "wants 'i32', not \"str\"", nullptr);
    lsp_collect_diagnostic(0, "warning", nullptr, 0, -4, "tab\there", nullptr);
    lsp_collect_diagnostic(1, "parse error", "<corvc: prelude.cvh>", 9, 9, "hidden", nullptr);
    lsp_collect_diagnostic(1, "include error", "/p/lib/x.cvh", 7, 2, "bad \xe9", nullptr);
    lsp_collect_diagnostic(0, "warning", "/p/lib/x.cvh", 1, 1, "w", nullptr);
    std::string want = std::string(HEAD) + "u\",\"diagnostics\":[" +
                       entry(2, 4, 1, "type error: wants 'i32', not \\\"str\\\"") + "," +
                       entry(0, 0, 2, "warning: tab\\u0009here") + "," +
                       entry(0, 0, 1, "/p/lib/x.cvh: include error: bad \\u00e9") + "," +
                       entry(0, 0, 2, "/p/lib/x.cvh: warning: w") + "]}}";
    EXPECT_EQ(message_for("u", "/p/m.cv"), want);

    // Many long reports: the message grows to hold them all.
    lsp_clear_diagnostics();
    std::string long_text(1000, 'x'), entries;
    for (int i = 1; i <= 300; i++) {
        lsp_collect_diagnostic(1, "lexer error", "/p/m.cv", i, 1, long_text.c_str(), nullptr);
        entries += (i > 1 ? "," : "") + entry(i - 1, 0, 1, "lexer error: " + long_text);
    }
    EXPECT_EQ(message_for("u", "/p/m.cv"), std::string(HEAD) + "u\",\"diagnostics\":[" + entries + "]}}");
    lsp_clear_diagnostics();
    EXPECT_EQ(message_for("u", "/p/m.cv"), std::string(HEAD) + "u\",\"diagnostics\":[]}}");
}

// Columns are bytes; positions count UTF-16 code units (a character beyond
// U+FFFF, four bytes, is two of them), or bytes once UTF-8 is agreed. The
// range covers the character at the column, also when the column falls inside
// its bytes; past the end of its line a column keeps its distance from the end.
TEST(Lsp, PositionsCountTheAgreedUnits) {
    // a e-acute (2 bytes) euro (3) grinning face (4) and a tab, then x at byte 12.
    const char* document = "// one\na\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\tx \xf0\x9f\x98\x80\r\nlast";
    struct Row { int line, column, utf16_start, utf16_end, utf8_start, utf8_end; } rows[] = {
        {2, 12, 6, 7, 11, 12},    // x
        {2, 7, 3, 5, 6, 10},      // the face: a surrogate pair
        {2, 9, 3, 5, 6, 10},      // its third byte
        {2, 3, 1, 2, 1, 3},       // the second byte of e-acute
        {2, 4, 2, 3, 3, 6},       // the euro sign
        {2, 14, 8, 10, 13, 17},   // the face after x
        {2, 18, 10, 11, 17, 18},  // the carriage return
        {2, 21, 13, 14, 20, 21},  // past the end of the line
        {3, 3, 2, 3, 2, 3},       // the last line, without a newline
        {9, 4, 3, 4, 3, 4},       // past the end of the text
        {1, 1, 0, 1, 0, 1},
    };
    for (bool bytes : {false, true}) {
        lsp_set_positions_in_bytes(bytes);
        lsp_clear_diagnostics();
        std::string want = std::string(HEAD) + "u\",\"diagnostics\":[";
        // The reports in an order of their own: they are measured by place
        // but published in the order they came.
        for (size_t k = 0; k < sizeof rows / sizeof rows[0]; k++) {
            const Row& r = rows[(k * 7) % (sizeof rows / sizeof rows[0])];
            lsp_collect_diagnostic(1, "type error", "/p/m.cv", r.line, r.column, "e", nullptr);
            want += (k ? "," : "") + entry(r.line - 1, bytes ? r.utf8_start : r.utf16_start, 1, "type error: e",
                                           bytes ? r.utf8_end : r.utf16_end);
        }
        EXPECT_EQ(message_for("u", "/p/m.cv", document), want + "]}}") << (bytes ? "utf-8" : "utf-16");
    }
    lsp_set_positions_in_bytes(false);
    lsp_clear_diagnostics();
}
