// Conditions compiled to jumps: !, && and || route the jumps without making
// a value, integer and bool comparisons become cmp and jcc, and anything else
// is tested for zero.
#include "x64/x64_expr_parts.h"

enum : uint8_t { COND_COMPARE_IMM = EXPR_COND_OWN, COND_COMPARE, COND_TEST };

// jcc rel32 taken when cc holds (sense 1) or fails (sense 0); its field goes
// on the list.
static void jump_on(X64Machine* m, int32_t cc, int32_t sense, int64_t list) {
    uint64_t position = x64_emit_jcc_placeholder(m->gen, sense ? cc : cc ^ 1);
    u64vec_push(x64_frame_list(m, list), position);
}

X64Next x64_step_cond(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    switch (f->step) {
    case EXPR_COND_BOTH_SAME:
    case EXPR_COND_SKIP_SECOND:
        expr_cond_second(m, index, x64_gen_cond_jump, x64_patch_jumps);
        return X64_DONE;
    case COND_COMPARE_IMM: {
        int64_t value = f->v;
        if (value == 0)
            buf_emit_bytes(&gen->code, 3, 0x48, 0x85, 0xC0);              // test rax, rax
        else if (value >= -128 && value <= 127)
            buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xF8, (int)value);  // cmp rax, imm8
        else
            x64_emit3_u32(gen, 0x48, 0x81, 0xF8, (uint32_t)value);       // cmp rax, imm32
        jump_on(m, f->a, f->sense, f->list);
        return X64_DONE;
    }
    case COND_COMPARE:
        x64_finish_operands(m, index);
        buf_emit_bytes(&gen->code, 3, 0x48, 0x39, 0xC8);                  // cmp rax, rcx
        jump_on(m, f->a, f->sense, f->list);
        return X64_DONE;
    case COND_TEST:
        buf_emit_bytes(&gen->code, 3, 0x48, 0x85, 0xC0);                  // test rax, rax
        jump_on(m, X64_CC_NE, f->sense, f->list);
        return X64_DONE;
    default:
        break;
    }
    if (!e || gen->failed) return X64_DONE;
    X64Next next;
    if (expr_cond_route(m, index, X64_MODE_COND, &next)) return next;
    if (e->kind == EXPR_BINARY && e->op >= OP_EQ && e->op <= OP_GE && e->left) {
        IntInfo info = x64_int_info(gen, e->left->type);
        bool is_bool = x64_type_is(e->left->type, "bool");
        if (info.is_int || is_bool) {
            f->a = x64_compare_cc(e->op, info.is_int && info.is_signed);
            const ExprNode* right = e->right;
            if (right && right->kind == EXPR_IDENT) {
                LocalVar* var = x64_find_local(gen, right->name);
                if (var && var->known_value) right = var->known_value;
            }
            if (right && right->kind == EXPR_INT && !right->needs_u64 && right->int_value >= INT32_MIN &&
                right->int_value <= INT32_MAX) {
                f->v = right->int_value;
                f->step = COND_COMPARE_IMM;
                x64_machine_push(m, e->left, X64_MODE_EXPR);
                return X64_CHILD;
            }
            f->step = COND_COMPARE;
            if (x64_start_operands(m, index, e->left, e->right) == X64_CHILD) return X64_CHILD;
            return x64_step_cond(m, index);
        }
    }
    f->step = COND_TEST;
    x64_machine_push(m, e, X64_MODE_EXPR);
    return X64_CHILD;
}
