// The general x86-64 operand encoder (prefix, REX, opcode, ModRM, SIB and
// displacement for any register or addressing form) and the register moves,
// pushes and pops built on it.
#include "codegen/backend.h"
#include "x64/x64.h"

void x64_emit_rm(X64Gen* gen, uint8_t prefix, bool rex_w, bool force_rex, uint32_t opcode, int32_t opcode_len,
                 int32_t reg, X64Operand operand, int32_t imm_size) {
    ByteBuf* code = &gen->code;
    int rex = 0x40 | (rex_w ? 8 : 0) | (reg >= 8 ? 4 : 0);
    if (!operand.is_mem) {
        if (operand.reg >= 8) rex |= 1;
    } else if (!operand.rip) {
        if (operand.index >= 8) rex |= 2;
        if (operand.base >= 8) rex |= 1;
    }
    if (prefix) buf_emit_bytes(code, 1, prefix);
    if (rex != 0x40 || force_rex) buf_emit_bytes(code, 1, rex);
    for (int32_t i = opcode_len - 1; i >= 0; i--) buf_emit_bytes(code, 1, (int)(opcode >> (8 * i)));

    int reg_bits = (reg & 7) << 3;
    if (!operand.is_mem) {
        buf_emit_bytes(code, 1, 0xC0 | reg_bits | (operand.reg & 7));
        return;
    }
    if (operand.rip) {
        // The field ends imm_size bytes before the instruction does.
        buf_emit_bytes(code, 1, reg_bits | 5);
        x64_emit_data_address(gen, operand.data_off + operand.disp - imm_size);
        return;
    }
    int base = operand.base & 7;
    int mod = operand.disp == 0 && base != 5 ? 0x00 : operand.disp >= -128 && operand.disp <= 127 ? 0x40 : 0x80;
    bool sib = operand.index >= 0 || base == 4;
    buf_emit_bytes(code, 1, mod | reg_bits | (sib ? 4 : base));
    if (sib) {
        // Without an index the scale means nothing and is left 0 (SIB 24 for
        // a base of rsp or r12).
        int scale = operand.index < 0 ? 0 : operand.scale == 8 ? 3 : operand.scale == 4 ? 2 : operand.scale == 2 ? 1 : 0;
        int index = operand.index < 0 ? 4 : operand.index & 7;
        buf_emit_bytes(code, 1, scale << 6 | index << 3 | base);
    }
    if (mod == 0x40)
        buf_emit_bytes(code, 1, operand.disp);
    else if (mod == 0x80)
        buf_append_u32(code, (uint32_t)operand.disp);
}

void x64_emit_mov_imm(X64Gen* gen, int32_t reg, int64_t value) {
    if (value == 0) {
        x64_emit_rm(gen, 0, false, false, 0x31, 1, reg, x64_reg_operand(reg), 0);  // xor r32, r32
    } else if (value > 0 && value <= 0xFFFFFFFFLL) {
        if (reg >= 8) buf_emit_bytes(&gen->code, 1, 0x41);
        buf_emit_bytes(&gen->code, 1, 0xB8 + (reg & 7));  // mov r32, imm32
        buf_append_u32(&gen->code, (uint32_t)value);
    } else if (value >= -0x80000000LL && value < 0) {
        x64_emit_rm(gen, 0, true, false, 0xC7, 1, 0, x64_reg_operand(reg), 4);  // mov r64, simm32
        buf_append_u32(&gen->code, (uint32_t)value);
    } else {
        buf_emit_bytes(&gen->code, 2, reg >= 8 ? 0x49 : 0x48, 0xB8 + (reg & 7));  // movabs r64, imm64
        buf_append_u64(&gen->code, (uint64_t)value);
    }
}

void x64_emit_mov_rr(X64Gen* gen, int32_t dst, int32_t src) {
    x64_emit_rm(gen, 0, true, false, 0x8B, 1, dst, x64_reg_operand(src), 0);
}

void x64_emit_push(X64Gen* gen, int32_t reg) {
    if (reg >= 8)
        buf_emit_bytes(&gen->code, 2, 0x41, 0x50 + (reg - 8));
    else
        buf_emit_bytes(&gen->code, 1, 0x50 + reg);
}

void x64_emit_pop(X64Gen* gen, int32_t reg) {
    if (reg >= 8)
        buf_emit_bytes(&gen->code, 2, 0x41, 0x58 + (reg - 8));
    else
        buf_emit_bytes(&gen->code, 1, 0x58 + reg);
}
