// Types, variables, the value stack and frames of the ARM64 tree tier: integer
// facts, the supported-type test, the slot list with its name index and
// scopes, loads and stores of variables, operand pairs, the value stack in
// x23..x27 and frame slots, the prologue and epilogue, call-chain records,
// line stores and the finishing of a function.
#include <cstdlib>
#include <cstring>

#include "arm64/a64_tree.h"
#include "base/memory.h"
#include "codegen/backend.h"
#include "codegen/enum_variants.h"

// ---- types ---------------------------------------------------------------------------

bool a64_type_is(const TypeRef* type, const char* name) { return type_is_named(type, name); }

// The size in bytes as the layout code computes it for this target; a null type counts as 0 bytes,
// so callers may ask without testing first.
int32_t a64_layout_size(A64Gen* gen, const TypeRef* type) {
    if (!type) return 0;
    LayoutTarget target = a64_layout_target(gen);
    return layout_size_of(&target, type);
}

IntInfo a64_int_info(A64Gen* gen, const TypeRef* type) { return integer_type_info(gen->decls, type, 64); }

Decl* a64_find_struct(A64Gen* gen, const TypeRef* type) { return plain_struct_of(gen->decls, type); }

bool a64_is_aggregate(A64Gen* gen, const TypeRef* type) {
    if (!type) return false;
    return type->kind == TYPE_ARRAY || a64_find_struct(gen, type) != nullptr;
}

bool a64_type_supported(A64Gen* gen, const TypeRef* type) {
    LayoutTarget target = a64_layout_target(gen);
    return tree_type_supported(&target, type);
}

void a64_unsupported_type(A64Gen* gen, const TypeRef* type, int32_t line, int32_t column) {
    a64_error(gen, line, column, "the type %s isn't supported by the ARM64 backend yet", unsupported_type_name(type));
}

// Counts 8-byte words. A null type and an aggregate of size 0 or less still get one word, so every
// slot has a place of its own. Other sizes round up: a 12-byte struct gives (12 + 7) / 8 = 2
// words.
int32_t a64_slot_words(A64Gen* gen, const TypeRef* type) {
    if (!type) return 1;
    if (type->kind == TYPE_SLICE || a64_type_is(type, "str")) return 2;
    if (a64_is_aggregate(gen, type)) {
        int64_t size = a64_layout_size(gen, type);
        return size <= 0 ? 1 : (int32_t)((size + 7) / 8);
    }
    return 1;
}

bool a64_enum_variant_value(A64Gen* gen, const char* enum_name, const char* variant, int64_t* value) {
    return enum_variants_value(&gen->enum_variants, gen->decls, enum_name, variant, value);
}

// ---- slots and their index ---------------------------------------------------------------
//
// slot_newest maps a name to its newest slot; slot_shadowed chains each slot
// to the older one of the same name. Appending indexes the slot, cutting the
// list unindexes what goes.

static void index_slot(A64Gen* gen, uint64_t position) {
    // slot_shadowed is indexed by slot position, so it must reach position before the write below.
    // The first slot, position 0, makes room for 10 entries.
    if (position >= gen->slot_index_capacity) {
        uint64_t capacity = (position + 5) * 2;
        gen->slot_shadowed = (int64_t*)xrealloc(gen->slot_shadowed, (size_t)capacity * sizeof(int64_t));
        gen->slot_index_capacity = capacity;
    }
    const char* name = gen->slots.items[position].name;
    // The older slot has to be looked up before the name is pointed at the new one, or the link to
    // it would be lost. A slot without a name gets -1 and never enters the index.
    uint64_t previous = name ? name_index_find(&gen->slot_newest, name) : NAME_INDEX_NONE;
    gen->slot_shadowed[position] = previous == NAME_INDEX_NONE ? -1 : (int64_t)previous;
    if (name) name_index_set(&gen->slot_newest, name, position);
    gen->slot_indexed = position + 1;
}

// Drops the slots from count upwards and makes the names they hid visible again. A count at or
// above the present length changes nothing.
void a64_slots_cut(A64Gen* gen, uint64_t count) {
    // Goes from the newest slot down. With two slots of one name at positions 3 and 5, cutting to
    // 2 first points the name back at 3, then removes it; the opposite order would leave the name
    // pointing at a dropped slot.
    while (gen->slot_indexed > count) {
        uint64_t position = --gen->slot_indexed;
        const char* name = gen->slots.items[position].name;
        if (!name) continue;
        if (gen->slot_shadowed[position] >= 0)
            name_index_set(&gen->slot_newest, name, (uint64_t)gen->slot_shadowed[position]);
        else
            name_index_remove(&gen->slot_newest, name);
    }
    if (gen->slots.count > count) gen->slots.count = count;
}

// Appends a slot and indexes it under its name, without giving it frame space; a64_declare_local
// adds that. The pointer leads into the list's array, which a later declaration may move, so it
// must not be kept across one.
A64LocalSlot* a64_declare_slot(A64Gen* gen, const char* name, TypeRef* type) {
    A64LocalSlotList* list = &gen->slots;
    if (list->count == list->capacity) {
        uint64_t capacity = (list->count + 5) * 2;
        list->items = (A64LocalSlot*)xrealloc(list->items, (size_t)capacity * sizeof(A64LocalSlot));
        list->capacity = capacity;
    }
    uint64_t position = list->count++;
    A64LocalSlot* slot = &list->items[position];
    *slot = A64LocalSlot{name, type, 0, 0, a64_slot_words(gen, type), nullptr};
    // Comes after the slot is filled in, because index_slot reads the name from the list.
    index_slot(gen, position);
    return slot;
}

// Reserves words below X29 and answers the offset of the lowest one; the value extends upwards
// from there. With 3 words in use, taking 2 makes 5 and answers -40, covering -40 to -25. The
// total only becomes the real frame size in a64_finish_function.
int32_t a64_take_frame_words(A64Gen* gen, int64_t words) {
    gen->frame_words += (int32_t)words;
    return -8 * gen->frame_words;
}

A64LocalSlot* a64_declare_local(A64Gen* gen, const char* name, TypeRef* type) {
    A64LocalSlot* slot = a64_declare_slot(gen, name, type);
    slot->offset = a64_take_frame_words(gen, slot->words);
    return slot;
}

A64LocalSlot* a64_find_local(A64Gen* gen, const char* name) {
    if (!name) return nullptr;
    // The index gives the newest slot of the name, so an inner declaration hides an outer one; the
    // shadow chain is walked only when that slot is out of reach.
    uint64_t position = name_index_find(&gen->slot_newest, name);
    if (position == NAME_INDEX_NONE) return nullptr;
    // Slots between the globals and first_slot belong to a caller whose
    // inlined callee is being compiled: they are passed by.
    int64_t p = (int64_t)position;
    while (p >= 0 && (uint64_t)p >= gen->global_slots && (uint64_t)p < gen->first_slot) p = gen->slot_shadowed[p];
    return p < 0 ? nullptr : &gen->slots.items[p];
}

void a64_push_scope(A64Gen* gen) { u64vec_push(&gen->scopes, gen->slots.count); }

// Forgets the slots declared since the matching push. Their frame words stay taken, so offsets
// already written into code keep their own storage. Without an open scope nothing happens.
void a64_pop_scope(A64Gen* gen) {
    if (gen->scopes.count == 0) return;
    a64_slots_cut(gen, gen->scopes.items[--gen->scopes.count]);
}

// Releases what the lists and indexes own, but not gen itself. The pointers are not cleared, so
// the lists must not be used afterwards.
void a64_tree_free(A64Gen* gen) {
    free(gen->slots.items);
    name_index_free(&gen->slot_newest);
    free(gen->slot_shadowed);
    free(gen->scopes.items);
    free(gen->restore_slots.items);
    free(gen->inline_state);
    stmt_walk_state_free(&gen->walk);
    enum_variants_free(&gen->enum_variants);
}

// ---- loads and stores ----------------------------------------------------------------------

static int32_t access_size(int32_t bytes) {
    // The load and store helpers take the size as a power of two: 4 bytes gives 2. Any size other
    // than 1, 2 or 4 is accessed as a full 8 bytes.
    switch (bytes) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    default: return 3;
    }
}

// Leaves a scalar in X0, a str or slice in X0 and X1, and for an aggregate its address rather than
// its content. A negative base means that offset is a data offset, not a distance from a register.
void a64_load_var(A64Gen* gen, const TypeRef* type, int32_t base, int64_t offset) {
    if (a64_is_aggregate(gen, type)) {
        if (base < 0) a64_emit_data_address(gen, A64_X0, (uint64_t)offset);
        else a64_emit_add_imm(gen, A64_X0, base, offset);
        return;
    }
    if (base < 0) {
        a64_emit_data_address(gen, A64_X16, (uint64_t)offset);
        base = A64_X16;
        offset = 0;
    }
    if (is_str_or_slice(type)) {
        // X0 is overwritten before the second word is read, so base must not be X0 for a two-word
        // value.
        a64_emit_load_store(gen, true, 3, false, A64_X0, base, offset);
        a64_emit_load_store(gen, true, 3, false, A64_X1, base, offset + 8);
        return;
    }
    IntInfo info = a64_int_info(gen, type);
    // Signed integers are sign-extended, so a narrow value such as an 8-bit -1 fills the whole
    // register with the same number.
    a64_emit_load_store(gen, true, access_size(a64_layout_size(gen, type)), info.is_int && info.is_signed, A64_X0,
                        base, offset);
}

// The counterpart of a64_load_var: it expects the value in the same registers, and for an
// aggregate the source address in X0. X16 is overwritten for data offsets and aggregates, so it
// can't carry anything across this call.
void a64_store_var(A64Gen* gen, const TypeRef* type, int32_t base, int64_t offset) {
    if (base < 0) {
        a64_emit_data_address(gen, A64_X16, (uint64_t)offset);
        base = A64_X16;
        offset = 0;
    }
    if (a64_is_aggregate(gen, type)) {
        // The copy needs the destination address in X16. For a data offset it is already there,
        // with offset 0, and the addition is left out.
        if (base != A64_X16 || offset != 0) a64_emit_add_imm(gen, A64_X16, base, offset);
        a64_emit_copy(gen, A64_X0, a64_layout_size(gen, type));
        return;
    }
    if (is_str_or_slice(type)) {
        a64_emit_load_store(gen, false, 3, false, A64_X0, base, offset);
        a64_emit_load_store(gen, false, 3, false, A64_X1, base, offset + 8);
        return;
    }
    a64_emit_load_store(gen, false, access_size(a64_layout_size(gen, type)), false, A64_X0, base, offset);
}

// A global slot's offset counts from the start of the data, a local one's from X29; the base of -1
// tells a64_load_var which it is.
void a64_load_slot(A64Gen* gen, const A64LocalSlot* slot) {
    a64_load_var(gen, slot->type, slot->is_global ? -1 : A64_X29, slot->offset);
}

void a64_store_slot(A64Gen* gen, const A64LocalSlot* slot) {
    a64_store_var(gen, slot->type, slot->is_global ? -1 : A64_X29, slot->offset);
}

// ---- simple operands -----------------------------------------------------------------------

// The literal or the one-word variable slot a simple operand comes down to.
static const A64LocalSlot* simple_slot(A64Gen* gen, const ExprNode** e) {
    // Follows names that stand for constants, moving *e along. A null answer alone doesn't mean a
    // literal: the caller must look at what *e ended on. The limit of 64 hops ends the walk even
    // if constants refer to each other in a circle.
    for (int hops = 0; hops < 64; hops++) {
        const ExprNode* x = *e;
        if (!x) return nullptr;
        if (x->kind == EXPR_INT || x->kind == EXPR_BOOL) return nullptr;
        if (x->kind != EXPR_IDENT) return nullptr;
        const A64LocalSlot* slot = a64_find_local(gen, x->name);
        if (!slot) return nullptr;
        if (!slot->constant) return slot;
        *e = slot->constant;
    }
    return nullptr;
}

bool a64_is_simple_operand(A64Gen* gen, const ExprNode* expr) {
    const ExprNode* e = expr;
    const A64LocalSlot* slot = simple_slot(gen, &e);
    if (!e) return false;
    if (!slot) return e->kind == EXPR_INT || e->kind == EXPR_BOOL;
    // The word count alone isn't enough: a struct of 8 bytes or less also takes one word, but
    // loading it would give its address.
    return slot->words == 1 && !a64_is_aggregate(gen, slot->type) && !is_str_or_slice(slot->type);
}

// Only for an expression that a64_is_simple_operand accepted; otherwise the code below would read
// a literal out of a node that has none. It writes just reg, and X16 for a global, so a value
// waiting in another register survives.
void a64_load_operand(A64Gen* gen, const ExprNode* expr, int32_t reg) {
    const ExprNode* e = expr;
    const A64LocalSlot* slot = simple_slot(gen, &e);
    if (!slot) {
        a64_emit_mov_imm(gen, reg, e->kind == EXPR_BOOL ? (uint64_t)(e->bool_value != 0) : (uint64_t)e->int_value);
        return;
    }
    int32_t base = A64_X29;
    int64_t offset = slot->offset;
    if (slot->is_global) {
        a64_emit_data_address(gen, A64_X16, (uint64_t)slot->offset);
        base = A64_X16;
        offset = 0;
    }
    IntInfo info = a64_int_info(gen, slot->type);
    a64_emit_load_store(gen, true, access_size(a64_layout_size(gen, slot->type)), info.is_int && info.is_signed,
                        reg, base, offset);
}

// ---- the value stack -------------------------------------------------------------------------

void a64_vpush(A64Gen* gen, bool two_words) {
    int32_t d = gen->vdepth;
    // Depths 0 to 4 live in x23 to x27, so depth 2 is x25. Two-word values and deeper ones go to
    // the frame.
    if (!two_words && gen->vregs_on && d <= 4) {
        a64_emit_mov(gen, 23 + d, A64_X0);
        gen->vreg[d] = 1;
        // Keeps the highest use, not the present one: a64_finish_function saves and restores this
        // many registers.
        if (d >= gen->vregs_used) gen->vregs_used = d + 1;
    } else {
        if (d >= A64_VSTACK_MAX) {
            a64_error(gen, 0, 0, "this expression is nested too deeply for the ARM64 backend");
            return;
        }
        // A depth gets its frame slot on first use and keeps it for the function. 0 can mark "none
        // yet" because real offsets are negative. Two words are taken even for a single one, since
        // a later push at this depth may need both.
        if (gen->vslot[d] == 0) gen->vslot[d] = a64_take_frame_words(gen, 2);
        a64_emit_load_store(gen, false, 3, false, A64_X0, A64_X29, gen->vslot[d]);
        if (two_words) a64_emit_load_store(gen, false, 3, false, A64_X1, A64_X29, gen->vslot[d] + 8);
        gen->vreg[d] = 0;
    }
    gen->vdepth = d + 1;
}

// The index counts from the bottom of the stack, not from the top. Only the first word is read,
// and the depth stays as it is.
void a64_vpeek(A64Gen* gen, int32_t reg, int32_t index) {
    if (index < 0 || index >= A64_VSTACK_MAX) return;
    if (gen->vreg[index]) {
        if (reg != 23 + index) a64_emit_mov(gen, reg, 23 + index);
        return;
    }
    a64_emit_load_store(gen, true, 3, false, reg, A64_X29, gen->vslot[index]);
}

// A negative reg2 asks for one word. If the value sits in a register it has no second word, and
// reg2 is left untouched.
void a64_vpop(A64Gen* gen, int32_t reg, int32_t reg2) {
    if (gen->vdepth <= 0) return;
    int32_t d = --gen->vdepth;
    a64_vpeek(gen, reg, d);
    if (reg2 >= 0 && !gen->vreg[d]) a64_emit_load_store(gen, true, 3, false, reg2, A64_X29, gen->vslot[d] + 8);
}

// ---- frames --------------------------------------------------------------------------------------

static const char stack_overflow_text[] =
    "runtime error: stack overflow -- the program ran out of stack space, almost always because a function "
    "keeps calling itself (recursion that never stops, or goes too deep)\n";

// Opens the frame and resets the per-function state. Locals are addressed from X29, so their
// offsets hold although the frame size isn't known yet.
void a64_emit_prologue(A64Gen* gen, bool stack_check) {
    a64_emit(gen, 0xA9BF7BFDu);   // STP X29, X30, [SP, #-16]!
    a64_emit(gen, 0x910003FDu);   // MOV X29, SP
    gen->frame_size_pos = gen->code.length;
    // Both halves of the size are always emitted, even for small frames, so that
    // a64_finish_function can overwrite them without moving any code.
    a64_emit(gen, 0xD2800010u);   // MOVZ X16, #0 (the frame size)
    a64_emit(gen, 0xF2A00010u);   // MOVK X16, #0, LSL #16
    a64_emit(gen, 0xCB3063FFu);   // SUB SP, SP, X16
    gen->frame_words = 0;
    gen->vdepth = 0;
    memset(gen->vslot, 0, sizeof gen->vslot);
    memset(gen->vreg, 0, sizeof gen->vreg);
    gen->vregs_used = 0;
    gen->restore_slots.count = 0;
    gen->fdepth = 0;
    // The stack check comes before the saves of x23..x27: a frame that would
    // pass the limit is reported before anything is written into it, and the
    // report never depends on registers not yet saved.
    if (stack_check) {
        uint64_t text = data_place8(&gen->data, stack_overflow_text, sizeof stack_overflow_text - 1);
        // [X28, #8] is the block's stack limit. SP has already been lowered here, so the
        // comparison covers this function's whole frame.
        a64_emit(gen, 0xF8408389u);   // LDUR X9, [X28, #8]
        a64_emit(gen, 0x910003EAu);   // MOV X10, SP
        a64_emit(gen, 0xEB09015Fu);   // CMP X10, X9
        uint64_t over = gen->code.length;
        a64_emit(gen, 0x54000002u);   // B.HS over the report
        a64_emit_data_address(gen, A64_X1, text);
        a64_emit_mov_imm(gen, A64_X2, sizeof stack_overflow_text - 1);
        a64_emit_call_runtime(gen, gen->rt[RT_FAIL_STACK]);
        a64_patch_b19(gen, over, gen->code.length);
    }
    // Three instructions are enough for five registers: two pairs and a single. How many are
    // needed is known only at the end, and places not needed stay NOPs.
    if (gen->vregs_on) {
        gen->save_slot_pos = gen->code.length;
        for (int i = 0; i < 3; i++) a64_emit(gen, 0xD503201Fu);   // NOP
    }
}

// Enters the function in the call chain and keeps the address of its record in a frame slot, where
// a64_emit_set_line finds it.
void a64_emit_frame_push(A64Gen* gen, const char* frame_name) {
    uint64_t name = data_place8(&gen->data, frame_name, strlen(frame_name) + 1);
    A64LocalSlot* slot = a64_declare_local(gen, " frame", nullptr);
    gen->frame_slot = slot->offset;
    // The depth is stored before it is limited, so the epilogue's decrement stays balanced in deep
    // recursion. Only the record index is capped: depth 300 uses index 257, which all depths above
    // 256 share.
    a64_emit(gen, 0xF8410389u);   // LDUR X9, [X28, #16]
    a64_emit(gen, 0x91000529u);   // ADD X9, X9, #1
    a64_emit(gen, 0xF8010389u);   // STUR X9, [X28, #16]
    a64_emit(gen, 0xD280202Au);   // MOVZ X10, #257
    a64_emit(gen, 0xF104013Fu);   // CMP X9, #256
    a64_emit(gen, 0x9A898149u);   // CSEL X9, X10, X9, HI
    // A record is 16 bytes, the name at 0 and the line at 8. Index 1 lies at X28 + 40; index 257
    // at X28 + 4136, ending at 4152, below the block's threads field at 4160.
    a64_emit(gen, 0x9100638Au);   // ADD X10, X28, #24
    a64_emit(gen, 0x8B09114Au);   // ADD X10, X10, X9, LSL #4
    a64_emit_data_address(gen, A64_X11, name);
    a64_emit(gen, 0xF800014Bu);   // STUR X11, [X10]
    a64_emit_load_store(gen, false, 3, false, A64_X10, A64_X29, gen->frame_slot);
}

void a64_emit_set_line(A64Gen* gen, int32_t line) {
    if (line <= 0 || gen->release || gen->is_internal) return;
    if (!gen->frame_slot && gen->cur_file && gen->cur_file[0] == '<') return;
    a64_emit_mov_imm(gen, A64_X10, (uint64_t)(int64_t)line);
    // The record's address comes from this function's own frame, so the line reaches the right
    // record even after calls that overwrote X9. Without a record the line goes into the block's
    // own line field.
    if (gen->frame_slot) {
        a64_emit_load_store(gen, true, 3, false, A64_X9, A64_X29, gen->frame_slot);
        a64_emit(gen, 0xF800812Au);   // STUR X10, [X9, #8]
    } else {
        a64_emit(gen, 0xF801838Au);   // STUR X10, [X28, #24]
    }
}

void a64_emit_epilogue(A64Gen* gen) {
    // Takes back the depth that a64_emit_frame_push added, so a function that is neither release
    // nor internal must have emitted that push, or the count drifts. Only X9 is used, which leaves
    // a result in X0 and X1 intact.
    if (!gen->release && !gen->is_internal) {
        a64_emit(gen, 0xF8410389u);   // LDUR X9, [X28, #16]
        a64_emit(gen, 0xD1000529u);   // SUB X9, X9, #1
        a64_emit(gen, 0xF8010389u);   // STUR X9, [X28, #16]
    }
    if (gen->vregs_on) {
        // A function may have several epilogues; each position is remembered so that all of them
        // get the same restores.
        u64vec_push(&gen->restore_slots, gen->code.length);
        for (int i = 0; i < 3; i++) a64_emit(gen, 0xD503201Fu);
    }
    a64_emit_return(gen);
}

static void put_word(A64Gen* gen, uint64_t position, uint32_t word) {
    for (int b = 0; b < 4; b++) gen->code.data[position + b] = (uint8_t)(word >> (8 * b));
}

// Fills in what was open while the body was emitted: goto targets, register saves and restores,
// and the frame size. It must run after the last epilogue and the last frame word taken.
void a64_finish_function(A64Gen* gen) {
    for (uint64_t i = 0; i < gen->walk.gotos.count && !gen->failed; i++) {
        uint64_t label = label_list_find(&gen->walk.labels, gen->walk.gotos.names[i]);
        if (label == NAME_INDEX_NONE) {
            a64_error(gen, 0, 0, "goto to a label that doesn't exist in this function: '%s'", gen->walk.gotos.names[i]);
            break;
        }
        a64_patch_b26(gen, gen->walk.gotos.positions[i], gen->walk.labels.positions[label]);
    }
    // Labels belong to one function; left in place, they would be found by a goto in the next one.
    label_list_clear(&gen->walk.labels);
    label_list_clear(&gen->walk.gotos);
    int32_t n = gen->vregs_used;
    if (gen->vregs_on && n) {
        int32_t before = gen->frame_words;
        gen->frame_words += 5;
        // The save area is addressed from SP, whose distance from X29 is rounded up to 16. With 4
        // words before, 9 words are 72 bytes and the frame is 80, so the area starts at SP + 8,
        // just below the locals. With 3 before, 8 words fill 64 bytes exactly and it starts at SP.
        int32_t c = before % 2 == 0 ? 8 : 0;
        uint64_t slot = 0;
        for (int32_t j = 23; j <= 27 && j - 23 < n; j += 2, c += 16, slot += 4) {
            uint32_t save, restore;
            // A register without a used partner is stored alone. For n = 3, x23 and x24 form a
            // pair, x25 goes alone 16 bytes higher, and the third place stays a NOP.
            if (j == 27 || n < j - 21) {
                save = 0xF80003E0u | (uint32_t)j | (uint32_t)c << 12;
                restore = 0xF84003E0u | (uint32_t)j | (uint32_t)c << 12;
            } else {
                uint32_t pair = (uint32_t)j | (uint32_t)(j + 1) << 10 | (uint32_t)(c / 8) << 15;
                save = 0xA90003E0u | pair;
                restore = 0xA94003E0u | pair;
            }
            put_word(gen, gen->save_slot_pos + slot, save);
            for (uint64_t k = 0; k < gen->restore_slots.count; k++)
                put_word(gen, gen->restore_slots.items[k] + slot, restore);
        }
    }
    // SP must stay 16-byte aligned: 9 words give (72 + 15) & ~15 = 80. The low and high 16 bits go
    // into the MOVZ and MOVK of the prologue.
    uint64_t size = ((uint64_t)8 * (uint64_t)gen->frame_words + 15) & ~(uint64_t)15;
    put_word(gen, gen->frame_size_pos, 0xD2800010u | (uint32_t)(size & 0xFFFF) << 5);
    put_word(gen, gen->frame_size_pos + 4, 0xF2A00010u | (uint32_t)((size >> 16) & 0xFFFF) << 5);
}
