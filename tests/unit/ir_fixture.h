// Hand-built IR for the analyses', allocator's and dump's tests: a function
// record that frees itself, and short ways to add blocks and instructions.
#pragma once
#include <cstdlib>
#include <initializer_list>

#include "opt/ir.h"

// The instruction helpers return the appended instruction, so a test can patch fields they do not
// cover. Blocks and values are named by their numbers, and the helpers do not check them.
struct TestIr {
    IrFunc f{};

    TestIr() { ir_func_init(&f, nullptr, nullptr); }
    ~TestIr() { ir_func_free(&f); }
    // A copy would share the record's storage, and both destructors would free it.
    TestIr(const TestIr&) = delete;
    TestIr& operator=(const TestIr&) = delete;

    // The defaults describe a block outside loops, dumped as "loop -1, depth 0".
    int32_t block(int32_t loop_depth = 0, int32_t loop_index = -1) {
        int32_t b = ir_new_block(&f);
        f.blocks[b].loop_depth = loop_depth;
        f.blocks[b].loop_index = loop_index;
        return b;
    }
    // A float value is created with width 64, other classes with 0.
    int32_t value(uint8_t cls = IR_INT) { return ir_new_value(&f, cls, cls == IR_FLOAT ? 64 : 0); }
    // Tops the record up to n values in total rather than adding n; with n or more already there
    // it does nothing.
    void values(int32_t n) {
        while (f.value_count < n) value();
    }
    IrInst* add(int32_t b, uint8_t op) { return ir_append(f.blocks, b, op); }

    IrInst* imm(int32_t b, int32_t dst, int64_t k) {
        IrInst* i = add(b, IR_IMM);
        i->width = 64;
        i->dst = dst;
        i->imm = k;
        return i;
    }
    // The right operand is called rhs because b is already the block number.
    IrInst* op2(int32_t b, uint8_t op, int32_t dst, int32_t a, int32_t rhs) {
        IrInst* i = add(b, op);
        i->width = 64;
        i->dst = dst;
        i->a = a;
        i->b = rhs;
        return i;
    }
    // Sets IRF_IMM so that the right operand is the constant in imm; the b operand is left as
    // ir_append made it.
    IrInst* op_imm(int32_t b, uint8_t op, int32_t dst, int32_t a, int64_t k) {
        IrInst* i = add(b, op);
        i->width = 64;
        i->flags = IRF_IMM;
        i->dst = dst;
        i->a = a;
        i->imm = k;
        return i;
    }
    // A move has one source, so the right operand is -1.
    IrInst* mov(int32_t b, int32_t dst, int32_t a) { return op2(b, IR_MOV, dst, a, -1); }
    IrInst* jmp(int32_t b, int32_t target) {
        IrInst* i = add(b, IR_JMP);
        i->target = target;
        return i;
    }
    // The test is fixed to "a less than k": br(0, 6, 100, 2, 0) goes to b2 when v6 < 100 and to b0
    // otherwise.
    IrInst* br(int32_t b, int32_t a, int64_t k, int32_t yes, int32_t no) {
        IrInst* i = add(b, IR_BR);
        i->width = 64;
        i->cond = IR_COND_L;
        i->flags = IRF_IMM;
        i->a = a;
        i->imm = k;
        i->target = yes;
        i->target_false = no;
        return i;
    }
    // Leaving a at -1 makes a return without a value.
    IrInst* ret(int32_t b, int32_t a = -1) {
        IrInst* i = add(b, IR_RET);
        i->a = a;
        return i;
    }
    IrInst* store(int32_t b, int32_t value, IrAddr addr) {
        IrInst* i = add(b, IR_STORE);
        i->size = 8;
        i->a = value;
        i->addr = addr;
        return i;
    }
    IrInst* call(int32_t b, uint8_t op, int32_t dst, std::initializer_list<int32_t> args, int32_t callee = 0) {
        IrInst* i = add(b, op);
        i->width = 64;
        i->dst = dst;
        i->callee = callee;
        i->argc = (int32_t)args.size();
        // One spare element keeps the request above zero bytes for a call without arguments, where
        // calloc could otherwise return null.
        i->args = (uint32_t*)calloc(args.size() + 1, sizeof(uint32_t));
        int32_t k = 0;
        for (int32_t v : args) i->args[k++] = (uint32_t)v;
        return i;
    }
};
