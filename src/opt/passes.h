// The optimiser's passes over one IrFunc, as the pipeline (pipeline.cpp)
// runs them. The passes that choose immediates ask the target (opt_target.h).
// Every pass edits the IR in place; deleting an instruction turns it into
// nop, and ir_remove_nops compacts the blocks afterwards.
#pragma once
#include <cstdint>

#include "opt/ir.h"

// ---- what the tier can afford (pipeline.cpp) -------------------------------------------

// The most live-in entries (a value live on entry to a block) a function may
// have for the tier to take it; liveness and register allocation cost that much.
constexpr int64_t opt_live_budget = (int64_t)1 << 24;
// The most blocks inside loops, each counted once per loop around it, a
// function may have; loop-invariant code motion costs that much.
constexpr int64_t opt_loop_block_budget = (int64_t)1 << 24;
// Blocks inside loops counted once per loop around them (pass_licm.cpp).
int64_t opt_loop_block_total(const IrFunc* f);

// ---- strides (value numbering and loop-invariant motion) --------------------------------

inline uint64_t opt_gcd_u64(uint64_t x, uint64_t y) {
    while (y != 0) {
        uint64_t r = x % y;
        x = y;
        y = r;
    }
    return x;
}

// Whether an access of size_a bytes at disp_a and one of size_b bytes at
// disp_b, each from the same base plus some multiple of g (g > 1), can never
// meet: disp_a - disp_b lies, modulo g, at least size_b and at most
// g - size_a.
inline bool opt_apart_modulo(uint64_t g, int64_t disp_a, int64_t size_a, int64_t disp_b, int64_t size_b) {
    int64_t diff = (int64_t)((uint64_t)disp_a - (uint64_t)disp_b);
    int64_t r = (int64_t)((uint64_t)(diff % (int64_t)g + (int64_t)g) % g);
    return r >= size_b && (int64_t)g >= r + size_a;
}

// k when a division or remainder divides by the constant 2^k (its immediate),
// 2^k within the width's positive values less the top bit; 0 otherwise.
inline int opt_power_of_two_divisor(const IrInst* inst) {
    int64_t d = inst->imm;
    if (!(inst->flags & IRF_IMM) || d <= 1 || d > (inst->width == 64 ? (int64_t)1 << 62 : (int64_t)1 << 30)) return 0;
    return (d & (d - 1)) == 0 ? __builtin_ctzll((uint64_t)d) : 0;
}

// ---- dead code and copies (pass_dead.cpp, pass_copies.cpp) ----------------------------

// Drops every nop (freeing its argument arrays) and every mov of a value into
// itself, keeping the order of the rest.
void ir_remove_nops(IrFunc* f);
// Deletes pure instructions whose results nothing reads until a sweep deletes
// nothing; uses is scratch of one count per value id.
void opt_remove_dead_pure(IrFunc* f, int32_t* uses);
// Deletes pure instructions whose results are dead by liveness, then compacts.
void opt_remove_dead_defs(IrFunc* f);
// Mark and sweep from the instructions with effects; leaves the nops in place.
void opt_sweep_dead_code(IrFunc* f);
// Removes copies mov h = g of a value g defined once, renaming or retargeting
// its definition; keeps uses and defs (from ir_count_uses) up to date.
void opt_coalesce_copies(IrFunc* f, int32_t* uses, int32_t* defs);

// ---- value numbering (pass_gvn.cpp) ------------------------------------------------------

void opt_gvn(IrFunc* f, const OptTarget* target);

// ---- joins (pass_joins.cpp) --------------------------------------------------------------

// Where every predecessor of a block ends by computing what the block computes
// again, of values unchanged since, the block reads a copy of their results;
// loads too when loads is set.
void opt_reuse_at_joins(IrFunc* f, bool loads);

// ---- jump threading (pass_threading.cpp) ----------------------------------------------------

// Jumps to jumps go to where those lead, a branch on a comparison's result
// branches on the comparison, and a jump or branch whose way is decided by a
// constant just set goes straight to that side; what is left dead is removed.
void opt_thread_jumps(IrFunc* f);

// ---- loops (pass_licm.cpp, pass_strength.cpp, pass_promote.cpp) -----------------------------

// Copies inst into the block right before its last instruction.
void ir_insert_before_terminator(IrBlock* block, const IrInst* inst);
void opt_licm(IrFunc* f, const OptTarget* target);
// True when it reduced something.
bool opt_strength_reduce(IrFunc* f, const OptTarget* target);
// Loads and stores at [b + (x + j) * s] in a loop that writes neither b nor x
// read [b' + j * s], b' made in the preheader (pass_reassociate.cpp); true
// when it changed one.
bool opt_reassociate_addresses(IrFunc* f);
// Loads, stores and leas through a value one lea of a frame slot or a global
// defines take that address themselves (pass_constant_bases.cpp); true when
// one did. Not for after the target's address rewrite, which undoes it.
bool opt_fold_constant_bases(IrFunc* f);
// Loads of neighbouring words brought side by side, and stores of them, where
// nothing between forbids it (pass_cluster_memory.cpp); true when one moved.
bool opt_cluster_memory(IrFunc* f);
// A branch around a block that only sets a value to 0 or 1, where the
// branching block set it to the other just before, becomes a set of the
// comparison and a jump (pass_branch_sets.cpp); true when one did.
bool opt_branches_to_sets(IrFunc* f);
// Signed remainders by powers of 2 that only tests against zero read become
// ands with the power less 1 (pass_remainder_tests.cpp); defs from
// ir_count_uses. True when one did.
bool opt_remainder_zero_tests(IrFunc* f, const OptTarget* target, const int32_t* defs);
// A division by a constant that follows, in the same block, the remainder of
// the same value by it moves up before the remainder, which then reads its
// quotient (pass_quotients.cpp). A remainder that reads its quotient becomes
// a multiplication and a subtraction where the target cannot multiply by the
// constant as an immediate. A division and a remainder of one dividend by
// one value, in either order, share one division: the remainder becomes
// a - q * b. True when one of these was done.
bool opt_quotients_before_remainders(IrFunc* f, const OptTarget* target);
// A load whose value one later instruction of its block reads moves down to
// just before it, and an add, and, or or xor reading it first reads it
// second (pass_load_operands.cpp), for a target whose instructions take a
// memory operand. True when a load moved.
bool opt_loads_beside_readers(IrFunc* f);
// A while loop that only clears the lowest set bit of a word and counts
// (`v = v & (v - 1); c = c + 1`) adds the word's bit count at once
// (pass_bit_counts.cpp); true when one did.
bool opt_count_bits_loops(IrFunc* f);
// Runs after ir_order_blocks.
void opt_promote_globals(IrFunc* f);
// Two neighbouring fields loaded and stored to two neighbouring places, the
// values read by nothing else, become one load and one store of both
// (pass_merge_copies.cpp); true when some did.
bool opt_merge_field_copies(IrFunc* f);
// Replaces a jump to a short loop tail ending in the loop's backward branch
// by a copy of the tail, where the block order does not fall into it
// (pass_tails.cpp).
void opt_copy_loop_tails(IrFunc* f);
// A load of an array's element i - k in an innermost loop whose one write to
// memory stores element i, i stepping by k each pass, takes the stored value
// from the pass before in a register (pass_carry.cpp); true when one did.
bool opt_carry_stored_values(IrFunc* f);
// Two running minimums (or maximums) in a row, m = a; if b < m then m = b;
// if c < m then m = c, take the value carried around the loop last
// (pass_min_order.cpp); true when some did.
bool opt_order_min_chains(IrFunc* f);
// A 32-bit extension to 64 bits whose result nothing reads above its low 32
// bits becomes a move (pass_unread_extensions.cpp); true when one did.
bool opt_drop_unread_extensions(IrFunc* f);
// Two induction variables equal all through a loop (w = mov u before it,
// both stepped alike side by side) become one (pass_twin_counters.cpp);
// true when some did.
bool opt_merge_twin_counters(IrFunc* f);
// A branch in a loop whose true side leaves the loop and whose false side
// stays in it, on an integer compare, gets the inverse condition and its
// sides swapped, so that the block order lays the staying side after it
// (pass_loop_exits.cpp); true when some did.
bool opt_lay_out_loop_exits(IrFunc* f);
// True when the size bytes at data offset start lie inside one global no
// pointer can reach (exposed_globals.cpp): a scalar whose address the program
// never takes, or, in the top-level code, one whose address only the
// top-level code takes and no longer holds, as opt_note_global_addresses last
// found for f. The table behind it is the program's, dropped by
// opt_forget_exposed_globals.
bool opt_global_unreachable(IrFunc* f, int64_t start, int64_t size);
// Notes which globals' addresses f holds now; the passes that ask
// opt_global_unreachable call it first, and make no such address themselves.
void opt_note_global_addresses(IrFunc* f);
void opt_forget_exposed_globals();

// ---- pipeline support (pipeline.cpp) ---------------------------------------------------------

// Checks the invariants every pass keeps (operands in range, each reachable
// block ends in one terminator, targets exist); on a fault writes a line to
// message (at least 200 bytes) and returns false.
bool ir_verify(const IrFunc* f, char* message);
// When set (the unit tests set it), the pipeline verifies the IR after every
// pass and stops the process with the pass's name on a fault.
extern uint8_t opt_verify_between_passes;
