// Addresses of the x86-32 tree tier: variables, dereferences, fields and
// elements with their bounds checks, each leaving the address in ecx; and the
// pieces of strings, slices, arrays and pointers.
#include "x86/x86_expr_parts.h"

enum : uint8_t { ADDR_DEREF = 1, ADDR_FIELD_OF_ADDRESS, ADDR_FIELD_OF_VALUE, ADDR_VALUE };

X86Next x86_step_address(X86Machine* m, uint64_t index) {
    X86Gen* gen = m->gen;
    X86Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    ByteBuf* c = &gen->code;
    switch (f->step) {
    case ADDR_DEREF:
    case ADDR_VALUE:
        buf_emit_bytes(c, 2, 0x89, 0xC1);   // mov ecx, eax
        return X86_DONE;
    case ADDR_FIELD_OF_VALUE:
        buf_emit_bytes(c, 2, 0x89, 0xC1);   // mov ecx, eax
        [[fallthrough]];
    case ADDR_FIELD_OF_ADDRESS:
        if (f->v != 0) x86_emit_alu_imm(gen, 0, X86_ECX, (uint32_t)f->v);   // add ecx, offset
        return X86_DONE;
    default:
        break;
    }
    if (!e || gen->failed) return X86_DONE;
    switch (e->kind) {
    case EXPR_IDENT: {
        LocalSlot* slot = x86_find_slot(gen, e->name);
        if (!slot) {
            x86_error(gen, e->line, e->column, "'%s' isn't supported by the 32-bit backend yet", e->name);
        } else if (slot->global) {
            buf_emit_bytes(c, 1, 0xB9);     // mov ecx, address
            x86_add_data_fixup(gen, slot->offset);
        } else {
            x86_emit_ebp_op(gen, 0x8D, X86_ECX, slot->offset);   // lea ecx, [ebp + offset]
        }
        return X86_DONE;
    }
    case EXPR_UNARY:
        if (e->op != OP_DEREF) break;
        f->step = ADDR_DEREF;
        x86_machine_push(m, e->operand, X86_MODE_EXPR);
        return X86_CHILD;
    case EXPR_FIELD: {
        const ExprNode* object = e->object;
        Decl* d = object ? x86_find_struct(gen, object->type) : nullptr;
        LayoutTarget target = x86_layout_target(gen);
        int32_t offset = d && e->field_name ? layout_field_offset(&target, d, e->field_name, nullptr) : -1;
        if (offset < 0) break;
        f->v = offset;
        bool has_address = object->kind == EXPR_IDENT || object->kind == EXPR_FIELD || object->kind == EXPR_INDEX ||
                           (object->kind == EXPR_UNARY && object->op == OP_DEREF);
        if (has_address) {
            f->step = ADDR_FIELD_OF_ADDRESS;
            x86_machine_push(m, object, X86_MODE_ADDR);
        } else {
            f->step = ADDR_FIELD_OF_VALUE;
            x86_machine_push(m, object, X86_MODE_EXPR);
        }
        return X86_CHILD;
    }
    case EXPR_INDEX:
        f->mode = X86_MODE_INDEX;
        return X86_AGAIN;
    default:
        break;
    }
    if (x86_is_aggregate(gen, e->type)) {
        f->step = ADDR_VALUE;
        x86_machine_push(m, e, X86_MODE_EXPR);
        return X86_CHILD;
    }
    x86_error(gen, e->line, e->column, "taking the address of this isn't supported by the 32-bit backend yet");
    return X86_DONE;
}

// ---- elements ---------------------------------------------------------------------------

enum : uint8_t { INDEX_POINTER = 1, INDEX_BOUNDED };

// The element size of indexing or cutting a value of the type: 1 for str, the
// element's layout size for arrays, slices and pointers, -1 for other types.
static int64_t element_size(X86Gen* gen, const TypeRef* type) {
    if (x86_type_is(type, "str")) return 1;
    if (type && (type->kind == TYPE_ARRAY || type->kind == TYPE_SLICE || type->kind == TYPE_POINTER))
        return x86_layout_size(gen, type->elem);
    return -1;
}

// ecx = eax + ecx * size.
static void element_address(X86Gen* gen, int64_t size) {
    x86_emit_mul_imm(gen, X86_ECX, (int32_t)size);
    buf_emit_bytes(&gen->code, 2, 0x01, 0xC1);   // add ecx, eax
}

// The bounds check: the index in ecx (high word in ebx for a 64-bit index)
// below the length in edx; else the index error with the index, the length and
// the place.
static void bounds_check(X86Gen* gen, const ExprNode* e, IntInfo index_info) {
    if (gen->unchecked) return;
    uint32_t text_length = 0;
    uint64_t text = x86_location_text(gen, e->line, e->column, &text_length);
    ByteBuf* c = &gen->code;
    bool wide = index_info.is_int && index_info.bits == 64;
    U64Vec failing = {};
    if (wide) {
        buf_emit_bytes(c, 2, 0x85, 0xDB);                   // test ebx, ebx
        u64vec_push(&failing, x86_emit_jcc(gen, X86_CC_NE));
    }
    buf_emit_bytes(c, 2, 0x39, 0xD1);                       // cmp ecx, edx
    uint64_t passing = x86_emit_jcc(gen, X86_CC_B);
    x86_patch_list_here(gen, &failing);
    buf_emit_bytes(c, 4, 0x89, 0xD6, 0x89, 0xC8);           // mov esi, edx; mov eax, ecx
    if (wide)
        buf_emit_bytes(c, 2, 0x89, 0xDA);                   // mov edx, ebx
    else
        x86_emit_extend_edx(gen, index_info);
    buf_emit_bytes(c, 3, 0x52, 0x50, 0x56);                 // push edx; push eax; push esi
    buf_emit_bytes(c, 1, 0x68);                             // push the location text
    x86_add_data_fixup(gen, (int64_t)text);
    buf_emit_bytes(c, 1, 0x68);                             // push its length
    buf_append_u32(c, text_length);
    bool unsigned_index = index_info.is_int && !index_info.is_signed;
    x86_emit_call_runtime(gen, unsigned_index ? gen->rt[RT_INDEX_ERROR_UNSIGNED] : gen->rt[RT_INDEX_ERROR]);
    x86_patch_rel32_here(gen, passing);
}

X86Next x86_step_index(X86Machine* m, uint64_t index) {
    X86Gen* gen = m->gen;
    X86Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    ByteBuf* c = &gen->code;
    switch (f->step) {
    case INDEX_POINTER:
        buf_emit_bytes(c, 1, 0x50);                         // push eax
        x86_gen_expr(gen, e->index);
        buf_emit_bytes(c, 3, 0x89, 0xC1, 0x58);             // mov ecx, eax; pop eax
        if (!gen->failed) element_address(gen, f->v);
        return X86_DONE;
    case INDEX_BOUNDED: {
        const TypeRef* type = e->object->type;
        if (type->kind == TYPE_ARRAY) x86_emit_mov_imm32(gen, X86_EDX, (uint32_t)type->length);
        buf_emit_bytes(c, 2, 0x50, 0x52);                   // push eax; push edx
        x86_gen_expr(gen, e->index);
        IntInfo info = x86_int_info(gen, e->index ? e->index->type : nullptr);
        if (info.is_int && info.bits == 64) buf_emit_bytes(c, 2, 0x89, 0xD3);   // mov ebx, edx
        buf_emit_bytes(c, 4, 0x89, 0xC1, 0x5A, 0x58);       // mov ecx, eax; pop edx; pop eax
        if (gen->failed) return X86_DONE;
        bounds_check(gen, e, info);
        element_address(gen, f->v);
        return X86_DONE;
    }
    default:
        break;
    }
    if (!e || gen->failed) return X86_DONE;
    const TypeRef* type = e->object ? e->object->type : nullptr;
    int64_t size = element_size(gen, type);
    if (size < 0) {
        x86_error(gen, e->line, e->column, "indexing this type isn't supported by the 32-bit backend yet");
        return X86_DONE;
    }
    f->v = size;
    f->step = type->kind == TYPE_POINTER ? INDEX_POINTER : INDEX_BOUNDED;
    x86_machine_push(m, e->object, X86_MODE_EXPR);
    return X86_CHILD;
}

// ---- pieces -------------------------------------------------------------------------------

// A start or end of a piece of a 64-bit type must have a high word of 0.
static void piece_bound(X86Gen* gen, const ExprNode* e, const ExprNode* bound) {
    x86_gen_expr(gen, bound);
    IntInfo info = x86_int_info(gen, bound ? bound->type : nullptr);
    if (info.is_int && info.bits == 64) {
        buf_emit_bytes(&gen->code, 2, 0x85, 0xD2);   // test edx, edx
        x86_emit_check(gen, X86_CC_E, e->line, e->column, "this piece reaches past what a 32-bit program can address");
    }
}

X86Next x86_step_piece(X86Machine* m, uint64_t index) {
    X86Gen* gen = m->gen;
    X86Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    const TypeRef* type = e->object ? e->object->type : nullptr;
    ByteBuf* c = &gen->code;
    if (f->step == 0) {
        int64_t size = element_size(gen, type);
        if (size <= 0) {
            x86_error(gen, e->line, e->column, "a piece of this type isn't supported by the 32-bit backend yet");
            return X86_DONE;
        }
        f->v = size;
        f->step = 1;
        x86_machine_push(m, e->object, X86_MODE_EXPR);
        return X86_CHILD;
    }
    if (gen->failed) return X86_DONE;
    int64_t size = f->v;
    if (type->kind == TYPE_ARRAY) x86_emit_mov_imm32(gen, X86_EDX, (uint32_t)type->length);
    buf_emit_bytes(c, 2, 0x50, 0x52);                       // push eax; push edx
    piece_bound(gen, e, e->start);
    buf_emit_bytes(c, 1, 0x50);                             // push eax
    piece_bound(gen, e, e->end);
    buf_emit_bytes(c, 2, 0x89, 0xC1);                       // mov ecx, eax
    if (e->inclusive) buf_emit_bytes(c, 1, 0x41);           // inc ecx
    buf_emit_bytes(c, 3, 0x58, 0x5A, 0x5E);                 // pop eax; pop edx; pop esi
    buf_emit_bytes(c, 2, 0x39, 0xC8);                       // cmp eax, ecx
    x86_emit_check(gen, X86_CC_BE, e->line, e->column, "this piece starts after it ends (or at a negative position)");
    if (type->kind != TYPE_POINTER) {
        buf_emit_bytes(c, 2, 0x39, 0xD1);                   // cmp ecx, edx
        x86_emit_check(gen, X86_CC_BE, e->line, e->column, "this piece ends past the end of what it's cut from");
    }
    buf_emit_bytes(c, 4, 0x89, 0xCA, 0x29, 0xC2);           // mov edx, ecx; sub edx, eax
    if (size > 1) x86_emit_mul_imm(gen, X86_EAX, (int32_t)size);
    buf_emit_bytes(c, 2, 0x01, 0xF0);                       // add eax, esi
    return X86_DONE;
}
