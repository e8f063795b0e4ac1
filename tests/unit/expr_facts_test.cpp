#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codegen/expr_facts.h"
#include "front/ast.h"

namespace {

// Facts are told apart by node, kept through the move from the cache's own
// room to the heap, and gathered flag by flag.
TEST(ExprFacts, EveryNodeKeepsItsOwnFactsPastTheInlineRoom) {
    const uint64_t count = 3 * EXPR_FACTS_INLINE + 5;
    std::vector<ExprNode> nodes(count);
    ExprFactCache cache = {};
    for (int round = 0; round < 2; round++) {
        for (uint64_t i = 0; i < count; i++) {
            EXPECT_EQ(expr_facts_get(&cache, &nodes[i], nullptr), 0) << i;
            expr_facts_put(&cache, &nodes[i], EXPR_FACT_CONST_KNOWN, true, (int64_t)(i * 7) - 50);
            // The earlier nodes get a second flag as the cache fills, with
            // their values left alone.
            if (i >= 2) expr_facts_put(&cache, &nodes[i - 2], EXPR_FACT_PURE_KNOWN, false, 999);
            for (uint64_t j = 0; j <= i; j++) {
                int64_t value = 0;
                uint8_t flags = EXPR_FACT_CONST_KNOWN | (j + 2 <= i ? EXPR_FACT_PURE_KNOWN : 0);
                ASSERT_EQ(expr_facts_get(&cache, &nodes[j], &value), flags) << i << " " << j;
                ASSERT_EQ(value, (int64_t)(j * 7) - 50) << i << " " << j;
            }
        }
        // Emptied: no node has facts, and the cache fills again from the start.
        expr_facts_free(&cache);
    }
    EXPECT_EQ(expr_facts_get(&cache, &nodes[0], nullptr), 0);
    EXPECT_EQ(expr_facts_get(nullptr, &nodes[0], nullptr), 0);
    expr_facts_put(&cache, nullptr, EXPR_FACT_CONST_KNOWN, true, 1);
    EXPECT_EQ(expr_facts_get(&cache, nullptr, nullptr), 0);
}

}  // namespace
