// The pipeline as a whole on hand-built IR, with the IR verified after every
// pass: its switches, and the rewrites that belong to no single pass.
#include <ctime>

#include <vector>

#include "opt_fixture.h"

namespace {

struct VerifyAll {
    VerifyAll() { opt_verify_between_passes = 1; }
    ~VerifyAll() { opt_verify_between_passes = 0; }
};

// A loop over a 64-bit counter i with a mul i * 12 in its body.
int32_t loop_with_multiply(IrBuilder& ir, int32_t* body) {
    int32_t pre = ir.block();
    int32_t l = ir.open_loop(pre);
    *body = ir.block();
    int32_t latch = ir.block();
    ir.close_loop();
    int32_t exit = ir.block();
    ir.f.loops[l].body = *body;
    ir.f.loops[l].latch = latch;
    int32_t i = ir.var(), m = ir.value(), n = ir.value();
    ir.imm(pre, i, 0);
    ir.load(pre, n, ir_addr_frame(-8), 8);
    ir.jmp(pre, *body);
    ir.opi(*body, IR_MUL, 64, m, i, 12);
    ir.print(*body, m);
    ir.opi(*body, IR_ADD, 64, i, i, 1);
    ir.jmp(*body, latch);
    ir.brr(latch, IR_COND_L, i, n, *body, exit, 64);
    ir.ret(exit);
    return l;
}

TEST(OptPipeline, NoneLeavesTheIrAsLowered) {
    VerifyAll verify;
    IrBuilder ir;
    int32_t body;
    loop_with_multiply(ir, &body);
    std::vector<uint8_t> before;
    for (int32_t b = 0; b < ir.f.block_count; b++)
        for (int32_t i = 0; i < ir.count(b); i++) before.push_back(ir.inst(b, i).op);
    {
        EnvSwitch none("CORVC_OPT_NONE");
        opt_run_pipeline(&ir.f, &x64_opt_target);
    }
    std::vector<uint8_t> after;
    for (int32_t b = 0; b < ir.f.block_count; b++)
        for (int32_t i = 0; i < ir.count(b); i++) after.push_back(ir.inst(b, i).op);
    EXPECT_EQ(before, after);
}

TEST(OptPipeline, LoopSwitchesTurnStrengthReductionOff) {
    struct Case {
        const char* sw;
        bool reduced;
    } cases[] = {{nullptr, true}, {"CORVC_OPT_NOLICM", false}, {"CORVC_OPT_NOSR", false}, {"CORVC_OPT_NOPROMOTE", true}};
    for (const Case& c : cases) {
        VerifyAll verify;
        IrBuilder ir;
        int32_t body;
        loop_with_multiply(ir, &body);
        EnvSwitch* sw = c.sw ? new EnvSwitch(c.sw) : nullptr;
        opt_run_pipeline(&ir.f, &x64_opt_target);
        delete sw;
        EXPECT_EQ(ir.count_op(IR_MUL) == 0 || ir.inst(body, 0).op != IR_MUL, c.reduced) << (c.sw ? c.sw : "none");
        ir.expect_valid();
    }
}

// A stencil's neighbour above, p[(row + j) - n]: both the row and n leave
// the address, one round of reassociation each, so that the loop adds
// neither of them.
TEST(OptPipeline, NestedSumsLeaveTheAddressOneAfterTheOther) {
    VerifyAll verify;
    IrBuilder ir;
    WhileLoop w = make_while(ir);
    int32_t pre = w.pre, l = w.loop, body = w.body, latch = w.latch, exit = w.exit;
    int32_t p = ir.value(), row = ir.value(), n = ir.value(), j = ir.var(), k = ir.value(), above = ir.value();
    int32_t x = ir.value();
    ir.load(pre, p, ir_addr_frame(-8), 8);
    ir.load(pre, row, ir_addr_frame(-16), 8);
    ir.load(pre, n, ir_addr_frame(-24), 8);
    ir.imm(pre, j, 0);
    ir.jmp(pre, body);
    ir.op(body, IR_ADD, 64, k, row, j);
    ir.op(body, IR_SUB, 64, above, k, n);
    ir.load(body, x, ir_addr_add_index(&ir.f, ir_addr_value(p, 0), above, 8), 8);
    ir.print(body, x);
    ir.opi(body, IR_ADD, 64, j, j, 1);
    ir.jmp(body, latch);
    ir.br(latch, IR_COND_L, j, 100, body, exit, 64);
    ir.ret(exit);
    opt_run_pipeline(&ir.f, &x64_opt_target);
    ir.expect_valid();
    for (int32_t b = 0; b < ir.f.block_count; b++) {
        if (ir.f.blocks[b].loop_index != l) continue;
        for (int32_t i = 0; i < ir.count(b); i++) {
            const IrInst& inst = ir.inst(b, i);
            EXPECT_FALSE(ir_inst_reads((IrInst*)&inst, row) || ir_inst_reads((IrInst*)&inst, n))
                << "block " << b << " instruction " << i << " op " << (int)inst.op;
        }
    }
}

TEST(OptPipeline, SignedExtensionOfASignExtendedCounterGoes) {
    for (bool is_signed : {true, false}) {
        IrBuilder ir;
        int32_t pre = ir.block();
        int32_t l = ir.open_loop(pre);
        int32_t body = ir.block(), latch = ir.block();
        ir.close_loop();
        int32_t exit = ir.block();
        ir.f.loops[l].body = body;
        ir.f.loops[l].latch = latch;
        int32_t i = ir.var(true), wide = ir.value(), addr = ir.value();
        ir.imm(pre, i, 0);
        ir.load(pre, addr, ir_addr_frame(-8), 8);
        ir.br(pre, IR_COND_L, i, 100, body, exit);
        IrInst* ext = ir.at(body, IR_EXT);
        ext->width = 64;
        ext->dst = wide;
        ext->a = i;
        ext->imm = 32;
        ext->flags = is_signed ? IRF_SIGNED : 0;
        IrAddr element = ir_addr_value(addr, 0);
        element.index = wide;
        element.scale = 8;
        ir.store(body, element, i, 8);
        ir.opi(body, IR_ADD, 32, i, i, 1);
        ir.jmp(body, latch);
        ir.br(latch, IR_COND_L, i, 100, body, exit);
        ir.ret(exit);
        VerifyAll verify;
        opt_run_pipeline(&ir.f, &x64_opt_target);
        EXPECT_EQ(ir.count_op(IR_EXT), is_signed ? 0 : 1);
    }
}

// x86-64 doubles a float by adding it to itself: a product with the
// constant 2.0 (f64 or f32, on either side) becomes x + x; other constants, a
// 2.0 kept in a variable written twice, and ARM64 keep the multiplication.
TEST(OptPipeline, X64DoublingsBecomeAdditions) {
    struct Case {
        const char* what;
        uint8_t width;
        uint64_t constant;
        bool constant_left, written_twice, a64, becomes_add;
    } cases[] = {
        {"f64 2.0 right", 64, 0x4000000000000000ull, false, false, false, true},
        {"f64 2.0 left", 64, 0x4000000000000000ull, true, false, false, true},
        {"f32 2.0", 32, 0x40000000ull, false, false, false, true},
        {"f64 -2.0", 64, 0xC000000000000000ull, false, false, false, false},
        {"f64 4.0", 64, 0x4010000000000000ull, false, false, false, false},
        {"f32 bits of 2.0 read as f64", 64, 0x40000000ull, false, false, false, false},
        {"2.0 in a variable", 64, 0x4000000000000000ull, false, true, false, false},
        {"ARM64", 64, 0x4000000000000000ull, false, false, true, false},
    };
    for (const Case& c : cases) {
        VerifyAll verify;
        EnvSwitch no_addr("CORVC_OPT_NOADDR");
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t x = ir.value(IR_FLOAT, c.width), k = ir.value(IR_FLOAT, c.width), r = ir.value(IR_FLOAT, c.width);
        ir.load(b, x, ir_addr_frame(-8), 8, c.width, IRF_FLOAT);
        IrInst* fimm = ir.at(b, IR_FIMM);
        fimm->width = c.width;
        fimm->dst = k;
        fimm->imm = (int64_t)c.constant;
        if (c.written_twice) {
            // k is 2.0, then 4.0 when the product reads it.
            ir.f.values[k].is_var = 1;
            ir.store(b, ir_addr_frame(-16), k, 8)->flags = IRF_FLOAT;
            IrInst* again = ir.at(b, IR_FIMM);
            again->width = c.width;
            again->dst = k;
            again->imm = (int64_t)0x4010000000000000ull;
        }
        if (c.constant_left)
            ir.op(b, IR_FMUL, c.width, r, k, x);
        else
            ir.op(b, IR_FMUL, c.width, r, x, k);
        ir.store(b, ir_addr_frame(-24), r, 8)->flags = IRF_FLOAT;
        ir.ret(b);
        opt_run_pipeline(&ir.f, opt_target_of(c.a64));
        int32_t at = 0;
        while (at < ir.count(b) && ir.inst(b, at).dst != r) at++;
        ASSERT_LT(at, ir.count(b)) << c.what;
        const IrInst& op = ir.inst(b, at);
        EXPECT_EQ(op.op, c.becomes_add ? IR_FADD : IR_FMUL) << c.what;
        if (c.becomes_add) {
            EXPECT_EQ(op.a, x) << c.what;
            EXPECT_EQ(op.b, x) << c.what;
            EXPECT_EQ(ir.count_op(IR_FIMM), 0) << c.what;   // the constant went with the cleanup
        }
        ir.expect_valid();
    }
}

TEST(OptPipeline, Arm64ImmediatesGetRegistersWhereTheyMust) {
    struct Case {
        uint8_t op;
        int64_t k;
        bool in_register;
    } cases[] = {{IR_ADD, 4096, false}, {IR_ADD, 4097, true}, {IR_SHL, 63, false}, {IR_STORE, 0, false}, {IR_STORE, 1, true}};
    for (const Case& c : cases) {
        VerifyAll verify;
        EnvSwitch no_addr("CORVC_OPT_NOADDR");
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t x = ir.value(), r = ir.value();
        ir.load(b, x, ir_addr_frame(-8), 8);
        if (c.op == IR_STORE) {
            IrInst* st = ir.store(b, ir_addr_frame(-16), -1, 8);
            st->flags = IRF_IMM;
            st->imm = c.k;
        } else {
            ir.opi(b, c.op, 64, r, x, c.k);
            ir.print(b, r);
        }
        ir.ret(b);
        opt_run_pipeline(&ir.f, &a64_opt_target);
        EXPECT_EQ(ir.count_op(IR_IMM), c.in_register ? 1 : 0) << (int)c.op << " " << c.k;
        int32_t at = 0;
        while (at < ir.count(b) && ir.inst(b, at).op != c.op) at++;
        ASSERT_LT(at, ir.count(b));
        EXPECT_EQ((ir.inst(b, at).flags & IRF_IMM) == 0, c.in_register);
    }
}

TEST(OptPipeline, Arm64AddressesAreSplitToFit) {
    struct Case {
        uint8_t kind;
        int32_t scale;
        int64_t disp;
        bool split;
        int64_t lea_disp;
        int64_t access_disp;
        bool access_index;   // the access keeps the index (the lea took the displacement)
    } cases[] = {
        {IR_ADDR_VALUE, 8, 0, false, 0, 0, false},
        {IR_ADDR_VALUE, 4, 0, true, 0, 0, false},
        {IR_ADDR_FRAME, 8, -8, true, -4096, 4088, false},
        {IR_ADDR_VALUE, 8, 32, true, 32, 0, true},
        {IR_ADDR_VALUE, 1, -1, true, -1, 0, true},
        {IR_ADDR_FRAME, 8, 64, true, 64, 0, true},
        {IR_ADDR_VALUE, 4, 32, true, 0, 32, false},
    };
    for (const Case& c : cases) {
        VerifyAll verify;
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t base = ir.value(), index = ir.value(), x = ir.value();
        ir.load(b, base, ir_addr_frame(-16), 8);
        ir.load(b, index, ir_addr_frame(-24), 8);
        IrAddr a = c.kind == IR_ADDR_VALUE ? ir_addr_value(base, c.disp) : ir_addr_frame(c.disp);
        a.index = index;
        a.scale = c.scale;
        ir.load(b, x, a, 8);
        ir.print(b, x);
        ir.ret(b);
        opt_run_pipeline(&ir.f, &a64_opt_target);
        // The access is the block's last load (unused loads went away).
        int32_t at = ir.count(b) - 1;
        while (at > 0 && ir.inst(b, at).op != IR_LOAD) at--;
        const IrInst& access = ir.inst(b, at);
        ASSERT_EQ(access.op, IR_LOAD);
        if (!c.split) {
            EXPECT_EQ(access.addr.index, index);
            continue;
        }
        const IrInst& lea = ir.inst(b, at - 1);
        ASSERT_EQ(lea.op, IR_LEA);
        EXPECT_EQ(lea.addr.disp, c.lea_disp);
        EXPECT_EQ(access.addr.kind, IR_ADDR_VALUE);
        EXPECT_EQ(access.addr.base, lea.dst);
        EXPECT_EQ(access.addr.index, c.access_index ? index : -1);
        EXPECT_EQ(lea.addr.index, c.access_index ? -1 : index);
        EXPECT_EQ(access.addr.disp, c.access_disp);
    }
}

// Fields of an element at [base + index]: where two accesses of a block at
// that base and index have displacements, each of them, and the field-0
// access too, reads through base + index computed into a register once. A
// lone access with a displacement takes base + displacement into a register
// instead (in a loop that part stays) and keeps the index; field 0 then, and
// also alone or beside fields of another block, keeps base and index.
TEST(OptPipeline, Arm64FieldsShareTheElementsAddress) {
    struct Case {
        const char* what;
        std::vector<int64_t> fields;   // besides field 0, in its block
        bool other_block;              // the fields are in another block
        bool shared;
    } cases[] = {
        {"with fields 8 and 16 in its block", {8, 16}, false, true},
        {"with field 8 alone in its block", {8}, false, false},
        {"alone", {}, false, false},
        {"fields 8 and 16 in another block", {8, 16}, true, false},
    };
    for (const Case& c : cases) {
        VerifyAll verify;
        IrBuilder ir;
        int32_t b = ir.block(), other = ir.block();
        int32_t base = ir.value(), index = ir.value(), x = ir.value();
        ir.load(b, base, ir_addr_frame(-16), 8);
        ir.load(b, index, ir_addr_frame(-24), 8);
        IrAddr field0 = ir_addr_value(base, 0);
        field0.index = index;
        field0.scale = 1;
        ir.load(b, x, field0, 8);
        ir.print(b, x);
        int32_t at = c.other_block ? other : b;
        if (c.other_block) ir.jmp(b, other);
        std::vector<int32_t> values;
        for (int64_t disp : c.fields) {
            IrAddr field = field0;
            field.disp = disp;
            values.push_back(ir.value());
            ir.load(at, values.back(), field, 8);
            ir.print(at, values.back());
        }
        ir.ret(at);
        opt_run_pipeline(&ir.f, &a64_opt_target);
        auto load_of = [&](int32_t block, int32_t v) -> const IrInst* {
            for (int32_t n = 0; n < ir.count(block); n++)
                if (ir.inst(block, n).op == IR_LOAD && ir.inst(block, n).dst == v) return &ir.inst(block, n);
            return nullptr;
        };
        const IrInst* first = load_of(b, x);
        ASSERT_NE(first, nullptr) << c.what;
        if (!c.shared) {
            EXPECT_EQ(first->addr.base, base) << c.what;
            EXPECT_EQ(first->addr.index, index) << c.what;
            if (c.fields.size() == 1) {
                const IrInst* lone = load_of(at, values[0]);
                ASSERT_NE(lone, nullptr) << c.what;
                EXPECT_EQ(lone->addr.index, index) << c.what;
                EXPECT_EQ(lone->addr.disp, 0) << c.what;
            }
            continue;
        }
        EXPECT_EQ(first->addr.index, -1) << c.what;
        EXPECT_EQ(first->addr.disp, 0) << c.what;
        for (size_t k = 0; k < values.size(); k++) {
            const IrInst* field = load_of(at, values[k]);
            ASSERT_NE(field, nullptr) << c.what;
            EXPECT_EQ(field->addr.base, first->addr.base) << c.what;
            EXPECT_EQ(field->addr.index, -1) << c.what;
            EXPECT_EQ(field->addr.disp, c.fields[k]) << c.what;
        }
    }
}

// A load, store or lea through a value one lea of a global or a frame slot
// makes (directly or through copies) takes that address; a global's address
// takes no index, and a value defined twice is no constant.
TEST(OptPipeline, ConstantAddressBasesFoldIntoTheirAccesses) {
    struct Case {
        const char* what;
        bool frame;            // the lea makes a frame slot's address, else a global's
        bool through_copy;     // the access reads a mov of the lea's value
        bool indexed;          // the access has an index
        bool defined_twice;
        uint8_t access;        // IR_LOAD, IR_STORE or IR_LEA
        bool folded;
    } cases[] = {
        {"a field of a global", false, false, false, false, IR_LOAD, true},
        {"through a copy", false, true, false, false, IR_STORE, true},
        {"an address within a global", false, false, false, false, IR_LEA, true},
        {"an element of a global", false, false, true, false, IR_LOAD, false},
        {"an element of a frame slot", true, false, true, false, IR_LOAD, true},
        {"a base written twice", false, false, false, true, IR_LOAD, false},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t p = c.defined_twice ? ir.var() : ir.value(), q = ir.value(), i = ir.value(), x = ir.value();
        ir.load(b, i, ir_addr_frame(-8), 8);
        IrInst* lea = ir.at(b, IR_LEA);
        lea->width = 64;
        lea->dst = p;
        lea->addr = c.frame ? ir_addr_frame(-64) : ir_addr_data(96);
        if (c.defined_twice) ir.imm(b, p, 0);
        int32_t base = p;
        if (c.through_copy) {
            ir.mov(b, q, p);
            base = q;
        }
        IrAddr at = ir_addr_value(base, 16);
        if (c.indexed) at = ir_addr_add_index(&ir.f, at, i, 8);
        if (c.access == IR_STORE) {
            ir.store(b, at, i, 8);
        } else if (c.access == IR_LEA) {
            IrInst* access = ir.at(b, IR_LEA);
            access->width = 64;
            access->dst = x;
            access->addr = at;
        } else {
            ir.load(b, x, at, 8);
        }
        int32_t n = ir.count(b) - 1;
        if (c.access != IR_STORE) ir.print(b, x);
        ir.ret(b);
        EXPECT_EQ(opt_fold_constant_bases(&ir.f), c.folded) << c.what;
        const IrAddr& got = ir.inst(b, n).addr;
        if (!c.folded) {
            EXPECT_EQ(got.kind, IR_ADDR_VALUE) << c.what;
            continue;
        }
        EXPECT_EQ(got.kind, c.frame ? IR_ADDR_FRAME : IR_ADDR_DATA) << c.what;
        EXPECT_EQ(got.disp, c.frame ? -48 : 16) << c.what;
        EXPECT_EQ(got.data_off, c.frame ? 0 : 96) << c.what;
        EXPECT_EQ(got.index, c.indexed ? i : -1) << c.what;
        EXPECT_EQ(got.scale, c.indexed ? 8 : 1) << c.what;
        ir.expect_valid();
    }
}

// A signed remainder by 2^k read only by tests against 0 for equality is an
// and with 2^k - 1 (the low bits are 0 together, whatever the sign); any
// other reader, another divisor or a mask the target's and cannot carry keeps
// the remainder.
TEST(OptPipeline, RemaindersOnlyTestedAgainstZeroBecomeAnds) {
    struct Case {
        const char* what;
        int64_t divisor;
        uint8_t reader;        // IR_BR or IR_SET
        uint8_t cond;
        bool also_printed;
        bool a64;
        bool becomes_and;
    } cases[] = {
        {"x % 2 == 0, a branch", 2, IR_BR, IR_COND_E, false, false, true},
        {"x % 8 != 0, a set", 8, IR_SET, IR_COND_NE, false, false, true},
        {"also printed", 2, IR_BR, IR_COND_E, true, false, false},
        {"x % 2 < 0", 2, IR_BR, IR_COND_L, false, false, false},
        {"x % 6", 6, IR_BR, IR_COND_E, false, false, false},
        {"x % 2^40 on x86-64", (int64_t)1 << 40, IR_BR, IR_COND_E, false, false, false},
        {"x % 2^40 on ARM64", (int64_t)1 << 40, IR_BR, IR_COND_E, false, true, true},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block(), yes = ir.block(), no = ir.block();
        int32_t x = ir.value(), r = ir.value(), s = ir.value();
        ir.load(b, x, ir_addr_frame(-8), 8);
        ir.opi(b, IR_SMOD, 64, r, x, c.divisor);
        if (c.also_printed) ir.print(b, r);
        if (c.reader == IR_SET) {
            IrInst* set = ir.opi(b, IR_SET, 64, s, r, 0);
            set->cond = c.cond;
            ir.print(b, s);
            ir.jmp(b, yes);
        } else {
            ir.br(b, c.cond, r, 0, yes, no, 64);
        }
        ir.ret(yes);
        ir.ret(no);
        int32_t* uses = (int32_t*)xcalloc((size_t)ir.f.value_count, sizeof(int32_t));
        int32_t* defs = (int32_t*)xcalloc((size_t)ir.f.value_count, sizeof(int32_t));
        ir_count_uses(&ir.f, uses, defs);
        bool changed = opt_remainder_zero_tests(&ir.f, opt_target_of(c.a64), defs);
        free(uses);
        free(defs);
        ir.expect_valid();
        const IrInst& got = ir.inst(b, 1);
        EXPECT_EQ(changed, c.becomes_and) << c.what;
        EXPECT_EQ(got.op, c.becomes_and ? IR_AND : IR_SMOD) << c.what;
        EXPECT_EQ(got.imm, c.becomes_and ? c.divisor - 1 : c.divisor) << c.what;
    }
}

// r = x % m; store r; q = x / m; print q: the division moves up before the
// remainder, which reads its quotient, and the old division becomes a copy;
// a remainder whose constant the target cannot multiply by as an immediate
// then becomes m, a product and a subtraction. Nothing moves past a write of
// x, for other constants or kinds, powers of two, or a remainder that is all
// dividend.
TEST(OptPipeline, QuotientsMoveBeforeTheirRemainders) {
    struct Case {
        const char* what;
        uint8_t rem_op, div_op;
        int64_t rem_by, div_by;
        bool x_written;        // x = x + 1 between the two
        bool in_place;         // x = x / m
        bool below32;          // both marked as reading a dividend below 2^32
        bool a64;
        int moved;             // 0: unchanged, 1: moved, 2: moved and spelled out
    } cases[] = {
        {"unsigned by 10", IR_UMOD, IR_UDIV, 10, 10, false, false, false, false, 1},
        {"signed by 7", IR_SMOD, IR_SDIV, 7, 7, false, false, false, false, 1},
        {"in place", IR_UMOD, IR_UDIV, 1000000000, 1000000000, false, true, false, false, 1},
        {"by 10^9 on ARM64", IR_UMOD, IR_UDIV, 1000000000, 1000000000, false, false, false, true, 2},
        {"by 2^33 + 1 on x86-64", IR_UMOD, IR_UDIV, 0x200000001ll, 0x200000001ll, false, false, false, false, 2},
        {"by 3 on ARM64", IR_UMOD, IR_UDIV, 3, 3, false, false, false, true, 1},
        {"x written between", IR_UMOD, IR_UDIV, 10, 10, true, false, false, false, 0},
        {"other constant", IR_UMOD, IR_UDIV, 10, 100, false, false, false, false, 0},
        {"signed remainder, unsigned quotient", IR_SMOD, IR_UDIV, 10, 10, false, false, false, false, 0},
        {"power of two", IR_UMOD, IR_UDIV, 16, 16, false, false, false, false, 0},
        {"below 2^32 by 2^33 + 1", IR_UMOD, IR_UDIV, 0x200000001ll, 0x200000001ll, false, false, true, false, 0},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t x = ir.var(), r = ir.value(), q = c.in_place ? x : ir.value();
        ir.load(b, x, ir_addr_frame(-8), 8);
        IrInst* rem = ir.opi(b, c.rem_op, 64, r, x, c.rem_by);
        if (c.below32) rem->size = 32;
        ir.store(b, ir_addr_frame(-16), r, 8);
        if (c.x_written) ir.opi(b, IR_ADD, 64, x, x, 1);
        IrInst* div = ir.opi(b, c.div_op, 64, q, x, c.div_by);
        if (c.below32) div->size = 32;
        ir.print(b, q);
        ir.ret(b);
        int32_t before = ir.count(b);
        EXPECT_EQ(opt_quotients_before_remainders(&ir.f, opt_target_of(c.a64)), c.moved != 0) << c.what;
        ir.expect_valid();
        if (c.moved == 0) {
            EXPECT_EQ(ir.count(b), before) << c.what;
            EXPECT_EQ(ir.inst(b, 1).op, c.rem_op) << c.what;
            EXPECT_EQ(ir.inst(b, 1).cond, 0) << c.what;
            continue;
        }
        const IrInst& quotient = ir.inst(b, 1);
        EXPECT_EQ(quotient.op, c.div_op) << c.what;
        EXPECT_EQ(quotient.a, x) << c.what;
        EXPECT_EQ(quotient.imm, c.div_by) << c.what;
        int32_t at = 2;
        if (c.moved == 2) {
            // m in a value, q * m, then x - q * m into r.
            EXPECT_EQ(ir.inst(b, 2).op, IR_IMM) << c.what;
            EXPECT_EQ(ir.inst(b, 2).imm, c.rem_by) << c.what;
            const IrInst& product = ir.inst(b, 3);
            EXPECT_EQ(product.op, IR_MUL) << c.what;
            EXPECT_EQ(product.a, quotient.dst) << c.what;
            EXPECT_EQ(product.b, ir.inst(b, 2).dst) << c.what;
            const IrInst& difference = ir.inst(b, 4);
            EXPECT_EQ(difference.op, IR_SUB) << c.what;
            EXPECT_EQ(difference.dst, r) << c.what;
            EXPECT_EQ(difference.a, x) << c.what;
            EXPECT_EQ(difference.b, product.dst) << c.what;
            at = 4;
        } else {
            const IrInst& remainder = ir.inst(b, 2);
            EXPECT_EQ(remainder.op, c.rem_op) << c.what;
            EXPECT_EQ(remainder.cond, IR_DIVB_QUOTIENT) << c.what;
            EXPECT_EQ(remainder.b, quotient.dst) << c.what;
            EXPECT_EQ(remainder.dst, r) << c.what;
        }
        EXPECT_EQ(ir.inst(b, at + 1).op, IR_STORE) << c.what;
        const IrInst& copy = ir.inst(b, at + 2);
        EXPECT_EQ(copy.op, IR_MOV) << c.what;
        EXPECT_EQ(copy.dst, q) << c.what;
        EXPECT_EQ(copy.a, quotient.dst) << c.what;
    }
}

// x / y and x % y in one block, in either order: the first becomes the
// division into a fresh value q, the division a copy of q and the remainder
// x - q * y. Not across a write of x or y (the first's own result included),
// nor for another divisor, kinds of different signs or 32-bit widths.
TEST(OptPipeline, DivisionsAndRemaindersByAValueShareOneDivide) {
    struct Case {
        const char* what;
        uint8_t first_op, second_op;
        uint8_t width;
        int written;          // 0: nothing, 1: x written between, 2: y written between, 3: the first writes x
        bool other_divisor;
        bool paired;
    } cases[] = {
        {"remainder first", IR_SMOD, IR_SDIV, 64, 0, false, true},
        {"division first", IR_SDIV, IR_SMOD, 64, 0, false, true},
        {"unsigned", IR_UMOD, IR_UDIV, 64, 0, false, true},
        {"x written between", IR_SMOD, IR_SDIV, 64, 1, false, false},
        {"y written between", IR_SDIV, IR_SMOD, 64, 2, false, false},
        {"remainder into x", IR_SMOD, IR_SDIV, 64, 3, false, false},
        {"another divisor", IR_SMOD, IR_SDIV, 64, 0, true, false},
        {"signs differ", IR_SMOD, IR_UDIV, 64, 0, false, false},
        {"32 bits", IR_SMOD, IR_SDIV, 32, 0, false, false},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t x = ir.var(), y = ir.var(), z = ir.value(), r = ir.value(), q = ir.value();
        ir.load(b, x, ir_addr_frame(-8), 8);
        ir.load(b, y, ir_addr_frame(-16), 8);
        ir.load(b, z, ir_addr_frame(-24), 8);
        ir.op(b, c.first_op, c.width, c.written == 3 ? x : r, x, y);
        if (c.written == 1) ir.opi(b, IR_ADD, 64, x, x, 1);
        if (c.written == 2) ir.opi(b, IR_ADD, 64, y, y, 1);
        ir.op(b, c.second_op, c.width, q, x, c.other_divisor ? z : y);
        ir.print(b, q);
        ir.print(b, c.written == 3 ? x : r);
        ir.ret(b);
        int32_t before = ir.count(b);
        EXPECT_EQ(opt_quotients_before_remainders(&ir.f, opt_target_of(false)), c.paired) << c.what;
        ir.expect_valid();
        if (!c.paired) {
            EXPECT_EQ(ir.count(b), before) << c.what;
            continue;
        }
        bool remainder_first = c.first_op == IR_SMOD || c.first_op == IR_UMOD;
        int32_t remainder = remainder_first ? r : q, division = remainder_first ? q : r;
        const IrInst& quotient = ir.inst(b, 3);
        EXPECT_EQ(quotient.op, c.first_op == IR_UMOD ? IR_UDIV : IR_SDIV) << c.what;
        EXPECT_EQ(quotient.a, x) << c.what;
        EXPECT_EQ(quotient.b, y) << c.what;
        EXPECT_TRUE(quotient.dst != q && quotient.dst != r) << c.what;
        // Then the product, the difference and the copy, in the order the
        // remainder and the division came in.
        int32_t at = remainder_first ? 4 : 5;
        const IrInst& product = ir.inst(b, at);
        EXPECT_EQ(product.op, IR_MUL) << c.what;
        EXPECT_EQ(product.a, quotient.dst) << c.what;
        EXPECT_EQ(product.b, y) << c.what;
        const IrInst& difference = ir.inst(b, at + 1);
        EXPECT_EQ(difference.op, IR_SUB) << c.what;
        EXPECT_EQ(difference.dst, remainder) << c.what;
        EXPECT_EQ(difference.a, x) << c.what;
        EXPECT_EQ(difference.b, product.dst) << c.what;
        const IrInst& copy = ir.inst(b, remainder_first ? 6 : 4);
        EXPECT_EQ(copy.op, IR_MOV) << c.what;
        EXPECT_EQ(copy.dst, division) << c.what;
        EXPECT_EQ(copy.a, quotient.dst) << c.what;
        // A second run finds nothing more to pair.
        EXPECT_FALSE(opt_quotients_before_remainders(&ir.f, opt_target_of(false))) << c.what;
    }
}

// t = load [p]; (between); c = xor t c: the load moves down to the xor,
// which reads it second. Not past a store, a write of p, a division or a
// read of t; not when t is read twice, nor when the reader's other operand
// is loaded right before it (that load is already its memory operand); a
// compare takes the load on either side.
TEST(OptPipeline, LoadsMoveDownBesideTheirReader) {
    enum Between { SHIFT, STORE, BASE_WRITTEN, DIVIDE, READ_AGAIN, OTHER_LOADED, COMPARE };
    struct {
        const char* what;
        Between between;
        bool moved;
    } cases[] = {
        {"a shift", SHIFT, true},         {"a store", STORE, false},
        {"p written", BASE_WRITTEN, false}, {"a division", DIVIDE, false},
        {"t read twice", READ_AGAIN, false}, {"the other operand loaded last", OTHER_LOADED, false},
        {"a compare", COMPARE, true},
    };
    for (const auto& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block(), yes = ir.block(), no = ir.block();
        int32_t p = ir.var(), q = ir.var(), cv = ir.var(), t = ir.value(), u = ir.value(), d = ir.value();
        ir.load(b, p, ir_addr_frame(-8), 8);
        ir.load(b, q, ir_addr_frame(-16), 8);
        ir.load(b, cv, ir_addr_frame(-24), 8);
        int32_t at = ir.count(b);
        ir.load(b, t, ir_addr_value(p, 0), 8);
        switch (c.between) {
        case STORE: ir.store(b, ir_addr_value(q, 0), cv, 8); break;
        case BASE_WRITTEN: ir.opi(b, IR_ADD, 64, p, p, 8); break;
        case DIVIDE: ir.op(b, IR_SDIV, 64, d, q, cv); break;
        case OTHER_LOADED: ir.load(b, u, ir_addr_value(q, 0), 8); break;
        default: ir.opi(b, IR_SHR, 64, cv, cv, 8); break;
        }
        if (c.between == READ_AGAIN) ir.op(b, IR_ADD, 64, d, t, t);
        if (c.between == COMPARE) {
            ir.brr(b, IR_COND_L, t, cv, yes, no, 64);
        } else {
            ir.op(b, IR_XOR, 64, cv, t, c.between == OTHER_LOADED ? u : cv);
            ir.print(b, cv);
            ir.jmp(b, yes);
        }
        ir.ret(yes);
        ir.ret(no);
        std::vector<IrInst> before(&ir.f.blocks[b].insts[0], &ir.f.blocks[b].insts[0] + ir.count(b));
        EXPECT_EQ(opt_loads_beside_readers(&ir.f), c.moved) << c.what;
        ir.expect_valid();
        if (!c.moved) {
            for (int32_t k = 0; k < ir.count(b); k++) {
                EXPECT_EQ(ir.inst(b, k).op, before[k].op) << c.what << " " << k;
                EXPECT_EQ(ir.inst(b, k).a, before[k].a) << c.what << " " << k;
                EXPECT_EQ(ir.inst(b, k).b, before[k].b) << c.what << " " << k;
            }
            continue;
        }
        // The shift first, then the load, then its reader.
        EXPECT_EQ(ir.inst(b, at).op, IR_SHR) << c.what;
        EXPECT_EQ(ir.inst(b, at + 1).op, IR_LOAD) << c.what;
        EXPECT_EQ(ir.inst(b, at + 1).dst, t) << c.what;
        const IrInst& reader = ir.inst(b, at + 2);
        if (c.between == COMPARE) {
            EXPECT_EQ(reader.op, IR_BR) << c.what;
            EXPECT_EQ(reader.a, t) << c.what;
        } else {
            EXPECT_EQ(reader.op, IR_XOR) << c.what;
            EXPECT_EQ(reader.a, cv) << c.what;
            EXPECT_EQ(reader.b, t) << c.what;
        }
    }
}

// Runs the branch-to-set pass and checks that block b's branch became a
// jump to join when expected, and stayed a branch otherwise. True when the
// jump is there for the caller to check what leads to it.
bool branch_became_jump(IrBuilder& ir, int32_t b, int32_t join, bool expected, const char* what) {
    bool changed = opt_branches_to_sets(&ir.f);
    ir.expect_valid();
    EXPECT_EQ(changed, expected) << what;
    const IrInst& last = ir.inst(b, ir.count(b) - 1);
    if (!expected) {
        EXPECT_EQ(last.op, IR_BR) << what;
        return false;
    }
    EXPECT_EQ(last.op, IR_JMP) << what;
    EXPECT_EQ(last.target, join) << what;
    return last.op == IR_JMP;
}

// x = before; if a cond 5 (or not, for side 1) then x = after end; print x.
// With before and after 0 and 1 in either order (constants, or copies of a
// value defined once as one) and before set in the branching block, x
// becomes the comparison's set, on the condition that leads to 1, and the
// branch a jump; anything else keeps the branch.
TEST(OptPipeline, BranchesAroundAZeroOrOneBecomeSets) {
    enum Shape : uint8_t { PLAIN, READ_BETWEEN, BRANCH_READS_X, SECOND_WAY_IN, SET_IN_ENTRY, ARM_COPIES, ARM_COPIES_VAR };
    struct Case {
        const char* what;
        int64_t before, after;
        int side;
        uint8_t cond;
        Shape shape;
        uint8_t set_cond;   // 0: the branch stays
    } cases[] = {
        {"1, then 0 when equal", 1, 0, 0, IR_COND_E, PLAIN, IR_COND_NE},
        {"0, then 1 when less", 0, 1, 0, IR_COND_L, PLAIN, IR_COND_L},
        {"0, then 1 when not less", 0, 1, 1, IR_COND_L, PLAIN, IR_COND_GE},
        {"1, then 0 when not below", 1, 0, 1, IR_COND_B, PLAIN, IR_COND_B},
        {"read between", 1, 0, 0, IR_COND_E, READ_BETWEEN, 0},
        {"1, then 1", 1, 1, 0, IR_COND_E, PLAIN, 0},
        {"0, then 7", 0, 7, 0, IR_COND_E, PLAIN, 0},
        {"the branch reads x", 0, 1, 0, IR_COND_E, BRANCH_READS_X, 0},
        {"another way into the arm", 0, 1, 0, IR_COND_E, SECOND_WAY_IN, 0},
        {"set in the block before", 0, 1, 0, IR_COND_E, SET_IN_ENTRY, 0},
        {"1, then a copy of a 0", 1, 0, 0, IR_COND_E, ARM_COPIES, IR_COND_NE},
        {"1, then a copy of a value set twice", 1, 0, 0, IR_COND_E, ARM_COPIES_VAR, 0},
    };
    for (const Case& c : cases) {
        VerifyAll verify;
        IrBuilder ir;
        int32_t entry = ir.block(), b = ir.block(), arm = ir.block(), join = ir.block();
        int32_t x = ir.value(), a = ir.value();
        ir.f.values[x].is_var = 1;
        ir.load(entry, a, ir_addr_frame(-8), 8);
        int32_t z = ir.value();   // the arm's copy reads it
        if (c.shape == ARM_COPIES || c.shape == ARM_COPIES_VAR) ir.imm(entry, z, c.after);
        if (c.shape == SET_IN_ENTRY) ir.imm(entry, x, c.before);
        if (c.shape == SECOND_WAY_IN)
            ir.br(entry, IR_COND_G, a, 100, arm, b, 64);
        else
            ir.jmp(entry, b);
        if (c.shape != SET_IN_ENTRY) ir.imm(b, x, c.before);
        if (c.shape == READ_BETWEEN) ir.print(b, x);
        int32_t tested = c.shape == BRANCH_READS_X ? x : a;
        ir.br(b, c.cond, tested, 5, c.side == 0 ? arm : join, c.side == 0 ? join : arm, 64);
        if (c.shape == ARM_COPIES || c.shape == ARM_COPIES_VAR) {
            if (c.shape == ARM_COPIES_VAR) ir.imm(join, z, c.after);
            IrInst* copy = ir.at(arm, IR_MOV);
            copy->dst = x;
            copy->a = z;
            copy->width = 64;
        } else {
            ir.imm(arm, x, c.after);
        }
        ir.jmp(arm, join);
        ir.print(join, x);
        ir.ret(join);
        if (!branch_became_jump(ir, b, join, c.set_cond != 0, c.what)) continue;
        const IrInst& set = ir.inst(b, ir.count(b) - 2);
        ASSERT_EQ(set.op, IR_SET) << c.what;
        EXPECT_EQ(set.dst, x) << c.what;
        EXPECT_EQ(set.a, a) << c.what;
        EXPECT_EQ(set.imm, 5) << c.what;
        EXPECT_EQ(set.cond, c.set_cond) << c.what;
        EXPECT_EQ(ir.count_op(IR_IMM), c.shape == ARM_COPIES ? 1 : 0) << c.what;
        EXPECT_EQ(ir.count_op(IR_MOV), 0) << c.what;
    }
}

// The same choice in memory: store.1 before [p + i]; r = ...; if r cond 3
// (or not, for side 1) then store.1 after [p + i] end. With before and after
// 0 and 1 the block stores the comparison's set there after r, and jumps to
// the join; a load or another store between, p or i written between, an
// address or size that differs, or constants other than 0 and 1 keep the
// branch.
TEST(OptPipeline, AZeroOrOneStoredOnBothWaysBecomesAStoredSet) {
    enum Shape : uint8_t { PLAIN, LOAD_BETWEEN, STORE_BETWEEN, INDEX_WRITTEN, OTHER_ADDRESS, OTHER_SIZE };
    struct Case {
        const char* what;
        int64_t before, after;
        int side;
        Shape shape;
        uint8_t set_cond;   // 0: the branch stays
    } cases[] = {
        {"0, then 1 when below", 0, 1, 0, PLAIN, IR_COND_B},
        {"1, then 0 when below", 1, 0, 0, PLAIN, IR_COND_AE},
        {"0, then 1 when not below", 0, 1, 1, PLAIN, IR_COND_AE},
        {"a load between", 0, 1, 0, LOAD_BETWEEN, 0},
        {"a store between", 0, 1, 0, STORE_BETWEEN, 0},
        {"i written between", 0, 1, 0, INDEX_WRITTEN, 0},
        {"another address", 0, 1, 0, OTHER_ADDRESS, 0},
        {"another size", 0, 1, 0, OTHER_SIZE, 0},
        {"0, then 2", 0, 2, 0, PLAIN, 0},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t entry = ir.block(), b = ir.block(), arm = ir.block(), join = ir.block();
        int32_t p = ir.value(), i = ir.var(), r = ir.value(), q = ir.value();
        ir.load(entry, p, ir_addr_frame(-8), 8);
        ir.load(entry, i, ir_addr_frame(-16), 8);
        ir.jmp(entry, b);
        IrAddr at = ir_addr_add_index(&ir.f, ir_addr_value(p, 0), i, 1);
        IrInst* early = ir.store(b, at, -1, 1);
        early->flags = IRF_IMM;
        early->imm = c.before;
        if (c.shape == LOAD_BETWEEN) ir.load(b, q, ir_addr_value(p, 8), 8);
        if (c.shape == STORE_BETWEEN) ir.store(b, ir_addr_value(p, 8), i, 8);
        if (c.shape == INDEX_WRITTEN) ir.opi(b, IR_ADD, 64, i, i, 1);
        ir.opi(b, IR_SHR, 64, r, i, 3);
        ir.br(b, IR_COND_B, r, 3, c.side == 0 ? arm : join, c.side == 0 ? join : arm, 64);
        IrAddr late_at = at;
        if (c.shape == OTHER_ADDRESS) late_at.disp = 1;
        IrInst* late = ir.store(arm, late_at, -1, c.shape == OTHER_SIZE ? 2 : 1);
        late->flags = IRF_IMM;
        late->imm = c.after;
        ir.jmp(arm, join);
        ir.print(join, i);
        ir.ret(join);
        if (!branch_became_jump(ir, b, join, c.set_cond != 0, c.what)) continue;
        // ... r = i >> 3; t = set r cond 3; store.1 t [p + i]; jmp join.
        const IrInst& store = ir.inst(b, ir.count(b) - 2);
        const IrInst& set = ir.inst(b, ir.count(b) - 3);
        ASSERT_EQ(set.op, IR_SET) << c.what;
        EXPECT_EQ(set.a, r) << c.what;
        EXPECT_EQ(set.imm, 3) << c.what;
        EXPECT_EQ(set.cond, c.set_cond) << c.what;
        ASSERT_EQ(store.op, IR_STORE) << c.what;
        EXPECT_EQ(store.a, set.dst) << c.what;
        EXPECT_FALSE(store.flags & IRF_IMM) << c.what;
        EXPECT_EQ(store.size, 1) << c.what;
        EXPECT_EQ(store.addr.base, p) << c.what;
        EXPECT_EQ(store.addr.index, i) << c.what;
        EXPECT_EQ(ir.count_op(IR_STORE), 1) << c.what;
    }
}

// Two loads of neighbouring words at p with one instruction between: the
// second moves up beside the first unless that instruction forbids it; and
// two stores of them the same way, the first moving down.
TEST(OptPipeline, NeighbouringWordsAreBroughtSideBySide) {
    enum Between : uint8_t {
        ARITHMETIC,      // of other values
        LOAD_ELSEWHERE,  // through another pointer
        STORE_ELSEWHERE, // through another pointer
        STORE_OTHER_WORD,// at p, another word
        CALL,
        WRITES_BASE,     // p itself
        READS_MOVED,     // the value the second load writes, or the first store reads
        WRITES_MOVED,
    };
    struct Case {
        const char* what;
        bool stores;
        Between between;
        int64_t second_disp;   // the first access is at p + 0
        bool is_float;
        bool moves;
    } cases[] = {
        {"loads past arithmetic", false, ARITHMETIC, 8, false, true},
        {"loads past a load elsewhere", false, LOAD_ELSEWHERE, -8, false, true},
        {"loads past a store elsewhere", false, STORE_ELSEWHERE, 8, false, false},
        {"loads past a store of another word", false, STORE_OTHER_WORD, 8, false, true},
        {"loads past a call", false, CALL, 8, false, false},
        {"loads past a write of the base", false, WRITES_BASE, 8, false, false},
        {"loads past a read of the loaded value", false, READS_MOVED, 8, false, false},
        {"loads past a write of the loaded value", false, WRITES_MOVED, 8, false, false},
        {"loads 16 apart", false, ARITHMETIC, 16, false, false},
        {"float loads", false, ARITHMETIC, 8, true, true},
        {"stores past arithmetic", true, ARITHMETIC, 8, false, true},
        {"stores past a load elsewhere", true, LOAD_ELSEWHERE, 8, false, false},
        {"stores past a store of another word", true, STORE_OTHER_WORD, -8, false, true},
        {"stores past a write of the stored value", true, WRITES_MOVED, 8, false, false},
        {"stores past a read of the stored value", true, READS_MOVED, 8, false, true},
        {"stores past a write of the base", true, WRITES_BASE, 8, false, false},
        {"float stores", true, ARITHMETIC, -8, true, true},
    };
    for (const Case& c : cases) {
        VerifyAll verify;
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t ptr = ir.value(), other = ir.value(), k = ir.value(), m = ir.value();
        uint8_t cls = c.is_float ? IR_FLOAT : IR_INT;
        int32_t u = ir.value(cls, c.is_float ? 64 : 0), w = ir.value(cls, c.is_float ? 64 : 0);
        ir.load(b, ptr, ir_addr_frame(-8), 8);
        ir.load(b, other, ir_addr_frame(-16), 8);
        ir.load(b, k, ir_addr_frame(-24), 8);
        if (c.stores) {
            ir.load(b, u, ir_addr_frame(-32), 8);
            ir.load(b, w, ir_addr_frame(-40), 8);
        }
        auto first = [&] {
            if (c.stores) ir.store(b, ir_addr_value(ptr, 0), u, 8);
            else ir.load(b, u, ir_addr_value(ptr, 0), 8);
        };
        first();
        int32_t at = ir.count(b) - 1;
        // The value the moved access writes (the second load) or reads (the first store).
        int32_t moved = c.stores ? u : w;
        switch (c.between) {
        case ARITHMETIC: ir.opi(b, IR_ADD, 64, m, k, 1); break;
        case LOAD_ELSEWHERE: ir.load(b, m, ir_addr_value(other, 0), 8); break;
        case STORE_ELSEWHERE: ir.store(b, ir_addr_value(other, 0), k, 8); break;
        case STORE_OTHER_WORD: ir.store(b, ir_addr_value(ptr, c.second_disp > 0 ? 24 : -24), k, 8); break;
        case CALL: ir.print(b, k); break;
        case WRITES_BASE: ir.opi(b, IR_ADD, 64, ptr, ptr, 8); break;
        case READS_MOVED:
            if (c.is_float) ir.op(b, IR_FADD, 64, m, moved, moved);
            else ir.opi(b, IR_ADD, 64, m, moved, 1);
            break;
        case WRITES_MOVED:
            if (c.is_float) ir.op(b, IR_FADD, 64, moved, moved, moved);
            else ir.opi(b, IR_ADD, 64, moved, k, 1);
            break;
        }
        if (c.stores) ir.store(b, ir_addr_value(ptr, c.second_disp), w, 8);
        else ir.load(b, w, ir_addr_value(ptr, c.second_disp), 8);
        if (c.is_float) {
            for (int32_t n = 0; n < ir.count(b); n++) {
                IrInst* i = &ir.f.blocks[b].insts[n];
                if (i->op == IR_STORE && (i->a == u || i->a == w)) i->flags |= IRF_FLOAT;
            }
        }
        if (!c.stores) {
            ir.print(b, m);
        }
        ir.ret(b);
        bool changed = opt_cluster_memory(&ir.f);
        ir.expect_valid();
        EXPECT_EQ(changed, c.moves) << c.what;
        // Moved: the two accesses at p are side by side where the first one was
        // (a store's partner), or right after it (a load's).
        const IrInst& one = ir.inst(b, c.moves && c.stores ? at + 1 : at);
        const IrInst& two = ir.inst(b, c.moves && c.stores ? at + 2 : at + 1);
        uint8_t op = c.stores ? IR_STORE : IR_LOAD;
        bool side_by_side = one.op == op && two.op == op && one.addr.base == ptr && two.addr.base == ptr &&
                            one.addr.disp == 0 && two.addr.disp == c.second_disp;
        EXPECT_EQ(side_by_side, c.moves) << c.what;
    }
}

TEST(OptPipeline, Arm64RulesCopyNoBlockTheyLeaveAsItIs) {
    // Copying every block of a huge function for the rewrites of a few cost
    // the ARM64 pipeline twice the memory traffic of x86-64's.
    VerifyAll verify;
    IrBuilder ir;
    int32_t entry = ir.block(), big = ir.block();
    int32_t v = ir.value(), w = ir.value();
    ir.load(entry, v, ir_addr_frame(-8), 8);
    ir.jmp(entry, big);
    ir.opi(big, IR_ADD, 64, w, v, 0x123456789);   // needs a register for its immediate
    ir.ret(big, w);
    const IrInst* untouched = ir.f.blocks[entry].insts;
    opt_run_pipeline(&ir.f, &a64_opt_target);
    EXPECT_EQ(ir.f.blocks[entry].insts, untouched);
    EXPECT_EQ(ir.count_op(IR_IMM), 1);
}

TEST(OptPipeline, JumpThreadingHopsSixteenBlocksAndNeverFollowsASelfLoop) {
    VerifyAll verify;
    IrBuilder ir;
    int32_t entry = ir.block();
    int32_t chain[20];
    for (int32_t& b : chain) b = ir.block();
    int32_t end = ir.block(), self = ir.block();
    int32_t c = ir.value();
    ir.load(entry, c, ir_addr_frame(-8), 8);
    ir.br(entry, IR_COND_NE, c, 0, chain[0], self, 64);
    for (int k = 0; k < 20; k++) ir.jmp(chain[k], k + 1 < 20 ? chain[k + 1] : end);
    ir.ret(end);
    ir.jmp(self, self);
    opt_run_pipeline(&ir.f, &x64_opt_target);
    const IrInst& br = ir.inst(entry, ir.count(entry) - 1);
    EXPECT_EQ(br.target, chain[16]);
    EXPECT_EQ(br.target_false, self);
}

// One function of units many loop units, each a counter counting to a loaded
// n while two variables take turns updating each other; the shape of
// generated code (parsers, tables) that meets the tier as one huge function.
void loop_units(IrBuilder& ir, int32_t units) {
    int32_t entry = ir.block();
    int32_t n = ir.value(), acc = ir.var(), mix = ir.var();
    ir.load(entry, n, ir_addr_frame(-8), 8);
    ir.imm(entry, acc, 0);
    ir.imm(entry, mix, 1);
    ir.jmp(entry, entry + 1);
    for (int32_t k = 0; k < units; k++) {
        int32_t pre = ir.block();
        int32_t l = ir.open_loop(pre);
        int32_t head = ir.block(), body = ir.block();
        ir.close_loop();
        int32_t next = body + 1;  // the next unit's preheader, or the end
        ir.f.loops[l].body = body;
        int32_t i = ir.var(), t = ir.value(), u = ir.value();
        ir.imm(pre, i, 0);
        ir.jmp(pre, head);
        ir.brr(head, IR_COND_L, i, n, body, next, 64);
        ir.opi(body, IR_MUL, 64, t, i, k % 97 + 1);
        ir.op(body, IR_ADD, 64, acc, acc, t);
        ir.opi(body, IR_AND, 64, u, acc, k % 31 + 1);
        ir.op(body, IR_ADD, 64, mix, mix, u);
        ir.opi(body, IR_ADD, 64, i, i, 1);
        ir.jmp(body, head);
    }
    int32_t end = ir.block();
    ir.print(end, acc);
    ir.print(end, mix);
    ir.ret(end);
}

TEST(OptPipeline, FunctionsPastWhatTheTierAffordsAreRefusedWithAReason) {
    {
        IrBuilder ir;
        loop_units(ir, 50);
        EXPECT_TRUE(opt_function_affordable(&ir.f)) << ir.f.reason;
        // The check leaves the blocks' reached flags as they were.
        for (int32_t b = 0; b < ir.f.block_count; b++) EXPECT_EQ(ir.f.blocks[b].flags & 0xff, 0u) << b;
    }
    {
        // A callee's trial runs the check inside its caller's lowering: the
        // caller's block order stays as it was.
        IrBuilder caller, callee;
        loop_units(caller, 3);
        loop_units(callee, 5);
        ir_order_blocks(&caller.f);
        const int32_t* order = ir_block_order;
        int32_t count = ir_block_order_count;
        EXPECT_TRUE(opt_function_affordable(&callee.f));
        EXPECT_EQ(ir_block_order, order);
        EXPECT_EQ(ir_block_order_count, count);
    }
    // Values live across a long chain of blocks: live-in entries of values
    // times blocks, refused just past the budget and taken just under it.
    struct Case {
        int32_t values, blocks;
        bool fits;
    } cases[] = {{4096, 4095, true}, {4096, 4096, false}};
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t entry = ir.block();
        int32_t first = ir.value();
        for (int32_t v = 1; v < c.values; v++) ir.value();
        for (int32_t v = 0; v < c.values; v++) ir.imm(entry, first + v, v);
        ir.jmp(entry, entry + 1);
        for (int32_t k = 0; k < c.blocks; k++) {
            int32_t b = ir.block();
            ir.jmp(b, b + 1);
        }
        int32_t end = ir.block();
        int32_t sum = ir.value();
        ir.imm(end, sum, 0);
        for (int32_t v = 0; v < c.values; v++) ir.op(end, IR_ADD, 64, sum, sum, first + v);
        ir.ret(end, sum);
        // The live-in entries: every value on entry to each chain block and to the end.
        ASSERT_EQ((int64_t)c.values * (c.blocks + 1) <= opt_live_budget, c.fits);
        EXPECT_EQ(opt_function_affordable(&ir.f), c.fits) << c.values << " x " << c.blocks;
        if (!c.fits) {
            EXPECT_STREQ(ir.f.reason,
                         "too large to optimise: its values are live on entry to more than 16777216 blocks in all");
        }
    }
    // Loops nested 4096 deep around 4097 blocks: every block counts once
    // per loop around it.
    {
        IrBuilder ir;
        int32_t entry = ir.block();
        for (int32_t l = 0; l < 4096; l++) ir.open_loop(entry);
        for (int32_t k = 0; k < 4097; k++) ir.jmp(ir.block(), k + 2 <= 4097 ? k + 2 : 1);
        for (int32_t l = 0; l < 4096; l++) ir.close_loop();
        ir.jmp(entry, 1);
        EXPECT_FALSE(opt_function_affordable(&ir.f));
        EXPECT_STREQ(ir.f.reason,
                     "too large to optimise: 16781312 blocks inside loops, counted once per loop around them (at most 16777216)");
    }
}

TEST(OptPipeline, VerifierCatchesBrokenIr) {
    IrBuilder ir;
    int32_t b = ir.block();
    int32_t v = ir.value();
    ir.imm(b, v, 1);
    char message[256] = "";
    EXPECT_FALSE(ir_verify(&ir.f, message));  // no terminator
    ir.ret(b, v);
    EXPECT_TRUE(ir_verify(&ir.f, message)) << message;
    ir.f.blocks[b].insts[1].a = 99;
    EXPECT_FALSE(ir_verify(&ir.f, message));
}

// Fields copied one by one, two loads of neighbours whose values only go to
// two stores at neighbouring places, become one load and one store of both;
// a byte-by-byte copy of four bytes becomes one 4-byte copy in two rounds.
TEST(OptPipeline, NeighbouringFieldCopiesMerge) {
    enum { APART, LOADS_FIRST_ELSEWHERE, ELSEWHERE, OVERLAPPING, READ_AGAIN, STORE_BETWEEN, NOT_NEIGHBOURS,
           STORES_SWAPPED, FOUR_BYTES, BASE_WRITTEN };
    struct Case {
        int v;
        int32_t loads, stores;   // left afterwards
        uint8_t size;            // of the first load left
        int64_t disp;            // of the first store left
    } cases[] = {
        {APART, 1, 1, 8, 24},          {LOADS_FIRST_ELSEWHERE, 1, 1, 8, 0}, {ELSEWHERE, 2, 2, 4, 0},
        {OVERLAPPING, 2, 2, 4, 12},    {READ_AGAIN, 2, 2, 4, 24},           {STORE_BETWEEN, 2, 3, 4, 24},
        {NOT_NEIGHBOURS, 2, 2, 4, 24}, {STORES_SWAPPED, 2, 2, 4, 28},       {FOUR_BYTES, 1, 1, 4, 24},
        {BASE_WRITTEN, 2, 2, 4, 24},
    };
    for (const Case& c : cases) {
        IrBuilder ir;
        int32_t b = ir.block();
        int32_t p = ir.var(), q = ir.value();
        ir.load(b, p, ir_addr_frame(-8), 8);
        ir.load(b, q, ir_addr_frame(-16), 8);
        uint8_t size = c.v == FOUR_BYTES ? 1 : 4;
        int32_t fields = c.v == FOUR_BYTES ? 4 : 2;
        int32_t to = c.v == LOADS_FIRST_ELSEWHERE || c.v == ELSEWHERE ? q : p;
        int64_t to_disp = c.v == OVERLAPPING ? 12 : to == q ? 0 : 24;
        int64_t gap = c.v == NOT_NEIGHBOURS ? 8 : size;
        std::vector<int32_t> got;
        for (int32_t k = 0; k < fields; k++) {
            int32_t v = ir.value();
            got.push_back(v);
            ir.load(b, v, ir_addr_value(p, 8 + k * gap), size, 32, IRF_SIGNED);
            if (c.v == LOADS_FIRST_ELSEWHERE) continue;
            int64_t at = c.v == STORES_SWAPPED ? to_disp + (fields - 1 - k) * size : to_disp + k * size;
            ir.store(b, ir_addr_value(to, at), v, size);
            if (k == 0 && c.v == STORE_BETWEEN) ir.store(b, ir_addr_frame(-24), q, 8);
            if (k == 0 && c.v == BASE_WRITTEN) ir.opi(b, IR_ADD, 64, p, p, 0);
        }
        if (c.v == LOADS_FIRST_ELSEWHERE)
            for (int32_t k = 0; k < fields; k++) ir.store(b, ir_addr_value(q, k * size), got[k], size);
        if (c.v == READ_AGAIN) ir.print(b, got[0]);
        ir.ret(b);
        opt_merge_field_copies(&ir.f);
        ir.expect_valid();
        int32_t loads = -2, stores = 0;   // the two pointer loads
        const IrInst* first_load = nullptr;
        const IrInst* first_store = nullptr;
        for (int32_t i = 0; i < ir.count(b); i++) {
            const IrInst& inst = ir.inst(b, i);
            if (inst.op == IR_LOAD) {
                if (++loads == 1) first_load = &inst;
            }
            if (inst.op == IR_STORE && inst.addr.kind == IR_ADDR_VALUE && !first_store) first_store = &inst;
            if (inst.op == IR_STORE) stores++;
        }
        EXPECT_EQ(loads, c.loads) << c.v;
        EXPECT_EQ(stores, c.stores) << c.v;
        ASSERT_TRUE(first_load && first_store) << c.v;
        EXPECT_EQ(first_load->size, c.size) << c.v;
        EXPECT_EQ(first_load->addr.disp, 8) << c.v;
        EXPECT_EQ(first_store->addr.disp, c.disp) << c.v;
        if (c.loads == 1) {
            // The wide value goes where the first field went, read by nothing else.
            EXPECT_EQ(first_store->a, first_load->dst) << c.v;
            EXPECT_EQ(first_store->size, first_load->size) << c.v;
            EXPECT_EQ(first_store->addr.base, to) << c.v;
        }
    }
}

}  // namespace
