// The shapes the ARM64 IR emitter gives common sequences, run under
// qemu-aarch64 and read back from the code: a result computed straight in x0
// for the return after it, a widened or shifted operand folded into the
// add, subtract or logical operation that reads it (SXTW/UXTW, LSL/LSR/ASR)
// unless it is read later, small blocks copied at the jumps to them, tests against zero as
// CBZ/CBNZ, and a conditional branch that closes a loop when neither target
// follows.
#include "a64_ir_fixture.h"

namespace {

using namespace a64ir;

IrInst* br_imm(Hand& h, int32_t block, uint8_t cond, int32_t a, int64_t k, int32_t yes, int32_t no) {
    IrInst* i = h.add(block, IR_BR);
    i->cond = cond;
    i->flags = IRF_IMM;
    i->a = a;
    i->imm = k;
    i->target = yes;
    i->target_false = no;
    return i;
}

constexpr uint32_t B_MASK = 0xFC000000u, B_WORD = 0x14000000u;          // B
constexpr uint32_t BCOND_MASK = 0xFF000010u, BCOND_WORD = 0x54000000u;  // B.cond
constexpr uint32_t RET_WORD = 0xD65F03C0u;

// f(a, b) = a op b, the result in x5 or in a slot; a register result is
// computed in x0 and never moved there.
TEST(A64IrShapes, ResultComputedInX0ForTheReturn) {
    struct Case {
        uint8_t op;
        bool imm;
        int32_t home;   // of the result
        int64_t a, b, want;
    };
    const Case cases[] = {
        {IR_ADD, false, 5, 40, 2, 42},   {IR_SUB, false, 5, 40, 2, 38},  {IR_SUB, true, 5, 40, 0, 33},
        {IR_MUL, false, 5, -6, 7, -42},  {IR_XOR, true, 5, 5, 0, 2},     {IR_ADD, false, -24, 40, 2, 42},
        {IR_SHL, true, 5, 3, 0, 3 << 7}, {IR_NEG, false, 5, 9, 0, -9},   {IR_ADD, false, 0, 1, 2, 3},
    };
    Prog p({"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"});
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        Decl* d = p.function("f" + std::to_string(i), {"i64", "i64"});
        Hand h;
        int32_t b0 = h.block();
        int32_t a = h.value(3), b = h.value(4), r = h.value(c.home);
        h.param(b0, a, 0, 2);
        h.param(b0, b, 1, 2);
        if (c.imm)
            op_imm(h, b0, c.op, r, a, 7);
        else
            op(h, b0, c.op, r, a, c.op == IR_NEG ? -1 : b);
        h.ret(b0, r);
        uint64_t start = p.gen.code.length;
        EXPECT_TRUE(h.emit(p, d));
        spans.push_back({start, p.gen.code.length});
    }
    p.start_body();
    for (size_t i = 0; i < std::size(cases); i++)
        p.call_and_print("f" + std::to_string(i), {cases[i].a, cases[i].b});
    Outcome r = p.run();
    std::string want;
    for (const Case& c : cases) want += std::to_string(c.want) + "\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
    // No MOV X0, Xm: a register result is computed in x0, a spilled one
    // loaded from its slot.
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(count_words(p.gen, spans[i].first, spans[i].second, 0xFFE0FFFFu, 0xAA0003E0u), 0) << "case " << i;
}

// g(acc, x) = acc op f(x), f a widening of x's low 32 bits or a shift by a
// constant, x carrying other bits above: f dead after the operation is
// folded into its operand; f read later keeps its own instruction and is
// printed too, unless the operation writes its value anew (x = acc op f(x)).
TEST(A64IrShapes, OperandsFoldedIntoArithmetic) {
    struct Case {
        uint8_t def;        // IR_EXT (IRF_SIGNED in flags) or a shift by amount
        uint8_t flags;
        int64_t amount;
        uint8_t use;
        uint8_t width;      // of the operation (and of the shift)
        bool def_first;     // f(x) is the first operand
        bool read_later;
        bool overwrite = false;   // the operation's result is f's value, printed and returned
    };
    const Case cases[] = {
        {IR_EXT, IRF_SIGNED, 0, IR_ADD, 64, false, false}, {IR_EXT, IRF_SIGNED, 0, IR_SUB, 64, false, false},
        {IR_EXT, 0, 0, IR_ADD, 64, false, false},          {IR_EXT, 0, 0, IR_SUB, 64, false, false},
        {IR_EXT, IRF_SIGNED, 0, IR_ADD, 64, true, false},  {IR_EXT, IRF_SIGNED, 0, IR_ADD, 64, false, true},
        {IR_SHL, 0, 3, IR_ADD, 64, false, false},          {IR_SHR, 0, 8, IR_XOR, 32, false, false},
        {IR_SAR, 0, 4, IR_SUB, 64, false, false},          {IR_SAR, 0, 31, IR_AND, 32, true, false},
        {IR_SHR, 0, 60, IR_OR, 64, false, false},          {IR_SHL, 0, 35, IR_ADD, 32, false, false},
        {IR_SHR, 0, 8, IR_XOR, 32, false, true},           {IR_SHR, 0, 8, IR_XOR, 32, false, false, true},
        {IR_SHL, 0, 2, IR_ADD, 64, true, false, true},
    };
    const uint64_t acc = 1000, x = 0x12345678FFFFFFF6ull;   // low half -10, or 4294967286
    auto model = [&](const Case& c, std::string* printed) {
        bool w64 = c.width == 64;
        uint64_t f;
        unsigned k = (unsigned)c.amount & (w64 ? 63 : 31);
        if (c.def == IR_EXT)
            f = (c.flags & IRF_SIGNED) ? (uint64_t)(int64_t)(int32_t)(uint32_t)x : (uint64_t)(uint32_t)x;
        else if (c.def == IR_SHL)
            f = x << k;
        else if (c.def == IR_SHR)
            f = w64 ? x >> k : (uint64_t)((uint32_t)x >> k);
        else
            f = w64 ? (uint64_t)((int64_t)x >> k) : (uint64_t)(uint32_t)((int32_t)(uint32_t)x >> k);
        if (!w64) f = (uint32_t)f;
        uint64_t a = c.def_first ? f : acc, b = c.def_first ? acc : f, r;
        switch (c.use) {
        case IR_ADD: r = a + b; break;
        case IR_SUB: r = a - b; break;
        case IR_AND: r = a & b; break;
        case IR_OR: r = a | b; break;
        default: r = a ^ b; break;
        }
        if (!w64) r = (uint32_t)r;
        if (c.read_later) *printed += std::to_string((int64_t)f) + "\n";
        if (c.overwrite) *printed += std::to_string((int64_t)r) + "\n";
        *printed += std::to_string((int64_t)r) + "\n";
    };
    std::vector<std::string> names = numbered("g", std::size(cases));
    Prog p(names);
    auto spans = emit_functions(p, {"i64", "i64"}, [&](Hand& h, size_t i) {
        const Case& c = cases[i];
        int32_t b0 = h.block();
        // A result that lives across the print is in a callee-saved register.
        int32_t a = h.value(3), v = h.value(4), w = h.value(c.overwrite ? 19 : 6);
        int32_t r = c.overwrite ? w : h.value(c.read_later ? 19 : 7);
        if (c.read_later || c.overwrite) h.saves = {{19, -8}};
        h.param(b0, a, 0, 2);
        h.param(b0, v, 1, 2);
        IrInst* def = h.add(b0, c.def);
        def->dst = w;
        def->a = v;
        def->width = c.def == IR_EXT ? 64 : c.width;
        def->imm = c.def == IR_EXT ? 32 : c.amount;
        def->flags = (uint8_t)(c.flags | (c.def == IR_EXT ? 0 : IRF_IMM));
        IrInst* use = c.def_first ? op(h, b0, c.use, r, w, a) : op(h, b0, c.use, r, a, w);
        use->width = c.width;
        if (c.read_later || c.overwrite) {
            h.ends[w] = 100;
            h.call(b0, IR_CALLRT, -1, {w})->imm = RT_PRINT_INT;
        }
        h.ret(b0, r);
    });
    p.start_body();
    std::string want;
    for (size_t i = 0; i < std::size(cases); i++) {
        p.call_and_print(names[i], {(int64_t)acc, (int64_t)x});
        model(cases[i], &want);
    }
    Outcome r = p.run();
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        uint32_t folded;
        if (c.def == IR_EXT) {
            folded = (c.use == IR_ADD ? 0x8B200000u : 0xCB200000u) | ((c.flags & IRF_SIGNED) ? 6u : 2u) << 13;
        } else {
            uint32_t opcode = c.use == IR_ADD ? 0x0B000000u : c.use == IR_SUB ? 0x4B000000u : c.use == IR_AND ? 0x0A000000u
                              : c.use == IR_OR ? 0x2A000000u : 0x4A000000u;
            uint32_t type = c.def == IR_SHL ? 0 : c.def == IR_SHR ? 1 : 2;
            uint32_t amount = (uint32_t)c.amount & (c.width == 64 ? 63u : 31u);
            folded = opcode | (c.width == 64 ? 0x80000000u : 0) | type << 22 | amount << 10;
        }
        EXPECT_EQ(count_words(p.gen, spans[i].first, spans[i].second, 0xFFE0FC00u, folded), c.read_later ? 0 : 1)
            << "case " << i;
    }
}

// g(acc, x, y) = acc op x * y: a product dead after an add, a subtract that
// takes it away or an address of two registers is a MADD or MSUB; read later
// (unless the operation writes its value anew), or subtracted from, it
// keeps its MUL. A factor or the addend in a slot is loaded first.
TEST(A64IrShapes, ProductsFoldedIntoAdds) {
    struct Case {
        uint8_t use;         // IR_ADD, IR_SUB or IR_LEA
        uint8_t width;
        bool product_first;  // the product is the first operand (the lea's base)
        bool read_later;
        bool overwrite;      // the result is the product's value, printed and returned
        bool in_slots;       // y and acc live in slots
        bool folded;
    };
    const Case cases[] = {
        {IR_ADD, 64, false, false, false, false, true}, {IR_ADD, 64, true, false, false, false, true},
        {IR_ADD, 32, false, false, false, false, true}, {IR_SUB, 64, false, false, false, false, true},
        {IR_SUB, 32, false, false, false, true, true},  {IR_SUB, 64, true, false, false, false, false},
        {IR_LEA, 64, false, false, false, false, true}, {IR_LEA, 64, true, false, false, true, true},
        {IR_ADD, 64, false, true, false, false, false}, {IR_ADD, 64, false, false, true, false, true},
        {IR_ADD, 64, false, false, false, true, true},
    };
    const uint64_t acc = 1000, x = 0x1234567890ull, y = 0x9876543ull;
    std::vector<std::string> names = numbered("g", std::size(cases));
    Prog p(names);
    std::string want;
    auto spans = emit_functions(p, {"i64", "i64", "i64"}, [&](Hand& h, size_t i) {
        const Case& c = cases[i];
        int32_t b0 = h.block();
        int32_t a = h.value(c.in_slots ? -16 : 3), u = h.value(4), v = h.value(c.in_slots ? -24 : 5);
        int32_t w = h.value(c.read_later || c.overwrite ? 19 : 6);
        int32_t r = c.overwrite ? w : h.value(c.read_later ? 20 : 7);
        if (c.read_later || c.overwrite) h.saves = {{19, -32}, {20, -40}};
        h.param(b0, a, 0, 3);
        h.param(b0, u, 1, 3);
        h.param(b0, v, 2, 3);
        op(h, b0, IR_MUL, w, u, v)->width = c.width;
        if (c.use == IR_LEA) {
            IrAddr at = ir_addr_value(c.product_first ? w : a, 0);
            at.index = c.product_first ? a : w;
            at.scale = 1;
            h.lea(b0, r, at);
        } else {
            IrInst* use = c.product_first ? op(h, b0, c.use, r, w, a) : op(h, b0, c.use, r, a, w);
            use->width = c.width;
        }
        if (c.read_later || c.overwrite) {
            h.ends[w] = 100;
            h.call(b0, IR_CALLRT, -1, {w})->imm = RT_PRINT_INT;
        }
        h.ret(b0, r);
        uint64_t product = x * y, result;
        if (c.width == 32) product = (uint32_t)product;
        if (c.use == IR_SUB) result = c.product_first ? product - acc : acc - product;
        else result = acc + product;
        if (c.width == 32) result = (uint32_t)result;
        if (c.read_later) want += std::to_string((int64_t)product) + "\n";
        if (c.overwrite) want += std::to_string((int64_t)result) + "\n";
        want += std::to_string((int64_t)result) + "\n";
    });
    p.start_body();
    for (size_t i = 0; i < std::size(cases); i++) p.call_and_print(names[i], {(int64_t)acc, (int64_t)x, (int64_t)y});
    Outcome r = p.run();
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        uint32_t word = (c.width == 64 ? 0x9B000000u : 0x1B000000u) | (c.use == IR_SUB ? 0x8000u : 0);
        int fused = 0;   // MADD / MSUB with an addend (MUL is MADD with XZR)
        for (uint64_t at = spans[i].first; at + 4 <= spans[i].second; at += 4)
            fused += (word_at(p.gen, at) & 0xFFE08000u) == word && (word_at(p.gen, at) >> 10 & 31) != 31;
        EXPECT_EQ(fused, c.folded ? 1 : 0) << "case " << i;
        EXPECT_EQ(count_words(p.gen, spans[i].first, spans[i].second, 0x7FE0FC00u, 0x1B007C00u), c.folded ? 0 : 1)   // MUL
            << "case " << i;
    }
}

// sum(n) = 0 + 1 + ... + n - 1: the body's jump back to the exit test is a
// copy of the test, and the early exit's jump to the return block a copy of
// the return; no unconditional branch is left.
TEST(A64IrShapes, SmallBlocksCopiedAtJumps) {
    Prog p({"sum", "pick"});
    Decl* sum = p.function("sum", {"i64"});
    uint64_t start = p.gen.code.length;
    {
        Hand h;
        int32_t b0 = h.block(), b1 = h.block(), b2 = h.block(), b3 = h.block();
        int32_t n = h.value(3), i = imm(h, b0, 4, 0), acc = imm(h, b0, 5, 0);
        h.param(b0, n, 0, 1);
        h.jmp(b0, b1);
        IrInst* test = h.add(b1, IR_BR);
        test->cond = IR_COND_L;
        test->a = i;
        test->b = n;
        test->target = b2;
        test->target_false = b3;
        op(h, b2, IR_ADD, acc, acc, i);
        op_imm(h, b2, IR_ADD, i, i, 1);
        h.jmp(b2, b1);
        h.ret(b3, acc);
        EXPECT_TRUE(h.emit(p, sum));
    }
    uint64_t middle = p.gen.code.length;
    Decl* pick = p.function("pick", {"i64"});
    {
        // pick(n) = (n == 5 ? n + 20 : n + 10) + 1, the return block last.
        Hand h;
        int32_t b0 = h.block(), b1 = h.block(), b2 = h.block(), b3 = h.block();
        int32_t n = h.value(3), v = h.value(4), w = h.value(5);
        h.param(b0, n, 0, 1);
        br_imm(h, b0, IR_COND_E, n, 5, b2, b1);
        op_imm(h, b1, IR_ADD, v, n, 10);
        h.jmp(b1, b3);
        op_imm(h, b2, IR_ADD, v, n, 20);
        h.jmp(b2, b3);
        op_imm(h, b3, IR_ADD, w, v, 1);
        h.ret(b3, w);
        EXPECT_TRUE(h.emit(p, pick));
    }
    uint64_t end = p.gen.code.length;
    p.start_body();
    p.call_and_print("sum", {10});
    p.call_and_print("sum", {0});
    p.call_and_print("pick", {5});
    p.call_and_print("pick", {1});
    Outcome r = p.run();
    EXPECT_EQ(r.out, "45\n0\n26\n12\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_words(p.gen, start, middle, B_MASK, B_WORD), 0);
    EXPECT_EQ(count_words(p.gen, middle, end, B_MASK, B_WORD), 0);
    EXPECT_EQ(count_words(p.gen, middle, end, 0xFFFFFFFFu, RET_WORD), 2);
}

// t(n) = 1 when n (at the width) is zero, else 2: CBZ/CBNZ, no compare.
TEST(A64IrShapes, ZeroTestsAreCompareAndBranch) {
    struct Case {
        uint8_t cond;
        uint8_t width;
    };
    const Case cases[] = {{IR_COND_E, 64}, {IR_COND_NE, 64}, {IR_COND_E, 32}, {IR_COND_NE, 32}};
    const int64_t inputs[] = {0, 7, (int64_t)0x100000000ll, -1};
    Prog p({"t0", "t1", "t2", "t3"});
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (size_t i = 0; i < std::size(cases); i++) {
        Decl* d = p.function("t" + std::to_string(i), {"i64"});
        Hand h;
        int32_t b0 = h.block(), b1 = h.block(), b2 = h.block();
        int32_t n = h.value(3);
        h.param(b0, n, 0, 1);
        IrInst* test = br_imm(h, b0, cases[i].cond, n, 0, b1, b2);
        test->width = cases[i].width;
        h.ret(b1, imm(h, b1, 4, 1));
        h.ret(b2, imm(h, b2, 4, 2));
        uint64_t start = p.gen.code.length;
        EXPECT_TRUE(h.emit(p, d));
        spans.push_back({start, p.gen.code.length});
    }
    p.start_body();
    std::string want;
    for (size_t i = 0; i < std::size(cases); i++)
        for (int64_t in : inputs) {
            p.call_and_print("t" + std::to_string(i), {in});
            uint64_t low = cases[i].width == 32 ? (uint64_t)in & 0xFFFFFFFFu : (uint64_t)in;
            bool holds = cases[i].cond == IR_COND_E ? low == 0 : low != 0;
            want += holds ? "1\n" : "2\n";
        }
    Outcome r = p.run();
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
    for (size_t i = 0; i < std::size(cases); i++) {
        // The true target follows: the branch goes to the false one, on the opposite test.
        uint32_t cb = (cases[i].cond == IR_COND_E ? 0x35000003u : 0x34000003u) | (cases[i].width == 64 ? 0x80000000u : 0);
        EXPECT_EQ(count_words(p.gen, spans[i].first, spans[i].second, 0xFF00001Fu, cb), 1) << "case " << i;
        EXPECT_EQ(count_words(p.gen, spans[i].first, spans[i].second, 0x7F00001Fu, 0x6B00001Fu), 0) << "case " << i;  // CMP
        EXPECT_EQ(count_words(p.gen, spans[i].first, spans[i].second, 0x7F80001Fu, 0x7100001Fu), 0) << "case " << i;  // CMP #
    }
}

// count(n) counts up to n in a block whose branch has no following target:
// the false target is the block itself, so the conditional branch goes
// back to it and the exit is the unconditional one.
TEST(A64IrShapes, ConditionalBranchClosesTheLoop) {
    Prog p({"count"});
    Decl* d = p.function("count", {"i64"});
    Hand h;
    int32_t b0 = h.block(), b1 = h.block(), b2 = h.block(), b3 = h.block();
    int32_t n = h.value(3), i = imm(h, b0, 4, 0);
    h.param(b0, n, 0, 1);
    h.jmp(b0, b1);
    op_imm(h, b1, IR_ADD, i, i, 1);
    IrInst* test = h.add(b1, IR_BR);
    test->cond = IR_COND_GE;
    test->a = i;
    test->b = n;
    test->target = b3;
    test->target_false = b1;
    h.ret(b2, imm(h, b2, 5, -1));   // between the loop and its exit
    h.ret(b3, i);
    uint64_t start = p.gen.code.length;
    EXPECT_TRUE(h.emit(p, d));
    uint64_t end = p.gen.code.length;
    p.start_body();
    p.call_and_print("count", {5});
    p.call_and_print("count", {1});
    Outcome r = p.run();
    EXPECT_EQ(r.out, "5\n1\n");
    EXPECT_EQ(r.status, 0);
    int backward = 0, forward = 0;
    for (uint64_t at = start; at + 4 <= end; at += 4) {
        uint32_t w = word_at(p.gen, at);
        if ((w & BCOND_MASK) != BCOND_WORD) continue;
        int32_t delta = (int32_t)(w << 8) >> 13;
        (delta < 0 ? backward : forward)++;
        if (delta < 0) {
            EXPECT_EQ(w & 15, (uint32_t)A64_LT);
        }
    }
    EXPECT_EQ(backward, 1);
    EXPECT_EQ(forward, 0);
}

}  // namespace
