#include "codegen/type_facts.h"

#include <cstdlib>

#include "base/memory.h"

TypeFact* type_facts_claim(TypeFactCache* cache, const void* key) {
    if (!cache->slots) cache->slots = (TypeFact*)xcalloc(TYPE_FACT_SLOTS, sizeof(TypeFact));
    uintptr_t address = (uintptr_t)key;
    TypeFact* fact = &cache->slots[((address >> 4) ^ (address >> 12)) & (TYPE_FACT_SLOTS - 1)];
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
