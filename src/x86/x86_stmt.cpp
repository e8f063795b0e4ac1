// Statements of the x86-32 tree tier: variables and assignments, if chains
// with compile-time target conditions, the four loops with their break and
// continue lists, return with aggregate results, stop, goto and labels, and
// blocks with their scopes.
#include <cstdlib>

#include "base/memory.h"
#include "codegen/analyses.h"
#include "x86/x86_operators.h"

// The type of the hidden counters of a for-in loop.
static TypeRef u32_type = {TYPE_NAMED, 0, 0, 0, 0, {(char*)"u32"}, {nullptr}, 0};

int32_t x86_target_kind(const X86Gen* gen) {
    if (gen->freestanding) return TARGET_KIND_FREESTANDING;
    return gen->windows ? TARGET_KIND_WINDOWS : TARGET_KIND_LINUX;
}

// ---- loops -------------------------------------------------------------------------------

int32_t x86_push_loop(X86Gen* gen) {
    if ((uint64_t)gen->loop_depth + 1 > gen->loop_capacity) {
        uint64_t capacity = ((uint64_t)gen->loop_depth + 5) * 2;
        gen->break_lists = (U64Vec*)xrealloc(gen->break_lists, (size_t)capacity * sizeof(U64Vec));
        gen->continue_lists = (U64Vec*)xrealloc(gen->continue_lists, (size_t)capacity * sizeof(U64Vec));
        for (uint64_t i = gen->loop_capacity; i < capacity; i++) {
            gen->break_lists[i] = U64Vec{};
            gen->continue_lists[i] = U64Vec{};
        }
        gen->loop_capacity = capacity;
    }
    return ++gen->loop_depth;
}

static U64Vec* break_list(X86Gen* gen) { return &gen->break_lists[gen->loop_depth - 1]; }
static U64Vec* continue_list(X86Gen* gen) { return &gen->continue_lists[gen->loop_depth - 1]; }

void x86_pop_loop(X86Gen* gen) {
    if (gen->loop_depth <= 0) return;
    x86_patch_list_here(gen, break_list(gen));
    int32_t depth = --gen->loop_depth;
    // After an error the continue list may hold positions never patched.
    free(gen->continue_lists[depth].items);
    gen->continue_lists[depth] = U64Vec{};
}

// ---- helpers ------------------------------------------------------------------------------

static bool require_supported(X86Gen* gen, const TypeRef* type, const Stmt* stmt) {
    if (x86_type_supported(gen, type)) return true;
    x86_error_unsupported_type(gen, type, stmt->line, stmt->column);
    return false;
}

// Declares a local of the type with fresh frame slots; a copy of its slot
// (the list may move as it grows).
static LocalSlot declare_local(X86Gen* gen, const char* name, TypeRef* type) {
    LocalSlot* slot = x86_declare_slot(gen, name, type);
    x86_place_slot(gen, slot);
    return *slot;
}

// ---- variables and assignments ------------------------------------------------------------

// Sets a placed local to its type's zero value.
static void zero_slot(X86Gen* gen, const LocalSlot* slot) {
    if (x86_is_aggregate(gen, slot->type)) {
        x86_emit_ebp_op(gen, 0x8D, X86_EDI, slot->offset);                   // lea edi, [ebp + offset]
        x86_emit_mov_imm32(gen, X86_ECX, (uint32_t)x86_layout_size(gen, slot->type));
        buf_emit_bytes(&gen->code, 4, 0x31, 0xC0, 0xF3, 0xAA);               // xor eax, eax; rep stosb
        return;
    }
    buf_emit_bytes(&gen->code, 4, 0x31, 0xC0, 0x31, 0xD2);                   // xor eax, eax; xor edx, edx
    x86_store_slot(gen, slot);
}

static void gen_var(X86Gen* gen, Stmt* stmt) {
    TypeRef* type = stmt->decl_type;
    if ((!type || type->kind == TYPE_INFERRED) && stmt->init) type = stmt->init->type;
    if (!require_supported(gen, type, stmt) || gen->failed) return;
    if (stmt->init) {
        x86_gen_expr(gen, stmt->init);
        if (gen->failed) return;
        LocalSlot slot = declare_local(gen, stmt->name, type);
        x86_store_slot(gen, &slot);
        return;
    }
    LocalSlot slot = declare_local(gen, stmt->name, type);
    zero_slot(gen, &slot);
}

static void gen_assign(X86Gen* gen, Stmt* stmt) {
    ExprNode* target = stmt->target;
    ExprNode* value = stmt->value;
    switch (target->kind) {
    case EXPR_IDENT: {
        if (stmt->declares) {
            if (!require_supported(gen, target->type, stmt) || gen->failed) return;
            x86_gen_expr(gen, value);
            if (gen->failed) return;
            LocalSlot slot = declare_local(gen, target->name, target->type);
            x86_store_slot(gen, &slot);
            return;
        }
        if (!x86_find_slot(gen, target->name)) {
            x86_error(gen, stmt->line, stmt->column, "'%s' isn't supported by the 32-bit backend yet", target->name);
            return;
        }
        x86_gen_expr(gen, value);
        // The value may have declared slots of its own (an expanded call), so
        // the variable is found again after it.
        const LocalSlot* slot = x86_find_slot(gen, target->name);
        if (slot && !gen->failed) x86_store_slot(gen, slot);
        return;
    }
    case EXPR_UNARY:
        if (target->op != OP_DEREF) break;
        [[fallthrough]];
    case EXPR_FIELD:
    case EXPR_INDEX:
        if (x86_layout_size(gen, target->type) == 0) {
            x86_error(gen, stmt->line, stmt->column,
                      "writing a value of this type isn't supported by the 32-bit backend yet");
            return;
        }
        x86_gen_expr(gen, value);
        x86_emit_push_pair(gen);
        if (target->kind == EXPR_INDEX)
            x86_gen_index_address(gen, target);
        else
            x86_gen_address(gen, target);
        buf_emit_bytes(&gen->code, 2, 0x58, 0x5A);                           // pop eax; pop edx
        if (!gen->failed) x86_store_var(gen, target->type, X86_ECX, 0);
        return;
    default:
        break;
    }
    x86_error(gen, stmt->line, stmt->column, "this assignment isn't supported by the 32-bit backend yet");
}

// ---- if chains ---------------------------------------------------------------------------

static void gen_if(X86Gen* gen, Stmt* stmt) {
    U64Vec end = {};
    for (uint64_t i = 0; i < stmt->arm_count && !gen->failed; i++) {
        IfArm* arm = &stmt->arms[i];
        int32_t decided = eval_target_condition(x86_target_kind(gen), arm->cond);
        if (decided == 0) continue;
        if (decided == 1) {
            if (arm->block) x86_gen_stmt(gen, arm->block);
            x86_patch_list_here(gen, &end);
            return;
        }
        U64Vec next = {};
        x86_gen_cond_jump(gen, arm->cond, 0, &next);
        if (!gen->failed && arm->block) x86_gen_stmt(gen, arm->block);
        u64vec_push(&end, x86_emit_jmp_placeholder(gen));
        x86_patch_list_here(gen, &next);
    }
    if (!gen->failed && stmt->else_block) x86_gen_stmt(gen, stmt->else_block);
    x86_patch_list_here(gen, &end);
}

// ---- loops -------------------------------------------------------------------------------

static void gen_while(X86Gen* gen, Stmt* stmt) {
    uint64_t top = gen->code.length;
    U64Vec exit = {};
    x86_gen_cond_jump(gen, stmt->cond, 0, &exit);
    x86_push_loop(gen);
    if (!gen->failed) x86_gen_stmt(gen, stmt->body);
    x86_patch_list_here(gen, continue_list(gen));
    x86_emit_jmp_to(gen, top);
    x86_patch_list_here(gen, &exit);
    x86_pop_loop(gen);
}

// The statements of a repeat loop's body, in the scope that is open (no
// scope of the body's own, so that the condition sees its variables). The
// declarations of a part never run (after a return or stop) still get a
// slot: the condition may name them.
static void gen_repeat_body(X86Gen* gen, Stmt* body) {
    if (!body || body->kind != STMT_BLOCK) {
        x86_gen_stmt(gen, body);
        return;
    }
    uint64_t live = block_live_count(x86_target_kind(gen), body);
    for (uint64_t i = 0; i < live && !gen->failed; i++) x86_gen_stmt(gen, body->stmts[i]);
    for (uint64_t j = live; j < body->stmt_count && !gen->failed; j++) {
        const char* name;
        TypeRef* type;
        if (stmt_declaration(body->stmts[j], &name, &type) && x86_type_supported(gen, type))
            declare_local(gen, name, type);
    }
}

// The condition is compiled in the body's scope and may read the body's
// variables. When the body can get there without running some of its
// declarations (a `continue`, a label), every pass starts with the body's
// variables at zero, so that one whose declaration was skipped reads as zero:
// the loop then enters through that zeroing, placed after the condition once
// the body's slots are known.
static void gen_repeat(X86Gen* gen, Stmt* stmt) {
    bool may_skip = repeat_may_skip_declarations(stmt->body, &gen->repeat_label_memo);
    uint64_t to_zeroing = may_skip ? x86_emit_jmp_placeholder(gen) : 0;
    uint64_t top = gen->code.length;
    x86_push_loop(gen);
    x86_push_scope(gen);
    uint64_t first_slot = gen->slots.count;
    if (!gen->failed) gen_repeat_body(gen, stmt->body);
    x86_patch_list_here(gen, continue_list(gen));
    U64Vec again = {};
    x86_gen_cond_jump(gen, stmt->cond, 0, &again);
    if (!may_skip) {
        for (uint64_t i = 0; i < again.count; i++) {
            uint64_t field = again.items[i];
            uint32_t rel = (uint32_t)(top - field - 4);
            for (int b = 0; b < 4; b++) gen->code.data[field + b] = (uint8_t)(rel >> (8 * b));
        }
        free(again.items);
    } else {
        uint64_t done = x86_emit_jmp_placeholder(gen);
        x86_patch_list_here(gen, &again);
        x86_patch_rel32_here(gen, to_zeroing);
        for (uint64_t i = first_slot; i < gen->slots.count; i++) zero_slot(gen, &gen->slots.items[i]);
        x86_emit_jmp_to(gen, top);
        x86_patch_rel32_here(gen, done);
    }
    x86_pop_scope(gen);
    x86_pop_loop(gen);
}

// ebx (ecx) = a hidden slot's value, then eax (edx) = the loop variable's.
static void load_pair_then_var(X86Gen* gen, const LocalSlot* hidden, const LocalSlot* var) {
    x86_load_slot(gen, hidden);
    buf_emit_bytes(&gen->code, 4, 0x89, 0xC3, 0x89, 0xD1);                  // mov ebx, eax; mov ecx, edx
    x86_load_slot(gen, var);
}

// The test of one direction: exit when the variable has passed the limit.
static void range_test(X86Gen* gen, const LocalSlot* limit, const LocalSlot* var, IntInfo info, bool upward,
                       U64Vec* exit) {
    load_pair_then_var(gen, limit, var);
    if (info.bits == 64) {
        x86_emit_cmp64(gen, upward ? OP_GT : OP_LT, info.is_signed);
        buf_emit_bytes(&gen->code, 2, 0x85, 0xC0);                          // test eax, eax
        u64vec_push(exit, x86_emit_jcc(gen, X86_CC_NE));
        return;
    }
    buf_emit_bytes(&gen->code, 2, 0x39, 0xD8);                              // cmp eax, ebx
    int32_t cc = upward ? (info.is_signed ? X86_CC_G : X86_CC_A) : (info.is_signed ? X86_CC_L : X86_CC_B);
    u64vec_push(exit, x86_emit_jcc(gen, cc));
}

// for v = start, limit[, step]: inclusive at both ends, bounds tested before
// every pass. A signed loop counts down when its step is negative; an unsigned
// one always counts up, whatever the step's top bit. The loop also ends when
// the next value would leave the type.
static void gen_for_range(X86Gen* gen, Stmt* stmt) {
    TypeRef* type = stmt->start ? stmt->start->type : nullptr;
    IntInfo info = x86_int_info(gen, type);
    if (!info.is_int) {
        require_supported(gen, type, stmt);
        x86_error(gen, stmt->line, stmt->column, "this kind of for loop isn't supported by the 32-bit backend yet");
        return;
    }
    ByteBuf* c = &gen->code;
    x86_push_scope(gen);
    LocalSlot limit = declare_local(gen, " limit", type);
    LocalSlot step = declare_local(gen, " step", type);
    x86_gen_expr(gen, stmt->limit);
    x86_store_slot(gen, &limit);
    if (stmt->step)
        x86_gen_expr(gen, stmt->step);
    else
        buf_emit_bytes(c, 7, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x31, 0xD2);    // mov eax, 1; xor edx, edx
    x86_store_slot(gen, &step);
    x86_gen_expr(gen, stmt->start);
    LocalSlot var = declare_local(gen, stmt->var_name, type);
    x86_store_slot(gen, &var);

    U64Vec exit = {};
    uint64_t top = c->length;
    if (info.is_signed) {
        x86_load_slot(gen, &step);
        buf_emit_bytes(c, 2, 0x85, info.bits == 64 ? 0xD2 : 0xC0);         // test edx, edx / test eax, eax
        uint64_t down = x86_emit_jcc(gen, X86_CC_S);
        range_test(gen, &limit, &var, info, true, &exit);
        uint64_t to_body = x86_emit_jmp_placeholder(gen);
        x86_patch_rel32_here(gen, down);
        range_test(gen, &limit, &var, info, false, &exit);
        x86_patch_rel32_here(gen, to_body);
    } else {
        range_test(gen, &limit, &var, info, true, &exit);
    }

    x86_push_loop(gen);
    if (!gen->failed) x86_gen_stmt(gen, stmt->body);
    x86_patch_list_here(gen, continue_list(gen));

    load_pair_then_var(gen, &step, &var);
    buf_emit_bytes(c, 2, 0x01, 0xD8);                                       // add eax, ebx
    if (info.bits == 64) buf_emit_bytes(c, 2, 0x11, 0xCA);                  // adc edx, ecx
    if (info.bits >= 32) {
        u64vec_push(&exit, x86_emit_jcc(gen, info.is_signed ? X86_CC_O : X86_CC_B));
    } else {
        buf_emit_bytes(c, 3, 0x0F, 0xB6 + (info.bits == 16 ? 1 : 0) + (info.is_signed ? 8 : 0), 0xC8);
        buf_emit_bytes(c, 2, 0x39, 0xC1);                                   // cmp ecx, eax
        u64vec_push(&exit, x86_emit_jcc(gen, X86_CC_NE));
    }
    x86_store_slot(gen, &var);
    x86_emit_jmp_to(gen, top);

    x86_patch_list_here(gen, &exit);
    x86_pop_loop(gen);
    x86_pop_scope(gen);
}

// for v in an array or a slice: v is a copy of each element in turn.
static void gen_for_in(X86Gen* gen, Stmt* stmt) {
    TypeRef* type = stmt->iterable ? stmt->iterable->type : nullptr;
    if (!type || (type->kind != TYPE_ARRAY && type->kind != TYPE_SLICE)) {
        x86_error(gen, stmt->line, stmt->column, "this kind of for-in loop isn't supported by the 32-bit backend yet");
        return;
    }
    int32_t size = x86_layout_size(gen, type->elem);
    if (size == 0) {
        x86_error(gen, stmt->line, stmt->column, "looping over this type isn't supported by the 32-bit backend yet");
        return;
    }
    ByteBuf* c = &gen->code;
    x86_push_scope(gen);
    LocalSlot base = declare_local(gen, " base", &u32_type);
    LocalSlot length = declare_local(gen, " len", &u32_type);
    LocalSlot counter = declare_local(gen, " idx", &u32_type);
    x86_gen_expr(gen, stmt->iterable);
    x86_store_slot(gen, &base);
    if (type->kind == TYPE_ARRAY)
        x86_emit_mov_imm32(gen, X86_EAX, (uint32_t)type->length);
    else
        buf_emit_bytes(c, 2, 0x89, 0xD0);                                   // mov eax, edx
    x86_store_slot(gen, &length);
    buf_emit_bytes(c, 2, 0x31, 0xC0);                                       // xor eax, eax
    x86_store_slot(gen, &counter);
    LocalSlot var = declare_local(gen, stmt->var_name, type->elem);

    uint64_t top = c->length;
    x86_load_slot(gen, &counter);
    x86_emit_ebp_op(gen, 0x8B, X86_EDX, length.offset);                    // mov edx, [ebp + len]
    buf_emit_bytes(c, 2, 0x39, 0xD0);                                       // cmp eax, edx
    uint64_t done = x86_emit_jcc(gen, X86_CC_AE);
    buf_emit_bytes(c, 2, 0x89, 0xC1);                                       // mov ecx, eax
    x86_emit_mul_imm(gen, X86_ECX, size);
    x86_emit_ebp_op(gen, 0x8B, X86_EAX, base.offset);                      // mov eax, [ebp + base]
    buf_emit_bytes(c, 2, 0x01, 0xC1);                                       // add ecx, eax
    x86_load_var(gen, type->elem, X86_ECX, 0);
    x86_store_slot(gen, &var);

    x86_push_loop(gen);
    if (!gen->failed) x86_gen_stmt(gen, stmt->body);
    x86_patch_list_here(gen, continue_list(gen));
    x86_load_slot(gen, &counter);
    buf_emit_bytes(c, 1, 0x40);                                             // inc eax
    x86_store_slot(gen, &counter);
    x86_emit_jmp_to(gen, top);
    x86_patch_rel32_here(gen, done);
    x86_pop_loop(gen);
    x86_pop_scope(gen);
}

// ---- leaving -----------------------------------------------------------------------------

static void gen_return(X86Gen* gen, Stmt* stmt) {
    if (stmt->value) x86_gen_expr(gen, stmt->value);
    if (gen->failed) return;
    if (x86_is_aggregate(gen, gen->result_type)) {
        buf_emit_bytes(&gen->code, 3, 0x89, 0xC6, 0xBF);                    // mov esi, eax; mov edi, area
        x86_add_data_fixup(gen, (int64_t)gen->result_area);
        x86_emit_copy_bytes(gen, (uint32_t)x86_layout_size(gen, gen->result_type));
        buf_emit_bytes(&gen->code, 1, 0xB8);                                // mov eax, area
        x86_add_data_fixup(gen, (int64_t)gen->result_area);
    }
    x86_emit_epilogue(gen);
}

static void gen_stop(X86Gen* gen, Stmt* stmt) {
    if (stmt->value) {
        x86_gen_expr(gen, stmt->value);
        buf_emit_bytes(&gen->code, 2, 0x89, 0xC7);                          // mov edi, eax
    } else {
        buf_emit_bytes(&gen->code, 2, 0x31, 0xFF);                          // xor edi, edi
    }
    if (!gen->failed) x86_emit_call_runtime(gen, gen->rt_exit);
}

static void gen_block(X86Gen* gen, Stmt* stmt) {
    x86_push_scope(gen);
    uint64_t live = block_live_count(x86_target_kind(gen), stmt);
    for (uint64_t i = 0; i < live && !gen->failed; i++) x86_gen_stmt(gen, stmt->stmts[i]);
    x86_pop_scope(gen);
}

void x86_gen_stmt(X86Gen* gen, Stmt* stmt) {
    if (!stmt || gen->failed) return;
    if (stmt->kind != STMT_LABEL && stmt->kind != STMT_BLOCK) x86_stmt_line(gen, stmt);
    switch (stmt->kind) {
    case STMT_VAR: gen_var(gen, stmt); return;
    case STMT_ASSIGN: gen_assign(gen, stmt); return;
    case STMT_EXPR: x86_gen_expr(gen, stmt->expr); return;
    case STMT_IF: gen_if(gen, stmt); return;
    case STMT_WHILE: gen_while(gen, stmt); return;
    case STMT_FOR_RANGE: gen_for_range(gen, stmt); return;
    case STMT_FOR_IN: gen_for_in(gen, stmt); return;
    case STMT_REPEAT: gen_repeat(gen, stmt); return;
    case STMT_BREAK:
        if (gen->loop_depth > 0) u64vec_push(break_list(gen), x86_emit_jmp_placeholder(gen));
        return;
    case STMT_CONTINUE:
        if (gen->loop_depth > 0) u64vec_push(continue_list(gen), x86_emit_jmp_placeholder(gen));
        return;
    case STMT_RETURN: gen_return(gen, stmt); return;
    case STMT_STOP: gen_stop(gen, stmt); return;
    case STMT_GOTO: {
        buf_emit_bytes(&gen->code, 1, 0xE9);
        label_list_add(&gen->gotos, stmt->label, gen->code.length);
        buf_append_u32(&gen->code, 0);
        return;
    }
    case STMT_LABEL: label_list_add(&gen->labels, stmt->label, gen->code.length); return;
    case STMT_INCLUDE: case STMT_VERIFY: return;
    case STMT_BLOCK: gen_block(gen, stmt); return;
    default:
        x86_error(gen, stmt->line, stmt->column, "this kind of statement isn't supported by the 32-bit backend yet");
        return;
    }
}
