#include "front/lexer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "base/texts.h"

namespace {

struct Lexer {
    const char* text;
    size_t pos;
    size_t length;
    int32_t line;
    size_t line_start;     // position of the current line's first byte
    TokenList list;
    // The decoded bytes of the string literal being read; the room is kept
    // from one literal to the next.
    uint8_t* bytes;
    size_t byte_count;
    size_t byte_capacity;
    // Where tokens go: the feed's chunks when there is a feed; nowhere when
    // only scanning (then the ERROR tokens go to `errors`); else `list`, which
    // holds the texts in every case. A feed that keeps its errors apart puts
    // them in `errors` too and stops at the first (`stopped`).
    TokenFeed* feed;
    bool scan_only;
    bool errors_apart;
    bool stopped;
    TokenList* errors;
    uint64_t count;  // tokens made so far, ERROR tokens kept apart included
    Token scratch;   // the token being made while scanning
    // A token's text starting before this position can be copied in one
    // 16-byte move: the text (its NUL included) has the bytes.
    size_t copy_end;
    // The feed's next free slot and the end of its newest chunk.
    Token* slot;
    Token* slot_end;
};

// A feed's words (identifiers and keywords) take the shared copy of their
// text (base/texts.h), which the parser's names use as they are, up to this
// length.
constexpr size_t SHARED_NAME_LONGEST = 255;

// The shared texts of recent words, with their kinds, so that a word met
// again is neither looked up in the table of all shared texts nor among the
// keywords: a slot holds the last word that fell in it. A slot keeps the
// word's first and last eight bytes (overlapping for a word shorter than 16;
// a word of eight bytes or fewer has its bytes in `head` and zeros in `tail`),
// so that a word of up to 16 bytes is matched with two compares. Shared texts
// are never freed, so the slots stay good for every feed of the process.
struct WordCacheSlot {
    uint64_t head;
    uint64_t tail;
    const char* text;
    uint32_t length;
    TokenKind kind;
};
constexpr uint32_t WORD_CACHE_BITS = 9;
constexpr size_t WORD_CACHE_LONGEST = 32;
WordCacheSlot word_cache[(size_t)1 << WORD_CACHE_BITS];

// The word loads put the text's first byte in the low byte of the word.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word loads assume a little-endian host");

inline uint64_t load_word(const char* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

TokenKind word_kind(const char* word, size_t length);

// The shared copy of a word of the text (at most SHARED_NAME_LONGEST bytes)
// and its kind. may_load: the eight bytes from the word's start are in the
// text (its ending NUL counts).
inline char* share_word(const char* start, size_t length, bool may_load, TokenKind* kind) {
    if (length > WORD_CACHE_LONGEST || (length < 8 && !may_load)) {
        *kind = word_kind(start, length);
        return text_share_n(start, length);
    }
    uint64_t head, tail;
    if (length <= 8) {
        head = load_word(start) & (~(uint64_t)0 >> (64 - 8 * length));
        tail = 0;
    } else {
        head = load_word(start);
        tail = load_word(start + length - 8);
    }
    uint64_t h = (head ^ (tail << 7 | tail >> 57) ^ length) * 0x9E3779B97F4A7C15ull;
    WordCacheSlot* slot = &word_cache[h >> (64 - WORD_CACHE_BITS)];
    // An empty slot has a zero head, which no word has.
    if (slot->head == head && slot->tail == tail && slot->length == length &&
        (length <= 16 || memcmp(slot->text, start, length) == 0)) {
        *kind = slot->kind;
        return (char*)slot->text;
    }
    char* shared = text_share_n(start, length);
    *kind = word_kind(start, length);
    *slot = WordCacheSlot{head, tail, shared, (uint32_t)length, *kind};
    return shared;
}

// The shared texts of the words of one letter, which are no keywords.
char* letter_words[256];

inline char* share_letter(int c) {
    char* word = letter_words[c];
    if (!word) {
        char letter = (char)c;
        word = letter_words[c] = text_share_n(&letter, 1);
    }
    return word;
}

// ---- character classes ------------------------------------------------------

enum : uint8_t {
    CLASS_LETTER = 1, CLASS_DIGIT = 2, CLASS_UNDERSCORE = 4, CLASS_HEX = 8, CLASS_OCTAL = 16, CLASS_BINARY = 32,
    CLASS_BLANK = 64,    // a blank between tokens: space, tab, carriage return
    CLASS_PLAIN = 128,   // a byte a string literal takes as it is: not '"', '\\', a line end or NUL
};

struct CharClasses {
    uint8_t of[256];
};

constexpr CharClasses make_char_classes() {
    CharClasses c{};
    for (int i = 'a'; i <= 'z'; i++) c.of[i] |= CLASS_LETTER;
    for (int i = 'A'; i <= 'Z'; i++) c.of[i] |= CLASS_LETTER;
    for (int i = '0'; i <= '9'; i++) c.of[i] |= CLASS_DIGIT | CLASS_HEX;
    for (int i = 'a'; i <= 'f'; i++) c.of[i] |= CLASS_HEX;
    for (int i = 'A'; i <= 'F'; i++) c.of[i] |= CLASS_HEX;
    for (int i = '0'; i <= '7'; i++) c.of[i] |= CLASS_OCTAL;
    c.of['0'] |= CLASS_BINARY;
    c.of['1'] |= CLASS_BINARY;
    c.of['_'] |= CLASS_UNDERSCORE;
    c.of[' '] |= CLASS_BLANK;
    c.of['\t'] |= CLASS_BLANK;
    c.of['\r'] |= CLASS_BLANK;
    for (int i = 1; i < 256; i++)
        if (i != '"' && i != '\\' && i != '\n') c.of[i] |= CLASS_PLAIN;
    return c;
}

constexpr CharClasses char_classes = make_char_classes();

// ---- keywords -----------------------------------------------------------------

struct Keyword {
    const char* word;
    TokenKind kind;
};

constexpr Keyword keywords[] = {
    {"if", TOK_IF}, {"then", TOK_THEN}, {"elseif", TOK_ELSEIF}, {"else", TOK_ELSE},
    {"end", TOK_END}, {"while", TOK_WHILE}, {"do", TOK_DO}, {"for", TOK_FOR},
    {"in", TOK_IN}, {"repeat", TOK_REPEAT}, {"until", TOK_UNTIL}, {"break", TOK_BREAK},
    {"continue", TOK_CONTINUE}, {"return", TOK_RETURN}, {"stop", TOK_STOP},
    {"goto", TOK_GOTO}, {"fn", TOK_FN}, {"endfn", TOK_ENDFN}, {"extern", TOK_EXTERN},
    {"struct", TOK_STRUCT}, {"endstruct", TOK_ENDSTRUCT}, {"enum", TOK_ENUM},
    {"endenum", TOK_ENDENUM}, {"var", TOK_VAR}, {"const", TOK_CONST},
    {"var_i8", TOK_VAR_TYPED}, {"var_i16", TOK_VAR_TYPED}, {"var_i32", TOK_VAR_TYPED},
    {"var_i64", TOK_VAR_TYPED}, {"uvar_i8", TOK_VAR_TYPED}, {"uvar_i16", TOK_VAR_TYPED},
    {"uvar_i32", TOK_VAR_TYPED}, {"uvar_i64", TOK_VAR_TYPED}, {"var_f32", TOK_VAR_TYPED},
    {"var_f64", TOK_VAR_TYPED}, {"var_bool", TOK_VAR_TYPED}, {"var_str", TOK_VAR_TYPED},
    {"call", TOK_CALL}, {"as", TOK_AS}, {"sizeof", TOK_SIZEOF}, {"offsetof", TOK_OFFSETOF},
    {"alignof", TOK_ALIGNOF}, {"union", TOK_UNION}, {"endunion", TOK_ENDUNION},
    {"choose", TOK_CHOOSE}, {"is", TOK_IS}, {"verify", TOK_VERIFY}, {"true", TOK_TRUE},
    {"false", TOK_FALSE}, {"include", TOK_INCLUDE},
};
constexpr int keyword_count = (int)(sizeof keywords / sizeof keywords[0]);
static_assert(keyword_count == 50, "fifty keywords");

constexpr size_t text_length(const char* s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

constexpr uint32_t word_hash(const char* s, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) {
        h ^= (unsigned char)s[i];
        h *= 16777619u;
    }
    return h;
}

// The keywords by the hash of their text, built while compiling: open
// addressing with linear probing over a table mostly empty, so a word that is
// no keyword usually meets an empty slot at once.
constexpr uint32_t KEYWORD_SLOTS = 256;

struct KeywordIndex {
    int8_t slot[KEYWORD_SLOTS];   // a position in `keywords`, or -1
    uint8_t length[keyword_count];
    size_t shortest;
    size_t longest;
};

constexpr KeywordIndex make_keyword_index() {
    KeywordIndex index{};
    for (uint32_t i = 0; i < KEYWORD_SLOTS; i++) index.slot[i] = -1;
    index.shortest = ~(size_t)0;
    for (int k = 0; k < keyword_count; k++) {
        size_t n = text_length(keywords[k].word);
        index.length[k] = (uint8_t)n;
        if (n < index.shortest) index.shortest = n;
        if (n > index.longest) index.longest = n;
        uint32_t i = word_hash(keywords[k].word, n) & (KEYWORD_SLOTS - 1);
        while (index.slot[i] >= 0) i = (i + 1) & (KEYWORD_SLOTS - 1);
        index.slot[i] = (int8_t)k;
    }
    return index;
}

constexpr KeywordIndex keyword_index = make_keyword_index();
static_assert(keyword_index.shortest > 1, "a word of one letter is an identifier");

// The kind of a word: its keyword's, or IDENTIFIER.
TokenKind word_kind(const char* word, size_t length) {
    if (length < keyword_index.shortest || length > keyword_index.longest) return TOK_IDENTIFIER;
    uint32_t i = word_hash(word, length) & (KEYWORD_SLOTS - 1);
    for (int k; (k = keyword_index.slot[i]) >= 0; i = (i + 1) & (KEYWORD_SLOTS - 1))
        if (keyword_index.length[k] == length && memcmp(keywords[k].word, word, length) == 0) return keywords[k].kind;
    return TOK_IDENTIFIER;
}

}  // namespace

static bool is_letter(int c) { return char_classes.of[(unsigned char)c] & CLASS_LETTER; }
static bool is_digit(int c) { return char_classes.of[(unsigned char)c] & CLASS_DIGIT; }
static bool is_word_byte(int c) { return char_classes.of[(unsigned char)c] & (CLASS_LETTER | CLASS_DIGIT | CLASS_UNDERSCORE); }
static bool is_hex_digit(int c) { return char_classes.of[(unsigned char)c] & CLASS_HEX; }
static int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The class of the digits of a base.
static uint8_t base_class(int base) {
    return base == 2 ? CLASS_BINARY : base == 8 ? CLASS_OCTAL : base == 16 ? CLASS_HEX : CLASS_DIGIT;
}

// The byte at pos + ahead, or 0 past the end of the text.
static int peek(const Lexer* lx, size_t ahead = 0) {
    size_t at = lx->pos + ahead;
    return at < lx->length ? (unsigned char)lx->text[at] : 0;
}

static bool at_end(const Lexer* lx) { return lx->pos >= lx->length; }

static int32_t column_of(const Lexer* lx) { return (int32_t)(lx->pos - lx->line_start + 1); }

// Consumes one byte, keeping the line up to date.
static void advance(Lexer* lx) {
    if (lx->text[lx->pos] == '\n') {
        lx->line++;
        lx->line_start = lx->pos + 1;
    }
    lx->pos++;
}

// A copy of length bytes of the text from start, NUL-terminated, in the list's text blocks.
static char* store_text(Lexer* lx, const char* start, size_t length) {
    char* room = token_list_text_room(&lx->list, length + 1);
    memcpy(room, start, length);
    room[length] = 0;
    return room;
}

// A copy of the text's bytes from start to end, NUL-terminated, in the list's
// text blocks. A short one is copied in one 16-byte move when the text and the
// block have the bytes for it (the NUL ending the text counts).
static inline __attribute__((always_inline)) char* store_piece(Lexer* lx, size_t start, size_t end) {
    size_t length = end - start;
    TokenTextBlock* b = lx->list.text_blocks;
    if (length < 16 && start < lx->copy_end && b && b->size - b->used >= 16) {
        char* room = (char*)(b + 1) + b->used;
        b->used += length + 1;
        memcpy(room, lx->text + start, 16);
        room[length] = 0;
        return room;
    }
    return store_text(lx, lx->text + start, length);
}

// The same up to the position.
static inline __attribute__((always_inline)) char* store_span(Lexer* lx, size_t start) {
    return store_piece(lx, start, lx->pos);
}

// Starts a chunk for the feed's next tokens and returns its first slot.
static __attribute__((noinline)) Token* feed_add_chunk(Lexer* lx) {
    TokenFeed* f = lx->feed;
    size_t size = (size_t)1 << f->chunk_bits;
    Token* chunk = f->spare_count ? f->spare[--f->spare_count] : (Token*)xmalloc(size * sizeof(Token));
    array_grow((void**)&f->chunks, f->chunk_count, &f->chunk_capacity, sizeof(Token*), 64);
    f->chunks[f->chunk_count++] = chunk;
    lx->slot = chunk;
    lx->slot_end = chunk + size;
    return chunk;
}

// The feed's next slot (in a new chunk when the newest is full).
static inline Token* feed_slot(Lexer* lx) {
    Token* t = lx->slot;
    if (t == lx->slot_end) t = feed_add_chunk(lx);
    lx->slot = t + 1;
    lx->feed->made++;
    return t;
}

// Where tokens go: a list, a feed, or nowhere (a scan).
enum LexMode : uint8_t { LEX_LIST, LEX_FEED, LEX_SCAN };

// Where the next token goes; the caller sets every field.
template <LexMode M>
static inline __attribute__((always_inline)) Token* take_token(Lexer* lx) {
    lx->count++;
    if constexpr (M == LEX_SCAN) return &lx->scratch;
    if constexpr (M == LEX_FEED) return feed_slot(lx);
    if (lx->list.count == lx->list.capacity) token_list_grow(&lx->list);
    return &lx->list.items[lx->list.count++];
}

static inline Token* new_token(Lexer* lx) {
    if (lx->scan_only) return take_token<LEX_SCAN>(lx);
    if (lx->feed) return take_token<LEX_FEED>(lx);
    return take_token<LEX_LIST>(lx);
}

static inline __attribute__((always_inline)) void set_token(Token* t, TokenKind kind, char* text, int32_t line,
                                                            int32_t column) {
    *t = Token{};
    t->kind = kind;
    t->text = text;
    t->line = line;
    t->column = column;
}

static inline __attribute__((always_inline)) Token* add_token(Lexer* lx, TokenKind kind, char* text, int32_t line,
                                                              int32_t column) {
    Token* t = new_token(lx);
    set_token(t, kind, text, line, column);
    return t;
}

static inline __attribute__((always_inline)) Token* push_piece(Lexer* lx, TokenKind kind, size_t start, size_t end,
                                                               int32_t line, int32_t column) {
    char* text = lx->scan_only ? nullptr : store_piece(lx, start, end);
    return add_token(lx, kind, text, line, column);
}

static inline __attribute__((always_inline)) Token* push_span(Lexer* lx, TokenKind kind, size_t start,
                                                              int32_t line, int32_t column) {
    return push_piece(lx, kind, start, lx->pos, line, column);
}

static void push_error(Lexer* lx, const char* message, int32_t line, int32_t column) {
    if (lx->scan_only || lx->errors_apart) {
        lx->count++;
        if (!lx->scan_only) lx->stopped = true;
        size_t length = strlen(message);
        char* text = token_list_text_room(lx->errors, length + 1);
        memcpy(text, message, length + 1);
        Token* t = token_list_add(lx->errors);
        t->kind = TOK_ERROR;
        t->text = text;
        t->line = line;
        t->column = column;
        return;
    }
    add_token(lx, TOK_ERROR, store_text(lx, message, strlen(message)), line, column);
}

// Room for n more decoded bytes, and one beyond them.
static void reserve_bytes(Lexer* lx, size_t n) {
    if (lx->byte_count + n < lx->byte_capacity) return;
    size_t cap = lx->byte_capacity ? lx->byte_capacity * 2 : 64;
    while (lx->byte_count + n >= cap) cap *= 2;
    lx->bytes = (uint8_t*)xrealloc(lx->bytes, cap);
    lx->byte_capacity = cap;
}

static void collect(Lexer* lx, uint8_t byte) {
    if (lx->byte_count + 1 >= lx->byte_capacity) {
        size_t cap = lx->byte_capacity ? lx->byte_capacity * 2 : 64;
        lx->bytes = (uint8_t*)xrealloc(lx->bytes, cap);
        lx->byte_capacity = cap;
    }
    lx->bytes[lx->byte_count++] = byte;
}

// Reads a run of digits of the base and underscores. Sets *digit_seen when the
// run held a digit and *bad_underscore when an underscore stood anywhere but
// between two digits.
static void read_digit_run(Lexer* lx, int base, bool* digit_seen, bool* bad_underscore) {
    const uint8_t digit = base_class(base);
    const char* text = lx->text;
    bool seen = false;
    // The text ends in a NUL, which is neither a digit nor '_'.
    for (;;) {
        size_t at = lx->pos;
        while (char_classes.of[(unsigned char)text[at]] & digit) at++;
        if (at != lx->pos) seen = true;
        lx->pos = at;
        if (text[at] != '_') break;
        int before = at > 0 ? (unsigned char)text[at - 1] : 0;
        bool after_ok = (char_classes.of[(unsigned char)text[at + 1]] & digit) != 0;
        if (!seen || before == '_' || !after_ok) *bad_underscore = true;
        lx->pos++;
    }
    if (seen) *digit_seen = true;
}

static void skip_word_rest(Lexer* lx) {
    while (is_word_byte(lx->text[lx->pos])) lx->pos++;
}

static void push_int(Lexer* lx, uint64_t value, size_t start, int32_t line, int32_t column) {
    Token* t = push_span(lx, TOK_INT_LITERAL, start, line, column);
    t->int_value = value;
    t->needs_u64 = (value >> 63) != 0;
}

// A literal with the prefix 0x, 0o or 0b; the position is on its '0'.
static void lex_prefixed_number(Lexer* lx, int base, size_t start, int32_t line, int32_t column) {
    const char* article = base == 8 ? "an" : "a";
    const char* base_word = base == 16 ? "hex" : base == 8 ? "octal" : "binary";
    const char* example = base == 16 ? "0x1F" : base == 8 ? "0o755" : "0b1010";
    char message[128];
    lx->pos += 2;
    size_t digits_start = lx->pos;
    bool digit_seen = false, bad_underscore = false;
    read_digit_run(lx, base, &digit_seen, &bad_underscore);
    if (!digit_seen) {
        snprintf(message, sizeof message, "%s %s number needs digits after its prefix, like %s", article,
                 base_word, example);
        skip_word_rest(lx);
        push_error(lx, message, line, column);
        return;
    }
    int next = peek(lx);
    if (!at_end(lx) && (is_letter(next) || is_digit(next))) {
        if (is_digit(next) || base == 16)
            snprintf(message, sizeof message, "'%c' isn't %s %s digit", next, article, base_word);
        else
            snprintf(message, sizeof message, "%s %s number can't be followed directly by '%c'", article,
                     base_word, next);
        skip_word_rest(lx);
        push_error(lx, message, line, column);
        return;
    }
    if (bad_underscore) {
        push_error(lx, "an underscore in a number goes between two digits (like 1_000 or 0xFF_FF)", line, column);
        return;
    }
    int shift = base == 16 ? 4 : base == 8 ? 3 : 1;
    uint64_t value = 0;
    bool too_large = false;
    for (size_t i = digits_start; i < lx->pos; i++) {
        int c = (unsigned char)lx->text[i];
        if (c == '_') continue;
        if (value >> (64 - shift)) too_large = true;
        value = (value << shift) | (uint64_t)hex_value(c);
    }
    if (too_large) {
        push_error(lx,
                   base == 2    ? "number too large -- a binary literal can have at most 64 digits (a u64)"
                   : base == 16 ? "number too large -- the largest integer literal is 0xFFFFFFFFFFFFFFFF (a u64)"
                                : "number too large -- the largest integer literal is a u64",
                   line, column);
        return;
    }
    push_int(lx, value, start, line, column);
}

// The value of a float literal's text from start to the current position.
static double float_value(const Lexer* lx, size_t start) {
    char small[128];
    size_t span = lx->pos - start;
    char* digits = span < sizeof small ? small : (char*)xmalloc(span + 1);
    size_t n = 0;
    for (size_t i = start; i < lx->pos; i++)
        if (lx->text[i] != '_') digits[n++] = lx->text[i];
    digits[n] = 0;
    errno = 0;
    double value = strtod(digits, nullptr);
    if (digits != small) free(digits);
    return value;
}

static void lex_number(Lexer* lx) {
    size_t start = lx->pos;
    int32_t line = lx->line, column = column_of(lx);
    if (peek(lx) == '0' && lx->pos + 1 < lx->length) {
        int p = peek(lx, 1) & ~0x20;
        if (p == 'X' || p == 'O' || p == 'B') {
            lex_prefixed_number(lx, p == 'X' ? 16 : p == 'O' ? 8 : 2, start, line, column);
            return;
        }
    }
    bool digit_seen = false, bad_underscore = false, is_float = false;
    read_digit_run(lx, 10, &digit_seen, &bad_underscore);
    if (peek(lx) == '.' && lx->pos + 1 < lx->length && is_digit(peek(lx, 1))) {
        lx->pos++;
        read_digit_run(lx, 10, &digit_seen, &bad_underscore);
        is_float = true;
    }
    int e = peek(lx);
    if (!at_end(lx) && (e == 'e' || e == 'E')) {
        int s = peek(lx, 1);
        bool exponent = false;
        if (lx->pos + 1 < lx->length && is_digit(s)) exponent = true;
        else if (lx->pos + 2 < lx->length && (s == '+' || s == '-') && is_digit(peek(lx, 2))) exponent = true;
        if (exponent) {
            lx->pos++;
            if (s == '+' || s == '-') lx->pos++;
            read_digit_run(lx, 10, &digit_seen, &bad_underscore);
            is_float = true;
        }
    }
    if (bad_underscore) {
        push_error(lx, "an underscore in a number goes between two digits (like 1_000 or 1_000.5)", line, column);
        return;
    }
    if (is_float) {
        double value = float_value(lx, start);
        if (std::isinf(value)) {
            push_error(lx, "number too large -- the largest f64 is about 1.8e308", line, column);
            return;
        }
        push_span(lx, TOK_FLOAT_LITERAL, start, line, column)->float_value = value;
        return;
    }
    uint64_t value = 0;
    bool too_large = false;
    for (size_t i = start; i < lx->pos; i++) {
        char c = lx->text[i];
        if (c == '_') continue;
        uint64_t d = (uint64_t)(c - '0');
        if (value > (UINT64_MAX - d) / 10) too_large = true;
        value = value * 10 + d;
    }
    if (too_large) {
        push_error(lx, "number too large -- the largest integer literal is 18446744073709551615 (a u64)", line,
                   column);
        return;
    }
    push_int(lx, value, start, line, column);
}

// Reads one or two hex digits after "\x"; false when none follows.
static bool read_hex_escape(Lexer* lx, int* value) {
    if (at_end(lx) || !is_hex_digit(peek(lx))) return false;
    *value = hex_value(peek(lx));
    lx->pos++;
    if (!at_end(lx) && is_hex_digit(peek(lx))) {
        *value = *value * 16 + hex_value(peek(lx));
        lx->pos++;
    }
    return true;
}

static void lex_string(Lexer* lx) {
    size_t start = lx->pos;
    int32_t line = lx->line, column = column_of(lx);
    lx->pos++;
    lx->byte_count = 0;
    for (;;) {
        // A run of bytes taken as they are, at once.
        size_t run = lx->pos;
        while (char_classes.of[(unsigned char)lx->text[run]] & CLASS_PLAIN) run++;
        if (run != lx->pos) {
            size_t n = run - lx->pos;
            reserve_bytes(lx, n);
            memcpy(lx->bytes + lx->byte_count, lx->text + lx->pos, n);
            lx->byte_count += n;
            lx->pos = run;
        }
        if (at_end(lx) || peek(lx) == '\n') {
            push_error(lx, "unterminated string literal", line, column);
            return;
        }
        int c = peek(lx);
        lx->pos++;
        if (c == '"') break;
        if (c != '\\') {
            collect(lx, (uint8_t)c);
            continue;
        }
        if (at_end(lx)) {
            collect(lx, '\\');
            continue;
        }
        int e = peek(lx);
        advance(lx);
        switch (e) {
        case '"': case '\\': case '\'': collect(lx, (uint8_t)e); break;
        case '0': collect(lx, 0); break;
        case 'n': collect(lx, '\n'); break;
        case 'r': collect(lx, '\r'); break;
        case 't': collect(lx, '\t'); break;
        case 'x': {
            int value;
            if (read_hex_escape(lx, &value)) {
                collect(lx, (uint8_t)value);
            } else {
                collect(lx, '\\');
                collect(lx, 'x');
            }
            break;
        }
        default:
            collect(lx, '\\');
            collect(lx, (uint8_t)e);
            break;
        }
    }
    if (lx->scan_only) {
        push_span(lx, TOK_STRING_LITERAL, start, line, column);
        return;
    }
    uint8_t* bytes = (uint8_t*)token_list_text_room(&lx->list, lx->byte_count + 1);
    if (lx->byte_count) memcpy(bytes, lx->bytes, lx->byte_count);
    bytes[lx->byte_count] = 0;
    Token* t = push_span(lx, TOK_STRING_LITERAL, start, line, column);
    t->string_bytes = bytes;
    t->string_length = lx->byte_count;
}

static void consume_quote_if_there(Lexer* lx) {
    if (!at_end(lx) && peek(lx) == '\'') lx->pos++;
}

static void lex_char(Lexer* lx) {
    static const char* const bad_utf8 = "this character literal isn't valid UTF-8";
    size_t start = lx->pos;
    int32_t line = lx->line, column = column_of(lx);
    lx->pos++;
    uint32_t value = 0;
    if (at_end(lx) || peek(lx) == '\n') {
        push_error(lx, "unterminated character literal", line, column);
        consume_quote_if_there(lx);
        return;
    }
    int c = peek(lx);
    if (c == '\'') {
        lx->pos++;
        push_error(lx, "empty character literal -- write the character between the quotes, like 'a'", line, column);
        consume_quote_if_there(lx);
        return;
    }
    lx->pos++;
    if (c == '\\') {
        if (at_end(lx)) {
            push_error(lx, "unterminated character literal", line, column);
            return;
        }
        int e = peek(lx);
        advance(lx);
        switch (e) {
        case '"': value = 34; break;
        case '\'': value = 39; break;
        case '0': value = 0; break;
        case '\\': value = 92; break;
        case 'n': value = 10; break;
        case 'r': value = 13; break;
        case 't': value = 9; break;
        case 'x': {
            int v;
            if (!read_hex_escape(lx, &v)) {
                push_error(lx, "'\\x' needs one or two hex digits after it, like '\\x41'", line, column);
                return;
            }
            value = (uint32_t)v;
            break;
        }
        default: {
            char message[96];
            snprintf(message, sizeof message, "unknown escape '\\%c' in a character literal", e);
            push_error(lx, message, line, column);
            return;
        }
        }
    } else if (c < 128) {
        value = (uint32_t)c;
    } else {
        int extra;
        uint32_t minimum;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, value = (uint32_t)c & 0x1F, minimum = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, value = (uint32_t)c & 0x0F, minimum = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, value = (uint32_t)c & 0x07, minimum = 0x10000;
        } else {
            push_error(lx, bad_utf8, line, column);
            return;
        }
        for (int i = 0; i < extra; i++) {
            int b = peek(lx);
            if (at_end(lx) || b < 0x80 || b > 0xBF) {
                push_error(lx, bad_utf8, line, column);
                return;
            }
            value = (value << 6) | ((uint32_t)b & 0x3F);
            lx->pos++;
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            push_error(lx, "this character literal isn't valid UTF-8 (an overlong form, a surrogate, or past U+10FFFF)",
                       line, column);
            consume_quote_if_there(lx);
            return;
        }
    }
    if (at_end(lx) || peek(lx) != '\'') {
        while (!at_end(lx) && peek(lx) != '\'' && peek(lx) != '\n') lx->pos++;
        consume_quote_if_there(lx);
        push_error(lx, "a character literal holds ONE character -- for more, use a string in double quotes", line,
                   column);
        return;
    }
    lx->pos++;
    push_span(lx, TOK_INT_LITERAL, start, line, column)->int_value = value;
}

// The operator or punctuation that c starts, given the two bytes after it (0
// past the end of the text), and its length; ERROR when c starts none.
__attribute__((always_inline)) static constexpr TokenKind operator_kind(int c, int n1, int n2, int* length) {
    *length = 1;
    switch (c) {
    case '<':
    case '>':
        if (n1 == c && n2 == '=') return *length = 3, TOK_OP_ASSIGN;
        if (n1 == c) return *length = 2, c == '<' ? TOK_SHL : TOK_SHR;
        if (n1 == '=') return *length = 2, c == '<' ? TOK_LTEQ : TOK_GTEQ;
        return c == '<' ? TOK_LT : TOK_GT;
    case '-':
        if (n1 == '>') return *length = 2, TOK_ARROW;
        if (n1 == '=') return *length = 2, TOK_OP_ASSIGN;
        return TOK_MINUS;
    case '&':
    case '|':
        if (n1 == c) return *length = 2, c == '&' ? TOK_AMPAMP : TOK_PIPEPIPE;
        if (n1 == '=') return *length = 2, TOK_OP_ASSIGN;
        return c == '&' ? TOK_AMP : TOK_PIPE;
    case '+': case '*': case '/': case '%': case '^':
        if (n1 == '=') return *length = 2, TOK_OP_ASSIGN;
        switch (c) {
        case '+': return TOK_PLUS;
        case '*': return TOK_STAR;
        case '/': return TOK_SLASH;
        case '%': return TOK_PERCENT;
        default: return TOK_CARET;
        }
    case '!': if (n1 == '=') return *length = 2, TOK_BANGEQ; return TOK_BANG;
    case '=': if (n1 == '=') return *length = 2, TOK_EQEQ; return TOK_EQ;
    case ':': if (n1 == ':') return *length = 2, TOK_COLONCOLON; return TOK_COLON;
    case '(': return TOK_LPAREN;
    case ')': return TOK_RPAREN;
    case '[': return TOK_LBRACKET;
    case ']': return TOK_RBRACKET;
    case ',': return TOK_COMMA;
    case '.': return TOK_DOT;
    case '~': return TOK_TILDE;
    default: return TOK_ERROR;
    }
}

// The tokens the main loop leaves: string and character literals, and a byte
// that starts no token; the position is on c.
static __attribute__((noinline)) void lex_other(Lexer* lx, int c) {
    if (c == '"') {
        lex_string(lx);
    } else if (c == '\'') {
        lex_char(lx);
    } else {
        char message[64];
        snprintf(message, sizeof message, "unexpected character '%c'", c);
        int32_t line = lx->line, column = column_of(lx);
        lx->pos++;
        push_error(lx, message, line, column);
    }
}

// The spelling of an operator or punctuation token (c its first byte): a
// feed's such tokens take it as their text rather than a copy.
static inline __attribute__((always_inline)) char* operator_text(TokenKind kind, int c) {
    static const char* const spellings[] = {
        "+", "-", "*", "/", "%", "=", "==", "!=", "<", ">", "<=", ">=", "!", "&&", "||", "->",
        "&", "|", "^", "~", "<<", ">>", "::", nullptr, "(", ")", "[", "]", ",", ":", ".",
    };
    static_assert(sizeof spellings / sizeof spellings[0] == TOK_DOT - TOK_PLUS + 1, "one spelling per operator");
    if (kind != TOK_OP_ASSIGN) return (char*)spellings[kind - TOK_PLUS];
    switch (c) {
    case '<': return (char*)"<<=";
    case '>': return (char*)">>=";
    case '-': return (char*)"-=";
    case '&': return (char*)"&=";
    case '|': return (char*)"|=";
    case '+': return (char*)"+=";
    case '*': return (char*)"*=";
    case '/': return (char*)"/=";
    case '%': return (char*)"%=";
    default: return (char*)"^=";
    }
}

// What a byte starts in the main loop.
enum ByteRole : uint8_t {
    BYTE_OTHER = 0,   // a string or character literal, or no token: the long way
    BYTE_END,         // the NUL that ends the text
    BYTE_BLANK,
    BYTE_NEWLINE,
    BYTE_WORD,
    BYTE_DIGIT,
    BYTE_SLASH,       // a comment or an operator
    BYTE_OPERATOR,
};

struct ByteRoles {
    ByteRole of[256];
};

constexpr ByteRoles make_byte_roles() {
    ByteRoles r{};
    r.of[0] = BYTE_END;
    for (int i = 1; i < 256; i++) {
        uint8_t cls = char_classes.of[i];
        if (cls & CLASS_BLANK) r.of[i] = BYTE_BLANK;
        else if (cls & (CLASS_LETTER | CLASS_UNDERSCORE)) r.of[i] = BYTE_WORD;
        else if (cls & CLASS_DIGIT) r.of[i] = BYTE_DIGIT;
        else if (i == '/') r.of[i] = BYTE_SLASH;
        else if (i != '\n') {
            int length;
            if (operator_kind(i, 0, 0, &length) != TOK_ERROR) r.of[i] = BYTE_OPERATOR;
        }
    }
    r.of['\n'] = BYTE_NEWLINE;
    return r;
}

constexpr ByteRoles byte_roles = make_byte_roles();

// Reads the text from the position, blanks, line ends, comments and tokens,
// until the text ends, a lexer error stops a feed that keeps its errors apart,
// or the feed has made more than upto tokens. The position, the line and a
// feed's next slot stay in locals, and go back to the lexer around the
// helpers that read them and at the end.
template <LexMode M>
static void lex_run_as(Lexer* lx, uint64_t upto) {
    const char* text = lx->text;
    const size_t length = lx->length;
    // Eight bytes loaded from a position before this one are in the text.
    const size_t load_end = length >= 7 ? length - 6 : 0;
    size_t pos = lx->pos;
    int32_t line = lx->line;
    size_t line_start = lx->line_start;
    // The tokens put in the feed's chunk from lx->slot up to slot are counted
    // as they go back.
    Token* slot = lx->slot;
    Token* slot_end = lx->slot_end;
    auto hand_back = [&](size_t at) {
        lx->pos = at;
        lx->line = line;
        lx->line_start = line_start;
        if constexpr (M == LEX_FEED) {
            uint64_t made = (uint64_t)(slot - lx->slot);
            lx->feed->made += made;
            lx->count += made;
            lx->slot = slot;
        }
    };
    auto take_back = [&]() {
        pos = lx->pos;
        line = lx->line;
        line_start = lx->line_start;
        slot = lx->slot;
        slot_end = lx->slot_end;
    };
    // A feed's chunk has room for the next token at the top of the loop.
    auto new_chunk = [&]() {
        feed_add_chunk(lx);
        slot = lx->slot;
        slot_end = lx->slot_end;
    };
    if constexpr (M == LEX_FEED) {
        if (slot == slot_end) new_chunk();
    }
    auto take = [&]() -> Token* {
        if constexpr (M == LEX_FEED) return slot++;
        return take_token<M>(lx);
    };
    for (;;) {
        int c = (unsigned char)text[pos];
        switch (byte_roles.of[c]) {
        case BYTE_BLANK:
            pos++;
            continue;
        case BYTE_NEWLINE:
            // The spaces that start a line are counted eight at a time.
            line++;
            line_start = ++pos;
            if (pos < load_end) {
                uint64_t x = load_word(text + pos) ^ 0x2020202020202020ull;
                pos += x ? (size_t)(__builtin_ctzll(x) >> 3) : 8;
            }
            continue;
        case BYTE_END:
            goto done;
        case BYTE_WORD: {
            int32_t column = (int32_t)(pos - line_start + 1);
            size_t start = pos;
            for (pos++; is_word_byte(text[pos]); pos++) {}
            size_t n = pos - start;
            TokenKind kind;
            char* word;
            if constexpr (M == LEX_SCAN) {
                // A scan counts tokens, whatever their kinds.
                kind = TOK_IDENTIFIER;
                word = nullptr;
            } else if (M == LEX_FEED && n == 1) {
                word = share_letter(c);
                kind = TOK_IDENTIFIER;
            } else if (M == LEX_FEED && n <= SHARED_NAME_LONGEST) {
                word = share_word(text + start, n, start < load_end, &kind);
            } else {
                kind = word_kind(text + start, n);
                word = store_piece(lx, start, pos);
            }
            set_token(take(), kind, word, line, column);
            break;
        }
        case BYTE_DIGIT: {
            // A plain decimal integer of up to 19 digits (it fits a u64) is
            // read here; any other number goes the long way from its start.
            int32_t column = (int32_t)(pos - line_start + 1);
            size_t start = pos;
            uint64_t value = (uint64_t)(c - '0');
            for (pos++; is_digit(text[pos]); pos++) value = value * 10 + (uint64_t)(text[pos] - '0');
            int next = (unsigned char)text[pos];
            if (pos - start <= 19 && next != '.' && !is_word_byte(next)) {
                Token* t = take();
                set_token(t, TOK_INT_LITERAL, M == LEX_SCAN ? nullptr : store_piece(lx, start, pos), line, column);
                t->int_value = value;
                t->needs_u64 = (value >> 63) != 0;
            } else {
                hand_back(start);
                lex_number(lx);
                take_back();
                if (lx->stopped) goto done;
            }
            break;
        }
        case BYTE_SLASH:
            if (text[pos + 1] == '/') {
                const char* newline = (const char*)memchr(text + pos, '\n', length - pos);
                pos = newline ? (size_t)(newline - text) : length;
                continue;
            }
            [[fallthrough]];
        case BYTE_OPERATOR: {
            int32_t column = (int32_t)(pos - line_start + 1);
            // The byte after c is in the text (the NUL at the latest).
            int n1 = (unsigned char)text[pos + 1];
            int n2 = n1 ? (unsigned char)text[pos + 2] : 0;
            int op_length;
            TokenKind kind = operator_kind(c, n1, n2, &op_length);
            size_t start = pos;
            pos += (size_t)op_length;
            char* spelling = M == LEX_SCAN   ? nullptr
                             : M == LEX_FEED ? operator_text(kind, c)
                                             : store_piece(lx, start, pos);
            Token* t = take();
            set_token(t, kind, spelling, line, column);
            if (kind == TOK_OP_ASSIGN) t->int_value = (uint64_t)c;
            break;
        }
        default:
            hand_back(pos);
            lex_other(lx, c);
            take_back();
            if (lx->stopped) goto done;
            break;
        }
        // The feed's reader has its tokens once more than upto are made,
        // which first happens as a chunk fills.
        if constexpr (M == LEX_FEED) {
            if (slot == slot_end) {
                hand_back(pos);
                if (lx->feed->made > upto) break;
                new_chunk();
            }
        }
        // Most tokens are followed by one space.
        pos += text[pos] == ' ';
    }
done:
    hand_back(pos);
}

static void lex_run(Lexer* lx, uint64_t upto) {
    if (lx->scan_only) lex_run_as<LEX_SCAN>(lx, upto);
    else if (lx->feed) lex_run_as<LEX_FEED>(lx, upto);
    else lex_run_as<LEX_LIST>(lx, upto);
}

static void lex_eof(Lexer* lx) {
    add_token(lx, TOK_EOF, lx->scan_only ? nullptr : store_text(lx, "", 0), lx->line, column_of(lx));
}

static void lexer_start(Lexer* lx, const char* text) {
    *lx = Lexer{};
    lx->text = text;
    lx->length = strlen(text);
    lx->copy_end = lx->length + 2 > 16 ? lx->length + 2 - 16 : 0;
    lx->line = 1;
    token_list_init(&lx->list);
}

TokenList lex(const char* text) {
    Lexer lx;
    lexer_start(&lx, text);
    // Every token's text is a piece of the source and a NUL, so most sources
    // need one block.
    token_list_add_text_block(&lx.list, lx.length + lx.length / 2 + 64);
    lex_run(&lx, UINT64_MAX);
    lex_eof(&lx);
    free(lx.bytes);
    return lx.list;
}

uint64_t lex_scan(const char* text, TokenList* errors) {
    Lexer lx;
    lexer_start(&lx, text);
    token_list_init(errors);
    lx.scan_only = true;
    lx.errors = errors;
    lex_run(&lx, UINT64_MAX);
    lex_eof(&lx);
    free(lx.bytes);
    token_list_free(&lx.list);
    return lx.count;
}

// ---- token feed -----------------------------------------------------------------

struct FeedLexer {
    Lexer lx;
    TokenList errors;   // the ERROR tokens of a feed that keeps them apart
};

// Sanitizer builds free the chunks given up, so that a token read after its
// chunk was given up is reported; other builds use them again.
#if defined(__SANITIZE_ADDRESS__)
#define CORVC_REUSE_TOKEN_CHUNKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define CORVC_REUSE_TOKEN_CHUNKS 0
#endif
#endif
#ifndef CORVC_REUSE_TOKEN_CHUNKS
#define CORVC_REUSE_TOKEN_CHUNKS 1
#endif

TokenFeed* token_feed_new(const char* text) {
    TokenFeed* feed = (TokenFeed*)xcalloc(1, sizeof(TokenFeed));
    feed->lexer = (FeedLexer*)xcalloc(1, sizeof(FeedLexer));
    lexer_start(&feed->lexer->lx, text);
    feed->lexer->lx.feed = feed;
    // Every token but EOF takes a byte of the text at least.
    feed->chunk_bits = 4;
    while (feed->chunk_bits < TOKEN_CHUNK_BITS && ((uint64_t)1 << feed->chunk_bits) <= feed->lexer->lx.length)
        feed->chunk_bits++;
    return feed;
}

TokenFeed* token_feed_new_apart(const char* text) {
    TokenFeed* feed = token_feed_new(text);
    Lexer* lx = &feed->lexer->lx;
    token_list_init(&feed->lexer->errors);
    lx->errors_apart = true;
    lx->errors = &feed->lexer->errors;
    return feed;
}

Token* token_feed_make(TokenFeed* feed, uint64_t index) {
    Lexer* lx = &feed->lexer->lx;
    // Tokens are made to the end of the chunk that holds the one asked for,
    // so that the reader asks again once a chunk.
    uint64_t mask = ((uint64_t)1 << feed->chunk_bits) - 1;
    uint64_t upto = index < UINT64_MAX - mask ? (index | mask) : index;
    while (upto >= feed->made && !feed->ended) {
        if (lx->stopped) {
            // Where a lexer error stopped the feed: an EOF that lex_scan
            // and token_feed_finish don't count.
            Token* t = feed_slot(lx);
            *t = Token{};
            t->kind = TOK_EOF;
            t->text = store_text(lx, "", 0);
            t->line = lx->line;
            t->column = column_of(lx);
            feed->ended = 1;
        } else if (lx->pos < lx->length) {
            lex_run(lx, upto);
        } else {
            lex_eof(lx);
            feed->ended = 1;
        }
    }
    if (index >= feed->made) index = feed->made - 1;
    return &feed->chunks[index >> feed->chunk_bits][index & (((uint64_t)1 << feed->chunk_bits) - 1)];
}

void token_feed_release_before(TokenFeed* feed, uint64_t index) {
    uint64_t upto = index >> feed->chunk_bits;
    if (upto > feed->chunk_count) upto = feed->chunk_count;
    for (uint64_t k = feed->released; k < upto; k++) {
        Token* chunk = feed->chunks[k];
        feed->chunks[k] = nullptr;
#if CORVC_REUSE_TOKEN_CHUNKS
        array_grow((void**)&feed->spare, feed->spare_count, &feed->spare_capacity, sizeof(Token*), 8);
        feed->spare[feed->spare_count++] = chunk;
#else
        free(chunk);
#endif
    }
    if (upto > feed->released) feed->released = upto;
}

uint64_t token_feed_end(TokenFeed* feed) {
    token_feed_make(feed, UINT64_MAX - 1);
    return feed->made - 1;
}

uint64_t token_feed_finish(TokenFeed* feed, TokenList* errors) {
    Lexer* lx = &feed->lexer->lx;
    if (!feed->ended || lx->stopped) {
        // The rest of the text, its tokens counted and its errors kept.
        lx->scan_only = true;
        lx->errors = &feed->lexer->errors;
        if (!lx->errors->items) token_list_init(lx->errors);
        lx->stopped = false;
        lex_run(lx, UINT64_MAX);
        lex_eof(lx);
        feed->ended = 1;
    }
    *errors = feed->lexer->errors;
    feed->lexer->errors = TokenList{};
    if (!errors->items) token_list_init(errors);
    return lx->count;
}

void token_feed_free(TokenFeed* feed) {
    if (!feed) return;
    for (uint64_t k = feed->released; k < feed->chunk_count; k++) free(feed->chunks[k]);
    for (uint64_t k = 0; k < feed->spare_count; k++) free(feed->spare[k]);
    free(feed->chunks);
    free(feed->spare);
    free(feed->lexer->lx.bytes);
    token_list_free(&feed->lexer->lx.list);
    token_list_free(&feed->lexer->errors);
    free(feed->lexer);
    free(feed);
}
