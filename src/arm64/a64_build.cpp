#include <cstdio>

#include "arm64/a64.h"
#include "codegen/backend.h"

int a64_build_program(DeclList*, const char*, int, const char*, char* msg, size_t msg_size) {
    backend_clear_report();
    snprintf(msg, msg_size, "the ARM64 back end is not in this build of corvc yet -- use --check");
    return 1;
}
