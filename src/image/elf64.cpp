// The ELF64 layouts of the x86-64 back end.
#include "image/elf64.h"

#include "image/elf_image.h"

// Binds the shared ELF writers to the x86-64 row; unlike write_elf32, it leaves the choice between
// the static and dynamic layouts to the caller.
bool write_elf64_static(const ImageProgram* program, const char* path) {
    return elf_write_static(program, &ELF_FORMAT_X64, path);
}

bool write_elf64_dynamic(const ImageProgram* program, const char* path) {
    return elf_write_dynamic(program, &ELF_FORMAT_X64, path);
}

bool write_elf64_freestanding(const ImageProgram* program, const char* path) {
    return elf_write_freestanding(program, &ELF_FORMAT_X64, path);
}
