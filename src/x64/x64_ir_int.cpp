// Integer instructions of the x86-64 IR emitter: arithmetic, logic, shifts,
// negation, division and remainder, and extension. The result goes to the
// destination's register, or to rax and then its slot.
#include "codegen/backend.h"
#include "x64/x64_ir_emit.h"

namespace {

// The range of a byte the processor sign-extends: 127 fits, but 128 would be stored as 0x80 and
// read back as -128, so it needs the four-byte form.
bool fits8(int64_t v) { return v >= -128 && v <= 127; }

// A multiplier lea takes as a + a * (k - 1): 3, 5 or 9.
bool lea_multiplier(int64_t k) { return k == 3 || k == 5 || k == 9; }

// The register the result is computed in: the destination's, or rax.
int32_t result_reg(X64IrEmitter* e, int32_t dst) {
    // A destination with a slot gives -1 here, so the work is done in rax. Callers load the first
    // operand into this register, which destroys what it held, so a second operand living there
    // has to be dealt with before that load.
    int32_t reg = x64_value_reg(e->alloc, dst);
    return reg >= 0 ? reg : X64_RAX;
}

// The closing half of result_reg: moves the computed register to the destination's home. Paths
// that compute straight in the destination's register d return without it.
void finish(X64IrEmitter* e, int32_t dst, int32_t reg) { x64_store_value(e->gen, e->alloc, dst, reg); }

// op r, imm with the /digit forms 83 ib and 81 id.
void op_imm(X64Gen* gen, bool w, int32_t digit, X64Operand operand, int64_t imm) {
    // The last argument of x64_emit_rm is the number of immediate bytes appended right after it,
    // and the two must agree. An immediate of 5 takes one byte and 300 takes four. With w set the
    // processor sign-extends the four bytes to 64 bits, so a 64-bit operation needs an imm in the
    // signed 32-bit range.
    if (fits8(imm)) {
        x64_emit_rm(gen, 0, w, false, 0x83, 1, digit, operand, 1);
        buf_emit_bytes(&gen->code, 1, (int)imm);
    } else {
        x64_emit_rm(gen, 0, w, false, 0x81, 1, digit, operand, 4);
        buf_append_u32(&gen->code, (uint32_t)imm);
    }
}

// The ModRM /digit and the reg-from-r/m opcode of add, sub, and, or, xor.
struct AluForm {
    // Used with opcodes 83 and 81, where the ModRM reg field selects the operation instead of
    // naming a register.
    int32_t digit;
    // Used when the second operand is a register or memory; the first operand is then also the
    // destination.
    uint8_t opcode;
};

// Any op that is not listed becomes xor, so callers filter first: x64_emit_ir_int_op by its cases,
// x64_emit_memory_update by its own switch. The IR_ADD row serves the memory update, since
// emit_add writes its digit and opcode itself.
AluForm alu_form(uint8_t op) {
    switch (op) {
    case IR_ADD: return AluForm{0, 0x03};
    case IR_SUB: return AluForm{5, 0x2B};
    case IR_AND: return AluForm{4, 0x23};
    case IR_OR: return AluForm{1, 0x0B};
    default: return AluForm{6, 0x33};   // xor
    }
}

// Picks the form by where the operands live: lea when the destination is a third register, an add
// in place when it already holds one operand, and otherwise a load of a followed by the add. The
// first two write d directly and need no finish.
void emit_add(X64IrEmitter* e, const IrInst* inst, bool w) {
    X64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    int32_t d = x64_value_reg(alloc, inst->dst), a = x64_value_reg(alloc, inst->a);
    if (inst->flags & IRF_IMM) {
        if (d >= 0 && d == a) {
            op_imm(gen, w, 0, x64_reg_operand(d), inst->imm);
        } else if (d >= 0 && a >= 0) {
            x64_emit_rm(gen, 0, w, false, 0x8D, 1, d, x64_mem_operand(a, -1, 1, (int32_t)inst->imm), 0);   // lea
        } else {
            int32_t r = result_reg(e, inst->dst);
            x64_load_value(gen, alloc, r, inst->a);
            op_imm(gen, w, 0, x64_reg_operand(r), inst->imm);
            finish(e, inst->dst, r);
        }
        return;
    }
    int32_t b = x64_read_reg(e, inst->b);
    // lea writes d without touching a or b, which saves the copy a two-operand add would need. It
    // takes both operands in registers, so one in a slot goes to the cases below.
    if (d >= 0 && a >= 0 && b >= 0 && d != a && d != b) {
        x64_emit_rm(gen, 0, w, false, 0x8D, 1, d, x64_mem_operand(a, b, 1, 0), 0);   // lea d, [a + b]
    } else if (d >= 0 && d == a) {
        x64_emit_rm(gen, 0, w, false, 0x03, 1, d, x64_read_operand(e, inst->b), 0);
    } else if (d >= 0 && d == b) {
        // d already holds b, and loading a into it would lose b. Addition commutes, so a is added
        // to b instead.
        x64_emit_rm(gen, 0, w, false, 0x03, 1, d, x64_value_operand(alloc, inst->a), 0);
    } else {
        // If the destination has a register here, it is not b's, because that case was taken
        // above. Loading a into it therefore leaves b intact for the add.
        int32_t r = d >= 0 ? d : X64_RAX;
        x64_load_value(gen, alloc, r, inst->a);
        x64_emit_rm(gen, 0, w, false, 0x03, 1, r, x64_read_operand(e, inst->b), 0);
        finish(e, inst->dst, r);
    }
}

// Covers sub, and, or and xor, which share one shape: load a into the result register, then apply
// b or the constant to it. The special cases are a subtraction that lea can do without a copy, and
// a destination that already holds b.
void emit_alu(X64IrEmitter* e, const IrInst* inst, bool w) {
    X64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    AluForm form = alu_form(inst->op);
    int32_t d = x64_value_reg(alloc, inst->dst);
    if (inst->flags & IRF_IMM) {
        int32_t a = x64_value_reg(alloc, inst->a);
        // The constant is negated into lea's signed 32-bit displacement, so subtracting 16 gives
        // [a - 16]. INT32_MIN is left out because its negation, 2^31, does not fit there.
        if (inst->op == IR_SUB && d >= 0 && a >= 0 && d != a && inst->imm > INT32_MIN && inst->imm <= INT32_MAX) {
            x64_emit_rm(gen, 0, w, false, 0x8D, 1, d, x64_mem_operand(a, -1, 1, (int32_t)-inst->imm), 0);   // lea d, [a - imm]
            return;
        }
        int32_t r = result_reg(e, inst->dst);
        x64_load_value(gen, alloc, r, inst->a);
        op_imm(gen, w, form.digit, x64_reg_operand(r), inst->imm);
        finish(e, inst->dst, r);
        return;
    }
    // Here d holds b, so loading a into d first would destroy b. The commutative operations apply
    // a to d in place; subtraction cannot swap its operands, so it is worked out in rax and then
    // moved to d.
    if (d >= 0 && d == x64_read_reg(e, inst->b) && d != x64_value_reg(alloc, inst->a)) {
        if (inst->op != IR_SUB) {
            x64_emit_rm(gen, 0, w, false, form.opcode, 1, d, x64_value_operand(alloc, inst->a), 0);
            return;
        }
        x64_load_value(gen, alloc, X64_RAX, inst->a);
        x64_emit_rm(gen, 0, w, false, form.opcode, 1, X64_RAX, x64_value_operand(alloc, inst->b), 0);
        x64_emit_mov_rr(gen, d, X64_RAX);
        return;
    }
    int32_t r = result_reg(e, inst->dst);
    x64_load_value(gen, alloc, r, inst->a);
    x64_emit_rm(gen, 0, w, false, form.opcode, 1, r, x64_read_operand(e, inst->b), 0);
    finish(e, inst->dst, r);
}

void emit_mul(X64IrEmitter* e, const IrInst* inst, bool w) {
    X64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    int32_t r = result_reg(e, inst->dst);
    int32_t ra = x64_value_reg(alloc, inst->a);
    if ((inst->flags & IRF_IMM) && ra >= 0 && lea_multiplier(inst->imm)) {
        // a * 3, 5 or 9 as a + a * 2, 4 or 8: an address, at an add's cost.
        x64_emit_rm(gen, 0, w, false, 0x8D, 1, r, x64_mem_operand(ra, ra, (int32_t)inst->imm - 1, 0), 0);   // lea
    } else if (inst->flags & IRF_IMM) {
        // imul with an immediate reads its source separately from its destination, so a is used
        // from its home, register or slot, with no load first.
        X64Operand a = x64_value_operand(alloc, inst->a);
        if (fits8(inst->imm)) {
            x64_emit_rm(gen, 0, w, false, 0x6B, 1, r, a, 1);
            buf_emit_bytes(&gen->code, 1, (int)inst->imm);
        } else {
            x64_emit_rm(gen, 0, w, false, 0x69, 1, r, a, 4);
            buf_append_u32(&gen->code, (uint32_t)inst->imm);
        }
    } else if (r != X64_RAX && r == x64_value_reg(alloc, inst->b)) {
        // The result register already holds b, which loading a would overwrite. The product is the
        // same either way round, so a is multiplied into it.
        x64_emit_rm(gen, 0, w, false, 0x0FAF, 2, r, x64_value_operand(alloc, inst->a), 0);
    } else {
        x64_load_value(gen, alloc, r, inst->a);
        x64_emit_rm(gen, 0, w, false, 0x0FAF, 2, r, x64_value_operand(alloc, inst->b), 0);
    }
    finish(e, inst->dst, r);
}

// A variable count has to be in cl, the one register the D3 forms read, so rcx is overwritten.
// Only the low bits of the count matter to the processor, which is why a 32-bit move is enough
// even for a 64-bit shift.
void emit_shift(X64IrEmitter* e, const IrInst* inst, bool w) {
    X64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    int32_t digit = inst->op == IR_SHL ? 4 : inst->op == IR_SHR ? 5 : inst->op == IR_SAR ? 7 : 1;
    int32_t r = result_reg(e, inst->dst);
    if (inst->flags & IRF_IMM) {
        x64_load_value(gen, alloc, r, inst->a);
        x64_emit_rm(gen, 0, w, false, 0xC1, 1, digit, x64_reg_operand(r), 1);
        // Masked as the processor masks a count in cl, so constant and variable shifts agree: a
        // 64-bit shift by 65 moves by 1, and so does a 32-bit shift by 33.
        buf_emit_bytes(&gen->code, 1, (int)(inst->imm & (w ? 63 : 31)));
    } else {
        // The count first: the destination may be the count's register.
        if (x64_value_has_home(alloc, inst->b))
            x64_emit_rm(gen, 0, false, false, 0x8B, 1, X64_RCX, x64_value_operand(alloc, inst->b), 0);   // mov ecx, b
        else
            x64_emit_mov_imm(gen, X64_RCX, 0);
        x64_load_value(gen, alloc, r, inst->a);
        x64_emit_rm(gen, 0, w, false, 0xD3, 1, digit, x64_reg_operand(r), 0);
    }
    finish(e, inst->dst, r);
}

void emit_unary(X64IrEmitter* e, const IrInst* inst, bool w) {
    int32_t r = result_reg(e, inst->dst);
    x64_load_value(e->gen, e->alloc, r, inst->a);
    x64_emit_rm(e->gen, 0, w, false, 0xF7, 1, inst->op == IR_NEG ? 3 : 2, x64_reg_operand(r), 0);
    finish(e, inst->dst, r);
}

// rdx:rax divided by the operand: the quotient in rax, the remainder in rdx.
void divide_rax(X64Gen* gen, bool is_signed, bool w, X64Operand divisor) {
    // rdx is overwritten before the division reads its operand, and rax holds the dividend, so the
    // divisor must be in neither. The signed branch extends all 64 bits of rax and so suits only
    // 64-bit operands; x64_emit_ir_divide handles 32-bit signed division itself.
    if (is_signed)
        buf_emit_bytes(&gen->code, 2, 0x48, 0x99);                     // cqo
    else
        buf_emit_bytes(&gen->code, 2, 0x31, 0xD2);                     // xor edx, edx
    x64_emit_rm(gen, 0, w, false, 0xF7, 1, is_signed ? 7 : 6, divisor, 0);
}

}  // namespace

// Folds a multiplication by 3, 5 or 9 and a constant added to or subtracted from the product into
// one lea: a * 5 - 8 becomes [a + a * 4 - 8]. Only add->dst is written, never mul->dst, so the
// product must have no other reader. On false nothing has been emitted and the two instructions
// can be emitted separately.
bool x64_emit_mul_add(X64IrEmitter* e, const IrInst* mul, const IrInst* add) {
    const RegAssignment* alloc = e->alloc;
    if (mul->op != IR_MUL || !(mul->flags & IRF_IMM) || !lea_multiplier(mul->imm)) return false;
    if ((add->op != IR_ADD && add->op != IR_SUB) || !(add->flags & IRF_IMM) || add->a != mul->dst || add->a < 0 ||
        add->width != mul->width)
        return false;
    int64_t disp = add->op == IR_ADD ? add->imm : -add->imm;
    if (add->imm == INT64_MIN || disp < INT32_MIN || disp > INT32_MAX) return false;
    int32_t ra = x64_value_reg(alloc, mul->a), d = x64_value_reg(alloc, add->dst);
    if (ra < 0 || d < 0) return false;
    x64_emit_rm(e->gen, 0, mul->width != 32, false, 0x8D, 1, d, x64_mem_operand(ra, ra, (int32_t)mul->imm - 1, (int32_t)disp),
                0);   // lea d, [a + a * (k - 1) + disp]
    return true;
}

// Any width other than 32 is computed in 64 bits. An op outside the list emits nothing.
void x64_emit_ir_int_op(X64IrEmitter* e, const IrInst* inst) {
    bool w = inst->width != 32;
    switch (inst->op) {
    case IR_ADD: emit_add(e, inst, w); break;
    case IR_SUB:
    case IR_AND:
    case IR_OR:
    case IR_XOR: emit_alu(e, inst, w); break;
    case IR_MUL: emit_mul(e, inst, w); break;
    case IR_SHL:
    case IR_SHR:
    case IR_SAR:
    case IR_ROR: emit_shift(e, inst, w); break;
    case IR_NEG:
    case IR_NOT: emit_unary(e, inst, w); break;
    default: break;
    }
}

void x64_emit_ir_divide(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    bool w = inst->width != 32;
    bool is_signed = inst->op == IR_SDIV || inst->op == IR_SMOD;
    bool remainder = inst->op == IR_SMOD || inst->op == IR_UMOD;
    // Constant sequences take 64-bit divisions by a nonzero constant, which must be positive when
    // signed. The rest go on to a real div or idiv, where a zero divisor raises the processor's
    // divide error.
    if ((inst->flags & IRF_IMM) && w && inst->imm != 0 && (!is_signed || inst->imm > 0)) {
        // The sequence reads the dividend from its home (r11 when it has none)
        // and leaves the result in the destination's register.
        X64Operand dividend = x64_value_operand(e->alloc, inst->a);
        if (!x64_value_has_home(e->alloc, inst->a)) {
            x64_emit_mov_imm(gen, X64_R11, 0);
            dividend = x64_reg_operand(X64_R11);
        }
        int32_t out = result_reg(e, inst->dst);
        bool dividend32 = !is_signed && inst->size == 32;
        // In this form b is the quotient already computed, not a divisor, so the remainder follows
        // without dividing again: for 17 and 5 with quotient 3, 17 - 3 * 5 = 2. If b has no home,
        // the full sequence runs.
        if (inst->cond == IR_DIVB_QUOTIENT && x64_value_has_home(e->alloc, inst->b))
            x64_emit_remainder_from_quotient(gen, (uint64_t)inst->imm, x64_value_operand(e->alloc, inst->b), dividend,
                                             out);
        else
            x64_emit_div_const_to(gen, (uint64_t)inst->imm, remainder, is_signed, dividend32, dividend, out);
        finish(e, inst->dst, out);
        return;
    }
    x64_load_value(gen, e->alloc, X64_RAX, inst->a);
    X64Operand divisor = x64_value_operand(e->alloc, inst->b);
    if (inst->flags & IRF_IMM) {
        // A 32-bit division, or a divisor the sequences do not cover, divides
        // by the constant in rcx.
        x64_emit_mov_imm(gen, X64_RCX, w ? inst->imm : (int64_t)(uint32_t)inst->imm);
        divisor = x64_reg_operand(X64_RCX);
    }
    if (is_signed && !w) {
        // A 32-bit idiv faults on the smallest i32 divided by -1; the 64-bit
        // one gives the wrapped quotient (and remainder 0) in the low half,
        // which is cleared above as a 32-bit operation would leave it.
        x64_emit_rm(gen, 0, true, false, 0x63, 1, X64_RCX, divisor, 0);   // movsxd rcx, divisor
        buf_emit_bytes(&gen->code, 3, 0x48, 0x63, 0xC0);                  // movsxd rax, eax
        buf_emit_bytes(&gen->code, 2, 0x48, 0x99);                        // cqo
        buf_emit_bytes(&gen->code, 3, 0x48, 0xF7, 0xF9);                  // idiv rcx
        // Writing a 32-bit register clears its upper half: for -7 % 2, rdx holds -1 in all 64 bits
        // and becomes 0x00000000FFFFFFFF.
        if (remainder)
            buf_emit_bytes(&gen->code, 2, 0x89, 0xD2);                    // mov edx, edx
        else
            buf_emit_bytes(&gen->code, 2, 0x89, 0xC0);                    // mov eax, eax
        x64_store_value(gen, e->alloc, inst->dst, remainder ? X64_RDX : X64_RAX);
        return;
    }
    divide_rax(gen, is_signed, w, divisor);
    x64_store_value(gen, e->alloc, inst->dst, remainder ? X64_RDX : X64_RAX);
}

// Recognises q = a / b, t = q * b, a - t and emits one division, since the processor leaves that
// difference in rdx: 17 / 5 gives q = 3, t = 15 and 2. Every check comes before the first emitted
// byte, so false leaves the three instructions to be emitted one by one.
bool x64_emit_divide_pair(X64IrEmitter* e, const IrInst* div, const IrInst* mul, const IrInst* sub,
                          const uint8_t* defs, const uint8_t* uses) {
    const IrFunc* f = e->func;
    int32_t q = div->dst, t = mul->dst;
    if ((div->op != IR_SDIV && div->op != IR_UDIV) || (div->flags & IRF_IMM) || div->width != 64 || div->cond != 0)
        return false;
    // The multiplication reads b again and the subtraction reads a again, so a quotient that
    // replaced either would make them compute something other than the remainder.
    if (q < 0 || q >= f->value_count || q == div->a || q == div->b || div->a < 0 || div->b < 0 || div->dst2 >= 0)
        return false;
    // t is never written by the fused form, so the subtraction must be its single use. The
    // quotient is still stored and may have other readers.
    if (mul->op != IR_MUL || (mul->flags & IRF_IMM) || mul->width != 64 || t < 0 || t >= f->value_count ||
        defs[t] != 1 || uses[t] != 1 || t == div->a || t == div->b)
        return false;
    if (!((mul->a == q && mul->b == div->b) || (mul->a == div->b && mul->b == q))) return false;
    if (sub->op != IR_SUB || (sub->flags & IRF_IMM) || sub->width != 64 || sub->a != div->a || sub->b != t ||
        sub->dst < 0)
        return false;
    if (!x64_value_has_home(e->alloc, div->a) || !x64_value_has_home(e->alloc, div->b)) return false;
    X64Gen* gen = e->gen;
    x64_load_value(gen, e->alloc, X64_RAX, div->a);
    divide_rax(gen, div->op == IR_SDIV, true, x64_value_operand(e->alloc, div->b));
    x64_store_value(gen, e->alloc, q, X64_RAX);
    x64_store_value(gen, e->alloc, sub->dst, X64_RDX);
    return true;
}

// imm is the source width in bits: 32 and above reads 32 bits, 8 reads a byte, and anything else
// reads 16. The byte 0x80 becomes 0x80 unsigned, 0xFFFFFF80 signed to width 32 with the upper half
// cleared, and 0xFFFFFFFFFFFFFF80 signed to 64.
void x64_emit_ir_ext(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    bool is_signed = inst->flags & IRF_SIGNED;
    int32_t r = result_reg(e, inst->dst);
    X64Operand a = x64_value_operand(alloc, inst->a);
    if (!x64_value_has_home(alloc, inst->a)) {
        x64_emit_mov_imm(gen, r, 0);
    } else if (inst->imm >= 32) {
        if (inst->width == 64 && is_signed)
            x64_emit_rm(gen, 0, true, false, 0x63, 1, r, a, 0);        // movsxd r, a32
        else
            x64_emit_rm(gen, 0, false, false, 0x8B, 1, r, a, 0);       // mov r32, a32
    } else {
        // 8-bit sources of spl, bpl, sil and dil need a REX prefix. A signed
        // extension to 64 bits sign-extends all the way.
        bool byte = inst->imm == 8;
        // Without a REX prefix, register numbers 4 to 7 in a byte instruction mean ah, ch, dh and
        // bh, so the wrong byte would be read.
        bool force = byte && !a.is_mem && a.reg >= 4 && a.reg <= 7;
        bool w = is_signed && inst->width == 64;
        uint32_t opcode = byte ? (is_signed ? 0x0FBE : 0x0FB6) : (is_signed ? 0x0FBF : 0x0FB7);
        x64_emit_rm(gen, 0, w, force, opcode, 2, r, a, 0);
    }
    finish(e, inst->dst, r);
}

// Turns a load of v, v = v op constant and a store of v to the same address into one instruction
// on memory. On false nothing has been emitted.
bool x64_emit_memory_update(X64IrEmitter* e, const IrInst* load, const IrInst* op, const IrInst* store,
                            const uint8_t* defs, const uint8_t* uses) {
    int32_t v = load->dst;
    if (load->op != IR_LOAD || (load->flags & (IRF_PARAM | IRF_FLOAT)) || v < 0 || v >= e->func->value_count) return false;
    // The value never reaches a register, so nobody else may need it: its two definitions have to
    // be the load and the operation, and its two uses the operation and the store.
    if (e->func->values[v].cls != IR_INT || defs[v] != 2 || uses[v] != 2) return false;
    switch (op->op) {
    case IR_ADD: case IR_SUB: case IR_AND: case IR_OR: case IR_XOR: break;
    default: return false;
    }
    // load->size counts bytes while op->width counts bits, so 8 pairs with 64 and 4 with 32.
    // Smaller sizes are refused, as op_imm has only 32-bit and 64-bit forms.
    bool wide = load->size == 8;
    if ((load->size != 4 && !wide) || op->width != (wide ? 64 : 32) || !(op->flags & IRF_IMM) || op->a != v ||
        op->dst != v || op->dst2 >= 0 || op->imm < INT32_MIN || op->imm > INT32_MAX)
        return false;
    if (store->op != IR_STORE || (store->flags & (IRF_IMM | IRF_FLOAT)) || store->a != v || store->size != load->size)
        return false;
    const IrAddr& at = load->addr;
    // An address built from v would differ between the load and the store, because the operation
    // changes v in between, even though both are written the same way.
    if (!ir_same_address(at, store->addr) || (at.kind == IR_ADDR_VALUE && at.base == v) || at.index == v) return false;
    op_imm(e->gen, wide, alu_form(op->op).digit, x64_addr_operand(e, at), op->imm);   // op [m], imm
    return true;
}
