// Shared texts: one copy of each distinct text, kept for the life of the
// process and handed to everyone who asks for that text. The syntax tree keeps
// its most frequent names here (type names, names, field names, the type
// names of struct literals), so that making, copying and freeing a node costs
// no allocation for them.
//
// A field that may hold a shared text may also hold one from malloc (a later
// stage sets a name it built itself): such a field is given back only through
// text_release, which frees a text from malloc and leaves a shared one alone.
// A shared text is never written to.
#pragma once
#include <cstddef>
#include <cstdint>

// The shared copy of text (null gives null). A very long text is not shared:
// the answer is then a copy of its own from malloc.
char* text_share(const char* text);
// The same for length bytes that need not end in NUL.
char* text_share_n(const char* text, size_t length);
// Whether text is a shared one (null is not).
inline bool text_is_shared(const void* text);
// Frees text unless it is shared (null is ignored).
void text_release(char* text);

// ---- the quick answer to text_is_shared -------------------------------------
// The shared texts live in chunks of TEXT_CHUNK_BYTES aligned to their size.
// text_answers remembers recent answers by the low bits of the chunk number:
// the chunk address with 1 (shared) or 2 (not shared) added, or 0.
constexpr size_t TEXT_CHUNK_BYTES = 64 * 1024;
constexpr size_t TEXT_ANSWER_SLOTS = 64;
extern uintptr_t text_answers[TEXT_ANSWER_SLOTS];
// The answer when text_answers has none (null included); it remembers it.
bool text_is_shared_slow(const void* text);

inline bool text_is_shared(const void* text) {
    uintptr_t chunk = (uintptr_t)text & ~(uintptr_t)(TEXT_CHUNK_BYTES - 1);
    uintptr_t held = text_answers[(chunk / TEXT_CHUNK_BYTES) % TEXT_ANSWER_SLOTS] ^ chunk;
    if (held - 1 < 2) return held == 1;
    return text_is_shared_slow(text);
}
