// The optimised tier's turn in an x86-64 build (unchecked, not freestanding):
// each reachable function, and the top-level code, is lowered, optimised,
// given registers and emitted from the IR; whatever the lowering refuses is
// left to the tree tier. The environment switches CORVC_NO_OPT, CORVC_OPT_ONLY,
// CORVC_OPT_MAX, CORVC_OPT_LIST, CORVC_OPT_DUMP and CORVC_OPT_WHY steer it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "x64/x64_build_parts.h"
#include "opt/ir.h"

// Optimise, allocate registers (again after a rematerialisation) and emit;
// dump_name is the name CORVC_OPT_DUMP must equal for the IR to be printed.
static void optimise_and_emit(X64Gen* gen, IrFunc* ir, Decl* function, const char* dump_name) {
    const char* dump = getenv("CORVC_OPT_DUMP");
    bool dumping = dump && strcmp(dump, dump_name) == 0;
    if (dumping) ir_dump(ir, "lowered", nullptr);
    opt_run_pipeline(ir);
    RegAssignment assignment;
    regalloc_assign(ir, &assignment);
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
    IrFunc ir;
    if (!lower_function(&ir, gen, function) || !opt_function_affordable(&ir)) {
        if (getenv("CORVC_OPT_WHY")) fprintf(stderr, "opt: %s: %s\n", name, ir.reason);
        ir_func_free(&ir);
        gen->data.length = data_length;
        opt_refused_count++;
        return false;
    }
    int32_t index = x64_function_index(gen, name);
    opt_grow_fast_tables(gen);
    if (index >= 0 && ir.fast_eligible) opt_fast_entry[index] = 1;
    optimise_and_emit(gen, &ir, function, name);
    return true;
}

int64_t x64_opt_top_level(X64Gen* gen, DeclList* decls) {
    uint64_t jump = x64_emit_jmp_placeholder(gen);
    uint64_t data_length = gen->data.length;
    IrFunc ir;
    if (!lower_top_level(&ir, gen, decls) || !opt_function_affordable(&ir)) {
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
