/*
 * Keeps copies of folder names in a growing array, in the order they were first added; add_lib_dir
 * skips null, empty and already indexed names, and lib_dir_at gives null for an index past the
 * end.
 */
#include "front/libdirs.h"

#include <cstring>

#include "base/hash.h"
#include "base/memory.h"

static char** lib_dirs;
static size_t lib_dir_total;
static NameIndex lib_dir_index;   // the folders as given, so that each is listed once

void add_lib_dir(const char* folder) {
    if (!folder || !*folder) return;
    if (name_index_find(&lib_dir_index, folder) != NAME_INDEX_NONE) return;
    lib_dirs = (char**)xrealloc(lib_dirs, (lib_dir_total + 1) * sizeof(char*));
    lib_dirs[lib_dir_total] = xstrdup(folder);
    name_index_add(&lib_dir_index, lib_dirs[lib_dir_total], lib_dir_total);
    lib_dir_total++;
}

size_t lib_dir_count() { return lib_dir_total; }

const char* lib_dir_at(size_t index) { return index < lib_dir_total ? lib_dirs[index] : nullptr; }
