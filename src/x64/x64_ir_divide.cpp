// Division and remainder of rax by a constant without a divide instruction:
// shifts for powers of two, a multiplication by a magic number otherwise.
// The sequences work on 64-bit values whatever the instruction's width.
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "x64/x64_ir_emit.h"

// rax &= mask.
static void and_rax(X64Gen* gen, uint64_t mask) {
    if (mask < 0x80000000ull) {
        buf_emit_bytes(&gen->code, 2, 0x48, 0x25);                        // and rax, imm32
        buf_append_u32(&gen->code, (uint32_t)mask);
    } else {
        x64_emit_mov_imm(gen, X64_RCX, (int64_t)mask);
        buf_emit_bytes(&gen->code, 3, 0x48, 0x21, 0xC8);                  // and rax, rcx
    }
}

static void movabs_rcx(X64Gen* gen, uint64_t value) {
    buf_emit_bytes(&gen->code, 2, 0x48, 0xB9);                            // movabs rcx, imm64
    buf_append_u64(&gen->code, value);
}

int32_t x64_emit_div_const(X64Gen* gen, uint64_t d, bool remainder, bool is_signed) {
    ByteBuf* code = &gen->code;
    if (d == 1) {
        if (remainder) buf_emit_bytes(code, 2, 0x31, 0xC0);               // xor eax, eax
        return X64_RAX;
    }
    if ((d & (d - 1)) == 0) {
        int32_t k = 0;
        while (((uint64_t)1 << k) != d) k++;
        if (!is_signed) {
            if (remainder)
                and_rax(gen, d - 1);
            else
                buf_emit_bytes(code, 4, 0x48, 0xC1, 0xE8, k);             // shr rax, k
            return X64_RAX;
        }
        // A negative dividend gets d - 1 added first, so that the shift
        // rounds toward zero.
        buf_emit_bytes(code, 3, 0x49, 0x89, 0xC3);                        // mov r11, rax
        buf_emit_bytes(code, 4, 0x49, 0xC1, 0xFB, 0x3F);                  // sar r11, 63
        buf_emit_bytes(code, 4, 0x49, 0xC1, 0xEB, 64 - k);                // shr r11, 64 - k
        buf_emit_bytes(code, 3, 0x4C, 0x01, 0xD8);                        // add rax, r11
        if (!remainder) {
            buf_emit_bytes(code, 4, 0x48, 0xC1, 0xF8, k);                 // sar rax, k
            return X64_RAX;
        }
        and_rax(gen, d - 1);
        buf_emit_bytes(code, 3, 0x4C, 0x29, 0xD8);                        // sub rax, r11
        return X64_RAX;
    }
    // r11 keeps the dividend where a step below or the remainder needs it.
    static constexpr uint8_t keep_dividend[] = {0x49, 0x89, 0xC3};       // mov r11, rax
    uint64_t short_magic = 0;
    int32_t short_shift = 0;
    if (is_signed) {
        uint64_t magic;
        int32_t shift;
        sdiv_magic(d, &magic, &shift);
        if (remainder || (int64_t)magic < 0) buf_append(code, keep_dividend, 3);
        movabs_rcx(gen, magic);
        buf_emit_bytes(code, 3, 0x48, 0xF7, 0xE9);                        // imul rcx
        if ((int64_t)magic < 0) buf_emit_bytes(code, 3, 0x4C, 0x01, 0xDA); // add rdx, r11
        if (shift > 0) buf_emit_bytes(code, 4, 0x48, 0xC1, 0xFA, shift);  // sar rdx, s
        buf_emit_bytes(code, 3, 0x48, 0x89, 0xD0);                        // mov rax, rdx
        buf_emit_bytes(code, 4, 0x48, 0xC1, 0xE8, 0x3F);                  // shr rax, 63
        buf_emit_bytes(code, 3, 0x48, 0x01, 0xD0);                        // add rax, rdx
    } else if (udiv_magic_short(d, &short_magic, &short_shift)) {
        if (remainder) buf_append(code, keep_dividend, 3);
        movabs_rcx(gen, short_magic);
        buf_emit_bytes(code, 3, 0x48, 0xF7, 0xE1);                        // mul rcx
        buf_emit_bytes(code, 3, 0x48, 0x89, 0xD0);                        // mov rax, rdx
        if (short_shift > 0) buf_emit_bytes(code, 4, 0x48, 0xC1, 0xE8, short_shift);  // shr rax, s
    } else {
        int32_t bits;
        uint64_t magic = udiv_magic(d, &bits);
        buf_append(code, keep_dividend, 3);
        movabs_rcx(gen, magic);
        buf_emit_bytes(code, 3, 0x48, 0xF7, 0xE1);                        // mul rcx
        buf_emit_bytes(code, 3, 0x4C, 0x89, 0xD8);                        // mov rax, r11
        buf_emit_bytes(code, 3, 0x48, 0x29, 0xD0);                        // sub rax, rdx
        buf_emit_bytes(code, 3, 0x48, 0xD1, 0xE8);                        // shr rax, 1
        buf_emit_bytes(code, 3, 0x48, 0x01, 0xD0);                        // add rax, rdx
        if (bits > 1) buf_emit_bytes(code, 4, 0x48, 0xC1, 0xE8, bits - 1); // shr rax, L - 1
    }
    if (!remainder) return X64_RAX;
    if (d < 0x80000000ull) {
        buf_emit_bytes(code, 3, 0x48, 0x69, 0xC0);                        // imul rax, rax, imm32
        buf_append_u32(code, (uint32_t)d);
    } else {
        movabs_rcx(gen, d);
        buf_emit_bytes(code, 4, 0x48, 0x0F, 0xAF, 0xC1);                  // imul rax, rcx
    }
    buf_emit_bytes(code, 3, 0x49, 0x29, 0xC3);                            // sub r11, rax
    return X64_R11;
}
