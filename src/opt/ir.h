// The optimising tier as its drivers (the x86-64 program builder, later the
// ARM64 one) see it: the records they hand over and the operations they call,
// in the order they call them, and the tier's process-wide tables and
// counters.
//
// This build of corvc has no intermediate representation yet: its lowering
// refuses every function and the top-level code, so every build compiles
// through the tree tier, exactly as after any refusal.
#pragma once
#include <cstdint>

struct Decl;
struct DeclList;
struct X64Gen;

// One function (or the top-level code) lowered to the intermediate
// representation. The lowering zeroes it first; the driver frees it with
// ir_func_free in every case.
struct IrFunc {
    X64Gen* gen;            // borrowed: the program facts the lowering reads
    Decl* decl;             // null for the top-level code
    uint8_t failed;         // set by the first refusal
    char reason[200];       // the first refusal's text
    uint8_t fast_eligible;  // the function may get a fast entry
};

// One live range of a value and the register or frame slot it got.
struct LiveRange {
    int32_t value;
    int32_t start;
    int32_t end;
    int32_t reg;            // -1: spilled to slot
    int32_t slot;
};

// The allocation of one function; zeroed by the driver before each
// regalloc_linear_scan, its ranges freed by the driver with free().
struct RegAssignment {
    LiveRange* ranges;
    int32_t range_count;
    uint32_t frame_size;
    uint32_t saved_regs;    // bit r: callee-saved register r is used
};

// When installed and bit 0 of its answer is set, the lowered callee gets no
// fast entry.
typedef int32_t (*FastEntryVeto)(IrFunc* callee);

// ---- process-wide state -------------------------------------------------------

// The per-function tables (lowering state: 0 not tried, 1 refused, 2 lowered;
// fast-entry flag), opt_table_count entries each, and the veto hook. Every
// program build frees and empties them before it compiles a function.
extern uint8_t* opt_lowering_state;
extern uint8_t* opt_fast_entry;
extern int32_t opt_table_count;
extern FastEntryVeto opt_fast_entry_veto;

// Counters that live on from build to build: the CORVC_OPT_MAX counter, the
// functions emitted from IR and the functions refused.
extern int32_t opt_max_counter;
extern int32_t opt_emitted_count;
extern int32_t opt_refused_count;

// ---- the operations, in the order the drivers call them -----------------------

// Lowers one function; false after a refusal, whose reason the IrFunc keeps.
// May append literals to the data section before refusing (the caller
// restores the data length).
bool lower_function(IrFunc* ir, X64Gen* gen, Decl* function);
// The same for the top-level statements and the globals' initial values.
bool lower_top_level(IrFunc* ir, X64Gen* gen, DeclList* decls);
// Grows both per-function tables to gen->fn_total + 1 entries, new ones zero.
void opt_grow_fast_tables(X64Gen* gen);
void opt_run_pipeline(IrFunc* ir);
void ir_order_blocks(IrFunc* ir);
void regalloc_linear_scan(IrFunc* ir, RegAssignment* assignment);
// True when it changed the IR; the caller then allocates again.
bool regalloc_rematerialize(IrFunc* ir, LiveRange* ranges);
// Appends the function's code at the end of gen->code (null decl: the
// top-level code); errors go to x64_error.
void x64_emit_ir_function(X64Gen* gen, IrFunc* ir, RegAssignment* assignment, Decl* function);
// Prints the IR on standard error under "==== %s" with the title.
void ir_dump(IrFunc* ir, const char* title, const RegAssignment* assignment);
// Frees what the record owns and clears it.
void ir_func_free(IrFunc* ir);
