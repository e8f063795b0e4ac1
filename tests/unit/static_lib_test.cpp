// The static-library linker on objects and archives made byte by byte: every
// kind of damage gets its one-line message (never a read or a write outside
// the input), archives are walked with their long names and special members,
// library paths are resolved beside their source file, and the linking rules
// that gcc's output seldom shows (objects by need, the first double
// definition, PC32 references into the C library, GOT slots, symbol 0, the
// exit jump). Libraries of real C code: tests/e2e/static_libs.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/backend.h"
#include "link/static_lib.h"
#include "x64/x64.h"
#include "front/ast.h"
#include "static_lib_fixture.h"

namespace {

using namespace objfix;

// A context with a little code and data of the program's own, linking static
// libraries read from bytes.
struct Link {
    X64Gen gen{};
    // The four code bytes and 24 data bytes keep the library's parts from starting at offset 0, so
    // a forgotten base shows up. Tests count on them: the first 16-aligned text lands at 16, and
    // data that gains nothing stays 24 long.
    Link() {
        backend_clear_report();
        gen.exit_import = -1;
        buf_emit_bytes(&gen.code, 4, 0xCC, 0xCC, 0xCC, 0xCC);
        static_link_data_zeros(&gen, 24);
    }
    // The report is cleared on both ends because it lives outside `gen` and would otherwise carry
    // over into the next Link.
    ~Link() {
        x64_gen_free(&gen);
        backend_clear_report();
    }
    // 3 and 5 are the line and column of the extern, and so the "3:5:" that begins the messages
    // raised while reading.
    void read(const char* path, const Bytes& bytes) {
        ar_read_library(&gen, &gen.slink, path, bytes.data(), bytes.size(), 3, 5);
    }
    // Makes `name` a symbol the program wants, which is what pulls objects in. Tests read the
    // results from static_targets, where the first needed name has index 0.
    void need(const char* name) { static_lib_add_symbol(&gen.slink, name, 7, 9, "main.cv"); }
    // Empty on success, so one comparison covers both outcomes.
    std::string error() const { return gen.failed ? gen.error_text : ""; }
    // Lists what was registered, in reading order, whether or not linking used it.
    std::vector<std::string> object_names() const {
        std::vector<std::string> names;
        for (uint64_t i = 0; i < gen.slink.object_count; i++) names.push_back(gen.slink.objects[i].name);
        return names;
    }
};

// Sections: 1 .text, 2 .data, 3 .bss, 4 .rela.text, then 5 .symtab, 6 .strtab,
// 7 .shstrtab. Symbols: 1 the section .text, 2 f, 3 v, 4 g (undefined: the C
// library's). .text is call g; mov rax, [rip+v]; ret.
Object base_object() {
    Object o;
    // The call's field is at offset 1 and the mov's at offset 8; with the ret the code is 13
    // bytes, the size given to f. The damage cases depend on these numbers.
    uint32_t text = o.text({0xE8, 0, 0, 0, 0, 0x48, 0x8B, 0x05, 0, 0, 0, 0, 0xC3});
    uint32_t data = o.section(".data", 1, ALLOC | WRITE, Bytes(16, 0), 8);
    o.bss(".bss", 8);
    o.symbol(".text", LOCAL, SECTION, (uint16_t)text);
    o.symbol("f", GLOBAL, FUNC, (uint16_t)text, 0, 13);
    uint32_t v = o.symbol("v", GLOBAL, OBJECT, (uint16_t)data, 0, 16);
    uint32_t g = o.symbol("g", GLOBAL, NOTYPE, 0);
    // Type 4 is PLT32 and 2 is PC32. The processor counts from the end of the 4-byte field while
    // the relocation counts from its start, hence the addend -4.
    o.rela(text, {{1, g, 4, -4}, {8, v, 2, -4}});
    return o;
}

// The damage cases below start from this same object, so its clean link shows that their errors
// come from the damage and not from the base.
TEST(StaticLib, TheSoundObjectLinks) {
    Object o = base_object();
    Link l;
    l.read("x.o", o.build());
    l.need("f");
    static_link_objects(&l.gen, &l.gen.slink);
    EXPECT_EQ(l.error(), "");
    ASSERT_EQ(l.gen.slink.object_count, 1u);
    EXPECT_TRUE(l.gen.slink.objects[0].used);
    // The call to g and the read of v, one record each.
    EXPECT_EQ(l.gen.slink.static_reloc_count, 2u);
    ASSERT_EQ(l.gen.imports.count, 1u);   // g; no exit jump, so no exit
    EXPECT_STREQ(l.gen.imports.symbols[0], "g");
}

// Damage to an object that linking "f" out of it meets: at registration (the
// extern's place, 3:5) or while relocating (no place).
TEST(StaticLib, EveryKindOfDamageGetsItsMessageNamingTheFile) {
    struct Case {
        // Gets the built object for its recorded offsets, and the bytes to change in place.
        void (*damage)(const Object& o, Bytes& b);
        const char* error;
    };
    // Many values sit right at a limit or would wrap. Section headers at size - 63 leave one byte
    // too few for a single 64-byte header, and ~0 - 7 would wrap once the table's size is added. A
    // relocation at offset 10 of the 13-byte .text ends at 14; at ~0 - 1 its end wraps to 2, so a
    // check on the sum alone would let it pass. Retargeted to .bss, the field at 1 would fit in
    // the 8 bytes, but there are no contents to patch.
    const Case cases[] = {
        {[](const Object&, Bytes& b) { put(b, 40, b.size() - 63, 8); }, "3:5: 'x.o' is damaged"},
        {[](const Object&, Bytes& b) { put(b, 40, ~0ull - 7, 8); }, "3:5: 'x.o' is damaged"},
        {[](const Object&, Bytes& b) { put(b, 60, 200, 2); }, "3:5: 'x.o' is damaged"},
        {[](const Object& o, Bytes& b) { put(b, o.header(2) + 24, b.size() - 8, 8); },
         "3:5: 'x.o' is damaged -- its section 2 runs past the end of the object"},
        {[](const Object& o, Bytes& b) { put(b, o.header(2) + 32, ~0ull, 8); },
         "3:5: 'x.o' is damaged -- its section 2 runs past the end of the object"},
        {[](const Object& o, Bytes& b) { put(b, o.header(4) + 32, ~0ull - 23, 8); },
         "3:5: 'x.o' is damaged -- its section 4 runs past the end of the object"},
        {[](const Object& o, Bytes& b) { put(b, o.header(5) + 32, 1ull << 40, 8); },
         "3:5: 'x.o' is damaged -- its section 5 runs past the end of the object"},
        {[](const Object& o, Bytes& b) { put(b, o.header(4) + 44, 40, 4); },
         "3:5: 'x.o' is damaged -- its relocation section 4 patches section 40, which isn't there"},
        {[](const Object&, Bytes& b) { put(b, 62, 50, 2); },
         "3:5: 'x.o' is damaged -- its section names are in section 50, which isn't a string table"},
        {[](const Object&, Bytes& b) { put(b, 62, 3, 2); },
         "3:5: 'x.o' is damaged -- its section names are in section 3, which isn't a string table"},
        {[](const Object& o, Bytes& b) { put(b, o.header(1), 1000, 4); },
         "3:5: 'x.o' is damaged -- the name of its section 1 lies outside its section names"},
        {[](const Object& o, Bytes& b) {   // the last name loses its NUL
             // Finds the NUL after the last name, that of .shstrtab itself. The size is read from
             // one byte, which is enough because the name table is 55 bytes long; past 255 this
             // would point elsewhere.
             uint64_t end = o.data_offsets[o.shstrtab] + b[o.header(o.shstrtab) + 32] - 1;
             b[end] = 'x';
         },
         "3:5: 'x.o' is damaged -- the name of its section 7 lies outside its section names"},
        {[](const Object& o, Bytes& b) { put(b, o.header(o.symtab) + 40, 3, 4); },
         "3:5: 'x.o' is damaged -- its symbol names are in section 3, which isn't a string table"},
        {[](const Object& o, Bytes& b) { put(b, o.header(o.symtab) + 40, 0, 4); },
         "3:5: 'x.o' is damaged -- its symbol names are in section 0, which isn't a string table"},
        {[](const Object& o, Bytes& b) { put(b, o.symbol_entry(2), 0xFFFF, 4); },
         "3:5: 'x.o' is damaged -- the name of its symbol 2 lies outside its string table"},
        {[](const Object& o, Bytes& b) { put(b, o.symbol_entry(2) + 6, 99, 2); },
         "3:5: 'x.o' is damaged -- its symbol 'f' is in section 99, which isn't there"},
        {[](const Object& o, Bytes& b) { put(b, o.symbol_entry(2) + 6, 0xFFFF, 2); },
         "3:5: 'x.o' is damaged -- its symbol 'f' is in section 65535, which isn't there"},
        {[](const Object& o, Bytes& b) { put(b, o.data_offsets[4] + 12, 77, 4); },
         "link error: 'x.o' is damaged -- its relocation 0 in '.rela.text' names symbol 77, which isn't there"},
        {[](const Object& o, Bytes& b) { put(b, o.data_offsets[4] + 24, 10, 8); },
         "link error: 'x.o' is damaged -- its relocation 1 in '.rela.text' patches bytes outside '.text'"},
        {[](const Object& o, Bytes& b) { put(b, o.data_offsets[4] + 24, ~0ull - 1, 8); },
         "link error: 'x.o' is damaged -- its relocation 1 in '.rela.text' patches bytes outside '.text'"},
        {[](const Object& o, Bytes& b) { put(b, o.header(4) + 44, 3, 4); },
         "link error: 'x.o' is damaged -- its relocation 0 in '.rela.text' patches bytes outside '.bss'"},
        {[](const Object& o, Bytes& b) { put(b, o.symbol_entry(4), 0, 4); },
         "link error: 'x.o' is damaged -- its symbol 4 has no name, and nothing defines it"},
        {[](const Object& o, Bytes& b) { put(b, o.header(3) + 32, 1ull << 40, 8); },
         "link error: x.o is too big to link: '.bss' would take the program's data past 256 MB"},
        {[](const Object& o, Bytes& b) { put(b, o.header(1) + 48, 1ull << 62, 8); },
         "link error: x.o is too big to link: '.text' would take the program's code past 256 MB"},
        {[](const Object& o, Bytes& b) {   // v becomes a COMMON symbol of 2^60 bytes
             // In a 24-byte symbol entry the section index is at byte 6 and the size at byte 16.
             put(b, o.symbol_entry(3) + 6, 0xFFF2, 2);
             put(b, o.symbol_entry(3) + 16, 1ull << 60, 8);
         },
         "link error: x.o is too big to link: 'v' would take the program's data past 256 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Built anew for each case, since the damage changes the bytes in place.
        Object o = base_object();
        Bytes b = o.build();
        c.damage(o, b);
        Link l;
        l.read("x.o", b);
        l.need("f");
        // A case whose message starts with "3:5:" has failed by now and stops here. The "link
        // error:" cases must get through read() and need() first.
        if (!l.gen.failed) static_link_objects(&l.gen, &l.gen.slink);
        EXPECT_EQ(l.error(), c.error);
    }
}

// A name may be as long as its string table allows: a definition and an
// import of 100,000 bytes each link and are found by their names.
TEST(StaticLib, SymbolNamesAsLongAsTheStringTableLink) {
    // Different letters, so that mixing up the two names would fail the comparisons below.
    const std::string defined(100000, 'd'), called(100000, 'c');
    Object o;
    uint32_t text = o.text({0xE8, 0, 0, 0, 0, 0xC3});
    o.symbol(defined, GLOBAL, FUNC, (uint16_t)text);
    uint32_t callee = o.symbol(called, GLOBAL, NOTYPE, 0);
    o.rela(text, {{1, callee, 4, -4}});
    Link l;
    l.read("x.o", o.build());
    l.need(defined.c_str());
    static_link_objects(&l.gen, &l.gen.slink);
    ASSERT_EQ(l.error(), "");
    // Kind 1 goes with a value that is an offset in the program's code, here the start of x.o's
    // .text.
    EXPECT_EQ(l.gen.slink.static_targets[0].kind, 1);
    EXPECT_EQ(l.gen.slink.static_targets[0].value, l.gen.slink.objects[0].section_addresses[text]);
    ASSERT_EQ(l.gen.imports.count, 1u);
    EXPECT_EQ(l.gen.imports.symbols[0], called);
}

// Names that share bytes may add up past their string table, by at most
// ELF_NAME_ALLOWANCE bytes a symbol. Two symbols share one name of n bytes in
// a table of n + 2 (the leading NUL and the name's own): 2n against n + 2 +
// 3 * ELF_NAME_ALLOWANCE (the null symbol counts too).
TEST(StaticLib, SymbolNamesThatShareBytesAreBoundedTogether) {
    const uint64_t at_bound = 2 + 3 * ELF_NAME_ALLOWANCE;
    // With A for the allowance, 2n <= n + 2 + 3A holds up to n = 2 + 3A. The first length meets
    // the bound exactly and must pass; one byte more must fail.
    for (uint64_t n : {at_bound, at_bound + 1}) {
        SCOPED_TRACE(n);
        Object o;
        uint32_t text = o.text({0xC3});
        o.symbol(std::string(n, 's'), GLOBAL, FUNC, (uint16_t)text);
        // Added without a name because build() would store a second copy; the put() below then
        // points it at offset 1, where the first symbol's name starts.
        uint32_t sharer = o.symbol("", LOCAL, FUNC, (uint16_t)text);
        Bytes b = o.build();
        put(b, o.symbol_entry(sharer), 1, 4);
        Link l;
        // The bound is checked while reading, so nothing has to be needed or linked here.
        l.read("x.o", b);
        std::string bound = std::to_string(n + 2 + 3 * ELF_NAME_ALLOWANCE);
        EXPECT_EQ(l.error(), n > at_bound ? "3:5: 'x.o' is damaged -- the names of its 3 symbols add up to over " +
                                                bound + " bytes"
                                          : "");
    }
}

// An archive of one sound member, and damage to its header.
TEST(StaticLib, ArchiveDamageGetsItsMessageNamingTheArchive) {
    Bytes member = base_object().build();
    struct Case {
        Bytes archive;
        const char* error;
    };
    Bytes no_size = archive({{"a.o/", member}});
    // The member's header follows the 8 bytes of the archive's magic, and its size field is 10
    // characters wide at offset 48 (16+12+6+6+8). The digits of "12x" don't make it a size, nor
    // does a minus sign below.
    memcpy(&no_size[8 + 48], "12x       ", 10);
    Bytes blank_size = archive({{"a.o/", member}});
    memcpy(&blank_size[8 + 48], "          ", 10);
    Bytes negative_size = archive({{"a.o/", member}});
    memcpy(&negative_size[8 + 48], "-5        ", 10);
    Bytes cut = archive({{"a.o/", member}});
    // A built object has an even length, so no padding byte follows it and all nine bytes are
    // missing from the member itself.
    cut.resize(cut.size() - 9);
    // "/0" comes with no long-name table at all. The table "abc.o/\n" is 7 bytes long, so "/7" is
    // the first offset past it; the member using it starts at 8 + 60 + 7 + 1 = 76, the 1 being
    // padding. The huge offset checks that a large number is refused the same way.
    const Case cases[] = {
        {no_size, "3:5: 'dir/lib.a' is damaged -- its member 'a.o' at byte 8 has no size"},
        {blank_size, "3:5: 'dir/lib.a' is damaged -- its member 'a.o' at byte 8 has no size"},
        {negative_size, "3:5: 'dir/lib.a' is damaged -- its member 'a.o' at byte 8 has no size"},
        {cut, "3:5: 'dir/lib.a' is damaged -- its member 'a.o' at byte 8 runs past the end of the file"},
        {archive({{"/0", member}}),
         "3:5: 'dir/lib.a' is damaged -- the long name of its member at byte 8 isn't in its long-name table"},
        {archive({{"//", text_bytes("abc.o/\n")}, {"/7", member}}),
         "3:5: 'dir/lib.a' is damaged -- the long name of its member at byte 76 isn't in its long-name table"},
        {archive({{"//", text_bytes("abc.o/\n")}, {"/99999999999999", member}}),
         "3:5: 'dir/lib.a' is damaged -- the long name of its member at byte 76 isn't in its long-name table"},
        {archive({{"a.o/", member}, {"b.o/", text_bytes("\x7F" "ELF\x01")}}), ""},   // too short: not an object
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Link l;
        l.read("dir/lib.a", c.archive);
        EXPECT_EQ(l.error(), c.error);
    }
}

TEST(StaticLib, ArchiveMembersAreNamedThroughTheLongNameTableAndSpecialMembersSkipped) {
    Bytes object = base_object().build();
    // Longer than the 200 characters of a member's name that are kept; the expected list holds the
    // cut form, without its ".o".
    std::string long_name(230, 'n');
    // The first entry takes 31 bytes and the second 230 + 4 = 234, so the names start at 0, 31 and
    // 265, the offsets used below. The third ends at its newline without a slash, which must work
    // too.
    std::string table = "a_member_name_of_many_chars.o/\n" + long_name + ".o/\nshort_no_slash\n";
    Bytes odd = object;
    // The extra byte after the section headers belongs to no section, and the object must still be
    // accepted.
    odd.push_back(0);   // an odd size: the next header follows a padding byte
    Bytes a = archive({
        {"/", text_bytes("symbols")},
        {"/SYM64/", text_bytes("more symbols")},
        {"//", text_bytes(table)},
        {"/0", odd},
        {"/31", object},
        {"/265", object},
        {"plain.o/", object},
        {"notes.txt/", text_bytes("not an object at all")},
        {"x y.o/", object},
    });
    Link l;
    l.read("some/folder/libmix.a", a);
    EXPECT_EQ(l.error(), "");
    // The archive's folder is dropped from the names, "x y.o" ends at its space, and notes.txt is
    // passed over because it isn't an object.
    const std::vector<std::string> want = {
        "libmix.a(a_member_name_of_many_chars.o)",
        "libmix.a(" + std::string(200, 'n') + ")",
        "libmix.a(short_no_slash)",
        "libmix.a(plain.o)",
        "libmix.a(x)",
    };
    // Comparing the whole list also catches a special member registered by mistake, or a member
    // lost after the odd-sized one.
    EXPECT_EQ(l.object_names(), want);
}

TEST(StaticLib, FilesThatAreNoLibraryOrForAnotherMachineAreRefused) {
    Bytes i386 = base_object().build();
    // Byte 4 of the ELF header is the class: 1 for 32-bit, where build() writes 2 for 64-bit.
    i386[4] = 1;
    Bytes shared = base_object().build();
    put(shared, 16, 3, 2);   // ET_DYN
    Bytes arm = base_object().build();
    // Machine 183 is AArch64; the rest of the object stays as it was.
    put(arm, 18, 183, 2);
    struct Case {
        Bytes bytes;
        const char* error;
    };
    // "!<arch>" is one byte short of the 8-byte magic, which ends in a newline. A file on its own
    // is named by its path, a member by archive and member name. The last case has the ELF magic
    // but too few bytes for a header, and is skipped without an error.
    const Case cases[] = {
        {text_bytes("ELF"), "3:5: 'p/l.a' isn't a static library (an ar archive, .a) or object file (.o)"},
        {text_bytes("!<arch>"), "3:5: 'p/l.a' isn't a static library (an ar archive, .a) or object file (.o)"},
        {i386, "3:5: 'p/l.a' isn't 64-bit x86-64 object code (an ELF .o made for this kind of machine)"},
        {shared, "3:5: 'p/l.a' isn't 64-bit x86-64 object code (an ELF .o made for this kind of machine)"},
        {archive({{"arm.o/", arm}}),
         "3:5: 'l.a(arm.o)' isn't 64-bit x86-64 object code (an ELF .o made for this kind of machine)"},
        {text_bytes("\x7F" "ELF and too short"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Link l;
        l.read("p/l.a", c.bytes);
        EXPECT_EQ(l.error(), c.error);
        // Neither a refused file nor a skipped one may leave an object behind.
        EXPECT_EQ(l.gen.slink.object_count, 0u);
    }
}

// The library's path gets the folder of the declaring file in front, up to and including its last
// slash. An absolute path stays as it is, and so does one declared in a file without a folder.
TEST(StaticLib, LibraryPathsAreResolvedBesideTheDeclaringFile) {
    struct Case {
        const char* file;
        const char* library;
        const char* path;
    };
    const Case cases[] = {
        {"src/main.cv", "lib/libm2.a", "src/lib/libm2.a"},
        {"src/main.cv", "/opt/lib/libm2.a", "/opt/lib/libm2.a"},
        {"main.cv", "lib/libm2.a", "lib/libm2.a"},
        {"/a/b/c.cvh", "x.o", "/a/b/x.o"},
        {nullptr, "x.o", "top/x.o"},   // the main file's declarations: the main source's folder
    };
    for (const Case& c : cases) {
        Link l;
        // Set in every case, though it should show in the result just where the declaration has no
        // file; the first four cases would expose a wrong use of it.
        l.gen.main_source = "top/main.cv";
        Decl d{};
        d.file = c.file;
        d.library = (char*)c.library;
        d.name = (char*)"f";
        link_static_lib_register(&l.gen, &l.gen.slink, &d);
        link_static_lib_register(&l.gen, &l.gen.slink, &d);   // once only
        ASSERT_EQ(l.gen.slink.static_lib_count, 1u);
        EXPECT_STREQ(l.gen.slink.static_libs[0], c.path);
    }
}

// Three members: a.o defines f and needs g, b.o defines g, c.o defines h and
// has a relocation corvc does not do.
Bytes need_archive() {
    Object a, b, c;
    uint32_t at = a.text({0xE8, 0, 0, 0, 0, 0xC3});
    a.symbol("f", GLOBAL, FUNC, (uint16_t)at);
    uint32_t g = a.symbol("g", GLOBAL, NOTYPE, 0);
    // This call is what makes b.o needed once a.o is in, so linking f alone has to take two rounds
    // of lookup.
    a.rela(at, {{1, g, 4, -4}});
    uint32_t bt = b.text({0xB8, 7, 0, 0, 0, 0xC3});
    b.symbol("g", GLOBAL, FUNC, (uint16_t)bt);
    uint32_t ct = c.text({0x90, 0x90, 0x90, 0x90, 0xC3});
    uint32_t h = c.symbol("h", GLOBAL, FUNC, (uint16_t)ct);
    // Type 99 is the trap: the link can succeed only if c.o's relocations are left alone.
    c.rela(ct, {{0, h, 99, 0}});
    // c.o comes first in the archive, so the objects are numbered 0 for c.o, 1 for a.o and 2 for
    // b.o.
    return archive({{"c.o/", c.build()}, {"a.o/", a.build()}, {"b.o/", b.build()}});
}

TEST(StaticLib, OnlyTheMembersThatSupplyWhatIsNeededAreLinked) {
    Link l;
    l.read("lib.a", need_archive());
    l.need("f");
    static_link_objects(&l.gen, &l.gen.slink);
    EXPECT_EQ(l.error(), "");
    // c.o was read and registered but supplies nothing that f needs, and so its relocation raises
    // no error.
    EXPECT_FALSE(l.gen.slink.objects[0].used);
    EXPECT_TRUE(l.gen.slink.objects[1].used);
    EXPECT_TRUE(l.gen.slink.objects[2].used);
    // g is found in b.o, so it must not be imported from the C library as well.
    EXPECT_EQ(l.gen.imports.count, 0u);
    // a.o's text (16-aligned), then b.o's; the call reaches g.
    EXPECT_EQ(l.gen.slink.objects[1].section_addresses[1], 16);
    // The program's 4 bytes of code are padded to 16, a.o's 6 bytes end at 22, and the next
    // multiple of 16 is 32.
    EXPECT_EQ(l.gen.slink.objects[2].section_addresses[1], 32);
    ASSERT_EQ(l.gen.slink.static_targets[0].kind, 1);
    EXPECT_EQ(l.gen.slink.static_targets[0].value, 16);

    // Needing h brings c.o in, and now the same archive fails. The message names the symbol that
    // pulled the member in.
    Link all;
    all.read("lib.a", need_archive());
    all.need("f");
    all.need("h");
    static_link_objects(&all.gen, &all.gen.slink);
    EXPECT_EQ(all.error(), "link error: lib.a(c.o) needs a kind of relocation corvc doesn't do yet (type 99) -- for 'h'");
}

// f pulls in a.o, whose undefined nb, nc and nw pull in the other three, so all the definitions
// meet in one link.
TEST(StaticLib, TheFirstDoubleDefinitionIsReportedAndWeakOnesNeverClash) {
    Object a, b, c, w;
    uint32_t at = a.text({0xC3});
    a.symbol("f", GLOBAL, FUNC, (uint16_t)at);
    a.symbol("x", GLOBAL, FUNC, (uint16_t)at);
    a.symbol("y", GLOBAL, FUNC, (uint16_t)at);
    a.symbol("nb", GLOBAL, NOTYPE, 0);
    a.symbol("nc", GLOBAL, NOTYPE, 0);
    a.symbol("nw", GLOBAL, NOTYPE, 0);
    uint32_t bt = b.text({0xC3});
    b.symbol("nb", GLOBAL, FUNC, (uint16_t)bt);
    // A weak y beside a.o's strong one, and likewise w.o's weak f: both are passed over without an
    // error.
    b.symbol("y", WEAK, FUNC, (uint16_t)bt);
    uint32_t ct = c.text({0xC3});
    c.symbol("nc", GLOBAL, FUNC, (uint16_t)ct);
    // c.o lists y before x while a.o lists x before y. The expected report is x, so it can't
    // simply follow the order of c.o's table.
    c.symbol("y", GLOBAL, FUNC, (uint16_t)ct);
    c.symbol("x", GLOBAL, FUNC, (uint16_t)ct);
    uint32_t wt = w.text({0xC3});
    w.symbol("nw", GLOBAL, FUNC, (uint16_t)wt);
    w.symbol("f", WEAK, FUNC, (uint16_t)wt);
    Link l;
    // w.o stands before c.o, so its weak f is in the link along with the clash that is reported.
    l.read("lib.a", archive({{"a.o/", a.build()}, {"b.o/", b.build()}, {"w.o/", w.build()}, {"c.o/", c.build()}}));
    l.need("f");
    static_link_objects(&l.gen, &l.gen.slink);
    EXPECT_EQ(l.error(), "link error: 'x' is defined twice: in lib.a(a.o) and in lib.a(c.o)");
}

// A PC32 relocation against a C library symbol (every undefined symbol is
// one): a call or a jump goes through the jump stub, a read is refused.
TEST(StaticLib, Pc32ReferencesToTheCLibraryAreToldApartByTheirInstruction) {
    struct Case {
        Bytes code;        // the field is at offset 2
        uint8_t type;      // the undefined symbol's type
        uint32_t reloc;
        int64_t addend;
        bool in_data;
        const char* error;   // "" links
    };
    const char* reads = "link error: x.o reads the C library's variable 'puts' directly, which static linking doesn't support yet";
    const char* stores = "link error: x.o stores the address of the C library's 'puts' in its data, which static linking doesn't support yet";
    // The instruction is told by the bytes just before the field: E8, E9, or 0F with 8x. That
    // counts only with the addend -4, which cancels the length of the field; -8 would aim 4 bytes
    // before the symbol. A symbol typed FUNC may have its address taken through the stub, and one
    // typed OBJECT is refused even after an E8 byte. PLT32 and the GOT form are accepted without
    // looking at the instruction.
    const Case cases[] = {
        {{0x90, 0xE8, 0, 0, 0, 0}, NOTYPE, 2, -4, false, ""},               // call
        {{0x90, 0xE9, 0, 0, 0, 0}, NOTYPE, 2, -4, false, ""},               // jmp
        {{0x0F, 0x85, 0, 0, 0, 0}, NOTYPE, 2, -4, false, ""},               // jne
        {{0x8B, 0x05, 0, 0, 0, 0}, NOTYPE, 2, -4, false, reads},            // mov eax, [rip+...]
        {{0x90, 0xE8, 0, 0, 0, 0}, NOTYPE, 2, -8, false, reads},            // not aimed at the symbol
        {{0x8B, 0x05, 0, 0, 0, 0}, FUNC, 2, -4, false, ""},                 // a function's address
        {{0x90, 0xE8, 0, 0, 0, 0}, OBJECT, 2, -4, false, reads},
        {{0, 0, 0, 0, 0, 0}, NOTYPE, 2, 0, true, stores},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, NOTYPE, 1, 0, true, stores},      // R_X86_64_64
        {{0x8B, 0x05, 0, 0, 0, 0}, NOTYPE, 4, -4, false, ""},              // PLT32
        {{0x8B, 0x05, 0, 0, 0, 0}, NOTYPE, 42, -4, false, ""},             // REX_GOTPCRELX: the import slot
        {{0xB8, 0, 0, 0, 0, 0}, NOTYPE, 10, 0, false,
         "link error: x.o uses the address of the C library's 'puts' as a number, which static linking doesn't "
         "support yet"},
    };
    for (const Case& c : cases) {
        // Several cases share one message, so the trace names the relocation type and the first
        // two bytes instead.
        SCOPED_TRACE(testing::Message() << "type " << c.reloc << " code " << (int)c.code[0] << " " << (int)c.code[1]);
        Object o;
        uint32_t text = o.text({0xC3});
        // The code under test has its own section beside f's .text. It is linked because f pulls
        // in the whole object, though nothing refers to it.
        uint32_t where = c.in_data ? o.section(".data", 1, ALLOC | WRITE, c.code, 8) : o.section(".text.x", 1, ALLOC | EXEC, c.code, 1);
        o.symbol("f", GLOBAL, FUNC, (uint16_t)text);
        uint32_t puts = o.symbol("puts", GLOBAL, c.type, 0);
        o.rela(where, {{2, puts, c.reloc, c.addend}});
        Link l;
        l.read("x.o", o.build());
        l.need("f");
        static_link_objects(&l.gen, &l.gen.slink);
        EXPECT_EQ(l.error(), c.error);
        // A refused case leaves no relocation record worth checking.
        if (*c.error) continue;
        ASSERT_EQ(l.gen.slink.static_reloc_count, 1u);
        const StaticReloc& r = l.gen.slink.static_relocs[0];
        // No slot is made in the program's own data: the C library's address comes from the import
        // slot.
        EXPECT_EQ(r.got_slot, -1);
        if (c.reloc == 42) {
            // Kind 4 reads the import slot directly, so no stub is needed.
            EXPECT_EQ(r.kind, 4);
            EXPECT_EQ(l.gen.slink.stub_fixups.count, 0u);
        } else {
            // Through the stub: jmp [rip+slot], with the import fixup on its field.
            ASSERT_EQ(r.kind, 1);
            ASSERT_EQ(l.gen.slink.stub_fixups.count, 1u);
            // FF 25 is jmp [rip+disp32]. Its 4-byte field begins 2 bytes into the stub, where the
            // fixup must point.
            EXPECT_EQ(l.gen.code.data[r.value], 0xFF);
            EXPECT_EQ(l.gen.code.data[r.value + 1], 0x25);
            EXPECT_EQ(l.gen.slink.stub_fixups.items[0].position, (uint64_t)r.value + 2);
        }
    }
}

TEST(StaticLib, GotSlotsAreSharedPerTargetAndSymbolZeroIsTheValueZero) {
    Object o;
    // Three loads of 7 bytes each, with their fields at 3, 10 and 17.
    uint32_t text = o.text({0x48, 0x8B, 0x05, 0, 0, 0, 0, 0x48, 0x8B, 0x05, 0, 0, 0, 0, 0x48, 0x8B, 0x05, 0, 0, 0, 0,
                            0xC3});
    uint32_t data = o.section(".data", 1, ALLOC | WRITE, Bytes(16, 0), 8);
    o.symbol("f", GLOBAL, FUNC, (uint16_t)text);
    uint32_t v = o.symbol("v", GLOBAL, OBJECT, (uint16_t)data, 0);
    // Another name for the same place as v, offset 0 of .data; w is 8 bytes further on and must
    // get a slot of its own.
    uint32_t alias = o.symbol("alias", LOCAL, OBJECT, (uint16_t)data, 0);
    uint32_t w = o.symbol("w", GLOBAL, OBJECT, (uint16_t)data, 8);
    // Types 9, 41 and 42 are the three GOT-relative forms; they must share slots among themselves,
    // since v is reached by 9 and its alias by 41.
    o.rela(text, {{3, v, 9, -4}, {10, alias, 41, -4}, {17, w, 42, -4}});
    // Type 1 stores a full 64-bit value. Symbol 0 counts as 0, so the word at the start of .data
    // becomes 0 + 5.
    o.rela(data, {{0, 0, 1, 5}});
    Link l;
    l.read("x.o", o.build());
    l.need("f");
    static_link_objects(&l.gen, &l.gen.slink);
    ASSERT_EQ(l.error(), "");
    EXPECT_EQ(l.gen.slink.got_slot_count, 2u);   // v and its alias share one
    ASSERT_EQ(l.gen.slink.static_reloc_count, 4u);
    EXPECT_EQ(l.gen.slink.static_relocs[0].got_slot, l.gen.slink.static_relocs[1].got_slot);
    EXPECT_NE(l.gen.slink.static_relocs[0].got_slot, l.gen.slink.static_relocs[2].got_slot);
    // Writes the final values, with the code at 0x401000 and the data at 0x600000. Before this
    // call the bytes read below aren't filled in.
    x64_apply_fixups(&l.gen, 0x401000, 0x600000);
    uint64_t placed = (uint64_t)l.gen.slink.objects[0].section_addresses[data];
    uint64_t word = 0;
    // Reads the little-endian word from its top byte down.
    for (int i = 7; i >= 0; i--) word = word << 8 | l.gen.data.data[placed + (uint64_t)i];
    EXPECT_EQ(word, 5u);
    uint64_t slot = (uint64_t)l.gen.slink.static_relocs[0].got_slot, address = 0;
    for (int i = 7; i >= 0; i--) address = address << 8 | l.gen.data.data[slot + (uint64_t)i];
    // The slot holds v's absolute address: the data base plus where .data was placed.
    EXPECT_EQ(address, 0x600000 + placed);
}

TEST(StaticLib, EmptyConstructorTablesAndUnloadedSectionsAreLeftOut) {
    Object o;
    uint32_t text = o.text({0xC3});
    // Type 14 is a table of constructors; with no entries there is nothing to run, so it may be
    // dropped without an error.
    o.section(".init_array", 14, ALLOC | WRITE, {}, 8);
    o.section(".eh_frame", 1, ALLOC, Bytes(24, 0xEE), 8);
    o.section(".unwind", 0x70000001, ALLOC, Bytes(24, 0xEE), 8);
    // Has no ALLOC flag, so it isn't meant to be in memory at all.
    o.section(".comment", 1, 0, Bytes(24, 0xEE), 1);
    o.symbol("f", GLOBAL, FUNC, (uint16_t)text);
    Link l;
    l.read("x.o", o.build());
    l.need("f");
    static_link_objects(&l.gen, &l.gen.slink);
    EXPECT_EQ(l.error(), "");
    // Just the 24 bytes that Link put there: none of the three 24-byte sections was copied.
    EXPECT_EQ(l.gen.data.length, 24u);
    // Sections 2 to 5 are the four added after .text; a place of 0 marks a section that was left
    // out.
    for (uint64_t i = 2; i <= 5; i++) EXPECT_EQ(l.gen.slink.objects[0].section_places[i], 0) << i;
}

TEST(StaticLib, AWeakSymbolThatNothingDefinesIsZeroAndCommonSymbolsAreLaidOutOnce) {
    Object a, b;
    // lea rax, [rip+hook]; the field is at offset 3.
    uint32_t text = a.text({0x48, 0x8D, 0x05, 0, 0, 0, 0, 0xC3});
    a.symbol("f", GLOBAL, FUNC, (uint16_t)text);
    uint32_t hook = a.symbol("hook", WEAK, NOTYPE, 0);
    // For a COMMON symbol the value is the alignment, so this asks for 12 bytes aligned to 32.
    a.symbol("shared", GLOBAL, OBJECT, 0xFFF2, 32, 12);
    // Brings in b.o, and with it a second COMMON symbol of the same name.
    a.symbol("need_b", GLOBAL, NOTYPE, 0);
    a.rela(text, {{3, hook, 2, -4}});
    uint32_t bt = b.text({0xC3});
    b.symbol("need_b", GLOBAL, FUNC, (uint16_t)bt);
    b.symbol("shared", GLOBAL, OBJECT, 0xFFF2, 8, 100);
    Link l;
    l.read("lib.a", archive({{"a.o/", a.build()}, {"b.o/", b.build()}}));
    l.need("f");
    static_link_objects(&l.gen, &l.gen.slink);
    ASSERT_EQ(l.error(), "");
    ASSERT_EQ(l.gen.slink.static_reloc_count, 1u);
    // Kind 3 with value 0 stands for the plain address zero; no import is made for a weak name
    // that nobody defines.
    EXPECT_EQ(l.gen.slink.static_relocs[0].kind, 3);
    EXPECT_EQ(l.gen.slink.static_relocs[0].value, 0);
    ASSERT_EQ(l.gen.slink.common_count, 1u);
    EXPECT_STREQ(l.gen.slink.common_names[0], "shared");
    EXPECT_EQ(l.gen.slink.common_offsets[0], 32u);   // a.o's: aligned to 32, 12 bytes
    // The 24 bytes already there are padded to 32, and 12 more make 44. A second copy of `shared`
    // would make the data longer.
    EXPECT_EQ(l.gen.data.length, 44u);
}

TEST(StaticLib, AProgramSymbolThatEndsUpInTheCLibraryIsReachedThroughAJumpStub) {
    Object o;
    o.section(".note.f", 1, 0, Bytes(8, 0), 1);   // defined in a section that is never loaded
    o.symbol("f", GLOBAL, FUNC, 1);
    Link l;
    l.read("x.o", o.build());
    l.need("f");
    static_link_objects(&l.gen, &l.gen.slink);
    ASSERT_EQ(l.error(), "");
    // Still kind 1, an offset in the code, so the program's call needs no special case; the code
    // at that offset is the stub.
    ASSERT_EQ(l.gen.slink.static_targets[0].kind, 1);
    EXPECT_EQ(l.gen.code.data[l.gen.slink.static_targets[0].value], 0xFF);
    EXPECT_STREQ(l.gen.imports.symbols[0], "f");
}

TEST(StaticLib, TheExitJumpReachesTheCLibrarysExitOrExitGroup) {
    for (bool c_library : {false, true}) {
        Object o;
        uint32_t text = o.text({0xE8, 0, 0, 0, 0, 0xC3});
        o.symbol("f", GLOBAL, FUNC, (uint16_t)text);
        // Without the C library the call goes to a symbol defined in x.o itself, so nothing is
        // imported; otherwise puts stays undefined and becomes an import. That difference decides
        // how the program exits.
        uint32_t puts = o.symbol(c_library ? "puts" : "f", GLOBAL, NOTYPE, c_library ? 0 : (uint16_t)text);
        o.rela(text, {{1, puts, 4, -4}});
        Link l;
        // Emitted before the library is linked, like the program's own code. The position kept is
        // that of the jump's 4-byte field, which is still to be filled in.
        l.gen.exit_jump_pos = x64_emit_jmp_placeholder(&l.gen);
        l.read("x.o", o.build());
        l.need("f");
        // The outer entry point rather than static_link_objects(), because the exit jump is
        // completed here too.
        x64_link_static_libraries(&l.gen);
        ASSERT_EQ(l.error(), "");
        uint64_t at = l.gen.exit_jump_pos;
        uint32_t rel = 0;
        for (int i = 3; i >= 0; i--) rel = rel << 8 | l.gen.code.data[at + (uint64_t)i];
        // The distance counts from the end of the 4-byte field: at + 4 + rel.
        uint64_t exit_code = at + 4 + rel;
        const uint8_t* p = l.gen.code.data + exit_code;
        if (c_library) {
            // The exit code is the last thing emitted, so the rest of the buffer is its length: 4
            // bytes for the and, 6 for the call through the import slot.
            EXPECT_EQ(l.gen.code.length - exit_code, 10u);
            EXPECT_EQ(p[0], 0x48);   // and rsp, -16; call [rip+exit]
            EXPECT_EQ(p[4], 0xFF);
            EXPECT_EQ(p[5], 0x15);
            EXPECT_STREQ(l.gen.imports.symbols[l.gen.imports.count - 1], "exit");
        } else {
            // 5 bytes for mov eax, imm32 and 2 for syscall; 231 is exit_group on x86-64 Linux.
            EXPECT_EQ(l.gen.code.length - exit_code, 7u);
            EXPECT_EQ(p[0], 0xB8);   // mov eax, 231; syscall
            EXPECT_EQ(p[1], 231);
            // A program that takes nothing from the C library must not gain an import just to
            // exit.
            EXPECT_EQ(l.gen.imports.count, 0u);
        }
    }
}

}  // namespace
