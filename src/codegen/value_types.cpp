// Facts about value types that every back end asks.
#include <cstring>

#include "check/layout.h"
#include "codegen/backend.h"
#include "front/ast.h"

// A null type is neither, so callers may pass a type that was never resolved.
bool is_str_or_slice(const TypeRef* type) {
    if (!type) return false;
    if (type->kind == TYPE_SLICE) return true;
    // The name is tested byte by byte up to its terminator: "st" stops at its own zero without a
    // read past the end, and "string" fails at name[3].
    const char* name = type->kind == TYPE_NAMED ? type->name : nullptr;
    return name && name[0] == 's' && name[1] == 't' && name[2] == 'r' && name[3] == 0;
}

bool type_is_named(const TypeRef* type, const char* name) {
    return type && type->kind == TYPE_NAMED && type->name && strcmp(type->name, name) == 0;
}

// Built-in names are tried first, then enums, which count as signed 32-bit integers. With
// pointer_bits 64, "usize" has 0 bits in the table and comes back as {1, 0, 64}; "i16" gives {1,
// 1, 16} whatever the pointer width.
IntInfo integer_type_info(DeclList* decls, const TypeRef* type, int32_t pointer_bits) {
    if (!type || type->kind != TYPE_NAMED || !type->name) return IntInfo{0, 0, 0};
    static constexpr struct {
        const char* name;
        uint8_t is_signed;
        int32_t bits;   // 0: the pointer width
    } integers[] = {
        {"i8", 1, 8},   {"i16", 1, 16}, {"i32", 1, 32}, {"i64", 1, 64}, {"u8", 0, 8},
        {"u16", 0, 16}, {"u32", 0, 32}, {"u64", 0, 64}, {"usize", 0, 0}, {"isize", 1, 0},
    };
    for (const auto& integer : integers)
        if (strcmp(type->name, integer.name) == 0)
            return IntInfo{1, integer.is_signed, integer.bits ? integer.bits : pointer_bits};
    // Without decls only the built-in names can match; an enum is then reported as no integer.
    if (decls && layout_find_decl(decls, type->name, DECL_ENUM)) return IntInfo{1, 1, 32};
    return IntInfo{0, 0, 0};
}

// A struct with type parameters gives null, just like a name that is no struct, so callers can't
// tell the two apart.
Decl* plain_struct_of(DeclList* decls, const TypeRef* type) {
    if (!type || type->kind != TYPE_NAMED || !type->name || !decls) return nullptr;
    Decl* d = layout_find_decl(decls, type->name, DECL_STRUCT);
    return d && d->type_param_count == 0 ? d : nullptr;
}

bool tree_type_supported(const LayoutTarget* target, const TypeRef* type) {
    // Arrays and slices are walked down to their element in a loop.
    for (;;) {
        // Only the type passed in can be null here, since a null element is refused below before
        // the loop goes round.
        if (!type) return true;
        switch (type->kind) {
        case TYPE_POINTER: case TYPE_FN: case TYPE_INFERRED:
            return true;
        case TYPE_ARRAY: case TYPE_SLICE:
            // Each level needs an element of positive size: for an array of slices of i32, the
            // slice is measured first, then i32.
            if (!type->elem || layout_size_of(target, type->elem) <= 0) return false;
            type = type->elem;
            continue;
        case TYPE_NAMED:
            // A plain struct is judged by its total size alone; its fields are not visited. This
            // test precedes the built-in names, so a struct that bears one of them is judged as a
            // struct.
            if (plain_struct_of(target->decls, type)) return layout_size_of(target, type) > 0;
            if (type_is_named(type, "bool") || type_is_named(type, "str") || type_is_named(type, "f64") ||
                type_is_named(type, "f32"))
                return true;
            // Enums pass here too, because integer_type_info reports them as integers.
            return integer_type_info(target->decls, type, target->pointer_bits).is_int;
        default:
            return false;
        }
    }
}

const char* unsupported_type_name(const TypeRef* type) {
    if (!type) return "?";
    switch (type->kind) {
    case TYPE_NAMED: return type->name ? type->name : "?";
    case TYPE_POINTER: return "pointers";
    case TYPE_ARRAY: return "arrays";
    default: return "slices";
    }
}
