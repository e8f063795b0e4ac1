// Statements and functions of the ARM64 tree tier: the shared statement walk
// (codegen/stmt_walk.h) with this tier's jumps, declarations, assignments,
// the range and for-in loops, return and stop; and a whole function from
// prologue to finishing.
#include <cstdlib>
#include <cstring>

#include "arm64/a64_tree.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/runtime_common.h"
#include "codegen/stmt_walk.h"

namespace {

void emit(A64Gen* gen, uint32_t word) { a64_emit(gen, word); }

// Emits an unconditional branch with a zero displacement and returns its position. Until
// a64_patch_b26 fills it in, the word branches to itself, so each returned position has to be
// patched before the code runs.
uint64_t jmp_placeholder(A64Gen* gen) {
    uint64_t position = gen->code.length;
    emit(gen, 0x14000000u);
    return position;
}

// For a target whose position is already known, such as a loop's top, so the branch is patched as
// soon as it is emitted.
void jmp_to(A64Gen* gen, uint64_t target) {
    uint64_t position = jmp_placeholder(gen);
    a64_patch_b26(gen, position, target);
}

// The type a declaration gives its variable: the written one, else the value's.
TypeRef* declared_type(TypeRef* written, const ExprNode* value) {
    // TYPE_INFERRED counts as not written. With neither a written type nor a value, the result is
    // whatever was written, possibly null, and the caller's support check has to judge it.
    if (written && written->kind != TYPE_INFERRED) return written;
    return value ? value->type : written;
}

void gen_var(A64Gen* gen, Stmt* stmt) {
    TypeRef* type = declared_type(stmt->decl_type, stmt->init);
    if (!a64_type_supported(gen, type)) a64_unsupported_type(gen, type, stmt->line, stmt->column);
    if (gen->failed) return;
    if (stmt->init) {
        // The initialiser is compiled before the name is declared, so a use of the same name
        // inside it still finds the older variable, not the new slot.
        a64_gen_expr(gen, stmt->init);
        A64LocalSlot* slot = a64_declare_local(gen, stmt->name, type);
        a64_store_slot(gen, slot);
        return;
    }
    A64LocalSlot* slot = a64_declare_local(gen, stmt->name, type);
    // Without an initialiser the variable starts as zeros: an aggregate is filled in place through
    // X2, since its value in X0 would be an address to copy from.
    if (a64_is_aggregate(gen, type)) {
        a64_emit_add_imm(gen, A64_X2, A64_X29, slot->offset);
        a64_emit_zero_fill(gen, a64_layout_size(gen, type));
        return;
    }
    // Both registers are cleared because a str or slice is stored from X0:X1; a one-word type
    // takes only X0.
    a64_emit_mov_imm(gen, A64_X0, 0);
    a64_emit_mov_imm(gen, A64_X1, 0);
    a64_store_slot(gen, slot);
}

void gen_assign(A64Gen* gen, Stmt* stmt) {
    ExprNode* target = stmt->target;
    // This assignment introduces its variable. As in gen_var the value comes first, so the right
    // side can't see the new slot, but the type is the target's, not the value's.
    if (target->kind == EXPR_IDENT && stmt->declares) {
        if (!a64_type_supported(gen, target->type)) {
            a64_unsupported_type(gen, target->type, stmt->line, stmt->column);
            return;
        }
        a64_gen_expr(gen, stmt->value);
        if (gen->failed) return;
        A64LocalSlot* slot = a64_declare_local(gen, target->name, target->type);
        a64_store_slot(gen, slot);
        return;
    }
    if (target->kind == EXPR_IDENT) {
        A64LocalSlot* slot = a64_find_local(gen, target->name);
        if (!slot) {
            a64_error(gen, stmt->line, stmt->column, "'%s' isn't supported by the ARM64 backend yet", target->name);
            return;
        }
        a64_gen_expr(gen, stmt->value);
        // Looked up again because a slot pointer holds only until the next declaration, and
        // compiling the value may declare slots. The first lookup serves to report an unknown name
        // before any code is emitted.
        slot = a64_find_local(gen, target->name);
        if (!gen->failed && slot) a64_store_slot(gen, slot);
        return;
    }
    bool place = target->kind == EXPR_FIELD || target->kind == EXPR_INDEX ||
                 (target->kind == EXPR_UNARY && target->op == OP_DEREF);
    if (!place) {
        a64_error(gen, stmt->line, stmt->column, "this assignment isn't supported by the ARM64 backend yet");
        return;
    }
    // A size of 0 means the layout isn't known, so there would be no width to store or copy.
    if (a64_layout_size(gen, target->type) <= 0) {
        a64_error(gen, stmt->line, stmt->column, "writing a value of this type isn't supported by the ARM64 backend yet");
        return;
    }
    bool two = is_str_or_slice(target->type);
    // The value is computed before the target's address, so the right side's effects come before
    // the target's index and its bounds check. It waits on the value stack because the address
    // code uses X0 itself.
    a64_gen_expr(gen, stmt->value);
    a64_vpush(gen, two);
    if (target->kind == EXPR_INDEX) a64_gen_index_address(gen, target);
    else a64_gen_address(gen, target);
    // The address stays in X2 while the value returns to X0, or X0:X1 for a str or slice; -1 means
    // no second register. For an aggregate the popped word is the source address, and the store
    // copies from it.
    a64_vpop(gen, A64_X0, two ? A64_X1 : -1);
    if (!gen->failed) a64_store_var(gen, target->type, A64_X2, 0);
}



void gen_return(A64Gen* gen, Stmt* stmt) {
    if (stmt->value) a64_gen_expr(gen, stmt->value);
    if (gen->failed) return;
    if (a64_is_aggregate(gen, gen->result_type)) {
        // An aggregate's value is an address that may point into this function's frame, which the
        // epilogue gives up. It is therefore copied to a fixed area at X28 + 4224 and that address
        // is returned. Every such return uses the same area, so the caller must take the value
        // before another aggregate return overwrites it.
        a64_emit_add_imm(gen, A64_X16, A64_X28, 4224);
        a64_emit_copy(gen, A64_X0, a64_layout_size(gen, gen->result_type));
        a64_emit_add_imm(gen, A64_X0, A64_X28, 4224);
    }
    // Each return emits its own epilogue; a64_finish_function fills the restore slots of them all
    // later.
    a64_emit_epilogue(gen);
}

// The exit status travels in X0 and is 0 when the statement gives none.
void gen_stop(A64Gen* gen, Stmt* stmt) {
    if (stmt->value) a64_gen_expr(gen, stmt->value);
    else a64_emit_mov_imm(gen, A64_X0, 0);
    if (!gen->failed) a64_emit_call_runtime(gen, gen->rt[RT_EXIT]);
}

// ---- the range loop's sequences -------------------------------------------------------------
// The walk (codegen/stmt_walk.cpp) orders them.

const A64LocalSlot* slot_at(A64Gen* gen, WalkLocal local) { return &gen->slots.items[local]; }

// A WalkLocal is an index into the slot list, not a pointer, so it stays good when later
// declarations move the list.
void load_local(A64Gen* gen, WalkLocal local) {
    const A64LocalSlot* slot = slot_at(gen, local);
    a64_load_var(gen, slot->type, A64_X29, slot->offset);
}

// An unsigned step counts up whatever its top bit: only a signed one can be
// negative and count down.
uint64_t range_step_negative(A64Gen* gen, const ForRangeLoop* loop) {
    load_local(gen, loop->step);
    // MI reads bit 63, so this relies on a narrower signed step being sign-extended when it is
    // loaded. The returned branch is still a placeholder for the walk to patch.
    emit(gen, 0xF100001Fu);   // CMP X0, #0
    return a64_emit_branch_if(gen, A64_MI);
}

// Out once the variable passes the limit.
void range_test(A64Gen* gen, const ForRangeLoop* loop, bool upward, U64Vec* exit) {
    // The variable moves to X2 because loading the limit overwrites X0.
    load_local(gen, loop->var);
    a64_emit_mov(gen, A64_X2, A64_X0);
    load_local(gen, loop->limit);
    emit(gen, 0xEB00005Fu);   // CMP X2, X0
    // The condition is the one that leaves, and equality stays in, so the limit is inclusive:
    // counting up to 5, the body runs at 5 and the loop exits at 6. Unsigned needs HI: with a u64
    // limit of all ones, GT would read the limit as -1 and leave at once. Downward needs only the
    // signed form, since unsigned loops never count down.
    int32_t condition = !upward ? A64_LT : loop->info.is_signed ? A64_GT : A64_HI;
    u64vec_push(exit, a64_emit_branch_if(gen, condition));
}

// Leaves the advanced variable in X0 for the walk to store, or exits if the addition overflows the
// type. Without that exit, a loop whose limit is the type's largest value would wrap round and
// never end.
void range_next(A64Gen* gen, const ForRangeLoop* loop, U64Vec* exit) {
    IntInfo info = loop->info;
    load_local(gen, loop->step);
    a64_emit_mov(gen, A64_X2, A64_X0);
    load_local(gen, loop->var);
    if (info.bits == 64) {
        emit(gen, 0xAB020000u);   // ADDS X0, X0, X2
        // At full width the flags of ADDS tell: V for signed overflow, carry (HS) for unsigned.
        u64vec_push(exit, a64_emit_branch_if(gen, info.is_signed ? A64_VS : A64_HS));
    } else {
        emit(gen, 0x8B020000u);   // ADD X0, X0, X2
        // A narrower sum is exact in 64 bits, so it overflowed if cutting it to the type changes
        // it. For u8, 255 + 1 gives 256, which extends to 0; 0 and 256 differ, so the loop exits.
        // For i8, 127 + 1 = 128 becomes -128 and exits too.
        a64_emit_extend(gen, A64_X9, A64_X0, info.bits, info.is_signed);
        emit(gen, 0xEB00013Fu);   // CMP X9, X0
        u64vec_push(exit, a64_emit_branch_if(gen, A64_NE));
    }
}

// ---- the for-in loop's sequences ---------------------------------------------------------------
// X0 is the index, X2 the element's address.

void load_counter(A64Gen* gen, int32_t reg, WalkLocal local) {
    // Counters are whole 64-bit words, so they load straight into any register, where load_local
    // would always go through X0.
    a64_emit_load_store(gen, true, 3, false, reg, A64_X29, slot_at(gen, local)->offset);
}

void in_test(A64Gen* gen, const ForInLoop* loop, U64Vec* exit) {
    load_counter(gen, A64_X0, loop->index);
    load_counter(gen, A64_X1, loop->length);
    emit(gen, 0xEB01001Fu);   // CMP X0, X1
    // HS leaves when index >= length, so an empty sequence exits at the first test, before any
    // element is read.
    u64vec_push(exit, a64_emit_branch_if(gen, A64_HS));
}

// Expects the index still in X0 from in_test, so no code that changes X0 may come between them. It
// moves to X2 before the base takes X0. With index 3 and 12-byte elements, X2 becomes base + 36.
void in_load_element(A64Gen* gen, const ForInLoop* loop) {
    a64_emit_mov(gen, A64_X2, A64_X0);
    a64_emit_mul_imm(gen, A64_X2, loop->element_size);
    load_counter(gen, A64_X0, loop->base);
    emit(gen, 0x8B000042u);   // ADD X2, X2, X0
    a64_load_var(gen, loop->type->elem, A64_X2, 0);
}

void in_next(A64Gen* gen, const ForInLoop* loop) {
    // The index is reloaded from the frame because the body may have used every scratch register.
    // It was below the length, so adding 1 can't overflow.
    load_counter(gen, A64_X0, loop->index);
    emit(gen, 0x91000400u);   // ADD X0, X0, #1
    a64_emit_load_store(gen, false, 3, false, A64_X0, A64_X29, slot_at(gen, loop->index)->offset);
}

TypeRef* u64_type() {
    static TypeRef* type = nullptr;
    if (!type) type = type_share(type_named("u64", 0, 0));
    return type;
}

// ---- the walk's table --------------------------------------------------------------------

void hook_stmt(void* g, Stmt* stmt) { a64_gen_stmt((A64Gen*)g, stmt); }
// Control falls through when the condition holds; the collected jumps are taken when it is false.
void hook_cond_jump(void* g, const ExprNode* cond, U64Vec* when_false) {
    a64_gen_cond_jump((A64Gen*)g, cond, false, when_false);
}
uint64_t hook_jmp_placeholder(void* g) { return jmp_placeholder((A64Gen*)g); }
void hook_jmp_to(void* g, uint64_t target) { jmp_to((A64Gen*)g, target); }
void hook_patch_here(void* g, uint64_t field) {
    A64Gen* gen = (A64Gen*)g;
    a64_patch_b26(gen, field, gen->code.length);
}
void hook_patch_list_here(void* g, U64Vec* list) { a64_patch_list_here((A64Gen*)g, list); }
// Repeats while the condition is false: its false jumps are aimed straight at top, so no extra
// branch is needed, and a true condition falls out of the loop.
void hook_repeat_back(void* g, const ExprNode* cond, uint64_t top) {
    A64Gen* gen = (A64Gen*)g;
    U64Vec again = {};
    a64_gen_cond_jump(gen, cond, false, &again);
    for (uint64_t i = 0; i < again.count; i++) a64_patch_b26(gen, again.items[i], top);
    free(again.items);
}
// The reverse of hook_repeat_back: false jumps land just past an unconditional branch, which is
// therefore reached only when the condition is true. The caller gets that branch to patch to the
// loop's exit.
uint64_t hook_repeat_exit(void* g, const ExprNode* cond) {
    A64Gen* gen = (A64Gen*)g;
    U64Vec again = {};
    a64_gen_cond_jump(gen, cond, false, &again);
    uint64_t done = jmp_placeholder(gen);
    a64_patch_list_here(gen, &again);
    free(again.items);
    return done;
}
uint64_t hook_local_mark(void* g) { return ((A64Gen*)g)->slots.count; }
// The mark is an earlier slot count, so this clears the locals declared since then. Constants and
// globals are skipped because their offsets don't name words of this frame. A slot of 3 words
// clears 24 bytes.
void hook_zero_locals_from(void* g, uint64_t mark) {
    A64Gen* gen = (A64Gen*)g;
    for (uint64_t i = mark; i < gen->slots.count; i++) {
        const A64LocalSlot* slot = &gen->slots.items[i];
        if (slot->constant || slot->is_global) continue;
        a64_emit_add_imm(gen, A64_X2, A64_X29, slot->offset);
        a64_emit_zero_fill(gen, 8 * (int64_t)slot->words);
    }
}
void hook_push_scope(void* g) { a64_push_scope((A64Gen*)g); }
void hook_pop_scope(void* g) { a64_pop_scope((A64Gen*)g); }
// Gives the name a slot without emitting a value for it. An unsupported type is passed over
// without an error here.
void hook_declare_unrun(void* g, const char* name, TypeRef* type) {
    A64Gen* gen = (A64Gen*)g;
    if (a64_type_supported(gen, type)) a64_declare_local(gen, name, type);
}
void hook_var(void* g, Stmt* stmt) { gen_var((A64Gen*)g, stmt); }
void hook_assign(void* g, Stmt* stmt) { gen_assign((A64Gen*)g, stmt); }
void hook_expr(void* g, ExprNode* expr) { a64_gen_expr((A64Gen*)g, expr); }
void hook_return(void* g, Stmt* stmt) { gen_return((A64Gen*)g, stmt); }
void hook_stop(void* g, Stmt* stmt) { gen_stop((A64Gen*)g, stmt); }
void hook_fail(void* g, int32_t line, int32_t column, const char* what) {
    a64_error((A64Gen*)g, line, column, "%s isn't supported by the ARM64 backend yet", what);
}
bool hook_check_type(void* g, const TypeRef* type, int32_t line, int32_t column) {
    A64Gen* gen = (A64Gen*)g;
    if (a64_type_supported(gen, type)) return true;
    a64_unsupported_type(gen, type, line, column);
    return false;
}
IntInfo hook_int_info(void* g, const TypeRef* type) { return a64_int_info((A64Gen*)g, type); }
WalkLocal hook_declare(void* g, const char* name, TypeRef* type) {
    A64Gen* gen = (A64Gen*)g;
    a64_declare_local(gen, name, type);
    // Declaring appends, so the new slot is the last one. Its index is returned because the
    // pointer would not outlive the next declaration.
    return gen->slots.count - 1;
}
void hook_store(void* g, WalkLocal local) {
    A64Gen* gen = (A64Gen*)g;
    const A64LocalSlot* slot = slot_at(gen, local);
    a64_store_var(gen, slot->type, A64_X29, slot->offset);
}
void hook_range_step_one(void* g) { a64_emit_mov_imm((A64Gen*)g, A64_X0, 1); }
uint64_t hook_range_step_negative(void* g, const ForRangeLoop* loop) { return range_step_negative((A64Gen*)g, loop); }
void hook_range_test(void* g, const ForRangeLoop* loop, bool upward, U64Vec* exit) {
    range_test((A64Gen*)g, loop, upward, exit);
}
void hook_range_next(void* g, const ForRangeLoop* loop, U64Vec* exit) { range_next((A64Gen*)g, loop, exit); }
int32_t hook_element_size(void* g, const TypeRef* elem) {
    int32_t size = a64_layout_size((A64Gen*)g, elem);
    // Any size that isn't positive becomes 0, so the walk has a single value to test for an
    // unknown element size.
    return size > 0 ? size : 0;
}
TypeRef* hook_counter_type(void*) { return u64_type(); }
void hook_in_length(void* g, const TypeRef* type) {
    A64Gen* gen = (A64Gen*)g;
    // An array's length is known from its type, while a str or slice carries it in X1. Either way
    // X0 is overwritten, so the walk must have saved the base address first.
    if (type->kind == TYPE_ARRAY) a64_emit_mov_imm(gen, A64_X0, (uint64_t)type->length);
    else a64_emit_mov(gen, A64_X0, A64_X1);
}
void hook_in_zero(void* g) { a64_emit_mov_imm((A64Gen*)g, A64_X0, 0); }
void hook_in_test(void* g, const ForInLoop* loop, U64Vec* exit) { in_test((A64Gen*)g, loop, exit); }
void hook_in_load_element(void* g, const ForInLoop* loop) { in_load_element((A64Gen*)g, loop); }
void hook_in_next(void* g, const ForInLoop* loop) { in_next((A64Gen*)g, loop); }

// Each entry adapts the walk's untyped pointer back to A64Gen. Designated initialisers must follow
// the order in which StmtWalkOps declares its members.
constexpr StmtWalkOps walk_ops = {
    .stmt = hook_stmt,
    .cond_jump = hook_cond_jump,
    .jmp_placeholder = hook_jmp_placeholder,
    .jmp_to = hook_jmp_to,
    .patch_here = hook_patch_here,
    .patch_list_here = hook_patch_list_here,
    .repeat_back = hook_repeat_back,
    .repeat_exit = hook_repeat_exit,
    .local_mark = hook_local_mark,
    .zero_locals_from = hook_zero_locals_from,
    .push_scope = hook_push_scope,
    .pop_scope = hook_pop_scope,
    .declare_unrun = hook_declare_unrun,
    .var = hook_var,
    .assign = hook_assign,
    .expr = hook_expr,
    .ret = hook_return,
    .stop = hook_stop,
    .fail = hook_fail,
    .check_type = hook_check_type,
    .int_info = hook_int_info,
    .declare = hook_declare,
    .store = hook_store,
    .range_step_one = hook_range_step_one,
    .range_step_negative = hook_range_step_negative,
    .range_test = hook_range_test,
    .range_next = hook_range_next,
    .element_size = hook_element_size,
    .counter_type = hook_counter_type,
    .in_length = hook_in_length,
    .in_zero = hook_in_zero,
    .in_test = hook_in_test,
    .in_load_element = hook_in_load_element,
    .in_next = hook_in_next,
};

// A StmtWalk is made afresh for each statement; what has to last between statements is kept in
// gen->walk.
StmtWalk walk_of(A64Gen* gen) {
    return stmt_walk_of(&walk_ops, gen, gen, &gen->walk,
                        TargetFacts{a64_target_kind(gen), true, true, gen->android != 0});
}

// ---- loops -------------------------------------------------------------------------------------

}  // namespace

// Android also answers Linux here; the difference reaches the walk through the android flag in
// walk_of.
int32_t a64_target_kind(const A64Gen*) { return TARGET_KIND_LINUX; }

// Nested statements come back here through hook_stmt, so the dispatch recurses over the tree. A
// null statement or an earlier failure emits nothing.
void a64_gen_stmt(A64Gen* gen, Stmt* stmt) {
    if (!stmt || gen->failed) return;
    // Blocks and labels record no line; a statement nested in them sets its own. For the others
    // the line goes into the code-to-line list, into a run-time store, and into cur_line for use
    // while compiling.
    if (stmt->kind != STMT_LABEL && stmt->kind != STMT_BLOCK) {
        a64_add_line_entry(gen, gen->cur_file, stmt->line);
        a64_emit_set_line(gen, stmt->line);
        gen->cur_line = stmt->line;
    }
    StmtWalk walk = walk_of(gen);
    stmt_walk_dispatch(&walk, stmt);
}

void a64_gen_function(A64Gen* gen, Decl* d) {
    gen->cur_file = d->file;
    // All parameter and result types are checked before any state changes, so the early return
    // below has no scope or slot to undo.
    for (uint64_t i = 0; i < d->param_count && !gen->failed; i++)
        if (!a64_type_supported(gen, d->params[i].type)) a64_unsupported_type(gen, d->params[i].type, d->line, d->column);
    if (!gen->failed && d->result && !a64_type_supported(gen, d->result))
        a64_unsupported_type(gen, d->result, d->line, d->column);
    if (gen->failed) return;
    a64_push_scope(gen);
    uint64_t saved_first = gen->first_slot;
    // Hides the enclosing locals: lookups see slots from first_slot up and then the globals. The
    // old value is put back at the end.
    gen->first_slot = gen->slots.count;
    gen->result_type = d->result;
    int64_t b = 0;
    // The total of parameter words is needed first because the offsets count down from the first
    // parameter.
    for (uint64_t i = 0; i < d->param_count; i++) b += a64_slot_words(gen, d->params[i].type);
    int64_t before = 0;
    for (uint64_t i = 0; i < d->param_count; i++) {
        A64LocalSlot* slot = a64_declare_slot(gen, d->params[i].name, d->params[i].type);
        before += slot->words;
        // Parameters lie above the frame, the last one lowest, past the two words of the saved X29
        // and X30. With parameters of 2 and 1 words, b is 3: the first gets 8 * (3 - 2 + 2) = 24
        // and the second 8 * (3 - 3 + 2) = 16. They already have memory, so a64_declare_slot is
        // used, which takes no frame words.
        slot->offset = (int32_t)(8 * (b - before + 2));
    }
    // A name starting with two underscores gets neither the stack-limit check nor a frame record.
    // The flag stays set until the final epilogue is out.
    gen->is_internal = d->name && strncmp(d->name, "__", 2) == 0;
    a64_add_line_entry(gen, gen->cur_file, d->line);
    char name[512];
    make_frame_name(d, name);
    gen->vregs_on = 1;
    gen->frame_slot = 0;
    a64_emit_prologue(gen, !gen->is_internal);
    // Release builds push no record for any function.
    if (!gen->is_internal && !gen->release) a64_emit_frame_push(gen, name);
    gen->cur_line = d->line;
    gen->inline_ok = 1;
    if (d->body && !gen->failed) a64_gen_stmt(gen, d->body);
    gen->inline_ok = 0;
    // Emitted even after a body that ends in a return, so that a path running off the end still
    // leaves the function properly.
    a64_emit_epilogue(gen);
    gen->is_internal = 0;
    gen->frame_slot = 0;
    // Has to follow the last epilogue: only then are all gotos, save and restore slots and the
    // frame's size known.
    a64_finish_function(gen);
    // The function's lines end with its code.
    line_list_end(&gen->lines, gen->code.length);
    gen->first_slot = saved_first;
    a64_pop_scope(gen);
}
