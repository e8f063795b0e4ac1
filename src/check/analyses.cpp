// Small analyses of bodies shared by the checker: whether control can reach
// the end of a statement, structs that contain themselves, the names a closure
// body reads (and their rewriting into environment fields), labels, and a few
// predicates on expressions.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "check/check.h"
#include "front/ast_walk.h"

// ---- control flow -------------------------------------------------------------

static bool is_bool_literal(const ExprNode* e, uint8_t value) {
    return e && e->kind == EXPR_BOOL && e->bool_value == value;
}

bool check_has_break(const Stmt* s) {
    if (!s) return false;
    switch (s->kind) {
    case STMT_BREAK:
        return true;
    case STMT_BLOCK:
        for (uint64_t i = 0; i < s->stmt_count; i++)
            if (check_has_break(s->stmts[i])) return true;
        return false;
    case STMT_IF:
        for (uint64_t i = 0; i < s->arm_count; i++)
            if (check_has_break(s->arms[i].block)) return true;
        return check_has_break(s->else_block);
    default:
        return false;
    }
}

bool check_never_falls_through(const Stmt* s) {
    if (!s) return false;
    switch (s->kind) {
    case STMT_RETURN:
    case STMT_STOP:
        return true;
    case STMT_BLOCK:
        for (uint64_t i = 0; i < s->stmt_count; i++)
            if (check_never_falls_through(s->stmts[i])) return true;
        return false;
    case STMT_IF:
        if (!s->else_block || !check_never_falls_through(s->else_block)) return false;
        for (uint64_t i = 0; i < s->arm_count; i++)
            if (!check_never_falls_through(s->arms[i].block)) return false;
        return true;
    case STMT_WHILE:
        return is_bool_literal(s->cond, 1) && !check_has_break(s->body);
    case STMT_REPEAT:
        return check_never_falls_through(s->body) || (is_bool_literal(s->cond, 0) && !check_has_break(s->body));
    default:
        return false;
    }
}

// ---- structs that contain themselves by value ------------------------------------

namespace {

enum { UNVISITED, IN_PROGRESS, DONE };

// A struct being visited and the next of its fields to follow.
struct CycleFrame {
    uint64_t index;
    uint64_t field;
};

bool is_plain_struct(const Decl* d) { return d->kind == DECL_STRUCT && d->type_param_count == 0; }

}  // namespace

// A depth-first search with a work stack of its own, so that a long chain of
// structs holding each other by value cannot exhaust the machine stack.
void check_struct_cycles(Checker* c, DeclList* decls) {
    if (!decls || decls->count == 0) return;
    uint64_t count = decls->count;
    uint8_t* state = (uint8_t*)xcalloc(count, 1);
    NameIndex first = {};   // name -> the first plain struct of that name
    uint64_t structs = 0;
    for (uint64_t i = 0; i < count; i++) structs += check_decl_kind(c, decls, i) == DECL_STRUCT;
    name_index_reserve(&first, structs);
    for (uint64_t i = 0; i < count; i++) {
        state[i] = DONE;
        if (check_decl_kind(c, decls, i) != DECL_STRUCT) continue;
        const Decl* d = decls->items[i];
        if (is_plain_struct(d)) state[i] = UNVISITED;
        if (is_plain_struct(d) && d->name) name_index_add(&first, d->name, i);
    }
    CycleFrame* stack = nullptr;
    uint64_t depth = 0, capacity = 0;
    bool reported = false;
    for (uint64_t root = 0; root < count && !reported; root++) {
        if (state[root] != UNVISITED) continue;
        array_grow((void**)&stack, depth, &capacity, sizeof(CycleFrame), 16);
        stack[depth++] = CycleFrame{root, 0};
        state[root] = IN_PROGRESS;
        while (depth && !reported) {
            CycleFrame* top = &stack[depth - 1];
            const Decl* d = decls->items[top->index];
            if (top->field >= d->field_count) {
                state[top->index] = DONE;
                depth--;
                continue;
            }
            const TypeRef* t = d->fields[top->field++].type;
            if (!t || t->kind != TYPE_NAMED || !t->name || t->arg_count) continue;
            uint64_t next = name_index_find(&first, t->name);
            if (next == NAME_INDEX_NONE) continue;
            if (state[next] == IN_PROGRESS) {
                Decl* met = decls->items[next];
                c->current_file = met->file;
                type_free(check_error(c, met->line, met->column,
                                      "struct '%s' cannot contain itself by value (directly or through another struct) "
                                      "-- infinite size; use a pointer (*%s) instead",
                                      met->name, met->name));
                reported = true;
            } else if (state[next] == UNVISITED) {
                state[next] = IN_PROGRESS;
                array_grow((void**)&stack, depth, &capacity, sizeof(CycleFrame), 16);
                stack[depth++] = CycleFrame{next, 0};
            }
        }
    }
    free(stack);
    name_index_free(&first);
    free(state);
}

// ---- name lists ---------------------------------------------------------------------

// A list of more than this many names is searched through its index.
enum { NAME_LIST_SCAN_MAX = 8 };

bool name_list_has(const NameList* list, const char* name) {
    if (list->indexed == list->count && list->count > NAME_LIST_SCAN_MAX)
        return name_index_find(&list->index, name) != NAME_INDEX_NONE;
    for (uint64_t i = 0; i < list->count; i++)
        if (strcmp(list->items[i], name) == 0) return true;
    return false;
}

void name_list_push(NameList* list, const char* name, uint64_t first_capacity) {
    array_grow((void**)&list->items, list->count, &list->capacity, sizeof(char*), first_capacity);
    list->items[list->count++] = xstrdup(name);
    if (list->count > NAME_LIST_SCAN_MAX)
        for (; list->indexed < list->count; list->indexed++) name_index_add(&list->index, list->items[list->indexed], 1);
}

void name_set_add(NameList* list, const char* name) {
    if (!name || name_list_has(list, name)) return;
    name_list_push(list, name, 16);
}

void name_list_free(NameList* list) {
    for (uint64_t i = 0; i < list->count; i++) free(list->items[i]);
    free(list->items);
    name_index_free(&list->index);
    list->items = nullptr;
    list->count = list->capacity = list->indexed = 0;
}

// ---- free names of closure bodies ---------------------------------------------------

static void closure_free_names(const Decl* fn, NameList* read);

// The names a tree reads (in the order of their first reading) and, for a
// statement tree, the names it declares. A closure literal inside adds what
// its own body reads and does not declare.
static void free_names(const Stmt* stmt, const ExprNode* expr, NameList* read, NameList* declared) {
    tree_walk(
        stmt, expr,
        [read](const ExprNode* e) {
            if (e->kind == EXPR_IDENT) name_set_add(read, e->name);
            if (e->kind == EXPR_CLOSURE) closure_free_names(e->function_decl, read);
            return e->kind != EXPR_IDENT && e->kind != EXPR_CLOSURE;
        },
        [declared](const Stmt* s) {
            if (s->kind == STMT_VAR) name_set_add(declared, s->name);
            if (s->kind == STMT_FOR_RANGE || s->kind == STMT_FOR_IN) name_set_add(declared, s->var_name);
            if (s->kind == STMT_ASSIGN && s->may_declare && s->target && s->target->kind == EXPR_IDENT)
                name_set_add(declared, s->target->name);
            return true;
        });
}

// The free names of a closure literal's function: what its body reads, less
// its parameters and what it declares.
static void closure_free_names(const Decl* fn, NameList* read) {
    if (!fn) return;
    NameList inner_read = {}, inner_declared = {};
    for (uint64_t i = 0; i < fn->param_count; i++) name_set_add(&inner_declared, fn->params[i].name);
    check_free_names_stmt(fn->body, &inner_read, &inner_declared);
    for (uint64_t i = 0; i < inner_read.count; i++)
        if (!name_list_has(&inner_declared, inner_read.items[i])) name_set_add(read, inner_read.items[i]);
    name_list_free(&inner_read);
    name_list_free(&inner_declared);
}

void check_free_names_expr(const ExprNode* e, NameList* read) {
    NameList none = {};
    free_names(nullptr, e, read, &none);
    name_list_free(&none);
}

void check_free_names_stmt(const Stmt* s, NameList* read, NameList* declared) {
    free_names(s, nullptr, read, declared);
}

// ---- rewriting captured names ----------------------------------------------------------

static void capture_closure(Decl* fn, const NameList* captured);

// Rewrites every use of a captured name in a tree into the field of the
// environment `__e` that holds it.
static void capture(Stmt* stmt, ExprNode* expr, const NameList* captured) {
    tree_walk(
        stmt, expr,
        [captured](ExprNode* e) {
            if (e->kind == EXPR_CLOSURE) capture_closure(e->function_decl, captured);
            if (e->kind == EXPR_IDENT && name_list_has(captured, e->name)) {
                char* name = e->name;   // the name becomes the field's
                e->name = nullptr;
                e->kind = EXPR_FIELD;
                e->object = expr_ident("__e", e->line, e->column);
                e->field_name = name;
                e->is_enum_variant = 0;
                return false;
            }
            return e->kind != EXPR_IDENT && e->kind != EXPR_CLOSURE;
        },
        [](Stmt*) { return true; });
}

// A nested closure keeps the names it declares itself: only the others are
// rewritten inside it.
static void capture_closure(Decl* fn, const NameList* captured) {
    if (!fn) return;
    NameList read = {}, declared = {};
    for (uint64_t i = 0; i < fn->param_count; i++) name_set_add(&declared, fn->params[i].name);
    check_free_names_stmt(fn->body, &read, &declared);
    NameList remaining = {};
    for (uint64_t i = 0; i < captured->count; i++)
        if (!name_list_has(&declared, captured->items[i])) name_set_add(&remaining, captured->items[i]);
    check_capture_stmt(fn->body, &remaining);
    name_list_free(&read);
    name_list_free(&declared);
    name_list_free(&remaining);
}

void check_capture_expr(ExprNode* e, const NameList* captured) {
    capture(nullptr, e, captured);
}

void check_capture_stmt(Stmt* s, const NameList* captured) {
    capture(s, nullptr, captured);
}

// ---- labels -------------------------------------------------------------------------------

static LabelSet labels;

LabelSet check_labels_swap(LabelSet replacement) {
    LabelSet old = labels;
    labels = replacement;
    return old;
}

void check_labels_free(LabelSet* set) {
    name_list_free(&set->names);
    set->pending = nullptr;
}

// The labels of a body in source order: its statements each before the ones
// it holds, those in order, with a work stack (kept from one body to the
// next) instead of recursion. Expressions hold no labels and are not visited.
static const Stmt** label_stack;
static uint64_t label_stack_capacity;

static void gather_labels(const Stmt* s, NameList* names) {
    uint64_t count = 0;
    auto push = [&count](const Stmt* st) {
        if (count == label_stack_capacity)
            array_grow((void**)&label_stack, count, &label_stack_capacity, sizeof(const Stmt*), 64);
        label_stack[count++] = st;
    };
    push(s);
    while (count) {
        const Stmt* st = label_stack[--count];
        if (st->kind == STMT_LABEL && st->label) name_list_push(names, st->label, 8);
        uint64_t mark = count;
        stmt_each_child(st, [](const ExprNode*) {}, push);
        // Pushed in order, so reversed to come off the stack in order.
        for (uint64_t i = mark, j = count; i + 1 < j; i++, j--) {
            const Stmt* t = label_stack[i];
            label_stack[i] = label_stack[j - 1];
            label_stack[j - 1] = t;
        }
    }
}

void check_collect_labels(const Stmt* s) {
    if (!s) return;
    if (labels.pending) gather_labels(labels.pending, &labels.names);
    labels.pending = s;
}

bool check_has_label(const char* label) {
    if (labels.pending) {
        gather_labels(labels.pending, &labels.names);
        labels.pending = nullptr;
    }
    return name_list_has(&labels.names, label);
}

// ---- predicates on expressions ----------------------------------------------------------

const char* check_root_name(const ExprNode* e) {
    while (e) {
        switch (e->kind) {
        case EXPR_IDENT:
            return e->name;
        case EXPR_UNARY:
            if (e->op != OP_ADDR && e->op != OP_DEREF) return nullptr;
            e = e->operand;
            continue;
        case EXPR_INDEX:
            e = e->object;
            continue;
        case EXPR_CAST:
            e = e->value;
            continue;
        case EXPR_FIELD:
            if (e->is_enum_variant) return nullptr;
            e = e->object;
            continue;
        default:
            return nullptr;
        }
    }
    return nullptr;
}

bool check_needs_variable(const ExprNode* e) {
    std::vector<const ExprNode*> work;
    work.push_back(e);
    while (!work.empty()) {
        const ExprNode* n = work.back();
        work.pop_back();
        if (!n) continue;
        switch (n->kind) {
        case EXPR_IDENT:
            break;
        case EXPR_UNARY:
            work.push_back(n->operand);
            break;
        case EXPR_BINARY:
            work.push_back(n->left);
            work.push_back(n->right);
            break;
        case EXPR_FIELD:
            work.push_back(n->object);
            break;
        case EXPR_INDEX:
            work.push_back(n->object);
            work.push_back(n->index);
            break;
        case EXPR_CAST:
            work.push_back(n->value);
            break;
        default:
            return true;
        }
    }
    return false;
}

bool check_is_number_literal(const ExprNode* e) {
    if (!e) return false;
    if (e->kind == EXPR_INT || e->kind == EXPR_FLOAT) return true;
    return e->kind == EXPR_UNARY && e->op == OP_NEG && e->operand &&
           (e->operand->kind == EXPR_INT || e->operand->kind == EXPR_FLOAT);
}

void check_clear_types(ExprNode* e) {
    while (e) {
        type_free(e->type);
        e->type = nullptr;
        if (e->kind != EXPR_UNARY) return;
        e = e->operand;
    }
}
