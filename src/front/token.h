// Tokens and the token list: what the lexer makes, the parser walks by index,
// and the --shader flow scans for a shader block.
#pragma once
#include <cstddef>
#include <cstdint>

enum TokenKind : int32_t {
    TOK_EOF = 0, TOK_IDENTIFIER, TOK_INT_LITERAL, TOK_FLOAT_LITERAL, TOK_STRING_LITERAL,
    TOK_IF, TOK_THEN, TOK_ELSEIF, TOK_ELSE, TOK_END, TOK_WHILE, TOK_DO, TOK_FOR, TOK_IN,
    TOK_REPEAT, TOK_UNTIL, TOK_BREAK, TOK_CONTINUE, TOK_RETURN, TOK_STOP, TOK_GOTO,
    TOK_FN, TOK_ENDFN, TOK_EXTERN, TOK_STRUCT, TOK_ENDSTRUCT, TOK_ENUM, TOK_ENDENUM,
    TOK_VAR, TOK_VAR_TYPED, TOK_CONST, TOK_CALL, TOK_AS, TOK_SIZEOF, TOK_OFFSETOF,
    TOK_ALIGNOF, TOK_UNION, TOK_ENDUNION, TOK_CHOOSE, TOK_IS, TOK_VERIFY, TOK_TRUE,
    TOK_FALSE, TOK_INCLUDE,
    TOK_PLUS, TOK_MINUS, TOK_STAR, TOK_SLASH, TOK_PERCENT, TOK_EQ, TOK_EQEQ, TOK_BANGEQ,
    TOK_LT, TOK_GT, TOK_LTEQ, TOK_GTEQ, TOK_BANG, TOK_AMPAMP, TOK_PIPEPIPE, TOK_ARROW,
    TOK_AMP, TOK_PIPE, TOK_CARET, TOK_TILDE, TOK_SHL, TOK_SHR, TOK_COLONCOLON,
    TOK_OP_ASSIGN, TOK_LPAREN, TOK_RPAREN, TOK_LBRACKET, TOK_RBRACKET, TOK_COMMA,
    TOK_COLON, TOK_DOT, TOK_ERROR
};

struct Token {
    TokenKind kind;
    // The source text, or the message of an ERROR token; held by the list or
    // feed, but a word of a feed (identifier or keyword) has the shared copy
    // of its text (base/texts.h) and an operator or punctuation of a feed a
    // constant spelling. Never written to.
    char* text;
    uint8_t* string_bytes;   // owned, STRING_LITERAL only: decoded bytes + one uncounted NUL
    uint64_t string_length;
    uint64_t int_value;      // INT_LITERAL value; OP_ASSIGN: the operator's first character
    uint8_t needs_u64;
    double float_value;
    int32_t line;
    int32_t column;
};

// One block of the texts a list keeps for its tokens: the lexer stores every
// token's text (and a string literal's decoded bytes) in a few large blocks
// rather than allocating for each token. The room follows the header.
struct TokenTextBlock {
    TokenTextBlock* next;   // the block made before this one
    size_t size;            // bytes of room
    size_t used;
};

struct TokenList {
    Token* items;
    uint64_t count;
    uint64_t capacity;
    TokenTextBlock* text_blocks;   // newest first; null when the list has none
};

void token_list_init(TokenList* list);
void token_list_push(TokenList* list, Token token);
// Frees every token's text and string bytes (those stored in the list's text
// blocks go with the blocks), then the array and the blocks.
void token_list_free(TokenList* list);
const char* token_kind_name(int32_t kind);

// Doubles the list's capacity (room for 64 when it has none).
void token_list_grow(TokenList* list);
// Appends a zeroed token and returns it; the list grows as token_list_push's does.
inline Token* token_list_add(TokenList* list) {
    if (list->count == list->capacity) token_list_grow(list);
    Token* t = &list->items[list->count++];
    *t = Token{};
    return t;
}

// A new text block with room for at least size bytes, made the newest.
TokenTextBlock* token_list_add_text_block(TokenList* list, size_t size);
// Room for size bytes in the list's text blocks, freed with the list.
inline char* token_list_text_room(TokenList* list, size_t size) {
    TokenTextBlock* b = list->text_blocks;
    if (!b || b->size - b->used < size) b = token_list_add_text_block(list, size);
    char* room = (char*)(b + 1) + b->used;
    b->used += size;
    return room;
}

// ---- token feed ---------------------------------------------------------------
//
// Tokens made a chunk at a time as they are needed, for a reader that goes forward through a
// long source (the parser): the tokens stand in chunks of equal size (up to
// TOKEN_CHUNK_SIZE; a short text gets chunks about its own size), a token
// stays where it is until its chunk is given up, and chunks given up are used
// again for later tokens, so a program of any length takes the room of the
// few chunks in use rather than that of its whole token list. Token indexes
// count from the start of the source, as in a TokenList. A chunk is small
// (128 tokens), so that the reader finds the tokens the lexer has just
// written still in the first-level cache, and a chunk given up is written
// again before it leaves it.

constexpr uint32_t TOKEN_CHUNK_BITS = 7;
constexpr uint64_t TOKEN_CHUNK_SIZE = (uint64_t)1 << TOKEN_CHUNK_BITS;

struct FeedLexer;   // the lexer's state (lexer.cpp)

struct TokenFeed {
    uint32_t chunk_bits;     // a chunk holds 2^chunk_bits tokens
    Token** chunks;          // chunk k holds tokens k << chunk_bits on; null once given up
    uint64_t chunk_count;    // chunks made so far (given up ones included)
    uint64_t chunk_capacity;
    uint64_t made;           // tokens made so far
    uint64_t released;       // chunks 0 .. released - 1 are given up
    uint8_t ended;           // the EOF token is made (it is the last, index made - 1)
    Token** spare;           // chunks given up, ready for reuse
    uint64_t spare_count;
    uint64_t spare_capacity;
    FeedLexer* lexer;
};

// Makes tokens up to index (or to EOF) and returns the token there, or EOF
// past the end. Defined with the lexer.
Token* token_feed_make(TokenFeed* feed, uint64_t index);

// The token at index; EOF past the end. The token must not have been given up.
inline Token* token_feed_at(TokenFeed* feed, uint64_t index) {
    if (index >= feed->made) return token_feed_make(feed, index);
    return &feed->chunks[index >> feed->chunk_bits][index & (((uint64_t)1 << feed->chunk_bits) - 1)];
}

// Gives up every chunk whose tokens all stand before index: pointers to them
// are no longer valid.
void token_feed_release_before(TokenFeed* feed, uint64_t index);
