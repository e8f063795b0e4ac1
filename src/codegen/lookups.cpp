// The name lookups that every back end's calls and the optimised tier ask
// again and again: an extern by name and a name's place in an array, each
// through an index kept for the list it was built for.
#include <cstring>

#include "base/hash.h"
#include "codegen/lookups.h"
#include "front/ast.h"

namespace {

// An index over a list that is asked about again and again, rebuilt when the
// list it was built for changes (another list, or a count or array that moved).
struct ListIndex {
    NameIndex index;
    const void* list;
    uint64_t count;
    const void* items;
};

ListIndex extern_index;   // extern name -> position in the DeclList
ListIndex names_index;    // name -> first position in a name array

bool index_is_for(const ListIndex* index, const void* list, uint64_t count, const void* items) {
    return index->list == list && index->count == count && index->items == items;
}

void index_reset(ListIndex* index, const void* list, uint64_t count, const void* items) {
    name_index_free(&index->index);
    index->list = list;
    index->count = count;
    index->items = items;
}

}  // namespace

void lookup_indexes_reset() {
    index_reset(&extern_index, nullptr, 0, nullptr);
    index_reset(&names_index, nullptr, 0, nullptr);
}

Decl* x64_find_extern(DeclList* decls, const char* name) {
    if (!decls || !name) return nullptr;
    if (!index_is_for(&extern_index, decls, decls->count, decls->items)) {
        index_reset(&extern_index, decls, decls->count, decls->items);
        for (uint64_t i = 0; i < decls->count; i++) {
            const Decl* d = decls->items[i];
            if (d->kind == DECL_FN && d->library && d->name) name_index_add(&extern_index.index, d->name, i);
        }
    }
    uint64_t found = name_index_find(&extern_index.index, name);
    return found == NAME_INDEX_NONE ? nullptr : decls->items[found];
}

int32_t x64_name_index(const char* const* names, int64_t count, const char* name) {
    if (!names || !name || count <= 0) return -1;
    if (count <= 8) {
        for (int64_t i = 0; i < count; i++)
            if (names[i] && strcmp(names[i], name) == 0) return (int32_t)i;
        return -1;
    }
    if (!index_is_for(&names_index, names, (uint64_t)count, names)) {
        index_reset(&names_index, names, (uint64_t)count, names);
        for (int64_t i = 0; i < count; i++)
            if (names[i]) name_index_add(&names_index.index, names[i], (uint64_t)i);
    }
    uint64_t found = name_index_find(&names_index.index, name);
    return found == NAME_INDEX_NONE ? -1 : (int32_t)found;
}

bool is_archive_or_object_name(const char* name) {
    size_t n = name ? strlen(name) : 0;
    return n >= 3 && name[n - 2] == '.' && (name[n - 1] == 'a' || name[n - 1] == 'o');
}
