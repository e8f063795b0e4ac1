// The Windows writers of the two x86 back ends.
#include "image/pe64.h"

#include "image/pe_image.h"

bool write_pe64(const ImageProgram* program, const char* path) {
    return pe_write_program(program, &PE_FORMAT_PE32PLUS, path);
}

bool write_pe32(const ImageProgram* program, const char* path) {
    return pe_write_program(program, &PE_FORMAT_PE32, path);
}
