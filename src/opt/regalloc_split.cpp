// Splitting at definitions: a value that lives in its frame slot but is read
// again a few instructions after it is written pays a store and a load on
// the way, a round trip through memory that lies on the path of whatever
// reads it (a recursive call's parameter, homed on entry and read by the next
// line, for one). The definition writes a fresh value instead, a copy stores
// it into the spilled one, and the reads close by take the fresh value, whose
// short range the next allocation can keep in a register. Where it cannot,
// the split is taken back, so a split never leaves more moves than it found.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/ir.h"

namespace {

// How far after a definition its reads are looked for.
constexpr int32_t split_window = 16;
// The most reads one split takes.
constexpr int32_t split_most_reads = 16;

// True when the instruction's result may be written to another value: one
// result, not a pair.
bool splittable_def(const IrInst* inst) {
    if (inst->dst < 0 || inst->dst2 >= 0) return false;
    switch (inst->op) {
    case IR_NOP:
    case IR_JMP:
    case IR_BR:
    case IR_RET:
    case IR_STORE:
    case IR_COPY:
    case IR_ZERO:
        return false;
    default:
        return true;
    }
}

// A read of the spilled value: its block and index there.
struct ReadPlace {
    int32_t block;
    int32_t index;
};

// Up to most reads of v after instruction from of block b, within budget
// instructions along every way, going on into successors that have no other
// predecessor; a way ends at the next write of v or the next call (whose
// arguments still count). Returns their number.
int32_t reads_close_by(IrFunc* f, const int32_t* pred_count, int32_t v, int32_t b, int32_t from, ReadPlace* out,
                       int32_t most) {
    struct Way {
        int32_t block;
        int32_t from;
        int32_t budget;
    };
    Way ways[8];
    int32_t way_count = 0, found = 0;
    ways[way_count++] = Way{b, from, split_window};
    while (way_count > 0) {
        Way w = ways[--way_count];
        IrBlock* block = &f->blocks[w.block];
        int32_t j = w.from;
        bool ended = false;
        for (; j < block->inst_count && w.budget > 0; j++, w.budget--) {
            IrInst* next = &block->insts[j];
            if (ir_inst_reads(next, v)) {
                if (found == most) return found;
                out[found++] = ReadPlace{w.block, j};
            }
            if (ir_inst_writes(next, v) || ir_inst_is_call_site(next)) {
                ended = true;
                break;
            }
        }
        if (ended || j < block->inst_count || w.budget == 0) continue;
        int32_t succ[2];
        int n = ir_block_successors(block, succ);
        for (int k = 0; k < n; k++) {
            int32_t s = succ[k];
            if (s <= 0 || s >= f->block_count || pred_count[s] != 1 || (k == 1 && succ[1] == succ[0])) continue;
            if (way_count < 8) ways[way_count++] = Way{s, 0, w.budget};
        }
    }
    return found;
}

// Rebuilds the block with a copy after each listed position (ascending),
// whose definition now writes a fresh value: the spilled value it split
// (origin, from first_new on) = that fresh value. One pass over the block
// whatever the number of copies.
void add_copies(IrBlock* block, const int32_t* after, int32_t count, const int32_t* origin, int32_t first_new) {
    int32_t total = block->inst_count + count;
    IrInst* insts = (IrInst*)xmalloc((size_t)total * sizeof(IrInst));
    int32_t out = 0, next = 0;
    for (int32_t i = 0; i < block->inst_count; i++) {
        insts[out++] = block->insts[i];
        if (next < count && after[next] == i) {
            int32_t fresh = block->insts[i].dst;
            IrInst copy = ir_inst_blank(IR_MOV);
            copy.width = 64;
            copy.dst = origin[fresh - first_new];
            copy.a = fresh;
            insts[out++] = copy;
            next++;
        }
    }
    free(block->insts);
    block->insts = insts;
    block->inst_count = total;
    block->inst_capacity = total;
}

}  // namespace

bool regalloc_split_spilled_defs(IrFunc* f, const LiveRange* ranges, int32_t range_count, int32_t** origin_out) {
    *origin_out = nullptr;
    bool any_spilled = false;
    for (int32_t v = 0; v < range_count && !any_spilled; v++) any_spilled = ranges[v].reg < 0 && ranges[v].end >= 0;
    if (!any_spilled) return false;
    int32_t* pred_count = ir_count_predecessors(f);
    int32_t first_new = f->value_count;
    int32_t* uses = (int32_t*)xmalloc((size_t)(first_new > 0 ? first_new : 1) * sizeof(int32_t));
    ir_count_uses(f, uses, nullptr);
    int32_t* origin = nullptr;
    int32_t origin_capacity = 0;
    // The copies into the spilled values, made once a block is done: the
    // positions they follow, in order.
    int32_t* copy_after = nullptr;
    int32_t copy_capacity = 0;
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        int32_t copies = 0;
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* inst = &block->insts[i];
            int32_t v = inst->dst;
            if (v < 0 || v >= range_count || ranges[v].reg >= 0 || ranges[v].end < 0 || !splittable_def(inst)) continue;
            ReadPlace reads[split_most_reads];
            int32_t read_count = reads_close_by(f, pred_count, v, b, i + 1, reads, split_most_reads);
            if (read_count == 0) continue;

            int32_t fresh = ir_new_value(f, f->values[v].cls, f->values[v].fwidth);
            f->values[fresh] = f->values[v];
            f->values[fresh].is_var = 0;
            f->values[fresh].induction = 0;
            int32_t k = fresh - first_new;
            if (k >= origin_capacity) {
                origin_capacity = (k + 5) * 2;
                origin = (int32_t*)xrealloc(origin, (size_t)origin_capacity * sizeof(int32_t));
            }
            origin[k] = v;

            block->insts[i].dst = fresh;
            int32_t renamed = 0;
            for (int32_t r = 0; r < read_count; r++) {
                int32_t* slots[64];
                int count = ir_inst_use_slots(&f->blocks[reads[r].block].insts[reads[r].index], slots);
                for (int s = 0; s < count; s++)
                    if (*slots[s] == v) {
                        *slots[s] = fresh;
                        renamed++;
                    }
            }
            // Every read is close by: the spilled value is not needed.
            uses[v] -= renamed;
            if (uses[v] <= 0) continue;
            if (copies == copy_capacity) {
                copy_capacity = (copies + 5) * 2;
                copy_after = (int32_t*)xrealloc(copy_after, (size_t)copy_capacity * sizeof(int32_t));
            }
            copy_after[copies++] = i;
        }
        if (copies > 0) add_copies(block, copy_after, copies, origin, first_new);
    }
    free(copy_after);
    free(pred_count);
    free(uses);
    if (!origin) return false;
    *origin_out = origin;
    return true;
}

void regalloc_undo_spilled_splits(IrFunc* f, const LiveRange* ranges, int32_t first_new, int32_t split_count,
                                  const int32_t* origin) {
    // A split is taken back when neither of its values got a register: the
    // definition writes the spilled value again, as before the split.
    auto undone = [&](int32_t value) {
        return value >= first_new && value < first_new + split_count && ranges[value].reg < 0 &&
               ranges[origin[value - first_new]].reg < 0;
    };
    bool any = false;
    for (int32_t k = 0; k < split_count && !any; k++) any = undone(first_new + k);
    if (!any) return;
    auto back = [&](int32_t value) { return undone(value) ? origin[value - first_new] : value; };
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            IrInst* inst = &block->insts[i];
            int32_t* slots[64];
            int count = ir_inst_use_slots(inst, slots);
            for (int s = 0; s < count; s++) *slots[s] = back(*slots[s]);
            if (inst->dst >= 0) inst->dst = back(inst->dst);
            if (inst->op == IR_MOV && inst->dst >= 0 && inst->dst == inst->a) inst->op = IR_NOP;
        }
    }
    ir_remove_nops(f);
}
