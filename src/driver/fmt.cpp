// corvc fmt: lays Corvane sources out the standard way. It works line by line
// on words, brackets, literals and comments without parsing, so it formats
// sources that do not compile too: each line's level comes from the block words
// of the lines before it.

#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "driver/tools.h"

// ---- the block stack --------------------------------------------------------

enum : int32_t {
    FMT_BLOCK_PLAIN = 0,       // if, while, for, repeat, fn, struct, union, enum, shader sections
    FMT_BLOCK_CHOOSE = 1,      // a choose block
    FMT_BLOCK_BRANCH = 2,      // a branch of a choose (is, kept by else and elseif)
    FMT_BLOCK_SHADER = 3,      // a shader block
    FMT_BLOCK_INTERFACE = 4,   // an interface: its method lines have no bodies
    FMT_BLOCK_LAMBDA = 5,      // the body of a fn(...) ... endfn inside an expression
};

struct FmtBlock {
    int32_t kind;
    int32_t outer_base;   // a lambda: the word depth outside it, restored when it closes
};

struct FmtState {
    FmtBlock* blocks;
    int32_t count;
    int32_t capacity;
    int32_t carry;   // brackets left open by earlier lines
    // Words count at this bracket depth: 0, or inside a lambda body the depth
    // of the brackets around the lambda.
    int32_t base;
};

static int32_t fmt_top(const FmtState* st) {
    return st->count > 0 ? st->blocks[st->count - 1].kind : -1;
}

static void fmt_push(FmtState* st, int32_t kind) {
    if (st->count == st->capacity) {
        st->capacity *= 2;
        st->blocks = (FmtBlock*)xrealloc(st->blocks, (size_t)st->capacity * sizeof(FmtBlock));
    }
    st->blocks[st->count].kind = kind;
    st->blocks[st->count].outer_base = st->base;
    st->count++;
}

static void fmt_pop(FmtState* st) {
    if (st->count == 0) return;
    st->count--;
    if (st->blocks[st->count].kind == FMT_BLOCK_LAMBDA) st->base = st->blocks[st->count].outer_base;
}

// ---- word tables ------------------------------------------------------------

static bool fmt_in(const char* word, const char* const* table, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (strcmp(word, table[i]) == 0) return true;
    return false;
}

static bool fmt_is_closer(const char* w) {
    static const char* const closers[] = {"end",   "endfn",       "endstruct", "endunion",    "endenum",
                                          "endshader", "until",   "enduniforms", "endvertex", "endfragment",
                                          "endinterface"};
    return fmt_in(w, closers, sizeof closers / sizeof closers[0]);
}

static bool fmt_is_modifier(const char* w) {
    static const char* const modifiers[] = {"hidden", "packed", "stdcall", "cdecl"};
    return fmt_in(w, modifiers, sizeof modifiers / sizeof modifiers[0]);
}

static bool fmt_is_statement_opener(const char* w) {
    static const char* const openers[] = {"if", "while", "for", "repeat"};
    return fmt_in(w, openers, sizeof openers / sizeof openers[0]);
}

static bool fmt_is_shader_section(const char* w) {
    static const char* const sections[] = {"uniforms", "vertex", "fragment"};
    return fmt_in(w, sections, sizeof sections / sizeof sections[0]);
}

// ---- scanning one line ------------------------------------------------------

enum { FMT_MAX_WORDS = 32, FMT_WORD_CHARS = 31, FMT_MAX_SCANNED = 256 };

struct FmtWord {
    char text[FMT_WORD_CHARS + 1];
    int32_t depth;      // bracket depth, counted from the brackets open before the line
    int32_t index;      // position among the line's words at its starting depth, or -1
    bool lambda;        // a fn that opens an anonymous function here
};

struct FmtLine {
    FmtWord words[FMT_MAX_SCANNED];
    int32_t count;         // scanned words
    int32_t first[FMT_MAX_WORDS];   // the line's words at its starting depth
    int32_t first_count;
    int32_t net;           // net bracket depth of the line
};

static bool fmt_word_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

static bool fmt_word_char(char c) {
    return fmt_word_start(c) || (c >= '0' && c <= '9');
}

static const char* fmt_skip_blanks(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    return p;
}

// A fn directly followed by '(' is a lambda unless it spells a function type.
// A lambda's parameters are name: type pairs, a type's are bare types. An
// empty list is a type where a type stands (after ':', '*', ']', '<' or the
// word as) and where no body can follow (before '>', ',', '=', ')' or ']').
static bool fmt_is_lambda(const char* line, const char* fn_start, const char* after, const char* end) {
    const char* p = fmt_skip_blanks(after, end);
    if (p >= end || *p != '(') return false;
    p = fmt_skip_blanks(p + 1, end);
    if (p < end && *p == ')') {
        const char* next = fmt_skip_blanks(p + 1, end);
        if (next < end && strchr(">,=)]", *next)) return false;
        const char* q = fn_start;
        while (q > line && (q[-1] == ' ' || q[-1] == '\t')) q--;
        if (q == line) return true;
        if (q - line >= 2 && q[-2] == 'a' && q[-1] == 's' && (q - line == 2 || !fmt_word_char(q[-3]))) return false;
        char before = q[-1];
        return before != ':' && before != '*' && before != ']' && before != '<';
    }
    if (p >= end || !fmt_word_start(*p)) return false;
    while (p < end && fmt_word_char(*p)) p++;
    p = fmt_skip_blanks(p, end);
    return p < end && *p == ':';
}

// Words (identifiers outside literals and comments) with their bracket depth,
// and the line's net depth. Depths start at start_depth.
static void fmt_scan(const char* line, const char* end, int32_t start_depth, FmtLine* out) {
    out->count = 0;
    out->first_count = 0;
    int32_t depth = start_depth;
    const char* p = line;
    while (p < end) {
        char c = *p;
        if (c == '/' && p + 1 < end && p[1] == '/') break;
        if (c == '"' || c == '\'') {
            p++;
            while (p < end && *p != c) {
                if (*p == '\\' && p + 1 < end) p++;
                p++;
            }
            if (p < end) p++;
        } else if (c == '(' || c == '[') {
            depth++;
            p++;
        } else if (c == ')' || c == ']') {
            depth--;
            p++;
        } else if (fmt_word_start(c)) {
            const char* start = p;
            while (p < end && fmt_word_char(*p)) p++;
            if (out->count == FMT_MAX_SCANNED || depth < start_depth) continue;
            if (depth == start_depth && out->first_count == FMT_MAX_WORDS) continue;
            FmtWord* w = &out->words[out->count];
            size_t length = (size_t)(p - start);
            if (length > FMT_WORD_CHARS) length = FMT_WORD_CHARS;
            memcpy(w->text, start, length);
            w->text[length] = 0;
            w->depth = depth;
            w->lambda = strcmp(w->text, "fn") == 0 && fmt_is_lambda(line, start, p, end);
            w->index = -1;
            if (depth == start_depth) {
                w->index = out->first_count;
                out->first[out->first_count++] = out->count;
            }
            out->count++;
        } else if (c >= '0' && c <= '9') {
            while (p < end && (fmt_word_char(*p) || *p == '.')) p++;
        } else {
            p++;
        }
    }
    out->net = depth - start_depth;
}

// ---- laying out one line ----------------------------------------------------

// The repeat loops opened on the line being laid out: the level each left,
// so that an until in the middle of the line closes one of them only.
struct FmtRepeats {
    int32_t levels[FMT_MAX_SCANNED];
    int32_t count;
};

// A closer met after the first word of a line.
static void fmt_close_inner(FmtState* st, FmtRepeats* repeats, const char* w) {
    if (strcmp(w, "until") == 0) {
        // In the middle of a line until belongs to a range, unless it ends a
        // repeat begun on the same line.
        while (repeats->count > 0 && repeats->levels[repeats->count - 1] > st->count) repeats->count--;
        if (repeats->count > 0 && repeats->levels[repeats->count - 1] == st->count) {
            repeats->count--;
            fmt_pop(st);
        }
        return;
    }
    if (st->count == 0) return;
    bool branch = strcmp(w, "end") == 0 && fmt_top(st) == FMT_BLOCK_BRANCH && st->count > 1;
    fmt_pop(st);
    if (branch) fmt_pop(st);
}

// Applies the block words of one line (not a continuation) and returns its level.
static int32_t fmt_layout_words(FmtState* st, const FmtLine* line) {
    int32_t level = st->count;
    int32_t line_base = st->base;
    int32_t consumed = -1;   // index of a consumed first word
    FmtRepeats repeats;
    repeats.count = 0;
    if (line->first_count > 0) {
        const char* w = line->words[line->first[0]].text;
        if (fmt_is_closer(w)) {
            if (st->count == 0) {
                level = 0;
            } else {
                if (strcmp(w, "end") == 0 && fmt_top(st) == FMT_BLOCK_BRANCH) fmt_pop(st);
                if (st->count > 0) fmt_pop(st);
                level = st->count;
            }
            consumed = 0;
        } else if (strcmp(w, "else") == 0 || strcmp(w, "elseif") == 0) {
            level = st->count > 0 ? st->count - 1 : 0;
            consumed = 0;
        } else if (strcmp(w, "is") == 0 && st->count > 0 &&
                   (fmt_top(st) == FMT_BLOCK_CHOOSE || fmt_top(st) == FMT_BLOCK_BRANCH)) {
            level = fmt_top(st) == FMT_BLOCK_BRANCH ? st->count - 1 : st->count;
            if (level == st->count) {
                fmt_push(st, FMT_BLOCK_BRANCH);
            } else {
                st->blocks[level].kind = FMT_BLOCK_BRANCH;
                st->count = level + 1;
            }
            consumed = 0;
        }
    }

    int32_t k = 0;
    bool has_extern = false;
    for (int32_t i = 0; i < line->first_count; i++) {
        const char* w = line->words[line->first[i]].text;
        if (i == k && fmt_is_modifier(w)) k++;
        if (strcmp(w, "extern") == 0) has_extern = true;
    }

    for (int32_t n = 0; n < line->count; n++) {
        const FmtWord* word = &line->words[n];
        if (word->lambda && word->depth >= st->base) {
            fmt_push(st, FMT_BLOCK_LAMBDA);
            st->base = word->depth;
            continue;
        }
        if (word->depth != st->base) continue;
        const char* w = word->text;
        int32_t j = st->base == line_base ? word->index : -1;
        if (j < 0 && st->base == line_base) continue;   // past the words a line is read for
        if (j >= 0 && j == consumed) continue;
        if (fmt_is_statement_opener(w)) {
            fmt_push(st, FMT_BLOCK_PLAIN);
            if (strcmp(w, "repeat") == 0) repeats.levels[repeats.count++] = st->count;
        } else if (strcmp(w, "choose") == 0) {
            fmt_push(st, FMT_BLOCK_CHOOSE);
        } else if (j >= 0 && j == k &&
                   (strcmp(w, "struct") == 0 || strcmp(w, "union") == 0 || strcmp(w, "enum") == 0 ||
                    (strcmp(w, "fn") == 0 && !has_extern && fmt_top(st) != FMT_BLOCK_INTERFACE))) {
            fmt_push(st, FMT_BLOCK_PLAIN);
        } else if (j >= 0 && j == k && strcmp(w, "interface") == 0 && line->first_count > j + 1) {
            fmt_push(st, FMT_BLOCK_INTERFACE);
        } else if (j == 0 && strcmp(w, "shader") == 0 && line->first_count > 1) {
            fmt_push(st, FMT_BLOCK_SHADER);
        } else if (j == 0 && fmt_is_shader_section(w) && fmt_top(st) == FMT_BLOCK_SHADER) {
            fmt_push(st, FMT_BLOCK_PLAIN);
        } else if (j != 0 && fmt_is_closer(w)) {
            fmt_close_inner(st, &repeats, w);
        }
    }
    return level;
}

// ---- the whole text ---------------------------------------------------------

struct FmtOut {
    char* text;
    size_t length;
    size_t capacity;
};

static void fmt_emit(FmtOut* out, size_t indent, const char* line, size_t length) {
    size_t need = indent + length + 1;
    if (out->length + need + 4 > out->capacity) {
        out->capacity = out->capacity * 2 + need;
        out->text = (char*)xrealloc(out->text, out->capacity);
    }
    memset(out->text + out->length, ' ', indent);
    out->length += indent;
    memcpy(out->text + out->length, line, length);
    out->length += length;
    out->text[out->length++] = '\n';
}

char* format_source(const char* text) {
    size_t text_length = strlen(text);
    FmtOut out;
    out.capacity = (text_length + 512) * 2;
    out.text = (char*)xmalloc(out.capacity);
    out.length = 0;

    FmtState st;
    st.capacity = 64;
    st.blocks = (FmtBlock*)xmalloc((size_t)st.capacity * sizeof(FmtBlock));
    st.count = 0;
    st.carry = 0;
    st.base = 0;
    FmtLine* line = (FmtLine*)xmalloc(sizeof(FmtLine));
    int32_t blank_run = 0;

    const char* p = text;
    const char* text_end = text + text_length;
    while (p < text_end) {
        const char* eol = (const char*)memchr(p, '\n', (size_t)(text_end - p));
        if (!eol) eol = text_end;
        const char* start = p;
        size_t old_width = 0;
        while (start < eol && (*start == ' ' || *start == '\t')) {
            old_width += *start == '\t' ? 4 : 1;
            start++;
        }
        const char* end = eol;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) end--;
        p = eol < text_end ? eol + 1 : text_end;

        if (start == end) {
            if (out.length > 0 && blank_run < 2) {
                fmt_emit(&out, 0, start, 0);
                blank_run++;
            }
            continue;
        }
        blank_run = 0;

        // A lambda whose surrounding brackets closed without its endfn being
        // seen has ended all the same.
        while (st.base > st.carry && st.count > 0) fmt_pop(&st);
        if (st.count == 0) st.base = 0;

        size_t indent;
        if (st.carry > st.base) {
            // A line that continues an open bracket.
            fmt_scan(start, end, 0, line);
            indent = (size_t)(st.count + 2) * 2;
            if (old_width > indent) indent = old_width;
        } else {
            fmt_scan(start, end, st.carry, line);
            indent = (size_t)fmt_layout_words(&st, line) * 2;
        }
        st.carry += line->net;
        if (st.carry < 0) st.carry = 0;
        fmt_emit(&out, indent, start, (size_t)(end - start));
    }
    while (out.length >= 2 && out.text[out.length - 1] == '\n' && out.text[out.length - 2] == '\n') out.length--;
    out.text[out.length] = 0;
    free(line);
    free(st.blocks);
    return out.text;
}

// ---- corvc fmt ----------------------------------------------------------------

int cmd_fmt(int argc, char** argv) {
    bool check = false;
    int files = 0;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--check") == 0) check = true;
        if (argv[i][0] != '-') files++;
    }
    if (files == 0) {
        fprintf(stderr,
                "Usage: corvc fmt FILE.cv... [--check]\n"
                "  lays each file out the standard way (indentation from its blocks, two\n"
                "  spaces a level); --check only says which files aren't, and fails if any\n");
        return 1;
    }
    int differed = 0;
    for (int i = 0; i < argc; i++) {
        const char* path = argv[i];
        if (path[0] == '-') continue;
        char msg[600];
        // A text with a NUL byte is refused: written back, it would end there.
        char* text = read_source(path, msg, sizeof msg);
        if (!text) {
            fprintf(stderr, "corvc fmt: %s\n", msg);
            return 1;
        }
        char* formatted = format_source(text);
        bool differs = strcmp(formatted, text) != 0;
        free(text);
        if (differs) {
            differed++;
            if (check) {
                fprintf(stderr, "corvc fmt: %s isn't formatted\n", path);
            } else if (!write_whole_file(path, formatted, strlen(formatted))) {
                // (the file is replaced whole, keeping its mode and owner: an
                // interrupted write leaves the old text)
                fprintf(stderr, "corvc fmt: cannot write '%s'\n", path);
                free(formatted);
                return 1;
            } else {
                fprintf(stderr, "corvc fmt: formatted %s\n", path);
            }
        }
        free(formatted);
    }
    if (check) return differed ? 1 : 0;
    if (differed == 0) fprintf(stderr, "corvc fmt: already formatted\n");
    return 0;
}
