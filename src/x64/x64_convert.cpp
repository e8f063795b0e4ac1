// Conversions with `as`: between the float types, integers to floats (u64
// through the halving path), floats to integers with a range check that also
// refuses NaN, integer truncation and extension, and the test for bool.
#include <cstring>

#include "x64/x64_expr_parts.h"

namespace {

uint64_t double_bits(double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    return bits;
}

// 2^k as a double (0 <= k <= 64), built from its bits so every host agrees.
double power_of_two(int32_t k) {
    uint64_t bits = (uint64_t)(1023 + k) << 52;
    double value;
    memcpy(&value, &bits, 8);
    return value;
}

// rcx = the double's bits; xmm1 = the double.
void double_into_xmm1(X64Gen* gen, double value) {
    x64_emit_mov_rcx_imm64(gen, double_bits(value));
    x64_emit_rcx_to_xmm1(gen);
}

void int_to_float(X64Gen* gen, IntInfo from, int32_t width) {
    ByteBuf* code = &gen->code;
    int scalar = width == 64 ? 0xF2 : 0xF3;
    if (from.is_signed || from.bits < 64) {
        buf_emit_bytes(code, 5, scalar, 0x48, 0x0F, 0x2A, 0xC0);     // cvtsi2sd/ss xmm0, rax
    } else {
        // Values of 2^63 and more: halve (keeping the low bit, so rounding
        // stays right), convert, and double.
        buf_emit_bytes(code, 3, 0x48, 0x85, 0xC0);                  // test rax, rax
        uint64_t large = x64_emit_jcc_placeholder(gen, X64_CC_S);
        buf_emit_bytes(code, 5, scalar, 0x48, 0x0F, 0x2A, 0xC0);     // cvtsi2s? xmm0, rax
        uint64_t end = x64_emit_jmp_placeholder(gen);
        x64_patch_rel32(gen, large);
        buf_emit_bytes(code, 3, 0x48, 0x89, 0xC1);                  // mov rcx, rax
        buf_emit_bytes(code, 3, 0x48, 0xD1, 0xE9);                  // shr rcx, 1
        buf_emit_bytes(code, 3, 0x83, 0xE0, 0x01);                  // and eax, 1
        buf_emit_bytes(code, 3, 0x48, 0x09, 0xC1);                  // or rcx, rax
        buf_emit_bytes(code, 5, scalar, 0x48, 0x0F, 0x2A, 0xC1);     // cvtsi2s? xmm0, rcx
        buf_emit_bytes(code, 4, scalar, 0x0F, 0x58, 0xC0);          // adds? xmm0, xmm0
        x64_patch_rel32(gen, end);
    }
    x64_emit_xmm_to_rax(gen, width, 0);
}

void float_to_int(X64Gen* gen, const ExprNode* e, int32_t from_width, IntInfo to, const TypeRef* target) {
    ByteBuf* code = &gen->code;
    if (from_width == 64) {
        x64_emit_rax_to_xmm(gen, 64, 0);                            // movq xmm0, rax
    } else {
        x64_emit_rax_to_xmm(gen, 32, 0);                            // movd xmm0, eax
        buf_emit_bytes(code, 4, 0xF3, 0x0F, 0x5A, 0xC0);            // cvtss2sd xmm0, xmm0
    }
    if (!gen->unchecked) {
        double low, high;
        int32_t low_cc;
        if (to.is_signed && to.bits == 64) {
            low = -power_of_two(63);
            high = power_of_two(63);
            low_cc = X64_CC_AE;
        } else if (to.is_signed) {
            low = -power_of_two(to.bits - 1) - 1.0;
            high = power_of_two(to.bits - 1);
            low_cc = X64_CC_A;
        } else {
            low = -1.0;
            high = power_of_two(to.bits);
            low_cc = X64_CC_A;
        }
        const char* name = target && type_name_of(target) ? target->name : "?";
        const char* message[] = {"'as' conversion: this value doesn't fit in ", name, " (or is not a number)"};
        double_into_xmm1(gen, low);
        buf_emit_bytes(code, 4, 0x66, 0x0F, 0x2E, 0xC1);            // ucomisd xmm0, xmm1
        x64_emit_check(gen, low_cc, e->line, e->column, message, 3);
        double_into_xmm1(gen, high);
        buf_emit_bytes(code, 4, 0x66, 0x0F, 0x2E, 0xC8);            // ucomisd xmm1, xmm0
        x64_emit_check(gen, X64_CC_A, e->line, e->column, message, 3);
    }
    if (to.is_signed || to.bits < 64) {
        buf_emit_bytes(code, 5, 0xF2, 0x48, 0x0F, 0x2C, 0xC0);      // cvttsd2si rax, xmm0
        return;
    }
    // 2^63 and above: subtract 2^63 first and put the top bit back.
    double_into_xmm1(gen, power_of_two(63));
    buf_emit_bytes(code, 4, 0x66, 0x0F, 0x2E, 0xC1);                // ucomisd xmm0, xmm1
    uint64_t large = x64_emit_jcc_placeholder(gen, X64_CC_AE);
    buf_emit_bytes(code, 5, 0xF2, 0x48, 0x0F, 0x2C, 0xC0);          // cvttsd2si rax, xmm0
    uint64_t end = x64_emit_jmp_placeholder(gen);
    x64_patch_rel32(gen, large);
    buf_emit_bytes(code, 4, 0xF2, 0x0F, 0x5C, 0xC1);                // subsd xmm0, xmm1
    buf_emit_bytes(code, 5, 0xF2, 0x48, 0x0F, 0x2C, 0xC0);          // cvttsd2si rax, xmm0
    buf_emit_bytes(code, 5, 0x48, 0x0F, 0xBA, 0xF8, 0x3F);          // btc rax, 63
    x64_patch_rel32(gen, end);
}

}  // namespace

X64Next x64_step_cast(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    const TypeRef* from = e->value ? e->value->type : nullptr;
    const TypeRef* to = e->target_type ? e->target_type : e->type;
    if (f->step == 0) {
        if (!x64_type_supported(gen, from)) x64_unsupported_type(gen, from, e->line, e->column);
        if (!x64_type_supported(gen, to)) x64_unsupported_type(gen, to, e->line, e->column);
        if (gen->failed) return X64_DONE;
        f->step = 1;
        x64_machine_push(m, e->value, X64_MODE_EXPR);
        return X64_CHILD;
    }
    ByteBuf* code = &gen->code;
    IntInfo from_int = x64_int_info(gen, from);
    IntInfo to_int = x64_int_info(gen, to);
    if (x64_is_float_type(from) && x64_is_float_type(to)) {
        int32_t a = x64_float_width(from), b = x64_float_width(to);
        if (a == 32 && b == 64) {
            buf_emit_bytes(code, 4, 0x66, 0x0F, 0x6E, 0xC0);            // movd xmm0, eax
            buf_emit_bytes(code, 4, 0xF3, 0x0F, 0x5A, 0xC0);            // cvtss2sd xmm0, xmm0
            x64_emit_xmm_to_rax(gen, 64, 0);
        } else if (a == 64 && b == 32) {
            buf_emit_bytes(code, 5, 0x66, 0x48, 0x0F, 0x6E, 0xC0);      // movq xmm0, rax
            buf_emit_bytes(code, 4, 0xF2, 0x0F, 0x5A, 0xC0);            // cvtsd2ss xmm0, xmm0
            x64_emit_xmm_to_rax(gen, 32, 0);
        }
    } else if (x64_is_float_type(to)) {
        if (from_int.is_int) int_to_float(gen, from_int, x64_float_width(to));
    } else if (x64_is_float_type(from) && to_int.is_int) {
        float_to_int(gen, e, x64_float_width(from), to_int, to);
    } else if (to_int.is_int) {
        x64_emit_extend(gen, to_int.is_signed, to_int.bits);
    } else if (x64_type_is(to, "bool")) {
        buf_emit_bytes(code, 3, 0x48, 0x85, 0xC0);                      // test rax, rax
        buf_emit_bytes(code, 6, 0x0F, 0x95, 0xC0, 0x0F, 0xB6, 0xC0);    // setne al; movzx eax, al
    }
    return X64_DONE;
}
