// The records every code generator keeps while it writes a program, whatever
// the processor: patch records, line-table rows, the imported functions, the
// labels and gotos of a function, the facts of an integer type, the own
// functions of the program, the first-error record and the data section's
// aligned items.
//
// What a target supplies: its context keeps these records and arrays as
// fields of its own (code and data buffers, fixup lists, the own-function
// names with their index, the loop patch lists) and passes them in; nothing
// here knows an instruction encoding.
//
// Positions, offsets and values are 64-bit, so that the 32-bit and the 64-bit
// hosts write the same bytes.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/bytebuf.h"
#include "base/hash.h"

struct Decl;
struct DeclList;

// A 4-byte field to fill once code and data have their final places. What
// target means depends on the list the record stands in: a data or code
// offset, an own-function index, an import index or a static-library symbol.
struct Fixup {
    uint64_t position;
    int64_t target;
};

// Grows to (count + 5) * 2 entries.
struct FixupList {
    Fixup* items;
    uint64_t count;
    uint64_t capacity;
};

void fixup_add(FixupList* list, uint64_t position, int64_t target);
// A field at the end of code: its record in list, then four zero bytes.
void fixup_field(ByteBuf* code, FixupList* list, int64_t target);

// One row of a line table, in code order. An entry without a file is an end:
// the code from its offset on has no source line up to the next entry.
struct LineEntry {
    uint64_t offset;
    const char* file;   // borrowed: a declaration's file, the main source path or "program.cv"; null: an end
    int32_t line;
};

// Grows to (count + 5) * 2 entries.
struct LineList {
    LineEntry* items;
    uint64_t count;
    uint64_t capacity;
};

void line_list_add(LineList* lines, uint64_t offset, const char* file, int32_t line);
// Marks where code with source lines stops (the end of a function's code or
// of the top-level statements). Nothing is added before the first entry or
// after another end.
void line_list_end(LineList* lines, uint64_t offset);

// The imported (library, symbol) pairs; a pair's position is its import index.
// The texts are borrowed. The first allocation holds 16 entries and each growth
// doubles it.
struct ImportTable {
    const char** libraries;
    const char** symbols;
    uint64_t count;
    uint64_t capacity;
    // Lookup of a pair in constant time: the index maps a symbol to the first
    // entry with that symbol, and same_symbol chains each entry to the next one
    // with the same symbol (-1 at the end).
    NameIndex symbol_index;
    int64_t* same_symbol;
};

// The index of (library, symbol), both compared exactly: the old one when the
// pair is there, else the pair is appended.
int32_t import_table_add(ImportTable* table, const char* library, const char* symbol);
// Frees the arrays (not the texts) and empties the table.
void import_table_free(ImportTable* table);
// Equal ignoring ASCII case (how Windows tells DLL names apart).
bool equal_ignore_case(const char* a, const char* b);

// (name, code position) pairs: the labels (name, offset) or the gotos (name,
// position of the jump's rel32) of the function being compiled. Starts with
// room for 16 and doubles. index maps a name to its first entry.
struct LabelList {
    const char** names;   // borrowed from the tree
    uint64_t* positions;
    uint64_t count;
    uint64_t capacity;
    NameIndex index;
};

// Appends (name, position); the first entry of a name is the one
// label_list_find answers (NAME_INDEX_NONE when absent: the position in the
// list otherwise).
void label_list_add(LabelList* list, const char* name, uint64_t position);
uint64_t label_list_find(const LabelList* list, const char* name);
// Empties the list, keeping its arrays.
void label_list_clear(LabelList* list);
void label_list_free(LabelList* list);

// The facts of an integer type: the named integer types and enums (signed, 32
// bits); is_int 0 for every other type.
struct IntInfo {
    uint8_t is_int;
    uint8_t is_signed;
    int32_t bits;
};

// ---- the own functions ------------------------------------------------------------

// A function the program compiles itself: neither generic nor extern.
bool is_own_function(const Decl* d);
// How many own functions decls holds.
uint64_t own_function_count(const DeclList* decls);
// Fills names[k] and bodies[k] with the k-th own function in program order
// (both arrays hold own_function_count entries at least).
void own_functions_list(const DeclList* decls, const char** names, Decl** bodies);
// The index of the first own function of that name among names[0..count), or
// -1. The index is made at the first question, once names is complete.
int32_t own_function_find(NameIndex* index, const char* const* names, uint64_t count, const char* name);
// The same, and -1 as well when reached is there and the function is not
// reached (the runtime asks this way for the hooks a program may define).
int32_t own_function_reached(NameIndex* index, const char* const* names, uint64_t count, const uint8_t* reached,
                             const char* name);
// The library is the C library of the target: msvcrt.dll or ucrtbase.dll on
// Windows (any case), libc.so.* elsewhere.
bool is_c_library(const char* library, bool windows);

// ---- the first error --------------------------------------------------------------

// Records the first error of a build; later calls do nothing. text becomes
// "%d:%d: message" for a line above 0, else no_line_prefix and the message;
// the build report gets file, the place and the message. Sets *failed.
void gen_record_error(uint8_t* failed, char* text, size_t text_size, const char* no_line_prefix, const char* file,
                      int32_t line, int32_t column, const char* format, va_list args);

// ---- the data section -------------------------------------------------------------

// Appends count zero bytes.
void data_append_zeros(ByteBuf* data, uint64_t count);
// Pads with zero bytes to a multiple of 8.
void data_pad8(ByteBuf* data);
// Pads to a multiple of 8 and appends the bytes; their offset.
uint64_t data_place8(ByteBuf* data, const void* bytes, uint64_t length);
