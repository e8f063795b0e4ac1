// Floats in SSE registers: binary operators on f64 and f32 with compares that
// treat NaN as IEEE asks, and the float register path, which computes pure
// float expressions in xmm2 to xmm7 with constants and locals as memory
// operands.
#include "x64/x64_expr_parts.h"

#include <cstring>

namespace {

enum : uint8_t {
    BIN_FLOAT_FAST = X64_STEP_FLOAT_FIRST,   // the whole expression in xmm(d + 2)
    BIN_FLOAT_REGISTERS,                     // the left operand in xmm(d + 2)
    BIN_FLOAT_OPERANDS,                      // rax and rcx
};

enum : uint8_t { FLOAT_BINARY = 1, FLOAT_NEG, FLOAT_SQRT, FLOAT_FIELD, FLOAT_ELEMENT, FLOAT_CAST, FLOAT_VALUE };

// The SSE opcode of + - * /, or 0.
int arithmetic_opcode(int32_t op) {
    switch (op) {
    case OP_ADD: return 0x58;
    case OP_SUB: return 0x5C;
    case OP_MUL: return 0x59;
    case OP_DIV: return 0x5E;
    default: return 0;
    }
}

// The operator on xmm0 (left) and xmm1 (right); the value in rax.
void float_operator(X64Gen* gen, const ExprNode* e, int32_t width) {
    ByteBuf* code = &gen->code;
    bool wide = width == 64;
    int scalar = wide ? 0xF2 : 0xF3;
    if (int opcode = arithmetic_opcode(e->op)) {
        buf_emit_bytes(code, 4, scalar, 0x0F, opcode, 0xC1);   // addsd/subsd/mulsd/divsd xmm0, xmm1 (or ss)
        x64_emit_xmm_to_rax(gen, width, 0);
        return;
    }
    // ucomisd xmm0, xmm1 (C1) or xmm1, xmm0 (C8); an unordered result sets
    // ZF, PF and CF, so every answer but != is false for NaN.
    auto compare = [&](int modrm) {
        if (wide) buf_emit_bytes(code, 1, 0x66);
        buf_emit_bytes(code, 3, 0x0F, 0x2E, modrm);
    };
    switch (e->op) {
    case OP_EQ:
        compare(0xC1);
        buf_emit_bytes(code, 8, 0x0F, 0x94, 0xC0, 0x0F, 0x9B, 0xC1, 0x20, 0xC8);   // sete al; setnp cl; and al, cl
        break;
    case OP_NE:
        compare(0xC1);
        buf_emit_bytes(code, 8, 0x0F, 0x95, 0xC0, 0x0F, 0x9A, 0xC1, 0x08, 0xC8);   // setne al; setp cl; or al, cl
        break;
    case OP_LT:
        compare(0xC8);
        buf_emit_bytes(code, 3, 0x0F, 0x97, 0xC0);   // seta al
        break;
    case OP_GT:
        compare(0xC1);
        buf_emit_bytes(code, 3, 0x0F, 0x97, 0xC0);   // seta al
        break;
    case OP_LE:
        compare(0xC8);
        buf_emit_bytes(code, 3, 0x0F, 0x93, 0xC0);   // setae al
        break;
    case OP_GE:
        compare(0xC1);
        buf_emit_bytes(code, 3, 0x0F, 0x93, 0xC0);   // setae al
        break;
    default:
        x64_error(gen, e->line, e->column, "this operator isn't supported for floats");
        return;
    }
    buf_emit_bytes(code, 3, 0x0F, 0xB6, 0xC0);       // movzx eax, al
}

// The scalar operation opcode on xmm x and a new constant in the data
// section: op xmm x, [rip+disp32].
void load_constant(X64Gen* gen, int opcode, double value, int32_t width, int32_t x) {
    int64_t offset = x64_data_float(gen, value, width);
    buf_emit_bytes(&gen->code, 4, width == 64 ? 0xF2 : 0xF3, 0x0F, opcode, 8 * x + 5);
    x64_emit_data_address(gen, offset);
}

// A one-slot variable of the expression's float type with no bound value.
LocalVar* float_variable(X64Gen* gen, const ExprNode* e, const TypeRef* type) {
    if (!e || e->kind != EXPR_IDENT) return nullptr;
    LocalVar* var = x64_find_local(gen, e->name);
    if (!var || var->slots != 1 || var->known_value || !x64_same_name(var->type, type)) return nullptr;
    return var;
}

}  // namespace

// ---- binary operators on floats --------------------------------------------------------

X64Next x64_step_binary_float(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    const ExprNode* l = f->l;
    const ExprNode* r = f->r;
    const TypeRef* lt = l->type;
    int32_t width = x64_float_width(lt);
    ByteBuf* code = &gen->code;
    switch (f->step) {
    case BIN_FLOAT_FAST:
        gen->float_depth = f->depth;
        x64_emit_xmm_to_rax(gen, width, f->depth + 2);
        return X64_DONE;
    case BIN_FLOAT_REGISTERS: {
        int32_t d = f->depth;
        gen->float_depth = d + 1;
        x64_gen_float(gen, r, d + 1);
        gen->float_depth = d;
        buf_emit_bytes(code, 6, 0x0F, 0x28, 0xC0 + d + 2, 0x0F, 0x28, 0xC8 + d + 3);   // movaps xmm0/xmm1
        float_operator(gen, e, width);
        return X64_DONE;
    }
    case BIN_FLOAT_OPERANDS:
        x64_finish_operands(m, index);
        if (width == 64)
            buf_emit_bytes(code, 10, 0x66, 0x48, 0x0F, 0x6E, 0xC0, 0x66, 0x48, 0x0F, 0x6E, 0xC9);   // movq xmm0/xmm1
        else
            buf_emit_bytes(code, 8, 0x66, 0x0F, 0x6E, 0xC0, 0x66, 0x0F, 0x6E, 0xC9);   // movd xmm0/xmm1
        float_operator(gen, e, width);
        return X64_DONE;
    default:
        break;
    }
    int32_t d = gen->float_depth;
    if (arithmetic_opcode(e->op) && x64_same_name(e->type, lt) && d <= 4 && x64_cached_pure(m, e)) {
        f->depth = d;
        f->step = BIN_FLOAT_FAST;
        x64_machine_push(m, e, X64_MODE_FLOAT)->depth = d;
        return X64_CHILD;
    }
    if (x64_same_name(r->type, lt) && d <= 3 && x64_cached_pure(m, l) && x64_cached_pure(m, r)) {
        f->depth = d;
        f->step = BIN_FLOAT_REGISTERS;
        x64_machine_push(m, l, X64_MODE_FLOAT)->depth = d;
        return X64_CHILD;
    }
    f->step = BIN_FLOAT_OPERANDS;
    if (x64_start_operands(m, index, l, r) == X64_CHILD) return X64_CHILD;
    return x64_step_binary_float(m, index);
}

// ---- the float register path -------------------------------------------------------------

X64Next x64_step_float(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    ByteBuf* code = &gen->code;
    int32_t d = f->depth;
    int32_t x = d + 2;
    int32_t width = e ? x64_float_width(e->type) : 64;
    int scalar = width == 64 ? 0xF2 : 0xF3;
    switch (f->step) {
    case FLOAT_BINARY: {
        int opcode = arithmetic_opcode(e->op);
        const ExprNode* r = e->right;
        LocalVar* var = float_variable(gen, r, e->type);
        if (r->kind == EXPR_FLOAT) {
            load_constant(gen, opcode, r->float_value, width, x);
        } else if (var && !var->is_global && !var->reg) {
            buf_emit_bytes(code, 4, scalar, 0x0F, opcode, 8 * x + 0x85);   // op xmm x, [rbp+disp32]
            x64_emit_u32(gen, (uint32_t)var->offset);
        } else {
            int32_t saved = gen->float_depth;
            gen->float_depth = d + 1;
            x64_gen_float(gen, r, d + 1);
            gen->float_depth = saved;
            buf_emit_bytes(code, 4, scalar, 0x0F, opcode, 0xC0 + 8 * x + x + 1);   // op xmm x, xmm(x + 1)
        }
        return X64_DONE;
    }
    case FLOAT_NEG:
        x64_emit_xmm_to_rax(gen, width, x);
        if (width == 64)
            buf_emit_bytes(code, 5, 0x48, 0x0F, 0xBA, 0xF8, 0x3F);   // btc rax, 63
        else
            buf_emit_bytes(code, 4, 0x0F, 0xBA, 0xF8, 0x1F);         // btc eax, 31
        x64_emit_rax_to_xmm(gen, width, x);
        return X64_DONE;
    case FLOAT_SQRT:
        buf_emit_bytes(code, 4, 0xF2, 0x0F, 0x51, 0xC0 + 9 * x);     // sqrtsd xmm x, xmm x
        return X64_DONE;
    case FLOAT_FIELD:
        buf_emit_bytes(code, 4, scalar, 0x0F, 0x10, 8 * x + 0x81);   // movsd/movss xmm x, [rcx+disp32]
        x64_emit_u32(gen, (uint32_t)f->v);
        return X64_DONE;
    case FLOAT_ELEMENT:
        buf_emit_bytes(code, 4, scalar, 0x0F, 0x10, 8 * x + 1);      // movsd/movss xmm x, [rcx]
        return X64_DONE;
    case FLOAT_CAST: {
        int32_t from = x64_float_width(e->value->type);
        if (from == 64 && width == 32)
            buf_emit_bytes(code, 4, 0xF2, 0x0F, 0x5A, 0xC0 + 9 * x);  // cvtsd2ss xmm x, xmm x
        else if (from == 32 && width == 64)
            buf_emit_bytes(code, 4, 0xF3, 0x0F, 0x5A, 0xC0 + 9 * x);  // cvtss2sd xmm x, xmm x
        return X64_DONE;
    }
    case FLOAT_VALUE:
        x64_emit_rax_to_xmm(gen, width, x);
        return X64_DONE;
    default:
        break;
    }
    if (!e || gen->failed) return X64_DONE;
    uint8_t next = FLOAT_VALUE;
    const ExprNode* child = e;
    uint8_t mode = X64_MODE_EXPR;
    if (d <= 4) {
        switch (e->kind) {
        case EXPR_FLOAT:
            load_constant(gen, 0x10, e->float_value, width, x);           // movsd/movss xmm x, [rip+disp32]
            return X64_DONE;
        case EXPR_IDENT:
            if (LocalVar* var = float_variable(gen, e, e->type)) {
                if (var->reg) {
                    buf_emit_bytes(code, 5, 0x66, width == 64 ? 0x49 : 0x41, 0x0F, 0x6E,
                                   0xC0 + 8 * x + (var->reg - 8));         // movq/movd xmm x, r
                } else if (var->is_global) {
                    buf_emit_bytes(code, 4, scalar, 0x0F, 0x10, 8 * x + 5);   // movsd/movss xmm x, [rip+disp32]
                    x64_emit_data_address(gen, var->offset);
                } else {
                    buf_emit_bytes(code, 4, scalar, 0x0F, 0x10, 8 * x + 0x85);   // movsd/movss xmm x, [rbp+disp32]
                    x64_emit_u32(gen, (uint32_t)var->offset);
                }
                return X64_DONE;
            }
            break;
        case EXPR_BINARY:
            if (arithmetic_opcode(e->op) && e->left && e->right && x64_same_name(e->left->type, e->type) &&
                x64_same_name(e->right->type, e->type)) {
                next = FLOAT_BINARY;
                child = e->left;
                mode = X64_MODE_FLOAT;
            }
            break;
        case EXPR_UNARY:
            if (e->op == OP_NEG) {
                next = FLOAT_NEG;
                child = e->operand;
                mode = X64_MODE_FLOAT;
            }
            break;
        case EXPR_CALL:
            if (width == 64 && e->callee && e->callee->kind == EXPR_IDENT && e->callee->name &&
                strcmp(e->callee->name, "sqrt_f64") == 0 && e->arg_count == 1 &&
                x64_type_is(e->args[0]->type, "f64")) {
                next = FLOAT_SQRT;
                child = e->args[0];
                mode = X64_MODE_FLOAT;
            }
            break;
        case EXPR_FIELD: {
            const ExprNode* object = e->object;
            if (e->is_enum_variant || !object) break;
            bool addressable = object->kind == EXPR_INDEX || object->kind == EXPR_FIELD ||
                               (object->kind == EXPR_UNARY && object->op == OP_DEREF);
            if (object->kind == EXPR_IDENT) {
                LocalVar* var = x64_find_local(gen, object->name);
                addressable = var && !var->reg;
            }
            Decl* d_struct = addressable ? x64_struct_of(gen, object->type) : nullptr;
            LayoutTarget target = x64_layout_target(gen);
            int32_t offset = d_struct && e->field_name ? layout_field_offset(&target, d_struct, e->field_name, nullptr)
                                                       : -1;
            if (offset >= 0) {
                f->v = offset;
                next = FLOAT_FIELD;
                child = object;
                mode = X64_MODE_ADDR;
            }
            break;
        }
        case EXPR_INDEX:
            next = FLOAT_ELEMENT;
            mode = X64_MODE_INDEX;
            break;
        case EXPR_CAST:
            if (e->value && x64_is_float_type(e->value->type) && x64_is_float_type(e->target_type)) {
                next = FLOAT_CAST;
                child = e->value;
                mode = X64_MODE_FLOAT;
            }
            break;
        default:
            break;
        }
    }
    f->step = next;
    x64_machine_push(m, child, mode)->depth = d;
    return X64_CHILD;
}
