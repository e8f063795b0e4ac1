// The PE32+ writer: the import section from the build's ImportTable, the
// import fields pointed at their slots, the other fixups at the image's
// addresses, and the file.
#include "image/pe64.h"

#include "image/pe_image.h"

static void store_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

bool write_pe64(X64Gen* gen, const char* path, uint64_t entry_offset) {
    uint64_t code_size = gen->code.length;
    uint64_t data_size = gen->data.length ? gen->data.length : 1;
    uint32_t import_rva;
    if (!pe_import_rva(code_size, data_size, &import_rva)) return false;
    PeImportSection imports;
    pe_build_imports(gen->imports.libraries, gen->imports.symbols, gen->imports.count, 8, false, import_rva,
                     &imports);
    PeLayout layout;
    if (!pe_layout(code_size, data_size, imports.bytes.length, &layout)) {
        pe_imports_free(&imports);
        return false;
    }

    // call [rip+disp32] and jmp [rip+disp32] through the import's slot.
    for (uint64_t i = 0; i < gen->import_fixups.count; i++) {
        const Fixup* f = &gen->import_fixups.items[i];
        if (f->target < 0 || (uint64_t)f->target >= imports.import_count) continue;
        if (f->position > code_size || code_size - f->position < 4) continue;
        uint64_t slot = (uint64_t)import_rva + imports.slot_offsets[f->target];
        store_u32(gen->code.data + f->position, (uint32_t)(slot - (PE_TEXT_RVA + f->position + 4)));
    }
    x64_apply_fixups(gen, PE64_IMAGE_BASE + PE_TEXT_RVA, PE64_IMAGE_BASE + layout.data_rva);

    ByteBuf headers = {};
    pe_append_headers(&headers, &PE_FORMAT_PE32PLUS, &layout, (uint32_t)(PE_TEXT_RVA + entry_offset), &imports);
    bool ok = pe_write_file(path, &headers, &gen->code, &gen->data, &imports, &layout);
    buf_free(&headers);
    pe_imports_free(&imports);
    return ok;
}
