// The optimised tier's turn in an x86-64 build (unchecked, not freestanding):
// each reachable function, and the top-level code, is lowered, optimised,
// given registers and emitted from the IR; whatever the lowering refuses is
// left to the tree tier. The environment switches CORVC_NO_OPT, CORVC_OPT_ONLY,
// CORVC_OPT_MAX, CORVC_OPT_LIST, CORVC_OPT_DUMP and CORVC_OPT_WHY steer it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "opt/ir.h"
#include "opt/lower_facts.h"
#include "x64/x64_build_parts.h"
#include "x64/x64_expr_parts.h"
#include "x64/x64_ir_emit.h"

// ---- what the lowering reads -------------------------------------------------------

namespace {

int32_t facts_layout_size(void* gen, const TypeRef* type) { return x64_layout_size((X64Gen*)gen, type); }
bool facts_is_aggregate(void* gen, const TypeRef* type) { return x64_is_aggregate((X64Gen*)gen, type); }
IntInfo facts_int_info(void* gen, const TypeRef* type) { return x64_int_info((X64Gen*)gen, type); }
bool facts_const_int(void* gen, const ExprNode* e, int64_t* value, ExprFactCache* cache) {
    return x64_const_int_cached((X64Gen*)gen, e, value, cache);
}
int32_t facts_function_index(void* gen, const char* name) { return x64_function_index((X64Gen*)gen, name); }

bool facts_find_global(void* context, const char* name, LowerGlobal* out) {
    X64Gen* gen = (X64Gen*)context;
    if (gen->local_count == 0 || gen->global_count == 0) return false;
    // With the scope base past every entry, the variable table's index
    // answers with the newest global of the name.
    uint64_t saved_base = gen->scope_base;
    gen->scope_base = gen->local_count;
    LocalVar* found = x64_find_local(gen, name);
    gen->scope_base = saved_base;
    if (!found || !found->is_global) return false;
    *out = LowerGlobal{found->name, found->type, found->offset};
    return true;
}

}  // namespace

void x64_lower_facts(X64Gen* gen, LowerFacts* facts) {
    *facts = LowerFacts{};
    facts->decls = gen->decls;
    facts->layout = x64_layout_target(gen);
    facts->target = gen->target;
    facts->fn_names = gen->func_names;
    facts->fn_total = (int32_t)gen->func_count;
    facts->data = &gen->data;
    facts->enum_variants = &gen->enum_variants;
    facts->gen = gen;
    facts->layout_size = facts_layout_size;
    facts->is_aggregate = facts_is_aggregate;
    facts->int_info = facts_int_info;
    facts->const_int = facts_const_int;
    facts->function_index = facts_function_index;
    facts->find_global = facts_find_global;
}

// ---- the turn ----------------------------------------------------------------------

// Optimise, allocate registers (again after a rematerialisation) and emit;
// dump_name is the name CORVC_OPT_DUMP must equal for the IR to be printed.
static void optimise_and_emit(X64Gen* gen, IrFunc* ir, Decl* function, const char* dump_name) {
    const char* dump = getenv("CORVC_OPT_DUMP");
    bool dumping = dump && strcmp(dump, dump_name) == 0;
    if (dumping) ir_dump(ir, "lowered", nullptr);
    opt_run_pipeline(ir, &x64_opt_target);
    RegAssignment assignment;
    regalloc_assign(ir, &x64_opt_target, &assignment);
    if (dumping) ir_dump(ir, "optimized", &assignment);
    x64_emit_ir_function(gen, ir, &assignment, function);
    free(assignment.ranges);
    ir_func_free(ir);
    opt_emitted_count++;
}

bool x64_opt_function(X64Gen* gen, Decl* function) {
    const char* name = function->name;
    if (getenv("CORVC_NO_OPT")) return false;
    const char* only = getenv("CORVC_OPT_ONLY");
    if (only && strcmp(only, name) != 0) return false;
    // The counter moves only while CORVC_OPT_MAX is set; CORVC_OPT_LIST
    // numbers each function with the count before it.
    const char* max = getenv("CORVC_OPT_MAX");
    if (max && opt_max_counter++ >= opt_max_from_env(max)) return false;
    if (getenv("CORVC_OPT_LIST")) fprintf(stderr, "opt #%d %s\n", opt_max_counter - 1, name);

    uint64_t data_length = gen->data.length;
    LowerFacts facts;
    x64_lower_facts(gen, &facts);
    IrFunc ir;
    if (!lower_function(&ir, &facts, function) || !opt_function_affordable(&ir)) {
        if (getenv("CORVC_OPT_WHY")) fprintf(stderr, "opt: %s: %s\n", name, ir.reason);
        ir_func_free(&ir);
        gen->data.length = data_length;
        opt_refused_count++;
        return false;
    }
    int32_t index = x64_function_index(gen, name);
    opt_grow_fast_tables(&facts);
    if (index >= 0 && ir.fast_eligible) opt_fast_entry[index] = 1;
    optimise_and_emit(gen, &ir, function, name);
    return true;
}

int64_t x64_opt_top_level(X64Gen* gen, DeclList* decls) {
    uint64_t jump = x64_emit_jmp_placeholder(gen);
    uint64_t data_length = gen->data.length;
    LowerFacts facts;
    x64_lower_facts(gen, &facts);
    IrFunc ir;
    if (!lower_top_level(&ir, &facts, decls) || !opt_function_affordable(&ir)) {
        if (getenv("CORVC_OPT_WHY")) fprintf(stderr, "opt: (top level): %s\n", ir.reason);
        ir_func_free(&ir);
        gen->data.length = data_length;
        gen->code.length = jump - 1;   // the jmp goes again
        return -1;
    }
    int64_t start = (int64_t)gen->code.length;
    optimise_and_emit(gen, &ir, nullptr, "(top)");
    x64_patch_rel32(gen, jump);
    return start;
}
