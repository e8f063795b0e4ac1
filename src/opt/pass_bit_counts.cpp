// Loops that count the set bits of a word by clearing its lowest one:
//
//     while v != 0 do
//         v = v & (v - 1)
//         c = c + 1
//     end
//
// run once per set bit. Their body becomes the count of the word's bits by
// halves, nibbles and bytes (a dozen operations whatever the word holds),
// added to c, and v becomes 0; the loop's test then leaves at once. c ends as
// it would have (the loop adds one per set bit, or one in all when the body is
// entered with v already 0, which cannot be when every way in tests v) and so
// does v (0 on the way out).
#include <cstdlib>

#include "base/memory.h"
#include "opt/passes.h"

namespace {

struct BitLoop {
    int32_t word;       // v
    int32_t lowered;    // v - 1
    int32_t counter;    // c
    int32_t count_at;   // the index of c's add in the body
};

bool is_zero_test_of(const IrInst* br, int32_t v, int32_t body) {
    if (br->op != IR_BR || !(br->flags & IRF_IMM) || (br->flags & IRF_FLOAT) || br->imm != 0 || br->a != v ||
        br->width != 64)
        return false;
    // Back into the body while v is not 0.
    return (br->cond == IR_COND_NE && br->target == body && br->target_false != body) ||
           (br->cond == IR_COND_E && br->target_false == body && br->target != body);
}

// The body: v - 1, v & (v - 1) into v, and c + 1 into c (anywhere among
// them), then a jump to the latch.
bool match_body(const IrBlock* body, int32_t latch, BitLoop* m) {
    if (body->inst_count != 4) return false;
    const IrInst* jump = &body->insts[3];
    if (jump->op != IR_JMP || jump->target != latch) return false;
    int32_t sub = -1, conj = -1, add = -1;
    for (int32_t i = 0; i < 3; i++) {
        const IrInst* inst = &body->insts[i];
        if (inst->dst < 0 || inst->dst2 >= 0 || (inst->flags & IRF_FLOAT)) return false;
        if (inst->op == IR_SUB && inst->flags == IRF_IMM && inst->imm == 1 && inst->width == 64) sub = i;
        else if (inst->op == IR_AND && inst->flags == 0 && inst->width == 64) conj = i;
        else if (inst->op == IR_ADD && (inst->flags & IRF_IMM) && inst->imm == 1) add = i;
        else return false;
    }
    if (sub < 0 || conj < 0 || add < 0 || sub > conj) return false;
    const IrInst* s = &body->insts[sub];
    const IrInst* a = &body->insts[conj];
    const IrInst* c = &body->insts[add];
    int32_t v = s->a, t = s->dst;
    if (v < 0 || t == v || a->dst != v) return false;
    if (!((a->a == v && a->b == t) || (a->a == t && a->b == v))) return false;
    if (c->dst != c->a || c->dst == v || c->dst == t) return false;
    m->word = v;
    m->lowered = t;
    m->counter = c->dst;
    m->count_at = add;
    return true;
}

// dst = a op b, or a op imm.
IrInst operation(uint8_t op, int32_t dst, int32_t a, int32_t b) {
    IrInst inst = ir_inst_blank(op);
    inst.width = 64;
    inst.dst = dst;
    inst.a = a;
    inst.b = b;
    return inst;
}

IrInst operation_imm(uint8_t op, int32_t dst, int32_t a, int64_t imm) {
    IrInst inst = operation(op, dst, a, -1);
    inst.flags = IRF_IMM;
    inst.imm = imm;
    return inst;
}

// Whether every block that leads to body branches there only when v is not
// 0 (the loop's own test and its guard): then the body never starts with v
// at 0. A block that only jumps on to the body (the preheader) stands for
// the one block before it, a few hops back.
bool entered_only_when_nonzero(const IrFunc* f, const IrPreds* p_lists, int32_t body, int32_t v) {
    const int32_t* start = p_lists->start;
    const int32_t* preds = p_lists->preds;
    if (start[body] == start[body + 1]) return false;
    for (int32_t k = start[body]; k < start[body + 1]; k++) {
        int32_t to = body, at = preds[k];
        bool tested = false;
        for (int32_t hop = 0; hop < 4 && !tested; hop++) {
            const IrBlock* p = &f->blocks[at];
            if (p->inst_count == 0) return false;
            const IrInst* last = &p->insts[p->inst_count - 1];
            if (last->op == IR_BR) {
                // The test reads v, or a value v is a copy of in this block
                // (neither written after the copy).
                bool same = last->a == v;
                for (int32_t i = p->inst_count - 2; i >= 0 && !same; i--) {
                    const IrInst* inst = &p->insts[i];
                    if (inst->op == IR_MOV && inst->dst == v && inst->a == last->a) {
                        same = true;
                        break;
                    }
                    if (ir_inst_writes(inst, v) || ir_inst_writes(inst, last->a)) break;
                }
                if (!same || !is_zero_test_of(last, last->a, to)) return false;
                tested = true;
                break;
            }
            if (last->op != IR_JMP || start[at + 1] - start[at] != 1) return false;
            for (int32_t i = 0; i < p->inst_count; i++)
                if (ir_inst_writes(&p->insts[i], v)) return false;
            to = at;
            at = preds[start[at]];
        }
        if (!tested) return false;
    }
    return true;
}

void count_bits_instead(IrFunc* f, int32_t b, const BitLoop* m, bool maybe_zero) {
    IrInst count = f->blocks[b].insts[m->count_at];
    IrInst jump = f->blocks[b].insts[3];
    auto value = [&] { return ir_new_value(f, IR_INT, 0); };
    auto constant = [&](uint64_t k, IrInst* out) {
        *out = ir_inst_blank(IR_IMM);
        out->width = 64;
        out->dst = value();
        out->imm = (int64_t)k;
        return out->dst;
    };
    IrInst code[24];
    int n = 0;
    int32_t v = m->word;
    // Pairs: x = v - ((v >> 1) & 0x55..).
    int32_t halves = constant(0x5555555555555555ull, &code[n++]);
    int32_t x1 = value(), x2 = value(), x3 = value();
    code[n++] = operation_imm(IR_SHR, x1, v, 1);
    code[n++] = operation(IR_AND, x2, x1, halves);
    code[n++] = operation(IR_SUB, x3, v, x2);
    // Nibbles: (x & 0x33..) + ((x >> 2) & 0x33..).
    int32_t quarters = constant(0x3333333333333333ull, &code[n++]);
    int32_t y1 = value(), y2 = value(), y3 = value(), y4 = value();
    code[n++] = operation(IR_AND, y1, x3, quarters);
    code[n++] = operation_imm(IR_SHR, y2, x3, 2);
    code[n++] = operation(IR_AND, y3, y2, quarters);
    code[n++] = operation(IR_ADD, y4, y1, y3);
    // Bytes: (x + (x >> 4)) & 0x0f..
    int32_t nibbles = constant(0x0F0F0F0F0F0F0F0Full, &code[n++]);
    int32_t z1 = value(), z2 = value(), z3 = value();
    code[n++] = operation_imm(IR_SHR, z1, y4, 4);
    code[n++] = operation(IR_ADD, z2, y4, z1);
    code[n++] = operation(IR_AND, z3, z2, nibbles);
    // The bytes summed into the top one.
    int32_t ones = constant(0x0101010101010101ull, &code[n++]);
    int32_t w1 = value(), w2 = value();
    code[n++] = operation(IR_MUL, w1, z3, ones);
    code[n++] = operation_imm(IR_SHR, w2, w1, 56);
    // One more when v is 0 already: the body runs once then (unless every
    // way in has tested v against 0).
    int32_t total = w2;
    if (maybe_zero) {
        int32_t empty = value();
        total = value();
        code[n] = operation_imm(IR_SET, empty, v, 0);
        code[n++].cond = IR_COND_E;
        code[n++] = operation(IR_ADD, total, w2, empty);
    }
    // c + the count, at c's own width and flags.
    count.flags = (uint8_t)(count.flags & ~IRF_IMM);
    count.b = total;
    count.imm = 0;
    code[n++] = count;
    code[n] = ir_inst_blank(IR_IMM);
    code[n].width = 64;
    code[n++].dst = v;
    code[n++] = jump;
    IrBlock* block = &f->blocks[b];
    block->inst_count = 0;
    for (int i = 0; i < n; i++) ir_insert_inst(block, block->inst_count, &code[i]);
}

}  // namespace

bool opt_count_bits_loops(IrFunc* f) {
    if (f->loop_count == 0) return false;
    int32_t nl = f->loop_count;
    // Per loop: its blocks and the loops inside it.
    int32_t* blocks = (int32_t*)xcalloc((size_t)nl, sizeof(int32_t));
    int32_t* children = (int32_t*)xcalloc((size_t)nl, sizeof(int32_t));
    for (int32_t b = 0; b < f->block_count; b++) {
        int32_t l = f->blocks[b].loop_index;
        if (l >= 0 && l < nl) blocks[l]++;
    }
    for (int32_t l = 0; l < nl; l++)
        if (f->loops[l].parent >= 0 && f->loops[l].parent < nl) children[f->loops[l].parent]++;
    int32_t* uses = nullptr;
    int32_t* defs = nullptr;
    IrPreds preds = {nullptr, nullptr};
    bool changed = false;
    for (int32_t l = 0; l < nl; l++) {
        const IrLoop* loop = &f->loops[l];
        int32_t body = loop->body, latch = loop->latch;
        if (body < 0 || latch < 0 || body == latch || blocks[l] != 2 || children[l] != 0) continue;
        if (f->blocks[body].loop_index != l || f->blocks[latch].loop_index != l) continue;
        const IrBlock* tail = &f->blocks[latch];
        BitLoop m;
        if (!match_body(&f->blocks[body], latch, &m)) continue;
        if (tail->inst_count != 1 || !is_zero_test_of(&tail->insts[0], m.word, body)) continue;
        if (!uses) {
            size_t n = (size_t)f->value_count + 1;
            uses = (int32_t*)xcalloc(n, sizeof(int32_t));
            defs = (int32_t*)xcalloc(n, sizeof(int32_t));
            ir_count_uses(f, uses, defs);
        }
        // v - 1 lives only for the and.
        if (uses[m.lowered] != 1 || defs[m.lowered] != 1) continue;
        if (!preds.start) preds = ir_predecessors(f);
        count_bits_instead(f, body, &m, !entered_only_when_nonzero(f, &preds, body, m.word));
        changed = true;
    }
    ir_predecessors_free(&preds);
    free(uses);
    free(defs);
    free(children);
    free(blocks);
    return changed;
}
