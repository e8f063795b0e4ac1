// What the shader compiler hands back: the SPIR-V modules read instruction by
// instruction (constants, ids, blocks), and the generated source of a shader
// block, line for line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/diag.h"
#include "front/lexer.h"
#include "shader/shader.h"

namespace {

// Copies of what one compile() call produced, so tests can read them after the compiler's own
// buffers are freed. When ok is false only reports holds anything; the source strings and both
// word lists stay empty.
struct Outputs {
    bool ok = false;
    std::vector<std::string> reports;
    std::string glsl_vertex, glsl_fragment, hlsl;
    std::vector<uint32_t> vertex, fragment;
};

// Diagnostic callback shared by compile() and embedded(). data must point to a
// std::vector<std::string>; each message is appended to it as line:column: message, and the
// severity and the two strings before the position are dropped.
void collect(Severity, const char*, const char*, int32_t line, int32_t column, const char* message, void* data) {
    ((std::vector<std::string>*)data)->push_back(std::to_string(line) + ":" + std::to_string(column) + ": " + message);
}

// Lexes and compiles one shader text, then moves the results into an Outputs. Tests print
// reports[0] when ok is false, which relies on a failed compile having reported at least one
// message.
Outputs compile(const std::string& text) {
    Outputs r;
    diag_reset();
    // The callback holds the address of this local's reports, so it is taken off again below
    // before r goes away; a later diagnostic would otherwise write into a dead vector.
    diag_set_callback(collect, &r.reports);
    TokenList tokens = lex(text.c_str());
    ShaderOutputs out = {};
    r.ok = shader_compile(tokens.items, tokens.count - 1, "s.cv", &out);
    token_list_free(&tokens);
    diag_set_callback(nullptr, nullptr);
    if (!r.ok) return r;
    r.glsl_vertex = out.glsl_vertex;
    r.glsl_fragment = out.glsl_fragment;
    r.hlsl = out.hlsl;
    // The lengths count 32-bit words, not bytes, so they can be added straight to the pointers.
    r.vertex.assign(out.spirv_vertex, out.spirv_vertex + out.spirv_vertex_words);
    r.fragment.assign(out.spirv_fragment, out.spirv_fragment + out.spirv_fragment_words);
    // The caller owns the five buffers. They can go now because the assignments above made copies.
    free(out.glsl_vertex);
    free(out.glsl_fragment);
    free(out.hlsl);
    free(out.spirv_vertex);
    free(out.spirv_fragment);
    return r;
}

// One instruction of a module: its opcode and operand words.
struct Inst {
    uint32_t op;
    std::vector<uint32_t> operands;
};

// Splits a module into instructions, starting after the five header words. The high 16 bits of an
// instruction's first word are its length, counting that word itself, and the low 16 are the
// opcode: 0x0004002B is opcode 43 with three operands.
std::vector<Inst> instructions(const std::vector<uint32_t>& words) {
    std::vector<Inst> out;
    for (size_t i = 5; i < words.size();) {
        uint32_t count = words[i] >> 16;
        EXPECT_GT(count, 0u);
        // A zero length would never advance i, and a length past the end would read beyond the
        // vector, so either one ends the walk with the instructions found so far.
        if (count == 0 || i + count > words.size()) break;
        out.push_back(Inst{words[i] & 0xffff, std::vector<uint32_t>(words.begin() + i + 1, words.begin() + i + count)});
        i += count;
    }
    return out;
}

// Opcode numbers fixed by the SPIR-V standard. The enum is unscoped with a uint32_t base, so its
// values compare with Inst::op without a cast.
enum : uint32_t {
    OP_TYPE_IMAGE = 25,
    OP_TYPE_STRUCT = 30,
    OP_CONSTANT = 43,
    OP_COMPOSITE_CONSTRUCT = 80,
    OP_LABEL = 248,
    OP_RETURN = 253,
    OP_KILL = 252,
    OP_UNREACHABLE = 255,
    OP_BRANCH = 249,
    OP_BRANCH_CONDITIONAL = 250,
};

bool has_op(const std::vector<Inst>& list, uint32_t op) {
    for (const Inst& i : list)
        if (i.op == op) return true;
    return false;
}

// A fragment stage without uniforms, textures or varyings, for tests that only look at the vertex
// module.
const char* const plain_fragment = "fragment\n  return vec4(1.0)\nendfragment\n";

TEST(ShaderSpirv, HeaderAndIds) {
    Outputs r = compile("uniforms\n  t: f32\nenduniforms\ntexture tex\nvertex(p: vec4)\n  varying uv: vec2\n"
                        "  uv = p.xy * t\n  return p\nendvertex\nfragment\n  return sample(tex, uv)\nendfragment\n");
    ASSERT_TRUE(r.ok) << r.reports[0];
    for (const std::vector<uint32_t>* module : {&r.vertex, &r.fragment}) {
        ASSERT_GT(module->size(), 5u);
        // The header in order: SPIR-V magic number, version 1.0, generator 0, id bound, and the
        // reserved word 0.
        EXPECT_EQ((*module)[0], 0x07230203u);
        EXPECT_EQ((*module)[1], 0x00010000u);
        EXPECT_EQ((*module)[2], 0u);
        EXPECT_EQ((*module)[4], 0u);
        // Every result id is below the bound, and the bound is one past the highest.
        uint32_t bound = (*module)[3], highest = 0;
        for (const Inst& i : instructions(*module)) {
            // Instructions whose first operand is the result id; the rest carry it second.
            bool first = i.op == OP_LABEL || (i.op >= 19 && i.op <= 33) || i.op == 11;
            // These carry a result type before the result id. An opcode in neither list counts as
            // having no id, so if the compiler starts emitting another instruction with a result,
            // it has to be added here or the highest id may be missed.
            bool second = i.op == 12 || i.op == OP_CONSTANT || i.op == 41 || i.op == 42 || i.op == 54 || i.op == 59 || i.op == 61 ||
                          i.op == 65 || i.op >= 79;
            // From 247 on come merges, labels, branches and returns, which have no result type.
            // Labels do define an id, but first already covers them.
            if (i.op >= 247) second = false;
            // A label with operands {7} gives 7, and a constant with {4, 20, bits} gives 20.
            // Anything else gives 0, which is not a valid id and so cannot raise the maximum.
            uint32_t id = first && !i.operands.empty() ? i.operands[0] : second && i.operands.size() > 1 ? i.operands[1] : 0;
            if (id > highest) highest = id;
        }
        EXPECT_EQ(bound, highest + 1);
    }
    // The vertex module never has image types; the fragment module has one.
    EXPECT_FALSE(has_op(instructions(r.vertex), OP_TYPE_IMAGE));
    EXPECT_TRUE(has_op(instructions(r.fragment), OP_TYPE_IMAGE));
    EXPECT_TRUE(has_op(instructions(r.vertex), OP_TYPE_STRUCT));

    Outputs bare = compile(std::string("vertex(p: vec4)\n  return p\nendvertex\n") + plain_fragment);
    ASSERT_TRUE(bare.ok);
    // Without uniforms neither stage needs a struct, so the position output is not wrapped in a
    // block either.
    EXPECT_FALSE(has_op(instructions(bare.vertex), OP_TYPE_STRUCT));
    EXPECT_FALSE(has_op(instructions(bare.fragment), OP_TYPE_STRUCT));
}

TEST(ShaderSpirv, ConstantsAreSharedWhileTheCacheHasRoom) {
    // 0.0 and 300 distinct numbers used twice each: the first 256 numbers met
    // (0.0 among them) get one constant each, the other 45 one for each use.
    std::string sum = "0.0";
    // Going through all the numbers before repeating them puts 0.0 and 1.5 to 255.5 first, which
    // makes 256; 256.5 to 300.5 are the 45 left over. Each ends in .5, which a 32-bit float holds
    // exactly, so no two share a bit pattern.
    for (int round = 0; round < 2; round++)
        for (int k = 1; k <= 300; k++) sum += " + " + std::to_string(k) + ".5";
    Outputs r = compile("vertex(p: vec4)\n  var a: f32 = " + sum + "\n  return p * a\nendvertex\n" + plain_fragment);
    ASSERT_TRUE(r.ok) << r.reports[0];
    std::map<uint32_t, int> floats;   // bit pattern -> constants
    // Type id 4 is the compiler's id for f32, so this test depends on the order in which the
    // compiler numbers its types. The operands are type, result id and value bits.
    for (const Inst& i : instructions(r.vertex))
        if (i.op == OP_CONSTANT && i.operands[0] == 4) floats[i.operands[2]]++;
    EXPECT_EQ(floats.size(), 301u);
    int once = 0, twice = 0;
    for (const auto& [bits, n] : floats) (n == 1 ? once : twice)++;
    // The cache size shows here: with room for n numbers, once would be n and twice 301 - n.
    EXPECT_EQ(once, 256);
    EXPECT_EQ(twice, 45);
}

TEST(ShaderSpirv, BlocksAndSplats) {
    Outputs r = compile(
        "uniforms\n  x: f32\nenduniforms\nvertex(p: vec4)\n  var v: vec4 = vec4(x)\n  if x > 1.0 then\n"
        "    return p\n  elseif x < 0.0 then\n    return v\n  else\n    return p\n  end\n  return v\nendvertex\n"
        "fragment\n  discard\n  return vec4(x)\nendfragment\n");
    ASSERT_TRUE(r.ok) << r.reports[0];
    std::vector<Inst> v = instructions(r.vertex);
    // vec4(x): one construction of four times the same value.
    int splats = 0;
    // Six operands are the result type, the result id and four components; type id 8 is the
    // compiler's vec4. Only the vertex module is searched, so the fragment stage's own vec4(x)
    // does not count.
    for (const Inst& i : v)
        if (i.op == OP_COMPOSITE_CONSTRUCT && i.operands.size() == 6 && i.operands[0] == 8 &&
            i.operands[2] == i.operands[3] && i.operands[3] == i.operands[4] && i.operands[4] == i.operands[5])
            splats++;
    EXPECT_EQ(splats, 1);
    // Every block ends with exactly one terminator, and a block only starts
    // at a label: after each terminator comes a label or the function's end.
    auto check_blocks = [](const std::vector<Inst>& module) {
        bool open = false;
        int labels = 0;
        for (const Inst& i : module) {
            bool ends = i.op == OP_RETURN || i.op == OP_KILL || i.op == OP_UNREACHABLE || i.op == OP_BRANCH ||
                        i.op == OP_BRANCH_CONDITIONAL;
            if (i.op == OP_LABEL) {
                EXPECT_FALSE(open);
                open = true;
                labels++;
            } else if (ends) {
                EXPECT_TRUE(open);
                open = false;
            } else if (i.op == 56) {   // OpFunctionEnd
                EXPECT_FALSE(open);
            }
        }
        // Both modules must have several blocks: the vertex stage through its branches, the
        // fragment stage because a return follows its discard.
        EXPECT_GT(labels, 1);
    };
    check_blocks(v);
    check_blocks(instructions(r.fragment));
    // Two conditional branches: two selection merges.
    int merges = 0;
    // Opcode 247 is the selection merge; the if and the elseif need one each, the else none.
    for (const Inst& i : v) merges += i.op == 247;
    EXPECT_EQ(merges, 2);
}

// ---- the generated source -----------------------------------------------------------

std::string literal(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '\n')
            out += "\\n";
        else if (ch == '"')
            out += "\\\"";
        else if (ch == '\\')
            out += "\\\\";
        else
            out += ch;
    }
    return out + "\"";
}

// Joins the numbers as an array's contents: {1, 2, 3} becomes 1, 2, 3 and an empty list an empty
// string.
std::string words(const std::vector<uint32_t>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); i++) out += (i ? ", " : "") + std::to_string(list[i]);
    return out;
}

// Runs the embedding entry point and returns its text, or an empty string when it gives back null.
// Reports are appended, so a caller that reuses the vector must clear it first.
std::string embedded(const std::string& text, int* ok, std::vector<std::string>* reports) {
    diag_reset();
    diag_set_callback(collect, reports);
    TokenList tokens = lex(text.c_str());
    char* made = shader_compile_embedded(tokens.items, tokens.count - 1, "fx.cvh", ok);
    token_list_free(&tokens);
    diag_set_callback(nullptr, nullptr);
    std::string out = made ? made : "";
    free(made);
    return out;
}

TEST(ShaderGenerated, DeclaresEveryFormAndLayout) {
    const std::string shader =
        "depth\nuniforms\n  a: f32\n  m: mat4\nenduniforms\ntexture albedo\ntexture pixels: nearest\n"
        "vertex()\n  varying uv: vec2\n  uv = vec2(a)\n  return m * vec4(1.0)\nendvertex\n"
        "fragment\n  return sample(albedo, uv) + sample(pixels, uv)\nendfragment\n";
    Outputs r = compile(shader);
    ASSERT_TRUE(r.ok) << r.reports[0];
    // Starts at a value that is neither success nor failure, so the check below proves the call
    // wrote it.
    int ok = -1;
    std::vector<std::string> reports;
    std::string text = embedded(shader, &ok, &reports);
    EXPECT_EQ(ok, 1);
    EXPECT_TRUE(reports.empty());
    // The length is that of the raw text, before escaping: a line feed counts as one byte although
    // the literal spells it with two characters.
    auto field = [](const char* name, const std::string& t) {
        return std::string("  g_source.") + name + " = str_ptr(" + literal(t) + ")\n  g_source." + name +
               "_len = " + std::to_string(t.size()) + "\n";
    };
    auto getter = [](const char* name, const std::string& t) {
        return std::string("fn ") + name + "(): str\n  return str_from_bytes(str_ptr(" + literal(t) + "), " +
               std::to_string(t.size()) + ")\nendfn\n";
    };
    // The shader texts and word lists come from compile(), so this also requires both entry points
    // to give the same output for the same source. With no inputs the component array still has
    // one element, whose address can be taken. The uniforms take 80 bytes: a padded to 16, then 64
    // for m.
    std::string want =
        "// generated by corvc from fx.cvh: this shader for every graphics API\n"
        "struct Source\n  glsl_vs: *u8\n  glsl_vs_len: u64\n  glsl_fs: *u8\n  glsl_fs_len: u64\n  hlsl: *u8\n"
        "  hlsl_len: u64\n  spirv_vs: *u32\n  spirv_vs_words: u64\n  spirv_fs: *u32\n  spirv_fs_words: u64\n"
        "  input_count: u64\n  input_components: *u32\n  stride: u64\n  uniform_bytes: u64\n  texture_count: u64\n"
        "  texture_filters: *u32\n  depth: u64\nendstruct\n"
        "var g_spirv_vs: [" + std::to_string(r.vertex.size()) + "]u32 = [" + words(r.vertex) + "]\n"
        "var g_spirv_fs: [" + std::to_string(r.fragment.size()) + "]u32 = [" + words(r.fragment) + "]\n"
        "var g_components: [1]u32 = [0]\n"
        "var g_filters: [8]u32 = [0, 1, 0, 0, 0, 0, 0, 0]\n"
        "var g_source: Source\n"
        "// everything VUR needs to make this shader for the open API: vur.program(this.source())\n"
        "fn source(): *u8\n" +
        field("glsl_vs", r.glsl_vertex) + field("glsl_fs", r.glsl_fragment) + field("hlsl", r.hlsl) +
        "  g_source.spirv_vs = &g_spirv_vs[0]\n  g_source.spirv_vs_words = " + std::to_string(r.vertex.size()) +
        "\n  g_source.spirv_fs = &g_spirv_fs[0]\n  g_source.spirv_fs_words = " + std::to_string(r.fragment.size()) +
        "\n  g_source.input_count = 0\n  g_source.input_components = &g_components[0]\n"
        "  g_source.stride = 0\n  g_source.uniform_bytes = 80\n  g_source.texture_count = 2\n"
        "  g_source.texture_filters = &g_filters[0]\n  g_source.depth = 1\n  return &g_source as *u8\nendfn\n"
        "// this shader's uniforms, laid out as every API sees them\n"
        "struct Uniforms\n  a: f32\n  a__pad: [3]f32\n  m: [16]f32\nendstruct\n" +
        getter("glsl_vertex", r.glsl_vertex) + getter("glsl_fragment", r.glsl_fragment) + getter("hlsl", r.hlsl);
    EXPECT_EQ(text, want);
    // Each assignment of source() keeps to its line: the texts' line feeds are escaped.
    EXPECT_NE(text.find("str_ptr(\"#version 330\\nlayout(std140)"), std::string::npos);
}

TEST(ShaderGenerated, InputsUniformsAndFailure) {
    const std::string shader =
        "uniforms\n  s: f32\n  two: vec2\n  three: vec3\n  four: vec4\n  m: mat4\nenduniforms\n"
        "vertex(a: f32, b: vec2, c: vec3, d: vec4)\n  return d * a + vec4(b, b) + vec4(c, s) + four + m * d"
        " + vec4(two, three.xy)\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n";
    int ok = -1;
    std::vector<std::string> reports;
    std::string text = embedded(shader, &ok, &reports);
    ASSERT_EQ(ok, 1) << reports[0];
    EXPECT_NE(text.find("var g_components: [4]u32 = [1, 2, 3, 4]\n"), std::string::npos);
    EXPECT_NE(text.find("var g_filters: [8]u32 = [0, 0, 0, 0, 0, 0, 0, 0]\n"), std::string::npos);
    EXPECT_NE(text.find("  g_source.input_count = 4\n"), std::string::npos);
    // Inputs are packed tightly: 1 + 2 + 3 + 4 floats make 40 bytes. Uniforms smaller than 16
    // bytes are padded to 16, so s, two, three and four take 64 and m another 64, making 128.
    EXPECT_NE(text.find("  g_source.stride = 40\n  g_source.uniform_bytes = 128\n  g_source.texture_count = 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("  g_source.depth = 0\n"), std::string::npos);
    EXPECT_NE(text.find("struct Uniforms\n  s: f32\n  s__pad: [3]f32\n  two: [2]f32\n  two__pad: [2]f32\n"
                        "  three: [3]f32\n  three__pad: f32\n  four: [4]f32\n  m: [16]f32\nendstruct\n"),
              std::string::npos)
        << text;

    std::string none = embedded("vertex()\n  return vec4(1.0)\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
                                &ok, &reports);
    EXPECT_EQ(ok, 1);
    // A shader without uniforms still gets a struct with one 16-byte member, so the type exists
    // for its users.
    EXPECT_NE(none.find("struct Uniforms\n  unused: [4]f32\nendstruct\n"), std::string::npos);

    // The last check compares the whole list, so nothing from the earlier calls may remain.
    reports.clear();
    std::string failed = embedded("vertex()\n  return 1.0\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n", &ok,
                                  &reports);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(failed, "");
    EXPECT_EQ(reports, std::vector<std::string>{"2:3: the vertex stage returns the position, a vec4 (not f32)"});
}

}  // namespace
