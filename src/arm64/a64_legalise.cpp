// The ARM64 target of the optimising tier: the registers its allocator hands
// out, and the rewrites the pipeline runs for this back end, which give every
// constant an instruction cannot carry and every address a load or store
// cannot take a register of their own.
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "arm64/a64_legalise.h"
#include "base/memory.h"
#include "opt/ir.h"

namespace {

// Rebuilds a block's instruction array, letting rewrite put instructions
// before each one; linear in the block. rewrite leaves an instruction as it
// was when it returns false, so a block it changes nothing in keeps its
// array: a huge function's blocks are not all copied for the few it changes.
template <typename Rewrite>
void rebuild_block(IrBlock* block, Rewrite rewrite) {
    int32_t count = block->inst_count;
    int32_t cap = 0;
    IrInst* out = nullptr;
    int32_t n = 0;
    for (int32_t i = 0; i < count; i++) {
        IrInst inst = block->insts[i];
        IrInst before;
        if (rewrite(&inst, &before)) {
            if (!out) {
                cap = count * 2 + 4;
                out = (IrInst*)xmalloc((size_t)cap * sizeof(IrInst));
                if (i > 0) memcpy(out, block->insts, (size_t)i * sizeof(IrInst));
                n = i;
            }
            if (n + 2 > cap) {
                cap *= 2;
                out = (IrInst*)xrealloc(out, (size_t)cap * sizeof(IrInst));
            }
            out[n++] = before;
        } else if (!out) {
            continue;
        }
        if (n + 1 > cap) {
            cap *= 2;
            out = (IrInst*)xrealloc(out, (size_t)cap * sizeof(IrInst));
        }
        out[n++] = inst;
    }
    if (!out) return;
    free(block->insts);
    block->insts = out;
    block->inst_count = n;
    block->inst_capacity = cap;
}

// Every constant an instruction cannot carry as its immediate gets a
// register of its own, set right before the instruction; so does the
// multiplier of a division by a constant.
void legalise_immediates(IrFunc* f) {
    for (int32_t b = 0; b < f->block_count; b++) {
        rebuild_block(&f->blocks[b], [&](IrInst* inst, IrInst* before) {
            if (!(inst->flags & IRF_IMM) || (inst->flags & IRF_FLOAT)) return false;
            if (ir_op_divides(inst->op)) return a64_legalise_divide(f, inst, before);
            bool needs_register;
            switch (inst->op) {
            case IR_STORE: needs_register = inst->imm != 0; break;
            case IR_ADD: case IR_SUB: case IR_MUL: case IR_AND: case IR_OR: case IR_XOR: case IR_SET: case IR_BR:
                needs_register = !a64_imm_fits(inst->op, inst->width, inst->imm);
                break;
            default: needs_register = false; break;
            }
            if (!needs_register) return false;
            int32_t v = ir_new_value(f, IR_INT, 0);
            *before = ir_inst_blank(IR_IMM);
            before->width = 64;
            before->dst = v;
            before->imm = inst->imm;
            if (inst->op == IR_STORE) inst->a = v;
            else inst->b = v;
            inst->flags &= (uint8_t)~IRF_IMM;
            inst->imm = 0;
            return true;
        });
    }
}

int log2_ceil(int64_t x) {
    int k = 0;
    while (k < 62 && (1ll << k) < x) k++;
    return k;
}

bool disp_fits(int64_t d, int64_t size) {
    if (d >= -256 && d <= 255) return true;
    return size > 0 && d >= 0 && d % size == 0 && d / size <= 4095;
}

// Which base, index and scale an indexed address has (a hash: two that
// collide only cost an address computed where none was needed).
uint64_t indexed_key(const IrAddr* a) {
    uint64_t h = (uint64_t)a->kind * 0x9E3779B97F4A7C15ull;
    h = (h ^ (uint64_t)(uint32_t)a->base) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (uint64_t)(uint32_t)a->index) * 0x94D049BB133111EBull;
    h = (h ^ (uint64_t)(uint32_t)a->scale) * 0x2545F4914F6CDD1Dull;
    return h ^ (uint64_t)a->data_off;
}

// Whether the access takes its base plus its index into a register of its
// own and adds its displacement in the access (a field of an array element).
bool shares_indexed_base(const IrInst* inst) {
    if (inst->op != IR_LOAD && inst->op != IR_STORE) return false;
    const IrAddr* a = &inst->addr;
    if (a->index < 0 || a->disp == 0 || (a->kind == IR_ADDR_FRAME && a->disp < 0)) return false;
    return disp_fits(a->disp, inst->size);
}

// Whether an indexed access's index is one ARM64 takes beside a register
// (scaled by 1 or by the access size).
bool index_fits(const IrAddr* a, int64_t size) {
    int k = log2_ceil(a->scale), l = log2_ceil(size);
    return k == 0 || k == l;
}

// A load or store whose address ARM64 cannot take as one operand (a global's;
// an index with a displacement, or scaled by other than 1 or the access size)
// gets the address, or the part of it the access cannot take, computed into a
// register of its own first; true when any did.
// - An index with a displacement: when the access is the only one in its
//   block at that base, index and scale with a displacement, the register
//   takes the base and the displacement, and the access adds the index. In a
//   loop the base usually stays, so that part leaves the loop (row[j - 1]
//   costs one load). Where several take fields of one element, the register
//   takes the base and the index, which they share, and each access adds its
//   displacement.
// - An access at displacement 0 takes that shared register too when another
//   in its block computes it, so that a loop steps one address rather than
//   that and the index.
bool legalise_addresses(IrFunc* f) {
    bool changed = false;
    std::unordered_map<uint64_t, int32_t> with_disp;
    std::unordered_set<uint64_t> shared;
    // The lone access with a displacement at its base, index and scale.
    auto splits_at_disp = [&](const IrInst* inst) {
        return shares_indexed_base(inst) && index_fits(&inst->addr, inst->size) &&
               with_disp[indexed_key(&inst->addr)] == 1;
    };
    for (int32_t b = 0; b < f->block_count; b++) {
        with_disp.clear();
        shared.clear();
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++)
            if (shares_indexed_base(&block->insts[i])) with_disp[indexed_key(&block->insts[i].addr)]++;
        for (int32_t i = 0; i < block->inst_count; i++)
            if (shares_indexed_base(&block->insts[i]) && !splits_at_disp(&block->insts[i]))
                shared.insert(indexed_key(&block->insts[i].addr));
        rebuild_block(&f->blocks[b], [&](IrInst* inst, IrInst* before) {
            if (inst->op != IR_LOAD && inst->op != IR_STORE) return false;
            IrAddr a = inst->addr;
            int64_t d = a.disp;
            int64_t size = inst->size;
            bool has_index = a.index >= 0;
            IrAddr lea_addr = a;
            int64_t access_disp;
            if (!has_index) {
                if (a.kind != IR_ADDR_DATA) return false;
                lea_addr.disp = 0;
                access_disp = d;
            } else if ((a.kind == IR_ADDR_VALUE || a.kind == IR_ADDR_FRAME) && d == 0) {
                if (index_fits(&a, size) && (shared.empty() || !shared.count(indexed_key(&a)))) return false;
                access_disp = 0;
            } else if (splits_at_disp(inst)) {
                int32_t v = ir_new_value(f, IR_INT, 0);
                *before = ir_inst_blank(IR_LEA);
                before->width = 64;
                before->dst = v;
                before->addr = a;
                before->addr.index = -1;
                before->addr.scale = 1;
                inst->addr.kind = IR_ADDR_VALUE;
                inst->addr.base = v;
                inst->addr.disp = 0;
                inst->addr.data_off = 0;
                changed = true;
                return true;
            } else if (a.kind == IR_ADDR_FRAME && d < 0) {
                int64_t e = -(((4095 - d) / 4096) * 4096);
                lea_addr.disp = e;
                access_disp = d - e;
            } else if (disp_fits(d, size)) {
                lea_addr.disp = 0;
                access_disp = d;
            } else {
                access_disp = 0;
            }
            int32_t v = ir_new_value(f, IR_INT, 0);
            *before = ir_inst_blank(IR_LEA);
            before->width = 64;
            before->dst = v;
            before->addr = lea_addr;
            inst->addr.kind = IR_ADDR_VALUE;
            inst->addr.base = v;
            inst->addr.index = -1;
            inst->addr.scale = 1;
            inst->addr.disp = access_disp;
            inst->addr.data_off = 0;
            changed = true;
            return true;
        });
    }
    return changed;
}

}  // namespace

// x0-x13 for values that no call outlives, x19-x27 for those that live across
// one; d2-d7 and d16-d30, with d8-d15 kept over calls. The hints: arguments
// in x0-x5, the result in x0.
const TargetRegSet a64_reg_set = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
    14,
    {19, 20, 21, 22, 23, 24, 25, 26, 27},
    9,
    {2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    21,
    {8, 9, 10, 11, 12, 13, 14, 15},
    8,
    {0, 1, 2, 3, 4, 5},
    0,
    0,
};

const OptTarget a64_opt_target = {
    &a64_reg_set,
    a64_imm_fits,
    1,
    legalise_immediates,
    legalise_addresses,
    1,
    0,
};
