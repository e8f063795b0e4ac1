// Division and remainder in the ARM64 IR emitter: SDIV/UDIV with MSUB for a
// divisor in a register, and for a positive constant divisor the sequences
// without a divide instruction: shifts for powers of two, a multiplication
// by a magic number otherwise. The constant sequences work on the whole
// 64-bit register in x14 (the lowering hands them extended operands), with
// x15 and x17 as their scratch.
#include "arm64/a64_ir.h"
#include "codegen/analyses.h"

namespace {

constexpr int32_t X14 = 14;
constexpr int32_t X15 = 15;
constexpr int32_t X17 = 17;

// x14 &= mask: a bitmask immediate, or the mask in the scratch register.
void and_x14(A64Gen* gen, uint64_t mask, int32_t scratch) {
    uint32_t encoding = 0;
    if (a64_logical_imm(mask, &encoding)) {
        a64_emit(gen, 0x92000000u | encoding << 10 | X14 << 5 | X14);
        return;
    }
    a64_emit_mov_imm(gen, scratch, mask);
    a64_emit(gen, 0x8A0001CEu | (uint32_t)scratch << 16);   // AND X14, X14, Xscratch
}

// x14 = x14 / m or x14 % m for m >= 1 (signed: m below 2^63).
void divide_x14_by_constant(A64Gen* gen, uint64_t m, bool remainder, bool is_signed) {
    if (m == 1) {
        if (remainder) a64_emit(gen, 0xD280000Eu);   // MOVZ X14, #0
        return;
    }
    if ((m & (m - 1)) == 0) {
        uint32_t t = (uint32_t)__builtin_ctzll(m);
        if (!is_signed) {
            if (remainder)
                and_x14(gen, m - 1, X17);
            else
                a64_emit(gen, 0xD340FDCEu | t << 16);   // LSR X14, X14, #t
            return;
        }
        // A negative dividend gets m - 1 added first, so that the shift
        // rounds toward zero.
        a64_emit(gen, 0x937FFDD1u);                          // ASR X17, X14, #63
        a64_emit(gen, 0xD340FE31u | (64 - t) << 16);          // LSR X17, X17, #(64 - t)
        a64_emit(gen, 0x8B1101CEu);                          // ADD X14, X14, X17
        if (!remainder) {
            a64_emit(gen, 0x9340FDCEu | t << 16);             // ASR X14, X14, #t
            return;
        }
        and_x14(gen, m - 1, X15);
        a64_emit(gen, 0xCB1101CEu);                          // SUB X14, X14, X17
        return;
    }
    if (is_signed) {
        uint64_t magic;
        int32_t shift;
        sdiv_magic(m, &magic, &shift);
        a64_emit_mov_imm(gen, X17, magic);
        a64_emit(gen, 0x9B517DCFu);                          // SMULH X15, X14, X17
        if ((int64_t)magic < 0) a64_emit(gen, 0x8B0E01EFu);  // ADD X15, X15, X14
        if (shift > 0) a64_emit(gen, 0x9340FDEFu | (uint32_t)shift << 16);   // ASR X15, X15, #shift
        a64_emit(gen, 0x8B4FFDEFu);                          // ADD X15, X15, X15, LSR #63
        if (!remainder) {
            a64_emit(gen, 0xAA0F03EEu);                      // MOV X14, X15
            return;
        }
        a64_emit_mov_imm(gen, X17, m);
        a64_emit(gen, 0x9B11B9EEu);                          // MSUB X14, X15, X17, X14
        return;
    }
    uint64_t magic;
    int32_t shift;
    if (udiv_magic_short(m, &magic, &shift)) {
        a64_emit_mov_imm(gen, X17, magic);
        a64_emit(gen, 0x9BD17DCFu);                          // UMULH X15, X14, X17
        if (shift > 0)
            a64_emit(gen, 0xD340FDF1u | (uint32_t)shift << 16);   // LSR X17, X15, #shift
        else
            a64_emit(gen, 0xAA0F03F1u);                      // MOV X17, X15
    } else {
        int32_t l;
        magic = udiv_magic(m, &l);
        a64_emit_mov_imm(gen, X17, magic);
        a64_emit(gen, 0x9BD17DCFu);                          // UMULH X15, X14, X17
        a64_emit(gen, 0xCB0F01D1u);                          // SUB X17, X14, X15
        a64_emit(gen, 0x8B5105F1u);                          // ADD X17, X15, X17, LSR #1
        if (l - 1 != 0) a64_emit(gen, 0xD340FE31u | (uint32_t)(l - 1) << 16);   // LSR X17, X17, #(l - 1)
    }
    if (!remainder) {
        a64_emit(gen, 0xAA1103EEu);                          // MOV X14, X17
        return;
    }
    a64_emit_mov_imm(gen, X15, m);
    a64_emit(gen, 0x9B0FBA2Eu);                              // MSUB X14, X17, X15, X14
}

}  // namespace

void a64_emit_ir_divide(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    bool is_signed = inst->op == IR_SDIV || inst->op == IR_SMOD;
    bool remainder = inst->op == IR_SMOD || inst->op == IR_UMOD;
    bool has_imm = (inst->flags & IRF_IMM) != 0;
    // A constant divisor above 0 takes the sequences, and so does an unsigned
    // 64-bit one from 2^63 up.
    if (has_imm && (inst->imm > 0 || (!is_signed && inst->width == 64 && inst->imm != 0))) {
        a64_ir_load_value(gen, e->alloc, X14, inst->a);
        divide_x14_by_constant(gen, (uint64_t)inst->imm, remainder, is_signed);
        int32_t d = a64_ir_dest(e, inst->dst);
        if (d != X14) a64_emit_mov(gen, d, X14);
        a64_ir_finish_dest(e, inst->dst, d);
        return;
    }
    int32_t divisor;
    if (has_imm) {
        a64_emit_mov_imm(gen, X15, (uint64_t)inst->imm);
        divisor = X15;
    } else {
        divisor = a64_ir_operand(e, inst->b, X15);
    }
    int32_t a = a64_ir_operand(e, inst->a, X14);
    int32_t d = a64_ir_dest(e, inst->dst);
    uint32_t sf = inst->width == 64 ? 0x80000000u : 0;
    // Division by zero gives 0 and the smallest value divided by -1 wraps:
    // the instruction never traps.
    a64_emit(gen, (is_signed ? 0x1AC00C00u : 0x1AC00800u) | sf | (uint32_t)divisor << 16 | (uint32_t)a << 5 | X17);
    if (remainder)
        a64_emit(gen, 0x1B008000u | sf | (uint32_t)divisor << 16 | (uint32_t)a << 10 | X17 << 5 | (uint32_t)d);
    else
        a64_emit_mov(gen, d, X17);
    a64_ir_finish_dest(e, inst->dst, d);
}
