// Promotion of global scalars: inside a loop that calls nothing and reaches
// memory only through known globals, or also through pointers when no pointer
// can reach the global, a global read or written there lives in a register,
// loaded before the loop and stored back on every way out. So does an element
// of a global array or a field of a global struct that the loop reaches only
// at fixed offsets (`counts[2] = counts[2] + 1`), one register per offset.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/loop_tree.h"
#include "opt/passes.h"

bool loop_preheader_usable(const IrFunc* f, const IrLoopTree* tree, int32_t l);

namespace {

struct Candidate {
    int64_t data_off;
    int64_t disp;
    uint8_t size;
    uint8_t is_float;
    uint8_t fwidth;
    uint8_t signed_load;  // 0 unknown, 1 unsigned, 2 signed
    uint8_t promotable;
    uint8_t seen_access;
};

IrInst store_back(const Candidate* c, int32_t v) {
    IrInst st = ir_inst_blank(IR_STORE);
    st.width = c->size == 8 || c->is_float ? (uint8_t)(c->size * 8) : 32;
    if (!c->is_float && c->size == 8) st.width = 64;
    st.size = c->size;
    st.a = v;
    if (c->is_float) st.flags = IRF_FLOAT;
    st.addr.kind = IR_ADDR_DATA;
    st.addr.data_off = c->data_off;
    st.addr.disp = c->disp;
    return st;
}

// Calls visit(b) for each block of loop l (nested loops' blocks included) in
// ascending order, as the lists stand when it starts.
template <typename Visit>
void each_loop_block(const LoopBlocks* lb, int32_t l, Visit visit) {
    int64_t end = lb->start[l + 1];
    int32_t added = lb->added_count[l];
    for (int64_t k = lb->start[l]; k < end; k++)
        if (!visit(lb->blocks[k])) return;
    for (int32_t k = 0; k < added; k++)
        if (!visit(lb->added[l][k])) return;
}

void promote(IrFunc* f, const IrLoopTree* tree, LoopBlocks* lb, int32_t l, const Candidate* c) {
    int32_t v = ir_new_value(f, c->is_float ? IR_FLOAT : IR_INT, c->is_float ? c->fwidth : 0);
    f->values[v].is_var = 1;
    bool is_signed = c->signed_load == 2;
    IrInst load = ir_inst_blank(IR_LOAD);
    load.width = c->is_float ? (uint8_t)(c->size * 8) : c->size == 8 ? 64 : 32;
    load.size = c->size;
    load.dst = v;
    if (is_signed) load.flags = IRF_SIGNED;
    load.addr.kind = IR_ADDR_DATA;
    load.addr.data_off = c->data_off;
    load.addr.disp = c->disp;
    ir_insert_before_terminator(&f->blocks[f->loops[l].preheader], &load);

    each_loop_block(lb, l, [&](int32_t b) {
        if (!(f->blocks[b].flags & 1)) return true;
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            IrInst* inst = &f->blocks[b].insts[i];
            if ((inst->op != IR_LOAD && inst->op != IR_STORE) || inst->addr.kind != IR_ADDR_DATA ||
                inst->addr.data_off != c->data_off || inst->addr.disp != c->disp || inst->addr.index >= 0)
                continue;
            if (inst->op == IR_LOAD) {
                int32_t d = inst->dst;
                IrInst r = ir_inst_blank(IR_MOV);
                r.dst = d;
                r.a = v;
                r.width = 64;
                if (!c->is_float && c->size <= 4) {
                    r.op = IR_EXT;
                    r.width = c->size == 4 ? 64 : 32;
                    r.imm = c->size == 4 ? 32 : c->size * 8;
                    if (is_signed) r.flags = IRF_SIGNED;
                }
                *inst = r;
            } else {
                IrInst r = ir_inst_blank(IR_MOV);
                r.dst = v;
                r.width = 64;
                if (inst->flags & IRF_IMM) {
                    r.op = IR_IMM;
                    r.imm = inst->imm;
                } else {
                    r.a = inst->a;
                }
                *inst = r;
            }
        }
        // A store back before every return inside the loop.
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            if (block->insts[i].op != IR_RET) continue;
            IrInst st = store_back(c, v);
            ir_insert_inst(block, i, &st);
            block = &f->blocks[b];
            i++;
        }
        return true;
    });
    // Every edge leaving the loop goes through a block of its own that stores
    // back; it belongs to the loops around the edge's target.
    each_loop_block(lb, l, [&](int32_t b) {
        if (!(f->blocks[b].flags & 1)) return true;
        if (f->blocks[b].inst_count == 0) return true;
        for (int which = 0; which < 2; which++) {
            IrInst* t = &f->blocks[b].insts[f->blocks[b].inst_count - 1];
            if (t->op != IR_JMP && t->op != IR_BR) break;
            if (t->op == IR_JMP && which == 1) break;
            int32_t target = which == 0 ? t->target : t->target_false;
            if (target < 0 || target >= f->block_count || loop_block_in(f, tree, target, l)) continue;
            int32_t depth = f->blocks[target].loop_depth;
            int32_t index = f->blocks[target].loop_index;
            int32_t exit = ir_new_block(f);
            f->blocks[exit].loop_depth = depth;
            f->blocks[exit].loop_index = index;
            f->blocks[exit].flags = 1;
            IrInst* st = ir_append(f->blocks, exit, IR_STORE);
            *st = store_back(c, v);
            IrInst* jmp = ir_append(f->blocks, exit, IR_JMP);
            jmp->target = target;
            t = &f->blocks[b].insts[f->blocks[b].inst_count - 1];
            if (which == 0) t->target = exit;
            else t->target_false = exit;
            loop_blocks_add(f, lb, exit);
        }
        return true;
    });
}

}  // namespace

void opt_promote_globals(IrFunc* f) {
    if (f->loop_count == 0) return;
    opt_note_global_addresses(f);
    IrLoopTree tree;
    loop_tree_build(f, &tree);
    LoopBlocks lb;
    loop_blocks_build(f, &lb);
    int32_t nv = f->value_count;
    int32_t* defs = (int32_t*)xcalloc((size_t)nv + 1, sizeof(int32_t));
    int32_t* def_block = (int32_t*)xmalloc(((size_t)nv + 1) * sizeof(int32_t));
    int32_t* def_index = (int32_t*)xmalloc(((size_t)nv + 1) * sizeof(int32_t));
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            int32_t d[2] = {inst->dst, inst->dst2};
            for (int32_t x : d) {
                if (x < 0 || x >= nv) continue;
                defs[x]++;
                def_block[x] = b;
                def_index[x] = i;
            }
        }
    for (int32_t l = f->loop_count - 1; l >= 0; l--) {
        if (!loop_preheader_usable(f, &tree, l)) continue;
        Candidate cands[16];
        int32_t count = 0;
        // Globals the loop reaches at offsets it computes: none of their
        // words is a candidate.
        int64_t indexed[16];
        int32_t indexed_count = 0;
        bool give_up = false;
        bool through_pointer = false;
        auto find = [&](int64_t data_off, int64_t disp) -> Candidate* {
            for (int32_t k = 0; k < count; k++)
                if (cands[k].data_off == data_off && cands[k].disp == disp) return &cands[k];
            if (count == 16) {
                give_up = true;
                return nullptr;
            }
            Candidate* c = &cands[count++];
            *c = Candidate{};
            c->data_off = data_off;
            c->disp = disp;
            c->promotable = 1;
            return c;
        };
        auto reached_by_index = [&](int64_t data_off) {
            for (int32_t k = 0; k < indexed_count; k++)
                if (indexed[k] == data_off) return;
            if (indexed_count == 16) {
                give_up = true;
                return;
            }
            indexed[indexed_count++] = data_off;
        };
        each_loop_block(&lb, l, [&](int32_t b) {
            if (!(f->blocks[b].flags & 1)) return true;
            for (int32_t i = 0; i < f->blocks[b].inst_count && !give_up; i++) {
                const IrInst* inst = &f->blocks[b].insts[i];
                uint8_t op = inst->op;
                // Any operation with an effect beside its result (a call, a
                // copy, whatever reaches memory or the system) may read or
                // write the globals; what an earlier pass deleted is nothing.
                if (!ir_op_is_pure(op) && op != IR_STORE && op != IR_NOP && !ir_op_is_terminator(op)) {
                    give_up = true;
                    break;
                }
                if (op != IR_LOAD && op != IR_STORE) continue;
                if (inst->addr.kind == IR_ADDR_VALUE) {
                    int32_t base = inst->addr.base;
                    const IrInst* def = base >= 0 && base < nv && defs[base] == 1
                                            ? &f->blocks[def_block[base]].insts[def_index[base]]
                                            : nullptr;
                    if (!def || def->op != IR_LEA || def->addr.kind != IR_ADDR_DATA) {
                        // A pointer of unknown origin: only the globals no
                        // pointer can reach stay candidates.
                        through_pointer = true;
                        continue;
                    }
                    reached_by_index(def->addr.data_off);
                    continue;
                }
                if (inst->addr.kind != IR_ADDR_DATA) continue;
                if (inst->addr.index >= 0) {
                    reached_by_index(inst->addr.data_off);
                    continue;
                }
                Candidate* c = find(inst->addr.data_off, inst->addr.disp);
                if (!c) break;
                bool is_float = op == IR_LOAD ? (inst->dst >= 0 && f->values[inst->dst].cls == IR_FLOAT)
                                              : (inst->flags & IRF_FLOAT) != 0;
                if (!c->seen_access) {
                    c->seen_access = 1;
                    c->size = inst->size;
                    c->is_float = is_float;
                    if (is_float) c->fwidth = (uint8_t)(inst->size * 8);
                }
                if (c->size != inst->size || c->is_float != is_float) c->promotable = 0;
                if (op == IR_LOAD) {
                    if (is_float && inst->dst >= 0) c->fwidth = f->values[inst->dst].fwidth;
                    uint8_t sign = (inst->flags & IRF_SIGNED) ? 2 : 1;
                    if (c->signed_load && c->signed_load != sign) c->promotable = 0;
                    c->signed_load = sign;
                } else if (is_float && (inst->flags & IRF_IMM)) {
                    c->promotable = 0;
                }
            }
            return !give_up;
        });
        if (give_up) continue;
        // Words of one global that overlap, and globals also reached at
        // computed offsets, stay in memory.
        for (int32_t k = 0; k < count; k++) {
            Candidate* c = &cands[k];
            for (int32_t j = 0; j < indexed_count; j++)
                if (indexed[j] == c->data_off) c->promotable = 0;
            for (int32_t j = 0; j < count; j++) {
                const Candidate* o = &cands[j];
                if (j != k && o->data_off == c->data_off && o->disp < c->disp + c->size && c->disp < o->disp + o->size)
                    c->promotable = 0;
            }
        }
        for (int32_t k = 0; k < count; k++) {
            Candidate* c = &cands[k];
            if (!c->promotable || !c->seen_access || c->size == 0 || c->size > 8) continue;
            if (c->size != 1 && c->size != 2 && c->size != 4 && c->size != 8) continue;
            if (c->is_float && c->size != 4 && c->size != 8) continue;
            if (!c->is_float && c->signed_load == 2 && c->size <= 2) continue;
            if (through_pointer && !opt_global_unreachable(f, c->data_off + c->disp, c->size)) continue;
            promote(f, &tree, &lb, l, c);
        }
    }
    free(def_index);
    free(def_block);
    free(defs);
    loop_blocks_free(&lb);
    loop_tree_free(&tree);
}
