// What every back end shares: the build report and the image writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/bytebuf.h"
#include "base/memory.h"
#include "codegen/gen_tables.h"

struct Decl;
struct DeclList;
struct LayoutTarget;
struct TypeRef;

struct BuildReport {
    uint64_t code_bytes;
    uint64_t data_bytes;
    int32_t function_count;
    int32_t reached_count;
    int32_t import_count;
    const char* error_file;
    int32_t error_line;
    int32_t error_column;
    char error_message[400];
};

// Appends the low byte of each of the count int arguments that follow, in
// order: how code generators write opcode bytes (an instruction is usually one
// call, so it stays inline: one room check and a short copy).
template <typename... Bytes>
inline void buf_emit_bytes(ByteBuf* buf, int count, Bytes... bytes) {
    static_assert(sizeof...(Bytes) > 0, "at least one byte");
    const uint8_t b[] = {(uint8_t)bytes...};
    uint64_t n = count < (int)sizeof...(Bytes) ? (count > 0 ? (uint64_t)count : 0) : sizeof...(Bytes);
    buf_append(buf, b, n);
}
// The two-word values (pointer, length): `str` and slices.
bool is_str_or_slice(const TypeRef* type);
// A named type of exactly that name.
bool type_is_named(const TypeRef* type, const char* name);
// The facts of the named integer types (usize and isize pointer_bits wide)
// and of the program's enums (signed, 32 bits); is_int 0 for anything else.
IntInfo integer_type_info(DeclList* decls, const TypeRef* type, int32_t pointer_bits);
// The struct without type parameters that a named type names, or null.
Decl* plain_struct_of(DeclList* decls, const TypeRef* type);
// The tree tiers take null and inferred types, pointers, functions, arrays and
// slices of elements with a size that they take, structs with a size, bool,
// str, f64, f32 and the integer types.
bool tree_type_supported(const LayoutTarget* target, const TypeRef* type);
// How a refusal of the type names it: its name, "pointers", "arrays",
// "slices" (any other unnamed type) or "?" (none).
const char* unsupported_type_name(const TypeRef* type);
// Header at 0, code at code_offset, data at data_offset, the gaps zero-filled.
// Written as an OutputFile (mode 0755, or the old file's); every write and the
// close are checked, and on failure false is returned with the old file left
// as it was.
bool write_image(const char* path, const ByteBuf* header, uint64_t code_offset, const ByteBuf* code,
                 uint64_t data_offset, const ByteBuf* data);

BuildReport* backend_build_report();
// The sizes and counts of a finished build: the code and data bytes, the own
// functions and how many of them the reached flags mark, and the imports the
// program asked for.
void backend_report_sizes(uint64_t code_bytes, uint64_t data_bytes, uint64_t function_count, const uint8_t* reached,
                          int64_t import_count);
// Every program builder starts with an empty report.
void backend_clear_report();
// Records the first error of a build in the report (later ones are dropped).
void backend_report_error(const char* file, int32_t line, int32_t column, const char* message);
