// The lexer: token kinds and places, every literal form, escapes, UTF-8 in
// character literals, and each error message.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/texts.h"
#include "front/lexer.h"

namespace {

// Feeds source texts to lex() and compares the tokens with written-out kinds, texts, places,
// values and messages; later tests hold the streaming TokenFeed and lex_scan() to what lex() gives
// for the same text. Lexed owns a token list for the length of a scope, so the list is freed even
// when a failed ASSERT leaves the test early. Tests that build, push to or free a TokenList by
// hand use it directly. A feed is made, read by rising index, told which tokens may go, and freed
// at the end.
struct Lexed {
    TokenList list;
    explicit Lexed(const char* text) : list(lex(text)) {}
    ~Lexed() { token_list_free(&list); }
    // The index isn't checked against list.count. Index 0 can be read for any text, since even an
    // empty one gives an EOF token.
    const Token& operator[](size_t i) const { return list.items[i]; }
    // The closing EOF is part of the result, which is why the expected lists end in TOK_EOF.
    std::vector<int> kinds() const {
        std::vector<int> out;
        for (uint64_t i = 0; i < list.count; i++) out.push_back(list.items[i].kind);
        return out;
    }
};

TEST(Lexer, EmptyTextIsOneEofAtLineOneColumnOne) {
    Lexed t("");
    ASSERT_EQ(t.list.count, 1u);
    EXPECT_EQ(t[0].kind, TOK_EOF);
    // EOF has a text too, the empty string rather than null, so code that prints a token's text
    // needs no special case for the end.
    EXPECT_STREQ(t[0].text, "");
    EXPECT_EQ(t[0].line, 1);
    EXPECT_EQ(t[0].column, 1);
}

TEST(Lexer, KindsOfOperatorsAndCompoundAssignments) {
    // The longest operator wins: <<= is one TOK_OP_ASSIGN, but &&= is no operator and splits into
    // TOK_AMPAMP and TOK_EQ. A dot or an e joins a number only when digits make it complete. So
    // 1..5 is 1, two dots and 5; 1.e5 is 1, a dot and the identifier e5; 2e+ is 2, the identifier
    // e and a plus.
    struct Case {
        const char* source;
        std::vector<int> kinds;
    } cases[] = {
        {"x+=1", {TOK_IDENTIFIER, TOK_OP_ASSIGN, TOK_INT_LITERAL, TOK_EOF}},
        {"a<<=b>>c", {TOK_IDENTIFIER, TOK_OP_ASSIGN, TOK_IDENTIFIER, TOK_SHR, TOK_IDENTIFIER, TOK_EOF}},
        {"< <= << > >= >> -> - ! != = == : :: & && | || ^ ~",
         {TOK_LT, TOK_LTEQ, TOK_SHL, TOK_GT, TOK_GTEQ, TOK_SHR, TOK_ARROW, TOK_MINUS, TOK_BANG, TOK_BANGEQ,
          TOK_EQ, TOK_EQEQ, TOK_COLON, TOK_COLONCOLON, TOK_AMP, TOK_AMPAMP, TOK_PIPE, TOK_PIPEPIPE, TOK_CARET,
          TOK_TILDE, TOK_EOF}},
        {"+*/%()[],.", {TOK_PLUS, TOK_STAR, TOK_SLASH, TOK_PERCENT, TOK_LPAREN, TOK_RPAREN, TOK_LBRACKET,
                        TOK_RBRACKET, TOK_COMMA, TOK_DOT, TOK_EOF}},
        {"&&= ||=", {TOK_AMPAMP, TOK_EQ, TOK_PIPEPIPE, TOK_EQ, TOK_EOF}},
        {"a // comment + - \"x\n b", {TOK_IDENTIFIER, TOK_IDENTIFIER, TOK_EOF}},
        {"1..5", {TOK_INT_LITERAL, TOK_DOT, TOK_DOT, TOK_INT_LITERAL, TOK_EOF}},
        {"1.e5", {TOK_INT_LITERAL, TOK_DOT, TOK_IDENTIFIER, TOK_EOF}},
        {"2e", {TOK_INT_LITERAL, TOK_IDENTIFIER, TOK_EOF}},
        {"2e+", {TOK_INT_LITERAL, TOK_IDENTIFIER, TOK_PLUS, TOK_EOF}},
        {"12ab", {TOK_INT_LITERAL, TOK_IDENTIFIER, TOK_EOF}},
        {"_1", {TOK_IDENTIFIER, TOK_EOF}},
        {"{;?@#$`", {TOK_ERROR, TOK_ERROR, TOK_ERROR, TOK_ERROR, TOK_ERROR, TOK_ERROR, TOK_ERROR, TOK_EOF}},
    };
    for (const Case& c : cases) {
        Lexed t(c.source);
        // Comparing whole vectors also catches a missing or an extra token, not just a wrong kind.
        EXPECT_EQ(t.kinds(), c.kinds) << c.source;
    }
}

TEST(Lexer, CompoundAssignmentsCarryTheirFirstCharacter) {
    const char* ops[] = {"+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
    for (const char* op : ops) {
        Lexed t(op);
        ASSERT_EQ(t[0].kind, TOK_OP_ASSIGN) << op;
        EXPECT_STREQ(t[0].text, op);
        // The ten operators share one kind, so int_value is what tells a reader which operation to
        // apply: 43 (+) for +=, 60 (<) for <<=. The cast goes through unsigned char so that the
        // expected value can't be sign-extended.
        EXPECT_EQ(t[0].int_value, (uint64_t)(unsigned char)op[0]) << op;
        EXPECT_EQ(t[1].kind, TOK_EOF) << op;
    }
}

// The twelve typed var words share TOK_VAR_TYPED and differ only in their text. The last seven
// rows are near misses that have to stay identifiers: keywords are matched by case and as whole
// words, so If and ifx don't count as if.
TEST(Lexer, EveryKeywordAndNearMisses) {
    struct Case {
        const char* word;
        int kind;
    } cases[] = {
        {"if", TOK_IF}, {"then", TOK_THEN}, {"elseif", TOK_ELSEIF}, {"else", TOK_ELSE}, {"end", TOK_END},
        {"while", TOK_WHILE}, {"do", TOK_DO}, {"for", TOK_FOR}, {"in", TOK_IN}, {"repeat", TOK_REPEAT},
        {"until", TOK_UNTIL}, {"break", TOK_BREAK}, {"continue", TOK_CONTINUE}, {"return", TOK_RETURN},
        {"stop", TOK_STOP}, {"goto", TOK_GOTO}, {"fn", TOK_FN}, {"endfn", TOK_ENDFN}, {"extern", TOK_EXTERN},
        {"struct", TOK_STRUCT}, {"endstruct", TOK_ENDSTRUCT}, {"enum", TOK_ENUM}, {"endenum", TOK_ENDENUM},
        {"var", TOK_VAR}, {"const", TOK_CONST}, {"var_i8", TOK_VAR_TYPED}, {"var_i16", TOK_VAR_TYPED},
        {"var_i32", TOK_VAR_TYPED}, {"var_i64", TOK_VAR_TYPED}, {"uvar_i8", TOK_VAR_TYPED},
        {"uvar_i16", TOK_VAR_TYPED}, {"uvar_i32", TOK_VAR_TYPED}, {"uvar_i64", TOK_VAR_TYPED},
        {"var_f32", TOK_VAR_TYPED}, {"var_f64", TOK_VAR_TYPED}, {"var_bool", TOK_VAR_TYPED},
        {"var_str", TOK_VAR_TYPED}, {"call", TOK_CALL}, {"as", TOK_AS}, {"sizeof", TOK_SIZEOF},
        {"offsetof", TOK_OFFSETOF}, {"alignof", TOK_ALIGNOF}, {"union", TOK_UNION}, {"endunion", TOK_ENDUNION},
        {"choose", TOK_CHOOSE}, {"is", TOK_IS}, {"verify", TOK_VERIFY}, {"true", TOK_TRUE},
        {"false", TOK_FALSE}, {"include", TOK_INCLUDE},
        {"If", TOK_IDENTIFIER}, {"ifx", TOK_IDENTIFIER}, {"var_u8", TOK_IDENTIFIER}, {"shader", TOK_IDENTIFIER},
        {"endshader", TOK_IDENTIFIER}, {"interface", TOK_IDENTIFIER}, {"var_", TOK_IDENTIFIER},
    };
    for (const Case& c : cases) {
        Lexed t(c.word);
        EXPECT_EQ(t[0].kind, c.kind) << c.word;
        EXPECT_STREQ(t[0].text, c.word);
    }
}

// Words near the keywords (every prefix, a byte more at either end, one byte
// changed, a letter in upper case) are keywords only when they are in the table.
TEST(Lexer, WordsNearKeywordsAreIdentifiersUnlessInTheTable) {
    std::map<std::string, int> table;
    // This relies on the keyword kinds standing together in the enum from TOK_IF to TOK_INCLUDE,
    // and on token_kind_name() giving the keyword in another case. A keyword kind added outside
    // that range would be missed here.
    for (int kind = TOK_IF; kind <= TOK_INCLUDE; kind++) {
        std::string word = token_kind_name(kind);
        for (char& c : word) c = (char)tolower((unsigned char)c);
        // TOK_VAR_TYPED stands for twelve words, so its name can't serve as the keyword; the words
        // are listed by hand below.
        if (kind != TOK_VAR_TYPED) table[word] = kind;
    }
    for (const char* typed : {"var_i8", "var_i16", "var_i32", "var_i64", "uvar_i8", "uvar_i16", "uvar_i32",
                              "uvar_i64", "var_f32", "var_f64", "var_bool", "var_str"})
        table[typed] = TOK_VAR_TYPED;
    // 38 kinds with one word each and the 12 typed var words make 50. A new keyword changes this
    // number and the one at the end of the test.
    ASSERT_EQ(table.size(), 50u);
    // A set, because the same near miss turns up from several keywords; each word is then lexed
    // and checked once.
    std::set<std::string> words;
    // A word such as 0if would lex as the number 0 and the keyword if. Two tokens from one word
    // would put the later indexes out of step with the list of words.
    auto add = [&words](const std::string& w) {
        if (isalpha((unsigned char)w[0]) || w[0] == '_') words.insert(w);   // a word, not a number
    };
    // The lower case letters in full, with samples of the other bytes a word may hold: two
    // capitals, the underscore and three digits.
    const std::string bytes = "abcdefghijklmnopqrstuvwxyzAZ_019";
    for (const auto& entry : table) {
        const std::string& k = entry.first;
        // The last round, n == k.size(), adds the keyword itself, which is how all 50 get into the
        // text.
        for (size_t n = 1; n <= k.size(); n++) add(k.substr(0, n));
        // Leaving out the first bytes can give another keyword: endfn yields fn, and elseif yields
        // if.
        for (size_t n = 1; n < k.size(); n++) add(k.substr(n));
        for (char b : bytes) {
            add(k + b);
            add(b + k);
            // One byte changed can also land on a keyword, as if turns into in or is. The expected
            // kind is therefore looked up in the table later and not taken to be an identifier.
            for (size_t i = 0; i < k.size(); i++) {
                std::string changed = k;
                changed[i] = b;
                add(changed);
            }
        }
        std::string upper = k;
        upper[0] = (char)toupper((unsigned char)upper[0]);
        add(upper);
    }
    std::string text;
    std::vector<std::string> order(words.begin(), words.end());
    // One text holds all the words, each followed by a space, so a word is also read with others
    // before and after it.
    for (const std::string& w : order) text += w + " ";
    Lexed t(text.c_str());
    // One token for each word, and the EOF. This has to hold before the loop, which pairs token i
    // with word i.
    ASSERT_EQ(t.list.count, order.size() + 1);
    int keywords = 0;
    for (size_t i = 0; i < order.size(); i++) {
        auto found = table.find(order[i]);
        int want = found == table.end() ? TOK_IDENTIFIER : found->second;
        keywords += want != TOK_IDENTIFIER;
        EXPECT_EQ(t[i].kind, want) << order[i];
        EXPECT_EQ(t[i].text, order[i]);
    }
    EXPECT_EQ(keywords, 50);   // each keyword came up among its own near misses
}

TEST(Lexer, LinesAndColumnsOfTokens) {
    Lexed t("var x = 1\n\tfoo(\"a\nb \")\"\r\n  'q' // c\n");
    struct Where {
        int kind, line, column;
    } expect[] = {
        {TOK_VAR, 1, 1}, {TOK_IDENTIFIER, 1, 5}, {TOK_EQ, 1, 7}, {TOK_INT_LITERAL, 1, 9},
        {TOK_IDENTIFIER, 2, 2}, {TOK_LPAREN, 2, 5}, {TOK_ERROR, 2, 6}, {TOK_IDENTIFIER, 3, 1},
        {TOK_STRING_LITERAL, 3, 3}, {TOK_INT_LITERAL, 4, 3}, {TOK_EOF, 5, 1},
    };
    ASSERT_EQ(t.list.count, sizeof expect / sizeof expect[0]);
    for (size_t i = 0; i < t.list.count; i++) {
        EXPECT_EQ(t[i].kind, expect[i].kind) << i;
        EXPECT_EQ(t[i].line, expect[i].line) << i;
        EXPECT_EQ(t[i].column, expect[i].column) << i;
    }
    EXPECT_STREQ(t[6].text, "unterminated string literal");
    Lexed end("ab\ncd");
    EXPECT_EQ(end[2].line, 2);
    EXPECT_EQ(end[2].column, 3);
}

TEST(Lexer, IntegerLiterals) {
    // needs_u64 turns on where the value passes 9223372036854775807, the largest i64, whatever the
    // base. The limit is on the value and not on the number of digits: a hex literal with a long
    // run of leading zeros is still 1.
    struct Case {
        const char* source;
        uint64_t value;
        bool needs_u64;
    } cases[] = {
        {"0", 0, false},
        {"007", 7, false},
        {"1_000", 1000, false},
        {"1_000_000", 1000000, false},
        {"0x1F", 0x1F, false},
        {"0XfF_fF", 0xFFFF, false},
        {"0o755", 0755, false},
        {"0O17", 017, false},
        {"0b1010", 10, false},
        {"0B1_1", 3, false},
        {"9223372036854775807", 9223372036854775807ull, false},
        {"9223372036854775808", 9223372036854775808ull, true},
        {"18446744073709551615", 18446744073709551615ull, true},
        {"0xFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull, true},
        {"0x00000000000000001", 1, false},
        {"0o1777777777777777777777", 0xFFFFFFFFFFFFFFFFull, true},
        {"0b1111111111111111111111111111111111111111111111111111111111111111", 0xFFFFFFFFFFFFFFFFull, true},
    };
    for (const Case& c : cases) {
        Lexed t(c.source);
        ASSERT_EQ(t.list.count, 2u) << c.source;
        ASSERT_EQ(t[0].kind, TOK_INT_LITERAL) << c.source << ": " << t[0].text;
        // The text keeps the prefix and the underscores as written; only int_value holds the
        // converted number.
        EXPECT_STREQ(t[0].text, c.source);
        EXPECT_EQ(t[0].int_value, c.value) << c.source;
        EXPECT_EQ(t[0].needs_u64, c.needs_u64) << c.source;
        // The fields that belong to other literal forms stay zero and null, so a reader can tell
        // from string_bytes that no string is there.
        EXPECT_EQ(t[0].float_value, 0.0);
        EXPECT_EQ(t[0].string_bytes, nullptr);
    }
}

// Expected values are what python3's float() gives for the same text (as
// float.hex()), so the conversion is held to correct rounding.
TEST(Lexer, FloatLiteralsMatchCorrectlyRoundedValues) {
    // Hex floats give the expected bits directly, with no decimal rounding of their own.
    // 9007199254740993.0 is 2^53 + 1, halfway between two doubles, and goes to the even one, 2^53.
    // Too small a number such as 1e-400 becomes 0, while too large a one is an error, tested
    // further down.
    struct Case {
        const char* source;
        double value;
    } cases[] = {
        {"1.5e-3", 0x1.89374bc6a7efap-10},
        {"0.1", 0x1.999999999999ap-4},
        {"3.14159", 0x1.921f9f01b866ep+1},
        {"1_000.5", 0x1.f44p+9},
        {"2.5E+10", 0x1.74876e8p+34},
        {"1e5", 0x1.86ap+16},
        {"7E-1", 0x1.6666666666666p-1},
        {"0.000_001", 0x1.0c6f7a0b5ed8dp-20},
        {"1e-400", 0.0},
        {"4.9e-324", 0x0.0000000000001p-1022},
        {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
        {"1.7976931348623157e308", 0x1.fffffffffffffp+1023},
        {"123456789012345678901234567890.0", 0x1.8ee90ff6c373ep+96},
        {"9007199254740993.0", 0x1p+53},
    };
    for (const Case& c : cases) {
        Lexed t(c.source);
        ASSERT_EQ(t.list.count, 2u) << c.source;
        ASSERT_EQ(t[0].kind, TOK_FLOAT_LITERAL) << c.source << ": " << t[0].text;
        EXPECT_STREQ(t[0].text, c.source);
        // An exact comparison on purpose: a result off by one in its last bit has to fail.
        EXPECT_EQ(t[0].float_value, c.value) << c.source;
        EXPECT_EQ(t[0].int_value, 0u);
    }
}

TEST(Lexer, StringLiteralsDecodeTheirEscapes) {
    // An escape the lexer doesn't know stays as written, backslash included, so \q is two bytes; a
    // character literal makes an error of it instead. \x takes one or two hex digits: \x4g is the
    // byte 4 and then g, and \xz, with none, stays as it is. Bytes above 127 pass through even
    // when they aren't valid UTF-8.
    struct Case {
        const char* source;
        std::string bytes;
    } cases[] = {
        {R"("")", ""},
        {R"("plain text")", "plain text"},
        {R"("\q")", "\\q"},
        {R"("\x41\x4")", "A\x04"},
        {R"("\x4g")", "\x04g"},
        {R"("\xff")", "\xff"},
        {R"("\xz")", "\\xz"},
        {R"("\"\\\'\n\r\t")", "\"\\'\n\r\t"},
        {"\"\\\nx\"", "\\\nx"},
        {"\"\xc3\xa9\xff\"", "\xc3\xa9\xff"},
    };
    for (const Case& c : cases) {
        Lexed t(c.source);
        ASSERT_EQ(t.list.count, 2u) << c.source;
        ASSERT_EQ(t[0].kind, TOK_STRING_LITERAL) << c.source;
        // The text is the literal as written, quotes and escapes included; the decoded bytes are
        // kept apart in string_bytes.
        EXPECT_STREQ(t[0].text, c.source);
        ASSERT_EQ(t[0].string_length, c.bytes.size()) << c.source;
        EXPECT_EQ(std::string((const char*)t[0].string_bytes, t[0].string_length), c.bytes) << c.source;
        // A zero follows the decoded bytes and isn't counted in string_length.
        EXPECT_EQ(t[0].string_bytes[t[0].string_length], 0);
    }
    Lexed nul(R"("\0")");
    // A string may hold zero bytes, so its size is string_length and can't be found by looking for
    // the first zero.
    EXPECT_EQ(nul[0].string_length, 1u);
    EXPECT_EQ(nul[0].string_bytes[0], 0);
    // A long literal grows the decode buffer more than once.
    std::string long_source = "\"" + std::string(1000, 'z') + "\"";
    Lexed longer(long_source.c_str());
    EXPECT_EQ(longer[0].string_length, 1000u);
    // No length is passed here, so this check leans on the zero after the last byte.
    EXPECT_EQ(std::string((const char*)longer[0].string_bytes), std::string(1000, 'z'));
    // Runs of plain bytes between escapes, the buffer growing in the middle of one.
    std::string runs = "\"" + std::string(60, 'a') + "\\n" + std::string(300, 'b') + "\\x41" + std::string(5, 'c') + "\"";
    Lexed mixed(runs.c_str());
    // The result is 60 + 1 + 300 + 1 + 5 = 367 bytes. A run copied wrongly around an escape or a
    // growth of the buffer would shift what comes after it.
    EXPECT_EQ(std::string((const char*)mixed[0].string_bytes, mixed[0].string_length),
              std::string(60, 'a') + "\n" + std::string(300, 'b') + "A" + std::string(5, 'c'));
    // An escaped line feed continues the literal on the next line.
    Lexed joined("\"a\\\nb\" c");
    EXPECT_EQ(joined[1].line, 2);
    EXPECT_EQ(joined[1].column, 4);
}

TEST(Lexer, TokenTextsOfEveryLengthAtTheEndAndInTheMiddle) {
    for (size_t n = 1; n <= 40; n++) {
        // The number stops at nineteen digits because a longer one would soon pass the u64 limit,
        // and the token would then carry an error message in place of its digits.
        std::string word = "w" + std::string(n - 1, '7'), number = std::string(n < 20 ? n : 19, '1');  // a u64 at most
        for (const std::string& source : {word, "x " + word, word + " y", word + "+", number, "(" + number + ")"}) {
            Lexed t(source.c_str());
            std::string joined;
            // The bound i + 1 < count leaves out EOF, whose empty text is checked on its own.
            for (uint64_t i = 0; i + 1 < t.list.count; i++) joined += t[i].text;
            EXPECT_STREQ(t[t.list.count - 1].text, "");
            std::string squeezed;
            for (char c : source)
                if (c != ' ') squeezed += c;
            // The sources hold no blanks but spaces, so the token texts put end to end must equal
            // the source without them. A text cut short or copied one byte too long shows up here.
            EXPECT_EQ(joined, squeezed) << source;
        }
    }
}

TEST(Lexer, CharacterLiteralsAreCodePoints) {
    // UTF-8 is decoded to its code point: E2 82 AC gives 2 << 12, 02 << 6 and 2C, together 0x20AC.
    // The last rows sit at the limits: 0x80 and 0x800 are the smallest values for two and three
    // bytes, 0x10FFFF the largest code point. An escape such as \xff gives the byte's value, 255,
    // with no UTF-8 involved.
    struct Case {
        const char* source;
        uint64_t value;
    } cases[] = {
        {"'a'", 'a'}, {"' '", ' '}, {"'\"'", 34},
        {R"('\"')", 34}, {R"('\'')", 39}, {R"('\0')", 0}, {R"('\\')", 92},
        {R"('\n')", 10}, {R"('\r')", 13}, {R"('\t')", 9}, {R"('\xff')", 255}, {R"('\x7')", 7},
        {"'\xc3\xa9'", 0xE9}, {"'\xe2\x82\xac'", 0x20AC}, {"'\xf0\x9f\x98\x80'", 0x1F600},
        {"'\xf4\x8f\xbf\xbf'", 0x10FFFF}, {"'\xc2\x80'", 0x80}, {"'\xe0\xa0\x80'", 0x800},
    };
    for (const Case& c : cases) {
        Lexed t(c.source);
        ASSERT_EQ(t.list.count, 2u) << c.source;
        // There is no kind of its own for character literals; from here on they are integers, and
        // only the text shows the quotes.
        ASSERT_EQ(t[0].kind, TOK_INT_LITERAL) << c.source << ": " << t[0].text;
        EXPECT_STREQ(t[0].text, c.source);
        EXPECT_EQ(t[0].int_value, c.value) << c.source;
        EXPECT_EQ(t[0].needs_u64, 0);
    }
}

// Each error: the message, where it stands, and what the lexer reads next.
TEST(Lexer, ErrorMessagesAndRecovery) {
    // A bad number takes the letters, digits and underscores stuck to it, so 0x1FZZ. leaves only
    // the dot. A character literal with too much in it is skipped to its closing quote, or to the
    // line feed if there is none. A bad \x or bad UTF-8 bytes end the error sooner, and the
    // closing quote left behind then starts a second error.
    struct Case {
        const char* source;
        const char* message;
        int column;
        std::vector<int> after;  // kinds of the tokens after the error
    } cases[] = {
        {"a \f b", "unexpected character '\f'", 3, {TOK_IDENTIFIER, TOK_EOF}},
        {"\xe9x", "unexpected character '\xe9'", 1, {TOK_IDENTIFIER, TOK_EOF}},
        {"x ;", "unexpected character ';'", 3, {TOK_EOF}},
        {"1__0", "an underscore in a number goes between two digits (like 1_000 or 1_000.5)", 1, {TOK_EOF}},
        {"1_", "an underscore in a number goes between two digits (like 1_000 or 1_000.5)", 1, {TOK_EOF}},
        {"1_.5", "an underscore in a number goes between two digits (like 1_000 or 1_000.5)", 1, {TOK_EOF}},
        {"1.5_e3", "an underscore in a number goes between two digits (like 1_000 or 1_000.5)", 1, {TOK_EOF}},
        {"0x_1", "an underscore in a number goes between two digits (like 1_000 or 0xFF_FF)", 1, {TOK_EOF}},
        {"0b1_", "an underscore in a number goes between two digits (like 1_000 or 0xFF_FF)", 1, {TOK_EOF}},
        {"0x", "a hex number needs digits after its prefix, like 0x1F", 1, {TOK_EOF}},
        {"0o9 y", "an octal number needs digits after its prefix, like 0o755", 1, {TOK_IDENTIFIER, TOK_EOF}},
        {"0b+1", "a binary number needs digits after its prefix, like 0b1010", 1,
         {TOK_PLUS, TOK_INT_LITERAL, TOK_EOF}},
        {"0b102", "'2' isn't a binary digit", 1, {TOK_EOF}},
        {"0o78", "'8' isn't an octal digit", 1, {TOK_EOF}},
        {"0xfg", "'g' isn't a hex digit", 1, {TOK_EOF}},
        {"0x1FZZ.", "'Z' isn't a hex digit", 1, {TOK_DOT, TOK_EOF}},
        {"0b1z", "a binary number can't be followed directly by 'z'", 1, {TOK_EOF}},
        {"0o7k_9", "an octal number can't be followed directly by 'k'", 1, {TOK_EOF}},
        {"1e400", "number too large -- the largest f64 is about 1.8e308", 1, {TOK_EOF}},
        {"18446744073709551616", "number too large -- the largest integer literal is 18446744073709551615 (a u64)",
         1, {TOK_EOF}},
        {"0x1_0000_0000_0000_0000",
         "number too large -- the largest integer literal is 0xFFFFFFFFFFFFFFFF (a u64)", 1, {TOK_EOF}},
        {"0o2000000000000000000000", "number too large -- the largest integer literal is a u64", 1, {TOK_EOF}},
        {"0b11111111111111111111111111111111111111111111111111111111111111111",
         "number too large -- a binary literal can have at most 64 digits (a u64)", 1, {TOK_EOF}},
        {"\"abc\nx", "unterminated string literal", 1, {TOK_IDENTIFIER, TOK_EOF}},
        {"x \"abc", "unterminated string literal", 3, {TOK_EOF}},
        {"\"ab\\", "unterminated string literal", 1, {TOK_EOF}},
        {"'", "unterminated character literal", 1, {TOK_EOF}},
        {"'\n1", "unterminated character literal", 1, {TOK_INT_LITERAL, TOK_EOF}},
        {"'\\", "unterminated character literal", 1, {TOK_EOF}},
        {"'' x", "empty character literal -- write the character between the quotes, like 'a'", 1,
         {TOK_IDENTIFIER, TOK_EOF}},
        {"'\\xg'", "'\\x' needs one or two hex digits after it, like '\\x41'", 1,
         {TOK_IDENTIFIER, TOK_ERROR, TOK_EOF}},
        {"'\\q", "unknown escape '\\q' in a character literal", 1, {TOK_EOF}},
        {"'\xff'", "this character literal isn't valid UTF-8", 1, {TOK_ERROR, TOK_EOF}},
        {"'\xc3x'", "this character literal isn't valid UTF-8", 1, {TOK_IDENTIFIER, TOK_ERROR, TOK_EOF}},
        {"'\xe2\x82", "this character literal isn't valid UTF-8", 1, {TOK_EOF}},
        {"'\xed\xa0\x80' z",
         "this character literal isn't valid UTF-8 (an overlong form, a surrogate, or past U+10FFFF)", 1,
         {TOK_IDENTIFIER, TOK_EOF}},
        {"'\xe0\x80\x80'", "this character literal isn't valid UTF-8 (an overlong form, a surrogate, or past U+10FFFF)",
         1, {TOK_EOF}},
        {"'\xf4\x90\x80\x80'",
         "this character literal isn't valid UTF-8 (an overlong form, a surrogate, or past U+10FFFF)", 1, {TOK_EOF}},
        {"'ab' c", "a character literal holds ONE character -- for more, use a string in double quotes", 1,
         {TOK_IDENTIFIER, TOK_EOF}},
        {"'ab\nc", "a character literal holds ONE character -- for more, use a string in double quotes", 1,
         {TOK_IDENTIFIER, TOK_EOF}},
    };
    for (const Case& c : cases) {
        Lexed t(c.source);
        ASSERT_GE(t.list.count, 2u) << c.source;
        // The error needn't come first: in the source x ; an identifier stands before it.
        size_t at = 0;
        while (at < t.list.count && t[at].kind != TOK_ERROR) at++;
        ASSERT_LT(at, t.list.count) << c.source;
        // An error token carries its message in text, in place of the source it covers.
        EXPECT_STREQ(t[at].text, c.message) << c.source;
        EXPECT_EQ(t[at].line, 1) << c.source;
        EXPECT_EQ(t[at].column, c.column) << c.source;
        std::vector<int> after;
        // These kinds show where the error ended. Too short an error would leave extra tokens
        // here, and too long a one would swallow good ones.
        for (size_t i = at + 1; i < t.list.count; i++) after.push_back(t[i].kind);
        EXPECT_EQ(after, c.after) << c.source;
    }
}

TEST(Lexer, AnErrorNeverStopsTheLexer) {
    Lexed t("0x 'ab' \"x\n$ 1e999 y");
    std::vector<int> kinds = t.kinds();
    std::vector<int> expect = {TOK_ERROR, TOK_ERROR, TOK_ERROR, TOK_ERROR, TOK_ERROR, TOK_IDENTIFIER, TOK_EOF};
    EXPECT_EQ(kinds, expect);
    EXPECT_EQ(t[3].line, 2);
    EXPECT_EQ(t[3].column, 1);
    // Columns go on counting through an error: $ is column 1, 1e999 takes 3 to 7, so y is at 9.
    EXPECT_EQ(t[5].column, 9);
}

TEST(Lexer, TheTextEndsAtItsFirstNul) {
    // lex() gets a pointer and no length, so the b after the zero byte can't be reached and EOF
    // stands right after a.
    const char text[] = "a\0b";
    Lexed t(text);
    EXPECT_EQ(t.kinds(), (std::vector<int>{TOK_IDENTIFIER, TOK_EOF}));
    EXPECT_EQ(t[1].column, 2);
}

// The lexer keeps its tokens' texts in a few blocks of its own; texts that do
// not fit the first block, and tokens pushed later with texts of their own,
// are freed with the list all the same (the sanitizer build checks each free).
TEST(TokenList, LexedTextsAndPushedTokensAreFreedTogether) {
    std::string source(3000, '{');
    source += "\n\"s\\x41\" last";
    TokenList list = lex(source.c_str());
    // 3000 errors, one for each brace, then the string, last and EOF.
    ASSERT_EQ(list.count, 3003u);
    for (int i = 0; i < 3000; i++) {
        ASSERT_STREQ(list.items[i].text, "unexpected character '{'") << i;
        ASSERT_EQ(list.items[i].column, i + 1);
    }
    EXPECT_STREQ(list.items[3000].text, "\"s\\x41\"");
    // One byte more than string_length is read, to take in the closing zero: s, A and 0.
    EXPECT_EQ(std::string((const char*)list.items[3000].string_bytes, list.items[3000].string_length + 1),
              std::string("sA\0", 3));
    EXPECT_STREQ(list.items[3001].text, "last");
    Token extra = {};
    extra.kind = TOK_STRING_LITERAL;
    // Both pointers are separate heap blocks that pass to the list with the push, so the test
    // doesn't free them. A string constant here would end up in free().
    extra.text = strdup("\"x\"");
    extra.string_bytes = (uint8_t*)strdup("x");
    extra.string_length = 1;
    token_list_push(&list, extra);
    // The push goes after EOF, at index 3003; the list doesn't treat EOF as its last place.
    EXPECT_STREQ(list.items[3003].text, "\"x\"");
    token_list_free(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.text_blocks, nullptr);
}

// Starting at 64 places, the 65th push has to double the array to 128.
TEST(TokenList, GrowsByDoublingAndFreesTwice) {
    TokenList list;
    token_list_init(&list);
    EXPECT_EQ(list.capacity, 64u);
    for (int i = 0; i < 65; i++) {
        Token t = {};
        t.kind = TOK_INT_LITERAL;
        t.int_value = (uint64_t)i;
        // Four bytes hold the largest text, 64, with its closing zero. Each text is a block of its
        // own because the list will free it.
        t.text = (char*)malloc(4);
        snprintf(t.text, 4, "%d", i);
        token_list_push(&list, t);
    }
    EXPECT_EQ(list.capacity, 128u);
    EXPECT_EQ(list.count, 65u);
    // Growing may move the array, so the earlier tokens are read again to see that they came along
    // whole.
    for (int i = 0; i < 65; i++) EXPECT_EQ(list.items[i].int_value, (uint64_t)i);
    token_list_free(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
    // The first call leaves null and a zero count behind, so the second finds nothing to free.
    token_list_free(&list);
    EXPECT_STREQ(token_kind_name(TOK_ERROR), "ERROR");
    EXPECT_STREQ(token_kind_name(TOK_OP_ASSIGN), "OP_ASSIGN");
    // A number that is no kind, on either side of the range, gives a fixed string and not null, so
    // the result can go straight into a message.
    EXPECT_STREQ(token_kind_name(76), "UNKNOWN");
    EXPECT_STREQ(token_kind_name(-1), "UNKNOWN");
}

}  // namespace

namespace {

// A source of every token form, errors and blanks included, repeated past
// several feed chunks; the last copy ends without a line end.
std::string mixed_source() {
    // Each copy holds five errors: 0x_1, the semicolon, the $, 'ab' and the open string. With 400
    // copies the error lists in the tests below run to 2000 entries.
    const char* piece =
        "fn f(x: i32): i32 // comment\n"
        "  var s = \"a\\tb\\x41\" + 'c' + '\\n'\n\t\r"
        "  x <<= 0x_1 ; y = 18446744073709551615 + 1.5e3 - 0b101 $ 'ab'\n"
        "  \"open\n"
        "  return x >> 2 :: a.b[3] -> z != w && !v || ~u\n"
        "endfn   ";
    std::string text;
    for (int i = 0; i < 400; i++) text += piece;
    return text;
}

// ASSERT needs a function that returns void. A failure leaves only this helper, and the caller's
// loop goes on; i is printed to show which token differed.
void expect_same_token(const Token& a, const Token& b, uint64_t i) {
    ASSERT_EQ(a.kind, b.kind) << i;
    ASSERT_STREQ(a.text, b.text) << i;
    ASSERT_EQ(a.line, b.line) << i;
    ASSERT_EQ(a.column, b.column) << i;
    ASSERT_EQ(a.int_value, b.int_value) << i;
    ASSERT_EQ(a.needs_u64, b.needs_u64) << i;
    ASSERT_EQ(a.float_value, b.float_value) << i;
    ASSERT_EQ(a.string_length, b.string_length) << i;
    // Both must have bytes or both have none. Checked first, this keeps memcmp below from getting
    // a null on one side only.
    ASSERT_EQ(a.string_bytes == nullptr, b.string_bytes == nullptr) << i;
    if (a.string_bytes) {
        // The lengths are equal by now, and the one byte more compares the closing zero as well.
        ASSERT_EQ(memcmp(a.string_bytes, b.string_bytes, a.string_length + 1), 0) << i;
    }
}

}  // namespace

TEST(TokenFeed, MakesTheTokensLexMakesThroughChunksGivenUp) {
    std::string source = mixed_source();
    Lexed all(source.c_str());
    // The source has to fill more than three chunks, or the limit on chunks at the end of the test
    // would hold without any reuse.
    ASSERT_GT(all.list.count, 3 * TOKEN_CHUNK_SIZE);
    TokenFeed* feed = token_feed_new(source.c_str());
    // Looking ahead into the second chunk makes tokens without moving those made before.
    Token* first = token_feed_at(feed, 0);
    const uint64_t ahead = TOKEN_CHUNK_SIZE + TOKEN_CHUNK_SIZE / 4;
    EXPECT_EQ(token_feed_at(feed, ahead)->line, all[ahead].line);
    // Compares addresses, not contents: a token pointer has to stay good while later tokens are
    // made, as long as its chunk hasn't been released.
    EXPECT_EQ(first, token_feed_at(feed, 0));
    for (uint64_t i = 0; i < all.list.count; i++) {
        // Given up like the parser does: everything before the token ahead of this one.
        if (i % (TOKEN_CHUNK_SIZE / 4) == 0) token_feed_release_before(feed, i ? i - 1 : 0);
        expect_same_token(*token_feed_at(feed, i), all[i], i);
    }
    // Reading past the end is allowed and gives EOF again, so looking ahead near the end needs no
    // check.
    EXPECT_EQ(token_feed_at(feed, all.list.count + 7)->kind, TOK_EOF);
    // token_feed_end() is the index of EOF, one less than the count.
    EXPECT_EQ(token_feed_end(feed), all.list.count - 1);
    // Chunks given up are used again rather than added to.
    EXPECT_LE(feed->spare_count + (feed->chunk_count - feed->released), 3u);
    token_feed_free(feed);
}

TEST(TokenFeed, ScanCountsTheTokensAndKeepsTheErrorsInOrder) {
    // The last source is built with its length, so the zero byte stays inside it; both readers
    // then have to stop there and agree on the count.
    for (const std::string& source : {mixed_source(), std::string(""), std::string("x 'ab"), std::string("a\0b", 3)}) {
        Lexed all(source.c_str());
        TokenList errors;
        // The count takes in the errors and EOF. The list is handed over without
        // token_list_init(), for lex_scan() to fill.
        EXPECT_EQ(lex_scan(source.c_str(), &errors), all.list.count);
        uint64_t k = 0;
        for (uint64_t i = 0; i < all.list.count; i++) {
            if (all[i].kind != TOK_ERROR) continue;
            ASSERT_LT(k, errors.count);
            // k moves on only at an error, so the kept errors have to come in the order of the
            // text. The check after the loop makes sure none is left over.
            expect_same_token(errors.items[k++], all[i], i);
        }
        EXPECT_EQ(k, errors.count);
        token_list_free(&errors);
    }
}

TEST(TokenFeed, KeepingErrorsApartStopsAtTheFirstAndFinishCountsTheWholeText) {
    const std::string sources[] = {mixed_source(), std::string(""), std::string("x 'ab"), std::string("a\0b", 3),
                                   std::string("var a = 1\nfn f(\n  $ b @ \"open\n0x"), std::string("fn f()\nendfn\n")};
    for (const std::string& source : sources) {
        Lexed all(source.c_str());
        uint64_t first_error = all.list.count - 1;   // EOF when there is none
        for (uint64_t i = 0; i < all.list.count; i++) {
            if (all[i].kind == TOK_ERROR) {
                first_error = i;
                break;
            }
        }
        // A reader that reads to the end, and one that stops after the first token.
        for (bool read_all : {true, false}) {
            TokenFeed* feed = token_feed_new_apart(source.c_str());
            // For x 'ab the first error is at index 1, so the full reader goes through index 1 and
            // the other stops after index 0. In an empty text first_error is 0 and the loop
            // compares nothing.
            uint64_t read = read_all ? first_error + 1 : 1;
            for (uint64_t i = 0; i < read && i < first_error; i++) expect_same_token(*token_feed_at(feed, i), all[i], i);
            if (read_all) {
                // Where lex() has its first error this feed gives EOF, so its reader never sees an
                // error token.
                EXPECT_EQ(token_feed_at(feed, first_error)->kind, TOK_EOF) << source;
                EXPECT_EQ(token_feed_end(feed), first_error) << source;
            }
            TokenList errors;
            // However far the reader got, the finish goes through the rest of the text. For x 'ab
            // it returns 3, for x, the error and EOF, though the reader was told of an end at
            // index 1.
            EXPECT_EQ(token_feed_finish(feed, &errors), all.list.count) << source;
            uint64_t k = 0;
            for (uint64_t i = 0; i < all.list.count; i++) {
                if (all[i].kind != TOK_ERROR) continue;
                ASSERT_LT(k, errors.count) << source;
                expect_same_token(errors.items[k++], all[i], i);
            }
            EXPECT_EQ(k, errors.count) << source;
            token_list_free(&errors);
            token_feed_free(feed);
        }
    }
}

// A feed's words take their kinds and shared texts through a cache of recent
// words: words that agree in their first and last eight bytes and differ only
// in length or in one middle byte keep their own texts and kinds, wherever
// they stand (the whole text, or ending it).
TEST(TokenFeed, WordsThatLookAlikeKeepTheirOwnTextsAndKinds) {
    std::vector<std::string> words;
    for (size_t n = 1; n <= 40; n++) {
        for (char letter = 'a'; letter <= 'z'; letter++) words.push_back(std::string(n, letter));
        // Gives h, ht, hmt, hmmt and so on, so from 16 letters up neighbouring lengths agree in
        // their first eight letters as well as their last eight... apart from their ends only the
        // length differs.
        std::string framed = "h" + std::string(n > 2 ? n - 2 : 0, 'm') + (n > 1 ? "t" : "");
        words.push_back(framed);
        if (n >= 3) {
            // From n = 3 the middle index falls between the h and the t: hmt becomes hqt. In a
            // long word the change lies outside both the first and the last eight bytes.
            framed[n / 2] = 'q';
            words.push_back(framed);
        }
    }
    for (int kind = TOK_IF; kind <= TOK_INCLUDE; kind++) {
        std::string word = token_kind_name(kind);
        for (char& c : word) c = (char)tolower((unsigned char)c);
        // The word made from TOK_VAR_TYPED may stay in here, since the expected kinds come from
        // lex() and not from a table.
        words.push_back(word);
        words.push_back(word + "x");
        words.push_back("_" + word);
        words.push_back(word.substr(0, word.size() - 1));
    }
    for (const char* typed : {"var_i8", "var_i16", "uvar_i64", "var_bool", "var_str", "var_u8"}) words.push_back(typed);
    std::vector<std::string> sources;
    for (const std::string& w : words) {
        // Alone, the word both starts and ends the text; after x and a space it ends the text from
        // another offset.
        sources.push_back(w);
        sources.push_back("x " + w);
    }
    // Words of two letters taken in turn share their first and last eight
    // bytes with those two or four bytes longer or shorter.
    for (char a = 'a'; a <= 'z'; a++)
        for (char b = 'a'; b <= 'z'; b++)
            for (size_t n = 9; n <= 16; n++) {
                std::string w;
                // With a and b, lengths 9 and 11 both start with abababab and end with babababa,
                // so only the length tells them apart.
                for (size_t i = 0; i < n; i++) w += i % 2 ? b : a;
                words.push_back(w);
            }
    // The words of two letters were added after the loop that fills sources, so they are read only
    // in the joined text and not as 5408 sources of their own.
    std::string all_words, reversed;
    for (size_t i = 0; i < words.size(); i++) {
        // The separators take turns, so words also end at a line feed or right against a
        // parenthesis.
        all_words += words[i] + (i % 3 == 0 ? "\n" : i % 3 == 1 ? " " : "(");
        reversed += words[words.size() - 1 - i] + " ";
    }
    // The second copy meets words that were all seen before, and the reversed one meets them after
    // other neighbours, which changes what the cache last held.
    sources.push_back(all_words + all_words + reversed);
    for (const std::string& source : sources) {
        Lexed all(source.c_str());
        TokenFeed* feed = token_feed_new(source.c_str());
        for (uint64_t i = 0; i < all.list.count; i++) {
            const Token* t = token_feed_at(feed, i);
            ASSERT_EQ(t->kind, all[i].kind) << source << " @" << i;
            ASSERT_STREQ(t->text, all[i].text) << source << " @" << i;
            if (t->kind == TOK_IDENTIFIER || (t->kind >= TOK_IF && t->kind <= TOK_INCLUDE)) {
                // Compares addresses: a word from the feed has to be the very pointer text_share()
                // gives for that text, so that equal words can be matched by pointer. The other
                // tokens, such as the parentheses, aren't held to this.
                ASSERT_EQ(t->text, text_share(all[i].text)) << all[i].text;
            }
        }
        EXPECT_EQ(token_feed_end(feed), all.list.count - 1);
        token_feed_free(feed);
    }
}

// Words that the cache cannot tell apart by their first eight bytes and
// length: words of twelve bytes that differ only in their last four, more of
// them than the cache has slots, so that some share a slot whatever the
// cache's hashing; and words of 24 bytes that share their first and last
// eight, which always share one. Each keeps its own text.
TEST(TokenFeed, WordsInOneCacheSlotKeepTheirOwnTexts) {
    std::string source;
    for (int i = 0; i < 2000; i++) {
        std::string word = "sharedhd";
        // Writes i in base 26 with the lowest digit first: 0 gives aaaa and 27 gives bbaa. Four
        // letters allow 456976 words, so the 2000 here all differ.
        for (int k = i, n = 0; n < 4; n++, k /= 26) word += (char)('a' + k % 26);
        source += word + (i % 8 == 7 ? "\n" : " ");
    }
    // Starting at 1000000 keeps the number at seven digits, so each word is 9 + 7 + 8 = 24 bytes
    // and only its middle changes.
    for (int i = 0; i < 100; i++) source += "sharedhd_" + std::to_string(1000000 + i) + "_endsame ";
    Lexed all(source.c_str());
    TokenFeed* feed = token_feed_new(source.c_str());
    for (uint64_t i = 0; i < all.list.count; i++) {
        const Token* t = token_feed_at(feed, i);
        ASSERT_EQ(t->kind, all[i].kind) << all[i].text;
        ASSERT_STREQ(t->text, all[i].text);
    }
    token_feed_free(feed);
}

// The blanks that start a line, any number of spaces with tabs and carriage
// returns among them, up to a token or the end of the text.
TEST(TokenFeed, IndentedLinesKeepTheirColumns) {
    std::string text;
    struct Where {
        int line, column;
    };
    std::vector<Where> want;
    int line = 1;
    for (int spaces = 0; spaces <= 20; spaces++) {
        for (const char* tail : {"", "\t", " \r", "\t "}) {
            // The spaces after the tail, none to two, put tabs and carriage returns in the middle
            // of the blanks and not only at their end.
            std::string blanks = std::string((size_t)spaces, ' ') + tail + std::string((size_t)(spaces % 3), ' ');
            text += blanks + "w" + std::to_string(spaces) + " =\n";
            want.push_back({line, (int)blanks.size() + 1});
            // After the blanks come w, the number, a space and the equals sign, so it stands 4
            // columns on, or 5 when the number has two digits. Tabs and carriage returns count as
            // one column each.
            want.push_back({line, (int)blanks.size() + 4 + (spaces >= 10)});
            line++;
        }
    }
    text += "\n" + std::string(9, ' ');   // the text ends in blanks
    Lexed all(text.c_str());
    ASSERT_EQ(all.list.count, want.size() + 1);
    TokenFeed* feed = token_feed_new(text.c_str());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(all[i].line, want[i].line) << i;
        EXPECT_EQ(all[i].column, want[i].column) << i;
        expect_same_token(*token_feed_at(feed, i), all[i], i);
    }
    EXPECT_EQ(all[want.size()].kind, TOK_EOF);
    // The loop leaves line at the first line after its own, which is empty here; the nine spaces
    // are on the one after that, so EOF is at column 10.
    EXPECT_EQ(all[want.size()].line, line + 1);
    EXPECT_EQ(all[want.size()].column, 10);
    expect_same_token(*token_feed_at(feed, want.size()), all[want.size()], want.size());
    token_feed_free(feed);
}
