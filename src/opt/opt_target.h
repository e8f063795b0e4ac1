// What the optimising tier asks of the machine it optimises for: the
// registers the allocator hands out, which constants an instruction carries
// as its immediate, and the target's own rewrites (legalisation) that the
// pipeline runs at their places. Each back end fills one constant record and
// passes it to opt_run_pipeline and regalloc_assign; the tier keeps no target
// of its own.
#pragma once
#include <cstdint>

struct IrFunc;

// Register numbers are the target's own; the integer and the float registers
// are counted apart.
struct TargetRegSet {
    int32_t caller_saved[24];
    int32_t caller_saved_count;
    int32_t callee_saved[16];
    int32_t callee_saved_count;
    int32_t float_regs[32];
    int32_t float_count;
    int32_t callee_saved_float[16];
    int32_t callee_saved_float_count;
    int32_t arg_regs[6];
    int32_t result_reg;            // -1: none
    uint8_t saved_by_push;         // the callee-saved registers are pushed: no frame slots for them
};

struct OptTarget {
    const TargetRegSet* regs;
    // True when the constant (read at width 32 or 64) can be the immediate of
    // an integer op: the second operand of an arithmetic, logical or shift
    // operation, set or br, or the value a store writes (width 64 for an
    // 8-byte store).
    bool (*imm_fits)(uint8_t op, int width, int64_t constant);
    // Loop-invariant motion lifts constants out of loops: a target whose
    // instructions take few immediates keeps loop constants in registers.
    uint8_t hoist_constants;
    // Gives every constant that imm_fits refuses a register of its own
    // (null: the emitter takes any constant); right after the sign-extension
    // step, before the first cleanup.
    void (*legalise_immediates)(IrFunc* f);
    // Rewrites the addresses the target's loads and stores cannot carry,
    // after the second cleanup; true when it changed the IR, which the
    // pipeline then cleans up. Loop-invariant motion runs once more after it
    // (null: every address is taken as it is, and neither step runs).
    bool (*legalise_addresses)(IrFunc* f);
    // The target loads and stores two neighbouring words with one
    // instruction: the last step brings such accesses side by side.
    uint8_t pairs_memory;
    // The target's arithmetic and compares read a word of memory themselves:
    // a load done again after a join costs no instruction of its own, and
    // keeping the value its predecessors loaded would hold a register, so
    // reuse at joins leaves loads alone.
    uint8_t memory_operands;
};
