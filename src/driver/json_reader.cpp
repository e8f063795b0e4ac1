// The JSON reader of the language server. Every scan takes the end of the text
// and stops there, so a message cut short or malformed is refused, never read
// past.
#include "driver/json_reader.h"

#include <cstdlib>
#include <cstring>

#include "driver/driver.h"

// Returns end when nothing but blanks is left, so the result must be compared with end before it
// is read.
static const char* skip_blanks(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
    return p;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of four hexadecimal digits at p, or -1.
static int32_t hex4(const char* p, const char* end) {
    // The length check comes first, so the loop below can read four characters without testing for
    // the end again.
    if (end - p < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_value(p[i]);
        if (d < 0) return -1;
        // For "00e9" v goes 0, 0, 14, then 14 * 16 + 9 = 233.
        v = v * 16 + d;
    }
    return v;
}

// p is at '"': the end of the string, or null. Escapes are read leniently: a
// backslash may stand before any character, and a \u without four hexadecimal
// digits is the letter u (json_string_text decodes them the same way).
static const char* scan_string(const char* p, const char* end) {
    for (p++; p < end; p++) {
        if (*p == '"') return p + 1;
        if (*p != '\\') continue;
        if (++p == end) return nullptr;
        if (*p == 'u' && hex4(p + 1, end) >= 0) p += 4;
    }
    return nullptr;
}

// Demands at least one digit, which is what makes scan_number refuse "-", "1." and "2e".
static const char* scan_digits(const char* p, const char* end) {
    if (p == end || !is_digit(*p)) return nullptr;
    while (p < end && is_digit(*p)) p++;
    return p;
}

static const char* scan_number(const char* p, const char* end) {
    if (p < end && *p == '-') p++;
    // A leading zero stands alone. For "01" the scan ends after the 0, and the caller refuses the
    // text because a 1 follows where a comma, a closing bracket or the end belongs.
    if (p < end && *p == '0') {
        p++;
    } else if (!(p = scan_digits(p, end))) {
        return nullptr;
    }
    if (p < end && *p == '.' && !(p = scan_digits(p + 1, end))) return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < end && (*p == '+' || *p == '-')) p++;
        if (!(p = scan_digits(p, end))) return nullptr;
    }
    return p;
}

// Matches a prefix only: "nullx" ends after the second l, and the caller then refuses the x.
static const char* scan_word(const char* p, const char* end, const char* word) {
    size_t n = strlen(word);
    return (size_t)(end - p) >= n && memcmp(p, word, n) == 0 ? p + n : nullptr;
}

// Scans the value that starts at p (no blanks before it): its end, or null.
static const char* scan_value(const char* p, const char* end, int depth, uint8_t* kind) {
    if (p == end) return nullptr;
    switch (*p) {
    case '"':
        *kind = JSON_STRING;
        return scan_string(p, end);
    case 'n':
        *kind = JSON_NULL;
        return scan_word(p, end, "null");
    case 't':
        *kind = JSON_TRUE;
        return scan_word(p, end, "true");
    case 'f':
        *kind = JSON_FALSE;
        return scan_word(p, end, "false");
    case '[':
    case '{': {
        // Bounds the recursion, and with it the stack a deeply nested message can use. The
        // outermost container has depth 0, so at most JSON_MAX_DEPTH containers can nest.
        if (depth >= JSON_MAX_DEPTH) return nullptr;
        bool object = *p == '{';
        char close = object ? '}' : ']';
        *kind = object ? JSON_OBJECT : JSON_ARRAY;
        p = skip_blanks(p + 1, end);
        // An empty container is accepted only here. After a comma the loop expects another item,
        // so "[1,]" is refused.
        if (p < end && *p == close) return p + 1;
        for (;;) {
            uint8_t inner;
            if (object) {
                if (p == end || *p != '"' || !(p = scan_string(p, end))) return nullptr;
                p = skip_blanks(p, end);
                if (p == end || *p != ':') return nullptr;
                p = skip_blanks(p + 1, end);
            }
            if (!(p = scan_value(p, end, depth + 1, &inner))) return nullptr;
            p = skip_blanks(p, end);
            if (p == end) return nullptr;
            if (*p == close) return p + 1;
            if (*p != ',') return nullptr;
            p = skip_blanks(p + 1, end);
        }
    }
    default:
        *kind = JSON_NUMBER;
        return *p == '-' || is_digit(*p) ? scan_number(p, end) : nullptr;
    }
}

// The value points into text instead of copying it, so text must outlive it and everything taken
// from it. For " [1, 2] " the start is offset 1 and the length 6. On failure *value is left alone.
bool json_parse(const char* text, size_t length, JsonValue* value) {
    const char* end = text + length;
    const char* p = skip_blanks(text, end);
    uint8_t kind = 0;
    const char* after = scan_value(p, end, 0, &kind);
    if (!after || skip_blanks(after, end) != end) return false;
    *value = JsonValue{kind, p, (size_t)(after - p)};
    return true;
}

// Walks the members or elements of a container: calls visit for each until it
// returns true. The key is null for array elements.
template <typename Visit>
static bool each_item(JsonValue container, Visit visit) {
    if (container.kind != JSON_OBJECT && container.kind != JSON_ARRAY) return false;
    bool object = container.kind == JSON_OBJECT;
    // Ending at the bracket keeps the last item's scan inside the container: in {"a": 1} the
    // length is 8 and end is offset 7, the brace.
    const char* end = container.start + container.length - 1;   // the closing bracket
    const char* p = skip_blanks(container.start + 1, end);
    while (p < end) {
        JsonValue key{JSON_STRING, p, 0};
        if (object) {
            const char* after = *p == '"' ? scan_string(p, end) : nullptr;
            if (!after) return false;
            key.length = (size_t)(after - p);
            p = skip_blanks(after, end);
            if (p == end || *p != ':') return false;
            p = skip_blanks(p + 1, end);
        }
        JsonValue item{0, p, 0};
        // Depth restarts at 0, which refuses nothing json_parse accepted, since an item nests less
        // deeply than its container.
        const char* after = scan_value(p, end, 0, &item.kind);
        if (!after) return false;
        item.length = (size_t)(after - p);
        if (visit(object ? &key : nullptr, item)) return true;
        p = skip_blanks(after, end);
        if (p < end && *p == ',') p = skip_blanks(p + 1, end);
    }
    return false;
}

// The first member with a matching key wins when a key is repeated. *value is written only on a
// match.
bool json_member(JsonValue object, const char* key, JsonValue* value) {
    if (object.kind != JSON_OBJECT) return false;
    size_t key_length = strlen(key);
    return each_item(object, [&](const JsonValue* name, JsonValue item) {
        // An escape takes at most six characters for one byte of the key.
        if (name->length < key_length + 2 || name->length > 6 * key_length + 2) return false;
        char* text = json_string_text(*name);
        bool match = strcmp(text, key) == 0;
        free(text);
        if (match) *value = item;
        return match;
    });
}

size_t json_array_length(JsonValue array) {
    size_t count = 0;
    if (array.kind != JSON_ARRAY) return 0;
    // Returning false keeps the walk going to the last element.
    each_item(array, [&](const JsonValue*, JsonValue) {
        count++;
        return false;
    });
    return count;
}

// Each call walks from the first element, so visiting a long array by index takes quadratic time.
// An index past the end gives false and leaves *value alone.
bool json_array_element(JsonValue array, size_t index, JsonValue* value) {
    if (array.kind != JSON_ARRAY) return false;
    size_t i = 0;
    return each_item(array, [&](const JsonValue*, JsonValue item) {
        if (i++ != index) return false;
        *value = item;
        return true;
    });
}

// Writes one to four bytes and returns how many; out needs room for them. U+20AC takes the
// three-byte form: E2, 82, AC.
static size_t put_utf8(char* out, uint32_t c) {
    if (c < 0x80) {
        out[0] = (char)c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (char)(0xC0 | c >> 6);
        out[1] = (char)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = (char)(0xE0 | c >> 12);
        out[1] = (char)(0x80 | (c >> 6 & 0x3F));
        out[2] = (char)(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | c >> 18);
    out[1] = (char)(0x80 | (c >> 12 & 0x3F));
    out[2] = (char)(0x80 | (c >> 6 & 0x3F));
    out[3] = (char)(0x80 | (c & 0x3F));
    return 4;
}

// The caller frees the result. The value must come from a successful scan, because the decoding
// relies on its quotes and escapes being complete.
char* json_string_text(JsonValue value) {
    if (value.kind != JSON_STRING || value.length < 2) return nullptr;
    const char* p = value.start + 1;
    const char* end = value.start + value.length - 1;   // the closing quote
    // The decoded text is never longer than the written one.
    char* text = (char*)xmalloc(value.length);
    size_t n = 0;
    while (p < end) {
        if (*p != '\\') {
            text[n++] = *p++;
            continue;
        }
        // A character always follows the backslash before the closing quote, since scan_string
        // steps over both together.
        char e = p[1];
        p += 2;
        switch (e) {
        case 'b': text[n++] = '\b'; break;
        case 'f': text[n++] = '\f'; break;
        case 'n': text[n++] = '\n'; break;
        case 'r': text[n++] = '\r'; break;
        case 't': text[n++] = '\t'; break;
        case 'u': {
            int32_t value = hex4(p, end);
            if (value < 0) {
                text[n++] = 'u';
                break;
            }
            uint32_t c = (uint32_t)value;
            p += 4;
            // A surrogate pair stands for one character beyond U+FFFF.
            if (c >= 0xD800 && c <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                int32_t low = hex4(p + 2, end);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t)(low - 0xDC00);
                    p += 6;
                }
            }
            n += put_utf8(text + n, c);
            break;
        }
        // Covers the quote, backslash and slash, which stand for themselves, and lets an unknown
        // escape such as \q become q.
        default: text[n++] = e; break;
        }
    }
    text[n] = 0;
    return text;
}
