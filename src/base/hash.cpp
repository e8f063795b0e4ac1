// FNV-1a hashing, the name index (linear probing, deletion by backward
// shift, so no tombstones pile up) and the address index.
#include "base/hash.h"

#include <cstdlib>
#include <cstring>

#include "base/memory.h"

uint32_t hash_bytes(const void* bytes, size_t length) {
    const unsigned char* p = (const unsigned char*)bytes;
    uint32_t h = 2166136261u;
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        h = (h ^ p[i]) * 16777619u;
        h = (h ^ p[i + 1]) * 16777619u;
        h = (h ^ p[i + 2]) * 16777619u;
        h = (h ^ p[i + 3]) * 16777619u;
    }
    for (; i < length; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

uint32_t hash_text(const char* text) {
    uint32_t h = 2166136261u;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

namespace {

// Room for count zeroed slots of size bytes (count * size known to fit). A
// small table comes much cheaper from malloc and a fill than from calloc,
// which never hands out a block just freed; a large one from calloc, whose
// fresh pages are zero already.
void* zeroed_slots(uint64_t count, size_t size) {
    size_t bytes = (size_t)count * size;
    if (bytes > 64 * 1024) return xcalloc((size_t)count, size);
    void* p = xmalloc(bytes);
    memset(p, 0, bytes);
    return p;
}

uint32_t clamp_length(size_t length) {
    return length > UINT32_MAX ? UINT32_MAX : (uint32_t)length;
}

// Whether the slot holds key (length bytes, then a NUL or not): the same
// address, or the same hash, length and bytes.
bool key_equal(const NameSlot* slot, uint32_t hash, const char* key, size_t length) {
    if (slot->hash != hash || slot->length != clamp_length(length)) return false;
    if (slot->key == key) return true;
    // A key of 4 GiB or more (on a 64-bit host) has its length clamped.
    if (sizeof(size_t) > 4 && length >= UINT32_MAX)
        return strncmp(slot->key, key, length) == 0 && slot->key[length] == 0;
    return memcmp(slot->key, key, length) == 0;
}

// The slot holding key, or the empty slot where it would go, searching from
// slot i on.
uint64_t probe_from(const NameIndex* index, uint64_t i, uint32_t hash, const char* key, size_t length) {
    uint64_t mask = index->capacity - 1;
    while (index->slots[i].key && !key_equal(&index->slots[i], hash, key, length)) i = (i + 1) & mask;
    return i;
}

uint64_t probe(const NameIndex* index, uint32_t hash, const char* key, size_t length) {
    return probe_from(index, hash & (index->capacity - 1), hash, key, length);
}

// Moves the keys into a table of the given capacity (a power of two that
// holds them all).
void rehash(NameIndex* index, uint64_t capacity) {
    if (capacity > SIZE_MAX / sizeof(NameSlot)) out_of_memory(SIZE_MAX);
    NameSlot* old = index->slots;
    uint64_t old_capacity = index->capacity;
    index->slots = (NameSlot*)zeroed_slots(capacity, sizeof(NameSlot));
    index->capacity = capacity;
    uint64_t mask = capacity - 1;
    for (uint64_t i = 0; i < old_capacity; i++) {
        if (!old[i].key) continue;
        uint64_t j = old[i].hash & mask;
        while (index->slots[j].key) j = (j + 1) & mask;
        index->slots[j] = old[i];
    }
    free(old);
}

void grow(NameIndex* index) { rehash(index, index->capacity ? index->capacity * 2 : 16); }

// Finds or makes the slot of key; *found tells which.
NameSlot* slot_for(NameIndex* index, const char* key, bool* found) {
    if ((index->count + 1) * 4 > index->capacity * 3) grow(index);
    size_t length;
    uint32_t hash = hash_text_length(key, &length);
    NameSlot* slot = &index->slots[probe(index, hash, key, length)];
    *found = slot->key != nullptr;
    if (!*found) {
        slot->key = key;
        slot->hash = hash;
        slot->length = clamp_length(length);
        index->count++;
    }
    return slot;
}

}  // namespace

bool name_index_add(NameIndex* index, const char* key, uint64_t value) {
    bool found;
    NameSlot* slot = slot_for(index, key, &found);
    if (!found) slot->value = value;
    return !found;
}

void name_index_reserve(NameIndex* index, uint64_t count) {
    if (!count) return;
    uint64_t capacity = index->capacity ? index->capacity : 16;
    // As many doublings as adding the keys one by one would make.
    while (count * 4 > capacity * 3) {
        if (capacity > SIZE_MAX / sizeof(NameSlot) / 2) out_of_memory(SIZE_MAX);
        capacity *= 2;
    }
    if (capacity != index->capacity) rehash(index, capacity);
}

void name_index_set(NameIndex* index, const char* key, uint64_t value) {
    bool found;
    slot_for(index, key, &found)->value = value;
}

uint64_t name_index_find_n(const NameIndex* index, const char* key, size_t length) {
    if (!index->count) return NAME_INDEX_NONE;
    const NameSlot* slot = &index->slots[probe(index, hash_bytes(key, length), key, length)];
    return slot->key ? slot->value : NAME_INDEX_NONE;
}

// The rest of a search that met a slot of the same hash holding another
// address: kept apart so that the usual search, which ends at an empty slot
// or at the key's own address, calls nothing and saves no registers.
__attribute__((noinline)) static uint64_t find_from(const NameIndex* index, uint64_t i, uint32_t hash,
                                                    const char* key, size_t length) {
    const NameSlot* slot = &index->slots[probe_from(index, i, hash, key, length)];
    return slot->key ? slot->value : NAME_INDEX_NONE;
}

uint64_t name_index_find(const NameIndex* index, const char* key) {
    if (!index->count) return NAME_INDEX_NONE;
    size_t length;
    uint32_t hash = hash_text_length(key, &length);
    uint64_t mask = index->capacity - 1;
    for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
        const NameSlot* slot = &index->slots[i];
        if (!slot->key) return NAME_INDEX_NONE;
        if (slot->hash == hash) {
            if (slot->key == key) return slot->value;
            return find_from(index, i, hash, key, length);
        }
    }
}

bool name_index_remove(NameIndex* index, const char* key) {
    if (!index->count) return false;
    size_t length;
    uint32_t hash = hash_text_length(key, &length);
    uint64_t mask = index->capacity - 1;
    uint64_t hole = probe(index, hash, key, length);
    if (!index->slots[hole].key) return false;
    // Move later members of the same run back into the hole, so that every
    // key stays reachable from its home slot without passing an empty slot.
    for (uint64_t i = (hole + 1) & mask; index->slots[i].key; i = (i + 1) & mask) {
        uint64_t home = index->slots[i].hash & mask;
        bool movable = hole <= i ? (home <= hole || home > i) : (home <= hole && home > i);
        if (movable) {
            index->slots[hole] = index->slots[i];
            hole = i;
        }
    }
    index->slots[hole] = NameSlot{};
    index->count--;
    return true;
}

void name_index_free(NameIndex* index) {
    free(index->slots);
    *index = NameIndex{};
}

namespace {

uint64_t pointer_hash(const void* key) {
    uint64_t h = (uint64_t)(uintptr_t)key;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

uint64_t ptr_probe(const PtrIndex* index, const void* key) {
    uint64_t mask = index->capacity - 1;
    uint64_t i = pointer_hash(key) & mask;
    while (index->slots[i].key && index->slots[i].key != key) i = (i + 1) & mask;
    return i;
}

void ptr_grow(PtrIndex* index) {
    uint64_t capacity = index->capacity ? index->capacity * 2 : 16;
    if (capacity > SIZE_MAX / sizeof(PtrSlot)) out_of_memory(SIZE_MAX);
    PtrSlot* old = index->slots;
    uint64_t old_capacity = index->capacity;
    index->slots = (PtrSlot*)zeroed_slots(capacity, sizeof(PtrSlot));
    index->capacity = capacity;
    for (uint64_t i = 0; i < old_capacity; i++)
        if (old[i].key) index->slots[ptr_probe(index, old[i].key)] = old[i];
    free(old);
}

PtrSlot* ptr_slot_for(PtrIndex* index, const void* key, bool* found) {
    if ((index->count + 1) * 4 > index->capacity * 3) ptr_grow(index);
    PtrSlot* slot = &index->slots[ptr_probe(index, key)];
    *found = slot->key != nullptr;
    if (!*found) {
        slot->key = key;
        index->count++;
    }
    return slot;
}

}  // namespace

bool ptr_index_add(PtrIndex* index, const void* key, uint64_t value) {
    bool found;
    PtrSlot* slot = ptr_slot_for(index, key, &found);
    if (!found) slot->value = value;
    return !found;
}

void ptr_index_set(PtrIndex* index, const void* key, uint64_t value) {
    bool found;
    ptr_slot_for(index, key, &found)->value = value;
}

uint64_t ptr_index_find(const PtrIndex* index, const void* key) {
    if (!index->count || !key) return NAME_INDEX_NONE;
    const PtrSlot* slot = &index->slots[ptr_probe(index, key)];
    return slot->key ? slot->value : NAME_INDEX_NONE;
}

void ptr_index_free(PtrIndex* index) {
    free(index->slots);
    *index = PtrIndex{};
}
