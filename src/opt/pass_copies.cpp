// Copy coalescing: a copy mov h = g of a value g that has one definition
// either renames g's later reads in the block to h, or makes g's definition
// write h directly, so that the copy disappears.
#include <cstdlib>

#include "base/memory.h"

#include "opt/passes.h"


static int32_t count_reads(IrInst* inst, int32_t v) {
    int32_t* slots[64];
    int n = ir_inst_use_slots(inst, slots);
    int32_t count = 0;
    for (int k = 0; k < n; k++) count += *slots[k] == v;
    return count;
}

// Renames the reads of g after the copy at index at to reads of h, when all
// other reads of g lie in the rest of the block and neither h nor g is written
// before the last of them.
// How far either walk of one copy may go: in a block of a huge top-level code
// an unbounded walk per copy makes the pass quadratic; a copy whose partner is
// farther away than this simply stays.
enum { COPY_WALK_LIMIT = 4096 };

static bool rename_through(IrBlock* block, int32_t at, int32_t g, int32_t h, int32_t* uses) {
    int32_t need = uses[g] - 1;
    int32_t seen = 0;
    int32_t last = at;
    int32_t end = block->inst_count - at > COPY_WALK_LIMIT ? at + 1 + COPY_WALK_LIMIT : block->inst_count;
    for (int32_t j = at + 1; j < end && seen < need; j++) {
        IrInst* inst = &block->insts[j];
        seen += count_reads(inst, g);
        last = j;
        if (seen < need && (ir_inst_writes(inst, h) || ir_inst_writes(inst, g))) return false;
    }
    if (seen != need) return false;
    for (int32_t j = at + 1; j <= last; j++) {
        int32_t* slots[64];
        int n = ir_inst_use_slots(&block->insts[j], slots);
        for (int k = 0; k < n; k++)
            if (*slots[k] == g) *slots[k] = h;
    }
    uses[g] = 1;
    uses[h] += need;
    return true;
}

// What one block's walk knows of each value, so that a copy whose walk could
// not succeed is passed over without walking: how many reads of the value lie
// at or after the instruction being looked at, and where in the block its
// writer stands (-1: none here).
struct BlockFacts {
    int32_t* reads_left;
    int32_t* def_at;
};

static void note_reads(IrInst* inst, int32_t* counts, int32_t delta) {
    int32_t* slots[64];
    int n = ir_inst_use_slots(inst, slots);
    for (int k = 0; k < n; k++)
        if (*slots[k] >= 0) counts[*slots[k]] += delta;
}

static void facts_enter(BlockFacts* facts, IrBlock* block) {
    for (int32_t j = 0; j < block->inst_count; j++) {
        IrInst* inst = &block->insts[j];
        note_reads(inst, facts->reads_left, 1);
        if (inst->dst >= 0) facts->def_at[inst->dst] = j;
        if (inst->dst2 >= 0) facts->def_at[inst->dst2] = j;
    }
}

// Clears what facts_enter set (the values the block names), leaving every
// entry as it was before the block.
static void facts_leave(BlockFacts* facts, IrBlock* block) {
    for (int32_t j = 0; j < block->inst_count; j++) {
        IrInst* inst = &block->insts[j];
        int32_t* slots[64];
        int n = ir_inst_use_slots(inst, slots);
        for (int k = 0; k < n; k++)
            if (*slots[k] >= 0) facts->reads_left[*slots[k]] = 0;
        if (inst->dst >= 0) facts->def_at[inst->dst] = -1;
        if (inst->dst2 >= 0) facts->def_at[inst->dst2] = -1;
    }
}

void opt_coalesce_copies(IrFunc* f, int32_t* uses, int32_t* defs) {
    bool no_rename = getenv("CORVC_OPT_NORT") != nullptr;
    BlockFacts facts;
    facts.reads_left = (int32_t*)calloc((size_t)f->value_count + 1, sizeof(int32_t));
    facts.def_at = (int32_t*)malloc(((size_t)f->value_count + 1) * sizeof(int32_t));
    if (!facts.reads_left || !facts.def_at) out_of_memory(((size_t)f->value_count + 1) * sizeof(int32_t));
    for (int32_t v = 0; v <= f->value_count; v++) facts.def_at[v] = -1;
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        facts_enter(&facts, block);
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* copy = &block->insts[i];
            // From here on reads_left counts the reads after this instruction.
            note_reads(copy, facts.reads_left, -1);
            if (copy->op != IR_MOV) continue;
            int32_t g = copy->a;
            int32_t h = copy->dst;
            if (g < 0 || h < 0 || g == h || defs[g] != 1) continue;
            if (f->values[g].cls != f->values[h].cls) continue;
            if (uses[g] > 1) {
                if (copy->dst2 >= 0 || no_rename) continue;
                // Every other read of g must follow in this block.
                if (facts.reads_left[g] < uses[g] - 1) continue;
                int32_t moved = uses[g] - 1;
                if (!rename_through(block, i, g, h, uses)) continue;
                facts.reads_left[g] -= moved;
                facts.reads_left[h] += moved;
            }
            // Only a writer of g earlier in this block can take the copy's place.
            if (uses[g] != 1 || i == 0 || facts.def_at[g] < 0 || facts.def_at[g] >= i) continue;
            if (i - facts.def_at[g] > COPY_WALK_LIMIT) continue;
            for (int32_t j = i - 1; j >= 0; j--) {
                IrInst* inst = &block->insts[j];
                if (ir_inst_writes(inst, g)) {
                    if (inst->dst2 < 0 && inst->op != IR_CALL && inst->dst == g) {
                        inst->dst = h;
                        copy->op = IR_NOP;
                        copy->dst = -1;
                        copy->a = -1;
                        uses[g] = 0;
                        defs[g] = 0;
                        facts.def_at[g] = -1;
                        facts.def_at[h] = j;
                    }
                    break;
                }
                if (ir_inst_writes(inst, h) || count_reads(inst, h) > 0) break;
            }
        }
        facts_leave(&facts, block);
    }
    free(facts.reads_left);
    free(facts.def_at);
}
