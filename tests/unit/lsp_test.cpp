#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "driver/lsp.h"

namespace {

std::string message_for(const char* uri, const char* path) {
    char* text = lsp_diagnostics_message(uri, path);
    std::string s = text;
    free(text);
    return s;
}

std::string entry(int line, int character, int severity, const std::string& message) {
    return "{\"range\":{\"start\":{\"line\":" + std::to_string(line) + ",\"character\":" + std::to_string(character) +
           "},\"end\":{\"line\":" + std::to_string(line) + ",\"character\":" + std::to_string(character + 1) +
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
