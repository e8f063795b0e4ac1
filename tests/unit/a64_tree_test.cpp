// The bytes of the ARM64 tree tier's prologue: the stack-limit check comes
// before the saves of the value-stack registers, so a frame past the limit is
// reported before anything is stored into it.
#include <gtest/gtest.h>

#include <cstring>

#include "arm64/a64_tree.h"

namespace {

uint32_t word_at(const A64Gen& gen, uint64_t position) {
    uint32_t w;
    memcpy(&w, gen.code.data + position, 4);
    return w;
}

// The position of the first word matching value under mask, from start.
uint64_t find_word(const A64Gen& gen, uint64_t start, uint32_t mask, uint32_t value) {
    for (uint64_t p = start; p + 4 <= gen.code.length; p += 4)
        if ((word_at(gen, p) & mask) == value) return p;
    return ~(uint64_t)0;
}

TEST(A64Tree, PrologueChecksTheStackBeforeSavingTheValueStackRegisters) {
    A64Gen gen = {};
    a64_emit(&gen, 0xD4200000u);   // BRK #0 where the runtime would begin
    gen.rt[RT_FAIL_STACK] = 0;          // a routine before the function
    a64_emit(&gen, 0xD65F03C0u);
    gen.rt[RT_FAIL_STACK] = 4;
    uint64_t start = gen.code.length;
    gen.vregs_on = 1;
    a64_emit_prologue(&gen, true);
    // Five value-stack registers used, then the function's one epilogue.
    gen.vregs_used = 5;
    a64_emit_epilogue(&gen);
    a64_finish_function(&gen);

    uint64_t check = find_word(gen, start, 0xFF00001Fu, 0x54000002u);   // B.HS over the report
    uint64_t report = find_word(gen, start, 0xFC000000u, 0x94000000u);   // BL RT_FAIL_STACK
    ASSERT_NE(check, ~(uint64_t)0);
    ASSERT_NE(report, ~(uint64_t)0);
    EXPECT_LT(check, report);
    // The saves follow the report, and the check's skip lands on them.
    EXPECT_GT(gen.save_slot_pos, report);
    uint64_t target = check + (uint64_t)(int64_t)((int32_t)(word_at(gen, check) << 8) >> 13) * 4;
    EXPECT_EQ(target, gen.save_slot_pos);
    // No frame words before them: the five-word area starts at SP + 8.
    EXPECT_EQ(word_at(gen, gen.save_slot_pos), 0xA900E3F7u);       // STP X23, X24, [SP, #8]
    EXPECT_EQ(word_at(gen, gen.save_slot_pos + 8), 0xF80283FBu);   // STUR X27, [SP, #40]
    a64_gen_free(&gen);
}

}  // namespace
