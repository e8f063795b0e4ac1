/*
 * Drives a target's code generator over a function's statement tree through the StmtWalkOps table.
 * stmt_walk_dispatch picks the handler for a statement, and handlers pass nested statements to
 * ops->stmt, so the recursion runs through the target. Jumps with a destination still unknown are
 * emitted with an empty field and collected: breaks and continues per open loop, other exits in
 * local lists, gotos in one list. Loops are patched as they end; stmt_walk_patch_gotos has to wait
 * until the function's labels are recorded. After a failure no further statements are walked, but
 * open scopes and loops are still closed.
 */
#include "codegen/stmt_walk.h"

#include <cstdlib>

#include "base/memory.h"
#include "codegen/analyses.h"

// ---- loop lists ------------------------------------------------------------------------

int32_t loop_lists_push(LoopLists* loops) {
    if (loops->depth + 1 > loops->capacity) {
        // Grows well past the need so that nesting rarely reallocates: the first push makes room
        // for 10 loops, the eleventh nested one for 30.
        int32_t capacity = (loops->depth + 5) * 2;
        loops->breaks = (U64Vec*)xrealloc(loops->breaks, (size_t)capacity * sizeof(U64Vec));
        loops->continues = (U64Vec*)xrealloc(loops->continues, (size_t)capacity * sizeof(U64Vec));
        // xrealloc leaves the new entries undefined. They have to be empty, since a push uses its
        // entry as it finds it and loop_lists_free frees each one up to capacity.
        for (int32_t i = loops->capacity; i < capacity; i++) {
            loops->breaks[i] = U64Vec{};
            loops->continues[i] = U64Vec{};
        }
        loops->capacity = capacity;
    }
    return ++loops->depth;
}

void loop_lists_pop(LoopLists* loops) {
    if (loops->depth <= 0) return;
    int32_t depth = --loops->depth;
    free(loops->breaks[depth].items);
    free(loops->continues[depth].items);
    // Emptying the entries lets the next loop at this depth start clean and keeps loop_lists_free
    // from freeing the same items twice.
    loops->breaks[depth] = U64Vec{};
    loops->continues[depth] = U64Vec{};
}

// The pointer holds until the next loop_lists_push, which may move the array.
U64Vec* loop_lists_breaks(LoopLists* loops) { return &loops->breaks[loops->depth - 1]; }
U64Vec* loop_lists_continues(LoopLists* loops) { return &loops->continues[loops->depth - 1]; }

void loop_lists_free(LoopLists* loops) {
    // Runs to capacity, not depth, so the lists of loops still open are released as well.
    for (int32_t i = 0; i < loops->capacity; i++) {
        if (loops->breaks) free(loops->breaks[i].items);
        if (loops->continues) free(loops->continues[i].items);
    }
    free(loops->breaks);
    free(loops->continues);
    *loops = LoopLists{};
}

void stmt_walk_state_free(StmtWalkState* state) {
    loop_lists_free(&state->loops);
    label_list_free(&state->labels);
    label_list_free(&state->gotos);
    ptr_index_free(&state->repeat_label_memo);
}

// ---- the walk ----------------------------------------------------------------------------

StmtWalk stmt_walk_of(const StmtWalkOps* ops, void* gen, BuildRecord* record, StmtWalkState* state,
                      TargetFacts target) {
    // The walk borrows pointers into the record and the state, so both must stay in place while it
    // is used.
    return StmtWalk{ops,           gen,          &record->code, &record->failed,           &state->loops,
                    &state->labels, &state->gotos, target,        &state->repeat_label_memo};
}

static bool walk_failed(const StmtWalk* walk) { return *walk->failed != 0; }

void stmt_walk_loop_body(const StmtWalk* walk, Stmt* body) {
    loop_lists_push(walk->loops);
    // After a failure the body is skipped, but the loop is still opened so that
    // stmt_walk_loop_close has one to pop.
    if (!walk_failed(walk)) walk->ops->stmt(walk->gen, body);
    walk->ops->patch_list_here(walk->gen, loop_lists_continues(walk->loops));
}

void stmt_walk_loop_close(const StmtWalk* walk) {
    // Callers emit their jump back before this, so a break lands behind the whole loop.
    walk->ops->patch_list_here(walk->gen, loop_lists_breaks(walk->loops));
    loop_lists_pop(walk->loops);
}

static void walk_if(const StmtWalk* walk, Stmt* stmt) {
    const StmtWalkOps* ops = walk->ops;
    U64Vec end = {};
    for (uint64_t i = 0; i < stmt->arm_count && !walk_failed(walk); i++) {
        IfArm* arm = &stmt->arms[i];
        // 0 means the arm is never taken on this target and gets no code, 1 that it is always
        // taken; other results need a test at run time.
        int32_t decided = eval_target_condition(walk->target, arm->cond);
        if (decided == 0) continue;
        if (decided == 1) {
            if (arm->block) ops->stmt(walk->gen, arm->block);
            // An always-taken arm ends the chain: later arms and the else get no code, and the end
            // jumps of earlier arms land here.
            ops->patch_list_here(walk->gen, &end);
            return;
        }
        U64Vec next = {};
        ops->cond_jump(walk->gen, arm->cond, &next);
        if (!walk_failed(walk) && arm->block) ops->stmt(walk->gen, arm->block);
        // This jump has to come before next is patched: a taken arm leaves through it, while a
        // false condition lands just behind it, at the following arm.
        u64vec_push(&end, ops->jmp_placeholder(walk->gen));
        ops->patch_list_here(walk->gen, &next);
    }
    if (!walk_failed(walk) && stmt->else_block) ops->stmt(walk->gen, stmt->else_block);
    ops->patch_list_here(walk->gen, &end);
}

static void walk_while(const StmtWalk* walk, Stmt* stmt) {
    // Taken before the condition, so each pass tests it again; a continue lands on the jump back
    // to here.
    uint64_t top = walk->code->length;
    U64Vec exit = {};
    walk->ops->cond_jump(walk->gen, stmt->cond, &exit);
    stmt_walk_loop_body(walk, stmt->body);
    walk->ops->jmp_to(walk->gen, top);
    walk->ops->patch_list_here(walk->gen, &exit);
    stmt_walk_loop_close(walk);
}

// The statements of a repeat loop's body, in the scope that is open (no
// scope of the body's own, so that the condition sees its variables). The
// declarations of a part never run (after a return or stop) still get a
// slot: the condition may name them.
static void walk_repeat_body(const StmtWalk* walk, Stmt* body) {
    if (!body || body->kind != STMT_BLOCK) {
        walk->ops->stmt(walk->gen, body);
        return;
    }
    // With 3 live statements out of 5, the first three are compiled and the last two only searched
    // for declarations.
    uint64_t live = block_live_count(walk->target, body);
    for (uint64_t i = 0; i < live && !walk_failed(walk); i++) walk->ops->stmt(walk->gen, body->stmts[i]);
    for (uint64_t j = live; j < body->stmt_count && !walk_failed(walk); j++) {
        const char* name;
        TypeRef* type;
        if (stmt_declaration(body->stmts[j], &name, &type)) walk->ops->declare_unrun(walk->gen, name, type);
    }
}

// The condition is compiled in the body's scope and may read the body's
// variables. When the body can get there without running some of its
// declarations (a `continue`, a label), every pass starts with the body's
// variables at zero, so that one whose declaration was skipped reads as zero:
// the loop then enters through that zeroing, placed after the condition once
// the body's slots are known.
static void walk_repeat(const StmtWalk* walk, Stmt* stmt) {
    const StmtWalkOps* ops = walk->ops;
    // With skipping possible the code runs: jump to zeroing; top: body, condition, out to done
    // when true; zeroing: clear the locals, jump to top; done. Otherwise the condition jumps
    // straight back to top.
    bool may_skip = repeat_may_skip_declarations(stmt->body, walk->repeat_label_memo);
    uint64_t to_zeroing = may_skip ? ops->jmp_placeholder(walk->gen) : 0;
    uint64_t top = walk->code->length;
    loop_lists_push(walk->loops);
    ops->push_scope(walk->gen);
    // Marked after the scope opens and before the body, so the zeroing touches the body's
    // variables and leaves those declared outside the loop alone.
    uint64_t mark = ops->local_mark(walk->gen);
    if (!walk_failed(walk)) walk_repeat_body(walk, stmt->body);
    // A continue lands on the condition, which is therefore still tested before another pass.
    ops->patch_list_here(walk->gen, loop_lists_continues(walk->loops));
    if (!may_skip) {
        ops->repeat_back(walk->gen, stmt->cond, top);
    } else {
        uint64_t done = ops->repeat_exit(walk->gen, stmt->cond);
        ops->patch_here(walk->gen, to_zeroing);
        ops->zero_locals_from(walk->gen, mark);
        ops->jmp_to(walk->gen, top);
        ops->patch_here(walk->gen, done);
    }
    stmt_walk_loop_close(walk);
    ops->pop_scope(walk->gen);
}

// for v = start, limit[, step]: inclusive at both ends, bounds tested before
// every pass. A signed loop counts down when its step is negative; an unsigned
// one always counts up, whatever the step's top bit. The loop also ends when
// the next value would leave the type. The limit and the step are computed
// once, before the start.
static void walk_for_range(const StmtWalk* walk, Stmt* stmt) {
    const StmtWalkOps* ops = walk->ops;
    void* gen = walk->gen;
    ForRangeLoop loop = {};
    loop.stmt = stmt;
    loop.type = stmt->start ? stmt->start->type : nullptr;
    loop.info = ops->int_info(gen, loop.type);
    if (!loop.info.is_int) {
        ops->check_type(gen, loop.type, stmt->line, stmt->column);
        ops->fail(gen, stmt->line, stmt->column, "this kind of for loop");
        return;
    }
    ops->push_scope(gen);
    loop.limit = ops->declare(gen, " limit", loop.type);
    loop.step = ops->declare(gen, " step", loop.type);
    ops->expr(gen, stmt->limit);
    ops->store(gen, loop.limit);
    if (stmt->step)
        ops->expr(gen, stmt->step);
    else
        ops->range_step_one(gen);
    ops->store(gen, loop.step);
    ops->expr(gen, stmt->start);
    // Declared only after the start is compiled, so a variable of the same name in start, limit or
    // step still means the outer one. The start's value waits in the result registers meanwhile,
    // so declare must not disturb them.
    loop.var = ops->declare(gen, stmt->var_name, loop.type);
    ops->store(gen, loop.var);

    U64Vec exit = {};
    uint64_t top = walk->code->length;
    // The sign of a signed step is tested at run time, so both bounds tests are emitted and each
    // pass goes through one. With start 5, limit 1 and step -2 the body sees 5, 3 and 1; then -1
    // fails the downward test.
    if (loop.info.is_signed) {
        uint64_t down = ops->range_step_negative(gen, &loop);
        ops->range_test(gen, &loop, true, &exit);
        uint64_t to_body = ops->jmp_placeholder(gen);
        ops->patch_here(gen, down);
        ops->range_test(gen, &loop, false, &exit);
        ops->patch_here(gen, to_body);
    } else {
        ops->range_test(gen, &loop, true, &exit);
    }

    stmt_walk_loop_body(walk, stmt->body);

    // Continues were patched to this point, so they still advance the variable. In an unsigned
    // 8-bit type, start 250, limit 255 and step 5 give 250 and 255; the next value, 260, would not
    // fit, so the loop exits here instead of wrapping round.
    ops->range_next(gen, &loop, &exit);
    ops->store(gen, loop.var);
    ops->jmp_to(gen, top);
    // Failed bounds tests and the overflow exit land here, behind the jump back, where the breaks
    // are patched too.
    ops->patch_list_here(gen, &exit);
    free(exit.items);
    stmt_walk_loop_close(walk);
    ops->pop_scope(gen);
}

// for v in an array or a slice: v is a copy of each element in turn; the
// iterable is computed once, before the first pass.
static void walk_for_in(const StmtWalk* walk, Stmt* stmt) {
    const StmtWalkOps* ops = walk->ops;
    void* gen = walk->gen;
    ForInLoop loop = {};
    loop.stmt = stmt;
    loop.type = stmt->iterable ? stmt->iterable->type : nullptr;
    if (!loop.type || (loop.type->kind != TYPE_ARRAY && loop.type->kind != TYPE_SLICE)) {
        ops->fail(gen, stmt->line, stmt->column, "this kind of for-in loop");
        return;
    }
    loop.element_size = ops->element_size(gen, loop.type->elem);
    // Both refusals come before push_scope, so returning early leaves no scope open.
    if (loop.element_size == 0) {
        ops->fail(gen, stmt->line, stmt->column, "looping over this type");
        return;
    }
    ops->push_scope(gen);
    TypeRef* counter = ops->counter_type(gen);
    loop.base = ops->declare(gen, " base", counter);
    loop.length = ops->declare(gen, " len", counter);
    loop.index = ops->declare(gen, " idx", counter);
    ops->expr(gen, stmt->iterable);
    ops->store(gen, loop.base);
    // Reads the iterable's value from the result registers, so the store to base just before must
    // leave it there.
    ops->in_length(gen, loop.type);
    ops->store(gen, loop.length);
    ops->in_zero(gen);
    ops->store(gen, loop.index);
    // Declared after the iterable is compiled, so an iterable of the same name is still the outer
    // variable.
    loop.var = ops->declare(gen, stmt->var_name, loop.type->elem);

    U64Vec exit = {};
    uint64_t top = walk->code->length;
    // Testing before the load keeps an empty iterable from being read at all. With length 3,
    // indexes 0 to 2 are loaded and index 3 leaves.
    ops->in_test(gen, &loop, &exit);
    ops->in_load_element(gen, &loop);
    ops->store(gen, loop.var);

    stmt_walk_loop_body(walk, stmt->body);

    // Continues land here, so a skipped pass still moves the index on.
    ops->in_next(gen, &loop);
    ops->jmp_to(gen, top);
    ops->patch_list_here(gen, &exit);
    free(exit.items);
    stmt_walk_loop_close(walk);
    ops->pop_scope(gen);
}

static void walk_block(const StmtWalk* walk, Stmt* block) {
    walk->ops->push_scope(walk->gen);
    // Statements past the live count get no code and, unlike in a repeat body, no slots either.
    uint64_t live = block_live_count(walk->target, block);
    for (uint64_t i = 0; i < live && !walk_failed(walk); i++) walk->ops->stmt(walk->gen, block->stmts[i]);
    walk->ops->pop_scope(walk->gen);
}

void stmt_walk_dispatch(const StmtWalk* walk, Stmt* stmt) {
    const StmtWalkOps* ops = walk->ops;
    void* gen = walk->gen;
    switch (stmt->kind) {
        case STMT_VAR: ops->var(gen, stmt); return;
        case STMT_ASSIGN: ops->assign(gen, stmt); return;
        case STMT_EXPR: ops->expr(gen, stmt->expr); return;
        case STMT_IF: walk_if(walk, stmt); return;
        case STMT_WHILE: walk_while(walk, stmt); return;
        case STMT_FOR_RANGE: walk_for_range(walk, stmt); return;
        case STMT_FOR_IN: walk_for_in(walk, stmt); return;
        case STMT_REPEAT: walk_repeat(walk, stmt); return;
        case STMT_BREAK:
            // Stores the position of the empty field until the loop closes; outside a loop nothing
            // is emitted.
            if (walk->loops->depth > 0) u64vec_push(loop_lists_breaks(walk->loops), ops->jmp_placeholder(gen));
            return;
        case STMT_CONTINUE:
            if (walk->loops->depth > 0) u64vec_push(loop_lists_continues(walk->loops), ops->jmp_placeholder(gen));
            return;
        case STMT_RETURN: ops->ret(gen, stmt); return;
        case STMT_STOP: ops->stop(gen, stmt); return;
        case STMT_GOTO: {
            uint64_t field = ops->jmp_placeholder(gen);
            // Forward and backward gotos are treated alike: even a label already seen is looked up
            // only in stmt_walk_patch_gotos.
            label_list_add(walk->gotos, stmt->label, field);
            return;
        }
        case STMT_LABEL: label_list_add(walk->labels, stmt->label, walk->code->length); return;
        case STMT_INCLUDE:
        case STMT_VERIFY: return;
        case STMT_BLOCK: walk_block(walk, stmt); return;
    }
    // Reached only for a kind without a case above, since each case returns.
    ops->fail(gen, stmt->line, stmt->column, "this kind of statement");
}

// ---- gotos -------------------------------------------------------------------------------

const char* stmt_walk_patch_gotos(const LabelList* labels, const LabelList* gotos, ByteBuf* code) {
    for (uint64_t i = 0; i < gotos->count; i++) {
        uint64_t label = label_list_find(labels, gotos->names[i]);
        if (label == NAME_INDEX_NONE) return gotos->names[i];
        uint64_t field = gotos->positions[i];
        // The distance counts from the end of the four-byte field. A field at 100 and a label at
        // 160 give 56; a label at 20 gives -84, stored as 0xFFFFFFAC, low byte first.
        uint32_t value = (uint32_t)(labels->positions[label] - (field + 4));
        for (int b = 0; b < 4; b++) code->data[field + b] = (uint8_t)(value >> (8 * b));
    }
    return nullptr;
}
