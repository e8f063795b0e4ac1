// The language server's parts, shared by its loop and its tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "driver/driver.h"

// The largest message body the server takes.
enum { LSP_MAX_MESSAGE = 268435456 };

// One collected report.
struct LspDiagnostic {
    int32_t severity;   // 1 error, 0 warning
    int32_t line;
    int32_t column;
    char* text;         // owned: "kind: message"
    char* file;         // owned copy, or null
};

// The DiagnosticCallback that collects reports; the user data is not used.
void lsp_collect_diagnostic(Severity severity, const char* kind, const char* file, int32_t line, int32_t column,
                            const char* message, void* user_data);
// Frees the texts of the collected reports and empties the list.
void lsp_clear_diagnostics();
// The publishDiagnostics notification for the document at uri, whose path is
// path and whose text is text, from the collected reports: their columns
// (bytes) become positions in the units agreed at initialize. Owned,
// NUL-terminated.
char* lsp_diagnostics_message(const char* uri, const char* path, const char* text);
// The units of positions: bytes (UTF-8) when true, else UTF-16 code units.
void lsp_set_positions_in_bytes(bool bytes);
// Checks a document's text and sends its diagnostics.
void lsp_check_and_publish(const char* uri, const char* text);
// Writes one framed message on standard output and flushes it.
void lsp_send(const char* message);
// The path of a file URI: "file://" dropped, "%XX" decoded. Owned.
char* uri_to_path(const char* uri);

// Reading one framed message from in.
enum LspRead {
    LSP_READ_BODY,       // *body holds *length bytes and a NUL after them (owned)
    LSP_READ_END,        // end of input, also inside a body
    LSP_READ_TOO_LARGE,  // the message is refused (the message is printed)
    LSP_READ_NO_MEMORY,  // no buffer for the body (the message is printed)
};
LspRead lsp_read_message(FILE* in, char** body, size_t* length);
// Handles one message body; true when the server is to end (exit).
bool lsp_handle_message(const char* body, size_t length);
