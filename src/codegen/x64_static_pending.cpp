// Static libraries until the linker that reads them arrives: a call of an
// extern from a ".a" or ".o" library is refused with one message.
#include <cstring>

#include "codegen/x64.h"

bool is_archive_or_object_name(const char* name) {
    size_t n = name ? strlen(name) : 0;
    return n >= 3 && name[n - 2] == '.' && (name[n - 1] == 'a' || name[n - 1] == 'o');
}

int32_t x64_static_lib_symbol(X64Gen* gen, const Decl*, int32_t line, int32_t column) {
    x64_error(gen, line, column, "%s", "linking static libraries isn't in this build of the native backend yet");
    return -1;
}
