// Extensions nothing reads above 32 bits become moves; any reader of the
// high half, directly or through moves, keeps them.
#include "opt_fixture.h"

namespace {

// Picks the instruction that reads the extension's result. Each name has its own case in the
// switch below, which builds that reader; a new name needs one too, or the result would go unread.
enum Reader { add32, add64, compare32, compare64, store4, store8, narrow_ext, address_index, call_argument, returned };

// One reader and the verdict expected for it; what only labels a failure.
struct Case {
    const char* what;
    Reader reader;
    bool through_move;   // the extension's result is moved to another value first
    bool dropped;
};

// Builds a block that loads a 32-bit value, sign-extends it to 64 bits and hands the result to a
// single reader, then checks whether the pass turned the extension into a move.
TEST(OptUnreadExtensions, OnlyReadersOfTheLowHalfLetAnExtensionGo) {
    const Case cases[] = {
        {"32-bit add", add32, false, true},
        {"32-bit compare", compare32, false, true},
        {"4-byte store", store4, false, true},
        {"a second extension from 32 bits", narrow_ext, false, true},
        {"32-bit add after a move", add32, true, true},
        {"64-bit add", add64, false, false},
        {"64-bit compare", compare64, false, false},
        {"8-byte store", store8, false, false},
        {"an address's index", address_index, false, false},
        {"a call's argument", call_argument, false, false},
        {"the returned value", returned, false, false},
        {"64-bit add after a move", add64, true, false},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block(), yes = ir.block(), no = ir.block();
        int32_t x = ir.value(), v = ir.value(), w = ir.value(), t = ir.value(), p = ir.value();
        ir.load(b, p, ir_addr_frame(16), 8);
        ir.load(b, x, ir_addr_frame(24), 4, 32);
        // This is the block's third instruction, after the two loads, so the check at the end
        // looks for it at index 2.
        IrInst* ext = ir.at(b, IR_EXT);
        ext->width = 64;
        ext->dst = v;
        ext->a = x;
        ext->imm = 32;
        ext->flags = IRF_SIGNED;
        int32_t r = v;
        if (c.through_move) {
            ir.mov(b, w, v);
            r = w;
        }
        // Set to -1 when the reader itself ends the block, as a branch or a return does, so that
        // no jump is added behind it.
        int32_t end = b;
        switch (c.reader) {
        case add32: ir.opi(b, IR_ADD, 32, t, r, 1), ir.print(b, t); break;
        case add64: ir.opi(b, IR_ADD, 64, t, r, 1), ir.print(b, t); break;
        case compare32: ir.br(b, IR_COND_L, r, 7, yes, no, 32), end = -1; break;
        case compare64: ir.br(b, IR_COND_L, r, 7, yes, no, 64), end = -1; break;
        case store4: ir.store(b, ir_addr_value(p, 0), r, 4); break;
        case store8: ir.store(b, ir_addr_value(p, 0), r, 8); break;
        // The reader is an extension too and stays in the block, so the count below expects 0 + 1
        // here once the first one has gone.
        case narrow_ext: {
            IrInst* e = ir.at(b, IR_EXT);
            e->width = 64;
            e->dst = t;
            e->a = r;
            e->imm = 16;
            ir.print(b, t);
            break;
        }
        case address_index: ir.load(b, t, ir_addr_add_index(&ir.f, ir_addr_value(p, 0), r, 4), 4), ir.print(b, t); break;
        case call_argument: ir.print(b, r); break;
        case returned: ir.ret(b, r), end = -1; break;
        }
        if (end >= 0) ir.jmp(b, yes);
        ir.ret(yes);
        ir.ret(no);
        // The pass's return value has to agree with what it did to the block.
        EXPECT_EQ(opt_drop_unread_extensions(&ir.f), c.dropped) << c.what;
        EXPECT_EQ(ir.inst(b, 2).op == IR_MOV, c.dropped) << c.what;
        EXPECT_EQ(ir.count_op(IR_EXT), (c.dropped ? 0 : 1) + (c.reader == narrow_ext ? 1 : 0)) << c.what;
        ir.expect_valid();
    }
}

}  // namespace
