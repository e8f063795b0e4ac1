// The work-stack machine the tree tiers compile expressions on: a chain of
// operands is compiled without growing the machine stack, each node by a frame
// that steps until it is done. A step compiles its node's first operand (the
// one a left-leaning chain continues in) by pushing a child frame and resuming
// when the child is done, so the child's code comes exactly where a recursive
// call would have put it.
//
// What a target supplies: its generator record (the machine's `gen`, which its
// steps emit into), its modes (small integers from 0, one per kind of result:
// a value, an address, conditional jumps ...), and a table of step functions
// indexed by mode, given to expr_machine_init. Each step reads m->frames[index]
// afresh after any push, since a push may move the frames. The machine, its
// frames and the routing of conditions (!, && and ||) are shared; the steps
// emit the target's instructions.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "base/bytebuf.h"
#include "codegen/expr_facts.h"
#include "front/ast.h"

// What a step asks of the machine.
enum ExprNext : uint8_t {
    EXPR_STEP_DONE,    // the frame is finished
    EXPR_STEP_CHILD,   // a child frame was pushed; the frame resumes when it is done
    EXPR_STEP_AGAIN,   // the frame starts over with its (changed) node and mode
};

// One node being compiled. step 0 is the start; each step numbers its own
// resume points. expr_frame_start sets every field: a new one is set there too.
struct ExprFrame {
    const ExprNode* e;
    uint8_t mode;
    uint8_t step;
    uint8_t ocase;         // operands: which of the target's forms
    uint8_t wide;          // operands: two-word operands (a 32-bit target's 64-bit values)
    int32_t depth;         // a register depth the frame works at (x86-64 floats), else a saved depth
    int32_t sense;         // conditions: jump when the condition holds (1) or fails (0)
    int64_t list;          // conditions: -1 the caller's list, else the frame owning `own`
    U64Vec own;            // conditions: a list of its own
    const ExprNode* l;     // operands, after names bound to values and folding
    const ExprNode* r;
    ExprNode* temp[2];     // literal nodes made for folded operands (freed with the frame)
    const TypeRef* t;      // step scratch: a type
    int32_t a;             // step scratch: a condition code, a size
    int64_t v;             // step scratch: an immediate, an offset, a size
};

template <typename Gen> struct ExprMachine;
template <typename Gen> using ExprStep = ExprNext (*)(ExprMachine<Gen>* m, uint64_t index);

// The machine is one record for every target; only the type of its generator
// differs.
template <typename Gen> struct ExprMachine {
    Gen* gen;
    const ExprStep<Gen>* steps;   // by mode
    ExprFrame* frames;
    uint64_t count;
    uint64_t capacity;
    U64Vec* list;                 // conditions: the caller's list
    ExprFactCache facts;
    ExprFrame inline_frames[4];
};

// ---- the frame stack, whatever the generator -----------------------------------

constexpr uint64_t EXPR_INLINE_FRAMES = 4;

// Doubles a full stack of count frames: the new array (frames itself is freed
// unless it is the machine's inline array).
ExprFrame* expr_frames_grow(ExprFrame* frames, uint64_t count, const ExprFrame* inline_frames, uint64_t* capacity);
// A fresh frame for e in mode. Every field is set one by one: a frame is
// started for nearly every node compiled, and clearing the record as a whole
// costs a block fill each time.
inline void expr_frame_start(ExprFrame* f, const ExprNode* e, uint8_t mode) {
    f->e = e;
    f->mode = mode;
    f->step = 0;
    f->ocase = 0;
    f->wide = 0;
    f->depth = 0;
    f->sense = 0;
    f->list = -1;
    f->own.items = nullptr;
    f->own.count = 0;
    f->own.capacity = 0;
    f->l = nullptr;
    f->r = nullptr;
    f->temp[0] = nullptr;
    f->temp[1] = nullptr;
    f->t = nullptr;
    f->a = 0;
    f->v = 0;
}
// Frees what a finished frame owns (most frames own nothing).
inline void expr_frame_release(ExprFrame* f) {
    if (f->temp[0]) free(f->temp[0]);
    if (f->temp[1]) free(f->temp[1]);
    if (f->own.items) free(f->own.items);
}

template <typename Gen> void expr_machine_init(ExprMachine<Gen>* m, Gen* gen, const ExprStep<Gen>* steps) {
    m->gen = gen;
    m->steps = steps;
    m->frames = m->inline_frames;
    m->count = 0;
    m->capacity = EXPR_INLINE_FRAMES;
    m->list = nullptr;
    // The cache's own room is read only below its count, so it stays as it is.
    m->facts.index = PtrIndex{};
    m->facts.facts = nullptr;
    m->facts.count = 0;
    m->facts.capacity = 0;
}

// Pushes a frame for e in mode; the pointer is valid until the next push.
template <typename Gen> ExprFrame* expr_machine_push(ExprMachine<Gen>* m, const ExprNode* e, uint8_t mode) {
    if (m->count == m->capacity) m->frames = expr_frames_grow(m->frames, m->count, m->inline_frames, &m->capacity);
    ExprFrame* f = &m->frames[m->count++];
    expr_frame_start(f, e, mode);
    return f;
}

// Runs the frames to the end and frees the machine.
template <typename Gen> void expr_machine_run(ExprMachine<Gen>* m) {
    while (m->count) {
        uint64_t index = m->count - 1;
        ExprNext next = m->steps[m->frames[index].mode](m, index);
        if (next == EXPR_STEP_AGAIN) {
            m->frames[index].step = 0;
            continue;
        }
        if (next == EXPR_STEP_CHILD) continue;
        expr_frame_release(&m->frames[index]);
        m->count--;
    }
    if (m->frames != m->inline_frames) free(m->frames);
    m->frames = m->inline_frames;
    expr_facts_free(&m->facts);
}

// The list a condition frame pushes its jumps on.
template <typename Gen> U64Vec* expr_frame_list(ExprMachine<Gen>* m, int64_t list) {
    return list < 0 ? m->list : &m->frames[list].own;
}

// ---- conditions ----------------------------------------------------------------

// The resume points of a condition frame that the routing below sets; a target
// numbers its own from EXPR_COND_OWN.
enum : uint8_t { EXPR_COND_BOTH_SAME = 1, EXPR_COND_SKIP_SECOND = 2, EXPR_COND_OWN = 3 };

// The start of a condition frame whose node routes jumps without making a
// value: ! flips the sense and starts over (*next EXPR_STEP_AGAIN); && and ||
// push their left operand as a frame of cond_mode (*next EXPR_STEP_CHILD)
// whose jumps go where the whole one's go (resuming at EXPR_COND_BOTH_SAME) or,
// when its outcome decides without the right operand, to the frame's own list
// (EXPR_COND_SKIP_SECOND). False for any other node.
template <typename Gen>
bool expr_cond_route(ExprMachine<Gen>* m, uint64_t index, uint8_t cond_mode, ExprNext* next) {
    ExprFrame* f = &m->frames[index];
    const ExprNode* e = f->e;
    if (e->kind == EXPR_UNARY && e->op == OP_NOT) {
        f->sense = 1 - f->sense;
        f->e = e->operand;
        *next = EXPR_STEP_AGAIN;
        return true;
    }
    if (e->kind != EXPR_BINARY || (e->op != OP_AND && e->op != OP_OR)) return false;
    bool same = (e->op == OP_AND) == (f->sense == 0);
    int32_t sense = f->sense;
    int64_t list = f->list;
    if (same) {
        // Either operand decides alone: both jump to the same place.
        f->step = EXPR_COND_BOTH_SAME;
        ExprFrame* child = expr_machine_push(m, e->left, cond_mode);
        child->sense = sense;
        child->list = list;
    } else {
        // The first operand's opposite outcome skips the second.
        f->step = EXPR_COND_SKIP_SECOND;
        ExprFrame* child = expr_machine_push(m, e->left, cond_mode);
        child->sense = 1 - sense;
        child->list = (int64_t)index;
    }
    *next = EXPR_STEP_CHILD;
    return true;
}

// The resume of && or || (at EXPR_COND_BOTH_SAME or EXPR_COND_SKIP_SECOND):
// the right operand's jumps by the target's cond_jump, then, when the left one
// skips it, the landing of the skipping jumps by its patch_here.
template <typename Gen>
void expr_cond_second(ExprMachine<Gen>* m, uint64_t index,
                      void (*cond_jump)(Gen* gen, const ExprNode* cond, int32_t sense, U64Vec* list),
                      void (*patch_here)(Gen* gen, U64Vec* list)) {
    const ExprFrame* f = &m->frames[index];
    cond_jump(m->gen, f->e->right, f->sense, expr_frame_list(m, f->list));
    // The first operand's jumps that decide without the second land here.
    if (m->frames[index].step == EXPR_COND_SKIP_SECOND) patch_here(m->gen, &m->frames[index].own);
}
