// The x86-32 code-generator context: its first-error record, the import and
// own-function lookups, and its release.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "codegen/backend.h"
#include "x86/x86.h"

void x86_error(X86Gen* gen, int32_t line, int32_t column, const char* format, ...) {
    if (gen->failed) return;
    gen->failed = 1;
    char message[400];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (line > 0)
        snprintf(gen->error, sizeof gen->error, "%d:%d: %s", line, column, message);
    else
        snprintf(gen->error, sizeof gen->error, "%s", message);
    backend_report_error(gen->current_file, line, column, message);
}

int32_t x86_import(X86Gen* gen, const char* library, const char* symbol) {
    return import_table_add(&gen->imports, library, symbol);
}

int32_t x86_function_index(X86Gen* gen, const char* name) {
    // func_names is complete before any code is generated, so the index is
    // made once, at the first question.
    if (!gen->func_index.count)
        for (uint64_t i = 0; i < gen->func_count; i++)
            if (gen->func_names[i]) name_index_add(&gen->func_index, gen->func_names[i], i);
    uint64_t found = name_index_find(&gen->func_index, name);
    return found == NAME_INDEX_NONE ? -1 : (int32_t)found;
}

void x86_gen_free(X86Gen* gen) {
    ptr_index_free(&gen->repeat_label_memo);
    buf_free(&gen->code);
    buf_free(&gen->data);
    free(gen->data_fixups.items);
    free(gen->code_fixups.items);
    free(gen->call_fixups.items);
    free(gen->callback_fixups.items);
    free(gen->import_fixups.items);
    free(gen->lines.items);
    import_table_free(&gen->imports);

    free(gen->func_names);
    free(gen->func_entry);
    free(gen->func_decls);
    free(gen->func_reached);
    free(gen->func_address_taken);
    free(gen->func_callback_entry);
    name_index_free(&gen->func_index);

    free(gen->slots.items);
    free(gen->scopes.items);
    free(gen->inline_state);
    loop_lists_free(&gen->loops);
    label_list_free(&gen->labels);
    label_list_free(&gen->gotos);
    *gen = X86Gen{};
}
