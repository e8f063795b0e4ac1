/*
 * Claims and frees the records of a direct-mapped cache whose table is allocated at the first
 * claim.
 */
#include "codegen/type_facts.h"

#include <cstdlib>

#include "base/memory.h"

TypeFact* type_facts_claim(TypeFactCache* cache, const void* key) {
    if (!cache->slots) cache->slots = (TypeFact*)xcalloc(TYPE_FACT_SLOTS, sizeof(TypeFact));
    TypeFact* fact = &cache->slots[address_slot(key, TYPE_FACT_SLOT_BITS)];
    // A different key in the slot loses its answers, known bits included.
    if (fact->key != key) {
        *fact = TypeFact{};
        fact->key = key;
    }
    return fact;
}

void type_facts_free(TypeFactCache* cache) {
    free(cache->slots);
    cache->slots = nullptr;
}
