// Prints corvc's layout of every struct and union of a fixture file (see
// fixture.h) on each target, one line per struct:
//
//   TARGET NAME SIZE ALIGN OFFSET...
//
// with the offsets of the fields in declaration order. crosscheck.py compares
// the lines with what C compilers make of the same declarations.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "check/layout.h"
#include "driver/driver.h"
#include "fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: layout_table FIXTURE\n");
        return 2;
    }
    char* text = read_file(argv[1]);
    if (!text) {
        fprintf(stderr, "layout_table: cannot read '%s'\n", argv[1]);
        return 2;
    }
    DeclList decls;
    decl_list_init(&decls);
    fixture::declare(&decls, text);
    free(text);
    layout_cache_reset();
    const struct {
        const char* name;
        int32_t pointer_bits;
        uint8_t windows_abi;
    } targets[] = {{"linux64", 64, 0}, {"linux32", 32, 0}, {"windows64", 64, 1}, {"windows32", 32, 1}, {"arm64", 64, 0}};
    for (const auto& target : targets) {
        LayoutTarget t = {&decls, target.pointer_bits, target.windows_abi};
        for (uint64_t i = 0; i < decls.count; i++) {
            const Decl* d = decls.items[i];
            if (d->kind != DECL_STRUCT) continue;
            TypeRef* type = type_named(d->name, 0, 0);
            printf("%s %s %d %d", target.name, d->name, layout_size_of(&t, type), layout_align_of(&t, type));
            type_free(type);
            for (uint64_t f = 0; f < d->field_count; f++)
                printf(" %d", layout_field_offset(&t, d, d->fields[f].name, nullptr));
            printf("\n");
        }
    }
    decl_list_free(&decls);
    return 0;
}
