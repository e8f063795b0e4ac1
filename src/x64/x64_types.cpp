// The tree tier's view of types: integer facts, aggregates, sizes, and which
// types the native back end can hold.
#include <cstring>

#include "x64/x64_expr_parts.h"

namespace {

struct IntRow {
    uint64_t key;   // the name's letters, the first in the lowest byte
    uint8_t is_signed;
    int32_t bits;
};

// Packs the letters so that a name compares as one integer: "i8" gives 0x69 | 0x38 << 8 = 0x3869.
// A name may have at most eight letters, since a ninth would shift by 64 bits.
constexpr uint64_t name_key(const char* name) {
    uint64_t key = 0;
    for (int i = 0; name[i]; i++) key |= (uint64_t)(uint8_t)name[i] << (8 * i);
    return key;
}

// The keys are computed at compile time. A name longer than five letters would never match here,
// because int_info_of skips the table for it.
constexpr IntRow int_types[] = {
    {name_key("i8"), 1, 8},     {name_key("i16"), 1, 16},   {name_key("i32"), 1, 32}, {name_key("i64"), 1, 64},
    {name_key("u8"), 0, 8},     {name_key("u16"), 0, 16},   {name_key("u32"), 0, 32}, {name_key("u64"), 0, 64},
    {name_key("usize"), 0, 64}, {name_key("isize"), 1, 64},
};

}  // namespace

bool x64_type_is(const TypeRef* type, const char* name) {
    // Comparing the first letter inline rejects most mismatches without a strcmp call.
    return type && type->kind == TYPE_NAMED && type->name && type->name[0] == name[0] && strcmp(type->name, name) == 0;
}

bool x64_is_float_type(const TypeRef* type) { return x64_type_is(type, "f64") || x64_type_is(type, "f32"); }

// Gives 64 for everything but f32, null and non-floats included, so the answer means something
// only once x64_is_float_type holds.
int32_t x64_float_width(const TypeRef* type) { return x64_type_is(type, "f32") ? 32 : 64; }

// Compares spellings only: two pointer or array types give false even when they are identical.
bool x64_same_name(const TypeRef* a, const TypeRef* b) {
    return a && b && a->kind == TYPE_NAMED && b->kind == TYPE_NAMED && a->name && b->name &&
           strcmp(a->name, b->name) == 0;
}

Decl* x64_struct_of(X64Gen* gen, const TypeRef* type) {
    TypeFact* fact = type_facts_of(&gen->type_facts, type);
    // The known bit, not the pointer, tells whether the lookup was done, so a remembered null
    // means "not a struct" and isn't searched for again.
    if (fact && (fact->known & TYPE_FACT_STRUCT)) return fact->struct_decl;
    LayoutTarget target = x64_layout_target(gen);
    Decl* found = layout_find_struct(&target, type);
    if (fact) {
        fact->struct_decl = found;
        fact->known |= TYPE_FACT_STRUCT;
    }
    return found;
}

static IntInfo int_info_of(X64Gen* gen, const TypeRef* type) {
    if (!type || type->kind != TYPE_NAMED || !type->name) return IntInfo{0, 0, 0};
    // The names are at most five letters: compared as one packed word each.
    uint64_t key = 0;
    const char* name = type->name;
    int length = 0;
    // Reads up to six letters although names have five: the sixth shows that the name is too long,
    // so "usizes" ends with length 6 and can't pass for "usize".
    while (length < 6 && name[length]) {
        key |= (uint64_t)(uint8_t)name[length] << (8 * length);
        length++;
    }
    if (length <= 5)
        for (const IntRow& row : int_types)
            if (row.key == key) return IntInfo{1, row.is_signed, row.bits};
    LayoutTarget target = x64_layout_target(gen);
    // Asked only after the table misses, so a built-in name wins over an enum. Enums count as
    // signed 32-bit integers.
    if (layout_is_enum(&target, type)) return IntInfo{1, 1, 32};
    return IntInfo{0, 0, 0};
}

IntInfo x64_int_info(X64Gen* gen, const TypeRef* type) {
    TypeFact* fact = type_facts_of(&gen->type_facts, type);
    if (fact && (fact->known & TYPE_FACT_INT)) return fact->info;
    IntInfo info = int_info_of(gen, type);
    if (fact) {
        fact->info = info;
        fact->known |= TYPE_FACT_INT;
    }
    return info;
}

bool x64_is_aggregate(X64Gen* gen, const TypeRef* type) {
    if (!type) return false;
    // Arrays are aggregates whatever their element; slices fall through to false.
    if (type->kind == TYPE_ARRAY) return true;
    return type->kind == TYPE_NAMED && x64_struct_of(gen, type) != nullptr;
}

int32_t x64_layout_size(X64Gen* gen, const TypeRef* type) {
    TypeFact* fact = type_facts_of(&gen->type_facts, type);
    if (fact && (fact->known & TYPE_FACT_SIZE)) return fact->size;
    LayoutTarget target = x64_layout_target(gen);
    int32_t size = layout_size_of(&target, type);
    if (fact) {
        fact->size = size;
        fact->known |= TYPE_FACT_SIZE;
    }
    return size;
}

static bool type_supported(X64Gen* gen, const TypeRef* type) {
    // Arrays and slices ask again about their element, down the chain.
    for (;;) {
        if (!type) return true;
        switch (type->kind) {
        case TYPE_NAMED:
            // A struct is judged by its layout size alone; its fields aren't visited here.
            if (x64_struct_of(gen, type)) return x64_layout_size(gen, type) > 0;
            // bool and str need their own tests because int_types has neither.
            return x64_type_is(type, "bool") || x64_type_is(type, "str") || x64_int_info(gen, type).is_int ||
                   x64_is_float_type(type);
        case TYPE_POINTER: case TYPE_FN: case TYPE_INFERRED:
            return true;
        case TYPE_ARRAY: case TYPE_SLICE:
            // The element needs a positive size before the loop moves on to it. An array of slices
            // of i32 checks the slice's size, then that of i32, and ends in the TYPE_NAMED case.
            if (x64_layout_size(gen, type->elem) <= 0) return false;
            type = type->elem;
            continue;
        default:
            return false;
        }
    }
}

bool x64_type_supported(X64Gen* gen, const TypeRef* type) {
    TypeFact* fact = type_facts_of(&gen->type_facts, type);
    if (fact && (fact->known & TYPE_FACT_SUPPORTED)) return fact->supported;
    bool supported = type_supported(gen, type);
    // The answers above may have used the slot for another type.
    fact = type_facts_of(&gen->type_facts, type);
    // Without a slot the answer is still right, only worked out again on the next call.
    if (fact) {
        fact->supported = supported;
        fact->known |= TYPE_FACT_SUPPORTED;
    }
    return supported;
}

void x64_unsupported_type(X64Gen* gen, const TypeRef* type, int32_t line, int32_t column) {
    const char* spelling = "?";
    if (type) {
        switch (type->kind) {
        case TYPE_NAMED: spelling = type->name ? type->name : "?"; break;
        case TYPE_POINTER: spelling = "pointers"; break;
        case TYPE_ARRAY: spelling = "arrays"; break;
        case TYPE_SLICE: spelling = "slices"; break;
        default: break;
        }
    }
    // x64_struct_of separates a struct, whose own name is known and whose layout failed, from a
    // plain unknown name.
    if (type && type->kind == TYPE_NAMED && x64_struct_of(gen, type))
        x64_error(gen, line, column, "the struct %s has a field whose type isn't supported by the native backend yet",
                  spelling);
    else
        x64_error(gen, line, column, "the type %s isn't supported by the native backend yet", spelling);
}
