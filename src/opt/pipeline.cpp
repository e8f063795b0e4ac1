// The optimiser pipeline: the passes that run over a lowered function, in
// order, as one table. Each row names a pass, the switches that turn it off
// and the function that runs it; opt_run_pipeline walks the table. The small
// rewrites that belong to no single pass (widening of bounded counter
// arithmetic, sign-extension removal, jump threading) live here too; the
// target's own rewrites (opt_target.h) run at the places the table gives them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/passes.h"

// Nonzero makes opt_run_pipeline call ir_verify before the first step and after each step that
// ran; the first fault found stops the process.
uint8_t opt_verify_between_passes;

// The counter bounds of pass_counters.cpp, kept for a whole step.
struct CounterBounds;
// step_widen_arithmetic begins one of these at its first candidate, reads a negative answer from
// counter_bounds_get as no usable bound, reports each instruction it rewrites, and ends it once
// after the last block.
CounterBounds* counter_bounds_begin(IrFunc* f);
int64_t counter_bounds_get(CounterBounds* cb, int32_t value);
void counter_bounds_changed(CounterBounds* cb, int32_t value);
void counter_bounds_end(CounterBounds* cb);

namespace {

// Only presence counts: a variable set to "0" or to nothing still switches a step off. A null name
// reads as not set, which lets table rows leave their switch fields null.
bool env_set(const char* name) { return name && getenv(name) != nullptr; }

// What the steps of one run share: the target, and whether its address
// rewrite changed anything (when it did not, the cleanup after it has
// nothing new to look at).
struct StepRun {
    const OptTarget* target;
    // False at the start of a run; step_target_addresses writes it and step_after_addresses reads
    // it, so those two rows must stay in that order.
    bool addresses_changed;
};

// ---- cleanup cycles ----------------------------------------------------------------

void cleanup(IrFunc* f, const OptTarget* target, bool full) {
    opt_gvn(f, target);
    opt_quotients_before_remainders(f, target);
    // Counted after the passes above, which may add values.
    size_t n = (size_t)f->value_count + 2;
    int32_t* uses = (int32_t*)xcalloc(n, sizeof(int32_t));
    int32_t* defs = (int32_t*)xcalloc(n, sizeof(int32_t));
    // One count serves the three passes below: defs goes to the zero tests and the copy
    // coalescing, uses to the coalescing and the removal of dead pure instructions.
    ir_count_uses(f, uses, defs);
    opt_remainder_zero_tests(f, target, defs);
    opt_coalesce_copies(f, uses, defs);
    opt_remove_dead_pure(f, uses);
    ir_remove_nops(f);
    // step_cleanup asks for this extra pass; the cleanups inside strength reduction and after the
    // address rewrite leave it out.
    if (full) opt_remove_dead_defs(f);
    free(uses);
    free(defs);
}

void step_cleanup(IrFunc* f, StepRun* run) {
    opt_fold_constant_bases(f);
    cleanup(f, run->target, true);
}

// ---- widening ------------------------------------------------------------------------

void step_widen_counters(IrFunc* f, StepRun*) {
    ir_order_blocks(f);
    ir_widen_loop_counters(f);
    ir_widen_loop_counters(f);
}

// 32-bit add, mul and shl of a bounded counter by a positive constant cannot
// overflow when the counter's bound leaves room: they are done in 64 bits.
void step_widen_arithmetic(IrFunc* f, StepRun*) {
    if (f->loop_count == 0) return;
    CounterBounds* cb = nullptr;
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* inst = &block->insts[i];
            if (inst->op != IR_ADD && inst->op != IR_MUL && inst->op != IR_SHL) continue;
            // The constant must be above zero: the room tests below subtract, divide and shift on
            // that assumption, and a zero would divide by zero in the multiply case.
            if (!(inst->flags & IRF_IMM) || inst->width != 32 || inst->a < 0 || inst->imm <= 0) continue;
            const IrValueDesc* desc = &f->values[inst->a];
            if (desc->cls != IR_INT || !desc->is_var || !desc->narrow_signed) continue;
            // Begun only when a first candidate turns up, so a function with loops but no such
            // arithmetic does not pay for the bounds.
            if (!cb) cb = counter_bounds_begin(f);
            int64_t bound = counter_bounds_get(cb, inst->a);
            if (bound < 0) continue;
            int64_t k = inst->imm;
            bool widen = false;
            // Each test asks whether the bound combined with k still fits in 31 bits, without
            // computing something that could itself overflow. With a bound of 1000, adding 5
            // passes because 5 <= 2147482647. A shift by 3 allows bounds up to 268435455, since
            // eight times that is 2147483640.
            if (inst->op == IR_ADD) widen = k <= 2147483647 - bound;
            else if (inst->op == IR_MUL) widen = (uint64_t)bound <= 2147483647ull / (uint64_t)k;
            else widen = k <= 30 && bound <= (2147483647ll >> k);
            if (!widen) continue;
            inst->width = 64;
            // The 64-bit width and this flag together are what step_sign_extension, the next row
            // of the table, looks for in an add, multiply or shift. Without the flag the result
            // would lose its mark there and its extension would stay.
            inst->flags |= IRF_NO_OVERFLOW;
            // The same bounds object answers for the rest of the walk, so it is told at once that
            // the instruction writing this value has changed.
            counter_bounds_changed(cb, inst->dst);
        }
    }
    if (cb) counter_bounds_end(cb);
}

// ---- sign extension ----------------------------------------------------------------

void step_sign_extension(IrFunc* f, StepRun*) {
    int32_t nv = f->value_count;
    uint8_t* sext = (uint8_t*)xmalloc((size_t)nv + 1);
    // sext[v] claims that v's 64 bits equal the sign extension of its low 32. The marks start out
    // set and are only ever cleared, so the loop below must end. Starting from set is what lets a
    // cycle keep its mark: a counter written by the constant 0 and by a 64-bit no-overflow add of
    // 1 to itself depends on its own mark, and would never earn one from a cleared start.
    memset(sext, 1, (size_t)nv + 1);
    // A missing operand (-1) counts as unmarked, so an instruction without the operand it needs
    // loses its own mark.
    auto marked = [&](int32_t v) { return v >= 0 && v < nv && sext[v]; };
    bool changed = true;
    while (changed) {
        changed = false;
        for (int32_t b = 0; b < f->block_count; b++) {
            IrBlock* block = &f->blocks[b];
            for (int32_t i = 0; i < block->inst_count; i++) {
                const IrInst* inst = &block->insts[i];
                // No claim is made for a second result, whichever instruction writes it.
                if (inst->dst2 >= 0 && sext[inst->dst2]) {
                    sext[inst->dst2] = 0;
                    changed = true;
                }
                int32_t d = inst->dst;
                // A value with several definitions is visited at each of them, and one definition
                // that fails the switch below clears it for good. Values already cleared are
                // skipped.
                if (d < 0 || f->values[d].cls != IR_INT || !sext[d]) continue;
                bool imm = inst->flags & IRF_IMM;
                bool nsw = inst->flags & IRF_NO_OVERFLOW;
                bool keep = false;
                switch (inst->op) {
                // A constant keeps the mark when it fits a signed 32-bit number: -1 does,
                // 3000000000 does not.
                case IR_IMM: keep = inst->imm >= -2147483648ll && inst->imm <= 2147483647ll; break;
                case IR_SET: keep = true; break;
                case IR_ADD:
                    // Either flag will do for an add, but both inputs must be marked; an immediate
                    // stands in for b. Multiply and shift below are stricter: they take only a
                    // constant second operand and only the no-overflow flag.
                    keep = inst->width == 64 && (inst->flags & (IRF_SEXT32 | IRF_NO_OVERFLOW)) && marked(inst->a) &&
                           (imm || marked(inst->b));
                    break;
                case IR_MUL:
                case IR_SHL: keep = inst->width == 64 && imm && nsw && marked(inst->a); break;
                case IR_MOV: keep = marked(inst->a); break;
                // This extension produces the form whatever its input was, so the input's mark is
                // not asked for.
                case IR_EXT: keep = inst->width == 64 && (inst->flags & IRF_SIGNED) && inst->imm == 32; break;
                case IR_LOAD: keep = (inst->flags & IRF_SEXT32) || ((inst->flags & IRF_SIGNED) && inst->size <= 4); break;
                case IR_CALL: keep = inst->flags & IRF_SEXT32; break;
                default: break;
                }
                if (!keep) {
                    sext[d] = 0;
                    changed = true;
                }
            }
        }
    }
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* inst = &block->insts[i];
            // Runs only once the marks have settled, since a mark seen earlier could still be
            // cleared. Extending a marked value changes no bit, so the instruction becomes a plain
            // move, and the result's own mark stays true because its source is marked.
            if (inst->op == IR_EXT && inst->width == 64 && (inst->flags & IRF_SIGNED) && inst->imm == 32 && marked(inst->a)) {
                inst->op = IR_MOV;
                // The signed flag and the 32 in imm described the extension and must not stay
                // behind on a move.
                inst->flags = 0;
                inst->imm = 0;
            }
        }
    }
    free(sext);
}

// ---- jump threading -------------------------------------------------------------------

void step_jump_threading(IrFunc* f, StepRun*) { opt_thread_jumps(f); }

void step_branch_sets(IrFunc* f, StepRun*) { opt_branches_to_sets(f); }

void step_memory_pairs(IrFunc* f, StepRun*) { opt_cluster_memory(f); }

void step_load_operands(IrFunc* f, StepRun*) { opt_loads_beside_readers(f); }

// ---- loops ---------------------------------------------------------------------------

// A second round takes the next part of a nested sum out: [b + (i * n + j
// - n) * 8] first reads [b' + (i * n + j) * 8], then [b'' + j * 8].
void step_reassociate(IrFunc* f, StepRun*) {
    // The second round is tried only when the first reports a change.
    if (opt_reassociate_addresses(f)) opt_reassociate_addresses(f);
}

void step_bit_counts(IrFunc* f, StepRun*) { opt_count_bits_loops(f); }

void step_licm(IrFunc* f, StepRun* run) {
    opt_licm(f, run->target);
    ir_remove_nops(f);
}

void step_strength_reduction(IrFunc* f, StepRun* run) {
    // At most four rounds, ending at the first one in which opt_strength_reduce finds nothing.
    // Each round cleans up first, so the next looks at simplified code.
    for (int cycle = 0; cycle < 4; cycle++) {
        // Tested here and not in the table, so one switch covers both strength reduction rows; the
        // later row already uses both of its switch fields.
        if (env_set("CORVC_OPT_NOSR")) return;
        if (!opt_strength_reduce(f, run->target)) return;
        cleanup(f, run->target, false);
        opt_sweep_dead_code(f);
        if (opt_merge_twin_counters(f)) ir_remove_nops(f);
    }
}

// The nops a sweep left would stop a tail from being copied.
void step_loop_tails(IrFunc* f, StepRun*) {
    ir_remove_nops(f);
    opt_copy_loop_tails(f);
}

void step_carry(IrFunc* f, StepRun*) {
    bool carried = opt_carry_stored_values(f);
    // opt_order_min_chains stands on the left so that it runs every time. With carried first, a
    // true value would skip the call.
    if (opt_order_min_chains(f) || carried) ir_remove_nops(f);
}

void step_unread_extensions(IrFunc* f, StepRun*) { opt_drop_unread_extensions(f); }

void step_loop_exits(IrFunc* f, StepRun*) { opt_lay_out_loop_exits(f); }

void step_promote(IrFunc* f, StepRun*) {
    ir_order_blocks(f);
    opt_promote_globals(f);
}

void step_merge_copies(IrFunc* f, StepRun*) { opt_merge_field_copies(f); }

// The last argument is true for a target whose instructions do not read memory.
void step_joins(IrFunc* f, StepRun* run) { opt_reuse_at_joins(f, run->target->memory_operands == 0); }

// ---- the target's rewrites -----------------------------------------------------------

void step_target_immediates(IrFunc* f, StepRun* run) { run->target->legalise_immediates(f); }

// The pointer is called without a null test, so a row using this step must carry STEP_ADDRESSES,
// which makes step_applies check it first.
void step_target_addresses(IrFunc* f, StepRun* run) { run->addresses_changed = run->target->legalise_addresses(f); }

void step_after_addresses(IrFunc* f, StepRun* run) {
    if (!run->addresses_changed) return;
    ir_order_blocks(f);
    cleanup(f, run->target, false);
}

// ---- the table --------------------------------------------------------------------------

enum : uint8_t {
    // A new condition needs its own case in step_applies; a value without one falls to the default
    // there and runs on every target.
    STEP_ALWAYS = 0,
    STEP_IMMEDIATES = 1,  // only for a target with an immediate rewrite
    STEP_ADDRESSES = 2,   // only for a target with an address rewrite
    STEP_PAIRS = 3,       // only for a target with paired loads and stores
    STEP_OPERANDS = 4,    // only for a target whose instructions read memory
};

struct OptStep {
    // Printed when the IR fails its check after the step. Two rows are called "cleanup", so that
    // name alone does not tell which of them ran last.
    const char* name;
    uint8_t when;
    // Either switch alone is enough to skip the row; a null one has no effect.
    const char* off;        // a switch that skips the step
    const char* off_also;   // a second one
    void (*run)(IrFunc* f, StepRun* run);
};

// The order of the passes. A step left out by its switch is skipped alone;
// CORVC_OPT_NONE skips them all.
constexpr OptStep opt_steps[] = {
    {"widen loop counters", STEP_ALWAYS, nullptr, nullptr, step_widen_counters},
    {"widen bounded arithmetic", STEP_ALWAYS, nullptr, nullptr, step_widen_arithmetic},
    {"sign extensions", STEP_ALWAYS, nullptr, nullptr, step_sign_extension},
    {"the target's immediates", STEP_IMMEDIATES, nullptr, nullptr, step_target_immediates},
    {"reuse at joins", STEP_ALWAYS, "CORVC_OPT_NOJOINS", nullptr, step_joins},
    {"cleanup", STEP_ALWAYS, nullptr, nullptr, step_cleanup},
    {"bit-count loops", STEP_ALWAYS, "CORVC_OPT_NOLICM", nullptr, step_bit_counts},
    {"loop-invariant code motion", STEP_ALWAYS, "CORVC_OPT_NOLICM", nullptr, step_licm},
    {"reassociate addresses", STEP_ALWAYS, "CORVC_OPT_NOLICM", nullptr, step_reassociate},
    {"strength reduction", STEP_ALWAYS, "CORVC_OPT_NOLICM", nullptr, step_strength_reduction},
    {"promote globals", STEP_ALWAYS, "CORVC_OPT_NOLICM", "CORVC_OPT_NOPROMOTE", step_promote},
    {"cleanup", STEP_ALWAYS, nullptr, nullptr, step_cleanup},
    {"merged field copies", STEP_ALWAYS, "CORVC_OPT_NOMERGE", nullptr, step_merge_copies},
    {"the target's addresses", STEP_ADDRESSES, "CORVC_OPT_NOADDR", nullptr, step_target_addresses},
    {"cleanup after addresses", STEP_ADDRESSES, "CORVC_OPT_NOADDR", nullptr, step_after_addresses},
    {"loop-invariant code motion after addresses", STEP_ADDRESSES, "CORVC_OPT_NOADDR", "CORVC_OPT_NOLICM", step_licm},
    {"strength reduction after addresses", STEP_ADDRESSES, "CORVC_OPT_NOADDR", "CORVC_OPT_NOLICM", step_strength_reduction},
    {"jump threading", STEP_ALWAYS, nullptr, nullptr, step_jump_threading},
    {"branches to sets", STEP_ALWAYS, nullptr, nullptr, step_branch_sets},
    {"loop tails", STEP_ALWAYS, "CORVC_OPT_NOTAILS", nullptr, step_loop_tails},
    {"values carried between passes", STEP_ALWAYS, "CORVC_OPT_NOCARRY", nullptr, step_carry},
    {"extensions nothing reads", STEP_ALWAYS, nullptr, nullptr, step_unread_extensions},
    {"memory pairs", STEP_PAIRS, nullptr, nullptr, step_memory_pairs},
    {"loads beside their readers", STEP_OPERANDS, nullptr, nullptr, step_load_operands},
    {"loop exits after the loop", STEP_ALWAYS, nullptr, nullptr, step_loop_exits},
};

bool step_applies(const OptStep& step, const OptTarget* target) {
    switch (step.when) {
    case STEP_IMMEDIATES: return target->legalise_immediates != nullptr;
    case STEP_ADDRESSES: return target->legalise_addresses != nullptr;
    case STEP_PAIRS: return target->pairs_memory != 0;
    case STEP_OPERANDS: return target->memory_operands != 0;
    default: return true;
    }
}

// Returns only when the IR passes. The buffer must hold the 200 bytes ir_verify may write.
void verify_or_stop(const IrFunc* f, const char* after) {
    char message[256];
    if (ir_verify(f, message)) return;
    fprintf(stderr, "corvc: internal error: the IR is broken after %s: %s\n", after, message);
    abort();
}

}  // namespace

void opt_run_pipeline(IrFunc* f, const OptTarget* target) {
    // Comes before the check of the lowered IR, so this switch skips that check too.
    if (env_set("CORVC_OPT_NONE")) return;
    if (opt_verify_between_passes) verify_or_stop(f, "lowering");
    StepRun run = {target, false};
    for (const OptStep& step : opt_steps) {
        if (!step_applies(step, target)) continue;
        // The switches are looked up as each row comes up. A row left out here is not followed by
        // a check either.
        if (env_set(step.off) || env_set(step.off_also)) continue;
        step.run(f, &run);
        if (opt_verify_between_passes) verify_or_stop(f, step.name);
    }
}

// ---- the size the tier can afford ------------------------------------------------------

bool opt_function_affordable(IrFunc* f) {
    // A block inside two nested loops adds two to this total. A total equal to the budget is still
    // accepted.
    int64_t loop_blocks = opt_loop_block_total(f);
    if (loop_blocks > opt_loop_block_budget) {
        snprintf(f->reason, sizeof f->reason,
                 "too large to optimise: %lld blocks inside loops, counted once per loop around them (at most %lld)",
                 (long long)loop_blocks, (long long)opt_loop_block_budget);
        return false;
    }
    // The block order sets the blocks' reached flags and the order of the
    // function being lowered around a callee's trial: both are put back.
    uint8_t* flags = (uint8_t*)xmalloc((size_t)(f->block_count > 0 ? f->block_count : 1));
    // Only the low eight flag bits are kept; the higher ones are left as they are throughout.
    for (int32_t b = 0; b < f->block_count; b++) flags[b] = (uint8_t)(f->blocks[b].flags & 0xff);
    int32_t* order = ir_block_order;
    int32_t order_count = ir_block_order_count;
    // With the globals emptied, ir_order_blocks builds an array of its own, and the one in use by
    // the outer function is left alone.
    ir_block_order = nullptr;
    ir_block_order_count = 0;
    ir_order_blocks(f);
    bool fits = ir_live_in(f, opt_live_budget, nullptr);
    // Must come before the old pointer is put back; the other way round it would free the outer
    // function's order.
    free(ir_block_order);
    ir_block_order = order;
    ir_block_order_count = order_count;
    // Takes the low byte from the saved copy and the rest from the current flags: 0x103 now with
    // 0x01 saved gives 0x101.
    for (int32_t b = 0; b < f->block_count; b++) f->blocks[b].flags = (f->blocks[b].flags & ~(uint32_t)0xff) | flags[b];
    free(flags);
    // Tested only after everything is restored, so a refusal leaves the order and flags as they
    // were, just as an acceptance does.
    if (!fits) {
        snprintf(f->reason, sizeof f->reason,
                 "too large to optimise: its values are live on entry to more than %lld blocks in all",
                 (long long)opt_live_budget);
        return false;
    }
    return true;
}

// ---- the verifier ----------------------------------------------------------------------

bool ir_verify(const IrFunc* f, char* message) {
    // Checks run in two stages: first each instruction of every block, reached or not, then a walk
    // from block 0. The first fault ends it with its description in message; on success message is
    // not written.
    int32_t nv = f->value_count, nb = f->block_count;
    // -1 stands for no value and is accepted in the instruction's named fields.
    auto value_ok = [&](int32_t v) { return v >= -1 && v < nv; };
    for (int32_t b = 0; b < nb; b++) {
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            const IrInst* inst = &block->insts[i];
            // Comes first because the tests after it sort instructions by opcode.
            if (inst->op >= IR_OP_COUNT) {
                snprintf(message, 200, "block %d instruction %d: opcode %d", b, i, inst->op);
                return false;
            }
            // Filled with the values read from index 0 on and their count at 64, the values
            // written from 65 on and their count at 67.
            int32_t ud[68];
            ir_inst_uses_defs(inst, ud);
            // Stricter than value_ok: a value listed as read must exist, so -1 fails here.
            for (int32_t k = 0; k < ud[64]; k++)
                if (ud[k] < 0 || ud[k] >= nv) {
                    snprintf(message, 200, "block %d instruction %d reads v%d of %d", b, i, ud[k], nv);
                    return false;
                }
            if (!value_ok(inst->dst) || !value_ok(inst->dst2) || !value_ok(inst->a) || !value_ok(inst->b)) {
                snprintf(message, 200, "block %d instruction %d names a value out of range", b, i);
                return false;
            }
            bool terminator = ir_op_is_terminator(inst->op);
            // True only for a terminator that is not last, such as a jump at index 2 of 5. A last
            // instruction that is no terminator passes here; the walk below refuses it if the
            // block is reached.
            if (terminator != (i == block->inst_count - 1) && terminator) {
                snprintf(message, 200, "block %d: terminator at %d of %d", b, i, block->inst_count);
                return false;
            }
            // The walk below indexes its arrays with these targets after testing only for
            // negatives, so it depends on the upper limit being checked here.
            if (inst->op == IR_JMP || inst->op == IR_BR) {
                bool ok = inst->target >= 0 && inst->target < nb;
                if (inst->op == IR_BR) ok = ok && inst->target_false >= 0 && inst->target_false < nb;
                if (!ok) {
                    snprintf(message, 200, "block %d: jump to a block out of range", b);
                    return false;
                }
            }
            bool memory = inst->op == IR_LOAD || inst->op == IR_STORE || inst->op == IR_LEA || inst->op == IR_COPY ||
                          inst->op == IR_ZERO;
            // Relies on the address kinds being numbered in one run from IR_ADDR_VALUE to
            // IR_ADDR_DATA. A value address needs a base, and a data address may not have an
            // index.
            if (memory && (inst->addr.kind < IR_ADDR_VALUE || inst->addr.kind > IR_ADDR_DATA ||
                           (inst->addr.kind == IR_ADDR_VALUE && inst->addr.base < 0) ||
                           (inst->addr.kind == IR_ADDR_DATA && inst->addr.index >= 0))) {
                snprintf(message, 200, "block %d instruction %d: bad address", b, i);
                return false;
            }
            // Moves and loads are left out because their opcode alone does not settle whether the
            // result is an integer or a float.
            if (inst->dst >= 0 && inst->op != IR_NOP && ir_op_is_pure(inst->op) && inst->op != IR_MOV &&
                inst->op != IR_LOAD) {
                // The range test depends on the opcode order: an opcode placed between IR_FADD and
                // IR_FABS is expected to give a float result.
                bool float_result = inst->op == IR_FIMM || (inst->op >= IR_FADD && inst->op <= IR_FABS) ||
                                    inst->op == IR_I2F || inst->op == IR_F2F || inst->op == IR_BITSF;
                if (float_result != (f->values[inst->dst].cls == IR_FLOAT)) {
                    snprintf(message, 200, "block %d instruction %d: v%d has the wrong class", b, i, inst->dst);
                    return false;
                }
            }
        }
    }
    // Every block reached from the entry ends in a terminator.
    if (nb == 0) return true;
    uint8_t* seen = (uint8_t*)xcalloc((size_t)nb, 1);
    // Room for one entry per block is enough, since a block is marked seen before it is pushed and
    // so goes on at most once.
    int32_t* stack = (int32_t*)xmalloc((size_t)nb * sizeof(int32_t));
    int32_t top = 0;
    seen[0] = 1;
    stack[top++] = 0;
    bool ok = true;
    while (top > 0 && ok) {
        int32_t b = stack[--top];
        const IrBlock* block = &f->blocks[b];
        // The empty case is tested first, as there would be no last instruction to look at.
        if (block->inst_count == 0 || !ir_op_is_terminator(block->insts[block->inst_count - 1].op)) {
            snprintf(message, 200, "block %d is reached but does not end in a jump or return", b);
            ok = false;
            // Leaves by the common exit so that both arrays are freed.
            break;
        }
        const IrInst* last = &block->insts[block->inst_count - 1];
        // Terminators other than a jump or branch leave both at -1 and end the path. A branch
        // whose two targets are the same pushes that block once.
        int32_t next[2] = {-1, -1};
        if (last->op == IR_JMP) next[0] = last->target;
        if (last->op == IR_BR) next[0] = last->target, next[1] = last->target_false;
        for (int32_t t : next)
            if (t >= 0 && !seen[t]) {
                seen[t] = 1;
                stack[top++] = t;
            }
    }
    free(stack);
    free(seen);
    return ok;
}
