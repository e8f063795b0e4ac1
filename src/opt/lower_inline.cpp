// Inlining of own functions into the function being lowered: the cost of a
// body, the test at a call, and the lowering of the callee's body in place of
// the call. Also the process-wide per-function tables through which a caller
// learns, before a callee is compiled, whether the callee lowers and whether
// it gets a fast entry.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "base/small_stack.h"
#include "front/ast.h"
#include "opt/lower.h"
#include "opt/lower_stmt_parts.h"
#include "opt/lower_facts.h"
#include "opt/opt_tier.h"

// ---- costs -----------------------------------------------------------------------------

// Both walks add a fixed amount per node, so they are plain work-list sums;
// they stop early once the sum passes the cap. Calls are counted on the way
// when calls is given.
static int64_t expr_cost_capped(SmallStack<ExprNode*>& work, ExprNode* root, int64_t cap, int64_t* calls = nullptr) {
    int64_t cost = 0;
    uint64_t bottom = work.count;
    work.push(root);
    while (work.count > bottom && cost <= cap) {
        ExprNode* e = work.items[--work.count];
        if (!e) continue;
        switch (e->kind) {
        case EXPR_CALL:
            cost += 3;
            if (calls) ++*calls;
            for (uint32_t i = 0; i < e->arg_count; i++) work.push(e->args[i]);
            break;
        case EXPR_BINARY:
            cost += 1;
            work.push(e->left);
            work.push(e->right);
            break;
        case EXPR_UNARY:
            cost += 1;
            work.push(e->operand);
            break;
        case EXPR_FIELD:
            cost += 1;
            if (!e->is_enum_variant) work.push(e->object);
            break;
        case EXPR_INDEX:
            cost += 1;
            work.push(e->object);
            work.push(e->index);
            break;
        case EXPR_CAST:
            cost += 1;
            work.push(e->value);
            break;
        default: cost += 1; break;
        }
    }
    work.count = bottom;
    return cost;
}

static int64_t stmt_cost_capped(Stmt* root, int64_t cap, int64_t* calls = nullptr) {
    SmallStack<Stmt*> stmts;
    SmallStack<ExprNode*> exprs;
    int64_t cost = 0;
    stmts.push(root);
    while (stmts.count && cost <= cap) {
        Stmt* s = stmts.items[--stmts.count];
        if (!s) continue;
        int64_t left = cap - cost;
        switch (s->kind) {
        case STMT_VAR: cost += 1 + expr_cost_capped(exprs, s->init, left, calls); break;
        case STMT_ASSIGN:
            cost += 1 + expr_cost_capped(exprs, s->target, left, calls);
            cost += expr_cost_capped(exprs, s->value, cap - cost, calls);
            break;
        case STMT_EXPR: cost += expr_cost_capped(exprs, s->expr, left, calls); break;
        case STMT_IF:
            cost += 1;
            for (size_t i = 0; i < s->arm_count; i++) {
                cost += expr_cost_capped(exprs, s->arms[i].cond, cap - cost, calls);
                stmts.push(s->arms[i].block);
            }
            stmts.push(s->else_block);
            break;
        case STMT_WHILE:
        case STMT_REPEAT:
            cost += 4 + expr_cost_capped(exprs, s->cond, left, calls);
            stmts.push(s->body);
            break;
        case STMT_FOR_RANGE:
            cost += 4 + expr_cost_capped(exprs, s->start, left, calls);
            cost += expr_cost_capped(exprs, s->limit, cap - cost, calls);
            stmts.push(s->body);
            break;
        case STMT_FOR_IN:
            cost += 4 + expr_cost_capped(exprs, s->iterable, left, calls);
            stmts.push(s->body);
            break;
        case STMT_RETURN: cost += 1 + expr_cost_capped(exprs, s->value, left, calls); break;
        case STMT_BLOCK:
            for (size_t i = 0; i < s->stmt_count; i++) stmts.push(s->stmts[i]);
            break;
        default: cost += 1; break;
        }
    }
    return cost;
}

static int clamp_cost(int64_t cost) { return cost > INT_MAX ? INT_MAX : (int)cost; }

int lower_expr_cost(ExprNode* e) {
    SmallStack<ExprNode*> work;
    return clamp_cost(expr_cost_capped(work, e, INT_MAX));
}

int lower_stmt_cost(Stmt* s) { return clamp_cost(stmt_cost_capped(s, INT_MAX)); }

// ---- the per-function tables ------------------------------------------------------

void opt_grow_fast_tables(const LowerFacts* facts) {
    int32_t wanted = facts->fn_total + 1;
    if (opt_lowering_state && opt_fast_entry && opt_table_count >= wanted) return;
    opt_lowering_state = (uint8_t*)xrealloc(opt_lowering_state, (size_t)wanted);
    opt_fast_entry = (uint8_t*)xrealloc(opt_fast_entry, (size_t)wanted);
    int32_t from = opt_table_count < wanted ? opt_table_count : wanted;
    memset(opt_lowering_state + from, 0, (size_t)(wanted - from));
    memset(opt_fast_entry + from, 0, (size_t)(wanted - from));
    opt_table_count = wanted;
}

// Trial lowerings nest when a callee's own callees are tried in turn; past
// this depth a callee is simply not trusted (it stays a call, without a fast
// entry), which keeps a long chain of small functions from exhausting the
// compiler's stack.
static const int32_t max_trial_depth = 48;
static int32_t trial_depth;

bool lower_callee_trial(const LowerFacts* facts, Decl* callee) {
    if (!callee || !callee->name) return false;
    int32_t index = facts->function_index(facts->gen, callee->name);
    if (index < 0) return false;
    opt_grow_fast_tables(facts);
    if (opt_lowering_state[index] == 2) return true;
    if (opt_lowering_state[index] == 1) return false;
    if (trial_depth >= max_trial_depth) return false;
    opt_lowering_state[index] = 1;
    uint64_t data_length = facts->data->length;
    trial_depth++;
    IrFunc* trial = (IrFunc*)xmalloc(sizeof(IrFunc));
    // A callee past what the tier affords goes to the tree tier: it has no fast entry.
    bool lowered = lower_function(trial, facts, callee) && opt_function_affordable(trial);
    trial_depth--;
    opt_grow_fast_tables(facts);
    if (lowered) {
        opt_lowering_state[index] = 2;
        bool vetoed = opt_fast_entry_veto && (opt_fast_entry_veto(trial) & 1);
        if (trial->fast_eligible && opt_fast_entry && !vetoed) opt_fast_entry[index] = 1;
    }
    ir_func_free(trial);
    free(trial);
    facts->data->length = data_length;
    return lowered;
}

bool callee_has_fast_entry(const LowerFacts* facts, int32_t index) {
    if (index < 0 || index >= facts->fn_total) return false;
    if (opt_fast_entries_off()) return false;
    opt_grow_fast_tables(facts);
    if (opt_fast_entry[index]) return true;
    if (opt_lowering_state[index] != 0) return false;
    Decl* callee = find_plain_function(facts->decls, facts->fn_names[index]);
    if (!callee) return false;
    lower_callee_trial(facts, callee);
    return opt_fast_entry[index] != 0;
}

// ---- inlining ---------------------------------------------------------------------------

static bool self_inlinable(IrFunc* f) {
    if (f->inline_count != 0 || f->loop_depth != 0 || f->tail_entry < 0) return false;
    IrTypeClass result = lower_classify_type(f->facts, f->decl->result);
    return result.supported && result.cls == IR_INT && !result.two_word && !result.aggregate &&
           result.int_width == 64;
}

int lower_inline_cost(IrFunc* f, Decl* callee) {
    if (f->failed || !callee || !callee->body) return -1;
    // A function is inlined into itself once, and only when its own self
    // tail calls make the copy a loop of its own (`return fib(n - 1) +
    // fib(n - 2)`): each pass of the copy's loop then saves a call. A body
    // of more than two calls (tak's `return tak(tak(..), tak(..), tak(..))`)
    // is not: the copy keeps more values across its calls than there are
    // registers to keep them in, and runs slower than the calls it saves.
    if (callee == f->decl && !self_inlinable(f)) return -1;
    for (int32_t i = 0; i < f->inline_count; i++)
        if (f->inline_frames[i].callee == callee) return -1;
    if (f->inline_count >= 4) return -1;
    int64_t limit = f->loop_depth == 0 ? 40 : 120;
    int64_t calls = 0;
    int64_t cost = stmt_cost_capped(callee->body, limit, &calls);
    if (cost > limit || cost >= f->inline_budget) return -1;
    if (callee == f->decl && calls > 2) return -1;
    if (!lower_callee_trial(f->facts, callee)) return -1;
    return (int)cost;
}

template <typename T, typename N>
static void grow(T** items, N count, N* capacity) {
    if (count < *capacity) return;
    N wanted = (count + 5) * 2;
    *items = (T*)xrealloc(*items, (size_t)wanted * sizeof(T));
    *capacity = wanted;
}

void lower_push_inline_frame(IrFunc* f, const InlineFrame& frame) {
    grow(&f->inline_frames, f->inline_count, &f->inline_capacity);
    f->inline_frames[f->inline_count++] = frame;
}

LowerResult lower_inline_call(IrFunc* f, Decl* callee, int cost, const LowerResult* args, int32_t argc) {
    if (f->failed) return lower_none();
    f->inline_budget -= cost;
    InlineFrame frame = {};
    frame.callee = callee;
    frame.return_block = ir_new_block(f);
    frame.result1 = -1;
    frame.result2 = -1;
    IrTypeClass result = lower_classify_type(f->facts, callee->result);
    if (result.supported) {
        frame.result1 = lower_new_home(f, (uint8_t)result.cls, (uint8_t)result.float_width);
        if (result.two_word) frame.result2 = lower_new_home(f, IR_INT, 0);
    }
    frame.var_base = (int32_t)f->var_count;
    frame.tail_entry = -1;
    frame.accumulator = -1;
    lower_push_inline_frame(f, frame);

    lower_push_scope(f);
    int32_t saved_jumps = f->jump_count;
    IrNameList caller_addr_taken = f->addr_taken;
    f->addr_taken = IrNameList{};
    lower_scan_stmt_addr_taken(f, callee->body);

    for (uint64_t i = 0; i < callee->param_count && (int64_t)i < argc && !f->failed; i++) {
        IrVar* var = lower_declare_var(f, callee->params[i].name, callee->params[i].type);
        if (!var) break;
        lower_write_var(f, var, args[i]);
    }
    if (!f->failed) lower_prepare_inlined_tail_calls(f, &f->inline_frames[f->inline_count - 1]);
    lower_stmt(f, callee->body);
    lower_jump_to(f, frame.return_block);

    ir_names_free(&f->addr_taken);
    f->addr_taken = caller_addr_taken;
    f->inline_count--;
    f->cur_block = frame.return_block;
    lower_pop_scope(f);
    f->jump_count = saved_jumps;
    if (frame.result1 < 0) return lower_none();
    if (frame.result2 >= 0) return lower_pair(frame.result1, frame.result2);
    return lower_one(frame.result1);
}
