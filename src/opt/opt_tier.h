// The turn of the optimising tier, shared by the back ends that have one: a
// function (or the top-level code) is lowered, checked by the back end,
// optimised, given registers and handed to the back end's emitter; whatever is
// refused is left to the tree tier with the data section as it was. The
// environment switches that steer it are read once per build into
// OptSwitches; a back end describes what it does differently in its OptTierHooks.
#pragma once
#include <cstdint>

#include "opt/lower_facts.h"
#include "opt/opt_target.h"

struct BuildRecord;
struct Decl;
struct IrFunc;
struct RegAssignment;
struct TargetRegSet;

// The switches, as read at the start of a build.
struct OptSwitches {
    bool no_opt;          // CORVC_NO_OPT: nothing is offered to the tier
    bool no_opt_top;      // CORVC_NO_OPT_TOP: the top-level code is not offered
    const char* only;     // CORVC_OPT_ONLY: the one function offered, or null
    bool counting;        // CORVC_OPT_MAX is set: the functions are counted ...
    int64_t max;          // ... and only the first max of them are offered
    bool list;            // CORVC_OPT_LIST: each function offered is printed with its number
    const char* dump;     // CORVC_OPT_DUMP: the function (or "(top)") whose IR is printed, or null
    bool why;             // CORVC_OPT_WHY: each refusal is printed with its reason
};

OptSwitches opt_switches_read();

// Fast entries and the hints that go with them are off while CORVC_OPT_MAX,
// CORVC_OPT_ONLY or CORVC_NO_FAST is set (read at each call).
bool opt_fast_entries_off();
// CORVC_OPT_NOSPLIT: the allocator splits no spilled value at its definitions.
bool opt_split_off();

// The facts of a build: its declarations, own functions and data section,
// and the hooks' answers, each called with gen. The layout, the target and
// the enum variants are the caller's to set.
void opt_facts_init(LowerFacts* facts, BuildRecord* build, const LowerFactHooks* hooks, void* gen);

// What a back end supplies. gen is the back end's own context, handed back
// to the hooks.
struct OptTierHooks {
    // A lowered function the back end cannot emit: false, with the reason in
    // ir->reason. Null: every lowered function is accepted.
    bool (*accepts)(void* gen, IrFunc* ir);
    // Installed as opt_fast_entry_veto before each lowering (null: none).
    int32_t (*fast_entry_veto)(IrFunc* callee);
    // What the passes and the register allocator ask of the processor.
    const OptTarget* target;
    // Emits the optimised, register-allocated function at the current end of
    // the code; decl is null for the top-level code.
    void (*emit)(void* gen, IrFunc* ir, RegAssignment* assignment, Decl* decl);
};

// One attempt: decl is the function, or null for the top-level code (the
// statements of facts->decls). True: the code was emitted. False: nothing was
// emitted and the data section is as it was. The CORVC_OPT_MAX count lives on
// from build to build.
bool opt_tier_try(const OptSwitches* switches, const OptTierHooks* target, void* gen, const LowerFacts* facts, Decl* decl);
