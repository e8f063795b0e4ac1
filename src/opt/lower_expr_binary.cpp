// Two-operand operators: folded constants, && and || as values, comparisons
// as set, pointer arithmetic, float and integer arithmetic. A chain written
// `a + b + c + ...` nests to the left as deep as it is long, so the operators
// of its left spine are taken in a loop, innermost first, each on the value of
// the one before.
#include <vector>

#include "codegen/backend.h"
#include "codegen/expr_facts.h"
#include "front/ast.h"
#include "opt/lower_expr_parts.h"
#include "opt/lower_facts.h"

// Lowers two-operand operators by sorting each node into a kind and handing it to the matching
// routine. lower_binary collects the left spine of arithmetic nodes, lowers the innermost left
// operand, and then feeds the running value through arithmetic_on once for each operator, which
// lowers the right operand at that point. Constants, logical operators, comparisons and pointer
// arithmetic are not part of a spine: at the top they are lowered directly, and further down they
// end it and are lowered as its first operand.
static bool is_pointer(const ExprNode* e) { return e && e->type && e->type->kind == TYPE_POINTER; }

// Relies on the comparison operators being numbered in one run from OP_EQ to OP_GE.
static bool is_comparison(int32_t op) { return op >= OP_EQ && op <= OP_GE; }

// An integer result held in one value: not two words, not an aggregate.
static bool plain_integer(const IrTypeClass& c) {
    return c.supported && c.cls == IR_INT && !c.two_word && !c.aggregate;
}

// Takes left as a value already emitted, so that chains can pass their running result; right is
// lowered here, after it. Widths below 32 are computed in 32 bits.
int32_t lower_int_binop_value(IrFunc* f, int32_t op, int32_t left, ExprNode* right, int width, bool is_signed) {
    uint8_t w = width == 64 ? 64 : 32;
    uint8_t opcode;
    switch (op) {
    case OP_ADD: opcode = IR_ADD; break;
    case OP_SUB: opcode = IR_SUB; break;
    case OP_MUL: opcode = IR_MUL; break;
    case OP_BITAND: opcode = IR_AND; break;
    case OP_BITOR: opcode = IR_OR; break;
    case OP_BITXOR: opcode = IR_XOR; break;
    case OP_DIV: opcode = is_signed ? IR_SDIV : IR_UDIV; break;
    case OP_MOD: opcode = is_signed ? IR_SMOD : IR_UMOD; break;
    case OP_SHL: opcode = IR_SHL; break;
    case OP_SHR: opcode = is_signed ? IR_SAR : IR_SHR; break;
    default:
        ir_refuse(f, "integer operator");
        return ir_imm(f, 0);
    }
    int64_t constant = 0;
    int32_t result;
    if (lower_const_int(f, right, &constant)) {
        if (op == OP_DIV || op == OP_MOD) {
            // Only a positive divisor takes the immediate form; zero and negative ones go to the
            // general instruction with the divisor in a value.
            if (constant > 0) {
                // Extending by the type's sign keeps the dividend's value, so dividing in 64 bits
                // gives the same answer: a 32-bit -7 divided by 2 is -3 either way.
                int32_t wide = w == 64 ? left : ir_widen64(f, left, is_signed);
                result = ir_binop_imm(f, opcode, 64, wide, constant);
                // A zero-extended dividend takes the shorter sequences.
                if (w != 64 && !is_signed) {
                    // Marks the division just appended, so nothing may be emitted between it and
                    // this lookup.
                    IrBlock* block = &f->blocks[f->cur_block];
                    block->insts[block->inst_count - 1].size = 32;
                }
            } else {
                result = ir_binop(f, opcode, w, left, ir_imm(f, constant));
            }
        } else if (op == OP_SHL || op == OP_SHR) {
            // The count is reduced to the operand's width: a shift by 33 becomes 1 in 32 bits and
            // stays 33 in 64.
            result = ir_binop_imm(f, opcode, w, left, constant & (w == 64 ? 63 : 31));
        } else if (constant >= INT32_MIN && constant <= INT32_MAX) {
            result = ir_binop_imm(f, opcode, w, left, constant);
        } else {
            result = ir_binop(f, opcode, w, left, lower_value(f, right));
        }
    } else {
        result = ir_binop(f, opcode, w, left, lower_value(f, right));
    }
    // These operators can carry a narrow result out of its range: 200 + 100 in an unsigned byte is
    // 300 and must become 44. And, or, xor and right shift stay in range when their operands are
    // already extended.
    if (width < 32 && (op == OP_ADD || op == OP_SUB || op == OP_MUL || op == OP_DIV || op == OP_MOD || op == OP_SHL))
        result = ir_extend_low(f, result, width, is_signed);
    return result;
}

int32_t lower_int_binop(IrFunc* f, int32_t op, ExprNode* left, ExprNode* right, int width, bool is_signed) {
    int32_t l = lower_value(f, left);
    return lower_int_binop_value(f, op, l, right, width, is_signed);
}

// `a && b`, `a || b` as a value: 1 or 0 set in two blocks that join.
static LowerResult logical_value(IrFunc* f, ExprNode* e) {
    int32_t result = ir_new_value(f, IR_INT, 0);
    // Two blocks each write the result, so it is marked as a variable and not as a value with a
    // single definition.
    f->values[result].is_var = 1;
    int32_t yes = ir_new_block(f);
    int32_t no = ir_new_block(f);
    int32_t join = ir_new_block(f);
    // The branch lowering steers control to yes or no, so the right side runs only when the left
    // has not decided.
    lower_cond_branch(f, e, yes, no);
    f->cur_block = yes;
    ir_mov(f, result, ir_imm(f, 1));
    lower_jump(f, join);
    f->cur_block = no;
    ir_mov(f, result, ir_imm(f, 0));
    lower_jump(f, join);
    // Each lower_jump left no current block; what follows the expression continues here.
    f->cur_block = join;
    return lower_one(result);
}

static LowerResult comparison_value(IrFunc* f, ExprNode* e) {
    IrTypeClass left = lower_classify_type(f->facts, e->left ? e->left->type : nullptr);
    if (left.two_word || left.aggregate) {
        ir_refuse(f, "comparing these values");
        return lower_none();
    }
    int32_t a = -1, b = -1;
    int64_t imm = 0;
    uint8_t flags = 0, width = 0, cond = 0;
    // Fills either b or imm, with flags telling which one counts, and may also choose the width
    // and condition.
    if (!lower_compare(f, e, &a, &b, &imm, &flags, &width, &cond)) return lower_none();
    int32_t dst = ir_new_value(f, IR_INT, 0);
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_SET);
    inst->width = width;
    inst->flags = flags;
    inst->cond = cond;
    inst->dst = dst;
    inst->a = a;
    inst->b = b;
    inst->imm = imm;
    return lower_one(dst);
}

static LowerResult pointer_arithmetic(IrFunc* f, ExprNode* e) {
    ExprNode* left = e->left;
    ExprNode* right = e->right;
    uint8_t opcode = e->op == OP_ADD ? IR_ADD : IR_SUB;
    if (is_pointer(left) && is_pointer(right)) {
        int64_t size = lower_size_of(f, left->type->elem);
        int32_t a = lower_value(f, left);
        int32_t b = lower_value(f, right);
        int32_t difference = ir_binop(f, IR_SUB, 64, a, b);
        // The byte difference becomes a count of elements: 24 bytes apart with 8-byte elements is
        // 3. The division is signed because the left pointer may be the lower one.
        if (size >= 2) difference = ir_binop_imm(f, IR_SDIV, 64, difference, size);
        return lower_one(difference);
    }
    bool pointer_left = is_pointer(left);
    ExprNode* pointer = pointer_left ? left : right;
    ExprNode* other = pointer_left ? right : left;
    int64_t size = lower_size_of(f, pointer->type->elem);
    // An element without a size steps by single bytes.
    if (size <= 0) size = 1;
    int64_t constant = 0;
    if (lower_const_int(f, other, &constant)) {
        int64_t scaled = 0;
        // A constant step is scaled at compile time: adding 3 to a pointer to 8-byte elements adds
        // 24. If the product does not fit 32 bits, the general path below multiplies at run time.
        if (lower_fits32(constant, size, 0, &scaled)) {
            int32_t p = lower_value(f, pointer);
            return lower_one(ir_binop_imm(f, opcode, 64, p, scaled));
        }
    }
    // The operands are lowered in the order they are written; the pointer is
    // the left source all the same.
    int32_t p = -1, o = -1;
    if (pointer_left) {
        p = lower_value(f, pointer);
        o = lower_value64(f, other);
    } else {
        o = lower_value64(f, other);
        p = lower_value(f, pointer);
    }
    if (size > 1) o = ir_binop_imm(f, IR_MUL, 64, o, size);
    return lower_one(ir_binop(f, opcode, 64, p, o));
}

// The arithmetic of e (float or integer) on a left value already lowered.
static LowerResult arithmetic_on(IrFunc* f, ExprNode* e, int32_t left) {
    IrTypeClass result = lower_classify_type(f->facts, e->type);
    if (result.supported && result.cls == IR_FLOAT) {
        uint8_t opcode;
        switch (e->op) {
        case OP_ADD: opcode = IR_FADD; break;
        case OP_SUB: opcode = IR_FSUB; break;
        case OP_MUL: opcode = IR_FMUL; break;
        case OP_DIV: opcode = IR_FDIV; break;
        default:
            ir_refuse(f, "float operator");
            return lower_none();
        }
        int32_t right = lower_value(f, e->right);
        return lower_one(lower_float_op(f, opcode, (uint8_t)result.float_width, left, right));
    }
    int width = result.int_width;
    if (type_is_named(e->left ? e->left->type : nullptr, "bool") &&
        (e->op == OP_BITAND || e->op == OP_BITOR || e->op == OP_BITXOR))
        width = 32;
    return lower_one(lower_int_binop_value(f, e->op, left, e->right, width, result.is_signed));
}

// What kind of operator e is, by the order in which the kinds are tried.
enum BinaryKind { BIN_CONSTANT, BIN_LOGICAL, BIN_COMPARE, BIN_POINTER, BIN_FLOAT, BIN_INTEGER, BIN_OTHER };

// The order matters: comparisons, logical operators and pointer differences can have integer types
// too, and would be taken for plain arithmetic if that were tested first. The constant is
// meaningful only with BIN_CONSTANT.
static BinaryKind binary_kind(IrFunc* f, ExprNode* e, int64_t* constant, ExprFactCache* cache) {
    IrTypeClass result = lower_classify_type(f->facts, e->type);
    if (plain_integer(result) && f->facts->const_int(f->facts->gen, e, constant, cache)) return BIN_CONSTANT;
    if (e->op == OP_AND || e->op == OP_OR) return BIN_LOGICAL;
    if (is_comparison(e->op)) return BIN_COMPARE;
    if ((e->op == OP_ADD || e->op == OP_SUB) && (is_pointer(e->left) || is_pointer(e->right)) &&
        !(result.supported && result.cls == IR_FLOAT))
        return BIN_POINTER;
    if (result.supported && result.cls == IR_FLOAT) {
        IrTypeClass left = lower_classify_type(f->facts, e->left ? e->left->type : nullptr);
        // Both sides must already share one float width, as no conversion is inserted here.
        if (!left.supported || left.cls != IR_FLOAT || left.float_width != result.float_width) return BIN_OTHER;
        return BIN_FLOAT;
    }
    if (plain_integer(result)) return BIN_INTEGER;
    return BIN_OTHER;
}

// For a - b + c the spine holds the addition and then the subtraction; a is lowered first, b is
// subtracted from it, and c is added to that. A long chain therefore uses one level of the depth
// limit, not one for each operator.
LowerResult lower_binary(IrFunc* f, ExprNode* e) {
    // The left spine of float and integer arithmetic, outermost first. The
    // folding answers of the whole tree are kept in cache by the first
    // question, so each node of the spine is asked about once.
    std::vector<ExprNode*> spine;
    ExprFactCache cache = {};
    for (ExprNode* n = e;;) {
        int64_t constant = 0;
        BinaryKind kind = binary_kind(f, n, &constant, &cache);
        if (kind != BIN_FLOAT && kind != BIN_INTEGER) {
            // A node of another kind below the top ends the spine unpushed. In 2 * 3 + x the
            // product folds, so it is left to be lowered as the constant 6.
            if (n != e) break;
            // The cache is released on both ways out of the loop, before any operand is lowered.
            expr_facts_free(&cache);
            switch (kind) {
            case BIN_CONSTANT: return lower_one(ir_imm(f, constant));
            case BIN_LOGICAL: return logical_value(f, e);
            case BIN_COMPARE: return comparison_value(f, e);
            case BIN_POINTER: return pointer_arithmetic(f, e);
            default:
                ir_refuse(f, "operator on this type (line %d)", e->line);
                return lower_none();
            }
        }
        spine.push_back(n);
        if (!n->left || n->left->kind != EXPR_BINARY) break;
        n = n->left;
    }
    expr_facts_free(&cache);
    int32_t value = lower_value(f, spine.back()->left);
    // Runs from the innermost operator outwards, so operands are evaluated in the order they are
    // written.
    for (size_t i = spine.size(); i-- > 0;) {
        if (f->failed) return lower_none();
        LowerResult r = arithmetic_on(f, spine[i], value);
        if (!r.has_value) return lower_none();
        value = r.first;
    }
    return lower_one(value);
}
