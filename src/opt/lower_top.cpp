// Lowering of the program's top-level code: the globals' initial values and
// the statements between the functions, in program order, as one IrFunc
// without parameters or result. A global that no function mentions and whose
// address is never taken lives in values for the whole top-level code; every
// other global is written in the data section, where functions (and pointers
// that outlive the top-level code) find it.
#include <cstring>

#include "front/ast.h"
#include "opt/lower.h"
#include "opt/lower_stmt_parts.h"
#include "opt/lower_facts.h"

// The name, type and initial value of a top-level declaration (a var or
// const, or an assignment the checker made a declaration); false for any
// other statement.
static bool top_declaration(Stmt* s, const char** name, ExprNode** init) {
    if (s->kind == STMT_VAR) {
        *name = s->name;
        *init = s->init;
        return true;
    }
    if (s->kind == STMT_ASSIGN && s->declares && s->target && s->target->kind == EXPR_IDENT) {
        *name = s->target->name;
        *init = s->value;
        return true;
    }
    return false;
}

static int32_t frame_temporary(IrFunc* f, int32_t size) {
    uint32_t rounded = ((uint32_t)size + 7) & ~7u;
    f->frame_size = (f->frame_size + rounded + 7) & ~7u;
    return -(int32_t)f->frame_size;
}

// Writes the initial value of a global that lives in the data section.
static void init_global_in_data(IrFunc* f, IrVar global, ExprNode* init) {
    if (!init) return;   // its data starts zeroed
    if (init->kind == EXPR_STRUCT_LITERAL || init->kind == EXPR_ARRAY_LITERAL) {
        int32_t size = layout_size_of(&f->facts->layout, global.type);
        IrAddr temp = ir_addr_frame(frame_temporary(f, size));
        if (!lower_init_aggregate(f, temp, init)) return;
        int32_t from = ir_lea(f, temp);
        IrInst* copy = ir_append(f->blocks, f->cur_block, IR_COPY);
        copy->a = from;
        copy->addr = ir_addr_data(global.data_off);
        copy->imm = size;
        return;
    }
    LowerResult value = lower_expr(f, init);
    if (!value.has_value) {
        if (!f->failed) ir_refuse(f, "a global's value");
        return;
    }
    lower_write_var(f, &global, value);
}

bool lower_top_level(IrFunc* f, const LowerFacts* facts, DeclList* decls) {
    ir_func_init(f, facts, nullptr);
    f->cur_loop = -1;
    f->inline_budget = 2000;
    for (uint64_t i = 0; i < decls->count; i++) {
        Decl* d = decls->items[i];
        if (d->kind == DECL_STMT && d->stmt) lower_scan_stmt_addr_taken(f, d->stmt);
    }
    for (uint64_t i = 0; i < decls->count; i++) {
        Decl* d = decls->items[i];
        if (d->kind == DECL_STMT && d->stmt && d->stmt->kind == STMT_LABEL) {
            ir_refuse(f, "labels at the top level");
            return false;
        }
    }
    // The names the functions mention: such globals must be in the data
    // section whenever a function may run.
    IrNameList referenced = {};
    for (uint64_t i = 0; i < decls->count; i++) {
        Decl* d = decls->items[i];
        if (d->kind == DECL_FN && d->body) collect_names_stmt(d->body, &referenced);
    }
    f->cur_block = ir_new_block(f);
    lower_push_scope(f);
    for (uint64_t i = 0; i < decls->count && !f->failed; i++) {
        Decl* d = decls->items[i];
        if (d->kind != DECL_STMT || !d->stmt) continue;
        Stmt* s = d->stmt;
        if (f->cur_block < 0) f->cur_block = ir_new_block(f);
        const char* name = nullptr;
        ExprNode* init = nullptr;
        if (!top_declaration(s, &name, &init)) {
            lower_stmt(f, s);
            continue;
        }
        IrVar* found = lower_find_global(facts, name);
        if (!found) {
            ir_refuse(f, "the global '%s'", name);
            break;
        }
        IrVar global = *found;
        IrTypeClass cls = lower_classify_type(facts, global.type);
        // A global whose address is taken stays in the data section too: a
        // pointer to it may be used after the top-level code has returned.
        bool in_values = !ir_names_has(&referenced, name) && !ir_names_has(&f->addr_taken, name) &&
                         !lower_find_var(f, name) && !cls.aggregate;
        if (in_values)
            lower_var_decl(f, name, global.type, init);
        else
            init_global_in_data(f, global, init);
    }
    if (f->cur_block >= 0) {
        ir_append(f->blocks, f->cur_block, IR_RET);
        f->cur_block = -1;
    }
    lower_pop_scope(f);
    ir_names_free(&referenced);
    return !f->failed;
}
