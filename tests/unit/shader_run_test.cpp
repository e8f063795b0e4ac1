// A program with a shader block, compiled by the tree tier and run: what it
// reaches through the block's generated source is what `--shader` writes.
#include "x64_tree_fixture.h"

#include <cstdlib>
#include <string>

#include "front/lexer.h"
#include "shader/shader.h"

namespace {

using namespace x64tree;

// Used twice: lexed bare for the direct compile, and put between `shader glow` and `endshader` for
// the program. Both compiles have to see the same text, because the outputs are compared as whole
// strings.
const char shader_body[] =
    "  uniforms\n    tint: vec3\n    t: f32\n  enduniforms\n  texture albedo: nearest\n"
    "  vertex(pos: vec2, uv: vec2)\n    varying v_uv: vec2\n    v_uv = uv\n    return vec4(pos, 0.0, 1.0)\n"
    "  endvertex\n  fragment\n    return sample(albedo, v_uv) * vec4(tint, t)\n  endfragment\n";

TEST(ShaderRun, TheProgramSeesWhatTheShaderCommandWrites) {
    TokenList tokens = lex(shader_body);
    ShaderOutputs out = {};
    ASSERT_TRUE(shader_compile(tokens.items, tokens.count - 1, "main.cv", &out));
    // Released as soon as the compile is done; what follows reads `out` alone.
    token_list_free(&tokens);
    // The std::string copies, and the SPIR-V words picked below, are taken before the frees, since
    // the expectations at the end need them after the buffers are gone.
    std::string vertex = out.glsl_vertex, fragment = out.glsl_fragment, hlsl = out.hlsl;
    uint32_t first = out.spirv_fragment[0], last = out.spirv_fragment[out.spirv_fragment_words - 1];
    size_t words = out.spirv_vertex_words;
    free(out.glsl_vertex);
    free(out.glsl_fragment);
    free(out.hlsl);
    free(out.spirv_vertex);
    free(out.spirv_fragment);

    Options options;
    options.includes = true;
    // The prints below and the expected string further down go in the same order, so a new print
    // needs its value at the same place there.
    Tree t(std::string("shader glow\n") + shader_body +
           "endshader\n"
           "print_str(glow.glsl_vertex())\nprint_str(glow.glsl_fragment())\nprint_str(glow.hlsl())\n"
           "var s: *glow.Source = glow.source() as *glow.Source\n"
           "print_i64(s.spirv_vs_words as i64)\nprint_i64(s.spirv_fs[0] as i64)\n"
           "print_i64(s.spirv_fs[s.spirv_fs_words - 1] as i64)\n"
           "print_i64(s.input_count as i64)\nprint_i64(s.input_components[1] as i64)\nprint_i64(s.stride as i64)\n"
           "print_i64(s.uniform_bytes as i64)\nprint_i64(s.texture_count as i64)\n"
           "print_i64(s.texture_filters[0] as i64)\nprint_i64(s.depth as i64)\n"
           "print_i64(s.glsl_vs_len as i64)\n"
           "print_i64(sizeof(glow.Uniforms) as i64)\n",
           options);
    Outcome r = t.run();
    EXPECT_EQ(r.status, 0) << r.err;
    // After the two fragment words come input_count 2, components of input 1 (uv, a vec2) 2,
    // stride 16 (two vec2 of 8 bytes), uniform_bytes 32, one texture, filter 1 and depth 0. The
    // last 32 is sizeof(glow.Uniforms), which has to agree with uniform_bytes.
    EXPECT_EQ(r.out, vertex + "\n" + fragment + "\n" + hlsl + "\n" + std::to_string(words) + "\n" +
                         std::to_string(first) + "\n" + std::to_string(last) + "\n2\n2\n16\n32\n1\n1\n0\n" +
                         std::to_string(vertex.size()) + "\n32\n");
}

}  // namespace
