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
    gen_record_error(&gen->failed, gen->error_text, sizeof gen->error_text, "link error: ", gen->cur_file, line, column,
                     format, args);
    va_end(args);
}

// ---- lists --------------------------------------------------------------------

void x64_line_add(X64Gen* gen, uint64_t offset, const char* file, int32_t line) {
    line_list_add(&gen->lines, offset, file, line);
}

int32_t x64_import(X64Gen* gen, const char* library, const char* symbol) {
    return import_table_add(&gen->imports, library, symbol);
}

int32_t x64_function_index(X64Gen* gen, const char* name) {
    // fn_names is complete before code generation starts.
    return own_function_find(&gen->func_index, gen->func_names, gen->func_count, name);
}

// ---- release ------------------------------------------------------------------

void x64_gen_free(X64Gen* gen) {
    ptr_index_free(&gen->repeat_label_memo);
    buf_free(&gen->code);
    buf_free(&gen->data);
    free(gen->data_fixups.items);
    free(gen->call_fixups.items);
    free(gen->import_fixups.items);
    free(gen->static_fixups.items);
    free(gen->fnaddr_fixups.items);

    import_table_free(&gen->imports);
    free(gen->func_address_taken);

    static_link_free(&gen->slink);

    free(gen->func_callback_entry);
    free(gen->fast_offsets);
    free(gen->func_names);
    free(gen->func_entry);
    name_index_free(&gen->func_index);
    name_index_free(&gen->global_names);
    lookup_indexes_reset();

    free(gen->locals);
    free(gen->scope_bases.items);
    loop_lists_free(&gen->loops);
    free(gen->func_reached);

    for (uint64_t i = 0; i < gen->frame_names.count; i++) free(gen->frame_names.names[i]);
    free(gen->frame_names.names);
    free(gen->frame_names.offsets);
    name_index_free(&gen->frame_names.index);
    free(gen->inline_state);
    free(gen->inline_decl);
    label_list_free(&gen->labels);
    label_list_free(&gen->gotos);
    free(gen->lines.items);
    x64_expr_tables_free(gen);
    *gen = X64Gen{};
}
