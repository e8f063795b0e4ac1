// Diagnostics as JSON lines (--json) and the driver's two JSON string encoders.
//
// Both encoders keep well-formed UTF-8 as it is and write any byte that does
// not belong to a well-formed sequence as "\u00XX" with the byte's value, so
// that what they write is always valid UTF-8 JSON, whatever bytes a message or
// a path holds.
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"
#include "driver/driver.h"

static const char hex_digits[] = "0123456789abcdef";

void json_write_string(FILE* out, const char* text) {
    fputc('"', out);
    for (const char* p = text ? text : ""; *p;) {
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            fputc('\\', out);
            fputc(c, out);
        } else if (c == '\n') {
            fputs("\\n", out);
        } else if (c == '\t') {
            fputs("\\t", out);
        } else if (c < 32) {
            fprintf(out, "\\u%04x", c);
        } else if (c >= 0x80) {
            size_t n = utf8_sequence_length(p);
            if (n == 0) {
                fprintf(out, "\\u%04x", c);
                p++;
            } else {
                fwrite(p, 1, n, out);
                p += n;
            }
            continue;
        } else {
            fputc(c, out);
        }
        p++;
    }
    fputc('"', out);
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

void json_diagnostic(Severity severity, const char* kind, const char* file, int32_t line, int32_t column,
                     const char* message, void*) {
    if (!file) file = diag_main_file();
    fputs("{\"severity\":", stderr);
    json_write_string(stderr, severity == 1 ? "error" : "warning");
    fputs(",\"kind\":", stderr);
    json_write_string(stderr, kind);
    fputs(",\"file\":", stderr);
    json_write_string(stderr, file ? file : "");
    fprintf(stderr, ",\"line\":%d,\"column\":%d,\"message\":", line, column);
    json_write_string(stderr, message);
    fputs("}\n", stderr);
}
