// Address reassociation in loops: a load or store at [b + (x + j) * s + d],
// where b and x are values the loop never writes and x + j is added just
// before in the same block, reads [b' + j * s + d] with b' = b + x * s made
// once in the loop's preheader; [b + (j - x) * s + d] likewise reads
// [b' + j * s + d] with b' = b + (-x) * s. A row of a matrix walked by its
// column (`c[i * n + j]`) or an array read a fixed distance behind
// (`dp[w - wt]`) then costs no add per access. The sums agree modulo 2^64, so
// the address is the same.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "opt/loop_tree.h"
#include "opt/passes.h"

bool loop_preheader_usable(const IrFunc* f, const IrLoopTree* tree, int32_t l);

namespace {

// How far back from a load or store the sum of its index is looked for.
constexpr int32_t sum_reach = 32;

// The key of one b' made in a loop's preheader: b, x (both below 2^31) and
// the scale (1, 2, 4 or 8) together; one table for x added, one for x
// subtracted.
uint64_t made_key(int32_t base, int32_t part, int32_t scale) {
    uint64_t log2 = scale == 8 ? 3 : scale == 4 ? 2 : scale == 2 ? 1 : 0;
    return (uint64_t)(uint32_t)part << 33 | (uint64_t)(uint32_t)base << 2 | log2;
}


// The instruction before index at in block that last writes v, when it is an
// add or a subtraction of two values of 64 bits and nothing after it, up to
// at, writes either of them; else null.
const IrInst* index_sum(const IrBlock* block, int32_t at, int32_t v) {
    int32_t stop = at - sum_reach < 0 ? 0 : at - sum_reach;
    for (int32_t i = at - 1; i >= stop; i--) {
        const IrInst* inst = &block->insts[i];
        if (!ir_inst_writes(inst, v)) continue;
        if ((inst->op != IR_ADD && inst->op != IR_SUB) || inst->width != 64 || (inst->flags & IRF_IMM) || inst->dst2 >= 0) return nullptr;
        if (inst->a < 0 || inst->b < 0 || inst->a == v || inst->b == v) return nullptr;
        for (int32_t k = i + 1; k < at; k++)
            if (ir_inst_writes(&block->insts[k], inst->a) || ir_inst_writes(&block->insts[k], inst->b))
                return nullptr;
        return inst;
    }
    return nullptr;
}

}  // namespace

bool opt_reassociate_addresses(IrFunc* f) {
    if (f->loop_count == 0) return false;
    IrLoopTree tree;
    loop_tree_build(f, &tree);
    LoopBlocks lb;
    loop_blocks_build(f, &lb);
    // Grows with the values the pass makes.
    std::vector<uint8_t> defined_in((size_t)f->value_count + 1, 0);
    // The b' made for the loop at hand, by made_key.
    std::unordered_map<uint64_t, int32_t> made[2];
    bool changed = false;
    for (int32_t l = 0; l < f->loop_count; l++) {
        if (!loop_preheader_usable(f, &tree, l)) continue;
        const int32_t* blocks = lb.blocks + lb.start[l];
        int64_t block_count = lb.start[l + 1] - lb.start[l];
        for (int64_t k = 0; k < block_count; k++) {
            const IrBlock* block = &f->blocks[blocks[k]];
            for (int32_t i = 0; i < block->inst_count; i++) {
                if (block->insts[i].dst >= 0) defined_in[block->insts[i].dst] = 1;
                if (block->insts[i].dst2 >= 0) defined_in[block->insts[i].dst2] = 1;
            }
        }
        made[0].clear();
        made[1].clear();
        IrBlock* pre = &f->blocks[f->loops[l].preheader];
        for (int64_t k = 0; k < block_count; k++) {
            // Only the loop's own blocks: a nested loop's are its own business.
            IrBlock* block = &f->blocks[blocks[k]];
            if (block->loop_index != l || !(block->flags & 1)) continue;
            for (int32_t i = 0; i < block->inst_count; i++) {
                IrInst* inst = &block->insts[i];
                if (inst->op != IR_LOAD && inst->op != IR_STORE) continue;
                IrAddr* addr = &inst->addr;
                if (addr->kind != IR_ADDR_VALUE || addr->base < 0 || addr->index < 0 || defined_in[addr->base]) continue;
                if (addr->scale != 1 && addr->scale != 2 && addr->scale != 4 && addr->scale != 8) continue;
                const IrInst* sum = index_sum(block, i, addr->index);
                if (!sum) continue;
                int32_t part = -1, step = -1;
                bool subtracted = sum->op == IR_SUB;
                if (!defined_in[sum->b] && defined_in[sum->a]) part = sum->b, step = sum->a;
                else if (!subtracted && !defined_in[sum->a] && defined_in[sum->b]) part = sum->a, step = sum->b;
                if (part < 0) continue;
                uint64_t key = made_key(addr->base, part, addr->scale);
                auto found = made[subtracted].find(key);
                int32_t value = found == made[subtracted].end() ? -1 : found->second;
                if (value < 0) {
                    int32_t index = part;
                    if (subtracted) {
                        IrInst negate = ir_inst_blank(IR_NEG);
                        negate.width = 64;
                        negate.dst = index = ir_new_value(f, IR_INT, 0);
                        negate.a = part;
                        ir_insert_before_terminator(pre, &negate);
                    }
                    value = ir_new_value(f, IR_INT, 0);
                    if ((size_t)value >= defined_in.size()) defined_in.resize((size_t)value + 1, 0);
                    IrInst lea = ir_inst_blank(IR_LEA);
                    lea.width = 64;
                    lea.dst = value;
                    lea.addr = IrAddr{IR_ADDR_VALUE, addr->base, index, addr->scale, 0, 0};
                    ir_insert_before_terminator(pre, &lea);
                    made[subtracted][key] = value;
                    inst = &block->insts[i];   // the preheader is another block: inst stays put
                    addr = &inst->addr;
                }
                addr->base = value;
                addr->index = step;
                changed = true;
            }
        }
        for (int64_t k = 0; k < block_count; k++) {
            const IrBlock* block = &f->blocks[blocks[k]];
            for (int32_t i = 0; i < block->inst_count; i++) {
                if (block->insts[i].dst >= 0) defined_in[block->insts[i].dst] = 0;
                if (block->insts[i].dst2 >= 0) defined_in[block->insts[i].dst2] = 0;
            }
        }
    }
    loop_blocks_free(&lb);
    loop_tree_free(&tree);
    return changed;
}
