// The PE32 writer: a 32-bit Windows console executable loaded at 0x400000,
// laid out by the shared PE image module (pe_image.h): the import section from
// the build's ImportTable (4-byte thunks, every hint/name entry of even
// length), the fixups applied with the final addresses, and the file.
#include <cstdlib>

#include "base/memory.h"
#include "image/pe_image.h"
#include "x86/x86.h"

bool write_pe32(X86Gen* gen, const char* path, uint64_t entry_offset) {
    uint64_t code_size = gen->code.length;
    uint64_t data_size = gen->data.length ? gen->data.length : 1;
    uint32_t import_rva;
    if (!pe_import_rva(code_size, data_size, &import_rva)) return false;
    PeImportSection imports;
    pe_build_imports(gen->imports.libraries, gen->imports.symbols, gen->imports.count, 4, true, import_rva,
                     &imports);
    PeLayout layout;
    if (!pe_layout(code_size, data_size, imports.bytes.length, &layout)) {
        pe_imports_free(&imports);
        return false;
    }
    // Generated code reaches an import through the absolute address of its
    // slot in the import address table.
    uint64_t image_base = PE_FORMAT_PE32.image_base;
    uint32_t* slots = (uint32_t*)xcalloc((size_t)imports.import_count + 1, sizeof(uint32_t));
    for (uint64_t k = 0; k < imports.import_count; k++)
        slots[k] = (uint32_t)(image_base + import_rva + imports.slot_offsets[k]);
    x86_apply_fixups(gen, image_base + PE_TEXT_RVA, image_base + layout.data_rva, slots);
    free(slots);

    ByteBuf headers = {};
    pe_append_headers(&headers, &PE_FORMAT_PE32, &layout, (uint32_t)(PE_TEXT_RVA + entry_offset), &imports);
    bool ok = pe_write_file(path, &headers, &gen->code, &gen->data, &imports, &layout);
    buf_free(&headers);
    pe_imports_free(&imports);
    return ok;
}
