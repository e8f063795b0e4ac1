#include "codegen/expr_facts.h"

#include <cstdlib>

#include "base/memory.h"

uint8_t expr_facts_get(const ExprFactCache* cache, const ExprNode* key, int64_t* value) {
    if (!cache || !key) return 0;
    uint64_t at = ptr_index_find(&cache->index, key);
    if (at == NAME_INDEX_NONE) return 0;
    if (value) *value = cache->facts[at].value;
    return cache->facts[at].flags;
}

void expr_facts_put(ExprFactCache* cache, const ExprNode* key, uint8_t flags, bool store_value, int64_t value) {
    if (!cache || !key) return;
    uint64_t at = ptr_index_find(&cache->index, key);
    if (at == NAME_INDEX_NONE) {
        if (cache->count == cache->capacity)
            array_grow((void**)&cache->facts, cache->count, &cache->capacity, sizeof(ExprFact), 64);
        at = cache->count++;
        cache->facts[at] = ExprFact{};
        ptr_index_add(&cache->index, key, at);
    }
    cache->facts[at].flags |= flags;
    if (store_value) cache->facts[at].value = value;
}

void expr_facts_free(ExprFactCache* cache) {
    ptr_index_free(&cache->index);
    free(cache->facts);
    *cache = ExprFactCache{};
}
