// Type layout: the size, alignment and field offsets of a type on one target.
// The checker turns sizeof, alignof and offsetof into numbers with these
// functions, and every back end lays out locals, globals, fields, arguments
// and copies with the same ones, so the answers must agree byte for byte.
//
// Nothing here knows a current target: each query carries a LayoutTarget.
// Struct, union, interface and enum names are found through one process-wide
// hash index over the program's declarations (the TypeIndex), which takes in
// declarations appended to the list it was built for and is rebuilt for any
// other list. Each struct's size, alignment and field offsets are kept, per
// way of laying out, once worked out, until the index is rebuilt or reset, or
// a name that was looked up in vain is declared. The answers are keyed by the
// way of laying out, never by a current target, so the checker's answers hold
// for any back end that builds the same program.
#pragma once
#include <cstdint>

#include "front/ast.h"

// Built by the caller on its stack for each query; nothing keeps it.
struct LayoutTarget {
    DeclList* decls;        // where struct, union and enum names are looked up; null: primitives only
    int32_t pointer_bits;   // 32 or 64
    uint8_t windows_abi;    // bit 0: on a 32-bit target i64, u64 and f64 keep alignment 8 (else 4)
};

// The name index: open addressing over a power-of-two array of Decl pointers.
// It owns its slot array, never the Decls.
struct TypeIndex {
    Decl** slots;
    uint64_t capacity;
    uint64_t mask;                  // capacity - 1
    const DeclList* key_list;       // the list it was built for, its count and item array then
    uint64_t key_count;
    const void* key_items;
};

// The largest size (and so the largest field offset) a type may have, on
// every target. A type whose size would go beyond it cannot be laid out: its
// size is reported as 0 (no known size) and layout_too_large says why.
constexpr int32_t LAYOUT_MAX_SIZE = INT32_MAX;

// Size of a primitive type name: i8 u8 bool 1, i16 u16 2, i32 u32 f32 4,
// i64 u64 f64 8, usize isize one pointer, str two pointers; 0 for other names.
int32_t layout_primitive_size(const LayoutTarget* target, const char* name);

// The indexed enum (kind DECL_ENUM) or non-generic struct, union or interface
// (kind DECL_STRUCT) of that name, or null; the first one in list order wins.
// Rebuilds the index first when `decls` is not the list it was built for (or
// has fewer items, or another item array with as many), and takes in the
// items appended to it since.
Decl* layout_find_decl(DeclList* decls, const char* name, DeclKind kind);

// Forgets which list the index was built for, so that the next lookup
// rebuilds it, and every kept answer. Needed whenever a list may reuse an old
// list's address (a new program), or is changed other than by appending,
// including a change to a struct's fields.
void layout_cache_reset();

// A build starts from what checking the same program learnt: the driver hands
// the checked list over just before building it, and the build takes it over
// at its start. Taking over keeps every answer only when this very list was
// handed over since the last reset and the index was built for it (the list
// having only grown at its end since, as while it is checked); otherwise it
// resets. Either way the handing over is used up, so a program built again,
// or another one, starts clean.
void layout_cache_hand_over(const DeclList* decls);
void layout_cache_take_over(DeclList* decls);

// The index as it stands (for inspection).
const TypeIndex* layout_index();

// The struct or union a named type names, or null (other kinds, no `decls`).
Decl* layout_find_struct(const LayoutTarget* target, const TypeRef* type);
// Whether a named type names an enum.
bool layout_is_enum(const LayoutTarget* target, const TypeRef* type);

// Alignment in bytes, at least 1.
int32_t layout_align_of(const LayoutTarget* target, const TypeRef* type);

// Size in bytes; 0 means that the type has no known size: an unknown name,
// a zero-length array, a struct with such a field, the inferred and error
// types, and a type that layout_too_large refuses.
int32_t layout_size_of(const LayoutTarget* target, const TypeRef* type);

// True when a value of the type cannot be laid out because its size, or the
// end of one of its fields, would go beyond LAYOUT_MAX_SIZE on this target
// (a huge array, or a struct of big fields), or because it holds such a type
// by value. An array length written with bit 63 set counts as huge. Pointers,
// slices and function values are one or two words whatever they point at; the
// types they point at are asked about on their own.
bool layout_too_large(const LayoutTarget* target, const TypeRef* type);

// Byte offset of the named field in a struct or union declaration (0 in a
// union), or -1 when it has no field of that name (exact comparison, the first
// such field wins). When found and out_type is not null, the field's type is
// stored through it (the Decl keeps it). A field behind one of unknown size
// is still placed (that field adds 0). A field that would lie beyond
// LAYOUT_MAX_SIZE also answers -1; only a type refused by layout_too_large
// has one.
int32_t layout_field_offset(const LayoutTarget* target, const Decl* decl, const char* name, TypeRef** out_type);
