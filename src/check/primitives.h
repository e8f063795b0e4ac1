// The fourteen primitive type names, told apart without a string compare
// each: a name of at most five bytes is packed into one integer and matched
// against the packed names. The checker and the layout ask this for every
// type they look at, so it stays a handful of instructions.
#pragma once
#include <cstdint>

// In the order the enum rule lists them; the integers come first (I8..ISIZE),
// then the floats, so ranges answer "integer" and "numeric".
enum PrimitiveKind : int32_t {
    PRIM_NONE = -1,
    PRIM_I8 = 0,
    PRIM_I16,
    PRIM_I32,
    PRIM_I64,
    PRIM_U8,
    PRIM_U16,
    PRIM_U32,
    PRIM_U64,
    PRIM_USIZE,
    PRIM_ISIZE,
    PRIM_F32,
    PRIM_F64,
    PRIM_BOOL,
    PRIM_STR,
    PRIM_COUNT,
};

constexpr uint64_t primitive_pack(const char* name) {
    uint64_t key = 0;
    for (int i = 0; name[i]; i++) key |= (uint64_t)(uint8_t)name[i] << (8 * i);
    return key;
}

constexpr uint64_t primitive_keys[PRIM_COUNT] = {
    primitive_pack("i8"),  primitive_pack("i16"),   primitive_pack("i32"),   primitive_pack("i64"),
    primitive_pack("u8"),  primitive_pack("u16"),   primitive_pack("u32"),   primitive_pack("u64"),
    primitive_pack("usize"), primitive_pack("isize"), primitive_pack("f32"), primitive_pack("f64"),
    primitive_pack("bool"), primitive_pack("str"),
};

// The primitive that name spells, or PRIM_NONE (also for null).
inline PrimitiveKind primitive_kind(const char* name) {
    if (!name) return PRIM_NONE;
    uint64_t key = 0;
    for (int i = 0; name[i]; i++) {
        if (i == 5) return PRIM_NONE;
        key |= (uint64_t)(uint8_t)name[i] << (8 * i);
    }
    for (int k = 0; k < PRIM_COUNT; k++)
        if (primitive_keys[k] == key) return (PrimitiveKind)k;
    return PRIM_NONE;
}
