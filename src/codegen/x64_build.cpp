/*
 * Refuses every x86-64 build: clears the back-end report, puts a message in msg and returns 1.
 */
#include <cstdio>

#include "codegen/backend.h"
#include "codegen/x64.h"

int x64_build_program(DeclList*, const char*, int, char* msg, size_t msg_size) {
    backend_clear_report();
    snprintf(msg, msg_size, "the x86-64 back end is not in this build of corvc yet -- use --check");
    return 1;
}
