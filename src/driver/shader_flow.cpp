// corvc --shader FILE NAME OUTPREFIX: one shader block of a source compiled to
// GLSL, HLSL and SPIR-V files.
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "front/lexer.h"
#include "shader/shader.h"

static bool is_word(const Token& t, const char* text) {
    return t.kind == TOK_IDENTIFIER && strcmp(t.text, text) == 0;
}

// Finds the first `shader NAME` that has a later `endshader`; sets the run of
// tokens strictly between the two.
static bool find_shader_block(const TokenList& list, const char* name, size_t* first, size_t* count) {
    for (size_t i = 0; i + 1 < list.count; i++) {
        if (!is_word(list.items[i], "shader") || !is_word(list.items[i + 1], name)) continue;
        for (size_t j = i + 2; j < list.count; j++) {
            if (is_word(list.items[j], "endshader")) {
                *first = i + 2;
                *count = j - (i + 2);
                return true;
            }
        }
    }
    return false;
}

// The SPIR-V words as little-endian bytes. Owned.
static uint8_t* spirv_bytes(const uint32_t* words, size_t count) {
    uint8_t* bytes = (uint8_t*)xmalloc(count * 4);
    for (size_t i = 0; i < count; i++) {
        bytes[4 * i] = (uint8_t)words[i];
        bytes[4 * i + 1] = (uint8_t)(words[i] >> 8);
        bytes[4 * i + 2] = (uint8_t)(words[i] >> 16);
        bytes[4 * i + 3] = (uint8_t)(words[i] >> 24);
    }
    return bytes;
}

static void free_outputs(ShaderOutputs* out) {
    free(out->glsl_vertex);
    free(out->glsl_fragment);
    free(out->hlsl);
    free(out->spirv_vertex);
    free(out->spirv_fragment);
}

// Writes the five files in order; false after the message for the first that
// cannot be written (those before it stay).
static bool write_shader_files(const char* out_prefix, const ShaderOutputs* out) {
    static const char* const suffixes[] = {".vert.glsl", ".frag.glsl", ".hlsl", ".vert.spv", ".frag.spv"};
    for (int i = 0; i < 5; i++) {
        char path[1024];
        int n = snprintf(path, sizeof path, "%s%s", out_prefix, suffixes[i]);
        bool ok = n >= 0 && (size_t)n < sizeof path;
        if (ok) {
            switch (i) {
            case 0: ok = write_whole_file(path, out->glsl_vertex, strlen(out->glsl_vertex)); break;
            case 1: ok = write_whole_file(path, out->glsl_fragment, strlen(out->glsl_fragment)); break;
            case 2: ok = write_whole_file(path, out->hlsl, strlen(out->hlsl)); break;
            default: {
                const uint32_t* words = i == 3 ? out->spirv_vertex : out->spirv_fragment;
                size_t count = i == 3 ? out->spirv_vertex_words : out->spirv_fragment_words;
                uint8_t* bytes = spirv_bytes(words, count);
                ok = write_whole_file(path, bytes, count * 4);
                free(bytes);
                break;
            }
            }
        }
        if (!ok) {
            // A path past the buffer is named whole rather than written cut short.
            fprintf(stderr, "corvc: cannot write '%s%s'\n", out_prefix, suffixes[i]);
            return false;
        }
        fprintf(stderr, "corvc: wrote %s\n", path);
    }
    return true;
}

int cmd_shader(const char* file, const char* name, const char* out_prefix) {
    char msg[1200];
    char* text = read_source(file, msg, sizeof msg);
    if (!text) {
        fprintf(stderr, "corvc: %s\n", msg);
        return 1;
    }
    diag_register_source(file, text);
    TokenList tokens = lex(text);
    size_t first = 0, count = 0;
    if (!find_shader_block(tokens, name, &first, &count)) {
        fprintf(stderr, "corvc: '%s' has no `shader %s ... endshader`\n", file, name);
        token_list_free(&tokens);
        free(text);
        return 1;
    }
    ShaderOutputs out = {};
    bool compiled = shader_compile(tokens.items + first, count, file, &out);
    token_list_free(&tokens);
    if (!compiled) {
        free(text);
        return 1;
    }
    bool written = write_shader_files(out_prefix, &out);
    free_outputs(&out);
    free(text);
    if (!written) return 1;
    diag_reset();
    return 0;
}
