// Answers a code generator keeps about the types it meets over and over (the
// integer facts, the struct a name names, the layout size, whether the back
// end can hold the type): one record per type, found by address in a small
// direct-mapped table. A shared type (type_share) is kept by its own address;
// a named type's answers depend on its name alone, so any other named type is
// kept by its name when that is a shared text (texts.h). Both are never
// changed or freed, so an address stands for one type for the whole build. A
// record whose slot another type needs is dropped and worked out again when
// asked.
//
// What a target supplies: the answers themselves. It asks type_facts_of for
// the record, fills the fields it works out and sets their bits in known.
#pragma once
#include <cstdint>

#include "base/texts.h"
#include "codegen/address_slot.h"
#include "codegen/gen_tables.h"
#include "front/ast.h"

enum : uint8_t {
    TYPE_FACT_STRUCT = 1,      // struct_decl
    TYPE_FACT_INT = 2,         // info
    TYPE_FACT_SIZE = 4,        // size
    TYPE_FACT_SUPPORTED = 8,   // supported
};

struct TypeFact {
    const void* key;   // the type or its name; null: an empty slot
    Decl* struct_decl;
    IntInfo info;
    int32_t size;
    uint8_t known;     // TYPE_FACT_* bits
    uint8_t supported;
};

constexpr uint32_t TYPE_FACT_SLOT_BITS = 8;
constexpr uint64_t TYPE_FACT_SLOTS = (uint64_t)1 << TYPE_FACT_SLOT_BITS;

struct TypeFactCache {
    TypeFact* slots;   // TYPE_FACT_SLOTS records, made at the first question
};

// The slot for key, emptied and given to key when it held another.
TypeFact* type_facts_claim(TypeFactCache* cache, const void* key);
void type_facts_free(TypeFactCache* cache);

// The record of type; null for a type that is not kept.
inline TypeFact* type_facts_of(TypeFactCache* cache, const TypeRef* type) {
    if (!type) return nullptr;
    const void* key = type;
    if (!type->shared) {
        if (type->kind != TYPE_NAMED || !type->name || !text_is_shared(type->name)) return nullptr;
        key = type->name;
    }
    if (cache->slots) {
        TypeFact* fact = &cache->slots[address_slot(key, TYPE_FACT_SLOT_BITS)];
        if (fact->key == key) return fact;
    }
    return type_facts_claim(cache, key);
}
