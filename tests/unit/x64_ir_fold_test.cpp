// Loads folded into the instruction that reads them (x86-64 IR emitter): a
// load read only by the next add, sub, and, or, xor or compare of its width
// (or float add, sub, mul or div) becomes that instruction's memory operand. Run for real with the operands,
// the address's base and index and the result in registers, in slots and in
// each other's registers (a result register that is also the address's base
// or index is written only after the memory is read, or the load stays). An
// and with a constant folds the same way into the test of its result for 0.
#include "x64_ir_fixture.h"

namespace {

using namespace x64ir;

struct Homes {
    int32_t x, base, index, loaded, d;
};

const Homes placements[] = {
    {X64_RSI, X64_RDI, X64_R8, X64_R10, X64_R9},    // all distinct
    {X64_R9, X64_RDI, X64_R8, X64_R10, X64_R9},     // the result in the left operand's register
    {X64_R9, X64_R8, X64_RDI, X64_R10, X64_R8},     // the result in the address's base register
    {X64_R9, X64_RDI, X64_R8, X64_R10, X64_R8},     // the result in the address's index register
    {X64_R9, X64_RDI, X64_R8, X64_R10, X64_R10},    // the result in the loaded value's register
    {X64_RSI, -8, -16, X64_R10, -24},               // base, index and result in slots
    {-8, X64_RDI, X64_R8, X64_R10, X64_RSI},        // the left operand in a slot
};

// op: an operation of x and the loaded y, or a set (cond l) with the load on
// the right (x < y) or on the left (y < x).
struct Case {
    std::string name;
    uint8_t op;
    int width;
    bool load_left;
    Homes h;
};

uint64_t host(const Case& c, uint64_t x, uint64_t y) {
    if (c.width == 32) {
        uint32_t a = (uint32_t)x, b = (uint32_t)y;
        switch (c.op) {
        case IR_ADD: return (uint32_t)(a + b);
        case IR_SUB: return (uint32_t)(a - b);
        case IR_AND: return a & b;
        case IR_OR: return a | b;
        case IR_XOR: return a ^ b;
        default: return c.load_left ? (int32_t)b < (int32_t)a : (int32_t)a < (int32_t)b;
        }
    }
    switch (c.op) {
    case IR_ADD: return x + y;
    case IR_SUB: return x - y;
    case IR_AND: return x & y;
    case IR_OR: return x | y;
    case IR_XOR: return x ^ y;
    default: return c.load_left ? (int64_t)y < (int64_t)x : (int64_t)x < (int64_t)y;
    }
}

// y stored at rbp-48 and read back into loaded as [base + index*8], with base
// = rbp-56 and index = 1: size bytes, of a float when asked. Returns the load.
IrInst* store_and_read_back(Hand& h, int32_t b0, int32_t y, int32_t base, int32_t index, int32_t loaded,
                            uint8_t width, uint8_t size, bool is_float) {
    IrInst* i = h.add(b0, IR_STORE);
    i->a = y;
    i->width = is_float ? width : 64;
    i->size = is_float ? size : 8;
    i->flags = is_float ? IRF_FLOAT : 0;
    i->addr = ir_addr_frame(-48);
    i = h.add(b0, IR_LEA);
    i->dst = base;
    i->width = 64;
    i->addr = ir_addr_frame(-56);
    i = h.add(b0, IR_IMM);
    i->dst = index;
    i->width = 64;
    i->imm = 1;
    i = h.add(b0, IR_LOAD);
    i->dst = loaded;
    i->width = width;
    i->size = size;
    i->addr = ir_addr_value(base, 0);
    i->addr.index = index;
    i->addr.scale = 8;
    return i;
}

// f(x, y): y is stored at rbp-48 and read back as [base + index*8] with base
// = rbp-56 and index = 1, then combined with x into d, and d returned.
void build(Hand& h, const Case& c) {
    h.ir.param_count = 2;
    h.ir.fast_eligible = 1;
    int32_t b0 = h.block();
    int32_t x = h.value(c.h.x), y = h.value(X64_R12);
    h.saves[X64_R12] = -32;
    int32_t base = h.value(c.h.base), index = h.value(c.h.index), loaded = h.value(c.h.loaded), d = h.value(c.h.d);
    int32_t out = h.value(X64_R12);   // y's register: y is read only before
    h.param(b0, x, 0);
    h.param(b0, y, 1);
    IrInst* i = store_and_read_back(h, b0, y, base, index, loaded, 64, c.width == 32 ? 4 : 8, false);
    i->flags = c.width == 32 ? IRF_SIGNED : 0;
    i = h.add(b0, c.op);
    i->dst = d;
    i->width = (uint8_t)c.width;
    i->a = c.load_left ? loaded : x;
    i->b = c.load_left ? x : loaded;
    if (c.op == IR_SET) i->cond = IR_COND_L;
    // d + 0 is returned: d itself would be computed in rax for the return.
    i = h.add(b0, IR_ADD);
    i->dst = out;
    i->width = 64;
    i->a = d;
    i->flags = IRF_IMM;
    h.ret(b0, out);
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    const uint8_t ops[] = {IR_ADD, IR_SUB, IR_AND, IR_OR, IR_XOR, IR_SET};
    for (uint8_t op : ops)
        for (int width : {64, 32})
            for (const Homes& p : placements)
                for (bool left : {false, true}) {
                    if (left && op != IR_SET) continue;
                    cases.push_back(Case{"f" + std::to_string(cases.size()), op, width, left, p});
                }
    return cases;
}

TEST(X64IrFold, FoldedLoadsAgreeWithTheHostInEveryPlacement) {
    expect_cases_agree(
        all_cases(),
        {{7, 3}, {3, 7}, {(uint64_t)-100, 7}, {0x123456789ull, 0xFFFFFFFF00000005ull}, {0x80000000ull, 0x7FFFFFFFull}},
        build, host,
        [](const Case& c) {
            return "op " + std::to_string(c.op) + " width " + std::to_string(c.width) +
                   (c.load_left ? " load left" : "") + " homes " + std::to_string(c.h.x) + "," +
                   std::to_string(c.h.base) + "," + std::to_string(c.h.index) + "," + std::to_string(c.h.d);
        },
        true);
}

// The instructions of one case's function.
std::vector<std::string> texts_of(const Case& c) {
    Build b(0, {c.name});
    uint64_t from = b.gen.code.length;
    Hand h;
    build(h, c);
    h.emit(b, c.name, b.function(c.name, {"i64", "i64"}, "i64"));
    std::vector<std::string> texts;
    for (const Insn& i : disassemble(b.gen.code.data + from, b.gen.code.length - from)) texts.push_back(i.text);
    return texts;
}

bool has(const std::vector<std::string>& texts, const std::string& text) {
    for (auto& t : texts)
        if (t.find(text) != std::string::npos) return true;
    return false;
}

// Where it folds, the operation reads the memory itself and the loaded
// value's register (r10) is never written; where the result register is the
// address's base, the load stays.
TEST(X64IrFold, TheOperationReadsTheMemory) {
    struct {
        uint8_t op;
        int width;
        bool left;
        int placement;
        const char* want;   // null: not folded
    } table[] = {
        {IR_ADD, 64, false, 0, "add r9,QWORD PTR [rdi+r8*8]"},
        {IR_SUB, 32, false, 1, "sub r9d,DWORD PTR [rdi+r8*8]"},
        {IR_XOR, 64, false, 4, "xor r10,QWORD PTR [rdi+r8*8]"},
        {IR_SET, 64, false, 0, "cmp rsi,QWORD PTR [rdi+r8*8]"},
        {IR_SET, 32, true, 0, "cmp DWORD PTR [rdi+r8*8],esi"},
        {IR_AND, 64, false, 5, "and rax,QWORD PTR [rcx+rdx*8]"},
        {IR_OR, 64, false, 2, nullptr},
    };
    for (auto& t : table) {
        Case c{"f", t.op, t.width, t.left, placements[t.placement]};
        std::vector<std::string> texts = texts_of(c);
        std::string all;
        for (auto& s : texts) all += s + "\n";
        if (t.want) {
            EXPECT_TRUE(has(texts, t.want)) << t.want << " in\n" << all;
            if (t.op != IR_XOR) {
                EXPECT_FALSE(has(texts, "r10")) << all;
            }
        } else {
            EXPECT_TRUE(has(texts, "mov r10,QWORD PTR [r8+rdi*8]")) << all;
            EXPECT_TRUE(has(texts, "or r8,r10")) << all;
        }
    }
}

// Float: f(x, y) stores y at rbp-48, reads it back as [base + index*8] into
// a float value and returns x op that value. Homes are xmm registers or
// slots; the result may share the loaded value's register, which then never
// holds it.
struct FloatFold {
    uint8_t op;
    int width;
    int32_t x, loaded, d;
};

void build_float(Hand& h, const FloatFold& c) {
    h.ir.param_count = 2;
    h.ir.fast_eligible = 1;
    uint8_t w = (uint8_t)c.width;
    int32_t b0 = h.block();
    int32_t x = h.fvalue(c.x, w), y = h.fvalue(5, w);
    int32_t base = h.value(X64_RDI), index = h.value(X64_R8), loaded = h.fvalue(c.loaded, w), d = h.fvalue(c.d, w);
    h.param(b0, x, 0);
    h.param(b0, y, 1);
    IrInst* i = store_and_read_back(h, b0, y, base, index, loaded, w, c.width == 32 ? 4 : 8, true);
    i = h.add(b0, c.op);
    i->dst = d;
    i->width = w;
    i->a = x;
    i->b = loaded;
    h.ret(b0, d);
}

uint64_t float_host(const FloatFold& c, uint64_t x, uint64_t y) {
    if (c.width == 32) {
        float a, b, r;
        uint32_t xa = (uint32_t)x, yb = (uint32_t)y, out;
        memcpy(&a, &xa, 4);
        memcpy(&b, &yb, 4);
        r = c.op == IR_FADD ? a + b : c.op == IR_FSUB ? a - b : c.op == IR_FMUL ? a * b : a / b;
        memcpy(&out, &r, 4);
        return out;
    }
    double a, b, r;
    memcpy(&a, &x, 8);
    memcpy(&b, &y, 8);
    r = c.op == IR_FADD ? a + b : c.op == IR_FSUB ? a - b : c.op == IR_FMUL ? a * b : a / b;
    uint64_t out;
    memcpy(&out, &r, 8);
    return out;
}

TEST(X64IrFold, FloatLoadsFoldIntoArithmeticInEveryPlacement) {
    // x, loaded, result: distinct registers; the result in x's register; in
    // the loaded value's; x in a slot; the result in a slot.
    const int32_t homes[][3] = {{2, 3, 4}, {2, 3, 2}, {2, 3, 3}, {-8, 3, 4}, {2, 3, -24}};
    std::vector<FloatFold> cases;
    for (uint8_t op : {IR_FADD, IR_FSUB, IR_FMUL, IR_FDIV})
        for (int width : {64, 32})
            for (auto& hm : homes) cases.push_back(FloatFold{op, width, hm[0], hm[1], hm[2]});
    std::vector<std::string> names;
    for (size_t k = 0; k < cases.size(); k++) names.push_back("g" + std::to_string(k));
    Build b(0, names);
    b.gen.fast_offsets = (int64_t*)xcalloc(names.size() + 1, sizeof(int64_t));
    const std::pair<double, double> inputs[] = {{1.5, 0.25}, {-2.25, -8.0}, {1e10, 3.0}};
    std::string expected;
    std::vector<std::string> what;
    uint64_t entry = program(b, [&] {
        for (size_t k = 0; k < cases.size(); k++) {
            Hand h;
            build_float(h, cases[k]);
            h.emit(b, names[k], b.function(names[k], {"f64", "f64"}, "i64"));
        }
    }, [&] {
        for (size_t k = 0; k < cases.size(); k++)
            for (auto& in : inputs) {
                const FloatFold& c = cases[k];
                uint64_t x = c.width == 32 ? bits_of_f32((float)in.first) : bits_of(in.first);
                uint64_t y = c.width == 32 ? bits_of_f32((float)in.second) : bits_of(in.second);
                call_and_print(b, names[k], {(int64_t)x, (int64_t)y}, true);
                expected += std::to_string(float_host(c, x, y)) + "\n";
                what.push_back("op " + std::to_string(c.op) + " width " + std::to_string(c.width) + " homes " +
                               std::to_string(c.x) + "," + std::to_string(c.loaded) + "," + std::to_string(c.d) +
                               " x " + std::to_string(in.first) + " y " + std::to_string(in.second));
            }
    });
    expect_lines(run(b, entry), expected, what);
}

// Folded, the operation reads the memory and the loaded value's register is
// never written, even where the result takes that register.
TEST(X64IrFold, FloatOperationsReadTheMemory) {
    struct {
        FloatFold c;
        const char* want;
    } table[] = {
        {{IR_FSUB, 64, 2, 3, 3}, "subsd xmm3,QWORD PTR [rdi+r8*8]"},
        {{IR_FDIV, 64, 2, 3, 4}, "divsd xmm4,QWORD PTR [rdi+r8*8]"},
        {{IR_FMUL, 32, 2, 3, 2}, "mulss xmm2,DWORD PTR [rdi+r8*8]"},
    };
    for (auto& t : table) {
        Build b(0, {"g"});
        uint64_t from = b.gen.code.length;
        Hand h;
        build_float(h, t.c);
        h.emit(b, "g", b.function("g", {"f64", "f64"}, "i64"));
        std::vector<std::string> texts;
        for (const Insn& i : disassemble(b.gen.code.data + from, b.gen.code.length - from)) texts.push_back(i.text);
        std::string all;
        for (auto& s : texts) all += s + "\n";
        EXPECT_TRUE(has(texts, t.want)) << t.want << " in\n" << all;
        EXPECT_FALSE(has(texts, "movsd xmm3,") || has(texts, "movss xmm3,")) << all;
    }
}

// An and with a constant read only by the next branch on its result being 0
// or not: f(x) = 1 when the branch is taken, else 2, with x in a register or
// a slot, at both widths. The branch tests x against the constant itself and
// the and is gone. A remainder by a power of two (mask holds the divisor)
// tests the bits below it.
struct TestedAnd {
    std::string name;
    int width;
    int64_t mask;
    uint8_t cond;
    int32_t x;
    uint8_t op = IR_AND;
};

void build_tested_and(Hand& h, const TestedAnd& c) {
    h.ir.param_count = 2;
    h.ir.fast_eligible = 1;
    int32_t b0 = h.block(), taken = h.block(), not_taken = h.block();
    int32_t x = h.value(c.x), y = h.value(X64_RDI), v = h.value(X64_R9), one = h.value(X64_R10), two = h.value(X64_R10);
    h.param(b0, x, 0);
    h.param(b0, y, 1);
    IrInst* i = h.add(b0, c.op);
    i->dst = v;
    i->a = x;
    i->width = (uint8_t)c.width;
    i->flags = IRF_IMM;
    i->imm = c.mask;
    i = h.add(b0, IR_BR);
    i->a = v;
    i->width = (uint8_t)c.width;
    i->flags = IRF_IMM;
    i->imm = 0;
    i->cond = c.cond;
    i->target = taken;
    i->target_false = not_taken;
    i = h.add(taken, IR_IMM);
    i->dst = one;
    i->width = 64;
    i->imm = 1;
    h.ret(taken, one);
    i = h.add(not_taken, IR_IMM);
    i->dst = two;
    i->width = 64;
    i->imm = 2;
    h.ret(not_taken, two);
}

TEST(X64IrFold, AndsTestedAgainstZeroBecomeTests) {
    std::vector<TestedAnd> cases;
    for (int width : {64, 32})
        for (int64_t mask : {(int64_t)1, (int64_t)0x80, (int64_t)-16, (int64_t)0x40000000})
            for (uint8_t cond : {IR_COND_E, IR_COND_NE})
                for (int32_t x : {(int32_t)X64_RSI, -8})
                    cases.push_back(TestedAnd{"f" + std::to_string(cases.size()), width, mask, cond, x});
    for (uint8_t op : {IR_UMOD, IR_SMOD})
        for (int64_t divisor : {(int64_t)2, (int64_t)8, (int64_t)1 << 20, (int64_t)1 << 31})
            for (uint8_t cond : {IR_COND_E, IR_COND_NE})
                for (int32_t x : {(int32_t)X64_RDI, (int32_t)X64_RSI, (int32_t)X64_R8, -8})
                    cases.push_back(TestedAnd{"f" + std::to_string(cases.size()), 64, divisor, cond, x, op});
    std::vector<std::pair<uint64_t, uint64_t>> inputs;
    for (uint64_t x : {0ull, 1ull, 6ull, 8ull, 0x80ull, 0xFFFFFFFF00000000ull, 0x40000000ull, 0x80000000ull, ~0ull,
                       ~7ull, 0ull - (1ull << 20)})
        inputs.push_back({x, 0});
    expect_cases_agree(
        cases, inputs, build_tested_and,
        [](const TestedAnd& c, uint64_t x, uint64_t) -> uint64_t {
            bool zero;
            if (c.op == IR_UMOD)
                zero = x % (uint64_t)c.mask == 0;
            else if (c.op == IR_SMOD)
                zero = (int64_t)x % c.mask == 0;
            else
                zero = (c.width == 32 ? (uint32_t)(x & (uint64_t)c.mask) : x & (uint64_t)c.mask) == 0;
            return zero == (c.cond == IR_COND_E) ? 1 : 2;
        },
        [](const TestedAnd& c) {
            return "op " + std::to_string(c.op) + " width " + std::to_string(c.width) + " mask " +
                   std::to_string(c.mask) + " cond " + std::to_string(c.cond) + " home " + std::to_string(c.x);
        },
        false);
    std::string all = code_of([](Hand& h) { build_tested_and(h, TestedAnd{"f", 64, -16, IR_COND_NE, X64_RSI}); });
    EXPECT_NE(all.find("test rsi,0xfffffffffffffff0"), std::string::npos) << all;
    EXPECT_EQ(all.find("and "), std::string::npos) << all;
    // x % 8 == 0 tests the low byte; sil needs its REX prefix.
    for (uint8_t op : {IR_UMOD, IR_SMOD}) {
        all = code_of([op](Hand& h) { build_tested_and(h, TestedAnd{"f", 64, 8, IR_COND_E, X64_RSI, op}); });
        EXPECT_NE(all.find("test sil,0x7"), std::string::npos) << all;
        EXPECT_EQ(all.find("div"), std::string::npos) << all;
        EXPECT_EQ(all.find("and "), std::string::npos) << all;
    }
}


// A three-way test: f(x, y) = 0 when x == y, 1 when x < y, else 2. The
// second branch compares what the first did and its block has no other way
// in, so the flags of the first compare serve both. With a block of its own
// between the two (order 1: a third way into the second test), the second
// compare stays. x may come from a load just before the first compare: the
// load folds into it when no other compare reads x.
struct ThreeWay {
    std::string name;
    bool imm;      // y is the constant 5 rather than a register
    bool detour;   // the equal way runs through the second test too
    bool loaded = false;
};

void build_three_way(Hand& h, const ThreeWay& c) {
    h.ir.param_count = 2;
    h.ir.fast_eligible = 1;
    int32_t b0 = h.block(), second = h.block(), equal = h.block(), less = h.block(), more = h.block();
    int32_t x = h.value(X64_RSI), y = h.value(X64_RDI), r = h.value(X64_R10), seen = h.value(X64_R9);
    h.param(b0, x, 0);
    h.param(b0, y, 1);
    IrInst* i = h.add(b0, IR_IMM);
    i->dst = seen, i->width = 64, i->imm = 0;
    if (c.loaded) {
        i = h.add(b0, IR_STORE);
        i->a = x, i->width = 64, i->size = 8, i->addr = ir_addr_frame(-16);
        x = h.value(X64_R8);
        i = h.add(b0, IR_LOAD);
        i->dst = x, i->width = 64, i->size = 8, i->addr = ir_addr_frame(-16);
    }
    auto compare = [&](int32_t block, uint8_t cond, int32_t yes, int32_t no) {
        IrInst* br = h.add(block, IR_BR);
        br->a = x, br->b = c.imm ? -1 : y, br->width = 64, br->cond = cond, br->target = yes, br->target_false = no;
        if (c.imm) br->flags = IRF_IMM, br->imm = 5;
    };
    compare(b0, IR_COND_E, equal, second);
    compare(second, IR_COND_L, less, more);
    if (c.detour) {
        // equal: seen = 1, then the second test again (x < y fails there).
        i = h.add(equal, IR_BR);
        i->a = seen, i->flags = IRF_IMM, i->imm = 0, i->width = 64, i->cond = IR_COND_NE;
        int32_t done = h.block(), again = h.block();
        i->target = done, i->target_false = again;
        i = h.add(again, IR_IMM);
        i->dst = seen, i->width = 64, i->imm = 1;
        i = h.add(again, IR_JMP);
        i->target = second;
        i = h.add(done, IR_IMM);
        i->dst = r, i->width = 64, i->imm = 0;
        h.ret(done, r);
    } else {
        i = h.add(equal, IR_IMM);
        i->dst = r, i->width = 64, i->imm = 0;
        h.ret(equal, r);
    }
    for (auto [block, k] : {std::pair{less, 1}, std::pair{more, 2}}) {
        i = h.add(block, IR_ADD);
        i->dst = r, i->a = seen, i->flags = IRF_IMM, i->imm = k, i->width = 64;
        h.ret(block, r);
    }
}

TEST(X64IrFold, ASecondCompareOfTheSameOperandsReadsTheFirstsFlags) {
    std::vector<ThreeWay> cases;
    for (bool imm : {false, true})
        for (bool detour : {false, true})
            for (bool loaded : {false, true})
                cases.push_back(ThreeWay{"f" + std::to_string(cases.size()), imm, detour, loaded});
    std::vector<std::pair<uint64_t, uint64_t>> inputs;
    for (int64_t x : std::initializer_list<int64_t>{-7, 4, 5, 6, INT64_MIN, INT64_MAX})
        for (int64_t y : std::initializer_list<int64_t>{-7, 5, INT64_MAX}) inputs.push_back({(uint64_t)x, (uint64_t)y});
    expect_cases_agree(
        cases, inputs, build_three_way,
        [](const ThreeWay& c, uint64_t xu, uint64_t yu) -> uint64_t {
            int64_t x = (int64_t)xu, y = c.imm ? 5 : (int64_t)yu;
            if (x == y && !c.detour) return 0;
            // The detour comes back with seen = 1 and x == y: neither less.
            return (uint64_t)((x == y ? 1 : 0) + (x < y ? 1 : 2));
        },
        [](const ThreeWay& c) {
            return std::string(c.imm ? "imm" : "reg") + (c.detour ? " detour" : "") + (c.loaded ? " loaded" : "");
        },
        false);
    for (const ThreeWay& c : cases) {
        std::string all = code_of([&](Hand& h) { build_three_way(h, c); });
        size_t compares = 0;
        for (size_t at = all.find("cmp "); at != std::string::npos; at = all.find("cmp ", at + 1)) compares++;
        EXPECT_EQ(compares, c.detour ? 2u : 1u) << all;
        // Only the first compare reads x: the load is its memory operand.
        EXPECT_EQ(all.find("cmp QWORD PTR [rbp-0x"), c.loaded && !c.detour ? all.find("cmp ") : std::string::npos)
            << all;
    }
}


// f(x, y) = 1 when x op y compares true with k (0, or y itself), else 2:
// a division's result read only by the compare, which reads it where the
// division leaves it (rdx, rax) whatever register it was given.
struct DivideCompare {
    std::string name;
    uint8_t op;      // sdiv, udiv, smod, umod
    bool against_y;  // compared with y rather than 0
    int32_t home;    // the result's register
};

void build_divide_compare(Hand& h, const DivideCompare& c) {
    h.ir.param_count = 2;
    h.ir.fast_eligible = 1;
    int32_t b0 = h.block(), yes = h.block(), no = h.block();
    int32_t x = h.value(X64_RSI), y = h.value(X64_RDI), q = h.value(c.home), r = h.value(X64_R10);
    h.param(b0, x, 0);
    h.param(b0, y, 1);
    IrInst* i = h.add(b0, c.op);
    i->dst = q, i->a = x, i->b = y, i->width = 64;
    i = h.add(b0, IR_BR);
    i->a = q, i->width = 64, i->cond = c.against_y ? IR_COND_L : IR_COND_E, i->target = yes, i->target_false = no;
    if (c.against_y) i->b = y;
    else i->flags = IRF_IMM, i->imm = 0;
    for (auto [block, k] : {std::pair{yes, 1}, std::pair{no, 2}}) {
        i = h.add(block, IR_IMM);
        i->dst = r, i->width = 64, i->imm = k;
        h.ret(block, r);
    }
}

TEST(X64IrFold, ADivisionsResultOnlyACompareReadsStaysWhereTheDivisionLeavesIt) {
    std::vector<DivideCompare> cases;
    for (uint8_t op : {IR_SDIV, IR_UDIV, IR_SMOD, IR_UMOD})
        for (bool against_y : {false, true})
            for (int32_t home : {X64_R8, X64_RDX, X64_RAX})
                cases.push_back(DivideCompare{"f" + std::to_string(cases.size()), op, against_y, home});
    std::vector<std::pair<uint64_t, uint64_t>> inputs;
    for (int64_t x : std::initializer_list<int64_t>{0, 7, 12, -12, -7, INT64_MAX})
        for (int64_t y : std::initializer_list<int64_t>{3, 4, -4, 13}) inputs.push_back({(uint64_t)x, (uint64_t)y});
    expect_cases_agree(
        cases, inputs, build_divide_compare,
        [](const DivideCompare& c, uint64_t xu, uint64_t yu) -> uint64_t {
            int64_t x = (int64_t)xu, y = (int64_t)yu;
            uint64_t v = c.op == IR_SDIV   ? (uint64_t)(x / y)
                         : c.op == IR_UDIV ? xu / yu
                         : c.op == IR_SMOD ? (uint64_t)(x % y)
                                           : xu % yu;
            bool yes = c.against_y ? (int64_t)v < y : v == 0;
            return yes ? 1 : 2;
        },
        [](const DivideCompare& c) {
            return "op " + std::to_string(c.op) + (c.against_y ? " < y" : " == 0") + " home " + std::to_string(c.home);
        },
        false);
    std::string all = code_of([](Hand& h) { build_divide_compare(h, DivideCompare{"f", IR_SMOD, false, X64_R8}); });
    EXPECT_NE(all.find("idiv rdi\ntest rdx,rdx\n"), std::string::npos) << all;
    all = code_of([](Hand& h) { build_divide_compare(h, DivideCompare{"f", IR_UDIV, true, X64_R8}); });
    EXPECT_NE(all.find("div rdi\ncmp rax,rdi\n"), std::string::npos) << all;
}

// A 16-byte copy of x and y from rbp-48 to a destination (rbp-24, or the
// address in a value d), read back as x + 3 * y. The source's lea comes right
// before the copy (the copy takes its address) or earlier (the copy reads
// its register); d lives in a register or a slot, which takes rcx while the
// copy's address is made.
struct ShortCopy {
    std::string name;
    bool adjacent;
    int32_t src;   // the lea's home
    int32_t dst;   // d's home, or NO_DST for the frame address
};
constexpr int32_t NO_DST = 1000;

void build_short_copy(Hand& h, const ShortCopy& c) {
    h.ir.param_count = 2;
    h.ir.fast_eligible = 1;
    int32_t b0 = h.block();
    int32_t x = h.value(X64_R8), y = h.value(X64_R9), s = h.value(c.src), t = h.value(X64_R9);
    int32_t d = c.dst == NO_DST ? -1 : h.value(c.dst);
    int32_t lo = h.value(X64_RSI), hi = h.value(X64_RDI);
    h.param(b0, x, 0);
    h.param(b0, y, 1);
    IrInst* i;
    for (auto [v, at] : {std::pair{x, -48}, std::pair{y, -40}}) {
        i = h.add(b0, IR_STORE);
        i->a = v, i->width = 64, i->size = 8, i->addr = ir_addr_frame(at);
    }
    auto source = [&] {
        i = h.add(b0, IR_LEA);
        i->dst = s, i->width = 64, i->addr = ir_addr_frame(-48);
    };
    if (!c.adjacent) source();
    if (d >= 0) {
        i = h.add(b0, IR_LEA);
        i->dst = d, i->width = 64, i->addr = ir_addr_frame(-24);
    }
    i = h.add(b0, IR_IMM);
    i->dst = t, i->width = 64, i->imm = 0;
    if (c.adjacent) source();
    i = h.add(b0, IR_COPY);
    i->a = s, i->imm = 16, i->width = 64, i->addr = d >= 0 ? ir_addr_value(d, 0) : ir_addr_frame(-24);
    for (auto [v, at] : {std::pair{lo, -24}, std::pair{hi, -16}}) {
        i = h.add(b0, IR_LOAD);
        i->dst = v, i->width = 64, i->size = 8, i->addr = ir_addr_frame(at);
    }
    i = h.add(b0, IR_MUL);
    i->dst = hi, i->a = hi, i->flags = IRF_IMM, i->imm = 3, i->width = 64;
    i = h.add(b0, IR_ADD);
    i->dst = lo, i->a = lo, i->b = hi, i->width = 64;
    h.ret(b0, lo);
}

TEST(X64IrFold, ShortCopiesReadTheirSourceWhereItIs) {
    std::vector<ShortCopy> cases;
    for (bool adjacent : {true, false})
        for (int32_t src : {(int32_t)X64_RCX, (int32_t)X64_RDX, (int32_t)X64_RDI})
            for (int32_t dst : {NO_DST, (int32_t)X64_RSI, (int32_t)X64_R10, -8})
                cases.push_back(ShortCopy{"f" + std::to_string(cases.size()), adjacent, src, dst});
    std::vector<std::pair<uint64_t, uint64_t>> inputs = {{1, 2}, {0x0123456789ABCDEFull, ~0ull}, {~0ull, 7}};
    expect_cases_agree(
        cases, inputs, build_short_copy, [](const ShortCopy&, uint64_t x, uint64_t y) { return x + 3 * y; },
        [](const ShortCopy& c) {
            return std::string(c.adjacent ? "lea before the copy" : "lea earlier") + " src " + std::to_string(c.src) +
                   " dst " + std::to_string(c.dst);
        },
        true);
}


// x stored at rbp-16, then v = load [rbp-16]; v = op v, k; store v: one op on
// the memory when nothing else reads v (f returns the word read back, plus v
// when `read_again`, which keeps the three instructions apart).
struct MemoryUpdate {
    std::string name;
    uint8_t op;
    int64_t k;
    int width;
    bool read_again;
};

void build_memory_update(Hand& h, const MemoryUpdate& c) {
    h.ir.param_count = 2;
    h.ir.fast_eligible = 1;
    int32_t b0 = h.block();
    int32_t x = h.value(X64_RSI), y = h.value(X64_RDI), v = h.value(X64_R8), r = h.value(X64_R9);
    h.param(b0, x, 0);
    h.param(b0, y, 1);
    int size = c.width == 64 ? 8 : 4;
    IrInst* i = h.add(b0, IR_STORE);
    i->a = x, i->width = 64, i->size = 8, i->addr = ir_addr_frame(-16);
    i = h.add(b0, IR_LOAD);
    i->dst = v, i->width = (uint8_t)c.width, i->size = (uint8_t)size, i->addr = ir_addr_frame(-16);
    i = h.add(b0, c.op);
    i->dst = v, i->a = v, i->flags = IRF_IMM, i->imm = c.k, i->width = (uint8_t)c.width;
    i = h.add(b0, IR_STORE);
    i->a = v, i->width = (uint8_t)c.width, i->size = (uint8_t)size, i->addr = ir_addr_frame(-16);
    i = h.add(b0, IR_LOAD);
    i->dst = r, i->width = 64, i->size = 8, i->addr = ir_addr_frame(-16);
    if (c.read_again) {
        i = h.add(b0, IR_ADD);
        i->dst = r, i->a = r, i->b = v, i->width = 64;
    }
    h.ret(b0, r);
}

TEST(X64IrFold, ALoadChangedByAConstantAndStoredBackIsOneOpOnMemory) {
    std::vector<MemoryUpdate> cases;
    for (uint8_t op : {IR_ADD, IR_SUB, IR_AND, IR_OR, IR_XOR})
        for (int64_t k : {(int64_t)1, (int64_t)-100, (int64_t)0x12345678})
            for (int width : {64, 32})
                for (bool again : {false, true})
                    cases.push_back(MemoryUpdate{"f" + std::to_string(cases.size()), op, k, width, again});
    std::vector<std::pair<uint64_t, uint64_t>> inputs = {{0, 0}, {0x7FFFFFFFull, 0}, {0xFFFFFFFFFFFFFF00ull, 0},
                                                         {0x123456789ABCDEFull, 0}};
    expect_cases_agree(
        cases, inputs, build_memory_update,
        [](const MemoryUpdate& c, uint64_t x, uint64_t) -> uint64_t {
            uint64_t k = (uint64_t)c.k, v = c.width == 64 ? x : (uint32_t)x, w;
            switch (c.op) {
            case IR_ADD: w = v + k; break;
            case IR_SUB: w = v - k; break;
            case IR_AND: w = v & k; break;
            case IR_OR: w = v | k; break;
            default: w = v ^ k; break;
            }
            uint64_t word = c.width == 64 ? w : (x & 0xFFFFFFFF00000000ull) | (uint32_t)w;
            // Read again, v is the register's value: a 32-bit op's upper half is 0.
            return c.read_again ? word + (c.width == 64 ? w : (uint32_t)w) : word;
        },
        [](const MemoryUpdate& c) {
            return "op " + std::to_string(c.op) + " k " + std::to_string(c.k) + " width " + std::to_string(c.width) +
                   (c.read_again ? " read again" : "");
        },
        true);
    std::string all = code_of([](Hand& h) { build_memory_update(h, MemoryUpdate{"f", IR_ADD, 1, 64, false}); });
    EXPECT_NE(all.find("add QWORD PTR [rbp-0x10],0x1"), std::string::npos) << all;
    all = code_of([](Hand& h) { build_memory_update(h, MemoryUpdate{"f", IR_XOR, 0x12345678, 32, false}); });
    EXPECT_NE(all.find("xor DWORD PTR [rbp-0x10],0x12345678"), std::string::npos) << all;
    all = code_of([](Hand& h) { build_memory_update(h, MemoryUpdate{"f", IR_ADD, 1, 64, true}); });
    EXPECT_EQ(all.find("add QWORD PTR [rbp"), std::string::npos) << all;
}

}  // namespace
