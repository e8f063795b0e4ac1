// The variable table of the tree tier: globals first, then the variables of
// the function being compiled, cut back as scopes close; lookup by name through
// an index of the newest entry of each name; the frame slots of locals, and
// the stores and addresses of variables.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/backend.h"
#include "codegen/x64.h"
#include "codegen/x64_pending_expr.h"

// ---- the table and its name index ------------------------------------------------

LocalVar* x64_local_append(X64Gen* gen, const char* name, TypeRef* type, int32_t slots) {
    if (gen->local_count + 1 > gen->local_capacity) {
        array_reserve((void**)&gen->locals, &gen->local_capacity, gen->local_count + 1, sizeof(LocalVar));
        gen->local_prev = (uint64_t*)xrealloc(gen->local_prev, (size_t)gen->local_capacity * sizeof(uint64_t));
    }
    uint64_t position = gen->local_count++;
    LocalVar* var = &gen->locals[position];
    *var = LocalVar{};
    var->name = name;
    var->type = type;
    var->slots = slots;
    gen->local_prev[position] = NAME_INDEX_NONE;
    if (name) {
        gen->local_prev[position] = name_index_find(&gen->local_index, name);
        name_index_set(&gen->local_index, name, position);
    }
    return var;
}

void x64_locals_cut(X64Gen* gen, uint64_t length) {
    // Entries leave newest first, so each one is its name's newest entry when
    // it goes, and the name falls back to the next older one.
    while (gen->local_count > length) {
        uint64_t position = --gen->local_count;
        const char* name = gen->locals[position].name;
        if (!name) continue;
        uint64_t prev = gen->local_prev[position];
        if (prev == NAME_INDEX_NONE)
            name_index_remove(&gen->local_index, name);
        else
            name_index_set(&gen->local_index, name, prev);
    }
}

LocalVar* x64_local_find(X64Gen* gen, const char* name) {
    if (!name) return nullptr;
    uint64_t position = name_index_find(&gen->local_index, name);
    if (position == NAME_INDEX_NONE) return nullptr;
    if (position >= gen->scope_base) return &gen->locals[position];
    // Inside an expanded body the caller's variables are out of sight: only
    // the globals below them count. The chain passes the caller's variables of
    // the name, at most one per open scope.
    while (position != NAME_INDEX_NONE && position >= gen->global_count) position = gen->local_prev[position];
    return position == NAME_INDEX_NONE ? nullptr : &gen->locals[position];
}

// ---- locals ------------------------------------------------------------------------

int32_t x64_type_slots(X64Gen* gen, const TypeRef* type) {
    if (!type) return 1;
    if (is_str_or_slice(type)) return 2;
    if (x64_is_aggregate(gen, type)) {
        int64_t size = x64_size_of(gen->target, gen->decls, type);
        return size > 0 ? (int32_t)((size + 7) / 8) : 1;
    }
    return 1;
}

LocalVar* x64_declare_local(X64Gen* gen, const char* name, TypeRef* type) {
    int32_t slots = x64_type_slots(gen, type);
    bool aggregate = x64_is_aggregate(gen, type);
    LocalVar* var = x64_local_append(gen, name, type, slots);
    if (!name || slots != 1 || aggregate) return var;
    for (int32_t i = 0; i < gen->reg_var_count; i++)
        if (strcmp(gen->reg_var_names[i], name) == 0) {
            var->reg = 12 + i;
            gen->reg_var_used[i] = 1;
            break;
        }
    return var;
}

void x64_place_local(X64Gen* gen, LocalVar* var) {
    gen->frame_slots += var->slots;
    var->offset = -8 * gen->frame_slots;
    var->offset2 = var->offset + 8;
}

void x64_push_scope(X64Gen* gen) { u64vec_push(&gen->scope_bases, gen->local_count); }

void x64_pop_scope(X64Gen* gen) {
    if (!gen->scope_bases.count) return;
    x64_locals_cut(gen, gen->scope_bases.items[--gen->scope_bases.count]);
}

// ---- stores and addresses -----------------------------------------------------------

static void emit_disp32(X64Gen* gen, int32_t disp) { buf_append_u32(&gen->code, (uint32_t)disp); }

void x64_emit_var_address(X64Gen* gen, const LocalVar* var) {
    if (var->reg) {
        x64_error(gen, gen->cur_line, 0, "internal error: the address of a register variable ('%s')", var->name);
        return;
    }
    if (var->is_global) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x3D);   // lea rdi, [rip+disp32]
        x64_emit_data_address(gen, var->offset);
    } else {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0xBD);   // lea rdi, [rbp+disp32]
        emit_disp32(gen, var->offset);
    }
}

void x64_store_var(X64Gen* gen, const LocalVar* var) {
    if (x64_is_aggregate(gen, var->type)) {
        x64_emit_var_address(gen, var);
        buf_emit_bytes(&gen->code, 4, 0x48, 0x89, 0xC6, 0xB9);   // mov rsi, rax; mov ecx, size
        buf_append_u32(&gen->code, (uint32_t)x64_size_of(gen->target, gen->decls, var->type));
        buf_emit_bytes(&gen->code, 2, 0xF3, 0xA4);               // rep movsb
        return;
    }
    if (var->reg) {
        buf_emit_bytes(&gen->code, 3, 0x49, 0x89, 0xC0 | (var->reg & 7));   // mov r, rax
        return;
    }
    if (var->is_global) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0x05);   // mov [rip+disp32], rax
        x64_emit_data_address(gen, var->offset);
        if (var->slots == 2) {
            buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0x15);   // mov [rip+disp32], rdx
            x64_emit_data_address(gen, var->offset2);
        }
        return;
    }
    buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0x85);   // mov [rbp+disp32], rax
    emit_disp32(gen, var->offset);
    if (var->slots == 2) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0x95);   // mov [rbp+disp32], rdx
        emit_disp32(gen, var->offset2);
    }
}
