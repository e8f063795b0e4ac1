// Shared texts: one copy per text, told apart from texts of malloc, which are
// the only ones text_release frees (the sanitizer build checks each free).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/texts.h"

TEST(SharedTexts, OneCopyPerTextAcrossManyChunks) {
    std::vector<char*> first;
    for (int i = 0; i < 20000; i++) first.push_back(text_share(("name" + std::to_string(i)).c_str()));
    for (int i = 0; i < 20000; i++) {
        std::string name = "name" + std::to_string(i);
        ASSERT_EQ(text_share(name.c_str()), first[i]) << name;
        ASSERT_STREQ(first[i], name.c_str());
        ASSERT_TRUE(text_is_shared(first[i]));
    }
    // By length: a prefix is a text of its own.
    EXPECT_EQ(text_share_n("name12345", 5), text_share("name1"));
    EXPECT_NE(text_share(""), nullptr);
    EXPECT_EQ(text_share(nullptr), nullptr);
}

TEST(SharedTexts, OwnTextsAreFreedAndSharedOnesKept) {
    char* own = xstrdup("abc");
    EXPECT_FALSE(text_is_shared(own));
    EXPECT_FALSE(text_is_shared(nullptr));
    text_release(own);
    char* shared = text_share("abc");
    text_release(shared);
    text_release(nullptr);
    EXPECT_STREQ(text_share("abc"), "abc");
    EXPECT_EQ(text_share("abc"), shared);
    // A very long text gets a copy of its own.
    std::string long_text(5000, 'x');
    char* copy = text_share(long_text.c_str());
    EXPECT_FALSE(text_is_shared(copy));
    EXPECT_EQ(copy, std::string(5000, 'x'));
    text_release(copy);
}

// Whether a text is shared is kept per stretch of addresses: the answers must
// hold while new chunks are added between the questions, for own texts asked
// about before and after.
TEST(SharedTexts, AnswersHoldWhileChunksAreAdded) {
    std::vector<char*> own, shared;
    for (int i = 0; i < 30000; i++) {
        std::string name = "chunk_answer_" + std::to_string(i);
        own.push_back(xstrdup(name.c_str()));
        ASSERT_FALSE(text_is_shared(own.back()));
        shared.push_back(text_share(name.c_str()));
        ASSERT_TRUE(text_is_shared(shared.back()));
    }
    for (size_t i = 0; i < own.size(); i++) {
        ASSERT_FALSE(text_is_shared(own[i])) << i;
        ASSERT_TRUE(text_is_shared(shared[i])) << i;
        ASSERT_EQ(text_share(own[i]), shared[i]) << i;
        text_release(own[i]);
    }
    // Room asked about while it held own texts, then freed, may hold the
    // next chunks.
    for (int round = 0; round < 4; round++) {
        const size_t span = 4 * 64 * 1024;
        char* room = (char*)xmalloc(span);
        for (size_t at = 0; at < span; at += 4096) ASSERT_FALSE(text_is_shared(room + at));
        free(room);
        std::vector<char*> later;
        for (int i = 0; i < 12000; i++)
            later.push_back(text_share(("freed_room_" + std::to_string(round) + "_" + std::to_string(i)).c_str()));
        for (size_t i = 0; i < later.size(); i++) ASSERT_TRUE(text_is_shared(later[i])) << round << " " << i;
    }
}

// Sharing a shared text again gives that text; sharing a part of one (its tail,
// or the text after a NUL inside it) gives the shared copy of that part, which
// is a text of its own.
TEST(SharedTexts, SharingASharedTextOrAPartOfOne) {
    char* whole = text_share("tail_whole_name");
    EXPECT_EQ(text_share(whole), whole);
    char* tail = text_share(whole + 5);
    EXPECT_NE(tail, whole + 5);
    EXPECT_STREQ(tail, "whole_name");
    EXPECT_EQ(text_share("whole_name"), tail);
    EXPECT_EQ(text_share(tail), tail);
    char* with_nul = text_share_n("inner\0after_nul_part", 20);
    char* after = text_share(with_nul + 6);
    EXPECT_NE(after, with_nul + 6);
    EXPECT_STREQ(after, "after_nul_part");
    EXPECT_EQ(text_share(""), text_share(whole + strlen(whole)));
    EXPECT_NE(text_share(whole + strlen(whole)), whole + strlen(whole));
}
