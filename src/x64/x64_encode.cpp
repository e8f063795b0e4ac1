// The fixed instruction forms that the x86-64 code generators share: literal
// bytes, jumps with placeholders and their patching, calls of runtime routines,
// own functions and imports, RIP-relative data references, and the typed moves,
// loads, stores, extensions and immediates of the tree tier.
#include <cstdlib>

#include "codegen/backend.h"
#include "x64/x64.h"

static void emit_u32(X64Gen* gen, uint32_t value) { buf_append_u32(&gen->code, value); }

// The rel32 from the end of a field at position to target, as its 32 bits.
static uint32_t rel32(uint64_t position, uint64_t target) {
    return (uint32_t)(target - (position + 4));
}

static void write_u32_at(X64Gen* gen, uint64_t position, uint32_t value) {
    if (position > gen->code.length || gen->code.length - position < 4) {
        x64_error(gen, 0, 0, "internal error: a jump at code offset %llu lies outside the code",
                  (unsigned long long)position);
        return;
    }
    uint8_t* p = gen->code.data + position;
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(value >> (8 * i));
}

// ---- jumps and patching ---------------------------------------------------------

uint64_t x64_emit_jcc_placeholder(X64Gen* gen, int32_t cc) {
    buf_emit_bytes(&gen->code, 2, 0x0F, 0x80 + (cc & 15));
    uint64_t position = gen->code.length;
    emit_u32(gen, 0);
    return position;
}

uint64_t x64_emit_jmp_placeholder(X64Gen* gen) {
    buf_emit_bytes(&gen->code, 1, 0xE9);
    uint64_t position = gen->code.length;
    emit_u32(gen, 0);
    return position;
}

void x64_emit_jmp_to(X64Gen* gen, uint64_t target) {
    buf_emit_bytes(&gen->code, 1, 0xE9);
    emit_u32(gen, rel32(gen->code.length, target));
}

void x64_patch_rel32(X64Gen* gen, uint64_t position) {
    write_u32_at(gen, position, rel32(position, gen->code.length));
}

void x64_patch_jumps(X64Gen* gen, U64Vec* list) {
    for (uint64_t i = 0; i < list->count; i++) x64_patch_rel32(gen, list->items[i]);
    free(list->items);
    *list = U64Vec{};
}

// ---- calls and data references ----------------------------------------------------

void x64_emit_call_runtime(X64Gen* gen, uint64_t offset) {
    if (offset == 0) {
        x64_error(gen, 0, 0, "internal error: a runtime routine was called before it was emitted");
        return;
    }
    buf_emit_bytes(&gen->code, 1, 0xE8);
    emit_u32(gen, rel32(gen->code.length, offset));
}

void x64_emit_call_function(X64Gen* gen, int64_t index) {
    buf_emit_bytes(&gen->code, 1, 0xE8);
    fixup_field(&gen->code, &gen->call_fixups, index);
}

void x64_emit_call_import(X64Gen* gen, int64_t index) {
    buf_emit_bytes(&gen->code, 2, 0xFF, 0x15);
    fixup_field(&gen->code, &gen->import_fixups, index);
}

void x64_emit_data_address(X64Gen* gen, int64_t data_offset) { fixup_field(&gen->code, &gen->data_fixups, data_offset); }

// ---- loads, stores and moves through rax and rcx ---------------------------------

void x64_emit_load_signed(X64Gen* gen, int32_t bits) {
    switch (bits) {
        case 8: buf_emit_bytes(&gen->code, 4, 0x48, 0x0F, 0xBE, 0x01); break;   // movsx rax, byte [rcx]
        case 16: buf_emit_bytes(&gen->code, 4, 0x48, 0x0F, 0xBF, 0x01); break;  // movsx rax, word [rcx]
        case 32: buf_emit_bytes(&gen->code, 3, 0x48, 0x63, 0x01); break;        // movsxd rax, dword [rcx]
        default: buf_emit_bytes(&gen->code, 3, 0x48, 0x8B, 0x01); break;        // mov rax, [rcx]
    }
}

void x64_emit_load_unsigned(X64Gen* gen, int32_t bits) {
    switch (bits) {
        case 8: buf_emit_bytes(&gen->code, 3, 0x0F, 0xB6, 0x01); break;   // movzx eax, byte [rcx]
        case 16: buf_emit_bytes(&gen->code, 3, 0x0F, 0xB7, 0x01); break;  // movzx eax, word [rcx]
        case 32: buf_emit_bytes(&gen->code, 2, 0x8B, 0x01); break;        // mov eax, [rcx]
        default: buf_emit_bytes(&gen->code, 3, 0x48, 0x8B, 0x01); break;  // mov rax, [rcx]
    }
}

void x64_emit_store(X64Gen* gen, int32_t bits) {
    switch (bits) {
        case 8: buf_emit_bytes(&gen->code, 2, 0x88, 0x01); break;         // mov [rcx], al
        case 16: buf_emit_bytes(&gen->code, 3, 0x66, 0x89, 0x01); break;  // mov [rcx], ax
        case 32: buf_emit_bytes(&gen->code, 2, 0x89, 0x01); break;        // mov [rcx], eax
        default: buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0x01); break;  // mov [rcx], rax
    }
}

void x64_emit_mov_rcx_rax(X64Gen* gen) { buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC1); }

void x64_emit_xmm_to_rax(X64Gen* gen, int32_t width, int32_t xmm) {
    int modrm = 0xC0 + 8 * (xmm & 7);
    if (width == 64)
        buf_emit_bytes(&gen->code, 5, 0x66, 0x48, 0x0F, 0x7E, modrm);  // movq rax, xmm
    else
        buf_emit_bytes(&gen->code, 4, 0x66, 0x0F, 0x7E, modrm);        // movd eax, xmm
}

void x64_emit_rax_to_xmm(X64Gen* gen, int32_t width, int32_t xmm) {
    int modrm = 0xC0 + 8 * (xmm & 7);
    if (width == 64)
        buf_emit_bytes(&gen->code, 5, 0x66, 0x48, 0x0F, 0x6E, modrm);  // movq xmm, rax
    else
        buf_emit_bytes(&gen->code, 4, 0x66, 0x0F, 0x6E, modrm);        // movd xmm, eax
}

void x64_emit_rcx_to_xmm1(X64Gen* gen) { buf_emit_bytes(&gen->code, 5, 0x66, 0x48, 0x0F, 0x6E, 0xC9); }

void x64_emit_extend(X64Gen* gen, bool is_signed, int32_t width) {
    if (width == 64) return;
    if (is_signed) {
        if (width == 8)
            buf_emit_bytes(&gen->code, 4, 0x48, 0x0F, 0xBE, 0xC0);  // movsx rax, al
        else if (width == 16)
            buf_emit_bytes(&gen->code, 4, 0x48, 0x0F, 0xBF, 0xC0);  // movsx rax, ax
        else
            buf_emit_bytes(&gen->code, 3, 0x48, 0x63, 0xC0);        // movsxd rax, eax
    } else {
        if (width == 8)
            buf_emit_bytes(&gen->code, 3, 0x0F, 0xB6, 0xC0);        // movzx eax, al
        else if (width == 16)
            buf_emit_bytes(&gen->code, 3, 0x0F, 0xB7, 0xC0);        // movzx eax, ax
        else
            buf_emit_bytes(&gen->code, 2, 0x89, 0xC0);              // mov eax, eax
    }
}

void x64_emit_copy_bytes(X64Gen* gen, uint32_t count) {
    buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC6);  // mov rsi, rax
    buf_emit_bytes(&gen->code, 1, 0xB9);              // mov ecx, count
    emit_u32(gen, count);
    buf_emit_bytes(&gen->code, 2, 0xF3, 0xA4);        // rep movsb
}

// ---- immediates ---------------------------------------------------------------------

void x64_emit_mov_rcx_imm64(X64Gen* gen, uint64_t value) {
    buf_emit_bytes(&gen->code, 2, 0x48, 0xB9);
    buf_append_u64(&gen->code, value);
}

void x64_emit_mov_rax_imm(X64Gen* gen, int64_t value) {
    if (value >= 0 && value <= 0x7FFFFFFF) {
        buf_emit_bytes(&gen->code, 1, 0xB8);  // mov eax, imm32
        emit_u32(gen, (uint32_t)value);
    } else if (value >= -0x80000000LL && value < 0) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0xC7, 0xC0);  // mov rax, simm32
        emit_u32(gen, (uint32_t)value);
    } else {
        buf_emit_bytes(&gen->code, 2, 0x48, 0xB8);  // movabs rax, imm64
        buf_append_u64(&gen->code, (uint64_t)value);
    }
}

void x64_emit_and_imm(X64Gen* gen, uint64_t value) {
    if (value <= 0x7FFFFFFF) {
        buf_emit_bytes(&gen->code, 2, 0x48, 0x25);  // and rax, imm32
        emit_u32(gen, (uint32_t)value);
    } else {
        // A sign-extended imm32 of 0x80000000 or more would set the upper half.
        x64_emit_mov_rcx_imm64(gen, value);
        buf_emit_bytes(&gen->code, 3, 0x48, 0x21, 0xC8);  // and rax, rcx
    }
}

void x64_emit_scale_rcx(X64Gen* gen, uint64_t factor) {
    if (factor == 1) return;
    if (factor <= 127) {
        buf_emit_bytes(&gen->code, 4, 0x48, 0x6B, 0xC9, (int)factor);  // imul rcx, rcx, imm8
    } else if (factor <= 0x7FFFFFFF) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x69, 0xC9);  // imul rcx, rcx, imm32
        emit_u32(gen, (uint32_t)factor);
    } else {
        // Too large for a sign-extended imm32: multiply through rax, kept on
        // the stack.
        buf_emit_bytes(&gen->code, 3, 0x50, 0x48, 0xB8);  // push rax; movabs rax, imm64
        buf_append_u64(&gen->code, factor);
        buf_emit_bytes(&gen->code, 5, 0x48, 0x0F, 0xAF, 0xC8, 0x58);  // imul rcx, rax; pop rax
    }
}
