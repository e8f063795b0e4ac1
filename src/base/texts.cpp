// The shared texts live in chunks aligned to their size, so the chunk of an
// address is found by masking it; a set of the chunks' addresses answers
// whether a text is shared. The texts are found by content through an
// open-addressing table. Each chunk begins with a bitmap with one bit for each
// of its bytes, set where a shared text begins, so that a text shared already
// is known as one without reading it.
#include "base/texts.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/hash.h"
#include "base/memory.h"

namespace {

constexpr size_t CHUNK_BYTES = TEXT_CHUNK_BYTES;
constexpr size_t BITMAP_BYTES = CHUNK_BYTES / 8;
// Longer texts get copies of their own: a chunk holds many texts.
constexpr size_t LONGEST_SHARED = 1024;
constexpr uintptr_t ANSWER_SHARED = 1, ANSWER_OTHER = 2;

struct TextSlot {
    const char* text;   // null: empty
    uint32_t hash;
    uint32_t length;
};

struct SharedTexts {
    TextSlot* slots;
    uint64_t capacity;   // 0 or a power of two
    uint64_t count;
    PtrIndex chunks;     // the chunks' first addresses
    char* next;          // the unused rest of the newest chunk
    char* end;
};

SharedTexts shared;

uintptr_t chunk_of(const void* p) {
    return (uintptr_t)p & ~(uintptr_t)(CHUNK_BYTES - 1);
}

void grow_table() {
    uint64_t capacity = shared.capacity ? shared.capacity * 2 : 1024;
    if (capacity > SIZE_MAX / sizeof(TextSlot)) out_of_memory(SIZE_MAX);
    TextSlot* slots = (TextSlot*)xcalloc((size_t)capacity, sizeof(TextSlot));
    uint64_t mask = capacity - 1;
    for (uint64_t i = 0; i < shared.capacity; i++) {
        if (!shared.slots[i].text) continue;
        uint64_t j = shared.slots[i].hash & mask;
        while (slots[j].text) j = (j + 1) & mask;
        slots[j] = shared.slots[i];
    }
    free(shared.slots);
    shared.slots = slots;
    shared.capacity = capacity;
}

char* store(const char* text, size_t length) {
    if ((size_t)(shared.end - shared.next) < length + 1) {
        char* chunk = (char*)aligned_alloc(CHUNK_BYTES, CHUNK_BYTES);
        if (!chunk) out_of_memory(CHUNK_BYTES);
        ptr_index_add(&shared.chunks, chunk, 0);
        // An address once answered "not shared" may be in this chunk.
        memset(text_answers, 0, sizeof text_answers);
        memset(chunk, 0, BITMAP_BYTES);
        shared.next = chunk + BITMAP_BYTES;
        shared.end = chunk + CHUNK_BYTES;
    }
    char* copy = shared.next;
    shared.next += length + 1;
    size_t at = (size_t)(copy - (char*)chunk_of(copy));
    ((unsigned char*)chunk_of(copy))[at / 8] |= (unsigned char)(1u << (at % 8));
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// Whether text, in a chunk of shared texts, is where one of them begins (and
// not a part of one).
bool begins_shared(const char* text) {
    size_t at = (size_t)(text - (const char*)chunk_of(text));
    return (((const unsigned char*)chunk_of(text))[at / 8] >> (at % 8)) & 1;
}

}  // namespace

uintptr_t text_answers[TEXT_ANSWER_SLOTS];

// The shared copy of length bytes whose hash is known.
static char* share_hashed(const char* text, size_t length, uint32_t hash) {
    if ((shared.count + 1) * 4 > shared.capacity * 3) grow_table();
    uint64_t mask = shared.capacity - 1;
    uint64_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
        const TextSlot* slot = &shared.slots[i];
        if (!slot->text) break;
        if (slot->hash == hash && slot->length == length &&
            (slot->text == text || memcmp(slot->text, text, length) == 0))
            return (char*)slot->text;
    }
    char* copy = store(text, length);
    shared.slots[i] = TextSlot{copy, hash, (uint32_t)length};
    shared.count++;
    return copy;
}

char* text_share_n(const char* text, size_t length) {
    if (!text) return nullptr;
    if (length > LONGEST_SHARED) return xstrndup(text, length);
    return share_hashed(text, length, hash_bytes(text, length));
}

char* text_share(const char* text) {
    if (!text) return nullptr;
    if (text_is_shared(text) && begins_shared(text)) return (char*)text;
    size_t length;
    uint32_t hash = hash_text_length(text, &length);
    if (length > LONGEST_SHARED) return xstrndup(text, length);
    return share_hashed(text, length, hash);
}

bool text_is_shared_slow(const void* text) {
    if (!text) return false;
    uintptr_t chunk = chunk_of(text);
    uintptr_t& answer = text_answers[(chunk / CHUNK_BYTES) % TEXT_ANSWER_SLOTS];
    bool is_shared = ptr_index_find(&shared.chunks, (const void*)chunk) != NAME_INDEX_NONE;
    answer = chunk | (is_shared ? ANSWER_SHARED : ANSWER_OTHER);
    return is_shared;
}

void text_release(char* text) {
    if (!text_is_shared(text)) free(text);
}
