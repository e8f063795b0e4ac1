// A small JSON reader for the language server's messages: it checks that a
// text is one JSON value and then finds members, elements and string values
// inside it, always within the text's given length.
#pragma once
#include <cstddef>
#include <cstdint>

enum JsonKind : uint8_t {
    JSON_NULL = 1,
    JSON_FALSE,
    JSON_TRUE,
    JSON_NUMBER,
    JSON_STRING,
    JSON_ARRAY,
    JSON_OBJECT,
};

// One value as it is written in the text (a string includes its quotes).
struct JsonValue {
    uint8_t kind;
    const char* start;
    size_t length;
};

// The one value that the whole text holds, with white space around it allowed.
// False for anything else: a syntax error, a second value, nesting deeper than
// JSON_MAX_DEPTH. Inside strings any byte but '"' and '\' is taken as it is,
// and a backslash may stand before any character: an escape that JSON does not
// know gives the character after the backslash, and a \u without four
// hexadecimal digits the letter u.
enum { JSON_MAX_DEPTH = 100 };
bool json_parse(const char* text, size_t length, JsonValue* value);
// The first member of an object named key. False when the value is no object
// or has no such member.
bool json_member(JsonValue object, const char* key, JsonValue* value);
// The number of elements of an array (0 for any other value), and one of them.
size_t json_array_length(JsonValue array);
bool json_array_element(JsonValue array, size_t index, JsonValue* value);
// The decoded text of a string value (owned, NUL-terminated; a \u0000 escape
// ends it there), or null for any other value.
char* json_string_text(JsonValue value);
