// The ARM64 ELF writer on hand-made builds: a static Linux program, a
// dynamically linked one, and the Android library with and without imports
// are written, read back with readelf and llvm-dwarfdump and byte by byte,
// and the static program runs under qemu-aarch64. (tests/arm64/image_run.cpp
// runs a dynamically linked one against the ARM64 C library.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "arm64/a64.h"
#include "base/memory.h"
#include "codegen/backend.h"
#include "run_limit.h"

namespace {

// Both words are 4 bytes long, like every A64 instruction, so the offsets expected below can be
// counted by hand.
constexpr uint32_t BRK0 = 0xD4200000;
constexpr uint32_t NOP = 0xD503201F;

// A build context filled by hand: code words, data bytes, imports, own
// functions and line entries, as the program builder would leave them.
struct HandBuild {
    A64Gen gen{};
    // Import numbers start at 0, so -1 stands for no exit import. The BRK takes offset 0, which
    // puts the first code of a test at 4 and leaves entry 0 free to mean "not compiled".
    explicit HandBuild(bool android) {
        gen.android = android;
        gen.exit_import = -1;
        a64_emit(&gen, BRK0);
    }
    ~HandBuild() { a64_gen_free(&gen); }
    void words(std::initializer_list<uint32_t> list) {
        for (uint32_t w : list) a64_emit(&gen, w);
    }
    // A byte offset into the code, not an address: in a program with its code at 0x410000, offset
    // 4 ends up at 0x410004.
    uint64_t here() const { return gen.code.length; }
    // Own functions: name, entry (0: not compiled), reached.
    struct Function {
        const char* name;
        uint64_t entry;
        bool reached;
    };
    // Fills three parallel arrays in which index i is one function. The names are stored as
    // pointers, so they must live until the file is written; string literals do. The spare element
    // keeps the allocation non-empty for an empty list. It is meant for one call per build, as it
    // sets fresh arrays without looking at earlier ones.
    void functions(std::initializer_list<Function> list) {
        uint64_t n = list.size();
        gen.func_count = n;
        gen.func_names = (const char**)xcalloc(n + 1, sizeof(const char*));
        gen.func_entry = (uint64_t*)xcalloc(n + 1, sizeof(uint64_t));
        gen.func_reached = (uint8_t*)xcalloc(n + 1, 1);
        uint64_t i = 0;
        for (const Function& f : list) {
            gen.func_names[i] = f.name;
            gen.func_entry[i] = f.entry;
            gen.func_reached[i] = f.reached;
            i++;
        }
    }
};

struct Outcome {
    std::string out;
    int status;
};

// Runs a shell command under the time limit and collects what it prints. The pipe is read to its
// end before pclose, so a command with much output cannot block on a full pipe. Standard error is
// included only if the command itself redirects it.
Outcome run(const std::string& command) {
    Outcome r{"", -1};
    auto started = run_limit_start();
    FILE* pipe = popen(run_limited(command).c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    int status = pclose(pipe);
    run_limit_check(status, started, command);
    // A normal exit gives its code, such as 42. Death by a signal gives 128 plus its number, so
    // signal 11 becomes 139, and -1 is left for anything else.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of a tool's output that contain a part, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline ends at the text's end; start then becomes size + 1 and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (contains(line, part)) found.push_back(line);
        start = end + 1;
    }
    return found;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    char word[256];
    int used;
    // %n stores how many characters were consumed, leading blanks included, so p lands just behind
    // the word. At the end of the line sscanf no longer returns 1. The width 255 leaves room for
    // the terminator in word; a longer word would come out in pieces.
    for (const char* p = line.c_str(); sscanf(p, " %255s%n", word, &used) == 1; p += used) words.push_back(word);
    return words;
}

// A written file, removed at the end, with its bytes.
struct Written {
    std::string path;
    std::vector<uint8_t> bytes;
    // Creates the folder only; the file itself comes from the writer under test. mkdtemp replaces
    // the X's in place, so the template has to be a writable array and not a pointer to a literal.
    explicit Written(const char* name) {
        char folder[] = "/tmp/corvc-a64image-XXXXXX";
        EXPECT_NE(mkdtemp(folder), nullptr);
        path = std::string(folder) + "/" + name;
    }
    // The file goes first, because rmdir removes only an empty folder.
    ~Written() {
        remove(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
    // Appends to bytes, so one Written serves for one write. A failed ASSERT here leaves only this
    // function; the caller goes on with no bytes, and le then reports each read.
    void load() {
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << path;
        uint8_t buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        fclose(f);
    }
    // Reads a little-endian number, starting from its highest byte. For the bytes B7 00 the value
    // goes from 0 to 0xB7, which is 183. A read past the end marks the test as failed and returns
    // 0, so the checks after it still run.
    uint64_t le(uint64_t at, int size) const {
        if (at + (uint64_t)size > bytes.size()) {
            ADD_FAILURE() << "read past the end of the file at " << at;
            return 0;
        }
        uint64_t value = 0;
        for (int i = size - 1; i >= 0; i--) value = value << 8 | bytes[at + (uint64_t)i];
        return value;
    }
    // Appends the quoted path to the command and merges standard error into the result. A non-zero
    // exit fails the test but still returns the output for further checks.
    std::string tool(const std::string& command) {
        Outcome r = run(command + " '" + path + "' 2>&1");
        EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
        return r.out;
    }
};

// Writes the build and loads the bytes only on success. The default library name is also passed
// for Linux programs, where it must have no effect: the dynamic program is checked to have no
// SONAME.
bool write(HandBuild& b, Written& w, uint64_t entry, const char* library = "libmain.so") {
    bool ok = write_elf_a64(&b.gen, w.path.c_str(), entry, library);
    if (ok) w.load();
    return ok;
}

// The types of the program headers, in order, as readelf names them.
std::vector<std::string> program_header_types(Written& w) {
    std::string out = w.tool("readelf -lW");
    std::vector<std::string> types;
    size_t at = out.find("Program Headers:");
    size_t stop = out.find("Section to Segment mapping");
    if (at == std::string::npos || stop == std::string::npos) {
        ADD_FAILURE() << out;
        return types;
    }
    // Only the rows of the table contain "0x" in this range. The column titles and the line naming
    // the interpreter do not, and the entry point, which does, stands before the range.
    for (const std::string& line : lines_with(out.substr(at, stop - at), "0x")) {
        std::vector<std::string> words = words_of(line);
        if (!words.empty()) types.push_back(words[0]);
    }
    return types;
}

struct Section {
    std::string name;
    uint64_t address, offset, size;
};

// The section headers, by index, from readelf -SW.
std::vector<Section> sections(Written& w) {
    std::vector<Section> found;
    for (const std::string& line : lines_with(w.tool("readelf -SW"), "]")) {
        size_t close = line.find(']');
        // The index is cut off first, since "[ 1]" would split into two words and "[10]" into one.
        std::vector<std::string> words = words_of(line.substr(close + 1));
        if (line.find('[') == std::string::npos || words.size() < 5 || words[0] == "Name") continue;
        // Section 0 has no name, so its first word is the type. An empty name in front puts its
        // columns in line with the others.
        if (words[0] == "NULL") words.insert(words.begin(), "");
        // Word 1 is the type and is skipped; address, offset and size are all printed in
        // hexadecimal.
        found.push_back(Section{words[0], strtoull(words[2].c_str(), nullptr, 16),
                                strtoull(words[3].c_str(), nullptr, 16), strtoull(words[4].c_str(), nullptr, 16)});
    }
    return found;
}

struct Symbol {
    uint64_t value, size;
    // Kept as text because it is either a section number or "UND" for a symbol that the file does
    // not define.
    std::string ndx, name;
};

// The symbols of one table ("'.symtab'" or "'.dynsym'") as readelf lists them.
std::vector<Symbol> symbols(Written& w, const std::string& table) {
    // readelf prints both tables in one run, so the text is cut from the wanted heading to the
    // next one, or to the end if none follows. A table that is absent gives an empty list.
    std::string out = w.tool("readelf -sW");
    std::vector<Symbol> found;
    size_t at = out.find("Symbol table " + table);
    if (at == std::string::npos) return found;
    size_t stop = out.find("Symbol table", at + 1);
    for (const std::string& line : lines_with(out.substr(at, stop == std::string::npos ? stop : stop - at), ":")) {
        std::vector<std::string> words = words_of(line);
        // Drops the heading with its six words, the column titles and the null symbol 0, so
        // found[0] is symbol 1 of the table.
        if (words.size() < 7 || words[0] == "Num:" || words[0] == "0:") continue;
        EXPECT_EQ(words[3], "FUNC") << line;
        EXPECT_EQ(words[4], "GLOBAL") << line;
        // readelf prints the value in hexadecimal but the size in decimal.
        found.push_back(Symbol{strtoull(words[1].c_str(), nullptr, 16), strtoull(words[2].c_str(), nullptr, 10),
                               words[6], words.size() > 7 ? words[7] : ""});
    }
    return found;
}

// The dynamic entries as (tag name, value text).
std::vector<std::pair<std::string, std::string>> dynamic_entries(Written& w) {
    std::vector<std::pair<std::string, std::string>> found;
    // A row such as "0x...01 (NEEDED) Shared library: [libc.so.6]" becomes the pair "NEEDED" and
    // "Shared library: [libc.so.6]". The order of the file is kept, and the tests rely on it when
    // they index the entries.
    for (const std::string& line : lines_with(w.tool("readelf -dW"), "(")) {
        size_t open = line.find('('), close = line.find(')');
        if (!contains(line, "0x") || close == std::string::npos) continue;
        std::string rest = line.substr(close + 1);
        size_t first = rest.find_first_not_of(' ');
        found.emplace_back(line.substr(open + 1, close - open - 1), first == std::string::npos ? "" : rest.substr(first));
    }
    return found;
}

int count_tag(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& tag) {
    int n = 0;
    for (const auto& e : entries) n += e.first == tag;
    return n;
}

// Returns the value of the first entry with the tag. The text for an absent tag matches no
// expected value, so the failure message shows what happened.
std::string tag_value(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& tag) {
    for (const auto& e : entries)
        if (e.first == tag) return e.second;
    return "(missing)";
}

// .hash from its section: nbucket, nchain, bucket[0], the chain.
std::vector<uint64_t> hash_words(Written& w, const Section& hash) {
    std::vector<uint64_t> words;
    // The words are 32 bits wide even in a 64-bit file. Buckets and chain hold symbol numbers, and
    // 0 ends a chain.
    for (uint64_t at = 0; at + 4 <= hash.size; at += 4) words.push_back(w.le(hash.offset + at, 4));
    return words;
}

// ---- static -----------------------------------------------------------------------

// MOVZ X0, #42; MOVZ X8, #94 (exit_group); SVC #0, entered at offset 4, and
// after it an ADRP/ADD of the data that the writer must resolve.
TEST(A64Image, StaticProgramLayoutRunsAndResolves) {
    // Offsets in the code: BRK at 0, the entry at 4, the function at 16 after three words, and the
    // end at 28.
    HandBuild b(false);
    uint64_t entry = b.here();
    b.words({0xD2800540, 0xD2800BC8, 0xD4000001});
    uint64_t function = b.here();
    a64_emit_data_address(&b.gen, 1, 3);   // ADRP X1 / ADD X1: data + 3
    b.words({NOP});
    buf_append(&b.gen.data, "data", 4);
    // Only "helper" is both compiled and reached. The other two each miss one condition and must
    // get no symbol.
    b.functions({{"helper", function, true}, {"uncompiled", 0, true}, {"unreached", function, false}});
    Written w("static");
    ASSERT_TRUE(write(b, w, entry));

    // Offsets 16, 18 and 24 of the ELF header are the file type, the machine and the entry
    // address. The entry at code offset 4 becomes 0x410000 + 4.
    EXPECT_EQ(w.le(16, 2), 2u);     // EXEC
    EXPECT_EQ(w.le(18, 2), 183u);   // AArch64
    EXPECT_EQ(w.le(24, 8), 0x410004u);
    EXPECT_EQ(program_header_types(w), (std::vector<std::string>{"LOAD", "LOAD", "LOAD", "GNU_STACK"}));
    // The header segment ends after the four program headers; code at 0x10000.
    EXPECT_EQ(w.le(64 + 32, 8), 288u);
    EXPECT_EQ(w.le(64 + 56 + 8, 8), 0x10000u);
    EXPECT_EQ(w.le(64 + 56 + 16, 8), 0x410000u);
    EXPECT_EQ(w.le(64 + 56 + 48, 8), 0x10000u);   // alignment
    // The code ends at 0x10000 + 28 = 0x1001C, and the next multiple of 0x10000 is 0x20000.
    EXPECT_EQ(w.le(64 + 112 + 8, 8), 0x20000u);    // data: code end rounded up
    EXPECT_EQ(w.le(64 + 112 + 16, 8), 0x420000u);

    std::vector<Section> s = sections(w);
    ASSERT_EQ(s.size(), 9u);
    const char* names[9] = {"", ".text", ".data", ".symtab", ".strtab", ".shstrtab", ".debug_line", ".debug_info",
                            ".debug_abbrev"};
    for (int i = 0; i < 9; i++) EXPECT_EQ(s[i].name, names[i]) << i;
    EXPECT_EQ(s[1].address, 0x410000u);
    EXPECT_EQ(s[1].offset, 0x10000u);
    EXPECT_EQ(s[2].size, 4u);
    // The index of .shstrtab in the list above. A section added before it shifts this number.
    EXPECT_EQ(w.le(62, 2), 5u);   // e_shstrndx

    // corvc_runtime up to _start, _start up to the function, the function to the code's end.
    std::vector<Symbol> sym = symbols(w, "'.symtab'");
    ASSERT_EQ(sym.size(), 3u);
    EXPECT_EQ(sym[0].name, "corvc_runtime");
    EXPECT_EQ(sym[0].value, 0x410000u);
    EXPECT_EQ(sym[0].size, 4u);
    EXPECT_EQ(sym[1].name, "_start");
    // The three words from the entry to the function. Symbol sizes come from the distance to the
    // next symbol, so the last one reaches to the code's end.
    EXPECT_EQ(sym[1].size, 12u);
    EXPECT_EQ(sym[2].name, "helper");
    EXPECT_EQ(sym[2].value, 0x410000u + function);
    EXPECT_EQ(sym[2].size, b.gen.code.length - function);
    for (const Symbol& x : sym) EXPECT_EQ(x.ndx, "1") << x.name;

    // ADRP X1 at 0x410010 to page 0x420000; ADD X1, X1, #3.
    uint64_t adrp = w.le(0x10000 + function, 4), add = w.le(0x10000 + function + 4, 4);
    // ADRP holds the low 2 bits of its page count in bits 29 and 30 and the upper 19 from bit 5
    // on. From page 0x410 to page 0x420 are 0x10 pages of 4096 bytes. The sign is not extended
    // here, which is enough for a target that lies ahead.
    uint64_t pages = (adrp >> 29 & 3) | (adrp >> 5 & 0x7FFFF) << 2;
    EXPECT_EQ(pages, 0x10u);
    // The ADD supplies the offset within the page in 12 bits from bit 10 on: the last of the four
    // data bytes.
    EXPECT_EQ(add >> 10 & 0xFFF, 3u);

    EXPECT_TRUE(w.tool("readelf -dW").find("no dynamic section") != std::string::npos);
    // Sets the mode here instead of relying on the one the writer leaves.
    ASSERT_EQ(chmod(w.path.c_str(), 0755), 0);
    Outcome r = run("qemu-aarch64 '" + w.path + "'");
    // The status is the 42 that the first instruction put in X0 for exit_group, so the entry
    // address led to the right word.
    EXPECT_EQ(r.status, 42) << r.out;
}

// ---- dynamically linked ----------------------------------------------------------

// Imports from two libraries, two of them from one; the same pair asked twice
// is one import.
TEST(A64Image, DynamicProgramTables) {
    HandBuild b(false);
    uint64_t entry = b.here();
    // The imports get the numbers 0, 1 and 2 as they are asked for. That order returns in .dynsym,
    // in the GOT slots and in the relocations.
    int32_t puts = a64_import(&b.gen, "libc.so.6", "puts");
    int32_t cosine = a64_import(&b.gen, "libm.so.6", "cos");
    EXPECT_EQ(a64_import(&b.gen, "libc.so.6", "exit"), 2);
    EXPECT_EQ(a64_import(&b.gen, "libc.so.6", "puts"), puts);
    a64_emit_call_import(&b.gen, cosine);
    b.words({NOP});
    // Three bytes, so that the GOT's 8-byte slots cannot follow directly: the data is padded to 8.
    buf_append(&b.gen.data, "abc", 3);
    Written w("dynamic");
    ASSERT_TRUE(write(b, w, entry));

    EXPECT_EQ(w.le(16, 2), 2u);
    EXPECT_EQ(program_header_types(w), (std::vector<std::string>{"PHDR", "INTERP", "LOAD", "LOAD", "LOAD", "DYNAMIC",
                                                                 "GNU_STACK"}));
    EXPECT_TRUE(contains(w.tool("readelf -lW"), "[Requesting program interpreter: /lib/ld-linux-aarch64.so.1]"));

    std::vector<Section> s = sections(w);
    ASSERT_EQ(s.size(), 14u);
    const char* names[14] = {"", ".hash", ".dynsym", ".dynstr", ".rela.dyn", ".text", ".data", ".dynamic",
                             ".symtab", ".strtab", ".shstrtab", ".debug_line", ".debug_info", ".debug_abbrev"};
    for (int i = 0; i < 14; i++) EXPECT_EQ(s[i].name, names[i]) << i;
    EXPECT_EQ(w.le(62, 2), 10u);
    // Seven program headers end at 64 + 7 * 56 = 456. The interpreter's path takes 27 bytes with
    // its terminator, up to 483, and .hash starts at the next multiple of 8.
    EXPECT_EQ(s[1].offset, 488u);
    EXPECT_EQ(s[5].offset % 0x10000, 0u);
    // .data holds the data and the GOT, .dynamic follows it.
    uint64_t got = s[6].address + 8;
    EXPECT_EQ(s[6].size, 8u + 8 * 3);
    EXPECT_EQ(s[7].address, s[6].address + s[6].size);

    // One bucket chaining the three imports.
    EXPECT_EQ(hash_words(w, s[1]), (std::vector<uint64_t>{1, 4, 1, 0, 2, 3, 0}));

    std::vector<Symbol> dyn = symbols(w, "'.dynsym'");
    ASSERT_EQ(dyn.size(), 3u);
    EXPECT_EQ(dyn[0].name, "puts");
    EXPECT_EQ(dyn[1].name, "cos");
    EXPECT_EQ(dyn[2].name, "exit");
    for (const Symbol& x : dyn) EXPECT_EQ(x.ndx, "UND") << x.name;
    // Own functions belong to section 5, .text, while the imports above belong to none.
    for (const Symbol& x : symbols(w, "'.symtab'")) EXPECT_EQ(x.ndx, "5") << x.name;

    std::vector<std::string> relocations = lines_with(w.tool("readelf -rW"), "R_AARCH64_GLOB_DAT");
    ASSERT_EQ(relocations.size(), 3u);
    const char* relocated[3] = {"puts", "cos", "exit"};
    for (int i = 0; i < 3; i++) {
        std::vector<std::string> words = words_of(relocations[i]);
        // Each import has one 8-byte slot, in import order: puts at got, cos at got + 8 and exit
        // at got + 16.
        EXPECT_EQ(strtoull(words[0].c_str(), nullptr, 16), got + 8 * (uint64_t)i) << relocations[i];
        EXPECT_TRUE(contains(relocations[i], relocated[i])) << relocations[i];
    }

    auto entries = dynamic_entries(w);
    EXPECT_EQ(count_tag(entries, "NEEDED"), 2);
    EXPECT_EQ(entries[0].second, "Shared library: [libc.so.6]");
    EXPECT_EQ(entries[1].second, "Shared library: [libm.so.6]");
    EXPECT_EQ(count_tag(entries, "SONAME"), 0);
    EXPECT_EQ(tag_value(entries, "FLAGS"), "BIND_NOW");
    EXPECT_EQ(tag_value(entries, "FLAGS_1"), "Flags: NOW");
    // Three relocation entries of 24 bytes each.
    EXPECT_EQ(tag_value(entries, "RELASZ"), "72 (bytes)");
    // One NEEDED for each of the two libraries, although libc.so.6 has two imports, and eleven
    // other entries.
    EXPECT_EQ(entries.size(), 2u + 11);

    // The call's ADRP/ADD reach cos's slot.
    uint64_t at = s[5].offset + 4, adrp = w.le(at, 4), add = w.le(at + 4, 4);
    uint64_t pages = (adrp >> 29 & 3) | (adrp >> 5 & 0x7FFFF) << 2;
    // ADRP counts from the page of the instruction, so both sides are compared as page numbers.
    // The call starts at code offset 4, behind the BRK, and cos is import 1, whose slot is got +
    // 8.
    EXPECT_EQ(((s[5].address + 4) >> 12) + pages, (got + 8) >> 12);
    EXPECT_EQ(add >> 10 & 0xFFF, (got + 8) & 0xFFF);
}

// ---- Android ----------------------------------------------------------------------

TEST(A64Image, AndroidLibraryWithoutImports) {
    // Offsets in the code: on_create at 12 after the BRK and two NOPs, program_entry at 16, and
    // the end at 24. The symbol sizes 12, 4 and 8 below follow from these.
    HandBuild b(true);
    b.words({NOP, NOP});
    b.gen.on_create = b.here();
    b.words({NOP});
    b.gen.program_entry = b.here();
    b.words({NOP, NOP});
    Written w("libmain.so");
    // The entry 4 is given on purpose: a library must ignore it, so the header's entry stays 0 and
    // no _start appears.
    ASSERT_TRUE(write(b, w, 4));

    EXPECT_EQ(w.le(16, 2), 3u);   // DYN
    EXPECT_EQ(w.le(24, 8), 0u);
    EXPECT_EQ(program_header_types(w),
              (std::vector<std::string>{"LOAD", "LOAD", "LOAD", "DYNAMIC", "GNU_STACK"}));
    EXPECT_EQ(w.le(64 + 48, 8), 0x4000u);   // segment alignment
    std::vector<Section> s = sections(w);
    ASSERT_EQ(s.size(), 14u);
    // Five program headers end at 64 + 5 * 56 = 344. No interpreter path stands in between, so
    // .hash follows at once.
    EXPECT_EQ(s[1].offset, 344u);
    EXPECT_EQ(s[5].name, ".text");
    EXPECT_EQ(s[5].offset, 0x4000u);
    // The address equals the file offset because the library is linked at base 0; the loader picks
    // the real base.
    EXPECT_EQ(s[5].address, 0x4000u);
    EXPECT_EQ(s[4].size, 0u);   // .rela.dyn
    // Without imports the only dynamic symbol is the exported entry point: two chain elements with
    // the null symbol, and a chain that ends at once.
    EXPECT_EQ(hash_words(w, s[1]), (std::vector<uint64_t>{1, 2, 1, 0, 0}));
    // No line entries: .debug_line is the header alone, and it verifies.
    ASSERT_EQ(s[11].name, ".debug_line");
    // The unit length counts from byte 4 and the header length from byte 10, behind the 2-byte
    // version and its own 4 bytes. They differ by exactly 6 when no line program follows.
    EXPECT_EQ(w.le(s[11].offset, 4), w.le(s[11].offset + 6, 4) + 6);
    EXPECT_EQ(s[11].size, w.le(s[11].offset, 4) + 4);
    EXPECT_TRUE(contains(w.tool("llvm-dwarfdump --verify"), "No errors."));

    std::vector<Symbol> dyn = symbols(w, "'.dynsym'");
    ASSERT_EQ(dyn.size(), 1u);
    EXPECT_EQ(dyn[0].name, "ANativeActivity_onCreate");
    // A dynamic symbol's value includes the start of .text: 0x4000 + 12 = 0x400C.
    EXPECT_EQ(dyn[0].value, 0x4000u + b.gen.on_create);
    EXPECT_EQ(dyn[0].size, 4u);
    EXPECT_EQ(dyn[0].ndx, "5");

    // No _start: the two entry points, each up to the next symbol.
    std::vector<Symbol> sym = symbols(w, "'.symtab'");
    ASSERT_EQ(sym.size(), 3u);
    EXPECT_EQ(sym[0].name, "corvc_runtime");
    EXPECT_EQ(sym[0].size, 12u);
    EXPECT_EQ(sym[1].name, "ANativeActivity_onCreate");
    EXPECT_EQ(sym[1].size, 4u);
    EXPECT_EQ(sym[2].name, "corvc_program");
    EXPECT_EQ(sym[2].size, 8u);

    auto entries = dynamic_entries(w);
    EXPECT_EQ(count_tag(entries, "NEEDED"), 0);
    EXPECT_EQ(tag_value(entries, "SONAME"), "Library soname: [libmain.so]");
    EXPECT_EQ(tag_value(entries, "FLAGS"), "BIND_NOW");
    // The SONAME and eleven others; with no imports there is no NEEDED.
    EXPECT_EQ(entries.size(), 12u);
}

// With imports, the exported entry point takes the last place in .dynsym. Two imports and one
// export give the same hash words as the three imports of the dynamic program.
TEST(A64Image, AndroidLibraryWithImports) {
    HandBuild b(true);
    a64_import(&b.gen, "liblog.so", "__android_log_write");
    a64_import(&b.gen, "libandroid.so", "ANativeWindow_getWidth");
    b.gen.on_create = b.here();
    a64_emit_call_import(&b.gen, 1);
    b.gen.program_entry = b.here();
    b.words({NOP});
    Written w("libmain.so");
    ASSERT_TRUE(write(b, w, 0));

    std::vector<Section> s = sections(w);
    ASSERT_EQ(s.size(), 14u);
    EXPECT_EQ(hash_words(w, s[1]), (std::vector<uint64_t>{1, 4, 1, 0, 2, 3, 0}));
    std::vector<Symbol> dyn = symbols(w, "'.dynsym'");
    ASSERT_EQ(dyn.size(), 3u);
    EXPECT_EQ(dyn[0].ndx, "UND");
    EXPECT_EQ(dyn[1].name, "ANativeWindow_getWidth");
    EXPECT_EQ(dyn[2].name, "ANativeActivity_onCreate");
    EXPECT_EQ(dyn[2].ndx, "5");
    auto entries = dynamic_entries(w);
    EXPECT_EQ(entries[0].second, "Shared library: [liblog.so]");
    EXPECT_EQ(entries[1].second, "Shared library: [libandroid.so]");
    // The SONAME comes right after the NEEDED entries, one for each library.
    EXPECT_EQ(entries[2].first, "SONAME");
    EXPECT_EQ(lines_with(w.tool("readelf -rW"), "R_AARCH64_GLOB_DAT").size(), 2u);
    // Without a library name there is no DT_SONAME.
    Written unnamed("unnamed.so");
    // The same build is written a second time, so the first write has to leave the context usable.
    ASSERT_TRUE(write(b, unnamed, 0, nullptr));
    EXPECT_EQ(count_tag(dynamic_entries(unnamed), "SONAME"), 0);
}

// The rows of llvm-dwarfdump --debug-line as "code offset:line:file", with
// ":end" for the end of a sequence (code at 0x410000).
std::vector<std::string> line_rows(const std::string& out) {
    std::vector<std::string> rows;
    for (const std::string& line : lines_with(out, "0x0000000000")) {
        unsigned long long address;
        int row_line, column, file;
        if (sscanf(line.c_str(), "0x%llx %d %d %d", &address, &row_line, &column, &file) == 4)
            rows.push_back(std::to_string(address - 0x410000) + ":" + std::to_string(row_line) + ":" +
                           std::to_string(file) + (contains(line, "end_sequence") ? ":end" : ""));
    }
    return rows;
}

// ---- line table --------------------------------------------------------------------

// Two files; an entry behind the previous one is dropped; advances count in
// instructions (minimum instruction length 4).
TEST(A64Image, LineTableInTwoFiles) {
    HandBuild b(false);
    const char* main_cv = "main.cv";
    const char* other_cv = "lib/other.cv";
    // This word at offset 4 gets no line entry, so the table's first row is at 8 and not at the
    // start of the code.
    b.words({NOP});
    a64_add_line_entry(&b.gen, main_cv, 3);   // 8
    b.words({NOP});
    a64_add_line_entry(&b.gen, main_cv, 5);   // 12
    b.words({NOP, NOP});
    a64_add_line_entry(&b.gen, other_cv, 40);   // 20
    b.words({NOP});
    a64_add_line_entry(&b.gen, main_cv, 9);
    // Set by hand, because a64_add_line_entry takes the current code length, which does not go
    // backwards in this build.
    b.gen.lines.items[b.gen.lines.count - 1].offset = 16;   // behind 20: dropped
    // The line falls from 40 to 4 and the file returns to main.cv. That needs a negative line
    // advance and the reuse of file 1 instead of a third entry.
    a64_add_line_entry(&b.gen, main_cv, 4);   // 24
    b.words({NOP, NOP, NOP});
    Written w("lines");
    ASSERT_TRUE(write(b, w, 0));

    Outcome verify = run("llvm-dwarfdump --verify '" + w.path + "' 2>&1");
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_TRUE(contains(verify.out, "No errors.")) << verify.out;

    std::string out = w.tool("llvm-dwarfdump --debug-line");
    EXPECT_TRUE(contains(out, "min_inst_length: 4")) << out;
    EXPECT_EQ(line_rows(out), (std::vector<std::string>{"8:3:1", "12:5:1", "20:40:2", "24:4:1", "36:4:1:end"}))
        << out;
    std::vector<std::string> files = lines_with(out, "name: \"");
    ASSERT_EQ(files.size(), 2u) << out;
    EXPECT_TRUE(contains(files[0], "\"main.cv\""));
    EXPECT_TRUE(contains(files[1], "\"lib/other.cv\""));
    std::string info = w.tool("llvm-dwarfdump --debug-info");
    EXPECT_TRUE(contains(info, "DW_AT_low_pc\t(0x0000000000410000)")) << info;
    // The code's end again: 0x410000 + 36 = 0x410024.
    EXPECT_TRUE(contains(info, "DW_AT_high_pc\t(0x0000000000410024)")) << info;
}

// More than 512 files: every file gets its own entry (the table makes room).
TEST(A64Image, LineTableMakesRoomForManyFiles) {
    HandBuild b(false);
    std::vector<std::string> names;
    // All names are in place before the first c_str() is taken. A growing vector moves its
    // strings, and short ones may keep their text inside themselves, so earlier pointers could
    // dangle.
    for (int i = 0; i < 600; i++) names.push_back("f" + std::to_string(i) + ".cv");
    for (int i = 0; i < 600; i++) {
        a64_add_line_entry(&b.gen, names[(size_t)i].c_str(), i + 1);
        b.words({NOP});
    }
    Written w("files");
    ASSERT_TRUE(write(b, w, 0));
    std::string out = w.tool("llvm-dwarfdump --debug-line");
    EXPECT_EQ(lines_with(out, "name: \"").size(), 600u);
    std::vector<std::string> rows = line_rows(out);
    // One row for each of the 600 entries and one for the end of the sequence.
    ASSERT_EQ(rows.size(), 601u);
    // Entry i stands at offset 4 + 4 * i with line and file i + 1. For i = 599 that is 4 + 2396 =
    // 2400 and 600.
    EXPECT_EQ(rows[599], "2400:600:600");
}

// The folder does not exist, so the file cannot be created and the writer has to return false. It
// is called directly because there is nothing to load or remove.
TEST(A64Image, UnwritablePathIsRefused) {
    HandBuild b(false);
    b.words({NOP});
    EXPECT_FALSE(write_elf_a64(&b.gen, "/nonexistent-folder/out", 0, nullptr));
}

}   // namespace
