// The checker's allocation, its one way of reporting a type error, and the
// name lookups in its tables.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/memory.h"
#include "base/texts.h"
#include "check/check.h"
#include "check/primitives.h"

// Reports type errors and answers questions about names over the checker's growing arrays of
// functions, structs, enums and generic structs. An error is counted, reported and turned into an
// error type that the caller owns. Each array has an index and a count of the entries already
// taken in: a lookup first indexes what was appended since, then turns the position found into an
// entry. Struct and generic struct lookups try a small table of recent answers before that.
// Entries must therefore keep their positions and names until check_release_indexes resets the
// counts. The helpers for methods and type names build dotted names and ask these lookups.
TypeRef* check_error_v(Checker* c, int32_t line, int32_t column, const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    c->error_count++;
    diag_report(1, "type error", c->current_file, line, column, "%s", text);
    return type_error(line, column);
}

TypeRef* check_error(Checker* c, int32_t line, int32_t column, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TypeRef* t = check_error_v(c, line, column, format, args);
    va_end(args);
    return t;
}

// Discards the error type, since the caller wants only the report; a null file is worded as the
// main program.
void check_hidden_error(Checker* c, int32_t line, int32_t column, const char* kind, const char* name,
                        const char* file) {
    type_free(check_error(c, line, column, "the %s '%s' is hidden inside %s -- only code in that file can use it",
                          kind, name, file ? file : "the main program"));
}

bool check_same_file(const char* a, const char* b) {
    // A null file equals only another null file, so strcmp never sees a null pointer.
    if (!a || !b) return a == b;
    return a == b || strcmp(a, b) == 0;
}

// Walks a bare array in order and needs no checker or index, so each call costs up to count
// comparisons; with duplicates the first entry wins.
FuncInfo* check_find_func(FuncInfo* funcs, uint64_t count, const char* name) {
    for (uint64_t i = 0; i < count; i++)
        if (strcmp(funcs[i].name, name) == 0) return &funcs[i];
    return nullptr;
}

EnumInfo* check_find_enum(EnumInfo* enums, uint64_t count, const char* name) {
    for (uint64_t i = 0; i < count; i++)
        if (strcmp(enums[i].name, name) == 0) return &enums[i];
    return nullptr;
}

// Takes the entries appended since the last search into an index; the first
// entry of a name keeps its place, as a search in order finds it first.
#define INDEX_NEW_ENTRIES(index, indexed, items, total, name_of)                \
    do {                                                                      \
        if ((indexed) < (total))                                              \
            name_index_reserve(&(index), (index).count + (total) - (indexed)); \
        for (; (indexed) < (total); (indexed)++)                              \
            name_index_add(&(index), (items)[indexed] name_of, (indexed)); \
    } while (0)

// A null name counts as not found, which lets check_func_by_suffix call check_func with null just
// to bring the indexes up to date.
static uint64_t find_in(const NameIndex* index, const char* name) {
    return name ? name_index_find(index, name) : NAME_INDEX_NONE;
}

// The recent answers for shared names (the same few names, the scalar types'
// above all, are asked about over and over, as the same shared texts). A
// position found stays the answer as the table grows; a miss holds while the
// table has as many entries.
static RecentName* recent_slot(RecentName* table, const char* name) {
    // The slot is chosen by the address of the text, not its characters. Dividing by the pointer
    // size drops low bits that are equal for aligned addresses and would leave slots unused. Two
    // names falling on one slot simply overwrite each other.
    return &table[((uintptr_t)name / sizeof(void*)) % CHECK_RECENT_NAMES];
}

// Compares addresses only, so a hit costs no strcmp; equal text at another address is a miss and
// goes to the index. A remembered "not found" counts only while the count is unchanged: one stored
// at 12 entries is ignored once there are 13, as the new entry may bear the name.
static bool recent_hit(const RecentName* recent, const char* name, uint64_t count) {
    return recent->name == name && name && (recent->at != NAME_INDEX_NONE || recent->count == count);
}

static void recent_keep(RecentName* table, const char* name, uint64_t at, uint64_t count) {
    // Only shared texts are kept because the key is an address. A temporary buffer, such as the
    // qualified name check_is_type_name frees, could come back at the same address with other
    // characters and would then get the wrong answer.
    if (name && text_is_shared(name)) *recent_slot(table, name) = RecentName{name, at, count};
}

FuncInfo* check_func(Checker* c, const char* name) {
    if (c->funcs_indexed < c->func_count)
        name_index_reserve(&c->func_index, c->func_index.count + c->func_count - c->funcs_indexed);
    for (; c->funcs_indexed < c->func_count; c->funcs_indexed++) {
        const char* n = c->funcs[c->funcs_indexed].name;
        name_index_add(&c->func_index, n, c->funcs_indexed);
        // The part after the last dot goes into a second index, so "geo.Point.area" is also found
        // as "area". Names without a dot get no suffix entry.
        if (const char* dot = strrchr(n, '.')) name_index_add(&c->func_suffix_index, dot + 1, c->funcs_indexed);
    }
    uint64_t i = find_in(&c->func_index, name);
    return i == NAME_INDEX_NONE ? nullptr : &c->funcs[i];
}

FuncInfo* check_func_by_suffix(Checker* c, const char* suffix) {
    // Called only for its side effect: check_func fills both indexes in one pass, so the suffix
    // index is current afterwards.
    check_func(c, nullptr);
    uint64_t i = find_in(&c->func_suffix_index, suffix);
    return i == NAME_INDEX_NONE ? nullptr : &c->funcs[i];
}

EnumInfo* check_enum(Checker* c, const char* name) {
    INDEX_NEW_ENTRIES(c->enum_index, c->enums_indexed, c->enums, c->enum_count, .name);
    uint64_t i = find_in(&c->enum_index, name);
    return i == NAME_INDEX_NONE ? nullptr : &c->enums[i];
}

// The slow path behind check_find_struct, kept out of line so that the common hit stays short. The
// new entries must be indexed before the answer is remembered, because a miss is stored together
// with the current struct_count.
__attribute__((noinline)) static uint64_t search_struct(Checker* c, const char* name) {
    INDEX_NEW_ENTRIES(c->struct_index, c->structs_indexed, c->structs, c->struct_count, .name);
    uint64_t i = find_in(&c->struct_index, name);
    recent_keep(c->recent_structs, name, i, c->struct_count);
    return i;
}

StructInfo* check_find_struct(Checker* c, const char* name) {
    const RecentName* recent = recent_slot(c->recent_structs, name);
    uint64_t i = recent_hit(recent, name, c->struct_count) ? recent->at : search_struct(c, name);
    // The pointer leads into c->structs, which check_add_struct may reallocate; don't hold it
    // across anything that can add a struct.
    return i == NAME_INDEX_NONE ? nullptr : &c->structs[i];
}

__attribute__((noinline)) static uint64_t search_generic_struct(Checker* c, const char* name) {
    INDEX_NEW_ENTRIES(c->generic_struct_index, c->generic_structs_indexed, c->generic_structs,
                      c->generic_struct_count, ->name);
    uint64_t i = find_in(&c->generic_struct_index, name);
    recent_keep(c->recent_generic_structs, name, i, c->generic_struct_count);
    return i;
}

Decl* check_find_generic_struct(Checker* c, const char* name) {
    const RecentName* recent = recent_slot(c->recent_generic_structs, name);
    uint64_t i = recent_hit(recent, name, c->generic_struct_count) ? recent->at : search_generic_struct(c, name);
    // This array holds Decl pointers rather than the declarations themselves, so the result stays
    // valid when the array grows.
    return i == NAME_INDEX_NONE ? nullptr : c->generic_structs[i];
}

// Frees the indexes and sets every count of indexed entries to zero together, so that the next
// lookup builds them again from the first entry. The recent answers must go too: they hold
// positions that mean nothing once the arrays change.
void check_release_indexes(Checker* c) {
    NameIndex* indexes[] = {&c->struct_index,      &c->enum_index,           &c->func_index,
                            &c->func_suffix_index, &c->generic_struct_index, &c->program_functions};
    for (NameIndex* index : indexes) name_index_free(index);
    c->structs_indexed = c->enums_indexed = c->funcs_indexed = c->generic_structs_indexed = 0;
    c->program_functions_seen = 0;
    RecentName* recent[] = {c->recent_structs, c->recent_generic_structs};
    for (RecentName* table : recent)
        for (uint64_t i = 0; i < CHECK_RECENT_NAMES; i++) table[i] = RecentName{};
}

StructInstance* check_find_struct_instance(Checker* c, const char* name) {
    // An instance is made only under a name no struct has yet, so the first
    // struct of its name is its own.
    const StructInfo* s = check_find_struct(c, name);
    // The instance field is a position plus one, so that zero can mean "not an instance": 3 stands
    // for struct_instances[2].
    return s && s->instance ? &c->struct_instances[s->instance - 1] : nullptr;
}

// Finds an instance through the function registered for it, then compares the instance's cache key
// to be sure that both parts match. Returns null when there is no such function or it is not an
// instance.
FuncInstance* check_find_func_instance(Checker* c, const char* template_name, const char* key) {
    size_t t = strlen(template_name), k = strlen(key);
    // Three extra bytes hold the two underscores and the terminator, which the last memcpy brings
    // along with the key.
    char* name = (char*)xmalloc(t + k + 3);   // template_name__key
    memcpy(name, template_name, t);
    memcpy(name + t, "__", 2);
    memcpy(name + t + 2, key, k + 1);
    const FuncInfo* f = check_func(c, name);
    free(name);
    if (!f || !f->instance) return nullptr;
    // Another split of the same name into template and key is another entry.
    FuncInstance* entry = &c->func_instances[f->instance - 1];
    const char* held = entry->cache_key;
    // The cache key is the template name, a newline and the key. "a__b" with "c" and "a" with
    // "b__c" both give the name "a__b__c", but their cache keys split at different places. The
    // strncmp has to come first: once it matches, held is known to reach index t.
    if (strncmp(held, template_name, t) != 0 || held[t] != '\n' || strcmp(held + t + 1, key) != 0) return nullptr;
    return entry;
}

// Fields and variants are searched in order while there are few of them; a
// longer list gets an index at its first search.
enum { MEMBER_INDEX_MIN = 8 };

// With 8 fields or fewer the list is scanned; from 9 on, an index is built once and kept in the
// struct. It is not refreshed here, so the fields must be complete before the first search.
FieldInfo* check_find_field(StructInfo* s, const char* name) {
    if (s->field_count <= MEMBER_INDEX_MIN) {
        for (uint64_t i = 0; i < s->field_count; i++) {
            const char* field = s->fields[i].name;
            if (field == name || (field[0] == name[0] && strcmp(field, name) == 0)) return &s->fields[i];
        }
        return nullptr;
    }
    if (!s->field_index) {
        s->field_index = (NameIndex*)xcalloc(1, sizeof(NameIndex));
        for (uint64_t i = 0; i < s->field_count; i++) name_index_add(s->field_index, s->fields[i].name, i);
    }
    uint64_t i = name_index_find(s->field_index, name);
    return i == NAME_INDEX_NONE ? nullptr : &s->fields[i];
}

VariantInfo* check_find_variant(EnumInfo* e, const char* name) {
    if (e->variant_count <= MEMBER_INDEX_MIN) {
        for (uint64_t i = 0; i < e->variant_count; i++)
            if (strcmp(e->variants[i].name, name) == 0) return &e->variants[i];
        return nullptr;
    }
    // An empty index means it was not built yet. That is unambiguous, as this point is reached
    // only with at least 9 variants.
    if (!e->variant_index.count)
        for (uint64_t i = 0; i < e->variant_count; i++) name_index_add(&e->variant_index, e->variants[i].name, i);
    uint64_t i = name_index_find(&e->variant_index, name);
    return i == NAME_INDEX_NONE ? nullptr : &e->variants[i];
}

// Returns null when there is no prefix or the name already contains a dot, so a qualified name is
// not qualified twice. Otherwise the caller owns the new text: "geo" and "Point" give "geo.Point".
char* check_qualify(const char* prefix, const char* name) {
    if (!prefix || strchr(name, '.')) return nullptr;
    size_t p = strlen(prefix), n = strlen(name);
    char* out = (char*)xmalloc(p + n + 2);
    memcpy(out, prefix, p);
    out[p] = '.';
    memcpy(out + p + 1, name, n + 1);
    return out;
}

// Returns the name the method is registered under, which the caller must free, or null. The plain
// "Type.method" is tried before the one with the module prefix. The prefix is added by hand here,
// because check_qualify refuses a name that already has a dot.
char* check_find_method(Checker* c, const char* type_name, const char* method) {
    size_t t = strlen(type_name), m = strlen(method);
    char* name = (char*)xmalloc(t + m + 2);
    snprintf(name, t + m + 2, "%s.%s", type_name, method);
    if (check_func(c, name)) return name;
    if (c->module_prefix) {
        size_t p = strlen(c->module_prefix), n = strlen(name);
        char* qualified = (char*)xmalloc(p + n + 2);
        snprintf(qualified, p + n + 2, "%s.%s", c->module_prefix, name);
        if (check_func(c, qualified)) {
            free(name);
            return qualified;
        }
        free(qualified);
    }
    free(name);
    return nullptr;
}

bool check_is_type_name(Checker* c, const char* name) {
    if (check_find_struct(c, name) || check_enum(c, name)) return true;
    char* q = check_qualify(c->module_prefix, name);
    if (!q) return false;
    bool found = check_find_struct(c, q) || check_enum(c, q);
    free(q);
    return found;
}

bool check_not_program_function(DeclList* decls, const char* name) {
    if (!decls) return true;
    for (uint64_t i = 0; i < decls->count; i++) {
        Decl* d = decls->items[i];
        if (d->kind == DECL_FN && d->name && strcmp(d->name, name) == 0) return false;
    }
    return true;
}

// Gives the answer of check_not_program_function for the checker's own list without walking it
// each time. The name index is extended only when the first registered function of that name
// doesn't settle the question.
bool check_not_program_function_of(Checker* c, const char* name) {
    DeclList* decls = c->decls;
    if (!decls) return true;
    // Mostly the first function of the name is a declaration of the list.
    const FuncInfo* f = check_func(c, name);
    if (f && f->decl && f->listed) return false;
    // The list only grows while it is checked: declarations appended since
    // the last question are taken in now.
    for (; c->program_functions_seen < decls->count; c->program_functions_seen++) {
        if (check_decl_kind(c, decls, c->program_functions_seen) != DECL_FN) continue;
        const Decl* d = decls->items[c->program_functions_seen];
        // Only the presence of a name matters here, so every entry carries the same value 1
        // instead of a position.
        if (d->name) name_index_add(&c->program_functions, d->name, 1);
    }
    return name_index_find(&c->program_functions, name) == NAME_INDEX_NONE;
}

// Appends a struct and a matching declaration, each with its own copies of the field names and
// types, so the caller keeps ownership of what it passed.
StructInfo* check_add_struct(Checker* c, const char* name, const FieldInfo* fields, uint64_t count) {
    array_grow((void**)&c->structs, c->struct_count, &c->struct_capacity, sizeof(StructInfo), 8);
    StructInfo* s = &c->structs[c->struct_count++];
    // Zeroing matters to the lookups: instance 0 means not an instance, and a null field_index
    // means not indexed yet.
    memset(s, 0, sizeof *s);
    s->name = text_share(name);
    s->fields = (FieldInfo*)xcalloc(count, sizeof(FieldInfo));
    s->field_count = count;
    Param* decl_fields = (Param*)xcalloc(count, sizeof(Param));
    for (uint64_t i = 0; i < count; i++) {
        s->fields[i].name = xstrdup(fields[i].name);
        s->fields[i].type = type_clone(fields[i].type);
        decl_fields[i].name = xstrdup(fields[i].name);
        decl_fields[i].type = type_clone(fields[i].type);
    }
    Decl* d = decl_struct(name, decl_fields, count, 0, 0);
    d->file = c->current_file;
    if (c->decls) decl_list_push(c->decls, d);
    return s;
}

// Recognises a result struct by its fields, not its name: is_ok, value and error must all be
// there, in any order, and further fields do no harm.
StructInfo* check_result_struct(Checker* c, TypeRef* type) {
    if (!type || type->kind != TYPE_NAMED || !type->name) return nullptr;
    StructInfo* s = check_find_struct(c, type->name);
    if (!s) return nullptr;
    int found = 0;
    for (uint64_t i = 0; i < s->field_count; i++) {
        const char* n = s->fields[i].name;
        if (strcmp(n, "is_ok") == 0 || strcmp(n, "value") == 0 || strcmp(n, "error") == 0) found++;
    }
    return found == 3 ? s : nullptr;
}

bool check_is_int_type(const TypeRef* type) {
    if (!type || type->kind != TYPE_NAMED) return false;
    PrimitiveKind k = primitive_kind(type->name);
    // Relies on the order of PrimitiveKind: the integer kinds lie together from PRIM_I8 to
    // PRIM_ISIZE. The numeric test below uses the same start and runs on to PRIM_F64, so a new
    // kind must be placed with both ranges in mind.
    return k >= PRIM_I8 && k <= PRIM_ISIZE;
}

bool check_is_numeric_type(const TypeRef* type) {
    if (!type || type->kind != TYPE_NAMED) return false;
    PrimitiveKind k = primitive_kind(type->name);
    return k >= PRIM_I8 && k <= PRIM_F64;
}

bool check_type_is(const TypeRef* type, const char* name) {
    // Comparing the first characters settles most mismatches without a call to strcmp.
    return type && type->kind == TYPE_NAMED && type->name && type->name[0] == name[0] &&
           strcmp(type->name, name) == 0;
}

bool check_names_differ(const char* a, const char* b) {
    if (a == b) return false;
    if (!a || !b) return true;
    return strcmp(a, b) != 0;
}

bool check_is_primitive_name(const char* name) {
    return primitive_kind(name) != PRIM_NONE;
}
