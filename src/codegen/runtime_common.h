// What the machine-code runtimes of the x86-64 and the x86-32 back ends share:
// the KERNEL32.dll functions that Windows programs import first, the run-time
// error texts the routines place in the data section, the texts of the
// run-time check sites, the data offsets of the runtime's texts, and the halt
// loop of freestanding programs. A target supplies the routines that write
// these texts; it places them with data_place8 (codegen/gen_tables.h).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/bytebuf.h"
#include "front/builtin_ids.h"

struct Decl;

// The KERNEL32.dll functions, by import index: the x86-64 runtime imports all
// thirteen, the x86-32 runtime the first ten.
enum { KERNEL32_IMPORT_COUNT = 13 };
extern const char* const kernel32_imports[KERNEL32_IMPORT_COUNT];

// The run-time error texts (the NUL is not part of the text).
inline constexpr char runtime_text_index_error[] = "runtime error: index ";
inline constexpr char runtime_text_out_of_bounds[] = " out of bounds (length ";
inline constexpr char runtime_text_out_of_memory[] =
    "runtime error: out of memory -- the operating system refused to give the program more memory\n";
inline constexpr char runtime_text_system_alloc_zero[] = "runtime error: out of memory -- system_alloc returned 0\n";
inline constexpr char runtime_text_no_system_alloc[] =
    "runtime error: this program needs memory, and has no system_alloc to get it from\n";
inline constexpr char runtime_text_invalid_access[] =
    "runtime error: invalid memory access -- the program read or wrote memory it doesn't own (for example "
    "through a null pointer)";
inline constexpr char runtime_text_thread_failed[] =
    "runtime error: couldn't start a thread -- the operating system refused (out of memory or threads)\n";
inline constexpr char runtime_text_stack_overflow[] =
    "runtime error: stack overflow -- the program ran out of stack space, almost always because a function keeps "
    "calling itself (recursion that never stops, or goes too deep)\n";

// Their lengths without the NUL.
#define RUNTIME_TEXT_LENGTH(text) ((uint32_t)(sizeof(text) - 1))

// Data offsets of the texts a runtime places (each target in its own order,
// with data_place8); -1 for one the target does without.
struct RuntimeTexts {
    int64_t newline;
    int64_t true_text;
    int64_t false_text;
    int64_t index_error;
    int64_t out_of_bounds;
    int64_t close_paren;
    int64_t out_of_memory;
    // Freestanding: system_alloc returned 0, or there is no system_alloc.
    int64_t freestanding_memory;
    uint32_t freestanding_memory_length;
    int64_t invalid_access;
};

// A check's message from its format (snprintf's rules and cut into size
// bytes); %s and %% are handled without the C library's format parser.
void runtime_message_v(char* text, size_t size, const char* format, va_list args);
void runtime_message(char* text, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The report of a failed run-time check into text (size bytes): "runtime
// error: <message> (at <file>:<line>:<column>)\n", or "(at line L, column C)"
// for the main source (file null). Its length without the NUL (cut to fit).
uint32_t runtime_error_text(char* text, size_t size, const char* message, const char* file, int32_t line,
                            int32_t column);
// The place part alone: " (at <file>:<line>:<column>)\n" or " (at line L,
// column C)\n"; its length.
uint32_t runtime_location_text(char* text, size_t size, const char* file, int32_t line, int32_t column);

// The same report placed in data at a multiple of 8, written in place: the
// message is the pieces joined (a null piece reads "(null)"), cut as
// runtime_message cuts it, and the whole as runtime_error_text does. Its
// offset; its length into *length.
uint64_t runtime_error_place(ByteBuf* data, const char* const* pieces, uint32_t count, const char* file,
                             int32_t line, int32_t column, uint32_t* length);
// The place part alone, placed the same way: runtime_location_text's text
// with a 300-byte buffer.
uint64_t runtime_location_place(ByteBuf* data, const char* file, int32_t line, int32_t column, uint32_t* length);

// The halt loop: cli; hlt in ring 0, a pause loop in any other ring. The same
// bytes for 32- and 64-bit code.
void emit_halt_forever(ByteBuf* code);

// The freestanding rule: the message (in a 400-byte buffer that the next call
// overwrites) when the built-in cannot work in a freestanding program with or
// without system_write and system_alloc, else null.
const char* freestanding_runtime_need(BuiltinId id, bool has_system_write, bool has_system_alloc);
// The frame name of a function (its call-chain record's text) into 512 bytes.
void make_frame_name(const Decl* function, char* buffer);
