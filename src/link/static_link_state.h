// The record the static-library linker keeps for one build: the libraries
// the program's externs name, the objects read from them, the symbols the
// program uses, and what linking made of them (the places of the symbols,
// the relocations still to apply, GOT slots, jump stubs, COMMON symbols).
// A back end that links static libraries embeds it in its context and hands
// it to the link functions (link/static_lib.h) with its build record.
//
// Positions, offsets and sizes are 64-bit, so that the 32-bit and the 64-bit
// hosts link alike.
#pragma once
#include <cstdint>

#include "base/hash.h"
#include "codegen/gen_tables.h"

// One ELF object accepted for linking.
struct ObjectFile {
    char* name;                    // own copy: the ".o" path, or "archive(member)"
    uint8_t* bytes;                // own copy of the object file
    uint64_t size;
    uint64_t section_headers;      // e_shoff
    uint16_t section_count;        // e_shnum
    int32_t symtab_index;          // -1 none
    int64_t* section_addresses;    // per section: offset in code or data, -1 not placed
    uint8_t* section_places;       // per section: 0 not placed, 1 code, 2 data
    uint8_t used;
};

// Where a symbol's address comes from.
struct SymbolTarget {
    int32_t kind;           // 0 none, 1 code offset, 2 data offset, 3 absolute, 4 import slot
    int64_t value;
    int32_t import_index;   // kind 4; else -1
};

// One relocation of a linked section, kept until the addresses are known.
struct StaticReloc {
    int32_t place;          // 1 code, 2 data: the buffer being patched
    uint64_t position;
    int32_t type;           // ELF relocation type
    int64_t addend;
    int32_t kind;
    int64_t value;
    int32_t import_index;
    int64_t got_slot;       // data offset of its GOT slot, -1 none
};

// An 8-byte data word holding a symbol's address.
struct GotSlot {
    uint64_t offset;
    int32_t kind;
    int64_t value;
    int32_t import_index;
};

// The best definition of a name among the objects linked in so far: the first
// symbol of the highest rank (2 GLOBAL, 1 WEAK, 0 COMMON) in object order.
struct StaticDefinition {
    uint64_t object;
    uint64_t symbol;
    uint8_t rank;
};

// The linker's lookups, so that no step scans the objects per name. Names are
// borrowed from the objects' string tables.
struct StaticLinkIndex {
    StaticDefinition* defs;
    uint64_t def_count;
    uint64_t def_capacity;
    NameIndex def_index;          // name -> position in defs
    // Every GLOBAL or WEAK definition of every object, chained per name in
    // object order; the index points at the first entry whose object may not
    // be linked in yet (it moves on as objects are).
    uint64_t* provider_objects;
    int64_t* provider_next;       // -1 at the end of a chain
    uint64_t provider_count;
    uint64_t provider_capacity;
    NameIndex provider_index;
    NameIndex common_index;       // name -> position in common_names
    // GOT slots by target (kind, value): open addressing, slot index + 1 (0 empty).
    uint64_t* got_table;
    uint64_t got_table_capacity;  // 0 or a power of two
    // The most bytes of code, and of data, that linking may grow the program
    // to (0: STATIC_LINK_MAX_BYTES).
    uint64_t size_limit;
};

// Zeroed at the start of every build; static_link_free releases what it owns.
// Paths are own copies; lines, columns and files belong to the first extern
// that named them.
struct StaticLink {
    char** static_libs;
    uint64_t static_lib_count;
    uint64_t static_lib_capacity;
    int32_t* static_lib_lines;
    int32_t* static_lib_columns;
    const char** static_lib_files;
    NameIndex static_lib_index;           // path -> position in static_libs
    ObjectFile* objects;
    uint64_t object_count;
    uint64_t object_capacity;
    // The symbols the program uses from static libraries (borrowed names); the
    // position is the symbol index that the back end's patch records carry.
    const char** static_symbols;
    uint64_t static_symbol_count;
    uint64_t static_symbol_capacity;
    int32_t* static_symbol_lines;
    int32_t* static_symbol_columns;
    const char** static_symbol_files;
    NameIndex static_symbol_index;        // name -> symbol index
    SymbolTarget* static_targets;         // one per static symbol, filled by linking
    StaticReloc* static_relocs;
    uint64_t static_reloc_count;
    uint64_t static_reloc_capacity;
    GotSlot* got_slots;
    uint64_t got_slot_count;
    uint64_t got_slot_capacity;
    int64_t* import_stubs;                // per import: code offset of a jump stub, -1 none
    uint64_t import_stub_capacity;
    // The jump stubs' rel32 fields, each to the slot of its import (the
    // writer patches them with the back end's own import fields).
    FixupList stub_fixups;
    const char** common_names;            // COMMON symbols (names borrowed from the objects)
    uint64_t* common_offsets;
    uint64_t common_count;
    uint64_t common_capacity;
    StaticLinkIndex index;
};
