// The name index against a plain map over a long random run of adds, sets,
// finds and removes (removal's backward shift is where such tables break).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"

TEST(NameIndex, AgreesWithAMapOverARandomRun) {
    // The keys live in one vector that never reallocates, since the index
    // borrows them.
    std::vector<std::string> keys;
    keys.reserve(3000);
    for (int i = 0; i < 3000; i++) keys.push_back("k" + std::to_string(i));
    std::mt19937 random(7);
    NameIndex index = {};
    std::map<std::string, uint64_t> model;
    for (int step = 0; step < 200000; step++) {
        const std::string& key = keys[random() % keys.size()];
        uint64_t value = random();
        switch (random() % 4) {
            case 0: {
                bool added = name_index_add(&index, key.c_str(), value);
                EXPECT_EQ(added, model.count(key) == 0);
                model.emplace(key, value);
                break;
            }
            case 1:
                name_index_set(&index, key.c_str(), value);
                model[key] = value;
                break;
            case 2:
                EXPECT_EQ(name_index_remove(&index, key.c_str()), model.erase(key) == 1);
                break;
            default: {
                auto it = model.find(key);
                EXPECT_EQ(name_index_find(&index, key.c_str()), it == model.end() ? NAME_INDEX_NONE : it->second);
            }
        }
        ASSERT_EQ(index.count, model.size());
    }
    for (const std::string& key : keys) {
        auto it = model.find(key);
        ASSERT_EQ(name_index_find(&index, key.c_str()), it == model.end() ? NAME_INDEX_NONE : it->second) << key;
    }
    name_index_free(&index);
    EXPECT_EQ(name_index_find(&index, "k1"), NAME_INDEX_NONE);
}

// Room made ahead holds exactly the keys asked for: the table has the size
// adding them one by one would give it, keeps what it held, and does not
// grow while they go in.
TEST(NameIndex, ReserveMakesRoomAheadWithoutLosingKeys) {
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; i++) keys.push_back("r" + std::to_string(i));
    for (uint64_t n : {1ull, 12ull, 13ull, 700ull, 1000ull}) {
        NameIndex grown = {};
        for (uint64_t i = 0; i < n; i++) name_index_add(&grown, keys[i].c_str(), i);
        NameIndex reserved = {};
        name_index_add(&reserved, keys[0].c_str(), 0);
        name_index_reserve(&reserved, n);
        uint64_t capacity = reserved.capacity;
        for (uint64_t i = 1; i < n; i++) name_index_add(&reserved, keys[i].c_str(), i);
        EXPECT_EQ(reserved.capacity, capacity) << n;
        EXPECT_EQ(reserved.capacity, grown.capacity) << n;
        for (uint64_t i = 0; i < n; i++) EXPECT_EQ(name_index_find(&reserved, keys[i].c_str()), i) << n;
        EXPECT_EQ(name_index_find(&reserved, "absent"), NAME_INDEX_NONE);
        name_index_free(&grown);
        name_index_free(&reserved);
    }
    NameIndex empty = {};
    name_index_reserve(&empty, 0);
    EXPECT_EQ(empty.capacity, 0u);
}

TEST(NameIndex, FindsKeysGivenByLength) {
    NameIndex index = {};
    name_index_add(&index, "while", 1);
    name_index_add(&index, "whi", 2);
    const char* text = "while_x";
    EXPECT_EQ(name_index_find_n(&index, text, 5), 1u);
    EXPECT_EQ(name_index_find_n(&index, text, 3), 2u);
    EXPECT_EQ(name_index_find_n(&index, text, 4), NAME_INDEX_NONE);
    EXPECT_EQ(name_index_find_n(&index, text, 7), NAME_INDEX_NONE);
    name_index_free(&index);
}

TEST(PtrIndex, AgreesWithAMapAndKeepsTheFirstValue) {
    // Addresses of one array: neighbours differ in their low bits only,
    // which is where a poor hash would pile them into one run.
    std::vector<uint64_t> cells(5000);
    std::mt19937 random(11);
    PtrIndex index = {};
    std::map<const void*, uint64_t> model;
    for (int step = 0; step < 100000; step++) {
        const void* key = &cells[random() % cells.size()];
        uint64_t value = random();
        if (random() % 3 == 0) {
            ptr_index_set(&index, key, value);
            model[key] = value;
        } else {
            EXPECT_EQ(ptr_index_add(&index, key, value), model.count(key) == 0);
            model.emplace(key, value);
        }
        ASSERT_EQ(index.count, model.size());
    }
    for (const uint64_t& cell : cells) {
        auto it = model.find(&cell);
        ASSERT_EQ(ptr_index_find(&index, &cell), it == model.end() ? NAME_INDEX_NONE : it->second);
    }
    EXPECT_EQ(ptr_index_find(&index, nullptr), NAME_INDEX_NONE);
    ptr_index_free(&index);
    EXPECT_EQ(ptr_index_find(&index, &cells[0]), NAME_INDEX_NONE);
}

// A key is found by its text wherever that text lies, not only at the address
// it was added with; keys of one hash and one length stay apart ("yiijsv" and
// "ktodoe" share their 32-bit hash).
TEST(NameIndex, FindsKeysByTextAtAnyAddressAndKeepsCollidingKeysApart) {
    const char* keys[] = {"yiijsv", "ktodoe", "yiijs", "k", "yiijsvx"};
    ASSERT_EQ(hash_text("yiijsv"), hash_text("ktodoe"));
    NameIndex index = {};
    for (uint64_t i = 0; i < 5; i++) ASSERT_TRUE(name_index_add(&index, keys[i], i));
    EXPECT_FALSE(name_index_add(&index, std::string("ktodoe").c_str(), 9));
    for (uint64_t i = 0; i < 5; i++) {
        std::string copy = keys[i];
        EXPECT_EQ(name_index_find(&index, copy.c_str()), i) << copy;
        EXPECT_EQ(name_index_find_n(&index, copy.c_str(), copy.size()), i) << copy;
        size_t length = 0;
        EXPECT_EQ(hash_text_length(copy.c_str(), &length), hash_bytes(copy.c_str(), copy.size())) << copy;
        EXPECT_EQ(length, copy.size());
    }
    EXPECT_EQ(name_index_find(&index, "ktodoz"), NAME_INDEX_NONE);
    EXPECT_TRUE(name_index_remove(&index, std::string("yiijsv").c_str()));
    EXPECT_EQ(name_index_find(&index, "yiijsv"), NAME_INDEX_NONE);
    EXPECT_EQ(name_index_find(&index, "ktodoe"), 1u);
    name_index_free(&index);
}
