/*
 * Checks which texts the JSON reader accepts, how members and elements are found in a parsed
 * value, and how string escapes decode to UTF-8. A test parses a Text into a JsonValue, then
 * questions that value or reads its start and length as the source spelling. The Text stays alive
 * while its values are in use. Decoded strings are separate heap blocks, which string_of frees
 * after copying.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/json_reader.h"

namespace {

// The text in a heap block of exactly its length, so that reading past it is
// caught by the sanitizer build.
struct Text {
    char* bytes;
    size_t length;
    // An empty text still asks for one byte, so malloc has no reason to return null, while length
    // stays 0. No terminator is added, so the parser must go by the length alone.
    explicit Text(const std::string& text) : bytes((char*)malloc(text.size() ? text.size() : 1)), length(text.size()) {
        memcpy(bytes, text.data(), text.size());
    }
    ~Text() { free(bytes); }
};

// Gives the value as spelled in the source: a string keeps its quotes and its escapes undecoded.
std::string raw(JsonValue v) { return std::string(v.start, v.length); }

// A null result, which a value that is not a string gives, becomes "(none)", so it cannot be
// confused with an empty string. Freeing null does nothing.
std::string string_of(JsonValue v) {
    char* text = json_string_text(v);
    std::string s = text ? text : "(none)";
    free(text);
    return s;
}

}  // namespace

TEST(JsonReader, WholeTextsAreOneValue) {
    struct Row { const char* text; uint8_t kind; } valid[] = {
        {"{}", JSON_OBJECT}, {" [ ] ", JSON_ARRAY}, {"\r\n\t{\"a\" : [1, -2.5e+3, 0, true, false, null, \"s\"]}\n", JSON_OBJECT},
        {"0", JSON_NUMBER}, {"-0.5E-2", JSON_NUMBER}, {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00aF\"", JSON_STRING},
        {"\"raw \xe9 and \t tab\"", JSON_STRING}, {"null", JSON_NULL}, {"true", JSON_TRUE}, {"false", JSON_FALSE},
    };
    for (const Row& r : valid) {
        Text t(r.text);
        JsonValue v{};
        ASSERT_TRUE(json_parse(t.bytes, t.length, &v)) << r.text;
        EXPECT_EQ(v.kind, r.kind) << r.text;
    }
    // Several rows fail only for a missing closing quote. In ["\"] the backslash takes the quote
    // into the string, and in ["\q] the unknown escape is itself accepted, as StringsDecode shows.
    const char* invalid[] = {
        "", " ", "{", "}", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{a:1}", "{\"a\" 1}", "[1 2]",
        "{} {}", "01", "-", "1.", ".5", "1e", "+1", "nul", "truex", "\"abc", "\"\\", "[\"\\\"]", "{\"a\":1}x", "'a'",
        "\"\\u12", "[\"\\q]",
    };
    for (const char* text : invalid) {
        Text t(text);
        JsonValue v{};
        EXPECT_FALSE(json_parse(t.bytes, t.length, &v)) << text;
    }
    // The explicit length 4 keeps the NUL in the string. It counts as text after the value, not as
    // a terminator or white space, so the parse fails.
    Text with_nul(std::string("[1]\0", 4));
    JsonValue v{};
    EXPECT_FALSE(json_parse(with_nul.bytes, with_nul.length, &v));
}

TEST(JsonReader, NestingIsLimited) {
    // The limit itself must parse and one level more must not. The depth of 100000 shows that very
    // deep input is refused by the limit rather than by running out of stack.
    for (int depth : {(int)JSON_MAX_DEPTH, (int)JSON_MAX_DEPTH + 1, 100000}) {
        Text t(std::string((size_t)depth, '[') + std::string((size_t)depth, ']'));
        JsonValue v{};
        EXPECT_EQ(json_parse(t.bytes, t.length, &v), depth <= JSON_MAX_DEPTH) << depth;
    }
    Text unclosed(std::string(100000, '['));
    JsonValue v{};
    EXPECT_FALSE(json_parse(unclosed.bytes, unclosed.length, &v));
}

TEST(JsonReader, MembersAreTheObjectsOwn) {
    Text t("{\"params\":{\"id\":7,\"method\":\"inner\"},\"m\\u0065thod\":\"outer\",\"id\":\"x\",\"id\":2,\"list\":[1,{\"id\":3}]}");
    JsonValue root{}, v{};
    ASSERT_TRUE(json_parse(t.bytes, t.length, &root));
    ASSERT_TRUE(json_member(root, "id", &v));
    EXPECT_EQ(raw(v), "\"x\"");   // the first of two
    ASSERT_TRUE(json_member(root, "method", &v));
    EXPECT_EQ(string_of(v), "outer");
    ASSERT_TRUE(json_member(root, "params", &v));
    JsonValue inner{};
    ASSERT_TRUE(json_member(v, "id", &inner));
    EXPECT_EQ(raw(inner), "7");
    EXPECT_FALSE(json_member(root, "missing", &v));
    // "i" is only the beginning of "id"; names must match in full.
    EXPECT_FALSE(json_member(root, "i", &v));
    ASSERT_TRUE(json_member(root, "list", &v));
    EXPECT_FALSE(json_member(v, "id", &inner));   // an array has no members
    EXPECT_EQ(json_array_length(v), 2u);
    ASSERT_TRUE(json_array_element(v, 1, &inner));
    EXPECT_EQ(raw(inner), "{\"id\":3}");
    EXPECT_FALSE(json_array_element(v, 2, &inner));
    // Asking an object for its array length gives 0, not its number of members.
    EXPECT_EQ(json_array_length(root), 0u);
    Text empty("{ }");
    ASSERT_TRUE(json_parse(empty.bytes, empty.length, &root));
    EXPECT_FALSE(json_member(root, "id", &v));
}

TEST(JsonReader, StringsDecode) {
    struct Row { const char* json; const char* want; } rows[] = {
        {"\"a\\\"b\\\\c\\/d\"", "a\"b\\c/d"},
        {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
        {"\"\\u0041\\u00e9\\u20AC\"", "A\xc3\xa9\xe2\x82\xac"},
        {"\"\\ud83d\\ude00!\"", "\xf0\x9f\x98\x80!"},         // a surrogate pair is one character
        // The edges of the one-, two-, three- and four-byte forms.
        {"\"\\u007f\\u0080\\u07FF\\u0800\\uffff\\ud800\\udc00\\udbff\\udfff\"",
         "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"\"\\ud83dx\"", "\xed\xa0\xbdx"},                     // a lone surrogate stays as it is
        {"\"raw \xe9\"", "raw \xe9"},
        {"\"cut\\u0000here\"", "cut"},
        // Escapes JSON does not know: the character after the backslash, and
        // a \u without four hexadecimal digits is the letter u.
        {"\"a\\qb\\'\\\xe9\"", "aqb'\xe9"},
        {"\"\\uZZZZ \\u12G4 \\u12\\u\"", "uZZZZ u12G4 u12u"},
        {"\"\\u00e\\u0041\"", "u00eA"},
        {"\"\"", ""},
    };
    for (const Row& r : rows) {
        Text t(r.json);
        JsonValue v{};
        ASSERT_TRUE(json_parse(t.bytes, t.length, &v)) << r.json;
        EXPECT_EQ(string_of(v), r.want) << r.json;
    }
    Text number("12");
    JsonValue v{};
    ASSERT_TRUE(json_parse(number.bytes, number.length, &v));
    EXPECT_EQ(json_string_text(v), nullptr);
}
