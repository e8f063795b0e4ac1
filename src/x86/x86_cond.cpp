// Conditions of the x86-32 tree tier compiled to jumps: !, && and || route the
// jumps without making a value, comparisons of integers of up to 32 bits and of
// bools become cmp and jcc, and anything else is tested for zero.
#include "x86/x86_expr_parts.h"

enum : uint8_t { COND_COMPARE = EXPR_COND_OWN, COND_TEST };

// jcc rel32 taken when cc holds (sense 1) or fails (sense 0); its field goes on
// the list.
static void jump_on(X86Machine* m, int32_t cc, int32_t sense, int64_t list) {
    uint64_t position = x86_emit_jcc(m->gen, sense ? cc : cc ^ 1);
    u64vec_push(x86_frame_list(m, list), position);
}

X86Next x86_step_cond(X86Machine* m, uint64_t index) {
    X86Gen* gen = m->gen;
    X86Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    switch (f->step) {
    case EXPR_COND_BOTH_SAME:
    case EXPR_COND_SKIP_SECOND:
        expr_cond_second(m, index, x86_gen_cond_jump, x86_patch_list_here);
        return X86_DONE;
    case COND_COMPARE:
        x86_finish_operands(m, index);
        if (gen->failed) return X86_DONE;
        buf_emit_bytes(&gen->code, 2, 0x39, 0xC8);   // cmp eax, ecx
        jump_on(m, f->a, f->sense, f->list);
        return X86_DONE;
    case COND_TEST:
        if (gen->failed) return X86_DONE;
        buf_emit_bytes(&gen->code, 2, 0x85, 0xC0);   // test eax, eax
        jump_on(m, X86_CC_NE, f->sense, f->list);
        return X86_DONE;
    default:
        break;
    }
    if (!e || gen->failed) return X86_DONE;
    X86Next next;
    if (expr_cond_route(m, index, X86_MODE_COND, &next)) return next;
    if (e->kind == EXPR_BINARY && e->op >= OP_EQ && e->op <= OP_GE && e->left) {
        IntInfo info = x86_int_info(gen, e->left->type);
        if ((info.is_int && info.bits <= 32) || x86_type_is(e->left->type, "bool")) {
            f->a = x86_compare_cc(e->op, info.is_int && info.is_signed);
            f->step = COND_COMPARE;
            return x86_start_operands(m, index, e->left, e->right, false);
        }
    }
    f->step = COND_TEST;
    x86_machine_push(m, e, X86_MODE_EXPR);
    return X86_CHILD;
}
