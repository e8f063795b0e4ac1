// Division and remainder by a constant without a divide instruction:
// shifts for powers of two, a multiplication by a magic number otherwise.
// The sequences work on 64-bit values whatever the instruction's width. They
// read the dividend where it lives and leave the result in the register the
// caller names, so that no copies of either are needed around them.
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "x64/x64_ir_emit.h"

namespace {

X64Operand reg_of(int32_t r) { return x64_reg_operand(r); }

bool is_reg(X64Operand o, int32_t r) { return !o.is_mem && o.reg == r; }

// op reg, operand with a 64-bit operand size.
void rm64(X64Gen* gen, uint32_t opcode, int32_t opcode_len, int32_t reg, X64Operand operand, int32_t imm_size = 0) {
    x64_emit_rm(gen, 0, true, false, opcode, opcode_len, reg, operand, imm_size);
}

void mov_from(X64Gen* gen, int32_t dst, X64Operand src) {
    if (!is_reg(src, dst)) rm64(gen, 0x8B, 1, dst, src);
}

// shl (4), shr (5) or sar (7) of reg by k.
void shift(X64Gen* gen, int32_t digit, int32_t reg, int32_t k) {
    if (k == 0) return;
    rm64(gen, 0xC1, 1, digit, reg_of(reg), 1);
    buf_emit_bytes(&gen->code, 1, k);
}

// dst = src * value, value below 2^31.
void imul_imm(X64Gen* gen, int32_t dst, X64Operand src, uint64_t value) {
    if (value < 0x80) {
        rm64(gen, 0x6B, 1, dst, src, 1);
        buf_emit_bytes(&gen->code, 1, (int)value);
    } else {
        rm64(gen, 0x69, 1, dst, src, 4);
        buf_append_u32(&gen->code, (uint32_t)value);
    }
}

// The multiplier as eight bytes of data for the multiplication to read: one
// instruction where a move of it into rcx and the product are two, and the
// load, which depends on nothing, runs ahead of the loop around it.
X64Operand magic_operand(X64Gen* gen, uint64_t magic) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; i++) bytes[i] = (uint8_t)(magic >> (8 * i));
    return x64_rip_operand(x64_ir_data_constant(gen, bytes, 8, 8), 0);
}

// out = dividend - quotient * d: the product in rcx. The quotient is not in rcx.
void finish_remainder(X64Gen* gen, uint64_t d, X64Operand quotient, X64Operand dividend, int32_t out) {
    if (d < 0x80000000ull) {
        imul_imm(gen, X64_RCX, quotient, d);
    } else {
        x64_emit_mov_imm(gen, X64_RCX, (int64_t)d);
        rm64(gen, 0x0FAF, 2, X64_RCX, quotient);                          // imul rcx, quotient
    }
    mov_from(gen, out, dividend);
    rm64(gen, 0x2B, 1, out, reg_of(X64_RCX));                             // sub out, rcx
}

void finish_remainder(X64Gen* gen, uint64_t d, int32_t quotient, X64Operand dividend, int32_t out) {
    finish_remainder(gen, d, reg_of(quotient), dividend, out);
}

// out &= mask, with rdx for a mask the immediate cannot hold.
void and_mask(X64Gen* gen, int32_t out, uint64_t mask) {
    if (mask < 0x80000000ull) {
        rm64(gen, 0x81, 1, 4, reg_of(out), 4);                            // and out, imm32
        buf_append_u32(&gen->code, (uint32_t)mask);
    } else {
        x64_emit_mov_imm(gen, X64_RDX, (int64_t)mask);
        rm64(gen, 0x23, 1, out, reg_of(X64_RDX));                         // and out, rdx
    }
}

void signed_power_of_two(X64Gen* gen, int32_t k, bool remainder, X64Operand dividend, int32_t out) {
    if (k == 1 && !remainder) {
        // Halving: the sign bit into the carry, added, then the shift, with no
        // second register.
        mov_from(gen, out, dividend);
        rm64(gen, 0x0FBA, 2, 4, reg_of(out), 1);                          // bt out, 63
        buf_emit_bytes(&gen->code, 1, 63);
        rm64(gen, 0x83, 1, 2, reg_of(out), 1);                            // adc out, 0
        buf_emit_bytes(&gen->code, 1, 0);
        shift(gen, 7, out, 1);
        return;
    }
    // A negative dividend gets d - 1 added first (the bias, in rax), so that
    // the shift rounds toward zero.
    mov_from(gen, X64_RAX, dividend);
    if (k > 1) shift(gen, 7, X64_RAX, 63);
    shift(gen, 5, X64_RAX, 64 - k);
    if (!remainder && is_reg(dividend, out) && out != X64_RAX) {
        // The quotient replaces the dividend in its register.
        rm64(gen, 0x03, 1, out, reg_of(X64_RAX));                         // add out, bias
        shift(gen, 7, out, k);
        return;
    }
    if (!remainder) {
        rm64(gen, 0x03, 1, X64_RAX, dividend);                            // add rax, dividend
        shift(gen, 7, X64_RAX, k);
        if (out != X64_RAX) x64_emit_mov_rr(gen, out, X64_RAX);
        return;
    }
    int32_t t = out == X64_RAX ? X64_RCX : out;
    mov_from(gen, t, dividend);
    rm64(gen, 0x03, 1, t, reg_of(X64_RAX));                               // add t, bias
    and_mask(gen, t, ((uint64_t)1 << k) - 1);
    rm64(gen, 0x2B, 1, t, reg_of(X64_RAX));                               // sub t, bias
    if (t != out) x64_emit_mov_rr(gen, out, t);
}

}  // namespace

int32_t x64_emit_div_const_to(X64Gen* gen, uint64_t d, bool remainder, bool is_signed, bool dividend32,
                              X64Operand dividend, int32_t out) {
    if (d == 1) {
        if (remainder)
            x64_emit_rm(gen, 0, false, false, 0x33, 1, out, reg_of(out), 0);   // xor out32, out32
        else
            mov_from(gen, out, dividend);
        return out;
    }
    if (!is_signed && dividend32 && d > 0xFFFFFFFFull) {
        // The quotient of a dividend below 2^32 is 0 and the remainder is the dividend.
        if (remainder)
            mov_from(gen, out, dividend);
        else
            x64_emit_rm(gen, 0, false, false, 0x33, 1, out, reg_of(out), 0);
        return out;
    }
    if ((d & (d - 1)) == 0) {
        int32_t k = 0;
        while (((uint64_t)1 << k) != d) k++;
        if (is_signed) {
            signed_power_of_two(gen, k, remainder, dividend, out);
            return out;
        }
        mov_from(gen, out, dividend);
        if (remainder)
            and_mask(gen, out, d - 1);
        else
            shift(gen, 5, out, k);
        return out;
    }
    uint64_t magic = 0;
    int32_t s = 0;
    if (!is_signed && dividend32 && udiv32_magic(d, &magic, &s)) {
        // One 64-bit product of the dividend and a multiplier below 2^32.
        int32_t q = remainder ? X64_RAX : out;
        if (magic < 0x80000000ull) {
            imul_imm(gen, q, dividend, magic);
        } else {
            mov_from(gen, q, dividend);
            rm64(gen, 0x0FAF, 2, q, magic_operand(gen, magic));           // imul q, [magic]
        }
        shift(gen, 5, q, s);
        if (remainder) finish_remainder(gen, d, X64_RAX, dividend, out);
        return out;
    }
    mov_from(gen, X64_RAX, dividend);
    if (is_signed) {
        sdiv_magic(d, &magic, &s);
        rm64(gen, 0xF7, 1, 5, magic_operand(gen, magic));                 // imul qword [magic]
        if ((int64_t)magic < 0) rm64(gen, 0x03, 1, X64_RDX, dividend);    // add rdx, dividend
        shift(gen, 7, X64_RDX, s);
        // q + 1 when the dividend (and so q) is negative: its sign bit comes
        // from the dividend, beside the multiplication rather than after it.
        int32_t q = remainder ? X64_RAX : out;
        mov_from(gen, q, dividend);
        shift(gen, 5, q, 63);
        rm64(gen, 0x03, 1, q, reg_of(X64_RDX));                           // add q, rdx
        if (remainder) finish_remainder(gen, d, X64_RAX, dividend, out);
        return out;
    }
    // An even divisor without a 64-bit multiplier: its odd part has one for
    // the dividend shifted right past the divisor's zero bits.
    int32_t pre_shift = 0;
    if (udiv_magic_short(d, &magic, &s) || udiv_magic_even(d, &pre_shift, &magic, &s)) {
        shift(gen, 5, X64_RAX, pre_shift);
        rm64(gen, 0xF7, 1, 4, magic_operand(gen, magic));                 // mul qword [magic]
        if (remainder) {
            shift(gen, 5, X64_RDX, s);
            finish_remainder(gen, d, X64_RDX, dividend, out);
        } else {
            x64_emit_mov_rr(gen, out, X64_RDX);
            shift(gen, 5, out, s);
        }
        return out;
    }
    int32_t bits;
    magic = udiv_magic(d, &bits);
    rm64(gen, 0xF7, 1, 4, magic_operand(gen, magic));                     // mul qword [magic]
    int32_t q = remainder ? X64_RAX : out;
    mov_from(gen, q, dividend);
    rm64(gen, 0x2B, 1, q, reg_of(X64_RDX));                               // sub q, rdx
    shift(gen, 5, q, 1);
    rm64(gen, 0x03, 1, q, reg_of(X64_RDX));                               // add q, rdx
    shift(gen, 5, q, bits - 1);
    if (remainder) finish_remainder(gen, d, X64_RAX, dividend, out);
    return out;
}

int32_t x64_emit_remainder_from_quotient(X64Gen* gen, uint64_t d, X64Operand quotient, X64Operand dividend,
                                         int32_t out) {
    finish_remainder(gen, d, quotient, dividend, out);
    return out;
}

int32_t x64_emit_div_const(X64Gen* gen, uint64_t d, bool remainder, bool is_signed) {
    x64_emit_mov_rr(gen, X64_R11, X64_RAX);
    return x64_emit_div_const_to(gen, d, remainder, is_signed, false, reg_of(X64_R11), X64_RAX);
}
