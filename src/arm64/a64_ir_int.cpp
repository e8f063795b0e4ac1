// Integer instructions of the ARM64 IR emitter: moves and constants, the
// arithmetic and logic operations with the immediates A64 can carry, shifts,
// negation, extension, and the comparisons behind set and br. A result is
// computed in the destination's register, or in x14 and then stored to its
// slot; a constant without an immediate form goes through x15.
#include "arm64/a64_ir.h"
#include "opt/compare_flags.h"

namespace {

constexpr int32_t X14 = 14;
constexpr int32_t X15 = 15;
constexpr uint32_t SF = 0x80000000u;   // the 64-bit form

// IR condition minus 2 -> A64 condition.
constexpr uint8_t INT_CONDS[14] = {A64_LO, A64_HS, A64_EQ, A64_NE, A64_LS, A64_HI, A64_EQ,
                                   A64_EQ, A64_EQ, A64_EQ, A64_LT, A64_GE, A64_LE, A64_GT};
// After FCMP an unordered result sets C and V: every ordered comparison is
// false for a NaN, the not-equal one true.
constexpr uint8_t FLOAT_CONDS[14] = {A64_MI, A64_GE, A64_EQ, A64_NE, A64_LS, A64_GT, A64_EQ,
                                     A64_EQ, A64_EQ, A64_EQ, A64_MI, A64_GE, A64_LS, A64_GT};

uint32_t width_form(const IrInst* inst) { return inst->width == 64 ? SF : 0; }

uint32_t rr(int32_t d, int32_t a, int32_t b) { return (uint32_t)b << 16 | (uint32_t)a << 5 | (uint32_t)d; }

// x15 = the immediate: all of it at width 64, its low 32 bits zero-extended
// otherwise.
void imm_to_x15(A64Gen* gen, const IrInst* inst) {
    uint64_t v = (uint64_t)inst->imm;
    if (inst->width != 64) v &= 0xFFFFFFFFull;
    a64_emit_mov_imm(gen, X15, v);
}

// The register-operand opcodes of add .. mul (32-bit form).
uint32_t register_opcode(uint8_t op) {
    switch (op) {
    case IR_ADD: return 0x0B000000u;
    case IR_SUB: return 0x4B000000u;
    case IR_AND: return 0x0A000000u;
    case IR_OR: return 0x2A000000u;
    case IR_XOR: return 0x4A000000u;
    case IR_SHL: return 0x1AC02000u;
    case IR_SHR: return 0x1AC02400u;
    case IR_SAR: return 0x1AC02800u;
    case IR_ROR: return 0x1AC02C00u;
    default: return 0x1B007C00u;   // mul: MADD with XZR
    }
}

// d = a op b with b in a register (x15 for an immediate placed there).
void emit_register_form(A64IrEmitter* e, const IrInst* inst, int32_t d, int32_t a, int32_t b) {
    a64_emit(e->gen, register_opcode(inst->op) | width_form(inst) | rr(d, a, b));
}

void emit_mov(A64IrEmitter* e, const IrInst* inst) {
    if (a64_ir_value_is_float(e->func, inst->dst)) {
        int32_t d = a64_ir_float_dest(e, inst->dst);
        a64_ir_load_float(e->gen, e->alloc, d, inst->a);
        a64_ir_finish_float_dest(e, inst->dst, d);
        return;
    }
    int32_t d = a64_ir_dest(e, inst->dst);
    a64_ir_load_value(e->gen, e->alloc, d, inst->a);
    a64_ir_finish_dest(e, inst->dst, d);
}

// add, sub: a 12-bit immediate, or one shifted by 12, else x15.
void emit_add_sub_imm(A64IrEmitter* e, const IrInst* inst, int32_t d, int32_t a) {
    bool w64 = inst->width == 64;
    int64_t n = w64 ? inst->imm : (int64_t)(int32_t)(uint32_t)inst->imm;
    uint64_t magnitude = n < 0 ? 0 - (uint64_t)n : (uint64_t)n;
    // A sub of n is an add of -n; a negative amount subtracts.
    bool subtract = inst->op == IR_SUB ? n > 0 : n < 0;
    uint32_t base = subtract ? (w64 ? 0xD1000000u : 0x51000000u) : (w64 ? 0x91000000u : 0x11000000u);
    if (magnitude < 4096) {
        a64_emit(e->gen, base | (uint32_t)magnitude << 10 | (uint32_t)a << 5 | (uint32_t)d);
    } else if ((magnitude & 0xFFF) == 0 && magnitude < (1ull << 24)) {
        a64_emit(e->gen, base | 0x400000u | (uint32_t)(magnitude >> 12) << 10 | (uint32_t)a << 5 | (uint32_t)d);
    } else {
        imm_to_x15(e->gen, inst);
        emit_register_form(e, inst, d, a, X15);
    }
}

// mul by a power of two is a shift left; any other factor goes through x15.
void emit_mul_imm(A64IrEmitter* e, const IrInst* inst, int32_t d, int32_t a) {
    int64_t k = inst->width == 64 ? inst->imm : (int64_t)(int32_t)(uint32_t)inst->imm;
    if (k > 0 && (k & (k - 1)) == 0) {
        int32_t shift = __builtin_ctzll((uint64_t)k);
        if (inst->width == 64)
            a64_emit_lsl_imm(e->gen, d, a, shift);
        else
            a64_emit(e->gen, 0x53000000u | ((uint32_t)-shift & 31) << 16 | (uint32_t)(31 - shift) << 10 |
                                 (uint32_t)a << 5 | (uint32_t)d);
        return;
    }
    if (int32_t s = a64_shifted_add_multiplier(k)) {
        uint32_t shift = (uint32_t)s;
        a64_emit(e->gen, (inst->width == 64 ? 0x8B000000u : 0x0B000000u) | (uint32_t)a << 16 | shift << 10 |
                             (uint32_t)a << 5 | (uint32_t)d);   // ADD d, a, a, LSL #shift
        return;
    }
    imm_to_x15(e->gen, inst);
    emit_register_form(e, inst, d, a, X15);
}

// and, or, xor: a bitmask immediate when the value is one, else x15.
void emit_logical_imm(A64IrEmitter* e, const IrInst* inst, int32_t d, int32_t a) {
    uint64_t pattern = (uint64_t)inst->imm;
    if (inst->width != 64) pattern = (uint64_t)(uint32_t)inst->imm * 0x100000001ull;
    uint32_t encoding = 0;
    if (pattern != 0 && pattern != ~0ull && a64_logical_imm(pattern, &encoding)) {
        uint32_t base = inst->op == IR_AND ? 0x12000000u : inst->op == IR_OR ? 0x32000000u : 0x52000000u;
        a64_emit(e->gen, base | width_form(inst) | encoding << 10 | (uint32_t)a << 5 | (uint32_t)d);
        return;
    }
    imm_to_x15(e->gen, inst);
    emit_register_form(e, inst, d, a, X15);
}

void emit_shift_imm(A64IrEmitter* e, const IrInst* inst, int32_t d, int32_t a) {
    bool w64 = inst->width == 64;
    uint32_t k = (uint32_t)inst->imm & (w64 ? 63 : 31);
    uint32_t ops = (uint32_t)a << 5 | (uint32_t)d;
    if (k == 0) {
        if (d != a) a64_emit_mov(e->gen, d, a);
        return;
    }
    switch (inst->op) {
    case IR_SHL:
        if (w64)
            a64_emit_lsl_imm(e->gen, d, a, (int32_t)k);
        else
            a64_emit(e->gen, 0x53000000u | (-k & 31) << 16 | (31 - k) << 10 | ops);
        break;
    case IR_SHR: a64_emit(e->gen, (w64 ? 0xD340FC00u : 0x53007C00u) | k << 16 | ops); break;
    case IR_SAR: a64_emit(e->gen, (w64 ? 0x9340FC00u : 0x13007C00u) | k << 16 | ops); break;
    default:   // ror: EXTR of the register with itself
        a64_emit(e->gen, (w64 ? 0x93C00000u : 0x13800000u) | (uint32_t)a << 16 | k << 10 | ops);
        break;
    }
}

// add .. xor, mul and the shifts.
void emit_binary(A64IrEmitter* e, const IrInst* inst) {
    int32_t a = a64_ir_operand(e, inst->a, X14);
    int32_t b = (inst->flags & IRF_IMM) ? -1 : a64_ir_operand(e, inst->b, X15);
    int32_t d = a64_ir_dest(e, inst->dst);
    if (b >= 0) {
        emit_register_form(e, inst, d, a, b);
    } else {
        switch (inst->op) {
        case IR_ADD:
        case IR_SUB: emit_add_sub_imm(e, inst, d, a); break;
        case IR_MUL: emit_mul_imm(e, inst, d, a); break;
        case IR_AND:
        case IR_OR:
        case IR_XOR: emit_logical_imm(e, inst, d, a); break;
        default: emit_shift_imm(e, inst, d, a); break;
        }
    }
    a64_ir_finish_dest(e, inst->dst, d);
}

void emit_unary(A64IrEmitter* e, const IrInst* inst) {
    int32_t a = a64_ir_operand(e, inst->a, X14);
    int32_t d = a64_ir_dest(e, inst->dst);
    uint32_t opcode = inst->op == IR_NEG ? 0x4B0003E0u : 0x2A2003E0u;   // SUB from / ORN with the zero register
    a64_emit(e->gen, opcode | width_form(inst) | (uint32_t)a << 16 | (uint32_t)d);
    a64_ir_finish_dest(e, inst->dst, d);
}

// At width 64 the low 32 bits are widened (SXTW or a 32-bit MOV). At width 32
// the 32-bit forms (SXTB/SXTH/UXTB/UXTH w, MOV w) write the upper half as
// zeros, as every width-32 result leaves it: the 64-bit SXTB x would set it
// for a negative value, and a later widening of the result is dropped.
void emit_ext(A64IrEmitter* e, const IrInst* inst) {
    int32_t a = a64_ir_operand(e, inst->a, X14);
    int32_t d = a64_ir_dest(e, inst->dst);
    bool is_signed = (inst->flags & IRF_SIGNED) != 0;
    if (inst->width == 64) {
        a64_emit_extend(e->gen, d, a, 32, is_signed);
    } else if (inst->imm == 8 || inst->imm == 16) {
        uint32_t imms = inst->imm == 8 ? 7 : 15;
        a64_emit(e->gen, (is_signed ? 0x13000000u : 0x53000000u) | imms << 10 | rr(d, a, 0));   // SBFM / UBFM w
    } else {
        a64_emit(e->gen, 0x2A0003E0u | rr(d, 0, a));   // MOV w
    }
    a64_ir_finish_dest(e, inst->dst, d);
}

void emit_set(A64IrEmitter* e, const IrInst* inst) {
    int32_t cond = a64_ir_compare(e, inst);
    int32_t d = a64_ir_dest(e, inst->dst);
    a64_emit(e->gen, 0x9A9F07E0u | (uint32_t)(cond ^ 1) << 12 | (uint32_t)d);   // CSET
    a64_ir_finish_dest(e, inst->dst, d);
}

}  // namespace

int32_t a64_ir_int_cond(int32_t ir_cond) {
    return ir_cond >= 2 && ir_cond <= 15 ? (int32_t)INT_CONDS[ir_cond - 2] : 0;
}

int32_t a64_ir_float_cond(int32_t ir_cond) {
    return ir_cond >= 2 && ir_cond <= 15 ? (int32_t)FLOAT_CONDS[ir_cond - 2] : 0;
}

int32_t a64_ir_compare(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    bool w64 = inst->width == 64;
    if (inst->flags & IRF_FLOAT) {
        int32_t a = a64_ir_float_operand(e, inst->a, 0);
        int32_t b = a64_ir_float_operand(e, inst->b, 1);
        a64_emit(gen, 0x1E202000u | (inst->width == 32 ? 0 : 0x400000u) | (uint32_t)b << 16 | (uint32_t)a << 5);
        return a64_ir_float_cond(inst->cond);
    }
    if (e->flags_hold && opt_same_compare(e->flags_hold, inst)) return a64_ir_int_cond(inst->cond);
    int32_t a = a64_ir_operand(e, inst->a, X14);
    if (inst->flags & IRF_IMM) {
        int64_t k = w64 ? inst->imm : (int64_t)(int32_t)(uint32_t)inst->imm;
        if (k >= 0 && k <= 4095) {
            a64_emit(gen, (w64 ? 0xF100001Fu : 0x7100001Fu) | (uint32_t)k << 10 | (uint32_t)a << 5);   // CMP
        } else if (k >= -4095 && k < 0) {
            a64_emit(gen, (w64 ? 0xB100001Fu : 0x3100001Fu) | (uint32_t)-k << 10 | (uint32_t)a << 5);  // CMN
        } else {
            imm_to_x15(gen, inst);
            a64_emit(gen, 0x6B00001Fu | (w64 ? SF : 0) | rr(0, a, X15));
        }
    } else {
        int32_t b = a64_ir_operand(e, inst->b, X15);
        a64_emit(gen, 0x6B00001Fu | (w64 ? SF : 0) | rr(0, a, b));
    }
    return a64_ir_int_cond(inst->cond);
}

void a64_emit_ir_int_op(A64IrEmitter* e, const IrInst* inst) {
    switch (inst->op) {
    case IR_MOV: emit_mov(e, inst); break;
    case IR_IMM: {
        int32_t d = a64_ir_dest(e, inst->dst);
        a64_emit_mov_imm(e->gen, d, (uint64_t)inst->imm);
        a64_ir_finish_dest(e, inst->dst, d);
        break;
    }
    case IR_ADD:
    case IR_SUB:
    case IR_MUL:
    case IR_AND:
    case IR_OR:
    case IR_XOR:
    case IR_SHL:
    case IR_SHR:
    case IR_SAR:
    case IR_ROR: emit_binary(e, inst); break;
    case IR_NEG:
    case IR_NOT: emit_unary(e, inst); break;
    case IR_EXT: emit_ext(e, inst); break;
    case IR_SET: emit_set(e, inst); break;
    default: break;
    }
}
