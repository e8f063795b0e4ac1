// The import names, the check-site texts, the halt loop and the freestanding
// rule that the x86-64 and x86-32 runtimes share.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "codegen/backend.h"
#include "codegen/runtime_common.h"
#include "front/ast.h"

const char* const kernel32_imports[KERNEL32_IMPORT_COUNT] = {
    "GetStdHandle", "WriteFile", "ExitProcess", "VirtualAlloc", "VirtualFree",
    "AddVectoredExceptionHandler", "ReadFile", "CreateFileA", "CloseHandle", "GetCommandLineA",
    "TlsAlloc", "CreateThread", "WaitForSingleObject",
};

// A text built piece by piece into room bytes, cut (and always ended with a
// NUL) where room runs out, as snprintf would: these run once per checked
// operation of the program, so they skip the format parser.
struct TextOut {
    char* text;
    size_t room;
    size_t length;
};

static void out_bytes(TextOut* out, const char* s, size_t n) {
    if (out->length + 1 < out->room) {
        size_t fits = out->room - 1 - out->length;
        memcpy(out->text + out->length, s, n < fits ? n : fits);
    }
    out->length += n;
}

static void out_str(TextOut* out, const char* s) { out_bytes(out, s, strlen(s)); }

static void out_int(TextOut* out, int32_t value) {
    char digits[12];
    int n = 0;
    uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    do {
        digits[n++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) digits[n++] = '-';
    char text[12];
    for (int i = 0; i < n; i++) text[i] = digits[n - 1 - i];
    text[n] = 0;
    out_str(out, text);
}

static uint32_t out_end(TextOut* out) {
    if (out->room == 0) return 0;
    size_t end = out->length < out->room ? out->length : out->room - 1;
    out->text[end] = 0;
    return (uint32_t)end;
}

// " (at FILE:LINE:COLUMN)\n", or " (at line LINE, column COLUMN)\n" in the main source.
static void out_location(TextOut* out, const char* file, int32_t line, int32_t column) {
    if (file) {
        out_str(out, " (at ");
        out_str(out, file);
        out_str(out, ":");
        out_int(out, line);
        out_str(out, ":");
        out_int(out, column);
        out_str(out, ")\n");
    } else {
        out_str(out, " (at line ");
        out_int(out, line);
        out_str(out, ", column ");
        out_int(out, column);
        out_str(out, ")\n");
    }
}

void runtime_message_v(char* text, size_t size, const char* format, va_list args) {
    // Only %s and %% are read here; any other conversion goes to vsnprintf.
    for (const char* f = strchr(format, '%'); f; f = strchr(f + 2, '%'))
        if (f[1] != 's' && f[1] != '%') {
            vsnprintf(text, size, format, args);
            return;
        }
    TextOut out = {text, size, 0};
    const char* f = format;
    while (*f) {
        const char* percent = strchr(f, '%');
        if (!percent) {
            out_str(&out, f);
            break;
        }
        out_bytes(&out, f, (size_t)(percent - f));
        if (percent[1] == '%') {
            out_bytes(&out, "%", 1);
        } else {
            const char* piece = va_arg(args, const char*);
            out_str(&out, piece ? piece : "(null)");
        }
        f = percent + 2;
    }
    out_end(&out);
}

void runtime_message(char* text, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    runtime_message_v(text, size, format, args);
    va_end(args);
}

uint32_t runtime_error_text(char* text, size_t size, const char* message, const char* file, int32_t line,
                            int32_t column) {
    TextOut out = {text, size, 0};
    out_str(&out, "runtime error: ");
    out_str(&out, message);
    out_location(&out, file, line, column);
    return out_end(&out);
}

uint32_t runtime_location_text(char* text, size_t size, const char* file, int32_t line, int32_t column) {
    TextOut out = {text, size, 0};
    out_location(&out, file, line, column);
    return out_end(&out);
}

void emit_halt_forever(ByteBuf* code) {
    buf_emit_bytes(code, 6, 0x8C, 0xC8, 0xA8, 0x03, 0x75, 0x04);  // mov eax, cs; test al, 3; jne pause
    buf_emit_bytes(code, 4, 0xFA, 0xF4, 0xEB, 0xFD);              // cli; hlt; jmp hlt
    buf_emit_bytes(code, 4, 0xF3, 0x90, 0xEB, 0xFC);              // pause; jmp pause
}

// ---- the freestanding rule -----------------------------------------------------------------

const char* freestanding_runtime_need(const char* name, bool has_system_write, bool has_system_alloc) {
    static char message[400];
    static const char* const needs_os[] = {
        "file_open", "file_close", "file_read_byte", "file_write_byte", "file_write_str", "stdin_read_byte",
        "stdin_eof", "arg_count", "arg_at", "stdout_handle", "stderr_handle",
    };
    for (const char* os_name : needs_os)
        if (strcmp(name, os_name) == 0) {
            snprintf(message, sizeof message,
                     "'%s' needs an operating system, and a freestanding program has none (no files, arguments or "
                     "standard input)",
                     name);
            return message;
        }
    if (strncmp(name, "syscall", 7) == 0 && name[7] >= '0' && name[7] <= '6' && name[8] == 0) {
        snprintf(message, sizeof message,
                 "'%s' calls into Linux -- a freestanding program has no operating system to call", name);
        return message;
    }
    if (!has_system_write && strncmp(name, "print_", 6) == 0) {
        snprintf(message, sizeof message,
                 "'%s' needs somewhere to write: define fn system_write(stream: i32, bytes: *u8, count: usize)", name);
        return message;
    }
    if (!has_system_alloc && (strcmp(name, "alloc") == 0 || strcmp(name, "realloc_mem") == 0 ||
                              strcmp(name, "str_concat") == 0 || strcmp(name, "str_from_f64") == 0)) {
        snprintf(message, sizeof message, "'%s' needs memory: define fn system_alloc(size: usize): *u8", name);
        return message;
    }
    return nullptr;
}

void make_frame_name(const Decl* function, char* buffer) {
    const char* display = function->instance_name ? function->instance_name : function->name;
    if (!display) display = "";
    const char* file = function->file;
    if (!file) {
        snprintf(buffer, 512, "%s", display);
        return;
    }
    if (file[0] == '<') {
        static const char lib_prefix[] = "<corvc lib>/";
        if (strncmp(file, lib_prefix, sizeof lib_prefix - 1) == 0)
            snprintf(buffer, 512, "%s (%s)", display, file + sizeof lib_prefix - 1);
        else
            snprintf(buffer, 512, "%s", display);
        return;
    }
    const char* base = file;
    for (const char* p = file; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    snprintf(buffer, 512, "%s (%s)", display, base);
}
