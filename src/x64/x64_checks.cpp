// Typed loads and stores through rcx, the run-time check sites with their
// texts, and the small emitters the expression compiler shares.
#include <cstdio>
#include <cstring>

#include "x64/x64_expr_parts.h"

// ---- shared emitters --------------------------------------------------------------

void x64_data_align8(X64Gen* gen) { data_pad8(&gen->data); }

void x64_emit3_u32(X64Gen* gen, int b0, int b1, int b2, uint32_t value) {
    buf_emit_bytes(&gen->code, 3, b0, b1, b2);
    buf_append_u32(&gen->code, value);
}

void x64_emit3_data(X64Gen* gen, int b0, int b1, int b2, int64_t data_offset) {
    buf_emit_bytes(&gen->code, 3, b0, b1, b2);
    x64_emit_data_address(gen, data_offset);
}

uint64_t x64_float_bits(double value, int32_t width) {
    if (width == 32) {
        float single = (float)value;
        uint32_t bits;
        memcpy(&bits, &single, 4);
        return bits;
    }
    uint64_t bits;
    memcpy(&bits, &value, 8);
    return bits;
}

int64_t x64_data_float(X64Gen* gen, double value, int32_t width) {
    x64_data_align8(gen);
    int64_t offset = (int64_t)gen->data.length;
    uint64_t bits = x64_float_bits(value, width);
    if (width == 32)
        buf_append_u32(&gen->data, (uint32_t)bits);
    else
        buf_append_u64(&gen->data, bits);
    return offset;
}

int32_t x64_compare_cc(int32_t op, bool is_signed) {
    static constexpr CompareConditions codes = {X64_CC_E, X64_CC_NE, X64_CC_L,  X64_CC_B,  X64_CC_G,
                                                X64_CC_A, X64_CC_LE, X64_CC_BE, X64_CC_GE, X64_CC_AE};
    return compare_condition(&codes, op, is_signed);
}

// ---- loads and stores -------------------------------------------------------------

// The two words of a str or slice at [rcx].
static void load_two_words(X64Gen* gen) {
    buf_emit_bytes(&gen->code, 3, 0x48, 0x8B, 0x01);         // mov rax, [rcx]
    buf_emit_bytes(&gen->code, 4, 0x48, 0x8B, 0x51, 0x08);   // mov rdx, [rcx+8]
}

void x64_emit_load_typed(X64Gen* gen, const TypeRef* type, int32_t line, int32_t column) {
    if (x64_is_aggregate(gen, type)) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC8);     // mov rax, rcx
        return;
    }
    if (is_str_or_slice(type)) {
        load_two_words(gen);
        return;
    }
    int32_t size = x64_layout_size(gen, type);
    if (size == 0) {
        x64_error(gen, line, column, "dereferencing a pointer to this type isn't supported by the native backend yet");
        return;
    }
    IntInfo info = x64_int_info(gen, type);
    if (info.is_int && info.is_signed)
        x64_emit_load_signed(gen, 8 * size);
    else
        x64_emit_load_unsigned(gen, 8 * size);
}

void x64_emit_load_value(X64Gen* gen, const TypeRef* type, int32_t line, int32_t column) {
    x64_emit_load_typed(gen, type, line, column);
}

void x64_emit_store_typed(X64Gen* gen, const TypeRef* type) {
    if (x64_is_aggregate(gen, type)) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xCF);     // mov rdi, rcx
        x64_emit_copy_bytes(gen, (uint32_t)x64_layout_size(gen, type));
        return;
    }
    if (is_str_or_slice(type)) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0x01);         // mov [rcx], rax
        buf_emit_bytes(&gen->code, 4, 0x48, 0x89, 0x51, 0x08);   // mov [rcx+8], rdx
        return;
    }
    x64_emit_store(gen, 8 * x64_layout_size(gen, type));
}

// ---- run-time checks ----------------------------------------------------------------

void x64_emit_check(X64Gen* gen, int32_t cc, int32_t line, int32_t column, const char* const* pieces,
                    uint32_t count) {
    if (gen->unchecked) return;
    uint32_t length;
    int64_t offset = (int64_t)runtime_error_place(&gen->data, pieces, count, gen->cur_file, line, column, &length);
    buf_emit_bytes(&gen->code, 2, 0x70 + cc, 0x11);           // jcc over the report when the condition holds
    x64_emit3_data(gen, 0x48, 0x8D, 0x35, offset);           // lea rsi, [rip+disp32]
    buf_emit_bytes(&gen->code, 1, 0xBA);                      // mov edx, length
    x64_emit_u32(gen, length);
    x64_emit_call_runtime(gen, gen->rt[RT_FAIL]);
}

void x64_emit_checked_narrow(X64Gen* gen, bool is_signed, int32_t width, int32_t line, int32_t column,
                             const char* const* pieces, uint32_t count) {
    if (gen->unchecked) {
        x64_emit_extend(gen, is_signed, width);
        return;
    }
    // The low part of rax, extended into rcx: the value fits exactly when the
    // round trip leaves it unchanged.
    if (is_signed) {
        if (width == 8)
            buf_emit_bytes(&gen->code, 4, 0x48, 0x0F, 0xBE, 0xC8);   // movsx rcx, al
        else if (width == 16)
            buf_emit_bytes(&gen->code, 4, 0x48, 0x0F, 0xBF, 0xC8);   // movsx rcx, ax
        else
            buf_emit_bytes(&gen->code, 3, 0x48, 0x63, 0xC8);         // movsxd rcx, eax
    } else {
        if (width == 8)
            buf_emit_bytes(&gen->code, 3, 0x0F, 0xB6, 0xC8);         // movzx ecx, al
        else if (width == 16)
            buf_emit_bytes(&gen->code, 3, 0x0F, 0xB7, 0xC8);         // movzx ecx, ax
        else
            buf_emit_bytes(&gen->code, 2, 0x89, 0xC1);               // mov ecx, eax
    }
    buf_emit_bytes(&gen->code, 3, 0x48, 0x39, 0xC1);                 // cmp rcx, rax
    x64_emit_check(gen, X64_CC_E, line, column, pieces, count);
}

X64DataText x64_emit_location_text(X64Gen* gen, int32_t line, int32_t column) {
    uint32_t length;
    int64_t offset = (int64_t)runtime_location_place(&gen->data, gen->cur_file, line, column, &length);
    return X64DataText{offset, length};
}
