// Float instructions of the ARM64 IR emitter: constants, arithmetic, square
// root, negation and absolute value, the conversions between integers and
// floats and between the float widths, and the moves of a float's bits to
// and from the integer registers. A float result is computed in the
// destination's d-register, or in d0 and then stored to its slot; float
// operands in slots are read into d0 and d1.
#include "arm64/a64_ir.h"

namespace {

constexpr int32_t X14 = 14;
constexpr uint32_t DOUBLE = 0x400000u;   // the type field's double bit

uint32_t type_bit(int32_t width) { return width == 32 ? 0 : DOUBLE; }

void emit_fimm(A64IrEmitter* e, const IrInst* inst) {
    bool single = inst->width == 32;
    uint64_t bits = (uint64_t)inst->imm;
    if (single) bits &= 0xFFFFFFFFull;
    int32_t d = a64_ir_float_dest(e, inst->dst);
    if (bits == 0) {
        a64_emit(e->gen, (single ? 0x1E2703E0u : 0x9E6703E0u) | (uint32_t)d);          // FMOV from the zero register
    } else {
        a64_emit_mov_imm(e->gen, X14, bits);
        a64_emit(e->gen, (single ? 0x1E2701C0u : 0x9E6701C0u) | (uint32_t)d);          // FMOV from x14
    }
    a64_ir_finish_float_dest(e, inst->dst, d);
}

void emit_arith(A64IrEmitter* e, const IrInst* inst) {
    uint32_t opcode = inst->op == IR_FADD   ? 0x1E202800u
                      : inst->op == IR_FSUB ? 0x1E203800u
                      : inst->op == IR_FMUL ? 0x1E200800u
                                            : 0x1E201800u;
    int32_t a = a64_ir_float_operand(e, inst->a, 0);
    int32_t b = a64_ir_float_operand(e, inst->b, 1);
    int32_t d = a64_ir_float_dest(e, inst->dst);
    a64_emit(e->gen, opcode | type_bit(inst->width) | (uint32_t)b << 16 | (uint32_t)a << 5 | (uint32_t)d);
    a64_ir_finish_float_dest(e, inst->dst, d);
}

void emit_unary(A64IrEmitter* e, const IrInst* inst) {
    uint32_t opcode = inst->op == IR_FSQRT ? 0x1E21C000u : inst->op == IR_FNEG ? 0x1E214000u : 0x1E20C000u;
    int32_t a = a64_ir_float_operand(e, inst->a, 0);
    int32_t d = a64_ir_float_dest(e, inst->dst);
    a64_emit(e->gen, opcode | type_bit(inst->width) | (uint32_t)a << 5 | (uint32_t)d);
    a64_ir_finish_float_dest(e, inst->dst, d);
}

// From the 64-bit integer register: SCVTF, or UCVTF for a u64 source.
void emit_i2f(A64IrEmitter* e, const IrInst* inst) {
    int32_t a = a64_ir_operand(e, inst->a, X14);
    int32_t d = a64_ir_float_dest(e, inst->dst);
    uint32_t opcode = (inst->flags & IRF_SIGNED) ? 0x9E220000u : 0x9E230000u;
    a64_emit(e->gen, opcode | type_bit(inst->width) | (uint32_t)a << 5 | (uint32_t)d);
    a64_ir_finish_float_dest(e, inst->dst, d);
}

// To the 64-bit integer register, rounding toward zero. A u64 target (the
// signed flag clear) takes FCVTZU, so that values from 2^63 up keep their
// top bit; every narrower target takes FCVTZS and keeps the low bits, as
// the tree tier does.
void emit_f2i(A64IrEmitter* e, const IrInst* inst) {
    int32_t a = a64_ir_float_operand(e, inst->a, 0);
    int32_t d = a64_ir_dest(e, inst->dst);
    uint32_t opcode = (inst->flags & IRF_SIGNED) ? 0x9E380000u : 0x9E390000u;
    a64_emit(e->gen, opcode | type_bit(inst->imm == 32 ? 32 : 64) | (uint32_t)a << 5 | (uint32_t)d);
    a64_ir_finish_dest(e, inst->dst, d);
}

void emit_f2f(A64IrEmitter* e, const IrInst* inst) {
    int32_t from = inst->imm == 32 ? 32 : 64, to = inst->width == 32 ? 32 : 64;
    int32_t d = a64_ir_float_dest(e, inst->dst);
    if (from == to) {
        a64_ir_load_float(e->gen, e->alloc, d, inst->a);
    } else {
        int32_t a = a64_ir_float_operand(e, inst->a, 0);
        a64_emit(e->gen, (from == 32 ? 0x1E22C000u : 0x1E624000u) | (uint32_t)a << 5 | (uint32_t)d);   // FCVT
    }
    a64_ir_finish_float_dest(e, inst->dst, d);
}

// A float's bits into an integer register.
void emit_fbits(A64IrEmitter* e, const IrInst* inst) {
    int32_t a = a64_ir_float_operand(e, inst->a, 0);
    int32_t d = a64_ir_dest(e, inst->dst);
    a64_emit(e->gen, (inst->imm == 32 ? 0x1E260000u : 0x9E660000u) | (uint32_t)a << 5 | (uint32_t)d);
    a64_ir_finish_dest(e, inst->dst, d);
}

// An integer register's bits as a float.
void emit_bitsf(A64IrEmitter* e, const IrInst* inst) {
    int32_t a = a64_ir_operand(e, inst->a, X14);
    int32_t d = a64_ir_float_dest(e, inst->dst);
    a64_emit(e->gen, (inst->width == 32 ? 0x1E270000u : 0x9E670000u) | (uint32_t)a << 5 | (uint32_t)d);
    a64_ir_finish_float_dest(e, inst->dst, d);
}

}  // namespace

void a64_emit_ir_float_op(A64IrEmitter* e, const IrInst* inst) {
    switch (inst->op) {
    case IR_FIMM: emit_fimm(e, inst); break;
    case IR_FADD:
    case IR_FSUB:
    case IR_FMUL:
    case IR_FDIV: emit_arith(e, inst); break;
    case IR_FSQRT:
    case IR_FNEG:
    case IR_FABS: emit_unary(e, inst); break;
    case IR_I2F: emit_i2f(e, inst); break;
    case IR_F2I: emit_f2i(e, inst); break;
    case IR_F2F: emit_f2f(e, inst); break;
    case IR_FBITS: emit_fbits(e, inst); break;
    case IR_BITSF: emit_bitsf(e, inst); break;
    default: break;
    }
}
