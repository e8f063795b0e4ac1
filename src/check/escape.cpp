// Parameter escape summaries: for each parameter of a function, a mask of the
// other parameters whose storage it may be stored into (bit 31: unknown).
// Computed on demand by walking the body until nothing new is learnt, and
// kept in the function's Decl once complete.
#include <cstdlib>
#include <cstring>

#include "check/check.h"

// Set while a computation met a summary it cannot finish yet (recursion, or a
// body not checked yet); no enclosing computation keeps its result then.
static uint8_t incomplete = 0;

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

// The names of the body that an escape walk may find reached: every name
// node it can come to whose type is unknown or holds a reference. A
// parameter whose name is not among them is stored nowhere, and its walk is
// skipped. Walks the statements and expressions with a work stack of its own.
static void mentionable_names(Checker* c, Stmt* body, NameIndex* names) {
    struct Item {
        Stmt* stmt;
        ExprNode* expr;
    };
    Item* stack = nullptr;
    uint64_t count = 0, capacity = 0;
    auto push_stmt = [&](Stmt* s) {
        if (!s) return;
        array_grow((void**)&stack, count, &capacity, sizeof(Item), 64);
        stack[count++] = Item{s, nullptr};
    };
    auto push = [&](ExprNode* e) {
        if (!e) return;
        array_grow((void**)&stack, count, &capacity, sizeof(Item), 64);
        stack[count++] = Item{nullptr, e};
    };
    push_stmt(body);
    while (count) {
        Item item = stack[--count];
        if (Stmt* s = item.stmt) {
            switch (s->kind) {
            case STMT_VAR:
                push(s->init);
                break;
            case STMT_ASSIGN:
                push(s->target);
                push(s->value);
                break;
            case STMT_EXPR:
                push(s->expr);
                break;
            case STMT_RETURN:
            case STMT_STOP:
                push(s->value);
                break;
            case STMT_IF:
                for (uint64_t i = 0; i < s->arm_count; i++) {
                    push(s->arms[i].cond);
                    push_stmt(s->arms[i].block);
                }
                push_stmt(s->else_block);
                break;
            case STMT_WHILE:
            case STMT_REPEAT:
                push(s->cond);
                push_stmt(s->body);
                break;
            case STMT_FOR_RANGE:
                push_stmt(s->body);
                break;
            case STMT_FOR_IN:
                push(s->iterable);
                push_stmt(s->body);
                break;
            case STMT_BLOCK:
                for (uint64_t i = 0; i < s->stmt_count; i++) push_stmt(s->stmts[i]);
                break;
            default:
                break;
            }
            continue;
        }
        ExprNode* e = item.expr;
        switch (e->kind) {
        case EXPR_IDENT:
            if (e->name && (!e->type || type_holds_reference(c, e->type, 0))) name_index_add(names, e->name, 1);
            break;
        case EXPR_BINARY:
            push(e->left);
            push(e->right);
            break;
        case EXPR_UNARY:
            push(e->operand);
            break;
        case EXPR_FIELD:
            push(e->object);
            break;
        case EXPR_INDEX:
            push(e->object);
            push(e->index);
            break;
        case EXPR_PIECE:
            push(e->object);
            push(e->start);
            push(e->end);
            break;
        case EXPR_CAST:
        case EXPR_CONVERT:
            push(e->value);
            break;
        case EXPR_STRUCT_LITERAL:
            for (uint64_t i = 0; i < e->init_count; i++) push(e->inits[i].value);
            break;
        case EXPR_ARRAY_LITERAL:
            for (uint64_t i = 0; i < e->element_count; i++) push(e->elements[i]);
            break;
        case EXPR_CALL:
            push(e->callee);
            for (uint64_t i = 0; i < e->arg_count; i++) push(e->args[i]);
            break;
        default:
            break;
        }
    }
    free(stack);
}

uint32_t escape_summary(Checker* c, Decl* decl, Decl* generic_decl, const char* name, uint64_t index) {
    Decl* fn = generic_decl ? generic_decl : decl;
    if (!fn) return builtin_summary(name, index);
    if (fn->kind != DECL_FN || !fn->body || index >= fn->param_count) return ESCAPE_UNKNOWN;
    if (fn->escape_state == 2) return fn->escape_masks[index];
    if (fn->escape_state == 1) {
        incomplete = 1;
        return ESCAPE_UNKNOWN;
    }

    fn->escape_state = 1;
    uint8_t outer_incomplete = incomplete;
    incomplete = 0;
    uint32_t* masks = (uint32_t*)xcalloc(fn->param_count, sizeof(uint32_t));
    const char* saved_prefix = c->module_prefix;
    c->module_prefix = fn->prefix;
    EscapeState* state = (EscapeState*)xmalloc(sizeof(EscapeState));
    // What every parameter's walk starts from: the parameters as locals
    // (the first 256 names), and the positions of their names.
    EscapeState* start = (EscapeState*)xcalloc(1, sizeof(EscapeState));
    start->func = fn;
    for (uint64_t k = 0; k < fn->param_count && start->local_count < ESCAPE_MAX_LOCALS; k++)
        add_local(start, fn->params[k].name);
    NameIndex params = {};
    if (fn->param_count > 8) {
        for (uint64_t k = 0; k < fn->param_count; k++) name_index_add(&params, fn->params[k].name, k);
        start->param_index = &params;
    }
    NameIndex mentionable = {};
    mentionable_names(c, fn->body, &mentionable);
    for (uint64_t p = 0; p < fn->param_count; p++) {
        if (name_index_find(&mentionable, fn->params[p].name) == NAME_INDEX_NONE) {
            masks[p] = 0;   // no walk could ever find it reached
            continue;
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
    name_index_free(&params);
    name_index_free(&mentionable);
    c->module_prefix = saved_prefix;

    uint32_t answer = masks[index];
    if (incomplete || !fn->body_analysed) {
        incomplete = 1;
        free(masks);
        fn->escape_state = 0;
        return answer;
    }
    incomplete = outer_incomplete;
    free(fn->escape_masks);
    fn->escape_masks = masks;
    fn->escape_state = 2;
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
    return f && (f->is_extern || f->returns_new);
}

bool escape_mentions(Checker* c, EscapeState* s, ExprNode* e) {
    while (e) {
        if (e->type && !type_holds_reference(c, e->type, 0)) return false;
        switch (e->kind) {
        case EXPR_IDENT:
            return list_has(s->reached, s->reached_count, e->name);
        case EXPR_BINARY:
            if (escape_mentions(c, s, e->left)) return true;
            e = e->right;
            continue;
        case EXPR_UNARY:
            e = e->operand;
            continue;
        case EXPR_FIELD:
        case EXPR_INDEX:
        case EXPR_PIECE:
            e = e->object;
            continue;
        case EXPR_CAST:
        case EXPR_CONVERT:
            e = e->value;
            continue;
        case EXPR_CALL:
            if (call_returns_fresh(c, e)) return false;
            for (uint64_t i = 0; i < e->arg_count; i++)
                if (escape_mentions(c, s, e->args[i])) return true;
            return false;
        case EXPR_STRUCT_LITERAL:
            for (uint64_t i = 0; i < e->init_count; i++)
                if (escape_mentions(c, s, e->inits[i].value)) return true;
            return false;
        case EXPR_ARRAY_LITERAL:
            for (uint64_t i = 0; i < e->element_count; i++)
                if (escape_mentions(c, s, e->elements[i])) return true;
            return false;
        default:
            return false;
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
    if (call->callee && call->callee->kind == EXPR_IDENT) f = check_func(c, call->callee->name);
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

void escape_walk_expr(Checker* c, EscapeState* s, ExprNode* e) {
    if (!e || s->unknown) return;
    switch (e->kind) {
    case EXPR_BINARY:
        escape_walk_expr(c, s, e->left);
        escape_walk_expr(c, s, e->right);
        return;
    case EXPR_UNARY:
        escape_walk_expr(c, s, e->operand);
        return;
    case EXPR_FIELD:
        escape_walk_expr(c, s, e->object);
        return;
    case EXPR_INDEX:
        escape_walk_expr(c, s, e->object);
        escape_walk_expr(c, s, e->index);
        return;
    case EXPR_PIECE:
        escape_walk_expr(c, s, e->object);
        escape_walk_expr(c, s, e->start);
        escape_walk_expr(c, s, e->end);
        return;
    case EXPR_CAST:
    case EXPR_CONVERT:
        escape_walk_expr(c, s, e->value);
        return;
    case EXPR_STRUCT_LITERAL:
        for (uint64_t i = 0; i < e->init_count; i++) escape_walk_expr(c, s, e->inits[i].value);
        return;
    case EXPR_ARRAY_LITERAL:
        for (uint64_t i = 0; i < e->element_count; i++) escape_walk_expr(c, s, e->elements[i]);
        return;
    case EXPR_CALL:
        escape_walk_expr(c, s, e->callee);
        for (uint64_t i = 0; i < e->arg_count; i++) escape_walk_expr(c, s, e->args[i]);
        if (!s->unknown) walk_call(c, s, e);
        return;
    default:
        return;
    }
}

static void walk_assign(Checker* c, EscapeState* s, Stmt* st) {
    escape_walk_expr(c, s, st->value);
    escape_walk_expr(c, s, st->target);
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

void escape_walk_stmt(Checker* c, EscapeState* s, Stmt* st) {
    if (!st || s->unknown) return;
    switch (st->kind) {
    case STMT_VAR:
        add_local(s, st->name);
        escape_walk_expr(c, s, st->init);
        if (escape_mentions(c, s, st->init)) add_reached(s, st->name);
        return;
    case STMT_ASSIGN:
        walk_assign(c, s, st);
        return;
    case STMT_EXPR:
        escape_walk_expr(c, s, st->expr);
        return;
    case STMT_RETURN:
    case STMT_STOP:
        escape_walk_expr(c, s, st->value);
        return;
    case STMT_IF:
        for (uint64_t i = 0; i < st->arm_count; i++) {
            escape_walk_expr(c, s, st->arms[i].cond);
            escape_walk_stmt(c, s, st->arms[i].block);
        }
        escape_walk_stmt(c, s, st->else_block);
        return;
    case STMT_WHILE:
        escape_walk_expr(c, s, st->cond);
        escape_walk_stmt(c, s, st->body);
        return;
    case STMT_FOR_RANGE:
        add_local(s, st->var_name);
        escape_walk_stmt(c, s, st->body);
        return;
    case STMT_FOR_IN:
        add_local(s, st->var_name);
        escape_walk_expr(c, s, st->iterable);
        if (escape_mentions(c, s, st->iterable)) add_reached(s, st->var_name);
        escape_walk_stmt(c, s, st->body);
        return;
    case STMT_REPEAT:
        escape_walk_stmt(c, s, st->body);
        escape_walk_expr(c, s, st->cond);
        return;
    case STMT_BLOCK:
        for (uint64_t i = 0; i < st->stmt_count; i++) escape_walk_stmt(c, s, st->stmts[i]);
        return;
    default:
        return;
    }
}
