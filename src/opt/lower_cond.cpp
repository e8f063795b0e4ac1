// Comparisons and conditions: the operands, width and condition code of a
// comparison, and the branches of a condition built from &&, ||, ! and
// comparisons. A run of && (or of ||) nests to the left as deep as it is
// long; its operands are taken in a loop.
#include <vector>

#include "front/ast.h"
#include "opt/lower_expr_parts.h"
#include "opt/lower_facts.h"

bool lower_compare(IrFunc* f, ExprNode* e, int32_t* left, int32_t* right, int64_t* imm, uint8_t* flags, uint8_t* width,
                   uint8_t* cond) {
    // The left operand's type decides for both sides: class, width and signedness.
    IrTypeClass c = lower_classify_type(f->facts, e->left ? e->left->type : nullptr);
    if (!c.supported || c.two_word || c.aggregate) {
        ir_refuse(f, "comparing this type");
        return false;
    }
    *right = -1;
    *imm = 0;
    // Floats never use the immediate form, and their order conditions are the ones signed integers
    // use, told apart by IRF_FLOAT.
    if (c.cls == IR_FLOAT) {
        *left = lower_value(f, e->left);
        *right = lower_value(f, e->right);
        *flags = IRF_FLOAT;
        *width = (uint8_t)c.float_width;
        switch (e->op) {
        case OP_EQ: *cond = IR_COND_E; break;
        case OP_NE: *cond = IR_COND_NE; break;
        case OP_LT: *cond = IR_COND_L; break;
        case OP_GT: *cond = IR_COND_G; break;
        case OP_LE: *cond = IR_COND_LE; break;
        default: *cond = IR_COND_GE; break;
        }
        return !f->failed;
    }
    *width = c.int_width == 64 ? 64 : 32;
    *flags = 0;
    // Signedness picks the condition: the 32-bit pattern 0xFFFFFFFF is less than 1 when signed (L)
    // but not when unsigned (B).
    switch (e->op) {
    case OP_EQ: *cond = IR_COND_E; break;
    case OP_NE: *cond = IR_COND_NE; break;
    case OP_LT: *cond = c.is_signed ? IR_COND_L : IR_COND_B; break;
    case OP_GT: *cond = c.is_signed ? IR_COND_G : IR_COND_A; break;
    case OP_LE: *cond = c.is_signed ? IR_COND_LE : IR_COND_BE; break;
    default: *cond = c.is_signed ? IR_COND_GE : IR_COND_AE; break;
    }
    *left = lower_value(f, e->left);
    int64_t constant = 0;
    // The constant must fit a signed 32-bit immediate, so 3000000000 goes into a value instead. A
    // negative one is also refused for an unsigned 32-bit comparison. With an immediate, *right
    // stays -1.
    if (lower_const_int(f, e->right, &constant) && constant >= INT32_MIN && constant <= INT32_MAX &&
        (*width == 64 || c.is_signed || constant >= 0)) {
        *imm = constant;
        *flags = IRF_IMM;
        // An unsigned value above 0 (or at least 1) is one that is not 0:
        // a test against 0 for equality, which some targets branch on alone.
        if (!c.is_signed && (*imm == 0 || *imm == 1)) {
            // The old condition is kept so that the second test does not see the first one's
            // change. x >= 1 becomes x != 0 and x < 1 becomes x == 0, both with the immediate
            // reset to 0; x == 1 matches neither and keeps its 1.
            uint8_t was = *cond;
            if ((was == IR_COND_A && *imm == 0) || (was == IR_COND_AE && *imm == 1)) *cond = IR_COND_NE;
            if ((was == IR_COND_BE && *imm == 0) || (was == IR_COND_B && *imm == 1)) *cond = IR_COND_E;
            if (*cond != was) *imm = 0;
        }
    } else {
        *right = lower_value(f, e->right);
    }
    return !f->failed;
}

static void branch(IrFunc* f, uint8_t width, uint8_t flags, uint8_t cond, int32_t a, int32_t b, int64_t imm,
                   int32_t true_block, int32_t false_block) {
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_BR);
    inst->width = width;
    inst->flags = flags;
    inst->cond = cond;
    inst->a = a;
    inst->b = b;
    inst->imm = imm;
    inst->target = true_block;
    inst->target_false = false_block;
    // A branch ends its block, so nothing may be appended until a caller makes another block
    // current.
    f->cur_block = -1;
}

static bool is_comparison(const ExprNode* e) {
    // Relies on the comparison operators lying together from OP_EQ to OP_GE.
    return e->kind == EXPR_BINARY && e->op >= OP_EQ && e->op <= OP_GE;
}

void lower_cond_branch(IrFunc* f, ExprNode* e, int32_t true_block, int32_t false_block) {
    if (!lower_enter(f)) return;
    std::vector<ExprNode*> run;
    // A negation or the last operand of a run replaces e and goes round again; only the earlier
    // operands recurse. The ways out are breaks, so that lower_leave runs for each successful
    // lower_enter.
    while (e && !f->failed && f->cur_block >= 0) {
        if (e->kind == EXPR_BOOL) {
            lower_jump(f, e->bool_value ? true_block : false_block);
            break;
        }
        if (e->kind == EXPR_UNARY && e->op == OP_NOT) {
            // !a emits nothing: a is tested with the two targets exchanged.
            int32_t swap = true_block;
            true_block = false_block;
            false_block = swap;
            e = e->operand;
            continue;
        }
        if (e->kind == EXPR_BINARY && (e->op == OP_AND || e->op == OP_OR)) {
            // The left operands of the run, innermost first, each branch to a
            // block of its own where the next one is tested.
            int32_t op = e->op;
            run.clear();
            ExprNode* n = e;
            // The run stops at a different operator; an || inside an && is one operand, handled by
            // the recursive call.
            while (n && n->kind == EXPR_BINARY && n->op == op) {
                run.push_back(n);
                n = n->left;
            }
            ExprNode* first = n;
            // For a && b && c, run holds the whole expression and then a && b, and first is a. The
            // loop tests a, then b, and leaves c, the right side of run[0], for the outer loop.
            for (size_t i = run.size(); i-- > 0 && !f->failed && f->cur_block >= 0;) {
                ExprNode* operand = i + 1 == run.size() ? first : run[i + 1]->right;
                int32_t next = ir_new_block(f);
                // For && a true operand goes on to the next test and a false one leaves at once;
                // for || it is the other way round.
                if (op == OP_AND)
                    lower_cond_branch(f, operand, next, false_block);
                else
                    lower_cond_branch(f, operand, true_block, next);
                f->cur_block = next;
            }
            // The last operand branches straight to the original targets and needs no block of its
            // own.
            e = run[0]->right;
            continue;
        }
        if (is_comparison(e)) {
            IrTypeClass c = lower_classify_type(f->facts, e->left ? e->left->type : nullptr);
            // Pairs and aggregates, which lower_compare refuses, fall through and are lowered as
            // an ordinary value.
            if (!c.two_word && !c.aggregate) {
                int32_t a = -1, b = -1;
                int64_t imm = 0;
                uint8_t flags = 0, width = 0, cond = 0;
                if (lower_compare(f, e, &a, &b, &imm, &flags, &width, &cond))
                    branch(f, width, flags, cond, a, b, imm, true_block, false_block);
                break;
            }
        }
        // What remains is computed as a value and counts as true when its 32 bits are not 0.
        int32_t v = lower_value(f, e);
        branch(f, 32, IRF_IMM, IR_COND_NE, v, -1, 0, true_block, false_block);
        break;
    }
    lower_leave();
}
