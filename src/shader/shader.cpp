#include "shader/shader.h"

#include "base/diag.h"
#include "base/memory.h"
#include "front/token.h"

static void report_missing(const Token* tokens, size_t count, const char* file) {
    int32_t line = count ? tokens[0].line : 0, column = count ? tokens[0].column : 0;
    diag_report(1, "shader error", file, line, column, "shader blocks are not in this build of corvc yet");
}

char* shader_compile_embedded(const Token* tokens, size_t count, const char* file, int* ok) {
    report_missing(tokens, count, file);
    *ok = 0;
    return nullptr;
}

bool shader_compile(const Token* tokens, size_t count, const char* path, ShaderOutputs* out) {
    *out = ShaderOutputs{};
    report_missing(tokens, count, path);
    return false;
}
