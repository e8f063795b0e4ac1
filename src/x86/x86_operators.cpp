// Operators of the x86-32 tree tier: && and || as values, the dispatch of a
// binary operator by its left type, pointer arithmetic and comparisons,
// integers of up to 32 bits with their overflow, division and shift checks and
// compile-time folding, bool operators, and the unary operators. 64-bit
// integers and floats are x86_wide.cpp's.
#include <cstdio>

#include "codegen/runtime_common.h"
#include "x86/x86_expr_parts.h"
#include "x86/x86_operators.h"

// Compiles binary and unary operator nodes into code that leaves the result in eax, or in edx:eax
// for 64-bit values. A step function is entered first with step 0, where it picks a form from the
// operator and the type, records it in f->step, pushes an operand and returns X86_CHILD; when the
// machine resumes it, it emits the operation itself. Binary forms expect the left operand in eax
// and the right in ecx, except that a constant right operand becomes an immediate. Integers
// narrower than 32 bits are kept extended in the full register, which is why results that may
// leave their range are normalized or checked. Constant folding shares its answers through
// m->facts.
int32_t x86_compare_cc(int32_t op, bool is_signed) {
    // After equal and not equal come pairs of a signed and an unsigned condition, for <, >, <= and
    // >= in that order.
    static constexpr CompareConditions codes = {X86_CC_E, X86_CC_NE, X86_CC_L,  X86_CC_B,  X86_CC_G,
                                                X86_CC_A, X86_CC_LE, X86_CC_BE, X86_CC_GE, X86_CC_AE};
    return compare_condition(&codes, op, is_signed);
}

// jmp rel32 with a zero field; the field's position.
uint64_t x86_emit_jmp_placeholder(X86Gen* gen) {
    // The jump distance counts from the end of the field, so the field's position is all that a
    // later patch needs.
    buf_emit_bytes(&gen->code, 1, 0xE9);
    uint64_t position = gen->code.length;
    buf_append_u32(&gen->code, 0);
    return position;
}

void x86_emit_unsupported_operator(X86Gen* gen, const ExprNode* e) {
    x86_error(gen, e->line, e->column, "this operator isn't supported by the 32-bit backend yet");
}

namespace {

// Numbering starts at 1 because step 0 marks a frame that has not chosen its form. These values
// must stay below X86_STEP_WIDE_FIRST, from which x86_step_binary hands the frame to
// x86_step_binary_wide.
enum : uint8_t {
    BIN_LOGIC = 1,       // && or || once the left operand is in eax
    BIN_FUNCTION,        // function values: == and !=
    BIN_POINTER,         // pointer arithmetic and comparisons
    BIN_INT_POINTER,     // an integer plus a pointer
    BIN_BOOL,
    BIN_CONSTANT,        // an integer with a constant right operand
    BIN_GENERAL,         // an integer with both operands in registers
};

void unsupported_for_type(X86Gen* gen, const ExprNode* e) {
    x86_error(gen, e->line, e->column, "this operator isn't supported by the 32-bit backend yet for this type");
}

// The check after + and - (and after * and / of narrow types).
void overflow_check(X86Gen* gen, const ExprNode* e, IntInfo info, const char* format) {
    char message[256];
    runtime_message(message, sizeof message, format, arith_operator_text(e->op), type_name_or_unknown(e->left->type));
    // At 32 bits the check reads the flags of the instruction just emitted, so nothing that
    // changes flags may come between: signed results need no overflow, unsigned ones no carry.
    // Narrow results are judged by their value instead: 200 + 100 = 300 fits the register but not
    // an unsigned byte.
    if (info.bits == 32)
        x86_emit_check(gen, info.is_signed ? X86_CC_NO : X86_CC_AE, e->line, e->column, "%s", message);
    else
        x86_emit_narrow_check(gen, info.is_signed, info.bits, true, e->line, e->column, message);
}

void product_check(X86Gen* gen, const ExprNode* e, IntInfo info) {
    char message[256];
    runtime_message(message, sizeof message, check_product_format, type_name_or_unknown(e->left->type));
    // Both mul and imul report a product that does not fit through the overflow flag, so one
    // condition serves signed and unsigned. A product of two 16-bit values still fits in 32 bits
    // (65535 * 65535 = FFFE0001h), so the narrow check sees it whole.
    if (info.bits == 32)
        x86_emit_check(gen, X86_CC_NO, e->line, e->column, "%s", message);
    else
        x86_emit_narrow_check(gen, info.is_signed, info.bits, true, e->line, e->column, message);
}

// The constant forms, with the left operand in eax.
void constant_form(X86Gen* gen, const ExprNode* e, IntInfo info, int64_t k) {
    ByteBuf* c = &gen->code;
    // Only the low 32 bits are encoded; -1 becomes FFFFFFFFh.
    uint32_t imm = (uint32_t)k;
    switch (e->op) {
    case OP_SHL:
        // x86_step_binary lets only counts from 0 to the width minus 1 reach this form, so no
        // run-time check is needed. Normalizing drops the bits pushed out of a narrow type: an
        // unsigned byte 200 << 1 is 400, which becomes 144.
        buf_emit_bytes(c, 3, 0xC1, 0xE0, (int)k);                 // shl eax, k
        x86_emit_normalize_eax(gen, info);
        return;
    case OP_SHR:
        // Shifting an extended value right cannot take it out of its type's range, so nothing is
        // normalized.
        buf_emit_bytes(c, 3, 0xC1, info.is_signed ? 0xF8 : 0xE8, (int)k);   // sar/shr eax, k
        return;
    case OP_ADD: case OP_SUB:
        // The second argument is the operation number of the x86 immediate group: 0 add, 1 or, 4
        // and, 5 sub, 6 xor, 7 cmp.
        x86_emit_alu_imm(gen, e->op == OP_ADD ? 0 : 5, X86_EAX, imm);
        overflow_check(gen, e, info, check_overflow_format);
        return;
    case OP_BITAND: case OP_BITOR: case OP_BITXOR:
        x86_emit_alu_imm(gen, e->op == OP_BITAND ? 4 : e->op == OP_BITOR ? 1 : 6, X86_EAX, imm);
        x86_emit_normalize_eax(gen, info);
        return;
    // This relies on the list called immediate in x86_step_binary: an operator added there without
    // a case here would be compiled as a comparison.
    default:   // comparisons
        x86_emit_alu_imm(gen, 7, X86_EAX, imm);
        x86_emit_setcc(gen, x86_compare_cc(e->op, info.is_signed));
        return;
    }
}

// Division and remainder of narrow integers: left in eax, divisor in ecx.
void narrow_divide(X86Gen* gen, const ExprNode* e, IntInfo info) {
    ByteBuf* c = &gen->code;
    // The divisor is tested before anything else because the processor faults on a zero divisor.
    buf_emit_bytes(c, 2, 0x85, 0xC9);                             // test ecx, ecx
    x86_emit_check(gen, X86_CC_NE, e->line, e->column, "%s", zero_check_message(e->op));
    if (!info.is_signed) {
        // div takes its dividend from edx:eax, so edx must be cleared; it leaves the quotient in
        // eax and the remainder in edx.
        buf_emit_bytes(c, 4, 0x31, 0xD2, 0xF7, 0xF1);             // xor edx, edx; div ecx
        if (e->op == OP_MOD) buf_emit_bytes(c, 2, 0x89, 0xD0);    // mov eax, edx
        return;
    }
    if (info.bits == 32) {
        // -2^31 / -1 is the one quotient that does not fit.
        U64Vec fits = {};
        // The error is reached only if both comparisons match; either jump skips it. Remainder
        // takes the same path, because idiv computes the quotient too and would fault on it.
        buf_emit_bytes(c, 6, 0x81, 0xF9, 0xFF, 0xFF, 0xFF, 0xFF); // cmp ecx, -1
        u64vec_push(&fits, x86_emit_jcc(gen, X86_CC_NE));
        buf_emit_bytes(c, 6, 0x81, 0xF8, 0x00, 0x00, 0x00, 0x80); // cmp eax, 80000000h
        u64vec_push(&fits, x86_emit_jcc(gen, X86_CC_NE));
        if (!gen->unchecked) {
            char message[256];
            runtime_message(message, sizeof message, check_overflow_format, arith_operator_text(e->op),
                     type_name_or_unknown(e->left->type));
            x86_emit_error_site(gen, gen->rt[RT_FAIL], e->line, e->column, message);
        }
        x86_patch_list_here(gen, &fits);
    }
    // cdq spreads the sign of eax into edx to form the 64-bit dividend. The quotient is cut toward
    // zero and the remainder takes the dividend's sign: -7 and 2 give -3 and -1.
    buf_emit_bytes(c, 3, 0x99, 0xF7, 0xF9);                       // cdq; idiv ecx
    // A remainder is smaller in size than its divisor and always fits. A narrow quotient may not:
    // -128 / -1 = 128 is outside a signed byte.
    if (e->op == OP_MOD)
        buf_emit_bytes(c, 2, 0x89, 0xD0);                         // mov eax, edx
    else if (info.bits < 32)
        overflow_check(gen, e, info, check_overflow_format);
}

// The general forms, with the left operand in eax and the right in ecx.
void general_form(X86Gen* gen, const ExprNode* e, IntInfo info) {
    ByteBuf* c = &gen->code;
    switch (e->op) {
    case OP_BITAND: case OP_BITOR: case OP_BITXOR:
        // The modrm byte C8h makes eax the destination and ecx the source for all three opcodes.
        buf_emit_bytes(c, 2, e->op == OP_BITAND ? 0x21 : e->op == OP_BITOR ? 0x09 : 0x31, 0xC8);
        x86_emit_normalize_eax(gen, info);
        return;
    case OP_MUL:
        // Unsigned 32-bit products need mul, since imul would judge them as signed: 65536 * 32768
        // = 2^31 fits unsigned, yet imul flags it. mul also overwrites edx.
        if (info.bits == 32 && !info.is_signed)
            buf_emit_bytes(c, 2, 0xF7, 0xE1);                     // mul ecx
        else
            buf_emit_bytes(c, 3, 0x0F, 0xAF, 0xC1);               // imul eax, ecx
        product_check(gen, e, info);
        return;
    case OP_DIV: case OP_MOD:
        narrow_divide(gen, e, info);
        return;
    case OP_ADD: case OP_SUB:
        buf_emit_bytes(c, 2, e->op == OP_ADD ? 0x01 : 0x29, 0xC8);
        overflow_check(gen, e, info, check_overflow_format);
        return;
    case OP_SHL: case OP_SHR:
        // The count is compared as unsigned, so a negative one looks huge and fails as well. The
        // processor uses only the low five bits of cl, so without the check a shift by 32 would
        // leave the value unchanged.
        x86_emit_alu_imm(gen, 7, X86_ECX, (uint32_t)info.bits);   // cmp ecx, width
        x86_emit_check(gen, X86_CC_B, e->line, e->column, "%s", check_shift_message);
        if (e->op == OP_SHL) {
            buf_emit_bytes(c, 2, 0xD3, 0xE0);                     // shl eax, cl
            x86_emit_normalize_eax(gen, info);
        } else {
            buf_emit_bytes(c, 2, 0xD3, info.is_signed ? 0xF8 : 0xE8);   // sar/shr eax, cl
        }
        return;
    default:
        // Comparisons share the default case; an operator that is none of these ends in a compile
        // error.
        if (is_comparison_operator(e->op)) {
            buf_emit_bytes(c, 2, 0x39, 0xC8);                     // cmp eax, ecx
            x86_emit_setcc(gen, x86_compare_cc(e->op, info.is_signed));
            return;
        }
        x86_emit_unsupported_operator(gen, e);
        return;
    }
}

// Pointer arithmetic and comparisons, operands in eax and ecx.
void pointer_form(X86Gen* gen, const ExprNode* e) {
    ByteBuf* c = &gen->code;
    const TypeRef* left = e->left->type;
    const TypeRef* right = e->right ? e->right->type : nullptr;
    // Steps are counted in elements of the left pointer's type, so its size scales both the
    // additions and the differences below.
    int32_t size = x86_layout_size(gen, left->elem);
    if (is_comparison_operator(e->op)) {
        buf_emit_bytes(c, 2, 0x39, 0xC8);                         // cmp eax, ecx
        // Addresses are unsigned, whatever the element type.
        x86_emit_setcc(gen, x86_compare_cc(e->op, false));
        return;
    }
    if (e->op == OP_SUB && right && right->kind == TYPE_POINTER) {
        buf_emit_bytes(c, 2, 0x29, 0xC8);                         // sub eax, ecx
        // The byte distance is divided into elements: 24 bytes apart with 8-byte elements gives 3.
        // Sizes 0 and 1 skip the division, which also keeps a zero divisor out.
        if (size > 1) {
            buf_emit_bytes(c, 1, 0x99);                           // cdq
            x86_emit_mov_imm32(gen, X86_ECX, (uint32_t)size);
            buf_emit_bytes(c, 2, 0xF7, 0xF9);                     // idiv ecx
        }
        // The difference is widened to a signed 64-bit value in edx:eax.
        buf_emit_bytes(c, 1, 0x99);                               // cdq
        return;
    }
    // The integer in ecx becomes a byte distance: 3 elements of 8 bytes make 24. A size of zero
    // counts as 1.
    x86_emit_mul_imm(gen, X86_ECX, size ? size : 1);
    buf_emit_bytes(c, 2, e->op == OP_ADD ? 0x01 : 0x29, 0xC8);    // add/sub eax, ecx
}

}  // namespace

X86Next x86_step_binary(X86Machine* m, uint64_t index) {
    X86Gen* gen = m->gen;
    // This pointer goes stale once a frame is pushed, so every branch below writes f->step and
    // f->v before its push.
    X86Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    ByteBuf* c = &gen->code;
    switch (f->step) {
    case BIN_LOGIC: {
        if (gen->failed) return X86_DONE;
        bool is_and = e->op == OP_AND;
        buf_emit_bytes(c, 2, 0x85, 0xC0);                         // test eax, eax
        // && is decided by a zero left operand and || by a nonzero one; in those cases the jump
        // skips the right operand's code, so its effects do not happen.
        uint64_t short_path = x86_emit_jcc(gen, is_and ? X86_CC_E : X86_CC_NE);
        x86_gen_expr(gen, e->right);
        buf_emit_bytes(c, 2, 0x85, 0xC0);                         // test eax, eax
        // Any nonzero right value is turned into 1, so both paths yield exactly 0 or 1.
        x86_emit_setcc(gen, X86_CC_NE);
        uint64_t over = x86_emit_jmp_placeholder(gen);
        x86_patch_rel32_here(gen, short_path);
        // The short path supplies the value that decided the result: 0 for &&, 1 for ||.
        x86_emit_load_imm(gen, X86_EAX, is_and ? 0 : 1);
        x86_patch_rel32_here(gen, over);
        return X86_DONE;
    }
    case BIN_FUNCTION:
        // Nothing may be emitted for the operation until this call has put the left operand in eax
        // and the right in ecx.
        x86_finish_operands(m, index);
        if (gen->failed) return X86_DONE;
        buf_emit_bytes(c, 2, 0x39, 0xC8);                         // cmp eax, ecx
        x86_emit_setcc(gen, e->op == OP_EQ ? X86_CC_E : X86_CC_NE);
        return X86_DONE;
    case BIN_POINTER:
        x86_finish_operands(m, index);
        if (!gen->failed) pointer_form(gen, e);
        return X86_DONE;
    case BIN_INT_POINTER: {
        x86_finish_operands(m, index);
        if (gen->failed) return X86_DONE;
        int32_t size = x86_layout_size(gen, e->right->type->elem);
        // Here the integer is on the left, so eax is scaled and the pointer in ecx stays as it is:
        // 2 + p with 4-byte elements is p + 8.
        x86_emit_mul_imm(gen, X86_EAX, size ? size : 1);
        buf_emit_bytes(c, 2, 0x01, 0xC8);                         // add eax, ecx
        return X86_DONE;
    }
    case BIN_BOOL:
        x86_finish_operands(m, index);
        if (gen->failed) return X86_DONE;
        if (is_comparison_operator(e->op)) {
            buf_emit_bytes(c, 2, 0x39, 0xC8);                     // cmp eax, ecx
            x86_emit_setcc(gen, x86_compare_cc(e->op, false));
        } else {
            // Both operands are 0 or 1, and so is the result of each of these operators; no
            // normalizing is needed.
            buf_emit_bytes(c, 2, e->op == OP_BITAND ? 0x21 : e->op == OP_BITOR ? 0x09 : 0x31, 0xC8);
        }
        return X86_DONE;
    case BIN_CONSTANT:
        // Only the left operand was pushed, so it is already in eax; the constant waited in f->v.
        if (!gen->failed) constant_form(gen, e, x86_int_info(gen, e->left->type), f->v);
        return X86_DONE;
    case BIN_GENERAL:
        x86_finish_operands(m, index);
        if (!gen->failed) general_form(gen, e, x86_int_info(gen, e->left->type));
        return X86_DONE;
    default:
        if (f->step >= X86_STEP_WIDE_FIRST) return x86_step_binary_wide(m, index);
        break;
    }
    if (!e || gen->failed || !e->left) return X86_DONE;

    // The logical operators are handled before the type dispatch, since they only test their
    // operands for zero.
    if (e->op == OP_AND || e->op == OP_OR) {
        f->step = BIN_LOGIC;
        x86_machine_push(m, e->left, X86_MODE_EXPR);
        return X86_CHILD;
    }
    const TypeRef* left = e->left->type;
    const TypeRef* right = e->right ? e->right->type : nullptr;
    if (!x86_type_supported(gen, left)) {
        x86_error_unsupported_type(gen, left, e->line, e->column);
        return X86_DONE;
    }
    IntInfo info = x86_int_info(gen, left);
    // This must come before the integer forms: the left type is an integer, and plain addition
    // would leave it unscaled.
    if (e->op == OP_ADD && info.is_int && right && right->kind == TYPE_POINTER) {
        f->step = BIN_INT_POINTER;
        return x86_start_operands(m, index, e->left, e->right, false);
    }
    if (left && left->kind == TYPE_FN) {
        if (e->op != OP_EQ && e->op != OP_NE) {
            x86_emit_unsupported_operator(gen, e);
            return X86_DONE;
        }
        f->step = BIN_FUNCTION;
        return x86_start_operands(m, index, e->left, e->right, false);
    }
    if (left && left->kind == TYPE_POINTER) {
        // A pointer accepts an integer on the right of + and -, and another pointer only for -;
        // the sum of two pointers is rejected.
        bool arithmetic = (e->op == OP_ADD || e->op == OP_SUB) &&
                          (x86_int_info(gen, right).is_int || (e->op == OP_SUB && right && right->kind == TYPE_POINTER));
        if (!arithmetic && !is_comparison_operator(e->op)) {
            x86_emit_unsupported_operator(gen, e);
            return X86_DONE;
        }
        f->step = BIN_POINTER;
        return x86_start_operands(m, index, e->left, e->right, false);
    }
    if (x86_type_is(left, "f64") || x86_type_is(left, "f32")) return x86_start_binary_float(m, index);
    if (x86_type_is(left, "bool")) {
        if (!is_comparison_operator(e->op) && e->op != OP_BITAND && e->op != OP_BITOR && e->op != OP_BITXOR) {
            x86_emit_unsupported_operator(gen, e);
            return X86_DONE;
        }
        f->step = BIN_BOOL;
        return x86_start_operands(m, index, e->left, e->right, false);
    }
    if (!info.is_int) {
        unsupported_for_type(gen, e);
        return X86_DONE;
    }
    // 64-bit integers leave here, so everything below can count on a value that fits in eax.
    if (info.bits == 64) return x86_start_binary_wide(m, index);

    // Integers of up to 32 bits.
    int64_t value = 0;
    // If the whole node folds, a single load replaces both operands and the operation.
    if (x86_const_int_cached(gen, e, &value, &m->facts)) {
        x86_emit_load_imm(gen, X86_EAX, (uint32_t)value);
        return X86_DONE;
    }
    const ExprNode* r = x86_bound_value(gen, e->right);
    int64_t k = 0;
    bool constant = false;
    // A plain literal is read directly; one marked needs_u64 goes through the folding query
    // instead.
    if (r && r->kind == EXPR_INT && !r->needs_u64) {
        k = r->int_value;
        constant = true;
    } else if (r && x86_const_int_cached(gen, r, &k, &m->facts)) {
        constant = true;
    }
    if (constant) {
        bool shift = e->op == OP_SHL || e->op == OP_SHR;
        // Multiplication, division and remainder take the general form even with a constant on the
        // right. So does a shift whose count is out of range, such as x << 40 on 32 bits, so that
        // its run-time check is still emitted.
        bool immediate = is_comparison_operator(e->op) || e->op == OP_ADD || e->op == OP_SUB || e->op == OP_BITAND ||
                         e->op == OP_BITOR || e->op == OP_BITXOR || (shift && k >= 0 && k < info.bits);
        if (immediate) {
            f->v = k;
            f->step = BIN_CONSTANT;
            x86_machine_push(m, x86_bound_value(gen, e->left), X86_MODE_EXPR);
            return X86_CHILD;
        }
    }
    const ExprNode* l = e->left;
    int64_t left_value = 0;
    // The left side can fold although the whole does not, as in (2 + 3) * x, where a literal 5
    // replaces the sum. It is held in temp[0] of the frame, which must outlive the operand's
    // compilation.
    if (x86_const_int_cached(gen, l, &left_value, &m->facts)) l = x86_folded_literal(f, 0, l, left_value);
    f->step = BIN_GENERAL;
    return x86_start_operands(m, index, l, e->right, false);
}

// ---- unary operators ------------------------------------------------------------------------

enum : uint8_t { UNARY_NOT = 1, UNARY_DEREF, UNARY_ADDRESS, UNARY_NEG_FLOAT, UNARY_NEG, UNARY_BITNOT };

static void negate_integer(X86Gen* gen, const ExprNode* e, IntInfo info) {
    ByteBuf* c = &gen->code;
    char message[256];
    runtime_message(message, sizeof message, "integer overflow: negating this value doesn't fit in %s",
             type_name_or_unknown(e->type));
    // The 64-bit forms test the operand before negating it; the narrower ones negate first and
    // then judge the flags or the result.
    if (info.bits == 64) {
        if (info.is_signed) {
            // Only 8000000000000000h has no negation.
            U64Vec fits = {};
            // The error is reached only when the high word is 80000000h and the low word is zero;
            // either jump skips it.
            buf_emit_bytes(c, 6, 0x81, 0xFA, 0x00, 0x00, 0x00, 0x80);   // cmp edx, 80000000h
            u64vec_push(&fits, x86_emit_jcc(gen, X86_CC_NE));
            buf_emit_bytes(c, 2, 0x85, 0xC0);                           // test eax, eax
            u64vec_push(&fits, x86_emit_jcc(gen, X86_CC_NE));
            if (!gen->unchecked) x86_emit_error_site(gen, gen->rt[RT_FAIL], e->line, e->column, message);
            x86_patch_list_here(gen, &fits);
        } else {
            // Zero is the only unsigned value whose negation fits. The halves are combined in ecx
            // so that edx:eax stays intact for the negation.
            buf_emit_bytes(c, 4, 0x89, 0xC1, 0x09, 0xD1);               // mov ecx, eax; or ecx, edx
            x86_emit_check(gen, X86_CC_E, e->line, e->column, "%s", message);
        }
        x86_emit_neg64(gen);
        return;
    }
    // neg sets the overflow flag only for 80000000h, which the 32-bit signed check reads straight
    // away. For narrow signed types the result itself is tested: negating -128 gives 128, too
    // large for a signed byte.
    buf_emit_bytes(c, 2, 0xF7, 0xD8);                                   // neg eax
    if (info.is_signed && info.bits == 32) {
        x86_emit_check(gen, X86_CC_NO, e->line, e->column, "%s", message);
    } else if (info.is_signed) {
        x86_emit_narrow_check(gen, true, info.bits, true, e->line, e->column, message);
    } else {
        // The negated value is zero exactly when the operand was. When unchecked, an unsigned byte
        // 5 gives FFFFFFFBh and is cut to FBh = 251.
        buf_emit_bytes(c, 2, 0x85, 0xC0);                               // test eax, eax
        x86_emit_check(gen, X86_CC_E, e->line, e->column, "%s", message);
        // Unchecked, the negation wraps to the type's width.
        if (gen->unchecked) x86_emit_normalize_eax(gen, info);
    }
}

X86Next x86_step_unary(X86Machine* m, uint64_t index) {
    X86Gen* gen = m->gen;
    X86Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    ByteBuf* c = &gen->code;
    // A nonzero step means the operand has been compiled and its value, or its address for
    // UNARY_ADDRESS, is in registers.
    if (f->step != 0) {
        if (gen->failed) return X86_DONE;
        IntInfo info = x86_int_info(gen, e->type);
        switch (f->step) {
        case UNARY_NOT:
            // A bool is held as 0 or 1, so flipping the lowest bit negates it.
            buf_emit_bytes(c, 3, 0x83, 0xF0, 0x01);                     // xor eax, 1
            break;
        case UNARY_DEREF:
            // The pointer moves to ecx because x86_load_var writes eax, and a two-word load would
            // lose its base halfway.
            buf_emit_bytes(c, 2, 0x89, 0xC1);                           // mov ecx, eax
            if (x86_layout_size(gen, e->type) == 0)
                x86_error(gen, e->line, e->column,
                          "dereferencing a pointer to this type isn't supported by the 32-bit backend yet");
            else
                x86_load_var(gen, e->type, X86_ECX, 0);
            break;
        case UNARY_ADDRESS:
            // The operand was compiled in address mode, which leaves its result in ecx.
            buf_emit_bytes(c, 2, 0x89, 0xC8);                           // mov eax, ecx
            break;
        case UNARY_NEG_FLOAT:
            // Only the sign bit is flipped, the top bit of edx for f64 and of eax for f32. Zero
            // thus becomes negative zero, which subtracting from zero would not give.
            if (x86_type_is(e->type, "f64"))
                buf_emit_bytes(c, 6, 0x81, 0xF2, 0x00, 0x00, 0x00, 0x80);   // xor edx, 80000000h
            else
                buf_emit_bytes(c, 6, 0x81, 0xF0, 0x00, 0x00, 0x00, 0x80);   // xor eax, 80000000h
            break;
        case UNARY_NEG:
            negate_integer(gen, e, info);
            break;
        default:   // UNARY_BITNOT
            // Inverting also sets the bits above a narrow type: an unsigned byte 5 becomes
            // FFFFFFFAh, and normalizing brings it back to FAh = 250.
            buf_emit_bytes(c, 2, 0xF7, 0xD0);                           // not eax
            if (info.bits == 64)
                buf_emit_bytes(c, 2, 0xF7, 0xD2);                       // not edx
            else
                x86_emit_normalize_eax(gen, info);
            break;
        }
        return X86_DONE;
    }
    if (!e || gen->failed) return X86_DONE;
    const ExprNode* operand = e->operand;
    IntInfo info = x86_int_info(gen, e->type);
    uint8_t mode = X86_MODE_EXPR;
    switch (e->op) {
    case OP_NOT: f->step = UNARY_NOT; break;
    case OP_DEREF: f->step = UNARY_DEREF; break;
    case OP_ADDR:
        f->step = UNARY_ADDRESS;
        mode = X86_MODE_ADDR;
        break;
    case OP_NEG:
        if (x86_type_is(e->type, "f64") || x86_type_is(e->type, "f32")) {
            f->step = UNARY_NEG_FLOAT;
            break;
        }
        if (info.is_int) {
            const ExprNode* literal = operand;
            // A negated literal becomes a constant without a run-time check, so the lowest value
            // can be written: 2147483648 negates to 80000000h. The arithmetic is unsigned because
            // negating the smallest int64_t would overflow.
            if (literal && literal->kind == EXPR_INT) {
                uint64_t negated = 0 - (uint64_t)literal->int_value;
                x86_emit_load_imm(gen, X86_EAX, (uint32_t)negated);
                if (info.bits == 64) x86_emit_load_imm(gen, X86_EDX, (uint32_t)(negated >> 32));
                return X86_DONE;
            }
            f->step = UNARY_NEG;
            break;
        }
        // Negating anything but a float or an integer ends in the error below.
        [[fallthrough]];
    default:
        if (e->op == OP_BITNOT && info.is_int) {
            f->step = UNARY_BITNOT;
            break;
        }
        if (!info.is_int && !x86_type_supported(gen, e->type)) x86_error_unsupported_type(gen, e->type, e->line, e->column);
        x86_emit_unsupported_operator(gen, e);
        return X86_DONE;
    }
    // The step was recorded above, before this push can move the frames.
    x86_machine_push(m, operand, mode);
    return X86_CHILD;
}
