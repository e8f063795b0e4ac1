// What every back end shares: growable byte buffers and 64-bit lists, the
// process-wide build settings, the build report, and the image writer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct TypeRef;

struct ByteBuf {
    uint8_t* data;
    uint64_t length;
    uint64_t capacity;
};

struct U64Vec {
    uint64_t* items;
    uint64_t count;
    uint64_t capacity;
};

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

// Process-wide build settings.
extern uint8_t backend_freestanding;
extern uint64_t backend_base;
extern uint64_t backend_stack;
extern uint8_t backend_release;
extern uint8_t backend_unchecked;
extern const char* backend_main_source;

uint64_t buf_append(ByteBuf* buf, const void* bytes, uint64_t count);
void buf_append_u32(ByteBuf* buf, uint32_t value);
void buf_append_u64(ByteBuf* buf, uint64_t value);
void buf_free(ByteBuf* buf);
void u64vec_push(U64Vec* list, uint64_t value);
void array_reserve(void** array, uint64_t* capacity, uint64_t needed, size_t element_size);
void* backend_xmalloc(size_t size);
// The two-word values (pointer, length): `str` and slices.
bool is_str_or_slice(const TypeRef* type);
[[noreturn]] void backend_out_of_memory(size_t size);
bool write_u64_le(FILE* out, uint64_t value);
int compare_u64(const void* a, const void* b);
// Header at 0, code at code_offset, data at data_offset, the gaps zero-filled.
// Every write and the close are checked; on failure the partial file is
// removed and false returned.
bool write_image(const char* path, const ByteBuf* header, uint64_t code_offset, const ByteBuf* code,
                 uint64_t data_offset, const ByteBuf* data);

void backend_set_freestanding_layout(uint8_t flag, uint64_t base, uint64_t stack);
void backend_set_release(uint8_t flag);
void backend_set_unchecked(uint8_t flag);
void backend_set_main_source_path(const char* path);
BuildReport* backend_build_report();
// Every program builder starts with an empty report.
void backend_clear_report();
// Records the first error of a build in the report (later ones are dropped).
void backend_report_error(const char* file, int32_t line, int32_t column, const char* message);
