// Type equality and acceptance, the sets of types that values may point at,
// and the target record the checker checks for.
#include <cstring>

#include "check/check.h"

CheckerTarget checker_target_of(int32_t pointer_bits, uint8_t windows, uint8_t freestanding) {
    return CheckerTarget{pointer_bits == 32 ? 32 : 64, windows, freestanding};
}

static bool no_result(const TypeRef* t) { return !t || t->kind == TYPE_INFERRED; }

bool type_equal(const TypeRef* a, const TypeRef* b) {
    for (;;) {
        if (!a || !b) return false;
        if (a->kind == TYPE_ERROR || b->kind == TYPE_ERROR) return true;
        if (a->kind != b->kind) return false;
        switch (a->kind) {
        case TYPE_NAMED:
            if (a->name == b->name) return true;   // names are mostly shared texts
            if (!a->name || !b->name) return false;
            return strcmp(a->name, b->name) == 0;
        case TYPE_POINTER:
        case TYPE_SLICE:
            a = a->elem;
            b = b->elem;
            continue;
        case TYPE_ARRAY:
            if (a->length != b->length) return false;
            a = a->elem;
            b = b->elem;
            continue;
        case TYPE_FN:
            if (a->arg_count != b->arg_count) return false;
            for (uint64_t i = 0; i < a->arg_count; i++)
                if (!type_equal(a->args[i], b->args[i])) return false;
            if (no_result(a->elem) && no_result(b->elem)) return true;
            if (no_result(a->elem) || no_result(b->elem)) return false;
            a = a->elem;
            b = b->elem;
            continue;
        case TYPE_INFERRED:
            return true;
        default:
            return false;
        }
    }
}

bool type_accepts(const TypeRef* target_type, const TypeRef* value) {
    if (type_equal(target_type, value)) return true;
    return target_type && value && target_type->kind == TYPE_SLICE && value->kind == TYPE_ARRAY &&
           type_equal(target_type->elem, value->elem);
}

void type_set_add(TypeSet* set, TypeRef* type) {
    if (!type) return;
    for (int32_t i = 0; i < set->count; i++)
        if (type_equal(set->items[i], type)) return;
    if (set->count < TYPE_SET_MAX) set->items[set->count++] = type;
}

static StructInfo* struct_of(Checker* c, const TypeRef* t) {
    if (!t || t->kind != TYPE_NAMED || !t->name) return nullptr;
    return check_find_struct(c, t->name);
}

// ---- walks over struct fields --------------------------------------------------------------
//
// The walks below go down through struct fields to a bounded depth, and a
// struct met along several paths would be walked once per path. They keep
// what they learn in the struct's StructMemo instead: whether it holds a
// reference is kept while the struct table stays as it is; the others keep,
// for the walk under way, the depths from which a struct has been dealt with
// completely. Meeting it again at such a depth or deeper adds nothing new:
// a deeper start sees a part of what the shallower one saw.

// The memo of s, emptied when the struct table has changed since it was kept.
static StructMemo* memo_of(Checker* c, StructInfo* s) {
    StructMemo* m = &s->memo;
    if (m->struct_count != c->struct_count || m->generation != c->struct_generation) {
        *m = StructMemo{};
        m->struct_count = c->struct_count;
        m->generation = c->struct_generation;
    }
    return m;
}

// The marks of the walk under way; empty at the walk's first meeting.
static StructMemo* walk_marks(Checker* c, StructInfo* s) {
    StructMemo* m = memo_of(c, s);
    if (m->walk != c->type_walk) {
        m->walk = c->type_walk;
        m->components_done = m->pointees_done = m->reaches_false = 0;
    }
    return m;
}

// Whether a mark was made at depth d or above (a smaller depth).
static bool marked_at_or_above(uint16_t marks, int32_t depth) {
    return depth >= 0 && depth < 16 && (marks & (uint16_t)((2u << depth) - 1)) != 0;
}

static uint16_t depth_bit(int32_t depth) { return depth >= 0 && depth < 16 ? (uint16_t)(1u << depth) : 0; }

static void components(Checker* c, TypeRef* t, TypeSet* set, int32_t depth) {
    while (t && depth <= 8) {
        if (set->count == TYPE_SET_MAX) return;   // nothing more can be added
        StructInfo* s = t->kind == TYPE_ARRAY ? nullptr : struct_of(c, t);
        if (s && marked_at_or_above(walk_marks(c, s)->components_done, depth)) return;
        type_set_add(set, t);
        if (t->kind == TYPE_ARRAY) {
            t = t->elem;
            depth++;
            continue;
        }
        if (s) {
            for (uint64_t i = 0; i < s->field_count; i++) components(c, s->fields[i].type, set, depth + 1);
            walk_marks(c, s)->components_done |= depth_bit(depth);
        }
        return;
    }
}

void type_components(Checker* c, TypeRef* t, TypeSet* set, int32_t depth) {
    c->type_walk++;
    components(c, t, set, depth);
}

// The shared u8 type that stands for what a str points at.
static TypeRef* shared_u8() {
    static TypeRef* u8 = nullptr;
    if (!u8) u8 = type_named("u8", 0, 0);
    return u8;
}

static void pointees(Checker* c, TypeRef* t, TypeSet* set, int32_t depth) {
    while (t && depth <= 8) {
        switch (t->kind) {
        case TYPE_POINTER:
        case TYPE_SLICE:
            components(c, t->elem, set, 0);
            return;
        case TYPE_NAMED:
            if (check_type_is(t, "str")) {
                type_set_add(set, shared_u8());
            } else if (StructInfo* s = struct_of(c, t)) {
                if (marked_at_or_above(walk_marks(c, s)->pointees_done, depth)) return;
                for (uint64_t i = 0; i < s->field_count; i++) pointees(c, s->fields[i].type, set, depth + 1);
                walk_marks(c, s)->pointees_done |= depth_bit(depth);
            }
            return;
        case TYPE_ARRAY:
            t = t->elem;
            depth++;
            continue;
        default:
            return;
        }
    }
}

void type_pointees(Checker* c, TypeRef* t, TypeSet* set, int32_t depth) {
    c->type_walk++;
    pointees(c, t, set, depth);
}

bool type_holds_reference(Checker* c, const TypeRef* t, int32_t depth) {
    while (t && depth <= 32) {
        switch (t->kind) {
        case TYPE_POINTER:
        case TYPE_SLICE:
            return true;
        case TYPE_ARRAY:
            t = t->elem;
            depth++;
            continue;
        case TYPE_NAMED: {
            if (check_type_is(t, "str")) return true;
            StructInfo* s = struct_of(c, t);
            if (!s) return false;
            uint64_t bit = depth >= 0 ? 1ull << depth : 0;
            StructMemo* m = memo_of(c, s);
            if (m->holds_known & bit) return (m->holds_answer & bit) != 0;
            bool answer = false;
            for (uint64_t i = 0; i < s->field_count && !answer; i++)
                answer = type_holds_reference(c, s->fields[i].type, depth + 1);
            m = memo_of(c, s);
            m->holds_known |= bit;
            if (answer) m->holds_answer |= bit;
            return answer;
        }
        default:
            return false;
        }
    }
    return false;
}

// A true answer ends the whole walk, so only false ones are marked.
static bool reaches(Checker* c, const TypeRef* t, const TypeSet* set, int32_t depth) {
    while (t && depth <= 8) {
        switch (t->kind) {
        case TYPE_ARRAY:
            t = t->elem;
            depth++;
            continue;
        case TYPE_POINTER:
        case TYPE_SLICE:
            for (int32_t i = 0; i < set->count; i++)
                if (type_equal(t->elem, set->items[i])) return true;
            t = t->elem;
            depth++;
            continue;
        case TYPE_NAMED: {
            if (check_type_is(t, "str")) {
                for (int32_t i = 0; i < set->count; i++)
                    if (check_type_is(set->items[i], "u8")) return true;
                return false;
            }
            StructInfo* s = struct_of(c, t);
            if (!s) return false;
            if (marked_at_or_above(walk_marks(c, s)->reaches_false, depth)) return false;
            for (uint64_t i = 0; i < s->field_count; i++)
                if (reaches(c, s->fields[i].type, set, depth + 1)) return true;
            walk_marks(c, s)->reaches_false |= depth_bit(depth);
            return false;
        }
        default:
            return false;
        }
    }
    return false;
}

bool type_reaches(Checker* c, const TypeRef* t, const TypeSet* set, int32_t depth) {
    if (set->count == 0) return false;
    c->type_walk++;
    return reaches(c, t, set, depth);
}
