// Neighbouring words in one instruction (ARM64 IR emitter), run under
// qemu-aarch64: two stores of neighbouring words at one base are an STP and
// two loads of them an LDP, for integers, f64 and f32 values and a stored 0,
// at the frame or at a base register, in either order, up to the farthest
// offsets the paired forms reach. Past those, or with a value in a slot,
// the accesses stay apart; every function returns what its words held.
#include "a64_ir_fixture.h"

namespace {

using namespace a64ir;

enum Kind : uint8_t { INT64, F64, F32, ZERO };

struct Pair {
    Kind kind;
    bool at_base;      // at a base register (else at the frame)
    int64_t low;       // the lower word's displacement
    bool descending;   // the higher word is accessed first
    bool spilled;      // the second loaded value lives in a slot
    bool paired;
};

int64_t size_of(Kind k) { return k == F32 ? 4 : 8; }

// f(x, y): the words at low and low + size get x and y (or 0), are loaded
// back and give 2 * first + second.
void build(Hand& h, const Pair& c) {
    h.frame_size = 1200;
    int32_t b0 = h.block();
    int32_t x = h.value(3), y = h.value(4);
    h.param(b0, x, 0, 2);
    h.param(b0, y, 1, 2);
    int32_t base = -1;
    if (c.at_base) {
        base = h.value(5);
        h.lea(b0, base, ir_addr_frame(-1100));
    }
    auto at = [&](int64_t disp) { return c.at_base ? ir_addr_value(base, disp) : ir_addr_frame(disp); };
    int64_t size = size_of(c.kind);
    bool is_float = c.kind == F64 || c.kind == F32;
    int32_t sx = x, sy = y;
    if (is_float) {
        uint8_t width = (uint8_t)(size * 8);
        sx = h.fvalue(16, width);
        sy = h.fvalue(17, width);
        op(h, b0, IR_BITSF, sx, x, -1)->width = width;
        op(h, b0, IR_BITSF, sy, y, -1)->width = width;
    }
    int64_t order[2] = {c.low, c.low + size};
    if (c.descending) std::swap(order[0], order[1]);
    for (int64_t disp : order) {
        if (c.kind == ZERO)
            h.store_imm(b0, 0, at(disp), 8);
        else
            h.store(b0, disp == c.low ? sx : sy, at(disp), (int32_t)size);
    }
    int32_t lo = is_float ? h.fvalue(18, (uint8_t)(size * 8)) : h.value(6);
    int32_t hi = is_float ? h.fvalue(c.spilled ? -16 : 19, (uint8_t)(size * 8)) : h.value(c.spilled ? -16 : 7);
    for (int64_t disp : order) h.load(b0, disp == c.low ? lo : hi, at(disp), (int32_t)size);
    if (is_float) {
        int32_t ilo = h.value(6), ihi = h.value(7);
        op_imm(h, b0, IR_FBITS, ilo, lo, size * 8);
        op_imm(h, b0, IR_FBITS, ihi, hi, size * 8);
        lo = ilo;
        hi = ihi;
    }
    int32_t r = h.value(8);
    op(h, b0, IR_ADD, r, lo, lo);
    op(h, b0, IR_ADD, r, r, hi);
    h.ret(b0, r);
}

TEST(A64IrPairs, NeighbouringWordsAreOnePairedAccess) {
    const Pair cases[] = {
        {INT64, false, -48, false, false, true},  {INT64, false, -48, true, false, true},
        {F64, false, -64, false, false, true},    {F32, false, -36, true, false, true},
        {ZERO, false, -32, false, false, true},   {INT64, true, 504, false, false, true},
        {INT64, true, -512, true, false, true},   {F64, true, 16, false, false, true},
        {INT64, false, -520, false, false, false}, {INT64, true, 512, false, false, false},
        {F32, true, 6, false, false, false},      {INT64, false, -48, false, true, false},
    };
    const int64_t x = 0x11223344, y = 0x5566778;
    std::vector<std::string> names = numbered("p", std::size(cases));
    Prog p(names);
    auto spans = emit_functions(p, {"i64", "i64"}, [&](Hand& h, size_t i) { build(h, cases[i]); });
    p.start_body();
    std::string want;
    for (size_t i = 0; i < std::size(cases); i++) {
        p.call_and_print(names[i], {x, y});
        want += std::to_string(cases[i].kind == ZERO ? 0 : 2 * x + y) + "\n";
    }
    Outcome r = p.run();
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Pair& c = cases[i];
        // LDP / STP of any size and register class, signed offset.
        int pairs = count_words(p.gen, spans[i].first, spans[i].second, 0x3BC00000u, 0x29000000u) +
                    count_words(p.gen, spans[i].first, spans[i].second, 0x3BC00000u, 0x29400000u);
        EXPECT_EQ(pairs, c.spilled ? 1 : c.paired ? 2 : 0) << "case " << i;
    }
}

}  // namespace
