// The shared statement-walk records: the loop patch lists as loops open and
// close past their first capacity, and the patching of a function's gotos
// (backward and forward, and the first goto whose label is missing).
#include <gtest/gtest.h>

#include <cstdint>

#include "base/bytebuf.h"
#include "codegen/gen_tables.h"
#include "codegen/stmt_walk.h"

namespace {

uint32_t field_at(const ByteBuf* code, uint64_t position) {
    uint32_t value = 0;
    for (int b = 0; b < 4; b++) value |= (uint32_t)code->data[position + b] << (8 * b);
    return value;
}

TEST(StmtWalk, LoopListsKeepEachLoopsEntriesAcrossGrowth) {
    LoopLists loops = {};
    // Deep enough to grow the arrays twice; each loop's lists hold its depth.
    for (int32_t depth = 1; depth <= 40; depth++) {
        ASSERT_EQ(loop_lists_push(&loops), depth);
        u64vec_push(loop_lists_breaks(&loops), (uint64_t)depth);
        u64vec_push(loop_lists_continues(&loops), (uint64_t)depth + 1000);
    }
    for (int32_t depth = 40; depth >= 1; depth--) {
        ASSERT_EQ(loops.depth, depth);
        ASSERT_EQ(loop_lists_breaks(&loops)->count, 1u);
        EXPECT_EQ(loop_lists_breaks(&loops)->items[0], (uint64_t)depth);
        EXPECT_EQ(loop_lists_continues(&loops)->items[0], (uint64_t)depth + 1000);
        loop_lists_pop(&loops);
    }
    loop_lists_pop(&loops);   // nothing open: stays at depth 0
    EXPECT_EQ(loops.depth, 0);
    // A loop opened again starts with empty lists.
    loop_lists_push(&loops);
    EXPECT_EQ(loop_lists_breaks(&loops)->count, 0u);
    EXPECT_EQ(loop_lists_continues(&loops)->count, 0u);
    loop_lists_free(&loops);
    EXPECT_EQ(loops.breaks, nullptr);
    EXPECT_EQ(loops.capacity, 0);
}

TEST(StmtWalk, GotosGetTheDistanceToTheirLabelAndAMissingLabelIsNamed) {
    ByteBuf code = {};
    for (int i = 0; i < 64; i++) buf_append(&code, "\xAA", 1);
    LabelList labels = {}, gotos = {};
    label_list_add(&labels, "top", 4);
    label_list_add(&labels, "end", 60);
    label_list_add(&gotos, "end", 10);   // forward: 60 - 14
    label_list_add(&gotos, "top", 30);   // backward: 4 - 34
    EXPECT_EQ(stmt_walk_patch_gotos(&labels, &gotos, &code), nullptr);
    EXPECT_EQ(field_at(&code, 10), 46u);
    EXPECT_EQ(field_at(&code, 30), (uint32_t)-30);
    EXPECT_EQ(code.data[9], 0xAA);
    EXPECT_EQ(code.data[14], 0xAA);

    label_list_add(&gotos, "nowhere", 40);
    label_list_add(&gotos, "gone", 50);
    const char* missing = stmt_walk_patch_gotos(&labels, &gotos, &code);
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(missing, "nowhere");
    EXPECT_EQ(field_at(&code, 40), 0xAAAAAAAAu);
    label_list_free(&labels);
    label_list_free(&gotos);
    buf_free(&code);
}

}  // namespace
