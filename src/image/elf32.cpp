// The ELF32 layouts of the x86-32 back end.
#include "image/elf32.h"

#include "image/elf_image.h"

// Binds the shared ELF writers to the i386 row, taking the static layout when the program has no
// imports and the dynamic one otherwise.
bool write_elf32(const ImageProgram* program, const char* path) {
    if (program->imports->count == 0) return elf_write_static(program, &ELF_FORMAT_I386, path);
    return elf_write_dynamic(program, &ELF_FORMAT_I386, path);
}

bool write_elf32_freestanding(const ImageProgram* program, const char* path) {
    return elf_write_freestanding(program, &ELF_FORMAT_I386, path);
}
