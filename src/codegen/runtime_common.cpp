// The import names, the check-site texts, the halt loop and the freestanding
// rule that the x86-64 and x86-32 runtimes share.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "codegen/backend.h"
#include "codegen/gen_tables.h"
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

// ---- check texts written in place --------------------------------------------------
//
// A cut text is the whole text cut short, so these write the whole text where
// it goes (the room was made first) and keep as much of it as the cut allows.

// Writes the decimal digits of value at out, two at a time; their count.
static uint32_t put_int(uint8_t* out, int32_t value) {
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char text[12];
    char* start = text + sizeof text;
    uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    while (magnitude >= 100) {
        start -= 2;
        memcpy(start, pairs + 2 * (magnitude % 100), 2);
        magnitude /= 100;
    }
    if (magnitude >= 10) {
        start -= 2;
        memcpy(start, pairs + 2 * magnitude, 2);
    } else {
        *--start = (char)('0' + magnitude);
    }
    if (value < 0) *--start = '-';
    uint32_t count = (uint32_t)(text + sizeof text - start);
    memcpy(out, start, count);
    return count;
}

#define PUT_LITERAL(out, n, text)                       \
    do {                                                \
        memcpy((out) + (n), text, sizeof(text) - 1);    \
        (n) += (uint32_t)(sizeof(text) - 1);            \
    } while (0)

// The most bytes the place part can take with a file name of file_length.
static uint64_t location_room(const char* file, size_t* file_length) {
    *file_length = file ? strlen(file) : 0;
    return 32 + (uint64_t)*file_length + 2 * 11;
}

// " (at FILE:LINE:COLUMN)\n", or " (at line LINE, column COLUMN)\n", at out + n;
// the new n.
static uint64_t put_location(uint8_t* out, uint64_t n, const char* file, size_t file_length, int32_t line,
                             int32_t column) {
    uint32_t k = 0;
    if (file) {
        PUT_LITERAL(out + n, k, " (at ");
        memcpy(out + n + k, file, file_length);
        n += file_length;
        PUT_LITERAL(out + n, k, ":");
        k += put_int(out + n + k, line);
        PUT_LITERAL(out + n, k, ":");
        k += put_int(out + n + k, column);
    } else {
        PUT_LITERAL(out + n, k, " (at line ");
        k += put_int(out + n + k, line);
        PUT_LITERAL(out + n, k, ", column ");
        k += put_int(out + n + k, column);
    }
    PUT_LITERAL(out + n, k, ")\n");
    return n + k;
}

// The room for room bytes at the end of data, 8-aligned.
static uint8_t* place_start(ByteBuf* data, uint64_t room) {
    data_pad8(data);
    if (data->capacity - data->length < room) buf_grow(data, room);
    return data->data + data->length;
}

// Keeps the first n bytes written (at most limit); their offset.
static uint64_t place_end(ByteBuf* data, uint64_t n, uint64_t limit, uint32_t* length) {
    if (n > limit) n = limit;
    uint64_t offset = data->length;
    data->length += n;
    *length = (uint32_t)n;
    return offset;
}

uint64_t runtime_error_place(ByteBuf* data, const char* const* pieces, uint32_t count, const char* file,
                             int32_t line, int32_t column, uint32_t* length) {
    // runtime_error_text's 512-byte text around runtime_message's 256-byte message.
    enum : uint32_t { TEXT_MOST = 511, MESSAGE_MOST = 255 };
    size_t file_length;
    uint64_t room = location_room(file, &file_length);
    uint8_t* out = place_start(data, 15 + MESSAGE_MOST + room);
    uint32_t n = 0;
    PUT_LITERAL(out, n, "runtime error: ");
    for (uint32_t i = 0; i < count; i++) {
        const char* piece = pieces[i] ? pieces[i] : "(null)";
        size_t piece_length = strlen(piece);
        uint32_t left = 15 + MESSAGE_MOST - n;
        if (piece_length > left) piece_length = left;
        memcpy(out + n, piece, piece_length);
        n += (uint32_t)piece_length;
    }
    return place_end(data, put_location(out, n, file, file_length, line, column), TEXT_MOST, length);
}

uint64_t runtime_location_place(ByteBuf* data, const char* file, int32_t line, int32_t column, uint32_t* length) {
    size_t file_length;
    uint8_t* out = place_start(data, location_room(file, &file_length));
    return place_end(data, put_location(out, 0, file, file_length, line, column), 299, length);
}

void emit_halt_forever(ByteBuf* code) {
    buf_emit_bytes(code, 6, 0x8C, 0xC8, 0xA8, 0x03, 0x75, 0x04);  // mov eax, cs; test al, 3; jne pause
    buf_emit_bytes(code, 4, 0xFA, 0xF4, 0xEB, 0xFD);              // cli; hlt; jmp hlt
    buf_emit_bytes(code, 4, 0xF3, 0x90, 0xEB, 0xFC);              // pause; jmp pause
}

// ---- the freestanding rule -----------------------------------------------------------------

const char* freestanding_runtime_need(BuiltinId id, bool has_system_write, bool has_system_alloc) {
    static char message[400];
    uint8_t flags = builtin_table[id].flags;
    const char* name = builtin_name(id);
    if (flags & BUILTIN_NEEDS_OS) {
        snprintf(message, sizeof message,
                 "'%s' needs an operating system, and a freestanding program has none (no files, arguments or "
                 "standard input)",
                 name);
        return message;
    }
    if (builtin_syscall_arity(id) >= 0) {
        snprintf(message, sizeof message,
                 "'%s' calls into Linux -- a freestanding program has no operating system to call", name);
        return message;
    }
    if (!has_system_write && (flags & BUILTIN_WRITES)) {
        snprintf(message, sizeof message,
                 "'%s' needs somewhere to write: define fn system_write(stream: i32, bytes: *u8, count: usize)", name);
        return message;
    }
    if (!has_system_alloc && (flags & BUILTIN_ALLOCATES)) {
        snprintf(message, sizeof message, "'%s' needs memory: define fn system_alloc(size: usize): *u8", name);
        return message;
    }
    return nullptr;
}

// Appends text to the name being made in a 512-byte buffer, cut to 511 bytes.
static void frame_name_add(char* buffer, size_t* length, const char* text) {
    size_t n = strlen(text);
    size_t room = 511 - *length;
    if (n > room) n = room;
    memcpy(buffer + *length, text, n);
    *length += n;
    buffer[*length] = 0;
}

void make_frame_name(const Decl* function, char* buffer) {
    const char* display = function->instance_name ? function->instance_name : function->name;
    if (!display) display = "";
    size_t length = 0;
    buffer[0] = 0;
    frame_name_add(buffer, &length, display);
    const char* file = function->file;
    if (!file) return;
    const char* shown;
    if (file[0] == '<') {
        static const char lib_prefix[] = "<corvc lib>/";
        if (strncmp(file, lib_prefix, sizeof lib_prefix - 1) != 0) return;
        shown = file + sizeof lib_prefix - 1;
    } else {
        shown = file;
        for (const char* p = file; *p; p++)
            if (*p == '/' || *p == '\\') shown = p + 1;
    }
    frame_name_add(buffer, &length, " (");
    frame_name_add(buffer, &length, shown);
    frame_name_add(buffer, &length, ")");
}
