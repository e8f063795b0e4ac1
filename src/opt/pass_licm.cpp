// Loop-invariant code motion: instructions of a loop whose operands the loop
// never writes move to the loop's preheader; so do loads of globals that
// nothing in the loop can change, and loads through an unchanging address
// that every entry to the loop makes anyway (its first block loads it) when
// nothing in the loop can write what they read: no store through a pointer,
// or only stores through the same base whose addresses step past the load's
// (a field of one element of an array of structs, while the loop writes other
// fields of other elements).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/loop_tree.h"
#include "opt/passes.h"

void ir_insert_before_terminator(IrBlock* block, const IrInst* inst) {
    ir_insert_inst(block, block->inst_count > 0 ? block->inst_count - 1 : 0, inst);
}

// A preheader code can move to: reached, outside the loop, ending in a terminator.
bool loop_preheader_usable(const IrFunc* f, const IrLoopTree* tree, int32_t l) {
    int32_t p = f->loops[l].preheader;
    if (p < 0 || p >= f->block_count || !(f->blocks[p].flags & 1)) return false;
    if (loop_block_in(f, tree, p, l)) return false;
    const IrBlock* block = &f->blocks[p];
    return block->inst_count > 0 && ir_op_is_terminator(block->insts[block->inst_count - 1].op);
}

namespace {

struct DataStore {
    int64_t data_off;
    int64_t disp;
    int64_t size;
};

// A store through a pointer: [base + index * scale + disp], size bytes.
struct PointerStore {
    int32_t base;
    int32_t index;
    int32_t scale;
    int64_t disp;
    int64_t size;
};

// The loops whose pointer stores are looked at one by one for each load;
// past this many a store through a pointer keeps every pointer load in place.
constexpr int32_t max_pointer_stores = 64;

// A write to the frame: [frame + disp], size bytes, or anywhere in the frame
// when indexed.
struct FrameWrite {
    int64_t disp;
    int64_t size;
    bool indexed;
};

constexpr int32_t max_frame_writes = 64;

// Whether a pointer may reach the frame: some frame address is used other
// than to read through it (a load's base, a copy's source). Values are
// written more than once here, so every value a frame lea ever defines is
// followed, whatever else defines it.
bool frame_reachable_by_pointers(const IrFunc* f) {
    int32_t nv = f->value_count;
    if (nv <= 0) return false;
    uint8_t* frame_address = (uint8_t*)xcalloc((size_t)nv, 1);
    bool any = false;
    for (int32_t b = 0; b < f->block_count; b++) {
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            const IrInst* inst = &block->insts[i];
            if (inst->op == IR_LEA && inst->addr.kind == IR_ADDR_FRAME && inst->dst >= 0 && inst->dst < nv)
                frame_address[inst->dst] = 1, any = true;
        }
    }
    bool reachable = false;
    for (int32_t b = 0; any && !reachable && b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; !reachable && i < block->inst_count; i++) {
            IrInst* inst = &block->insts[i];
            int32_t* slots[64];
            int n = ir_inst_use_slots(inst, slots);
            for (int k = 0; k < n; k++) {
                int32_t v = *slots[k];
                if (v < 0 || v >= nv || !frame_address[v]) continue;
                bool read_through = (inst->op == IR_LOAD && slots[k] == &inst->addr.base) ||
                                    (inst->op == IR_COPY && slots[k] == &inst->a);
                if (!read_through) {
                    reachable = true;
                    break;
                }
            }
        }
    }
    free(frame_address);
    return reachable;
}

bool frame_write_overlaps(const FrameWrite* writes, int32_t count, const IrInst* load) {
    for (int32_t w = 0; w < count; w++) {
        const FrameWrite* fw = &writes[w];
        if (fw->indexed || load->addr.index >= 0) return true;
        if (fw->disp < load->addr.disp + load->size && load->addr.disp < fw->disp + fw->size) return true;
    }
    return false;
}

int compare_stores(const void* x, const void* y) {
    const DataStore* a = (const DataStore*)x;
    const DataStore* b = (const DataStore*)y;
    if (a->data_off != b->data_off) return a->data_off < b->data_off ? -1 : 1;
    if (a->disp != b->disp) return a->disp < b->disp ? -1 : 1;
    return 0;
}

bool movable_op(const OptTarget* target, uint8_t op, const IrInst* inst) {
    switch (op) {
    case IR_MOV: case IR_FIMM: case IR_ADD: case IR_SUB: case IR_MUL: case IR_AND: case IR_OR: case IR_XOR:
    case IR_SHL: case IR_SHR: case IR_SAR: case IR_ROR: case IR_NEG: case IR_NOT: case IR_EXT: case IR_SET:
    case IR_FADD: case IR_FSUB: case IR_FMUL: case IR_FDIV: case IR_FSQRT: case IR_FNEG: case IR_FABS:
    case IR_I2F: case IR_F2I: case IR_F2F: case IR_LEA: case IR_FNADDR:
        return true;
    case IR_SDIV: case IR_UDIV: case IR_SMOD: case IR_UMOD:
        // Moved code runs even when the loop body would not: a divisor that
        // traps (0, or -1 with the smallest dividend) stays where it is.
        return (inst->flags & IRF_IMM) && inst->imm != 0 && inst->imm != -1;
    case IR_IMM:
        // A constant no instruction carries as its immediate is loaded on
        // its own each pass (movabs on x86-64): once before the loop is enough.
        return target->hoist_constants != 0 || (inst->width == 64 && (inst->imm < INT32_MIN || inst->imm > INT32_MAX));
    default:
        return false;
    }
}

// The block every entry to loop l runs first: the target of its preheader's
// jump, when that is inside the loop; -1 otherwise.
int32_t loop_header(const IrFunc* f, const IrLoopTree* tree, int32_t l) {
    const IrBlock* pre = &f->blocks[f->loops[l].preheader];
    const IrInst* last = &pre->insts[pre->inst_count - 1];
    if (last->op != IR_JMP || last->target < 0 || last->target >= f->block_count) return -1;
    return loop_block_in(f, tree, last->target, l) ? last->target : -1;
}

bool same_address(const IrInst* x, const IrInst* y) {
    return x->size == y->size && x->flags == y->flags && x->width == y->width && ir_same_address(x->addr, y->addr);
}

// Whether inst (an instruction of the loop) sets the value v.

// Whether entering the loop loads from the address inst loads from anyway:
// the header does, before anything in it could stop the program another way
// (a division that may trap), or the code that always runs just before the
// loop does (the preheader, a load moved there before, and the blocks above
// it that are each the only way into the next) with nothing in between that
// sets the address's values or could give memory back (a call or another
// effect). A block runs whole once entered: only its last instruction jumps.
// The search looks at a bounded number of blocks and instructions.
bool entry_loads(const IrFunc* f, const int32_t* only_pred, int32_t preheader, int32_t header, const IrInst* inst) {
    if (header < 0) return false;
    const IrBlock* block = &f->blocks[header];
    for (int32_t i = 0; i < block->inst_count && i < 256; i++) {
        const IrInst* other = &block->insts[i];
        if (other == inst) return true;
        if (other->op == IR_LOAD && same_address(other, inst)) return true;
        bool divides = other->op == IR_SDIV || other->op == IR_UDIV || other->op == IR_SMOD || other->op == IR_UMOD;
        if (divides && !((other->flags & IRF_IMM) && other->imm != 0 && other->imm != -1)) break;
    }
    int32_t looked = 0;
    for (int32_t b = preheader, hops = 0; b >= 0 && hops < 4; b = only_pred[b], hops++) {
        const IrBlock* above = &f->blocks[b];
        for (int32_t i = above->inst_count - 1; i >= 0; i--) {
            const IrInst* other = &above->insts[i];
            if (++looked > 256) return false;
            if (other->op == IR_LOAD && same_address(other, inst)) return true;
            if (ir_inst_writes(other, inst->addr.base) || ir_inst_writes(other, inst->addr.index)) return false;
            if (!ir_op_is_pure(other->op) && other->op != IR_STORE && !ir_op_is_terminator(other->op)) return false;
        }
    }
    return false;
}

// What the values defined once are known to be multiples of, found from
// their definitions (a multiplication or a left shift by a constant); 1 when
// nothing is known. Moving code keeps what each value is, so the factors
// found before a move hold after it.
struct Factors {
    const IrInst** def;   // per value: its only definition, or null; only while building
    int64_t* known;       // per value: 0 until found
    // Per value: 1 when every definition sets the same constant (a target
    // that keeps constants in registers sets one in each block that needs
    // it), 2 when one does not; that constant.
    uint8_t* const_state;
    int64_t* const_value;
};

// The factor of v, following at most depth definitions.
int64_t value_factor(Factors* fs, int32_t v, int depth) {
    if (v < 0) return 1;
    if (fs->known[v] != 0) return fs->known[v];
    // Past the depth nothing is known, and nothing is kept: a later question
    // with more depth left may find more.
    if (depth == 0) return 1;
    const IrInst* inst = fs->def[v];
    uint64_t factor = 1;
    if (inst && inst->width == 64 && inst->a >= 0 && (inst->op == IR_MUL || inst->op == IR_SHL)) {
        int64_t k = 0;
        bool constant = false;
        if (inst->flags & IRF_IMM) {
            k = inst->imm;
            constant = true;
        } else if (inst->b >= 0 && fs->const_state[inst->b] == 1) {
            k = fs->const_value[inst->b];
            constant = true;
        }
        uint64_t fa = (uint64_t)value_factor(fs, inst->a, depth - 1);
        if (constant && inst->op == IR_MUL && k != 0) {
            uint64_t m = k < 0 ? 0 - (uint64_t)k : (uint64_t)k;
            factor = m > (1ull << 40) / fa ? 1 : fa * m;
        } else if (constant && inst->op == IR_SHL && k >= 0 && k <= 39) {
            factor = fa > ((1ull << 40) >> k) ? 1 : fa << k;
        }
    }
    fs->known[v] = (int64_t)factor;
    return (int64_t)factor;
}

void factors_build(const IrFunc* f, const int32_t* defs, Factors* fs) {
    int32_t nv = f->value_count;
    fs->def = (const IrInst**)xcalloc((size_t)nv + 1, sizeof(const IrInst*));
    fs->known = (int64_t*)xcalloc((size_t)nv + 1, sizeof(int64_t));
    fs->const_state = (uint8_t*)xcalloc((size_t)nv + 1, 1);
    fs->const_value = (int64_t*)xcalloc((size_t)nv + 1, sizeof(int64_t));
    for (int32_t b = 0; b < f->block_count; b++) {
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            const IrInst* inst = &block->insts[i];
            if (inst->dst2 >= 0) fs->const_state[inst->dst2] = 2;
            int32_t d = inst->dst;
            if (d < 0) continue;
            if (defs[d] == 1 && inst->dst2 < 0) fs->def[d] = inst;
            if (inst->op != IR_IMM || (fs->const_state[d] == 1 && fs->const_value[d] != inst->imm)) {
                fs->const_state[d] = 2;
            } else if (fs->const_state[d] == 0) {
                fs->const_state[d] = 1;
                fs->const_value[d] = inst->imm;
            }
        }
    }
    for (int32_t v = 0; v < nv; v++) value_factor(fs, v, 4);
    free(fs->def);
    free(fs->const_state);
    free(fs->const_value);
    fs->def = nullptr;
}

void factors_free(Factors* fs) {
    free(fs->known);
}

// Whether the store st can never touch the bytes load reads, both through
// the same base value: their indices step by multiples of g and the two
// displacements lie apart modulo g, or they share the index and their bytes
// do not meet.
bool store_misses_load(Factors* fs, const PointerStore* st, const IrInst* load) {
    const IrAddr* a = &load->addr;
    if (a->kind != IR_ADDR_VALUE || st->base < 0 || st->base != a->base) return false;
    if (st->index == a->index && st->scale == a->scale)
        return st->disp + st->size <= a->disp || a->disp + load->size <= st->disp;
    auto stride = [&](int32_t index, int32_t scale) -> uint64_t {
        if (index < 0) return 0;
        uint64_t s = scale < 0 ? 0 - (uint64_t)(int64_t)scale : (uint64_t)scale;
        return (uint64_t)fs->known[index] * s;
    };
    uint64_t g = opt_gcd_u64(stride(st->index, st->scale), stride(a->index, a->scale));
    if (g <= 1 || g > (1ull << 40)) return false;
    return opt_apart_modulo(g, st->disp, st->size, a->disp, load->size);
}

}  // namespace

// Moving an instruction keeps its value's definition count, so the counts
// are taken once for the whole function; each loop looks only at its own
// blocks, and what it marked is cleared again from them.
void opt_licm(IrFunc* f, const OptTarget* target) {
    if (f->loop_count == 0) return;
    opt_note_global_addresses(f);
    IrLoopTree tree;
    loop_tree_build(f, &tree);
    LoopBlocks lb;
    loop_blocks_build(f, &lb);
    int32_t nv = f->value_count;
    int32_t* uses = (int32_t*)xmalloc(((size_t)nv + 2) * sizeof(int32_t));
    int32_t* defs = (int32_t*)xmalloc(((size_t)nv + 2) * sizeof(int32_t));
    uint8_t* defined_in = (uint8_t*)xcalloc((size_t)nv + 1, 1);
    ir_count_uses(f, uses, defs);
    // The only predecessor of each block, or -1 (none, or several).
    int32_t* only_pred = (int32_t*)xmalloc((size_t)(f->block_count > 0 ? f->block_count : 1) * sizeof(int32_t));
    int32_t* pred_count = (int32_t*)xcalloc((size_t)(f->block_count > 0 ? f->block_count : 1), sizeof(int32_t));
    for (int32_t b = 0; b < f->block_count; b++) only_pred[b] = -1;
    for (int32_t b = 0; b < f->block_count; b++) {
        if (!(f->blocks[b].flags & 1)) continue;
        int32_t succ[2];
        int n = ir_block_successors(&f->blocks[b], succ);
        for (int k = 0; k < n; k++) {
            if (succ[k] < 0 || succ[k] >= f->block_count) continue;
            if (k == 1 && succ[1] == succ[0]) continue;
            only_pred[succ[k]] = pred_count[succ[k]]++ == 0 ? b : -1;
        }
    }
    free(pred_count);
    if (f->block_count > 0) only_pred[0] = -1;   // the entry is also entered from outside
    DataStore* stores = nullptr;
    int32_t store_cap = 0;
    PointerStore pointer_stores[max_pointer_stores];
    FrameWrite frame_writes[max_frame_writes];
    // Taken on the first loop that could use it.
    int frame_reachable = -1;
    Factors factors{};
    int32_t ud[68];
    for (int32_t l = f->loop_count - 1; l >= 0; l--) {
        if (!loop_preheader_usable(f, &tree, l)) continue;
        const int32_t* loop_blocks = lb.blocks + lb.start[l];
        int64_t loop_block_count = lb.start[l + 1] - lb.start[l];
        // The pass adds no blocks: the lists built first are the loops' blocks.
        int32_t total = 0;
        bool memory_unknown = false;
        bool pointer_memory_written = false;
        bool pointer_store = false;
        // Whether memory a pointer reaches is written other than by the
        // stores kept in pointer_stores (a frame slot, a global, too many).
        bool other_pointer_memory_written = false;
        int32_t pointer_store_count = 0;
        int32_t store_count = 0;
        int32_t frame_write_count = 0;
        bool frame_unknown = false;
        for (int64_t k = 0; k < loop_block_count; k++) {
            IrBlock* block = &f->blocks[loop_blocks[k]];
            bool live = block->flags & 1;
            if (live) total += block->inst_count;
            for (int32_t i = 0; i < block->inst_count; i++) {
                IrInst* inst = &block->insts[i];
                if (inst->dst >= 0) defined_in[inst->dst] = 1;
                if (inst->dst2 >= 0) defined_in[inst->dst2] = 1;
                if (!live) continue;
                uint8_t op = inst->op;
                // Any operation with an effect beside its result (a call,
                // whatever reaches memory or the system) may write anything;
                // a copy or zeroing writes its destination's bytes, as a
                // store does. A nop, left where an inner loop's instruction
                // moved out, does nothing.
                bool block_write = op == IR_COPY || op == IR_ZERO;
                if (!ir_op_is_pure(op) && op != IR_STORE && !block_write && op != IR_NOP && !ir_op_is_terminator(op))
                    memory_unknown = true;
                if (op == IR_STORE || block_write) {
                    int64_t size = block_write ? inst->imm : inst->size;
                    if (size < 0) memory_unknown = true;
                    // A store through a pointer may write any memory a pointer
                    // reaches: not the globals whose address nothing takes.
                    if (inst->addr.kind == IR_ADDR_VALUE) {
                        pointer_memory_written = pointer_store = true;
                        if (pointer_store_count < max_pointer_stores)
                            pointer_stores[pointer_store_count++] =
                                PointerStore{inst->addr.base, inst->addr.index, inst->addr.scale, inst->addr.disp, size};
                        else
                            other_pointer_memory_written = true;
                    }
                    // A frame slot may be one whose address was taken; a
                    // global may be one a pointer reaches.
                    if (inst->addr.kind == IR_ADDR_FRAME) {
                        pointer_memory_written = other_pointer_memory_written = true;
                        if (frame_write_count < max_frame_writes)
                            frame_writes[frame_write_count++] = FrameWrite{inst->addr.disp, size, inst->addr.index >= 0};
                        else
                            frame_unknown = true;
                    }
                    if (inst->addr.kind == IR_ADDR_DATA && !opt_global_unreachable(f, inst->addr.data_off + inst->addr.disp, size))
                        pointer_memory_written = other_pointer_memory_written = true;
                    if (inst->addr.kind == IR_ADDR_DATA && inst->addr.index >= 0) memory_unknown = true;
                    if (inst->addr.kind == IR_ADDR_DATA && inst->addr.index < 0) {
                        if (store_count == store_cap) {
                            store_cap = store_cap ? store_cap * 2 : 64;
                            stores = (DataStore*)xrealloc(stores, (size_t)store_cap * sizeof(DataStore));
                        }
                        stores[store_count++] = DataStore{inst->addr.data_off, inst->addr.disp, size};
                    }
                }
            }
        }
        if (store_count > 1) qsort(stores, (size_t)store_count, sizeof(DataStore), compare_stores);
        bool loads_may_move = total > 5 && !memory_unknown;
        bool pointer_loads_may_move = loads_may_move && !pointer_memory_written;
        // Loads that each store through a pointer provably misses.
        bool some_pointer_loads_may_move = loads_may_move && !other_pointer_memory_written;
        // Frame loads: the frame is written only by the loop's own frame
        // writes, unless a pointer may reach it and the loop stores through one.
        bool frame_loads_may_move = loads_may_move && !frame_unknown;
        if (frame_loads_may_move && pointer_store) {
            if (frame_reachable < 0) frame_reachable = frame_reachable_by_pointers(f);
            frame_loads_may_move = !frame_reachable;
        }
        if (some_pointer_loads_may_move && pointer_store_count > 0 && !factors.known) factors_build(f, defs, &factors);
        int32_t header = some_pointer_loads_may_move ? loop_header(f, &tree, l) : -1;
        IrBlock* pre = &f->blocks[f->loops[l].preheader];
        bool moved = true;
        while (moved) {
            moved = false;
            for (int64_t k = 0; k < loop_block_count; k++) {
                if (!(f->blocks[loop_blocks[k]].flags & 1)) continue;
                IrBlock* block = &f->blocks[loop_blocks[k]];
                for (int32_t i = 0; i < block->inst_count; i++) {
                    IrInst* inst = &block->insts[i];
                    int32_t d = inst->dst;
                    if (d < 0 || inst->dst2 >= 0 || defs[d] != 1) continue;
                    bool candidate = false;
                    // A load through a pointer, checked against the loop's
                    // stores once its address is known not to change.
                    bool pointer_load = false;
                    if (inst->op == IR_LOAD) {
                        if (loads_may_move && inst->addr.kind == IR_ADDR_DATA && inst->addr.index < 0) {
                            // Stores are sorted by data offset, then displacement.
                            int32_t lo = 0, hi = store_count;
                            while (lo < hi) {
                                int32_t mid = (lo + hi) / 2;
                                if (stores[mid].data_off < inst->addr.data_off) lo = mid + 1;
                                else hi = mid;
                            }
                            candidate = !pointer_store ||
                                        opt_global_unreachable(f, inst->addr.data_off + inst->addr.disp, inst->size);
                            for (int32_t s = lo; candidate && s < store_count && stores[s].data_off == inst->addr.data_off; s++) {
                                const DataStore* st = &stores[s];
                                if (st->disp < inst->addr.disp + inst->size && inst->addr.disp < st->disp + st->size) {
                                    candidate = false;
                                    break;
                                }
                            }
                        } else if (inst->addr.kind == IR_ADDR_FRAME && inst->addr.index < 0) {
                            // A load of a frame slot cannot fault, so it needs no entry that makes it.
                            candidate = frame_loads_may_move &&
                                        !frame_write_overlaps(frame_writes, frame_write_count, inst);
                        } else if (some_pointer_loads_may_move && inst->addr.kind != IR_ADDR_DATA) {
                            candidate = pointer_load = true;
                        }
                    } else if (movable_op(target, inst->op, inst)) {
                        candidate = inst->op != IR_MOV || (inst->a >= 0 && f->values[inst->a].cls == f->values[d].cls);
                    }
                    if (!candidate) continue;
                    ir_inst_uses_defs(inst, ud);
                    bool invariant = true;
                    for (int32_t u = 0; u < ud[64] && invariant; u++) invariant = !defined_in[ud[u]];
                    if (!invariant) continue;
                    if (pointer_load) {
                        bool missed = true;
                        for (int32_t s = 0; missed && !pointer_loads_may_move && s < pointer_store_count; s++)
                            missed = store_misses_load(&factors, &pointer_stores[s], inst);
                        // It may fault: it moves only where the loop's first
                        // block loads the same address on entry.
                        if (!missed || !entry_loads(f, only_pred, f->loops[l].preheader, header, inst)) continue;
                    }
                    IrInst copy = *inst;
                    inst->op = IR_NOP;
                    inst->dst = inst->dst2 = inst->a = inst->b = -1;
                    inst->args = nullptr;
                    inst->arg_sizes = nullptr;
                    inst->argc = 0;
                    ir_insert_before_terminator(pre, &copy);
                    defined_in[d] = 0;
                    moved = true;
                }
            }
        }
        for (int64_t k = 0; k < loop_block_count; k++) {
            const IrBlock* block = &f->blocks[loop_blocks[k]];
            for (int32_t i = 0; i < block->inst_count; i++) {
                const IrInst* inst = &block->insts[i];
                if (inst->dst >= 0) defined_in[inst->dst] = 0;
                if (inst->dst2 >= 0) defined_in[inst->dst2] = 0;
            }
        }
    }
    free(stores);
    if (factors.known) factors_free(&factors);
    free(only_pred);
    free(defined_in);
    free(defs);
    free(uses);
    loop_blocks_free(&lb);
    loop_tree_free(&tree);
}
