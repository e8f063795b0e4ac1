// Memory from optimised ARM64 code, run under qemu-aarch64: loads of every
// size and signedness, stores of registers and immediates, addresses with a
// base or an index in a slot (register-offset forms and the ADD of base and
// scaled index), the data section, floats of both widths, and block copies
// and zeroing below and above the 128-byte loop, each checked at the bytes
// just past its end.
#include "a64_ir_fixture.h"

namespace {

using namespace a64ir;

struct Body {
    Hand& h;
    int32_t b0;
    int32_t t;        // every loaded result, printed at once
    std::string expect;

    int32_t imm(int32_t home, int64_t v) {
        int32_t d = h.value(home);
        IrInst* i = h.add(b0, IR_IMM);
        i->dst = d;
        i->imm = v;
        return d;
    }
    void print(int32_t value) { h.call(b0, IR_CALLRT, -1, {value})->imm = RT_PRINT_INT; }
    // Loads size bytes at addr into t, prints it, and expects the value.
    void check(IrAddr addr, int32_t size, bool is_signed, int64_t want) {
        h.load(b0, t, addr, size, is_signed);
        print(t);
        expect += std::to_string(want) + "\n";
    }
    // Eight-byte words at x29 + at, each one more than the last, from first.
    void fill(int64_t at, int32_t words, int64_t first) {
        for (int32_t k = 0; k < words; k++) h.store_imm(b0, first + k, ir_addr_frame(at + 8 * k), 8);
    }
};

IrAddr indexed(int32_t kind, int32_t base, int32_t index, int32_t scale, int64_t disp) {
    IrAddr a = kind == IR_ADDR_FRAME ? ir_addr_frame(disp) : ir_addr_value(base, disp);
    a.index = index;
    a.scale = scale;
    return a;
}

TEST(A64IrMemory, LoadsStoresAddressesCopiesAndZeroing) {
    Prog p({"memory"});
    Decl* d = p.function("memory", {});
    uint64_t global = p.zeros(16);
    std::string expect;
    {
        Hand h;
        h.frame_size = 2048;
        h.saves = {{19, -8}, {20, -64}, {21, -72}};
        int32_t b0 = h.block();
        Body m{h, b0, h.value(3), ""};

        // Every load size of one pattern at x29 - 200.
        const int64_t pattern = (int64_t)0x8081828384858687ull;
        h.store_imm(b0, pattern, ir_addr_frame(-200), 8);
        m.check(ir_addr_frame(-200), 1, true, (int8_t)pattern);
        m.check(ir_addr_frame(-200), 1, false, (uint8_t)pattern);
        m.check(ir_addr_frame(-200), 2, true, (int16_t)pattern);
        m.check(ir_addr_frame(-200), 2, false, (uint16_t)pattern);
        m.check(ir_addr_frame(-200), 4, true, (int32_t)pattern);
        m.check(ir_addr_frame(-200), 4, false, (uint32_t)pattern);
        m.check(ir_addr_frame(-200), 8, false, pattern);

        // Stores of 1, 2 and 4 bytes of a register (one in a slot) into zeroed words.
        const int64_t v = 0x1122334455667788;
        int32_t reg = m.imm(19, v), slot = m.imm(-16, v);
        for (int k = 0; k < 3; k++) h.store_imm(b0, 0, ir_addr_frame(-304 + 8 * k), 8);
        h.store(b0, reg, ir_addr_frame(-304), 1);
        h.store(b0, slot, ir_addr_frame(-296), 2);
        h.store(b0, reg, ir_addr_frame(-288), 4);
        m.check(ir_addr_frame(-304), 8, false, (uint8_t)v);
        m.check(ir_addr_frame(-296), 8, false, (uint16_t)v);
        m.check(ir_addr_frame(-288), 8, false, (uint32_t)v);

        // A base in a slot and an index in a slot: register-offset forms
        // (scale equal to the access) and base + index added first (a
        // displacement, or a scale that differs from the access).
        int32_t base = h.value(-24), index = m.imm(-32, 2), small = m.imm(21, -9);
        h.lea(b0, base, ir_addr_frame(-400));
        m.fill(-400, 6, 50);   // 50 .. 55 at -400 .. -360
        m.check(indexed(IR_ADDR_VALUE, base, index, 8, 0), 8, false, 52);
        m.check(indexed(IR_ADDR_VALUE, base, index, 8, 8), 8, false, 53);
        m.check(indexed(IR_ADDR_VALUE, base, index, 4, 16), 8, false, 53);
        m.check(indexed(IR_ADDR_FRAME, -1, index, 8, -400), 8, false, 52);
        h.store(b0, small, indexed(IR_ADDR_VALUE, base, index, 2, 0), 2);   // the halfword at -396
        m.check(indexed(IR_ADDR_VALUE, base, index, 2, 0), 2, true, -9);
        m.check(ir_addr_frame(-400), 8, false, (int64_t)(50 | (uint64_t)0xFFF7 << 32));
        h.store(b0, small, indexed(IR_ADDR_FRAME, -1, index, 4, -400), 4);   // the word at -392
        m.check(ir_addr_frame(-392), 4, true, -9);

        // The data section: a store at data offset, a load through its address.
        int32_t where = h.value(5);
        h.store(b0, reg, ir_addr_data((int64_t)global + 8), 8);
        h.lea(b0, where, ir_addr_data((int64_t)global));
        m.check(ir_addr_value(where, 8), 8, false, v);

        // Floats of both widths through a register and a slot.
        int32_t f64 = h.fvalue(-40), f32 = h.fvalue(7, 32), bits = m.imm(6, 0x400C000000000000);
        IrInst* cv = h.add(b0, IR_BITSF);
        cv->dst = f64;
        cv->a = bits;
        h.store(b0, f64, ir_addr_frame(-504), 8);
        int32_t bits32 = m.imm(6, 0x40600000);   // 3.5f
        cv = h.add(b0, IR_BITSF);
        cv->dst = f32;
        cv->a = bits32;
        cv->width = 32;
        h.store_imm(b0, -1, ir_addr_frame(-496), 8);
        h.store(b0, f32, ir_addr_frame(-496), 4);
        m.check(ir_addr_frame(-504), 8, false, 0x400C000000000000);
        m.check(ir_addr_frame(-496), 8, false, (int64_t)0xFFFFFFFF40600000ull);
        int32_t back = h.fvalue(-48);
        h.load(b0, back, ir_addr_frame(-496), 4);
        h.store(b0, back, ir_addr_frame(-488), 4);
        m.check(ir_addr_frame(-488), 4, false, 0x40600000);

        // Copies of 13 and 203 bytes, zeroing of 13 and 203 bytes; the
        // words past each end keep their marker.
        m.fill(-1024, 26, 1000);   // source: 1000 .. 1025 at -1024 .. -824
        int32_t source = h.value(-56), target = h.value(20);
        h.lea(b0, source, ir_addr_frame(-1024));
        m.fill(-800, 26, -100);    // markers: -100 .. -75 (the word at -600 is -75)
        h.lea(b0, target, ir_addr_frame(-800));
        IrInst* c = h.add(b0, IR_COPY);
        c->a = source;
        c->addr = ir_addr_value(target, 0);
        c->imm = 203;
        m.check(ir_addr_frame(-800), 8, false, 1000);
        m.check(ir_addr_frame(-800 + 128), 8, false, 1016);
        m.check(ir_addr_frame(-800 + 192), 8, false, 1024);
        m.check(ir_addr_frame(-800 + 200), 8, false, (int64_t)(((uint64_t)-75 & ~0xFFFFFFull) | (1025 & 0xFFFFFF)));
        m.fill(-560, 2, -2);       // -2 and -1
        c = h.add(b0, IR_COPY);
        c->a = source;
        c->addr = ir_addr_frame(-560);
        c->imm = 13;
        m.check(ir_addr_frame(-552), 8, false, (int64_t)(0xFFFFFF0000000000ull | 1001));
        // Short copies from a source in a register: 40 bytes to [target +
        // 24] (two pairs and a word), 24 bytes to [target + 3] (no pairs).
        m.fill(-800, 26, -100);
        int32_t from = h.value(21);
        h.lea(b0, from, ir_addr_frame(-1024 + 8));
        c = h.add(b0, IR_COPY);
        c->a = from;
        c->addr = ir_addr_value(target, 24);
        c->imm = 40;
        m.check(ir_addr_frame(-800 + 16), 8, false, -98);
        m.check(ir_addr_frame(-800 + 24), 8, false, 1001);
        m.check(ir_addr_frame(-800 + 56), 8, false, 1005);
        m.check(ir_addr_frame(-800 + 64), 8, false, -92);
        m.fill(-800, 26, -100);
        c = h.add(b0, IR_COPY);
        c->a = source;
        c->addr = ir_addr_value(target, 3);
        c->imm = 24;
        m.check(ir_addr_frame(-800 + 3), 8, false, 1000);
        m.check(ir_addr_frame(-800 + 19), 8, false, 1002);
        m.check(ir_addr_frame(-800 + 24), 8, false, (int64_t)((uint64_t)-97 & ~0xFFFFFFull));
        // A lea right before the copy, read by nothing else: the copy reads
        // from its address, index and displacement included.
        m.fill(-800, 26, -100);
        int32_t at = h.value(22), two = m.imm(23, 2);
        IrAddr place = ir_addr_frame(-1024 + 8);
        place.index = two;
        place.scale = 8;
        h.lea(b0, at, place);
        c = h.add(b0, IR_COPY);
        c->a = at;
        c->addr = ir_addr_value(target, 8);
        c->imm = 24;
        m.check(ir_addr_frame(-800), 8, false, -100);
        m.check(ir_addr_frame(-800 + 8), 8, false, 1003);
        m.check(ir_addr_frame(-800 + 24), 8, false, 1005);
        m.check(ir_addr_frame(-800 + 32), 8, false, -96);
        // Source and destination through the same base and index, as in
        // a[i] = a[i - 1]: one address serves both, each with its own
        // displacement (through a pointer, then in the frame).
        m.fill(-800, 26, -100);
        h.lea(b0, at, indexed(IR_ADDR_VALUE, target, two, 8, -16));
        c = h.add(b0, IR_COPY);
        c->a = at;
        c->addr = indexed(IR_ADDR_VALUE, target, two, 8, 0);
        c->imm = 16;
        h.lea(b0, at, indexed(IR_ADDR_FRAME, -1, two, 8, -800 + 64));
        c = h.add(b0, IR_COPY);
        c->a = at;
        c->addr = indexed(IR_ADDR_FRAME, -1, two, 8, -800 + 40);
        c->imm = 8;
        m.check(ir_addr_frame(-800 + 8), 8, false, -99);
        m.check(ir_addr_frame(-800 + 16), 8, false, -100);
        m.check(ir_addr_frame(-800 + 24), 8, false, -99);
        m.check(ir_addr_frame(-800 + 32), 8, false, -96);
        m.check(ir_addr_frame(-800 + 56), 8, false, -90);
        m.check(ir_addr_frame(-800 + 64), 8, false, -92);
        m.fill(-800, 26, -100);
        IrInst* z = h.add(b0, IR_ZERO);
        z->addr = ir_addr_value(target, 0);
        z->imm = 203;
        m.check(ir_addr_frame(-800 + 192), 8, false, 0);
        m.check(ir_addr_frame(-800 + 200), 8, false, (int64_t)((uint64_t)-75 & ~0xFFFFFFull));
        m.fill(-560, 2, -2);
        z = h.add(b0, IR_ZERO);
        z->addr = ir_addr_frame(-560);
        z->imm = 13;
        m.check(ir_addr_frame(-560), 8, false, 0);
        m.check(ir_addr_frame(-552), 8, false, (int64_t)0xFFFFFF0000000000ull);

        h.ret(b0, m.imm(3, 0));
        expect = m.expect;
        EXPECT_TRUE(h.emit(p, d));
    }
    p.start_body();
    p.call_and_print("memory", {});
    Outcome r = p.run();
    EXPECT_EQ(r.out, expect + "0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
