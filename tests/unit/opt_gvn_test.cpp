// Value numbering on hand-built IR: constants folded and reused, equal
// computations reused only where they dominate, loads reused and forwarded
// only where memory cannot have changed, rotates and identities.
#include "opt_fixture.h"

namespace {

TEST(OptGvn, ConstantsFoldAndAreReused) {
    IrBuilder ir;
    int32_t b = ir.block();
    int32_t x = ir.value(), y = ir.value(), z = ir.value(), w = ir.value(), s = ir.value();
    ir.imm(b, x, 5);
    ir.opi(b, IR_ADD, 64, y, x, 3);
    ir.imm(b, z, 8);
    ir.opi(b, IR_SHL, 32, w, x, 30);  // 5 << 30 at 32 bits: 0x40000000, sign-extended
    ir.opi(b, IR_SAR, 32, s, w, 31);
    ir.print(b, y);
    ir.print(b, z);
    ir.print(b, s);
    ir.ret(b);
    opt_gvn(&ir.f, &x64_opt_target);
    EXPECT_EQ(ir.inst(b, 1).op, IR_IMM);
    EXPECT_EQ(ir.inst(b, 1).imm, 8);
    // 8 again: a small constant is made again, not copied (see below).
    EXPECT_EQ(ir.inst(b, 2).op, IR_IMM);
    EXPECT_EQ(ir.inst(b, 2).imm, 8);
    EXPECT_EQ(ir.inst(b, 3).op, IR_IMM);
    EXPECT_EQ(ir.inst(b, 3).imm, 0x40000000);
    EXPECT_EQ(ir.inst(b, 4).op, IR_IMM);
    EXPECT_EQ(ir.inst(b, 4).imm, 0);
    ir.expect_valid();
}

TEST(OptGvn, ReuseNeedsDominance) {
    IrBuilder ir;
    int32_t entry = ir.block(), left = ir.block(), right = ir.block(), join = ir.block();
    int32_t a = ir.value(), c = ir.value(), t0 = ir.value(), t1 = ir.value(), t2 = ir.value(), t3 = ir.value();
    ir.load(entry, a, ir_addr_frame(-8), 8);
    ir.load(entry, c, ir_addr_frame(-16), 8);
    ir.op(entry, IR_ADD, 64, t0, a, c);
    ir.br(entry, IR_COND_NE, a, 0, left, right, 64);
    ir.op(left, IR_SUB, 64, t1, a, c);
    ir.print(left, t1);
    ir.jmp(left, join);
    ir.op(right, IR_SUB, 64, t2, a, c);  // a sibling: not reused
    ir.print(right, t2);
    ir.jmp(right, join);
    ir.op(join, IR_ADD, 64, t3, a, c);   // dominated by entry: reused
    ir.print(join, t3);
    ir.print(join, t0);
    ir.ret(join);
    opt_gvn(&ir.f, &x64_opt_target);
    EXPECT_EQ(ir.inst(right, 0).op, IR_SUB);
    EXPECT_EQ(ir.inst(join, 0).op, IR_MOV);
    EXPECT_EQ(ir.inst(join, 0).a, t0);
}

TEST(OptGvn, LoadsAfterCallsAndStores) {
    IrBuilder ir;
    int32_t b = ir.block();
    int32_t v = ir.value(), l1 = ir.value(), l2 = ir.value(), l3 = ir.value(), l4 = ir.value(), l5 = ir.value();
    int32_t r = ir.value(), s = ir.value();
    ir.load(b, v, ir_addr_frame(-24), 8);
    ir.store(b, ir_addr_frame(-8), v, 8);
    ir.load(b, l1, ir_addr_frame(-8), 8);      // forwarded from the store
    ir.load(b, l2, ir_addr_frame(-16), 8);
    ir.store(b, ir_addr_data(0), v, 8);        // data: leaves frame loads alone
    ir.load(b, l3, ir_addr_frame(-16), 8);     // reused
    ir.call(b, r);
    ir.load(b, l4, ir_addr_frame(-16), 8);     // after a call: not reused
    ir.store(b, ir_addr_frame(-32), v, 2);
    ir.load(b, l5, ir_addr_frame(-32), 2);     // a 2-byte store is not forwarded
    ir.op(b, IR_ADD, 64, s, l1, l3);
    ir.print(b, s);
    ir.print(b, l4);
    ir.print(b, l5);
    ir.ret(b);
    opt_gvn(&ir.f, &x64_opt_target);
    EXPECT_EQ(ir.inst(b, 2).op, IR_MOV);
    EXPECT_EQ(ir.inst(b, 2).a, v);
    EXPECT_EQ(ir.inst(b, 5).op, IR_MOV);
    EXPECT_EQ(ir.inst(b, 5).a, l2);
    EXPECT_EQ(ir.inst(b, 7).op, IR_LOAD);
    EXPECT_EQ(ir.inst(b, 9).op, IR_LOAD);
}

// Two elements of an array of 24-byte structs, i and j (offsets i * 24 and
// j * 24): a store to one field of element j leaves a load of another field
// of element i to be reused, whether 24 is the multiplication's immediate or
// a constant in a register; a store to the same field does not.
TEST(OptGvn, StoresToOtherFieldsOfOtherElementsKeepLoads) {
    struct {
        const char* what;
        bool constant_in_register;
        int64_t store_disp;
        bool reused;
    } cases[] = {
        {"immediate, another field", false, 8, true},
        {"register, another field", true, 8, true},
        {"immediate, the same field", false, 0, false},
        {"register, the same field", true, 0, false},
    };
    for (const auto& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t p = ir.value(), i = ir.value(), j = ir.value(), k = ir.value(), ri = ir.value(), rj = ir.value();
        int32_t x = ir.value(), y = ir.value(), s = ir.value();
        ir.load(b, p, ir_addr_frame(-8), 8);
        ir.load(b, i, ir_addr_frame(-16), 8);
        ir.load(b, j, ir_addr_frame(-24), 8);
        if (c.constant_in_register) {
            ir.imm(b, k, 24);
            ir.op(b, IR_MUL, 64, ri, i, k);
            ir.op(b, IR_MUL, 64, rj, j, k);
        } else {
            ir.opi(b, IR_MUL, 64, ri, i, 24);
            ir.opi(b, IR_MUL, 64, rj, j, 24);
        }
        IrAddr field_i = ir_addr_add_index(&ir.f, ir_addr_value(p, 0), ri, 1);
        IrAddr field_j = ir_addr_add_index(&ir.f, ir_addr_value(p, 0), rj, 1);
        field_j.disp = c.store_disp;
        ir.load(b, x, field_i, 8);
        ir.store(b, field_j, i, 8);
        ir.load(b, y, field_i, 8);
        ir.op(b, IR_ADD, 64, s, x, y);
        ir.print(b, s);
        ir.ret(b);
        opt_gvn(&ir.f, c.constant_in_register ? &a64_opt_target : &x64_opt_target);
        int32_t second = -1;
        for (int32_t n = 0; n < ir.count(b); n++)
            if (ir.inst(b, n).dst == y) second = n;
        ASSERT_GE(second, 0) << c.what;
        EXPECT_EQ(ir.inst(b, second).op == IR_MOV, c.reused) << c.what;
    }
}

// x * (x + odd) is even, and a product or a sum keeps the powers of 2 its
// operands are multiples of: a signed division of such a value by a power of
// 2 it is a multiple of is a shift, and the remainder 0.
TEST(OptGvn, ExactDivisionsByPowersOfTwo) {
    struct Case {
        const char* what;
        int64_t offset;       // the second factor is x + offset (0: x * 12)
        uint8_t op;           // sdiv, smod or umod
        int64_t divisor;
        uint8_t width;
        uint8_t becomes;      // IR_SAR, IR_IMM or the same op
    } cases[] = {
        {"x * (x + 1) / 2", 1, IR_SDIV, 2, 64, IR_SAR},
        {"x * (x - 1) / 2 at 32 bits", -1, IR_SDIV, 2, 32, IR_SAR},
        {"x * (x + 3) % 2", 3, IR_SMOD, 2, 64, IR_IMM},
        {"x * (x + 2) / 2", 2, IR_SDIV, 2, 64, IR_SDIV},
        {"x * (x + 1) / 4", 1, IR_SDIV, 4, 64, IR_SDIV},
        {"x * 12 / 4", 0, IR_SDIV, 4, 64, IR_SAR},
        {"x * 12 umod 4", 0, IR_UMOD, 4, 64, IR_IMM},
        {"x * 12 / 8", 0, IR_SDIV, 8, 64, IR_SDIV},
        {"x * 12 / 3", 0, IR_SDIV, 3, 64, IR_SDIV},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t x = ir.value(), y = ir.value(), p = ir.value(), q = ir.value();
        ir.load(b, x, ir_addr_frame(-8), 8);
        if (c.offset == 0) {
            ir.opi(b, IR_MUL, c.width, p, x, 12);
        } else {
            ir.opi(b, IR_ADD, c.width, y, x, c.offset);
            ir.op(b, IR_MUL, c.width, p, x, y);
        }
        ir.opi(b, c.op, c.width, q, p, c.divisor);
        int32_t n = ir.count(b) - 1;
        ir.print(b, q);
        ir.ret(b);
        opt_gvn(&ir.f, &x64_opt_target);
        ir.expect_valid();
        const IrInst& got = ir.inst(b, n);
        EXPECT_EQ(got.op, c.becomes) << c.what;
        if (c.becomes == IR_SAR) {
            EXPECT_EQ(got.imm, __builtin_ctzll((uint64_t)c.divisor)) << c.what;
            EXPECT_EQ(got.a, p) << c.what;
        }
        if (c.becomes == IR_IMM) {
            EXPECT_EQ(got.imm, 0) << c.what;
        }
    }
}

TEST(OptGvn, RotatesAndIdentities) {
    struct Case {
        int64_t left, right;
        bool rotate;
    } cases[] = {{8, 24, true}, {8, 16, false}};
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t x = ir.value(), hi = ir.value(), lo = ir.value(), r = ir.value(), z = ir.value(), n = ir.value();
        ir.load(b, x, ir_addr_frame(-8), 4, 32);
        ir.opi(b, IR_SHL, 32, hi, x, c.left);
        ir.opi(b, IR_SHR, 32, lo, x, c.right);
        ir.op(b, IR_OR, 32, r, hi, lo);
        ir.opi(b, IR_ADD, 64, z, x, 0);
        ir.opi(b, IR_AND, 64, n, x, 0);
        ir.print(b, r);
        ir.print(b, z);
        ir.print(b, n);
        ir.ret(b);
        opt_gvn(&ir.f, &x64_opt_target);
        if (c.rotate) {
            EXPECT_EQ(ir.inst(b, 3).op, IR_ROR);
            EXPECT_EQ(ir.inst(b, 3).imm, 24);
            EXPECT_EQ(ir.inst(b, 3).a, x);
        } else {
            EXPECT_EQ(ir.inst(b, 3).op, IR_OR);
        }
        EXPECT_EQ(ir.inst(b, 4).op, IR_MOV);
        EXPECT_EQ(ir.inst(b, 5).op, IR_AND);
    }
}

// The address of a value with nothing added is the value: a copy, which
// later reads through either share. An offset or an index keeps the lea.
TEST(OptGvn, AnAddressWithNothingAddedIsTheValue) {
    struct Case {
        int32_t disp;
        bool indexed, copy;
    } cases[] = {{0, false, true}, {8, false, false}, {0, true, false}};
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t p = ir.value(), i = ir.value(), q = ir.value(), v1 = ir.value(), v2 = ir.value();
        ir.load(b, p, ir_addr_frame(-8), 8);
        ir.load(b, i, ir_addr_frame(-16), 8);
        IrInst* lea = ir.at(b, IR_LEA);
        lea->dst = q;
        lea->width = 64;
        lea->addr = ir_addr_value(p, c.disp);
        if (c.indexed) lea->addr.index = i;
        ir.load(b, v1, ir_addr_value(q, 8), 8);
        ir.load(b, v2, ir_addr_value(p, 8), 8);
        ir.print(b, v1);
        ir.print(b, v2);
        ir.ret(b);
        opt_gvn(&ir.f, &x64_opt_target);
        ir.expect_valid();
        EXPECT_EQ(ir.inst(b, 2).op, c.copy ? IR_MOV : IR_LEA) << c.disp << c.indexed;
        if (c.copy) {
            EXPECT_EQ(ir.inst(b, 2).a, p);
        }
        // The second load reads what the first did only through the copy.
        EXPECT_EQ(ir.inst(b, 4).op, c.copy ? IR_MOV : IR_LOAD) << c.disp << c.indexed;
    }
}

TEST(OptGvn, ImmediatesFollowTheTargetRules) {
    struct Case {
        bool a64;
        int64_t k;
        bool folded;
    } cases[] = {{false, 0x100000000ll, false}, {false, 100000, true}, {true, 4095, true}, {true, 4097, false}};
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t x = ir.value(), k = ir.value(), s = ir.value();
        ir.load(b, x, ir_addr_frame(-8), 8);
        ir.imm(b, k, c.k);
        ir.op(b, IR_ADD, 64, s, x, k);
        ir.print(b, s);
        ir.ret(b);
        opt_gvn(&ir.f, opt_target_of(c.a64));
        EXPECT_EQ((ir.inst(b, 2).flags & IRF_IMM) != 0, c.folded) << c.k;
    }
}

TEST(OptGvn, ChainsShareLoadsUnlessSwitchedOff) {
    for (bool no_chain : {false, true}) {
        IrBuilder ir;
        int32_t a = ir.block(), b = ir.block();
        int32_t l1 = ir.value(), l2 = ir.value();
        ir.load(a, l1, ir_addr_frame(-8), 8);
        ir.jmp(a, b);
        ir.load(b, l2, ir_addr_frame(-8), 8);
        ir.print(b, l1);
        ir.print(b, l2);
        ir.ret(b);
        EnvSwitch* sw = no_chain ? new EnvSwitch("CORVC_OPT_NOCHAIN") : nullptr;
        opt_gvn(&ir.f, &x64_opt_target);
        delete sw;
        EXPECT_EQ(ir.inst(b, 0).op, no_chain ? IR_LOAD : IR_MOV);
    }
}

TEST(OptGvn, LoopVariablesStartAfresh) {
    // x = 0 before the loop; in the loop x = x + 1: the header has two
    // predecessors, so x's value inside is not the constant 0.
    IrBuilder ir;
    int32_t entry = ir.block(), head = ir.block(), body = ir.block(), done = ir.block();
    int32_t x = ir.var(), t = ir.value();
    ir.imm(entry, x, 0);
    ir.jmp(entry, head);
    ir.opi(head, IR_ADD, 64, t, x, 0);  // becomes mov, not imm 0
    ir.br(head, IR_COND_L, x, 10, body, done, 64);
    ir.opi(body, IR_ADD, 64, x, x, 1);
    ir.jmp(body, head);
    ir.print(done, t);
    ir.ret(done);
    opt_gvn(&ir.f, &x64_opt_target);
    EXPECT_EQ(ir.inst(head, 0).op, IR_MOV);
    EXPECT_EQ(ir.inst(body, 0).op, IR_ADD);
    EXPECT_EQ(ir.inst(head, 1).a, x);
}

// A 32-bit extension of a division's result by a constant goes where the
// result already has that form: a remainder is smaller than the divisor, a
// quotient no larger than the dividend.
TEST(OptGvn, ExtensionsOfDivisionResultsByConstants) {
    enum Dividend { WIDE, ZERO_EXT, SIGN_EXT, WIDE_BELOW_2_32 };
    struct {
        uint8_t op;
        int64_t d;
        Dividend dividend;
        bool signed_ext;   // the extension tested
        bool removed;
    } table[] = {
        {IR_UMOD, 10, WIDE, false, true},
        {IR_UMOD, 10, WIDE, true, true},
        {IR_UMOD, 0x80000000ll, WIDE, true, true},
        {IR_UMOD, 0x80000001ll, WIDE, true, false},
        {IR_UMOD, 0x100000000ll, WIDE, false, true},
        {IR_UMOD, 0x100000001ll, WIDE, false, false},
        {IR_UMOD, 0x100000001ll, ZERO_EXT, false, true},
        {IR_UDIV, 3, WIDE, false, false},
        {IR_UDIV, 3, ZERO_EXT, true, true},
        {IR_UDIV, 1, ZERO_EXT, false, true},
        {IR_UDIV, 1, ZERO_EXT, true, false},
        {IR_UDIV, 100, WIDE_BELOW_2_32, false, true},
        {IR_UDIV, 3, SIGN_EXT, false, false},
        {IR_SMOD, 7, WIDE, true, true},
        {IR_SMOD, 7, WIDE, false, false},
        {IR_SMOD, 0x80000001ll, WIDE, true, false},
        {IR_SMOD, 0x80000001ll, SIGN_EXT, true, true},
        {IR_SDIV, 7, SIGN_EXT, true, true},
        {IR_SDIV, 7, WIDE, true, false},
    };
    for (auto& c : table) {
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t x = ir.value(), q = ir.value(), e = ir.value();
        if (c.dividend == ZERO_EXT || c.dividend == SIGN_EXT)
            ir.load(b, x, ir_addr_frame(-8), 4, 64, c.dividend == SIGN_EXT ? IRF_SIGNED : 0);
        else
            ir.load(b, x, ir_addr_frame(-8), 8);
        IrInst* div = ir.opi(b, c.op, 64, q, x, c.d);
        if (c.dividend == WIDE_BELOW_2_32) div->size = 32;
        IrInst* ext = ir.at(b, IR_EXT);
        ext->width = 64;
        ext->dst = e;
        ext->a = q;
        ext->imm = 32;
        ext->flags = c.signed_ext ? IRF_SIGNED : 0;
        ir.print(b, e);
        ir.ret(b);
        opt_gvn(&ir.f, &x64_opt_target);
        EXPECT_EQ(ir.inst(b, 1).op, c.op);
        EXPECT_EQ(ir.inst(b, 2).op, c.removed ? IR_MOV : IR_EXT)
            << "op " << (int)c.op << " by " << c.d << " dividend " << c.dividend << " signed " << c.signed_ext;
        ir.expect_valid();
    }
}

// A remainder by a constant reads the quotient of an earlier division of the
// same dividend by the same constant, where that division dominates it.
TEST(OptGvn, RemaindersShareTheQuotientOfTheirDivision) {
    enum Where { BEFORE, AFTER, SIBLING, OTHER_DIVIDEND };
    struct {
        uint8_t div, mod;
        int64_t d;
        uint8_t div_size, mod_size;
        Where where;
        bool shared;
    } table[] = {
        {IR_SDIV, IR_SMOD, 10, 0, 0, BEFORE, true},
        {IR_UDIV, IR_UMOD, 7, 0, 0, BEFORE, true},
        {IR_UDIV, IR_UMOD, 1000, 32, 32, BEFORE, true},
        {IR_UDIV, IR_UMOD, 0x100000001ll, 32, 32, BEFORE, false},  // the remainder is the dividend
        {IR_SDIV, IR_UMOD, 10, 0, 0, BEFORE, false},
        {IR_SDIV, IR_SMOD, 8, 0, 0, BEFORE, false},             // powers of two keep their masks
        {IR_SDIV, IR_SMOD, 1, 0, 0, BEFORE, false},
        {IR_SDIV, IR_SMOD, 10, 0, 0, AFTER, false},
        {IR_SDIV, IR_SMOD, 10, 0, 0, SIBLING, false},
        {IR_SDIV, IR_SMOD, 10, 0, 0, OTHER_DIVIDEND, false},
    };
    for (auto& c : table) {
        IrBuilder ir;
        int32_t entry = ir.block(), left = ir.block(), right = ir.block(), join = ir.block();
        int32_t x = ir.value(), y = ir.value(), q = ir.value(), r = ir.value();
        int32_t div_block = c.where == SIBLING ? left : entry, mod_block = c.where == SIBLING ? right : join;
        if (c.where == AFTER) std::swap(div_block, mod_block);
        auto place = [&](int32_t block) {
            if (block == div_block) {
                IrInst* div = ir.opi(block, c.div, 64, q, c.where == OTHER_DIVIDEND ? y : x, c.d);
                div->size = c.div_size;
                ir.print(block, q);
            }
            if (block == mod_block) {
                ir.opi(block, c.mod, 64, r, x, c.d)->size = c.mod_size;
                ir.print(block, r);
            }
        };
        ir.load(entry, x, ir_addr_frame(-8), 8);
        ir.load(entry, y, ir_addr_frame(-16), 8);
        place(entry);
        ir.br(entry, IR_COND_NE, x, 0, left, right, 64);
        place(left);
        ir.jmp(left, join);
        place(right);
        ir.jmp(right, join);
        place(join);
        ir.ret(join);
        opt_gvn(&ir.f, &x64_opt_target);
        const IrInst* got = nullptr;
        for (int32_t i = 0; i < ir.f.blocks[mod_block].inst_count; i++)
            if (ir.inst(mod_block, i).dst == r) got = &ir.inst(mod_block, i);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->op, c.mod);
        EXPECT_EQ(got->cond, c.shared ? IR_DIVB_QUOTIENT : 0)
            << "op " << (int)c.mod << " by " << c.d << " sizes " << (int)c.div_size << "/" << (int)c.mod_size
            << " where " << c.where;
        if (c.shared) {
            EXPECT_EQ(got->b, q);
        }
        int32_t uses[8] = {}, defs[8] = {};
        ir_count_uses(&ir.f, uses, defs);
        EXPECT_EQ(uses[q], c.shared ? 2 : 1);   // the remainder reads the quotient
        ir.expect_valid();
    }
}

// An index known to be a constant becomes part of the displacement, where
// the sum stays within 32 bits; the index's register is then read by none.
TEST(OptGvn, ConstantIndexesJoinTheDisplacement) {
    struct Case {
        int64_t k;
        int32_t scale;
        int64_t disp;
        bool folded;
        int64_t folded_disp;
    } cases[] = {
        {0, 1, 0, true, 0},
        {3, 8, -8, true, 16},
        {-2, 4, 100, true, 92},
        {0x40000000, 2, 0, false, 0},   // 2^31: beyond a 32-bit displacement
        {0x7fffffffffffffffll, 8, 0, false, 0},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t p = ir.value(), i = ir.value(), v = ir.value(), q = ir.value();
        ir.load(b, p, ir_addr_frame(-8), 8);
        ir.imm(b, i, c.k);
        IrAddr at = ir_addr_value(p, c.disp);
        at.index = i;
        at.scale = c.scale;
        ir.load(b, v, at, 8);
        ir.store(b, at, v, 8);
        IrInst* lea = ir.at(b, IR_LEA);
        lea->dst = q;
        lea->width = 64;
        lea->addr = at;
        ir.print(b, q);
        ir.ret(b);
        opt_gvn(&ir.f, &x64_opt_target);
        ir.expect_valid();
        for (int32_t k = 2; k <= 4; k++) {
            const IrAddr& got = ir.inst(b, k).addr;
            EXPECT_EQ(got.index, c.folded ? -1 : i) << c.k << " inst " << k;
            EXPECT_EQ(got.disp, c.folded ? c.folded_disp : c.disp) << c.k << " inst " << k;
            EXPECT_EQ(got.base, p) << c.k;
        }
    }
}

// A repeated small integer constant is made again where the target takes
// constants as they come (x86-64), so the first one's register need not
// live on; a target that keeps loop constants in registers (ARM64), and a
// constant too large for one instruction, read the first one's copy. Both
// are still known to be the constant.
TEST(OptGvn, RepeatedSmallConstantsAreMadeAgain) {
    struct Case {
        bool a64;
        int64_t k;
        bool made_again;
    } cases[] = {
        {false, 0, true},
        {false, -65536, true},
        {false, 65536, false},
        {false, 0x123456789ll, false},
        {true, 0, false},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block(), next = ir.block();
        int32_t x = ir.value(), y = ir.value(), z = ir.value();
        ir.imm(b, x, c.k);
        ir.print(b, x);
        ir.jmp(b, next);
        ir.imm(next, y, c.k);
        ir.opi(next, IR_ADD, 64, z, y, 1);
        ir.print(next, z);
        ir.ret(next);
        opt_gvn(&ir.f, opt_target_of(c.a64));
        ir.expect_valid();
        const IrInst& again = ir.inst(next, 0);
        EXPECT_EQ(again.op, c.made_again ? IR_IMM : IR_MOV) << c.k << " a64 " << c.a64;
        if (!c.made_again) {
            EXPECT_EQ(again.a, x) << c.k;
        }
        // y + 1 is folded either way.
        EXPECT_EQ(ir.inst(next, 1).op, IR_IMM) << c.k;
        EXPECT_EQ(ir.inst(next, 1).imm, (int64_t)((uint64_t)c.k + 1)) << c.k;
    }
}

}  // namespace
