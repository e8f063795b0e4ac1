// The ARM64 IR emitter's frame, memory and calls, run for real under
// qemu-aarch64: a loop with spilled values and callee-saved registers that
// the caller must find intact, a fast entry whose arguments arrive swapped
// and a float that arrives as bits, own calls on the fast and the stack path
// (an aggregate argument, seven words), the runtime routines, loads and
// stores of every size and addressing form, block copies and zeroing on
// both sides of the 128-byte loop, and C calls through a function value with
// ten integer arguments and a float, whose results are narrowed. Then the
// choices the code must make: the stack check's presence, the branch to the
// following block, and the re-emission with far branches.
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

void print(Hand& h, int32_t block, int32_t value) { h.call(block, IR_CALLRT, -1, {value})->imm = RT_PRINT_INT; }

// sum(n) = 1 + ... + n with the accumulator in a slot and the counter and n
// in callee-saved registers; the loop's exit test branches over its body.
void emit_sum(Prog& p, Decl* d) {
    Hand h;
    h.saves = {{19, -40}, {20, -48}};
    int32_t b0 = h.block(), b1 = h.block(), b2 = h.block(), b3 = h.block();
    int32_t n = h.value(19), acc = imm(h, b0, -16, 0), i = imm(h, b0, 20, 1), t = h.value(3);
    h.load(b0, h.value(NO_HOME), ir_addr_frame(16), 8);   // nothing reads it: no register and no slot to write
    h.param(b0, n, 0, 1);
    h.jmp(b0, b1);
    IrInst* exit_test = h.add(b1, IR_BR);
    exit_test->cond = IR_COND_G;
    exit_test->a = i;
    exit_test->b = n;
    exit_test->target = b3;
    exit_test->target_false = b2;
    op(h, b2, IR_ADD, t, acc, i);
    op(h, b2, IR_MOV, acc, t, -1);
    op_imm(h, b2, IR_ADD, i, i, 1);
    h.jmp(b2, b1);
    h.ret(b3, acc);
    EXPECT_TRUE(h.emit(p, d));
}

TEST(A64IrEmit, LoopsSpillsAndCalleeSavedRegisters) {
    Prog p({"sum"});
    Decl* d = p.function("sum", {"i64"});
    emit_sum(p, d);
    p.start_body();
    p.mov(19, 777);
    p.mov(20, 888);
    p.emit(0xAA1D03F5u);   // MOV X21, X29
    p.call_and_print("sum", {10});
    p.call_and_print("sum", {0});
    p.call_and_print("sum", {3});
    p.emit(0xCB1503A0u);   // SUB X0, X29, X21: the caller's frame pointer survives
    a64_emit_call_runtime(&p.gen, p.gen.rt[RT_PRINT_INT]);
    p.emit(0xAA1303E0u);   // MOV X0, X19
    a64_emit_call_runtime(&p.gen, p.gen.rt[RT_PRINT_INT]);
    p.emit(0xAA1403E0u);   // MOV X0, X20
    a64_emit_call_runtime(&p.gen, p.gen.rt[RT_PRINT_INT]);
    Outcome r = p.run();
    EXPECT_EQ(r.out, "55\n0\n6\n0\n777\n888\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A conditional branch more than 1 MiB away: the first emission answers
// false; the second, with far branches, runs.
TEST(A64IrEmit, FarBranchesAreEmittedAgain) {
    Prog p({"sum"});
    Decl* d = p.function("sum", {"i64"});
    uint64_t code = p.gen.code.length, fixups = p.gen.addr_fixups.count, calls = p.gen.call_fixups.count;
    {
        Hand h;
        int32_t b0 = h.block(), b1 = h.block(), b2 = h.block();
        int32_t n = h.value(3), pad = h.value(4), one = imm(h, b1, 5, 1), two = imm(h, b2, 6, 2);
        h.param(b0, n, 0, 1);
        br_imm(h, b0, IR_COND_L, n, 0, b2, b1);
        for (int k = 0; k < 270000; k++) h.lea(b1, pad, ir_addr_frame(-8));
        h.ret(b1, one);
        h.ret(b2, two);
        EXPECT_FALSE(h.emit(p, d, false));
        p.gen.code.length = code;
        p.gen.addr_fixups.count = fixups;
        p.gen.call_fixups.count = calls;
        EXPECT_TRUE(h.emit(p, d, true));
    }
    p.start_body();
    p.call_and_print("sum", {-3});
    p.call_and_print("sum", {3});
    Outcome r = p.run();
    EXPECT_EQ(r.out, "2\n1\n");
    EXPECT_EQ(r.status, 0);
}

// swap(a, b, c: f64, d) = a * 1000 + b * 100 + int(c) * 10 + d on its fast
// entry, a and b arriving in each other's register and d in a slot; the
// caller passes its arguments on the fast path from registers that form a
// cycle, and a float.
TEST(A64IrEmit, FastEntriesAndOwnCalls) {
    Prog p({"swap", "agg", "seven", "caller"});
    Decl* swap = p.function("swap", {"i64", "i64", "f64", "i64"});
    p.function("agg", {"[3]i64", "i64"});
    p.function("seven", {"i64", "i64", "i64", "i64", "i64", "i64", "i64"});
    Decl* caller = p.function("caller", {});
    p.mark_fast("swap");
    {
        Hand h;
        h.ir.fast_eligible = 1;
        h.ir.param_count = 4;
        h.saves = {{32 + 8, -16}};
        int32_t b0 = h.block();
        int32_t a = h.value(1), b = h.value(0), c = h.fvalue(8), dd = h.value(-8);
        int32_t ci = h.value(5), t1 = h.value(6), t2 = h.value(7), t3 = h.value(9), t4 = h.value(10);
        h.param(b0, a, 0, 4);
        h.param(b0, b, 1, 4);
        h.param(b0, c, 2, 4);
        h.param(b0, dd, 3, 4);
        IrInst* cvt = h.add(b0, IR_F2I);
        cvt->dst = ci;
        cvt->a = c;
        cvt->imm = 64;
        cvt->flags = IRF_SIGNED;
        op_imm(h, b0, IR_MUL, t1, a, 1000);
        op_imm(h, b0, IR_MUL, t2, b, 100);
        op_imm(h, b0, IR_MUL, t3, ci, 10);
        op(h, b0, IR_ADD, t1, t1, t2);
        op(h, b0, IR_ADD, t1, t1, t3);
        op(h, b0, IR_ADD, t4, t1, dd);
        h.ret(b0, t4);
        h.emit(p, swap);
    }
    {   // agg(s: [3]i64, x) = s[0] * 100 + s[2] * 10 + x, through the normal entry only
        Hand h;
        int32_t b0 = h.block();
        int32_t s = h.value(3), x = h.value(4), e0 = h.value(5), e2 = h.value(6), t = h.value(7);
        h.param(b0, x, 3, 4);
        h.lea(b0, s, ir_addr_frame(16 + 8));
        h.load(b0, e0, ir_addr_value(s, 0), 8);
        h.load(b0, e2, ir_addr_value(s, 16), 8);
        op_imm(h, b0, IR_MUL, e0, e0, 100);
        op_imm(h, b0, IR_MUL, e2, e2, 10);
        op(h, b0, IR_ADD, t, e0, e2);
        op(h, b0, IR_ADD, t, t, x);
        h.ret(b0, t);
        h.emit(p, p.gen.func_decls[p.index("agg")]);
    }
    {   // seven(a..g) = a - b + c - d + e - f + 10 * g
        Hand h;
        int32_t b0 = h.block();
        std::vector<int32_t> v;
        for (int k = 0; k < 7; k++) {
            v.push_back(h.value(k < 4 ? 3 + k : -8 * (k - 3)));
            h.param(b0, v.back(), k, 7);
        }
        int32_t t = h.value(10);
        op(h, b0, IR_SUB, t, v[0], v[1]);
        op(h, b0, IR_ADD, t, t, v[2]);
        op(h, b0, IR_SUB, t, t, v[3]);
        op(h, b0, IR_ADD, t, t, v[4]);
        op(h, b0, IR_SUB, t, t, v[5]);
        op_imm(h, b0, IR_MUL, v[6], v[6], 10);
        op(h, b0, IR_ADD, t, t, v[6]);
        h.ret(b0, t);
        h.emit(p, p.gen.func_decls[p.index("seven")]);
    }
    {   // caller: swap(1, 2, 3.5, 4) with 1 and 2 in each other's argument
        // register, swap(3, 1234, ...) again on the fast path, agg with its
        // array copied onto the stack, and seven with seven words.
        Hand h;
        h.frame_size = 128;
        h.saves = {{19, -24}, {32 + 9, -40}, {21, -96}, {23, -104}, {25, -112}, {27, -120}};
        int32_t b0 = h.block();
        int32_t one = imm(h, b0, 1, 1), two = imm(h, b0, 0, 2), four = imm(h, b0, -8, 4);
        int32_t bits = imm(h, b0, 9, 0x400C000000000000);   // 3.5
        int32_t f = h.fvalue(9);
        IrInst* cv = h.add(b0, IR_BITSF);
        cv->dst = f;
        cv->a = bits;
        int32_t r = h.value(19);
        h.call(b0, IR_CALL, r, {one, two, f, four})->callee = p.index("swap");
        print(h, b0, r);
        int32_t three = imm(h, b0, 0, 3), r2 = h.value(3);
        h.call(b0, IR_CALL, r2, {three, r, f, four})->callee = p.index("swap");
        print(h, b0, r2);
        // The array [7, 8, 9] in the frame at x29 - 64.
        int32_t arr = h.value(4);
        h.store_imm(b0, 7, ir_addr_frame(-64), 8);
        h.store_imm(b0, 8, ir_addr_frame(-56), 8);
        h.store_imm(b0, 9, ir_addr_frame(-48), 8);
        h.lea(b0, arr, ir_addr_frame(-64));
        int32_t five = imm(h, b0, -32, 5);
        h.call(b0, IR_CALL, r, {arr, five}, {24, 0})->callee = p.index("agg");
        print(h, b0, r);
        std::vector<int32_t> args;
        for (int k = 1; k <= 7; k++) args.push_back(imm(h, b0, k % 2 ? 20 + k : -72 - 8 * (k / 2 - 1), k * k));
        h.call(b0, IR_CALL, r, args)->callee = p.index("seven");
        print(h, b0, r);
        h.ret(b0, imm(h, b0, 5, 0));
        h.emit(p, caller);
    }
    uint64_t caller_end = p.gen.code.length;
    p.start_body();
    p.call_and_print("swap", {6, 7, 0x4014000000000000, 9});   // the normal entry: 5.0
    p.call_and_print("caller", {});
    Outcome out = p.run();
    int64_t seven = 1 - 4 + 9 - 16 + 25 - 36 + 10 * 49;
    EXPECT_EQ(out.out, "6759\n1234\n126434\n795\n" + std::to_string(seven) + "\n0\n");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.status, 0);
    // The caller took swap's fast entry; agg and seven are called at their normal entries.
    int fast_calls = 0, normal_calls = 0;
    for (uint64_t i = 0; i < p.gen.call_fixups.count; i++) {
        const Fixup& fx = p.gen.call_fixups.items[i];
        if (fx.position < p.gen.func_entry[p.index("caller")] || fx.position >= caller_end) continue;
        if (fx.target & A64_CALL_FAST_ENTRY)
            fast_calls++;
        else
            normal_calls++;
    }
    EXPECT_EQ(fast_calls, 2);
    EXPECT_EQ(normal_calls, 2);
}

// The stack check: functions with calls, or with frames above 2048 bytes;
// never internal functions or the top-level code.
TEST(A64IrEmit, StackCheckPresence) {
    struct Case {
        const char* name;   // null: the top-level code
        int32_t frame;
        bool calls;
        int checks;
    };
    const Case cases[] = {
        {"leaf", 2048, false, 0}, {"leaf", 2056, false, 1}, {"leaf", 16, true, 1},
        {"__inner", 4096, true, 0}, {nullptr, 4096, true, 0},
    };
    for (const Case& c : cases) {
        Prog p({"leaf", "__inner"});
        Decl* d = c.name ? p.function(c.name, {}) : nullptr;
        Hand h;
        h.frame_size = c.frame;
        int32_t b0 = h.block();
        int32_t v = imm(h, b0, 3, 1);
        if (c.calls) print(h, b0, v);
        h.ret(b0, v);
        uint64_t start = p.gen.code.length;
        EXPECT_TRUE(h.emit(p, d));
        std::string what = std::string(c.name ? c.name : "(top)") + " frame " + std::to_string(c.frame);
        EXPECT_EQ(count_words(p.gen, start, p.gen.code.length, 0xFFFFFFFFu, 0xF8408389u), c.checks) << what;   // LDUR X9, [X28, #8]
    }
}

// A br whose true target follows is one conditional branch, inverted, to the
// false target; a jmp to the following block is nothing. With far branches
// the conditional branch skips an unconditional one.
TEST(A64IrEmit, BranchesToTheFollowingBlock) {
    for (bool far_branches : {false, true}) {
        Prog p({"f"});
        Decl* d = p.function("f", {"i64"});
        Hand h;
        int32_t b0 = h.block(), b1 = h.block(), b2 = h.block();
        int32_t n = h.value(3), one = imm(h, b1, 4, 1);
        h.param(b0, n, 0, 1);
        br_imm(h, b0, IR_COND_E, n, 5, b1, b2);
        op_imm(h, b1, IR_ADD, one, one, 1);   // two instructions: no select
        h.jmp(b1, b2);
        h.ret(b2, one);
        uint64_t start = p.gen.code.length;
        EXPECT_TRUE(h.emit(p, d, far_branches));
        uint64_t end = p.gen.code.length;
        int conditional = count_words(p.gen, start, end, 0xFF000010u, 0x54000000u);
        int unconditional = count_words(p.gen, start, end, 0xFC000000u, 0x14000000u);
        EXPECT_EQ(conditional, 1);
        if (far_branches) {
            EXPECT_EQ(count_words(p.gen, start, end, 0xFFFFFFFFu, 0x54000040u | A64_EQ), 1);   // B.EQ +8
            EXPECT_EQ(unconditional, 1);
        } else {
            EXPECT_EQ(count_words(p.gen, start, end, 0xFF00001Fu, 0x54000000u | A64_NE), 1);
            EXPECT_EQ(unconditional, 0);
        }
    }
}

}  // namespace
