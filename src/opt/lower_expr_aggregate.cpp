// Struct and array literals: built in a frame temporary, field by field and
// element by element, nested literals in place.
#include "check/layout.h"
#include "front/ast.h"
#include "opt/lower_expr_parts.h"
#include "opt/lower_facts.h"

// Builds struct and array literals in memory. lower_aggregate_literal reserves a frame temporary
// and yields its address, while lower_init_aggregate fills a given address and calls itself
// through init_part for nested literals, so these need no temporary or copy of their own. Parts
// that the literal leaves out are zero, because the destination is cleared before the parts are
// stored.
static void zero_bytes(IrFunc* f, IrAddr addr, int64_t size) {
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_ZERO);
    inst->width = 64;
    inst->imm = size;
    inst->addr = addr;
}

static bool is_literal(const ExprNode* e) {
    return e && (e->kind == EXPR_STRUCT_LITERAL || e->kind == EXPR_ARRAY_LITERAL);
}

// One part of a literal: a nested literal filled in place, anything else
// lowered and stored as type.
static void init_part(IrFunc* f, IrAddr addr, ExprNode* value, TypeRef* type) {
    if (is_literal(value)) {
        lower_init_aggregate(f, addr, value);
        return;
    }
    lower_store_value(f, addr, type, lower_expr(f, value));
}

// Also accepts an e that is no literal, whose bytes are then copied to addr. False means the
// lowering has failed and the memory may be half filled.
bool lower_init_aggregate(IrFunc* f, IrAddr addr, ExprNode* e) {
    if (f->failed || !e) return false;
    if (!lower_enter(f)) return false;
    LayoutTarget target = f->facts->layout;
    if (e->kind == EXPR_STRUCT_LITERAL) {
        Decl* decl = layout_find_struct(&target, e->type);
        if (!decl) {
            ir_refuse(f, "struct literal");
        } else {
            // Clearing has to come first, since the fields are stored over it.
            zero_bytes(f, addr, lower_size_of(f, e->type));
            for (uint64_t i = 0; i < e->init_count && !f->failed; i++) {
                TypeRef* field_type = nullptr;
                int32_t offset = layout_field_offset(&target, decl, e->inits[i].name, &field_type);
                if (offset < 0) {
                    ir_refuse(f, "struct literal field");
                    break;
                }
                IrAddr field = addr;
                field.disp += offset;
                init_part(f, field, e->inits[i].value, field_type);
            }
        }
    } else if (e->kind == EXPR_ARRAY_LITERAL && e->type && e->type->kind == TYPE_ARRAY) {
        int64_t size = lower_size_of(f, e->type->elem);
        // A full array skips the clearing, as every element is stored. Two 4-byte elements in an
        // array of four clear 16 bytes, then store at offsets 0 and 4.
        if ((int64_t)e->element_count < e->type->length) zero_bytes(f, addr, lower_size_of(f, e->type));
        for (uint64_t i = 0; i < e->element_count && !f->failed; i++) {
            IrAddr element = addr;
            element.disp += (int64_t)i * size;
            init_part(f, element, e->elements[i], e->type->elem);
        }
    } else {
        // The value of an aggregate expression is its address, which serves as the source of the
        // copy.
        int32_t source = lower_value(f, e);
        IrInst* inst = ir_append(f->blocks, f->cur_block, IR_COPY);
        inst->width = 64;
        inst->a = source;
        inst->imm = lower_size_of(f, e->type);
        inst->addr = addr;
    }
    // Refusals above break out rather than return, so that this is reached.
    lower_leave();
    return !f->failed;
}

LowerResult lower_aggregate_literal(IrFunc* f, ExprNode* e) {
    if (!f->facts->is_aggregate(f->facts->gen, e->type) || lower_size_of(f, e->type) <= 0) {
        ir_refuse(f, "this literal");
        return lower_none();
    }
    IrAddr temp = ir_addr_frame(lower_frame_temp(f, lower_size_of(f, e->type)));
    if (!lower_init_aggregate(f, temp, e)) return lower_none();
    return lower_one(ir_lea(f, temp));
}
