// The import names, the check-site texts, the halt loop and the freestanding
// rule that the x86-64 and x86-32 runtimes share.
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

// The length snprintf wrote into room bytes (it may have cut the text).
static uint32_t written_length(int written, size_t room) {
    if (written < 0) return 0;
    return (uint32_t)((size_t)written < room ? (size_t)written : room - 1);
}

uint32_t runtime_error_text(char* text, size_t size, const char* message, const char* file, int32_t line,
                            int32_t column) {
    int written = file ? snprintf(text, size, "runtime error: %s (at %s:%d:%d)\n", message, file, line, column)
                       : snprintf(text, size, "runtime error: %s (at line %d, column %d)\n", message, line, column);
    return written_length(written, size);
}

uint32_t runtime_location_text(char* text, size_t size, const char* file, int32_t line, int32_t column) {
    int written = file ? snprintf(text, size, " (at %s:%d:%d)\n", file, line, column)
                       : snprintf(text, size, " (at line %d, column %d)\n", line, column);
    return written_length(written, size);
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
