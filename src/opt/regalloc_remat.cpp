// Rematerialisation: a spilled value that is a constant, or the address of a
// frame slot or a global, is cheaper to compute again than to load from its
// slot. Each use gets its own copy of the definition right before it, or, for
// a constant that an arithmetic instruction or compare can carry, the
// constant itself as the instruction's immediate.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/ir.h"

namespace {

// Instructions whose second source may become a 32-bit signed immediate.
bool takes_immediate(const IrInst* inst) {
    switch (inst->op) {
    case IR_ADD:
    case IR_SUB:
    case IR_MUL:
    case IR_AND:
    case IR_OR:
    case IR_XOR:
    case IR_SET:
    case IR_BR:
        return !(inst->flags & (IRF_IMM | IRF_FLOAT));
    default:
        return false;
    }
}

bool is_candidate_def(const IrFunc* f, int32_t v, const IrInst* def) {
    if (def->op == IR_IMM) return f->values[v].cls == IR_INT;
    if (def->op == IR_LEA)
        return (def->addr.kind == IR_ADDR_FRAME || def->addr.kind == IR_ADDR_DATA) && def->addr.index < 0;
    return false;
}

}  // namespace

bool regalloc_rematerialize(IrFunc* f, LiveRange* ranges) {
    int32_t value_count = f->value_count;
    size_t n = (size_t)(value_count > 0 ? value_count : 1);
    int32_t* uses = (int32_t*)xmalloc(n * sizeof(int32_t));
    int32_t* defs = (int32_t*)xmalloc(n * sizeof(int32_t));
    ir_count_uses(f, uses, defs);

    // The defining instruction of every value with one definition, copied:
    // the copies are what each use receives.
    IrInst* def_copy = (IrInst*)xcalloc(n, sizeof(IrInst));
    uint8_t* candidate = (uint8_t*)xcalloc(n, 1);
    for (int32_t b = 0; b < f->block_count; b++) {
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            const IrInst* inst = &block->insts[i];
            int32_t v = inst->dst;
            if (v < 0 || v >= value_count || defs[v] != 1) continue;
            if (ranges[v].reg >= 0 || ranges[v].end < 0 || uses[v] < 1) continue;
            if (!is_candidate_def(f, v, inst)) continue;
            candidate[v] = 1;
            def_copy[v] = *inst;
            def_copy[v].args = nullptr;
            def_copy[v].arg_sizes = nullptr;
        }
    }
    bool any = false;
    for (int32_t v = 0; v < value_count && !any; v++) any = candidate[v];
    if (!any) {
        free(uses);
        free(defs);
        free(def_copy);
        free(candidate);
        return false;
    }

    IrInst* built = nullptr;
    int32_t built_count = 0, built_capacity = 0;
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        built_count = 0;
        for (int32_t i = 0; i < block->inst_count; i++) {
            // Room for the instruction and up to 64 copies before it.
            if (built_count + 65 > built_capacity) {
                built_capacity = (built_count + 65 + 5) * 2;
                built = (IrInst*)xrealloc(built, (size_t)built_capacity * sizeof(IrInst));
            }
            IrInst inst = block->insts[i];
            bool own_def = inst.dst >= 0 && inst.dst < value_count && candidate[inst.dst];
            if (!own_def) {
                int32_t* slots[64];
                int count = ir_inst_use_slots(&inst, slots);
                for (int s = 0; s < count; s++) {
                    int32_t c = *slots[s];
                    if (c >= value_count || !candidate[c]) continue;
                    const IrInst* def = &def_copy[c];
                    if (def->op == IR_IMM && slots[s] == &inst.b && takes_immediate(&inst) &&
                        def->imm >= -2147483648LL && def->imm <= 2147483647LL) {
                        inst.b = -1;
                        inst.imm = def->imm;
                        inst.flags |= IRF_IMM;
                        continue;
                    }
                    int32_t fresh = ir_new_value(f, IR_INT, 0);
                    IrInst copy = *def;
                    copy.dst = fresh;
                    built[built_count++] = copy;
                    *slots[s] = fresh;
                }
            }
            built[built_count++] = inst;
        }
        if (built_count != block->inst_count) {
            if (built_count > block->inst_capacity) {
                block->insts = (IrInst*)xrealloc(block->insts, (size_t)built_count * sizeof(IrInst));
                block->inst_capacity = built_count;
            }
        }
        if (built_count > 0) memcpy(block->insts, built, (size_t)built_count * sizeof(IrInst));
        block->inst_count = built_count;
    }
    free(built);
    free(def_copy);
    free(candidate);
    free(defs);
    free(uses);

    uses = (int32_t*)xmalloc((size_t)(f->value_count > 0 ? f->value_count : 1) * sizeof(int32_t));
    opt_remove_dead_pure(f, uses);
    free(uses);
    ir_remove_nops(f);
    return true;
}
