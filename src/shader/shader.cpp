// The shader compiler's two entry points: shader_compile for `--shader`, which
// hands back the five compiled forms, and shader_compile_embedded for a shader
// block inside a program, which hands back Corvane source declaring them.
#include "shader/shader.h"

#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/memory.h"
#include "shader/shader_parts.h"

namespace {

// Carries the five compiled forms from write_all to an entry point. It has no destructor, so
// whoever holds it must pass the buffers on or free them.
struct Compiled {
    char* glsl_vertex;
    char* glsl_fragment;
    char* hlsl;
    uint32_t* spirv_vertex;
    size_t spirv_vertex_words;
    uint32_t* spirv_fragment;
    size_t spirv_fragment_words;
};

}  // namespace

// Parses and checks the run; false after reporting the errors.
static bool parse_shader(ShaderCompiler* c, const Token* tokens, size_t count, const char* file) {
    *c = ShaderCompiler{};
    c->file = file;
    // The parser works on a copy of the tokens held by the compiler state. The count is one more
    // than the caller's, so shader_copy_tokens has to supply one entry past the end.
    c->tokens = shader_copy_tokens(tokens, count);
    c->token_count = count + 1;
    if (shader_parse_file(c) == 0) return true;
    // On failure the state is released here, so a caller frees it only after a true result.
    shader_free(c);
    return false;
}

// Runs every back end over the parsed shader; the flag picks the vertex stage when false and the
// fragment stage when true. The results must not point into c, since shader_compile frees it
// before handing them over.
static Compiled write_all(const ShaderCompiler* c) {
    Compiled out = {};
    out.glsl_vertex = shader_glsl(c, false);
    out.glsl_fragment = shader_glsl(c, true);
    out.hlsl = shader_hlsl(c);
    out.spirv_vertex = spirv_module(c, false, &out.spirv_vertex_words);
    out.spirv_fragment = spirv_module(c, true, &out.spirv_fragment_words);
    return out;
}

bool shader_compile(const Token* tokens, size_t count, const char* path, ShaderOutputs* out) {
    ShaderCompiler c;
    if (!parse_shader(&c, tokens, count, path)) return false;
    Compiled r = write_all(&c);
    shader_free(&c);
    // The buffers change owner without being copied, so r must not be freed here. An early return
    // above leaves out untouched.
    out->glsl_vertex = r.glsl_vertex;
    out->glsl_fragment = r.glsl_fragment;
    out->hlsl = r.hlsl;
    out->spirv_vertex = r.spirv_vertex;
    out->spirv_vertex_words = r.spirv_vertex_words;
    out->spirv_fragment = r.spirv_fragment;
    out->spirv_fragment_words = r.spirv_fragment_words;
    return true;
}

// ---- the generated source -------------------------------------------------------------

// The text as a string literal of the language.
static void put_literal(TextBuf* b, const char* text) {
    // Newlines, quotes and backslashes are escaped and other bytes pass through as they are, so a
    // newline in the text is written as a backslash and an n. Callers give the length of the
    // unescaped text, which is what the literal stands for once read back.
    textbuf_put(b, "\"");
    for (const char* p = text; *p; p++) {
        switch (*p) {
        case '\n': textbuf_put(b, "\\n"); break;
        case '"': textbuf_put(b, "\\\""); break;
        case '\\': textbuf_put(b, "\\\\"); break;
        default: textbuf_printf(b, "%c", *p); break;
        }
    }
    textbuf_put(b, "\"");
}

// Writes a global array with its length in the type: the values 7 and 9 under the name g give "var
// g: [2]u32 = [7, 9]".
static void put_array(TextBuf* b, const char* name, const uint32_t* values, size_t count) {
    textbuf_printf(b, "var %s: [%zu]u32 = [", name, count);
    for (size_t i = 0; i < count; i++) textbuf_printf(b, "%s%u", i ? ", " : "", (unsigned)values[i]);
    textbuf_put(b, "]\n");
}

// The size is taken as a number of 32-bit floats, not bytes; the stride multiplies it by 4.
static int32_t float_count(ShaderType t) {
    return shader_type_size(t);
}

// These names must match the assignments written by put_text_field and generated_source. source()
// returns the struct as a plain *u8, so its readers depend on this order and these types.
static void put_source_fields(TextBuf* b) {
    static const char* const fields[17][2] = {
        {"glsl_vs", "*u8"},         {"glsl_vs_len", "u64"},     {"glsl_fs", "*u8"},       {"glsl_fs_len", "u64"},
        {"hlsl", "*u8"},            {"hlsl_len", "u64"},        {"spirv_vs", "*u32"},     {"spirv_vs_words", "u64"},
        {"spirv_fs", "*u32"},       {"spirv_fs_words", "u64"},  {"input_count", "u64"},   {"input_components", "*u32"},
        {"stride", "u64"},          {"uniform_bytes", "u64"},   {"texture_count", "u64"}, {"texture_filters", "*u32"},
        {"depth", "u64"},
    };
    textbuf_put(b, "struct Source\n");
    for (const auto& f : fields) textbuf_printf(b, "  %s: %s\n", f[0], f[1]);
    textbuf_put(b, "endstruct\n");
}

// Sets a pointer field and its _len partner together. The length is in bytes without a terminator:
// two letters around a newline count as 3, though the literal spells 4 characters.
static void put_text_field(TextBuf* b, const char* field, const char* text) {
    textbuf_printf(b, "  g_source.%s = str_ptr(", field);
    put_literal(b, text);
    textbuf_printf(b, ")\n  g_source.%s_len = %zu\n", field, strlen(text));
}

// Each uniform is padded to a multiple of 16 bytes: an f32 takes 4 and is followed by 12 of
// padding, a vec3 takes 12 and 4. The default case is 16 floats, or 64 bytes. The uniform_bytes
// sum in generated_source must follow the same sizes.
static void put_uniforms(TextBuf* b, const ShaderCompiler* c) {
    textbuf_put(b, "// this shader's uniforms, laid out as every API sees them\nstruct Uniforms\n");
    for (int32_t i = 0; i < c->uniform_count; i++) {
        const char* n = c->uniforms[i]->name;
        switch (c->uniforms[i]->type) {
        case SHT_F32: textbuf_printf(b, "  %s: f32\n  %s__pad: [3]f32\n", n, n); break;
        case SHT_VEC2: textbuf_printf(b, "  %s: [2]f32\n  %s__pad: [2]f32\n", n, n); break;
        case SHT_VEC3: textbuf_printf(b, "  %s: [3]f32\n  %s__pad: f32\n", n, n); break;
        case SHT_VEC4: textbuf_printf(b, "  %s: [4]f32\n", n); break;
        default: textbuf_printf(b, "  %s: [16]f32\n", n); break;
        }
    }
    // A placeholder keeps the struct from being empty; uniform_bytes still comes out as 0.
    if (c->uniform_count == 0) textbuf_put(b, "  unused: [4]f32\n");
    textbuf_put(b, "endstruct\n");
}

// Writes a function returning one form as a str, with the byte length worked out now rather than
// when the program runs.
static void put_getter(TextBuf* b, const char* name, const char* text) {
    textbuf_printf(b, "fn %s(): str\n  return str_from_bytes(str_ptr(", name);
    put_literal(b, text);
    textbuf_printf(b, "), %zu)\nendfn\n", strlen(text));
}

// Builds the Corvane text in order: the Source struct, the arrays, the g_source global, source()
// to fill it, then the uniforms and getters. The result is a new string that the caller owns.
static char* generated_source(const ShaderCompiler* c, const Compiled* r, const char* file) {
    TextBuf b = {};
    textbuf_printf(&b, "// generated by corvc from %s: this shader for every graphics API\n", file);
    put_source_fields(&b);
    put_array(&b, "g_spirv_vs", r->spirv_vertex, r->spirv_vertex_words);
    put_array(&b, "g_spirv_fs", r->spirv_fragment, r->spirv_fragment_words);
    uint32_t components[SHADER_MAX_INPUTS] = {};
    int32_t stride = 0;
    for (int32_t i = 0; i < c->input_count; i++) {
        components[i] = (uint32_t)float_count(c->inputs[i]->type);
        // Inputs are packed without gaps, so one of 3 floats and one of 2 give 12 + 8 = 20 bytes.
        stride += 4 * float_count(c->inputs[i]->type);
    }
    // Without inputs a single zero is still written, because source() takes the address of element
    // 0.
    put_array(&b, "g_components", components, c->input_count ? (size_t)c->input_count : 1);
    uint32_t filters[SHADER_MAX_TEXTURES] = {};
    for (int32_t i = 0; i < c->texture_count; i++) filters[i] = (uint32_t)c->texture_filters[i];
    // The full table is written whatever the count; entries past texture_count stay 0.
    put_array(&b, "g_filters", filters, SHADER_MAX_TEXTURES);
    int32_t uniform_bytes = 0;
    // Must agree with put_uniforms: an f32 and a mat4 give 16 + 64 = 80.
    for (int32_t i = 0; i < c->uniform_count; i++) uniform_bytes += c->uniforms[i]->type == SHT_MAT4 ? 64 : 16;

    textbuf_put(&b, "var g_source: Source\n");
    textbuf_put(&b, "// everything VUR needs to make this shader for the open API: vur.program(this.source())\n");
    // The generated function fills the one global g_source on each call and returns its address,
    // so callers share the same struct.
    textbuf_put(&b, "fn source(): *u8\n");
    put_text_field(&b, "glsl_vs", r->glsl_vertex);
    put_text_field(&b, "glsl_fs", r->glsl_fragment);
    put_text_field(&b, "hlsl", r->hlsl);
    // SPIR-V lengths are in 32-bit words, unlike the text lengths, which are in bytes.
    textbuf_printf(&b, "  g_source.spirv_vs = &g_spirv_vs[0]\n  g_source.spirv_vs_words = %zu\n", r->spirv_vertex_words);
    textbuf_printf(&b, "  g_source.spirv_fs = &g_spirv_fs[0]\n  g_source.spirv_fs_words = %zu\n",
                   r->spirv_fragment_words);
    textbuf_printf(&b, "  g_source.input_count = %d\n  g_source.input_components = &g_components[0]\n", c->input_count);
    textbuf_printf(&b, "  g_source.stride = %d\n  g_source.uniform_bytes = %d\n  g_source.texture_count = %d\n", stride,
                   uniform_bytes, c->texture_count);
    textbuf_put(&b, "  g_source.texture_filters = &g_filters[0]\n");
    textbuf_printf(&b, "  g_source.depth = %d\n", c->depth ? 1 : 0);
    textbuf_put(&b, "  return &g_source as *u8\nendfn\n");
    put_uniforms(&b, c);
    put_getter(&b, "glsl_vertex", r->glsl_vertex);
    put_getter(&b, "glsl_fragment", r->glsl_fragment);
    put_getter(&b, "hlsl", r->hlsl);
    return textbuf_take(&b);
}

// Returns the generated source, owned by the caller, with ok set to 1, or null with ok set to 0
// once the errors are reported. A null file is allowed here and is replaced only for display.
char* shader_compile_embedded(const Token* tokens, size_t count, const char* file, int* ok) {
    ShaderCompiler c;
    if (!parse_shader(&c, tokens, count, file)) {
        *ok = 0;
        return nullptr;
    }
    Compiled r = write_all(&c);
    // The main source has no name of its own here.
    const char* shown = file ? file : diag_main_file() ? diag_main_file() : "<program>";
    diag_info("shader %s: %d input(s), %d varying(s), %d uniform(s); SPIR-V %zu + %zu words", shown, c.input_count,
              c.varying_count, c.uniform_count, r.spirv_vertex_words, r.spirv_fragment_words);
    char* text = generated_source(&c, &r, shown);
    // Freed only now, since generated_source still reads the uniforms, inputs and textures from
    // it. The compiled forms can go too, as their contents have been written into text.
    shader_free(&c);
    free(r.glsl_vertex);
    free(r.glsl_fragment);
    free(r.hlsl);
    free(r.spirv_vertex);
    free(r.spirv_fragment);
    *ok = 1;
    return text;
}
