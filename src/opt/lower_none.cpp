// The optimising tier of this build: its lowering refuses every function and
// the top-level code, so the drivers compile everything with the tree tier.
// An IrFunc never holds blocks here, so the passes after lowering have nothing
// to work on; emitting one is an internal error.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "x64/x64.h"
#include "opt/ir.h"

uint8_t* opt_lowering_state;
uint8_t* opt_fast_entry;
int32_t opt_table_count;
FastEntryVeto opt_fast_entry_veto;
int32_t opt_max_counter;
int32_t opt_emitted_count;
int32_t opt_refused_count;

static const char not_built[] = "the optimising tier is not in this build of corvc yet";

static bool refuse(IrFunc* ir, X64Gen* gen, Decl* function) {
    *ir = IrFunc{};
    ir->gen = gen;
    ir->decl = function;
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

void opt_run_pipeline(IrFunc*) {}

void ir_order_blocks(IrFunc*) {}

void regalloc_linear_scan(IrFunc*, RegAssignment* assignment) { *assignment = RegAssignment{}; }

bool regalloc_rematerialize(IrFunc*, LiveRange*) { return false; }

void x64_emit_ir_function(X64Gen* gen, IrFunc*, RegAssignment*, Decl*) {
    x64_error(gen, 0, 0, "internal error: %s", not_built);
}

void ir_dump(IrFunc*, const char* title, const RegAssignment*) { fprintf(stderr, "==== %s\n", title); }

void ir_func_free(IrFunc* ir) { *ir = IrFunc{}; }
