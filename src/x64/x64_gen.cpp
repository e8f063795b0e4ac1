// The x86-64 code-generator context: its first-error recorder, the tables it
// keeps and their release.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/backend.h"
#include "link/static_lib.h"
#include "x64/x64.h"

// ---- the first error ----------------------------------------------------------

void x64_error(X64Gen* gen, int32_t line, int32_t column, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Passes the caller's arguments on as a va_list, which must be ended here after the call.
    build_record_verror(gen, "link error: ", line, column, format, args);
    va_end(args);
}

// ---- lists --------------------------------------------------------------------

void x64_line_add(X64Gen* gen, uint64_t offset, const char* file, int32_t line) {
    line_list_add(&gen->lines, offset, file, line);
}

// The returned index is what x64_emit_call_import takes; x64_emit_c_call treats a negative one as
// no import.
int32_t x64_import(X64Gen* gen, const char* library, const char* symbol) {
    return build_record_import(gen, library, symbol);
}

int32_t x64_function_index(X64Gen* gen, const char* name) {
    // fn_names is complete before code generation starts.
    return build_record_function_index(gen, name);
}

// ---- release ------------------------------------------------------------------

void x64_gen_free(X64Gen* gen) {
    // Releases the lists and tables one by one, then overwrites the context with default values so
    // that no pointer to freed memory stays in it.
    build_record_free(gen);
    free(gen->data_fixups.items);
    free(gen->call_fixups.items);
    free(gen->import_fixups.items);
    free(gen->static_fixups.items);
    free(gen->fnaddr_fixups.items);

    static_link_free(&gen->slink);

    free(gen->fast_offsets);
    name_index_free(&gen->global_names);
    lookup_indexes_reset();

    free(gen->locals);
    free(gen->scope_bases.items);
    stmt_walk_state_free(&gen->walk);

    // Each name is a copy made by frame_name_offset, so the strings go first, while the array that
    // lists them still exists.
    for (uint64_t i = 0; i < gen->frame_names.count; i++) free(gen->frame_names.names[i]);
    free(gen->frame_names.names);
    free(gen->frame_names.offsets);
    name_index_free(&gen->frame_names.index);
    free(gen->inline_state);
    // Frees the array alone; the declarations it points to are not released here.
    free(gen->inline_decl);
    x64_expr_tables_free(gen);
    *gen = X64Gen{};
}
