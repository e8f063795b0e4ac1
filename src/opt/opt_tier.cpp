// The optimising tier's turn for one function or the top-level code, and the
// environment switches that steer it.
#include "opt/opt_tier.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codegen/build_record.h"
#include "front/ast.h"
#include "opt/ir.h"
#include "opt/lower_facts.h"

OptSwitches opt_switches_read() {
    OptSwitches s = {};
    s.no_opt = getenv("CORVC_NO_OPT") != nullptr;
    s.no_opt_top = getenv("CORVC_NO_OPT_TOP") != nullptr;
    s.only = getenv("CORVC_OPT_ONLY");
    const char* max = getenv("CORVC_OPT_MAX");
    s.counting = max != nullptr;
    s.max = max ? opt_max_from_env(max) : 0;
    s.list = getenv("CORVC_OPT_LIST") != nullptr;
    s.dump = getenv("CORVC_OPT_DUMP");
    s.why = getenv("CORVC_OPT_WHY") != nullptr;
    return s;
}

bool opt_fast_entries_off() {
    return getenv("CORVC_OPT_MAX") || getenv("CORVC_OPT_ONLY") || getenv("CORVC_NO_FAST");
}

bool opt_split_off() { return getenv("CORVC_OPT_NOSPLIT") != nullptr; }

void opt_facts_init(LowerFacts* facts, BuildRecord* build, const LowerFactHooks* hooks, void* gen) {
    *facts = LowerFacts{};
    facts->decls = build->decls;
    facts->fn_names = build->func_names;
    facts->fn_total = (int32_t)build->func_count;
    facts->data = &build->data;
    facts->gen = gen;
    static_cast<LowerFactHooks&>(*facts) = *hooks;
}

// Whether the switches let the attempt go ahead. The count moves only while
// CORVC_OPT_MAX is set, for functions only; CORVC_OPT_LIST numbers each
// function with the count before it.
static bool offered(const OptSwitches* switches, const char* name, bool is_function) {
    if (switches->no_opt) return false;
    if (!is_function) return !switches->no_opt_top;
    if (switches->only && strcmp(switches->only, name) != 0) return false;
    if (switches->counting) {
        int32_t number = opt_max_counter;
        if (opt_max_counter < INT32_MAX) opt_max_counter++;
        if (number >= switches->max) return false;
    }
    if (switches->list) fprintf(stderr, "opt #%d %s\n", opt_max_counter - 1, name);
    return true;
}

// Optimise, allocate registers (again after a rematerialisation) and emit.
static void optimise_and_emit(const OptTierHooks* target, void* gen, IrFunc* ir, Decl* decl, bool dumping) {
    if (dumping) ir_dump(ir, "lowered", nullptr);
    opt_run_pipeline(ir, target->target);
    RegAssignment assignment;
    regalloc_assign(ir, target->target, &assignment);
    if (dumping) ir_dump(ir, "optimized", &assignment);

    target->emit(gen, ir, &assignment, decl);
    free(assignment.ranges);
    ir_func_free(ir);
    opt_emitted_count++;
}

bool opt_tier_try(const OptSwitches* switches, const OptTierHooks* target, void* gen, const LowerFacts* facts, Decl* decl) {
    const char* name = decl ? decl->name : "(top level)";
    if (!offered(switches, name, decl != nullptr)) return false;

    uint64_t data_length = facts->data->length;
    opt_fast_entry_veto = target->fast_entry_veto;
    IrFunc ir = {};
    bool lowered = decl ? lower_function(&ir, facts, decl) : lower_top_level(&ir, facts, facts->decls);
    if (lowered && target->accepts && !target->accepts(gen, &ir)) lowered = false;
    if (lowered && !opt_function_affordable(&ir)) lowered = false;
    if (!lowered) {
        if (switches->why) fprintf(stderr, "opt: %s: %s\n", name, ir.reason);
        ir_func_free(&ir);
        facts->data->length = data_length;
        if (decl) opt_refused_count++;
        return false;
    }

    if (decl) {
        int32_t index = facts->function_index(facts->gen, name);
        opt_grow_fast_tables(facts);
        if (index >= 0 && ir.fast_eligible) opt_fast_entry[index] = 1;
    }
    bool dumping = switches->dump && strcmp(switches->dump, decl ? name : "(top)") == 0;
    optimise_and_emit(target, gen, &ir, decl, dumping);
    return true;
}
