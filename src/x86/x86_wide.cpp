// The two-register operators of the x86-32 tree tier: 64-bit integers in
// edx:eax and ecx:ebx (addition, subtraction and bitwise operations inline,
// multiplication and division through the runtime, shifts and comparisons as
// inline sequences), and f64 and f32 arithmetic and comparisons through SSE2.
#include <cstdio>

#include "codegen/runtime_common.h"
#include "x86/x86_operators.h"

namespace {

enum : uint8_t {
    WIDE_INTEGER = X86_STEP_WIDE_FIRST,   // wide operands are loaded
    FLOAT_LEFT,                          // the left float is in eax (edx)
};

void wide_divide(X86Gen* gen, const ExprNode* e, IntInfo info) {
    ByteBuf* c = &gen->code;
    buf_emit_bytes(c, 4, 0x89, 0xDE, 0x09, 0xCE);                       // mov esi, ebx; or esi, ecx
    x86_emit_check(gen, X86_CC_NE, e->line, e->column, "%s", zero_check_message(e->op));
    if (info.is_signed) {
        // The most negative value divided by -1 is the one quotient that does
        // not fit.
        U64Vec fits = {};
        buf_emit_bytes(c, 6, 0x81, 0xF9, 0xFF, 0xFF, 0xFF, 0xFF);       // cmp ecx, -1
        u64vec_push(&fits, x86_emit_jcc(gen, X86_CC_NE));
        buf_emit_bytes(c, 6, 0x81, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF);       // cmp ebx, -1
        u64vec_push(&fits, x86_emit_jcc(gen, X86_CC_NE));
        buf_emit_bytes(c, 6, 0x81, 0xFA, 0x00, 0x00, 0x00, 0x80);       // cmp edx, 80000000h
        u64vec_push(&fits, x86_emit_jcc(gen, X86_CC_NE));
        buf_emit_bytes(c, 2, 0x85, 0xC0);                               // test eax, eax
        u64vec_push(&fits, x86_emit_jcc(gen, X86_CC_NE));
        if (!gen->unchecked) {
            char message[256];
            runtime_message(message, sizeof message, check_overflow_format, arith_operator_text(e->op),
                     type_name_or_unknown(e->left->type));
            x86_emit_error_site(gen, gen->rt[RT_FAIL], e->line, e->column, message);
        }
        x86_patch_list_here(gen, &fits);
    }
    x86_emit_call_runtime(gen, info.is_signed ? gen->rt[RT_DIVMOD_I64] : gen->rt[RT_DIVMOD_U64]);
    if (e->op == OP_MOD) buf_emit_bytes(c, 4, 0x89, 0xD8, 0x89, 0xCA);   // mov eax, ebx; mov edx, ecx
}

void wide_form(X86Gen* gen, const ExprNode* e, IntInfo info) {
    ByteBuf* c = &gen->code;
    switch (e->op) {
    case OP_BITAND: case OP_BITOR: case OP_BITXOR: {
        int opcode = e->op == OP_BITAND ? 0x21 : e->op == OP_BITOR ? 0x09 : 0x31;
        buf_emit_bytes(c, 4, opcode, 0xD8, opcode, 0xCA);
        return;
    }
    case OP_ADD:
        buf_emit_bytes(c, 4, 0x01, 0xD8, 0x11, 0xCA);                   // add eax, ebx; adc edx, ecx
        x86_emit_check(gen, info.is_signed ? X86_CC_NO : X86_CC_AE, e->line, e->column, check_overflow_format, "+",
                       type_name_or_unknown(e->left->type));
        return;
    case OP_SUB:
        buf_emit_bytes(c, 4, 0x29, 0xD8, 0x19, 0xCA);                   // sub eax, ebx; sbb edx, ecx
        x86_emit_check(gen, info.is_signed ? X86_CC_NO : X86_CC_AE, e->line, e->column, check_overflow_format, "-",
                       type_name_or_unknown(e->left->type));
        return;
    case OP_MUL:
        x86_emit_call_runtime(gen, info.is_signed ? gen->rt[RT_MUL_I64] : gen->rt[RT_MUL_U64]);
        buf_emit_bytes(c, 2, 0x85, 0xC9);                               // test ecx, ecx
        x86_emit_check(gen, X86_CC_E, e->line, e->column, check_product_format, type_name_or_unknown(e->left->type));
        return;
    case OP_DIV: case OP_MOD:
        wide_divide(gen, e, info);
        return;
    case OP_SHL: case OP_SHR:
        buf_emit_bytes(c, 2, 0x85, 0xC9);                               // test ecx, ecx
        x86_emit_check(gen, X86_CC_E, e->line, e->column, "%s", check_shift_message);
        buf_emit_bytes(c, 6, 0x81, 0xFB, 0x40, 0x00, 0x00, 0x00);       // cmp ebx, 64
        x86_emit_check(gen, X86_CC_B, e->line, e->column, "%s", check_shift_message);
        buf_emit_bytes(c, 2, 0x89, 0xD9);                               // mov ecx, ebx
        x86_emit_shift64(gen, e->op, info.is_signed);
        return;
    default:
        if (is_comparison_operator(e->op)) {
            x86_emit_cmp64(gen, e->op, info.is_signed);
            return;
        }
        x86_emit_unsupported_operator(gen, e);
        return;
    }
}

// The float operation once xmm0 holds the left operand and xmm1 the right.
void float_form(X86Gen* gen, const ExprNode* e, bool f64) {
    ByteBuf* c = &gen->code;
    int opcode = 0;
    switch (e->op) {
    case OP_ADD: opcode = 0x58; break;
    case OP_SUB: opcode = 0x5C; break;
    case OP_MUL: opcode = 0x59; break;
    case OP_DIV: opcode = 0x5E; break;
    default: break;
    }
    if (opcode) {
        buf_emit_bytes(c, 4, f64 ? 0xF2 : 0xF3, 0x0F, opcode, 0xC1);    // op xmm0, xmm1
        if (f64)
            x86_emit_xmm0_to_pair(gen);
        else
            buf_emit_bytes(c, 4, 0x66, 0x0F, 0x7E, 0xC0);               // movd eax, xmm0
        return;
    }
    // ucomis a, b
    auto ucomis = [&](int a, int b) {
        if (f64) buf_emit_bytes(c, 1, 0x66);
        buf_emit_bytes(c, 3, 0x0F, 0x2E, 0xC0 + a * 8 + b);
    };
    switch (e->op) {
    case OP_EQ:
        ucomis(0, 1);
        buf_emit_bytes(c, 8, 0x0F, 0x94, 0xC0, 0x0F, 0x9B, 0xC1, 0x20, 0xC8);   // sete al; setnp cl; and al, cl
        buf_emit_bytes(c, 3, 0x0F, 0xB6, 0xC0);                                 // movzx eax, al
        return;
    case OP_NE:
        ucomis(0, 1);
        buf_emit_bytes(c, 8, 0x0F, 0x95, 0xC0, 0x0F, 0x9A, 0xC1, 0x08, 0xC8);   // setne al; setp cl; or al, cl
        buf_emit_bytes(c, 3, 0x0F, 0xB6, 0xC0);
        return;
    case OP_GT: ucomis(0, 1); x86_emit_setcc(gen, X86_CC_A); return;
    case OP_GE: ucomis(0, 1); x86_emit_setcc(gen, X86_CC_AE); return;
    case OP_LT: ucomis(1, 0); x86_emit_setcc(gen, X86_CC_A); return;
    default: ucomis(1, 0); x86_emit_setcc(gen, X86_CC_AE); return;   // <=
    }
}

bool float_operator(int32_t op) {
    return op == OP_ADD || op == OP_SUB || op == OP_MUL || op == OP_DIV || is_comparison_operator(op);
}

}  // namespace

void x86_emit_cmp64(X86Gen* gen, int32_t op, bool is_signed) {
    ByteBuf* c = &gen->code;
    buf_emit_bytes(c, 2, 0x39, 0xCA);                                   // cmp edx, ecx
    uint64_t high = x86_emit_jcc(gen, X86_CC_NE);
    buf_emit_bytes(c, 2, 0x39, 0xD8);                                   // cmp eax, ebx
    x86_emit_setcc(gen, x86_compare_cc(op, false));
    uint64_t over = x86_emit_jmp_placeholder(gen);
    x86_patch_rel32_here(gen, high);
    int32_t cc;
    switch (op) {
    case OP_EQ: cc = X86_CC_E; break;
    case OP_NE: cc = X86_CC_NE; break;
    case OP_LT: case OP_LE: cc = is_signed ? X86_CC_L : X86_CC_B; break;
    default: cc = is_signed ? X86_CC_G : X86_CC_A; break;
    }
    x86_emit_setcc(gen, cc);
    x86_patch_rel32_here(gen, over);
}

void x86_emit_shift64(X86Gen* gen, int32_t op, bool is_signed) {
    ByteBuf* c = &gen->code;
    if (op == OP_SHL) {
        buf_emit_bytes(c, 5, 0x0F, 0xA5, 0xC2, 0xD3, 0xE0);             // shld edx, eax, cl; shl eax, cl
        buf_emit_bytes(c, 3, 0xF6, 0xC1, 0x20);                         // test cl, 32
        uint64_t below = x86_emit_jcc(gen, X86_CC_E);
        buf_emit_bytes(c, 4, 0x89, 0xC2, 0x31, 0xC0);                   // mov edx, eax; xor eax, eax
        x86_patch_rel32_here(gen, below);
        return;
    }
    buf_emit_bytes(c, 5, 0x0F, 0xAD, 0xD0, 0xD3, is_signed ? 0xFA : 0xEA);   // shrd eax, edx, cl; sar/shr edx, cl
    buf_emit_bytes(c, 3, 0xF6, 0xC1, 0x20);                             // test cl, 32
    uint64_t below = x86_emit_jcc(gen, X86_CC_E);
    buf_emit_bytes(c, 2, 0x89, 0xD0);                                   // mov eax, edx
    if (is_signed)
        buf_emit_bytes(c, 3, 0xC1, 0xFA, 0x1F);                         // sar edx, 31
    else
        buf_emit_bytes(c, 2, 0x31, 0xD2);                               // xor edx, edx
    x86_patch_rel32_here(gen, below);
}

X86Next x86_start_binary_wide(X86Machine* m, uint64_t index) {
    m->frames[index].step = WIDE_INTEGER;
    return x86_start_operands(m, index, m->frames[index].e->left, m->frames[index].e->right, true);
}

X86Next x86_start_binary_float(X86Machine* m, uint64_t index) {
    X86Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    if (!float_operator(e->op)) {
        x86_error(m->gen, e->line, e->column, "this operator isn't supported for floats");
        return X86_DONE;
    }
    f->step = FLOAT_LEFT;
    x86_machine_push(m, e->left, X86_MODE_EXPR);
    return X86_CHILD;
}

X86Next x86_step_binary_wide(X86Machine* m, uint64_t index) {
    X86Gen* gen = m->gen;
    X86Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    ByteBuf* c = &gen->code;
    if (f->step == WIDE_INTEGER) {
        x86_finish_operands(m, index);
        if (!gen->failed) wide_form(gen, e, x86_int_info(gen, e->left->type));
        return X86_DONE;
    }
    if (gen->failed) return X86_DONE;
    bool f64 = x86_type_is(e->left->type, "f64");
    if (f64) {
        x86_emit_push_pair(gen);
        x86_gen_expr(gen, e->right);
        x86_emit_push_pair(gen);
        buf_emit_bytes(c, 5, 0xF2, 0x0F, 0x10, 0x0C, 0x24);             // movsd xmm1, [esp]
        buf_emit_bytes(c, 6, 0xF2, 0x0F, 0x10, 0x44, 0x24, 0x08);       // movsd xmm0, [esp + 8]
        x86_emit_add_esp(gen, 16);
    } else {
        buf_emit_bytes(c, 1, 0x50);                                     // push eax
        x86_gen_expr(gen, e->right);
        buf_emit_bytes(c, 4, 0x66, 0x0F, 0x6E, 0xC8);                   // movd xmm1, eax
        buf_emit_bytes(c, 1, 0x58);                                     // pop eax
        buf_emit_bytes(c, 4, 0x66, 0x0F, 0x6E, 0xC0);                   // movd xmm0, eax
    }
    if (!gen->failed) float_form(gen, e, f64);
    return X86_DONE;
}
