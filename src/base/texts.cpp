// The shared texts live in chunks aligned to their size, so the chunk of an
// address is found by masking it; a set of the chunks' addresses answers
// whether a text is shared. The texts are found by content through an
// open-addressing table.
#include "base/texts.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/hash.h"
#include "base/memory.h"

namespace {

constexpr size_t CHUNK_BYTES = 64 * 1024;
// Longer texts get copies of their own: a chunk holds many texts.
constexpr size_t LONGEST_SHARED = 1024;
constexpr size_t ANSWER_SLOTS = 64;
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
    // Answers about recent chunk addresses, by the address's low chunk bits:
    // the chunk address with ANSWER_SHARED or ANSWER_OTHER in its low bits,
    // or 0. Forgotten whenever a chunk is added.
    uintptr_t answers[ANSWER_SLOTS];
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
        memset(shared.answers, 0, sizeof shared.answers);
        shared.next = chunk;
        shared.end = chunk + CHUNK_BYTES;
    }
    char* copy = shared.next;
    shared.next += length + 1;
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

}  // namespace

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
    size_t length;
    uint32_t hash = hash_text_length(text, &length);
    if (length > LONGEST_SHARED) return xstrndup(text, length);
    return share_hashed(text, length, hash);
}

bool text_is_shared(const void* text) {
    if (!text) return false;
    uintptr_t chunk = chunk_of(text);
    uintptr_t& answer = shared.answers[(chunk / CHUNK_BYTES) % ANSWER_SLOTS];
    if (answer && (answer & ~(ANSWER_SHARED | ANSWER_OTHER)) == chunk) return (answer & ANSWER_SHARED) != 0;
    bool is_shared = ptr_index_find(&shared.chunks, (const void*)chunk) != NAME_INDEX_NONE;
    answer = chunk | (is_shared ? ANSWER_SHARED : ANSWER_OTHER);
    return is_shared;
}

void text_release(char* text) {
    if (!text_is_shared(text)) free(text);
}
