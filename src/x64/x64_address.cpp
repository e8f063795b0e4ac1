// Addresses of the tree tier: variables, dereferences, fields and elements
// with their bounds checks, each leaving the address in rcx.
#include "x64/x64_expr_parts.h"

enum : uint8_t { ADDR_DEREF = 1, ADDR_FIELD_OF_ADDRESS = 2, ADDR_FIELD_OF_VALUE = 3 };

// The object of a field whose own address can be taken (else its value is an
// address already, as a struct a call returns).
static bool has_address(X64Gen* gen, const ExprNode* object) {
    switch (object->kind) {
    case EXPR_INDEX: case EXPR_FIELD:
        return true;
    case EXPR_UNARY:
        return object->op == OP_DEREF;
    case EXPR_IDENT:
        return x64_find_local(gen, object->name) != nullptr;
    default:
        return false;
    }
}

X64Next x64_step_address(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    switch (f->step) {
    case ADDR_DEREF:
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC1);   // mov rcx, rax
        return X64_DONE;
    case ADDR_FIELD_OF_VALUE:
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC1);   // mov rcx, rax
        [[fallthrough]];
    case ADDR_FIELD_OF_ADDRESS:
        if (f->v != 0) x64_emit3_u32(gen, 0x48, 0x81, 0xC1, (uint32_t)f->v);   // add rcx, imm32
        return X64_DONE;
    default:
        break;
    }
    if (!e || gen->failed) return X64_DONE;
    switch (e->kind) {
    case EXPR_IDENT: {
        LocalVar* var = x64_find_local(gen, e->name);
        if (!var) {
            x64_error(gen, e->line, e->column, "'%s' isn't supported by the native backend yet", e->name);
        } else if (var->reg) {
            x64_error(gen, e->line, e->column, "internal error: the address of a register variable ('%s')", e->name);
        } else if (var->is_global) {
            x64_emit3_data(gen, 0x48, 0x8D, 0x0D, var->offset);              // lea rcx, [rip+disp32]
        } else {
            x64_emit3_u32(gen, 0x48, 0x8D, 0x8D, (uint32_t)var->offset);     // lea rcx, [rbp+disp32]
        }
        return X64_DONE;
    }
    case EXPR_UNARY:
        if (e->op != OP_DEREF) break;
        if (x64_is_simple_operand(gen, e->operand) && x64_load_simple_rcx(gen, e->operand)) return X64_DONE;
        f->step = ADDR_DEREF;
        x64_machine_push(m, e->operand, X64_MODE_EXPR);
        return X64_CHILD;
    case EXPR_FIELD: {
        const ExprNode* object = e->object;
        Decl* d = object ? x64_struct_of(gen, object->type) : nullptr;
        LayoutTarget target = x64_layout_target(gen);
        int32_t offset = d && e->field_name ? layout_field_offset(&target, d, e->field_name, nullptr) : -1;
        if (offset < 0) break;
        f->v = offset;
        if (has_address(gen, object)) {
            f->step = ADDR_FIELD_OF_ADDRESS;
            x64_machine_push(m, object, X64_MODE_ADDR);
        } else {
            f->step = ADDR_FIELD_OF_VALUE;
            x64_machine_push(m, object, X64_MODE_EXPR);
        }
        return X64_CHILD;
    }
    case EXPR_INDEX:
        f->mode = X64_MODE_INDEX;
        return X64_AGAIN;
    default:
        break;
    }
    x64_error(gen, e->line, e->column, "taking the address of this isn't supported by the native backend yet");
    return X64_DONE;
}

// ---- elements ---------------------------------------------------------------------

enum : uint8_t { INDEX_TWO_WORDS = 1, INDEX_ARRAY = 2, INDEX_POINTER = 3 };

// The routine that reports an index out of bounds: an unsigned index is
// printed unsigned.
static uint64_t index_error_routine(X64Gen* gen, const ExprNode* e) {
    IntInfo info = x64_int_info(gen, e->index ? e->index->type : nullptr);
    return info.is_int && !info.is_signed ? gen->rt[RT_INDEX_ERROR_UNSIGNED] : gen->rt[RT_INDEX_ERROR];
}

// The index check of an array: the index in rcx below its fixed length.
static void check_array_index(X64Gen* gen, const ExprNode* e, int64_t length) {
    if (gen->unchecked) return;
    X64DataText where = x64_emit_location_text(gen, e->line, e->column);
    x64_emit3_u32(gen, 0x48, 0x81, 0xF9, (uint32_t)length);   // cmp rcx, imm32
    buf_emit_bytes(&gen->code, 2, 0x72, 0x19);                // jb +25
    buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC8);          // mov rax, rcx
    buf_emit_bytes(&gen->code, 1, 0xB9);                      // mov ecx, length
    x64_emit_u32(gen, (uint32_t)length);
    x64_emit3_data(gen, 0x48, 0x8D, 0x35, where.offset);      // lea rsi, [rip+disp32]
    buf_emit_bytes(&gen->code, 1, 0xBA);                      // mov edx, text length
    x64_emit_u32(gen, where.length);
    x64_emit_call_runtime(gen, index_error_routine(gen, e));
}

// rcx = rax + rcx * size: the element's address.
static void element_address(X64Gen* gen, int64_t size) {
    x64_emit_scale_rcx(gen, (uint64_t)size);
    buf_emit_bytes(&gen->code, 3, 0x48, 0x01, 0xC1);          // add rcx, rax
}

X64Next x64_step_index(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    switch (f->step) {
    case INDEX_TWO_WORDS:
        buf_emit_bytes(&gen->code, 2, 0x50, 0x52);                 // push rax; push rdx
        x64_gen_expr(gen, e->index);
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC1);           // mov rcx, rax
        buf_emit_bytes(&gen->code, 2, 0x5A, 0x58);                 // pop rdx; pop rax
        if (!gen->unchecked) {
            X64DataText where = x64_emit_location_text(gen, e->line, e->column);
            buf_emit_bytes(&gen->code, 3, 0x48, 0x39, 0xD1);       // cmp rcx, rdx
            buf_emit_bytes(&gen->code, 2, 0x72, 0x17);             // jb +23
            buf_emit_bytes(&gen->code, 6, 0x48, 0x89, 0xC8, 0x48, 0x89, 0xD1);   // mov rax, rcx; mov rcx, rdx
            x64_emit3_data(gen, 0x48, 0x8D, 0x35, where.offset);   // lea rsi, [rip+disp32]
            buf_emit_bytes(&gen->code, 1, 0xBA);                   // mov edx, text length
            x64_emit_u32(gen, where.length);
            x64_emit_call_runtime(gen, index_error_routine(gen, e));
        }
        element_address(gen, f->v);
        return X64_DONE;
    case INDEX_ARRAY:
        x64_finish_operands(m, index);
        check_array_index(gen, e, e->object->type->length);
        element_address(gen, f->v);
        return X64_DONE;
    case INDEX_POINTER:
        x64_finish_operands(m, index);
        element_address(gen, f->v);
        return X64_DONE;
    default:
        break;
    }
    if (!e || gen->failed) return X64_DONE;
    const ExprNode* object = e->object;
    const TypeRef* type = object ? object->type : nullptr;
    int64_t size = 0;
    if (x64_type_is(type, "str"))
        size = 1;
    else if (type && (type->kind == TYPE_SLICE || type->kind == TYPE_ARRAY || type->kind == TYPE_POINTER))
        size = x64_layout_size(gen, type->elem);
    if (size == 0) {
        x64_error(gen, e->line, e->column, "indexing this type isn't supported by the native backend yet");
        return X64_DONE;
    }
    f->v = size;
    if (type->kind == TYPE_NAMED || type->kind == TYPE_SLICE) {
        f->step = INDEX_TWO_WORDS;
        x64_machine_push(m, object, X64_MODE_EXPR);
        return X64_CHILD;
    }
    if (type->kind == TYPE_ARRAY) {
        LocalVar* var = object->kind == EXPR_IDENT ? x64_find_local(gen, object->name) : nullptr;
        if (var && !var->known_value && !var->reg && x64_is_aggregate(gen, var->type) &&
            !x64_is_simple_operand(gen, e->index)) {
            // The index first, then the array's own address: no operand is kept.
            x64_gen_expr(gen, e->index);
            buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC1);       // mov rcx, rax
            x64_emit_load_var(gen, var);
            check_array_index(gen, e, type->length);
            element_address(gen, size);
            return X64_DONE;
        }
        f->step = INDEX_ARRAY;
    } else {
        f->step = INDEX_POINTER;
    }
    if (x64_start_operands(m, index, object, e->index) == X64_CHILD) return X64_CHILD;
    return x64_step_index(m, index);
}
