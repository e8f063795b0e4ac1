// Run-time checks of the x86-32 tree tier: the error site with its message in
// the data section, the conditional check, the narrowing check, and the
// location texts of index errors.
#include <cstdarg>
#include <cstdio>

#include "codegen/runtime_common.h"
#include "x86/x86_tree.h"

void x86_data_align8(X86Gen* gen) { data_pad8(&gen->data); }

uint64_t x86_data_bytes(X86Gen* gen, const void* bytes, uint64_t length) {
    return data_place8(&gen->data, bytes, length);
}

uint64_t x86_data_zeros(X86Gen* gen, uint64_t count) {
    data_pad8(&gen->data);
    uint64_t offset = gen->data.length;
    data_append_zeros(&gen->data, count);
    return offset;
}

void x86_emit_error_site(X86Gen* gen, uint64_t routine, int32_t line, int32_t column, const char* message) {
    char text[512];
    uint32_t length = runtime_error_text(text, sizeof text, message, gen->cur_file, line, column);
    uint64_t offset = x86_data_bytes(gen, text, length);
    buf_emit_bytes(&gen->code, 1, 0xBE);   // mov esi, text
    x86_add_data_fixup(gen, (int64_t)offset);
    x86_emit_load_imm(gen, X86_EDX, length);
    x86_emit_call_runtime(gen, routine);
}

void x86_emit_check(X86Gen* gen, int32_t cc, int32_t line, int32_t column, const char* format, ...) {
    if (gen->unchecked) return;
    char message[256];
    va_list args;
    va_start(args, format);
    runtime_message_v(message, sizeof message, format, args);
    va_end(args);
    uint64_t passing = x86_emit_jcc(gen, cc);
    x86_emit_error_site(gen, gen->rt[RT_FAIL], line, column, message);
    x86_patch_rel32_here(gen, passing);
}

void x86_emit_narrow_check(X86Gen* gen, bool is_signed, int32_t bits, bool is_integer, int32_t line,
                           int32_t column, const char* message) {
    if (gen->unchecked) {
        x86_emit_normalize_eax(gen, IntInfo{(uint8_t)is_integer, (uint8_t)is_signed, bits});
        return;
    }
    // The low bits extended into ecx: the value fits when that leaves it unchanged.
    buf_emit_bytes(&gen->code, 3, 0x0F, 0xB6 + (bits == 16 ? 1 : 0) + (is_signed ? 8 : 0), 0xC8);
    buf_emit_bytes(&gen->code, 2, 0x39, 0xC1);   // cmp ecx, eax
    x86_emit_check(gen, X86_CC_E, line, column, "%s", message);
}

uint64_t x86_location_text(X86Gen* gen, int32_t line, int32_t column, uint32_t* length) {
    char text[300];
    *length = runtime_location_text(text, sizeof text, gen->cur_file, line, column);
    return x86_data_bytes(gen, text, *length);
}
