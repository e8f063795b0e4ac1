#include "check/layout.h"

#include <cstdlib>
#include <cstring>

#include "base/memory.h"

namespace {

struct PrimitiveSize {
    const char* name;
    int32_t bytes;
};

// Searched in this order; the first equal name wins.
constexpr PrimitiveSize primitive_sizes[] = {
    {"i8", 1},  {"u8", 1},  {"bool", 1}, {"i16", 2}, {"u16", 2}, {"i32", 4},
    {"u32", 4}, {"f32", 4}, {"i64", 8},  {"u64", 8}, {"f64", 8},
};

// Sizes are worked out in 64 bits and never wrap: anything beyond the limit
// becomes this one value, which then passes unchanged through every sum.
constexpr int64_t beyond_limit = (int64_t)LAYOUT_MAX_SIZE + 1;

// The structs whose layout is being worked out, innermost first. A struct
// met again while it is on the chain contains itself by value: the checker
// reports that, and layout answers "no known size" instead of recursing
// forever.
struct Visit {
    const Decl* decl;
    const Visit* outer;
};

}  // namespace

static TypeIndex type_index;

static bool on_chain(const Visit* chain, const Decl* decl) {
    for (; chain; chain = chain->outer)
        if (chain->decl == decl) return true;
    return false;
}

static int64_t pointer_bytes(const LayoutTarget* target) {
    return target->pointer_bits / 8;
}

static int64_t round_up(int64_t x, int64_t a) {
    return (x + a - 1) / a * a;
}

static uint32_t name_hash(const char* name) {
    uint32_t h = 0x811c9dc5u;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++) h = (h ^ *p) * 16777619u;
    return h;
}

static bool indexed(const Decl* d) {
    if (!d || !d->name) return false;
    return d->kind == DECL_ENUM || (d->kind == DECL_STRUCT && d->type_param_count == 0);
}

static void index_build(DeclList* decls) {
    free(type_index.slots);
    uint64_t need = 2 * (decls->count + 8);
    uint64_t capacity = 16;
    while (capacity < need) capacity *= 2;
    type_index.slots = (Decl**)xcalloc((size_t)capacity, sizeof(Decl*));
    type_index.capacity = capacity;
    type_index.mask = capacity - 1;
    for (uint64_t i = 0; i < decls->count; i++) {
        Decl* d = decls->items[i];
        if (!indexed(d)) continue;
        uint64_t slot = name_hash(d->name) & type_index.mask;
        bool taken = false;
        while (type_index.slots[slot]) {
            const Decl* there = type_index.slots[slot];
            if (there->kind == d->kind && strcmp(there->name, d->name) == 0) {
                taken = true;  // the first declaration of a name and kind wins
                break;
            }
            slot = (slot + 1) & type_index.mask;
        }
        if (!taken) type_index.slots[slot] = d;
    }
    type_index.key_list = decls;
    type_index.key_count = decls->count;
    type_index.key_items = decls->items;
}

Decl* layout_find_decl(DeclList* decls, const char* name, DeclKind kind) {
    if (type_index.key_list != decls || type_index.key_count != decls->count ||
        type_index.key_items != (const void*)decls->items)
        index_build(decls);
    if (!name) return nullptr;
    uint64_t slot = name_hash(name) & type_index.mask;
    while (Decl* d = type_index.slots[slot]) {
        if (d->kind == kind && strcmp(d->name, name) == 0) return d;
        slot = (slot + 1) & type_index.mask;
    }
    return nullptr;
}

void layout_cache_reset() {
    type_index.key_list = nullptr;
    type_index.key_count = 0;
    type_index.key_items = nullptr;
}

const TypeIndex* layout_index() {
    return &type_index;
}

int32_t layout_primitive_size(const LayoutTarget* target, const char* name) {
    if (!name) return 0;
    for (const PrimitiveSize& p : primitive_sizes)
        if (strcmp(p.name, name) == 0) return p.bytes;
    if (strcmp(name, "usize") == 0 || strcmp(name, "isize") == 0) return (int32_t)pointer_bytes(target);
    if (strcmp(name, "str") == 0) return (int32_t)(2 * pointer_bytes(target));
    return 0;
}

static Decl* find_named(const LayoutTarget* target, const TypeRef* type, DeclKind kind) {
    if (!type || type->kind != TYPE_NAMED || !target->decls) return nullptr;
    return layout_find_decl(target->decls, type->name, kind);
}

Decl* layout_find_struct(const LayoutTarget* target, const TypeRef* type) {
    return find_named(target, type, DECL_STRUCT);
}

bool layout_is_enum(const LayoutTarget* target, const TypeRef* type) {
    return find_named(target, type, DECL_ENUM) != nullptr;
}

static int32_t align_of(const LayoutTarget* target, const TypeRef* type, const Visit* chain);

// A struct's own alignment: 1 when packed or without fields, else the largest
// alignment among its fields.
static int32_t struct_align(const LayoutTarget* target, const Decl* d, const Visit* chain) {
    if (on_chain(chain, d) || d->is_packed || d->field_count == 0) return 1;
    Visit visit = {d, chain};
    int32_t align = 1;
    for (uint64_t i = 0; i < d->field_count; i++) {
        int32_t a = align_of(target, d->fields[i].type, &visit);
        if (a > align) align = a;
    }
    return align;
}

static int32_t align_of(const LayoutTarget* target, const TypeRef* type, const Visit* chain) {
    while (type && type->kind == TYPE_ARRAY) type = type->elem;
    if (!type) return 1;
    switch (type->kind) {
    case TYPE_POINTER:
    case TYPE_SLICE:
    case TYPE_FN:
        return (int32_t)pointer_bytes(target);
    case TYPE_NAMED: {
        if (type->name && strcmp(type->name, "str") == 0) return (int32_t)pointer_bytes(target);
        if (target->decls) {
            if (const Decl* d = layout_find_decl(target->decls, type->name, DECL_STRUCT))
                return struct_align(target, d, chain);
            if (layout_find_decl(target->decls, type->name, DECL_ENUM)) return 4;
        }
        int32_t s = layout_primitive_size(target, type->name);
        if (s == 8 && target->pointer_bits == 32 && !(target->windows_abi & 1)) return 4;
        return s ? s : 1;
    }
    default:
        return 1;
    }
}

int32_t layout_align_of(const LayoutTarget* target, const TypeRef* type) {
    return align_of(target, type, nullptr);
}

static int64_t size_of(const LayoutTarget* target, const TypeRef* type, const Visit* chain);

// Where the next field goes and where it ends, by the placement rule of the
// declaration: every field of a union at 0, a packed struct's fields one after
// another, other structs' fields at their alignment. Sums past the limit stay
// at beyond_limit.
static int64_t place_field(const LayoutTarget* target, const Decl* d, const TypeRef* field_type,
                           int64_t field_size, int64_t* total, const Visit* chain) {
    if (d->is_union) {
        if (field_size > *total) *total = field_size;
        return 0;
    }
    int64_t offset = d->is_packed ? *total : round_up(*total, align_of(target, field_type, chain));
    int64_t end = offset + field_size;
    *total = end > LAYOUT_MAX_SIZE ? beyond_limit : end;
    return offset > LAYOUT_MAX_SIZE ? beyond_limit : offset;
}

// A struct's size; 0 when some field has no known size (or the struct holds
// itself by value), 1 for a struct without fields. Every field is looked at,
// even after one of size 0, so that a type too large to lay out is never taken
// for one that merely has no size.
static int64_t struct_size(const LayoutTarget* target, const Decl* d, const Visit* chain) {
    if (on_chain(chain, d)) return 0;
    Visit visit = {d, chain};
    int64_t total = 0;
    bool unsized = false;
    for (uint64_t i = 0; i < d->field_count; i++) {
        int64_t s = size_of(target, d->fields[i].type, &visit);
        if (s == beyond_limit) return beyond_limit;
        if (s == 0) unsized = true;
        place_field(target, d, d->fields[i].type, s, &total, &visit);
        if (total == beyond_limit) return beyond_limit;
    }
    if (unsized) return 0;
    int64_t size = round_up(total, struct_align(target, d, chain));
    if (size > LAYOUT_MAX_SIZE) return beyond_limit;
    return size ? size : 1;
}

static int64_t size_of(const LayoutTarget* target, const TypeRef* type, const Visit* chain) {
    if (!type) return 0;
    switch (type->kind) {
    case TYPE_POINTER:
    case TYPE_FN:
        return pointer_bytes(target);
    case TYPE_SLICE:
        return 2 * pointer_bytes(target);
    case TYPE_ARRAY: {
        if (type->length < 0) return beyond_limit;  // a length of 2^63 or more
        int64_t elem = size_of(target, type->elem, chain);
        if (elem == beyond_limit) return beyond_limit;
        if (elem == 0 || type->length == 0) return 0;
        if (type->length > LAYOUT_MAX_SIZE / elem) return beyond_limit;
        return elem * type->length;
    }
    case TYPE_NAMED:
        if (target->decls) {
            if (const Decl* d = layout_find_decl(target->decls, type->name, DECL_STRUCT))
                return struct_size(target, d, chain);
            if (layout_find_decl(target->decls, type->name, DECL_ENUM)) return 4;
        }
        return layout_primitive_size(target, type->name);
    default:
        return 0;
    }
}

int32_t layout_size_of(const LayoutTarget* target, const TypeRef* type) {
    int64_t size = size_of(target, type, nullptr);
    return size == beyond_limit ? 0 : (int32_t)size;
}

bool layout_too_large(const LayoutTarget* target, const TypeRef* type) {
    return size_of(target, type, nullptr) == beyond_limit;
}

int32_t layout_field_offset(const LayoutTarget* target, const Decl* decl, const char* name, TypeRef** out_type) {
    if (decl->kind != DECL_STRUCT || !name) return -1;
    Visit visit = {decl, nullptr};
    int64_t total = 0;
    for (uint64_t i = 0; i < decl->field_count; i++) {
        const auto& field = decl->fields[i];
        bool match = field.name && strcmp(field.name, name) == 0;
        int64_t offset = 0;
        if (!decl->is_union) {  // every field of a union lies at 0
            int64_t s = size_of(target, field.type, &visit);
            offset = place_field(target, decl, field.type, s, &total, &visit);
            if (offset == beyond_limit) return -1;
        }
        if (match) {
            if (out_type) *out_type = field.type;
            return (int32_t)offset;
        }
    }
    return -1;
}
