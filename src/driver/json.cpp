// Diagnostics as JSON lines (--json) and the driver's two JSON string encoders.
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"

void json_write_string(FILE* out, const char* text) {
    fputc('"', out);
    for (const unsigned char* p = (const unsigned char*)(text ? text : ""); *p; p++) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            fputc('\\', out);
            fputc(c, out);
        } else if (c == '\n') {
            fputs("\\n", out);
        } else if (c == '\t') {
            fputs("\\t", out);
        } else if (c < 32) {
            fprintf(out, "\\u%04x", c);
        } else {
            fputc(c, out);
        }
    }
    fputc('"', out);
}

void json_escape_append(char** buffer, size_t* length, size_t* capacity, const char* text) {
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*length + 8 >= *capacity) {
            *capacity = *capacity ? *capacity * 2 : 64;
            *buffer = (char*)xrealloc(*buffer, *capacity);
        }
        unsigned char c = *p;
        char* out = *buffer + *length;
        if (c == '"' || c == '\\') {
            out[0] = '\\';
            out[1] = (char)c;
            *length += 2;
        } else if (c == '\n') {
            out[0] = '\\';
            out[1] = 'n';
            *length += 2;
        } else if (c < 32) {
            snprintf(out, 7, "\\u%04x", c);
            *length += 6;
        } else {
            out[0] = (char)c;
            *length += 1;
        }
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
