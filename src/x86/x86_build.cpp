#include <cstdio>

#include "codegen/backend.h"
#include "x86/x86.h"

int x86_build_program(DeclList*, const char*, int, char* msg, size_t msg_size) {
    backend_clear_report();
    snprintf(msg, msg_size, "the 32-bit x86 back end is not in this build of corvc yet -- use --check");
    return 1;
}
