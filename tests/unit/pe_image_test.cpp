// The Windows image parts shared by the PE32+ and PE32 writers, byte by byte:
// the section layout at its rounding edges, the import section (libraries
// told apart ignoring case, zero-terminated thunk blocks, hint/name padding),
// both formats' header areas, the written file, and write_pe64's import
// fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "codegen/backend.h"
#include "image/pe64.h"
#include "image/pe_image.h"
#include "x64/x64.h"

namespace {

// Builds the value from the highest byte down, so bytes 34 12 read with width 2 give 0x1234. A
// read past the end is reported as a failure and yields 0, so the test goes on and shows the
// offset.
uint64_t le(const uint8_t* b, uint64_t size, uint64_t at, int width) {
    uint64_t v = 0;
    if (at + (uint64_t)width > size) {
        ADD_FAILURE() << "read past the end at " << at;
        return 0;
    }
    for (int i = width - 1; i >= 0; i--) v = v << 8 | b[at + (uint64_t)i];
    return v;
}

uint64_t le(const ByteBuf& b, uint64_t at, int width) { return le(b.data, b.length, at, width); }
uint64_t le(const std::vector<uint8_t>& b, uint64_t at, int width) { return le(b.data(), b.size(), at, width); }

// The text runs up to its first NUL byte. An offset outside the buffer gives a marker that matches
// none of the expected names, so the comparison fails with a readable message.
std::string text_at(const ByteBuf& b, uint64_t at) {
    return at < b.length ? std::string((const char*)b.data + at) : std::string("<outside>");
}

// A file that can't be opened gives an empty vector, which the caller's check of the file size
// then catches.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    // An int, since a byte of 0xFF must stay distinct from EOF; in a char it could end the loop
    // early.
    int c;
    while ((c = fgetc(f)) != EOF) bytes.push_back((uint8_t)c);
    fclose(f);
    return bytes;
}

std::string temp_folder() {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in place.
    char name[] = "/tmp/corvc-pe-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    return name;
}

TEST(PeImage, SectionsStartAtTheNextPageAndFileBlock) {
    struct Row {
        uint64_t code, data, imports;
        uint32_t data_rva, import_rva, data_file, import_file, import_raw, image_size;
    } rows[] = {
        {0x1000, 0x10, 0x100, 0x2000, 0x3000, 0x1400, 0x1600, 0x200, 0x4000},
        {0x1001, 0x10, 0x100, 0x3000, 0x4000, 0x1600, 0x1800, 0x200, 0x5000},
        // An empty data section still takes a page and a file block.
        {0x200, 0, 0x201, 0x2000, 0x3000, 0x600, 0x800, 0x400, 0x4000},
        {0x1F0, 0x1001, 0x1000, 0x2000, 0x4000, 0x600, 0x1800, 0x1000, 0x5000},
    };
    // Sections load at multiples of 0x1000 from 0x1000 and lie in the file in blocks of 0x200 from
    // 0x400. In the last row 0x1F0 bytes of code fill one block, so data is at 0x600; 0x1001 bytes
    // of data take 0x1200 in the file and two pages in memory, which puts the imports at 0x1800
    // and 0x4000.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        PeLayout layout;
        ASSERT_TRUE(pe_layout(r.code, r.data, r.imports, &layout));
        uint32_t import_rva = 0;
        // The import address depends on the code and data sizes alone, so it can be had before the
        // import section is built. It must agree with the full layout, as the section's bytes hold
        // addresses based on it.
        ASSERT_TRUE(pe_import_rva(r.code, r.data, &import_rva));
        EXPECT_EQ(import_rva, r.import_rva);
        EXPECT_EQ(layout.data_rva, r.data_rva);
        EXPECT_EQ(layout.import_rva, r.import_rva);
        EXPECT_EQ(layout.data_file, r.data_file);
        EXPECT_EQ(layout.import_file, r.import_file);
        EXPECT_EQ(layout.import_raw, r.import_raw);
        EXPECT_EQ(layout.image_size, r.image_size);
        EXPECT_EQ(layout.data_size, r.data);   // the virtual size as given
    }
    PeLayout layout;
    // Code starts at 0x1000, so this size would put the data at 0x100000000, one past the largest
    // 32-bit address.
    EXPECT_FALSE(pe_layout(0xFFFFF000ull, 1, 1, &layout));   // past 32-bit RVAs
}

// Imports of two libraries, each spelt two ways; the symbols have odd and
// even lengths.
const char* const libraries[] = {"KERNEL32.dll", "user32.dll", "kernel32.DLL", "USER32.DLL", "KERNEL32.dll"};
// Entry k belongs to libraries[k]: Sleep, GetTickCount and Beep come from the kernel library, the
// other two from the user one.
const char* const symbols[] = {"Sleep", "CharUpperA", "GetTickCount", "MessageBoxA", "Beep"};
// The address the import section is built for. Subtracting it from an address stored in the
// section gives an offset into its bytes.
constexpr uint32_t rva = 0x5000;

TEST(PeImage, ImportsShareADescriptorPerLibraryIgnoringCase) {
    for (uint32_t thunk : {8u, 4u}) {
        SCOPED_TRACE(thunk);
        PeImportSection s;
        pe_build_imports(libraries, symbols, 5, thunk, thunk == 4, rva, &s);
        const ByteBuf& b = s.bytes;
        EXPECT_EQ(s.library_count, 2u);
        EXPECT_EQ(s.directory_size, 60u);             // two descriptors and the zero one
        // With 8-byte thunks the address table starts at 60 + 56 = 116, with 4-byte ones at 60 +
        // 28 = 88.
        uint32_t ilt = 60, iat = 60 + thunk * 7;      // 5 imports and 2 zero thunks
        EXPECT_EQ(s.iat_offset, iat);
        EXPECT_EQ(s.iat_size, thunk * 7);
        for (uint64_t k = 40; k < 60; k++) EXPECT_EQ(b.data[k], 0) << k;

        // Library 0 has imports 0, 2, 4 in its block; library 1 has 1, 3.
        const int order[7] = {0, 2, 4, -1, 1, 3, -1};
        // The inverse of order: import k's place in the table. Import 3 is second in library 1's
        // block, after three imports and a zero thunk, so it has place 5; with 8-byte thunks its
        // slot is at 116 + 40 = 156.
        const uint32_t slots[5] = {0, 4, 1, 5, 2};
        for (int k = 0; k < 5; k++) EXPECT_EQ(s.slot_offsets[k], iat + thunk * slots[k]) << k;
        for (int t = 0; t < 7; t++) {
            uint64_t entry = le(b, ilt + thunk * (uint64_t)t, (int)thunk);
            EXPECT_EQ(entry, le(b, iat + thunk * (uint64_t)t, (int)thunk)) << "the address table copies the lookup table";
            if (order[t] < 0) {
                EXPECT_EQ(entry, 0u) << t;
                continue;
            }
            // Stops here if the entry lies below the section's address, since the subtraction that
            // follows would wrap round.
            ASSERT_GE(entry, rva) << t;
            uint64_t at = entry - rva;
            EXPECT_EQ(at % 2, 0u) << "each hint/name entry starts at an even offset";
            EXPECT_EQ(le(b, at, 2), 0u) << "hint";
            EXPECT_EQ(text_at(b, at + 2), symbols[order[t]]);
        }

        // Descriptors: lookup table, name (the first spelling), address table.
        const char* names[2] = {"KERNEL32.dll", "user32.dll"};
        // Library 1's block starts at place 4, after library 0's three imports and its zero thunk.
        const uint32_t first[2] = {0, 4};
        for (int l = 0; l < 2; l++) {
            EXPECT_EQ(le(b, 20 * l, 4), rva + ilt + thunk * first[l]);
            // One 8-byte read covers two fields, the time stamp and the forwarder chain.
            EXPECT_EQ(le(b, 20 * l + 4, 8), 0u);
            EXPECT_EQ(text_at(b, le(b, 20 * l + 12, 4) - rva), names[l]);
            EXPECT_EQ(le(b, 20 * l + 16, 4), rva + iat + thunk * first[l]);
        }

        // "Beep" is last: its entry (hint, 4 letters, NUL) has an odd length;
        // then the library names without alignment.
        uint64_t beep = le(b, ilt + thunk * 2, (int)thunk) - rva;
        // Entries start at even offsets and this one is 7 bytes long, so the offset after it is
        // odd and the two formats' padding rules give different results.
        uint64_t after = beep + 2 + 5;
        uint64_t kernel_name = le(b, 12, 4) - rva;
        if (thunk == 8) {
            EXPECT_EQ(kernel_name, after) << "PE32+: no padding after the last entry";
        } else {
            EXPECT_EQ(kernel_name, after + 1) << "PE32: the last entry is padded too";
        }
        // Offset 32 is the name field of the second descriptor, 20 + 12. The names take 12 letters
        // and a NUL, then 10 letters and a NUL.
        EXPECT_EQ(le(b, 32, 4) - rva, kernel_name + 13);
        EXPECT_EQ(b.length, kernel_name + 13 + 11);
        pe_imports_free(&s);
    }
}

TEST(PeImage, ThreeHundredLibrariesEachGetADescriptor) {
    std::vector<std::string> names;
    // All names are in place before any pointer to them is taken, because a growing vector moves
    // its strings and would leave the pointers dangling.
    for (int k = 0; k < 300; k++) names.push_back("lib" + std::to_string(k) + ".dll");
    std::vector<const char*> libs, syms;
    // Imports k and k + 300 name the same library, so each block has two imports far apart in the
    // input.
    for (int k = 0; k < 600; k++) {
        libs.push_back(names[(size_t)(k % 300)].c_str());
        syms.push_back(k < 300 ? "first" : "second");
    }
    PeImportSection s;
    pe_build_imports(libs.data(), syms.data(), 600, 8, false, rva, &s);
    EXPECT_EQ(s.library_count, 300u);
    EXPECT_EQ(s.directory_size, 20u * 301);
    // Each of the 300 blocks has two imports and a zero thunk, 900 thunks in all.
    EXPECT_EQ(s.iat_size, 8u * 900);
    // Library 299's block: its two imports (299 and 599), then the zero thunk.
    EXPECT_EQ(s.slot_offsets[299], s.iat_offset + 8 * 3 * 299);
    EXPECT_EQ(s.slot_offsets[599], s.iat_offset + 8 * (3 * 299 + 1));
    EXPECT_EQ(text_at(s.bytes, le(s.bytes, 20 * 299 + 12, 4) - rva), "lib299.dll");
    pe_imports_free(&s);
}

TEST(PeImage, NoImportsIsOneZeroDescriptor) {
    PeImportSection s;
    // With a count of zero both arrays may be null. There are no thunks or names, which leaves
    // just the 20 bytes of the closing descriptor.
    pe_build_imports(nullptr, nullptr, 0, 8, false, rva, &s);
    EXPECT_EQ(s.bytes.length, 20u);
    EXPECT_EQ(s.directory_size, 20u);
    EXPECT_EQ(s.iat_size, 0u);
    pe_imports_free(&s);
}

struct HeaderField {
    uint32_t at;
    int width;
    uint64_t plus, pe32;   // expected value in PE32+ and PE32
};

TEST(PeImage, HeaderAreasOfBothFormats) {
    PeLayout layout;
    ASSERT_TRUE(pe_layout(0x1234, 0, 0x180, &layout));   // .data at 0x3000, .idata at 0x4000
    PeImportSection s;
    // The section is built once with 8-byte thunks and passed to both formats. The 0x180 given to
    // the layout is a size chosen by hand: the section table follows the layout, the directories
    // follow s.
    pe_build_imports(libraries, symbols, 5, 8, false, layout.import_rva, &s);
    ByteBuf plus = {}, pe32 = {};
    pe_append_headers(&plus, &PE_FORMAT_PE32PLUS, &layout, 0x1000 + 0x1200, &s);
    pe_append_headers(&pe32, &PE_FORMAT_PE32, &layout, 0x1000 + 0x1200, &s);
    ASSERT_EQ(plus.length, 0x400u);
    ASSERT_EQ(pe32.length, 0x400u);
    // Offsets count from the start of the file. The sum at 0xA0 is the file size of .data and
    // .idata, a block each, although .data is empty.
    const HeaderField common[] = {
        {0x00, 2, 0x5A4D, 0x5A4D}, {0x3C, 4, 0x80, 0x80}, {0x80, 4, 0x4550, 0x4550},
        {0x84, 2, 0x8664, 0x14C}, {0x86, 2, 3, 3}, {0x88, 4, 0, 0}, {0x94, 2, 0xF0, 0xE0},
        {0x96, 2, 0x22, 0x103}, {0x98, 2, 0x20B, 0x10B}, {0x9A, 1, 1, 1}, {0x9B, 1, 0, 0},
        {0x9C, 4, 0x1400, 0x1400}, {0xA0, 4, 0x200 + 0x200, 0x200 + 0x200}, {0xA4, 4, 0, 0},
        {0xA8, 4, 0x2200, 0x2200}, {0xAC, 4, 0x1000, 0x1000}, {0xB8, 4, 0x1000, 0x1000},
        {0xBC, 4, 0x200, 0x200}, {0xC0, 2, 6, 5}, {0xC2, 2, 0, 1}, {0xC4, 4, 0, 0}, {0xC8, 2, 6, 5},
        {0xCA, 2, 0, 1}, {0xCC, 4, 0, 0}, {0xD0, 4, 0x5000, 0x5000}, {0xD4, 4, 0x400, 0x400},
        {0xD8, 4, 0, 0}, {0xDC, 2, 3, 3}, {0xDE, 2, 0x8160, 0x8100},
    };
    for (const HeaderField& f : common) {
        EXPECT_EQ(le(plus, f.at, f.width), f.plus) << std::hex << "PE32+ at 0x" << f.at;
        EXPECT_EQ(le(pe32, f.at, f.width), f.pe32) << std::hex << "PE32 at 0x" << f.at;
    }
    // The fields whose width differs: image base, stack and heap, then the
    // count of data directories, the directories and the section table.
    EXPECT_EQ(le(plus, 0xB0, 8), 0x140000000u);
    // Only PE32 has this field; PE32+ uses its four bytes for the lower half of the wider image
    // base.
    EXPECT_EQ(le(pe32, 0xB0, 4), 0x3000u);                     // BaseOfData
    EXPECT_EQ(le(pe32, 0xB4, 4), 0x400000u);
    const uint64_t reserves[4] = {0x800000, 0x1000, 0x100000, 0x1000};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(le(plus, 0xE0 + 8 * k, 8), reserves[k]) << k;
        EXPECT_EQ(le(pe32, 0xE0 + 4 * k, 4), reserves[k]) << k;
    }
    // The four stack and heap fields start at 0xE0 in both formats and take 32 or 16 bytes, which
    // puts what follows at 0x100 or 0xF0.
    const struct { const ByteBuf* b; uint32_t loader, directories; } forms[] = {{&plus, 0x100, 0x108}, {&pe32, 0xF0, 0xF8}};
    for (const auto& form : forms) {
        const ByteBuf& b = *form.b;
        EXPECT_EQ(le(b, form.loader, 4), 0u);
        EXPECT_EQ(le(b, form.loader + 4, 4), 16u);
        for (uint32_t d = 0; d < 16; d++) {
            uint64_t at = form.directories + 8 * d;
            // Directory 1 is the import descriptors and directory 12 the address table, here at
            // 0x4000 + 116 with 56 bytes.
            uint64_t want_rva = d == 1 ? 0x4000 : d == 12 ? 0x4000 + s.iat_offset : 0;
            uint64_t want_size = d == 1 ? 60 : d == 12 ? 8 * 7 : 0;
            EXPECT_EQ(le(b, at, 4), want_rva) << "directory " << d;
            EXPECT_EQ(le(b, at + 4, 4), want_size) << "directory " << d;
        }
        // The section table follows 16 directories of 8 bytes: at 0x188 in PE32+ and 0x178 in
        // PE32.
        uint32_t table = form.directories + 128;
        const struct { const char* name; uint32_t size, rva, raw, file, flags; } sections[3] = {
            {".text", 0x1234, 0x1000, 0x1400, 0x400, 0x60000020},
            {".data", 0, 0x3000, 0x200, 0x1800, 0xC0000040},
            {".idata", 0x180, 0x4000, 0x200, 0x1A00, 0xC0000040},
        };
        for (int k = 0; k < 3; k++) {
            uint32_t at = table + 40 * k;
            // One byte more than the field, so that a name is terminated even if it fills all
            // eight.
            char name[9] = {};
            memcpy(name, b.data + at, 8);
            EXPECT_STREQ(name, sections[k].name);
            EXPECT_EQ(le(b, at + 8, 4), sections[k].size) << k;
            EXPECT_EQ(le(b, at + 12, 4), sections[k].rva) << k;
            EXPECT_EQ(le(b, at + 16, 4), sections[k].raw) << k;
            EXPECT_EQ(le(b, at + 20, 4), sections[k].file) << k;
            for (int z = 24; z < 36; z++) EXPECT_EQ(b.data[at + z], 0) << k;
            EXPECT_EQ(le(b, at + 36, 4), sections[k].flags) << k;
        }
        for (uint32_t z = table + 120; z < 0x400; z++) ASSERT_EQ(b.data[z], 0) << z;
    }
    buf_free(&plus);
    buf_free(&pe32);
    pe_imports_free(&s);
}

// The writer as the x86-64 program builder calls it.
bool write_pe64(X64Gen* gen, const char* path, uint64_t entry) {
    ImageProgram program;
    x64_image_program(gen, entry, &program);
    // The leading colons pick the global writer and not this wrapper of the same name.
    return ::write_pe64(&program, path);
}

// write_pe64 on a hand-made build: an empty data section, two calls through
// import slots, and a data reference; the file is read back.
TEST(PeImage, Pe64FileResolvesImportsAndDataAtTheirAddresses) {
    std::string dir = temp_folder(), path = dir + "/prog.exe";
    X64Gen gen = {};
    gen.target = 1;
    // The order of these two calls fixes the import numbers, 0 and 1, that the calls below use.
    x64_import(&gen, "KERNEL32.dll", "ExitProcess");
    x64_import(&gen, "user32.dll", "CharUpperA");
    // A filler byte, so that the code under test and the entry start at offset 1 and a writer that
    // ignored the entry offset would be noticed.
    buf_emit_bytes(&gen.code, 1, 0xCC);
    x64_emit_call_import(&gen, 1);                               // call [rip+slot of CharUpperA] at 1
    x64_emit_call_import(&gen, 0);                               // at 7
    buf_emit_bytes(&gen.code, 3, 0x48, 0x8D, 0x05);              // lea rax, [rip+data]
    // Each call takes 6 bytes, so the lea starts at 13 and its 4-byte displacement is at 16.
    x64_emit_data_address(&gen, 0);
    ASSERT_TRUE(write_pe64(&gen, path.c_str(), 1));
    std::vector<uint8_t> f = read_bytes(path);
    // The headers, then one file block each for code, data and imports.
    ASSERT_EQ(f.size(), 0x400u + 0x200 + 0x200 + 0x200);
    EXPECT_EQ(le(f, 0xA8, 4), 0x1001u);                          // the entry
    EXPECT_EQ(le(f, 0x188 + 40 + 8, 4), 1u);                     // .data: virtual size 1
    EXPECT_EQ(le(f, 0x188 + 40 + 16, 4), 0x200u);
    uint32_t idata = 0x3000;
    EXPECT_EQ(le(f, 0x188 + 80 + 12, 4), idata);
    // Slots: ExitProcess first in the KERNEL32 block, CharUpperA after its zero thunk.
    uint32_t iat = (uint32_t)(le(f, 0x108 + 8 * 12, 4));
    EXPECT_EQ(iat, idata + 60 + 8 * 4);
    // A displacement counts from the end of its own four bytes. The call at 1 has two opcode
    // bytes, so the field is at 3 and ends at 0x1007; the slot is at 0x305C + 16 = 0x306C, which
    // gives 0x2065.
    EXPECT_EQ(le(f, 0x400 + 1 + 2, 4), (uint64_t)(uint32_t)(iat + 16 - (0x1000 + 3 + 4)));
    EXPECT_EQ(le(f, 0x400 + 7 + 2, 4), (uint64_t)(uint32_t)(iat - (0x1000 + 9 + 4)));
    // The data section is at 0x2000 and the field ends at 0x1014, which gives 0xFEC.
    EXPECT_EQ(le(f, 0x400 + 16, 4), (uint64_t)(uint32_t)(0x2000 - (0x1000 + 16 + 4)));
    x64_gen_free(&gen);
    std::string missing = dir + "/no/such/folder/prog.exe";
    X64Gen other = {};
    other.target = 1;
    // A path that can't be created must come back as false.
    EXPECT_FALSE(write_pe64(&other, missing.c_str(), 0));
    x64_gen_free(&other);
    // The file goes first, because rmdir removes only an empty folder.
    remove(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace
