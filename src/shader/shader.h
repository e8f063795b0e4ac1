// The shader compiler: shader blocks of a source to GLSL, HLSL and SPIR-V.
#pragma once
#include <cstddef>
#include <cstdint>

struct Token;

// The generated source text for the block (owned by the caller) with *ok = 1;
// null with *ok = 0 after reporting each error as a "shader error".
char* shader_compile_embedded(const Token* tokens, size_t count, const char* file, int* ok);

struct ShaderOutputs {
    char* glsl_vertex;
    char* glsl_fragment;
    char* hlsl;
    uint32_t* spirv_vertex;
    size_t spirv_vertex_words;
    uint32_t* spirv_fragment;
    size_t spirv_fragment_words;
};

// True with every output filled (each owned by the caller); false after
// reporting the errors, with nothing handed back.
bool shader_compile(const Token* tokens, size_t count, const char* path, ShaderOutputs* out);
