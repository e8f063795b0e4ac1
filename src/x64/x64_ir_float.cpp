// Float instructions of the x86-64 IR emitter: arithmetic, square root,
// negation and absolute value, constants, and the conversions between
// integers and floats and between the float widths. The result goes to the
// destination's xmm register, or to xmm0 and then its slot.
#include "codegen/backend.h"
#include "x64/x64_ir_emit.h"

namespace {

int32_t result_xmm(X64IrEmitter* e, int32_t dst) {
    int32_t reg = x64_value_reg(e->alloc, dst);
    return reg >= 0 ? reg : 0;
}

// The scalar prefix of a width: F2 for f64, F3 for f32.
uint8_t scalar_prefix(int32_t width) { return width == 32 ? 0xF3 : 0xF2; }

void movaps(X64Gen* gen, int32_t dst, int32_t src) {
    if (dst != src) x64_emit_rm(gen, 0, false, false, 0x0F28, 2, dst, x64_reg_operand(src), 0);
}

void xorps_self(X64Gen* gen, int32_t x) { x64_emit_rm(gen, 0, false, false, 0x0F57, 2, x, x64_reg_operand(x), 0); }

// A float source as an operand: the memory of a load folded into the
// instruction, the value's home, or 0.0 in xmm1 for a value with no home.
X64Operand float_source(X64IrEmitter* e, int32_t value) {
    if (value >= 0 && value == e->folded) return x64_addr_operand(e, e->folded_load->addr);
    if (!x64_value_has_home(e->alloc, value)) {
        xorps_self(e->gen, 1);
        return x64_reg_operand(1);
    }
    return x64_value_operand(e->alloc, value);
}

// The 16-byte mask of fneg (sign bit) or fabs (all bits but the sign) of a width.
int64_t float_mask(X64IrEmitter* e, bool is_abs, int32_t width) {
    int32_t which = (width == 32 ? 2 : 0) + (is_abs ? 1 : 0);
    if (e->float_masks[which] >= 0) return e->float_masks[which];
    uint8_t bytes[16] = {0};
    uint64_t v = width == 32 ? (is_abs ? 0x7FFFFFFFull : 0x80000000ull)
                             : (is_abs ? 0x7FFFFFFFFFFFFFFFull : 0x8000000000000000ull);
    for (int i = 0; i < 8; i++) bytes[i] = (uint8_t)(v >> (8 * i));
    e->float_masks[which] = x64_ir_data_constant(e->gen, bytes, 16, 16);
    return e->float_masks[which];
}

// The data offset of 2^63 as a float of the width.
int64_t two_to_63(X64IrEmitter* e, int32_t width) {
    int32_t which = width == 32 ? 1 : 0;
    if (e->two63[which] >= 0) return e->two63[which];
    uint8_t bytes[8] = {0};
    uint64_t v = width == 32 ? 0x5F000000ull : 0x43E0000000000000ull;
    for (int i = 0; i < 8; i++) bytes[i] = (uint8_t)(v >> (8 * i));
    e->two63[which] = x64_ir_data_constant(e->gen, bytes, 8, 8);
    return e->two63[which];
}

void emit_arith(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    uint8_t prefix = scalar_prefix(inst->width);
    uint32_t opcode = inst->op == IR_FADD ? 0x0F58 : inst->op == IR_FSUB ? 0x0F5C : inst->op == IR_FMUL ? 0x0F59 : 0x0F5E;
    bool commutative = inst->op == IR_FADD || inst->op == IR_FMUL;
    int32_t d = x64_value_reg(e->alloc, inst->dst);
    if (d >= 0 && d == x64_read_reg(e, inst->b) && d != x64_value_reg(e->alloc, inst->a)) {
        if (commutative) {
            x64_emit_rm(gen, prefix, false, false, opcode, 2, d, float_source(e, inst->a), 0);
            return;
        }
        x64_load_float(gen, e->alloc, 0, inst->a);
        x64_emit_rm(gen, prefix, false, false, opcode, 2, 0, x64_reg_operand(d), 0);
        movaps(gen, d, 0);
        return;
    }
    int32_t x = d >= 0 ? d : 0;
    x64_load_float(gen, e->alloc, x, inst->a);
    x64_emit_rm(gen, prefix, false, false, opcode, 2, x, float_source(e, inst->b), 0);
    x64_store_float(gen, e->alloc, inst->dst, x);
}

void emit_unary(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    int32_t x = result_xmm(e, inst->dst);
    if (inst->op == IR_FSQRT) {
        x64_emit_rm(gen, scalar_prefix(inst->width), false, false, 0x0F51, 2, x, float_source(e, inst->a), 0);
    } else {
        x64_load_float(gen, e->alloc, x, inst->a);
        int64_t mask = float_mask(e, inst->op == IR_FABS, inst->width);
        x64_emit_rm(gen, 0, false, false, inst->op == IR_FABS ? 0x0F54 : 0x0F57, 2, x, x64_rip_operand(mask, 0), 0);
    }
    x64_store_float(gen, e->alloc, inst->dst, x);
}

// cvtsi2sd/cvtsi2ss x, a 64-bit integer operand.
void cvtsi2f(X64Gen* gen, int32_t width, int32_t x, X64Operand source) {
    x64_emit_rm(gen, scalar_prefix(width), true, false, 0x0F2A, 2, x, source, 0);
}

void emit_i2f(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    int32_t width = inst->width == 32 ? 32 : 64;
    int32_t x = result_xmm(e, inst->dst);
    xorps_self(gen, x);
    if (inst->flags & IRF_SIGNED) {
        if (x64_value_has_home(e->alloc, inst->a)) cvtsi2f(gen, width, x, x64_value_operand(e->alloc, inst->a));
    } else {
        // Values of 2^63 and above: halve with the low bit kept (so that
        // rounding comes out right), convert, and double.
        x64_load_value(gen, e->alloc, X64_RAX, inst->a);
        buf_emit_bytes(&gen->code, 3, 0x48, 0x85, 0xC0);                     // test rax, rax
        uint64_t large = x64_emit_jcc_placeholder(gen, X64_CC_S);
        cvtsi2f(gen, width, x, x64_reg_operand(X64_RAX));
        uint64_t end = x64_emit_jmp_placeholder(gen);
        x64_patch_rel32(gen, large);
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC2);                     // mov rdx, rax
        buf_emit_bytes(&gen->code, 3, 0x48, 0xD1, 0xE8);                     // shr rax, 1
        buf_emit_bytes(&gen->code, 3, 0x83, 0xE2, 0x01);                     // and edx, 1
        buf_emit_bytes(&gen->code, 3, 0x48, 0x09, 0xD0);                     // or rax, rdx
        cvtsi2f(gen, width, x, x64_reg_operand(X64_RAX));
        x64_emit_rm(gen, scalar_prefix(width), false, false, 0x0F58, 2, x, x64_reg_operand(x), 0);   // addsd x, x
        x64_patch_rel32(gen, end);
    }
    x64_store_float(gen, e->alloc, inst->dst, x);
}

// cvttsd2si/cvttss2si r64, operand.
void cvttf2si(X64Gen* gen, int32_t width, int32_t reg, X64Operand source) {
    x64_emit_rm(gen, scalar_prefix(width), true, false, 0x0F2C, 2, reg, source, 0);
}

void emit_f2i(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    int32_t from = inst->imm == 32 ? 32 : 64;
    int32_t reg = x64_value_reg(e->alloc, inst->dst);
    if (reg < 0) reg = X64_RAX;
    if (inst->flags & IRF_SIGNED) {
        cvttf2si(gen, from, reg, float_source(e, inst->a));
    } else {
        // The signed conversion covers values below 2^63; from 2^63 on, 2^63
        // is subtracted first and the top bit set again afterwards.
        int64_t limit = two_to_63(e, from);
        x64_load_float(gen, e->alloc, 0, inst->a);
        uint8_t compare_prefix = from == 32 ? 0 : 0x66;
        x64_emit_rm(gen, compare_prefix, false, false, 0x0F2E, 2, 0, x64_rip_operand(limit, 0), 0);   // ucomisd xmm0, 2^63
        uint64_t large = x64_emit_jcc_placeholder(gen, X64_CC_AE);
        cvttf2si(gen, from, reg, x64_reg_operand(0));
        uint64_t end = x64_emit_jmp_placeholder(gen);
        x64_patch_rel32(gen, large);
        x64_emit_rm(gen, scalar_prefix(from), false, false, 0x0F5C, 2, 0, x64_rip_operand(limit, 0), 0);   // subsd
        cvttf2si(gen, from, reg, x64_reg_operand(0));
        x64_emit_rm(gen, 0, true, false, 0x0FBA, 2, 7, x64_reg_operand(reg), 1);   // btc r, 63
        buf_emit_bytes(&gen->code, 1, 63);
        x64_patch_rel32(gen, end);
    }
    x64_store_value(gen, e->alloc, inst->dst, reg);
}

void emit_f2f(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    int32_t x = result_xmm(e, inst->dst);
    int32_t from = inst->imm == 32 ? 32 : 64, to = inst->width == 32 ? 32 : 64;
    if (from == to)
        x64_load_float(gen, e->alloc, x, inst->a);
    else
        x64_emit_rm(gen, scalar_prefix(from), false, false, 0x0F5A, 2, x, float_source(e, inst->a), 0);
    x64_store_float(gen, e->alloc, inst->dst, x);
}

}  // namespace

void x64_emit_ir_float_op(X64IrEmitter* e, const IrInst* inst) {
    switch (inst->op) {
    case IR_FADD:
    case IR_FSUB:
    case IR_FMUL:
    case IR_FDIV: emit_arith(e, inst); break;
    default: emit_unary(e, inst); break;
    }
}

void x64_emit_ir_convert(X64IrEmitter* e, const IrInst* inst) {
    switch (inst->op) {
    case IR_I2F: emit_i2f(e, inst); break;
    case IR_F2I: emit_f2i(e, inst); break;
    default: emit_f2f(e, inst); break;
    }
}

void x64_emit_ir_fimm(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    int32_t x = result_xmm(e, inst->dst);
    if (inst->imm == 0) {
        xorps_self(gen, x);
    } else {
        uint8_t bytes[8] = {0};
        uint64_t bits = (uint64_t)inst->imm;
        if (inst->width == 32) bits &= 0xFFFFFFFFull;
        for (int i = 0; i < 8; i++) bytes[i] = (uint8_t)(bits >> (8 * i));
        int64_t at = x64_ir_data_constant(gen, bytes, 8, 8);
        x64_emit_rm(gen, scalar_prefix(inst->width), false, false, 0x0F10, 2, x, x64_rip_operand(at, 0), 0);
    }
    x64_store_float(gen, e->alloc, inst->dst, x);
}
