// Copies and zeroing of blocks whose size is known when the code is written
// (arrays and structs) in optimised code. A long block moves 16
// bytes at a time through xmm0: a loop of four moves a pass when it is
// longer than X64_BLOCK_STRAIGHT_MAX bytes, straight moves otherwise, then
// the rest in 8-, 4-, 2- and 1-byte moves through a general register.
//
// A copy keeps the result of a forward byte-by-byte copy (rep movsb) when
// the two blocks overlap: moving whole 16-byte pieces in rising order gives
// the same bytes unless the destination starts 1 to 15 bytes past the
// source, and that case takes rep movsb itself.
#include "codegen/backend.h"
#include "x64/x64.h"

namespace {

constexpr int32_t XMM0 = 0;
constexpr int32_t CC_AE = 3;
constexpr int32_t CC_NE = 5;

void movdqu_load(X64Gen* gen, X64Operand from) { x64_emit_rm(gen, 0xF3, false, false, 0x0F6F, 2, XMM0, from, 0); }
void movdqu_store(X64Gen* gen, X64Operand to) { x64_emit_rm(gen, 0xF3, false, false, 0x0F7F, 2, XMM0, to, 0); }

// add reg, imm8 (sign-extended).
void add_imm8(X64Gen* gen, int32_t reg, int32_t value) {
    x64_emit_rm(gen, 0, true, false, 0x83, 1, 0, x64_reg_operand(reg), 1);
    buf_emit_bytes(&gen->code, 1, value & 0xFF);
}

// jnz back to target: rel8 when it reaches, rel32 otherwise.
void jnz_back(X64Gen* gen, uint64_t target) {
    int64_t rel = (int64_t)target - (int64_t)(gen->code.length + 2);
    if (rel >= -128) {
        buf_emit_bytes(&gen->code, 2, 0x75, (int)(rel & 0xFF));
        return;
    }
    buf_emit_bytes(&gen->code, 2, 0x0F, 0x85);
    buf_append_u32(&gen->code, (uint32_t)(target - (gen->code.length + 4)));
}

// The part of the block the 64-byte loop covers (0 when the block is short
// enough for straight moves), with the counter in index running from minus
// that many bytes up to 0: each pass moves the four pieces at
// [base + index + covered + 0, 16, 32, 48]. body emits one piece's move.
template <typename Body>
int64_t emit_loop(X64Gen* gen, int32_t index, int64_t count, Body body) {
    if (count <= X64_BLOCK_STRAIGHT_MAX) return 0;
    int64_t covered = count / 64 * 64;
    x64_emit_mov_imm(gen, index, -covered);
    uint64_t top = gen->code.length;
    for (int32_t k = 0; k < 64; k += 16) body(index, (int32_t)covered + k);
    add_imm8(gen, index, 64);
    jnz_back(gen, top);
    return covered;
}

}  // namespace

bool x64_block_vector(const X64Gen* gen, int64_t count) {
    return gen->target != 2 && count >= X64_BLOCK_VECTOR_MIN && count <= X64_BLOCK_VECTOR_MAX;
}

void x64_emit_block_copy(X64Gen* gen, int32_t dst, int32_t src, int32_t scratch, int64_t count) {
    // Overlap at a distance of 1 to 15 bytes: rep movsb.
    x64_emit_rm(gen, 0, true, false, 0x8D, 1, scratch, x64_mem_operand(dst, -1, 1, -1), 0);   // lea s, [dst-1]
    x64_emit_rm(gen, 0, true, false, 0x2B, 1, scratch, x64_reg_operand(src), 0);              // sub s, src
    x64_emit_rm(gen, 0, true, false, 0x83, 1, 7, x64_reg_operand(scratch), 1);                // cmp s, 15
    buf_emit_bytes(&gen->code, 1, 15);
    uint64_t to_fast = x64_emit_jcc_placeholder(gen, CC_AE);
    // rep movsb advances rsi and rdi: both are saved, and the source goes to
    // rsi before the destination goes to rdi (dst is never rsi).
    x64_emit_push(gen, X64_RSI);
    x64_emit_push(gen, X64_RDI);
    if (src != X64_RSI) x64_emit_mov_rr(gen, X64_RSI, src);
    if (dst != X64_RDI) x64_emit_mov_rr(gen, X64_RDI, dst);
    buf_emit_bytes(&gen->code, 1, 0xB9);                                   // mov ecx, count
    buf_append_u32(&gen->code, (uint32_t)count);
    buf_emit_bytes(&gen->code, 2, 0xF3, 0xA4);                             // rep movsb
    x64_emit_pop(gen, X64_RDI);
    x64_emit_pop(gen, X64_RSI);
    uint64_t to_done = x64_emit_jmp_placeholder(gen);
    x64_patch_rel32(gen, to_fast);

    int64_t at = emit_loop(gen, scratch, count, [&](int32_t index, int32_t disp) {
        movdqu_load(gen, x64_mem_operand(src, index, 1, disp));
        movdqu_store(gen, x64_mem_operand(dst, index, 1, disp));
    });
    for (; count - at >= 16; at += 16) {
        movdqu_load(gen, x64_mem_operand(src, -1, 1, (int32_t)at));
        movdqu_store(gen, x64_mem_operand(dst, -1, 1, (int32_t)at));
    }
    x64_emit_copy_rest(gen, dst, src, scratch, at, count);
    x64_patch_rel32(gen, to_done);
}

void x64_emit_copy_rest(X64Gen* gen, int32_t dst, int32_t src, int32_t scratch, int64_t at, int64_t count) {
    x64_emit_copy_pieces(gen, x64_mem_operand(dst, -1, 1, 0), x64_mem_operand(src, -1, 1, 0), scratch, at, count,
                         false);
}

void x64_emit_copy_pieces(X64Gen* gen, X64Operand dst, X64Operand src, int32_t scratch, int64_t at, int64_t count,
                          bool sse) {
    auto piece = [](X64Operand o, int64_t at) {
        o.disp += (int32_t)at;
        return o;
    };
    for (; sse && count - at >= 16; at += 16) {
        movdqu_load(gen, piece(src, at));
        movdqu_store(gen, piece(dst, at));
    }
    for (; count - at >= 8; at += 8) {
        x64_emit_rm(gen, 0, true, false, 0x8B, 1, scratch, piece(src, at), 0);
        x64_emit_rm(gen, 0, true, false, 0x89, 1, scratch, piece(dst, at), 0);
    }
    for (; count - at >= 4; at += 4) {
        x64_emit_rm(gen, 0, false, false, 0x8B, 1, scratch, piece(src, at), 0);
        x64_emit_rm(gen, 0, false, false, 0x89, 1, scratch, piece(dst, at), 0);
    }
    for (; count - at >= 2; at += 2) {
        x64_emit_rm(gen, 0, false, false, 0x0FB7, 2, scratch, piece(src, at), 0);
        x64_emit_rm(gen, 0x66, false, false, 0x89, 1, scratch, piece(dst, at), 0);
    }
    for (; count - at >= 1; at += 1) {
        x64_emit_rm(gen, 0, false, false, 0x0FB6, 2, scratch, piece(src, at), 0);
        x64_emit_rm(gen, 0, false, scratch >= 4 && scratch <= 7, 0x88, 1, scratch, piece(dst, at), 0);
    }
}

void x64_emit_block_zero(X64Gen* gen, int32_t dst, int32_t scratch, int64_t count) {
    buf_emit_bytes(&gen->code, 4, 0x66, 0x0F, 0xEF, 0xC0);                // pxor xmm0, xmm0
    int64_t at = emit_loop(gen, scratch, count, [&](int32_t index, int32_t disp) {
        movdqu_store(gen, x64_mem_operand(dst, index, 1, disp));
    });
    for (; count - at >= 16; at += 16) movdqu_store(gen, x64_mem_operand(dst, -1, 1, (int32_t)at));
    x64_emit_zero_rest(gen, dst, at, count);
}

void x64_emit_zero_rest(X64Gen* gen, int32_t dst, int64_t at, int64_t count) {
    for (; count - at >= 8; at += 8) {
        x64_emit_rm(gen, 0, true, false, 0xC7, 1, 0, x64_mem_operand(dst, -1, 1, (int32_t)at), 4);
        buf_append_u32(&gen->code, 0);
    }
    for (; count - at >= 4; at += 4) {
        x64_emit_rm(gen, 0, false, false, 0xC7, 1, 0, x64_mem_operand(dst, -1, 1, (int32_t)at), 4);
        buf_append_u32(&gen->code, 0);
    }
    for (; count - at >= 2; at += 2) {
        x64_emit_rm(gen, 0x66, false, false, 0xC7, 1, 0, x64_mem_operand(dst, -1, 1, (int32_t)at), 2);
        buf_emit_bytes(&gen->code, 2, 0, 0);
    }
    for (; count - at >= 1; at += 1) {
        x64_emit_rm(gen, 0, false, false, 0xC6, 1, 0, x64_mem_operand(dst, -1, 1, (int32_t)at), 1);
        buf_emit_bytes(&gen->code, 1, 0);
    }
}
