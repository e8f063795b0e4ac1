// Hand-built IR for the optimiser's unit tests: a function under
// construction with short helpers for values, blocks, instructions and
// loops, and a check that the result is still valid IR.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "arm64/a64_legalise.h"
#include "base/memory.h"
#include "opt/ir.h"
#include "opt/passes.h"
#include "x64/x64_ir_emit.h"

// The target a pass runs for: ARM64's rules, or x86-64's.
inline const OptTarget* opt_target_of(bool a64) { return a64 ? &a64_opt_target : &x64_opt_target; }

struct IrBuilder {
    IrFunc f;

    IrBuilder() { ir_func_init(&f, nullptr, nullptr); }
    ~IrBuilder() { ir_func_free(&f); }

    int32_t value(uint8_t cls = IR_INT, uint8_t fwidth = 0) { return ir_new_value(&f, cls, fwidth); }
    // A variable's home: written more than once; signed narrow when asked.
    int32_t var(bool narrow_signed = false) {
        int32_t v = value();
        f.values[v].is_var = 1;
        f.values[v].narrow_signed = narrow_signed;
        return v;
    }
    int32_t block() { return ir_new_block(&f); }
    IrInst* at(int32_t b, uint8_t op) { return ir_append(f.blocks, b, op); }

    IrInst* op(int32_t b, uint8_t code, uint8_t width, int32_t dst, int32_t a, int32_t rhs) {
        IrInst* i = at(b, code);
        i->width = width;
        i->dst = dst;
        i->a = a;
        i->b = rhs;
        return i;
    }
    IrInst* opi(int32_t b, uint8_t code, uint8_t width, int32_t dst, int32_t a, int64_t imm) {
        IrInst* i = at(b, code);
        i->width = width;
        i->dst = dst;
        i->a = a;
        i->imm = imm;
        i->flags = IRF_IMM;
        return i;
    }
    IrInst* imm(int32_t b, int32_t dst, int64_t value) {
        IrInst* i = at(b, IR_IMM);
        i->width = 64;
        i->dst = dst;
        i->imm = value;
        return i;
    }
    IrInst* mov(int32_t b, int32_t dst, int32_t src) {
        IrInst* i = at(b, IR_MOV);
        i->width = 64;
        i->dst = dst;
        i->a = src;
        return i;
    }
    IrInst* load(int32_t b, int32_t dst, IrAddr addr, uint8_t size, uint8_t width = 64, uint8_t flags = 0) {
        IrInst* i = at(b, IR_LOAD);
        i->dst = dst;
        i->addr = addr;
        i->size = size;
        i->width = width;
        i->flags = flags;
        return i;
    }
    IrInst* store(int32_t b, IrAddr addr, int32_t value, uint8_t size) {
        IrInst* i = at(b, IR_STORE);
        i->a = value;
        i->addr = addr;
        i->size = size;
        i->width = size == 8 ? 64 : 32;
        return i;
    }
    IrInst* call(int32_t b, int32_t dst) {
        IrInst* i = at(b, IR_CALL);
        i->dst = dst;
        i->args = (uint32_t*)xcalloc(2, sizeof(uint32_t));
        i->arg_sizes = (uint32_t*)xcalloc(2, sizeof(uint32_t));
        return i;
    }
    IrInst* print(int32_t b, int32_t v) {
        IrInst* i = at(b, IR_CALLRT);
        i->imm = RT_PRINT_INT;
        i->args = (uint32_t*)xcalloc(2, sizeof(uint32_t));
        i->args[0] = (uint32_t)v;
        i->argc = 1;
        return i;
    }
    void jmp(int32_t b, int32_t target) { at(b, IR_JMP)->target = target; }
    IrInst* br(int32_t b, uint8_t cond, int32_t a, int64_t imm, int32_t yes, int32_t no, uint8_t width = 32) {
        IrInst* i = at(b, IR_BR);
        i->cond = cond;
        i->a = a;
        i->imm = imm;
        i->flags = IRF_IMM;
        i->width = width;
        i->target = yes;
        i->target_false = no;
        return i;
    }
    IrInst* brr(int32_t b, uint8_t cond, int32_t a, int32_t rhs, int32_t yes, int32_t no, uint8_t width = 32) {
        IrInst* i = br(b, cond, a, 0, yes, no, width);
        i->flags = 0;
        i->b = rhs;
        return i;
    }
    void ret(int32_t b, int32_t v = -1) { at(b, IR_RET)->a = v; }

    // Blocks made after this sit in a new loop with the given preheader.
    int32_t open_loop(int32_t preheader) {
        if (f.loop_count == f.loop_capacity) {
            f.loop_capacity = f.loop_capacity * 2 + 4;
            f.loops = (IrLoop*)xrealloc(f.loops, (size_t)f.loop_capacity * sizeof(IrLoop));
        }
        int32_t l = f.loop_count++;
        f.loops[l] = IrLoop{preheader, f.cur_loop, -1, -1};
        f.cur_loop = l;
        f.loop_depth++;
        return l;
    }
    void close_loop() {
        f.cur_loop = f.loops[f.cur_loop].parent;
        f.loop_depth--;
    }

    const IrInst& inst(int32_t b, int32_t i) const { return f.blocks[b].insts[i]; }
    int32_t count(int32_t b) const { return f.blocks[b].inst_count; }
    // How many instructions of the whole function have the opcode.
    int32_t count_op(uint8_t code) const {
        int32_t n = 0;
        for (int32_t b = 0; b < f.block_count; b++)
            for (int32_t i = 0; i < f.blocks[b].inst_count; i++) n += f.blocks[b].insts[i].op == code;
        return n;
    }
    void expect_valid() const {
        char message[256] = "";
        EXPECT_TRUE(ir_verify(&f, message)) << message;
    }
};

// A while loop's blocks: pre: [setup] jmp or br; loop { body: [body code]
// jmp latch; latch: br cond -> body }; exit.
struct WhileLoop {
    int32_t pre, body, latch, exit, loop;
};

inline WhileLoop make_while(IrBuilder& ir) {
    WhileLoop w;
    w.pre = ir.block();
    w.loop = ir.open_loop(w.pre);
    w.body = ir.block();
    w.latch = ir.block();
    ir.close_loop();
    w.exit = ir.block();
    ir.f.loops[w.loop].body = w.body;
    ir.f.loops[w.loop].latch = w.latch;
    return w;
}

// Sets an environment switch for the life of the record.
struct EnvSwitch {
    const char* name;
    explicit EnvSwitch(const char* n) : name(n) { setenv(name, "", 1); }
    ~EnvSwitch() { unsetenv(name); }
};
