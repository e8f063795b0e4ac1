// The expression compiler of the x86-32 tree tier: its steps' table for the
// shared work-stack machine (codegen/expr_machine.h), the operand loader, the
// public entry points, and the expression kinds other than operators,
// addresses and conversions (literals, names, fields, elements, struct and
// list literals, sizeof, the array-to-slice conversion).
//
// Every operand other than the one a chain continues in is compiled by a
// nested call, whose depth the parser's nesting bound limits. The bytes are
// those of compiling each node by recursion.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/lookups.h"
#include "x86/x86_expr_parts.h"

// ---- operands ------------------------------------------------------------------------

enum : uint8_t { OPERANDS_WIDE = 1, OPERANDS_RIGHT_LITERAL, OPERANDS_RIGHT_SLOT, OPERANDS_STACK };

// A frame slot of class 1 that a right operand names: loaded straight into ecx.
static const LocalSlot* right_frame_slot(X86Gen* gen, const ExprNode* right) {
    if (!right || right->kind != EXPR_IDENT) return nullptr;
    const LocalSlot* slot = x86_find_slot(gen, right->name);
    // Globals and constants have no ebp-relative place to load from, and wider values don't fit in
    // ecx; these fall back to the stack case.
    if (!slot || slot->global || slot->constant || x86_value_class(gen, slot->type) != X86_CLASS_WORD) return nullptr;
    return slot;
}

// Only the left operand becomes a child frame here, so a long left-leaning chain grows the work
// stack and not the C++ stack. The case chosen is kept in f->ocase for x86_finish_operands, which
// the step must call once the left value is in eax.
X86Next x86_start_operands(X86Machine* m, uint64_t index, const ExprNode* left, const ExprNode* right, bool wide) {
    X86Gen* gen = m->gen;
    X86Frame* f = &m->frames[index];
    f->l = x86_bound_value(gen, left);
    f->r = x86_bound_value(gen, right);
    f->wide = wide;
    // Wide is tested first, so a literal or a slot on the right also takes the two-word path in a
    // wide operation.
    if (wide)
        f->ocase = OPERANDS_WIDE;
    else if (f->r && f->r->kind == EXPR_INT)
        f->ocase = OPERANDS_RIGHT_LITERAL;
    else if (right_frame_slot(gen, f->r))
        f->ocase = OPERANDS_RIGHT_SLOT;
    else
        f->ocase = OPERANDS_STACK;
    x86_machine_push(m, f->l, X86_MODE_EXPR);
    return X86_CHILD;
}

// edx = the high word of a value of the type unless it has two words already.
static void widen(X86Gen* gen, const TypeRef* type) {
    // An i32 of -1 gets FFFFFFFF in edx and stays -1, while a u32 with the same bits gets 0.
    if (x86_value_class(gen, type) != X86_CLASS_PAIR) x86_emit_extend_edx(gen, x86_int_info(gen, type));
}

// Leaves the left value in eax and the right in ecx, or for a wide pair the left in edx:eax and
// the right in ecx:ebx. Runs after the left child has finished.
void x86_finish_operands(X86Machine* m, uint64_t index) {
    X86Gen* gen = m->gen;
    X86Frame* f = &m->frames[index];
    const ExprNode* left = f->l;
    const ExprNode* right = f->r;
    ByteBuf* c = &gen->code;
    switch (f->ocase) {
    case OPERANDS_WIDE:
        widen(gen, left ? left->type : nullptr);
        // The right operand's code is free to use eax and edx, so the left value waits on the
        // stack. It is widened first, so that two words are there to pop.
        x86_emit_push_pair(gen);
        x86_gen_expr(gen, right);
        widen(gen, right ? right->type : nullptr);
        // The right value has to leave edx:eax before the pops bring the left one back.
        buf_emit_bytes(c, 6, 0x89, 0xC3, 0x89, 0xD1, 0x58, 0x5A);   // mov ebx, eax; mov ecx, edx; pop eax; pop edx
        break;
    case OPERANDS_RIGHT_LITERAL:
        // Loads ecx without touching eax, so the left value needs no push; only the low 32 bits of
        // the literal are used.
        x86_emit_mov_imm32(gen, X86_ECX, (uint32_t)right->int_value);
        break;
    case OPERANDS_RIGHT_SLOT: {
        // The frame keeps the case but not the slot, so the lookup that chose this case is done
        // again.
        const LocalSlot* slot = right_frame_slot(gen, right);
        IntInfo info = x86_int_info(gen, slot->type);
        // Extending by the slot's width fills all of ecx: an i16 has size 2, giving width 16 and a
        // sign-extending load. A bool is not an integer here and is zero-extended.
        x86_emit_load_ext(gen, X86_ECX, 8 * x86_layout_size(gen, slot->type), info.is_int && info.is_signed, X86_EBP,
                          slot->offset);
        break;
    }
    default:
        // The push and the pop must stay paired, or esp is off for the code that follows.
        buf_emit_bytes(c, 1, 0x50);               // push eax
        x86_gen_expr(gen, right);
        buf_emit_bytes(c, 3, 0x89, 0xC1, 0x58);   // mov ecx, eax; pop eax
        break;
    }
}

static X86Next step_operands(X86Machine* m, uint64_t index) {
    X86Frame* f = &m->frames[index];
    if (f->step == 0) {
        if (m->gen->failed) return X86_DONE;
        // The step is advanced before the child is pushed, so the next visit to this frame
        // finishes the operands.
        f->step = 1;
        return x86_start_operands(m, index, f->l, f->r, f->wide);
    }
    if (!m->gen->failed) x86_finish_operands(m, index);
    return X86_DONE;
}

// The steps by mode.
static constexpr ExprStep<X86Gen> steps[] = {x86_step_expr, x86_step_address, x86_step_index, x86_step_cond,
                                              step_operands};

// The machine picks a step function by its mode, so the order of the steps table must follow the
// X86_MODE_ values.
void x86_machine_init(X86Machine* m, X86Gen* gen) { expr_machine_init(m, gen, steps); }

// ---- entry points ---------------------------------------------------------------------

static void run_one(X86Gen* gen, const ExprNode* e, uint8_t mode) {
    // Each entry call runs a machine of its own, so a nested x86_gen_expr doesn't touch the frames
    // of the one that called it.
    X86Machine m;
    x86_machine_init(&m, gen);
    x86_machine_push(&m, e, mode);
    x86_machine_run(&m);
}

// The value ends in eax, or in edx:eax when it has two words. After an error nothing more is
// emitted.
void x86_gen_expr(X86Gen* gen, const ExprNode* expr) {
    if (!expr || gen->failed) return;
    run_one(gen, expr, X86_MODE_EXPR);
}

void x86_gen_binary(X86Gen* gen, const ExprNode* expr) { x86_gen_expr(gen, expr); }

// Leaves the address in ecx, where step_field and the EXPR_INDEX case read the value from.
void x86_gen_address(X86Gen* gen, const ExprNode* expr) {
    if (!expr || gen->failed) return;
    run_one(gen, expr, X86_MODE_ADDR);
}

void x86_gen_index_address(X86Gen* gen, const ExprNode* expr) {
    if (!expr || gen->failed) return;
    run_one(gen, expr, X86_MODE_INDEX);
}

void x86_gen_operands(X86Gen* gen, const ExprNode* left, const ExprNode* right, bool wide) {
    if (gen->failed) return;
    X86Machine m;
    x86_machine_init(&m, gen);
    // There is no expression node for this frame: the operands travel in its l, r and wide fields,
    // which must be set before the machine runs.
    X86Frame* f = x86_machine_push(&m, nullptr, X86_MODE_OPERANDS);
    f->l = left;
    f->r = right;
    f->wide = wide;
    x86_machine_run(&m);
}

void x86_gen_cond_jump(X86Gen* gen, const ExprNode* cond, int32_t sense, U64Vec* list) {
    if (!cond || gen->failed) return;
    X86Machine m;
    x86_machine_init(&m, gen);
    // The list belongs to the machine, so all frames of this run share it, while sense is set on
    // the first frame only.
    m.list = list;
    x86_machine_push(&m, cond, X86_MODE_COND)->sense = sense;
    x86_machine_run(&m);
}

// ---- names -----------------------------------------------------------------------------

static X86Next step_name(X86Machine* m, uint64_t index) {
    X86Gen* gen = m->gen;
    X86Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    // Slots are searched before functions, so a variable hides a function of the same name.
    if (LocalSlot* slot = x86_find_slot(gen, e->name)) {
        if (slot->constant) {
            // A constant has its expression compiled in its place: the same frame starts over with
            // that node, without a child frame or a nested call.
            f->e = slot->constant;
            return X86_AGAIN;
        }
        x86_load_slot(gen, slot);
        return X86_DONE;
    }
    if (e->type && e->type->kind == TYPE_FN) {
        // External functions are looked up before the program's own.
        if (Decl* external = x64_find_extern(gen->decls, e->name)) {
            if (gen->freestanding) {
                x86_error(gen, e->line, e->column, "a freestanding program has no libraries to call into");
                gen->target_error = 1;
            } else if (is_archive_or_object_name(external->library)) {
                x86_error(gen, e->line, e->column, "linking a static library (%s) into a 32-bit program isn't supported yet",
                          external->library);
            } else {
                // Opcode A1 reads memory, so eax receives the function address stored in the
                // import slot, not the address of the slot.
                buf_emit_bytes(&gen->code, 1, 0xA1);   // mov eax, [import slot]
                x86_add_import_fixup(gen, x86_import(gen, external->library,
                                                     external->symbol ? external->symbol : external->name));
            }
            return X86_DONE;
        }
        int32_t function = x86_name_index(gen, e->name);
        if (function >= 0) {
            // Marks the function as one whose address escapes; unlike the import case, B8 below
            // loads the address itself as an immediate.
            gen->func_address_taken[function] = 1;
            buf_emit_bytes(&gen->code, 1, 0xB8);       // mov eax, the C-callable entry
            x86_add_callback_fixup(gen, function);
            return X86_DONE;
        }
        x86_error(gen, e->line, e->column, "'%s' isn't a function the 32-bit backend knows", e->name);
        return X86_DONE;
    }
    x86_error(gen, e->line, e->column, "'%s' isn't supported by the 32-bit backend yet", e->name);
    return X86_DONE;
}

// ---- fields ------------------------------------------------------------------------------

enum : uint8_t { FIELD_SLICE_LEN = 1, FIELD_LOAD = 2 };

// Runs in up to two visits: the first answers constants at once or pushes a child, and f->step
// tells the second whether to take a slice's length or load from the address in ecx.
static X86Next step_field(X86Machine* m, uint64_t index) {
    X86Gen* gen = m->gen;
    X86Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    if (f->step == FIELD_SLICE_LEN) {
        // A slice value is its address in eax and its length in edx. The length moves down and a
        // zero high word makes it a 64-bit result.
        buf_emit_bytes(&gen->code, 4, 0x89, 0xD0, 0x31, 0xD2);   // mov eax, edx; xor edx, edx
        return X86_DONE;
    }
    if (f->step == FIELD_LOAD) {
        if (!gen->failed) x86_load_var(gen, f->t, X86_ECX, 0);
        return X86_DONE;
    }
    if (e->is_enum_variant && e->object && e->object->kind == EXPR_IDENT) {
        int64_t value;
        // If the name is not a known variant, control falls through to the ordinary field
        // handling.
        if (x86_enum_variant_value(gen, e->object->name, e->field_name, &value)) {
            x86_emit_load_imm(gen, X86_EAX, (uint32_t)value);
            return X86_DONE;
        }
    }
    const TypeRef* object_type = e->object ? e->object->type : nullptr;
    if (e->field_name && strcmp(e->field_name, "len") == 0 && object_type) {
        // An array's length is part of its type, so no code is emitted for the object itself.
        if (object_type->kind == TYPE_ARRAY) {
            x86_emit_load_imm(gen, X86_EAX, (uint32_t)object_type->length);
            buf_emit_bytes(&gen->code, 2, 0x31, 0xD2);          // xor edx, edx
            return X86_DONE;
        }
        if (object_type->kind == TYPE_SLICE) {
            f->step = FIELD_SLICE_LEN;
            x86_machine_push(m, e->object, X86_MODE_EXPR);
            return X86_CHILD;
        }
    }
    Decl* d = x86_find_struct(gen, object_type);
    TypeRef* field_type = nullptr;
    LayoutTarget target = x86_layout_target(gen);
    // The test on d must come first, as the layout lookup needs the declaration. A negative offset
    // means there is no such field; the same call fills in field_type.
    if (!d || !e->field_name || layout_field_offset(&target, d, e->field_name, &field_type) < 0) {
        x86_error(gen, e->line, e->column, "this field access isn't supported by the 32-bit backend yet");
        return X86_DONE;
    }
    // The type is stored in the frame because the locals of this visit are gone when the load step
    // runs.
    f->t = field_type;
    f->step = FIELD_LOAD;
    // The same node is pushed in address mode, which x86_step_address handles, so this function
    // doesn't call itself endlessly.
    x86_machine_push(m, e, X86_MODE_ADDR);
    return X86_CHILD;
}

// ---- literals -----------------------------------------------------------------------------

static void lea_ebp(X86Gen* gen, int32_t reg, int32_t displacement) { x86_emit_ebp_op(gen, 0x8D, reg, displacement); }

// The value of a struct literal is the address of a block in the frame. The block is zeroed first,
// so fields without an initializer read as zero.
static void struct_literal(X86Gen* gen, const ExprNode* e) {
    Decl* d = x86_find_struct(gen, e->type);
    int32_t size = d ? x86_layout_size(gen, e->type) : 0;
    if (size <= 0) {
        if (!x86_type_supported(gen, e->type)) x86_error_unsupported_type(gen, e->type, e->line, e->column);
        x86_error(gen, e->line, e->column, "this struct literal isn't supported by the 32-bit backend yet");
        return;
    }
    // Rounds up to words of 8 bytes: a size of 12 takes (12 + 7) / 8 = 2 words, or 16 bytes.
    int32_t base = x86_take_frame_words(gen, ((int64_t)size + 7) / 8);
    lea_ebp(gen, X86_EDI, base);                                    // lea edi, [ebp + base]
    x86_emit_mov_imm32(gen, X86_ECX, (uint32_t)size);              // mov ecx, size
    // rep stosb writes al to ecx bytes from edi on, so the three registers must be set before it.
    buf_emit_bytes(&gen->code, 4, 0x31, 0xC0, 0xF3, 0xAA);          // xor eax, eax; rep stosb
    LayoutTarget target = x86_layout_target(gen);
    for (uint64_t i = 0; i < e->init_count && !gen->failed; i++) {
        const StructInit* init = &e->inits[i];
        x86_gen_expr(gen, init->value);
        TypeRef* field_type = nullptr;
        int32_t offset = init->name ? layout_field_offset(&target, d, init->name, &field_type) : -1;
        if (offset < 0) {
            x86_error(gen, e->line, e->column, "this struct literal isn't supported by the 32-bit backend yet");
            return;
        }
        // Fields are addressed from ebp, so stores don't depend on what the initializers' code
        // left in other registers.
        x86_store_var(gen, field_type, X86_EBP, base + offset);
    }
    // Loaded last, since the initializers have overwritten eax.
    lea_ebp(gen, X86_EAX, base);                                    // lea eax, [ebp + base]
}

// Leaves the address of the elements in eax; a slice also gets its element count in edx, while an
// array's length stays in its type.
static void array_literal(X86Gen* gen, const ExprNode* e) {
    const TypeRef* type = e->type;
    const TypeRef* elem = type && (type->kind == TYPE_ARRAY || type->kind == TYPE_SLICE) ? type->elem : nullptr;
    if (!elem) {
        x86_error(gen, e->line, e->column, "this list literal isn't supported by the 32-bit backend yet");
        return;
    }
    uint64_t n = e->element_count;
    // Held in 64 bits so that the products with n below are not computed in 32.
    int64_t size = x86_layout_size(gen, elem);
    if (n == 0 || size == 0) {
        // Elements of no size have no place: they are compiled for their
        // effects, and the list is a null address.
        for (uint64_t i = 0; i < n && !gen->failed; i++) x86_gen_expr(gen, e->elements[i]);
        buf_emit_bytes(&gen->code, 2, 0x31, 0xC0);                  // xor eax, eax
        // A slice of three empty structs still has length 3, so edx keeps the count even though
        // the address is null.
        if (n == 0 || type->kind != TYPE_SLICE)
            buf_emit_bytes(&gen->code, 2, 0x31, 0xD2);              // xor edx, edx
        else
            x86_emit_mov_imm32(gen, X86_EDX, (uint32_t)n);
        return;
    }
    int32_t base = x86_take_frame_words(gen, (size * (int64_t)n + 7) / 8);
    for (uint64_t i = 0; i < n && !gen->failed; i++) {
        x86_gen_expr(gen, e->elements[i]);
        // Element i lies size * i bytes above base: with 4-byte elements, the third is at base +
        // 8.
        x86_store_var(gen, elem, X86_EBP, base + (int32_t)(size * (int64_t)i));
    }
    lea_ebp(gen, X86_EAX, base);                                    // lea eax, [ebp + base]
    // Set after the loop, because the elements' code uses edx.
    if (type->kind == TYPE_SLICE) x86_emit_mov_imm32(gen, X86_EDX, (uint32_t)n);
}

static void string_literal(X86Gen* gen, const ExprNode* e) {
    x86_data_align8(gen);
    // Taken after the alignment and before the append, so it is the offset of the first byte.
    // Every literal adds its own copy.
    uint64_t offset = gen->data.length;
    buf_append(&gen->data, e->string_bytes, e->string_length);
    static const uint8_t nul = 0;
    // The closing zero byte is not part of the length: "abc" takes four bytes of data but edx gets
    // 3.
    buf_append(&gen->data, &nul, 1);
    buf_emit_bytes(&gen->code, 1, 0xB8);                            // mov eax, address
    x86_add_data_fixup(gen, (int64_t)offset);
    x86_emit_mov_imm32(gen, X86_EDX, (uint32_t)e->string_length);  // mov edx, length
}

static void float_literal(X86Gen* gen, const ExprNode* e) {
    uint64_t bits;
    double value = e->float_value;
    memcpy(&bits, &value, 8);
    if (x86_type_is(e->type, "f64")) {
        // Low word in eax and high word in edx, as x86_emit_pair_to_xmm0 expects. For 1.0 the bits
        // are 3FF00000 00000000, so eax is 0 and edx 3FF00000h.
        x86_emit_load_imm(gen, X86_EAX, (uint32_t)bits);
        x86_emit_load_imm(gen, X86_EDX, (uint32_t)(bits >> 32));
    } else if (x86_type_is(e->type, "f32")) {
        // Rounds to single precision before the bits are taken; half of the f64's bits would be a
        // different number. 1.0 becomes 3F800000h.
        float single = (float)value;
        uint32_t bits32;
        memcpy(&bits32, &single, 4);
        x86_emit_load_imm(gen, X86_EAX, bits32);
    } else {
        x86_emit_load_imm(gen, X86_EAX, (uint32_t)bits);
    }
}

static void size_of(X86Gen* gen, const ExprNode* e) {
    if (!x86_type_supported(gen, e->type_operand)) {
        x86_error_unsupported_type(gen, e->type_operand, e->line, e->column);
        return;
    }
    x86_emit_mov_imm32(gen, X86_EAX, (uint32_t)x86_layout_size(gen, e->type_operand));
    // The size fills only eax, so a 64-bit result needs its high word cleared.
    if (x86_value_class(gen, e->type) == X86_CLASS_PAIR) buf_emit_bytes(&gen->code, 2, 0x31, 0xD2);   // xor edx, edx
}

// ---- the expression kinds ---------------------------------------------------------------

X86Next x86_step_expr(X86Machine* m, uint64_t index) {
    X86Gen* gen = m->gen;
    X86Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    // Null is tested only on the first visit, as a frame that got further has a node. Kinds with
    // later steps check for failure themselves where they emit a load.
    if (f->step == 0 && (!e || gen->failed)) return X86_DONE;
    switch (e->kind) {
    case EXPR_INT:
        x86_emit_load_imm(gen, X86_EAX, (uint32_t)e->int_value);
        // Both words are set whatever the literal's type: -1 fills eax and edx with FFFFFFFF, and
        // 5 leaves edx zero.
        x86_emit_load_imm(gen, X86_EDX, (uint32_t)((uint64_t)e->int_value >> 32));
        return X86_DONE;
    case EXPR_FLOAT:
        float_literal(gen, e);
        return X86_DONE;
    case EXPR_STRING:
        string_literal(gen, e);
        return X86_DONE;
    case EXPR_BOOL:
        x86_emit_load_imm(gen, X86_EAX, e->bool_value ? 1 : 0);
        return X86_DONE;
    case EXPR_IDENT:
        return step_name(m, index);
    case EXPR_BINARY:
        return x86_step_binary(m, index);
    case EXPR_UNARY:
        return x86_step_unary(m, index);
    case EXPR_CALL:
        x86_gen_call(gen, e);
        return X86_DONE;
    case EXPR_FIELD:
        return step_field(m, index);
    case EXPR_INDEX:
        if (f->step == 0) {
            f->step = 1;
            // Pushes the same node in index mode to get the element's address; the second visit
            // then loads the value through ecx.
            x86_machine_push(m, e, X86_MODE_INDEX);
            return X86_CHILD;
        }
        if (!gen->failed) x86_load_var(gen, e->type, X86_ECX, 0);
        return X86_DONE;
    case EXPR_STRUCT_LITERAL:
        struct_literal(gen, e);
        return X86_DONE;
    case EXPR_ARRAY_LITERAL:
        array_literal(gen, e);
        return X86_DONE;
    case EXPR_CAST:
        return x86_step_cast(m, index);
    case EXPR_SIZEOF:
        size_of(gen, e);
        return X86_DONE;
    case EXPR_PIECE:
        return x86_step_piece(m, index);
    case EXPR_CONVERT: {
        if (f->step == 0) {
            f->step = 1;
            x86_machine_push(m, e->value, X86_MODE_EXPR);
            return X86_CHILD;
        }
        const TypeRef* from = e->value ? e->value->type : nullptr;
        // An array value is already its address in eax, so adding the length in edx turns it into
        // a slice: an array of five elements gets edx = 5.
        x86_emit_mov_imm32(gen, X86_EDX, (uint32_t)(from && from->kind == TYPE_ARRAY ? from->length : 0));
        return X86_DONE;
    }
    default:
        x86_error(gen, e->line, e->column, "this kind of expression isn't supported by the 32-bit backend yet");
        return X86_DONE;
    }
}
