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
