/*
 * Builds Android binary manifests from option records and checks what ends up in them. Most tests
 * go through write_manifest, which fills an element table, serialises it and parses the bytes back
 * into strings, resource ids and attribute counts. The orientation test stops at the filled table
 * and reads the attribute values there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "android/axml.h"
#include "android/manifest.h"
#include "driver/driver.h"

namespace {

// Little-endian read without a bounds check, so the caller keeps at + 4 within the buffer. The
// cast on the top byte keeps a value of 0x80 or more from being shifted into the sign bit of an
// int.
uint32_t u32(const ByteBuf& b, uint64_t at) {
    return b.data[at] | b.data[at + 1] << 8 | b.data[at + 2] << 16 | (uint32_t)b.data[at + 3] << 24;
}

uint16_t u16(const ByteBuf& b, uint64_t at) { return (uint16_t)(b.data[at] | b.data[at + 1] << 8); }

// A written manifest: its strings as UTF-16 units, its resource map, and the
// attribute count of each start element by name (the last one of a name).
struct Manifest {
    std::vector<std::u16string> strings;
    std::vector<uint32_t> ids;
    std::vector<std::pair<std::string, int>> elements;
};

// Walks the chunks in file order: an 8-byte file header, the string pool, the resource map, then
// the XML nodes. The table and the byte buffer are both released here, so the result holds copies
// only.
Manifest write_manifest(const ApkOptions& options) {
    ManifestTable table{};
    table.records = (ManifestElement*)calloc(AXML_MAX_ELEMENTS, sizeof(ManifestElement));
    apk_manifest_fill(&table, &options);
    ByteBuf out{};
    axml_write(&table, &out);
    Manifest m;
    EXPECT_EQ(u32(out, 4), out.length);
    uint64_t pool = 8;
    uint32_t count = u32(out, pool + 8), start = u32(out, pool + 20);
    for (uint32_t i = 0; i < count; i++) {
        // String offsets start 28 bytes into the pool and count from the start of the string data,
        // not from the pool. Each string opens with its length in UTF-16 units.
        uint64_t at = pool + start + u32(out, pool + 28 + 4 * (uint64_t)i);
        std::u16string s;
        for (uint16_t k = 0, n = u16(out, at); k < n; k++) s += (char16_t)u16(out, at + 2 + 2 * (uint64_t)k);
        m.strings.push_back(s);
    }
    uint64_t map = pool + u32(out, pool + 4);
    EXPECT_EQ(u16(out, map), 0x0180);
    // The map's size includes its 8-byte header: 17 ids take 76 bytes, and (76 - 8) / 4 gives 17
    // back.
    for (uint32_t k = 0; k < (u32(out, map + 4) - 8) / 4; k++) m.ids.push_back(u32(out, map + 8 + 4 * (uint64_t)k));
    for (uint64_t at = map + u32(out, map + 4); at < out.length; at += u32(out, at + 4)) {
        if (u16(out, at) != 0x0102) continue;
        std::u16string name = m.strings[u32(out, at + 20)];
        m.elements.push_back({std::string(name.begin(), name.end()), u16(out, at + 28)});
    }
    buf_free(&out);
    free(table.records);
    return m;
}

// Gives the count of the first element with this name. An absent element gives -1, which keeps it
// apart from one without attributes.
int attrs_of(const Manifest& m, const char* element) {
    for (const auto& e : m.elements)
        if (e.first == element) return e.second;
    return -1;
}

ApkOptions base_options() {
    ApkOptions o{};
    o.app_name = "Game";
    o.package = "com.example.game";
    o.version_code = 1;
    o.version_name = "1.0";
    o.orientation = "any";
    return o;
}

}  // namespace

TEST(ApkManifest, ResourceMapNamesThePoolsFirstStrings) {
    for (bool debuggable : {false, true}) {
        ApkOptions o = base_options();
        o.debuggable = debuggable;
        Manifest m = write_manifest(o);
        ASSERT_EQ(m.ids.size(), debuggable ? 18u : 17u);
        EXPECT_EQ(attrs_of(m, "application"), debuggable ? 5 : 4);
        // Strictly rising ids also rule out a duplicate.
        for (size_t k = 1; k < m.ids.size(); k++) EXPECT_LT(m.ids[k - 1], m.ids[k]);
        // id k and pool string k name the same attribute
        EXPECT_EQ(m.strings[0], u"theme");       // 0x01010000
        EXPECT_EQ(m.strings[1], u"label");       // 0x01010001
        EXPECT_EQ(m.strings[m.ids.size()], u"android");
        EXPECT_EQ(attrs_of(m, "uses-permission"), -1);
    }
}

TEST(ApkManifest, PermissionsAreListedOnce) {
    ApkOptions o = base_options();
    o.internet = 1;
    // With the internet flag these four names ask for three permissions: the short and the full
    // CAMERA are one, and INTERNET is already there from the flag, which is why it comes first in
    // the expected list.
    const char* names[] = {"CAMERA", "android.permission.CAMERA", "com.example.X", "android.permission.INTERNET"};
    for (const char* n : names) o.permissions[o.permission_count++] = n;
    Manifest m = write_manifest(o);
    std::vector<std::u16string> permissions;
    for (const auto& s : m.strings)
        if (s.find(u"ermission") != std::u16string::npos || s == u"com.example.X") permissions.push_back(s);
    EXPECT_EQ(permissions, (std::vector<std::u16string>{u"uses-permission", u"android.permission.INTERNET",
                                                         u"android.permission.CAMERA", u"com.example.X"}));
}

TEST(ApkManifest, EqualTextsShareOneStringAndWideOnesBecomePairs) {
    ApkOptions o = base_options();
    o.app_name = "com.example.game";
    Manifest m = write_manifest(o);
    int copies = 0;
    for (const auto& s : m.strings) copies += s == u"com.example.game";
    EXPECT_EQ(copies, 1);

    // 0x1F680 less 0x10000 is 0xF680; its upper ten bits give 0xD83D and its lower ten 0xDE80.
    o.app_name = "Go \xF0\x9F\x9A\x80!";   // U+1F680
    m = write_manifest(o);
    bool found = false;
    for (const auto& s : m.strings) found |= s == u"Go \xD83D\xDE80!";
    EXPECT_TRUE(found);

    // a sequence cut short by the end gives one unit; a long text stops at
    // 1,020 units
    o.app_name = "ab\xE2\x82";
    std::string long_name(1500, 'x');
    o.version_name = long_name.c_str();
    m = write_manifest(o);
    bool cut = false, capped = false;
    for (const auto& s : m.strings) {
        // The lead byte E2 carries the bits 0x2 and the byte 82 carries 0x02, so the one unit is
        // 0x82.
        cut |= s == std::u16string(u"ab") + (char16_t)(0x2 << 6 | 0x02);
        capped |= s.size() == 1020 && s[0] == u'x';
    }
    EXPECT_TRUE(cut);
    EXPECT_TRUE(capped);
}

TEST(ApkManifest, OrientationValues) {
    struct Row { const char* orientation; int32_t want; } rows[] = {
        {"landscape", 6}, {"portrait", 7}, {"any", -1}, {"sideways", -1}};
    for (const Row& r : rows) {
        ApkOptions o = base_options();
        o.orientation = r.orientation;
        ManifestTable table{};
        table.records = (ManifestElement*)calloc(AXML_MAX_ELEMENTS, sizeof(ManifestElement));
        apk_manifest_fill(&table, &o);
        // No row wants 0, so a missing screenOrientation attribute fails the comparison.
        int32_t got = 0;
        for (int32_t i = 0; i < table.count; i++)
            for (int32_t a = 0; a < table.records[i].attr_count; a++)
                if (std::string(table.records[i].attrs[a].name) == "screenOrientation")
                    got = table.records[i].attrs[a].int_value;
        EXPECT_EQ(got, r.want) << r.orientation;
        free(table.records);
    }
}
