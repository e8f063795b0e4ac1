// UTF-8 sequences: where one begins and how many UTF-16 code units it stands
// for. A byte that begins no well-formed sequence counts as a character of its
// own, as editors and terminals show it (one replacement character).
#pragma once
#include <cstddef>

// The length (1 to 4) of the well-formed UTF-8 sequence that begins at text, or
// 0 when the byte there begins none (a stray or overlong byte, a surrogate, a
// sequence cut short) or is the terminating NUL.
inline size_t utf8_sequence_length(const char* text) {
    const unsigned char* p = (const unsigned char*)text;
    unsigned char c = p[0];
    if (c == 0) return 0;
    if (c < 0x80) return 1;
    size_t n;
    unsigned char low = 0x80, high = 0xBF;   // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;            // no overlong forms
        if (c == 0xED) high = 0x9F;           // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;            // no overlong forms
        if (c == 0xF4) high = 0x8F;           // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < n; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;   // a NUL ends the check here
    return n;
}

// The bytes of the character that begins at text: its sequence, or the one
// byte that begins none. Never 0 before the NUL.
inline size_t utf8_character_bytes(const char* text) {
    size_t n = utf8_sequence_length(text);
    return n ? n : 1;
}

// Where the character that holds the byte at offset i of text begins: i
// itself, or the start of the well-formed sequence that i lies inside.
inline size_t utf8_character_start(const char* text, size_t i) {
    size_t j = i;
    while (j > 0 && i - j < 3 && ((unsigned char)text[j] & 0xC0) == 0x80) j--;
    if (j < i && j + utf8_sequence_length(text + j) > i) return j;
    return i;
}

// Where the character that ends just before offset i (above 0) of text begins.
inline size_t utf8_previous_character(const char* text, size_t i) {
    return utf8_character_start(text, i - 1);
}
