#include "lib/modules.h"

#include <cstring>

#include "runtime/embedded.h"

const char* builtin_module_text(const char* name) {
    if (!name) return nullptr;
    for (int i = 0; i < embedded_module_count; i++)
        if (embedded_modules[i].name && strcmp(embedded_modules[i].name, name) == 0) return embedded_modules[i].text;
    return nullptr;
}
