// The lexer: one whole source text to one token list, in a single pass. A
// lexical error never stops it; it becomes an ERROR token whose text is the
// message, standing where the bad token began.
#pragma once
#include "front/token.h"

// The text ends at its first NUL byte. The list always ends with one EOF token;
// the caller frees it with token_list_free.
TokenList lex(const char* text);
