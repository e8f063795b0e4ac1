// The statement walk every tree-tier back end shares: the open loops with
// their break and continue patch lists, the order in which a statement's parts
// are compiled (if chains, while and repeat loops, blocks and their live
// statements, break, continue, goto and labels), and the patching of a
// function's gotos once its labels are known.
//
// What a target supplies, in a StmtWalkOps table of plain functions that take
// its code generator as the first argument:
// - its statement entry (line bookkeeping, then stmt_walk_dispatch), which the
//   walk calls for every nested statement;
// - jumps: a condition jump to a false list, an unconditional jump with an
//   empty field (its field's position), a jump back to a known position, and
//   the patching of one field or of a list to the current position;
// - the repeat loop's two condition jumps (back to the top while the condition
//   is false; forward to a field while it is true), the mark of its local
//   list and the zeroing of the locals declared since a mark;
// - scopes: open and close, and a frame slot for a declaration that never runs;
// - the statements whose code is its own: variables, assignments, expression
//   statements, return and stop;
// - the two for loops' instruction sequences (the walk declares their hidden
//   locals, orders their steps and keeps their exit lists): a local declared
//   and placed, a store of the result registers to it, and per loop the few
//   sequences of tests, steps and loads that are the target's own;
// - its message for what it does not compile, and the report of a type it
//   does not compile.
// The StmtWalk record that goes with the table points into the generator:
// its code buffer, its failure flag, its loop lists, labels and gotos.
#pragma once
#include <cstdint>

#include "base/bytebuf.h"
#include "codegen/analyses.h"
#include "codegen/build_record.h"
#include "codegen/gen_tables.h"
#include "front/ast.h"

// The patch lists of the open loops, innermost last. Every entry below
// capacity is a valid (possibly empty) list: growth zero-fills.
struct LoopLists {
    U64Vec* breaks;
    U64Vec* continues;
    int32_t depth;
    int32_t capacity;
};

// Opens a loop; the new depth.
int32_t loop_lists_push(LoopLists* loops);
// Closes the innermost loop, dropping what its lists still hold (after an
// error they may hold positions never patched).
void loop_lists_pop(LoopLists* loops);
// The innermost loop's lists; only while one is open.
U64Vec* loop_lists_breaks(LoopLists* loops);
U64Vec* loop_lists_continues(LoopLists* loops);
void loop_lists_free(LoopLists* loops);

// What the walk keeps in a generator from statement to statement: the open
// loops, the labels and gotos of the function being compiled and the repeat
// loop's memo of loop bodies that hold a label.
struct StmtWalkState {
    LoopLists loops;
    LabelList labels;
    LabelList gotos;
    PtrIndex repeat_label_memo;
};

void stmt_walk_state_free(StmtWalkState* state);

// A local the walk declared through the target, as the target names it: its
// place in the target's table of locals, valid while the scope it was declared
// in is open.
typedef uint64_t WalkLocal;

// for v = start, limit[, step]: what the target's range hooks read.
struct ForRangeLoop {
    const Stmt* stmt;
    TypeRef* type;   // the variable's integer type
    IntInfo info;
    WalkLocal limit;
    WalkLocal step;
    WalkLocal var;
};

// for v in an array or a slice: what the target's for-in hooks read.
struct ForInLoop {
    const Stmt* stmt;
    TypeRef* type;   // the array or slice type
    int32_t element_size;
    WalkLocal base;
    WalkLocal length;
    WalkLocal index;
    WalkLocal var;
};

struct StmtWalkOps {
    void (*stmt)(void* gen, Stmt* stmt);
    void (*cond_jump)(void* gen, const ExprNode* cond, U64Vec* when_false);
    uint64_t (*jmp_placeholder)(void* gen);
    void (*jmp_to)(void* gen, uint64_t target);
    void (*patch_here)(void* gen, uint64_t field);
    void (*patch_list_here)(void* gen, U64Vec* list);
    // Repeat loops: jump to top while cond is false, else fall through; a
    // field jumped through while cond is true, else fall through.
    void (*repeat_back)(void* gen, const ExprNode* cond, uint64_t top);
    uint64_t (*repeat_exit)(void* gen, const ExprNode* cond);
    uint64_t (*local_mark)(void* gen);
    void (*zero_locals_from)(void* gen, uint64_t mark);
    void (*push_scope)(void* gen);
    void (*pop_scope)(void* gen);
    // A slot for a declaration of a part of a repeat body that never runs
    // (the condition may name it); nothing for a type the target lacks.
    void (*declare_unrun)(void* gen, const char* name, TypeRef* type);
    void (*var)(void* gen, Stmt* stmt);
    void (*assign)(void* gen, Stmt* stmt);
    void (*expr)(void* gen, ExprNode* expr);
    void (*ret)(void* gen, Stmt* stmt);
    void (*stop)(void* gen, Stmt* stmt);
    // Reports "<what> isn't supported by the ... backend yet" at the place.
    void (*fail)(void* gen, int32_t line, int32_t column, const char* what);
    // Whether the target compiles values of the type; reports it when not.
    bool (*check_type)(void* gen, const TypeRef* type, int32_t line, int32_t column);
    IntInfo (*int_info)(void* gen, const TypeRef* type);
    // A local of the type, declared in the open scope and given its slots.
    WalkLocal (*declare)(void* gen, const char* name, TypeRef* type);
    // Stores the value in the result registers to the local.
    void (*store)(void* gen, WalkLocal local);

    // The range loop: the value 1 in the result registers (the step when none
    // is written); a field jumped through when the signed step is negative;
    // the bounds test counting up or down, out through the exit list; the next
    // value in the result registers, out through the exit list when it would
    // leave the type.
    void (*range_step_one)(void* gen);
    uint64_t (*range_step_negative)(void* gen, const ForRangeLoop* loop);
    void (*range_test)(void* gen, const ForRangeLoop* loop, bool upward, U64Vec* exit);
    void (*range_next)(void* gen, const ForRangeLoop* loop, U64Vec* exit);

    // The for-in loop: the element's size, 0 when the target cannot loop over
    // it; the hidden counters' type; the length of the iterable (whose value
    // is in the result registers) and 0 in the result registers; out through
    // the exit list once the index reaches the length; the element in the
    // result registers; the index one further.
    int32_t (*element_size)(void* gen, const TypeRef* elem);
    TypeRef* (*counter_type)(void* gen);
    void (*in_length)(void* gen, const TypeRef* type);
    void (*in_zero)(void* gen);
    void (*in_test)(void* gen, const ForInLoop* loop, U64Vec* exit);
    void (*in_load_element)(void* gen, const ForInLoop* loop);
    void (*in_next)(void* gen, const ForInLoop* loop);
};

struct StmtWalk {
    const StmtWalkOps* ops;
    void* gen;
    ByteBuf* code;
    const uint8_t* failed;
    LoopLists* loops;
    LabelList* labels;
    LabelList* gotos;
    TargetFacts target;   // for target conditions and dead block tails
    // The repeat loop's memo of loop bodies that hold a label.
    PtrIndex* repeat_label_memo;
};

// The walk with the target's table over its generator, whose record and walk
// state it works on.
StmtWalk stmt_walk_of(const StmtWalkOps* ops, void* gen, BuildRecord* record, StmtWalkState* state,
                      TargetFacts target);
// Compiles the statement (not null) after the target's line bookkeeping.
void stmt_walk_dispatch(const StmtWalk* walk, Stmt* stmt);
// A loop's body in a new innermost loop, with its continues patched to what
// follows; stmt_walk_loop_close then patches its breaks and closes it.
void stmt_walk_loop_body(const StmtWalk* walk, Stmt* body);
void stmt_walk_loop_close(const StmtWalk* walk);

// Fills every goto's field with the distance to its label; the name of the
// first goto whose label is missing (the fields before it are filled), else
// null. Leaves both lists as they are.
const char* stmt_walk_patch_gotos(const LabelList* labels, const LabelList* gotos, ByteBuf* code);
