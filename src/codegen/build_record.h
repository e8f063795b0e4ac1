// The record of one program build that every target's code generator keeps
// first, whatever the processor: the code and data sections, the imports, the
// own-function table, the line rows, the settings of the build and its first
// error. A target's context is a plain struct that starts with this one (as
// its base), so `gen->code` reads the same in every back end, and the program
// builder (codegen/program_builder.h) runs the steps every target shares on
// this part alone.
//
// Positions, offsets and values are 64-bit, so that the 32-bit and the 64-bit
// hosts write the same bytes.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "base/bytebuf.h"
#include "base/hash.h"
#include "codegen/gen_tables.h"
#include "codegen/runtime_routines.h"

struct Decl;
struct DeclList;

struct BuildRecord {
    ByteBuf code;
    ByteBuf data;
    ImportTable imports;
    int32_t exit_import;            // the C library's "exit", -1 none
    DeclList* decls;                // borrowed: the checked program

    // Own functions (neither generic nor extern), in program order; every
    // array has func_count + 1 entries.
    const char** func_names;        // borrowed from the declarations
    uint64_t* func_entry;           // code offset of the entry, 0 while not compiled
    Decl** func_decls;              // borrowed
    uint64_t func_count;
    uint8_t* func_reached;          // reachable, to be compiled
    uint8_t* func_address_taken;    // used as a value: gets an entry callable from outside
    uint64_t* func_callback_entry;  // code offset of that entry
    NameIndex func_index;           // name -> first index, made at the first question

    // Code offsets of the runtime routines, 0 until emitted.
    uint64_t rt[RT_COUNT];

    LineList lines;
    const char* cur_file;           // source of the declaration being compiled; none for the main source
    uint8_t release;
    uint8_t unchecked;
    // The rest of the build's settings (build_take_settings fills them):
    const char* main_source;        // the main source's path, for reports; none: "program.cv"
    uint64_t image_base;            // a freestanding image: where it loads
    uint64_t stack_size;            // a freestanding image: its stack's bytes

    uint8_t failed;                 // an error was recorded
    uint8_t target_error;           // the error says the target lacks what the program needs (result 3)
    char error_text[512];
};

// What every target's generator does with its record the same way
// (codegen/build_record.cpp).

// Records the build's first error at the place in the current file (see
// gen_record_error; later ones are dropped).
void build_record_verror(BuildRecord* record, const char* no_line_prefix, int32_t line, int32_t column,
                         const char* format, va_list args);
// The import's index, added on first asking.
int32_t build_record_import(BuildRecord* record, const char* library, const char* symbol);
// The own function's index, -1 none (the function table is complete).
int32_t build_record_function_index(BuildRecord* record, const char* name);
// The own function's index when it is reached, else -1.
int32_t build_record_reached_function(BuildRecord* record, const char* name);
// Frees what the record owns, except func_decls: the builder's, which the
// target's release frees (a context made by hand may borrow them).
void build_record_free(BuildRecord* record);
