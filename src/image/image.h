// What a back end hands the executable writers: a finished build as plain
// bytes and lists, and one callback that resolves the build's fixups once a
// writer has placed everything. The writers (elf64.h, elf32.h, pe_image.h)
// know nothing of any back end's own context.
//
// A target supplies, for each program it writes:
//   - its code and data bytes (the callback patches the code in place);
//   - its imports as (library, symbol) pairs, by import index;
//   - its own functions: names, code offsets (0: not compiled) and whether
//     each was reached, for the symbol table;
//   - its line entries, for the DWARF line table;
//   - the start-up code's offset in the code, or (a shared library) the named
//     entry points that the symbol table lists in place of "_start";
//   - resolve(context, addresses): called once, before anything is written,
//     with the final addresses of the code and the data, each import's slot
//     (when the layout has import slots), the global offset table of a
//     dynamically linked ELF, and the end of a freestanding image. The target
//     patches every pending field from them.
// It also picks a format row: ElfFormat (elf_image.h: class, machine, line
// rules; the ARM64 back end adds a 64-bit row with machine EM_AARCH64) or
// PeFormat (pe_image.h).
#pragma once
#include <cstdint>

#include "base/bytebuf.h"
#include "codegen/gen_tables.h"

struct BuildRecord;  // codegen/build_record.h
struct CodeSymbol;   // elf_debug.h

// Where a writer put things; fields a layout does not have are 0 or null.
struct ImageAddresses {
    uint64_t code_address;
    uint64_t data_address;
    const uint64_t* import_slots;   // per import: the address of its slot; null: no slots
    uint64_t got_address;           // a dynamically linked ELF: the global offset table
    uint64_t image_end;             // freestanding: the image's end rounded up to 4096 (its stack starts there)
};

typedef void (*ImageResolveFn)(void* context, const ImageAddresses* addresses);

struct ImageProgram {
    const ByteBuf* code;
    const ByteBuf* data;
    const ImportTable* imports;
    const char* const* function_names;
    const uint64_t* function_offsets;
    const uint8_t* function_reached;
    uint64_t function_count;
    const LineList* lines;
    uint64_t entry_offset;
    // The symbols of the entry points, address = code offset; none: "_start"
    // at entry_offset.
    const CodeSymbol* entry_symbols;
    uint64_t entry_symbol_count;
    ImageResolveFn resolve;
    void* context;
    // The build's settings the writers need: the main source's path for the
    // debug information (none: "program.cv"); a freestanding image's load
    // address and stack size.
    const char* main_source;
    uint64_t image_base;
    uint64_t stack_size;
};

// The build's code, data, imports, own functions and lines, with the start-up
// code at entry_offset and the target's resolve callback and its context; no
// entry symbols.
ImageProgram image_program_of(const BuildRecord* record, uint64_t entry_offset, ImageResolveFn resolve,
                              void* context);
