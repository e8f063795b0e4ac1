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
    // Freestanding is tested first, so it wins even when the windows flag is set too.
    if (gen->freestanding) return TARGET_KIND_FREESTANDING;
    return gen->windows ? TARGET_KIND_WINDOWS : TARGET_KIND_LINUX;
}

static StmtWalk walk_of(X86Gen* gen);

// ---- helpers ------------------------------------------------------------------------------

static bool require_supported(X86Gen* gen, const TypeRef* type, const Stmt* stmt) {
    // On false the error is already reported at the statement's place, so callers just return
    // without emitting code for it.
    if (x86_type_supported(gen, type)) return true;
    x86_error_unsupported_type(gen, type, stmt->line, stmt->column);
    return false;
}

// Declares a local of the type with fresh frame slots; a copy of its slot
// (the list may move as it grows).
static LocalSlot declare_local(X86Gen* gen, const char* name, TypeRef* type) {
    // The pointer is used only until the return, before another declaration can grow the list.
    // Callers get a copy, so they can keep using its offset and type afterwards.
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
        // rep stosb writes al to [edi] ecx times, so edi and ecx have to be loaded before it. The
        // sequence overwrites eax, ecx and edi.
        buf_emit_bytes(&gen->code, 4, 0x31, 0xC0, 0xF3, 0xAA);               // xor eax, eax; rep stosb
        return;
    }
    // Both words are cleared because storing a two-word type (64-bit integer, f64, str or slice)
    // also takes edx; for a one-word type the second xor has no effect on the slot.
    buf_emit_bytes(&gen->code, 4, 0x31, 0xC0, 0x31, 0xD2);                   // xor eax, eax; xor edx, edx
    x86_store_slot(gen, slot);
}

static void gen_var(X86Gen* gen, Stmt* stmt) {
    TypeRef* type = stmt->decl_type;
    // A missing or inferred declared type is replaced by the type of the initializer, which then
    // decides the slot's size.
    if ((!type || type->kind == TYPE_INFERRED) && stmt->init) type = stmt->init->type;
    if (!require_supported(gen, type, stmt) || gen->failed) return;
    if (stmt->init) {
        // The initializer is compiled before its name is declared. x86_find_slot returns the
        // newest slot of a name, so in "x = x + 1" declaring first would make the right side read
        // the new, still unset slot instead of the outer x.
        x86_gen_expr(gen, stmt->init);
        if (gen->failed) return;
        LocalSlot slot = declare_local(gen, stmt->name, type);
        x86_store_slot(gen, &slot);
        return;
    }
    LocalSlot slot = declare_local(gen, stmt->name, type);
    // The zeroing is emitted where the declaration stands, so a declaration in a loop body starts
    // from zero again on every pass that reaches it.
    zero_slot(gen, &slot);
}

static void gen_assign(X86Gen* gen, Stmt* stmt) {
    ExprNode* target = stmt->target;
    ExprNode* value = stmt->value;
    switch (target->kind) {
    case EXPR_IDENT: {
        if (stmt->declares) {
            if (!require_supported(gen, target->type, stmt) || gen->failed) return;
            // Same order as in gen_var: the value is compiled while the name still means an
            // earlier variable, if there is one.
            x86_gen_expr(gen, value);
            if (gen->failed) return;
            LocalSlot slot = declare_local(gen, target->name, target->type);
            x86_store_slot(gen, &slot);
            return;
        }
        // This first lookup only checks that the variable exists, so an unknown name is reported
        // before any code for the value is emitted.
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
        // A dereference is the one unary operator that names a place; the others leave the switch
        // and get the error at the end.
        if (target->op != OP_DEREF) break;
        [[fallthrough]];
    case EXPR_FIELD:
    case EXPR_INDEX:
        // Size 0 means the layout has no known size, so there would be no telling how many bytes
        // to store.
        if (x86_layout_size(gen, target->type) == 0) {
            x86_error(gen, stmt->line, stmt->column,
                      "writing a value of this type isn't supported by the 32-bit backend yet");
            return;
        }
        // The value is evaluated before the target's address and kept on the machine stack,
        // because computing the address (an index expression, for example) may use eax and edx.
        // The two pops bring it back without touching ecx, which holds the address for the store.
        // For an aggregate, eax is the address to copy from.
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

// ---- loops -------------------------------------------------------------------------------

// The repeat loop's condition: back to top while it is false.
static void repeat_back(X86Gen* gen, const ExprNode* cond, uint64_t top) {
    // With sense 0 the condition collects one rel32 position for each jump taken when it is false.
    // A true condition falls through to the code after the loop.
    U64Vec again = {};
    x86_gen_cond_jump(gen, cond, 0, &again);
    for (uint64_t i = 0; i < again.count; i++) {
        uint64_t field = again.items[i];
        // A rel32 counts from the end of its own four bytes, hence the extra 4. With top 100 and
        // field 150 it is 100 - 150 - 4 = -54, stored low byte first as CA FF FF FF.
        uint32_t rel = (uint32_t)(top - field - 4);
        for (int b = 0; b < 4; b++) gen->code.data[field + b] = (uint8_t)(rel >> (8 * b));
    }
    free(again.items);
}

// The repeat loop's condition: out through the field while it is true.
static uint64_t repeat_exit(X86Gen* gen, const ExprNode* cond) {
    // A true condition falls into the jmp, whose unpatched field is returned for the caller to aim
    // at the loop's end. The false jumps are patched to land just past that jmp, where the code
    // for the next pass can follow.
    U64Vec again = {};
    x86_gen_cond_jump(gen, cond, 0, &again);
    uint64_t done = x86_emit_jmp_placeholder(gen);
    x86_patch_list_here(gen, &again);
    return done;
}

// The range loop's sequences; the walk (codegen/stmt_walk.cpp) orders them.

static const LocalSlot* slot_at(X86Gen* gen, WalkLocal local) { return &gen->slots.items[local]; }

// ebx (ecx) = a hidden slot's value, then eax (edx) = the loop variable's.
static void load_pair_then_var(X86Gen* gen, const LocalSlot* hidden, const LocalSlot* var) {
    // The hidden value goes first and is moved aside, since loading the variable overwrites eax
    // and edx. The copy to ecx means something only for 64-bit types; the narrower paths don't
    // read it.
    x86_load_slot(gen, hidden);
    buf_emit_bytes(&gen->code, 4, 0x89, 0xC3, 0x89, 0xD1);                  // mov ebx, eax; mov ecx, edx
    x86_load_slot(gen, var);
}

static uint64_t range_step_negative(X86Gen* gen, const ForRangeLoop* loop) {
    x86_load_slot(gen, slot_at(gen, loop->step));
    // test sets the sign flag from the word holding the top bit: edx for 64 bits, otherwise eax. A
    // negative step narrower than 32 bits must therefore be sign-extended in eax. The result is
    // the field of the jump taken for a negative step.
    buf_emit_bytes(&gen->code, 2, 0x85, loop->info.bits == 64 ? 0xD2 : 0xC0);   // test edx, edx / test eax, eax
    return x86_emit_jcc(gen, X86_CC_S);
}

// The test of one direction: exit when the variable has passed the limit.
static void range_test(X86Gen* gen, const ForRangeLoop* loop, bool upward, U64Vec* exit) {
    // The comparison is strict, so a variable equal to the limit stays in the loop. Going up with
    // limit 3, the value 3 still runs and 4 exits; going down, the exit comes below the limit.
    IntInfo info = loop->info;
    load_pair_then_var(gen, slot_at(gen, loop->limit), slot_at(gen, loop->var));
    if (info.bits == 64) {
        // x86_emit_cmp64 leaves 0 or 1 in eax rather than usable flags, so a test has to follow
        // before the jump.
        x86_emit_cmp64(gen, upward ? OP_GT : OP_LT, info.is_signed);
        buf_emit_bytes(&gen->code, 2, 0x85, 0xC0);                          // test eax, eax
        u64vec_push(exit, x86_emit_jcc(gen, X86_CC_NE));
        return;
    }
    buf_emit_bytes(&gen->code, 2, 0x39, 0xD8);                              // cmp eax, ebx
    int32_t cc = upward ? (info.is_signed ? X86_CC_G : X86_CC_A) : (info.is_signed ? X86_CC_L : X86_CC_B);
    u64vec_push(exit, x86_emit_jcc(gen, cc));
}

// Adds the step and leaves the loop if the sum doesn't fit the variable's type; a wrapped value
// could otherwise pass the limit test again and loop forever. The sum stays in eax (edx) and isn't
// stored here.
static void range_next(X86Gen* gen, const ForRangeLoop* loop, U64Vec* exit) {
    IntInfo info = loop->info;
    ByteBuf* c = &gen->code;
    load_pair_then_var(gen, slot_at(gen, loop->step), slot_at(gen, loop->var));
    buf_emit_bytes(c, 2, 0x01, 0xD8);                                       // add eax, ebx
    if (info.bits == 64) buf_emit_bytes(c, 2, 0x11, 0xCA);                  // adc edx, ecx
    if (info.bits >= 32) {
        // The jump must directly follow the addition, whose flags it reads: overflow for signed
        // types, carry for unsigned. For 64 bits they come from the adc, so they cover the whole
        // sum.
        u64vec_push(exit, x86_emit_jcc(gen, info.is_signed ? X86_CC_O : X86_CC_B));
    } else {
        // The add is done in 32 bits, so its flags say nothing about 8 or 16 bits. Instead the low
        // part is extended into ecx (movzx, or movsx when signed) and compared with the full sum.
        // For u8, 250 + 10 gives eax = 260 but ecx = 4, so the loop exits.
        buf_emit_bytes(c, 3, 0x0F, 0xB6 + (info.bits == 16 ? 1 : 0) + (info.is_signed ? 8 : 0), 0xC8);
        buf_emit_bytes(c, 2, 0x39, 0xC1);                                   // cmp ecx, eax
        u64vec_push(exit, x86_emit_jcc(gen, X86_CC_NE));
    }
}

// The for-in loop's sequences. eax is the index, ecx the element's address.

static void in_test(X86Gen* gen, const ForInLoop* loop, U64Vec* exit) {
    x86_load_slot(gen, slot_at(gen, loop->index));
    // The length is read straight into edx because x86_load_slot would overwrite the index in eax,
    // which in_load_element needs next.
    x86_emit_ebp_op(gen, 0x8B, X86_EDX, slot_at(gen, loop->length)->offset);   // mov edx, [ebp + len]
    buf_emit_bytes(&gen->code, 2, 0x39, 0xD0);                              // cmp eax, edx
    // The comparison is unsigned, and a length of 0 exits before the first element is touched.
    u64vec_push(exit, x86_emit_jcc(gen, X86_CC_AE));
}

static void in_load_element(X86Gen* gen, const ForInLoop* loop) {
    // Expects the index still in eax from in_test. The address is base + index * element size:
    // index 3 with 8-byte elements lies 24 bytes past the base.
    buf_emit_bytes(&gen->code, 2, 0x89, 0xC1);                              // mov ecx, eax
    x86_emit_mul_imm(gen, X86_ECX, loop->element_size);
    x86_emit_ebp_op(gen, 0x8B, X86_EAX, slot_at(gen, loop->base)->offset);     // mov eax, [ebp + base]
    buf_emit_bytes(&gen->code, 2, 0x01, 0xC1);                              // add ecx, eax
    // An aggregate element isn't copied here: eax receives its address inside the array or slice.
    x86_load_var(gen, loop->type->elem, X86_ECX, 0);
}

static void in_next(X86Gen* gen, const ForInLoop* loop) {
    const LocalSlot* index = slot_at(gen, loop->index);
    x86_load_slot(gen, index);
    // This can't wrap after in_test has passed: the index was below a 32-bit length, so one more
    // is at most that length.
    buf_emit_bytes(&gen->code, 1, 0x40);                                    // inc eax
    x86_store_slot(gen, index);
}

// ---- leaving -----------------------------------------------------------------------------

static void gen_return(X86Gen* gen, Stmt* stmt) {
    if (stmt->value) x86_gen_expr(gen, stmt->value);
    if (gen->failed) return;
    if (x86_is_aggregate(gen, gen->result_type)) {
        // The value's address may point into this frame, which the epilogue gives up, so the bytes
        // are copied to the result area in data first. The last byte, BF, is an opcode that needs
        // a 4-byte address, so the fixup must come right after it.
        buf_emit_bytes(&gen->code, 3, 0x89, 0xC6, 0xBF);                    // mov esi, eax; mov edi, area
        x86_add_data_fixup(gen, (int64_t)gen->result_area);
        x86_emit_copy_bytes(gen, (uint32_t)x86_layout_size(gen, gen->result_type));
        // The copy works through the registers, so eax is set again to the result area, the
        // address by which the caller receives an aggregate.
        buf_emit_bytes(&gen->code, 1, 0xB8);                                // mov eax, area
        x86_add_data_fixup(gen, (int64_t)gen->result_area);
    }
    x86_emit_epilogue(gen);
}

static void gen_stop(X86Gen* gen, Stmt* stmt) {
    if (stmt->value) {
        x86_gen_expr(gen, stmt->value);
        // The exit status is one word in edi; the high word of a 64-bit value is dropped. Without
        // a value the status is 0.
        buf_emit_bytes(&gen->code, 2, 0x89, 0xC7);                          // mov edi, eax
    } else {
        buf_emit_bytes(&gen->code, 2, 0x31, 0xFF);                          // xor edi, edi
    }
    if (!gen->failed) x86_emit_call_runtime(gen, gen->rt[RT_EXIT]);
}

// ---- the walk -----------------------------------------------------------------------------

static void hook_stmt(void* gen, Stmt* stmt) { x86_gen_stmt((X86Gen*)gen, stmt); }
static void hook_cond_jump(void* gen, const ExprNode* cond, U64Vec* when_false) {
    x86_gen_cond_jump((X86Gen*)gen, cond, 0, when_false);
}
static uint64_t hook_jmp_placeholder(void* gen) { return x86_emit_jmp_placeholder((X86Gen*)gen); }
static void hook_jmp_to(void* gen, uint64_t target) { x86_emit_jmp_to((X86Gen*)gen, target); }
static void hook_patch_here(void* gen, uint64_t field) { x86_patch_rel32_here((X86Gen*)gen, field); }
static void hook_patch_list_here(void* gen, U64Vec* list) { x86_patch_list_here((X86Gen*)gen, list); }
static void hook_repeat_back(void* gen, const ExprNode* cond, uint64_t top) { repeat_back((X86Gen*)gen, cond, top); }
static uint64_t hook_repeat_exit(void* gen, const ExprNode* cond) { return repeat_exit((X86Gen*)gen, cond); }
// The mark is a slot count, so it stays meaningful when the list moves. With mark 5 and 7 slots
// now, hook_zero_locals_from clears slots 5 and 6.
static uint64_t hook_local_mark(void* gen) { return ((X86Gen*)gen)->slots.count; }
static void hook_zero_locals_from(void* gen, uint64_t mark) {
    X86Gen* g = (X86Gen*)gen;
    for (uint64_t i = mark; i < g->slots.count; i++) zero_slot(g, &g->slots.items[i]);
}
static void hook_push_scope(void* gen) { x86_push_scope((X86Gen*)gen); }
static void hook_pop_scope(void* gen) { x86_pop_scope((X86Gen*)gen); }
static void hook_declare_unrun(void* gen, const char* name, TypeRef* type) {
    X86Gen* g = (X86Gen*)gen;
    // Only reserves a slot so the name can be found; no code is emitted to set it. An unsupported
    // type is passed over without an error.
    if (x86_type_supported(g, type)) declare_local(g, name, type);
}
static void hook_var(void* gen, Stmt* stmt) { gen_var((X86Gen*)gen, stmt); }
static void hook_assign(void* gen, Stmt* stmt) { gen_assign((X86Gen*)gen, stmt); }
static void hook_expr(void* gen, ExprNode* expr) { x86_gen_expr((X86Gen*)gen, expr); }
static void hook_return(void* gen, Stmt* stmt) { gen_return((X86Gen*)gen, stmt); }
static void hook_stop(void* gen, Stmt* stmt) { gen_stop((X86Gen*)gen, stmt); }
static void hook_fail(void* gen, int32_t line, int32_t column, const char* what) {
    x86_error((X86Gen*)gen, line, column, "%s isn't supported by the 32-bit backend yet", what);
}
static bool hook_check_type(void* gen, const TypeRef* type, int32_t line, int32_t column) {
    X86Gen* g = (X86Gen*)gen;
    if (x86_type_supported(g, type)) return true;
    x86_error_unsupported_type(g, type, line, column);
    return false;
}
static IntInfo hook_int_info(void* gen, const TypeRef* type) { return x86_int_info((X86Gen*)gen, type); }
static WalkLocal hook_declare(void* gen, const char* name, TypeRef* type) {
    X86Gen* g = (X86Gen*)gen;
    x86_place_slot(g, x86_declare_slot(g, name, type));
    // Returns the index of the slot just appended, not its address: later declarations may move
    // the list, while slot_at finds the slot by index each time.
    return g->slots.count - 1;
}
static void hook_store(void* gen, WalkLocal local) {
    X86Gen* g = (X86Gen*)gen;
    x86_store_slot(g, slot_at(g, local));
}
static void hook_range_step_one(void* gen) {
    // Sets both words, so the same step of 1 can be stored into a one-word or a 64-bit slot.
    buf_emit_bytes(&((X86Gen*)gen)->code, 7, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x31, 0xD2);   // mov eax, 1; xor edx, edx
}
static uint64_t hook_range_step_negative(void* gen, const ForRangeLoop* loop) {
    return range_step_negative((X86Gen*)gen, loop);
}
static void hook_range_test(void* gen, const ForRangeLoop* loop, bool upward, U64Vec* exit) {
    range_test((X86Gen*)gen, loop, upward, exit);
}
static void hook_range_next(void* gen, const ForRangeLoop* loop, U64Vec* exit) {
    range_next((X86Gen*)gen, loop, exit);
}
static int32_t hook_element_size(void* gen, const TypeRef* elem) { return x86_layout_size((X86Gen*)gen, elem); }
static TypeRef* hook_counter_type(void*) { return &u32_type; }
static void hook_in_length(void* gen, const TypeRef* type) {
    X86Gen* g = (X86Gen*)gen;
    // An array's length is known from its type, while a slice's is taken from edx, where
    // evaluating it left it. Either way eax is overwritten, so the base pointer must already be in
    // its slot.
    if (type->kind == TYPE_ARRAY)
        x86_emit_mov_imm32(g, X86_EAX, (uint32_t)type->length);
    else
        buf_emit_bytes(&g->code, 2, 0x89, 0xD0);                            // mov eax, edx
}
static void hook_in_zero(void* gen) { buf_emit_bytes(&((X86Gen*)gen)->code, 2, 0x31, 0xC0); }   // xor eax, eax
static void hook_in_test(void* gen, const ForInLoop* loop, U64Vec* exit) { in_test((X86Gen*)gen, loop, exit); }
static void hook_in_load_element(void* gen, const ForInLoop* loop) { in_load_element((X86Gen*)gen, loop); }
static void hook_in_next(void* gen, const ForInLoop* loop) { in_next((X86Gen*)gen, loop); }

// The walk calls back through this table, so it decides the order of the pieces and the functions
// above only emit them.
static const StmtWalkOps walk_ops = {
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

static StmtWalk walk_of(X86Gen* gen) {
    // The StmtWalk is built anew for each statement; it is handed the address of gen->walk, which
    // outlives it.
    return stmt_walk_of(&walk_ops, gen, gen, &gen->walk, TargetFacts{x86_target_kind(gen), false, false, false});
}

// Recursive through the walk: nested statements come back here by way of hook_stmt. After a
// failure each call returns at once, so no further statement is compiled.
void x86_gen_stmt(X86Gen* gen, Stmt* stmt) {
    if (!stmt || gen->failed) return;
    // The line is recorded ahead of the statement's own code, so an error raised while it runs
    // finds the right line. Labels and blocks are left out; the statements inside a block record
    // their own lines.
    if (stmt->kind != STMT_LABEL && stmt->kind != STMT_BLOCK) x86_stmt_line(gen, stmt);
    StmtWalk walk = walk_of(gen);
    stmt_walk_dispatch(&walk, stmt);
}
