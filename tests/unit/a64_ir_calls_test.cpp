// C calls and runtime calls from optimised ARM64 code, run under
// qemu-aarch64: calls through function values whose values are own
// functions' callback entries, with ten integer arguments (two on the stack)
// and a float, the results narrowed by the declared result type (i32, u16,
// bool) or kept whole, and a float result; then the runtime routines: a
// string printed, memory allocated, grown with its contents kept, and freed,
// and the exit with a status.
#include "a64_ir_fixture.h"
#include "arm64/a64_tree.h"

namespace {

using namespace a64ir;

void print(Hand& h, int32_t block, int32_t value) { h.call(block, IR_CALLRT, -1, {value})->imm = RT_PRINT_INT; }

// The float of the given bits in value f.
void float_of(Hand& h, int32_t block, int32_t f, int32_t bits_home, uint64_t bits) {
    int32_t b = imm(h, block, bits_home, (int64_t)bits);
    IrInst* i = h.add(block, IR_BITSF);
    i->dst = f;
    i->a = b;
}

uint64_t bits_of(double d) {
    uint64_t b;
    memcpy(&b, &d, 8);
    return b;
}

TEST(A64IrCalls, CCallsThroughFunctionValuesAndRuntimeRoutines) {
    Prog p({"weigh", "twice", "cc"});
    std::vector<std::string> params(10, "i64");
    params.push_back("f64");
    Decl* weigh = p.function("weigh", params);
    Decl* twice = p.function("twice", {"f64"}, "f64");
    Decl* cc = p.function("cc", {});
    // Result types of the C calls, owned by declarations of their own.
    TypeRef* as_i32 = p.function("r_i32", {}, "i32")->result;
    TypeRef* as_u16 = p.function("r_u16", {}, "u16")->result;
    TypeRef* as_bool = p.function("r_bool", {}, "bool")->result;
    TypeRef* as_i64 = p.function("r_i64", {}, "i64")->result;
    TypeRef* as_f64 = p.function("r_f64", {}, "f64")->result;
    {   // weigh(a0 .. a9, f) = 0x700000000 + sum of (k + 1) * ak + int(f) * 1000
        Hand h;
        int32_t b0 = h.block();
        int32_t acc = imm(h, b0, 13, 0x700000000), t = h.value(3), f = h.fvalue(2);
        for (int k = 0; k < 10; k++) {
            h.param(b0, t, k, 11);
            IrInst* m = h.add(b0, IR_MUL);
            m->dst = t;
            m->a = t;
            m->imm = k + 1;
            m->flags = IRF_IMM;
            op(h, b0, IR_ADD, acc, acc, t);
        }
        h.param(b0, f, 10, 11);
        IrInst* cvt = h.add(b0, IR_F2I);
        cvt->dst = t;
        cvt->a = f;
        cvt->imm = 64;
        cvt->flags = IRF_SIGNED;
        IrInst* m = h.add(b0, IR_MUL);
        m->dst = t;
        m->a = t;
        m->imm = 1000;
        m->flags = IRF_IMM;
        op(h, b0, IR_ADD, acc, acc, t);
        h.ret(b0, acc);
        h.emit(p, weigh);
    }
    {   // twice(x: f64) = x + x
        Hand h;
        int32_t b0 = h.block();
        int32_t x = h.fvalue(2), y = h.fvalue(3);
        h.param(b0, x, 0, 1);
        op(h, b0, IR_FADD, y, x, x);
        h.ret(b0, y);
        h.emit(p, twice);
    }
    std::vector<int64_t> ints;
    for (int k = 0; k < 10; k++) ints.push_back(k * k - 50);
    {
        Hand h;
        h.frame_size = 128;
        h.saves = {{19, -8}, {20, -16}, {21, -24}};
        int32_t b0 = h.block();
        int32_t fp = h.value(19);
        IrInst* fa = h.add(b0, IR_FNADDR);
        fa->dst = fp;
        fa->callee = p.index("weigh");
        std::vector<int32_t> args;
        for (int k = 0; k < 10; k++) args.push_back(imm(h, b0, k % 3 == 0 ? -80 - 8 * (k / 3) : k, ints[k]));
        int32_t f = h.fvalue(-32);
        float_of(h, b0, f, 3, bits_of(2.5));
        args.push_back(f);
        int32_t r = h.value(3);
        for (TypeRef* result : {as_i32, as_u16, as_bool, as_i64}) {
            IrInst* c = h.call(b0, IR_CCALL, r, args);
            c->a = fp;
            c->c_result = result;
            print(h, b0, r);
            // The arguments in caller-saved registers are lost: made again.
            for (int k = 0; k < 10; k++)
                if (k % 3) {
                    IrInst* i = h.add(b0, IR_IMM);
                    i->dst = args[k];
                    i->imm = ints[k];
                }
        }
        int32_t fp2 = h.value(-48), x = h.fvalue(8), y = h.fvalue(-56), yb = h.value(4);
        h.saves[32 + 8] = -64;
        IrInst* fb = h.add(b0, IR_FNADDR);
        fb->dst = fp2;
        fb->callee = p.index("twice");
        float_of(h, b0, x, 3, bits_of(1.25));
        IrInst* c = h.call(b0, IR_CCALL, y, {x});
        c->a = fp2;
        c->c_result = as_f64;
        IrInst* fbits = h.add(b0, IR_FBITS);
        fbits->dst = yb;
        fbits->a = y;
        fbits->imm = 64;
        print(h, b0, yb);

        // The runtime routines.
        uint64_t text = data_place8(&p.gen.data, "hello", 5);
        int32_t s = h.value(5), n = imm(h, b0, 6, 5);
        h.lea(b0, s, ir_addr_data((int64_t)text));
        h.call(b0, IR_CALLRT, -1, {s, n})->imm = RT_PRINT_STR;
        int32_t mem = h.value(20), size = imm(h, b0, -72, 32);
        h.call(b0, IR_CALLRT, mem, {size})->imm = RT_ALLOC;
        int32_t v = imm(h, b0, 3, 77), more = imm(h, b0, 4, 4096);
        h.store(b0, v, ir_addr_value(mem, 24), 8);
        h.call(b0, IR_CALLRT, mem, {mem, more})->imm = RT_REALLOC;
        h.store_imm(b0, 5, ir_addr_value(mem, 4088), 8);
        h.load(b0, v, ir_addr_value(mem, 24), 8);
        print(h, b0, v);
        h.call(b0, IR_CALLRT, -1, {mem})->imm = RT_DEALLOC;
        h.call(b0, IR_CALLRT, -1, {imm(h, b0, 21, 3)})->imm = RT_EXIT;
        h.ret(b0, -1);
        h.emit(p, cc);
    }
    a64_build_callback_entries(&p.gen);
    p.start_body();
    p.call_and_print("cc", {});
    Outcome out = p.run();
    int64_t sum = 0x700000000 + 2 * 1000;
    for (int k = 0; k < 10; k++) sum += (k + 1) * ints[k];
    std::string want = std::to_string((int32_t)sum) + "\n" + std::to_string((uint16_t)sum) + "\n" +
                       std::to_string((uint8_t)sum) + "\n" + std::to_string(sum) + "\n" +
                       std::to_string((int64_t)bits_of(2.5)) + "\nhello\n77\n";
    EXPECT_EQ(out.out, want);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.status, 3);
}

}  // namespace
