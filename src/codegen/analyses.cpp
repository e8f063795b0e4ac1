// Syntax-tree analyses for the back ends: target conditions, leaving, dead
// block tails, reachability, inline size and the questions the tree tiers ask
// about expressions, and the signed division magic.
#include "codegen/analyses.h"

#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/backend.h"
#include "codegen/gen_tables.h"

// ---- the work stack ---------------------------------------------------------
// Pending items of a walk. The first few live in the record itself; a walk
// over a long chain moves them to the heap, so no walk's machine stack grows
// with the shape of the tree.

namespace {

template <typename T>
struct WorkStack {
    enum { INLINE = 32 };
    T* items;
    uint64_t count;
    uint64_t capacity;
    T inline_items[INLINE];

    WorkStack() : items(inline_items), count(0), capacity(INLINE) {}
    ~WorkStack() {
        if (items != inline_items) free(items);
    }
    WorkStack(const WorkStack&) = delete;
    WorkStack& operator=(const WorkStack&) = delete;

    void push(T item) {
        if (count == capacity) {
            T* grown = (T*)xmalloc((size_t)(capacity * 2 * sizeof(T)));
            memcpy(grown, items, (size_t)(count * sizeof(T)));
            if (items != inline_items) free(items);
            items = grown;
            capacity *= 2;
        }
        items[count++] = item;
    }
    T pop() { return items[--count]; }
    T& top() { return items[count - 1]; }
    bool empty() const { return count == 0; }
};

using ExprWork = WorkStack<const ExprNode*>;

bool is_scalar_literal(const ExprNode* e) {
    return e->kind == EXPR_INT || e->kind == EXPR_FLOAT || e->kind == EXPR_STRING || e->kind == EXPR_BOOL;
}

bool is_plain_name(const ExprNode* e) {
    return e && e->kind == EXPR_IDENT && e->name;
}

}  // namespace

// ---- target conditions ------------------------------------------------------

bool is_target_condition(const ExprNode* expr) {
    ExprWork work;
    work.push(expr);
    while (!work.empty()) {
        const ExprNode* e = work.pop();
        if (!e) return false;
        switch (e->kind) {
        case EXPR_INT: case EXPR_FLOAT: case EXPR_STRING: case EXPR_BOOL: case EXPR_IDENT:
            break;
        case EXPR_BINARY:
            work.push(e->left);
            work.push(e->right);
            break;
        case EXPR_UNARY:
            if (e->op == OP_DEREF) return false;
            work.push(e->operand);
            break;
        case EXPR_CALL:
            if (!is_plain_name(e->callee) || strncmp(e->callee->name, "target_", 7) != 0 || e->arg_count != 0)
                return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

int32_t target_builtin_value(BuiltinId id, TargetFacts facts) {
    switch (id) {
    case BUILTIN_TARGET_WINDOWS: return facts.kind == TARGET_KIND_WINDOWS;
    case BUILTIN_TARGET_LINUX: return facts.kind == TARGET_KIND_LINUX;
    case BUILTIN_TARGET_FREESTANDING: return facts.kind == TARGET_KIND_FREESTANDING;
    case BUILTIN_TARGET_64BIT: return facts.is_64bit;
    case BUILTIN_TARGET_ARM64: return facts.arm64;
    case BUILTIN_TARGET_ANDROID: return facts.android;
    case BUILTIN_OS_KIND: return facts.kind;
    default: return -1;
    }
}

// The value of an argument-less call of a plain name: a target_* query, else
// undecided.
static int32_t target_query(TargetFacts target, const ExprNode* call) {
    if (!is_plain_name(call->callee) || call->arg_count != 0 || call->builtin == BUILTIN_OS_KIND) return -1;
    return target_builtin_value(call->builtin, target);
}

static bool is_logic_binary(const ExprNode* e) {
    return e && e->kind == EXPR_BINARY && (e->op == OP_AND || e->op == OP_OR);
}

static bool is_not(const ExprNode* e) {
    return e && e->kind == EXPR_UNARY && e->op == OP_NOT;
}

// The fold runs bottom-up over the &&, || and ! nodes with its own stack.
// Each result carries, besides the value, whether its expression is a target
// condition (is_target_condition), which && and || need of their left side:
// computing that alongside, instead of asking again at every level, keeps a
// long chain linear.
namespace {
struct FoldFrame {
    const ExprNode* e;
    int32_t left_value;     // a binary node's folded left side, once known
    bool left_is_condition;
    bool left_done;
};
}  // namespace

int32_t eval_target_condition(TargetFacts target, const ExprNode* cond) {
    WorkStack<FoldFrame> frames;
    frames.push(FoldFrame{cond, 0, false, false});
    int32_t value = 0;          // the result just finished, travelling up
    bool is_condition = false;
    bool finished = false;
    for (;;) {
        if (!finished) {
            const ExprNode* e = frames.top().e;
            if (is_logic_binary(e)) {
                frames.push(FoldFrame{e->left, 0, false, false});
                continue;
            }
            if (is_not(e)) {
                frames.push(FoldFrame{e->operand, 0, false, false});
                continue;
            }
            // A leaf of the fold.
            value = -1;
            if (e && e->kind == EXPR_BOOL) value = e->bool_value ? 1 : 0;
            else if (e && e->kind == EXPR_CALL) value = target_query(target, e);
            is_condition = is_target_condition(e);
            frames.pop();
            finished = true;
            continue;
        }
        if (frames.empty()) return value;
        FoldFrame& parent = frames.top();
        const ExprNode* e = parent.e;
        if (is_not(e)) {
            if (value >= 0) value = !value;
            // !x is a target condition exactly when x is.
            frames.pop();
            continue;
        }
        if (!parent.left_done) {
            parent.left_value = value;
            parent.left_is_condition = is_condition;
            parent.left_done = true;
            frames.push(FoldFrame{e->right, 0, false, false});
            finished = false;
            continue;
        }
        int32_t a = parent.left_value, b = value;
        if (e->op == OP_AND) {
            if (a == 0) value = 0;
            else if (a == 1) value = b;
            else value = (b == 0 && parent.left_is_condition) ? 0 : -1;
        } else {
            if (a == 1) value = 1;
            else if (a == 0) value = b;
            else value = (b == 1 && parent.left_is_condition) ? 1 : -1;
        }
        is_condition = parent.left_is_condition && is_condition;
        frames.pop();
    }
}

// ---- leaving and dead block tails -------------------------------------------

bool stmts_always_leave(TargetFacts target, const Stmt* stmt) {
    if (!stmt) return false;
    switch (stmt->kind) {
    case STMT_RETURN: case STMT_STOP:
        return true;
    case STMT_BLOCK:
        for (uint64_t i = 0; i < stmt->stmt_count; i++)
            if (stmts_always_leave(target, stmt->stmts[i])) return true;
        return false;
    case STMT_IF: {
        bool undecided_leave = true;   // every undecided arm so far leaves
        for (uint64_t i = 0; i < stmt->arm_count; i++) {
            int32_t decided = eval_target_condition(target, stmt->arms[i].cond);
            if (decided == 0) continue;
            bool leaves = undecided_leave && stmts_always_leave(target, stmt->arms[i].block);
            if (decided == 1) return leaves;
            undecided_leave = leaves;
        }
        return undecided_leave && stmt->else_block && stmts_always_leave(target, stmt->else_block);
    }
    default:
        return false;
    }
}

int64_t block_last_label(const Stmt* block) {
    if (!block || block->kind != STMT_BLOCK) return -1;
    for (uint64_t i = block->stmt_count; i > 0; i--)
        if (block->stmts[i - 1] && block->stmts[i - 1]->kind == STMT_LABEL) return (int64_t)(i - 1);
    return -1;
}

bool block_rest_is_dead_at(TargetFacts target, const Stmt* block, uint64_t index, int64_t last_label) {
    if (!block || block->kind != STMT_BLOCK || index >= block->stmt_count) return false;
    if (last_label > (int64_t)index) return false;
    return stmts_always_leave(target, block->stmts[index]);
}

// Whether s may reach the condition of the repeat loop around it past a
// declaration. Inside an inner loop only labels count (its continues are its
// own); whether an inner loop's body holds a label is kept in memo, so that
// nested repeat loops walk each statement at most twice in all.
static bool skips_declarations(const Stmt* s, bool inner_loop, PtrIndex* memo) {
    if (!s) return false;
    switch (s->kind) {
    case STMT_CONTINUE: return !inner_loop;
    case STMT_LABEL: return true;
    case STMT_BLOCK:
        for (uint64_t i = 0; i < s->stmt_count; i++)
            if (skips_declarations(s->stmts[i], inner_loop, memo)) return true;
        return false;
    case STMT_IF:
        for (uint64_t i = 0; i < s->arm_count; i++)
            if (skips_declarations(s->arms[i].block, inner_loop, memo)) return true;
        return skips_declarations(s->else_block, inner_loop, memo);
    case STMT_WHILE: case STMT_FOR_RANGE: case STMT_FOR_IN: case STMT_REPEAT: {
        if (!s->body) return false;
        uint64_t known = ptr_index_find(memo, s->body);
        if (known != NAME_INDEX_NONE) return known != 0;
        bool label = skips_declarations(s->body, true, memo);
        ptr_index_add(memo, s->body, label);
        return label;
    }
    default:
        return false;
    }
}

bool repeat_may_skip_declarations(const Stmt* body, PtrIndex* memo) { return skips_declarations(body, false, memo); }

bool stmt_declaration(const Stmt* stmt, const char** name, TypeRef** type) {
    if (!stmt) return false;
    if (stmt->kind == STMT_VAR) {
        *name = stmt->name;
        *type = stmt->decl_type;
        if ((!*type || (*type)->kind == TYPE_INFERRED) && stmt->init) *type = stmt->init->type;
        return true;
    }
    if (stmt->kind == STMT_ASSIGN && stmt->declares && stmt->target && stmt->target->kind == EXPR_IDENT) {
        *name = stmt->target->name;
        *type = stmt->target->type;
        return true;
    }
    return false;
}

uint64_t block_live_count(TargetFacts target, const Stmt* block) {
    int64_t last_label = block_last_label(block);
    for (uint64_t i = 0; i < block->stmt_count; i++)
        if (block_rest_is_dead_at(target, block, i, last_label)) return i + 1;
    return block->stmt_count;
}

bool block_rest_is_dead(TargetFacts target, const Stmt* block, uint64_t index) {
    if (!block || block->kind != STMT_BLOCK || index >= block->stmt_count) return false;
    if (!stmts_always_leave(target, block->stmts[index])) return false;
    for (uint64_t i = index + 1; i < block->stmt_count; i++)
        if (block->stmts[i] && block->stmts[i]->kind == STMT_LABEL) return false;
    return true;
}

// ---- the built-in routine table ---------------------------------------------

constexpr BuiltinRoutine builtin_routines[BUILTIN_ROUTINE_COUNT] = {
    {"sin_f64", "__m.sin"},
    {"cos_f64", "__m.cos"},
    {"tan_f64", "__m.tan"},
    {"asin_f64", "__m.asin"},
    {"acos_f64", "__m.acos"},
    {"atan_f64", "__m.atan"},
    {"atan2_f64", "__m.atan2"},
    {"exp_f64", "__m.exp"},
    {"log_f64", "__m.ln"},
    {"log10_f64", "__m.log10"},
    {"pow_f64", "__m.pow"},
    {"floor_f64", "__m.floor"},
    {"ceil_f64", "__m.ceil"},
    {"round_f64", "__m.round"},
    {"fmod_f64", "__m.fmod"},
    {"print_f64", "__rt.print_f64"},
    {"str_from_f64", "__rt.str_from_f64"},
    {"stdout_handle", "__rt.stdout_handle"},
    {"stderr_handle", "__rt.stderr_handle"},
    {"file_open", "__rt.file_open"},
    {"file_close", "__rt.file_close"},
    {"file_read_byte", "__rt.file_read_byte"},
    {"file_write_byte", "__rt.file_write_byte"},
    {"file_write_str", "__rt.file_write_str"},
    {"stdin_read_byte", "__rt.stdin_read_byte"},
    {"stdin_eof", "__rt.stdin_eof"},
    {"arg_count", "__rt.arg_count"},
    {"arg_at", "__rt.arg_at"},
    {"str_concat", "__rt.str_concat"},
    {"str_free", "__rt.str_free"},
    {"halt", "__rt.halt"},
    {"android_activity", "__rt.android_activity"},
    {"android_window", "__rt.android_window"},
    {"android_input_queue", "__rt.android_input_queue"},
    {"android_status", "__rt.android_status"},
    {"android_window_use", "__rt.android_window_use"},
    {"android_queue_use", "__rt.android_queue_use"},
    {"android_before_error_screen", "__rt.android_before_error_screen"},
};

namespace {

constexpr int text_order(const char* a, const char* b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

// The rows in strcmp order of their built-in names, worked out when compiling.
struct RoutineOrder {
    uint8_t rows[BUILTIN_ROUTINE_COUNT];
};

constexpr RoutineOrder routine_order() {
    RoutineOrder order = {};
    for (int i = 0; i < BUILTIN_ROUTINE_COUNT; i++) {
        int j = i;
        while (j > 0 && text_order(builtin_routines[order.rows[j - 1]].builtin, builtin_routines[i].builtin) > 0) {
            order.rows[j] = order.rows[j - 1];
            j--;
        }
        order.rows[j] = (uint8_t)i;
    }
    return order;
}

constexpr RoutineOrder routines_by_name = routine_order();

// For each first byte, the span of rows in name order whose names start with
// it: most names asked about are the program's own and share no first byte
// with a built-in, so they are answered without a comparison.
struct RoutineSpans {
    uint8_t start[256];
    uint8_t end[256];
};

constexpr RoutineSpans routine_spans() {
    RoutineSpans spans = {};
    for (int i = 0; i < BUILTIN_ROUTINE_COUNT; i++) {
        unsigned char first = (unsigned char)builtin_routines[routines_by_name.rows[i]].builtin[0];
        if (spans.end[first] == 0) spans.start[first] = (uint8_t)i;
        spans.end[first] = (uint8_t)(i + 1);
    }
    return spans;
}

constexpr RoutineSpans routines_by_first = routine_spans();

}  // namespace

const char* builtin_routine(const char* name) {
    if (!name) return nullptr;
    // A binary search over the rows of the name's first byte, in name order;
    // the first row of a name answers, as a scan in table order would.
    unsigned char first = (unsigned char)name[0];
    int low = routines_by_first.start[first], high = routines_by_first.end[first];
    int end = high;
    while (low < high) {
        int middle = (low + high) / 2;
        if (strcmp(builtin_routines[routines_by_name.rows[middle]].builtin, name) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    if (low < end) {
        const BuiltinRoutine& row = builtin_routines[routines_by_name.rows[low]];
        if (strcmp(row.builtin, name) == 0) return row.routine;
    }
    return nullptr;
}

const char* const pure_int_intrinsics[PURE_INT_INTRINSIC_COUNT] = {
    "wrap_add", "wrap_sub", "wrap_mul", "bit_and", "bit_or", "bit_xor", "shift_left", "shift_right", "bit_not",
};

bool is_pure_int_intrinsic(const char* name) {
    if (!name) return false;
    for (const char* intrinsic : pure_int_intrinsics)
        if (strcmp(intrinsic, name) == 0) return true;
    return false;
}

// ---- reachability -----------------------------------------------------------

void reach_add(ReachSet* set, const char* name) {
    if (!name) return;
    if (const char* routine = builtin_routine(name)) name = routine;
    // One probe both asks and adds: a name already there keeps its place.
    if (!name_index_add(&set->index, name, set->count)) return;
    if (set->count == set->capacity) {
        uint64_t capacity = set->capacity ? set->capacity * 2 : 64;
        if (capacity > SIZE_MAX / sizeof(const char*)) out_of_memory(SIZE_MAX);
        set->names = (const char**)xrealloc(set->names, (size_t)(capacity * sizeof(const char*)));
        set->capacity = capacity;
    }
    set->names[set->count++] = name;
}

bool reach_has(const ReachSet* set, const char* name) {
    return name && name_index_find(&set->index, name) != NAME_INDEX_NONE;
}

void reach_free(ReachSet* set) {
    free(set->names);
    name_index_free(&set->index);
    set->names = nullptr;
    set->count = 0;
    set->capacity = 0;
}

void reach_own_functions(const DeclList* decls, TargetFacts target, NameIndex* index, const char* const* names,
                         Decl* const* bodies, uint64_t count, uint8_t* reached) {
    ReachSet set = {};
    set.target = target;
    for (uint64_t i = 0; i < decls->count; i++) {
        const Decl* d = decls->items[i];
        if (d->kind == DECL_STMT && d->stmt) reach_stmt(d->stmt, &set);
    }
    reach_add(&set, "main");
    reach_add(&set, "__rt.chain");
    static const char* const hooks[] = {"system_write", "system_alloc", "system_free", "system_exit"};
    static const char* const heap[] = {"__rt.heap_alloc", "__rt.heap_free", "__rt.heap_realloc"};
    if (target.kind == TARGET_KIND_FREESTANDING) {
        for (const char* hook : hooks) reach_add(&set, hook);
    } else {
        for (const char* routine : heap) reach_add(&set, routine);
    }
    for (uint64_t i = 0; i < set.count; i++) {
        int32_t found = own_function_find(index, names, count, set.names[i]);
        if (found < 0 || reached[found]) continue;
        reached[found] = 1;
        reach_stmt(bodies[found]->body, &set);
    }
    reach_free(&set);
}

// A walk in the order of the recursive definition: a node is handled when it
// is taken from the stack and its children are pushed last first, so they are
// taken, and their names added, left to right.
void reach_expr(const ExprNode* expr, ReachSet* set) {
    ExprWork work;
    // Literals, and names that are not functions, add nothing: they are not
    // kept.
    auto push = [&work](const ExprNode* e) {
        if (!e || expr_kind_is_literal(e->kind) || (e->kind == EXPR_IDENT && !(e->type && e->type->kind == TYPE_FN))) return;
        work.push(e);
    };
    push(expr);
    while (!work.empty()) {
        const ExprNode* e = work.pop();
        switch (e->kind) {
        case EXPR_IDENT:
            // A function used as a value.
            if (e->type && e->type->kind == TYPE_FN) reach_add(set, e->name);
            break;
        case EXPR_BINARY:
            push(e->right);
            push(e->left);
            break;
        case EXPR_UNARY:
            push(e->operand);
            break;
        case EXPR_CALL:
            for (uint64_t i = e->arg_count; i > 0; i--) push(e->args[i - 1]);
            if (is_plain_name(e->callee)) reach_add(set, e->callee->name);
            else push(e->callee);
            break;
        case EXPR_FIELD:
            if (!e->is_enum_variant) push(e->object);
            break;
        case EXPR_INDEX:
            push(e->index);
            push(e->object);
            break;
        case EXPR_PIECE:
            push(e->end);
            push(e->start);
            push(e->object);
            break;
        case EXPR_STRUCT_LITERAL:
            for (uint64_t i = e->init_count; i > 0; i--) push(e->inits[i - 1].value);
            break;
        case EXPR_ARRAY_LITERAL:
            for (uint64_t i = e->element_count; i > 0; i--) push(e->elements[i - 1]);
            break;
        case EXPR_CAST: case EXPR_CONVERT:
            push(e->value);
            break;
        default:
            break;
        }
    }
}

// The walk of reach_stmt, answering stmts_always_leave for the statement as
// it goes: the walk takes exactly the parts that answer depends on (the arms
// not ruled out, and a block up to where its rest is dead), so no statement is
// asked twice and a block's dead tail is found in one pass.
static bool reach_walk_stmt(const Stmt* s, ReachSet* set) {
    if (!s) return false;
    switch (s->kind) {
    case STMT_VAR:
        reach_expr(s->init, set);
        return false;
    case STMT_ASSIGN:
        reach_expr(s->target, set);
        reach_expr(s->value, set);
        return false;
    case STMT_EXPR:
        reach_expr(s->expr, set);
        return false;
    case STMT_RETURN: case STMT_STOP:
        reach_expr(s->value, set);
        return true;
    case STMT_IF: {
        bool undecided_leave = true;
        for (uint64_t i = 0; i < s->arm_count; i++) {
            int32_t decided = eval_target_condition(set->target, s->arms[i].cond);
            if (decided == 0) continue;
            if (decided == -1) reach_expr(s->arms[i].cond, set);
            bool leaves = reach_walk_stmt(s->arms[i].block, set);
            if (decided == 1) return undecided_leave && leaves;
            undecided_leave = undecided_leave && leaves;
        }
        bool else_leaves = reach_walk_stmt(s->else_block, set);
        return undecided_leave && s->else_block && else_leaves;
    }
    case STMT_WHILE:
        reach_expr(s->cond, set);
        reach_walk_stmt(s->body, set);
        return false;
    case STMT_FOR_RANGE:
        reach_expr(s->start, set);
        reach_expr(s->limit, set);
        reach_expr(s->step, set);
        reach_walk_stmt(s->body, set);
        return false;
    case STMT_FOR_IN:
        reach_expr(s->iterable, set);
        reach_walk_stmt(s->body, set);
        return false;
    case STMT_REPEAT:
        reach_walk_stmt(s->body, set);
        reach_expr(s->cond, set);
        return false;
    case STMT_BLOCK: {
        // The labels after a statement that leaves are looked for only then,
        // each statement at most once: scanned is where the search stopped,
        // label the last label it found before there (or -1).
        uint64_t count = s->stmt_count, scanned = 0;
        int64_t label = -1;
        bool any_leaves = false;
        for (uint64_t i = 0; i < count; i++) {
            if (i + 1 < count) __builtin_prefetch(s->stmts[i + 1]);
            if (!reach_walk_stmt(s->stmts[i], set)) continue;
            any_leaves = true;
            if (label > (int64_t)i) continue;
            if (scanned < i + 1) scanned = i + 1;
            while (scanned < count && !(s->stmts[scanned] && s->stmts[scanned]->kind == STMT_LABEL)) scanned++;
            if (scanned == count) break;   // no label after it: the rest is dead
            label = (int64_t)scanned++;
        }
        return any_leaves;
    }
    default:   // break, continue, goto, label, include, verify
        return false;
    }
}

void reach_stmt(const Stmt* stmt, ReachSet* set) {
    reach_walk_stmt(stmt, set);
}

// ---- measures of expressions --------------------------------------------------

int32_t expr_inline_size(const ExprNode* expr) {
    ExprWork work;
    work.push(expr);
    int64_t size = 0;
    while (!work.empty()) {
        const ExprNode* e = work.pop();
        if (!e) continue;
        switch (e->kind) {
        case EXPR_INT: case EXPR_FLOAT: case EXPR_STRING: case EXPR_BOOL: case EXPR_IDENT:
            size += 1;
            break;
        case EXPR_UNARY:
            size += 1;
            work.push(e->operand);
            break;
        case EXPR_BINARY:
            size += 1;
            work.push(e->left);
            work.push(e->right);
            break;
        case EXPR_CAST:
            size += 1;
            work.push(e->value);
            break;
        case EXPR_INDEX:
            size += 1;
            work.push(e->object);
            work.push(e->index);
            break;
        case EXPR_FIELD:
            size += 1;
            if (!e->is_enum_variant) work.push(e->object);
            break;
        case EXPR_CALL:
            size += 3;
            work.push(e->callee);
            for (uint64_t i = 0; i < e->arg_count; i++) work.push(e->args[i]);
            break;
        default:
            size += 1000;
            break;
        }
        // Beyond the i32 range the size stays at its largest value.
        if (size >= INT32_MAX) return INT32_MAX;
    }
    return (int32_t)size;
}

bool expr_calls(const ExprNode* expr, const char* name) {
    if (!name) return false;
    ExprWork work;
    work.push(expr);
    while (!work.empty()) {
        const ExprNode* e = work.pop();
        if (!e) continue;
        switch (e->kind) {
        case EXPR_UNARY:
            work.push(e->operand);
            break;
        case EXPR_BINARY:
            work.push(e->left);
            work.push(e->right);
            break;
        case EXPR_CALL:
            if (is_plain_name(e->callee) && strcmp(e->callee->name, name) == 0) return true;
            for (uint64_t i = 0; i < e->arg_count; i++) work.push(e->args[i]);
            break;
        case EXPR_FIELD:
            if (!e->is_enum_variant) work.push(e->object);
            break;
        case EXPR_CAST:
            work.push(e->value);
            break;
        case EXPR_INDEX:
            work.push(e->object);
            work.push(e->index);
            break;
        default:
            break;
        }
    }
    return false;
}

bool expr_only_intrinsics(const ExprNode* expr) {
    ExprWork work;
    work.push(expr);
    while (!work.empty()) {
        const ExprNode* e = work.pop();
        if (!e) continue;
        switch (e->kind) {
        case EXPR_UNARY:
            work.push(e->operand);
            break;
        case EXPR_BINARY:
            work.push(e->left);
            work.push(e->right);
            break;
        case EXPR_CALL:
            if (!is_plain_name(e->callee) || !is_pure_int_intrinsic(e->callee->name)) return false;
            for (uint64_t i = 0; i < e->arg_count; i++) work.push(e->args[i]);
            break;
        case EXPR_FIELD:
            if (!e->is_enum_variant) work.push(e->object);
            break;
        case EXPR_CAST:
            work.push(e->value);
            break;
        case EXPR_INDEX:
            work.push(e->object);
            work.push(e->index);
            break;
        default:
            break;
        }
    }
    return true;
}

bool expr_has_complex_part(const ExprNode* expr) {
    ExprWork work;
    work.push(expr);
    while (!work.empty()) {
        const ExprNode* e = work.pop();
        if (!e) continue;
        if (is_scalar_literal(e) || e->kind == EXPR_IDENT) continue;
        switch (e->kind) {
        case EXPR_UNARY:
            work.push(e->operand);
            break;
        case EXPR_BINARY:
            work.push(e->left);
            work.push(e->right);
            break;
        case EXPR_FIELD:
            if (!e->is_enum_variant) work.push(e->object);
            break;
        case EXPR_INDEX:
            work.push(e->object);
            work.push(e->index);
            break;
        case EXPR_CAST:
            work.push(e->value);
            break;
        default:
            return true;
        }
    }
    return false;
}

// ---- division by constants ----------------------------------------------------

// Signed division by a constant as in Hacker's Delight, on unsigned 64-bit
// values throughout so that every host computes the same numbers.
void sdiv_magic(uint64_t divisor, uint64_t* multiplier, int32_t* shift) {
    const uint64_t two63 = (uint64_t)1 << 63;
    uint64_t d = divisor;
    uint64_t q2 = two63 / d, r2 = two63 - q2 * d;
    uint64_t anc = q2 * d - 1;
    uint64_t q1 = two63 / anc, r1 = two63 - q1 * anc;
    int32_t p = 63;
    for (;;) {
        q1 *= 2;
        r1 *= 2;
        if (r1 >= anc) {
            q1++;
            r1 -= anc;
        }
        q2 *= 2;
        r2 *= 2;
        if (r2 >= d) {
            q2++;
            r2 -= d;
        }
        uint64_t delta = d - r2;
        if (q1 > delta || (q1 == delta && r1 != 0)) break;
        p++;
    }
    *multiplier = q2 + 1;
    *shift = p - 63;
}

// Unsigned division by a constant: the magic multiplier and L as in Hacker's
// Delight, found by long division on 64-bit words.
// With L as above and s = L - 1, m = floor(2^(64+s) / d) + 1 is below 2^64
// (2^s < d), and m * d exceeds 2^(64+s) by e = d - (2^(64+s) mod d); when
// e * n stays below 2^(64+s) for every n below 2^bits, that is when e is at
// most 2^(64+s-bits), the high half of n * m shifted right by s is n / d.
bool udiv_magic_below(uint64_t divisor, int32_t bits, uint64_t* multiplier, int32_t* shift) {
    if (divisor < 3 || (divisor & (divisor - 1)) == 0 || bits < 1 || bits > 64) return false;
    int32_t width = 0;
    for (uint64_t v = divisor - 1; v; v >>= 1) width++;
    int32_t s = width - 1;
    // Long division of 2^s followed by 64 zero bits; 2^s < d.
    uint64_t remainder = (uint64_t)1 << s;
    uint64_t quotient = 0;
    for (int i = 0; i < 64; i++) {
        uint64_t carry = remainder >> 63;
        remainder <<= 1;
        quotient <<= 1;
        if (carry || remainder >= divisor) {
            remainder -= divisor;
            quotient |= 1;
        }
    }
    uint64_t excess = divisor - remainder;
    int32_t room = 64 + s - bits;
    if (room < 64 && excess > ((uint64_t)1 << room)) return false;
    *multiplier = quotient + 1;
    *shift = s;
    return true;
}

bool udiv_magic_short(uint64_t divisor, uint64_t* multiplier, int32_t* shift) {
    return udiv_magic_below(divisor, 64, multiplier, shift);
}

// d = 2^z * o with o odd: n / d is (n >> z) / o, and n >> z is below
// 2^(64-z), for which o always has a 64-bit multiplier (e is at most o, which
// is at most 2^(s+1)).
bool udiv_magic_even(uint64_t divisor, int32_t* pre_shift, uint64_t* multiplier, int32_t* shift) {
    if (divisor < 6 || (divisor & 1) || (divisor & (divisor - 1)) == 0) return false;
    int32_t z = __builtin_ctzll(divisor);
    if (!udiv_magic_below(divisor >> z, 64 - z, multiplier, shift)) return false;
    *pre_shift = z;
    return true;
}

// With p = 32 + l and m = floor(2^p / d) + 1, m * d exceeds 2^p by
// e = d - (2^p mod d); when e is at most 2^l, (n * m) >> p is n / d for every
// n below 2^32. The smallest such l gives the smallest multiplier; one below
// 2^32 needs 2^l < d, so p stays under 64.
bool udiv32_magic(uint64_t divisor, uint64_t* multiplier, int32_t* shift) {
    if (divisor < 3 || divisor > 0xFFFFFFFFull || (divisor & (divisor - 1)) == 0) return false;
    for (int32_t l = 0; ((uint64_t)1 << l) < divisor; l++) {
        uint64_t power = (uint64_t)1 << (32 + l);
        uint64_t m = power / divisor + 1;
        uint64_t excess = divisor - power % divisor;
        if (excess > ((uint64_t)1 << l)) continue;
        if (m > 0xFFFFFFFFull) return false;
        *multiplier = m;
        *shift = 32 + l;
        return true;
    }
    return false;
}

uint64_t udiv_magic(uint64_t divisor, int32_t* shift) {
    int32_t bits = 0;
    for (uint64_t v = divisor - 1; v; v >>= 1) bits++;
    // floor(2^64 * (2^bits - d) / d) by long division; 2^bits - d < d.
    uint64_t remainder = bits == 64 ? 0 - divisor : ((uint64_t)1 << bits) - divisor;
    uint64_t quotient = 0;
    for (int i = 0; i < 64; i++) {
        uint64_t carry = remainder >> 63;
        remainder <<= 1;
        quotient <<= 1;
        if (carry || remainder >= divisor) {
            remainder -= divisor;
            quotient |= 1;
        }
    }
    *shift = bits;
    return quotient + 1;
}
