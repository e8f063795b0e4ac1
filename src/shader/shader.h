// The shader compiler: shader blocks of a source to GLSL, HLSL and SPIR-V.
#pragma once
#include <cstddef>
#include <cstdint>

#include "front/shader_block.h"

struct Token;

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
