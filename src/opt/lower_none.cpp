// The lowering of this build refuses every function and the top-level code,
// so every build compiles through the tree tier, exactly as after any refusal.
#include <cstdio>
#include <cstring>

#include "base/memory.h"
#include "x64/x64.h"
#include "opt/ir.h"

static const char not_built[] = "the optimising tier is not in this build of corvc yet";

static bool refuse(IrFunc* ir, X64Gen* gen, Decl* function) {
    ir_func_init(ir, gen, function);
    ir->failed = 1;
    snprintf(ir->reason, sizeof ir->reason, "%s", not_built);
    return false;
}

bool lower_function(IrFunc* ir, X64Gen* gen, Decl* function) { return refuse(ir, gen, function); }

bool lower_top_level(IrFunc* ir, X64Gen* gen, DeclList*) { return refuse(ir, gen, nullptr); }

void opt_grow_fast_tables(X64Gen* gen) {
    int32_t wanted = gen->fn_total + 1;
    if (wanted <= opt_table_count) return;
    opt_lowering_state = (uint8_t*)xrealloc(opt_lowering_state, (size_t)wanted);
    opt_fast_entry = (uint8_t*)xrealloc(opt_fast_entry, (size_t)wanted);
    memset(opt_lowering_state + opt_table_count, 0, (size_t)(wanted - opt_table_count));
    memset(opt_fast_entry + opt_table_count, 0, (size_t)(wanted - opt_table_count));
    opt_table_count = wanted;
}
