// The build record's first error, its import and own-function lookups and its
// release, the same for every target's generator.
#include "codegen/build_record.h"

#include <cstdlib>

void build_record_verror(BuildRecord* record, const char* no_line_prefix, int32_t line, int32_t column,
                         const char* format, va_list args) {
    // The place comes from cur_file as it stands at this call, so it must already name the source
    // being compiled.
    gen_record_error(&record->failed, record->error_text, sizeof record->error_text, no_line_prefix, record->cur_file,
                     line, column, format, args);
}

int32_t build_record_import(BuildRecord* record, const char* library, const char* symbol) {
    return import_table_add(&record->imports, library, symbol);
}

int32_t build_record_function_index(BuildRecord* record, const char* name) {
    // The index is built from func_names at the first question, so the names must be complete by
    // then.
    return own_function_find(&record->func_index, record->func_names, record->func_count, name);
}

int32_t build_record_reached_function(BuildRecord* record, const char* name) {
    // The answer depends on the func_reached flags at the time of the call, so they must be set
    // first.
    return own_function_reached(&record->func_index, record->func_names, record->func_count, record->func_reached,
                                name);
}

void build_record_free(BuildRecord* record) {
    buf_free(&record->code);
    buf_free(&record->data);
    import_table_free(&record->imports);
    // Frees only the array, as the names belong to the declarations. These pointers are not
    // cleared, so the record must not be released twice.
    free(record->func_names);
    free(record->func_entry);
    free(record->func_reached);
    free(record->func_address_taken);
    free(record->func_callback_entry);
    name_index_free(&record->func_index);
    free(record->lines.items);
}
