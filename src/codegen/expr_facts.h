// Answers already found for the nodes of the expression being compiled, keyed
// by node, so that a walk over a chain asks about each node once. The meaning
// of the flag bits belongs to the caller; both tree tiers use this table.
#pragma once
#include <cstdint>

#include "base/hash.h"

struct ExprNode;

struct ExprFact {
    uint8_t flags;
    int64_t value;
};

struct ExprFactCache {
    PtrIndex index;      // node -> its position in facts
    ExprFact* facts;
    uint64_t count;
    uint64_t capacity;
};

// The flags recorded for key (0 when none), and its value into *value when
// value is not null.
uint8_t expr_facts_get(const ExprFactCache* cache, const ExprNode* key, int64_t* value);
// Adds flags to key's entry; with store_value, value becomes its value.
void expr_facts_put(ExprFactCache* cache, const ExprNode* key, uint8_t flags, bool store_value, int64_t value);
void expr_facts_free(ExprFactCache* cache);
