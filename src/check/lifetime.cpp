// Storage-lifetime checks: refuse programs that could keep a reference to
// storage which ends before the reference does. Works on storage levels
// recorded in every variable; one error per offending statement or call.
#include <cstdlib>
#include <cstring>

#include "base/small_stack.h"
#include "check/check.h"

// Built-ins whose result counts as new storage. call_level takes nothing from their arguments, so
// str_concat(a, b) has level -1 even when a refers into a local. A name belongs here only if its
// result does not refer into an argument.
static const char* const fresh_builtins[] = {"alloc",        "realloc_mem", "str_concat",    "str_from_f64",
                                             "arg_at",       "file_open",   "stdout_handle", "stderr_handle"};

// Exact comparison; name goes straight to strcmp and must not be null.
bool lifetime_is_fresh_builtin(const char* name) {
    for (const char* n : fresh_builtins)
        if (strcmp(name, n) == 0) return true;
    return false;
}

static int32_t max_level(int32_t a, int32_t b) { return a > b ? a : b; }

// Keeps the deepest level stored so far and never lowers it: a variable given a reference into
// level 3 and later one into level 1 still counts as 3. Lowering it would forget a store made on
// another branch.
static void raise_points_into(VarEntry* v, int32_t level) { v->points_into = max_level(v->points_into, level); }

// check_error hands back a type that the caller has to free, and nothing here needs it. The text
// goes through "%s", so a percent sign in it is not read as a format.
static void report(Checker* c, int32_t line, int32_t column, const char* text) {
    type_free(check_error(c, line, column, "%s", text));
}

// A field access through a pointer: the checker wraps such an object in a
// dereference; an unwrapped pointer object counts the same.
static bool through_pointer(const ExprNode* field) {
    const ExprNode* o = field->object;
    if (!o) return false;
    return (o->kind == EXPR_UNARY && o->op == OP_DEREF) || (o->type && o->type->kind == TYPE_POINTER);
}

// Walks outward-in to the variable whose own storage contains the place: for a.b[2].c, with a a
// struct variable and b an array field, that is a. Null means the storage belongs to no named
// variable, as behind a pointer or a slice, and callers then have to reason about what is referred
// into instead.
VarEntry* lifetime_place_root(Checker* c, ExprNode* place) {
    while (place) {
        switch (place->kind) {
        case EXPR_IDENT:
            return check_scope_lookup(c->scope, place->name);
        case EXPR_FIELD:
            // An enum variant is written like a field but names a constant, so it has no storage
            // to trace.
            if (place->is_enum_variant || !place->object) return nullptr;
            if (through_pointer(place)) return nullptr;
            place = place->object;
            continue;
        case EXPR_INDEX:
            // Array elements lie inside the array's own storage. Elements of a slice or another
            // indexed type lie elsewhere, so the variable holding it is not their root.
            if (!place->object || !place->object->type || place->object->type->kind != TYPE_ARRAY) return nullptr;
            place = place->object;
            continue;
        default:
            return nullptr;
        }
    }
    return nullptr;
}

namespace {

// A part of a level still to be taken: the storage level of a place, or the
// deepest storage a value may refer into.
struct LevelItem {
    ExprNode* e;
    bool place;
};

// The parts still to be taken sit in a buffer of the work's own, and move to
// the heap only when a value has more parts at once than it holds.
struct LevelWork {
    SmallStack<LevelItem> parts;
    // -1 lies below the level of block storage, so a value with no reference part ends at -1,
    // which the checks read as nothing to refuse.
    int32_t level = -1;

    void push(LevelItem item) { parts.push(item); }
    void ref(ExprNode* e) { push(LevelItem{e, false}); }
    void place(ExprNode* e) { push(LevelItem{e, true}); }
    void take(int32_t level_found) { level = max_level(level, level_found); }
};

// Decides by the callee's name, so a call through a more complex expression is never fresh and its
// arguments are counted.
bool call_is_fresh(Checker* c, const ExprNode* call) {
    if (!call->callee || call->callee->kind != EXPR_IDENT) return false;
    const char* name = call->callee->name;
    if (lifetime_is_fresh_builtin(name)) return true;
    FuncInfo* f = check_func(c, name);
    return f && (f->is_extern || f->returns_new);
}

// The level of a place: its root variable's, else (through a pointer) the
// level of what the pointer refers into.
void place_level(Checker* c, LevelWork* w, ExprNode* place) {
    while (place) {
        if (VarEntry* v = lifetime_place_root(c, place)) {
            // Asking for the level of a place has a side effect: the root variable is recorded as
            // having its address taken. lifetime_store_unknown later looks through just those
            // variables, so skipping this would hide v from it.
            check_scope_mark_taken(c->scope, v);
            w->take(v->level);
            return;
        }
        switch (place->kind) {
        case EXPR_FIELD:
            place = place->object;
            continue;
        case EXPR_INDEX:
            // No root was found, so the element lies in what the indexed value refers into; that
            // value is queued as a reference, not as a place.
            w->ref(place->object);
            return;
        case EXPR_UNARY:
            if (place->op == OP_DEREF)
                w->ref(place->operand);
            else
                w->take(c->function_level);
            return;
        default:
            w->take(c->function_level);
            return;
        }
    }
    // Reached with a null place. Like a temporary, it is given the function's own level, the
    // cautious answer for storage that cannot be named.
    w->take(c->function_level);
}

// A call refers into what its arguments refer into, except that an argument
// `&v` whose pointees the result cannot reach counts only with what v itself
// points into. Fresh storage refers into nothing.
void call_level(Checker* c, LevelWork* w, ExprNode* call) {
    if (call_is_fresh(c, call)) return;
    for (uint64_t i = 0; i < call->arg_count; i++) {
        ExprNode* a = call->args[i];
        if (a && a->kind == EXPR_UNARY && a->op == OP_ADDR && a->type && call->type) {
            VarEntry* v = lifetime_place_root(c, a->operand);
            if (v) {
                TypeSet pointees = {};
                type_pointees(c, a->type, &pointees, 0);
                // Example: with x a plain integer at level 2, a call taking &x and returning a
                // type that cannot reach an integer adds x's points_into, not 2. If the result
                // could reach an integer, it might be &x itself, so the whole argument is queued
                // and 2 counts.
                if (!type_reaches(c, call->type, &pointees, 0)) {
                    w->take(v->points_into);
                    continue;
                }
            }
        }
        w->ref(a);
    }
}

// Queues the parts of a value that may carry a reference. Kinds that fall to the default add
// nothing, which leaves the level as it was.
void ref_level(Checker* c, LevelWork* w, ExprNode* e) {
    if (!e) return;
    switch (e->kind) {
    case EXPR_IDENT: {
        VarEntry* v = check_scope_lookup(c->scope, e->name);
        if (v) w->take(v->points_into);
        return;
    }
    case EXPR_UNARY:
        // Taking an address refers into the place itself, while reading through a pointer can
        // yield only what was reachable from that pointer, so the two queue different kinds of
        // item.
        if (e->op == OP_ADDR) w->place(e->operand);
        if (e->op == OP_DEREF) w->ref(e->operand);
        return;
    case EXPR_FIELD:
        if (!through_pointer(e)) w->ref(e->object);
        return;
    case EXPR_INDEX:
        w->ref(e->object);
        return;
    case EXPR_CAST:
        w->ref(e->value);
        return;
    case EXPR_STRUCT_LITERAL:
        for (uint64_t i = 0; i < e->init_count; i++) w->ref(e->inits[i].value);
        return;
    case EXPR_ARRAY_LITERAL:
        for (uint64_t i = 0; i < e->element_count; i++) w->ref(e->elements[i]);
        // A slice literal needs backing storage for its elements, which counts as the function's.
        // An empty one has no elements to back, so it adds nothing.
        if (e->type && e->type->kind == TYPE_SLICE && e->element_count > 0) w->take(c->function_level);
        return;
    case EXPR_PIECE:
        // A piece of an array points into the array's own storage, so the place counts as well as
        // what the elements refer into. A piece of a slice shares the storage the slice already
        // refers into.
        if (e->object && e->object->type && e->object->type->kind == TYPE_ARRAY) w->place(e->object);
        w->ref(e->object);
        return;
    case EXPR_CONVERT:
        // Both count: the converted value may refer to the storage of the original as well as to
        // what the original refers into.
        w->place(e->value);
        w->ref(e->value);
        return;
    case EXPR_CALL:
        call_level(c, w, e);
        return;
    default:
        return;
    }
}

// The deepest of the levels the work holds, taken one part at a time: a
// chain of any length is followed without recursion.
int32_t deepest_level(Checker* c, LevelWork* w) {
    while (w->parts.count) {
        // The item is copied out before it is handled, because handling it may push more parts and
        // move the buffer. The order of taking does not matter, as only the maximum is kept.
        LevelItem item = w->parts.items[--w->parts.count];
        if (item.place)
            place_level(c, w, item.e);
        else
            ref_level(c, w, item.e);
    }
    return w->level;
}

}  // namespace

int32_t lifetime_place_level(Checker* c, ExprNode* place) {
    LevelWork w;
    w.place(place);
    return deepest_level(c, &w);
}

int32_t lifetime_ref_level(Checker* c, ExprNode* e) {
    LevelWork w;
    w.ref(e);
    return deepest_level(c, &w);
}

// A larger level ends sooner. Storing a reference to a level 2 variable in a level 1 variable is
// refused since 1 < 2; at equal levels it passes and the target's points_into rises to 2. Targets
// whose type holds no reference are skipped.
void lifetime_check_assign(Checker* c, ExprNode* target, ExprNode* value, int32_t line, int32_t column) {
    if (!value || !target || !target->type || !type_holds_reference(c, target->type, 0)) return;
    int32_t level = lifetime_ref_level(c, value);
    if (VarEntry* v = lifetime_place_root(c, target)) {
        if (v->level < level) {
            type_free(check_error(c, line, column,
                                  "'%s' lives longer than the storage this points into -- once that storage ends (when "
                                  "its block ends, or its function returns), '%s' would point at nothing. Declare the "
                                  "storage at the same level as '%s' (or outside it)",
                                  v->name, v->name, v->name));
            return;
        }
        raise_points_into(v, level);
        return;
    }
    // The target lies behind a pointer or slice, so its level is the deepest storage that pointer
    // or slice may refer into.
    int32_t place = lifetime_place_level(c, target);
    if (place < level) {
        report(c, line, column,
               place == -1 ? "this stores a reference to storage inside this function somewhere outside it -- that "
                             "storage is gone once the function returns"
                           : "this stores a reference into storage that lives longer than what it points at");
        return;
    }
    // Passing the comparison is not enough: the pointer written through may refer to a variable
    // whose address was taken, so those that could hold such a value are checked and raised too.
    TypeRef* types[1] = {value->type};
    lifetime_store_unknown(c, level, types, 1, line, column);
}

// Handles a store whose destination is not known, by treating each address-taken variable that
// could hold the value as a possible destination. A count of 0, or a null type among the types,
// means the value could be anything, and the type filter is dropped.
void lifetime_store_unknown(Checker* c, int32_t level, TypeRef** types, uint64_t count, int32_t line,
                            int32_t column) {
    if (level == -1) return;
    TypeSet set = {};
    bool any = count == 0;
    for (uint64_t i = 0; i < count; i++) {
        if (!types[i])
            any = true;
        else
            type_pointees(c, types[i], &set, 0);
    }
    // One buffer serves all the scopes and is freed on both ways out after this point.
    uint64_t* taken = nullptr;
    uint64_t capacity = 0;
    for (Scope* s = c->scope; s; s = s->outer) {
        uint64_t n = check_scope_taken(s, &taken, &capacity);
        for (uint64_t k = 0; k < n; k++) {
            uint64_t i = taken[k];
            VarEntry* v = check_scope_entry(s, i, false);
            if (!v->address_taken || !type_holds_reference(c, v->type, 0)) continue;
            if (!any && !type_reaches(c, v->type, &set, 0)) continue;
            if (v->level < level) {
                type_free(check_error(
                    c, line, column,
                    "this could store a reference to short-lived storage into '%s' (its address was taken, and it "
                    "lives longer) -- after that storage ends, '%s' would point at nothing. (This check is "
                    "deliberately cautious: it can't always tell WHICH variable a pointer points at, so it may flag "
                    "code that is actually safe. Declaring the storage at the same level as '%s', or outside it, "
                    "resolves it either way.)",
                    v->name, v->name, v->name));
                free(taken);
                return;
            }
            // No error, but the variable may now hold the reference, so later uses of it must see
            // the deeper level. The entry is fetched again with true only when it is about to
            // change.
            if (v->points_into < level) raise_points_into(check_scope_entry(s, i, true), level);
        }
    }
    free(taken);
}

// Also guards the reads of elem in lifetime_check_call, which follow this test; a null type
// answers false.
static bool is_pointer_or_slice(const TypeRef* t) {
    return t && (t->kind == TYPE_POINTER || t->kind == TYPE_SLICE);
}

void lifetime_check_call(Checker* c, ExprNode* call) {
    if (!call || call->kind != EXPR_CALL) return;
    uint64_t n = call->arg_count;
    ExprNode** args = call->args;
    // A name calls a function unless a variable of function type takes its
    // place (a function value then, whatever function shares its name).
    FuncInfo* f = nullptr;
    if (call->callee && call->callee->kind == EXPR_IDENT) {
        VarEntry* v = check_scope_find(c->scope, call->callee->name, nullptr);
        if (!v || !v->type || v->type->kind != TYPE_FN) f = check_func(c, call->callee->name);
        // Calls to extern functions are not checked for stores through their arguments.
        if (f && f->is_extern) return;
    }

    // Escape masks of the first 64 arguments; the rest count as unknown.
    const uint64_t MAX_MASKED = 64;
    uint32_t masks[MAX_MASKED];
    uint64_t masked = n < MAX_MASKED ? n : MAX_MASKED;
    for (uint64_t i = 0; i < masked; i++)
        masks[i] = f ? escape_summary(c, f->decl, f->generic_decl, f->name, i) : ESCAPE_UNKNOWN;

    // Known escapes: argument j may be stored where argument k points.
    for (uint64_t j = 0; j < masked; j++) {
        uint32_t mask = masks[j];
        // A mask of 0 means the argument is stored nowhere. One with ESCAPE_UNKNOWN set is left to
        // the second half, even if it names arguments as well.
        if (mask == 0 || (mask & ESCAPE_UNKNOWN) || !args[j]->type) continue;
        int32_t level = lifetime_ref_level(c, args[j]);
        if (level == -1) continue;
        TypeSet pointees = {};
        type_pointees(c, args[j]->type, &pointees, 0);
        for (uint64_t k = 0; k < n && k < 31; k++) {
            // Bit k stands for argument k: a mask of 2 on argument 0 says it may be stored where
            // argument 1 points.
            if (!(mask & (1u << k))) continue;
            ExprNode* a = args[k];
            if (!a || !is_pointer_or_slice(a->type) || !type_reaches(c, a->type->elem, &pointees, 0)) continue;
            bool refused = false;
            VarEntry* w = nullptr;
            // For an argument written &v the destination is v itself, so its points_into can be
            // raised. For other pointers only the level they refer into is known, and it is
            // compared without recording anything.
            if (a->kind == EXPR_UNARY && a->op == OP_ADDR) w = lifetime_place_root(c, a->operand);
            if (w) {
                if (w->level >= level)
                    raise_points_into(w, level);
                else
                    refused = true;
            } else if (lifetime_ref_level(c, a) < level) {
                refused = true;
            }
            if (refused) {
                report(c, args[j]->line, args[j]->column,
                       "the function can store this in what the other argument points at, which lives longer -- once "
                       "this storage ends, that would point at nothing. Declare both at the same level (or this one "
                       "outside)");
                return;
            }
        }
    }

    // Unknown escapes.
    auto unknown = [&](uint64_t i) { return i >= MAX_MASKED || (masks[i] & ESCAPE_UNKNOWN); };
    int32_t deepest = -1;
    for (uint64_t i = 0; i < n; i++)
        if (unknown(i) && args[i]->type) deepest = max_level(deepest, lifetime_ref_level(c, args[i]));
    // No argument with an unknown escape refers into tracked storage, so there is nothing that
    // could outlive its target.
    if (deepest == -1) return;
    auto pointer_arg = [&](uint64_t i) {
        const TypeRef* t = args[i]->type;
        return is_pointer_or_slice(t) && type_holds_reference(c, t->elem, 0);
    };
    bool have_pointer = false;
    for (uint64_t i = 0; i < n && !have_pointer; i++) have_pointer = pointer_arg(i);
    // Without an argument that points at something able to hold a reference, the function is given
    // nowhere to store one.
    if (!have_pointer) return;

    TypeSet set = {};
    TypeRef* collected[32];
    uint64_t collected_count = 0;
    for (uint64_t i = 0; i < n; i++) {
        // Only arguments at the deepest level supply types: with levels 1, 3 and 3, the last two
        // do.
        if (!unknown(i) || !args[i]->type || lifetime_ref_level(c, args[i]) != deepest) continue;
        type_pointees(c, args[i]->type, &set, 0);
        if (collected_count < 32) collected[collected_count++] = args[i]->type;
    }
    for (uint64_t m = 0; m < n; m++) {
        if (!pointer_arg(m)) continue;
        // With deepest 3, a pointer into level 1 storage is refused if what it points at could
        // hold a reference to one of the collected pointees; a pointer into level 3 passes.
        if (lifetime_ref_level(c, args[m]) < deepest && type_reaches(c, args[m]->type->elem, &set, 0)) {
            report(c, args[m]->line, args[m]->column,
                   "passing these arguments together could let the function store a reference to shorter-lived "
                   "storage into this longer-lived one. (This check is deliberately cautious: it doesn't look inside "
                   "the function to see whether it really does. Declaring both at the same level resolves it either "
                   "way.)");
            return;
        }
    }
    // The direct destinations passed, but one of them may lead on to a variable whose address was
    // taken earlier, so those are checked with the same level and types.
    lifetime_store_unknown(c, deepest, collected, collected_count, call->line, call->column);
}
