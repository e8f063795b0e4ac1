// The expression compiler of the tree tier: its steps' table for the shared
// work-stack machine (codegen/expr_machine.h), the operand loader, the public
// entry points, and the expression kinds other than operators and conversions
// (literals, names, fields, elements, struct and list literals, sizeof,
// pieces, the array-to-slice conversion).
//
// Every operand other than the one a chain continues in is compiled by a
// nested call, whose depth the parser's nesting bound limits. The bytes are
// those of compiling each node by recursion.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "link/static_lib.h"
#include "x64/x64_expr_parts.h"

// ---- operands -------------------------------------------------------------------

enum : uint8_t { OPERANDS_SIMPLE_RIGHT = 1, OPERANDS_SIMPLE_LEFT = 2, OPERANDS_SCRATCH = 3, OPERANDS_STACK = 4 };

// Gets left into rax and right into rcx with the cheapest of four plans and records the plan in
// ocase for x64_finish_operands. X64_CHILD means left was pushed and the finish must run after it;
// X64_DONE means both registers are already loaded. Callers set their next step before the call,
// so the frame resumes in the right place.
X64Next x64_start_operands(X64Machine* m, uint64_t index, const ExprNode* left, const ExprNode* right) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    f->l = left;
    f->r = right;
    if (x64_is_simple_operand(gen, right)) {
        f->ocase = OPERANDS_SIMPLE_RIGHT;
    } else if (x64_is_simple_operand(gen, left)) {
        f->ocase = OPERANDS_SIMPLE_LEFT;
        // Right goes first here, so compiling the simple left operand afterwards must leave rcx
        // untouched. Both are nested calls, no child is pushed, and the finish step has nothing
        // left to do for this plan.
        x64_gen_expr(gen, right);
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC1);   // mov rcx, rax
        x64_gen_expr(gen, left);
        return X64_DONE;
    } else if (gen->scratch_depth <= 2 && x64_expr_is_leaf(gen, right, 0)) {
        // Depth 0, 1 or 2 picks r9, r10 or r11 to hold left while right is compiled. Calling
        // conventions on x86-64 let a callee overwrite these registers, so this plan depends on
        // right being a leaf.
        f->ocase = OPERANDS_SCRATCH;
        // The finish step runs after the child, so the register number is fixed now and kept in
        // the frame.
        f->depth = gen->scratch_depth;
    } else {
        // With no scratch register free, or a right operand that isn't a leaf, left waits on the
        // machine stack, which nests to any depth.
        f->ocase = OPERANDS_STACK;
    }
    x64_machine_push(m, left, X64_MODE_EXPR);
    return X64_CHILD;
}

// Runs once left's value is in rax and ends with left in rax and right in rcx, whichever plan
// x64_start_operands chose.
void x64_finish_operands(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* right = f->r;
    switch (f->ocase) {
    case OPERANDS_SIMPLE_RIGHT:
        // When the direct load into rcx declines, left is parked in rcx, right is compiled into
        // rax, and the exchange puts both where they belong. Compiling right must therefore not
        // change rcx.
        if (!x64_load_simple_rcx(gen, right)) {
            buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC1);   // mov rcx, rax
            x64_gen_expr(gen, right);
            buf_emit_bytes(&gen->code, 2, 0x48, 0x91);         // xchg rax, rcx
        }
        break;
    case OPERANDS_SCRATCH: {
        int32_t d = f->depth;
        // The register number is added into the ModRM byte: d = 1 gives C2, which is r10 under
        // this REX prefix. The move back below adds 8 * d because there the register sits in the
        // reg field.
        buf_emit_bytes(&gen->code, 3, 0x49, 0x89, 0xC1 + d);    // mov r(9 + d), rax
        // Raised while right is compiled, so that operands nested inside it take the next register
        // instead of overwriting this one, and put back right after.
        gen->scratch_depth = d + 1;
        x64_gen_expr(gen, right);
        gen->scratch_depth = d;
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC1);        // mov rcx, rax
        buf_emit_bytes(&gen->code, 3, 0x4C, 0x89, 0xC8 + 8 * d);   // mov rax, r(9 + d)
        break;
    }
    case OPERANDS_STACK:
        // The push and pop must stay paired around right; its result moves to rcx before the pop
        // because the pop overwrites rax.
        buf_emit_bytes(&gen->code, 1, 0x50);                    // push rax
        x64_gen_expr(gen, right);
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC1);        // mov rcx, rax
        buf_emit_bytes(&gen->code, 1, 0x58);                    // pop rax
        break;
    // OPERANDS_SIMPLE_LEFT ends up here: x64_start_operands already loaded both registers.
    default:
        break;
    }
}

// Serves a frame that has no expression of its own, just the pair in l and r. When the start step
// answers X64_DONE, control falls through to the finish at once, since no child will bring the
// machine back.
static X64Next step_operands(X64Machine* m, uint64_t index) {
    X64Frame* f = &m->frames[index];
    if (f->step == 0) {
        if (m->gen->failed) return X64_DONE;
        f->step = 1;
        if (x64_start_operands(m, index, f->l, f->r) == X64_CHILD) return X64_CHILD;
    }
    x64_finish_operands(m, index);
    return X64_DONE;
}

// The steps by mode.
static constexpr ExprStep<X64Gen> steps[] = {x64_step_expr,  x64_step_address, x64_step_index,
                                              x64_step_float, x64_step_cond,    step_operands};

// The table is indexed by mode, so its order has to match the X64_MODE_ values.
void x64_machine_init(X64Machine* m, X64Gen* gen) { expr_machine_init(m, gen, steps); }

// ---- entry points -------------------------------------------------------------------

static void run_one(X64Gen* gen, const ExprNode* e, uint8_t mode, int32_t depth) {
    // Each entry point runs its own machine to the end before returning, so a step can call
    // x64_gen_expr in the middle of its work without disturbing the frames of the outer machine.
    X64Machine m;
    x64_machine_init(&m, gen);
    x64_machine_push(&m, e, mode)->depth = depth;
    x64_machine_run(&m);
}

// Leaves the value in rax, with the length in rdx for a slice or string. A null expression or an
// earlier error emits nothing, so callers can go on after a failure without testing for it each
// time.
void x64_gen_expr(X64Gen* gen, const ExprNode* expr) {
    if (!expr || gen->failed) return;
    run_one(gen, expr, X64_MODE_EXPR, 0);
}

void x64_gen_binary(X64Gen* gen, const ExprNode* expr) { x64_gen_expr(gen, expr); }

void x64_gen_address(X64Gen* gen, const ExprNode* expr) {
    if (!expr || gen->failed) return;
    run_one(gen, expr, X64_MODE_ADDR, 0);
}

void x64_gen_index_address(X64Gen* gen, const ExprNode* expr) {
    if (!expr || gen->failed) return;
    run_one(gen, expr, X64_MODE_INDEX, 0);
}

// depth is handed to the float steps through the frame, set after the push and before the machine
// runs.
void x64_gen_float(X64Gen* gen, const ExprNode* expr, int32_t depth) {
    if (!expr || gen->failed) return;
    run_one(gen, expr, X64_MODE_FLOAT, depth);
}

void x64_gen_operands(X64Gen* gen, const ExprNode* left, const ExprNode* right) {
    if (gen->failed) return;
    X64Machine m;
    x64_machine_init(&m, gen);
    // Pushed with a null expression, because the work is the pair stored in l and r just below;
    // they must be set before the run.
    X64Frame* f = x64_machine_push(&m, nullptr, X64_MODE_OPERANDS);
    f->l = left;
    f->r = right;
    x64_machine_run(&m);
}

// Emits jumps taken when cond is true (sense 1) or false (sense 0), and falls through otherwise.
// The targets are still open: the position of each rel32 goes on list, and the caller fixes them
// with x64_patch_jumps once the code reaches the target.
void x64_gen_cond_jump(X64Gen* gen, const ExprNode* cond, int32_t sense, U64Vec* list) {
    if (!cond || gen->failed) return;
    X64Machine m;
    x64_machine_init(&m, gen);
    // Set after the init and before the run, since the condition steps look up their jump list
    // through the machine.
    m.list = list;
    x64_machine_push(&m, cond, X64_MODE_COND)->sense = sense;
    x64_machine_run(&m);
}

// ---- names ------------------------------------------------------------------------

static X64Next step_name(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    // Locals are looked up before functions, so a local hides a function of the same name.
    if (LocalVar* var = x64_find_local(gen, e->name)) {
        if (var->known_value) {
            // Swaps the constant's node into this frame and runs the step again, so a local known
            // to be 5 compiles to mov eax, 5 with no load from its storage.
            f->e = var->known_value;
            return X64_AGAIN;
        }
        // The general load is the fallback for variables that the narrow form turns down.
        if (!x64_emit_load_narrow_var(gen, var, X64_RAX)) x64_emit_load_var(gen, var);
        return X64_DONE;
    }
    if (e->type && e->type->kind == TYPE_FN) {
        // A function used as a value: an extern's address from its import slot
        // or its static library, or an own function's entry.
        if (Decl* ext = x64_find_extern(gen->decls, e->name)) {
            const char* symbol = ext->symbol ? ext->symbol : ext->name;
            if (is_archive_or_object_name(ext->library)) {
                // A static library's code becomes part of the image, so lea forms its address
                // directly. An import's address is known at load time and sits in a slot, which is
                // why the other branch reads memory with mov.
                int32_t s = link_static_lib_symbol(gen, &gen->slink, ext, e->line, e->column, gen->target == 1);
                if (s < 0) return X64_DONE;
                buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x05);      // lea rax, [rip+disp32]
                // The fixup records the current code length, so it has to be added before the four
                // placeholder bytes are written.
                fixup_add(&gen->static_fixups, gen->code.length, s);
            } else {
                int32_t import = x64_import(gen, ext->library, symbol);
                buf_emit_bytes(&gen->code, 3, 0x48, 0x8B, 0x05);      // mov rax, [rip+disp32]
                fixup_add(&gen->import_fixups, gen->code.length, import);
            }
            x64_emit_u32(gen, 0);
            return X64_DONE;
        }
        int32_t function = x64_function_index(gen, e->name);
        if (function < 0) {
            x64_error(gen, e->line, e->column, "'%s' isn't a function the native backend knows", e->name);
            return X64_DONE;
        }
        // Marks the function as reachable through a pointer, which its direct calls alone wouldn't
        // show. The table may be absent.
        if (gen->func_address_taken) gen->func_address_taken[function] = 1;
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x05);              // lea rax, [rip+disp32]
        fixup_add(&gen->fnaddr_fixups, gen->code.length, function);
        x64_emit_u32(gen, 0);
        return X64_DONE;
    }
    x64_error(gen, e->line, e->column, "'%s' isn't supported by the native backend yet", e->name);
    return X64_DONE;
}

// ---- fields -------------------------------------------------------------------------

// The value of Enum.Variant, through the index of the program's variants.
static bool enum_variant_value(X64Gen* gen, const char* enum_name, const char* variant, int64_t* value) {
    return enum_variants_value(&gen->enum_variants, gen->decls, enum_name, variant, value);
}

// The steps a field frame resumes in after its child; step 0 is the first visit, which picks the
// path.
enum : uint8_t { FIELD_SLICE_LEN = 1, FIELD_LOAD = 2 };

static X64Next step_field(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    if (f->step == FIELD_SLICE_LEN) {
        // The slice was just evaluated with its pointer in rax and its length in rdx, so the
        // length is moved to the result register.
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xD0);   // mov rax, rdx
        return X64_DONE;
    }
    if (f->step == FIELD_LOAD) {
        const TypeRef* type = f->t;
        int32_t size = x64_layout_size(gen, type);
        ByteBuf* code = &gen->code;
        // The address step leaves the field's address in rcx. If the last seven bytes are add rcx,
        // imm32 (48 81 C1 and the constant) and the value fits one register, the add can be merged
        // into the load. Aggregates, strings and slices take the general load.
        bool fold = !x64_is_aggregate(gen, type) && !is_str_or_slice(type) &&
                    (size == 1 || size == 2 || size == 4 || size == 8) && code->length >= 7 &&
                    code->data[code->length - 7] == 0x48 && code->data[code->length - 6] == 0x81 &&
                    code->data[code->length - 5] == 0xC1;
        if (!fold) {
            x64_emit_load_value(gen, type, e->line, e->column);
            return X64_DONE;
        }
        // add rcx, imm32 taken back: the offset becomes the load's displacement.
        uint32_t disp = (uint32_t)code->data[code->length - 4] | (uint32_t)code->data[code->length - 3] << 8 |
                        (uint32_t)code->data[code->length - 2] << 16 | (uint32_t)code->data[code->length - 1] << 24;
        // The constant must be read before this cut, as the new instruction is written over the
        // same bytes. For a signed 4-byte field at offset 16, 48 81 C1 10 00 00 00 becomes 48 63
        // 81 10 00 00 00, one instruction instead of two.
        code->length -= 7;
        IntInfo info = x64_int_info(gen, type);
        // Types other than signed integers take the zero-extending forms. The 4-byte mov needs no
        // extension, because writing eax clears the upper half of rax.
        bool is_signed = info.is_int && info.is_signed;
        switch (size) {
        case 1:
            if (is_signed) buf_emit_bytes(code, 4, 0x48, 0x0F, 0xBE, 0x81);   // movsx rax, byte [rcx+disp32]
            else buf_emit_bytes(code, 3, 0x0F, 0xB6, 0x81);                   // movzx eax, byte [rcx+disp32]
            break;
        case 2:
            if (is_signed) buf_emit_bytes(code, 4, 0x48, 0x0F, 0xBF, 0x81);   // movsx rax, word [rcx+disp32]
            else buf_emit_bytes(code, 3, 0x0F, 0xB7, 0x81);                   // movzx eax, word [rcx+disp32]
            break;
        case 4:
            if (is_signed) buf_emit_bytes(code, 3, 0x48, 0x63, 0x81);         // movsxd rax, dword [rcx+disp32]
            else buf_emit_bytes(code, 2, 0x8B, 0x81);                         // mov eax, [rcx+disp32]
            break;
        default:
            buf_emit_bytes(code, 3, 0x48, 0x8B, 0x81);                        // mov rax, [rcx+disp32]
            break;
        }
        // ModRM 81 in each form above means [rcx+disp32], so the displacement has to follow
        // directly.
        x64_emit_u32(gen, disp);
        return X64_DONE;
    }
    if (e->is_enum_variant) {
        int64_t value;
        // A variant is a compile-time constant and evaluates no object. If the lookup finds
        // nothing, control goes on to the ordinary field path, which reports an error when it
        // can't resolve the field.
        if (e->object && e->object->kind == EXPR_IDENT && enum_variant_value(gen, e->object->name, e->field_name, &value)) {
            x64_emit_mov_rax_imm(gen, value);
            return X64_DONE;
        }
    }
    const TypeRef* object_type = e->object ? e->object->type : nullptr;
    if (e->field_name && strcmp(e->field_name, "len") == 0 && object_type) {
        if (object_type->kind == TYPE_ARRAY) {
            // An array's length is part of its type, so the object expression isn't compiled at
            // all.
            x64_emit_mov_rax_imm(gen, object_type->length);
            return X64_DONE;
        }
        if (object_type->kind == TYPE_SLICE) {
            f->step = FIELD_SLICE_LEN;
            x64_machine_push(m, e->object, X64_MODE_EXPR);
            return X64_CHILD;
        }
    }
    Decl* d = x64_struct_of(gen, object_type);
    TypeRef* field_type = nullptr;
    LayoutTarget target = x64_layout_target(gen);
    // The layout is checked before any code is emitted, and the same call yields the field type
    // that the load step needs.
    if (!d || !e->field_name || layout_field_offset(&target, d, e->field_name, &field_type) < 0) {
        x64_error(gen, e->line, e->column, "this field access isn't supported by the native backend yet");
        return X64_DONE;
    }
    f->t = field_type;
    f->step = FIELD_LOAD;
    // Pushes the same node again in address mode; the frame resumes at FIELD_LOAD with the field's
    // address in rcx.
    x64_machine_push(m, e, X64_MODE_ADDR);
    return X64_CHILD;
}

// ---- literals -----------------------------------------------------------------------

// Takes slots new frame slots; the rbp offset of the first.
static int32_t take_slots(X64Gen* gen, int64_t bytes) {
    // Rounds bytes up to whole 8-byte slots. With 3 slots in use, 12 bytes add 2 more and the
    // result is -40; the storage runs upward from that offset. Nothing here gives slots back, so
    // nested literals don't overlap.
    gen->frame_slots += (int32_t)((bytes + 7) / 8);
    return -8 * gen->frame_slots;
}

// Builds the struct in the function's own frame and returns its address in rax. The address is
// good for as long as that frame lives, so whoever keeps the value must copy it.
static void struct_literal(X64Gen* gen, const ExprNode* e) {
    Decl* d = x64_struct_of(gen, e->type);
    int32_t size = d ? x64_layout_size(gen, e->type) : 0;
    if (size <= 0) {
        if (!x64_type_supported(gen, e->type)) x64_unsupported_type(gen, e->type, e->line, e->column);
        x64_error(gen, e->line, e->column, "this struct literal isn't supported by the native backend yet");
        return;
    }
    int32_t base = take_slots(gen, size);
    x64_emit3_u32(gen, 0x48, 0x8D, 0xBD, (uint32_t)base);   // lea rdi, [rbp+disp32]
    buf_emit_bytes(&gen->code, 1, 0xB9);                    // mov ecx, size
    x64_emit_u32(gen, (uint32_t)size);
    // The whole struct is cleared first, so fields without an initializer, and padding, read as
    // zero.
    buf_emit_bytes(&gen->code, 4, 0x31, 0xC0, 0xF3, 0xAA);  // xor eax, eax; rep stosb
    LayoutTarget target = x64_layout_target(gen);
    for (uint64_t i = 0; i < e->init_count; i++) {
        const StructInit* init = &e->inits[i];
        // The value is compiled before rcx receives the field's address, because evaluating it may
        // overwrite rcx. Initializers run in source order, so a repeated field keeps the last
        // value.
        x64_gen_expr(gen, init->value);
        TypeRef* field_type = nullptr;
        int32_t offset = init->name ? layout_field_offset(&target, d, init->name, &field_type) : -1;
        if (offset < 0) {
            x64_error(gen, e->line, e->column, "this struct literal isn't supported by the native backend yet");
            return;
        }
        x64_emit3_u32(gen, 0x48, 0x8D, 0x8D, (uint32_t)(base + offset));   // lea rcx, [rbp+disp32]
        x64_emit_store_typed(gen, field_type);
    }
    // The last store leaves a field's value in rax, so the address of the struct has to be loaded
    // again.
    x64_emit3_u32(gen, 0x48, 0x8D, 0x85, (uint32_t)base);   // lea rax, [rbp+disp32]
}

// Serves arrays and slices alike: the elements go into consecutive frame storage, and a slice also
// gets its count in edx.
static void array_literal(X64Gen* gen, const ExprNode* e) {
    const TypeRef* elem = e->type ? type_elem_of(e->type) : nullptr;
    if (!elem) {
        x64_error(gen, e->line, e->column, "this list literal isn't supported by the native backend yet");
        return;
    }
    int64_t size = x64_layout_size(gen, elem);
    if (size == 0) {
        if (!x64_type_supported(gen, elem)) x64_unsupported_type(gen, elem, e->line, e->column);
        x64_error(gen, e->line, e->column, "lists of this type aren't supported by the native backend yet");
        return;
    }
    uint64_t n = e->element_count;
    if (n == 0) {
        // An empty list takes no frame slots: its pointer is null and its length zero.
        buf_emit_bytes(&gen->code, 4, 0x31, 0xC0, 0x31, 0xD2);   // xor eax, eax; xor edx, edx
        return;
    }
    int32_t base = take_slots(gen, size * (int64_t)n);
    for (uint64_t i = 0; i < n; i++) {
        x64_gen_expr(gen, e->elements[i]);
        // Element i lies at base + size * i. Three 4-byte elements in an otherwise empty frame
        // take 2 slots, so base is -16 and the stores go to -16, -12 and -8.
        x64_emit3_u32(gen, 0x48, 0x8D, 0x8D, (uint32_t)(size * (int64_t)i + base));   // lea rcx, [rbp+disp32]
        x64_emit_store_typed(gen, elem);
    }
    x64_emit3_u32(gen, 0x48, 0x8D, 0x85, (uint32_t)base);   // lea rax, [rbp+disp32]
    if (e->type->kind == TYPE_SLICE) {
        // An array's length is known from its type, so only a slice carries it at run time.
        // Writing edx clears the upper half of rdx.
        buf_emit_bytes(&gen->code, 1, 0xBA);                // mov edx, n
        x64_emit_u32(gen, (uint32_t)n);
    }
}

static void string_literal(X64Gen* gen, const ExprNode* e) {
    x64_data_align8(gen);
    // Read after the alignment, which may lengthen the data, so that offset names the first byte
    // of the text.
    int64_t offset = (int64_t)gen->data.length;
    buf_append(&gen->data, e->string_bytes, e->string_length);
    static const uint8_t nul = 0;
    // The terminator isn't counted in the length: "abc" takes four data bytes, but edx gets 3.
    // Bytes are appended by length, so zeros inside the text survive.
    buf_append(&gen->data, &nul, 1);
    x64_emit3_data(gen, 0x48, 0x8D, 0x05, offset);          // lea rax, [rip+disp32]
    buf_emit_bytes(&gen->code, 1, 0xBA);                    // mov edx, length
    x64_emit_u32(gen, (uint32_t)e->string_length);
}

// ---- pieces -------------------------------------------------------------------------

static X64Next step_piece(X64Machine* m, uint64_t index) {
    // Evaluates the object, then start and end, and yields a slice: pointer in rax, length in rdx.
    // No elements are copied, so the piece shares memory with its object.
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    const TypeRef* object_type = e->object ? e->object->type : nullptr;
    if (f->step == 0) {
        int64_t size = 0;
        if (x64_type_is(object_type, "str"))
            size = 1;
        else if (object_type && (object_type->kind == TYPE_ARRAY || object_type->kind == TYPE_SLICE ||
                                 object_type->kind == TYPE_POINTER))
            size = x64_layout_size(gen, object_type->elem);
        if (size == 0) {
            x64_error(gen, e->line, e->column, "a piece of this type isn't supported by the native backend yet");
            return X64_DONE;
        }
        // Kept in the frame because the object is compiled between this step and the next.
        f->v = size;
        f->step = 1;
        x64_machine_push(m, e->object, X64_MODE_EXPR);
        return X64_CHILD;
    }
    int64_t size = f->v;
    // rdx is saved for arrays and pointers too, though they don't use it, so that the pops below
    // are the same for every object type.
    buf_emit_bytes(&gen->code, 2, 0x50, 0x52);                     // push rax; push rdx
    x64_gen_expr(gen, e->start);
    buf_emit_bytes(&gen->code, 1, 0x50);                           // push rax
    x64_gen_expr(gen, e->end);
    buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC1);               // mov rcx, rax
    // An inclusive end becomes an exclusive one here, so the checks and the length below deal with
    // one form.
    if (e->inclusive) buf_emit_bytes(&gen->code, 3, 0x48, 0xFF, 0xC1);   // inc rcx
    // Pops in reverse order of the pushes: start into rax, the object's length into rdx, its
    // address into rsi.
    buf_emit_bytes(&gen->code, 3, 0x58, 0x5A, 0x5E);               // pop rax; pop rdx; pop rsi
    if (!gen->unchecked) {
        // The comparison is unsigned, so a start of -1 counts as 2^64 - 1 and fails against any
        // ordinary end. Equal bounds pass and give an empty piece. The registers must survive each
        // check, as the code below still uses them.
        buf_emit_bytes(&gen->code, 3, 0x48, 0x39, 0xC8);           // cmp rax, rcx
        x64_emit_check_text(gen, X64_CC_BE, e->line, e->column,
                            "this piece starts after it ends (or at a negative position)");
        // Catches a negative end as well, since it is huge when unsigned. A pointer has no known
        // length, so for it only the order of the bounds is checked.
        if (is_str_or_slice(object_type)) {
            buf_emit_bytes(&gen->code, 3, 0x48, 0x39, 0xD1);       // cmp rcx, rdx
            x64_emit_check_text(gen, X64_CC_BE, e->line, e->column,
                                "this piece ends past the end of what it's cut from");
        } else if (object_type->kind == TYPE_ARRAY) {
            x64_emit3_u32(gen, 0x48, 0x81, 0xF9, (uint32_t)object_type->length);   // cmp rcx, imm32
            char length[24];
            snprintf(length, sizeof length, "%lld", (long long)object_type->length);
            const char* message[] = {"this piece ends past the end of the array (length ", length, ")"};
            x64_emit_check(gen, X64_CC_BE, e->line, e->column, message, 3);
        }
    }
    // The length has to be taken before start is scaled. For 2 to 5, exclusive, over 8-byte
    // elements, rdx becomes 3 and rax becomes the address plus 16; an inclusive end would make the
    // length 4.
    buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xCA);               // mov rdx, rcx
    buf_emit_bytes(&gen->code, 3, 0x48, 0x29, 0xC2);               // sub rdx, rax
    if (size > 1) x64_emit3_u32(gen, 0x48, 0x69, 0xC0, (uint32_t)size);   // imul rax, rax, imm32
    buf_emit_bytes(&gen->code, 3, 0x48, 0x01, 0xF0);               // add rax, rsi
    return X64_DONE;
}

// ---- the expression kinds -------------------------------------------------------------

X64Next x64_step_expr(X64Machine* m, uint64_t index) {
    X64Gen* gen = m->gen;
    X64Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    // Tested on the first visit only; a later step means a child has returned, and the kinds that
    // resume check for failure themselves where they need to.
    if (f->step == 0 && (!e || gen->failed)) return X64_DONE;
    switch (e->kind) {
    case EXPR_INT:
        x64_emit_mov_rax_imm(gen, e->int_value);
        return X64_DONE;
    case EXPR_FLOAT:
        buf_emit_bytes(&gen->code, 2, 0x48, 0xB8);                  // mov rax, imm64
        // Floats travel through rax as raw bits, in the width of the literal's type, and are moved
        // to an xmm register where arithmetic needs them.
        buf_append_u64(&gen->code, x64_float_bits(e->float_value, x64_float_width(e->type)));
        return X64_DONE;
    case EXPR_STRING:
        string_literal(gen, e);
        return X64_DONE;
    case EXPR_BOOL:
        x64_emit_mov_rax_imm(gen, e->bool_value ? 1 : 0);
        return X64_DONE;
    case EXPR_IDENT:
        return step_name(m, index);
    case EXPR_BINARY:
        return x64_step_binary(m, index);
    case EXPR_UNARY:
        return x64_step_unary(m, index);
    case EXPR_CALL:
        x64_gen_call(gen, e);
        return X64_DONE;
    case EXPR_FIELD:
        return step_field(m, index);
    case EXPR_INDEX:
        if (f->step == 0) {
            f->step = 1;
            // The same node is pushed in index mode to put the element's address in rcx; the
            // second visit loads the value through it.
            x64_machine_push(m, e, X64_MODE_INDEX);
            return X64_CHILD;
        }
        if (!gen->failed) x64_emit_load_value(gen, e->type, e->line, e->column);
        // The load is skipped after a failure, since the address may not have been produced.
        return X64_DONE;
    case EXPR_STRUCT_LITERAL:
        struct_literal(gen, e);
        return X64_DONE;
    case EXPR_ARRAY_LITERAL:
        array_literal(gen, e);
        return X64_DONE;
    case EXPR_CAST:
        return x64_step_cast(m, index);
    case EXPR_SIZEOF: {
        // The operand is a type, so nothing is evaluated and the size becomes an immediate.
        int32_t size = x64_layout_size(gen, e->type_operand);
        if (size > 0)
            x64_emit_mov_rax_imm(gen, size);
        else if (!x64_type_supported(gen, e->type_operand))
            x64_unsupported_type(gen, e->type_operand, e->line, e->column);
        return X64_DONE;
    }
    case EXPR_PIECE:
        return step_piece(m, index);
    case EXPR_CONVERT: {
        // Array to slice: the child leaves the array's address in rax, which already serves as the
        // slice's pointer, so only the length is added. An array of 5 gives edx = 5, and the slice
        // refers to the array's own storage.
        if (f->step == 0) {
            f->step = 1;
            x64_machine_push(m, e->value, X64_MODE_EXPR);
            return X64_CHILD;
        }
        const TypeRef* from = e->value ? e->value->type : nullptr;
        buf_emit_bytes(&gen->code, 1, 0xBA);                        // mov edx, length
        x64_emit_u32(gen, (uint32_t)(from && from->kind == TYPE_ARRAY ? from->length : 0));
        return X64_DONE;
    }
    default:
        x64_error(gen, e->line, e->column, "this kind of expression isn't supported by the native backend yet");
        return X64_DONE;
    }
}
