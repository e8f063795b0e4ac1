// Hashing and the name index: an open-addressing table from names to 64-bit
// values (usually positions in a table the caller owns). Every lookup by name
// over something that grows with the program goes through one of these.
//
// The index borrows its keys: a key must stay valid, and keep its text, while
// it is in the index (table entries' own name copies serve well).
#pragma once
#include <cstddef>
#include <cstdint>

uint32_t hash_bytes(const void* bytes, size_t length);
uint32_t hash_text(const char* text);

// hash_text's hash and the text's length (to its NUL) in one pass.
inline uint32_t hash_text_length(const char* text, size_t* length) {
    const unsigned char* p = (const unsigned char*)text;
    uint32_t h = 2166136261u;
    for (;; p += 4) {
        if (!p[0]) break;
        h = (h ^ p[0]) * 16777619u;
        if (!p[1]) {
            p += 1;
            break;
        }
        h = (h ^ p[1]) * 16777619u;
        if (!p[2]) {
            p += 2;
            break;
        }
        h = (h ^ p[2]) * 16777619u;
        if (!p[3]) {
            p += 3;
            break;
        }
        h = (h ^ p[3]) * 16777619u;
    }
    *length = (size_t)(p - (const unsigned char*)text);
    return h;
}

constexpr uint64_t NAME_INDEX_NONE = ~(uint64_t)0;

struct NameSlot {
    const char* key;   // null: empty
    uint64_t value;
    uint32_t hash;
    uint32_t length;   // the key's, up to UINT32_MAX (a longer key is compared in full)
};

struct NameIndex {
    NameSlot* slots;
    uint64_t capacity;   // 0 or a power of two
    uint64_t count;
};

// Adds key -> value unless the key is there already, in which case the first
// value stays. True when added.
bool name_index_add(NameIndex* index, const char* key, uint64_t value);
// Makes room for count keys in all, so that adding up to that many grows the
// table no more.
void name_index_reserve(NameIndex* index, uint64_t count);
// Adds key -> value, replacing the value of a key that is there already.
void name_index_set(NameIndex* index, const char* key, uint64_t value);
// The value of key, or NAME_INDEX_NONE.
uint64_t name_index_find(const NameIndex* index, const char* key);
// The same for a key given as length bytes that need not end in NUL.
uint64_t name_index_find_n(const NameIndex* index, const char* key, size_t length);
// Removes key; true when it was there.
bool name_index_remove(NameIndex* index, const char* key);
// Empties the index and frees its slots.
void name_index_free(NameIndex* index);

// The same for keys that are addresses (records by identity): an
// open-addressing table from pointers to 64-bit values. Null is no key.
struct PtrSlot {
    const void* key;   // null: empty
    uint64_t value;
};

struct PtrIndex {
    PtrSlot* slots;
    uint64_t capacity;   // 0 or a power of two
    uint64_t count;
};

// Adds key -> value unless the key is there already (the first value stays).
// True when added.
bool ptr_index_add(PtrIndex* index, const void* key, uint64_t value);
// Adds key -> value, replacing the value of a key that is there already.
void ptr_index_set(PtrIndex* index, const void* key, uint64_t value);
// The value of key, or NAME_INDEX_NONE.
uint64_t ptr_index_find(const PtrIndex* index, const void* key);
// Empties the index and frees its slots.
void ptr_index_free(PtrIndex* index);
