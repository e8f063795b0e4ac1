// Calls from optimised ARM64 code: own functions (through the callee's fast
// entry with the argument words in x0..x5, or through its normal entry with
// the words stored on the stack, word 0 highest), the runtime routines with
// their operands in fixed registers, and extern functions and function values
// by the platform convention (AAPCS64).
#include "arm64/a64_ir.h"
#include "arm64/a64_tree.h"
#include "front/ast.h"
#include "opt/lower.h"

namespace {

// Keeps a register number within its five-bit instruction field, so a stray high bit cannot change
// the opcode around it; -1 would encode as 31.
uint32_t r5(int32_t reg) { return (uint32_t)reg & 31; }

// A value number out of range, or a width other than 32, counts as 64 bits, so callers need no
// check of their own.
int32_t float_width(const IrFunc* f, int32_t value) {
    return value >= 0 && value < f->value_count && f->values[value].fwidth == 32 ? 32 : 64;
}

// 0 stands for a plain one-word argument; anything else is the byte size of an aggregate whose
// value is its address.
uint32_t arg_size(const IrInst* inst, int32_t j) { return inst->arg_sizes ? inst->arg_sizes[j] : 0; }

// FMOV Xd, Dn (or Wd, Sn for a 32-bit float): a float's bits into an x-register.
void float_bits_to(A64Gen* gen, int32_t xd, int32_t dn, int32_t width) {
    a64_emit(gen, (width == 32 ? 0x1E260000u : 0x9E660000u) | r5(dn) << 5 | r5(xd));
}

// The fast entry takes one word per register x0..x5, so a seventh argument or an aggregate forces
// the stack route. Without the function facts the callee's entry cannot be looked up, which forces
// it too.
bool fast_call_possible(A64IrEmitter* e, const IrInst* inst) {
    if (inst->argc > 6 || !e->func->facts) return false;
    for (int32_t j = 0; j < inst->argc; j++)
        if (arg_size(inst, j)) return false;
    return callee_has_fast_entry(e->func->facts, inst->callee);
}

// Fills x0..x5 in two passes. Integers living in registers go first, as one parallel move, because
// an argument register may be the home of another argument. Floats and spilled values follow: they
// come from d-registers or the frame, which the first pass leaves alone. Swapping the passes could
// overwrite a source still to be read.
void fast_call(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    int32_t dst[6], src[6], count = 0;
    for (int32_t j = 0; j < inst->argc; j++) {
        int32_t value = (int32_t)inst->args[j];
        int32_t reg = a64_ir_value_reg(alloc, value);
        if (!a64_ir_value_is_float(e->func, value) && reg >= 0) {
            dst[count] = j;
            src[count] = reg;
            count++;
        }
    }
    // With argument 0 in x1 and argument 1 in x0 the lists are dst {0, 1} and src {1, 0}: a cycle,
    // which the ordering breaks through x14.
    a64_emit_parallel_moves(gen, dst, src, count);
    for (int32_t j = 0; j < inst->argc; j++) {
        int32_t value = (int32_t)inst->args[j];
        if (a64_ir_value_is_float(e->func, value)) {
            int32_t d = a64_ir_float_operand(e, value, 0);
            float_bits_to(gen, j, d, float_width(e->func, value));
        } else if (a64_ir_value_reg(alloc, value) < 0) {
            // A value with neither register nor slot arrives here too and is passed as 0.
            a64_ir_load_value(gen, alloc, j, value);
        }
    }
    a64_emit_call_function(gen, (int64_t)inst->callee | A64_CALL_FAST_ENTRY);
}

// Lowers sp by the argument area, stores the words downward from word 0, calls and raises sp
// again. For sizes 0, 12, 0 there are w = 1 + 2 + 1 = 4 words: the first goes to sp + 24, the
// aggregate to sp + 8 and the last to sp + 0.
void stack_call(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    int64_t w = 0;
    for (int32_t j = 0; j < inst->argc; j++) {
        uint32_t size = arg_size(inst, j);
        w += size ? ((int64_t)size + 7) / 8 : 1;
    }
    // sp must stay 16-byte aligned. With an odd w the padding word lies above word 0, so the last
    // word is still at sp + 0, where the callee's normal entry counts from.
    int64_t area = (8 * w + 15) & ~(int64_t)15;
    if (area) a64_emit_add_imm(gen, A64_SP, A64_SP, -area);
    int64_t s = 0;
    for (int32_t j = 0; j < inst->argc; j++) {
        int32_t value = (int32_t)inst->args[j];
        uint32_t size = arg_size(inst, j);
        if (size) {
            int64_t words = ((int64_t)size + 7) / 8;
            // The copy takes its source address in x15 and its destination in x16. Spilled values
            // are read through x29, so the lowered sp does not matter to them.
            a64_ir_load_value(gen, e->alloc, 15, value);
            // An aggregate's first byte goes to the lowest of its words, hence the offset also
            // subtracts words.
            a64_emit_add_imm(gen, A64_X16, A64_SP, 8 * (w - s - words));
            a64_ir_copy_bytes(gen, size);
            s += words;
            continue;
        }
        int32_t reg;
        if (a64_ir_value_is_float(e->func, value)) {
            int32_t d = a64_ir_float_operand(e, value, 0);
            // x14 is free as a carrier here, since the word is stored before the next argument is
            // read.
            float_bits_to(gen, 14, d, float_width(e->func, value));
            reg = 14;
        } else {
            reg = a64_ir_operand(e, value, 14);
        }
        a64_emit_load_store(gen, false, 3, false, reg, A64_SP, 8 * (w - s - 1));
        s += 1;
    }
    a64_emit_call_function(gen, inst->callee);
    if (area) a64_emit_add_imm(gen, A64_SP, A64_SP, area);
}

// dst = x0 (and dst2 = x1) after an own call: a float comes back as its bits.
void own_result(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    // The first result is written before the second, so a first destination in x1 would destroy
    // the second result. The opposite clash cannot happen: x0 has been read by the time the second
    // destination is written.
    bool second_from_x15 = inst->dst2 >= 0 && a64_ir_value_reg(e->alloc, inst->dst) == A64_X1;
    if (second_from_x15) a64_emit(gen, 0xAA0103EFu);   // MOV X15, X1
    if (inst->dst >= 0) {
        if (a64_ir_value_is_float(e->func, inst->dst)) {
            int32_t d = a64_ir_float_dest(e, inst->dst);
            bool single = float_width(e->func, inst->dst) == 32;
            // The source field stays 0, which names x0 or w0.
            a64_emit(gen, (single ? 0x1E270000u : 0x9E670000u) | r5(d));   // FMOV Dd, X0 / Sd, W0
            a64_ir_finish_float_dest(e, inst->dst, d);
        } else {
            int32_t d = a64_ir_dest(e, inst->dst);
            if (d != A64_X0) a64_emit_mov(gen, d, A64_X0);
            a64_ir_finish_dest(e, inst->dst, d);
        }
    }
    if (inst->dst2 >= 0) {
        // x1 went to x15 first when the first destination's register is x1.
        int32_t second = second_from_x15 ? 15 : A64_X1;
        int32_t d = a64_ir_dest(e, inst->dst2);
        if (d != second) a64_emit_mov(gen, d, second);
        a64_ir_finish_dest(e, inst->dst2, d);
    }
}

}  // namespace

// Both routes leave the result in x0 (and x1), so the same code stores it for either.
void a64_emit_ir_call(A64IrEmitter* e, const IrInst* inst) {
    if (fast_call_possible(e, inst))
        fast_call(e, inst);
    else
        stack_call(e, inst);
    own_result(e, inst);
}

void a64_emit_ir_callrt(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    // Routine numbers from RT_OS_WRITE up have an emitter of their own, which must also deal with
    // the result, as nothing below runs for them.
    if (inst->imm >= RT_OS_WRITE) {
        a64_emit_ir_os_call(e, inst);
        return;
    }
    // Both operands are read into x14 and x15 before any fixed register is written. Loading the
    // first straight into x0 would lose a second operand that lives there.
    if (inst->argc >= 1) a64_ir_load_value(gen, e->alloc, 14, (int32_t)inst->args[0]);
    if (inst->argc >= 2) a64_ir_load_value(gen, e->alloc, 15, (int32_t)inst->args[1]);
    if (inst->argc >= 1) a64_emit_mov(gen, A64_X0, 14);
    if (inst->imm == RT_PRINT_STR) a64_emit_mov(gen, A64_X1, 15);
    // RT_REALLOC takes its second operand in x2, where RT_PRINT_STR takes it in x1.
    if (inst->imm == RT_REALLOC) a64_emit_mov(gen, A64_X2, 15);
    if (inst->imm >= RT_PRINT_INT && inst->imm <= RT_REALLOC) a64_emit_call_runtime(gen, gen->rt[inst->imm]);
    if (inst->dst >= 0) {
        int32_t d = a64_ir_dest(e, inst->dst);
        if (d != A64_X0) a64_emit_mov(gen, d, A64_X0);
        a64_ir_finish_dest(e, inst->dst, d);
    }
}

// Assigns places, stages the arguments in memory, loads them into their places, calls, then moves
// the result home. During the call the outgoing stack slots start at sp, where the platform
// convention expects them, and the staging area lies above them.
void a64_emit_ir_ccall(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    const IrFunc* f = e->func;
    int32_t count = inst->argc < 0 ? 0 : inst->argc > 64 ? 64 : inst->argc;
    // Where each argument goes: x0..x7, d0..d7 (32 + n), or stack slot -1 - k.
    int32_t place[64];
    // Integers and floats are numbered independently: (int, double, int) goes to x0, d0, x1. A
    // ninth integer takes stack slot 0, written as -1, and the next overflowing argument slot 1,
    // written as -2.
    int32_t ints = 0, floats = 0, slots = 0;
    for (int32_t k = 0; k < count; k++) {
        int32_t value = (int32_t)inst->args[k];
        // A float value of width 0 is placed like an integer, so its bits travel in an x-register
        // or an integer's slot.
        bool is_float = a64_ir_value_is_float(f, value) && f->values[value].fwidth != 0;
        if (is_float && floats < 8)
            place[k] = 32 + floats++;
        else if (!is_float && ints < 8)
            place[k] = ints++;
        else
            place[k] = -1 - slots++;
    }
    // Room for count words and one more for the function value, rounded up to 16: two arguments
    // need 24 bytes and get (16 + 23) & ~15 = 32.
    int64_t staging = (8 * (int64_t)count + 23) & ~(int64_t)15;
    int64_t stack = (8 * (int64_t)slots + 15) & ~(int64_t)15;
    a64_emit_add_imm(gen, A64_SP, A64_SP, -(staging + stack));

    // Every argument (and the function value) to the staging area first, so
    // that filling the argument registers reads no register already filled.
    bool through_value = !inst->c_callee;
    for (int32_t k = 0; k < count; k++) {
        int32_t value = (int32_t)inst->args[k];
        if (a64_ir_value_is_float(f, value)) {
            int32_t d = a64_ir_float_operand(e, value, 0);
            // The whole d-register is stored, even for a 32-bit float; its bits are the low half,
            // which a 4-byte load from the same address finds.
            a64_emit_fp_load_store(gen, false, 3, d, A64_SP, stack + 8 * k);
        } else {
            int32_t reg = a64_ir_operand(e, value, 14);
            a64_emit_load_store(gen, false, 3, false, reg, A64_SP, stack + 8 * k);
        }
    }
    if (through_value) {
        // The function value is staged as well, because its home may be a register that the loads
        // below fill.
        int32_t reg = a64_ir_operand(e, inst->a, 14);
        a64_emit_load_store(gen, false, 3, false, reg, A64_SP, stack + 8 * (int64_t)count);
    }
    for (int32_t k = 0; k < count; k++) {
        int32_t value = (int32_t)inst->args[k];
        int64_t from = stack + 8 * k;
        bool single = a64_ir_value_is_float(f, value) && float_width(f, value) == 32;
        if (place[k] >= 32) {
            a64_emit_fp_load_store(gen, true, single ? 2 : 3, place[k] - 32, A64_SP, from);
        } else if (place[k] >= 0) {
            a64_emit_load_store(gen, true, 3, false, place[k], A64_SP, from);
        } else {
            // Stack arguments pass through x14, which carries no argument, so the registers
            // already filled stay intact.
            a64_emit_load_store(gen, true, single ? 2 : 3, false, 14, A64_SP, from);
            // Undoes the encoding of the place: -1 gives sp + 0 and -3 gives sp + 16.
            a64_emit_load_store(gen, false, 3, false, 14, A64_SP, 8 * (int64_t)(-1 - place[k]));
        }
    }

    if (!through_value) {
        const Decl* callee = inst->c_callee;
        a64_emit_call_import(gen, a64_import(gen, callee->library, callee->symbol ? callee->symbol : callee->name));
    } else {
        // x9 is not an argument register, so the target can be loaded last; it must be read before
        // sp goes back up.
        a64_emit_load_store(gen, true, 3, false, A64_X9, A64_SP, stack + 8 * (int64_t)count);
        a64_emit_callback_guard(gen);
        a64_emit(gen, 0xD63F0120u);   // BLR X9
    }
    a64_emit_add_imm(gen, A64_SP, A64_SP, staging + stack);

    // The platform convention returns a float in d0, unlike an own function, which returns its
    // bits in x0.
    if (inst->dst >= 0 && a64_ir_value_is_float(f, inst->dst)) {
        int32_t d = a64_ir_float_dest(e, inst->dst);
        if (d != 0) a64_emit(gen, 0x1E604000u | r5(d));   // FMOV Dd, D0
        a64_ir_finish_float_dest(e, inst->dst, d);
    } else if (inst->dst >= 0 && inst->dst2 >= 0) {
        // Writing the first destination may overwrite x1, so the second result waits in x15, which
        // is not the scratch a64_ir_dest hands out.
        a64_emit(gen, 0xAA0103EFu);   // MOV X15, X1
        int32_t d = a64_ir_dest(e, inst->dst);
        if (d != A64_X0) a64_emit_mov(gen, d, A64_X0);
        a64_ir_finish_dest(e, inst->dst, d);
        int32_t d2 = a64_ir_value_reg(e->alloc, inst->dst2);
        if (d2 >= 0) {
            if (d2 != 15) a64_emit_mov(gen, d2, 15);
        } else {
            a64_ir_spill_store(gen, e->alloc, inst->dst2, 15);
        }
    } else if (inst->dst >= 0) {
        int32_t d = a64_ir_dest(e, inst->dst);
        const TypeRef* result = inst->c_result;
        // The convention leaves the upper bits of a narrow result unspecified, so they are rebuilt
        // here: a signed 8-bit -1 may arrive with only its low byte 0xFF meaningful and is
        // extended to 64 bits. Structs, full-width integers and results without a type are moved
        // unchanged.
        IntInfo info = result ? a64_int_info(gen, result) : IntInfo{0, 0, 64};
        if (result && a64_type_is(result, "bool"))
            a64_emit(gen, 0x53001C00u | r5(d));   // UBFM Wd, W0, #0, #7
        else if (result && info.is_int && info.bits < 64 && !a64_find_struct(gen, result))
            a64_emit_extend(gen, d, A64_X0, info.bits, info.is_signed);
        else if (d != A64_X0)
            a64_emit_mov(gen, d, A64_X0);
        a64_ir_finish_dest(e, inst->dst, d);
    }
}
