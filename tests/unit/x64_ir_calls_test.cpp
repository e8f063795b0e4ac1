// Calls and memory from optimised x86-64 code, run for real: an own call
// through the callee's fast entry whose arguments must be swapped, an own
// call with the arguments pushed and an aggregate copied onto the stack, the
// runtime routines, and System V calls through a function value with stack
// arguments, a float argument and a narrowed result. Then the encodings
// whose choice matters: the stack check's presence, jumps to the next block,
// block copies, immediates, and a Windows C call's stack layout.
#include "x64_ir_fixture.h"

namespace {

using namespace x64ir;

// Sets the own function's fast-entry flag as the lowering would.
void mark_fast(Build& b, const std::string& name) {
    LowerFacts facts;
    x64_lower_facts(&b.gen, &facts);
    opt_grow_fast_tables(&facts);
    opt_fast_entry[b.index(name)] = 1;
}

void clear_fast_tables() {
    free(opt_fast_entry);
    free(opt_lowering_state);
    opt_fast_entry = nullptr;
    opt_lowering_state = nullptr;
    opt_table_count = 0;
}

IrInst* call(Hand& h, int32_t block, uint8_t op, int32_t dst, std::vector<int32_t> args, std::vector<uint32_t> sizes = {}) {
    IrInst* i = h.add(block, op);
    i->dst = dst;
    i->argc = (int32_t)args.size();
    i->args = (uint32_t*)xcalloc(args.size() + 1, sizeof(uint32_t));
    for (size_t k = 0; k < args.size(); k++) i->args[k] = (uint32_t)args[k];
    if (op == IR_CALL) {
        i->arg_sizes = (uint32_t*)xcalloc(2 * args.size() + 1, sizeof(uint32_t));
        for (size_t k = 0; k < sizes.size(); k++) i->arg_sizes[k] = sizes[k];
    }
    return i;
}

int32_t imm(Hand& h, int32_t block, int32_t home, int64_t v) {
    int32_t d = h.value(home);
    IrInst* i = h.add(block, IR_IMM);
    i->dst = d;
    i->imm = v;
    return d;
}

IrInst* binop_imm(Hand& h, int32_t block, uint8_t op, int32_t d, int32_t a, int64_t v) {
    IrInst* i = h.add(block, op);
    i->dst = d;
    i->a = a;
    i->imm = v;
    i->flags = IRF_IMM;
    i->width = 64;
    return i;
}

IrInst* binop(Hand& h, int32_t block, uint8_t op, int32_t d, int32_t a, int32_t b) {
    IrInst* i = h.add(block, op);
    i->dst = d;
    i->a = a;
    i->b = b;
    i->width = 64;
    return i;
}

TEST(X64IrCalls, OwnCallsRuntimeCallsAndMemory) {
    Build b(0, {"callee", "caller", "agg", "stacked", "memory"});
    b.gen.fast_offsets = (int64_t*)xcalloc(6, sizeof(int64_t));
    mark_fast(b, "callee");
    uint64_t entry = program(b, [&] {
        {   // callee(a, b, c: f64, d) = a * 1000 + b * 100 + int(c) * 10 + d, a and b swapped on arrival
            Hand h;
            h.ir.param_count = 4;
            h.ir.fast_eligible = 1;
            int32_t b0 = h.block();
            int32_t a = h.value(X64_RSI), bb = h.value(X64_RDI), c = h.fvalue(5), d = h.value(-8);
            h.param(b0, a, 0);
            h.param(b0, bb, 1);
            h.param(b0, c, 2);
            h.param(b0, d, 3);
            int32_t t = h.value(X64_R8), u = h.value(X64_R9), ci = h.value(X64_R10);
            IrInst* i = h.add(b0, IR_MUL);
            i->dst = t, i->a = a, i->imm = 1000, i->flags = IRF_IMM, i->width = 64;
            i = h.add(b0, IR_MUL);
            i->dst = u, i->a = bb, i->imm = 100, i->flags = IRF_IMM, i->width = 64;
            binop(h, b0, IR_ADD, t, t, u);
            i = h.add(b0, IR_F2I);
            i->dst = ci, i->a = c, i->imm = 64, i->width = 64, i->flags = IRF_SIGNED;
            i = h.add(b0, IR_MUL);
            i->dst = ci, i->a = ci, i->imm = 10, i->flags = IRF_IMM, i->width = 64;
            binop(h, b0, IR_ADD, t, t, ci);
            binop(h, b0, IR_ADD, t, t, d);
            h.ret(b0, t);
            h.emit(b, "callee", b.function("callee", {"i64", "i64", "f64", "i64"}, "i64"));
        }
        {   // caller(x, y) = callee(y, x, 7.0, x + y) + the printed x through callrt
            Hand h;
            h.ir.param_count = 2;
            int32_t b0 = h.block();
            int32_t x = h.value(X64_RDI), y = h.value(X64_RSI);
            h.param(b0, x, 0);
            h.param(b0, y, 1);
            int32_t f = h.fvalue(4);
            IrInst* i = h.add(b0, IR_FIMM);
            i->dst = f, i->imm = 0x401C000000000000ll, i->width = 64;   // 7.0
            int32_t s = h.value(-16);
            binop(h, b0, IR_ADD, s, x, y);
            int32_t r = h.value(X64_RBX);
            call(h, b0, IR_CALL, r, {y, x, f, s})->callee = b.index("callee");
            call(h, b0, IR_CALLRT, -1, {r})->imm = RT_PRINT_INT;
            h.saves[X64_RBX] = -24;
            h.ret(b0, r);
            h.emit(b, "caller", b.function("caller", {"i64", "i64"}, "i64"));
        }
        {   // agg(s: 3 words, z) = s[0] * 100 + s[2] * 10 + z, taking its arguments on the stack
            Hand h;
            h.ir.param_count = 4;
            int32_t b0 = h.block();
            int32_t z = h.value(X64_R8), first = h.value(X64_R9), third = h.value(-8);
            h.param(b0, z, 3);
            IrInst* i = h.add(b0, IR_LOAD);
            i->dst = first, i->addr = ir_addr_frame(24), i->size = 8, i->width = 64;
            i = h.add(b0, IR_LOAD);
            i->dst = third, i->addr = ir_addr_frame(40), i->size = 4, i->width = 64, i->flags = IRF_SIGNED;
            binop_imm(h, b0, IR_MUL, first, first, 100);
            binop_imm(h, b0, IR_MUL, third, third, 10);
            binop(h, b0, IR_ADD, first, first, third);
            binop(h, b0, IR_ADD, first, first, z);
            h.ret(b0, first);
            h.emit(b, "agg", b.function("agg", {"i64", "i64", "i64", "i64"}, "i64"));
        }
        {   // stacked(x) = agg({x, 0, -x}, 5): the record is zeroed, stored, copied and passed by address
            Hand h;
            h.ir.param_count = 1;
            h.frame_size = 80;
            int32_t b0 = h.block();
            int32_t x = h.value(-8);
            h.param(b0, x, 0);
            IrInst* i = h.add(b0, IR_ZERO);
            i->addr = ir_addr_frame(-48), i->imm = 24;
            i = h.add(b0, IR_STORE);
            i->a = x, i->addr = ir_addr_frame(-48), i->size = 8;
            int32_t n = h.value(X64_R10);
            i = h.add(b0, IR_NEG);
            i->dst = n, i->a = x, i->width = 64;
            i = h.add(b0, IR_STORE);
            i->a = n, i->addr = ir_addr_frame(-32), i->size = 4;
            int32_t src = h.value(X64_RSI), dst = h.value(-56);
            i = h.add(b0, IR_LEA);
            i->dst = src, i->addr = ir_addr_frame(-48);
            i = h.add(b0, IR_LEA);
            i->dst = dst, i->addr = ir_addr_frame(-80);
            i = h.add(b0, IR_COPY);
            i->a = src, i->imm = 24, i->addr = ir_addr_value(dst, 0);   // base in a slot
            int32_t five = imm(h, b0, X64_RDI, 5);
            int32_t r = h.value(X64_R8);
            call(h, b0, IR_CALL, r, {dst, five}, {24, 0})->callee = b.index("agg");
            h.ret(b0, r);
            h.emit(b, "stacked", b.function("stacked", {"i64"}, "i64"));
        }
        {   // memory(n): p = alloc(64); p[i] = i * 3 for i < 8 (a loop with an indexed store); returns p[n] + byte 8*n of p; dealloc
            Hand h;
            h.ir.param_count = 1;
            int32_t b0 = h.block(), loop = h.block(), done = h.block();
            int32_t n = h.value(X64_R12);
            h.saves[X64_R12] = -8;
            h.param(b0, n, 0);
            int32_t size = imm(h, b0, X64_RSI, 64);
            int32_t p = h.value(X64_RBX);
            h.saves[X64_RBX] = -16;
            call(h, b0, IR_CALLRT, p, {size})->imm = RT_ALLOC;
            int32_t i = imm(h, b0, -24, 0);
            IrInst* j = h.add(b0, IR_JMP);
            j->target = loop;
            int32_t t = h.value(X64_RDI);
            binop_imm(h, loop, IR_MUL, t, i, 3);
            IrInst* s = h.add(loop, IR_STORE);
            s->a = t, s->addr = ir_addr_value(p, 0), s->addr.index = i, s->addr.scale = 8, s->size = 8;
            binop_imm(h, loop, IR_ADD, i, i, 1);
            IrInst* br = h.add(loop, IR_BR);
            br->a = i, br->imm = 8, br->flags = IRF_IMM, br->cond = IR_COND_L, br->width = 64;
            br->target = loop, br->target_false = done;
            int32_t v = h.value(X64_R8), w = h.value(X64_R9);
            IrInst* l = h.add(done, IR_LOAD);
            l->dst = v, l->addr = ir_addr_value(p, 0), l->addr.index = n, l->addr.scale = 8, l->size = 8, l->width = 64;
            l = h.add(done, IR_LOAD);
            l->dst = w, l->addr = ir_addr_value(p, 0), l->addr.index = n, l->addr.scale = 8, l->size = 1, l->width = 32;
            binop(h, done, IR_ADD, v, v, w);
            call(h, done, IR_CALLRT, -1, {p})->imm = RT_DEALLOC;
            h.ret(done, v);
            h.emit(b, "memory", b.function("memory", {"i64"}, "i64"));
        }
    }, [&] {
        call_and_print(b, "caller", {3, 4});
        call_and_print(b, "callee", {1, 2, 0x4014000000000000ll, 9});   // through the normal entry: 5.0
        call_and_print(b, "stacked", {6});
        call_and_print(b, "memory", {5});
    });
    Outcome r = run(b, entry);
    clear_fast_tables();
    EXPECT_EQ(r.status, 0) << r.err;
    // caller(3, 4) = callee(4, 3, 7, 7) = 4000 + 300 + 70 + 7, printed twice;
    // callee(1, 2, 5.0, 9) = 1259; stacked(6) = 600 - 60 + 5; memory(5) = 15 + 15.
    EXPECT_EQ(r.out, "4377\n4377\n1259\n545\n30\n");
    // The caller reached the callee's fast entry.
    bool fast_call = false;
    for (uint64_t i = 0; i < b.gen.call_fixups.count; i++)
        if (b.gen.call_fixups.items[i].target == (b.index("callee") | X64_FAST_ENTRY_BIT)) fast_call = true;
    EXPECT_TRUE(fast_call);
    // The fast entry starts a 16-byte piece of the code.
    EXPECT_EQ(b.gen.fast_offsets[b.index("callee")] % 16, 0);
}

// sysv8(a..h) = sum (k + 1) * arg k, plus 100000 * (rsp mod 16) at entry.
void emit_sysv8(Build& b) {
    b.begin("sysv8");
    X64Gen* g = &b.gen;
    x64_emit_mov_rr(g, X64_RAX, X64_RDI);
    const int32_t regs[] = {X64_RSI, X64_RDX, X64_RCX, X64_R8, X64_R9};
    for (int k = 0; k < 5; k++) {
        x64_emit_rm(g, 0, true, false, 0x6B, 1, X64_R11, x64_reg_operand(regs[k]), 1);   // imul r11, reg, k + 2
        emit(g, {k + 2});
        x64_emit_rm(g, 0, true, false, 0x03, 1, X64_RAX, x64_reg_operand(X64_R11), 0);
    }
    for (int k = 0; k < 2; k++) {
        x64_emit_rm(g, 0, true, false, 0x6B, 1, X64_R11, x64_mem_operand(X64_RSP, -1, 1, 8 + 8 * k), 1);
        emit(g, {7 + k});
        x64_emit_rm(g, 0, true, false, 0x03, 1, X64_RAX, x64_reg_operand(X64_R11), 0);
    }
    x64_emit_mov_rr(g, X64_R11, X64_RSP);
    x64_emit_rm(g, 0, true, false, 0x83, 1, 4, x64_reg_operand(X64_R11), 1);   // and r11, 15
    emit(g, {15});
    x64_emit_rm(g, 0, true, false, 0x69, 1, X64_R11, x64_reg_operand(X64_R11), 4);
    emit_u32(g, 100000);
    x64_emit_rm(g, 0, true, false, 0x03, 1, X64_RAX, x64_reg_operand(X64_R11), 0);
    emit(g, {0xC3});
}

// mixed(i, x: f64, j) = i + 10 * int(x) + 100 * j + 1000 * al, and 0x1FF in
// the low bits for the narrowing test.
void emit_mixed(Build& b) {
    b.begin("mixed");
    X64Gen* g = &b.gen;
    x64_emit_rm(g, 0, true, false, 0x0FB6, 2, X64_R11, x64_reg_operand(X64_RAX), 0);   // movzx r11, al
    x64_emit_rm(g, 0, true, false, 0x69, 1, X64_R11, x64_reg_operand(X64_R11), 4);
    emit_u32(g, 1000);
    x64_emit_rm(g, 0xF2, true, false, 0x0F2C, 2, X64_RAX, x64_reg_operand(0), 0);     // cvttsd2si rax, xmm0
    x64_emit_rm(g, 0, true, false, 0x6B, 1, X64_RAX, x64_reg_operand(X64_RAX), 1);
    emit(g, {10});
    x64_emit_rm(g, 0, true, false, 0x03, 1, X64_RAX, x64_reg_operand(X64_RDI), 0);
    x64_emit_rm(g, 0, true, false, 0x6B, 1, X64_RSI, x64_reg_operand(X64_RSI), 1);
    emit(g, {100});
    x64_emit_rm(g, 0, true, false, 0x03, 1, X64_RAX, x64_reg_operand(X64_RSI), 0);
    x64_emit_rm(g, 0, true, false, 0x03, 1, X64_RAX, x64_reg_operand(X64_R11), 0);
    emit(g, {0xC3});
}

TEST(X64IrCalls, SystemVCallsThroughFunctionValues) {
    Build b(0, {"sysv8", "mixed", "cfirst", "csecond"});
    uint64_t entry = program(b, [&] {
        emit_sysv8(b);
        emit_mixed(b);
        {   // cfirst(): sysv8(1..8) through a function value, its arguments in registers and slots
            Hand h;
            int32_t b0 = h.block();
            int32_t fn = h.value(-8);
            IrInst* i = h.add(b0, IR_FNADDR);
            i->dst = fn, i->callee = b.index("sysv8"), i->imm = i->callee;
            std::vector<int32_t> args;
            const int32_t homes[] = {X64_RSI, -16, X64_R8, -24, X64_RDI, X64_R9, -32, X64_R10};
            for (int k = 0; k < 8; k++) args.push_back(imm(h, b0, homes[k], k + 1));
            int32_t r = h.value(X64_RSI);
            call(h, b0, IR_CCALL, r, args)->a = fn;
            h.ret(b0, r);
            h.emit(b, "cfirst", b.function("cfirst", {}, "i64"));
        }
        {   // csecond(): mixed(2, 3.0, 4) through a value, with the result as i64 and narrowed as i8
            Hand h;
            int32_t b0 = h.block();
            int32_t fn = h.value(X64_RBX);
            h.saves[X64_RBX] = -40;
            IrInst* i = h.add(b0, IR_FNADDR);
            i->dst = fn, i->callee = b.index("mixed"), i->imm = i->callee;
            int32_t two = imm(h, b0, X64_RDI, 2), four = imm(h, b0, -8, 4);
            int32_t three = h.fvalue(6);
            i = h.add(b0, IR_FIMM);
            i->dst = three, i->imm = 0x4008000000000000ll, i->width = 64;
            int32_t wide = h.value(-16), narrow = h.value(X64_R12);
            h.saves[X64_R12] = -48;
            IrInst* c = call(h, b0, IR_CCALL, wide, {two, three, four});
            c->a = fn;
            c = call(h, b0, IR_CCALL, narrow, {two, three, four});
            c->a = fn;
            c->c_result = fixture::type("i8");
            // wide * 1000 + narrow, narrow being -1 zero-extended from 32 bits
            int32_t r = h.value(X64_RSI);
            binop_imm(h, b0, IR_MUL, r, wide, 1000);
            binop(h, b0, IR_ADD, r, r, narrow);
            h.ret(b0, r);
            h.emit(b, "csecond", b.function("csecond", {}, "i64"));
        }
    }, [&] {
        call_and_print(b, "cfirst", {});
        call_and_print(b, "csecond", {});
    });
    // The function values point at the functions themselves (the program
    // builder would point them at entry wrappers).
    for (uint64_t i = 0; i < b.gen.fnaddr_fixups.count; i++) {
        const Fixup& f = b.gen.fnaddr_fixups.items[i];
        put32(b.gen.code.data + f.position, (uint32_t)(b.gen.func_entry[f.target] - f.position - 4));
    }
    Outcome r = run(b, entry);
    EXPECT_EQ(r.status, 0) << r.err;
    // 1*1 + 2*2 + ... + 8*8 = 204, rsp mod 16 = 8 at entry; mixed gives
    // 2 + 30 + 400 + 1000 (al = one vector register) = 1432 = 0x598, whose
    // low byte 0x98 as i8 is -104, zero-extended from 32 bits.
    EXPECT_EQ(r.out, "800204\n" + std::to_string(1432 * 1000 + (int64_t)(uint32_t)-104) + "\n");
    EXPECT_TRUE(b.gen.func_address_taken == nullptr || b.gen.func_address_taken[b.index("sysv8")]);
}

// ---- encodings -----------------------------------------------------------------------

std::vector<Insn> code_of(Build& b, uint64_t from) {
    return disassemble(b.gen.code.data + from, b.gen.code.length - from);
}

bool has_text(const std::vector<Insn>& code, const std::string& text) {
    for (auto& i : code)
        if (i.text.find(text) != std::string::npos) return true;
    return false;
}

TEST(X64IrEncodings, StackCheckOnlyWhereItIsNeeded) {
    struct { int32_t frame; bool calls; bool want; } table[] = {
        {2048, false, false}, {2056, false, true}, {16, true, true}};
    for (auto& t : table) {
        Build b(0, {"f"});
        b.gen.rt[RT_FAIL_STACK] = 1;
        b.gen.rt[RT_PRINT_INT] = 1;
        Hand h;
        h.frame_size = t.frame;
        int32_t b0 = h.block();
        int32_t v = imm(h, b0, X64_RSI, 1);
        if (t.calls) call(h, b0, IR_CALLRT, -1, {v})->imm = RT_PRINT_INT;
        h.ret(b0, v);
        emit(&b.gen, {0x90});
        h.emit(b, "f", b.function("f", {}, "i64"));
        EXPECT_EQ(has_text(code_of(b, 1), "cmp rsp,QWORD PTR gs:0x8"), t.want) << t.frame;
    }
}

// The callee-saved registers are pushed right below the saved rbp and popped
// after the frame is given back; the frame's slots (a spilled value, a local)
// lie below them, and an odd number of pushes takes 8 more bytes so that rsp
// keeps its alignment. Without any, leave gives the frame back.
TEST(X64IrEncodings, CalleeSavedRegistersArePushedBelowTheSavedRbp) {
    struct {
        std::vector<int32_t> regs;
        std::vector<std::string> prologue, epilogue;
        const char* spill;
        const char* local;
    } table[] = {
        {{},
         {"push rbp", "mov rbp,rsp", "sub rsp,0x10"},
         {"leave", "ret"},
         "[rbp-0x8]",
         "[rbp-0x10]"},
        {{X64_RBX},
         {"push rbp", "mov rbp,rsp", "push rbx", "sub rsp,0x18"},
         {"add rsp,0x18", "pop rbx", "pop rbp", "ret"},
         "[rbp-0x10]",
         "[rbp-0x18]"},
        {{X64_RBX, X64_R12},
         {"push rbp", "mov rbp,rsp", "push rbx", "push r12", "sub rsp,0x10"},
         {"add rsp,0x10", "pop r12", "pop rbx", "pop rbp", "ret"},
         "[rbp-0x18]",
         "[rbp-0x20]"},
    };
    for (auto& t : table) {
        Build b(0, {"f"});
        Hand h;
        h.frame_size = 16;
        int32_t b0 = h.block();
        int32_t kept = imm(h, b0, t.regs.empty() ? X64_RSI : t.regs[0], 5);
        int32_t spilled = imm(h, b0, -8, 7);
        IrInst* st = h.add(b0, IR_STORE);
        st->a = kept, st->addr = ir_addr_frame(-16), st->size = 8, st->width = 64;
        int32_t back = h.value(X64_RDI);
        IrInst* ld = h.add(b0, IR_LOAD);
        ld->dst = back, ld->addr = ir_addr_frame(-16), ld->size = 8, ld->width = 64;
        binop(h, b0, IR_ADD, back, back, spilled);
        for (int32_t r : t.regs) h.saves[r] = 0;
        h.ret(b0, back);
        uint64_t start = b.gen.code.length;
        h.emit(b, "f", b.function("f", {}, "i64"));
        std::vector<Insn> code = code_of(b, start);
        ASSERT_GE(code.size(), t.prologue.size() + t.epilogue.size()) << t.regs.size();
        for (size_t k = 0; k < t.prologue.size(); k++) EXPECT_EQ(code[k].text, t.prologue[k]) << t.regs.size();
        size_t tail = code.size() - t.epilogue.size();
        for (size_t k = 0; k < t.epilogue.size(); k++) EXPECT_EQ(code[tail + k].text, t.epilogue[k]) << t.regs.size();
        bool spill_seen = false, local_seen = false;
        for (const Insn& i : code) {
            if (i.text.find(t.spill) != std::string::npos) spill_seen = true;
            if (i.text.find(t.local) != std::string::npos) local_seen = true;
        }
        EXPECT_TRUE(spill_seen) << t.regs.size() << " " << t.spill;
        EXPECT_TRUE(local_seen) << t.regs.size() << " " << t.local;
    }
}

TEST(X64IrEncodings, JumpsToTheNextBlockAndImmediates) {
    Build b(0, {"f"});
    Hand h;
    int32_t b0 = h.block(), b1 = h.block(), b2 = h.block();
    int32_t x = h.value(X64_RSI);
    IrInst* i = h.add(b0, IR_IMM);
    i->dst = x, i->imm = 0xFFFFFFFFll;
    i = h.add(b0, IR_IMM);
    i->dst = x, i->imm = -1;
    i = h.add(b0, IR_IMM);
    i->dst = x, i->imm = 1ll << 32;
    i = h.add(b0, IR_BR);
    i->a = x, i->imm = 0, i->flags = IRF_IMM, i->cond = IR_COND_E, i->width = 64, i->target = b1, i->target_false = b2;
    i = h.add(b1, IR_JMP);
    i->target = b2;
    h.ret(b2, x);
    uint64_t start = b.gen.code.length;
    h.emit(b, "f", b.function("f", {}, "i64"));
    std::vector<Insn> code = code_of(b, start);
    std::vector<std::string> texts;
    for (auto& k : code) texts.push_back(k.bytes + " | " + k.text);
    auto find = [&](const std::string& s) {
        for (auto& t : texts)
            if (t.find(s) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(find("be ff ff ff ff | mov esi,0xffffffff"));
    EXPECT_TRUE(find("48 c7 c6 ff ff ff ff | mov rsi,0xffffffffffffffff"));
    EXPECT_TRUE(find("48 be 00 00 00 00 01 00 00 00 | movabs rsi,0x100000000"));
    EXPECT_TRUE(find("| test rsi,rsi"));
    // The true block comes next: one inverted jump to the false block, and
    // the true block's jmp to the block after it is left out.
    int jumps = 0;
    for (auto& k : code)
        if (k.text.rfind("j", 0) == 0) {
            jumps++;
            EXPECT_EQ(k.text.rfind("jne", 0), 0u) << k.text;
        }
    EXPECT_EQ(jumps, 1);
}

TEST(X64IrEncodings, BlockCopiesAndZeroing) {
    // Below 64 bytes 16-byte moves through xmm0, then general-register
    // moves, between the two addresses as they are (the source's lea folded
    // into them); from 64 bytes 16-byte moves (a loop beyond 256), with rep
    // movsb for a destination 1 to 15 bytes past the source, then the rest
    // through rax.
    struct { int64_t bytes; std::vector<std::string> moves; int stores; const char* to; } table[] = {
        {13,
         {"mov rax,QWORD PTR [rbp-0x28]", "mov QWORD PTR [rbp-0x14],rax", "mov DWORD PTR [rbp-0xc],eax",
          "movzx eax,BYTE PTR [rbp-0x1c]", "mov BYTE PTR [rbp-0x8],al"},
         3, "PTR [rbp-0x"},
        {63,
         {"movdqu xmm0,XMMWORD PTR [rbp-0x8]", "movdqu XMMWORD PTR [rbp+0xc],xmm0", "mov QWORD PTR [rbp+0x1c],rax",
          "mov DWORD PTR [rbp+0x24],eax", "mov BYTE PTR [rbp+0x2a],al"},
         4, "PTR [rbp"},
        {64, {"rep movs", "movdqu xmm0,XMMWORD PTR [rcx+0x30]", "movdqu XMMWORD PTR [r11+0x30],xmm0"}, 0, "PTR [r11"},
        {300,
         {"rep movs", "movdqu xmm0,XMMWORD PTR [rcx+rax*1+0x130]", "movdqu XMMWORD PTR [r11+rax*1+0x130],xmm0",
          "add rax,0x40", "movdqu XMMWORD PTR [r11+0x110],xmm0", "mov QWORD PTR [r11+0x120],rax",
          "mov DWORD PTR [r11+0x128],eax"},
         2, "PTR [r11"},
    };
    // f copies `bytes` from rbp-40 to rbp-20, for a target (2: freestanding).
    auto copy_code = [](int target, int64_t bytes) {
        Build b(target, {"f"});
        Hand h;
        int32_t b0 = h.block();
        int32_t s = h.value(X64_RSI);
        IrInst* i = h.add(b0, IR_LEA);
        i->dst = s, i->addr = ir_addr_frame(-40);
        i = h.add(b0, IR_COPY);
        i->a = s, i->imm = bytes, i->addr = ir_addr_frame(-20);
        h.ret(b0, -1);
        h.emit(b, "f", b.function("f", {}, nullptr));
        return code_of(b, 0);
    };
    for (auto& t : table) {
        std::vector<Insn> code = copy_code(0, t.bytes);
        for (auto& m : t.moves) EXPECT_TRUE(has_text(code, m)) << t.bytes << ": " << m;
        int stores = 0;
        for (auto& k : code)
            if (k.text.find(t.to) != std::string::npos && k.text.rfind("mov ", 0) == 0 &&
                k.text.find(",", k.text.find(t.to)) != std::string::npos)
                stores++;
        EXPECT_EQ(stores, t.stores) << t.bytes;
        if (t.bytes < 64) {
            EXPECT_FALSE(has_text(code, "lea ")) << t.bytes;
        }
    }
    // A freestanding image may run before SSE is on: 8-byte moves only.
    std::vector<Insn> code = copy_code(2, 40);
    EXPECT_FALSE(has_text(code, "xmm"));
    EXPECT_TRUE(has_text(code, "mov QWORD PTR [rbp+0xc],rax"));
}

// A copy between addresses already in registers reads them there; a
// destination in rsi (which the byte-copy fallback loads with the source) is
// first moved to r11.
TEST(X64IrEncodings, BlockCopiesBetweenRegistersUseThem) {
    struct {
        int32_t dst, src;
        int64_t bytes;
        std::vector<std::string> texts;
        bool through_r11;
    } table[] = {
        {X64_RBX, X64_R12, 13, {"mov rax,QWORD PTR [r12]", "mov QWORD PTR [rbx],rax", "mov BYTE PTR [rbx+0xc],al"}, false},
        {X64_RDI, X64_RSI, 64, {"movdqu xmm0,XMMWORD PTR [rsi+0x30]", "movdqu XMMWORD PTR [rdi+0x30],xmm0"}, false},
        {X64_R8, X64_RDI, 300, {"mov rsi,rdi", "mov rdi,r8", "movdqu XMMWORD PTR [r8+rax*1+0x130],xmm0"}, false},
        {X64_RSI, X64_RDI, 64, {"lea r11,[rsi]", "movdqu XMMWORD PTR [r11+0x30],xmm0"}, true},
    };
    for (auto& t : table) {
        Build b(0, {"f"});
        Hand h;
        int32_t b0 = h.block();
        int32_t d = h.value(t.dst), s = h.value(t.src);
        // The source first: a source's lea right before a short copy would
        // be taken into it.
        IrInst* i = h.add(b0, IR_LEA);
        i->dst = s, i->addr = ir_addr_frame(-40);
        i = h.add(b0, IR_LEA);
        i->dst = d, i->addr = ir_addr_frame(-20);
        i = h.add(b0, IR_COPY);
        i->a = s, i->imm = t.bytes, i->addr = ir_addr_value(d, 0);
        h.ret(b0, -1);
        uint64_t start = b.gen.code.length;
        h.emit(b, "f", b.function("f", {}, nullptr));
        std::vector<Insn> code = code_of(b, start);
        for (auto& m : t.texts) EXPECT_TRUE(has_text(code, m)) << t.bytes << ": " << m;
        EXPECT_EQ(has_text(code, "lea r11,"), t.through_r11) << t.bytes;
    }
}

// The program's data bounds and the chain data are put straight into their
// result's register; the runtime block's load names rax to rdi only, so a
// result in r8-r15 or in a slot goes through rax.
TEST(X64IrEncodings, DataBoundsAndChainDataGoStraightToTheirRegister) {
    struct {
        int64_t prim;
        int32_t home;
        std::vector<std::string> texts;
    } table[] = {
        {PRIM_DATA_START, X64_R9, {"lea r9,[rip+"}},
        {PRIM_DATA_END, X64_RBX, {"lea rbx,[rip+"}},
        {PRIM_DATA_START, -8, {"lea rax,[rip+", "mov QWORD PTR [rbp-0x8],rax"}},
        {PRIM_CHAIN_DATA, X64_RSI, {"mov rsi,QWORD PTR gs:0x0", "add rsi,0x10"}},
        {PRIM_CHAIN_DATA, X64_R12, {"mov rax,QWORD PTR gs:0x0", "add rax,0x10", "mov r12,rax"}},
    };
    for (auto& t : table) {
        Build b(0, {"f"});
        Hand h;
        int32_t b0 = h.block();
        int32_t v = h.value(t.home);
        IrInst* i = h.add(b0, IR_PRIM);
        i->dst = v, i->imm = t.prim, i->size = 8, i->width = 64;
        h.ret(b0, v);
        uint64_t start = b.gen.code.length;
        h.emit(b, "f", b.function("f", {}, "i64"));
        std::vector<Insn> code = code_of(b, start);
        for (auto& m : t.texts) EXPECT_TRUE(has_text(code, m)) << t.prim << " " << t.home << ": " << m;
    }
}

// A loop's top starts on a 16-byte boundary wherever the code before it ends,
// reached over nops; the backward branch goes to the top itself.
TEST(X64IrEncodings, LoopTopsStartOnThirtyTwoBytes) {
    for (int filler = 0; filler < 32; filler++) {
        Build b(0, {"f"});
        for (int k = 0; k < filler; k++) buf_emit_bytes(&b.gen.code, 1, 0xCC);
        Hand h;
        int32_t b0 = h.block(), loop = h.block(), done = h.block();
        int32_t i = imm(h, b0, X64_RSI, 0);
        binop_imm(h, loop, IR_ADD, i, i, 1);
        IrInst* br = h.add(loop, IR_BR);
        br->a = i, br->imm = 8, br->flags = IRF_IMM, br->cond = IR_COND_L, br->width = 64;
        br->target = loop, br->target_false = done;
        h.ret(done, i);
        uint64_t start = b.gen.code.length;
        h.emit(b, "f", b.function("f", {}, "i64"));
        std::vector<Insn> code = code_of(b, start);
        size_t top = 0;
        while (top < code.size() && code[top].text.rfind("add rsi,0x1", 0) != 0) top++;
        ASSERT_LT(top + 1, code.size()) << filler;
        EXPECT_EQ((start + code[top].offset) % 32, 0u) << filler;
        size_t k = top;
        // (objdump shows the two-byte nop, 66 90, as xchg ax,ax, and the
        // longest ones with their prefixes, data16 cs nop.)
        auto is_nop = [](const std::string& text) {
            return text.rfind("nop", 0) == 0 || text == "xchg ax,ax" || text.rfind("cs nop", 0) == 0 ||
                   text.rfind("data16 cs nop", 0) == 0;
        };
        while (k > 0 && is_nop(code[k - 1].text)) k--;
        EXPECT_GT(k, 0u) << filler;
        // Up to 11 bytes of padding are one nop, up to 22 two, more three.
        uint64_t pad = code[top].offset - code[k].offset;
        EXPECT_EQ(top - k, (pad + 10) / 11) << filler << " pad " << pad;
        EXPECT_EQ(code[k - 1].text.rfind("xor esi,esi", 0) == 0 || code[k - 1].text.rfind("mov esi,0x0", 0) == 0,
                  true) << filler << ": " << code[k - 1].text;
        EXPECT_EQ(code[top + 1].text.rfind("cmp rsi,0x8", 0), 0u) << filler;
        char target[32];
        snprintf(target, sizeof target, "jl 0x%llx", (unsigned long long)code[top].offset);
        EXPECT_EQ(code[top + 2].text.rfind(target, 0), 0u) << filler << ": " << code[top + 2].text;
    }
}

// Byte accesses of sil and dil need a bare REX prefix, or they would mean dh
// and bh.
TEST(X64IrEncodings, ByteOperandsOfSilAndDilCarryARexPrefix) {
    Build b(0, {"f"});
    Hand h;
    int32_t b0 = h.block();
    int32_t v = h.value(X64_RSI), p = h.value(X64_RBX), w = h.value(X64_RDI);
    IrInst* i = h.add(b0, IR_STORE);
    i->a = v, i->addr = ir_addr_value(p, 0), i->size = 1;
    i = h.add(b0, IR_EXT);
    i->dst = w, i->a = w, i->imm = 8, i->width = 32;
    h.ret(b0, -1);
    uint64_t start = b.gen.code.length;
    h.emit(b, "f", b.function("f", {}, nullptr));
    std::vector<Insn> code = code_of(b, start);
    bool store = false, extend = false;
    for (auto& k : code) {
        if (k.bytes == "40 88 33") store = k.text == "mov BYTE PTR [rbx],sil";
        if (k.bytes == "40 0f b6 ff") extend = k.text == "movzx edi,dil";
    }
    EXPECT_TRUE(store);
    EXPECT_TRUE(extend);
}

TEST(X64IrEncodings, WindowsCallOfFiveArgumentsAlignsThenReservesShadowSpace) {
    Build b(1, {"f", "g"});
    Hand h;
    int32_t b0 = h.block();
    int32_t fn = h.value(-8);
    IrInst* i = h.add(b0, IR_FNADDR);
    i->dst = fn, i->callee = 1, i->imm = 1;
    std::vector<int32_t> args;
    for (int k = 0; k < 5; k++) args.push_back(imm(h, b0, X64_RSI + (k % 2), k));
    call(h, b0, IR_CCALL, -1, args)->a = fn;
    h.ret(b0, -1);
    uint64_t start = b.gen.code.length;
    h.emit(b, "f", b.function("f", {}, nullptr));
    std::vector<Insn> code = code_of(b, start);
    size_t k = 0;
    while (k < code.size() && code[k].text != "and rsp,0xfffffffffffffff0") k++;
    ASSERT_LT(k + 3, code.size());
    EXPECT_EQ(code[k + 1].text, "sub rsp,0x8");
    EXPECT_EQ(code[k + 2].text, "push QWORD PTR [rbx+0x8]");
    EXPECT_EQ(code[k + 3].text, "sub rsp,0x20");
    EXPECT_FALSE(has_text(code, "mov eax,0x"));   // no vector count on Windows
}

}  // namespace
