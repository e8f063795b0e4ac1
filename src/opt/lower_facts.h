// What the lowering knows of the program being built, filled by the target's
// builder before an attempt: the declarations and the layout they are sized
// with, the own functions, the data section literals are appended to, and the
// answers about types, constants, functions and globals that the builder's
// generator gives (with the caches it keeps). The lowering reads nothing else
// of the target.
#pragma once
#include <cstdint>

#include "check/layout.h"
#include "codegen/gen_tables.h"

struct ByteBuf;
struct DeclList;
struct EnumVariants;
struct ExprFactCache;
struct ExprNode;
struct TypeRef;

// A global of the program: where its value lives in the data section.
struct LowerGlobal {
    const char* name;
    TypeRef* type;
    int64_t data_off;
};

// The answers the target's generator gives, each called with LowerFacts' gen.
struct LowerFactHooks {
    // The byte size of a type (0: none).
    int32_t (*layout_size)(void* gen, const TypeRef* type);
    // An array or a struct: held by address.
    bool (*is_aggregate)(void* gen, const TypeRef* type);
    // The facts of the integer types and enums.
    IntInfo (*int_info)(void* gen, const TypeRef* type);
    // The integer constant of an expression, recording answers in cache when
    // not null.
    bool (*const_int)(void* gen, const ExprNode* e, int64_t* value, ExprFactCache* cache);
    // The index of the first own function of that name, or -1.
    int32_t (*function_index)(void* gen, const char* name);
    // The newest global of that name, false when there is none.
    bool (*find_global)(void* gen, const char* name, LowerGlobal* out);
};

struct LowerFacts : LowerFactHooks {
    DeclList* decls;               // borrowed
    LayoutTarget layout;           // the layout of sizes the lowering asks for without the generator
    uint32_t target;               // 0 Linux, 1 Windows, 2 freestanding (target_* conditions, C calls)
    uint8_t arm64;                 // the processor is ARM64 (target_arm64)
    uint8_t android;               // an Android library (target_android)
    const char* const* fn_names;   // the own functions, fn_total entries
    int32_t fn_total;
    ByteBuf* data;                 // the data section; refused attempts cut it back
    EnumVariants* enum_variants;   // the generator's index of enum variants
    void* gen;                     // handed back to every answer of LowerFactHooks
};

// 8-byte words a value of the type takes: 2 for str and slices, an
// aggregate's size rounded up (at least 1), else 1.
int32_t lower_type_slots(const LowerFacts* facts, const TypeRef* type);
