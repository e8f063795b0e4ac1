// Applying the patch records at the final addresses: calls of own functions
// (ordinary and fast entries), data references (offsets, the data end, the
// image end), and the static-library records (symbol fields, GOT slots and
// every relocation type with its range checks).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "codegen/backend.h"
#include "x64/x64.h"

namespace {

// Builds the value from the highest byte down, so the byte at `at` ends up lowest: bytes 0C 00 00
// 00 read as 0xC. The result is zero-extended and nothing checks the bounds, so the caller keeps
// at + size within the buffer.
uint64_t read_le(const ByteBuf& buf, uint64_t at, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; i--) value = value << 8 | buf.data[at + (uint64_t)i];
    return value;
}

// The patches write into existing bytes, so each buffer is grown to its full size first. Fields
// left alone are then expected to read back as 0.
void zeros(ByteBuf* buf, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) buf_append(buf, "", 1);
}

struct Field {
    uint64_t position;
    // Held as the unsigned 32-bit pattern, because read_le does not sign-extend. Expected negative
    // distances are therefore cast to uint32_t.
    uint64_t value;   // 4 bytes
};

TEST(X64ApplyFixups, CallsReachTheirEntriesAndDataReferencesTheirAddresses) {
    X64Gen g{};
    zeros(&g.code, 64);
    zeros(&g.data, 100);
    g.func_count = 3;
    g.func_entry = (uint64_t*)calloc(3, sizeof(uint64_t));
    g.fast_offsets = (int64_t*)calloc(3, sizeof(int64_t));
    g.func_entry[0] = 0x10;
    g.func_entry[1] = 0x20;
    g.fast_offsets[1] = 0x28;
    g.func_entry[2] = 0x30;
    // A call field holds the entry minus the address just after the field: 0x10 - (0 + 4) = 0xC.
    fixup_add(&g.call_fixups, 0, 0);
    // With the fast bit set, the low part still picks function 1, but the entry comes from
    // fast_offsets: 0x28 - 8 = 0x20, not 0x20 - 8.
    fixup_add(&g.call_fixups, 4, 1 | X64_FAST_ENTRY_BIT);
    fixup_add(&g.call_fixups, 44, 2);   // backwards
    // Valid indexes are 0 to 2 here, as func_count is 3.
    fixup_add(&g.call_fixups, 8, 3);    // no such function: left alone
    fixup_add(&g.call_fixups, 62, 0);   // the field would pass the end: left alone
    g.image_end = 0x520000;
    // Data targets are offsets from the data address, and the distance counts from the end of the
    // field: 0x503000 + 8 - (0x501000 + 16) = 0x1FF8.
    fixup_add(&g.data_fixups, 12, 8);
    fixup_add(&g.data_fixups, 16, X64_DATA_END);
    fixup_add(&g.data_fixups, 20, X64_IMAGE_END_BASE + 0x10000);
    // The largest value below the data-end marker still counts as a plain offset. It shows that
    // the marker is matched exactly and that plain offsets are not checked against the data's
    // length.
    fixup_add(&g.data_fixups, 24, X64_DATA_END - 1);
    fixup_add(&g.data_fixups, 61, 0);   // passes the end: left alone
    // The last code byte is marked so that a partial write by the records at 61 or 62 would show.
    // Reading at 60 must give three zero bytes below the 0xAB.
    g.code.data[63] = 0xAB;
    x64_apply_fixups(&g, 0x501000, 0x503000);

    const Field fields[] = {
        {0, 0x10 - 4},
        {4, 0x28 - 8},
        {44, (uint32_t)(0x30 - 48)},
        {8, 0},
        {12, 0x503008 - 0x501010},
        {16, 0x503064 - 0x501014},                   // data end: 100 bytes of data
        {20, 0x530000 - 0x501018},                   // the image end + 0x10000
        {24, (uint32_t)(0x503000 + 0x3FFFFFFE - 0x50101C)},
    };
    for (const Field& f : fields) EXPECT_EQ(read_le(g.code, f.position, 4), f.value) << f.position;
    EXPECT_EQ(read_le(g.code, 60, 4), 0xAB000000u);
    EXPECT_FALSE(g.failed);

    // Data below the code: the distance is negative, kept to 32 bits.
    x64_apply_fixups(&g, 0x10000000, 0x1000);
    // The records survive the first pass, and a second pass overwrites the fields instead of
    // adding to them. Here 0x1008 - 0x10000010 is -0xFFFF008, stored as 0xF0000FF8.
    EXPECT_EQ(read_le(g.code, 12, 4), (uint32_t)(0x1008 - 0x10000010));
    x64_gen_free(&g);
}

// Three static symbols: in the code, in the data, and a C library import.
void static_fixture(X64Gen* g) {
    zeros(&g->code, 0x40);
    zeros(&g->data, 0xC0);
    g->import_slots_address = 0x600000;
    g->slink.static_symbol_count = 3;
    g->slink.static_targets = (SymbolTarget*)calloc(3, sizeof(SymbolTarget));
    // The first number is the place of the target: 1 is code, 2 is data, 3 (used further down) is
    // an absolute value and 4 is an import. The last is the import slot, or -1 for none.
    g->slink.static_targets[0] = SymbolTarget{1, 0x40, -1};
    g->slink.static_targets[1] = SymbolTarget{2, 0x18, -1};
    // Import slots are 8 bytes each, so slot 2 lies at 0x600000 + 2 * 8 = 0x600010.
    g->slink.static_targets[2] = SymbolTarget{4, 0, 2};
}

// Appends in order, which matters because the records are applied in order and a failing one stops
// those after it. Count and capacity both start at 0, so the first call reserves the array.
void add_reloc(X64Gen* g, StaticReloc reloc) {
    StaticLink* link = &g->slink;
    if (link->static_reloc_count == link->static_reloc_capacity)
        array_reserve((void**)&link->static_relocs, &link->static_reloc_capacity, link->static_reloc_count + 1,
                      sizeof(StaticReloc));
    link->static_relocs[link->static_reloc_count++] = reloc;
}

constexpr uint64_t CODE = 0x401000, DATA = 0x500000;

TEST(X64ApplyFixups, StaticLibraryRecordsGetTheirAddresses) {
    X64Gen g{};
    static_fixture(&g);
    fixup_add(&g.static_fixups, 0, 0);
    // A field for an import gets the distance to its slot, not to the function: 0x600010 - (CODE +
    // 8).
    fixup_add(&g.static_fixups, 4, 2);
    fixup_add(&g.static_fixups, 8, 7);   // no such symbol: left alone
    g.slink.got_slot_count = 2;
    g.slink.got_slots = (GotSlot*)calloc(2, sizeof(GotSlot));
    // An absolute value goes into the slot whole, all 64 bits of it. The slot's position is an
    // offset in the data.
    g.slink.got_slots[0] = GotSlot{0x80, 3, 0x123456789, -1};
    // For an import the GOT slot is filled with the address of import slot 1, 0x600000 + 8.
    g.slink.got_slots[1] = GotSlot{0x88, 4, 0, 1};
    struct Case { StaticReloc reloc; int size; uint64_t value; };
    // Each record reads: place, position, type, addend, then the target's place, offset and import
    // slot, then its own GOT slot or -1. PC-relative types subtract the address of the field
    // itself, not of its end, so the usual addend of -4 makes up the difference.
    const Case cases[] = {
        {{2, 0x90, 1, 5, 1, 0x10, -1, -1}, 8, CODE + 0x15},                                  // R_X86_64_64
        {{2, 0x98, 24, 0, 2, 0, -1, -1}, 8, (uint64_t)-0x98},                                // PC64
        {{1, 0x20, 2, -4, 2, 0x40, -1, -1}, 4, DATA + 0x40 - 4 - (CODE + 0x20)},             // PC32
        {{1, 0x24, 4, -4, 1, 0, -1, -1}, 4, (uint32_t)-0x28},                                // PLT32
        {{1, 0x28, 9, -4, 2, 0x18, -1, 0x80}, 4, DATA + 0x80 - 4 - (CODE + 0x28)},           // GOTPCREL, own slot
        {{1, 0x2C, 42, -4, 4, 0, 1, -1}, 4, 0x600008 - 4 - (CODE + 0x2C)},                   // REX_GOTPCRELX, import slot
        {{1, 0x30, 41, 0, 3, 0x7000, -1, -1}, 4, (uint32_t)(0x7000 - (CODE + 0x30))},        // GOTPCRELX, no slot
        {{2, 0xA0, 10, 0xF, 3, 0xFFFFFFF0, -1, -1}, 4, 0xFFFFFFFF},                           // 32
        {{2, 0xA4, 11, 0, 3, -8, -1, -1}, 4, 0xFFFFFFF8},                                     // 32S
        {{2, 0xA8, 11, 0, 3, 0x7FFFFFFF, -1, -1}, 4, 0x7FFFFFFF},
        {{2, 0xB0, 3, 0, 3, 1, -1, -1}, 4, 0},                                                // not a type we do
        {{2, 0xBE, 1, 0, 3, 1, -1, -1}, 2, 0},                                                // passes the end
    };
    for (const Case& c : cases) add_reloc(&g, c.reloc);
    x64_apply_fixups(&g, CODE, DATA);

    EXPECT_EQ(read_le(g.code, 0, 4), 0x40u - 4);
    EXPECT_EQ(read_le(g.code, 4, 4), (uint32_t)(0x600010 - (CODE + 8)));
    EXPECT_EQ(read_le(g.code, 8, 4), 0u);
    EXPECT_EQ(read_le(g.data, 0x80, 8), 0x123456789u);
    EXPECT_EQ(read_le(g.data, 0x88, 8), 0x600008u);
    for (const Case& c : cases) {
        ByteBuf* buf = c.reloc.place == 1 ? &g.code : &g.data;
        // Cuts the expected value to the field's width. The last case can read only 2 bytes, since
        // its position 0xBE is two short of the data's end at 0xC0.
        uint64_t mask = c.size == 8 ? ~0ull : c.size == 4 ? 0xFFFFFFFFull : 0xFFFF;
        EXPECT_EQ(read_le(*buf, c.reloc.position, c.size), c.value & mask) << "type " << c.reloc.type;
    }
    // The unknown type, the record passing the end and the missing symbol are skipped without
    // marking the whole link as failed.
    EXPECT_FALSE(g.failed);
    x64_gen_free(&g);
}

// The 32-bit absolute cases sit one step outside their limits: type 10 takes 0 to 0xFFFFFFFF, type
// 11 takes -0x80000000 to 0x7FFFFFFF. The two PC-relative cases miss by far, with targets 8 GB
// away in either direction.
TEST(X64ApplyFixups, ARelocationOutOfRangeStopsTheRelocationsButNotTheCallsAndData) {
    struct Case { StaticReloc reloc; const char* error; };
    const Case cases[] = {
        {{1, 0x10, 2, 0, 3, 0x200000000, -1, -1}, "a static library's code is too far from what it uses (over 2 GB)"},
        {{1, 0x10, 4, 0, 3, -0x200000000, -1, -1}, "a static library's code is too far from what it uses (over 2 GB)"},
        {{2, 0x10, 10, 0, 3, 0x100000000, -1, -1}, "a static library needs a 32-bit address, and it doesn't fit"},
        {{2, 0x10, 10, 0, 3, -1, -1, -1}, "a static library needs a 32-bit address, and it doesn't fit"},
        {{2, 0x10, 11, 0, 3, 0x80000000, -1, -1}, "a static library needs a 32-bit address, and it doesn't fit"},
        {{2, 0x10, 11, 0, 3, -(int64_t)0x80000001, -1, -1}, "a static library needs a 32-bit address, and it doesn't fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reloc.type);
        X64Gen g{};
        // The report is kept outside X64Gen, so a fresh g does not reset it. It is cleared before
        // each case and once more after the loop, to leave nothing for other tests.
        backend_clear_report();
        static_fixture(&g);
        g.func_count = 1;
        g.func_entry = (uint64_t*)calloc(1, sizeof(uint64_t));
        g.func_entry[0] = 0x30;
        add_reloc(&g, StaticReloc{2, 0x20, 1, 0, 3, 7, -1, -1});   // before: applied
        add_reloc(&g, c.reloc);
        add_reloc(&g, StaticReloc{2, 0x28, 1, 0, 3, 9, -1, -1});   // after: not
        fixup_add(&g.call_fixups, 0x38, 0);
        // This field fills the last four code bytes, 0x3C to 0x3F, which is still in range.
        fixup_add(&g.data_fixups, 0x3C, 0x18);
        x64_apply_fixups(&g, CODE, DATA);
        EXPECT_EQ(read_le(g.data, 0x20, 8), 7u);
        EXPECT_EQ(read_le(g.data, 0x28, 8), 0u);
        // The offending field itself stays untouched; no truncated value is written.
        EXPECT_EQ(read_le(c.reloc.place == 1 ? g.code : g.data, 0x10, 4), 0u);
        // Calls and data references are patched in spite of the failure: 0x30 - 0x3C = -12.
        EXPECT_EQ(read_le(g.code, 0x38, 4), (uint32_t)(0x30 - 0x3C));
        EXPECT_EQ(read_le(g.code, 0x3C, 4), (uint32_t)(DATA + 0x18 - (CODE + 0x40)));
        EXPECT_TRUE(g.failed);
        EXPECT_EQ(std::string(g.error_text), std::string("link error: ") + c.error);
        x64_gen_free(&g);
    }
    backend_clear_report();
}

}  // namespace
