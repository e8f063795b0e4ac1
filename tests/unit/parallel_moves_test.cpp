// The order of simultaneous register moves: carried out one at a time on a
// simulated register file, the ordered moves must leave every destination
// holding what its source held before any move, touch no register besides the
// destinations and the scratch, and use the scratch only to break cycles.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <random>
#include <vector>

#include "codegen/parallel_moves.h"

namespace {

constexpr int32_t kScratch = 31;

struct Outcome {
    std::vector<int32_t> dst, src;
    int32_t regs[32];
};

Outcome run(const std::vector<int32_t>& dst, const std::vector<int32_t>& src) {
    Outcome o;
    int32_t out_dst[2 * PARALLEL_MOVES_MAX], out_src[2 * PARALLEL_MOVES_MAX];
    int32_t n = parallel_moves_order(dst.data(), src.data(), (int32_t)dst.size(), kScratch, out_dst, out_src);
    o.dst.assign(out_dst, out_dst + n);
    o.src.assign(out_src, out_src + n);
    for (int32_t r = 0; r < 32; r++) o.regs[r] = 100 + r;
    for (int32_t i = 0; i < n; i++) o.regs[out_dst[i]] = o.regs[out_src[i]];
    return o;
}

void expect_parallel(const std::vector<int32_t>& dst, const std::vector<int32_t>& src, const char* what) {
    Outcome o = run(dst, src);
    bool written[32] = {};
    for (size_t i = 0; i < dst.size(); i++) {
        EXPECT_EQ(o.regs[dst[i]], 100 + src[i]) << what << ": move " << i;
        written[dst[i]] = true;
    }
    for (int32_t r = 0; r < 31; r++) {
        if (written[r]) continue;
        EXPECT_EQ(o.regs[r], 100 + r) << what << ": register " << r << " was clobbered";
    }
}

TEST(ParallelMoves, TableOfShapes) {
    struct Case {
        const char* what;
        std::vector<int32_t> dst, src;
        size_t moves;   // how many single moves the order takes
    };
    const Case cases[] = {
        {"nothing", {}, {}, 0},
        {"moves onto themselves are dropped", {0, 1}, {0, 1}, 0},
        {"independent", {0, 1}, {5, 6}, 2},
        {"chain: x1 <- x0 must go before x0 <- x2", {0, 1}, {2, 0}, 2},
        {"swap", {0, 1}, {1, 0}, 3},
        {"three-cycle", {0, 1, 2}, {1, 2, 0}, 4},
        {"cycle with a tail", {0, 1, 3}, {1, 0, 1}, 4},
        {"one source to two destinations", {0, 1}, {2, 2}, 2},
        {"two cycles", {0, 1, 2, 3}, {1, 0, 3, 2}, 6},
    };
    for (const Case& c : cases) {
        expect_parallel(c.dst, c.src, c.what);
        EXPECT_EQ(run(c.dst, c.src).dst.size(), c.moves) << c.what;
    }
    // The swap goes through the scratch exactly once, first.
    Outcome swap = run({0, 1}, {1, 0});
    EXPECT_EQ(swap.dst[0], kScratch);
    EXPECT_EQ(swap.src[0], 1);
}

TEST(ParallelMoves, RandomPermutationsAndFanOut) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; round++) {
        int32_t n = 1 + (int32_t)(rng() % 8);
        std::vector<int32_t> regs(12);
        for (int32_t r = 0; r < 12; r++) regs[r] = r;
        std::shuffle(regs.begin(), regs.end(), rng);
        std::vector<int32_t> dst(regs.begin(), regs.begin() + n), src(n);
        for (int32_t i = 0; i < n; i++) src[i] = (int32_t)(rng() % 12);   // any register, repeats allowed
        expect_parallel(dst, src, "random");
        if (HasFailure()) return;
    }
}

}  // namespace
