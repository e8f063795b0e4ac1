// Operators of the tree tier: && and || as values, integer arithmetic with its
// overflow, division and shift checks, immediate forms, division by
// constants, pointer arithmetic and comparisons, and the unary operators.
// Floats are x64_float.cpp's.
#include <cstdio>
#include <cstdlib>

#include "base/memory.h"
#include "codegen/analyses.h"
#include "x64/x64_expr_parts.h"

namespace {

enum : uint8_t {
    BIN_LOGIC = 1,        // && or || once the left operand is in rax
    BIN_POINTER_COMPARE,
    BIN_POINTER_ARITH,
    BIN_IMMEDIATE,
    BIN_DIVIDE_CONSTANT,
    BIN_GENERAL,
};

// A name bound to a value by inlining stands for that value.
const ExprNode* bound_value(X64Gen* gen, const ExprNode* e) {
    if (e && e->kind == EXPR_IDENT) {
        LocalVar* var = x64_find_local(gen, e->name);
        if (var && var->known_value) return var->known_value;
    }
    return e;
}

// An integer literal of value in place of an operand that folds (the
// operand's type and place); the frame frees it.
const ExprNode* folded_literal(X64Frame* f, int slot, const ExprNode* like, int64_t value) {
    ExprNode* node = expr_folded_literal(like, value);
    f->temp[slot] = node;
    return node;
}

// The facts of the left type for the integer paths; bool compares unsigned.
IntInfo left_info(X64Gen* gen, const TypeRef* type) {
    if (x64_type_is(type, "bool")) return IntInfo{0, 0, 8};
    return x64_int_info(gen, type);
}

void setcc_rax(X64Gen* gen, int32_t cc) {
    buf_emit_bytes(&gen->code, 3, 0x0F, 0x90 + cc, 0xC0);   // setcc al
    buf_emit_bytes(&gen->code, 3, 0x0F, 0xB6, 0xC0);        // movzx eax, al
}

// The check after + or - (and the narrow check after * and signed /).
void overflow_check(X64Gen* gen, const ExprNode* e, IntInfo info, const TypeRef* type, const char* op_text) {
    const char* message[] = {check_overflow_head, op_text, check_overflow_tail, type_name_or_unknown(type)};
    if (info.bits == 64) {
        x64_emit_check(gen, info.is_signed ? X64_CC_NO : X64_CC_AE, e->line, e->column, message, 4);
        return;
    }
    x64_emit_checked_narrow(gen, info.is_signed, info.bits, e->line, e->column, message, 4);
}

void product_check(X64Gen* gen, const ExprNode* e, IntInfo info, const TypeRef* type) {
    if (info.bits == 64) {
        const char* message[] = {check_overflow_head, "*", check_overflow_tail, type_name_or_unknown(type)};
        x64_emit_check(gen, X64_CC_NO, e->line, e->column, message, 4);
    } else {
        overflow_check(gen, e, info, type, "*");
    }
}

// ---- integers -----------------------------------------------------------------------

// The immediate forms, with the left operand in rax.
void immediate_form(X64Gen* gen, const ExprNode* e, const ExprNode* l, int64_t v) {
    IntInfo info = left_info(gen, l->type);
    uint32_t imm = (uint32_t)v;
    switch (e->op) {
    case OP_ADD:
        buf_emit_bytes(&gen->code, 2, 0x48, 0x05);          // add rax, imm32
        x64_emit_u32(gen, imm);
        overflow_check(gen, e, info, l->type, "+");
        return;
    case OP_SUB:
        buf_emit_bytes(&gen->code, 2, 0x48, 0x2D);          // sub rax, imm32
        x64_emit_u32(gen, imm);
        overflow_check(gen, e, info, l->type, "-");
        return;
    case OP_MUL:
        x64_emit3_u32(gen, 0x48, 0x69, 0xC0, imm);          // imul rax, rax, imm32
        product_check(gen, e, info, l->type);
        return;
    case OP_BITAND: case OP_BITOR: case OP_BITXOR:
        buf_emit_bytes(&gen->code, 2, 0x48, e->op == OP_BITAND ? 0x25 : e->op == OP_BITOR ? 0x0D : 0x35);
        x64_emit_u32(gen, imm);
        x64_emit_extend(gen, info.is_signed, info.bits);
        return;
    case OP_SHL:
        buf_emit_bytes(&gen->code, 4, 0x48, 0xC1, 0xE0, (int)v);   // shl rax, c
        x64_emit_extend(gen, info.is_signed, info.bits);
        return;
    case OP_SHR:
        buf_emit_bytes(&gen->code, 4, 0x48, 0xC1, info.is_signed ? 0xF8 : 0xE8, (int)v);   // sar/shr rax, c
        return;
    default:   // comparisons
        buf_emit_bytes(&gen->code, 2, 0x48, 0x3D);          // cmp rax, imm32
        x64_emit_u32(gen, imm);
        setcc_rax(gen, x64_compare_cc(e->op, info.is_signed));
        return;
    }
}

// x / n and x % n for a literal n of at least 1, with x in rax: no divide
// instruction and no check.
void divide_by_constant(X64Gen* gen, const ExprNode* e, IntInfo info, uint64_t n) {
    bool remainder = e->op == OP_MOD;
    ByteBuf* code = &gen->code;
    if (n == 1) {
        if (remainder) buf_emit_bytes(code, 2, 0x31, 0xC0);   // xor eax, eax
        return;
    }
    if ((n & (n - 1)) == 0) {
        int32_t k = __builtin_ctzll(n);
        if (info.is_signed) {
            // Negative values get n - 1 added, so the shift rounds toward zero.
            buf_emit_bytes(code, 3, 0x49, 0x89, 0xC0);        // mov r8, rax
            buf_emit_bytes(code, 4, 0x49, 0xC1, 0xF8, 0x3F);  // sar r8, 63
            buf_emit_bytes(code, 4, 0x49, 0xC1, 0xE8, 64 - k);   // shr r8, 64 - k
            buf_emit_bytes(code, 3, 0x4C, 0x01, 0xC0);        // add rax, r8
            if (remainder) {
                x64_emit_and_imm(gen, n - 1);
                buf_emit_bytes(code, 3, 0x4C, 0x29, 0xC0);    // sub rax, r8
            } else {
                buf_emit_bytes(code, 4, 0x48, 0xC1, 0xF8, k); // sar rax, k
            }
        } else if (remainder) {
            x64_emit_and_imm(gen, n - 1);
        } else {
            buf_emit_bytes(code, 4, 0x48, 0xC1, 0xE8, k);     // shr rax, k
        }
        return;
    }
    if (info.is_signed) {
        uint64_t magic;
        int32_t shift;
        sdiv_magic(n, &magic, &shift);
        buf_emit_bytes(code, 3, 0x49, 0x89, 0xC0);            // mov r8, rax
        x64_emit_mov_rcx_imm64(gen, magic);
        buf_emit_bytes(code, 3, 0x48, 0xF7, 0xE9);            // imul rcx (high half in rdx)
        if ((int64_t)magic < 0) buf_emit_bytes(code, 3, 0x4C, 0x01, 0xC2);   // add rdx, r8
        if (shift > 0) buf_emit_bytes(code, 4, 0x48, 0xC1, 0xFA, shift);     // sar rdx, shift
        buf_emit_bytes(code, 3, 0x48, 0x89, 0xD0);            // mov rax, rdx
        buf_emit_bytes(code, 4, 0x48, 0xC1, 0xE8, 0x3F);      // shr rax, 63
        buf_emit_bytes(code, 3, 0x48, 0x01, 0xD0);            // add rax, rdx
    } else {
        int32_t l;
        uint64_t magic = udiv_magic(n, &l);
        buf_emit_bytes(code, 3, 0x49, 0x89, 0xC0);            // mov r8, rax
        x64_emit_mov_rcx_imm64(gen, magic);
        buf_emit_bytes(code, 3, 0x48, 0xF7, 0xE1);            // mul rcx
        buf_emit_bytes(code, 3, 0x4C, 0x89, 0xC0);            // mov rax, r8
        buf_emit_bytes(code, 3, 0x48, 0x29, 0xD0);            // sub rax, rdx
        buf_emit_bytes(code, 3, 0x48, 0xD1, 0xE8);            // shr rax, 1
        buf_emit_bytes(code, 3, 0x48, 0x01, 0xD0);            // add rax, rdx
        if (l > 1) buf_emit_bytes(code, 4, 0x48, 0xC1, 0xE8, l - 1);   // shr rax, L - 1
    }
    if (remainder) {
        if (n > 0x7FFFFFFF) {
            x64_emit_mov_rcx_imm64(gen, n);
            buf_emit_bytes(code, 4, 0x48, 0x0F, 0xAF, 0xC1);  // imul rax, rcx
        } else {
            x64_emit3_u32(gen, 0x48, 0x69, 0xC0, (uint32_t)n);   // imul rax, rax, imm32
        }
        buf_emit_bytes(code, 3, 0x49, 0x29, 0xC0);            // sub r8, rax
        buf_emit_bytes(code, 3, 0x4C, 0x89, 0xC0);            // mov rax, r8
    }
}

// The general path, with the left operand in rax and the right in rcx.
void general_form(X64Gen* gen, const ExprNode* e, const ExprNode* l) {
    IntInfo info = left_info(gen, l->type);
    ByteBuf* code = &gen->code;
    switch (e->op) {
    case OP_ADD:
        buf_emit_bytes(code, 3, 0x48, 0x01, 0xC8);            // add rax, rcx
        overflow_check(gen, e, info, l->type, "+");
        return;
    case OP_SUB:
        buf_emit_bytes(code, 3, 0x48, 0x29, 0xC8);            // sub rax, rcx
        overflow_check(gen, e, info, l->type, "-");
        return;
    case OP_MUL:
        if (info.bits == 64 && !info.is_signed)
            buf_emit_bytes(code, 3, 0x48, 0xF7, 0xE1);        // mul rcx
        else
            buf_emit_bytes(code, 4, 0x48, 0x0F, 0xAF, 0xC1);  // imul rax, rcx
        product_check(gen, e, info, l->type);
        return;
    case OP_DIV: case OP_MOD: {
        bool remainder = e->op == OP_MOD;
        if (!gen->unchecked) {
            buf_emit_bytes(code, 3, 0x48, 0x85, 0xC9);        // test rcx, rcx
            x64_emit_check_text(gen, X64_CC_NE, e->line, e->column, zero_check_message(e->op));
        }
        if (!info.is_signed) {
            buf_emit_bytes(code, 2, 0x31, 0xD2);              // xor edx, edx
            buf_emit_bytes(code, 3, 0x48, 0xF7, 0xF1);        // div rcx
            if (remainder) buf_emit_bytes(code, 3, 0x48, 0x89, 0xD0);   // mov rax, rdx
            return;
        }
        if (info.bits == 64 && !gen->unchecked) {
            // The smallest value divided by -1 does not fit: report it before
            // the processor faults.
            buf_emit_bytes(code, 4, 0x48, 0x83, 0xF9, 0xFF);  // cmp rcx, -1
            buf_emit_bytes(code, 2, 0x75, 0x20);              // jne +32
            buf_emit_bytes(code, 2, 0x49, 0xB8);              // mov r8, 0x8000000000000000
            buf_append_u64(code, 0x8000000000000000ull);
            buf_emit_bytes(code, 3, 0x4C, 0x39, 0xC0);        // cmp rax, r8
            const char* message[] = {check_overflow_head, arith_operator_text(e->op), check_overflow_tail,
                                     type_name_or_unknown(l->type)};
            x64_emit_check(gen, X64_CC_NE, e->line, e->column, message, 4);
        }
        buf_emit_bytes(code, 2, 0x48, 0x99);                  // cqo
        buf_emit_bytes(code, 3, 0x48, 0xF7, 0xF9);            // idiv rcx
        if (remainder)
            buf_emit_bytes(code, 3, 0x48, 0x89, 0xD0);        // mov rax, rdx
        else if (info.bits < 64)
            overflow_check(gen, e, info, l->type, "/");
        return;
    }
    case OP_BITAND: case OP_BITOR: case OP_BITXOR:
        buf_emit_bytes(code, 3, 0x48, e->op == OP_BITAND ? 0x21 : e->op == OP_BITOR ? 0x09 : 0x31, 0xC8);
        x64_emit_extend(gen, info.is_signed, info.bits);
        return;
    case OP_SHL: case OP_SHR:
        if (!gen->unchecked) {
            buf_emit_bytes(code, 4, 0x48, 0x83, 0xF9, info.bits);   // cmp rcx, width
            x64_emit_check_text(gen, X64_CC_B, e->line, e->column, check_shift_message);
        }
        if (e->op == OP_SHL) {
            buf_emit_bytes(code, 3, 0x48, 0xD3, 0xE0);        // shl rax, cl
            x64_emit_extend(gen, info.is_signed, info.bits);
        } else {
            buf_emit_bytes(code, 3, 0x48, 0xD3, info.is_signed ? 0xF8 : 0xE8);   // sar/shr rax, cl
        }
        return;
    default:
        if (is_comparison_operator(e->op)) {
            buf_emit_bytes(code, 3, 0x48, 0x39, 0xC8);        // cmp rax, rcx
            setcc_rax(gen, x64_compare_cc(e->op, info.is_signed));
            return;
        }
        x64_error(gen, e->line, e->column, "this operator isn't supported by the native backend yet");
        return;
    }
}

// Pointer arithmetic with l in rax and r in rcx.
void pointer_arithmetic(X64Gen* gen, const ExprNode* e, const ExprNode* l, const ExprNode* r) {
    ByteBuf* code = &gen->code;
    const TypeRef* lt = l->type;
    const TypeRef* rt = r->type;
    if (lt->kind == TYPE_POINTER && rt && rt->kind == TYPE_POINTER && e->op == OP_SUB) {
        int32_t z = x64_layout_size(gen, lt->elem);
        buf_emit_bytes(code, 3, 0x48, 0x29, 0xC8);            // sub rax, rcx
        if (z > 1) {
            buf_emit_bytes(code, 1, 0xB9);                    // mov ecx, z
            x64_emit_u32(gen, (uint32_t)z);
            buf_emit_bytes(code, 5, 0x48, 0x99, 0x48, 0xF7, 0xF9);   // cqo; idiv rcx
        }
        return;
    }
    if (lt->kind == TYPE_POINTER) {
        int32_t z = x64_layout_size(gen, lt->elem);
        x64_emit_scale_rcx(gen, z ? (uint64_t)z : 1);
        buf_emit_bytes(code, 3, 0x48, e->op == OP_ADD ? 0x01 : 0x29, 0xC8);   // add/sub rax, rcx
        return;
    }
    // An integer plus a pointer: the integer counts elements.
    int32_t z = x64_layout_size(gen, rt->elem);
    if (z >= 2 && z <= 127)
        buf_emit_bytes(code, 4, 0x48, 0x6B, 0xC0, z);         // imul rax, rax, imm8
    else if (z > 127)
        x64_emit3_u32(gen, 0x48, 0x69, 0xC0, (uint32_t)z);    // imul rax, rax, imm32
    buf_emit_bytes(code, 3, 0x48, e->op == OP_SUB ? 0x29 : 0x01, 0xC8);
}

// Whether an immediate right operand v has an immediate form for the
// operator and the left type.
bool has_immediate_form(int32_t op, IntInfo info, int64_t v) {
    switch (op) {
    case OP_ADD: case OP_SUB: case OP_BITAND: case OP_BITOR: case OP_BITXOR:
        return true;
    case OP_MUL:
        return info.is_signed || info.bits < 64;
    case OP_SHL: case OP_SHR:
        return v >= 0 && v < info.bits;
    default:
        return is_comparison_operator(op);
    }
}

X64Next binary_start(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    if (e->op == OP_AND || e->op == OP_OR) {
        f->step = BIN_LOGIC;
        x64_machine_push(m, e->left, X64_MODE_EXPR);
        return X64_CHILD;
    }
    const ExprNode* l = bound_value(gen, e->left);
    const ExprNode* r = bound_value(gen, e->right);
    if (!l || !r) {
        x64_error(gen, e->line, e->column, "this operator isn't supported by the native backend yet");
        return X64_DONE;
    }
    if (!x64_type_supported(gen, l->type)) x64_unsupported_type(gen, l->type, l->line, l->column);
    if (gen->failed) return X64_DONE;
    int64_t value;
    if (x64_cached_const_int(m, e, &value)) {
        x64_emit_mov_rax_imm(gen, value);
        return X64_DONE;
    }
    if (r->kind != EXPR_INT && x64_cached_const_int(m, r, &value)) r = folded_literal(f, 0, r, value);
    if (l->kind != EXPR_INT && x64_cached_const_int(m, l, &value)) l = folded_literal(f, 1, l, value);
    f->l = l;
    f->r = r;
    const TypeRef* lt = l->type;
    const TypeRef* rt = r->type;
    if (x64_is_float_type(lt)) return x64_step_binary_float(m, index);
    IntInfo info = x64_int_info(gen, lt);
    bool pointer_sum = (e->op == OP_ADD || e->op == OP_SUB) &&
                       ((lt && lt->kind == TYPE_POINTER) || (info.is_int && rt && rt->kind == TYPE_POINTER));
    if (pointer_sum) {
        f->step = BIN_POINTER_ARITH;
        x64_machine_push(m, l, X64_MODE_EXPR);
        return X64_CHILD;
    }
    if (lt && (lt->kind == TYPE_POINTER || lt->kind == TYPE_FN)) {
        f->step = BIN_POINTER_COMPARE;
        x64_machine_push(m, l, X64_MODE_EXPR);
        return X64_CHILD;
    }
    if (!info.is_int && !x64_type_is(lt, "bool")) {
        x64_error(gen, e->line, e->column, "this operator isn't supported by the native backend yet for this type");
        return X64_DONE;
    }
    if (info.is_int && r->kind == EXPR_INT && !r->needs_u64) {
        int64_t v = r->int_value;
        if ((e->op == OP_DIV || e->op == OP_MOD) && v >= 1) {
            f->step = BIN_DIVIDE_CONSTANT;
            x64_machine_push(m, l, X64_MODE_EXPR);
            return X64_CHILD;
        }
        bool immediate = v >= INT32_MIN && v <= INT32_MAX && (info.is_signed || v <= 0x7FFFFFFF);
        if (immediate && has_immediate_form(e->op, info, v)) {
            f->step = BIN_IMMEDIATE;
            x64_machine_push(m, l, X64_MODE_EXPR);
            return X64_CHILD;
        }
    }
    f->step = BIN_GENERAL;
    if (x64_start_operands(m, index, l, r) == X64_CHILD) return X64_CHILD;
    return x64_step_binary(m, index);
}

}  // namespace

X64Next x64_step_binary(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    ByteBuf* code = &gen->code;
    if (f->step >= X64_STEP_FLOAT_FIRST) return x64_step_binary_float(m, index);
    switch (f->step) {
    case 0:
        return binary_start(m, index);
    case BIN_LOGIC: {
        bool is_and = e->op == OP_AND;
        buf_emit_bytes(code, 3, 0x48, 0x85, 0xC0);                       // test rax, rax
        uint64_t short_cut = x64_emit_jcc_placeholder(gen, is_and ? X64_CC_E : X64_CC_NE);
        x64_gen_expr(gen, e->right);
        buf_emit_bytes(code, 3, 0x48, 0x85, 0xC0);                       // test rax, rax
        setcc_rax(gen, X64_CC_NE);
        uint64_t to_end = x64_emit_jmp_placeholder(gen);
        x64_patch_rel32(gen, short_cut);
        x64_emit_mov_rax_imm(gen, is_and ? 0 : 1);                       // mov eax, 0 or 1
        x64_patch_rel32(gen, to_end);
        return X64_DONE;
    }
    case BIN_POINTER_COMPARE:
    case BIN_POINTER_ARITH:
        buf_emit_bytes(code, 1, 0x50);                                   // push rax
        x64_gen_expr(gen, f->r);
        buf_emit_bytes(code, 4, 0x48, 0x89, 0xC1, 0x58);                 // mov rcx, rax; pop rax
        if (f->step == BIN_POINTER_ARITH) {
            pointer_arithmetic(gen, e, f->l, f->r);
        } else {
            buf_emit_bytes(code, 3, 0x48, 0x39, 0xC8);                   // cmp rax, rcx
            setcc_rax(gen, x64_compare_cc(e->op, false));
        }
        return X64_DONE;
    case BIN_IMMEDIATE:
        immediate_form(gen, e, f->l, f->r->int_value);
        return X64_DONE;
    case BIN_DIVIDE_CONSTANT:
        divide_by_constant(gen, e, x64_int_info(gen, f->l->type), (uint64_t)f->r->int_value);
        return X64_DONE;
    default:   // BIN_GENERAL
        x64_finish_operands(m, index);
        general_form(gen, e, f->l);
        return X64_DONE;
    }
}

// ---- unary operators ------------------------------------------------------------------

namespace {

enum : uint8_t { UN_NOT = 1, UN_ADDRESS, UN_DEREF, UN_FLOAT_NEG, UN_NEG, UN_BITNOT };

}  // namespace

X64Next x64_step_unary(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    ByteBuf* code = &gen->code;
    IntInfo info = x64_int_info(gen, e->type);
    switch (f->step) {
    case UN_NOT:
        buf_emit_bytes(code, 3, 0x83, 0xF0, 0x01);                       // xor eax, 1
        return X64_DONE;
    case UN_ADDRESS:
        buf_emit_bytes(code, 3, 0x48, 0x89, 0xC8);                       // mov rax, rcx
        return X64_DONE;
    case UN_DEREF:
        buf_emit_bytes(code, 3, 0x48, 0x89, 0xC1);                       // mov rcx, rax
        x64_emit_load_typed(gen, e->type, e->line, e->column);
        return X64_DONE;
    case UN_FLOAT_NEG:
        if (x64_float_width(e->type) == 64)
            buf_emit_bytes(code, 5, 0x48, 0x0F, 0xBA, 0xF8, 0x3F);       // btc rax, 63
        else
            buf_emit_bytes(code, 4, 0x0F, 0xBA, 0xF8, 0x1F);             // btc eax, 31
        return X64_DONE;
    case UN_NEG: {
        buf_emit_bytes(code, 3, 0x48, 0xF7, 0xD8);                       // neg rax
        if (gen->unchecked) {
            x64_emit_extend(gen, info.is_signed, info.bits);
            return X64_DONE;
        }
        const char* message[] = {"integer overflow: negating this value doesn't fit in ",
                                 type_name_or_unknown(e->type)};
        if (info.is_signed && info.bits < 64) {
            x64_emit_checked_narrow(gen, true, info.bits, e->line, e->column, message, 2);
        } else if (info.is_signed) {
            x64_emit_check(gen, X64_CC_NO, e->line, e->column, message, 2);
        } else {
            // Only 0 can be negated.
            buf_emit_bytes(code, 3, 0x48, 0x85, 0xC0);                   // test rax, rax
            x64_emit_check(gen, X64_CC_E, e->line, e->column, message, 2);
        }
        return X64_DONE;
    }
    case UN_BITNOT:
        buf_emit_bytes(code, 3, 0x48, 0xF7, 0xD0);                       // not rax
        x64_emit_extend(gen, info.is_signed, info.bits);
        return X64_DONE;
    default:
        break;
    }
    uint8_t next = 0;
    uint8_t mode = X64_MODE_EXPR;
    switch (e->op) {
    case OP_NOT: next = UN_NOT; break;
    case OP_ADDR: next = UN_ADDRESS; mode = X64_MODE_ADDR; break;
    case OP_DEREF: next = UN_DEREF; break;
    case OP_NEG:
        if (x64_is_float_type(e->type)) {
            next = UN_FLOAT_NEG;
        } else if (info.is_int) {
            if (e->operand && e->operand->kind == EXPR_INT) {
                x64_emit_mov_rax_imm(gen, (int64_t)(0 - (uint64_t)e->operand->int_value));
                return X64_DONE;
            }
            next = UN_NEG;
        }
        break;
    case OP_BITNOT:
        if (info.is_int) next = UN_BITNOT;
        break;
    default:
        break;
    }
    if (!next) {
        if (!x64_type_supported(gen, e->type)) x64_unsupported_type(gen, e->type, e->line, e->column);
        x64_error(gen, e->line, e->column, "this operator isn't supported by the native backend yet");
        return X64_DONE;
    }
    f->step = next;
    x64_machine_push(m, e->operand, mode);
    return X64_CHILD;
}
