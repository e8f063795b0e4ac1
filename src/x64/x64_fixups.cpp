// Applying the patch records of an x86-64 build once the load addresses of the
// code and the data are known: the static-library records first (symbol calls,
// GOT slots, relocations), then the calls of own functions and the data
// references. Every executable writer calls it; import fields are theirs.
//
// A record whose field lies outside its buffer, or whose index names nothing,
// is skipped: a damaged record must not write past the buffer.
#include <cstdint>
#include <cstring>

#include "x64/x64.h"

static void store_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

static void store_u64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; i++) at[i] = (uint8_t)(value >> (8 * i));
}

// The field of width bytes at position, or null when it does not lie inside.
static uint8_t* field(ByteBuf* buf, uint64_t position, uint64_t width) {
    if (position > buf->length || buf->length - position < width) return nullptr;
    return buf->data + position;
}

// The address of a symbol target (kind 0, none, is 0).
static uint64_t target_address(const X64Gen* gen, int32_t kind, int64_t value, int32_t import_index,
                               uint64_t code_base, uint64_t data_base) {
    switch (kind) {
    case 1: return code_base + (uint64_t)value;
    case 2: return data_base + (uint64_t)value;
    case 3: return (uint64_t)value;
    case 4: return gen->import_slots_address + 8 * (uint64_t)(int64_t)import_index;
    default: return 0;
    }
}

// False after a range error (recorded).
static bool apply_static_reloc(X64Gen* gen, const StaticReloc* reloc, uint64_t code_base, uint64_t data_base) {
    ByteBuf* buf = reloc->place == 1 ? &gen->code : reloc->place == 2 ? &gen->data : nullptr;
    if (!buf) return true;
    uint64_t s = target_address(gen, reloc->kind, reloc->value, reloc->import_index, code_base, data_base);
    uint64_t a = (uint64_t)reloc->addend;
    uint64_t p = (reloc->place == 1 ? code_base : data_base) + reloc->position;
    uint8_t* at;
    switch (reloc->type) {
    case 1:   // R_X86_64_64
        if ((at = field(buf, reloc->position, 8))) store_u64(at, s + a);
        return true;
    case 24:  // R_X86_64_PC64
        if ((at = field(buf, reloc->position, 8))) store_u64(at, s + a - p);
        return true;
    case 2:   // R_X86_64_PC32
    case 4: { // R_X86_64_PLT32
        int64_t distance = (int64_t)(s + a - p);
        if (distance != (int64_t)(int32_t)distance) {
            x64_error(gen, 0, 0, "a static library's code is too far from what it uses (over 2 GB)");
            return false;
        }
        if ((at = field(buf, reloc->position, 4))) store_u32(at, (uint32_t)distance);
        return true;
    }
    case 9:   // R_X86_64_GOTPCREL
    case 41:  // R_X86_64_GOTPCRELX
    case 42: {// R_X86_64_REX_GOTPCRELX
        uint64_t g = reloc->got_slot >= 0 ? data_base + (uint64_t)reloc->got_slot : s;
        if ((at = field(buf, reloc->position, 4))) store_u32(at, (uint32_t)(g + a - p));
        return true;
    }
    case 10:  // R_X86_64_32
    case 11: {// R_X86_64_32S
        uint64_t value = s + a;
        bool fits = reloc->type == 10 ? value <= 0xFFFFFFFFull : (int64_t)value == (int64_t)(int32_t)value;
        if (!fits) {
            x64_error(gen, 0, 0, "a static library needs a 32-bit address, and it doesn't fit");
            return false;
        }
        if ((at = field(buf, reloc->position, 4))) store_u32(at, (uint32_t)value);
        return true;
    }
    default: return true;
    }
}

void x64_apply_fixups(X64Gen* gen, uint64_t code_base, uint64_t data_base) {
    uint8_t* at;
    // Calls and address references of static-library symbols.
    for (uint64_t i = 0; i < gen->static_fixups.count; i++) {
        const Fixup* f = &gen->static_fixups.items[i];
        if (!gen->slink.static_targets || f->target < 0 || (uint64_t)f->target >= gen->slink.static_symbol_count)
            continue;
        const SymbolTarget* t = &gen->slink.static_targets[f->target];
        uint64_t s = target_address(gen, t->kind, t->value, t->import_index, code_base, data_base);
        if ((at = field(&gen->code, f->position, 4))) store_u32(at, (uint32_t)(s - (code_base + f->position + 4)));
    }
    for (uint64_t i = 0; i < gen->slink.got_slot_count; i++) {
        const GotSlot* slot = &gen->slink.got_slots[i];
        uint64_t s = target_address(gen, slot->kind, slot->value, slot->import_index, code_base, data_base);
        if ((at = field(&gen->data, slot->offset, 8))) store_u64(at, s);
    }
    // The relocations stop at the first range error; the calls and data references below still go in.
    for (uint64_t i = 0; i < gen->slink.static_reloc_count; i++)
        if (!apply_static_reloc(gen, &gen->slink.static_relocs[i], code_base, data_base)) break;

    // Calls of own functions: a code-relative distance, the same wherever the code is loaded.
    for (uint64_t i = 0; i < gen->call_fixups.count; i++) {
        const Fixup* f = &gen->call_fixups.items[i];
        bool fast = (f->target & X64_FAST_ENTRY_BIT) != 0;
        int64_t index = fast ? f->target & ~X64_FAST_ENTRY_BIT : f->target;
        if (index < 0 || (uint64_t)index >= gen->func_count) continue;
        if (fast ? !gen->fast_offsets : !gen->func_entry) continue;
        uint64_t entry = fast ? (uint64_t)gen->fast_offsets[index] : gen->func_entry[index];
        if ((at = field(&gen->code, f->position, 4))) store_u32(at, (uint32_t)(entry - f->position - 4));
    }
    // Data references, RIP-relative.
    for (uint64_t i = 0; i < gen->data_fixups.count; i++) {
        const Fixup* f = &gen->data_fixups.items[i];
        uint64_t address = f->target == X64_DATA_END  ? data_base + gen->data.length
                           : f->target < X64_DATA_END ? data_base + (uint64_t)f->target
                                                      : gen->image_end + (uint64_t)(f->target - X64_IMAGE_END_BASE);
        if ((at = field(&gen->code, f->position, 4)))
            store_u32(at, (uint32_t)(address - (code_base + f->position + 4)));
    }
}
