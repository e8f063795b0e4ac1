// The recursive-descent parser: one TokenList in, one DeclList out.
//
// The caller owns the Parser (on its stack): parser_init, optionally
// parser_set_file, then parse_program once, then reads error_count (or
// parser_error_count). The parser borrows the token list and the file name;
// the tree it returns holds copies of every text it keeps.
#pragma once
#include <cstdint>
#include <cstring>

#include "base/diag.h"
#include "base/texts.h"
#include "front/ast.h"
#include "front/token.h"

enum {
    PARSER_MAX_ITEMS = 1000000,     // top-level items, and statements of one block body
    // How deeply the blocks of statements may nest, and apart from them,
    // bracketed and unary expressions and types. The two bound the parser's
    // recursion (and that of every later stage walking the tree) well inside an
    // 8 MiB stack on a 32-bit host.
    PARSER_MAX_NESTING = 1000,
    // Open blocks recorded for closer messages: room for every block that can
    // be open, the statements' blocks and a function's (a lambda's takes an
    // expression level), so every closer is checked against its own block.
    PARSER_MAX_BLOCKS = 2 * PARSER_MAX_NESTING + 1,
};

struct OpenBlock {
    int32_t closer;      // the TokenKind that closes the block
    const char* what;    // names the block in messages ("if", "while loop", ...)
    int32_t line;        // line of the keyword that opened it
};

// The closers that can end an open block: END, UNTIL, ENDFN, ELSE, ELSEIF, IS.
enum { PARSER_CLOSER_CLASSES = 6 };

struct Parser {
    OpenBlock blocks[PARSER_MAX_BLOCKS];
    int32_t depth;               // open blocks; counts on past PARSER_MAX_BLOCKS
    // Of the recorded open blocks, how many a closer of each class matches,
    // so that a closer is tried against the outer blocks without a scan.
    int32_t open_matching[PARSER_CLOSER_CLASSES];
    TokenList* tokens;           // borrowed; always ends with EOF
    uint64_t index;              // the current token
    int32_t error_count;
    uint8_t panic;               // set by an expected-style error until resynchronisation
    const char* file;            // borrowed; null for the main source
    Stmt** pending;              // statements hoisted by `try`, to run before the statement
    uint64_t pending_count;
    uint64_t pending_capacity;
    int32_t try_forbidden;       // above 0 where `try` is refused
    int32_t nesting;             // current nesting of expressions and types
    int32_t block_nesting;       // statements that open a block, around the current one
    uint8_t too_deep;            // the nesting limit was hit: the rest of the source is skipped
    // When set, the tokens come from this feed instead of `tokens` (null then):
    // the parser gives up the tokens before each top-level item, so it never
    // keeps a token from one item to the next.
    TokenFeed* feed;
    // The token at `index` and the line of the one before it (0 at the
    // start), kept as `index` moves: parse_advance and parse_seek move it.
    Token* current;
    int32_t previous_line;
    // The end of the run of made tokens that holds the current one (its
    // feed chunk, or the list): the next token is the one after it up to there.
    Token* current_end;
};

// ---- entry points -----------------------------------------------------------

void parser_init(Parser* p, TokenList* tokens);
// The same for tokens from a feed (borrowed).
void parser_init_feed(Parser* p, TokenFeed* feed);
void parser_set_file(Parser* p, const char* name);
DeclList parse_program(Parser* p);
int32_t parser_error_count(const Parser* p);

// Lexes and parses a text in one pass: the parse stops at the first lexer
// error, and the rest of the text is then only lexed, for its errors. The
// reports made while parsing (parse errors, the shader compiler's) are held
// back (base/diag.h) in `held`: the caller reports lexer_errors (when there
// are any, they stop the compile and the held reports are dropped), then
// shows or drops the held ones. `file` is as for parser_set_file.
struct TextParse {
    DeclList decls;
    int32_t parse_errors;
    TokenList lexer_errors;   // the text's ERROR tokens, in order; freed by the caller
    uint64_t token_count;     // tokens of the whole text, as lex makes them
    HeldReports* held;        // for diag_show_held or diag_drop_held
};
void parse_text(TextParse* run, const char* file, const char* text);

// ---- token routines ---------------------------------------------------------

// These are called for every token, so they are inline.

// The token at index i; EOF past the end.
inline Token* parse_token_at(Parser* p, uint64_t i) {
    if (p->feed) return token_feed_at(p->feed, i);
    uint64_t last = p->tokens->count - 1;
    return &p->tokens->items[i > last ? last : i];
}

inline Token* parse_current(Parser* p) {
    return p->current;
}

// Makes index the current token.
void parse_seek(Parser* p, uint64_t index);

// The token k places ahead; EOF past the end.
inline Token* parse_peek(Parser* p, uint64_t k) {
    if (p->feed) return token_feed_at(p->feed, k > UINT64_MAX - 1 - p->index ? UINT64_MAX - 1 : p->index + k);
    uint64_t last = p->tokens->count - 1;
    uint64_t i = (k > last || p->index > last - k) ? last : p->index + k;
    return &p->tokens->items[i];
}

// The token before the current one (the current one at the start).
inline Token* parse_previous(Parser* p) {
    return parse_token_at(p, p->index ? p->index - 1 : 0);
}

// Consumes the current token unless it is EOF.
inline void parse_advance(Parser* p) {
    Token* t = p->current;
    if (t->kind == TOK_EOF) return;
    p->previous_line = t->line;
    if (t + 1 < p->current_end) {
        p->index++;
        p->current = t + 1;
    } else {
        parse_seek(p, p->index + 1);
    }
}

// The current token stands on the same line as the token before it.
inline bool parse_same_line(Parser* p) {
    return p->index > 0 && p->current->line == p->previous_line;
}

inline bool parse_accept(Parser* p, int32_t kind) {
    if (parse_current(p)->kind != kind) return false;
    parse_advance(p);
    return true;
}

// The shared copy of a token's text: a feed's identifiers have it already.
inline char* parse_shared_text(const Token* t) {
    return text_is_shared(t->text) ? t->text : text_share(t->text);
}

// Reports message as parse_error_expected does; false.
bool parse_expect_failed(Parser* p, const char* message);
inline bool parse_expect(Parser* p, int32_t kind, const char* message) {
    return parse_accept(p, kind) || parse_expect_failed(p, message);
}
bool parse_token_is_word(const Token* t);
// An IDENTIFIER with exactly this text (a word of one letter at least).
inline bool parse_token_is(const Token* t, const char* word) {
    return t->kind == TOK_IDENTIFIER && t->text[0] == word[0] && strcmp(t->text, word) == 0;
}
bool parse_token_is_closer(int32_t kind);
const char* parse_closer_spelling(int32_t kind);

// ---- errors and recovery ----------------------------------------------------

// "message (got KIND 'text')" at the token; sets panic. Nothing while in panic.
void parse_error_expected_at(Parser* p, const Token* t, const char* message);
void parse_error_expected(Parser* p, const char* message);
// The message alone at a place; panic is left as it is. Nothing while in panic.
void parse_error_plain(Parser* p, int32_t line, int32_t column, const char* message);
void parse_sync(Parser* p);
void parse_push_pending(Parser* p, Stmt* stmt);
// Frees the pending statements from `mark` on and sets the count back to it.
void parse_drop_pending(Parser* p, uint64_t mark);

// Nesting guard: parse_enter counts one level and returns false when that goes
// past PARSER_MAX_NESTING, after reporting it once and moving to EOF (no later
// error is reported); every parse_enter is matched by a parse_leave whatever
// it returned. parse_enter_block and parse_leave_block do the same for the
// statements that open a block (if, while, for, repeat, choose).
// Past the limit: reports it and moves to EOF as described; false.
bool parse_too_deep(Parser* p);
inline bool parse_enter(Parser* p) { return ++p->nesting <= PARSER_MAX_NESTING || parse_too_deep(p); }
inline void parse_leave(Parser* p) { p->nesting--; }
inline bool parse_enter_block(Parser* p) { return ++p->block_nesting <= PARSER_MAX_NESTING || parse_too_deep(p); }
inline void parse_leave_block(Parser* p) { p->block_nesting--; }

// ---- block stack ------------------------------------------------------------

void parse_push_block(Parser* p, int32_t closer, const char* what, int32_t line);
void parse_pop_block(Parser* p);
bool parse_closer_matches(Parser* p, int32_t index, int32_t kind);
bool parse_close_block(Parser* p);
void parse_stray_closer(Parser* p);
Stmt* parse_block(Parser* p);

// ---- grammar ----------------------------------------------------------------

Decl* parse_function(Parser* p, const char* library);
bool parse_type_params(Parser* p, char*** names, uint64_t* count);
TypeRef* parse_type(Parser* p);
// Closes a list of type arguments at '>' (splitting a '>>'), else reports.
bool parse_close_type_args(Parser* p, const char* message);
Stmt* parse_stmt(Parser* p);
ExprNode* parse_expression(Parser* p);
ExprNode* parse_unary(Parser* p);
ExprNode* parse_postfix(Parser* p);
ExprNode** parse_call_args(Parser* p, uint64_t* count);

// ---- rewrites of choose, try and compound assignment -------------------------

// Process-wide counters behind the hidden names; never reset.
int32_t parse_choose_counter();
int32_t parse_try_counter();
Stmt* parse_choose(Parser* p);
// At the word `try` followed by a name on the same line.
ExprNode* parse_try(Parser* p);
// At an OP_ASSIGN token after `target` (owned by the call whatever happens);
// line and column are those of the statement's first token.
Stmt* parse_compound_assign(Parser* p, ExprNode* target, int32_t line, int32_t column);
bool parse_place_has_call(const ExprNode* e);
