// Small own functions expanded in place of their calls: which functions
// qualify (decided once per function), and the expansion with constant
// arguments bound as known values, register arguments aliased, its own
// call-chain record and its line entries.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "check/check.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/inline_plan.h"
#include "x64/x64.h"
#include "front/ast.h"

namespace {

// One word that is neither an aggregate nor a str or slice.
bool is_plain_word(void* gen, const TypeRef* type) {
    X64Gen* g = (X64Gen*)gen;
    // A null type is refused before anything reads it. The slot count alone does not decide, so
    // aggregates, strs and slices are ruled out separately.
    return type && x64_type_slots(g, type) == 1 && !x64_is_aggregate(g, type) && !is_str_or_slice(type);
}

const char* line_file(const X64Gen* gen, const char* file) {
    if (file) return file;
    return gen->main_source ? gen->main_source : "program.cv";
}

// The line entry and line store of a statement of the expanded body.
void body_line(X64Gen* gen, const Stmt* stmt, bool entry) {
    // Without a source line there is nothing to record, neither in the line table nor at run time.
    // The table entry also needs a real file, while the run-time store depends on the build mode.
    if (stmt->line <= 0) return;
    if (entry && !(gen->cur_file && gen->cur_file[0] == '<'))
        x64_line_add(gen, gen->code.length, line_file(gen, gen->cur_file), stmt->line);
    if (!gen->release && !gen->internal_fn) x64_emit_line_store(gen, stmt->line);
}

}  // namespace

// Returns the declaration if the function may be expanded, else null. The verdict is kept per
// index, so a settled function is not judged again; a state that is neither yes nor no goes on to
// inline_judged, which writes the verdict through the pointer.
Decl* x64_inline_candidate(X64Gen* gen, int32_t index) {
    if (index < 0 || (uint64_t)index >= gen->func_count) return nullptr;
    if (!gen->inline_state) {
        // Sized by func_count on the first request, so the number of functions must not grow
        // afterwards.
        gen->inline_state = (uint8_t*)xcalloc((size_t)gen->func_count + 1, 1);
        gen->inline_decl = (Decl**)xcalloc((size_t)gen->func_count + 1, sizeof(Decl*));
    }
    if (gen->inline_state[index] == INLINE_YES) return gen->inline_decl[index];
    if (gen->inline_state[index] == INLINE_NO) return nullptr;
    Decl* d = x64_function_decl(gen, index);
    if (!inline_judged(&gen->inline_state[index], d, is_plain_word, gen)) return nullptr;
    gen->inline_decl[index] = d;
    return d;
}

namespace {

// ---- the expansion's hooks (codegen/inline_plan.cpp runs it) ---------------------------

void hook_expr(void* gen, const ExprNode* expr) { x64_gen_expr((X64Gen*)gen, expr); }
IntInfo hook_int_info(void* gen, const TypeRef* type) { return x64_int_info((X64Gen*)gen, type); }
TypeRef* hook_known_type(const TypeRef* type) { return type_clone(type); }

// Lets a parameter share the caller's register when the argument is a register variable of exactly
// the same type. 0 can mean no alias because register variables live in r12 to r15.
int32_t hook_alias(void* gen, const ExprNode* arg, const TypeRef* type) {
    const LocalVar* var = x64_find_local((X64Gen*)gen, arg->name);
    if (var && var->reg && !var->known_value && type_equal(type, var->type)) return var->reg;
    return 0;
}

// A fresh frame slot's rbp offset.
int32_t take_frame_slot(X64Gen* gen) {
    // Can be called in the middle of a body, since the frame size is filled in from the final slot
    // count at the end.
    gen->frame_slots += 1;
    return -8 * gen->frame_slots;
}

// Expects the argument's value in rax.
int32_t hook_spill(void* gen, const Param*) {
    X64Gen* g = (X64Gen*)gen;
    int32_t offset = take_frame_slot(g);
    buf_emit_bytes(&g->code, 3, 0x48, 0x89, 0x85);   // mov [rbp+disp32], rax
    buf_append_u32(&g->code, (uint32_t)offset);
    return offset;
}

// The body sees its own variables and the globals, not the caller's.
void hook_enter(void* gen, const Decl* callee, const InlineBinding* bindings, InlineOuter* outer) {
    X64Gen* g = (X64Gen*)gen;
    outer->mark = g->local_count;
    u64vec_push(&g->scope_bases, outer->mark);
    outer->scope_base = g->scope_base;
    g->scope_base = outer->mark;
    for (uint64_t i = 0; i < callee->param_count; i++) {
        LocalVar var = {};
        var.name = callee->params[i].name;
        var.type = callee->params[i].type;
        // One slot is enough because is_plain_word is the type test given to inline_judged.
        var.slots = 1;
        var.offset = bindings[i].offset;
        var.offset2 = var.offset + 8;
        var.reg = bindings[i].reg;
        var.known_value = bindings[i].known;
        x64_local_add(g, &var);
    }
    outer->file = g->cur_file;
    // Saved before x64_push_frame_record replaces it with the expansion's own record; hook_leave
    // puts it back.
    outer->frame_record = g->frame_rec_slot;
    g->cur_file = callee->file;
    if (!g->release) {
        char frame_name[512];
        make_frame_name(callee, frame_name);
        x64_push_frame_record(g, frame_name);
    }
}

void hook_line(void* gen, const Stmt* stmt) { body_line((X64Gen*)gen, stmt, true); }

void hook_declare(void* gen, const char* name, TypeRef* type) {
    X64Gen* g = (X64Gen*)gen;
    LocalVar var = {};
    var.name = name;
    var.type = type;
    var.slots = 1;
    var.offset = take_frame_slot(g);
    var.offset2 = var.offset + 8;
    x64_store_var(g, x64_local_add(g, &var));
}

// Undoes hook_enter, and must test the same release flag so that the depth stays balanced. Going
// through rcx leaves a result in rax untouched.
void hook_leave(void* gen, const InlineOuter* outer) {
    X64Gen* g = (X64Gen*)gen;
    if (!g->release) {
        x64_emit_load_runtime_block(g, X64_RCX);
        buf_emit_bytes(&g->code, 4, 0x48, 0xFF, 0x49, 0x10);   // dec qword [rcx+16]
    }
    g->cur_file = outer->file;
    g->frame_rec_slot = outer->frame_record;
    // Starts a new line entry for the caller's current line; without it the code after the
    // expansion would count as the callee's last line. cur_file is already the caller's again.
    if (g->cur_line > 0 && !(outer->file && outer->file[0] == '<'))
        x64_line_add(g, g->code.length, line_file(g, outer->file), g->cur_line);
    g->scope_base = outer->scope_base;
    x64_locals_cut(g, outer->mark);
    if (g->scope_bases.count) g->scope_bases.count--;
}

// C++ requires designated initialisers in the order the members are declared, so a new hook must
// be placed to match the struct.
constexpr InlineOps inline_ops = {
    .expr = hook_expr,
    .int_info = hook_int_info,
    .known_type = hook_known_type,
    .alias = hook_alias,
    .spill = hook_spill,
    .enter = hook_enter,
    .line = hook_line,
    .declare = hook_declare,
    .leave = hook_leave,
};

}  // namespace

void x64_gen_inline_call(X64Gen* gen, const ExprNode* call, Decl* callee) {
    // The walk gets the addresses of failed and inline_depth, so it works on the context's live
    // values and nested expansions share one depth.
    InlineWalk walk = {&inline_ops, gen, &gen->failed, &gen->inline_depth};
    inline_expand(&walk, call, callee);
}
