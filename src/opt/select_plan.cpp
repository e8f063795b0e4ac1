// Which branches over one move the emitters turn into selects: one count of
// predecessors and one walk over the blocks.
#include "opt/select_plan.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/memory.h"

namespace {

bool has_home(const RegAssignment* alloc, int32_t v) {
    return alloc->ranges[v].reg >= 0 || alloc->ranges[v].spill_slot != 0;
}

// A move into an integer value with a register: of a constant the target
// allows, or of another integer value with a home.
bool selectable(const IrFunc* f, const RegAssignment* alloc, const IrInst* inst, bool (*constant_fits)(int64_t k)) {
    int32_t x = inst->dst;
    if (x < 0 || x >= f->value_count || f->values[x].cls != IR_INT || inst->dst2 >= 0 || alloc->ranges[x].reg < 0)
        return false;
    if (inst->op == IR_IMM) return !constant_fits || constant_fits(inst->imm);
    return inst->op == IR_MOV && !(inst->flags & IRF_IMM) && inst->a >= 0 && inst->a != x &&
           inst->a < f->value_count && f->values[inst->a].cls == IR_INT && has_home(alloc, inst->a);
}

}  // namespace

SelectPlan opt_select_plan_build(const IrFunc* f, const RegAssignment* alloc, bool (*constant_fits)(int64_t k)) {
    int32_t nb = f->block_count;
    size_t n = (size_t)(nb > 0 ? nb : 1);
    SelectPlan plan;
    plan.side = (int8_t*)xmalloc(n);
    plan.absorbed = (uint8_t*)xcalloc(n, 1);
    memset(plan.side, -1, n);
    if (!alloc->ranges) return plan;
    int32_t* preds = ir_count_predecessors(f);
    // Values an address is made of. A choice of one of them stays a branch:
    // the processor runs ahead on the predicted way and starts the next load
    // at once, where a select would hold every later load of the walk (down
    // a heap, through a tree) until the comparison is known.
    uint8_t* addressing = (uint8_t*)xcalloc((size_t)f->value_count + 1, 1);
    for (int32_t b = 0; b < nb; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            if (inst->op != IR_LOAD && inst->op != IR_LEA) continue;
            for (int32_t v : {inst->addr.base, inst->addr.index})
                if (v >= 0 && v < f->value_count) addressing[v] = 1;
        }
    for (int32_t i = 0; i < ir_block_order_count; i++) {
        int32_t b = ir_block_order[i];
        if (b < 0 || b >= nb || f->blocks[b].inst_count == 0 || plan.absorbed[b]) continue;
        const IrInst* last = &f->blocks[b].insts[f->blocks[b].inst_count - 1];
        if (last->op != IR_BR || (last->flags & IRF_FLOAT)) continue;
        for (int side = 0; side < 2; side++) {
            int32_t t = side == 0 ? last->target : last->target_false;
            int32_t join = side == 0 ? last->target_false : last->target;
            if (t < 0 || t >= nb || t == b || t == join || preds[t] != 1 || plan.absorbed[t]) continue;
            const IrBlock* block = &f->blocks[t];
            if (block->inst_count != 2 || block->insts[1].op != IR_JMP || block->insts[1].target != join) continue;
            int32_t dst = block->insts[0].dst;
            if (dst >= 0 && dst < f->value_count && addressing[dst]) continue;
            if (!selectable(f, alloc, &block->insts[0], constant_fits)) continue;
            plan.side[b] = (int8_t)side;
            plan.absorbed[t] = 1;
            break;
        }
    }
    free(addressing);
    free(preds);
    return plan;
}

void opt_select_plan_free(SelectPlan* plan) {
    free(plan->side);
    free(plan->absorbed);
    plan->side = nullptr;
    plan->absorbed = nullptr;
}

int32_t opt_select_plan_next_block(const SelectPlan* plan, const IrFunc* f, int32_t i) {
    int32_t after = i + 1;
    while (after < ir_block_order_count && ir_block_order[after] >= 0 && ir_block_order[after] < f->block_count &&
           plan->absorbed[ir_block_order[after]])
        after++;
    return after < ir_block_order_count ? ir_block_order[after] : -1;
}

const IrInst* opt_select_plan_move(const SelectPlan* plan, const IrFunc* f, int32_t b, int32_t* side) {
    if (!plan->side || b < 0 || b >= f->block_count || plan->side[b] < 0) return nullptr;
    *side = plan->side[b];
    const IrInst* last = &f->blocks[b].insts[f->blocks[b].inst_count - 1];
    int32_t t = *side == 0 ? last->target : last->target_false;
    return &f->blocks[t].insts[0];
}
