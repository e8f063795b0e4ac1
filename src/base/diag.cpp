// The one diagnostics reporter: text with source excerpts on standard error, or
// a callback (--json, the language server); the source registry; warning
// de-duplication; the --dbg step log.
#include "base/diag.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "base/bytebuf.h"
#include "base/hash.h"
#include "base/memory.h"
#include "base/utf8.h"

namespace {

// One line of a source as an excerpt shows it.
struct LineShape {
    size_t start;    // where the line begins in the text
    size_t length;   // the bytes shown: up to the first '\r', '\n' or NUL; LINE_UNMEASURED until needed
    size_t width;    // the characters among them (utf8.h)
};
constexpr size_t LINE_UNMEASURED = ~(size_t)0;

struct SourceEntry {
    char* name;
    char* text;
    size_t text_length;
    // Every line, made at the first report that needs a line of this source;
    // null until then. A line is measured the first time it is shown.
    LineShape* lines;
    size_t line_count;
};

struct SourceRegistry {
    SourceEntry* items;
    uint64_t count;
    uint64_t capacity;
    NameIndex by_name;   // name -> position in items; the entries' names are the keys
};

// A report, or an info line (kind null; message is then the whole line),
// held back by diag_hold.
struct HeldReport {
    Severity severity;
    char* kind;
    char* file;
    int32_t line;
    int32_t column;
    char* message;
};

struct Diagnostics {
    int32_t verbose;
    clock_t start_clock;
    uint32_t warning_count;
    SourceRegistry sources;
    const char* main_file;
    char** warning_keys;
    uint64_t key_count;
    uint64_t key_capacity;
    NameIndex key_index;   // the warning keys, for the check of whether one was shown
    DiagnosticCallback callback;
    void* callback_data;
    // The reports held back, and where each open hold's begin (innermost last).
    HeldReport* held;
    uint64_t held_count;
    uint64_t held_capacity;
    uint64_t* hold_starts;
    uint64_t hold_depth;
    uint64_t hold_capacity;
};

Diagnostics diag;
int colour_decision = -1;

const char* const BOLD = "\033[1m";
const char* const RESET = "\033[0m";
const char* const ERROR_COLOUR = "\033[1;31m";
const char* const WARNING_COLOUR = "\033[1;33m";
const char* const DIM = "\033[2m";
const char* const INFO_COLOUR = "\033[1;36m";

bool is_word_char(unsigned char c) { return isalnum(c) || c == '_'; }

SourceEntry* find_source(const char* name) {
    if (!name) return nullptr;
    uint64_t i = name_index_find(&diag.sources.by_name, name);
    return i == NAME_INDEX_NONE ? nullptr : &diag.sources.items[i];
}

// The wanted line (lines counted from 1, each '\n' starting the next) of a
// registered source, measured, or null when its text ends before that line.
const LineShape* find_line(SourceEntry* source, int32_t line) {
    if (!source->lines) {
        const char* text = source->text;
        size_t count = 1;
        for (const char* p = text; (p = strchr(p, '\n')); p++) count++;
        source->lines = (LineShape*)xmalloc(count * sizeof(LineShape));
        source->lines[0] = LineShape{0, LINE_UNMEASURED, 0};
        size_t n = 1;
        for (const char* p = text; (p = strchr(p, '\n')); p++)
            source->lines[n++] = LineShape{(size_t)(p + 1 - text), LINE_UNMEASURED, 0};
        source->line_count = count;
        source->text_length = strlen(text);
    }
    if (line < 1 || (uint64_t)line > source->line_count) return nullptr;
    LineShape* shape = &source->lines[line - 1];
    if (shape->length == LINE_UNMEASURED) {
        const char* start = source->text + shape->start;
        shape->length = strcspn(start, "\n\r");
        shape->width = 0;
        for (size_t i = 0; i < shape->length; i += utf8_character_bytes(start + i)) shape->width++;
    }
    return shape;
}

// Where the wanted line's '\n' (or the text's end) stands; the line exists.
size_t line_end(const SourceEntry* source, int32_t line) {
    return (size_t)line < source->line_count ? source->lines[line].start - 1 : source->text_length;
}

// Whether this warning was shown before; records it when not.
bool warning_seen(const char* file, int32_t line, int32_t column, const char* message) {
    char key[1200];
    snprintf(key, sizeof key, "%s:%d:%d:%s", file ? file : "", line, column, message);
    if (name_index_find(&diag.key_index, key) != NAME_INDEX_NONE) return true;
    if (diag.key_count == diag.key_capacity) {
        diag.key_capacity = diag.key_capacity ? diag.key_capacity * 2 : 16;
        diag.warning_keys = (char**)xrealloc(diag.warning_keys, diag.key_capacity * sizeof(char*));
    }
    char* copy = xstrdup(key);
    diag.warning_keys[diag.key_count] = copy;
    name_index_add(&diag.key_index, copy, diag.key_count);
    diag.key_count++;
    return false;
}

// The text of one report is gathered here and written to standard error with
// one call: standard error is unbuffered, and a character at a time would cost
// a system call each.
ByteBuf report_text;

void put(const char* text) { buf_append(&report_text, text, strlen(text)); }
void put_bytes(const char* bytes, size_t count) { buf_append(&report_text, bytes, count); }
void put_char(char c) { buf_append(&report_text, &c, 1); }

void put_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
void put_format(const char* format, ...) {
    char text[64];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n > 0) put_bytes(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

// A line wider than EXCERPT_WIDTH characters and its two cut marks is shown as
// a window of EXCERPT_WIDTH characters around the caret, EXCERPT_LEAD of them
// before it where the line has them, with CUT_MARK where the line was cut: a
// report's text stays small however long its line, so that thousands of
// reports on one long line do not each quote all of it.
constexpr size_t EXCERPT_WIDTH = 120;
constexpr size_t EXCERPT_LEAD = 40;
const char CUT_MARK[] = "...";

size_t characters_between(const char* text, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; i += utf8_character_bytes(text + i)) n++;
    return n;
}

void print_excerpt(const char* file, int32_t line, int32_t column, bool colour) {
    if (line <= 0 || !file) return;
    SourceEntry* source = find_source(file);
    if (!source) return;
    const LineShape* shape = find_line(source, line);
    if (!shape) return;
    const char* start = source->text + shape->start;
    if (*start == 0 && line > 1) return;   // the empty remainder after a final newline
    size_t len = shape->length;
    // The caret's place: the start of the character that holds the column,
    // or just after the line's last character when the column lies past it.
    size_t pos = 0;
    if (column >= 1) pos = utf8_character_start(start, (size_t)column - 1 < len ? (size_t)column - 1 : len);
    // The bytes shown: from, to.
    size_t from = 0, to = len;
    if (shape->width > EXCERPT_WIDTH + 2 * (sizeof CUT_MARK - 1)) {
        from = pos;
        size_t shown = 0;
        for (; from > 0 && shown < EXCERPT_LEAD; shown++) from = utf8_previous_character(start, from);
        for (to = from, shown = 0; to < len && shown < EXCERPT_WIDTH; shown++) to += utf8_character_bytes(start + to);
        for (; from > 0 && shown < EXCERPT_WIDTH; shown++) from = utf8_previous_character(start, from);
    }
    const char* dim = colour ? DIM : "";
    const char* reset = colour ? RESET : "";
    put(dim);
    put_format("%6d |", line);
    put(reset);
    put_char(' ');
    if (from > 0) {
        put(dim);
        put(CUT_MARK);
        put(reset);
    }
    put_bytes(start + from, to - from);
    if (to < len) {
        put(dim);
        put(CUT_MARK);
        put(reset);
    }
    put_char('\n');
    if (column < 1) return;

    // The underline ends after a name (letters, digits, '_' and '.'), after a
    // string literal's closing quote (or where the shown text ends when that
    // is not in it), or after the one character at the caret.
    size_t end = pos;
    if (pos < to) {
        unsigned char c = (unsigned char)start[pos];
        if (is_word_char(c)) {
            for (end = pos + 1; end < to && (is_word_char((unsigned char)start[end]) || start[end] == '.');) end++;
        } else if (c == '"') {
            const char* close = (const char*)memchr(start + pos + 1, '"', to - pos - 1);
            end = close ? (size_t)(close - start) + 1 : to;
        } else {
            end = pos + utf8_character_bytes(start + pos);
        }
    }
    size_t underline = characters_between(start, pos, end);
    put(dim);
    put("       |");
    put(reset);
    put_char(' ');
    if (from > 0)
        for (size_t i = 0; i < sizeof CUT_MARK - 1; i++) put_char(' ');
    for (size_t i = from; i < pos; i += utf8_character_bytes(start + i)) put_char(start[i] == '\t' ? '\t' : ' ');
    put(colour ? ERROR_COLOUR : "");
    put_char('^');
    for (size_t i = 1; i < underline; i++) put_char('~');
    put(reset);
    put_char('\n');
}

}  // namespace

bool diag_use_colour() {
    if (colour_decision < 0)
        colour_decision = isatty(STDERR_FILENO) && getenv("NO_COLOR") == nullptr ? 1 : 0;
    return colour_decision == 1;
}

namespace {

void hold_report(Severity severity, const char* kind, const char* file, int32_t line, int32_t column,
                 const char* message) {
    array_grow((void**)&diag.held, diag.held_count, &diag.held_capacity, sizeof(HeldReport), 8);
    diag.held[diag.held_count++] = HeldReport{severity, kind ? xstrdup(kind) : nullptr, file ? xstrdup(file) : nullptr,
                                              line, column, xstrdup(message)};
}

void show_report(Severity severity, const char* kind, const char* file, int32_t line, int32_t column,
                 const char* message) {
    if (severity == 0) {
        if (file && file[0] == '<') return;
        if (warning_seen(file, line, column, message)) return;
        diag.warning_count++;
    }
    if (diag.callback) {
        diag.callback(severity, kind, file, line, column, message, diag.callback_data);
        return;
    }
    bool colour = diag_use_colour();
    report_text.length = 0;
    if (colour) put(BOLD);
    if (file) {
        put(file);
        put_char(':');
    }
    if (line > 0) put_format("%d:%d: ", line, column);
    if (colour) put(RESET);
    put(colour ? (severity ? ERROR_COLOUR : WARNING_COLOUR) : "");
    put(kind);
    put_char(':');
    put(colour ? RESET : "");
    put_char(' ');
    put(message);
    put_char('\n');
    print_excerpt(file ? file : diag.main_file, line, column, colour);
    fwrite(report_text.data, 1, (size_t)report_text.length, stderr);
}

void free_held(HeldReport* r) {
    free(r->kind);
    free(r->file);
    free(r->message);
}

}  // namespace

void diag_report(Severity severity, const char* kind, const char* file, int32_t line, int32_t column,
                 const char* format, ...) {
    char message[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    if (diag.hold_depth)
        hold_report(severity, kind, file, line, column, message);
    else
        show_report(severity, kind, file, line, column, message);
}

struct HeldReports {
    HeldReport* items;
    uint64_t count;
};

void diag_hold() {
    array_grow((void**)&diag.hold_starts, diag.hold_depth, &diag.hold_capacity, sizeof(uint64_t), 4);
    diag.hold_starts[diag.hold_depth++] = diag.held_count;
}

HeldReports* diag_hold_end() {
    HeldReports* out = (HeldReports*)xcalloc(1, sizeof(HeldReports));
    if (!diag.hold_depth) return out;
    uint64_t start = diag.hold_starts[--diag.hold_depth];
    out->count = diag.held_count - start;
    if (out->count) {
        out->items = (HeldReport*)xmalloc((size_t)out->count * sizeof(HeldReport));
        memcpy(out->items, diag.held + start, (size_t)out->count * sizeof(HeldReport));
    }
    diag.held_count = start;
    return out;
}

static void release_held(HeldReports* held, bool show) {
    if (!held) return;
    for (uint64_t i = 0; i < held->count; i++) {
        HeldReport* r = &held->items[i];
        if (show && r->kind)
            diag_report(r->severity, r->kind, r->file, r->line, r->column, "%s", r->message);
        else if (show && diag.hold_depth)
            hold_report(0, nullptr, nullptr, 0, 0, r->message);
        else if (show)
            fputs(r->message, stderr);
        free_held(r);
    }
    free(held->items);
    free(held);
}

void diag_show_held(HeldReports* held) { release_held(held, true); }
void diag_drop_held(HeldReports* held) { release_held(held, false); }

void diag_info(const char* format, ...) {
    if (!(diag.verbose & 1)) return;
    char message[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    double ms = (double)(clock() - diag.start_clock) * 1000 / 1000000;
    bool colour = diag_use_colour();
    if (diag.hold_depth) {
        char line[1200];
        snprintf(line, sizeof line, "%s[info %7.1f ms]%s %s\n", colour ? INFO_COLOUR : "", ms, colour ? RESET : "",
                 message);
        hold_report(0, nullptr, nullptr, 0, 0, line);
        return;
    }
    fprintf(stderr, "%s[info %7.1f ms]%s %s\n", colour ? INFO_COLOUR : "", ms, colour ? RESET : "", message);
}

void diag_set_verbose(int32_t flag) {
    diag.verbose = flag;
    diag.start_clock = clock();
}

int32_t diag_verbose() { return diag.verbose; }

void diag_set_callback(DiagnosticCallback callback, void* user_data) {
    diag.callback = callback;
    diag.callback_data = user_data;
}

namespace {

void add_source(const char* name, char* text) {
    SourceRegistry& r = diag.sources;
    if (r.count == r.capacity) {
        r.capacity = r.capacity ? r.capacity * 2 : 8;
        r.items = (SourceEntry*)xrealloc(r.items, r.capacity * sizeof(SourceEntry));
    }
    SourceEntry& entry = r.items[r.count];
    entry = SourceEntry{};
    entry.name = xstrdup(name);
    entry.text = text;
    name_index_add(&r.by_name, entry.name, r.count);
    r.count++;
}

}  // namespace

void diag_register_source(const char* name, const char* text) {
    if (!name || !text || find_source(name)) return;
    add_source(name, xstrdup(text));
}

const char* diag_adopt_source(const char* name, char* text) {
    if (SourceEntry* known = find_source(name)) {
        free(text);
        return known->text;
    }
    add_source(name, text);
    return text;
}

uint64_t diag_source_count() { return diag.sources.count; }

const char* diag_source_name(uint64_t index) {
    return index < diag.sources.count ? diag.sources.items[index].name : nullptr;
}

const char* diag_source_text(const char* name) {
    SourceEntry* source = find_source(name);
    return source ? source->text : nullptr;
}

void diag_set_main_file(const char* path) { diag.main_file = path; }
const char* diag_main_file() { return diag.main_file; }
uint32_t diag_warning_count() { return diag.warning_count; }

void diag_reset() {
    for (uint64_t i = 0; i < diag.sources.count; i++) {
        free(diag.sources.items[i].name);
        free(diag.sources.items[i].text);
        free(diag.sources.items[i].lines);
    }
    free(diag.sources.items);
    name_index_free(&diag.sources.by_name);
    diag.sources = SourceRegistry{};
    name_index_free(&diag.key_index);
    for (uint64_t i = 0; i < diag.key_count; i++) free(diag.warning_keys[i]);
    free(diag.warning_keys);
    diag.warning_keys = nullptr;
    diag.key_count = diag.key_capacity = 0;
    diag.warning_count = 0;
    diag.main_file = nullptr;
    for (uint64_t i = 0; i < diag.held_count; i++) free_held(&diag.held[i]);
    free(diag.held);
    diag.held = nullptr;
    diag.held_count = diag.held_capacity = 0;
    free(diag.hold_starts);
    diag.hold_starts = nullptr;
    diag.hold_depth = diag.hold_capacity = 0;
}

int32_t diag_find_column(const char* file, int32_t line, int32_t start_column, const char* word) {
    if (!file) file = diag.main_file;
    if (!file) return start_column;
    SourceEntry* source = find_source(file);
    if (!source || line <= 0 || !word || !*word) return start_column;
    const LineShape* shape = find_line(source, line);
    if (!shape) return start_column;
    const char* start = source->text + shape->start;
    size_t len = line_end(source, line) - shape->start;
    size_t wlen = strlen(word);
    size_t i = (size_t)(start_column > 1 ? start_column : 1) - 1;
    if (i >= len) return start_column;
    for (; i < len; i++) {
        if (strncmp(start + i, word, wlen) != 0) continue;
        if (is_word_char((unsigned char)start[i + wlen])) continue;
        if (i > 0 && is_word_char((unsigned char)start[i - 1])) continue;
        return (int32_t)i + 1;
    }
    return start_column;
}
