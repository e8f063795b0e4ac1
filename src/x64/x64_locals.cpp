// Variables of the tree tier: the locals table with its name index, lookup
// by name, and the loads of a variable into rax or rcx.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/address_slot.h"
#include "x64/x64_expr_parts.h"

// ---- the table and its index ----------------------------------------------------

static void index_entry(X64Gen* gen, uint64_t position) {
    X64LocalIndex* index = &gen->local_index;
    if (position >= index->capacity) {
        uint64_t capacity = (position + 5) * 2;
        if (capacity > SIZE_MAX / sizeof(int64_t)) out_of_memory(SIZE_MAX);
        index->shadowed = (int64_t*)xrealloc(index->shadowed, (size_t)capacity * sizeof(int64_t));
        index->superseded = (uint8_t*)xrealloc(index->superseded, (size_t)capacity);
        index->capacity = capacity;
    }
    const char* name = gen->locals[position].name;
    // Most names are new: adding one settles it in one search. A name already
    // there is looked up for the entry it shadows, which this one replaces.
    uint64_t previous = NAME_INDEX_NONE;
    if (name && !name_index_add(&index->newest, name, position)) {
        previous = name_index_find(&index->newest, name);
        name_index_set(&index->newest, name, position);
    }
    index->shadowed[position] = previous == NAME_INDEX_NONE ? -1 : (int64_t)previous;
    index->superseded[position] = 0;
    if (previous != NAME_INDEX_NONE) index->superseded[previous] = 1;
    index->count = position + 1;
}

static void unindex_to(X64Gen* gen, uint64_t count) {
    X64LocalIndex* index = &gen->local_index;
    while (index->count > count) {
        uint64_t position = --index->count;
        const char* name = gen->locals[position].name;
        if (!name) continue;
        if (index->shadowed[position] >= 0) {
            name_index_set(&index->newest, name, (uint64_t)index->shadowed[position]);
            index->superseded[index->shadowed[position]] = 0;
        } else
            name_index_remove(&index->newest, name);
    }
}

// Brings the index to the table's length: entries appended directly are
// indexed, and a table cut shorter is followed.
static void sync_index(X64Gen* gen) {
    if (gen->local_index.count > gen->local_count) unindex_to(gen, gen->local_count);
    while (gen->local_index.count < gen->local_count) index_entry(gen, gen->local_index.count);
}

LocalVar* x64_local_add(X64Gen* gen, const LocalVar* var) {
    sync_index(gen);
    if (gen->local_count + 1 > gen->local_capacity)
        array_reserve((void**)&gen->locals, &gen->local_capacity, gen->local_count + 1, sizeof(LocalVar));
    gen->locals[gen->local_count] = *var;
    gen->local_count++;
    index_entry(gen, gen->local_count - 1);
    return &gen->locals[gen->local_count - 1];
}

void x64_locals_cut(X64Gen* gen, uint64_t count) {
    if (count >= gen->local_count) return;
    // The entries being cut are still in the table, so their names can be
    // taken out of the index.
    sync_index(gen);
    unindex_to(gen, count);
    gen->local_count = count;
}

// The newest entry of that name, or NAME_INDEX_NONE.
static uint64_t newest_local(X64Gen* gen, const char* name) {
    X64LocalIndex* index = &gen->local_index;
    X64RecentLocal* recent = &index->recent[address_slot(name, X64_RECENT_LOCAL_BITS)];
    if (recent->name == name && recent->position < index->count && gen->locals[recent->position].name == name &&
        !index->superseded[recent->position])
        return recent->position;
    uint64_t found = name_index_find(&index->newest, name);
    if (found != NAME_INDEX_NONE) *recent = X64RecentLocal{name, found};
    return found;
}

LocalVar* x64_find_local(X64Gen* gen, const char* name) {
    if (!name) return nullptr;
    sync_index(gen);
    uint64_t found = newest_local(gen, name);
    if (found == NAME_INDEX_NONE) return nullptr;
    int64_t position = (int64_t)found;
    if ((uint64_t)position >= gen->scope_base) return &gen->locals[position];
    // Nothing of that name from scope_base up: inside an inlined body only the
    // globals are visible below it.
    while (position >= 0 && (uint64_t)position >= gen->global_count)
        position = gen->local_index.shadowed[position];
    return position >= 0 ? &gen->locals[position] : nullptr;
}

void x64_expr_tables_free(X64Gen* gen) {
    name_index_free(&gen->local_index.newest);
    free(gen->local_index.shadowed);
    free(gen->local_index.superseded);
    gen->local_index = X64LocalIndex{};
    enum_variants_free(&gen->enum_variants);
    type_facts_free(&gen->type_facts);
}

// ---- loads ------------------------------------------------------------------------

void x64_emit_load_var(X64Gen* gen, const LocalVar* var) {
    if (x64_is_aggregate(gen, var->type)) {
        if (var->is_global)
            x64_emit3_data(gen, 0x48, 0x8D, 0x05, var->offset);      // lea rax, [rip+disp32]
        else
            x64_emit3_u32(gen, 0x48, 0x8D, 0x85, (uint32_t)var->offset);   // lea rax, [rbp+disp32]
        return;
    }
    if (var->reg) {
        buf_emit_bytes(&gen->code, 3, 0x4C, 0x89, 0xC0 + 8 * (var->reg - 8));   // mov rax, r
        return;
    }
    if (var->is_global) {
        x64_emit3_data(gen, 0x48, 0x8B, 0x05, var->offset);          // mov rax, [rip+disp32]
        if (var->slots == 2) x64_emit3_data(gen, 0x48, 0x8B, 0x15, var->offset2);   // mov rdx, [rip+disp32]
        return;
    }
    x64_emit3_u32(gen, 0x48, 0x8B, 0x85, (uint32_t)var->offset);   // mov rax, [rbp+disp32]
    if (var->slots == 2) x64_emit3_u32(gen, 0x48, 0x8B, 0x95, (uint32_t)var->offset2);   // mov rdx, [rbp+disp32]
}

bool x64_emit_load_narrow_var(X64Gen* gen, const LocalVar* var, int32_t reg) {
    if (var->reg || var->slots != 1 || x64_is_aggregate(gen, var->type)) return false;
    int32_t size = x64_layout_size(gen, var->type);
    if (size < 1 || size > 7) return false;
    IntInfo info = x64_int_info(gen, var->type);
    int modrm = var->is_global ? 8 * reg + 5 : 8 * reg + 0x85;
    if (size >= 4) {
        if (info.is_int && info.is_signed)
            buf_emit_bytes(&gen->code, 2, 0x48, 0x63);                // movsxd r64, dword
        else
            buf_emit_bytes(&gen->code, 1, 0x8B);                      // mov r32, dword
    } else {
        int opcode = size == 1 ? 0xBE : 0xBF;
        if (info.is_int && info.is_signed)
            buf_emit_bytes(&gen->code, 3, 0x48, 0x0F, opcode);        // movsx r64, byte/word
        else
            buf_emit_bytes(&gen->code, 2, 0x0F, opcode - 8);          // movzx r32, byte/word
    }
    buf_emit_bytes(&gen->code, 1, modrm);
    if (var->is_global)
        x64_emit_data_address(gen, var->offset);
    else
        x64_emit_u32(gen, (uint32_t)var->offset);
    return true;
}

bool x64_load_simple_rcx(X64Gen* gen, const ExprNode* e) {
    if (!e) return false;
    const LocalVar* var = nullptr;
    if (e->kind == EXPR_IDENT) {
        var = x64_find_local(gen, e->name);
        if (!var) return false;
        if (const ExprNode* known = var->known_value) {
            if (known->kind == EXPR_FLOAT || known->kind == EXPR_INT) {
                e = known;
                var = nullptr;
            } else if (known->kind == EXPR_IDENT) {
                var = x64_find_local(gen, known->name);
                if (!var) return false;
            } else {
                return false;
            }
        }
    }
    if (var) {
        if (var->reg) {
            buf_emit_bytes(&gen->code, 3, 0x4C, 0x89, 0xC1 + 8 * (var->reg - 8));   // mov rcx, r
            return true;
        }
        if (var->is_global) return false;
        if (x64_emit_load_narrow_var(gen, var, X64_RCX)) return true;
        x64_emit3_u32(gen, 0x48, 0x8B, 0x8D, (uint32_t)var->offset);              // mov rcx, [rbp+disp32]
        return true;
    }
    if (e->kind == EXPR_FLOAT) {
        x64_emit_mov_rcx_imm64(gen, x64_float_bits(e->float_value, x64_float_width(e->type)));
        return true;
    }
    if (e->kind == EXPR_INT) {
        if (e->int_value >= INT32_MIN && e->int_value <= INT32_MAX)
            x64_emit3_u32(gen, 0x48, 0xC7, 0xC1, (uint32_t)e->int_value);         // mov rcx, simm32
        else
            x64_emit_mov_rcx_imm64(gen, (uint64_t)e->int_value);
        return true;
    }
    return false;
}
