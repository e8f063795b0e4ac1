// Parameter escape summaries: for each parameter of a function, a mask of the
// other parameters whose storage it may be stored into (bit 31: unknown).
// Computed on demand by walking the body until nothing new is learnt, and
// kept in the function's Decl once complete.
//
// A summary asks for the summaries of the functions the body passes things
// on to. Those are worked out first, a group of mutually recursive functions
// at a time, callees before callers, with work stacks of our own (no
// recursion however long a chain of calls is), each function walked once. A
// call into the caller's own group answers "unknown", like a recursive call.
// A summary that cannot be kept in its Decl (a body not checked yet, or
// recursion) gives the same answer whenever it is worked out again until one
// of the bodies it looked into begins or ends being checked, unless it met a
// function that an enclosing computation is working out (whose answers depend
// on where that computation began): such answers are kept aside, with the
// functions they depend on, and dropped when one of those changes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "check/check.h"
#include "front/ast_walk.h"

namespace {

// How a summary came out, for the computation that asked for it.
struct SummaryFlags {
    uint8_t incomplete;   // not kept in the Decl: recursion met, or a body not checked yet
    uint8_t foreign;      // met a function that an enclosing computation is working out
    uint8_t unsettled;    // looked into a body that is being checked: its types are still growing
    uint64_t func_stamp;  // not 0: a function looked up in vain, so valid only while the function count is this
};

// An answer kept aside for a function whose summary is not in its Decl.
struct KeptSummary {
    uint32_t* masks;                  // null: none kept
    uint64_t generation;              // raised whenever the kept answer is dropped
    uint64_t func_stamp;
    std::vector<std::pair<Decl*, uint64_t>> dependents;   // kept answers that used this one, and their generation
};

// A precomputed summary of a callee, for the frame that will ask for it.
struct CalleeSummary {
    Decl* fn;
    uint32_t* masks;   // owned, unless they are the Decl's own
    SummaryFlags flags;
    bool kept;         // kept aside as well
    bool owned;
};

// One computation of summaries: the answers it worked out, and the group of
// mutually recursive functions each member of a group of more than one
// belongs to (a group of one is its frame's function alone).
struct Computation {
    std::unordered_map<const Decl*, CalleeSummary> results;
    std::unordered_map<const Decl*, size_t> group_of;
};

// The walks of one function of a computation.
struct EscapeFrame {
    Decl* fn;
    const char* saved_prefix;
    Computation* comp;
    size_t group;
    SummaryFlags flags;
    std::vector<Decl*> depends_on;   // kept answers used
};

}  // namespace

// A function of groups_from's search: its callees are callees[first, end),
// and which of its parameters a walk may find reached starts at
// mentionable[flags].
struct GroupNode {
    Decl* fn;
    size_t first, end, next;
    size_t order, low;
    size_t flags;
    bool open;
};

struct EscapeMemo {
    std::unordered_map<const Decl*, KeptSummary> kept;
    // The functions whose body's check has begun and not ended, innermost
    // last (a body that has ended is marked body_analysed).
    std::vector<const Decl*> started;
    std::vector<EscapeFrame*> frames;   // the computations running, innermost last
    // The groups of the computations running, each computation's after the
    // ones of those that enclose it: members in order, and where each group
    // ends among them.
    std::vector<Decl*> group_members;
    std::vector<size_t> group_flags;   // where each member's flags start in mentionable
    std::vector<size_t> group_ends;
    std::vector<uint8_t> mentionable;   // per member, per parameter: a walk may find it reached
    // Scratch of walks that never start another: groups_from's search (a
    // function's node, found by its Decl when tagged with the search's
    // number), and the work stacks of the body scans.
    std::vector<GroupNode> nodes;
    std::vector<Decl*> callees;
    std::vector<size_t> path, open;
    PtrIndex node_of;
    uint64_t search;
    std::vector<Stmt*> scan_stmts;
    std::vector<ExprNode*> scan_exprs;
};

namespace {

EscapeMemo* memo_of(Checker* c) {
    if (!c->escape_memo) c->escape_memo = new EscapeMemo();
    return c->escape_memo;
}

// Drops the kept answer of d and of every kept answer that used it.
void drop_kept(Checker* c, Decl* d) {
    EscapeMemo* m = memo_of(c);
    if (m->kept.empty()) return;
    std::vector<Decl*> work;
    for (Decl* x = d;;) {
        auto it = m->kept.find(x);
        if (it != m->kept.end()) {
            KeptSummary& k = it->second;
            free(k.masks);
            k.masks = nullptr;
            k.generation++;
            std::vector<std::pair<Decl*, uint64_t>> dependents;
            dependents.swap(k.dependents);
            for (auto& [user, generation] : dependents) {
                auto u = m->kept.find(user);
                if (u != m->kept.end() && u->second.masks && u->second.generation == generation)
                    work.push_back(user);
            }
        }
        if (work.empty()) break;
        x = work.back();
        work.pop_back();
    }
}

// The kept answer of fn, when there is one still valid.
const uint32_t* kept_masks(Checker* c, const Decl* fn) {
    if (!c->escape_memo) return nullptr;
    auto it = c->escape_memo->kept.find(fn);
    if (it == c->escape_memo->kept.end() || !it->second.masks) return nullptr;
    if (it->second.func_stamp && it->second.func_stamp != c->func_count) return nullptr;
    return it->second.masks;
}

bool being_checked(Checker* c, const Decl* fn) {
    if (fn->body_analysed || !c->escape_memo) return false;
    const std::vector<const Decl*>& started = c->escape_memo->started;
    return std::find(started.rbegin(), started.rend(), fn) != started.rend();
}

EscapeFrame* current_frame(Checker* c) {
    if (!c->escape_memo || c->escape_memo->frames.empty()) return nullptr;
    return c->escape_memo->frames.back();
}

void note_missed_lookup(Checker* c) {
    if (EscapeFrame* f = current_frame(c)) f->flags.func_stamp = c->func_count ? c->func_count : 1;
}

}  // namespace

void escape_body_started(Checker* c, Decl* fn) {
    drop_kept(c, fn);
    memo_of(c)->started.push_back(fn);
}

void escape_body_finished(Checker* c, Decl* fn) {
    if (!c->escape_memo) return;
    drop_kept(c, fn);
    std::vector<const Decl*>& started = c->escape_memo->started;
    auto at = std::find(started.rbegin(), started.rend(), fn);
    if (at != started.rend()) started.erase(std::next(at).base());
}

void escape_memo_free(Checker* c) {
    if (!c->escape_memo) return;
    for (auto& [d, k] : c->escape_memo->kept) free(k.masks);
    ptr_index_free(&c->escape_memo->node_of);
    delete c->escape_memo;
    c->escape_memo = nullptr;
}

static bool list_has(const char* const* items, int32_t count, const char* name) {
    for (int32_t i = 0; i < count; i++)
        if (strcmp(items[i], name) == 0) return true;
    return false;
}

static void add_local(EscapeState* s, const char* name) {
    if (!name || list_has(s->locals, s->local_count, name) || s->local_count >= ESCAPE_MAX_LOCALS) return;
    s->locals[s->local_count++] = name;
}

static void add_reached(EscapeState* s, const char* name) {
    if (!name || list_has(s->reached, s->reached_count, name) || s->reached_count >= ESCAPE_MAX_REACHED) return;
    s->reached[s->reached_count++] = name;
    s->changed = 1;
}

// The index of a parameter of the function being summarised, or -1.
static int64_t param_index(const EscapeState* s, const char* name) {
    if (s->param_index) {
        uint64_t i = name_index_find(s->param_index, name);
        return i == NAME_INDEX_NONE ? -1 : (int64_t)i;
    }
    for (uint64_t i = 0; i < s->func->param_count; i++)
        if (strcmp(s->func->params[i].name, name) == 0) return (int64_t)i;
    return -1;
}

static uint32_t builtin_summary(const char* name, uint64_t index) {
    if (strcmp(name, "thread_start") == 0) return index == 1 ? ESCAPE_UNKNOWN : 0;
    if (strcmp(name, "atomic_store") == 0 || strcmp(name, "atomic_swap") == 0) return index == 1 ? 1 : 0;
    if (strcmp(name, "atomic_compare_swap") == 0) return index == 1 || index == 2 ? 1 : 0;
    return 0;
}

// The first parameter of fn of that name, or -1; index: the parameters' names
// and first positions, when fn has many.
static int64_t first_param(const Decl* fn, const NameIndex* index, const char* name) {
    if (index) {
        uint64_t i = name_index_find(index, name);
        return i == NAME_INDEX_NONE ? -1 : (int64_t)i;
    }
    for (uint64_t i = 0; i < fn->param_count; i++)
        if (fn->params[i].name[0] == name[0] && strcmp(fn->params[i].name, name) == 0) return (int64_t)i;
    return -1;
}

namespace {

// One scan of fn's body, over what an escape walk visits, with the work
// stacks of the memo:
// - appends to the memo's callees the functions the body may ask summaries
//   of: every callee named in a call that has an argument able to carry a
//   reference, and whose summary is neither kept in its Decl nor being worked
//   out, in the order met (a callee met again adds nothing to the search that
//   reads them);
// - sets mentionable[p] for each parameter p that a walk may find reached: a
//   parameter named by a name node whose type is unknown or holds a
//   reference (the first parameter of that name, then each namesake takes its
//   answer). A parameter not among them is stored nowhere, and its walk is
//   skipped.
void scan_body(Checker* c, EscapeMemo* m, const Decl* fn, uint8_t* mentionable) {
    const uint64_t n = fn->param_count;
    NameIndex params = {};
    if (n > 8)
        for (uint64_t k = 0; k < n; k++) name_index_add(&params, fn->params[k].name, k);
    const NameIndex* index = n > 8 ? &params : nullptr;
    const TypeRef* plain = nullptr;   // the last type met that holds no reference
    auto holds_reference = [&](const TypeRef* t) {
        if (t == plain) return false;
        if (type_holds_reference(c, t, 0)) return true;
        plain = t;
        return false;
    };
    std::vector<Stmt*>& stmts = m->scan_stmts;
    std::vector<ExprNode*>& exprs = m->scan_exprs;
    stmts.clear();
    exprs.clear();
    stmts.push_back(fn->body);
    auto push_expr = [&](ExprNode* e) {
        if (e) exprs.push_back(e);
    };
    auto push_stmt = [&](Stmt* st) {
        if (st) stmts.push_back(st);
    };
    while (!stmts.empty() || !exprs.empty()) {
        if (!exprs.empty()) {
            ExprNode* e = exprs.back();
            exprs.pop_back();
            if (e->kind == EXPR_IDENT) {
                if (!n || !e->name) continue;
                int64_t p = first_param(fn, index, e->name);
                if (p >= 0 && !mentionable[p] && (!e->type || holds_reference(e->type))) mentionable[p] = 1;
                continue;
            }
            expr_each_child(e, push_expr);
            if (e->kind != EXPR_CALL || !e->callee || e->callee->kind != EXPR_IDENT || !e->callee->name) continue;
            bool may_carry = false;
            for (uint64_t i = 0; i < e->arg_count && !may_carry; i++) {
                const ExprNode* arg = e->args[i];
                may_carry = arg && (!arg->type || holds_reference(arg->type));
            }
            if (!may_carry) continue;
            FuncInfo* f = check_func(c, e->callee->name);
            if (!f || f->is_extern) continue;
            Decl* fn = f->generic_decl ? f->generic_decl : f->decl;
            if (!fn || fn->kind != DECL_FN || !fn->body || fn->escape_state != 0) continue;
            m->callees.push_back(fn);
            continue;
        }
        Stmt* st = stmts.back();
        stmts.pop_back();
        switch (st->kind) {
        case STMT_VAR:
            push_expr(st->init);
            break;
        case STMT_ASSIGN:
            push_expr(st->target);
            push_expr(st->value);
            break;
        case STMT_EXPR:
            push_expr(st->expr);
            break;
        case STMT_RETURN:
        case STMT_STOP:
            push_expr(st->value);
            break;
        case STMT_IF:
            for (uint64_t i = 0; i < st->arm_count; i++) {
                push_expr(st->arms[i].cond);
                push_stmt(st->arms[i].block);
            }
            push_stmt(st->else_block);
            break;
        case STMT_WHILE:
        case STMT_REPEAT:
            push_expr(st->cond);
            push_stmt(st->body);
            break;
        case STMT_FOR_RANGE:
            push_stmt(st->body);
            break;
        case STMT_FOR_IN:
            push_expr(st->iterable);
            push_stmt(st->body);
            break;
        case STMT_BLOCK:
            for (uint64_t i = 0; i < st->stmt_count; i++) push_stmt(st->stmts[i]);
            break;
        default:
            break;
        }
    }
    for (uint64_t p = 0; p < n; p++) mentionable[p] = mentionable[first_param(fn, index, fn->params[p].name)];
    name_index_free(&params);
}

// Room for count masks, all 0 (malloc and a fill: small blocks come much
// cheaper that way than from calloc).
uint32_t* new_masks(uint64_t count) {
    uint32_t* masks = (uint32_t*)xmalloc((count ? count : 1) * sizeof(uint32_t));
    memset(masks, 0, (count ? count : 1) * sizeof(uint32_t));
    return masks;
}

uint32_t* copy_masks(const uint32_t* masks, uint64_t count) {
    uint32_t* copy = new_masks(count);
    if (count) memcpy(copy, masks, count * sizeof(uint32_t));
    return copy;
}

void merge_flags(SummaryFlags* into, const SummaryFlags& from) {
    into->incomplete |= from.incomplete;
    into->foreign |= from.foreign;
    into->unsettled |= from.unsettled;
    if (from.func_stamp) into->func_stamp = from.func_stamp;
}

// The walks of one function: its masks and how they came out. The function's
// state stays "being worked out" until its whole group is done.
// flags: where fn's mentionable flags start in the memo's.
uint32_t* walk_masks(Checker* c, EscapeFrame* frame, size_t flags) {
    Decl* fn = frame->fn;
    uint64_t n = fn->param_count;
    uint32_t* masks = new_masks(n);
    EscapeMemo* m = memo_of(c);
    bool any = false;
    for (uint64_t p = 0; p < n && !any; p++) any = m->mentionable[flags + p];
    if (!any) return masks;   // no walk could ever find a parameter reached: every mask stays 0
    c->module_prefix = fn->prefix;
    // Walks started from here add their own flags after these, and may move them.
    uint8_t few[16];
    uint8_t* mentionable = n <= sizeof few ? few : (uint8_t*)xmalloc(n);
    memcpy(mentionable, &m->mentionable[flags], n);
    NameIndex params = {};
    if (n > 8)
        for (uint64_t k = 0; k < n; k++) name_index_add(&params, fn->params[k].name, k);
    const NameIndex* index = n > 8 ? &params : nullptr;
    EscapeState* state = nullptr;
    EscapeState* start = nullptr;
    for (uint64_t p = 0; p < n; p++) {
        if (!mentionable[p]) continue;   // no walk could ever find it reached: its mask stays 0
        if (!state) {
            state = (EscapeState*)xmalloc(sizeof(EscapeState));
            // What every parameter's walk starts from: the parameters as
            // locals (the first 256 names), and the positions of their names.
            start = (EscapeState*)xcalloc(1, sizeof(EscapeState));
            start->func = fn;
            for (uint64_t k = 0; k < n && start->local_count < ESCAPE_MAX_LOCALS; k++)
                add_local(start, fn->params[k].name);
            start->param_index = index;
        }
        *state = *start;
        add_reached(state, fn->params[p].name);
        for (int walk = 0; walk < 8; walk++) {
            state->changed = 0;
            escape_walk_stmt(c, state, fn->body);
            if (!state->changed) break;
            if (state->unknown) break;
        }
        uint32_t mask;
        if (state->unknown)
            mask = ESCAPE_UNKNOWN;
        else if (p >= 31)
            mask = state->mask ? ESCAPE_UNKNOWN : 0;
        else
            mask = state->mask & ~(1u << p);
        masks[p] = mask;
    }
    free(state);
    free(start);
    if (mentionable != few) free(mentionable);
    name_index_free(&params);
    c->module_prefix = frame->saved_prefix;
    return masks;
}

// Whether the answer is kept in the Decl, kept aside, or neither, once fn's
// group is done. An answer kept in the Decl keeps the masks themselves.
CalleeSummary settle(Checker* c, EscapeFrame* frame, uint32_t* masks) {
    EscapeMemo* m = memo_of(c);
    Decl* fn = frame->fn;
    CalleeSummary result = {fn, masks, frame->flags, false, true};
    if (!frame->flags.incomplete && fn->body_analysed) {
        free(fn->escape_masks);
        fn->escape_masks = masks;
        fn->escape_state = 2;
        result.flags = SummaryFlags{};
        result.owned = false;
        return result;
    }
    fn->escape_state = 0;
    result.flags.incomplete = 1;
    if (being_checked(c, fn)) result.flags.unsettled = 1;
    if (!result.flags.foreign && !result.flags.unsettled) {
        KeptSummary& k = m->kept[fn];
        free(k.masks);
        k.masks = copy_masks(masks, fn->param_count);
        k.func_stamp = result.flags.func_stamp;
        std::sort(frame->depends_on.begin(), frame->depends_on.end());
        frame->depends_on.erase(std::unique(frame->depends_on.begin(), frame->depends_on.end()),
                                frame->depends_on.end());
        for (Decl* used : frame->depends_on)
            if (used != fn) m->kept[used].dependents.push_back({fn, k.generation});
        result.kept = true;
    }
    return result;
}

// The functions root's summary needs and that are not known yet, grouped by
// recursion: the strongly connected parts of the graph of callees (Tarjan's
// search, with work stacks of its own), each group after the groups it calls.
// The groups are appended to the memo's group_members, group_flags and
// group_ends, each function's parameter flags to its mentionable. The search
// keeps its nodes in the memo too (it never starts another), each found by
// its Decl (through node_of once there are more than a few) until it ends.
void groups_from(Checker* c, EscapeMemo* m, Decl* root) {
    std::vector<GroupNode>& nodes = m->nodes;
    std::vector<Decl*>& callees = m->callees;
    std::vector<size_t>& path = m->path;
    std::vector<size_t>& open = m->open;
    nodes.clear();
    callees.clear();
    path.clear();
    open.clear();
    // A few nodes are found by a look along them; more, through node_of.
    const size_t few = 8;
    auto node_of = [&](const Decl* fn) -> uint64_t {
        if (nodes.size() > few) return ptr_index_find(&m->node_of, fn);
        for (size_t k = 0; k < nodes.size(); k++)
            if (nodes[k].fn == fn) return k;
        return NAME_INDEX_NONE;
    };
    auto enter = [&](Decl* fn) {
        size_t i = nodes.size();
        size_t flags = m->mentionable.size();
        nodes.push_back(GroupNode{fn, callees.size(), callees.size(), callees.size(), i, i, flags, true});
        if (nodes.size() == few + 1)
            for (size_t k = 0; k < nodes.size(); k++) ptr_index_set(&m->node_of, nodes[k].fn, k);
        else if (nodes.size() > few + 1)
            ptr_index_set(&m->node_of, fn, i);
        m->mentionable.resize(flags + fn->param_count, 0);
        const char* saved = c->module_prefix;
        c->module_prefix = fn->prefix;
        scan_body(c, m, fn, m->mentionable.data() + flags);
        c->module_prefix = saved;
        nodes[i].end = callees.size();
        path.push_back(i);
        open.push_back(i);
    };
    enter(root);
    while (!path.empty()) {
        size_t i = path.back();
        if (nodes[i].next < nodes[i].end) {
            Decl* x = callees[nodes[i].next++];
            if (x->escape_state != 0 || kept_masks(c, x)) continue;
            uint64_t at = node_of(x);
            if (at == NAME_INDEX_NONE)
                enter(x);
            else if (nodes[at].open && nodes[at].order < nodes[i].low)
                nodes[i].low = nodes[at].order;
            continue;
        }
        path.pop_back();
        if (!path.empty() && nodes[i].low < nodes[path.back()].low) nodes[path.back()].low = nodes[i].low;
        if (nodes[i].low != nodes[i].order) continue;
        size_t start = open.size();
        while (open[--start] != i) {
        }
        for (size_t k = start; k < open.size(); k++) {
            nodes[open[k]].open = false;
            m->group_members.push_back(nodes[open[k]].fn);
            m->group_flags.push_back(nodes[open[k]].flags);
        }
        open.resize(start);
        m->group_ends.push_back(m->group_members.size());
    }
    if (nodes.size() > few)
        for (const GroupNode& node : nodes) ptr_index_set(&m->node_of, node.fn, NAME_INDEX_NONE);
}

// Works out fn's summaries, and first those of the functions it asks about.
// A call into the function's own group of mutually recursive functions
// answers "unknown", as a recursive call does, so every answer is the same
// whichever function of the group was asked for first, and each function is
// walked once. The groups stay on the memo's stacks while they are worked
// out (a computation started from inside one adds its own after them, and
// takes them off again), so they are read by position.
CalleeSummary compute(Checker* c, Decl* root) {
    EscapeMemo* m = memo_of(c);
    Computation comp;
    size_t first_member = m->group_members.size();
    size_t first_group = m->group_ends.size();
    size_t first_flag = m->mentionable.size();
    groups_from(c, m, root);
    size_t group_count = m->group_ends.size() - first_group;
    CalleeSummary answer = {};
    std::vector<EscapeFrame> many_frames;
    std::vector<uint32_t*> many_masks;
    for (size_t g = 0; g < group_count; g++) {
        size_t begin = g == 0 ? first_member : m->group_ends[first_group + g - 1];
        size_t size = m->group_ends[first_group + g] - begin;
        for (size_t k = 0; k < size; k++) {
            Decl* fn = m->group_members[begin + k];
            fn->escape_state = 1;
            if (size > 1) comp.group_of[fn] = g;
        }
        EscapeFrame one{};
        uint32_t* one_masks = nullptr;
        EscapeFrame* frames = &one;
        uint32_t** masks = &one_masks;
        if (size > 1) {
            many_frames.assign(size, EscapeFrame{});
            many_masks.assign(size, nullptr);
            frames = many_frames.data();
            masks = many_masks.data();
        }
        for (size_t k = 0; k < size; k++) {
            EscapeFrame* frame = &frames[k];
            frame->fn = m->group_members[begin + k];
            frame->saved_prefix = c->module_prefix;
            frame->comp = &comp;
            frame->group = g;
            m->frames.push_back(frame);
            masks[k] = walk_masks(c, frame, m->group_flags[begin + k]);
            m->frames.pop_back();
        }
        for (size_t k = 0; k < size; k++) {
            CalleeSummary done = settle(c, &frames[k], masks[k]);
            if (frames[k].fn == root)
                answer = done;
            else
                comp.results[frames[k].fn] = done;
        }
    }
    m->group_members.resize(first_member);
    m->group_flags.resize(first_member);
    m->mentionable.resize(first_flag);
    m->group_ends.resize(first_group);
    for (auto& [fn, d] : comp.results)
        if (d.owned) free(d.masks);
    return answer;
}

// Summary i of fn (a function with a body and that parameter) for the
// computation in frame, as the frame's walks ask for it.
uint32_t summary_in_frame(Checker* c, EscapeFrame* frame, Decl* fn, uint64_t i) {
    if (fn->escape_state == 2) return fn->escape_masks[i];
    if (fn->escape_state == 1) {   // recursion
        frame->flags.incomplete = 1;
        if (fn != frame->fn) {     // a group of one holds the frame's function alone
            auto g = frame->comp->group_of.find(fn);
            if (g == frame->comp->group_of.end() || g->second != frame->group) frame->flags.foreign = 1;
        }
        return ESCAPE_UNKNOWN;
    }
    auto it = c->escape_memo->kept.find(fn);
    if (const uint32_t* kept = kept_masks(c, fn)) {
        frame->flags.incomplete = 1;
        if (it->second.func_stamp) frame->flags.func_stamp = it->second.func_stamp;
        frame->depends_on.push_back(fn);
        return kept[i];
    }
    auto known = frame->comp->results.find(fn);
    if (known == frame->comp->results.end())   // not foreseen: worked out now, from inside this frame
        known = frame->comp->results.emplace(fn, compute(c, fn)).first;
    const CalleeSummary& d = known->second;
    merge_flags(&frame->flags, d.flags);
    if (d.kept) frame->depends_on.push_back(fn);
    return d.masks[i];
}
}  // namespace

uint32_t escape_summary(Checker* c, Decl* decl, Decl* generic_decl, const char* name, uint64_t index) {
    Decl* fn = generic_decl ? generic_decl : decl;
    if (!fn) return builtin_summary(name, index);
    if (fn->kind != DECL_FN || !fn->body || index >= fn->param_count) return ESCAPE_UNKNOWN;
    if (fn->escape_state == 2) return fn->escape_masks[index];
    if (EscapeFrame* frame = current_frame(c)) return summary_in_frame(c, frame, fn, index);
    if (fn->escape_state == 1) return ESCAPE_UNKNOWN;
    if (const uint32_t* kept = kept_masks(c, fn)) return kept[index];
    CalleeSummary d = compute(c, fn);
    uint32_t answer = d.masks[index];
    if (d.owned) free(d.masks);
    return answer;
}

static bool call_returns_fresh(Checker* c, const ExprNode* call) {
    if (!call->callee || call->callee->kind != EXPR_IDENT) return false;
    const char* name = call->callee->name;
    static const char* const fresh[] = {"alloc",  "str_concat",    "str_from_f64", "arg_at",
                                        "file_open", "stdout_handle", "stderr_handle"};
    for (const char* f : fresh)
        if (strcmp(name, f) == 0) return true;
    FuncInfo* f = check_func(c, name);
    if (!f) note_missed_lookup(c);
    return f && (f->is_extern || f->returns_new);
}

bool escape_mentions(Checker* c, EscapeState* s, ExprNode* e) {
    std::vector<ExprNode*> work;
    work.push_back(e);
    while (!work.empty()) {
        e = work.back();
        work.pop_back();
        if (!e) continue;
        if (e->type && !type_holds_reference(c, e->type, 0)) continue;
        switch (e->kind) {
        case EXPR_IDENT:
            if (list_has(s->reached, s->reached_count, e->name)) return true;
            break;
        case EXPR_BINARY:
            work.push_back(e->right);
            work.push_back(e->left);
            break;
        case EXPR_UNARY:
            work.push_back(e->operand);
            break;
        case EXPR_FIELD:
        case EXPR_INDEX:
        case EXPR_PIECE:
            work.push_back(e->object);
            break;
        case EXPR_CAST:
        case EXPR_CONVERT:
            work.push_back(e->value);
            break;
        case EXPR_CALL:
            if (call_returns_fresh(c, e)) break;
            for (uint64_t i = e->arg_count; i > 0; i--) work.push_back(e->args[i - 1]);
            break;
        case EXPR_STRUCT_LITERAL:
            for (uint64_t i = e->init_count; i > 0; i--) work.push_back(e->inits[i - 1].value);
            break;
        case EXPR_ARRAY_LITERAL:
            for (uint64_t i = e->element_count; i > 0; i--) work.push_back(e->elements[i - 1]);
            break;
        default:
            break;
        }
    }
    return false;
}

// Where a stored value may go: the root variable of a place.
static void escape_into_root(EscapeState* s, const ExprNode* place) {
    const char* root = check_root_name(place);
    if (!root) {
        s->unknown = 1;
        return;
    }
    int64_t p = param_index(s, root);
    if (p >= 0 && p < 31) {
        s->mask |= 1u << p;
    } else if (list_has(s->locals, s->local_count, root)) {
        add_reached(s, root);
    } else {
        s->unknown = 1;   // a global
    }
}

static void walk_call(Checker* c, EscapeState* s, ExprNode* call) {
    bool any = false;
    for (uint64_t i = 0; i < call->arg_count && !any; i++) any = escape_mentions(c, s, call->args[i]);
    if (!any) return;
    FuncInfo* f = nullptr;
    if (call->callee && call->callee->kind == EXPR_IDENT) {
        f = check_func(c, call->callee->name);
        if (!f) note_missed_lookup(c);
    }
    if (!f) {
        s->unknown = 1;
        return;
    }
    if (f->is_extern) return;
    for (uint64_t k = 0; k < call->arg_count && !s->unknown; k++) {
        if (!escape_mentions(c, s, call->args[k])) continue;
        uint32_t summary = escape_summary(c, f->decl, f->generic_decl, f->name, k);
        if (summary & ESCAPE_UNKNOWN) {
            s->unknown = 1;
            return;
        }
        for (uint64_t l = 0; l < 31 && l < call->arg_count; l++)
            if (summary & (1u << l)) escape_into_root(s, call->args[l]);
    }
}

// What an assignment stores, once its value and its target are walked.
static void assign_walked(Checker* c, EscapeState* s, Stmt* st) {
    if (s->unknown || !escape_mentions(c, s, st->value)) return;
    if (!type_holds_reference(c, st->value->type, 0)) return;
    // Follow the target down through storage of the variable itself.
    ExprNode* place = st->target;
    while (place) {
        if (place->kind == EXPR_FIELD && !place->is_enum_variant && place->object && place->object->type &&
            place->object->type->kind != TYPE_POINTER) {
            place = place->object;
        } else if (place->kind == EXPR_INDEX && place->object && place->object->type &&
                   place->object->type->kind == TYPE_ARRAY) {
            place = place->object;
        } else {
            break;
        }
    }
    if (place && place->kind == EXPR_IDENT && list_has(s->locals, s->local_count, place->name)) {
        add_reached(s, place->name);
        return;
    }
    const char* root = check_root_name(st->target);
    int64_t p = root ? param_index(s, root) : -1;
    if (p >= 0 && p < 31)
        s->mask |= 1u << p;
    else
        s->unknown = 1;
}

namespace {

// One step of a walk: a node to walk, or what a node does once its parts
// are walked.
enum WalkStep { WALK_EXPR, WALK_STMT, CALL_WALKED, VAR_WALKED, ASSIGN_WALKED, FOR_IN_WALKED };

struct WalkItem {
    WalkStep step;
    ExprNode* expr;
    Stmt* stmt;
};

struct EscapeWalk {
    std::vector<WalkItem> work;

    void expr(ExprNode* e) {
        if (e) work.push_back(WalkItem{WALK_EXPR, e, nullptr});
    }
    void stmt(Stmt* st) {
        if (st) work.push_back(WalkItem{WALK_STMT, nullptr, st});
    }
    void then(WalkStep step, ExprNode* e, Stmt* st) { work.push_back(WalkItem{step, e, st}); }
};

// Pushes what walking a statement does, last part first.
void push_stmt_parts(EscapeState* s, EscapeWalk* w, Stmt* st) {
    switch (st->kind) {
    case STMT_VAR:
        add_local(s, st->name);
        w->then(VAR_WALKED, nullptr, st);
        w->expr(st->init);
        return;
    case STMT_ASSIGN:
        w->then(ASSIGN_WALKED, nullptr, st);
        w->expr(st->target);
        w->expr(st->value);
        return;
    case STMT_EXPR:
        w->expr(st->expr);
        return;
    case STMT_RETURN:
    case STMT_STOP:
        w->expr(st->value);
        return;
    case STMT_IF:
        w->stmt(st->else_block);
        for (uint64_t i = st->arm_count; i > 0; i--) {
            w->stmt(st->arms[i - 1].block);
            w->expr(st->arms[i - 1].cond);
        }
        return;
    case STMT_WHILE:
        w->stmt(st->body);
        w->expr(st->cond);
        return;
    case STMT_FOR_RANGE:
        add_local(s, st->var_name);
        w->stmt(st->body);
        return;
    case STMT_FOR_IN:
        add_local(s, st->var_name);
        w->stmt(st->body);
        w->then(FOR_IN_WALKED, nullptr, st);
        w->expr(st->iterable);
        return;
    case STMT_REPEAT:
        w->expr(st->cond);
        w->stmt(st->body);
        return;
    case STMT_BLOCK:
        for (uint64_t i = st->stmt_count; i > 0; i--) w->stmt(st->stmts[i - 1]);
        return;
    default:
        return;
    }
}

// Walks a statement or an expression in the order of evaluation, learning
// where values that hold references go. Stops walking once the answer is
// unknown.
void escape_walk(Checker* c, EscapeState* s, Stmt* root_stmt, ExprNode* root_expr) {
    EscapeWalk w;
    w.stmt(root_stmt);
    w.expr(root_expr);
    while (!w.work.empty()) {
        WalkItem item = w.work.back();
        w.work.pop_back();
        switch (item.step) {
        case WALK_EXPR: {
            if (s->unknown) break;
            ExprNode* e = item.expr;
            if (e->kind == EXPR_CALL) w.then(CALL_WALKED, e, nullptr);
            size_t mark = w.work.size();
            expr_each_child(e, [&w](ExprNode* child) { w.expr(child); });
            std::reverse(w.work.begin() + (std::ptrdiff_t)mark, w.work.end());
            break;
        }
        case WALK_STMT:
            if (!s->unknown) push_stmt_parts(s, &w, item.stmt);
            break;
        case CALL_WALKED:
            if (!s->unknown) walk_call(c, s, item.expr);
            break;
        case VAR_WALKED:
            if (escape_mentions(c, s, item.stmt->init)) add_reached(s, item.stmt->name);
            break;
        case ASSIGN_WALKED:
            assign_walked(c, s, item.stmt);
            break;
        case FOR_IN_WALKED:
            if (escape_mentions(c, s, item.stmt->iterable)) add_reached(s, item.stmt->var_name);
            break;
        }
    }
}

}  // namespace

void escape_walk_expr(Checker* c, EscapeState* s, ExprNode* e) {
    escape_walk(c, s, nullptr, e);
}

void escape_walk_stmt(Checker* c, EscapeState* s, Stmt* st) {
    escape_walk(c, s, st, nullptr);
}
