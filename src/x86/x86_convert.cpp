// Conversions of the x86-32 tree tier (`value as T`): between the float
// widths, integers to floats through the x87 unit, floats to integers with
// their range check, and the integer and bool conversions.
#include <cstring>

#include "x86/x86_operators.h"

namespace {

bool is_float(const TypeRef* type) { return x86_type_is(type, "f64") || x86_type_is(type, "f32"); }

uint64_t data_f64(X86Gen* gen, double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    x86_data_align8(gen);
    uint64_t offset = gen->data.length;
    buf_append_u64(&gen->data, bits);
    return offset;
}

// movsd xmm1, [the f64 at a data offset]
void load_xmm1(X86Gen* gen, uint64_t offset) {
    buf_emit_bytes(&gen->code, 4, 0xF2, 0x0F, 0x10, 0x0D);
    x86_add_data_fixup(gen, (int64_t)offset);
}

// The f64 in xmm0 truncated by the x87 unit into edx:eax.
void x87_truncate(X86Gen* gen) {
    ByteBuf* c = &gen->code;
    x86_emit_sub_esp(gen, 8);
    buf_emit_bytes(c, 5, 0xF2, 0x0F, 0x11, 0x04, 0x24);          // movsd [esp], xmm0
    x86_emit_fpu_truncate(gen);
    buf_emit_bytes(c, 6, 0xDD, 0x04, 0x24, 0xDF, 0x3C, 0x24);    // fld qword [esp]; fistp qword [esp]
    buf_emit_bytes(c, 2, 0xD9, 0x2D);                            // fldcw [scratch]: the saved control word
    x86_add_data_fixup(gen, (int64_t)gen->scratch);
    buf_emit_bytes(c, 2, 0x58, 0x5A);                            // pop eax; pop edx
}

void float_to_integer(X86Gen* gen, const ExprNode* e, const TypeRef* from, const TypeRef* to, IntInfo info) {
    ByteBuf* c = &gen->code;
    if (x86_type_is(from, "f32"))
        buf_emit_bytes(c, 8, 0x66, 0x0F, 0x6E, 0xC0, 0xF3, 0x0F, 0x5A, 0xC0);   // movd xmm0, eax; cvtss2sd
    else
        x86_emit_pair_to_xmm0(gen);
    int32_t bits = info.bits;
    double lower, upper;
    if (!info.is_signed) {
        lower = -1.0;
        upper = bits >= 64 ? 18446744073709551616.0 : (double)((uint64_t)1 << bits);
    } else if (bits >= 64) {
        lower = -9223372036854775808.0;
        upper = 9223372036854775808.0;
    } else {
        lower = -1.0 - (double)((uint64_t)1 << (bits - 1));
        upper = (double)((uint64_t)1 << (bits - 1));
    }
    uint64_t lower_at = data_f64(gen, lower);
    uint64_t upper_at = data_f64(gen, upper);
    const char* format = "'as' conversion: this value doesn't fit in %s (or is not a number)";
    // A NaN fails both compares: unordered sets the carry.
    load_xmm1(gen, lower_at);
    buf_emit_bytes(c, 4, 0x66, 0x0F, 0x2E, 0xC1);                // ucomisd xmm0, xmm1
    x86_emit_check(gen, info.is_signed && bits >= 64 ? X86_CC_AE : X86_CC_A, e->line, e->column, format,
                   type_name_or_unknown(to));
    load_xmm1(gen, upper_at);
    buf_emit_bytes(c, 4, 0x66, 0x0F, 0x2E, 0xC8);                // ucomisd xmm1, xmm0
    x86_emit_check(gen, X86_CC_A, e->line, e->column, format, type_name_or_unknown(to));
    if ((info.is_signed && bits <= 32) || (!info.is_signed && bits < 32)) {
        buf_emit_bytes(c, 4, 0xF2, 0x0F, 0x2C, 0xC0);            // cvttsd2si eax, xmm0
        return;
    }
    if (info.is_signed || bits < 64) {
        x87_truncate(gen);
        return;
    }
    // u64: values from 2^63 up lose 2^63 first and get it back in the top bit.
    uint64_t half_at = data_f64(gen, 9223372036854775808.0);
    load_xmm1(gen, half_at);
    buf_emit_bytes(c, 4, 0x66, 0x0F, 0x2E, 0xC1);                // ucomisd xmm0, xmm1
    uint64_t large = x86_emit_jcc(gen, X86_CC_AE);
    x87_truncate(gen);
    uint64_t over = x86_emit_jmp_placeholder(gen);
    x86_patch_rel32_here(gen, large);
    buf_emit_bytes(c, 4, 0xF2, 0x0F, 0x5C, 0xC1);                // subsd xmm0, xmm1
    x87_truncate(gen);
    buf_emit_bytes(c, 6, 0x81, 0xF2, 0x00, 0x00, 0x00, 0x80);    // xor edx, 80000000h
    x86_patch_rel32_here(gen, over);
}

void integer_to_float(X86Gen* gen, const TypeRef* from, const TypeRef* to) {
    ByteBuf* c = &gen->code;
    IntInfo info = x86_int_info(gen, from);
    if (!info.is_int)
        buf_emit_bytes(c, 2, 0x31, 0xD2);                        // xor edx, edx (bool)
    else if (info.bits < 64)
        x86_emit_extend_edx(gen, info);
    buf_emit_bytes(c, 5, 0x52, 0x50, 0xDF, 0x2C, 0x24);          // push edx; push eax; fild qword [esp]
    if (info.is_int && !info.is_signed && info.bits == 64) {
        buf_emit_bytes(c, 2, 0x85, 0xD2);                        // test edx, edx
        uint64_t positive = x86_emit_jcc(gen, X86_CC_NS);
        buf_emit_bytes(c, 2, 0xDC, 0x05);                        // fadd qword [2^64]
        x86_add_data_fixup(gen, (int64_t)gen->two64);
        x86_patch_rel32_here(gen, positive);
    }
    if (x86_type_is(to, "f64"))
        buf_emit_bytes(c, 3, 0xDD, 0x1C, 0x24);                  // fstp qword [esp]
    else
        buf_emit_bytes(c, 3, 0xD9, 0x1C, 0x24);                  // fstp dword [esp]
    buf_emit_bytes(c, 2, 0x58, 0x5A);                            // pop eax; pop edx
}

void convert(X86Gen* gen, const ExprNode* e, const TypeRef* from, const TypeRef* to) {
    ByteBuf* c = &gen->code;
    IntInfo to_info = x86_int_info(gen, to);
    IntInfo from_info = x86_int_info(gen, from);
    if (x86_type_is(from, "f64") && x86_type_is(to, "f32")) {
        x86_emit_pair_to_xmm0(gen);
        buf_emit_bytes(c, 8, 0xF2, 0x0F, 0x5A, 0xC0, 0x66, 0x0F, 0x7E, 0xC0);   // cvtsd2ss; movd eax, xmm0
        return;
    }
    if (x86_type_is(from, "f32") && x86_type_is(to, "f64")) {
        buf_emit_bytes(c, 8, 0x66, 0x0F, 0x6E, 0xC0, 0xF3, 0x0F, 0x5A, 0xC0);   // movd xmm0, eax; cvtss2sd
        x86_emit_xmm0_to_pair(gen);
        return;
    }
    if (is_float(from) && is_float(to)) return;
    if ((from_info.is_int || x86_type_is(from, "bool")) && is_float(to)) {
        integer_to_float(gen, from, to);
        return;
    }
    if (is_float(from) && to_info.is_int) {
        float_to_integer(gen, e, from, to, to_info);
        return;
    }
    if (x86_type_is(to, "bool")) {
        if (x86_value_class(gen, from) == X86_CLASS_PAIR)
            buf_emit_bytes(c, 2, 0x09, 0xD0);                    // or eax, edx
        else
            buf_emit_bytes(c, 2, 0x85, 0xC0);                    // test eax, eax
        x86_emit_setcc(gen, X86_CC_NE);
        return;
    }
    if (to_info.is_int && to_info.bits == 64) {
        if (x86_value_class(gen, from) == X86_CLASS_PAIR) return;
        if (from_info.is_int)
            x86_emit_extend_edx(gen, from_info);
        else
            buf_emit_bytes(c, 2, 0x31, 0xD2);                    // xor edx, edx
        return;
    }
    if (to_info.is_int) x86_emit_normalize_eax(gen, to_info);
}

}  // namespace

X86Next x86_step_cast(X86Machine* m, uint64_t index) {
    X86Gen* gen = m->gen;
    X86Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    const TypeRef* from = e->value ? e->value->type : nullptr;
    const TypeRef* to = e->type ? e->type : e->target_type;
    if (f->step == 0) {
        if (!e || gen->failed) return X86_DONE;
        if (!x86_type_supported(gen, from))
            x86_error_unsupported_type(gen, from, e->line, e->column);
        else if (!x86_type_supported(gen, to))
            x86_error_unsupported_type(gen, to, e->line, e->column);
        if (gen->failed) return X86_DONE;
        f->step = 1;
        x86_machine_push(m, e->value, X86_MODE_EXPR);
        return X86_CHILD;
    }
    if (!gen->failed) convert(gen, e, from, to);
    return X86_DONE;
}
