// The x86-32 code-generator context: its first-error record, the import and
// own-function lookups, and its release.
#include <cstdarg>
#include <cstdlib>

#include "codegen/backend.h"
#include "x86/x86.h"

void x86_error(X86Gen* gen, int32_t line, int32_t column, const char* format, ...) {
    va_list args;
    va_start(args, format);
    build_record_verror(gen, "", line, column, format, args);
    va_end(args);
}

int32_t x86_import(X86Gen* gen, const char* library, const char* symbol) {
    return build_record_import(gen, library, symbol);
}

int32_t x86_function_index(X86Gen* gen, const char* name) {
    // func_names is complete before any code is generated.
    return build_record_function_index(gen, name);
}

void x86_gen_free(X86Gen* gen) {
    build_record_free(gen);
    free(gen->func_decls);
    free(gen->data_fixups.items);
    free(gen->code_fixups.items);
    free(gen->call_fixups.items);
    free(gen->callback_fixups.items);
    free(gen->import_fixups.items);
    free(gen->slots.items);
    free(gen->scopes.items);
    free(gen->inline_state);
    stmt_walk_state_free(&gen->walk);
    *gen = X86Gen{};
}
