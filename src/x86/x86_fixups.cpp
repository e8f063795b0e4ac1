// Resolving the fixups of an x86-32 build once a writer knows where the code,
// the data and the import slots are loaded. A field that does not lie inside
// the code, or an index that names nothing, is skipped: a damaged record must
// not write past the buffer.
#include <cstdint>

#include "x86/x86.h"

static void store_u32(X86Gen* gen, uint64_t position, uint64_t value) {
    if (position > gen->code.length || gen->code.length - position < 4) return;
    uint8_t* at = gen->code.data + position;
    for (int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

static bool function_index(const X86Gen* gen, int64_t index) {
    return index >= 0 && (uint64_t)index < gen->func_count;
}

void x86_apply_fixups(X86Gen* gen, uint64_t code_address, uint64_t data_address, const uint32_t* import_slots) {
    for (uint64_t i = 0; i < gen->call_fixups.count; i++) {
        const Fixup* f = &gen->call_fixups.items[i];
        if (function_index(gen, f->target) && gen->func_entry)
            store_u32(gen, f->position, gen->func_entry[f->target] - f->position - 4);
    }
    for (uint64_t i = 0; i < gen->callback_fixups.count; i++) {
        const Fixup* f = &gen->callback_fixups.items[i];
        if (function_index(gen, f->target) && gen->func_callback_entry)
            store_u32(gen, f->position, code_address + gen->func_callback_entry[f->target]);
    }
    for (uint64_t i = 0; i < gen->data_fixups.count; i++) {
        const Fixup* f = &gen->data_fixups.items[i];
        uint64_t address = f->target == X86_DATA_END ? data_address + gen->data.length
                           : f->target < X86_DATA_END ? data_address + (uint64_t)f->target
                                                      : gen->stack_area + (uint64_t)(f->target - X86_STACK_AREA_BASE);
        store_u32(gen, f->position, address);
    }
    for (uint64_t i = 0; i < gen->code_fixups.count; i++) {
        const Fixup* f = &gen->code_fixups.items[i];
        store_u32(gen, f->position, code_address + (uint64_t)f->target);
    }
    for (uint64_t i = 0; i < gen->import_fixups.count; i++) {
        const Fixup* f = &gen->import_fixups.items[i];
        if (import_slots && f->target >= 0 && (uint64_t)f->target < gen->imports.count)
            store_u32(gen, f->position, import_slots[f->target]);
    }
}
