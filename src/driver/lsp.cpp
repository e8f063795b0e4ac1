// corvc lsp: a language server over standard input and output. It reads framed
// JSON-RPC messages one at a time, answers initialize and shutdown, and after
// every opened, changed or saved document checks the text it was sent and
// publishes the reports for that document.
#include "driver/lsp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"
#include "driver/json_reader.h"

static LspDiagnostic* collected;
static size_t collected_count;
// Positions count UTF-16 code units, as the protocol has it, unless the
// client offered UTF-8 in its initialize request: then bytes.
static bool positions_in_bytes;

void lsp_set_positions_in_bytes(bool bytes) { positions_in_bytes = bytes; }

void lsp_collect_diagnostic(Severity severity, const char* kind, const char* file, int32_t line, int32_t column,
                            const char* message, void*) {
    char text[1200];
    snprintf(text, sizeof text, "%s: %s", kind, message);
    collected = (LspDiagnostic*)xrealloc(collected, (collected_count + 1) * sizeof(LspDiagnostic));
    collected[collected_count++] = LspDiagnostic{severity, line, column, xstrdup(text), file ? xstrdup(file) : nullptr};
}

void lsp_clear_diagnostics() {
    for (size_t i = 0; i < collected_count; i++) {
        free(collected[i].text);
        free(collected[i].file);
    }
    collected_count = 0;
}

static void grow(char** out, size_t* length, size_t* capacity, size_t room) {
    while (*length + room >= *capacity) {
        *capacity *= 2;
        *out = (char*)xrealloc(*out, *capacity);
    }
}

static void append(char** out, size_t* length, size_t* capacity, const char* text) {
    size_t n = strlen(text);
    grow(out, length, capacity, n + 1);
    memcpy(*out + *length, text, n);
    *length += n;
}

// A report's place in the document: its zero-based line, and where the
// character at its column starts and ends on that line, in the positions'
// units.
struct LspPlace {
    size_t report;   // index into collected
    int32_t line;
    size_t byte;     // zero-based byte of the column within its line
    int32_t start;
    int32_t end;
};

static int compare_places(const void* a, const void* b) {
    const LspPlace* x = (const LspPlace*)a;
    const LspPlace* y = (const LspPlace*)b;
    if (x->line != y->line) return x->line < y->line ? -1 : 1;
    if (x->byte != y->byte) return x->byte < y->byte ? -1 : 1;
    return x->report < y->report ? -1 : x->report > y->report;
}

// The units of a character of so many bytes.
static int32_t character_units(size_t bytes) {
    if (positions_in_bytes) return (int32_t)bytes;
    return bytes == 4 ? 2 : 1;   // beyond U+FFFF: a surrogate pair
}

// Fills start and end of each place (sorted by line and byte) from the
// document text, in one walk over the text. A column inside a character's
// bytes stands for the character; one past the end of its line stays as
// far past the line's end as it is.
static void measure_places(LspPlace* places, size_t count, const char* text) {
    const char* line_start = text;   // null once the text has ended
    int32_t line = 0;
    size_t at = 0;                   // bytes of the current line walked
    int32_t units = 0;               // their units
    for (size_t k = 0; k < count; k++) {
        LspPlace* place = &places[k];
        if (place->line != line) {
            for (; line_start && line < place->line; line++) {
                const char* newline = strchr(line_start, '\n');
                line_start = newline ? newline + 1 : nullptr;
            }
            line = place->line;
            at = 0;
            units = 0;
        }
        if (!line_start) {
            place->start = (int32_t)place->byte;
            place->end = place->start + 1;
            continue;
        }
        for (;;) {
            char c = line_start[at];
            if (c == '\n' || c == 0) {
                place->start = units + (int32_t)(place->byte - at);
                place->end = place->start + 1;
                break;
            }
            size_t n = utf8_character_bytes(line_start + at);
            if (at + n > place->byte) {
                place->start = units;
                place->end = units + character_units(n);
                break;
            }
            at += n;
            units += character_units(n);
        }
    }
}

char* lsp_diagnostics_message(const char* uri, const char* path, const char* text) {
    // Where each report from the document itself stands, in the protocol's units.
    LspPlace* places = (LspPlace*)xmalloc((collected_count ? collected_count : 1) * sizeof(LspPlace));
    size_t place_count = 0;
    for (size_t i = 0; i < collected_count; i++) {
        const LspDiagnostic& d = collected[i];
        if (d.file && (d.file[0] == '<' || strcmp(d.file, path) != 0)) continue;
        places[place_count++] =
            LspPlace{i, (d.line > 1 ? d.line : 1) - 1, (size_t)(d.column > 1 ? d.column : 1) - 1, 0, 0};
    }
    qsort(places, place_count, sizeof(LspPlace), compare_places);
    measure_places(places, place_count, text);
    // Back in the reports' order.
    LspPlace* by_report = (LspPlace*)xmalloc((collected_count ? collected_count : 1) * sizeof(LspPlace));
    for (size_t k = 0; k < place_count; k++) by_report[places[k].report] = places[k];

    size_t capacity = 4096, length = 0;
    char* out = (char*)xmalloc(capacity);
    append(&out, &length, &capacity,
           "{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/publishDiagnostics\",\"params\":{\"uri\":\"");
    json_escape_append(&out, &length, &capacity, uri);
    append(&out, &length, &capacity, "\",\"diagnostics\":[");
    bool first = true;
    for (size_t i = 0; i < collected_count; i++) {
        const LspDiagnostic& d = collected[i];
        if (d.file && d.file[0] == '<') continue;   // a source the compiler made itself
        // A report from an included file stands at the top of the document.
        bool here = !d.file || strcmp(d.file, path) == 0;
        int32_t line = here ? by_report[i].line : 0;
        int32_t start = here ? by_report[i].start : 0;
        int32_t end = here ? by_report[i].end : 1;
        grow(&out, &length, &capacity, 512);
        length += (size_t)snprintf(out + length, capacity - length,
                                   "%s{\"range\":{\"start\":{\"line\":%d,\"character\":%d},\"end\":{\"line\":%d,"
                                   "\"character\":%d}},\"severity\":%d,\"source\":\"corvc\",\"message\":\"",
                                   first ? "" : ",", line, start, line, end, d.severity == 1 ? 1 : 2);
        first = false;
        if (!here) {
            json_escape_append(&out, &length, &capacity, d.file);
            json_escape_append(&out, &length, &capacity, ": ");
        }
        json_escape_append(&out, &length, &capacity, d.text);
        append(&out, &length, &capacity, "\"}");
    }
    append(&out, &length, &capacity, "]}}");
    out[length] = 0;
    free(places);
    free(by_report);
    return out;
}

void lsp_send(const char* message) {
    printf("Content-Length: %zu\r\n\r\n%s", strlen(message), message);
    fflush(stdout);
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char* uri_to_path(const char* uri) {
    if (strncmp(uri, "file://", 7) == 0) uri += 7;
    char* path = (char*)xmalloc(strlen(uri) + 1);
    size_t n = 0;
    for (const char* p = uri; *p; p++) {
        if (*p == '%' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
            path[n++] = (char)(hex_value(p[1]) * 16 + hex_value(p[2]));
            p += 2;
        } else {
            path[n++] = *p;
        }
    }
    path[n] = 0;
    return path;
}

void lsp_check_and_publish(const char* uri, const char* text) {
    char* path = uri_to_path(uri);
    lsp_clear_diagnostics();
    char program[] = "corvc";
    char* argv[] = {program, nullptr};
    BuildOptions options;
    int watch = 0;
    parse_options(1, argv, 1, &options, &watch);
    options.input = path;
    options.check_only = 1;
    options.quiet = 1;
    options.source_text = text;
    diag_set_callback(lsp_collect_diagnostic, nullptr);
    compile(&options);
    diag_set_main_file(nullptr);   // it names the path, which is freed below
    char* message = lsp_diagnostics_message(uri, path, text);
    lsp_send(message);
    free(message);
    free(path);
}

// ---- framing ------------------------------------------------------------------

// One piece of a header line: at most 511 bytes, ending after a newline. Its
// length, or -1 at the end of input.
static long read_piece(FILE* in, char* piece) {
    long n = 0;
    int c;
    while (n < 511 && (c = getc(in)) != EOF) {
        piece[n++] = (char)c;
        if (c == '\n') break;
    }
    piece[n] = 0;
    return n ? n : -1;
}

enum { LENGTH_NONE = -1, LENGTH_TOO_LARGE = -2 };

// The value of a Content-Length line of n bytes: the length, or LENGTH_NONE for
// a malformed one, or LENGTH_TOO_LARGE.
static long long content_length(const char* line, long n) {
    const char* text = line + 15;
    char* after = nullptr;
    errno = 0;
    long long value = strtoll(text, &after, 10);
    if (after == text || errno == ERANGE || value < 0) return LENGTH_NONE;
    for (const char* p = after; p < line + n; p++)
        if (*p == 0 || !strchr(" \t\r\n", *p)) return LENGTH_NONE;
    return value > (long long)LSP_MAX_MESSAGE ? (long long)LENGTH_TOO_LARGE : value;
}

LspRead lsp_read_message(FILE* in, char** body, size_t* length) {
    long long content = LENGTH_NONE;
    char piece[512];
    bool line_start = true;
    for (;;) {
        long n = read_piece(in, piece);
        if (n < 0) return LSP_READ_END;
        bool whole_line = line_start;
        line_start = piece[n - 1] == '\n';
        if (!whole_line) continue;   // the rest of a line longer than one piece
        if (piece[0] == '\r' || piece[0] == '\n') {
            if (content == LENGTH_TOO_LARGE) {
                fprintf(stderr, "corvc lsp: a message claims to be over %d bytes -- stopping\n", LSP_MAX_MESSAGE);
                return LSP_READ_TOO_LARGE;
            }
            if (content != LENGTH_NONE) break;
            continue;   // a header block without a length is skipped
        }
        if (n >= 15 && memcmp(piece, "Content-Length:", 15) == 0) content = content_length(piece, n);
    }
    size_t size = (size_t)content;
    // The one allocation that may fail without ending the process at once.
    char* buffer = (char*)malloc(size + 1);
    if (!buffer) {
        fprintf(stderr, "corvc lsp: out of memory for a %ld-byte message -- stopping\n", (long)size);
        return LSP_READ_NO_MEMORY;
    }
    if (fread(buffer, 1, size, in) != size) {
        free(buffer);
        return LSP_READ_END;
    }
    buffer[size] = 0;
    *body = buffer;
    *length = size;
    return LSP_READ_BODY;
}

// ---- messages -----------------------------------------------------------------

// A request's id as written, ready to send back: a byte of a string id that is
// no well-formed UTF-8, or a raw control character, becomes a \u00XX escape,
// and the backslash of an escape that JSON does not know is dropped (the
// reader takes such an escape as the character after the backslash).
static char* id_text(JsonValue id) {
    char* out = (char*)xmalloc(id.length * 6 + 1);
    size_t n = 0;
    for (size_t i = 0; i < id.length;) {
        unsigned char c = (unsigned char)id.start[i];
        if (c == '\\') {
            // A backslash inside a string id is never its last byte: the
            // closing quote follows, and no hexadecimal digit is a quote.
            const char* e = id.start + i + 1;
            bool known = *e == 'u' ? hex_value(e[1]) >= 0 && hex_value(e[2]) >= 0 && hex_value(e[3]) >= 0 &&
                                         hex_value(e[4]) >= 0
                                   : *e && strchr("\"\\/bfnrt", *e);
            if (!known) {
                i++;
                continue;
            }
            size_t k = *e == 'u' ? 6 : 2;
            memcpy(out + n, id.start + i, k);
            n += k;
            i += k;
            continue;
        }
        // The id lies inside the NUL-terminated body, and its closing quote
        // ends any UTF-8 sequence, so the length check stays inside the id.
        size_t k = c < 32 ? 0 : c < 0x80 ? 1 : utf8_sequence_length(id.start + i);
        if (k == 0) {
            n += (size_t)snprintf(out + n, 7, "\\u%04x", c);
            k = 1;
        } else {
            memcpy(out + n, id.start + i, k);
            n += k;
        }
        i += k;
    }
    out[n] = 0;
    return out;
}

static void send_reply(const char* id, const char* rest) {
    size_t n = strlen(id), m = strlen(rest);
    static const char head[] = "{\"jsonrpc\":\"2.0\",\"id\":";
    char* message = (char*)xmalloc(sizeof head + n + m);
    memcpy(message, head, sizeof head - 1);
    memcpy(message + sizeof head - 1, id, n);
    memcpy(message + sizeof head - 1 + n, rest, m + 1);
    lsp_send(message);
    free(message);
}

static bool method_is(const char* method, const char* name) { return strcmp(method, name) == 0; }

// didOpen, didChange, didSave: the document's URI and text. The text is the
// document of didOpen, the last change of didChange (full-text sync: each
// change is the whole document) and the saved text of didSave; without one,
// the file as stored is checked.
static void document_event(JsonValue root, const char* method) {
    JsonValue params, document, value;
    if (!json_member(root, "params", &params) || !json_member(params, "textDocument", &document) ||
        !json_member(document, "uri", &value))
        return;
    char* uri = json_string_text(value);
    if (!uri) return;
    char* text = nullptr;
    if (method_is(method, "textDocument/didOpen")) {
        if (json_member(document, "text", &value)) text = json_string_text(value);
    } else if (method_is(method, "textDocument/didChange")) {
        JsonValue changes;
        size_t count = json_member(params, "contentChanges", &changes) ? json_array_length(changes) : 0;
        if (count && json_array_element(changes, count - 1, &value) && json_member(value, "text", &value))
            text = json_string_text(value);
    } else if (json_member(params, "text", &value)) {
        text = json_string_text(value);
    }
    if (!text) {
        char* path = uri_to_path(uri);
        text = read_file(path);
        free(path);
    }
    if (text) lsp_check_and_publish(uri, text);
    free(text);
    free(uri);
}

bool lsp_handle_message(const char* body, size_t length) {
    // Only the message's own members count: a notification whose params hold
    // an "id" is still a notification, and replies are never sent for one.
    JsonValue root, value;
    if (!json_parse(body, length, &root) || !json_member(root, "method", &value)) return false;
    char* method = json_string_text(value);
    if (!method) return false;   // a response from the editor, or no message at all
    char* id = nullptr;
    if (json_member(root, "id", &value) &&
        (value.kind == JSON_NUMBER || value.kind == JSON_STRING || value.kind == JSON_NULL))
        id = id_text(value);
    bool stop = false;
    // initialize and shutdown are answered also without a usable id, with a
    // null one.
    if (method_is(method, "initialize")) {
        // The client may offer position encodings: UTF-8 is taken when it is
        // among them, else the protocol's UTF-16, and the answer says which.
        JsonValue encodings;
        bool offered = json_member(root, "params", &value) && json_member(value, "capabilities", &value) &&
                       json_member(value, "general", &value) && json_member(value, "positionEncodings", &encodings) &&
                       encodings.kind == JSON_ARRAY;
        bool bytes = false;
        for (size_t i = 0; offered && i < json_array_length(encodings); i++) {
            char* name = json_array_element(encodings, i, &value) ? json_string_text(value) : nullptr;
            bytes = bytes || (name && strcmp(name, "utf-8") == 0);
            free(name);
        }
        lsp_set_positions_in_bytes(bytes);
        const char* encoding = !offered ? "" : bytes ? "\"positionEncoding\":\"utf-8\"," : "\"positionEncoding\":\"utf-16\",";
        char reply[400];
        snprintf(reply, sizeof reply,
                 ",\"result\":{\"capabilities\":{%s\"textDocumentSync\":{\"openClose\":true,\"change\":1,"
                 "\"save\":{\"includeText\":true}}},\"serverInfo\":{\"name\":\"corvc\",\"version\":\"1\"}}}",
                 encoding);
        send_reply(id ? id : "null", reply);
    } else if (method_is(method, "shutdown")) {
        send_reply(id ? id : "null", ",\"result\":null}");
    } else if (method_is(method, "exit")) {
        stop = true;
    } else if (method_is(method, "textDocument/didOpen") || method_is(method, "textDocument/didChange") ||
               method_is(method, "textDocument/didSave")) {
        document_event(root, method);
    } else if (id) {
        send_reply(id, ",\"error\":{\"code\":-32601,\"message\":\"not supported\"}}");
    }
    free(method);
    free(id);
    return stop;
}

int cmd_lsp() {
    add_env_lib_dirs();
    add_exe_lib_dirs();
    for (;;) {
        char* body = nullptr;
        size_t length = 0;
        switch (lsp_read_message(stdin, &body, &length)) {
        case LSP_READ_BODY: break;
        case LSP_READ_END: return 0;
        case LSP_READ_TOO_LARGE:
        case LSP_READ_NO_MEMORY: return 1;
        }
        bool stop = lsp_handle_message(body, length);
        free(body);
        if (stop) return 0;
    }
}
