// The heap under the patterns a compile makes: many small blocks, tables that
// grow and move on, freed large blocks cut up again, aligned chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Block {
    unsigned char* p;
    size_t size;
    unsigned char fill;
};

void fill(Block* b) { memset(b->p, b->fill, b->size); }

bool intact(const Block& b) {
    for (size_t i = 0; i < b.size; i++)
        if (b.p[i] != b.fill) return false;
    return true;
}

// Sizes across the small classes, the stepped large classes and the edges
// between them.
const size_t kSizes[] = {0, 1, 15, 16, 17, 100, 1024, 1025, 2048, 4096, 4097, 5000, 65535, 65536, 70000, 300000};

}  // namespace

TEST(Heap, BlocksNeverOverlapWhenFreedMemoryIsReused) {
    std::vector<Block> live;
    unsigned char next_fill = 1;
    // Three rounds: allocate a mix, free every other block (the large ones
    // then serve later requests), allocate again, and check every live block
    // still holds its own bytes.
    for (int round = 0; round < 3; round++) {
        for (int repeat = 0; repeat < 40; repeat++) {
            for (size_t size : kSizes) {
                Block b = {(unsigned char*)malloc(size), size, next_fill++};
                ASSERT_NE(b.p, nullptr);
                if (!next_fill) next_fill = 1;
                fill(&b);
                live.push_back(b);
            }
        }
        std::vector<Block> kept;
        for (size_t i = 0; i < live.size(); i++) {
            if (i % 2)
                free(live[i].p);
            else
                kept.push_back(live[i]);
        }
        live = kept;
        for (const Block& b : live) ASSERT_TRUE(intact(b)) << "a block of " << b.size << " bytes was overwritten";
    }
    for (const Block& b : live) free(b.p);
}

TEST(Heap, CallocClearsReusedBlocks) {
    for (size_t size : kSizes) {
        if (!size) continue;
        std::vector<void*> dirty;
        for (int i = 0; i < 8; i++) {
            void* p = malloc(size);
            memset(p, 0xA5, size);
            dirty.push_back(p);
        }
        for (void* p : dirty) free(p);
        for (int i = 0; i < 8; i++) {
            unsigned char* p = (unsigned char*)calloc(size, 1);
            ASSERT_NE(p, nullptr);
            for (size_t k = 0; k < size; k++) ASSERT_EQ(p[k], 0) << size << "-byte block, byte " << k;
            dirty[i] = p;
        }
        for (void* p : dirty) free(p);
    }
}

TEST(Heap, ReallocKeepsTheBytesAsTablesGrow) {
    // Two tables grow side by side, so each grows in place while it is the
    // newest block and moves once the other has passed it.
    unsigned char* a = nullptr;
    unsigned char* b = nullptr;
    size_t a_size = 0, b_size = 0;
    for (size_t size = 8; size <= (size_t)6 << 20; size = size * 3 / 2 + 8) {
        a = (unsigned char*)realloc(a, size);
        ASSERT_NE(a, nullptr);
        for (size_t k = 0; k < a_size; k++) ASSERT_EQ(a[k], (unsigned char)(k * 7)) << "after growing to " << size;
        for (size_t k = a_size; k < size; k++) a[k] = (unsigned char)(k * 7);
        a_size = size;
        b = (unsigned char*)realloc(b, size / 2 + 1);
        ASSERT_NE(b, nullptr);
        for (size_t k = 0; k < b_size; k++) ASSERT_EQ(b[k], (unsigned char)(k * 13)) << "after growing to " << size;
        for (size_t k = b_size; k < size / 2 + 1; k++) b[k] = (unsigned char)(k * 13);
        b_size = size / 2 + 1;
    }
    // Shrinking keeps the front.
    a = (unsigned char*)realloc(a, 100);
    for (size_t k = 0; k < 100; k++) ASSERT_EQ(a[k], (unsigned char)(k * 7));
    free(a);
    free(b);
}

TEST(Heap, AlignedBlocksAndBlocksBeyondTheLargestClass) {
    for (size_t alignment : {(size_t)32, (size_t)4096, (size_t)65536}) {
        void* p = aligned_alloc(alignment, alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % alignment, 0u);
        memset(p, 0x5A, alignment);
        void* q = nullptr;
        ASSERT_EQ(posix_memalign(&q, alignment, 100), 0);
        EXPECT_EQ((uintptr_t)q % alignment, 0u);
        memset(q, 0x3C, 100);
        // Growing an aligned block keeps its bytes.
        unsigned char* grown = (unsigned char*)realloc(q, 10000);
        ASSERT_NE(grown, nullptr);
        for (int k = 0; k < 100; k++) ASSERT_EQ(grown[k], 0x3C);
        free(grown);
        for (size_t k = 0; k < alignment; k++) ASSERT_EQ(((unsigned char*)p)[k], 0x5A);
        free(p);
    }
    // 96 MiB: a mapping of its own; only the pages written are touched.
    size_t big = (size_t)96 << 20;
    unsigned char* p = (unsigned char*)calloc(big, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[big - 1], 0);
    p[0] = 1;
    p[big - 1] = 2;
    unsigned char* q = (unsigned char*)realloc(p, big + 4096);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[big - 1], 2);
    free(q);
}
