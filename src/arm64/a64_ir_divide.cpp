// Division and remainder in the ARM64 IR emitter: SDIV/UDIV with MSUB for a
// divisor in a register, and for a positive constant divisor the sequences
// without a divide instruction: shifts for powers of two, a multiplication
// by a magic number otherwise. The constant sequences read the dividend's
// whole 64-bit register (the lowering hands them extended operands) and
// write the destination's, with x15 and x17 as their scratch. The rewrite
// before register allocation gives their multiplier a value of its own, which
// a loop then sets once; a remainder may read the quotient instead.
#include "arm64/a64_ir.h"
#include "arm64/a64_legalise.h"
#include "codegen/analyses.h"

namespace {

constexpr int32_t X14 = 14;
constexpr int32_t X15 = 15;
constexpr int32_t X17 = 17;

uint32_t rd_rn(int32_t d, int32_t n) { return (uint32_t)n << 5 | (uint32_t)d; }

// d = n & mask: a bitmask immediate, or the mask in the scratch register.
void and_mask(A64Gen* gen, int32_t d, int32_t n, uint64_t mask, int32_t scratch) {
    uint32_t encoding = 0;
    if (a64_logical_imm(mask, &encoding)) {
        a64_emit(gen, 0x92000000u | encoding << 10 | rd_rn(d, n));
        return;
    }
    a64_emit_mov_imm(gen, scratch, mask);
    a64_emit(gen, 0x8A000000u | (uint32_t)scratch << 16 | rd_rn(d, n));   // AND Xd, Xn, Xscratch
}

void lsr(A64Gen* gen, int32_t d, int32_t n, int32_t k) {
    if (k == 0 && d == n) return;
    if (k == 0)
        a64_emit_mov(gen, d, n);
    else
        a64_emit(gen, 0xD340FC00u | (uint32_t)k << 16 | rd_rn(d, n));   // LSR Xd, Xn, #k
}

// d = n - q * m: m in x15 (q is not x15).
void finish_remainder(A64Gen* gen, int32_t d, int32_t n, int32_t q, uint64_t m) {
    a64_emit_mov_imm(gen, X15, m);
    a64_emit(gen, 0x9B008000u | X15 << 16 | (uint32_t)n << 10 | rd_rn(d, q));   // MSUB Xd, Xq, X15, Xn
}

// How the sequence for a constant divisor m above 1 divides: no product for
// the cases of the first kinds, a multiplier for the others.
enum DivideKind : uint8_t {
    DIVIDE_ZERO_QUOTIENT,    // unsigned, a dividend below 2^32 and m above it
    DIVIDE_POWER_OF_TWO,
    DIVIDE_LOW_PRODUCT,      // unsigned, a dividend below 2^32: the low half of one product
    DIVIDE_SIGNED,
    DIVIDE_HIGH_PRODUCT,     // unsigned: the high half
    DIVIDE_HIGH_PRODUCT_ADD, // unsigned: the high half with the carry step
    DIVIDE_SHIFTED_HIGH_PRODUCT, // unsigned, m even: the high half for n shifted past m's zero bits
};

// The kind of sequence for m (above 1) and its multiplier and shift.
DivideKind divide_kind(uint64_t m, bool is_signed, bool below32, uint64_t* magic, int32_t* shift) {
    *magic = 0;
    *shift = 0;
    if (!is_signed && below32 && m > 0xFFFFFFFFull) return DIVIDE_ZERO_QUOTIENT;
    if ((m & (m - 1)) == 0) return DIVIDE_POWER_OF_TWO;
    if (!is_signed && below32 && udiv32_magic(m, magic, shift)) return DIVIDE_LOW_PRODUCT;
    if (is_signed) {
        sdiv_magic(m, magic, shift);
        return DIVIDE_SIGNED;
    }
    if (udiv_magic_short(m, magic, shift)) return DIVIDE_HIGH_PRODUCT;
    int32_t pre_shift;
    if (udiv_magic_even(m, &pre_shift, magic, shift)) return DIVIDE_SHIFTED_HIGH_PRODUCT;
    *magic = udiv_magic(m, shift);
    return DIVIDE_HIGH_PRODUCT_ADD;
}

// The register the multiplier is read from: its own when the optimiser gave
// it one (mreg), else x17 after setting it there.
int32_t multiplier(A64Gen* gen, int32_t mreg, uint64_t magic) {
    if (mreg >= 0) return mreg;
    a64_emit_mov_imm(gen, X17, magic);
    return X17;
}

// d = n / m or n % m from the product of n and the multiplier shifted right:
// mul is MUL (the low half of the product) or UMULH (the high half).
void product_shift(A64Gen* gen, uint32_t mul, int32_t d, int32_t n, int32_t mreg, int32_t shift, uint64_t m,
                   bool remainder) {
    a64_emit(gen, mul | (uint32_t)mreg << 16 | rd_rn(X15, n));     // MUL/UMULH X15, Xn, Xmreg
    if (!remainder) {
        lsr(gen, d, X15, shift);
        return;
    }
    lsr(gen, X17, X15, shift);
    finish_remainder(gen, d, n, X17, m);
}

// d = n / m or n % m for m >= 1 (signed: m below 2^63). n and d may be one
// register; neither is x15 or x17. below32: n is below 2^32 (unsigned only).
// mreg: the register holding the multiplier of the sequence, or -1.
void divide_by_constant(A64Gen* gen, int32_t d, int32_t n, uint64_t m, bool remainder, bool is_signed,
                        bool below32, int32_t mreg) {
    if (m == 1) {
        if (remainder)
            a64_emit(gen, 0xD2800000u | (uint32_t)d);   // MOVZ Xd, #0
        else if (d != n)
            a64_emit_mov(gen, d, n);
        return;
    }
    uint64_t magic;
    int32_t shift;
    switch (divide_kind(m, is_signed, below32, &magic, &shift)) {
    case DIVIDE_ZERO_QUOTIENT:
        // The quotient is 0 and the remainder is the dividend.
        if (!remainder)
            a64_emit(gen, 0xD2800000u | (uint32_t)d);
        else if (d != n)
            a64_emit_mov(gen, d, n);
        return;
    case DIVIDE_POWER_OF_TWO: {
        uint32_t t = (uint32_t)__builtin_ctzll(m);
        if (!is_signed) {
            if (remainder)
                and_mask(gen, d, n, m - 1, X17);
            else
                lsr(gen, d, n, (int32_t)t);
            return;
        }
        // A negative dividend gets m - 1 added first, so that the shift
        // rounds toward zero; the remainder is n less that sum rounded down
        // to a multiple of m.
        if (t == 1) {
            a64_emit(gen, 0x8B40FC00u | (uint32_t)n << 16 | rd_rn(X17, n));       // ADD X17, Xn, Xn, LSR #63
        } else {
            a64_emit(gen, 0x937FFC00u | rd_rn(X17, n));                          // ASR X17, Xn, #63
            a64_emit(gen, 0x8B510000u | (64 - t) << 10 | rd_rn(X17, n));         // ADD X17, Xn, X17, LSR #(64 - t)
        }
        if (!remainder) {
            a64_emit(gen, 0x9340FC00u | t << 16 | rd_rn(d, X17));   // ASR Xd, X17, #t
            return;
        }
        and_mask(gen, X17, X17, ~(m - 1), X15);
        a64_emit(gen, 0xCB110000u | rd_rn(d, n));                  // SUB Xd, Xn, X17
        return;
    }
    case DIVIDE_LOW_PRODUCT:
        // One 64-bit product of the dividend and a multiplier below 2^32.
        product_shift(gen, 0x9B007C00u, d, n, multiplier(gen, mreg, magic), shift, m, remainder);   // MUL
        return;
    case DIVIDE_SIGNED: {
        int32_t r = multiplier(gen, mreg, magic);
        a64_emit(gen, 0x9B407C00u | (uint32_t)r << 16 | rd_rn(X15, n));   // SMULH X15, Xn, Xr
        if ((int64_t)magic < 0) a64_emit(gen, 0x8B0001EFu | (uint32_t)n << 16);   // ADD X15, X15, Xn
        if (shift > 0) a64_emit(gen, 0x9340FDEFu | (uint32_t)shift << 16);        // ASR X15, X15, #shift
        int32_t q = remainder ? X15 : d;
        a64_emit(gen, 0x8B4FFDE0u | (uint32_t)q);                  // ADD Xq, X15, X15, LSR #63
        if (!remainder) return;
        a64_emit_mov_imm(gen, X17, m);
        a64_emit(gen, 0x9B118000u | (uint32_t)n << 10 | rd_rn(d, X15));   // MSUB Xd, X15, X17, Xn
        return;
    }
    case DIVIDE_HIGH_PRODUCT:
        product_shift(gen, 0x9BC07C00u, d, n, multiplier(gen, mreg, magic), shift, m, remainder);   // UMULH
        return;
    case DIVIDE_HIGH_PRODUCT_ADD: {
        int32_t r = multiplier(gen, mreg, magic);
        a64_emit(gen, 0x9BC07C00u | (uint32_t)r << 16 | rd_rn(X15, n));   // UMULH X15, Xn, Xr
        a64_emit(gen, 0xCB0F0000u | rd_rn(X17, n));                // SUB X17, Xn, X15
        a64_emit(gen, 0x8B5105F1u);                                // ADD X17, X15, X17, LSR #1
        if (!remainder) {
            lsr(gen, d, X17, shift - 1);
            return;
        }
        lsr(gen, X17, X17, shift - 1);
        finish_remainder(gen, d, n, X17, m);
        return;
    }
    case DIVIDE_SHIFTED_HIGH_PRODUCT: {
        int32_t r = multiplier(gen, mreg, magic);
        lsr(gen, X15, n, __builtin_ctzll(m));
        a64_emit(gen, 0x9BC07C00u | (uint32_t)r << 16 | rd_rn(X15, X15));   // UMULH X15, X15, Xr
        if (!remainder) {
            lsr(gen, d, X15, shift);
            return;
        }
        lsr(gen, X17, X15, shift);
        finish_remainder(gen, d, n, X17, m);
        return;
    }
    }
}

// Whether the instruction divides by a constant with the sequences above.
bool by_constant_sequence(const IrInst* inst, bool is_signed) {
    return (inst->flags & IRF_IMM) && (inst->imm > 0 || (!is_signed && inst->width == 64 && inst->imm != 0));
}

}  // namespace

bool a64_legalise_divide(IrFunc* f, IrInst* inst, IrInst* before) {
    if (!ir_op_divides(inst->op) || inst->cond != 0) return false;
    bool is_signed = inst->op == IR_SDIV || inst->op == IR_SMOD;
    if (!by_constant_sequence(inst, is_signed) || inst->imm == 1) return false;
    uint64_t magic;
    int32_t shift;
    DivideKind kind = divide_kind((uint64_t)inst->imm, is_signed, !is_signed && inst->size == 32, &magic, &shift);
    if (kind == DIVIDE_ZERO_QUOTIENT || kind == DIVIDE_POWER_OF_TWO) return false;
    *before = ir_inst_blank(IR_IMM);
    before->width = 64;
    before->dst = ir_new_value(f, IR_INT, 0);
    before->imm = (int64_t)magic;
    inst->b = before->dst;
    inst->cond = IR_DIVB_MULTIPLIER;
    return true;
}

void a64_emit_ir_divide(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    bool is_signed = inst->op == IR_SDIV || inst->op == IR_SMOD;
    bool remainder = inst->op == IR_SMOD || inst->op == IR_UMOD;
    bool has_imm = (inst->flags & IRF_IMM) != 0;
    // A constant divisor above 0 takes the sequences, and so does an unsigned
    // 64-bit one from 2^63 up.
    if (by_constant_sequence(inst, is_signed)) {
        int32_t a = a64_ir_operand(e, inst->a, X14);
        int32_t b = inst->cond != 0 && inst->b >= 0 ? a64_ir_operand(e, inst->b, X17) : -1;
        int32_t d = a64_ir_dest(e, inst->dst);
        if (inst->cond == IR_DIVB_QUOTIENT && b >= 0)
            finish_remainder(gen, d, a, b, (uint64_t)inst->imm);
        else
            divide_by_constant(gen, d, a, (uint64_t)inst->imm, remainder, is_signed, !is_signed && inst->size == 32, b);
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
