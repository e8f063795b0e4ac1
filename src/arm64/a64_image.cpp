// The ARM64 ELF writer: the finished build handed to the shared ELF writer
// with the ARM64 rows. A Linux executable loaded at 0x400000 (static when it
// imports nothing, else dynamically linked with the C library's loader), or
// the Android shared library at 0 exporting ANativeActivity_onCreate.
#include "arm64/a64.h"
#include "image/elf_image.h"

static void resolve_a64(void* context, const ImageAddresses* at) {
    a64_apply_fixups((A64Gen*)context, at->code_address, at->data_address, at->got_address);
}

bool write_elf_a64(A64Gen* gen, const char* path, uint64_t entry, const char* library_name) {
    ImageProgram program = image_program_of(gen, entry, resolve_a64, gen);
    if (gen->android) {
        // The library's entry points take the place of "_start".
        const CodeSymbol entries[2] = {{gen->on_create, "ANativeActivity_onCreate"},
                                       {gen->program_entry, "corvc_program"}};
        program.entry_symbols = entries;
        program.entry_symbol_count = 2;
        const ElfLibrary library = {library_name, "ANativeActivity_onCreate", gen->on_create, 4};
        return elf_write_library(&program, &ELF_FORMAT_A64_ANDROID, &library, path);
    }
    if (gen->imports.count == 0) return elf_write_static(&program, &ELF_FORMAT_A64, path);
    return elf_write_dynamic(&program, &ELF_FORMAT_A64, path);
}
