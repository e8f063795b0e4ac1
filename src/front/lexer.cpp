#include "front/lexer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"

namespace {

struct Lexer {
    const char* text;
    size_t pos;
    size_t length;
    int32_t line;
    int32_t column;
    TokenList list;
};

// The decoded bytes of one string literal.
struct ByteCollector {
    uint8_t* bytes;
    size_t count;
    size_t capacity;
};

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
static_assert(sizeof keywords / sizeof keywords[0] == 50, "fifty keywords");

}  // namespace

static bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
static bool is_digit(int c) { return c >= '0' && c <= '9'; }
static bool is_word_byte(int c) { return is_letter(c) || is_digit(c) || c == '_'; }
static bool is_hex_digit(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
static int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

static bool is_base_digit(int c, int base) {
    switch (base) {
    case 2: return c == '0' || c == '1';
    case 8: return c >= '0' && c <= '7';
    case 16: return is_hex_digit(c);
    default: return is_digit(c);
    }
}

// The byte at pos + ahead, or 0 past the end of the text.
static int peek(const Lexer* lx, size_t ahead = 0) {
    size_t at = lx->pos + ahead;
    return at < lx->length ? (unsigned char)lx->text[at] : 0;
}

static bool at_end(const Lexer* lx) { return lx->pos >= lx->length; }

// Consumes one byte, keeping the line and column up to date.
static void advance(Lexer* lx) {
    if (lx->text[lx->pos] == '\n') {
        lx->line++;
        lx->column = 1;
    } else {
        lx->column++;
    }
    lx->pos++;
}

static Token make_token(TokenKind kind, char* text, int32_t line, int32_t column) {
    Token t;
    memset(&t, 0, sizeof t);
    t.kind = kind;
    t.text = text;
    t.line = line;
    t.column = column;
    return t;
}

static void push_span(Lexer* lx, TokenKind kind, size_t start, int32_t line, int32_t column) {
    token_list_push(&lx->list, make_token(kind, xstrndup(lx->text + start, lx->pos - start), line, column));
}

static void push_error(Lexer* lx, const char* message, int32_t line, int32_t column) {
    token_list_push(&lx->list, make_token(TOK_ERROR, xstrdup(message), line, column));
}

static void collect(ByteCollector* buf, uint8_t byte) {
    if (buf->count + 1 >= buf->capacity) {
        size_t cap = buf->capacity ? buf->capacity * 2 : 64;
        buf->bytes = (uint8_t*)xrealloc(buf->bytes, cap);
        buf->capacity = cap;
    }
    buf->bytes[buf->count++] = byte;
}

// Reads a run of digits of the base and underscores. Sets *digit_seen when the
// run held a digit and *bad_underscore when an underscore stood anywhere but
// between two digits.
static void read_digit_run(Lexer* lx, int base, bool* digit_seen, bool* bad_underscore) {
    bool seen = false;
    for (;;) {
        int c = peek(lx);
        if (at_end(lx)) break;
        if (is_base_digit(c, base)) {
            seen = true;
            advance(lx);
        } else if (c == '_') {
            int before = lx->pos > 0 ? (unsigned char)lx->text[lx->pos - 1] : 0;
            int after = peek(lx, 1);
            bool after_ok = lx->pos + 1 < lx->length && is_base_digit(after, base);
            if (!seen || before == '_' || !after_ok) *bad_underscore = true;
            advance(lx);
        } else {
            break;
        }
    }
    if (seen) *digit_seen = true;
}

// The literal text from start to the current position with the underscores left out.
static char* without_underscores(const Lexer* lx, size_t start) {
    char* out = (char*)xmalloc(lx->pos - start + 1);
    size_t n = 0;
    for (size_t i = start; i < lx->pos; i++)
        if (lx->text[i] != '_') out[n++] = lx->text[i];
    out[n] = 0;
    return out;
}

static void skip_word_rest(Lexer* lx) {
    while (!at_end(lx) && is_word_byte(peek(lx))) advance(lx);
}

static void push_int(Lexer* lx, uint64_t value, size_t start, int32_t line, int32_t column) {
    Token t = make_token(TOK_INT_LITERAL, xstrndup(lx->text + start, lx->pos - start), line, column);
    t.int_value = value;
    t.needs_u64 = (value >> 63) != 0;
    token_list_push(&lx->list, t);
}

// A literal with the prefix 0x, 0o or 0b; the position is on its '0'.
static void lex_prefixed_number(Lexer* lx, int base, size_t start, int32_t line, int32_t column) {
    const char* article = base == 8 ? "an" : "a";
    const char* base_word = base == 16 ? "hex" : base == 8 ? "octal" : "binary";
    const char* example = base == 16 ? "0x1F" : base == 8 ? "0o755" : "0b1010";
    char message[128];
    advance(lx);
    advance(lx);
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

static void lex_number(Lexer* lx) {
    size_t start = lx->pos;
    int32_t line = lx->line, column = lx->column;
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
        advance(lx);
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
            advance(lx);
            if (s == '+' || s == '-') advance(lx);
            read_digit_run(lx, 10, &digit_seen, &bad_underscore);
            is_float = true;
        }
    }
    if (bad_underscore) {
        push_error(lx, "an underscore in a number goes between two digits (like 1_000 or 1_000.5)", line, column);
        return;
    }
    char* digits = without_underscores(lx, start);
    if (is_float) {
        errno = 0;
        double value = strtod(digits, nullptr);
        free(digits);
        if (std::isinf(value)) {
            push_error(lx, "number too large -- the largest f64 is about 1.8e308", line, column);
            return;
        }
        Token t = make_token(TOK_FLOAT_LITERAL, xstrndup(lx->text + start, lx->pos - start), line, column);
        t.float_value = value;
        token_list_push(&lx->list, t);
        return;
    }
    uint64_t value = 0;
    bool too_large = false;
    for (const char* p = digits; *p; p++) {
        uint64_t d = (uint64_t)(*p - '0');
        if (value > (UINT64_MAX - d) / 10) too_large = true;
        value = value * 10 + d;
    }
    free(digits);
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
    advance(lx);
    if (!at_end(lx) && is_hex_digit(peek(lx))) {
        *value = *value * 16 + hex_value(peek(lx));
        advance(lx);
    }
    return true;
}

static void lex_string(Lexer* lx) {
    size_t start = lx->pos;
    int32_t line = lx->line, column = lx->column;
    advance(lx);
    ByteCollector buf = {nullptr, 0, 0};
    for (;;) {
        if (at_end(lx) || peek(lx) == '\n') {
            free(buf.bytes);
            push_error(lx, "unterminated string literal", line, column);
            return;
        }
        int c = peek(lx);
        advance(lx);
        if (c == '"') break;
        if (c != '\\') {
            collect(&buf, (uint8_t)c);
            continue;
        }
        if (at_end(lx)) {
            collect(&buf, '\\');
            continue;
        }
        int e = peek(lx);
        advance(lx);
        switch (e) {
        case '"': case '\\': case '\'': collect(&buf, (uint8_t)e); break;
        case '0': collect(&buf, 0); break;
        case 'n': collect(&buf, '\n'); break;
        case 'r': collect(&buf, '\r'); break;
        case 't': collect(&buf, '\t'); break;
        case 'x': {
            int value;
            if (read_hex_escape(lx, &value)) {
                collect(&buf, (uint8_t)value);
            } else {
                collect(&buf, '\\');
                collect(&buf, 'x');
            }
            break;
        }
        default:
            collect(&buf, '\\');
            collect(&buf, (uint8_t)e);
            break;
        }
    }
    if (!buf.bytes) buf.bytes = (uint8_t*)xmalloc(1);
    buf.bytes[buf.count] = 0;
    Token t = make_token(TOK_STRING_LITERAL, xstrndup(lx->text + start, lx->pos - start), line, column);
    t.string_bytes = buf.bytes;
    t.string_length = buf.count;
    token_list_push(&lx->list, t);
}

static void consume_quote_if_there(Lexer* lx) {
    if (!at_end(lx) && peek(lx) == '\'') advance(lx);
}

static void lex_char(Lexer* lx) {
    static const char* const bad_utf8 = "this character literal isn't valid UTF-8";
    size_t start = lx->pos;
    int32_t line = lx->line, column = lx->column;
    advance(lx);
    uint32_t value = 0;
    if (at_end(lx) || peek(lx) == '\n') {
        push_error(lx, "unterminated character literal", line, column);
        consume_quote_if_there(lx);
        return;
    }
    int c = peek(lx);
    if (c == '\'') {
        advance(lx);
        push_error(lx, "empty character literal -- write the character between the quotes, like 'a'", line, column);
        consume_quote_if_there(lx);
        return;
    }
    advance(lx);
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
            advance(lx);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            push_error(lx, "this character literal isn't valid UTF-8 (an overlong form, a surrogate, or past U+10FFFF)",
                       line, column);
            consume_quote_if_there(lx);
            return;
        }
    }
    if (at_end(lx) || peek(lx) != '\'') {
        while (!at_end(lx) && peek(lx) != '\'' && peek(lx) != '\n') advance(lx);
        consume_quote_if_there(lx);
        push_error(lx, "a character literal holds ONE character -- for more, use a string in double quotes", line,
                   column);
        return;
    }
    advance(lx);
    Token t = make_token(TOK_INT_LITERAL, xstrndup(lx->text + start, lx->pos - start), line, column);
    t.int_value = value;
    token_list_push(&lx->list, t);
}

// Operators and punctuation; false when c starts none.
static bool lex_operator(Lexer* lx, int c) {
    size_t start = lx->pos;
    int32_t line = lx->line, column = lx->column;
    int n1 = peek(lx, 1), n2 = peek(lx, 2);
    TokenKind kind;
    int length = 1;
    switch (c) {
    case '<':
    case '>':
        if (n1 == c && n2 == '=') kind = TOK_OP_ASSIGN, length = 3;
        else if (n1 == c) kind = c == '<' ? TOK_SHL : TOK_SHR, length = 2;
        else if (n1 == '=') kind = c == '<' ? TOK_LTEQ : TOK_GTEQ, length = 2;
        else kind = c == '<' ? TOK_LT : TOK_GT;
        break;
    case '-':
        if (n1 == '>') kind = TOK_ARROW, length = 2;
        else if (n1 == '=') kind = TOK_OP_ASSIGN, length = 2;
        else kind = TOK_MINUS;
        break;
    case '&':
    case '|':
        if (n1 == c) kind = c == '&' ? TOK_AMPAMP : TOK_PIPEPIPE, length = 2;
        else if (n1 == '=') kind = TOK_OP_ASSIGN, length = 2;
        else kind = c == '&' ? TOK_AMP : TOK_PIPE;
        break;
    case '+': case '*': case '/': case '%': case '^':
        if (n1 == '=') {
            kind = TOK_OP_ASSIGN, length = 2;
        } else {
            switch (c) {
            case '+': kind = TOK_PLUS; break;
            case '*': kind = TOK_STAR; break;
            case '/': kind = TOK_SLASH; break;
            case '%': kind = TOK_PERCENT; break;
            default: kind = TOK_CARET; break;
            }
        }
        break;
    case '!': if (n1 == '=') kind = TOK_BANGEQ, length = 2; else kind = TOK_BANG; break;
    case '=': if (n1 == '=') kind = TOK_EQEQ, length = 2; else kind = TOK_EQ; break;
    case ':': if (n1 == ':') kind = TOK_COLONCOLON, length = 2; else kind = TOK_COLON; break;
    case '(': kind = TOK_LPAREN; break;
    case ')': kind = TOK_RPAREN; break;
    case '[': kind = TOK_LBRACKET; break;
    case ']': kind = TOK_RBRACKET; break;
    case ',': kind = TOK_COMMA; break;
    case '.': kind = TOK_DOT; break;
    case '~': kind = TOK_TILDE; break;
    default: return false;
    }
    for (int i = 0; i < length; i++) advance(lx);
    Token t = make_token(kind, xstrndup(lx->text + start, (size_t)length), line, column);
    if (kind == TOK_OP_ASSIGN) t.int_value = (uint64_t)c;
    token_list_push(&lx->list, t);
    return true;
}

TokenList lex(const char* text) {
    Lexer lx;
    lx.text = text;
    lx.pos = 0;
    lx.length = strlen(text);
    lx.line = 1;
    lx.column = 1;
    token_list_init(&lx.list);
    while (!at_end(&lx)) {
        int c = peek(&lx);
        if (c == '\n' || c == ' ' || c == '\t' || c == '\r') {
            advance(&lx);
        } else if (c == '/' && peek(&lx, 1) == '/') {
            while (!at_end(&lx) && peek(&lx) != '\n') advance(&lx);
        } else if (is_letter(c) || c == '_') {
            size_t start = lx.pos;
            int32_t line = lx.line, column = lx.column;
            skip_word_rest(&lx);
            size_t length = lx.pos - start;
            TokenKind kind = TOK_IDENTIFIER;
            for (const Keyword& k : keywords) {
                if (strlen(k.word) == length && memcmp(k.word, text + start, length) == 0) {
                    kind = k.kind;
                    break;
                }
            }
            push_span(&lx, kind, start, line, column);
        } else if (is_digit(c)) {
            lex_number(&lx);
        } else if (c == '"') {
            lex_string(&lx);
        } else if (c == '\'') {
            lex_char(&lx);
        } else if (!lex_operator(&lx, c)) {
            char message[64];
            snprintf(message, sizeof message, "unexpected character '%c'", c);
            int32_t line = lx.line, column = lx.column;
            advance(&lx);
            push_error(&lx, message, line, column);
        }
    }
    token_list_push(&lx.list, make_token(TOK_EOF, xstrdup(""), lx.line, lx.column));
    return lx.list;
}
