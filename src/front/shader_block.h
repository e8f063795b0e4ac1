// The one entry of the shader compiler that the parser calls, for
// `shader NAME ... endshader` blocks. The compiler itself (src/shader, which
// reads nothing of the front end but the lexer's tokens) defines it.
#pragma once
#include <cstddef>

struct Token;

// The generated source text for the block (owned by the caller) with *ok = 1;
// null with *ok = 0 after reporting each error as a "shader error".
char* shader_compile_embedded(const Token* tokens, size_t count, const char* file, int* ok);
