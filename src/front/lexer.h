// The lexer: one whole source text to one token list, in a single pass. A
// lexical error never stops it; it becomes an ERROR token whose text is the
// message, standing where the bad token began.
#pragma once
#include "front/token.h"

// The text ends at its first NUL byte. The list always ends with one EOF token;
// the caller frees it with token_list_free.
TokenList lex(const char* text);

// Lexes the whole text keeping no tokens: returns how many tokens lex would
// make (EOF included) and puts copies of its ERROR tokens, in order, in
// *errors, which the caller frees with token_list_free.
uint64_t lex_scan(const char* text, TokenList* errors);

// A feed of the text's tokens (front/token.h), made a chunk at a time as the reader needs them;
// the same tokens lex makes. The text must outlive the feed.
TokenFeed* token_feed_new(const char* text);
// The same feed for a parse that stops at the first lexer error: the ERROR
// tokens are not handed out but kept apart, and the feed ends with an EOF
// where the first of them stands.
TokenFeed* token_feed_new_apart(const char* text);
// Once the reader is done with the feed: lexes the part of the text not yet
// lexed, keeping no tokens; returns how many tokens lex makes of the whole
// text (EOF included) and puts copies of its ERROR tokens, in order, in
// *errors, which the caller frees with token_list_free. Only for a feed from
// token_feed_new_apart; call it once.
uint64_t token_feed_finish(TokenFeed* feed, TokenList* errors);
// Makes every token to the end and returns the index of EOF.
uint64_t token_feed_end(TokenFeed* feed);
// Frees the feed, its chunks and its tokens' texts (null is ignored).
void token_feed_free(TokenFeed* feed);
