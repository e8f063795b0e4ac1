#include "front/token.h"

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
static_assert(sizeof kind_names / sizeof kind_names[0] == TOK_ERROR + 1, "one name per token kind");

void token_list_init(TokenList* list) {
    list->count = 0;
    list->capacity = 64;
    list->items = (Token*)xmalloc(64 * sizeof(Token));
}

void token_list_push(TokenList* list, Token token) {
    if (list->count == list->capacity) {
        uint64_t cap = list->capacity ? list->capacity * 2 : 64;
        list->items = (Token*)xrealloc(list->items, (size_t)(cap * sizeof(Token)));
        list->capacity = cap;
    }
    list->items[list->count++] = token;
}

void token_list_free(TokenList* list) {
    for (uint64_t i = 0; i < list->count; i++) {
        free(list->items[i].text);
        free(list->items[i].string_bytes);
    }
    free(list->items);
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

const char* token_kind_name(int32_t kind) {
    if (kind < 0 || kind > TOK_ERROR) return "UNKNOWN";
    return kind_names[kind];
}
