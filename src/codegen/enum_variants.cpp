// The index of the program's enum variants that constant folding asks.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/enum_variants.h"
#include "front/ast.h"

// Expects an emptied record, since it appends from variants->count and frees nothing;
// enum_variants_value clears the record just before calling it.
static void build_enum_variants(EnumVariants* variants, DeclList* decls) {
    variants->decls = decls;
    variants->decl_count = decls->count;
    for (uint64_t i = 0; i < decls->count; i++) {
        Decl* d = decls->items[i];
        // A later enum of the same name is skipped here, because the layout lookup returns a
        // different declaration for that name.
        if (!d || d->kind != DECL_ENUM || !d->name || layout_find_decl(decls, d->name, DECL_ENUM) != d) continue;
        size_t name_length = strlen(d->name);
        for (uint64_t v = 0; v < d->variant_count; v++) {
            const char* variant = d->variants[v].name;
            if (!variant) continue;
            size_t variant_length = strlen(variant);
            // The 2 extra bytes are the separator and the NUL: "Color" and "Red" need 5 + 3 + 2 =
            // 10.
            char* key = (char*)xmalloc(name_length + variant_length + 2);
            memcpy(key, d->name, name_length);
            // The separator keeps pairs apart that would otherwise join to the same text, such as
            // "AB" with "C" and "A" with "BC".
            key[name_length] = '\x1F';
            memcpy(key + name_length + 1, variant, variant_length + 1);
            // A variant name repeated within the enum keeps its first value; the new key is freed
            // because nothing has stored it yet.
            if (name_index_find(&variants->index, key) != NAME_INDEX_NONE) {
                free(key);
                continue;
            }
            if (variants->count == variants->capacity) {
                // Grows from 0 to 10, then from 10 to 30; keys and values share the one capacity
                // and must grow together.
                uint64_t capacity = (variants->count + 5) * 2;
                variants->keys = (char**)xrealloc(variants->keys, (size_t)capacity * sizeof(char*));
                variants->values = (int64_t*)xrealloc(variants->values, (size_t)capacity * sizeof(int64_t));
                variants->capacity = capacity;
            }
            // The index stores the position about to be filled, so it has to be added before count
            // goes up.
            name_index_add(&variants->index, key, variants->count);
            variants->keys[variants->count] = key;
            variants->values[variants->count] = d->variants[v].value;
            variants->count++;
        }
    }
}

bool enum_variants_value(EnumVariants* variants, DeclList* decls, const char* enum_name, const char* variant,
                         int64_t* value) {
    if (!enum_name || !variant || !decls) return false;
    // A change is noticed as another list address or another length. A zeroed record has a null
    // list, so the first question builds the index too.
    if (variants->decls != decls || variants->decl_count != decls->count) {
        enum_variants_free(variants);
        build_enum_variants(variants, decls);
    }
    size_t name_length = strlen(enum_name), variant_length = strlen(variant);
    // Keys of up to 256 bytes, separator and NUL included, are built on the stack, so the usual
    // lookup allocates nothing.
    char small[256];
    char* key = name_length + variant_length + 2 <= sizeof small ? small
                                                                 : (char*)xmalloc(name_length + variant_length + 2);
    memcpy(key, enum_name, name_length);
    key[name_length] = '\x1F';
    memcpy(key + name_length + 1, variant, variant_length + 1);
    uint64_t found = name_index_find(&variants->index, key);
    if (key != small) free(key);
    if (found == NAME_INDEX_NONE) return false;
    *value = variants->values[found];
    return true;
}

void enum_variants_free(EnumVariants* variants) {
    for (uint64_t i = 0; i < variants->count; i++) free(variants->keys[i]);
    free(variants->keys);
    free(variants->values);
    // Zeroing the record as well makes a second free harmless and lets the next question rebuild.
    name_index_free(&variants->index);
    *variants = EnumVariants{};
}
