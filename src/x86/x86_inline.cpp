// Small own functions of the x86-32 tree tier expanded in place of their
// calls: which functions qualify (judged once per function), and the
// expansion with integer-literal arguments bound as constants, its own
// call-chain record and its line entries.
#include <cstring>

#include "codegen/analyses.h"
#include "codegen/inline_plan.h"
#include "x86/x86_tree.h"

namespace {

bool one_or_two_words(void* gen, const TypeRef* type) {
    int32_t value_class = x86_value_class((X86Gen*)gen, type);
    return value_class == X86_CLASS_WORD || value_class == X86_CLASS_PAIR;
}

}  // namespace

Decl* x86_inline_candidate(X86Gen* gen, int32_t index) {
    if (index < 0 || (uint64_t)index >= gen->func_count || !gen->inline_state) return nullptr;
    Decl* d = gen->func_decls[index];
    return inline_judged(&gen->inline_state[index], d, one_or_two_words, gen) ? d : nullptr;
}

namespace {

// ---- the expansion's hooks (codegen/inline_plan.cpp runs it) ---------------------------

void hook_expr(void* gen, const ExprNode* expr) { x86_gen_expr((X86Gen*)gen, expr); }
IntInfo hook_int_info(void* gen, const TypeRef* type) { return x86_int_info((X86Gen*)gen, type); }
TypeRef* hook_known_type(const TypeRef* type) { return type_clone(type); }

int32_t hook_spill(void* gen, const Param* param) {
    X86Gen* g = (X86Gen*)gen;
    int32_t offset = x86_take_frame_words(g, 1);
    x86_store_var(g, param->type, X86_EBP, offset);
    return offset;
}

// The body sees its own names and the globals, not the caller's.
void hook_enter(void* gen, const Decl* callee, const InlineBinding* bindings, InlineOuter* outer) {
    X86Gen* g = (X86Gen*)gen;
    x86_push_scope(g);
    outer->scope_base = g->slot_base;
    g->slot_base = g->slots.count;
    for (uint64_t i = 0; i < callee->param_count; i++) {
        LocalSlot* slot = x86_declare_slot(g, callee->params[i].name, callee->params[i].type);
        slot->constant = bindings[i].known;
        slot->offset = bindings[i].offset;
    }
    outer->file = g->cur_file;
    outer->frame_record = g->frame_record;
    outer->line = g->fn_line;
    g->cur_file = callee->file;
    if (!g->release) {
        char frame_name[512];
        x86_frame_name(callee, frame_name);
        x86_emit_frame_push(g, frame_name);
    }
}

void hook_line(void* gen, const Stmt* stmt) { x86_stmt_line((X86Gen*)gen, stmt); }

void hook_declare(void* gen, const char* name, TypeRef* type) {
    X86Gen* g = (X86Gen*)gen;
    LocalSlot* slot = x86_declare_slot(g, name, type);
    slot->offset = x86_take_frame_words(g, 1);
    x86_store_slot(g, slot);
}

void hook_leave(void* gen, const InlineOuter* outer) {
    X86Gen* g = (X86Gen*)gen;
    if (!g->release) x86_emit_mov_r_data(g, 0xFF, 0x0D, g->block);   // dec dword [depth]
    g->cur_file = outer->file;
    g->frame_record = outer->frame_record;
    g->fn_line = outer->line;
    x86_add_line_entry(g, g->cur_file, g->fn_line);
    g->slot_base = outer->scope_base;
    x86_pop_scope(g);
}

constexpr InlineOps inline_ops = {
    .expr = hook_expr,
    .int_info = hook_int_info,
    .known_type = hook_known_type,
    .alias = nullptr,
    .spill = hook_spill,
    .enter = hook_enter,
    .line = hook_line,
    .declare = hook_declare,
    .leave = hook_leave,
};

}  // namespace

void x86_gen_inline_call(X86Gen* gen, const ExprNode* call, Decl* callee) {
    InlineWalk walk = {&inline_ops, gen, &gen->failed, &gen->inline_depth};
    inline_expand(&walk, call, callee);
}
