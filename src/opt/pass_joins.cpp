// Computations repeated at a join. When every block that leads to a block
// ends by computing the same pure operation of the same values, none of them
// written after it, and the block computes it again before writing any of
// those values, the block's computation reads what its predecessors left: a
// fresh value is copied from each predecessor's result before its jump, and
// the block copies that value instead of computing. A rotated loop is the
// common case: the guard before the loop and the test at its bottom both
// compute what the body starts with. The coalescer removes the copies.
//
// With loads on (a target without memory operands), a load through a pointer
// counts too when no store, call or other write of memory follows it in the
// predecessor and none comes before it in the block: the memory it reads is
// the same at both places.
//
// A computation the block repeats copies the value made for its first one.
//
// A predecessor holding only a jump, reached from one block, passes that
// block's computations on unchanged and stands for it. Only blocks of a few
// predecessors are looked at, each for the last few computations of each
// predecessor, so the pass stays linear.
#include <cstdlib>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

constexpr int32_t join_most_offers = 16;  // computations kept from the end of each predecessor
constexpr int32_t join_most_hops = 4;     // jump-only blocks looked through
constexpr int32_t join_most_preds = 4;    // predecessors of a block worth the look

// The operations worth reusing that neither trap nor write memory; loads
// where the target wants them.
bool reusable(const IrInst* inst, bool loads) {
    if (inst->dst < 0 || inst->dst2 >= 0 || inst->args || inst->argc != 0) return false;
    switch (inst->op) {
    case IR_LOAD:
        // Through a pointer only: a global's or the frame's words are the
        // promotion's and the allocator's to keep in registers.
        return loads && inst->addr.kind == IR_ADDR_VALUE && inst->dst != inst->addr.base &&
               inst->dst != inst->addr.index;
    case IR_ADD:
    case IR_SUB:
    case IR_MUL:
    case IR_AND:
    case IR_OR:
    case IR_XOR:
    case IR_SHL:
    case IR_SHR:
    case IR_SAR:
    case IR_ROR:
    case IR_NEG:
    case IR_NOT:
    case IR_EXT:
    case IR_SET:
    case IR_FADD:
    case IR_FSUB:
    case IR_FMUL:
    case IR_FSQRT:
    case IR_FNEG:
    case IR_FABS:
    case IR_I2F:
    case IR_F2F:
    case IR_FBITS:
    case IR_BITSF: return true;
    default: return false;
    }
}

bool writes_memory(const IrInst* inst) { return inst->op == IR_STORE || ir_op_clobbers_memory(inst->op); }

// A value the block has taken from its predecessors: its copy there, and the
// value each predecessor computed for it.
struct Taken {
    int32_t value;
    int32_t from[join_most_preds];
};

struct JoinRun {
    IrFunc* f;
    int32_t* written;   // per value: the stamp of the scan that saw it written
    int32_t known;      // the values written covers; the pass's own are read and written by copies only
    int32_t stamp;
    bool loads;         // loads are reused too
};

// Marks the values inst writes with the run's stamp.
void mark_writes(JoinRun* run, const IrInst* inst) {
    if (inst->dst >= 0 && inst->dst < run->known) run->written[inst->dst] = run->stamp;
    if (inst->dst2 >= 0 && inst->dst2 < run->known) run->written[inst->dst2] = run->stamp;
}

bool is_written(const JoinRun* run, int32_t v) { return v >= 0 && v < run->known && run->written[v] == run->stamp; }

bool reads_written(const JoinRun* run, const IrInst* inst) {
    if (inst->op == IR_LOAD && (is_written(run, inst->addr.base) || is_written(run, inst->addr.index))) return true;
    return is_written(run, inst->a) || (ir_inst_reads_b(inst) && is_written(run, inst->b));
}

// Whether operand x of the block's instruction holds what operand y of
// predecessor k's held at its end: the same value, unwritten in the block so
// far, or a value the block took from y.
bool operand_matches(const JoinRun* run, const Taken* taken, int32_t taken_count, int32_t k, int32_t x, int32_t y) {
    for (int32_t t = taken_count - 1; t >= 0; t--)
        if (taken[t].value == x) return taken[t].from[k] == y;
    return x == y && !is_written(run, x);
}

// Whether the block's instruction x computes what predecessor k's offer y did.
bool same_computation(const JoinRun* run, const Taken* taken, int32_t taken_count, int32_t k, const IrInst* x,
                      const IrInst* y) {
    const IrFunc* f = run->f;
    if (x->op != y->op || x->width != y->width || x->cond != y->cond || x->flags != y->flags || x->size != y->size ||
        x->imm != y->imm || f->values[x->dst].cls != f->values[y->dst].cls ||
        f->values[x->dst].fwidth != f->values[y->dst].fwidth)
        return false;
    if (!operand_matches(run, taken, taken_count, k, x->a, y->a)) return false;
    if (ir_inst_reads_b(x) ? !operand_matches(run, taken, taken_count, k, x->b, y->b) : x->b != y->b) return false;
    if (x->op != IR_LOAD) return true;
    const IrAddr* ax = &x->addr;
    const IrAddr* ay = &y->addr;
    return ax->kind == ay->kind && ax->scale == ay->scale && ax->disp == ay->disp && ax->data_off == ay->data_off &&
           operand_matches(run, taken, taken_count, k, ax->base, ay->base) &&
           operand_matches(run, taken, taken_count, k, ax->index, ay->index);
}

// The last computations of block p whose operands and result still hold at
// its end, latest first, into offers; returns their number.
int32_t collect_offers(JoinRun* run, int32_t p, int32_t* offers) {
    const IrBlock* block = &run->f->blocks[p];
    run->stamp++;
    int32_t n = 0;
    bool memory_written = false;
    for (int32_t i = block->inst_count - 2; i >= 0 && n < join_most_offers; i--) {
        const IrInst* inst = &block->insts[i];
        if (reusable(inst, run->loads) && inst->dst != inst->a && inst->dst != inst->b && !is_written(run, inst->dst) &&
            !reads_written(run, inst) && !(inst->op == IR_LOAD && memory_written))
            offers[n++] = i;
        if (writes_memory(inst)) memory_written = true;
        mark_writes(run, inst);
    }
    return n;
}

}  // namespace

void opt_reuse_at_joins(IrFunc* f, bool loads) {
    int32_t nb = f->block_count;
    if (nb < 2) return;
    // Predecessors, grouped by block; a block reached twice by one branch counts once.
    IrPreds lists = ir_predecessors(f);
    const int32_t* pred_start = lists.start;
    const int32_t* preds = lists.preds;

    JoinRun run = {f, (int32_t*)xcalloc((size_t)f->value_count + 1, sizeof(int32_t)), f->value_count, 0, loads};
    int32_t* sources = (int32_t*)xmalloc(join_most_preds * sizeof(int32_t));
    int32_t* source_seen = (int32_t*)xcalloc((size_t)nb, sizeof(int32_t));
    int32_t* offers = (int32_t*)xmalloc(join_most_preds * join_most_offers * sizeof(int32_t));
    int32_t* offer_count = (int32_t*)xmalloc(join_most_preds * sizeof(int32_t));
    int32_t* found = (int32_t*)xmalloc(join_most_preds * sizeof(int32_t));
    int32_t* found_at = (int32_t*)xmalloc(join_most_preds * sizeof(int32_t));

    for (int32_t b = 1; b < nb; b++) {
        int32_t first = pred_start[b], count = pred_start[b + 1] - first;
        if (count < 2 || count > join_most_preds || f->blocks[b].inst_count == 0) continue;
        // The block each predecessor stands for: itself, or the one block
        // before a chain of jumps. Each must end in a jump or branch, differ
        // from b, and appear once.
        bool usable = true;
        for (int32_t k = 0; k < count && usable; k++) {
            int32_t p = preds[first + k];
            for (int hop = 0; hop < join_most_hops; hop++) {
                const IrBlock* pb = &f->blocks[p];
                if (pb->inst_count != 1 || pb->insts[0].op != IR_JMP || pred_start[p + 1] - pred_start[p] != 1) break;
                p = preds[pred_start[p]];
            }
            const IrBlock* pb = &f->blocks[p];
            usable = p != b && pb->inst_count > 0 && (pb->insts[pb->inst_count - 1].op == IR_JMP ||
                                                       pb->insts[pb->inst_count - 1].op == IR_BR);
            if (usable && source_seen[p] == b + 1) usable = false;
            source_seen[p] = b + 1;
            sources[k] = p;
        }
        if (!usable) continue;
        bool any = true;
        for (int32_t k = 0; k < count && any; k++) {
            offer_count[k] = collect_offers(&run, sources[k], &offers[(size_t)k * join_most_offers]);
            any = offer_count[k] > 0;
        }
        if (!any) continue;

        // Walk b, keeping which values it has written so far, which of them
        // it took from its predecessors, and whether it has written memory.
        run.stamp++;
        bool memory_written = false;
        Taken taken[join_most_offers];
        int32_t taken_count = 0;
        // The values made so far, with the results they copy: a computation
        // the block repeats takes the same one.
        Taken made[join_most_offers];
        int32_t made_count = 0;
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            IrInst* inst = &f->blocks[b].insts[i];
            bool candidate = reusable(inst, run.loads) && !(inst->op == IR_LOAD && memory_written);
            if (writes_memory(inst)) memory_written = true;
            if (candidate) {
                for (int32_t k = 0; k < count && candidate; k++) {
                    found[k] = -1;
                    const IrBlock* pb = &f->blocks[sources[k]];
                    for (int32_t o = 0; o < offer_count[k] && found[k] < 0; o++) {
                        const IrInst* offer = &pb->insts[offers[(size_t)k * join_most_offers + o]];
                        if (same_computation(&run, taken, taken_count, k, inst, offer)) {
                            found[k] = offer->dst;
                            found_at[k] = o;
                        }
                    }
                    candidate = found[k] >= 0;
                }
            }
            int32_t again = -1;
            for (int32_t m = 0; candidate && m < made_count && again < 0; m++) {
                bool same = true;
                for (int32_t k = 0; k < count && same; k++) same = made[m].from[k] == found[k];
                if (same) again = made[m].value;
            }
            if (again >= 0) {
                int32_t dst = inst->dst;
                *inst = ir_inst_blank(IR_MOV);
                inst->width = 64;
                inst->dst = dst;
                inst->a = again;
            } else if (candidate) {
                int32_t shared = ir_new_value(f, f->values[inst->dst].cls, f->values[inst->dst].fwidth);
                f->values[shared] = f->values[inst->dst];
                f->values[shared].is_var = 1;
                f->values[shared].induction = 0;
                for (int32_t k = 0; k < count; k++) {
                    // The copy goes right after the computation, so that the
                    // coalescer can let the computation write it; the offers
                    // after that position move down one.
                    int32_t* list = &offers[(size_t)k * join_most_offers];
                    int32_t at = list[found_at[k]] + 1;
                    IrInst copy = ir_inst_blank(IR_MOV);
                    copy.width = 64;
                    copy.dst = shared;
                    copy.a = found[k];
                    ir_insert_inst(&f->blocks[sources[k]], at, &copy);
                    for (int32_t o = 0; o < offer_count[k]; o++)
                        if (list[o] >= at) list[o]++;
                }
                inst = &f->blocks[b].insts[i];
                int32_t dst = inst->dst;
                *inst = ir_inst_blank(IR_MOV);
                inst->width = 64;
                inst->dst = dst;
                inst->a = shared;
                if (made_count < join_most_offers) {
                    made[made_count].value = shared;
                    for (int32_t k = 0; k < count; k++) made[made_count].from[k] = found[k];
                    made_count++;
                }
            }
            // What the block writes no longer holds what it took, except the
            // copy just made.
            for (int32_t t = 0; t < taken_count; t++)
                if (taken[t].value == inst->dst || taken[t].value == inst->dst2) taken[t--] = taken[--taken_count];
            if (candidate && taken_count < join_most_offers) {
                taken[taken_count].value = inst->dst;
                for (int32_t k = 0; k < count; k++) taken[taken_count].from[k] = found[k];
                taken_count++;
            }
            mark_writes(&run, inst);
        }
    }
    free(found_at);
    free(found);
    free(offer_count);
    free(offers);
    free(source_seen);
    free(sources);
    free(run.written);
    ir_predecessors_free(&lists);
}
