// Run-time checks of the x86-32 tree tier: the error site with its message in
// the data section, the conditional check, the narrowing check, and the
// location texts of index errors.
#include <cstdarg>
#include <cstdio>

#include "x86/x86_tree.h"

void x86_data_align8(X86Gen* gen) {
    static const uint8_t zeros[8] = {0};
    uint64_t pad = (8 - gen->data.length % 8) % 8;
    if (pad) buf_append(&gen->data, zeros, pad);
}

uint64_t x86_data_bytes(X86Gen* gen, const void* bytes, uint64_t length) {
    x86_data_align8(gen);
    uint64_t offset = gen->data.length;
    if (length) buf_append(&gen->data, bytes, length);
    return offset;
}

uint64_t x86_data_zeros(X86Gen* gen, uint64_t count) {
    static const uint8_t zeros[256] = {};
    x86_data_align8(gen);
    uint64_t offset = gen->data.length;
    while (count) {
        uint64_t n = count < sizeof zeros ? count : sizeof zeros;
        buf_append(&gen->data, zeros, n);
        count -= n;
    }
    return offset;
}

// The length snprintf wrote into room bytes (it may have cut the text).
static uint32_t written_length(int written, size_t room) {
    if (written < 0) return 0;
    return (uint32_t)((size_t)written < room ? (size_t)written : room - 1);
}

void x86_emit_error_site(X86Gen* gen, uint64_t routine, int32_t line, int32_t column, const char* message) {
    char text[512];
    int written = gen->current_file
                      ? snprintf(text, sizeof text, "runtime error: %s (at %s:%d:%d)\n", message, gen->current_file,
                                 line, column)
                      : snprintf(text, sizeof text, "runtime error: %s (at line %d, column %d)\n", message, line,
                                 column);
    uint32_t length = written_length(written, sizeof text);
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
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    uint64_t passing = x86_emit_jcc(gen, cc);
    x86_emit_error_site(gen, gen->rt_fail, line, column, message);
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
    int written = gen->current_file ? snprintf(text, sizeof text, " (at %s:%d:%d)\n", gen->current_file, line, column)
                                    : snprintf(text, sizeof text, " (at line %d, column %d)\n", line, column);
    *length = written_length(written, sizeof text);
    return x86_data_bytes(gen, text, *length);
}
