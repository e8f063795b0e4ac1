// The values of Enum.Variant that the back ends fold into constants: an index
// of every variant of the program's enums, keyed "Enum\x1FVariant". Only the
// enum that layout finds for a name (the first) counts. A back end keeps one
// record (zeroed to start) and asks enum_variants_value; the index is built at
// the first question and again whenever the declaration list changes.
#pragma once
#include <cstdint>

#include "base/hash.h"

struct DeclList;

struct EnumVariants {
    NameIndex index;        // key -> position in keys and values
    char** keys;            // own copies
    int64_t* values;
    uint64_t count;
    uint64_t capacity;
    const DeclList* decls;  // the list the index was built for, and its length then
    uint64_t decl_count;
};

// The value of enum_name.variant among decls, or false when there is none.
bool enum_variants_value(EnumVariants* variants, DeclList* decls, const char* enum_name, const char* variant,
                         int64_t* value);
// Frees the index and zeroes the record.
void enum_variants_free(EnumVariants* variants);
