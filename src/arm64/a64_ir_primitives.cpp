// The runtime's primitives in optimised ARM64 code: the operating-system
// routines called with their arguments in x0..x2, and the prim instructions
// with the instructions the tree tier uses (LDAR, LDAXR/STLXR loops, DMB,
// the thread's block in x28, SVC with the number in x8). Operands are read
// from their own registers or loaded into x14..x16; x17 holds the cell's
// value inside an exclusive loop, and a result is written only after the
// last operand was read.
#include "arm64/a64_ir.h"

namespace {

uint32_t r5(int32_t reg) { return (uint32_t)reg & 31; }

int32_t operand(const IrInst* inst, int32_t k) { return k < inst->argc ? (int32_t)inst->args[k] : -1; }

int32_t log2_size(int32_t bytes) { return bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3; }

constexpr int32_t CELL = A64_X17;

// LDAXR / STLXR (status, value) of the cell's size at [address].
void load_exclusive(A64Gen* gen, uint32_t s, int32_t rt, int32_t rn) {
    a64_emit(gen, 0x085FFC00u | s << 30 | r5(rn) << 5 | r5(rt));
}

void store_exclusive(A64Gen* gen, uint32_t s, int32_t status, int32_t rt, int32_t rn) {
    a64_emit(gen, 0x0800FC00u | s << 30 | r5(status) << 16 | r5(rn) << 5 | r5(rt));
}

// The old value (in reg) extended from the cell's size to 64 bits.
void extend_old_value(A64Gen* gen, const IrInst* inst, int32_t reg) {
    if (inst->size < 8) a64_emit_extend(gen, reg, reg, 8 * inst->size, (inst->flags & IRF_SIGNED) != 0);
}

// atomic_compare_swap: 1 in the destination when the cell held the expected
// value and now holds the new one, else 0 (the exclusive access cleared).
void compare_swap(A64IrEmitter* e, const IrInst* inst, uint32_t s) {
    A64Gen* gen = e->gen;
    int32_t address = a64_ir_operand(e, operand(inst, 0), 16);
    int32_t expected = a64_ir_operand(e, operand(inst, 1), 15);
    int32_t fresh = a64_ir_operand(e, operand(inst, 2), 14);
    uint64_t loop = gen->code.length;
    load_exclusive(gen, s, CELL, address);
    extend_old_value(gen, inst, CELL);
    a64_emit(gen, 0xEB00001Fu | r5(expected) << 16 | r5(CELL) << 5);   // CMP X17, expected
    uint64_t fail = gen->code.length;
    a64_emit(gen, 0x54000001u);                                        // B.NE fail
    store_exclusive(gen, s, CELL, fresh, address);
    a64_emit_cbnz(gen, CELL, loop);
    int32_t d = inst->dst >= 0 ? a64_ir_dest(e, inst->dst) : 14;
    a64_emit_mov_imm(gen, d, 1);
    uint64_t done = gen->code.length;
    a64_emit(gen, 0x14000000u);                                        // B done
    a64_patch_b19(gen, fail, gen->code.length);
    a64_emit(gen, 0xD503305Fu);                                        // CLREX
    a64_emit_mov_imm(gen, d, 0);
    a64_patch_b26(gen, done, gen->code.length);
    if (inst->dst >= 0) a64_ir_finish_dest(e, inst->dst, d);
}

// atomic_swap, atomic_store and atomic_add: the old value in the destination.
// The sum's loop keeps only the new value; the old one is the new minus the
// addend, in the cell's low bits, which is all the extension reads.
void exchange(A64IrEmitter* e, const IrInst* inst, uint32_t s, bool add) {
    A64Gen* gen = e->gen;
    int32_t address = a64_ir_operand(e, operand(inst, 0), 16);
    int32_t value = a64_ir_operand(e, operand(inst, 1), 15);
    uint64_t loop = gen->code.length;
    load_exclusive(gen, s, CELL, address);
    if (add) {
        a64_emit(gen, 0x8B000000u | r5(value) << 16 | r5(CELL) << 5 | r5(CELL));   // ADD X17, X17, value
        store_exclusive(gen, s, 14, CELL, address);
    } else {
        store_exclusive(gen, s, 14, value, address);
    }
    a64_emit_cbnz(gen, 14, loop);
    if (inst->dst < 0) return;   // atomic_store
    int32_t d = a64_ir_dest(e, inst->dst);
    if (add)
        a64_emit(gen, 0xCB000000u | r5(value) << 16 | r5(CELL) << 5 | r5(d));      // SUB d, X17, value
    else
        a64_emit_mov(gen, d, CELL);
    extend_old_value(gen, inst, d);
    a64_ir_finish_dest(e, inst->dst, d);
}

// A Linux system call: the number in x8, the arguments in x0..x5, SVC #0, the
// result in x0. The kernel changes no other register; the allocator keeps
// nothing in x0..x13 across the call (the argument registers are written
// here), so the registers move as if at once, then the values in slots load.
void system_call(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    int32_t count = inst->argc < 7 ? inst->argc : 7;
    int32_t dst[7] = {}, src[7] = {}, moves = 0;
    for (int32_t k = 0; k < count; k++) {
        int32_t reg = a64_ir_value_reg(e->alloc, operand(inst, k));
        if (reg < 0) continue;
        dst[moves] = k == 0 ? A64_X8 : k - 1;
        src[moves] = reg;
        moves++;
    }
    a64_emit_parallel_moves(gen, dst, src, moves);
    for (int32_t k = 0; k < count; k++)
        if (a64_ir_value_reg(e->alloc, operand(inst, k)) < 0)
            a64_ir_load_value(gen, e->alloc, k == 0 ? A64_X8 : k - 1, operand(inst, k));
    a64_emit(gen, 0xD4000001u);   // SVC #0
    if (inst->dst >= 0) a64_ir_finish_dest(e, inst->dst, A64_X0);
}

}  // namespace

void a64_emit_ir_os_call(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    uint64_t routine = inst->imm >= RT_OS_WRITE && inst->imm <= RT_OS_MEM_PUT ? gen->rt[inst->imm] : 0;
    if (!routine) {
        a64_error(gen, 0, 0, "internal error: runtime routine %d is unknown to the optimised ARM64 code",
                  (int)inst->imm);
        return;
    }
    // The arguments may sit in x0..x2 themselves: the registers move as if at
    // once, then the ones in slots are loaded.
    int32_t count = inst->argc < 3 ? inst->argc : 3;
    int32_t dst[3] = {0, 0, 0}, src[3] = {0, 0, 0}, moves = 0;
    for (int32_t k = 0; k < count; k++) {
        int32_t reg = a64_ir_value_reg(e->alloc, operand(inst, k));
        if (reg < 0) continue;
        dst[moves] = k;
        src[moves] = reg;
        moves++;
    }
    a64_emit_parallel_moves(gen, dst, src, moves);
    for (int32_t k = 0; k < count; k++)
        if (a64_ir_value_reg(e->alloc, operand(inst, k)) < 0) a64_ir_load_value(gen, e->alloc, k, operand(inst, k));
    a64_emit_call_runtime(gen, routine);
    if (inst->dst >= 0) {
        int32_t d = a64_ir_dest(e, inst->dst);
        if (d != A64_X0) a64_emit_mov(gen, d, A64_X0);
        a64_ir_finish_dest(e, inst->dst, d);
    }
}

void a64_emit_ir_prim(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    uint32_t s = (uint32_t)log2_size(inst->size);
    switch (inst->imm) {
    case PRIM_ATOMIC_CAS: compare_swap(e, inst, s); return;
    case PRIM_ATOMIC_SWAP: exchange(e, inst, s, false); return;
    case PRIM_ATOMIC_ADD: exchange(e, inst, s, true); return;
    case PRIM_POKE: {
        int32_t address = a64_ir_operand(e, operand(inst, 0), 16);
        int32_t value = a64_ir_operand(e, operand(inst, 1), 15);
        a64_emit_load_store(gen, false, (int32_t)s, false, value, address, 0);
        return;
    }
    case PRIM_FENCE: a64_emit(gen, 0xD5033BBFu); return;   // DMB ISH
    case PRIM_RELAX: a64_emit(gen, 0xD503203Fu); return;   // YIELD
    case PRIM_SYSCALL: system_call(e, inst); return;
    default: break;
    }
    // The prims that give a value, computed into the destination's register
    // (a read whose value nobody takes is still made).
    int32_t address = inst->imm == PRIM_PEEK || inst->imm == PRIM_ATOMIC_LOAD ? a64_ir_operand(e, operand(inst, 0), 16) : -1;
    int32_t d = inst->dst >= 0 ? a64_ir_dest(e, inst->dst) : 14;
    switch (inst->imm) {
    case PRIM_PEEK: a64_emit_load_store(gen, true, (int32_t)s, false, d, address, 0); break;
    case PRIM_ATOMIC_LOAD:
        a64_emit(gen, 0x08DFFC00u | s << 30 | r5(address) << 5 | r5(d));   // LDAR
        extend_old_value(gen, inst, d);
        break;
    case PRIM_CHAIN_DATA: a64_emit(gen, 0x91004380u | r5(d)); break;   // ADD d, X28, #16
    case PRIM_DATA_START: a64_emit_data_address(gen, d, 0); break;
    case PRIM_DATA_END: a64_emit_data_address(gen, d, A64_DATA_END); break;
    case PRIM_PROGRAM_ENTRY:
        a64_add_data_fixup(gen, A64_FIX_PROGRAM, 0);
        a64_emit(gen, 0x90000000u | r5(d));                                  // ADRP d
        a64_emit(gen, 0x91000000u | r5(d) << 5 | r5(d));                     // ADD d, d, #lo12
        break;
    case PRIM_OS_ARGS:
        a64_emit_data_address(gen, A64_X16, gen->rt_table + 64);
        a64_emit(gen, 0xF8400200u | r5(d));                                  // LDUR d, [X16]
        break;
    default:
        a64_error(gen, 0, 0, "internal error: primitive %d is unknown to the optimised ARM64 code", (int)inst->imm);
        return;
    }
    if (inst->dst >= 0) a64_ir_finish_dest(e, inst->dst, d);
}
