// The program check: set-up and release of the Checker, the collection of
// every top-level declaration into its tables, the freestanding hooks, and the
// visit of every declaration in order.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/texts.h"
#include "check/check.h"
#include "check/check_body.h"
#include "check/layout.h"

static Checker* running_checker = nullptr;

Checker* check_current_checker() { return running_checker; }

void checker_init(Checker* c) {
    const char* main_path = c->main_path;
    memset(c, 0, sizeof *c);
    c->main_path = main_path;
    c->struct_capacity = c->enum_capacity = c->func_capacity = c->func_instance_capacity = 8;
    c->structs = (StructInfo*)xcalloc(8, sizeof(StructInfo));
    c->enums = (EnumInfo*)xcalloc(8, sizeof(EnumInfo));
    c->funcs = (FuncInfo*)xcalloc(8, sizeof(FuncInfo));
    c->func_instances = (FuncInstance*)xcalloc(8, sizeof(FuncInstance));
    c->function_level = -1;
    c->target = checker_target_of(64, 0, 0);
}

void checker_free(Checker* c) {
    free(c->decl_kinds);
    escape_memo_free(c);
    free(c->waiting_steps);
    while (c->scope) check_scope_pop(c);
    for (uint64_t i = 0; i < c->struct_count; i++) {
        StructInfo* s = &c->structs[i];
        text_release(s->name);
        if (!s->borrows_types) {
            for (uint64_t f = 0; f < s->field_count; f++) {
                text_release(s->fields[f].name);
                type_free(s->fields[f].type);
            }
            free(s->fields);
        }
        if (s->field_index) name_index_free(s->field_index);
        free(s->field_index);
    }
    free(c->structs);
    for (uint64_t i = 0; i < c->enum_count; i++) {
        EnumInfo* e = &c->enums[i];
        free(e->name);
        for (uint64_t v = 0; v < e->variant_count; v++) free(e->variants[v].name);
        free(e->variants);
        name_index_free(&e->variant_index);
    }
    free(c->enums);
    for (uint64_t i = 0; i < c->func_count; i++) {
        FuncInfo* f = &c->funcs[i];
        text_release(f->name);
        if (!f->borrows_types) {
            for (uint64_t p = 0; p < f->param_count; p++) type_free(f->param_types[p]);
            type_free(f->result);
        }
        free(f->param_types);
    }
    free(c->funcs);
    for (uint64_t i = 0; i < c->func_instance_count; i++) {
        free(c->func_instances[i].cache_key);
    }
    free(c->func_instances);
    free(c->generic_structs);
    for (uint64_t i = 0; i < c->struct_instance_count; i++) {
        StructInstance* s = &c->struct_instances[i];
        for (uint64_t a = 0; a < s->arg_count; a++) type_free(s->args[a]);
        free(s->args);
    }
    free(c->struct_instances);
    check_release_indexes(c);
    free(c->sized_decls);
    const char* main_path = c->main_path;
    memset(c, 0, sizeof *c);
    c->main_path = main_path;
    c->function_level = -1;
}

namespace {

// Reports at a declaration, naming the declaration's file.
#define REPORT_AT(c, d, ...)                                                  \
    do {                                                                      \
        (c)->current_file = (d)->file;                                        \
        type_free(check_error((c), (d)->line, (d)->column, __VA_ARGS__));     \
    } while (0)

// Calls report(j) for every pair i < j of names that are equal, in the order
// of i and then of j, as two nested loops over the pairs would; a name
// written three times so gives three calls.
template <typename NameAt, typename Report>
void for_each_duplicate(uint64_t count, NameAt name_at, Report report) {
    if (count <= 16) {
        for (uint64_t a = 0; a < count; a++)
            for (uint64_t b = a + 1; b < count; b++)
                if (strcmp(name_at(a), name_at(b)) == 0) report(b);
        return;
    }
    // Each entry's next entry of the same name, so that every pair is met
    // once and nothing else is looked at.
    uint64_t* next = (uint64_t*)xcalloc(count, sizeof(uint64_t));
    NameIndex following = {};
    for (uint64_t i = count; i-- > 0;) {
        next[i] = name_index_find(&following, name_at(i));
        name_index_set(&following, name_at(i), i);
    }
    for (uint64_t a = 0; a < count; a++)
        for (uint64_t b = next[a]; b != NAME_INDEX_NONE; b = next[b]) report(b);
    free(next);
    name_index_free(&following);
}

void collect_enums(Checker* c, DeclList* decls) {
    for (uint64_t i = 0; i < decls->count; i++) {
        if (check_decl_kind(c, decls, i) != DECL_ENUM) continue;
        Decl* d = decls->items[i];
        if (check_is_primitive_name(d->name)) {
            REPORT_AT(c, d, "enum '%s' cannot reuse a primitive type name", d->name);
            continue;
        }
        if (check_enum(c, d->name)) {
            REPORT_AT(c, d, "enum '%s' is already defined", d->name);
            continue;
        }
        for_each_duplicate(
            d->variant_count, [d](uint64_t i) { return d->variants[i].name; },
            [c, d](uint64_t b) {
                REPORT_AT(c, d, "enum '%s' has a duplicate variant '%s'", d->name, d->variants[b].name);
            });
        array_grow((void**)&c->enums, c->enum_count, &c->enum_capacity, sizeof(EnumInfo), 8);
        EnumInfo* e = &c->enums[c->enum_count++];
        memset(e, 0, sizeof *e);
        e->name = xstrdup(d->name);
        e->variant_count = d->variant_count;
        e->variants = (VariantInfo*)xcalloc(d->variant_count, sizeof(VariantInfo));
        for (uint64_t v = 0; v < d->variant_count; v++) {
            e->variants[v].name = xstrdup(d->variants[v].name);
            e->variants[v].value = d->variants[v].value;
        }
        e->hidden = d->hidden;
        e->file = d->file;
    }
}

// The place in the checker's struct table of the struct each of the first
// `count` declarations names, as a search by its name finds it, where
// collect_structs learnt it (NAME_INDEX_NONE elsewhere: searched for then).
struct StructPlaces {
    uint64_t* at;
    uint64_t count;
};

StructInfo* struct_of_decl(Checker* c, const StructPlaces* places, uint64_t i, const Decl* d) {
    if (i < places->count && places->at[i] != NAME_INDEX_NONE) return &c->structs[places->at[i]];
    return check_find_struct(c, d->name);
}

void collect_structs(Checker* c, DeclList* decls, StructPlaces* places) {
    places->count = decls->count;
    places->at = (uint64_t*)xmalloc((places->count ? places->count : 1) * sizeof(uint64_t));
    for (uint64_t i = 0; i < places->count; i++) places->at[i] = NAME_INDEX_NONE;
    for (uint64_t i = 0; i < decls->count; i++) {
        if (check_decl_kind(c, decls, i) != DECL_STRUCT) continue;
        Decl* d = decls->items[i];
        if (d->type_param_count) {
            if (check_enum(c, d->name) || check_find_struct(c, d->name) ||
                check_find_generic_struct(c, d->name)) {
                REPORT_AT(c, d, "'%s' is already defined", d->name);
            } else {
                array_grow((void**)&c->generic_structs, c->generic_struct_count, &c->generic_struct_capacity,
                           sizeof(Decl*), 8);
                c->generic_structs[c->generic_struct_count++] = d;
            }
            continue;
        }
        if (check_find_generic_struct(c, d->name)) {
            REPORT_AT(c, d, "struct '%s' is already defined", d->name);
            continue;
        }
        if (check_enum(c, d->name)) {
            REPORT_AT(c, d, "struct '%s' collides with an enum of the same name", d->name);
            continue;
        }
        if (StructInfo* earlier = check_find_struct(c, d->name)) {
            if (i < places->count) places->at[i] = (uint64_t)(earlier - c->structs);
            REPORT_AT(c, d, "struct '%s' is already defined", d->name);
            continue;
        }
        for_each_duplicate(
            d->field_count, [d](uint64_t i) { return d->fields[i].name; },
            [c, d](uint64_t b) {
                REPORT_AT(c, d, "struct '%s' has a duplicate field '%s'", d->name, d->fields[b].name);
            });
        array_grow((void**)&c->structs, c->struct_count, &c->struct_capacity, sizeof(StructInfo), 8);
        if (i < places->count) places->at[i] = c->struct_count;
        StructInfo* s = &c->structs[c->struct_count++];
        memset(s, 0, sizeof *s);
        s->name = text_share(d->name);
        s->is_union = d->is_union;
        s->is_interface = d->is_interface;
        s->hidden = d->hidden;
        s->file = d->file;
        s->field_count = d->field_count;
        // The fields are the declaration's, their types resolved in place later.
        s->fields = d->fields;
        s->borrows_types = 1;
    }
}

// A struct that borrowed its fields takes copies of its own.
void own_field_types(StructInfo* s) {
    if (!s->borrows_types) return;
    FieldInfo* own = (FieldInfo*)xcalloc(s->field_count, sizeof(FieldInfo));
    for (uint64_t f = 0; f < s->field_count; f++) {
        own[f].name = text_share(s->fields[f].name);
        own[f].type = type_clone(s->fields[f].type);
    }
    s->fields = own;
    s->borrows_types = 0;
}

void resolve_field_types(Checker* c, DeclList* decls, const StructPlaces* places) {
    // Instances made while resolving are appended to the list; they are
    // resolved as they are made, so only the declarations present now count.
    uint64_t count = decls->count;
    for (uint64_t i = 0; i < count; i++) {
        if (check_decl_kind(c, decls, i) != DECL_STRUCT) continue;
        Decl* d = decls->items[i];
        if (d->type_param_count) continue;
        c->module_prefix = d->prefix;
        c->current_file = d->file;
        // The struct of the name, by its place (the table may move while
        // types are resolved); once found it stays the first of its name.
        uint64_t found = NAME_INDEX_NONE;
        for (uint64_t f = 0; f < d->field_count; f++) {
            check_resolve_type(c, d->fields[f].type);
            // A struct of the same name declared earlier takes on the types of
            // this one's fields, as copies of its own.
            StructInfo* s = found != NAME_INDEX_NONE ? &c->structs[found] : struct_of_decl(c, places, i, d);
            if (s) found = (uint64_t)(s - c->structs);
            if (s && s->field_count > f && s->fields[f].type != d->fields[f].type) {
                own_field_types(s);
                type_free(s->fields[f].type);
                s->fields[f].type = type_clone(d->fields[f].type);
            }
        }
    }
    c->module_prefix = nullptr;
    // Types were rewritten in place: what was learnt about them is stale.
    c->struct_generation++;
    layout_cache_reset();
}

LayoutTarget layout_target(Checker* c) {
    return LayoutTarget{c->decls, c->target.pointer_bits, c->target.windows};
}

// Whether the size of a struct declaration was checked with the others
// before the bodies (instances made later were not).
bool size_checked(Checker* c, const Decl* d) {
    return std::binary_search(c->sized_decls, c->sized_decls + c->sized_count, d, std::less<const Decl*>());
}

// A type whose size would go beyond what a type may take cannot be laid out
// (an array length times its element's size could otherwise wrap). A struct
// too large has reported itself, so a type built on one is not reported
// again; a generic instance made after that check is reported where it is
// used.
bool too_large_here(Checker* c, const TypeRef* t) {
    LayoutTarget target = layout_target(c);
    if (!t || !layout_too_large(&target, t)) return false;
    const TypeRef* inner = t;
    while (inner->kind == TYPE_ARRAY && inner->elem) inner = inner->elem;
    if (inner->kind != TYPE_NAMED) return true;
    const Decl* s = layout_find_struct(&target, inner);
    return !(s && layout_too_large(&target, inner) && size_checked(c, s));
}

void report_too_large(Checker* c, const TypeRef* t) {
    char text[160];
    check_type_text(t, text, sizeof text);
    type_free(check_error(c, t->line, t->column, "%s is too large -- its size would be more than %d bytes", text,
                          LAYOUT_MAX_SIZE));
}

// Structs whose fields together, or one field alone, would go beyond the
// largest size.
void check_struct_sizes(Checker* c, DeclList* decls, const StructPlaces* places) {
    LayoutTarget target = layout_target(c);
    uint64_t count = decls->count;
    free(c->sized_decls);
    c->sized_decls = (const Decl**)xcalloc(count, sizeof(Decl*));
    c->sized_count = 0;
    for (uint64_t i = 0; i < count; i++)
        if (check_decl_kind(c, decls, i) == DECL_STRUCT) c->sized_decls[c->sized_count++] = decls->items[i];
    std::sort(c->sized_decls, c->sized_decls + c->sized_count, std::less<const Decl*>());
    for (uint64_t i = 0; i < count; i++) {
        if (check_decl_kind(c, decls, i) != DECL_STRUCT) continue;
        Decl* d = decls->items[i];
        if (d->type_param_count) continue;
        c->current_file = d->file;
        bool reported = false;
        for (uint64_t f = 0; f < d->field_count; f++) {
            if (too_large_here(c, d->fields[f].type)) {
                report_too_large(c, d->fields[f].type);
                reported = true;
            }
        }
        if (reported) continue;
        // The table's name is the shared text, which the type takes as it is.
        bool known = i < places->count && places->at[i] != NAME_INDEX_NONE;
        TypeRef* self = type_named(known ? c->structs[places->at[i]].name : d->name, d->line, d->column);
        bool fields_too_large = layout_too_large(&target, self);
        bool field_struct_too_large = false;
        for (uint64_t f = 0; f < d->field_count && fields_too_large; f++)
            field_struct_too_large |= layout_too_large(&target, d->fields[f].type);
        if (fields_too_large && !field_struct_too_large)
            type_free(check_error(c, d->line, d->column,
                                  "struct '%s' is too large -- its fields together would take more than %d bytes",
                                  d->name, LAYOUT_MAX_SIZE));
        type_free(self);
    }
}

bool same_source(const Decl* a, const Decl* b) { return a->file == b->file; }

void collect_functions(Checker* c, DeclList* decls) {
    // The function declarations before position `indexed`, by name: taken in
    // only when a name is met again, which most programs never do.
    NameIndex first_of_name = {};
    uint64_t indexed = 0;
    for (uint64_t i = 0; i < decls->count; i++) {
        if (check_decl_kind(c, decls, i) != DECL_FN) continue;
        Decl* d = decls->items[i];
        if (check_func(c, d->name)) {
            for (; indexed < i; indexed++)
                if (check_decl_kind(c, decls, indexed) == DECL_FN)
                    name_index_add(&first_of_name, decls->items[indexed]->name, indexed);
            uint64_t first = name_index_find(&first_of_name, d->name);
            const Decl* earlier = first == NAME_INDEX_NONE ? nullptr : decls->items[first];
            if (!earlier)
                REPORT_AT(c, d, "'%s' is a built-in function -- pick a different name", d->name);
            else if (same_source(earlier, d))
                REPORT_AT(c, d, "function '%s' is already defined at line %d", d->name, earlier->line);
            else
                REPORT_AT(c, d, "function '%s' is already defined in %s (line %d) -- pick a different name", d->name,
                          earlier->file ? earlier->file : "your main file", earlier->line);
            continue;
        }
        array_grow((void**)&c->funcs, c->func_count, &c->func_capacity, sizeof(FuncInfo), 8);
        if (d->type_param_count) {
            FuncInfo* f = &c->funcs[c->func_count++];
            memset(f, 0, sizeof *f);
            f->name = text_share(d->name);
            f->param_types = (TypeRef**)xcalloc(1, sizeof(TypeRef*));
            f->hidden = d->hidden;
            f->returns_new = d->returns_new;
            f->file = d->file;
            f->decl = f->generic_decl = d;
            f->listed = 1;
            continue;
        }
        c->module_prefix = d->prefix;
        c->current_file = d->file;
        for (uint64_t p = 0; p < d->param_count; p++) check_resolve_type(c, d->params[p].type);
        check_resolve_type(c, d->result);
        for (uint64_t p = 0; p < d->param_count; p++)
            if (too_large_here(c, d->params[p].type)) report_too_large(c, d->params[p].type);
        if (too_large_here(c, d->result)) report_too_large(c, d->result);
        c->module_prefix = nullptr;
        FuncInfo* f = &c->funcs[c->func_count++];
        memset(f, 0, sizeof *f);
        f->name = text_share(d->name);
        f->param_count = d->param_count;
        f->param_types = (TypeRef**)xcalloc(d->param_count, sizeof(TypeRef*));
        // A function's types are resolved now and stay as they are, but for an
        // extern's callbacks, which its check resolves once more.
        f->is_extern = d->library != nullptr;
        f->borrows_types = !f->is_extern;
        for (uint64_t p = 0; p < d->param_count; p++)
            f->param_types[p] = f->borrows_types ? d->params[p].type : type_clone(d->params[p].type);
        f->result = f->borrows_types ? d->result : type_clone(d->result);
        f->hidden = d->hidden;
        f->returns_new = d->returns_new;
        f->file = d->file;
        f->decl = d;
        f->listed = 1;
    }
    name_index_free(&first_of_name);
}

bool hook_result_matches(const FreestandingHook* hook, const TypeRef* result) {
    if (!hook->result)
        return !result || result->kind == TYPE_INFERRED || check_type_is(result, "void");
    if (!result) return false;
    char text[160];
    check_type_text(result, text, sizeof text);
    return strcmp(text, hook->result) == 0;
}

void check_freestanding_hooks(Checker* c, DeclList* decls) {
    if (!c->target.freestanding) return;
    for (uint64_t i = 0; i < decls->count; i++) {
        if (check_decl_kind(c, decls, i) != DECL_FN) continue;
        Decl* d = decls->items[i];
        if (d->library || d->type_param_count || d->prefix) continue;
        for (const FreestandingHook& hook : freestanding_hooks) {
            if (strcmp(d->name, hook.name) != 0) continue;
            bool ok = d->param_count == (uint64_t)hook.param_count;
            for (uint64_t p = 0; ok && p < d->param_count; p++) {
                char text[160];
                check_type_text(d->params[p].type, text, sizeof text);
                ok = strcmp(text, hook.param_types[p]) == 0;
            }
            if (ok) ok = hook_result_matches(&hook, d->result);
            if (!ok)
                REPORT_AT(c, d, "on a freestanding target, %s is called by corvc's runtime, so it must be exactly: %s",
                          hook.name, hook.signature);
        }
    }
}

bool is_accepted_extern_value(const TypeRef* t) {
    return check_is_numeric_type(t) || check_type_is(t, "bool");
}

// A callback for C: numbers, bools, pointers, functions and enums.
void check_extern_callback(Checker* c, Decl* d, TypeRef* fn) {
    check_resolve_type(c, fn);
    if (fn->kind != TYPE_FN) return;
    auto refused = [c](const TypeRef* t) {
        if (!t || t->kind == TYPE_POINTER || t->kind == TYPE_FN || t->kind == TYPE_INFERRED) return false;
        if (is_accepted_extern_value(t)) return false;
        return !(t->kind == TYPE_NAMED && t->name && check_enum(c, t->name));
    };
    for (uint64_t i = 0; i <= fn->arg_count; i++) {
        const TypeRef* t = i < fn->arg_count ? fn->args[i] : fn->elem;
        if (!refused(t)) continue;
        char text[160];
        check_type_text(t, text, sizeof text);
        REPORT_AT(c, d,
                  "extern function '%s' takes a callback with a %s parameter or result -- C would pass it differently; "
                  "a callback for C takes and returns numbers, bools and pointers (a struct as *T)",
                  d->name, text);
        return;
    }
}

void check_extern(Checker* c, Decl* d) {
    if (d->param_count > 64)
        REPORT_AT(c, d, "extern function '%s' has %llu parameters -- a library function can take at most 64", d->name,
                  (unsigned long long)d->param_count);
    for (uint64_t i = 0; i <= d->param_count; i++) {
        bool is_result = i == d->param_count;
        TypeRef* t = is_result ? d->result : d->params[i].type;
        if (!t || t->kind == TYPE_INFERRED || t->kind == TYPE_POINTER || is_accepted_extern_value(t)) continue;
        if (t->kind == TYPE_FN) {
            check_extern_callback(c, d, t);
            continue;
        }
        char text[160];
        check_type_text(t, text, sizeof text);
        if (is_result)
            REPORT_AT(c, d, "extern function '%s' returns %s -- a library function can return a number, a bool or a pointer",
                      d->name, text);
        else
            REPORT_AT(c, d,
                      "parameter '%s' of extern function '%s' is %s -- a library function can take numbers, bools, "
                      "pointers and functions (pass a struct as a pointer, &s, and a str's bytes with str_ptr(s))",
                      d->params[i].name, d->name, text);
    }
}

void check_missing_result(Checker* c, Decl* d) {
    // A result written `void` promises nothing, like one left out.
    if (!d->result || d->result->kind == TYPE_INFERRED || check_type_is(d->result, "void")) return;
    if (check_never_falls_through(d->body)) return;
    char text[160];
    check_type_text(d->result, text, sizeof text);
    REPORT_AT(c, d,
              "function '%s' can reach its end without returning a value -- it promises to return %s, so every path "
              "through it must end with `return`",
              d->name, text);
}

void check_function(Checker* c, Decl* d) {
    LabelSet saved = check_labels_swap(LabelSet{});
    check_collect_labels(d->body);
    check_scope_push(c);
    c->current_func = d;
    c->current_result = d->result;
    c->function_level = c->scope->depth;
    c->in_function = 1;
    for (uint64_t p = 0; p < d->param_count; p++) {
        if (!check_scope_declare(c->scope, d->params[p].name, type_share_copy(d->params[p].type), 0))
            REPORT_AT(c, d, "duplicate parameter name '%s' in '%s'", d->params[p].name, d->name);
    }
    escape_body_started(c, d);
    check_stmt(c, d->body);
    d->body_analysed = 1;
    escape_body_finished(c, d);
    c->current_func = nullptr;
    c->current_result = nullptr;
    c->function_level = -1;
    c->in_function = 0;
    check_scope_pop(c);
    check_missing_result(c, d);
    LabelSet mine = check_labels_swap(saved);
    check_labels_free(&mine);
}

}  // namespace

void check_program(Checker* c, DeclList* decls) {
    layout_cache_reset();
    expr_set_stmt_copy_hook(check_clone_stmt);
    running_checker = c;
    c->decls = decls;
    free(c->decl_kinds);
    c->decl_kinds = (uint8_t*)xmalloc(decls->count ? decls->count : 1);
    for (uint64_t i = 0; i < decls->count; i++) c->decl_kinds[i] = (uint8_t)decls->items[i]->kind;
    c->decl_kind_count = decls->count;

    collect_enums(c, decls);
    StructPlaces places = {};
    collect_structs(c, decls, &places);
    check_struct_cycles(c, decls);
    resolve_field_types(c, decls, &places);
    check_struct_sizes(c, decls, &places);
    free(places.at);
    collect_functions(c, decls);
    check_freestanding_hooks(c, decls);

    LabelSet old_labels = check_labels_swap(LabelSet{});
    check_labels_free(&old_labels);
    for (uint64_t i = 0; i < decls->count; i++)
        if (check_decl_kind(c, decls, i) == DECL_STMT) check_collect_labels(decls->items[i]->stmt);
    check_scope_push(c);
    int32_t errors_before = c->error_count;

    uint64_t count = decls->count;
    for (uint64_t i = 0; i < count; i++) {
        DeclKind kind = check_decl_kind(c, decls, i);
        if (kind != DECL_STMT && kind != DECL_FN) continue;
        Decl* d = decls->items[i];
        c->module_prefix = d->prefix;
        c->current_file = d->file;
        switch (kind) {
        case DECL_STMT:
            check_stmt(c, d->stmt);
            break;
        case DECL_FN:
            if (d->library)
                check_extern(c, d);
            else if (d->type_param_count)
                check_missing_result(c, d);
            else
                check_function(c, d);
            break;
        default:
            break;
        }
    }

    // Each declaration in turn is the current one, the last staying so.
    if (count) c->current_file = decls->items[count - 1]->file;
    c->module_prefix = nullptr;
    check_scope_pop(c);
    LabelSet labels = check_labels_swap(LabelSet{});
    check_labels_free(&labels);
    // The bodies are checked: the sizes checked before them and the name
    // indexes are no longer asked for here, and the last cycle search can use
    // their room. What layout learnt stays: a build of this program that
    // takes it over (layout_cache_take_over) asks the same questions again.
    check_release_indexes(c);
    free(c->sized_decls);
    c->sized_decls = nullptr;
    c->sized_count = 0;
    if (c->struct_instance_count && c->error_count == errors_before) check_struct_cycles(c, decls);
    free(c->decl_kinds);
    c->decl_kinds = nullptr;
    c->decl_kind_count = 0;
}
