#include "front/libdirs.h"

#include <cstring>

#include "base/memory.h"

static char** lib_dirs;
static size_t lib_dir_total;

void add_lib_dir(const char* folder) {
    if (!folder || !*folder) return;
    for (size_t i = 0; i < lib_dir_total; i++)
        if (strcmp(lib_dirs[i], folder) == 0) return;
    lib_dirs = (char**)xrealloc(lib_dirs, (lib_dir_total + 1) * sizeof(char*));
    lib_dirs[lib_dir_total++] = xstrdup(folder);
}

size_t lib_dir_count() { return lib_dir_total; }

const char* lib_dir_at(size_t index) { return index < lib_dir_total ? lib_dirs[index] : nullptr; }
