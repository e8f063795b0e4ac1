// Types and variables of the x86-32 tree tier: integer facts, value classes,
// the supported-type test, the slot list with its name index and scopes, and
// the index of the program's enum variants.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/backend.h"
#include "codegen/enum_variants.h"
#include "x86/x86_tree.h"

// ---- types --------------------------------------------------------------------------

bool x86_type_is(const TypeRef* type, const char* name) { return type_is_named(type, name); }

int32_t x86_layout_size(X86Gen* gen, const TypeRef* type) {
    if (!type) return 0;
    LayoutTarget target = x86_layout_target(gen);
    return layout_size_of(&target, type);
}

IntInfo x86_int_info(X86Gen* gen, const TypeRef* type) { return integer_type_info(gen->decls, type, 32); }

Decl* x86_find_struct(X86Gen* gen, const TypeRef* type) { return plain_struct_of(gen->decls, type); }

bool x86_is_aggregate(X86Gen* gen, const TypeRef* type) {
    if (!type) return false;
    return type->kind == TYPE_ARRAY || x86_find_struct(gen, type) != nullptr;
}

int32_t x86_value_class(X86Gen* gen, const TypeRef* type) {
    if (!type || type->kind == TYPE_INFERRED) return X86_CLASS_NONE;
    if (type->kind == TYPE_SLICE || x86_type_is(type, "str")) return X86_CLASS_TWO_WORDS;
    if (x86_is_aggregate(gen, type)) return X86_CLASS_AGGREGATE;
    if (x86_type_is(type, "f64")) return X86_CLASS_PAIR;
    IntInfo info = x86_int_info(gen, type);
    if (info.is_int && info.bits == 64) return X86_CLASS_PAIR;
    return X86_CLASS_WORD;
}

bool x86_type_supported(X86Gen* gen, const TypeRef* type) {
    LayoutTarget target = x86_layout_target(gen);
    return tree_type_supported(&target, type);
}

void x86_error_unsupported_type(X86Gen* gen, const TypeRef* type, int32_t line, int32_t column) {
    x86_error(gen, line, column, "the type %s isn't supported by the 32-bit backend yet", unsupported_type_name(type));
}

// ---- the slot list and its index ----------------------------------------------------
//
// The index maps a name to its newest slot; shadowed chains each slot to the
// one before it of the same name (-1 none). It follows the slot list of the
// build being compiled: entries appended are indexed, a cut list is followed.
// The keys are the slots' own (borrowed) names, which outlive the build.

namespace {

struct SlotIndex {
    NameIndex newest;
    int64_t* shadowed;
    uint64_t capacity;
    uint64_t count;
    const LocalSlot* items;   // the list it follows: another array starts afresh
};


SlotIndex slot_index;
EnumVariants enum_variants;

void index_entry(X86Gen* gen, uint64_t position) {
    if (position >= slot_index.capacity) {
        uint64_t capacity = (position + 5) * 2;
        if (capacity > SIZE_MAX / sizeof(int64_t)) out_of_memory(SIZE_MAX);
        slot_index.shadowed = (int64_t*)xrealloc(slot_index.shadowed, (size_t)capacity * sizeof(int64_t));
        slot_index.capacity = capacity;
    }
    const char* name = gen->slots.items[position].name;
    uint64_t previous = name ? name_index_find(&slot_index.newest, name) : NAME_INDEX_NONE;
    slot_index.shadowed[position] = previous == NAME_INDEX_NONE ? -1 : (int64_t)previous;
    if (name) name_index_set(&slot_index.newest, name, position);
    slot_index.count = position + 1;
}

void unindex_to(X86Gen* gen, uint64_t count) {
    while (slot_index.count > count) {
        uint64_t position = --slot_index.count;
        const char* name = gen->slots.items[position].name;
        if (!name) continue;
        if (slot_index.shadowed[position] >= 0)
            name_index_set(&slot_index.newest, name, (uint64_t)slot_index.shadowed[position]);
        else
            name_index_remove(&slot_index.newest, name);
    }
}

void sync_index(X86Gen* gen) {
    if (slot_index.items != gen->slots.items) {
        // The list moved (it grew, or this is another build): index it afresh.
        name_index_free(&slot_index.newest);
        slot_index.count = 0;
        slot_index.items = gen->slots.items;
    }
    if (slot_index.count > gen->slots.count) unindex_to(gen, gen->slots.count);
    while (slot_index.count < gen->slots.count) index_entry(gen, slot_index.count);
}

}  // namespace

void x86_tree_tables_free() {
    name_index_free(&slot_index.newest);
    free(slot_index.shadowed);
    slot_index = SlotIndex{};
    enum_variants_free(&enum_variants);
}

LocalSlot* x86_declare_slot(X86Gen* gen, const char* name, TypeRef* type) {
    sync_index(gen);
    LocalSlotList* list = &gen->slots;
    if (list->count == list->capacity) {
        uint64_t capacity = (list->count + 5) * 2;
        if (capacity > SIZE_MAX / sizeof(LocalSlot)) out_of_memory(SIZE_MAX);
        list->items = (LocalSlot*)xrealloc(list->items, (size_t)capacity * sizeof(LocalSlot));
        list->capacity = capacity;
        sync_index(gen);
    }
    LocalSlot* slot = &list->items[list->count++];
    *slot = LocalSlot{};
    slot->name = name;
    slot->type = type;
    slot->words = 1;
    if (type && x86_is_aggregate(gen, type)) {
        int32_t size = x86_layout_size(gen, type);
        if (size > 0) slot->words = (int32_t)(((int64_t)size + 7) / 8);
    }
    index_entry(gen, list->count - 1);
    return slot;
}

int32_t x86_take_frame_words(X86Gen* gen, int64_t words) {
    gen->frame_words += (int32_t)words;
    return -8 * gen->frame_words;
}

void x86_place_slot(X86Gen* gen, LocalSlot* slot) { slot->offset = x86_take_frame_words(gen, slot->words); }

LocalSlot* x86_find_slot(X86Gen* gen, const char* name) {
    if (!name) return nullptr;
    sync_index(gen);
    uint64_t found = name_index_find(&slot_index.newest, name);
    if (found == NAME_INDEX_NONE) return nullptr;
    int64_t position = (int64_t)found;
    if ((uint64_t)position >= gen->slot_base) return &gen->slots.items[position];
    if (gen->slot_base == 0) return nullptr;
    // Below slot_base only the globals are visible.
    while (position >= 0 && (uint64_t)position >= gen->global_count) position = slot_index.shadowed[position];
    return position >= 0 ? &gen->slots.items[position] : nullptr;
}

void x86_slots_cut(X86Gen* gen, uint64_t count) {
    if (count >= gen->slots.count) return;
    sync_index(gen);
    unindex_to(gen, count);
    gen->slots.count = count;
}

void x86_push_scope(X86Gen* gen) { u64vec_push(&gen->scopes, gen->slots.count); }

void x86_pop_scope(X86Gen* gen) {
    if (!gen->scopes.count) return;
    x86_slots_cut(gen, gen->scopes.items[--gen->scopes.count]);
}

// ---- enum variants -------------------------------------------------------------------

bool x86_enum_variant_value(X86Gen* gen, const char* enum_name, const char* variant, int64_t* value) {
    return enum_variants_value(&enum_variants, gen->decls, enum_name, variant, value);
}
