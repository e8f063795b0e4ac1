// The x86-32 instruction encoders: register forms, immediates, memory operands
// [base + displacement], loads and stores by width, the fixed sequences of
// 64-bit values and floats, jumps with placeholders and their patching, calls,
// and the fields that wait for a fixup.
#include <cstdlib>

#include "codegen/backend.h"
#include "x86/x86.h"

// Appends encoded instructions to the end of gen->code, so the order of calls is the order of the
// instructions. Apart from a second operand in ecx:ebx, a 64-bit value sits in edx:eax with its
// low word in eax. A forward jump is emitted with a zero field whose position goes back to the
// caller, and x86_patch_rel32_here fills it once the code has grown up to the target. Targets
// already emitted get their distance at once, while other addresses are noted in fixup lists on
// gen.
static void emit_u32(X86Gen* gen, uint32_t value) { buf_append_u32(&gen->code, value); }

// The rel32 from the end of a field at position to target.
static uint32_t rel32(uint64_t position, uint64_t target) { return (uint32_t)(target - (position + 4)); }

// ---- register forms and immediates -----------------------------------------------

void x86_emit_modrm_rr(X86Gen* gen, int32_t reg, int32_t rm) {
    // Mod bits 11 select the register form: reg 5 with rm 4 gives 0xC0 + 40 + 4 = 0xEC.
    buf_emit_bytes(&gen->code, 1, 0xC0 + (reg & 7) * 8 + (rm & 7));
}

// Takes rm before reg, the reverse of x86_emit_modrm_rr, so swapping the arguments swaps the
// operands of the instruction.
void x86_emit_op_rr(X86Gen* gen, int32_t opcode, int32_t rm, int32_t reg) {
    buf_emit_bytes(&gen->code, 1, opcode);
    x86_emit_modrm_rr(gen, reg, rm);
}

void x86_emit_mov_rr(X86Gen* gen, int32_t destination, int32_t source) {
    x86_emit_op_rr(gen, 0x89, destination, source);
}

// The xor changes the flags, so this can't stand between a compare and the jump or setcc that
// reads it.
void x86_emit_zero_reg(X86Gen* gen, int32_t r) { x86_emit_op_rr(gen, 0x31, r, r); }

// A mandatory prefix such as 0xF2 has to come before the 0x0F byte; prefix 0 means there is none.
void x86_emit_op0f_rr(X86Gen* gen, int32_t prefix, int32_t opcode, int32_t reg, int32_t rm) {
    if (prefix) buf_emit_bytes(&gen->code, 1, prefix);
    buf_emit_bytes(&gen->code, 2, 0x0F, opcode);
    x86_emit_modrm_rr(gen, reg, rm);
}

void x86_emit_mov_imm32(X86Gen* gen, int32_t r, uint32_t value) {
    buf_emit_bytes(&gen->code, 1, 0xB8 + (r & 7));
    emit_u32(gen, value);
}

// A zero takes two bytes instead of five but destroys the flags; where flags must survive, use
// x86_emit_mov_imm32.
void x86_emit_load_imm(X86Gen* gen, int32_t r, uint32_t value) {
    if (value == 0)
        x86_emit_zero_reg(gen, r);
    else
        x86_emit_mov_imm32(gen, r, value);
}

// n goes into the reg field, where it selects the operation: 0 adds and 5 subtracts. The immediate
// always takes four bytes.
void x86_emit_alu_imm(X86Gen* gen, int32_t n, int32_t r, uint32_t value) {
    buf_emit_bytes(&gen->code, 1, 0x81);
    x86_emit_modrm_rr(gen, n, r);
    emit_u32(gen, value);
}

void x86_emit_sub_esp(X86Gen* gen, uint32_t value) { x86_emit_alu_imm(gen, 5, X86_ESP, value); }
void x86_emit_add_esp(X86Gen* gen, uint32_t value) { x86_emit_alu_imm(gen, 0, X86_ESP, value); }

void x86_emit_mul_imm(X86Gen* gen, int32_t r, int32_t factor) {
    if (factor == 1) return;
    // Opcode 0x6B sign-extends a one-byte factor, hence this range. Multiplying r by 9 puts it in
    // both the reg and rm fields, so ecx (1) gives 0xC9.
    if (factor >= -128 && factor <= 127) {
        buf_emit_bytes(&gen->code, 3, 0x6B, 0xC0 + (r & 7) * 9, factor);
    } else {
        buf_emit_bytes(&gen->code, 2, 0x69, 0xC0 + (r & 7) * 9);
        emit_u32(gen, (uint32_t)factor);
    }
}

// ---- fixed sequences -------------------------------------------------------------

void x86_emit_push_pair(X86Gen* gen) { buf_emit_bytes(&gen->code, 2, 0x52, 0x50); }

// neg eax sets the carry unless eax was zero, and adc moves it into the high word before that is
// negated. For 1, eax becomes FFFFFFFF with carry, edx goes from 0 to 1 and then to FFFFFFFF,
// which is -1.
void x86_emit_neg64(X86Gen* gen) {
    buf_emit_bytes(&gen->code, 7, 0xF7, 0xD8, 0x83, 0xD2, 0x00, 0xF7, 0xDA);   // neg eax; adc edx, 0; neg edx
}

void x86_emit_neg64_ecx_ebx(X86Gen* gen) {
    buf_emit_bytes(&gen->code, 7, 0xF7, 0xDB, 0x83, 0xD1, 0x00, 0xF7, 0xD9);   // neg ebx; adc ecx, 0; neg ecx
}

void x86_emit_setcc(X86Gen* gen, int32_t cc) {
    // setcc writes only al, so movzx must clear the rest of eax to leave a clean 0 or 1.
    buf_emit_bytes(&gen->code, 6, 0x0F, 0x90 + (cc & 15), 0xC0, 0x0F, 0xB6, 0xC0);   // setcc al; movzx eax, al
}

void x86_emit_normalize_eax(X86Gen* gen, IntInfo info) {
    if (!info.is_int || info.bits >= 32) return;
    // Gives B6 or B7 (movzx from 8 or 16 bits) and BE or BF (movsx). With 1FFh in eax, an unsigned
    // 8-bit type yields 255 and a signed one -1.
    int32_t opcode = 0xB6 + (info.bits == 16 ? 1 : 0) + (info.is_signed ? 8 : 0);
    buf_emit_bytes(&gen->code, 3, 0x0F, opcode, 0xC0);
}

// cdq copies bit 31 of eax, so a narrow signed value must already be sign-extended to 32 bits.
void x86_emit_extend_edx(X86Gen* gen, IntInfo info) {
    if (info.is_int && info.bits >= 64) return;
    if (info.is_int && info.is_signed)
        buf_emit_bytes(&gen->code, 1, 0x99);   // cdq
    else
        x86_emit_zero_reg(gen, X86_EDX);
}

// ---- memory operands ---------------------------------------------------------------

void x86_emit_modrm_mem(X86Gen* gen, int32_t reg, int32_t base, int32_t displacement) {
    // Base ebp with mod 0 would mean an absolute address, so a zero displacement from ebp still
    // takes a byte. [ebp - 8] with reg eax becomes 45 F8.
    int32_t mod = displacement == 0 && (base & 7) != X86_EBP ? 0 : displacement >= -128 && displacement <= 127 ? 1 : 2;
    buf_emit_bytes(&gen->code, 1, mod * 64 + ((reg * 8) & 0x38) + (base & 7));
    // An rm of 4 announces a SIB byte; 0x24 names esp as the base with no index.
    if ((base & 7) == X86_ESP) buf_emit_bytes(&gen->code, 1, 0x24);
    if (mod == 1) buf_emit_bytes(&gen->code, 1, displacement);
    if (mod == 2) emit_u32(gen, (uint32_t)displacement);
}

void x86_emit_load32(X86Gen* gen, int32_t r, int32_t base, int32_t displacement) {
    buf_emit_bytes(&gen->code, 1, 0x8B);
    x86_emit_modrm_mem(gen, r, base, displacement);
}

void x86_emit_load_ext(X86Gen* gen, int32_t r, int32_t width, bool is_signed, int32_t base, int32_t displacement) {
    if (width != 8 && width != 16) {
        x86_emit_load32(gen, r, base, displacement);
        return;
    }
    buf_emit_bytes(&gen->code, 2, 0x0F, 0xB6 + (width == 16 ? 1 : 0) + (is_signed ? 8 : 0));
    x86_emit_modrm_mem(gen, r, base, displacement);
}

// Stores al, ax or eax; a width other than 8 or 16 writes four bytes.
void x86_emit_store_width(X86Gen* gen, int32_t width, int32_t base, int32_t displacement) {
    if (width == 8)
        buf_emit_bytes(&gen->code, 1, 0x88);
    else if (width == 16)
        buf_emit_bytes(&gen->code, 2, 0x66, 0x89);
    else
        buf_emit_bytes(&gen->code, 1, 0x89);
    x86_emit_modrm_mem(gen, X86_EAX, base, displacement);
}

// The caller must have set esi to the source and edi to the destination; both move on by n and ecx
// ends at zero.
void x86_emit_copy_bytes(X86Gen* gen, uint32_t n) {
    if (n == 0)
        x86_emit_zero_reg(gen, X86_ECX);
    else
        x86_emit_mov_imm32(gen, X86_ECX, n);
    buf_emit_bytes(&gen->code, 2, 0xF3, 0xA4);   // rep movsb
}

// ---- floats ------------------------------------------------------------------------

void x86_emit_pair_to_xmm0(X86Gen* gen) {
    // Pushing edx first leaves the low word at the lower address, which is the memory layout of an
    // f64.
    x86_emit_push_pair(gen);
    buf_emit_bytes(&gen->code, 5, 0xF2, 0x0F, 0x10, 0x04, 0x24);   // movsd xmm0, [esp]
    x86_emit_add_esp(gen, 8);
}

void x86_emit_xmm0_to_pair(X86Gen* gen) {
    x86_emit_sub_esp(gen, 8);
    buf_emit_bytes(&gen->code, 5, 0xF2, 0x0F, 0x11, 0x04, 0x24);   // movsd [esp], xmm0
    buf_emit_bytes(&gen->code, 2, 0x58, 0x5A);                     // pop eax; pop edx
}

// fistp rounds by the control word, so the caller's word is kept in scratch and must be reloaded
// afterwards. A second call before that reload would save the truncating word over it.
void x86_emit_fpu_truncate(X86Gen* gen) {
    buf_emit_bytes(&gen->code, 2, 0xD9, 0x3D);   // fnstcw [scratch]
    x86_add_data_fixup(gen, (int64_t)gen->scratch);
    buf_emit_bytes(&gen->code, 2, 0xD9, 0x2D);   // fldcw [round toward zero]
    x86_add_data_fixup(gen, (int64_t)gen->fpu_truncate);
}

// ---- jumps and patching --------------------------------------------------------------

uint64_t x86_emit_jcc(X86Gen* gen, int32_t cc) {
    // The long form is used at any distance, so patching never changes the size of the code.
    buf_emit_bytes(&gen->code, 2, 0x0F, 0x80 + (cc & 15));
    uint64_t position = gen->code.length;
    emit_u32(gen, 0);
    return position;
}

// edi becomes 1 only when cc does not hold. Neither instruction changes the flags.
void x86_emit_jcc_over_mov_edi_1(X86Gen* gen, int32_t cc) {
    uint64_t jump = x86_emit_jcc(gen, cc);
    x86_emit_mov_imm32(gen, X86_EDI, 1);
    x86_patch_rel32_here(gen, jump);
}

void x86_emit_jmp_to(X86Gen* gen, uint64_t target) {
    buf_emit_bytes(&gen->code, 1, 0xE9);
    emit_u32(gen, rel32(gen->code.length, target));
}

void x86_patch_rel32_here(X86Gen* gen, uint64_t position) {
    // The first test keeps the subtraction from wrapping. A field needs four bytes that are
    // already emitted.
    if (position > gen->code.length || gen->code.length - position < 4) {
        x86_error(gen, 0, 0, "internal error: a jump at code offset %llu lies outside the code",
                  (unsigned long long)position);
        return;
    }
    // The distance counts from the end of the field: position 10 with 20 bytes of code gives 20 -
    // 14 = 6.
    uint32_t value = rel32(position, gen->code.length);
    for (int i = 0; i < 4; i++) gen->code.data[position + i] = (uint8_t)(value >> (8 * i));
}

void x86_patch_list_here(X86Gen* gen, U64Vec* list) {
    for (uint64_t i = 0; i < list->count; i++) x86_patch_rel32_here(gen, list->items[i]);
    // The list is freed and emptied, so it can collect new jumps.
    free(list->items);
    *list = U64Vec{};
}

// ---- calls and fixup fields ----------------------------------------------------------

void x86_emit_call_runtime(X86Gen* gen, uint64_t offset) {
    // Offset 0 stands for a routine not emitted yet, so no runtime routine may start there.
    if (offset == 0) {
        x86_error(gen, 0, 0, "internal error: a runtime routine was called before it was emitted");
        return;
    }
    buf_emit_bytes(&gen->code, 1, 0xE8);
    emit_u32(gen, rel32(gen->code.length, offset));
}

void x86_emit_call_function(X86Gen* gen, int64_t index) {
    buf_emit_bytes(&gen->code, 1, 0xE8);
    fixup_field(&gen->code, &gen->call_fixups, index);
}

// Call this right after the opcode bytes, since the address field is appended at the end of the
// code.
void x86_add_data_fixup(X86Gen* gen, int64_t data_offset) { fixup_field(&gen->code, &gen->data_fixups, data_offset); }
void x86_add_code_fixup(X86Gen* gen, uint64_t code_offset) {
    fixup_field(&gen->code, &gen->code_fixups, (int64_t)code_offset);
}
void x86_add_import_fixup(X86Gen* gen, int64_t import_index) {
    fixup_field(&gen->code, &gen->import_fixups, import_index);
}
void x86_add_callback_fixup(X86Gen* gen, int64_t function_index) {
    fixup_field(&gen->code, &gen->callback_fixups, function_index);
}
