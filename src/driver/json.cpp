// Diagnostics as JSON lines (--json) and the driver's two JSON string encoders.
//
// Both encoders keep well-formed UTF-8 as it is and write any byte that does
// not belong to a well-formed sequence as "\u00XX" with the byte's value, so
// that what they write is always valid UTF-8 JSON, whatever bytes a message or
// a path holds.
#include <cstdlib>
#include <cstring>

#include "base/bytebuf.h"
#include "base/utf8.h"
#include "driver/driver.h"

static const char hex_digits[] = "0123456789abcdef";

// The text as a JSON string literal, for --json.
static void string_append(ByteBuf* out, const char* text) {
    buf_append(out, "\"", 1);
    for (const char* p = text ? text : ""; *p;) {
        unsigned char c = (unsigned char)*p;
        size_t n = c >= 0x80 ? utf8_sequence_length(p) : 1;
        char escape[6] = {'\\', (char)c};
        if (c == '"' || c == '\\') {
            buf_append(out, escape, 2);
        } else if (c == '\n' || c == '\t') {
            escape[1] = c == '\n' ? 'n' : 't';
            buf_append(out, escape, 2);
        } else if (c < 32 || n == 0) {
            memcpy(escape, "\\u00", 4);
            escape[4] = hex_digits[c >> 4];
            escape[5] = hex_digits[c & 15];
            buf_append(out, escape, 6);
            n = 1;
        } else {
            buf_append(out, p, n);
        }
        p += n;
    }
    buf_append(out, "\"", 1);
}

static void put_text(ByteBuf* out, const char* text) { buf_append(out, text, strlen(text)); }

void json_write_string(FILE* out, const char* text) {
    ByteBuf b = {};
    string_append(&b, text);
    fwrite(b.data, 1, (size_t)b.length, out);
    buf_free(&b);
}

void json_escape_append(char** buffer, size_t* length, size_t* capacity, const char* text) {
    for (const char* p = text; *p;) {
        while (*length + 8 >= *capacity) {
            *capacity = *capacity ? *capacity * 2 : 64;
            *buffer = (char*)xrealloc(*buffer, *capacity);
        }
        unsigned char c = (unsigned char)*p;
        char* out = *buffer + *length;
        size_t n = c >= 0x80 ? utf8_sequence_length(p) : 1;
        if (c == '"' || c == '\\') {
            out[0] = '\\';
            out[1] = (char)c;
            *length += 2;
        } else if (c == '\n') {
            out[0] = '\\';
            out[1] = 'n';
            *length += 2;
        } else if (c < 32 || n == 0) {
            memcpy(out, "\\u00", 4);
            out[4] = hex_digits[c >> 4];
            out[5] = hex_digits[c & 15];
            *length += 6;
            n = 1;
        } else {
            memcpy(out, p, n);
            *length += n;
        }
        p += n;
    }
}

// Each line is written with one call: standard error is unbuffered, and a
// piece at a time would cost a system call each.
void json_diagnostic(Severity severity, const char* kind, const char* file, int32_t line, int32_t column,
                     const char* message, void*) {
    static ByteBuf out;
    out.length = 0;
    if (!file) file = diag_main_file();
    put_text(&out, "{\"severity\":");
    string_append(&out, severity == 1 ? "error" : "warning");
    put_text(&out, ",\"kind\":");
    string_append(&out, kind);
    put_text(&out, ",\"file\":");
    string_append(&out, file ? file : "");
    char place[64];
    snprintf(place, sizeof place, ",\"line\":%d,\"column\":%d,\"message\":", line, column);
    put_text(&out, place);
    string_append(&out, message);
    put_text(&out, "}\n");
    fwrite(out.data, 1, (size_t)out.length, stderr);
}
