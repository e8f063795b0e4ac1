// Stand-ins for the call compiler and the static-library symbols until they
// land: calls are refused with one message, and no extern, inlining
// candidate or static library is ever found.
#include "codegen/x64_expr_parts.h"

void x64_gen_call(X64Gen* gen, const ExprNode* call) {
    if (gen->failed) return;
    x64_error(gen, call ? call->line : 0, call ? call->column : 0, "calls aren't supported by the native backend yet");
}

Decl* x64_find_extern(DeclList*, const char*) { return nullptr; }

Decl* x64_inline_candidate(X64Gen*, int32_t) { return nullptr; }

int32_t x64_static_lib_symbol(X64Gen* gen, const Decl*, int32_t line, int32_t column) {
    x64_error(gen, line, column, "calls aren't supported by the native backend yet");
    return -1;
}

bool is_archive_or_object_name(const char*) { return false; }
