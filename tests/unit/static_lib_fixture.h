// ELF relocatable objects and ar archives made byte by byte, for the tests of
// the static-library linker: sections with their contents, symbols,
// relocation sections, and the places of every field a test wants to damage.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace objfix {

using Bytes = std::vector<uint8_t>;

// Little-endian, low byte first: put(b, 18, 62, 2) writes 0x3E then 0x00. It overwrites in place
// and doesn't grow the vector, so `at + size` must lie within it, and `size` may be 8 at most or
// the shift would be undefined.
inline void put(Bytes& b, uint64_t at, uint64_t value, int size) {
    for (int i = 0; i < size; i++) b[at + (uint64_t)i] = (uint8_t)(value >> (8 * i));
}
// Grows the vector first, then lets put() fill the new tail; a negative addend cast to uint64_t
// keeps its two's complement bytes.
inline void append(Bytes& b, uint64_t value, int size) {
    b.resize(b.size() + (size_t)size);
    put(b, b.size() - (size_t)size, value, size);
}

struct Section {
    std::string name;
    uint32_t type;
    uint64_t flags;
    Bytes data;
    // Stands in for data.size() in the header of a type 8 section, which takes up memory but no
    // bytes in the file.
    uint64_t nobits_size;
    // For a relocation section this stays 0 until build() knows the index of the symbol table.
    uint32_t link;
    // For a relocation section, the index of the section it patches.
    uint32_t info;
    uint64_t align;
};

struct Symbol {
    std::string name;
    // Binding in the high four bits, type in the low four: a GLOBAL FUNC is 0x12.
    uint8_t info;
    // Index of the defining section; 0 leaves the symbol undefined, and 0xFFF2 makes it a COMMON
    // symbol whose `value` is its alignment.
    uint16_t section;
    uint64_t value;
    uint64_t size;
};

struct Reloc {
    uint64_t offset;
    uint64_t symbol;
    uint32_t type;
    int64_t addend;
};

// The numbers of the ELF format, written into the object unchanged; the same holds for the symbol
// types and section flags below.
constexpr uint8_t LOCAL = 0, GLOBAL = 1, WEAK = 2;
constexpr uint8_t NOTYPE = 0, OBJECT = 1, FUNC = 2, SECTION = 3;
constexpr uint64_t ALLOC = 2, WRITE = 1, EXEC = 4;

// An object: sections added in order after the null section; build() adds the
// symbol table, its strings and the section names, then the section headers.
struct Object {
    // The null section sits at index 0 from the start, so the indices handed out by section(),
    // text(), bss() and rela() are the final ones.
    std::vector<Section> sections{Section{"", 0, 0, {}, 0, 0, 0, 0}};
    // Likewise the null symbol: the first symbol() call returns 1.
    std::vector<Symbol> symbols{Symbol{"", 0, 0, 0, 0}};
    // Where build() put things.
    uint64_t shoff = 0;
    uint32_t symtab = 0, strtab = 0, shstrtab = 0;
    // Filled by build() and parallel to the final section table, so it also covers the three
    // sections build() appends; entry 0 stays 0.
    std::vector<uint64_t> data_offsets;   // file offset of each section's contents

    // Returns the index to use in symbol() and rela(). `link` and `info` start at 0.
    uint32_t section(const std::string& name, uint32_t type, uint64_t flags, Bytes data, uint64_t align = 1) {
        sections.push_back(Section{name, type, flags, std::move(data), 0, 0, 0, align});
        return (uint32_t)sections.size() - 1;
    }
    uint32_t text(Bytes code) { return section(".text", 1, ALLOC | EXEC, std::move(code), 16); }
    uint32_t bss(const std::string& name, uint64_t size) {
        sections.push_back(Section{name, 8, ALLOC | WRITE, {}, size, 0, 0, 8});
        return (uint32_t)sections.size() - 1;
    }
    uint32_t symbol(const std::string& name, uint8_t bind, uint8_t type, uint16_t section, uint64_t value = 0,
                    uint64_t size = 0) {
        symbols.push_back(Symbol{name, (uint8_t)(bind << 4 | type), section, value, size});
        return (uint32_t)symbols.size() - 1;
    }
    // A relocation section for section `target` (its symbols: this object's table).
    uint32_t rela(uint32_t target, const std::vector<Reloc>& relocs) {
        Bytes data;
        for (const Reloc& r : relocs) {
            append(data, r.offset, 8);
            // The symbol index fills the upper half and the type the lower. In the file the type
            // is thus at byte 8 of the 24-byte entry and the symbol at byte 12, which is where a
            // test writes to damage it.
            append(data, r.symbol << 32 | r.type, 8);
            append(data, (uint64_t)r.addend, 8);
        }
        uint32_t at = section(".rela" + sections[target].name, 4, 0x40, std::move(data), 8);
        sections[at].info = target;
        return at;
    }

    // Works on a copy of the sections, so the object can be built again with the same result; just
    // the recorded indices and offsets are rewritten. Symbols and sections added afterwards need
    // another build().
    Bytes build() {
        std::vector<Section> all = sections;
        // These three indices must match the order of the push_backs below.
        symtab = (uint32_t)all.size();
        strtab = symtab + 1;
        shstrtab = symtab + 2;
        // The leading NUL makes offset 0 the empty name, which unnamed symbols use. Each named
        // symbol gets its own copy of its name, even if another has the same one.
        Bytes symdata, strings{0};
        for (const Symbol& s : symbols) {
            uint64_t name = 0;
            if (!s.name.empty()) {
                name = strings.size();
                strings.insert(strings.end(), s.name.begin(), s.name.end());
                strings.push_back(0);
            }
            append(symdata, name, 4);
            append(symdata, s.info, 1);
            append(symdata, 0, 1);
            append(symdata, s.section, 2);
            append(symdata, s.value, 8);
            append(symdata, s.size, 8);
        }
        all.push_back(Section{".symtab", 2, 0, symdata, 0, strtab, 1, 8});
        all.push_back(Section{".strtab", 3, 0, strings, 0, 0, 0, 1});
        all.push_back(Section{".shstrtab", 3, 0, {}, 0, 0, 0, 1});
        for (Section& s : all)
            if (s.type == 4) s.link = symtab;
        // The table has to hold the name of .shstrtab itself, so that section is pushed empty and
        // gets its contents after the loop.
        Bytes names{0};
        std::vector<uint64_t> name_offsets;
        for (const Section& s : all) {
            name_offsets.push_back(s.name.empty() ? 0 : names.size());
            if (!s.name.empty()) {
                names.insert(names.end(), s.name.begin(), s.name.end());
                names.push_back(0);
            }
        }
        all[shstrtab].data = names;

        // Room for the ELF header, filled in last because it needs the offset of the section
        // headers.
        Bytes out(64, 0);
        data_offsets.assign(all.size(), 0);
        for (size_t i = 1; i < all.size(); i++) {
            while (out.size() % 8) out.push_back(0);
            // A type 8 section gets an offset too, though it adds no bytes, so the next section
            // may share it.
            data_offsets[i] = out.size();
            out.insert(out.end(), all[i].data.begin(), all[i].data.end());
        }
        while (out.size() % 8) out.push_back(0);
        shoff = out.size();
        // Each header is 64 bytes: name at 0, type 4, flags 8, address 16, offset 24, size 32,
        // link 40, info 44, alignment 48, entry size 56. The tests damage fields by these offsets.
        for (size_t i = 0; i < all.size(); i++) {
            const Section& s = all[i];
            append(out, i ? name_offsets[i] : 0, 4);
            append(out, s.type, 4);
            append(out, s.flags, 8);
            append(out, 0, 8);
            append(out, i ? data_offsets[i] : 0, 8);
            append(out, s.type == 8 ? s.nobits_size : s.data.size(), 8);
            append(out, s.link, 4);
            append(out, s.info, 4);
            append(out, s.align, 8);
            append(out, s.type == 2 ? 24 : s.type == 4 ? 24 : 0, 8);
        }
        const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
        memcpy(out.data(), ident, 16);
        put(out, 16, 1, 2);     // ET_REL
        put(out, 18, 62, 2);    // EM_X86_64
        put(out, 20, 1, 4);
        // Bytes 40, 60 and 62 hold the offset of the section headers, their count and the index of
        // the name section; tests overwrite all three.
        put(out, 40, shoff, 8);
        put(out, 52, 64, 2);
        put(out, 58, 64, 2);
        put(out, 60, all.size(), 2);
        put(out, 62, shstrtab, 2);
        return out;
    }

    // File offsets of fields, valid after build().
    uint64_t header(uint64_t section) const { return shoff + 64 * section; }
    uint64_t symbol_entry(uint64_t k) const { return data_offsets[symtab] + 24 * k; }
};

// An ar archive of (header name, bytes) members; the names are written as
// given ("x.o/", "//", "/0", "/"), padded with spaces.
inline Bytes archive(const std::vector<std::pair<std::string, Bytes>>& members) {
    std::string text = "!<arch>\n";
    Bytes out(text.begin(), text.end());
    for (const auto& [name, bytes] : members) {
        // The fields add up to 16+12+6+6+8+10 = 58 characters, and the two closing ones make 60;
        // the 61st is snprintf's NUL, which isn't copied.
        char header[61];
        snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "644",
                 bytes.size());
        out.insert(out.end(), header, header + 60);
        out.insert(out.end(), bytes.begin(), bytes.end());
        // Headers start at even offsets; the padding byte isn't counted in the member's size
        // field.
        if (out.size() % 2) out.push_back('\n');
    }
    return out;
}

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace objfix
