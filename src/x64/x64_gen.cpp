// The x86-64 code-generator context: its first-error recorder, the tables it
// keeps and their release.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/backend.h"
#include "link/static_lib.h"
#include "x64/x64.h"

// ---- the first error ----------------------------------------------------------

void x64_error(X64Gen* gen, int32_t line, int32_t column, const char* format, ...) {
    if (gen->failed) return;
    gen->failed = 1;
    char message[400];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (line <= 0)
        snprintf(gen->error_text, sizeof gen->error_text, "link error: %s", message);
    else
        snprintf(gen->error_text, sizeof gen->error_text, "%d:%d: %s", line, column, message);
    backend_report_error(gen->cur_file, line, column, message);
}

// ---- lists --------------------------------------------------------------------

void x64_line_add(X64Gen* gen, uint64_t offset, const char* file, int32_t line) {
    line_list_add(&gen->lines, offset, file, line);
}

int32_t x64_import(X64Gen* gen, const char* library, const char* symbol) {
    return import_table_add(&gen->imports, library, symbol);
}

int32_t x64_function_index(X64Gen* gen, const char* name) {
    // fn_names is complete before code generation starts, so the index is
    // made once, at the first lookup.
    if (!gen->fn_index.count)
        for (int32_t i = 0; i < gen->fn_total; i++)
            if (gen->fn_names[i]) name_index_add(&gen->fn_index, gen->fn_names[i], (uint64_t)i);
    uint64_t found = name_index_find(&gen->fn_index, name);
    return found == NAME_INDEX_NONE ? -1 : (int32_t)found;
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
    free(gen->address_taken);

    for (uint64_t i = 0; i < gen->static_lib_count; i++) free(gen->static_libs[i]);
    free(gen->static_libs);
    free(gen->static_lib_lines);
    free(gen->static_lib_columns);
    free(gen->static_lib_files);
    name_index_free(&gen->static_lib_index);
    for (uint64_t i = 0; i < gen->object_count; i++) {
        ObjectFile* object = &gen->objects[i];
        free(object->name);
        free(object->bytes);
        free(object->section_addresses);
        free(object->section_places);
    }
    free(gen->objects);
    free(gen->static_symbols);
    free(gen->static_symbol_lines);
    free(gen->static_symbol_columns);
    free(gen->static_symbol_files);
    name_index_free(&gen->static_symbol_index);
    free(gen->static_targets);
    free(gen->static_relocs);
    free(gen->got_slots);
    free(gen->import_stubs);
    free(gen->common_names);
    free(gen->common_offsets);
    static_link_free(&gen->link);

    free(gen->wrapper_offsets);
    free(gen->fast_offsets);
    free(gen->fn_names);
    free(gen->fn_offsets);
    name_index_free(&gen->fn_index);
    name_index_free(&gen->fn_decl_index);
    lookup_indexes_reset();

    free(gen->locals);
    free(gen->scope_bases.items);
    loop_lists_free(&gen->loops);
    free(gen->reached);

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
