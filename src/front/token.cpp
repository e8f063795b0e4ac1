/*
 * Keeps a growable array of tokens together with the memory behind their texts, and maps token
 * kinds to printable names. A list is initialised before the first push; a push into a full array
 * doubles it, which can move the tokens, so pointers to them may not outlast it. Texts lie either
 * in blocks chained to the list or in allocations of their own, and freeing the list tells the two
 * apart by address.
 */
#include "front/token.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"

static const char* const kind_names[] = {
    "EOF", "IDENTIFIER", "INT_LITERAL", "FLOAT_LITERAL", "STRING_LITERAL",
    "IF", "THEN", "ELSEIF", "ELSE", "END", "WHILE", "DO", "FOR", "IN",
    "REPEAT", "UNTIL", "BREAK", "CONTINUE", "RETURN", "STOP", "GOTO",
    "FN", "ENDFN", "EXTERN", "STRUCT", "ENDSTRUCT", "ENUM", "ENDENUM",
    "VAR", "VAR_TYPED", "CONST", "CALL", "AS", "SIZEOF", "OFFSETOF",
    "ALIGNOF", "UNION", "ENDUNION", "CHOOSE", "IS", "VERIFY", "TRUE",
    "FALSE", "INCLUDE",
    "PLUS", "MINUS", "STAR", "SLASH", "PERCENT", "EQ", "EQEQ", "BANGEQ",
    "LT", "GT", "LTEQ", "GTEQ", "BANG", "AMPAMP", "PIPEPIPE", "ARROW",
    "AMP", "PIPE", "CARET", "TILDE", "SHL", "SHR", "COLONCOLON",
    "OP_ASSIGN", "LPAREN", "RPAREN", "LBRACKET", "RBRACKET", "COMMA",
    "COLON", "DOT", "ERROR",
};
// The number of names is checked, not their order: token_kind_name indexes by kind, so a new kind
// needs its name at the same place.
static_assert(sizeof kind_names / sizeof kind_names[0] == TOK_ERROR + 1, "one name per token kind");

void token_list_init(TokenList* list) {
    list->count = 0;
    list->capacity = 64;
    list->items = (Token*)xmalloc(64 * sizeof(Token));
    list->text_blocks = nullptr;
}

void token_list_grow(TokenList* list) {
    uint64_t cap = list->capacity ? list->capacity * 2 : 64;
    if (cap > SIZE_MAX / sizeof(Token)) out_of_memory(SIZE_MAX);
    list->items = (Token*)xrealloc(list->items, (size_t)(cap * sizeof(Token)));
    list->capacity = cap;
}

void token_list_push(TokenList* list, Token token) {
    if (list->count == list->capacity) token_list_grow(list);
    list->items[list->count++] = token;
}

TokenTextBlock* token_list_add_text_block(TokenList* list, size_t size) {
    // The first block has 4096 bytes, later ones twice the newest: after 4096, a request for 10000
    // gets 10000, as 8192 would be too small.
    size_t room = list->text_blocks ? list->text_blocks->size * 2 : 4096;
    if (room < size) room = size;
    if (room > SIZE_MAX - sizeof(TokenTextBlock)) out_of_memory(SIZE_MAX);
    TokenTextBlock* b = (TokenTextBlock*)xmalloc(sizeof(TokenTextBlock) + room);
    b->next = list->text_blocks;
    b->size = room;
    b->used = 0;
    list->text_blocks = b;
    return b;
}

// Whether the bytes at p were handed out from one of the list's text blocks.
static bool in_text_blocks(const TokenList* list, const void* p) {
    uintptr_t at = (uintptr_t)p;
    for (const TokenTextBlock* b = list->text_blocks; b; b = b->next) {
        uintptr_t start = (uintptr_t)(b + 1);
        if (at >= start && at < start + b->used) return true;
    }
    return false;
}

void token_list_free(TokenList* list) {
    // Tokens go before the blocks, since in_text_blocks reads the block headers that the second
    // loop frees.
    for (uint64_t i = 0; i < list->count; i++) {
        Token& t = list->items[i];
        if (t.text && !in_text_blocks(list, t.text)) free(t.text);
        if (t.string_bytes && !in_text_blocks(list, t.string_bytes)) free(t.string_bytes);
    }
    free(list->items);
    while (TokenTextBlock* b = list->text_blocks) {
        list->text_blocks = b->next;
        free(b);
    }
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

const char* token_kind_name(int32_t kind) {
    if (kind < 0 || kind > TOK_ERROR) return "UNKNOWN";
    return kind_names[kind];
}
