// Statements of the tree tier: the per-statement line bookkeeping, variables
// and assignments, if chains, the loops with their break and continue lists,
// return, stop, goto and labels, and blocks.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "x64/x64.h"
#include "front/ast.h"

// The type of the hidden counters of a for-in loop.
static TypeRef u64_type = {TYPE_NAMED, 0, 0, 0, 0, {(char*)"u64"}, {nullptr}, 0};

static void emit_u32(X64Gen* gen, uint32_t value) { buf_append_u32(&gen->code, value); }

// mov rdx, [rbp+disp32].
static void load_rdx_slot(X64Gen* gen, const LocalVar* var) {
    buf_emit_bytes(&gen->code, 3, 0x48, 0x8B, 0x95);
    emit_u32(gen, (uint32_t)var->offset);
}

// rax = the variable, read at its own width where that applies.
static void load_var(X64Gen* gen, const LocalVar* var) {
    if (!x64_emit_load_narrow_var(gen, var, X64_RAX)) x64_emit_load_var(gen, var);
}

// The type must be one this back end compiles; false after reporting it.
static bool require_supported(X64Gen* gen, const TypeRef* type, const Stmt* stmt) {
    if (x64_type_supported(gen, type)) return true;
    x64_unsupported_type(gen, type, stmt->line, stmt->column);
    return false;
}

// ---- loop scopes ---------------------------------------------------------------------

int32_t x64_push_loop_scope(X64Gen* gen) {
    if (gen->loop_depth + 1 > gen->loop_capacity) {
        int32_t capacity = (gen->loop_depth + 5) * 2;
        gen->loop_breaks = (U64Vec*)xrealloc(gen->loop_breaks, (size_t)capacity * sizeof(U64Vec));
        gen->loop_continues = (U64Vec*)xrealloc(gen->loop_continues, (size_t)capacity * sizeof(U64Vec));
        for (int32_t i = gen->loop_capacity; i < capacity; i++) {
            gen->loop_breaks[i] = U64Vec{};
            gen->loop_continues[i] = U64Vec{};
        }
        gen->loop_capacity = capacity;
    }
    return ++gen->loop_depth;
}

void x64_pop_loop_scope(X64Gen* gen) {
    if (gen->loop_depth <= 0) return;
    int32_t depth = --gen->loop_depth;
    // Patching emptied both lists; after an error they may hold positions
    // that are never patched.
    free(gen->loop_breaks[depth].items);
    free(gen->loop_continues[depth].items);
    gen->loop_breaks[depth] = U64Vec{};
    gen->loop_continues[depth] = U64Vec{};
}

static U64Vec* break_list(X64Gen* gen) { return &gen->loop_breaks[gen->loop_depth - 1]; }
static U64Vec* continue_list(X64Gen* gen) { return &gen->loop_continues[gen->loop_depth - 1]; }

// ---- line bookkeeping ------------------------------------------------------------------

void x64_gen_stmt_line(X64Gen* gen, const Stmt* stmt) {
    if (!gen->internal_fn && stmt->line > 0) {
        if (!(gen->cur_file && gen->cur_file[0] == '<')) {
            const char* file = gen->cur_file ? gen->cur_file
                               : backend_main_source ? backend_main_source
                                                     : "program.cv";
            x64_line_add(gen, gen->code.length, file, stmt->line);
        }
        if (!gen->release) x64_emit_line_store(gen, stmt->line);
    }
    gen->cur_line = stmt->line;
}

// ---- variables and assignments -------------------------------------------------------

// Declares, places and initialises a local of the type from rax (and rdx).
static void declare_from_rax(X64Gen* gen, const char* name, TypeRef* type) {
    LocalVar* var = x64_declare_local(gen, name, type);
    x64_place_local(gen, var);
    x64_store_var(gen, var);
}

// Sets a placed local to its type's zero value.
static void zero_local(X64Gen* gen, const LocalVar* var) {
    if (!x64_is_aggregate(gen, var->type)) {
        buf_emit_bytes(&gen->code, 7, 0xB8, 0, 0, 0, 0, 0x31, 0xD2);   // mov eax, 0; xor edx, edx
        x64_store_var(gen, var);
        return;
    }
    x64_emit_var_address(gen, var);
    buf_emit_bytes(&gen->code, 1, 0xB9);   // mov ecx, size
    emit_u32(gen, (uint32_t)x64_size_of(gen->target, gen->decls, var->type));
    buf_emit_bytes(&gen->code, 4, 0x31, 0xC0, 0xF3, 0xAA);   // xor eax, eax; rep stosb
}

static void gen_var(X64Gen* gen, Stmt* stmt) {
    TypeRef* type = stmt->decl_type;
    if ((!type || type->kind == TYPE_INFERRED) && stmt->init) type = stmt->init->type;
    if (!require_supported(gen, type, stmt) || gen->failed) return;
    if (stmt->init) {
        x64_gen_expr(gen, stmt->init);
        declare_from_rax(gen, stmt->name, type);
        return;
    }
    LocalVar* var = x64_declare_local(gen, stmt->name, type);
    x64_place_local(gen, var);
    zero_local(gen, var);
}

// One word: not str, not a slice, not an aggregate.
static bool is_one_word(X64Gen* gen, const TypeRef* type) {
    return !is_str_or_slice(type) && !x64_is_aggregate(gen, type);
}

static void gen_assign(X64Gen* gen, Stmt* stmt) {
    ExprNode* target = stmt->target;
    ExprNode* value = stmt->value;
    switch (target->kind) {
        case EXPR_IDENT: {
            if (stmt->declares) {
                if (!require_supported(gen, target->type, stmt) || gen->failed) return;
                x64_gen_expr(gen, value);
                declare_from_rax(gen, target->name, target->type);
                return;
            }
            if (!x64_find_local(gen, target->name)) {
                x64_error(gen, stmt->line, stmt->column, "'%s' isn't supported by the native backend yet",
                          target->name);
                return;
            }
            x64_gen_expr(gen, value);
            // The value may have declared variables of its own (an expanded
            // call), so the variable is found again after it.
            const LocalVar* var = x64_find_local(gen, target->name);
            if (var) x64_store_var(gen, var);
            return;
        }
        case EXPR_UNARY:
            if (target->op != OP_DEREF) break;
            {
                bool two_words = is_str_or_slice(target->type);
                if (x64_size_of(gen->target, gen->decls, target->type) == 0) {
                    x64_error(gen, stmt->line, stmt->column,
                              "writing through a pointer to this type isn't supported by the native backend yet");
                    return;
                }
                x64_gen_expr(gen, value);
                buf_emit_bytes(&gen->code, 1, 0x50);                             // push rax
                if (two_words) buf_emit_bytes(&gen->code, 1, 0x52);              // push rdx
                x64_gen_expr(gen, target->operand);
                x64_emit_mov_rcx_rax(gen);
                if (two_words) {
                    buf_emit_bytes(&gen->code, 2, 0x5A, 0x58);                   // pop rdx; pop rax
                    buf_emit_bytes(&gen->code, 7, 0x48, 0x89, 0x01, 0x48, 0x89, 0x51, 0x08);
                } else {
                    buf_emit_bytes(&gen->code, 1, 0x58);                         // pop rax
                    x64_emit_store_typed(gen, target->type);
                }
                return;
            }
        case EXPR_FIELD:
        case EXPR_INDEX: {
            bool address_first = x64_is_simple_operand(gen, value) && is_one_word(gen, target->type) &&
                                 (value->kind != EXPR_IDENT || !expr_has_complex_part(target));
            if (address_first) {
                x64_gen_address(gen, target);
                x64_gen_expr(gen, value);
            } else {
                bool two_words = is_str_or_slice(target->type);
                x64_gen_expr(gen, value);
                buf_emit_bytes(&gen->code, 1, 0x50);                              // push rax
                if (two_words) buf_emit_bytes(&gen->code, 1, 0x52);               // push rdx
                x64_gen_address(gen, target);
                if (two_words) buf_emit_bytes(&gen->code, 1, 0x5A);               // pop rdx
                buf_emit_bytes(&gen->code, 1, 0x58);                              // pop rax
            }
            x64_emit_store_typed(gen, target->type);
            return;
        }
        default: break;
    }
    x64_error(gen, stmt->line, stmt->column, "assigning to fields isn't supported by the native backend yet");
}

// ---- if chains ------------------------------------------------------------------------

static void gen_if(X64Gen* gen, Stmt* stmt) {
    U64Vec end = {};
    for (uint64_t i = 0; i < stmt->arm_count && !gen->failed; i++) {
        IfArm* arm = &stmt->arms[i];
        int32_t decided = eval_target_condition((int32_t)gen->target, arm->cond);
        if (decided == 0) continue;
        if (decided == 1) {
            if (arm->block) x64_gen_stmt(gen, arm->block);
            x64_patch_jumps(gen, &end);
            return;
        }
        U64Vec next = {};
        x64_gen_cond_jump(gen, arm->cond, 0, &next);
        if (!gen->failed && arm->block) x64_gen_stmt(gen, arm->block);
        u64vec_push(&end, x64_emit_jmp_placeholder(gen));
        x64_patch_jumps(gen, &next);
    }
    if (!gen->failed && stmt->else_block) x64_gen_stmt(gen, stmt->else_block);
    x64_patch_jumps(gen, &end);
}

// ---- loops -------------------------------------------------------------------------------

static void gen_while(X64Gen* gen, Stmt* stmt) {
    uint64_t start = gen->code.length;
    U64Vec exit = {};
    x64_gen_cond_jump(gen, stmt->cond, 0, &exit);
    x64_push_loop_scope(gen);
    if (!gen->failed) x64_gen_stmt(gen, stmt->body);
    x64_patch_jumps(gen, continue_list(gen));
    x64_emit_jmp_to(gen, start);
    x64_patch_jumps(gen, &exit);
    x64_patch_jumps(gen, break_list(gen));
    x64_pop_loop_scope(gen);
}

// The statements of a repeat loop's body, in the scope that is open (no
// scope of the body's own, so that the condition sees its variables). The
// declarations of a part never run (after a return or stop) still get a
// slot: the condition may name them.
static void gen_repeat_body(X64Gen* gen, Stmt* body) {
    if (!body || body->kind != STMT_BLOCK) {
        x64_gen_stmt(gen, body);
        return;
    }
    uint64_t live = block_live_count((int32_t)gen->target, body);
    for (uint64_t i = 0; i < live && !gen->failed; i++) x64_gen_stmt(gen, body->stmts[i]);
    for (uint64_t j = live; j < body->stmt_count && !gen->failed; j++) {
        const char* name;
        TypeRef* type;
        if (stmt_declaration(body->stmts[j], &name, &type) && x64_type_supported(gen, type))
            x64_place_local(gen, x64_declare_local(gen, name, type));
    }
}

// The condition is compiled in the body's scope and may read the body's
// variables. When the body can get there without running some of its
// declarations (a `continue`, a label), every pass starts with the body's
// variables at zero, so that one whose declaration was skipped reads as zero:
// the loop then enters through that zeroing, placed after the condition once
// the body's slots are known.
static void gen_repeat(X64Gen* gen, Stmt* stmt) {
    bool may_skip = repeat_may_skip_declarations(stmt->body, &gen->repeat_label_memo);
    uint64_t to_zeroing = may_skip ? x64_emit_jmp_placeholder(gen) : 0;
    uint64_t start = gen->code.length;
    x64_push_loop_scope(gen);
    x64_push_scope(gen);
    uint64_t first_local = gen->local_count;
    gen_repeat_body(gen, stmt->body);
    x64_patch_jumps(gen, continue_list(gen));
    x64_gen_expr(gen, stmt->cond);
    if (!may_skip) {
        buf_emit_bytes(&gen->code, 5, 0x48, 0x85, 0xC0, 0x0F, 0x84);   // test rax, rax; je start
        emit_u32(gen, (uint32_t)(start - (gen->code.length + 4)));
    } else {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x85, 0xC0);                // test rax, rax
        uint64_t done = x64_emit_jcc_placeholder(gen, X64_CC_NE);
        x64_patch_rel32(gen, to_zeroing);
        for (uint64_t i = first_local; i < gen->local_count; i++) zero_local(gen, &gen->locals[i]);
        x64_emit_jmp_to(gen, start);
        x64_patch_rel32(gen, done);
    }
    x64_patch_jumps(gen, break_list(gen));
    x64_pop_scope(gen);
    x64_pop_loop_scope(gen);
}

// The next value of a narrow loop variable must survive extension from its
// own width: movsx/movzx/movsxd/mov of the low part into rcx.
static void extend_into_rcx(X64Gen* gen, IntInfo info) {
    if (info.is_signed) {
        if (info.bits == 8) buf_emit_bytes(&gen->code, 4, 0x48, 0x0F, 0xBE, 0xC8);
        else if (info.bits == 16) buf_emit_bytes(&gen->code, 4, 0x48, 0x0F, 0xBF, 0xC8);
        else buf_emit_bytes(&gen->code, 3, 0x48, 0x63, 0xC8);
    } else {
        if (info.bits == 8) buf_emit_bytes(&gen->code, 3, 0x0F, 0xB6, 0xC8);
        else if (info.bits == 16) buf_emit_bytes(&gen->code, 3, 0x0F, 0xB7, 0xC8);
        else buf_emit_bytes(&gen->code, 2, 0x89, 0xC1);
    }
}

// for v = start, limit[, step]: inclusive at both ends, bounds checked before
// every pass. A signed loop counts down when its step is negative; an unsigned
// one always counts up, whatever the step's top bit. The loop also ends when
// the next value would leave the type.
static void gen_for_range(X64Gen* gen, Stmt* stmt) {
    TypeRef* type = stmt->start ? stmt->start->type : nullptr;
    IntInfo info = x64_int_info(gen, type);
    if (!info.is_int) {
        require_supported(gen, type, stmt);
        x64_error(gen, stmt->line, stmt->column, "this kind of for loop isn't supported by the native backend yet");
        return;
    }
    x64_push_scope(gen);
    LocalVar* hidden = x64_declare_local(gen, " limit", type);
    x64_place_local(gen, hidden);
    LocalVar limit = *hidden;
    hidden = x64_declare_local(gen, " step", type);
    x64_place_local(gen, hidden);
    LocalVar step = *hidden;

    x64_gen_expr(gen, stmt->limit);
    x64_store_var(gen, &limit);
    if (stmt->step)
        x64_gen_expr(gen, stmt->step);
    else
        buf_emit_bytes(&gen->code, 5, 0xB8, 1, 0, 0, 0);   // mov eax, 1
    x64_store_var(gen, &step);
    x64_gen_expr(gen, stmt->start);
    LocalVar* declared = x64_declare_local(gen, stmt->var_name, type);
    x64_place_local(gen, declared);
    LocalVar var = *declared;
    x64_store_var(gen, &var);

    U64Vec exit = {};
    uint64_t top = gen->code.length;
    uint64_t down = 0, to_body = 0;
    if (info.is_signed) {
        load_var(gen, &step);
        buf_emit_bytes(&gen->code, 3, 0x48, 0x85, 0xC0);   // test rax, rax
        down = x64_emit_jcc_placeholder(gen, X64_CC_S);
    }
    load_var(gen, &var);
    load_rdx_slot(gen, &limit);
    buf_emit_bytes(&gen->code, 3, 0x48, 0x39, 0xD0);       // cmp rax, rdx
    u64vec_push(&exit, x64_emit_jcc_placeholder(gen, info.is_signed ? X64_CC_G : X64_CC_A));
    if (info.is_signed) {
        to_body = x64_emit_jmp_placeholder(gen);
        x64_patch_rel32(gen, down);
        load_var(gen, &var);
        load_rdx_slot(gen, &limit);
        buf_emit_bytes(&gen->code, 3, 0x48, 0x39, 0xD0);   // cmp rax, rdx
        u64vec_push(&exit, x64_emit_jcc_placeholder(gen, X64_CC_L));
        x64_patch_rel32(gen, to_body);
    }

    x64_push_loop_scope(gen);
    if (!gen->failed) x64_gen_stmt(gen, stmt->body);
    x64_patch_jumps(gen, continue_list(gen));

    load_var(gen, &var);
    load_rdx_slot(gen, &step);
    buf_emit_bytes(&gen->code, 3, 0x48, 0x01, 0xD0);       // add rax, rdx
    if (info.bits == 64) {
        u64vec_push(&exit, x64_emit_jcc_placeholder(gen, info.is_signed ? X64_CC_O : X64_CC_B));
    } else {
        extend_into_rcx(gen, info);
        buf_emit_bytes(&gen->code, 3, 0x48, 0x39, 0xC1);   // cmp rcx, rax
        u64vec_push(&exit, x64_emit_jcc_placeholder(gen, X64_CC_NE));
    }
    x64_store_var(gen, &var);
    x64_emit_jmp_to(gen, top);

    x64_patch_jumps(gen, &exit);
    x64_patch_jumps(gen, break_list(gen));
    x64_pop_scope(gen);
    x64_pop_loop_scope(gen);
}

// for v in array or slice.
static void gen_for_in(X64Gen* gen, Stmt* stmt) {
    TypeRef* type = stmt->iterable ? stmt->iterable->type : nullptr;
    if (!type || (type->kind != TYPE_ARRAY && type->kind != TYPE_SLICE)) {
        x64_error(gen, stmt->line, stmt->column, "this kind of for-in loop isn't supported by the native backend yet");
        return;
    }
    int32_t element_size = x64_size_of(gen->target, gen->decls, type->elem);
    if (element_size == 0) {
        x64_error(gen, stmt->line, stmt->column, "looping over this type isn't supported by the native backend yet");
        return;
    }
    x64_push_scope(gen);
    LocalVar hidden[3];
    static const char* const hidden_names[3] = {" base", " len", " idx"};
    for (int i = 0; i < 3; i++) {
        LocalVar* var = x64_declare_local(gen, hidden_names[i], &u64_type);
        x64_place_local(gen, var);
        hidden[i] = *var;
    }
    const LocalVar &base = hidden[0], &length = hidden[1], &index = hidden[2];

    x64_gen_expr(gen, stmt->iterable);
    x64_store_var(gen, &base);
    if (type->kind == TYPE_ARRAY)
        x64_emit_mov_rax_imm(gen, type->length);
    else
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xD0);   // mov rax, rdx
    x64_store_var(gen, &length);
    buf_emit_bytes(&gen->code, 5, 0xB8, 0, 0, 0, 0);       // mov eax, 0
    x64_store_var(gen, &index);
    LocalVar* declared = x64_declare_local(gen, stmt->var_name, type->elem);
    x64_place_local(gen, declared);
    LocalVar var = *declared;

    uint64_t top = gen->code.length;
    x64_emit_load_var(gen, &index);
    load_rdx_slot(gen, &length);
    buf_emit_bytes(&gen->code, 3, 0x48, 0x39, 0xD0);       // cmp rax, rdx
    uint64_t done = x64_emit_jcc_placeholder(gen, X64_CC_AE);
    x64_emit_mov_rcx_rax(gen);
    x64_emit_scale_rcx(gen, (uint64_t)element_size);
    x64_emit_load_var(gen, &base);
    // The element's address goes to rcx, where the typed load reads it.
    buf_emit_bytes(&gen->code, 3, 0x48, 0x01, 0xC1);       // add rcx, rax
    x64_emit_load_typed(gen, type->elem, stmt->line, stmt->column);
    x64_store_var(gen, &var);

    x64_push_loop_scope(gen);
    if (!gen->failed) x64_gen_stmt(gen, stmt->body);
    x64_patch_jumps(gen, continue_list(gen));
    x64_emit_load_var(gen, &index);
    buf_emit_bytes(&gen->code, 3, 0x48, 0xFF, 0xC0);       // inc rax
    x64_store_var(gen, &index);
    x64_emit_jmp_to(gen, top);
    x64_patch_rel32(gen, done);

    x64_patch_jumps(gen, break_list(gen));
    x64_pop_scope(gen);
    x64_pop_loop_scope(gen);
}

// ---- return and stop -----------------------------------------------------------------

static void gen_return(X64Gen* gen, Stmt* stmt) {
    if (stmt->value) {
        x64_gen_expr(gen, stmt->value);
        if (x64_is_aggregate(gen, gen->result_type)) {
            // The thread's struct-result area keeps the value past the frame.
            x64_emit_load_runtime_block(gen, X64_RDI);
            buf_emit_bytes(&gen->code, 3, 0x48, 0x81, 0xC7);   // add rdi, 4224
            emit_u32(gen, X64_BLOCK_STRUCT_RESULT);
            buf_emit_bytes(&gen->code, 4, 0x48, 0x89, 0xC6, 0xB9);   // mov rsi, rax; mov ecx, size
            emit_u32(gen, (uint32_t)x64_size_of(gen->target, gen->decls, gen->result_type));
            buf_emit_bytes(&gen->code, 2, 0xF3, 0xA4);               // rep movsb
            x64_emit_load_runtime_block(gen, X64_RAX);
            buf_emit_bytes(&gen->code, 2, 0x48, 0x05);               // add rax, 4224
            emit_u32(gen, X64_BLOCK_STRUCT_RESULT);
        }
    }
    x64_emit_epilogue(gen);
}

static void gen_stop(X64Gen* gen, Stmt* stmt) {
    if (stmt->value) {
        x64_gen_expr(gen, stmt->value);
        buf_emit_bytes(&gen->code, 2, 0x89, 0xC7);            // mov edi, eax
    } else {
        buf_emit_bytes(&gen->code, 5, 0xBF, 0, 0, 0, 0);      // mov edi, 0
    }
    x64_emit_call_runtime(gen, gen->rt_exit);
}

// ---- blocks and the dispatch -----------------------------------------------------------

static void gen_block(X64Gen* gen, Stmt* block) {
    x64_push_scope(gen);
    uint64_t live = block_live_count((int32_t)gen->target, block);
    for (uint64_t i = 0; i < live && !gen->failed; i++) x64_gen_stmt(gen, block->stmts[i]);
    x64_pop_scope(gen);
}

void x64_gen_stmt(X64Gen* gen, Stmt* stmt) {
    if (!stmt) return;
    if (stmt->kind != STMT_LABEL && stmt->kind != STMT_BLOCK) x64_gen_stmt_line(gen, stmt);
    switch (stmt->kind) {
        case STMT_VAR: gen_var(gen, stmt); return;
        case STMT_ASSIGN: gen_assign(gen, stmt); return;
        case STMT_EXPR: x64_gen_expr(gen, stmt->expr); return;
        case STMT_IF: gen_if(gen, stmt); return;
        case STMT_WHILE: gen_while(gen, stmt); return;
        case STMT_FOR_RANGE: gen_for_range(gen, stmt); return;
        case STMT_FOR_IN: gen_for_in(gen, stmt); return;
        case STMT_REPEAT: gen_repeat(gen, stmt); return;
        case STMT_BREAK:
            if (gen->loop_depth > 0) u64vec_push(break_list(gen), x64_emit_jmp_placeholder(gen));
            return;
        case STMT_CONTINUE:
            if (gen->loop_depth > 0) u64vec_push(continue_list(gen), x64_emit_jmp_placeholder(gen));
            return;
        case STMT_RETURN: gen_return(gen, stmt); return;
        case STMT_STOP: gen_stop(gen, stmt); return;
        case STMT_GOTO: {
            uint64_t field = x64_emit_jmp_placeholder(gen);
            label_list_add(&gen->gotos, stmt->label, field);
            return;
        }
        case STMT_LABEL: label_list_add(&gen->labels, stmt->label, gen->code.length); return;
        case STMT_INCLUDE:
        case STMT_VERIFY: return;
        case STMT_BLOCK: gen_block(gen, stmt); return;
    }
    x64_error(gen, stmt->line, stmt->column, "this kind of statement isn't supported by the native backend yet");
}
