// The register allocator: live ranges over the block order, loop-weighted
// spill costs, register hints (fast-entry arguments, the result register,
// copy partners), and one linear scan that hands out registers of the
// target's table, callee-saved ones to values that live across calls, and
// frame slots to the rest.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/ir.h"
#include "opt/opt_tier.h"

int regalloc_compare_ranges(const void* a, const void* b) {
    const RegallocEntry* x = (const RegallocEntry*)a;
    const RegallocEntry* y = (const RegallocEntry*)b;
    if (x->start != y->start) return x->start < y->start ? -1 : 1;
    if (x->value != y->value) return x->value < y->value ? -1 : 1;
    return 0;
}

namespace {

// A list of (value, block) pairs, later grouped by value.
struct PairList {
    int32_t* values;
    int32_t* blocks;
    int64_t count;
    int64_t capacity;
};

void pair_add(PairList* list, int32_t value, int32_t block) {
    if (list->count == list->capacity) {
        int64_t wanted = (list->count + 5) * 2;
        list->values = (int32_t*)xrealloc(list->values, (size_t)wanted * sizeof(int32_t));
        list->blocks = (int32_t*)xrealloc(list->blocks, (size_t)wanted * sizeof(int32_t));
        list->capacity = wanted;
    }
    list->values[list->count] = value;
    list->blocks[list->count] = block;
    list->count++;
}

// Groups a pair list by value: the blocks of value v are
// blocks[start[v]] .. blocks[start[v + 1] - 1], in the order they were added.
void pair_group(const PairList* list, int32_t value_count, int64_t** start_out, int32_t** blocks_out) {
    int64_t* start = (int64_t*)xcalloc((size_t)value_count + 1, sizeof(int64_t));
    for (int64_t i = 0; i < list->count; i++) start[list->values[i] + 1]++;
    for (int32_t v = 0; v < value_count; v++) start[v + 1] += start[v];
    int64_t* fill = (int64_t*)xmalloc(((size_t)value_count + 1) * sizeof(int64_t));
    memcpy(fill, start, ((size_t)value_count + 1) * sizeof(int64_t));
    int32_t* blocks = (int32_t*)xmalloc((size_t)(list->count > 0 ? list->count : 1) * sizeof(int32_t));
    for (int64_t i = 0; i < list->count; i++) blocks[fill[list->values[i]]++] = list->blocks[i];
    free(fill);
    *start_out = start;
    *blocks_out = blocks;
}

void extend(LiveRange* r, int32_t position) {
    if (position < r->start) r->start = position;
    if (position > r->end) r->end = position;
}

// Where a call is: its block and its index there.
struct CallPlace {
    int32_t block;
    int32_t index;
};

// 0 when value is not read after the call at place before it is written
// again (the call's own result, or a later write in its block, or no read
// on any way out of the block); 1 when it is, or when that is not seen
// within a few instructions. live_mark[s] == stamp marks the blocks the
// value is live into.
int live_after_call(const IrFunc* f, int32_t value, CallPlace place, const int32_t* live_mark, int32_t stamp) {
    const IrBlock* block = &f->blocks[place.block];
    int32_t ud[68];
    ir_inst_uses_defs(&block->insts[place.index], ud);
    for (int32_t w = 0; w < ud[67]; w++)
        if (ud[65 + w] == value) return 0;
    int32_t end = block->inst_count;
    if (end - place.index > 16) return 1;
    for (int32_t i = place.index + 1; i < end; i++) {
        ir_inst_uses_defs(&block->insts[i], ud);
        for (int32_t r = 0; r < ud[64]; r++)
            if (ud[r] == value) return 1;
        for (int32_t w = 0; w < ud[67]; w++)
            if (ud[65 + w] == value) return 0;
    }
    int32_t succ[2];
    int n = ir_block_successors(block, succ);
    for (int s = 0; s < n; s++)
        if (succ[s] >= 0 && succ[s] < f->block_count && live_mark[succ[s]] == stamp) return 1;
    return 0;
}

// True when the value must survive one of the calls strictly inside its
// range (the call positions are in ascending order). A range with holes
// around its calls, like a result written on both sides of a test with the
// call on one of them, crosses none. Past a few calls inside the range, it
// is taken to cross them.
uint8_t crosses_a_call(const IrFunc* f, int32_t value, const LiveRange* r, const int32_t* calls,
                       const CallPlace* places, int64_t call_count, const int32_t* live_mark, int32_t stamp) {
    int64_t lo = 0, hi = call_count;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (calls[mid] <= r->start) lo = mid + 1;
        else hi = mid;
    }
    for (int32_t seen = 0; lo < call_count && calls[lo] < r->end; lo++, seen++) {
        if (seen == 8) return 1;
        if (live_after_call(f, value, places[lo], live_mark, stamp)) return 1;
    }
    return 0;
}

// Live ranges, spill weights and call crossings of every value. Liveness is
// found value by value, walking backwards over predecessors from the blocks
// that read the value before writing it and stopping at blocks that write it:
// the same live-in and live-out sets as the bit-set dataflow, at a cost that
// follows the size of the live regions instead of blocks times values.
void build_ranges(IrFunc* f, LiveRange* ranges) {
    int32_t value_count = f->value_count;
    int32_t block_count = f->block_count;
    for (int32_t v = 0; v < value_count; v++) {
        ranges[v] = LiveRange{};
        ranges[v].start = 2147483647;
        ranges[v].end = -1;
        ranges[v].reg = -1;
    }
    if (block_count <= 0 || ir_block_order_count <= 0) return;

    int32_t* first_pos = (int32_t*)xmalloc((size_t)block_count * sizeof(int32_t));
    int32_t* last_pos = (int32_t*)xmalloc((size_t)block_count * sizeof(int32_t));
    int32_t* read_stamp = (int32_t*)xcalloc((size_t)(value_count > 0 ? value_count : 1), sizeof(int32_t));
    int32_t* write_stamp = (int32_t*)xcalloc((size_t)(value_count > 0 ? value_count : 1), sizeof(int32_t));
    PairList gen = {}, kill = {};
    int32_t* calls = nullptr;
    CallPlace* call_places = nullptr;
    int64_t call_count = 0, call_capacity = 0;
    static const double depth_weight[7] = {1, 8, 64, 512, 4096, 32768, 262144};

    int32_t k = 0;
    for (int32_t p = 0; p < ir_block_order_count; p++) {
        int32_t b = ir_block_order[p];
        const IrBlock* block = &f->blocks[b];
        int32_t depth = block->loop_depth < 0 ? 0 : block->loop_depth > 6 ? 6 : block->loop_depth;
        double weight = depth_weight[depth];
        first_pos[b] = 2 * k;
        for (int32_t i = 0; i < block->inst_count; i++, k++) {
            const IrInst* inst = &block->insts[i];
            int32_t ud[68];
            ir_inst_uses_defs(inst, ud);
            for (int32_t r = 0; r < ud[64]; r++) {
                int32_t v = ud[r];
                if (v >= value_count) continue;
                extend(&ranges[v], 2 * k);
                ranges[v].spill_weight += weight;
                if (write_stamp[v] != b + 1 && read_stamp[v] != b + 1) {
                    read_stamp[v] = b + 1;
                    pair_add(&gen, v, b);
                }
            }
            for (int32_t w = 0; w < ud[67]; w++) {
                int32_t v = ud[65 + w];
                if (v >= value_count) continue;
                extend(&ranges[v], 2 * k + 1);
                ranges[v].spill_weight += weight;
                if (write_stamp[v] != b + 1) {
                    write_stamp[v] = b + 1;
                    pair_add(&kill, v, b);
                }
            }
            if (ir_inst_is_call_site(inst)) {
                if (call_count == call_capacity) {
                    call_capacity = (call_count + 5) * 2;
                    calls = (int32_t*)xrealloc(calls, (size_t)call_capacity * sizeof(int32_t));
                    call_places = (CallPlace*)xrealloc(call_places, (size_t)call_capacity * sizeof(CallPlace));
                }
                call_places[call_count] = CallPlace{b, i};
                calls[call_count++] = 2 * k;
            }
        }
        last_pos[b] = 2 * k - 1;
    }
    free(read_stamp);
    free(write_stamp);

    // Predecessors of the ordered blocks, grouped by block.
    PairList edges = {};
    for (int32_t p = 0; p < ir_block_order_count; p++) {
        int32_t b = ir_block_order[p];
        int32_t succ[2];
        int n = ir_block_successors(&f->blocks[b], succ);
        for (int s = 0; s < n; s++)
            if (succ[s] >= 0 && succ[s] < block_count) pair_add(&edges, succ[s], b);
    }
    int64_t* pred_start;
    int32_t* preds;
    pair_group(&edges, block_count, &pred_start, &preds);
    free(edges.values);
    free(edges.blocks);

    int64_t *gen_start, *kill_start;
    int32_t *gen_blocks, *kill_blocks;
    pair_group(&gen, value_count, &gen_start, &gen_blocks);
    pair_group(&kill, value_count, &kill_start, &kill_blocks);
    free(gen.values);
    free(gen.blocks);
    free(kill.values);
    free(kill.blocks);

    int32_t* kill_mark = (int32_t*)xcalloc((size_t)block_count, sizeof(int32_t));
    int32_t* live_mark = (int32_t*)xcalloc((size_t)block_count, sizeof(int32_t));
    int32_t* work = (int32_t*)xmalloc((size_t)block_count * sizeof(int32_t));
    for (int32_t v = 0; v < value_count; v++) {
        int32_t stamp = v + 1;
        if (gen_start[v] == gen_start[v + 1]) {
            // Never read: live into no block, and after no call.
            ranges[v].crosses_call = crosses_a_call(f, v, &ranges[v], calls, call_places, call_count, live_mark, stamp);
            continue;
        }
        for (int64_t i = kill_start[v]; i < kill_start[v + 1]; i++) kill_mark[kill_blocks[i]] = stamp;
        int32_t top = 0;
        for (int64_t i = gen_start[v]; i < gen_start[v + 1]; i++) {
            int32_t b = gen_blocks[i];
            live_mark[b] = stamp;
            extend(&ranges[v], first_pos[b]);
            work[top++] = b;
        }
        while (top > 0) {
            int32_t b = work[--top];
            for (int64_t i = pred_start[b]; i < pred_start[b + 1]; i++) {
                int32_t q = preds[i];
                extend(&ranges[v], last_pos[q]);
                if (kill_mark[q] == stamp || live_mark[q] == stamp) continue;
                live_mark[q] = stamp;
                extend(&ranges[v], first_pos[q]);
                work[top++] = q;
            }
        }
        // While this value's live-in blocks are marked: the calls inside its
        // range that it must survive.
        ranges[v].crosses_call = crosses_a_call(f, v, &ranges[v], calls, call_places, call_count, live_mark, stamp);
    }
    free(kill_mark);
    free(live_mark);
    free(work);
    free(pred_start);
    free(preds);
    free(gen_start);
    free(gen_blocks);
    free(kill_start);
    free(kill_blocks);
    free(first_pos);
    free(last_pos);
    free(calls);
    free(call_places);
}

bool fast_hints_allowed() { return !opt_fast_entries_off(); }

// The preferred register (hint) and the copy partner of every value, and
// the value whose register it had better not take: the second operand of a
// float subtraction or division that computes it. A machine whose arithmetic
// overwrites its first operand computes a - b into b's register only through
// a scratch register and a copy.
void build_hints(IrFunc* f, const TargetRegSet* set, int32_t* hint, int32_t* partner, int32_t* avoid) {
    int32_t value_count = f->value_count;
    for (int32_t v = 0; v < value_count; v++) hint[v] = partner[v] = avoid[v] = -1;
    bool fast = fast_hints_allowed();
    for (int32_t p = 0; p < ir_block_order_count; p++) {
        const IrBlock* block = &f->blocks[ir_block_order[p]];
        for (int32_t i = 0; i < block->inst_count; i++) {
            const IrInst* inst = &block->insts[i];
            int32_t d = inst->dst, a = inst->a;
            bool d_int = d >= 0 && d < value_count && f->values[d].cls == IR_INT;
            switch (inst->op) {
            case IR_FSUB:
            case IR_FDIV:
                if (d >= 0 && d < value_count && inst->b >= 0 && inst->b < value_count && inst->b != a) avoid[d] = inst->b;
                break;
            case IR_MOV:
                if (d >= 0 && a >= 0 && d < value_count && a < value_count && f->values[d].cls == f->values[a].cls) {
                    if (partner[a] < 0) partner[a] = d;
                    if (partner[d] < 0) partner[d] = a;
                }
                break;
            case IR_LOAD:
                if (fast && f->fast_eligible && (inst->flags & IRF_PARAM) && d_int && inst->imm >= 0 && inst->imm < 6)
                    hint[d] = set->arg_regs[inst->imm];
                break;
            case IR_RET:
                if (a >= 0 && a < value_count && !(inst->flags & (IRF_FLOAT | IRF_PAIR | IRF_AGGREGATE)) &&
                    set->result_reg >= 0 && f->values[a].cls == IR_INT && hint[a] < 0)
                    hint[a] = set->result_reg;
                break;
            case IR_CALL:
                if (!fast || inst->argc > 6 || inst->callee < 0 || inst->callee >= opt_table_count ||
                    !opt_fast_entry || !opt_fast_entry[inst->callee])
                    break;
                for (int32_t k = 0; k < inst->argc; k++) {
                    int32_t arg = (int32_t)inst->args[k];
                    if (arg >= 0 && arg < value_count && f->values[arg].cls == IR_INT && hint[arg] < 0)
                        hint[arg] = set->arg_regs[k];
                }
                if (d_int && set->result_reg >= 0) hint[d] = set->result_reg;
                break;
            default:
                break;
            }
        }
    }
}

int32_t new_slot(int64_t* used) {
    *used += 8;
    return (int32_t)-*used;
}

// Free registers and callee-saved membership of one value class, by
// register number.
struct ClassRegs {
    const int32_t* general;
    int32_t general_count;
    const int32_t* saved;
    int32_t saved_count;
    uint8_t free[32];
    uint8_t is_saved[32];
};

void class_init(ClassRegs* c, const int32_t* general, int32_t general_count, const int32_t* saved,
                int32_t saved_count) {
    *c = ClassRegs{};
    c->general = general;
    c->general_count = general_count;
    c->saved = saved;
    c->saved_count = saved_count;
    for (int32_t i = 0; i < general_count; i++) c->free[general[i]] = 1;
    for (int32_t i = 0; i < saved_count; i++) c->free[saved[i]] = c->is_saved[saved[i]] = 1;
}

// The first free register of the list other than except (-1 for none).
int32_t first_free(const ClassRegs* c, const int32_t* list, int32_t count, int32_t except = -1) {
    for (int32_t i = 0; i < count; i++)
        if (c->free[list[i]] && list[i] != except) return list[i];
    return -1;
}

// A range's weight is its spill weight over its length. Weights are compared
// exactly, by cross-multiplying in integers: floating-point division could
// round differently on the two hosts (the 32-bit one computes in x87
// registers) and so allocate differently. Spill weights are sums of powers
// of 8, whole numbers far below 2^53; lengths are below 2^31.
struct Wide {
    uint64_t high;   // bits 32 and up
    uint32_t low;
};

Wide weight_times(const LiveRange* r, uint32_t length) {
    uint64_t w = (uint64_t)r->spill_weight;
    uint64_t low = (w & 0xffffffffu) * length;
    uint64_t high = (w >> 32) * length + (low >> 32);
    return Wide{high, (uint32_t)low};
}

uint32_t range_length(const LiveRange* r) { return (uint32_t)((int64_t)r->end - (int64_t)r->start + 1); }

// True when x's weight is below y's.
bool lighter(const LiveRange* x, const LiveRange* y) {
    Wide a = weight_times(x, range_length(y));
    Wide b = weight_times(y, range_length(x));
    return a.high != b.high ? a.high < b.high : a.low < b.low;
}

}  // namespace

void regalloc_linear_scan(IrFunc* f, const TargetRegSet* set, RegAssignment* assignment) {
    int32_t value_count = f->value_count;
    size_t n = (size_t)(value_count > 0 ? value_count : 1);
    LiveRange* ranges = (LiveRange*)xmalloc(n * sizeof(LiveRange));
    assignment->ranges = ranges;
    build_ranges(f, ranges);

    int32_t* hint = (int32_t*)xmalloc(n * sizeof(int32_t));
    int32_t* partner = (int32_t*)xmalloc(n * sizeof(int32_t));
    int32_t* avoid = (int32_t*)xmalloc(n * sizeof(int32_t));
    build_hints(f, set, hint, partner, avoid);

    RegallocEntry* order = (RegallocEntry*)xmalloc(n * sizeof(RegallocEntry));
    int32_t order_count = 0;
    for (int32_t v = 0; v < value_count; v++)
        if (ranges[v].end >= 0) order[order_count++] = RegallocEntry{ranges[v].start, v};
    if (order_count > 1) qsort(order, (size_t)order_count, sizeof(RegallocEntry), regalloc_compare_ranges);

    ClassRegs classes[2];
    class_init(&classes[IR_INT], set->caller_saved, set->caller_saved_count, set->callee_saved,
               set->callee_saved_count);
    class_init(&classes[IR_FLOAT], set->float_regs, set->float_count, set->callee_saved_float,
               set->callee_saved_float_count);
    int32_t* active = (int32_t*)xmalloc(n * sizeof(int32_t));
    int32_t active_count = 0;
    int64_t used = f->frame_size;

    for (int32_t o = 0; o < order_count; o++) {
        int32_t y = order[o].value;
        LiveRange* ry = &ranges[y];
        for (int32_t i = 0; i < active_count;) {
            LiveRange* r = &ranges[active[i]];
            if (r->end < ry->start) {
                classes[f->values[active[i]].cls == IR_FLOAT].free[r->reg] = 1;
                active[i] = active[--active_count];
            } else {
                i++;
            }
        }
        int cls = f->values[y].cls == IR_FLOAT ? IR_FLOAT : IR_INT;
        ClassRegs* c = &classes[cls];
        bool crosses = ry->crosses_call;

        int32_t wanted = hint[y];
        if (wanted < 0 && partner[y] >= 0) wanted = ranges[partner[y]].reg;
        int32_t reg = -1;
        if (wanted >= 0 && wanted < 32 && c->free[wanted] && (!crosses || c->is_saved[wanted])) reg = wanted;
        bool slot_now = false;
        if (reg < 0) {
            // A register other than the one to avoid, when there is one.
            int32_t except = avoid[y] >= 0 ? ranges[avoid[y]].reg : -1;
            if (crosses) {
                if (c->saved_count == 0) slot_now = true;
                else reg = first_free(c, c->saved, c->saved_count, except);
            } else {
                reg = first_free(c, c->general, c->general_count, except);
                if (reg < 0) reg = first_free(c, c->saved, c->saved_count, except);
            }
            if (reg < 0 && !slot_now && except >= 0 && c->free[except] && (!crosses || c->is_saved[except])) reg = except;
        }
        if (!slot_now && reg < 0 && active_count > 0) {
            int32_t victim = -1;
            for (int32_t i = 0; i < active_count; i++) {
                int32_t v = active[i];
                if ((f->values[v].cls == IR_FLOAT ? IR_FLOAT : IR_INT) != cls) continue;
                if (crosses && !c->is_saved[ranges[v].reg]) continue;
                if (lighter(&ranges[v], ry) && (victim < 0 || lighter(&ranges[v], &ranges[active[victim]]))) victim = i;
            }
            if (victim >= 0) {
                LiveRange* rv = &ranges[active[victim]];
                reg = rv->reg;
                rv->reg = -1;
                rv->spill_slot = new_slot(&used);
                active[victim] = active[--active_count];
                c->free[reg] = 1;
            }
        }
        if (reg < 0) {
            ry->reg = -1;
            ry->spill_slot = new_slot(&used);
            continue;
        }
        ry->reg = reg;
        c->free[reg] = 0;
        active[active_count++] = y;
        if (c->is_saved[reg]) assignment->callee_saved_used[cls == IR_FLOAT ? 32 + reg : reg] = 1;
    }

    for (int32_t i = 0; i < 64 && !set->saved_by_push; i++)
        if (assignment->callee_saved_used[i]) assignment->save_slot[i] = new_slot(&used);
    assignment->frame_size = (int32_t)((used + 15) & ~(int64_t)15);
    free(active);
    free(order);
    free(hint);
    free(partner);
    free(avoid);
}

void regalloc_assign(IrFunc* ir, const OptTarget* target, RegAssignment* assignment) {
    ir_order_blocks(ir);
    regalloc_coalesce(ir);
    *assignment = RegAssignment{};
    regalloc_linear_scan(ir, target->regs, assignment);
    int32_t scanned = ir->value_count;
    bool changed = regalloc_rematerialize(ir, assignment->ranges);
    int32_t first_new = ir->value_count;
    int32_t* origin = nullptr;
    bool split = !opt_split_off() && regalloc_split_spilled_defs(ir, assignment->ranges, scanned, &origin);
    if (!changed && !split) return;
    free(assignment->ranges);
    *assignment = RegAssignment{};
    ir_order_blocks(ir);
    regalloc_linear_scan(ir, target->regs, assignment);
    if (split) regalloc_undo_spilled_splits(ir, assignment->ranges, first_new, ir->value_count - first_new, origin);
    free(origin);
}
