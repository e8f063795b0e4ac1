#include "lib/modules.h"

#include <cstring>

#include "runtime/embedded.h"

// The twenty built-in modules in the order of the module table. A row whose
// module has no text under lib/ yet answers null, like a name that is not in
// the table at all.
static constexpr const char* module_rows[] = {
    "collections.cvh", "deflate.cvh", "encoding.cvh", "frame.cvh",    "hash.cvh",
    "image.cvh",       "json.cvh",    "mathlib.cvh",  "mesh.cvh",     "net.cvh",
    "random.cvh",      "regex.cvh",   "vur.cvh",      "sound.cvh",    "standard.cvh",
    "system.cvh",      "testing.cvh", "text.cvh",     "threads.cvh",  "time.cvh",
};
static_assert(sizeof(module_rows) / sizeof(module_rows[0]) == 20, "the module table has twenty rows");

// The embedded text of a module file, found by halving the sorted embedded
// table; null when lib/ has no such file.
static const char* modules_embedded_text(const char* name) {
    int lo = 0, hi = embedded_module_count;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        const char* row = embedded_modules[mid].name;
        int order = row ? strcmp(row, name) : 1;
        if (order == 0) return embedded_modules[mid].text;
        if (order < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

const char* builtin_module_text(const char* name) {
    if (!name) return nullptr;
    for (const char* row : module_rows)
        if (strcmp(row, name) == 0) return modules_embedded_text(row);
    return nullptr;
}

namespace {
struct ModulePrefix {
    const char* name;
    const char* prefix;
};
}  // namespace

// The modules meant to be included under a prefix, each with the one its
// opening comment shows, and standard.cvh, which shares names with text.cvh and
// the mathematics library.
static constexpr ModulePrefix module_prefixes[] = {
    {"deflate.cvh", "deflate"}, {"frame.cvh", "frame"}, {"image.cvh", "image"},   {"mesh.cvh", "mesh"},
    {"sound.cvh", "sound"},     {"standard.cvh", "std"}, {"vur.cvh", "vur"},
};

const char* builtin_module_prefix(const char* name) {
    if (!name) return nullptr;
    for (const ModulePrefix& row : module_prefixes)
        if (strcmp(row.name, name) == 0) return row.prefix;
    return nullptr;
}
