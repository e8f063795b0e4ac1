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
    // Reads the frame without looking at var->reg, so it only suits variables that have no
    // register.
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

static StmtWalk walk_of(X64Gen* gen);

// ---- line bookkeeping ------------------------------------------------------------------

void x64_gen_stmt_line(X64Gen* gen, const Stmt* stmt) {
    if (!gen->internal_fn && stmt->line > 0) {
        // A file name that starts with '<' gets no entry in the line table, though the line store
        // below still happens for it.
        if (!(gen->cur_file && gen->cur_file[0] == '<')) {
            const char* file = gen->cur_file ? gen->cur_file
                               : gen->main_source ? gen->main_source
                                                 : "program.cv";
            x64_line_add(gen, gen->code.length, file, stmt->line);
        }
        // Release code keeps the line table, which adds no instructions, but leaves out the store
        // that would run with each statement.
        if (!gen->release) x64_emit_line_store(gen, stmt->line);
    }
    // Set for internal functions too, because errors raised deeper down, as in
    // x64_emit_var_address, take their line from here.
    gen->cur_line = stmt->line;
}

// ---- variables and assignments -------------------------------------------------------

// Declares, places and initialises a local of the type from rax (and rdx).
static void declare_from_rax(X64Gen* gen, const char* name, TypeRef* type) {
    // The value has to be computed before this call: rax and rdx must still hold it when
    // x64_store_var emits the store.
    LocalVar* var = x64_declare_local(gen, name, type);
    x64_place_local(gen, var);
    x64_store_var(gen, var);
}

// Sets a placed local to its type's zero value.
static void zero_local(X64Gen* gen, const LocalVar* var) {
    if (!x64_is_aggregate(gen, var->type)) {
        // Writing eax also clears the upper half of rax, and the same goes for edx. Both words are
        // cleared, so a two-word value such as a str becomes zero as a whole; for one word the
        // store ignores rdx.
        buf_emit_bytes(&gen->code, 7, 0xB8, 0, 0, 0, 0, 0x31, 0xD2);   // mov eax, 0; xor edx, edx
        x64_store_var(gen, var);
        return;
    }
    // An aggregate is cleared byte by byte: rdi is its address, ecx its size and al the zero that
    // rep stosb writes.
    x64_emit_var_address(gen, var);
    buf_emit_bytes(&gen->code, 1, 0xB9);   // mov ecx, size
    emit_u32(gen, (uint32_t)x64_layout_size(gen, var->type));
    buf_emit_bytes(&gen->code, 4, 0x31, 0xC0, 0xF3, 0xAA);   // xor eax, eax; rep stosb
}

static void gen_var(X64Gen* gen, Stmt* stmt) {
    TypeRef* type = stmt->decl_type;
    // Without a written type, the variable takes the type of its initialiser.
    if ((!type || type->kind == TYPE_INFERRED) && stmt->init) type = stmt->init->type;
    if (!require_supported(gen, type, stmt) || gen->failed) return;
    if (stmt->init) {
        // The initialiser is compiled while the new name isn't in the table yet, so a use of the
        // same name inside it finds an outer variable and not the one being declared.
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

// Compiles the value and the place it goes to, by the kind of target. Variables are stored through
// x64_store_var; pointers, fields and elements need an address in rcx as well as the value in rax,
// and most of the work is keeping one while the other is computed. A target kind that no case
// handles breaks out to the error at the end.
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
            // Looked up before the value is compiled, so that an unknown name is reported without
            // emitting code for the value.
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
                // The store needs a size; a type with a layout size of 0 is reported before
                // anything is pushed.
                if (x64_layout_size(gen, target->type) == 0) {
                    x64_error(gen, stmt->line, stmt->column,
                              "writing through a pointer to this type isn't supported by the native backend yet");
                    return;
                }
                x64_gen_expr(gen, value);
                // The code for the pointer operand uses rax and may use rdx, so the value waits on
                // the stack meanwhile.
                buf_emit_bytes(&gen->code, 1, 0x50);                             // push rax
                if (two_words) buf_emit_bytes(&gen->code, 1, 0x52);              // push rdx
                x64_gen_expr(gen, target->operand);
                x64_emit_mov_rcx_rax(gen);
                if (two_words) {
                    // The pops run in the reverse order of the pushes; then rax goes to [rcx] and
                    // rdx to [rcx+8].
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
            // With a simple one-word value the address can be computed first and stay in rcx,
            // which saves the push and pop. A variable read after the target's code would show any
            // change that code made to it, so for an identifier this order is taken only if the
            // target has no complex part.
            bool address_first = x64_is_simple_operand(gen, value) && is_one_word(gen, target->type) &&
                                 (value->kind != EXPR_IDENT || !expr_has_complex_part(target));
            if (address_first) {
                x64_gen_address(gen, target);
                x64_gen_expr(gen, value);
            } else {
                bool two_words = is_str_or_slice(target->type);
                x64_gen_expr(gen, value);
                // An aggregate pushes one word here as well, since its rax is an address and not
                // the value itself.
                buf_emit_bytes(&gen->code, 1, 0x50);                              // push rax
                if (two_words) buf_emit_bytes(&gen->code, 1, 0x52);               // push rdx
                x64_gen_address(gen, target);
                if (two_words) buf_emit_bytes(&gen->code, 1, 0x5A);               // pop rdx
                buf_emit_bytes(&gen->code, 1, 0x58);                              // pop rax
            }
            // Both orders meet here with the same registers: the address in rcx, the value in rax
            // and a second word, if there is one, in rdx.
            x64_emit_store_typed(gen, target->type);
            return;
        }
        default: break;
    }
    x64_error(gen, stmt->line, stmt->column, "assigning to fields isn't supported by the native backend yet");
}

// ---- loops -------------------------------------------------------------------------------

// The repeat loop's condition: back to start while it is false.
static void repeat_back(X64Gen* gen, const ExprNode* cond, uint64_t start) {
    x64_gen_expr(gen, cond);
    buf_emit_bytes(&gen->code, 5, 0x48, 0x85, 0xC0, 0x0F, 0x84);   // test rax, rax; je start
    // A relative jump counts from the end of its 4-byte field: with start at 100 and the field at
    // 140 the value is 100 - 144 = -44, stored as a wrapped 32-bit number.
    emit_u32(gen, (uint32_t)(start - (gen->code.length + 4)));
}

// The repeat loop's condition: out through the field while it is true.
static uint64_t repeat_exit(X64Gen* gen, const ExprNode* cond) {
    // The jump's target isn't known yet; the returned position of its field is what has to be
    // patched once the loop's end is reached.
    x64_gen_expr(gen, cond);
    buf_emit_bytes(&gen->code, 3, 0x48, 0x85, 0xC0);                // test rax, rax
    return x64_emit_jcc_placeholder(gen, X64_CC_NE);
}

// The next value of a narrow loop variable must survive extension from its
// own width: movsx/movzx/movsxd/mov of the low part into rcx.
static void extend_into_rcx(X64Gen* gen, IntInfo info) {
    // Takes the full sum in rax and leaves it there, so that the caller can compare the two.
    // Widths other than 8 and 16 are treated as 32 bits, so 64-bit values must not come here.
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

// The range loop's sequences; the walk (codegen/stmt_walk.cpp) orders them.
// rax is the next value, rdx the limit or the step.

static const LocalVar* local_at(X64Gen* gen, WalkLocal local) { return &gen->locals[local]; }

// Tests the step's sign when the program runs, as the step may not be a constant. The returned
// field belongs to a jump that is taken for a negative step.
static uint64_t range_step_negative(X64Gen* gen, const ForRangeLoop* loop) {
    load_var(gen, local_at(gen, loop->step));
    buf_emit_bytes(&gen->code, 3, 0x48, 0x85, 0xC0);   // test rax, rax
    return x64_emit_jcc_placeholder(gen, X64_CC_S);
}

// The limit itself is still part of the range: going up to 5, a variable of 5 stays in the loop
// and 6 leaves it. The exit's field joins the list, to be patched when the end is known.
static void range_test(X64Gen* gen, const ForRangeLoop* loop, bool upward, U64Vec* exit) {
    load_var(gen, local_at(gen, loop->var));
    load_rdx_slot(gen, local_at(gen, loop->limit));
    buf_emit_bytes(&gen->code, 3, 0x48, 0x39, 0xD0);   // cmp rax, rdx
    // An upward unsigned loop needs the unsigned condition, or a u64 of 2^63 or more would compare
    // as negative and never count as above a small limit.
    int32_t cc = !upward ? X64_CC_L : loop->info.is_signed ? X64_CC_G : X64_CC_A;
    u64vec_push(exit, x64_emit_jcc_placeholder(gen, cc));
}

// Leaves the next value in rax without storing it. The exit on overflow is what ends a loop whose
// limit is the largest value of its type, because range_test alone would see a wrapped variable
// inside the range again.
static void range_next(X64Gen* gen, const ForRangeLoop* loop, U64Vec* exit) {
    IntInfo info = loop->info;
    load_var(gen, local_at(gen, loop->var));
    load_rdx_slot(gen, local_at(gen, loop->step));
    buf_emit_bytes(&gen->code, 3, 0x48, 0x01, 0xD0);   // add rax, rdx
    if (info.bits == 64) {
        // At 64 bits there is no wider register to compare with, so the flags of the add decide.
        // No instruction that changes flags may come between the add and this jump.
        u64vec_push(exit, x64_emit_jcc_placeholder(gen, info.is_signed ? X64_CC_O : X64_CC_B));
    } else {
        extend_into_rcx(gen, info);
        // The sum was made in 64 bits, so a value that no longer fits differs from its extended
        // low part: a u8 of 250 plus 10 is 260 in rax but 4 in rcx, and the loop ends.
        buf_emit_bytes(&gen->code, 3, 0x48, 0x39, 0xC1);   // cmp rcx, rax
        u64vec_push(exit, x64_emit_jcc_placeholder(gen, X64_CC_NE));
    }
}

// The for-in loop's sequences. rax is the index, rcx the element's address.

static void in_test(X64Gen* gen, const ForInLoop* loop, U64Vec* exit) {
    // The index is compared with the length before an element is read, so a length of 0 leaves at
    // once (0 >= 0). The index stays in rax for in_load_element.
    x64_emit_load_var(gen, local_at(gen, loop->index));
    load_rdx_slot(gen, local_at(gen, loop->length));
    buf_emit_bytes(&gen->code, 3, 0x48, 0x39, 0xD0);       // cmp rax, rdx
    u64vec_push(exit, x64_emit_jcc_placeholder(gen, X64_CC_AE));
}

static void in_load_element(X64Gen* gen, const ForInLoop* loop) {
    // Expects the index in rax, as in_test leaves it, and must move it away before the base is
    // loaded over it. With index 3 and elements of 16 bytes, rcx becomes 48 and then base + 48.
    x64_emit_mov_rcx_rax(gen);
    x64_emit_scale_rcx(gen, (uint64_t)loop->element_size);
    x64_emit_load_var(gen, local_at(gen, loop->base));
    // The element's address goes to rcx, where the typed load reads it.
    buf_emit_bytes(&gen->code, 3, 0x48, 0x01, 0xC1);       // add rcx, rax
    x64_emit_load_typed(gen, loop->type->elem, loop->stmt->line, loop->stmt->column);
}

// An index that passed in_test is below the length, so adding one can't wrap and needs no check
// like the one in range_next.
static void in_next(X64Gen* gen, const ForInLoop* loop) {
    const LocalVar* index = local_at(gen, loop->index);
    x64_emit_load_var(gen, index);
    buf_emit_bytes(&gen->code, 3, 0x48, 0xFF, 0xC0);       // inc rax
    x64_store_var(gen, index);
}

// ---- return and stop -----------------------------------------------------------------

static void gen_return(X64Gen* gen, Stmt* stmt) {
    if (stmt->value) {
        x64_gen_expr(gen, stmt->value);
        // For an aggregate rax is an address, which may point into the frame that the epilogue
        // gives up, so the bytes are copied out first.
        if (x64_is_aggregate(gen, gen->result_type)) {
            // The thread's struct-result area keeps the value past the frame.
            x64_emit_load_runtime_block(gen, X64_RDI);
            buf_emit_bytes(&gen->code, 3, 0x48, 0x81, 0xC7);   // add rdi, 4224
            emit_u32(gen, X64_BLOCK_STRUCT_RESULT);
            buf_emit_bytes(&gen->code, 4, 0x48, 0x89, 0xC6, 0xB9);   // mov rsi, rax; mov ecx, size
            emit_u32(gen, (uint32_t)x64_layout_size(gen, gen->result_type));
            buf_emit_bytes(&gen->code, 2, 0xF3, 0xA4);               // rep movsb
            // The copy has moved rdi past the end of the area, so its start is computed afresh;
            // the caller receives that address in rax.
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
        // The exit code is the low 32 bits of the value; a stop without a value exits with 0.
        buf_emit_bytes(&gen->code, 2, 0x89, 0xC7);            // mov edi, eax
    } else {
        buf_emit_bytes(&gen->code, 5, 0xBF, 0, 0, 0, 0);      // mov edi, 0
    }
    x64_emit_call_runtime(gen, gen->rt[RT_EXIT]);
}

// ---- the walk -----------------------------------------------------------------------------

static void hook_stmt(void* gen, Stmt* stmt) { x64_gen_stmt((X64Gen*)gen, stmt); }
static void hook_cond_jump(void* gen, const ExprNode* cond, U64Vec* when_false) {
    x64_gen_cond_jump((X64Gen*)gen, cond, 0, when_false);
}
static uint64_t hook_jmp_placeholder(void* gen) { return x64_emit_jmp_placeholder((X64Gen*)gen); }
static void hook_jmp_to(void* gen, uint64_t target) { x64_emit_jmp_to((X64Gen*)gen, target); }
static void hook_patch_here(void* gen, uint64_t field) { x64_patch_rel32((X64Gen*)gen, field); }
static void hook_patch_list_here(void* gen, U64Vec* list) { x64_patch_jumps((X64Gen*)gen, list); }
static void hook_repeat_back(void* gen, const ExprNode* cond, uint64_t top) { repeat_back((X64Gen*)gen, cond, top); }
static uint64_t hook_repeat_exit(void* gen, const ExprNode* cond) { return repeat_exit((X64Gen*)gen, cond); }
// The mark is a position in the variable table. Handed to hook_zero_locals_from later, it selects
// the variables declared since then that are still in the table.
static uint64_t hook_local_mark(void* gen) { return ((X64Gen*)gen)->local_count; }
static void hook_zero_locals_from(void* gen, uint64_t mark) {
    X64Gen* g = (X64Gen*)gen;
    for (uint64_t i = mark; i < g->local_count; i++) zero_local(g, &g->locals[i]);
}
static void hook_push_scope(void* gen) { x64_push_scope((X64Gen*)gen); }
static void hook_pop_scope(void* gen) { x64_pop_scope((X64Gen*)gen); }
// Gives the variable a table entry and frame slots but emits no store, so its content is undefined
// until something sets it. An unsupported type is passed over without an error, unlike in
// hook_check_type.
static void hook_declare_unrun(void* gen, const char* name, TypeRef* type) {
    X64Gen* g = (X64Gen*)gen;
    if (x64_type_supported(g, type)) x64_place_local(g, x64_declare_local(g, name, type));
}
static void hook_var(void* gen, Stmt* stmt) { gen_var((X64Gen*)gen, stmt); }
static void hook_assign(void* gen, Stmt* stmt) { gen_assign((X64Gen*)gen, stmt); }
static void hook_expr(void* gen, ExprNode* expr) { x64_gen_expr((X64Gen*)gen, expr); }
static void hook_return(void* gen, Stmt* stmt) { gen_return((X64Gen*)gen, stmt); }
static void hook_stop(void* gen, Stmt* stmt) { gen_stop((X64Gen*)gen, stmt); }
static void hook_fail(void* gen, int32_t line, int32_t column, const char* what) {
    x64_error((X64Gen*)gen, line, column, "%s isn't supported by the native backend yet", what);
}
static bool hook_check_type(void* gen, const TypeRef* type, int32_t line, int32_t column) {
    X64Gen* g = (X64Gen*)gen;
    if (x64_type_supported(g, type)) return true;
    x64_unsupported_type(g, type, line, column);
    return false;
}
static IntInfo hook_int_info(void* gen, const TypeRef* type) { return x64_int_info((X64Gen*)gen, type); }
static WalkLocal hook_declare(void* gen, const char* name, TypeRef* type) {
    X64Gen* g = (X64Gen*)gen;
    x64_place_local(g, x64_declare_local(g, name, type));
    // The new variable is the last in the table. Its index is handed out instead of its address,
    // and local_at turns it back into an entry at each use; it holds until a scope's end cuts the
    // entry off.
    return g->local_count - 1;
}
// The value must already be in rax, and in rdx for a second word, as left by hooks such as
// hook_range_step_one or hook_in_length.
static void hook_store(void* gen, WalkLocal local) {
    X64Gen* g = (X64Gen*)gen;
    x64_store_var(g, local_at(g, local));
}
static void hook_range_step_one(void* gen) {
    buf_emit_bytes(&((X64Gen*)gen)->code, 5, 0xB8, 1, 0, 0, 0);   // mov eax, 1
}
static uint64_t hook_range_step_negative(void* gen, const ForRangeLoop* loop) {
    return range_step_negative((X64Gen*)gen, loop);
}
static void hook_range_test(void* gen, const ForRangeLoop* loop, bool upward, U64Vec* exit) {
    range_test((X64Gen*)gen, loop, upward, exit);
}
static void hook_range_next(void* gen, const ForRangeLoop* loop, U64Vec* exit) {
    range_next((X64Gen*)gen, loop, exit);
}
static int32_t hook_element_size(void* gen, const TypeRef* elem) { return x64_layout_size((X64Gen*)gen, elem); }
static TypeRef* hook_counter_type(void*) { return &u64_type; }
static void hook_in_length(void* gen, const TypeRef* type) {
    X64Gen* g = (X64Gen*)gen;
    // An array's length is a constant of its type. For the other types it is the second word of
    // the value, so this must run while rdx still holds it.
    if (type->kind == TYPE_ARRAY)
        x64_emit_mov_rax_imm(g, type->length);
    else
        buf_emit_bytes(&g->code, 3, 0x48, 0x89, 0xD0);   // mov rax, rdx
}
static void hook_in_zero(void* gen) { buf_emit_bytes(&((X64Gen*)gen)->code, 5, 0xB8, 0, 0, 0, 0); }   // mov eax, 0
static void hook_in_test(void* gen, const ForInLoop* loop, U64Vec* exit) { in_test((X64Gen*)gen, loop, exit); }
static void hook_in_load_element(void* gen, const ForInLoop* loop) { in_load_element((X64Gen*)gen, loop); }
static void hook_in_next(void* gen, const ForInLoop* loop) { in_next((X64Gen*)gen, loop); }

// The shared walk decides the order of the pieces of each statement, and these hooks emit the
// x86-64 code for them. They pass values to each other in rax, rdx and rcx, so a hook that changes
// one of these registers can break the one that runs after it.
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

static StmtWalk walk_of(X64Gen* gen) {
    // The StmtWalk is built anew for each statement, while gen->walk is passed by address and
    // lives on in the generator between them.
    return stmt_walk_of(&walk_ops, gen, gen, &gen->walk, TargetFacts{(int32_t)gen->target, true, false, false});
}

// Entry point for a statement and, through hook_stmt, for the statements nested in it, so each of
// those gets its own line record. A null statement emits nothing.
void x64_gen_stmt(X64Gen* gen, Stmt* stmt) {
    if (!stmt) return;
    // Labels and blocks get no line record of their own, and cur_line keeps the line of the
    // statement before them.
    if (stmt->kind != STMT_LABEL && stmt->kind != STMT_BLOCK) x64_gen_stmt_line(gen, stmt);
    StmtWalk walk = walk_of(gen);
    stmt_walk_dispatch(&walk, stmt);
}
