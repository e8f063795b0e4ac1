// Scopes and locals of the tree tier: the variable table cut back as scopes
// close, locals declared with their register or frame slots, and the stores
// and addresses of variables.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/backend.h"
#include "x64/x64.h"

// ---- locals ------------------------------------------------------------------------

int32_t x64_type_slots(X64Gen* gen, const TypeRef* type) {
    // A missing type counts as one word.
    if (!type) return 1;
    if (is_str_or_slice(type)) return 2;
    if (x64_is_aggregate(gen, type)) {
        int64_t size = x64_layout_size(gen, type);
        // Bytes are rounded up to whole 8-byte slots: 12 bytes give (12 + 7) / 8 = 2. A size of 0
        // still takes one slot.
        return size > 0 ? (int32_t)((size + 7) / 8) : 1;
    }
    return 1;
}

// Adds the variable to the table but gives it no place in the frame; x64_place_local has to follow
// before the variable is stored to or addressed there.
LocalVar* x64_declare_local(X64Gen* gen, const char* name, TypeRef* type) {
    int32_t slots = x64_type_slots(gen, type);
    bool aggregate = x64_is_aggregate(gen, type);
    LocalVar fresh = {};
    fresh.name = name;
    fresh.type = type;
    fresh.slots = slots;
    LocalVar* var = x64_local_add(gen, &fresh);
    if (!name || slots != 1 || aggregate) return var;
    for (int32_t i = 0; i < gen->reg_var_count; i++)
        if (gen->reg_var_names[i][0] == name[0] && strcmp(gen->reg_var_names[i], name) == 0) {
            // Index 0 means r12, index 1 r13, and so on. A reg of 0 stays free to mean that the
            // variable has no register.
            var->reg = 12 + i;
            gen->reg_var_used[i] = 1;
            break;
        }
    return var;
}

void x64_place_local(X64Gen* gen, LocalVar* var) {
    gen->frame_slots += var->slots;
    // The frame grows down from rbp: with 3 slots taken, a two-slot variable makes it 5, so offset
    // is -40 and offset2, its second word, -32.
    var->offset = -8 * gen->frame_slots;
    var->offset2 = var->offset + 8;
}

// The count saved here is the length that the matching x64_pop_scope cuts the table back to.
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

// Takes the value in rax, with the second word of a two-slot value in rdx. For an aggregate, rax
// is the address of the bytes to copy.
void x64_store_var(X64Gen* gen, const LocalVar* var) {
    if (x64_is_aggregate(gen, var->type)) {
        x64_emit_var_address(gen, var);
        buf_emit_bytes(&gen->code, 4, 0x48, 0x89, 0xC6, 0xB9);   // mov rsi, rax; mov ecx, size
        buf_append_u32(&gen->code, (uint32_t)x64_layout_size(gen, var->type));
        buf_emit_bytes(&gen->code, 2, 0xF3, 0xA4);               // rep movsb
        return;
    }
    if (var->reg) {
        // The low three bits of the register number go into the last byte and the prefix 0x49
        // supplies the fourth: r12 gives 0xC0 | 4 = 0xC4.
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
