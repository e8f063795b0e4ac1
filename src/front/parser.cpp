// Parser state: token routines, the two styles of parse error, panic mode and
// resynchronisation, the stack of open blocks, and block bodies.
#include "front/parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/memory.h"
#include "base/small_stack.h"
#include "front/lexer.h"

// The blocks array is left unset, since parse_push_block fills an entry before it is read. Without
// tokens there is no current token yet: parser_init_feed supplies it.
void parser_init(Parser* p, TokenList* tokens) {
    p->tokens = tokens;
    p->index = 0;
    p->error_count = 0;
    p->panic = 0;
    p->depth = 0;
    for (int32_t& n : p->open_matching) n = 0;
    p->file = nullptr;
    p->pending = nullptr;
    p->pending_count = 0;
    p->pending_capacity = 0;
    p->try_forbidden = 0;
    p->nesting = 0;
    p->block_nesting = 0;
    p->too_deep = 0;
    p->feed = nullptr;
    p->current = nullptr;
    p->previous_line = 0;
    p->current_end = nullptr;
    if (tokens) parse_seek(p, 0);
}

void parser_init_feed(Parser* p, TokenFeed* feed) {
    parser_init(p, nullptr);
    // This has to come after parser_init, which clears feed, and before parse_seek, which picks
    // the token source by it.
    p->feed = feed;
    parse_seek(p, 0);
}

void parse_seek(Parser* p, uint64_t index) {
    p->previous_line = index ? parse_token_at(p, index - 1)->line : 0;
    p->index = index;
    p->current = parse_token_at(p, index);
    if (p->feed) {
        // The feed makes whole chunks (the last ends at EOF), so every token
        // of the current one's chunk is made.
        TokenFeed* f = p->feed;
        // An index past the made tokens counts as the last one. The end is then rounded up to the
        // chunk's: with chunk_bits 3, 16 tokens made and index 5, it is 8, so parse_advance steps
        // to tokens 6 and 7 by pointer and seeks again for 8.
        uint64_t at = index < f->made ? index : f->made - 1;
        uint64_t end = ((at >> f->chunk_bits) + 1) << f->chunk_bits;
        if (end > f->made) end = f->made;
        p->current_end = p->current + (end - at);
    } else {
        p->current_end = p->tokens->items + p->tokens->count;
    }
}

void parser_set_file(Parser* p, const char* name) {
    p->file = name;
}

int32_t parser_error_count(const Parser* p) {
    return p->error_count;
}

void parse_text(TextParse* run, const char* file, const char* text) {
    // Holding starts before the parser can report anything and ends before token_feed_finish deals
    // with the rest of the text. The feed is freed last, since the parser borrows its tokens.
    diag_hold();
    TokenFeed* feed = token_feed_new_apart(text);
    Parser parser;
    parser_init_feed(&parser, feed);
    parser_set_file(&parser, file);
    run->decls = parse_program(&parser);
    run->parse_errors = parser.error_count;
    run->held = diag_hold_end();
    run->token_count = token_feed_finish(feed, &run->lexer_errors);
    token_feed_free(feed);
}

// ---- token routines ---------------------------------------------------------

bool parse_expect_failed(Parser* p, const char* message) {
    parse_error_expected(p, message);
    return false;
}

// Names and keywords pass, keywords by the spelling of the token: `end` is a word, `+` is not. The
// literal kinds are refused whatever their text, so `true` is not a word either.
bool parse_token_is_word(const Token* t) {
    switch (t->kind) {
    case TOK_IDENTIFIER:
        return true;
    case TOK_EOF: case TOK_INT_LITERAL: case TOK_FLOAT_LITERAL: case TOK_STRING_LITERAL:
    case TOK_TRUE: case TOK_FALSE: case TOK_ERROR:
        return false;
    default:
        break;
    }
    const char* s = t->text;
    // Setting bit 32 maps 'Q' (81) to 'q' (113), so one range covers both cases; '_' (95) would
    // become 127 and is tested unmapped.
    if (!s || !(((*s | 32) >= 'a' && (*s | 32) <= 'z') || *s == '_')) return false;
    for (s++; *s; s++) {
        char c = *s;
        if (!(((c | 32) >= 'a' && (c | 32) <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

bool parse_token_is_closer(int32_t kind) {
    switch (kind) {
    case TOK_EOF: case TOK_ELSEIF: case TOK_ELSE: case TOK_END: case TOK_UNTIL: case TOK_ENDFN:
    case TOK_ENDSTRUCT: case TOK_ENDENUM: case TOK_ENDUNION: case TOK_IS:
        return true;
    default:
        return false;
    }
}

// The kinds at which parse_sync stops. An identifier is not among them, so after an error a
// following statement that begins with a name is skipped along with the broken one.
static bool is_sync_kind(int32_t kind) {
    switch (kind) {
    case TOK_IF: case TOK_ELSEIF: case TOK_ELSE: case TOK_END: case TOK_WHILE: case TOK_FOR:
    case TOK_REPEAT: case TOK_UNTIL: case TOK_BREAK: case TOK_CONTINUE: case TOK_RETURN: case TOK_STOP:
    case TOK_GOTO: case TOK_FN: case TOK_ENDFN: case TOK_STRUCT: case TOK_ENDSTRUCT: case TOK_ENUM:
    case TOK_ENDENUM: case TOK_VAR: case TOK_VAR_TYPED: case TOK_CONST: case TOK_CALL: case TOK_UNION:
    case TOK_ENDUNION: case TOK_CHOOSE: case TOK_IS: case TOK_VERIFY: case TOK_INCLUDE:
        return true;
    default:
        return false;
    }
}

const char* parse_closer_spelling(int32_t kind) {
    switch (kind) {
    case TOK_ELSE: return "else";
    case TOK_ELSEIF: return "elseif";
    case TOK_END: return "end";
    case TOK_UNTIL: return "until";
    case TOK_ENDFN: return "endfn";
    case TOK_ENDSTRUCT: return "endstruct";
    case TOK_ENDENUM: return "endenum";
    case TOK_ENDUNION: return "endunion";
    case TOK_IS: return "is";
    default: return token_kind_name(kind);
    }
}

// ---- errors and recovery ----------------------------------------------------

void parse_error_expected_at(Parser* p, const Token* t, const char* message) {
    if (p->too_deep) return;
    // An error makes the callers unwind, and their own follow-up failures would be reported too;
    // panic silences them until parse_sync, so one mistake counts once.
    if (p->panic) return;
    p->panic = 1;
    p->error_count++;
    diag_report(1, "parse error", p->file, t->line, t->column, "%s (got %s '%s')", message,
                token_kind_name(t->kind), t->text ? t->text : "");
}

void parse_error_expected(Parser* p, const char* message) {
    parse_error_expected_at(p, parse_current(p), message);
}

void parse_error_plain(Parser* p, int32_t line, int32_t column, const char* message) {
    if (p->panic || p->too_deep) return;
    p->error_count++;
    diag_report(1, "parse error", p->file, line, column, "%s", message);
}

void parse_sync(Parser* p) {
    // The first step is taken even at a keyword that would end the loop. Without it, a statement
    // that failed on its own first keyword would be parsed again at the same token.
    parse_advance(p);
    while (parse_current(p)->kind != TOK_EOF && !is_sync_kind(parse_current(p)->kind)) parse_advance(p);
    p->panic = 0;
}

void parse_push_pending(Parser* p, Stmt* stmt) {
    if (p->pending_count == p->pending_capacity) {
        uint64_t cap = p->pending_capacity ? p->pending_capacity * 2 : 8;
        p->pending = (Stmt**)xrealloc(p->pending, (size_t)(cap * sizeof(Stmt*)));
        p->pending_capacity = cap;
    }
    p->pending[p->pending_count++] = stmt;
}

void parse_drop_pending(Parser* p, uint64_t mark) {
    // The entries below mark belong to enclosing statements and stay.
    for (uint64_t i = mark; i < p->pending_count; i++) stmt_free(p->pending[i]);
    p->pending_count = mark;
}

// Reports the nesting limit once, at the current token, and gives up on the
// rest of the source: every open construct now meets EOF and unwinds without
// further messages.
static void give_up_too_deep(Parser* p) {
    if (!p->too_deep) {
        Token* t = parse_current(p);
        p->too_deep = 1;
        p->error_count++;
        diag_report(1, "parse error", p->file, t->line, t->column,
                    "this is nested too deeply -- statements, brackets, operators and types can nest at most %d "
                    "levels; split it into smaller pieces",
                    (int)PARSER_MAX_NESTING);
    }
    parse_seek(p, p->feed ? token_feed_end(p->feed) : p->tokens->count - 1);
    p->panic = 1;
}

bool parse_too_deep(Parser* p) {
    give_up_too_deep(p);
    return false;
}

// ---- block stack ------------------------------------------------------------

static constexpr int32_t closer_class_kinds[PARSER_CLOSER_CLASSES] = {TOK_END,  TOK_UNTIL,  TOK_ENDFN,
                                                                       TOK_ELSE, TOK_ELSEIF, TOK_IS};

static int32_t closer_class(int32_t kind) {
    for (int32_t c = 0; c < PARSER_CLOSER_CLASSES; c++)
        if (closer_class_kinds[c] == kind) return c;
    return -1;
}

// Adds (+1) or takes away (-1) the recorded entry i from the matching counts.
static void count_matching(Parser* p, int32_t i, int32_t change) {
    // One entry can raise several counts: an open "if" adds to END, ELSE and ELSEIF, a "choose" to
    // END, ELSE and IS, a block closed by UNTIL to that one alone.
    for (int32_t c = 0; c < PARSER_CLOSER_CLASSES; c++)
        if (parse_closer_matches(p, i, closer_class_kinds[c])) p->open_matching[c] += change;
}

void parse_push_block(Parser* p, int32_t closer, const char* what, int32_t line) {
    // Past the limit only depth grows, so pushes and pops still pair up. The entry is written
    // before it is counted, as count_matching reads it.
    if (p->depth >= 0 && p->depth < PARSER_MAX_BLOCKS) {
        p->blocks[p->depth] = OpenBlock{closer, what, line};
        count_matching(p, p->depth, 1);
    }
    p->depth++;
}

void parse_pop_block(Parser* p) {
    if (p->depth <= 0) return;
    // Depth drops first, which makes it the index of the entry leaving; that entry is still intact
    // for its counts to be taken back.
    p->depth--;
    if (p->depth < PARSER_MAX_BLOCKS) count_matching(p, p->depth, -1);
}

// The text in `what` matters here and not just in messages: "if" and "choose" are what lets 'else'
// through, so renaming either label would change which closers match.
bool parse_closer_matches(Parser* p, int32_t index, int32_t kind) {
    const OpenBlock* b = &p->blocks[index];
    if (b->closer == kind) return true;
    if (b->closer == TOK_END && strcmp(b->what, "choose") == 0) return kind == TOK_ELSE || kind == TOK_IS;
    if (b->closer == TOK_END && strcmp(b->what, "if") == 0) return kind == TOK_ELSEIF || kind == TOK_ELSE;
    return false;
}

// Takes the innermost block off the stack whether or not its closer is there. On a mismatch the
// token stays unread for the blocks outside: with a while open in a function, 'endfn' reports the
// missing 'end' and can then close the function.
bool parse_close_block(Parser* p) {
    if (p->depth >= 1 && p->depth <= PARSER_MAX_BLOCKS) {
        const OpenBlock* b = &p->blocks[p->depth - 1];
        Token* t = parse_current(p);
        if (t->kind == b->closer) {
            parse_advance(p);
            parse_pop_block(p);
            return true;
        }
        char message[256];
        snprintf(message, sizeof message, "the %s that starts at line %d is missing its '%s'", b->what, (int)b->line,
                 parse_closer_spelling(b->closer));
        parse_error_plain(p, t->line, t->column, message);
        parse_pop_block(p);
        return false;
    }
    if (p->depth > PARSER_MAX_BLOCKS) parse_pop_block(p);
    return false;
}

// Each closer kind but EOF has its message and is then consumed; parse_block relies on that to
// move on, and stops at EOF before it would call this.
void parse_stray_closer(Parser* p) {
    Token* t = parse_current(p);
    char message[256];
    switch (t->kind) {
    case TOK_ELSEIF: case TOK_ELSE:
        snprintf(message, sizeof message, "'%s' only makes sense inside an if -- there's no if open here",
                 t->kind == TOK_ELSE ? "else" : "elseif");
        break;
    case TOK_END:
        snprintf(message, sizeof message, "%s",
                 "this 'end' doesn't close anything -- there's no if, while, or for open here, so it's probably an "
                 "extra one");
        break;
    case TOK_UNTIL:
        snprintf(message, sizeof message, "%s", "'until' closes a repeat loop -- there's no repeat open here");
        break;
    case TOK_ENDFN: case TOK_ENDSTRUCT: case TOK_ENDENUM: {
        const char* word = t->kind == TOK_ENDFN ? "endfn" : t->kind == TOK_ENDSTRUCT ? "endstruct" : "endenum";
        const char* what = t->kind == TOK_ENDFN ? "function" : t->kind == TOK_ENDSTRUCT ? "struct" : "enum";
        snprintf(message, sizeof message,
                 "this '%s' doesn't close anything -- there's no %s open here, so it's probably an extra one", word,
                 what);
        break;
    }
    case TOK_ENDUNION:
        snprintf(message, sizeof message, "%s", "this 'endunion' doesn't close anything -- there's no union open here");
        break;
    case TOK_IS:
        snprintf(message, sizeof message, "%s", "'is' starts a case of a choose -- there's no choose open here");
        break;
    default:
        return;
    }
    parse_error_plain(p, t->line, t->column, message);
    parse_advance(p);
}

// Whether the closer ends the body being parsed: it matches the innermost
// recorded block, or one of the recorded blocks around it.
static bool closer_ends_body(Parser* p, int32_t kind) {
    // In a while inside a function, 'endfn' does not match the while, but its count is 1, so the
    // body ends there. An 'until' with no repeat open has count 0 and is stray.
    if (p->depth >= 1 && p->depth <= PARSER_MAX_BLOCKS && parse_closer_matches(p, p->depth - 1, kind)) return true;
    // The innermost entry does not match, so the count is that of the outer ones.
    int32_t c = closer_class(kind);
    return c >= 0 && p->open_matching[c] > 0;
}

// Reads up to a closer that ends the body, or EOF, and leaves that token for the caller. The
// caller's block has to be pushed beforehand, as closer_ends_body judges by the stack.
Stmt* parse_block(Parser* p) {
    Token* first = parse_current(p);
    int32_t line = first->line, column = first->column;
    // Gathered here and kept at their exact number (an empty body still gets
    // a block of its own).
    SmallStack<Stmt*, 8> stmts;
    for (int32_t round = 0; round < PARSER_MAX_ITEMS; round++) {
        Token* t = parse_current(p);
        if (parse_token_is_closer(t->kind)) {
            if (t->kind == TOK_EOF || closer_ends_body(p, t->kind)) break;
            parse_stray_closer(p);
            continue;
        }
        // Nested blocks use the same pending array, each above its own mark. With mark 2 and a
        // count of 4 after parse_stmt, entries 2 and 3 go in ahead of the statement and the count
        // returns to 2; they now belong to this block, so nothing is freed.
        uint64_t mark = p->pending_count;
        Stmt* s = parse_stmt(p);
        if (s) {
            for (uint64_t i = mark; i < p->pending_count; i++) stmts.push(p->pending[i]);
            p->pending_count = mark;
            stmts.push(s);
        } else {
            parse_drop_pending(p, mark);
            parse_sync(p);
        }
    }
    return stmt_block(stmts.copy_exact(), stmts.count, line, column);
}
