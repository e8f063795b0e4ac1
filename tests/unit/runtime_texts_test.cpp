#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/bytebuf.h"
#include "codegen/runtime_common.h"
#include "front/ast.h"

namespace {

// The text placed in the data section, and where, against the one the
// format-based routines write: the same bytes, cut at the same places.
TEST(RuntimeTexts, CheckTextsInPlaceMatchTheFormattedOnes) {
    const std::string long_name(300, 't');
    const std::string long_file = "/very/" + std::string(600, 'd') + "/x.cv";
    const std::string near_cut(255 - 30, 'n');   // a message a few bytes short of the cut
    struct Case {
        std::vector<const char*> pieces;
        const char* file;
        int32_t line, column;
        int cut;   // 1: the message is cut at 255 bytes; 2: the whole text at 511
    };
    const Case cases[] = {
        {{"division by zero"}, nullptr, 12, 5, 0},
        {{"integer overflow: the result of '", "+", "' doesn't fit in ", "i32"}, nullptr, 144001, 17, 0},
        {{"shift ", "amount"}, "lib/m.cv", 0, 0, 0},
        {{"negative place"}, "m.cv", -7, INT_MIN, 0},
        {{"widest place"}, nullptr, INT_MAX, INT_MIN, 0},
        {{"", nullptr, ""}, nullptr, 9, 99, 0},
        {{}, "empty.cv", 1, 1, 0},
        {{"the type ", long_name.c_str(), " is cut"}, nullptr, 100, 10, 1},
        {{near_cut.c_str(), "0123456789", "0123456789", "0123456789", "tail"}, "f.cv", 3, 4, 1},
        {{"a long place"}, long_file.c_str(), 123456, 7890, 2},
        {{long_name.c_str()}, long_file.c_str(), 5, 6, 2},
    };
    ByteBuf data = {};
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        const Case& c = cases[k];
        std::string format;
        for (size_t i = 0; i < c.pieces.size(); i++) format += "%s";
        char message[256];
        const char* p[5] = {};
        for (size_t i = 0; i < c.pieces.size(); i++) p[i] = c.pieces[i];
        runtime_message(message, sizeof message, format.c_str(), p[0], p[1], p[2], p[3], p[4]);
        char expected[512];
        uint32_t expected_length = runtime_error_text(expected, sizeof expected, message, c.file, c.line, c.column);
        if (c.cut == 1) {
            EXPECT_EQ(std::string(message).size(), 255u) << k;
        } else if (c.cut == 2) {
            EXPECT_EQ(expected_length, 511u) << k;
        }

        // An odd length before it: the text starts at the next multiple of 8.
        buf_append(&data, "xyz", 3);
        uint64_t before = data.length;
        uint32_t length = 0;
        uint64_t offset = runtime_error_place(&data, c.pieces.data(), (uint32_t)c.pieces.size(), c.file, c.line,
                                              c.column, &length);
        EXPECT_EQ(offset, (before + 7) / 8 * 8) << k;
        EXPECT_EQ(data.length, offset + length) << k;
        ASSERT_EQ(length, expected_length) << k;
        EXPECT_EQ(std::string((const char*)data.data + offset, length), std::string(expected, expected_length)) << k;

        char where[300];
        uint32_t where_length = runtime_location_text(where, sizeof where, c.file, c.line, c.column);
        offset = runtime_location_place(&data, c.file, c.line, c.column, &length);
        ASSERT_EQ(length, where_length) << k;
        EXPECT_EQ(std::string((const char*)data.data + offset, length), std::string(where, where_length)) << k;
    }
    buf_free(&data);
}

// A call-chain record's name: the function (or its instance) and the base
// name of its file, a library file without its prefix, cut to 511 bytes.
TEST(RuntimeTexts, FrameNamesShowTheFunctionAndItsFile) {
    const std::string long_name(400, 'f');
    const std::string long_file = "src/" + std::string(300, 'g') + ".cv";
    struct Case {
        const char* name;
        const char* instance;
        const char* file;
        std::string expected;
    };
    const Case cases[] = {
        {"main", nullptr, nullptr, "main"},
        {nullptr, nullptr, nullptr, ""},
        {"step", nullptr, "/home/u/proj/step.cv", "step (step.cv)"},
        {"step", nullptr, "C:\\proj\\win\\w.cv", "step (w.cv)"},
        {"box", "box<i32>", "dir/", "box<i32> ()"},
        {"put", nullptr, "<corvc lib>/io.cvh", "put (io.cvh)"},
        {"put", nullptr, "<stdin>", "put"},
        {long_name.c_str(), nullptr, long_file.c_str(), (long_name + " (" + long_file.substr(4)).substr(0, 511)},
    };
    for (const Case& c : cases) {
        Decl d = {};
        d.name = (char*)c.name;
        d.instance_name = (char*)c.instance;
        d.file = c.file;
        char buffer[512];
        make_frame_name(&d, buffer);
        EXPECT_EQ(std::string(buffer), c.expected) << c.expected;
    }
}

}  // namespace
