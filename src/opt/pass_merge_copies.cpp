// Copies of neighbouring fields merged: two loads of S bytes at d and d + S
// whose values only go to two stores of S bytes at e and e + S (a record's
// fields copied one by one, `r[j + 1].a = r[j].a; r[j + 1].b = r[j].b`)
// become one load and one store of 2S bytes. The targets are little-endian,
// so the wide value carries the first field in its low bytes to where the
// first store put it.
//
// The four accesses lie in one block, close together, with no other access
// of memory (and no write of their addresses) between them. Loading both
// fields first and storing both last reads and writes the same bytes when no
// store of the four comes before a load of the four that it could reach: the
// addresses are of one shape (the same base and index) and the two ranges
// apart, or every load comes first.
#include <cstdlib>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

// How far apart (in instructions) the four accesses may lie.
constexpr int32_t merge_window = 16;

bool same_shape(const IrAddr& x, const IrAddr& y) {
    return x.kind == y.kind && x.base == y.base && x.index == y.index && (x.index < 0 || x.scale == y.scale) &&
           (x.kind != IR_ADDR_DATA || x.data_off == y.data_off);
}

bool touches_memory(uint8_t op) { return op == IR_LOAD || op == IR_STORE || ir_op_clobbers_memory(op); }

// A load of an integer field that only its one store reads (counted: the
// values the use counts cover).
bool field_load(const IrFunc* f, const IrInst* inst, const int32_t* uses, const int32_t* defs, int32_t counted) {
    if (inst->op != IR_LOAD || (inst->flags & IRF_PARAM) || inst->dst < 0 || inst->dst >= counted ||
        inst->dst2 >= 0)
        return false;
    if (inst->size != 1 && inst->size != 2 && inst->size != 4) return false;
    return f->values[inst->dst].cls == IR_INT && uses[inst->dst] == 1 && defs[inst->dst] == 1;
}

// The store in the block after position at (within the window) that writes
// value, or -1.
int32_t store_of(const IrBlock* block, int32_t at, int32_t value, uint8_t size) {
    int32_t end = at + merge_window < block->inst_count ? at + merge_window : block->inst_count;
    for (int32_t i = at + 1; i < end; i++) {
        const IrInst* inst = &block->insts[i];
        if (inst->op == IR_STORE && !(inst->flags & (IRF_IMM | IRF_FLOAT)) && inst->a == value)
            return inst->size == size ? i : -1;
    }
    return -1;
}

bool writes_any(const IrInst* inst, int32_t x, int32_t y) {
    return (x >= 0 && ir_inst_writes(inst, x)) || (y >= 0 && ir_inst_writes(inst, y));
}

// Whether the four accesses at l1, s1 (the first field) and l2, s2 (the next
// one) can be one load at the earliest of them and one store at the latest.
bool mergeable(const IrBlock* block, int32_t l1, int32_t s1, int32_t l2, int32_t s2) {
    const IrInst* a1 = &block->insts[l1];
    const IrInst* b1 = &block->insts[s1];
    int32_t first = l1 < l2 ? l1 : l2;
    int32_t last = s1 > s2 ? s1 : s2;
    int64_t size = a1->size;
    for (int32_t i = first + 1; i < last; i++) {
        const IrInst* inst = &block->insts[i];
        if (i == l1 || i == l2 || i == s1 || i == s2) continue;
        if (touches_memory(inst->op)) return false;
        // The addresses mean the same all through.
        if (writes_any(inst, a1->addr.base, a1->addr.index) || writes_any(inst, b1->addr.base, b1->addr.index))
            return false;
    }
    // (The loads' own results are read by their stores alone, so they are
    // no address.) With both loads before both stores nothing stored is read.
    if ((l1 > l2 ? l1 : l2) < (s1 < s2 ? s1 : s2)) return true;
    if (!same_shape(a1->addr, b1->addr)) return false;
    int64_t from = a1->addr.disp, to = b1->addr.disp;
    return to >= from + 2 * size || from >= to + 2 * size;
}

bool merge_in_block(IrFunc* f, int32_t b, const int32_t* uses, const int32_t* defs, int32_t counted) {
    IrBlock* block = &f->blocks[b];
    bool merged = false;
    for (int32_t i = 0; i < block->inst_count; i++) {
        IrInst* l1 = &block->insts[i];
        if (!field_load(f, l1, uses, defs, counted)) continue;
        int32_t s1 = store_of(block, i, l1->dst, l1->size);
        if (s1 < 0) continue;
        // The next field: loaded S bytes on, from an address of the same
        // shape, and stored S bytes on from the first store's.
        int32_t end = i + merge_window < block->inst_count ? i + merge_window : block->inst_count;
        for (int32_t k = i + 1; k < end; k++) {
            IrInst* l2 = &block->insts[k];
            if (k == s1 || !field_load(f, l2, uses, defs, counted) || l2->size != l1->size ||
                !same_shape(l2->addr, l1->addr) || l2->addr.disp != l1->addr.disp + l1->size)
                continue;
            int32_t s2 = store_of(block, k, l2->dst, l2->size);
            if (s2 < 0 || s2 == s1) continue;
            const IrInst* st1 = &block->insts[s1];
            const IrInst* st2 = &block->insts[s2];
            if (!same_shape(st2->addr, st1->addr) || st2->addr.disp != st1->addr.disp + st1->size) continue;
            if (!mergeable(block, i, s1, k, s2)) continue;
            // One load of both at the first load, one store at the last store.
            int32_t first = i < k ? i : k;
            int32_t last = s1 > s2 ? s1 : s2;
            int32_t wide = ir_new_value(f, IR_INT, 0);
            block = &f->blocks[b];
            IrInst load = ir_inst_blank(IR_LOAD);
            load.size = (uint8_t)(l1->size * 2);
            load.width = load.size == 8 ? 64 : 32;
            load.dst = wide;
            load.addr = block->insts[i].addr;
            IrInst store = ir_inst_blank(IR_STORE);
            store.size = load.size;
            store.width = load.width;
            store.a = wide;
            store.addr = block->insts[s1].addr;
            IrInst nop = ir_inst_blank(IR_NOP);
            block->insts[i] = nop;
            block->insts[k] = nop;
            block->insts[s1] = nop;
            block->insts[s2] = nop;
            block->insts[first] = load;
            block->insts[last] = store;
            merged = true;
            break;
        }
    }
    return merged;
}

}  // namespace

bool opt_merge_field_copies(IrFunc* f) {
    bool any = false;
    // A merged pair can pair again (two 2-byte fields, then their 4 bytes
    // with the next 4): a few rounds, each over the whole function.
    for (int round = 0; round < 3; round++) {
        int32_t counted = f->value_count;
        size_t n = (size_t)counted + 2;
        int32_t* uses = (int32_t*)xcalloc(n, sizeof(int32_t));
        int32_t* defs = (int32_t*)xcalloc(n, sizeof(int32_t));
        ir_count_uses(f, uses, defs);
        bool merged = false;
        for (int32_t b = 0; b < f->block_count; b++)
            if (merge_in_block(f, b, uses, defs, counted)) merged = true;
        free(uses);
        free(defs);
        if (!merged) break;
        any = true;
        ir_remove_nops(f);
    }
    return any;
}
