// The optimised tier's turn in an x86-64 build (unchecked, not freestanding):
// each reachable function, and the top-level code, is lowered, optimised,
// given registers and emitted from the IR; whatever the lowering refuses is
// left to the tree tier. The turn itself is the tier's (opt/opt_tier.h); the
// switches are read once per build, before the functions.
#include "opt/ir.h"
#include "opt/lower_facts.h"
#include "opt/opt_tier.h"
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

const LowerFactHooks fact_hooks = {facts_layout_size, facts_is_aggregate, facts_int_info,
                                   facts_const_int,   facts_function_index, facts_find_global};

}  // namespace

void x64_lower_facts(X64Gen* gen, LowerFacts* facts) {
    opt_facts_init(facts, gen, &fact_hooks, gen);
    facts->layout = x64_layout_target(gen);
    facts->target = gen->target;
    facts->enum_variants = &gen->enum_variants;
}

// ---- the turn ----------------------------------------------------------------------

static void emit_function(void* gen, IrFunc* ir, RegAssignment* assignment, Decl* function) {
    x64_emit_ir_function((X64Gen*)gen, ir, assignment, function);
}

// Every lowered function is emitted, from the registers in force (the x86-64 set).
static const OptTierHooks x64_tier_hooks = {nullptr, nullptr, &x64_opt_target, emit_function};

void x64_opt_begin(X64Gen* gen) { gen->opt_switches = opt_switches_read(); }

bool x64_opt_function(X64Gen* gen, Decl* function) {
    LowerFacts facts;
    x64_lower_facts(gen, &facts);
    return opt_tier_try(&gen->opt_switches, &x64_tier_hooks, gen, &facts, function);
}

int64_t x64_opt_top_level(X64Gen* gen) {
    uint64_t jump = x64_emit_jmp_placeholder(gen);
    int64_t start = (int64_t)gen->code.length;
    LowerFacts facts;
    x64_lower_facts(gen, &facts);
    if (!opt_tier_try(&gen->opt_switches, &x64_tier_hooks, gen, &facts, nullptr)) {
        gen->code.length = jump - 1;   // the jmp goes again
        return -1;
    }
    x64_patch_rel32(gen, jump);
    return start;
}
