// The x86-64 IR emitter's integer instructions, run for real: every operation
// at both widths, with its operands and result in distinct registers, in the
// same register, in frame slots and mixed, with a second value or an
// immediate, agrees with the host's arithmetic. The functions take their
// arguments through the fast entry, whose parameter moves include a swap.
#include "x64_ir_fixture.h"

namespace {

using namespace x64ir;

struct Placement {
    int32_t x, y, d;   // homes of the two parameters and the result
};

const Placement placements[] = {
    {X64_RSI, X64_RDI, X64_R8},    // distinct registers; the parameters arrive swapped
    {X64_R9, X64_R10, X64_R9},     // the result in the left operand's register
    {X64_R9, X64_R10, X64_R10},    // the result in the right operand's register
    {-8, -16, -24},                // everything in slots
    {-8, X64_RSI, X64_RSI},        // left in a slot, result in the right's register
    {X64_RDI, X64_RSI, -8},        // result in a slot
    {X64_R8, X64_R8, X64_R9},      // both operands the same value's register
};

const uint8_t ops[] = {IR_ADD, IR_SUB, IR_MUL, IR_AND, IR_OR, IR_XOR, IR_SHL, IR_SHR, IR_SAR, IR_ROR,
                       IR_NEG, IR_NOT, IR_SDIV, IR_UDIV, IR_SMOD, IR_UMOD};

bool is_division(uint8_t op) { return op >= IR_SDIV && op <= IR_UMOD; }

uint64_t host_op(uint8_t op, int width, uint64_t x, uint64_t y) {
    if (width == 32) {
        uint32_t a = (uint32_t)x, b = (uint32_t)y;
        int32_t sa = (int32_t)a, sb = (int32_t)b;
        uint32_t r = 0;
        switch (op) {
        case IR_ADD: r = a + b; break;
        case IR_SUB: r = a - b; break;
        case IR_MUL: r = a * b; break;
        case IR_AND: r = a & b; break;
        case IR_OR: r = a | b; break;
        case IR_XOR: r = a ^ b; break;
        case IR_SHL: r = a << (b & 31); break;
        case IR_SHR: r = a >> (b & 31); break;
        case IR_SAR: r = (uint32_t)(sa >> (b & 31)); break;
        case IR_ROR: r = (b & 31) ? (a >> (b & 31)) | (a << (32 - (b & 31))) : a; break;
        case IR_NEG: r = 0u - a; break;
        case IR_NOT: r = ~a; break;
        case IR_SDIV: r = (uint32_t)(sa / sb); break;
        case IR_UDIV: r = a / b; break;
        case IR_SMOD: r = (uint32_t)(sa % sb); break;
        case IR_UMOD: r = a % b; break;
        }
        return r;   // 32-bit results are zero-extended
    }
    int64_t sx = (int64_t)x, sy = (int64_t)y;
    switch (op) {
    case IR_ADD: return x + y;
    case IR_SUB: return x - y;
    case IR_MUL: return x * y;
    case IR_AND: return x & y;
    case IR_OR: return x | y;
    case IR_XOR: return x ^ y;
    case IR_SHL: return x << (y & 63);
    case IR_SHR: return x >> (y & 63);
    case IR_SAR: return (uint64_t)(sx >> (y & 63));
    case IR_ROR: return (y & 63) ? (x >> (y & 63)) | (x << (64 - (y & 63))) : x;
    case IR_NEG: return 0 - x;
    case IR_NOT: return ~x;
    case IR_SDIV: return (uint64_t)(sx / sy);
    case IR_UDIV: return x / y;
    case IR_SMOD: return (uint64_t)(sx % sy);
    case IR_UMOD: return x % y;
    }
    return 0;
}

const std::pair<uint64_t, uint64_t> inputs[] = {
    {7, 3}, {(uint64_t)-100, 7}, {0x123456789ull, (uint64_t)-5}, {0x8000000000000001ull, 33}, {(uint64_t)-1, 1},
};
const int64_t immediates[] = {5, 9, -3, 1000, -200, 1 << 20};

struct Case {
    std::string name;
    uint8_t op;
    int width;
    bool with_imm;
    int64_t imm;
    Placement p;
};

// f(x, y) = x op y (or x op imm), returned.
void build(Hand& h, const Case& c) {
    h.ir.param_count = 2;
    h.ir.fast_eligible = 1;
    int32_t b0 = h.block();
    int32_t x = h.value(c.p.x), y = h.value(c.p.y);
    int32_t d = c.p.d == c.p.x && c.p.x == c.p.y ? h.value(c.p.d) : h.value(c.p.d);
    if (c.p.x == c.p.y && c.p.x >= 0) {
        // One register for both: the function reads its first argument twice.
        h.param(b0, x, 0);
        y = x;
    } else {
        h.param(b0, x, 0);
        h.param(b0, y, 1);
    }
    IrInst* i = h.add(b0, c.op);
    i->dst = d;
    i->a = x;
    i->width = (uint8_t)c.width;
    if (c.op != IR_NEG && c.op != IR_NOT) {
        if (c.with_imm) {
            i->flags = IRF_IMM;
            i->imm = c.imm;
        } else {
            i->b = y;
        }
    }
    h.ret(b0, d);
}

TEST(X64IrInt, EveryOperationAgreesWithTheHostInEveryPlacement) {
    std::vector<Case> cases;
    for (uint8_t op : ops)
        for (int width : {64, 32})
            for (size_t p = 0; p < sizeof placements / sizeof placements[0]; p++) {
                cases.push_back(Case{"f" + std::to_string(cases.size()), op, width, false, 0, placements[p]});
                if (op == IR_NEG || op == IR_NOT || p >= 4) continue;
                for (int64_t imm : immediates) {
                    if ((op == IR_SHL || op == IR_SHR || op == IR_SAR || op == IR_ROR) && (imm < 0 || imm > 31)) continue;
                    cases.push_back(Case{"f" + std::to_string(cases.size()), op, width, true, imm, placements[p]});
                }
            }
    std::vector<std::string> names;
    for (auto& c : cases) names.push_back(c.name);
    Build b(0, names);
    b.gen.fast_offsets = (int64_t*)xcalloc(names.size() + 1, sizeof(int64_t));
    std::string expected;
    std::vector<std::string> what;
    uint64_t entry = program(b, [&] {
        for (auto& c : cases) {
            Hand h;
            build(h, c);
            Decl* decl = b.function(c.name, {"i64", "i64"}, "i64");
            h.emit(b, c.name, decl);
        }
    }, [&] {
        for (auto& c : cases)
            for (auto& in : inputs) {
                uint64_t x = in.first;
                uint64_t y = c.with_imm ? (uint64_t)c.imm : in.second;
                bool same = c.p.x == c.p.y && c.p.x >= 0;
                if (same) y = x;
                if (is_division(c.op)) {
                    uint64_t low = c.width == 32 ? (uint32_t)y : y;
                    bool is_signed = c.op == IR_SDIV || c.op == IR_SMOD;
                    if (low == 0) continue;
                    if (is_signed && c.width == 64 && x == 0x8000000000000000ull && y == (uint64_t)-1) continue;
                }
                call_and_print(b, c.name, {(int64_t)x, (int64_t)in.second}, true);
                expected += std::to_string(host_op(c.op, c.width, x, y)) + "\n";
                what.push_back("op " + std::to_string(c.op) + " width " + std::to_string(c.width) + " imm " +
                               (c.with_imm ? std::to_string(c.imm) : "-") + " homes " + std::to_string(c.p.x) + "," +
                               std::to_string(c.p.y) + "," + std::to_string(c.p.d) + " x " + std::to_string(x) +
                               " y " + std::to_string(y));
            }
    });
    expect_lines(run(b, entry), expected, what);
}

}  // namespace

namespace {

enum MulAddShape : uint8_t { IN_PLACE, INTO_ANOTHER, PRODUCT_READ_LATER, FACTOR_IN_SLOT };

struct MulAdd {
    std::string name;
    int64_t k;
    uint8_t op;   // IR_ADD or IR_SUB of c
    int width;
    int64_t c;
    MulAddShape shape;
};

// f(x, y) = x * k op c, the product written over or into another value;
// read later, the product is added to the result once more.
void build_mul_add(Hand& h, const MulAdd& c) {
    h.ir.param_count = 2;
    h.ir.fast_eligible = 1;
    int32_t b0 = h.block();
    int32_t x = h.value(c.shape == FACTOR_IN_SLOT ? -8 : X64_RSI), y = h.value(X64_RDI);
    int32_t t = h.value(X64_R8), r = c.shape == IN_PLACE ? t : h.value(X64_R9);
    h.param(b0, x, 0);
    h.param(b0, y, 1);
    IrInst* i = h.add(b0, IR_MUL);
    i->dst = t;
    i->a = x;
    i->flags = IRF_IMM;
    i->imm = c.k;
    i->width = (uint8_t)c.width;
    i = h.add(b0, c.op);
    i->dst = r;
    i->a = t;
    i->flags = IRF_IMM;
    i->imm = c.c;
    i->width = (uint8_t)c.width;
    if (c.shape == PRODUCT_READ_LATER) {
        i = h.add(b0, IR_ADD);
        i->dst = r;
        i->a = r;
        i->b = t;
        i->width = (uint8_t)c.width;
    }
    h.ret(b0, r);
}

uint64_t mul_add_model(const MulAdd& c, uint64_t x) {
    uint64_t t = x * (uint64_t)c.k;
    uint64_t r = c.op == IR_ADD ? t + (uint64_t)c.c : t - (uint64_t)c.c;
    if (c.shape == PRODUCT_READ_LATER) r += t;
    return c.width == 32 ? (uint32_t)r : r;
}

// A product by 3, 5 or 9 and the constant added to it or taken from it
// right after are one lea, into the product's own value or another whose
// product nothing else reads; the product read later, or the factor in a
// slot, keeps the two instructions. All agree with the host.
TEST(X64IrInt, ProductsBy3Or5Or9AndAConstantAreOneLea) {
    std::vector<MulAdd> cases;
    for (int64_t k : {3, 5, 9})
        for (uint8_t op : {IR_ADD, IR_SUB})
            for (int width : {64, 32})
                for (int64_t c : {1, -7, 2147483647})
                    for (MulAddShape shape : {IN_PLACE, INTO_ANOTHER, PRODUCT_READ_LATER, FACTOR_IN_SLOT})
                        cases.push_back(MulAdd{"f" + std::to_string(cases.size()), k, op, width, c, shape});
    expect_cases_agree(
        cases, {{0, 0}, {7, 0}, {(uint64_t)-5, 0}, {0x123456789ull, 0}, {0x7FFFFFFFFFFFFFFFull, 0}}, build_mul_add,
        [](const MulAdd& c, uint64_t x, uint64_t) { return mul_add_model(c, x); },
        [](const MulAdd& c) {
            return "k " + std::to_string(c.k) + " op " + std::to_string(c.op) + " width " + std::to_string(c.width) +
                   " c " + std::to_string(c.c) + " shape " + std::to_string(c.shape);
        },
        true);
    for (MulAddShape shape : {IN_PLACE, INTO_ANOTHER, PRODUCT_READ_LATER}) {
        std::string all = code_of([&](Hand& h) { build_mul_add(h, MulAdd{"f", 5, IR_SUB, 64, 7, shape}); });
        bool fused = shape != PRODUCT_READ_LATER;
        EXPECT_EQ(all.find("+rsi*4-0x7]") != std::string::npos, fused) << all;
        EXPECT_EQ(all.find("lea r8,[rsi+rsi*4]") != std::string::npos, !fused) << all;
    }
}

}  // namespace

namespace {

struct BackJump {
    std::string name;
    int32_t adds;   // additions of y in the loop's body
};

// f(x, y): r = 0; do r = r + y (adds times); x = x - 1 while x > 0; return r.
void build_countdown(Hand& h, const BackJump& c) {
    h.ir.param_count = 2;
    h.ir.fast_eligible = 1;
    int32_t b0 = h.block(), loop = h.block(), done = h.block();
    int32_t x = h.value(X64_RSI), y = h.value(X64_RDI), r = h.value(X64_R8);
    h.ir.values[x].is_var = 1;
    h.ir.values[r].is_var = 1;
    h.param(b0, x, 0);
    h.param(b0, y, 1);
    IrInst* i = h.add(b0, IR_IMM);
    i->dst = r;
    i->width = 64;
    h.add(b0, IR_JMP)->target = loop;
    for (int32_t k = 0; k < c.adds; k++) {
        i = h.add(loop, IR_ADD);
        i->dst = r;
        i->a = r;
        i->b = y;
        i->width = 64;
    }
    i = h.add(loop, IR_SUB);
    i->dst = x;
    i->a = x;
    i->flags = IRF_IMM;
    i->imm = 1;
    i->width = 64;
    i = h.add(loop, IR_BR);
    i->a = x;
    i->flags = IRF_IMM;
    i->imm = 0;
    i->width = 64;
    i->cond = IR_COND_G;
    i->target = loop;
    i->target_false = done;
    h.ret(done, r);
}

}  // namespace

// A jump back to a block within 128 bytes is the two-byte form; one further
// back keeps the 32-bit distance. Both loops count right.
TEST(X64IrInt, JumpsBackTakeTheShortFormWhereTheyReach) {
    std::vector<BackJump> cases = {{"near", 1}, {"far", 60}};
    expect_cases_agree(
        cases, {{3, 5}, {1, 7}, {4, (uint64_t)-2}}, build_countdown,
        [](const BackJump& c, uint64_t x, uint64_t y) -> uint64_t { return x * y * (uint64_t)c.adds; },
        [](const BackJump& c) { return c.name; }, false);
    for (const BackJump& c : cases) {
        Build b(0, {"f"});
        uint64_t from = b.gen.code.length;
        Hand h;
        build_countdown(h, c);
        h.emit(b, "f", b.function("f", {"i64", "i64"}, "i64"));
        std::string jump;
        for (const Insn& i : disassemble(b.gen.code.data + from, b.gen.code.length - from))
            if (i.text.rfind("jg ", 0) == 0) jump = i.bytes;
        // 7f rel8, or 0f 8f and four bytes.
        EXPECT_EQ(jump.size(), c.adds == 1 ? 5u : 17u) << c.name << ": " << jump;
    }
}
