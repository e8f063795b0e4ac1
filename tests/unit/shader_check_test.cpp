// The shader parser and checks: every message at its place, the limits, the
// names that may and may not be declared twice, and the typing and grouping
// rules seen through the GLSL they give.
//
// In a case's text an '@' marks a place (it is removed before lexing); each
// expected report names the mark it must stand at, so reports can come in an
// order other than the marks'.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/diag.h"
#include "front/lexer.h"
#include "shader/shader.h"

namespace {

// Diagnostics callback that turns one report into one string, such as "shader error 3:7: unknown
// name 'zz'", and appends it to the vector passed through data. The severity and the file name are
// dropped. expect_reports builds its expected strings in the same layout, so a change to the
// format here must be made there too.
void collect(Severity, const char* kind, const char*, int32_t line, int32_t column, const char* message, void* data) {
    ((std::vector<std::string>*)data)
        ->push_back(std::string(kind) + " " + std::to_string(line) + ":" + std::to_string(column) + ": " + message);
}

// A case's source split into what the lexer gets and the places its reports are compared with. The
// marks keep their order in the source, since Expected refers to them by index.
struct Marked {
    std::string text;
    std::vector<std::pair<int, int>> marks;   // line and column of each '@'
};

// Walks the source once, counting lines and columns from 1, one column per char. "depth @42" gives
// the text "depth 42" and the mark 1:7, the place of the '4'.
Marked mark(const std::string& source) {
    Marked m;
    int line = 1, column = 1;
    for (char ch : source) {
        if (ch == '@') {
            m.marks.push_back({line, column});
            // Skipping the column count here gives a mark the place of the character after it.
            // Counting the '@' would shift every later mark on that line by one against the text
            // the lexer sees.
            continue;
        }
        m.text += ch;
        if (ch == '\n') {
            // The newline is counted after it is copied, so a mark right before it still belongs
            // to the old line and one right after it is at column 1 of the next.
            line++;
            column = 1;
        } else {
            column++;
        }
    }
    return m;
}

// The result of one compile, held in strings of its own so that it outlives the compiler's
// buffers. The output strings stay empty when ok is false, so a search in them then finds nothing.
struct Compiled {
    bool ok = false;
    std::vector<std::string> reports;
    std::string glsl_vertex, glsl_fragment, hlsl;
};

// Runs one shader text through the lexer and the shader compiler and gathers what they report.
// Diagnostics go through shared state, so earlier reports are reset and the callback set before
// lexing; that way a report from the lexer lands in the list as well.
Compiled compile(const std::string& text) {
    Compiled r;
    diag_reset();
    diag_set_callback(collect, &r.reports);
    TokenList tokens = lex(text.c_str());
    ShaderOutputs out = {};
    // The count passed on is one less than the lexer's, which keeps the list's last token out of
    // what the shader parser is told to read.
    r.ok = shader_compile(tokens.items, tokens.count - 1, "s.cv", &out);
    // The tokens go before the outputs are read, which works only as long as the generated texts
    // hold no pointers into the token list.
    token_list_free(&tokens);
    // The callback holds a pointer to the reports of the local r, so it is cleared before the
    // function returns; a diagnostic raised later would otherwise write through a pointer to an
    // object that may be gone.
    diag_set_callback(nullptr, nullptr);
    // On success the outputs belong to the caller: the three texts are copied into strings, then
    // these and both SPIR-V buffers are released with free. After a failed compile out is not
    // looked at.
    if (r.ok) {
        r.glsl_vertex = out.glsl_vertex;
        r.glsl_fragment = out.glsl_fragment;
        r.hlsl = out.hlsl;
        free(out.glsl_vertex);
        free(out.glsl_fragment);
        free(out.hlsl);
        free(out.spirv_vertex);
        free(out.spirv_fragment);
    }
    return r;
}

// One expected report: the index of its mark in the source, counted from 0, and the message
// without kind or place. Two reports may name the same mark.
struct Expected {
    int mark;
    const char* message;
};

// A marked source and its reports in the order the compiler must give them, which need not be the
// order of the marks.
struct Case {
    std::string source;
    std::vector<Expected> reports;
};

// Compares the whole list of reports, so a missing message, an extra one, a wrong place or a wrong
// order fails. A case with one expected report therefore also checks that the parser recovers from
// the error without reporting anything further.
void expect_reports(const Case& c) {
    Marked m = mark(c.source);
    Compiled r = compile(m.text);
    std::vector<std::string> want;
    for (const Expected& e : c.reports) {
        // Guards the indexing below against a case that names more marks than its source has.
        // ASSERT_LT returns from this function only, so the calling test goes on with its next
        // case.
        ASSERT_LT(e.mark, (int)m.marks.size()) << c.source;
        want.push_back("shader error " + std::to_string(m.marks[e.mark].first) + ":" +
                       std::to_string(m.marks[e.mark].second) + ": " + e.message);
    }
    EXPECT_EQ(r.reports, want) << c.source;
    EXPECT_FALSE(r.ok) << c.source;
}

// The smallest pair of stages that compiles. It ends with a newline, so declarations can be put
// before it and further blocks after it without joining two lines.
const std::string stages = "vertex(p: vec4)\n  return p\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n";

std::string repeat(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += text;
    return out;
}

// The limit cases put exactly the allowed number of items before the marked one. As the marked
// item must be the sole report, they check both that the limit itself is accepted and that one
// more is refused.
TEST(ShaderParse, FileLevelMessages) {
    std::string uniforms65 = "uniforms\n";
    for (int i = 0; i < 64; i++) uniforms65 += "  a" + std::to_string(i) + ": f32\n";
    uniforms65 += "  @over: f32\nenduniforms\n";
    std::string textures9;
    for (int i = 0; i < 8; i++) textures9 += "texture t" + std::to_string(i) + "\n";
    textures9 += "texture @t8\n";
    std::string inputs17 = "vertex(";
    // Each input leaves ", " behind it, ready for the seventeenth, i16. This text brings both its
    // stages, so it is used without the shared ones.
    for (int i = 0; i < 16; i++) inputs17 += "i" + std::to_string(i) + ": f32, ";
    inputs17 += "@i16: f32)\n  return vec4(1.0)\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n";
    // A missing piece is reported at the token found in its place, and at the last token when the
    // text ends first: an unclosed uniforms block is reported at its final f32. After "texture @3"
    // the 3 is not consumed as a name, so the file level reports it again at the same mark. In the
    // nesting cases 1000 parentheses pass and the next one is reported, while in the chain of
    // additions inside vec4(...) the thousandth '+' is.
    const Case cases[] = {
        {"@", {{0, "a shader file needs a vertex stage and a fragment stage"}}},
        {"@vertex(p: vec4)\n  return p\nendvertex\n", {{0, "a shader file needs a vertex stage and a fragment stage"}}},
        {"depth @42\n" + stages, {{0, "expected 'uniforms', 'texture', 'depth', 'vertex' or 'fragment', got '42'"}}},
        {"uniforms\n  @1.0\n  a: f32\nenduniforms\n" + stages, {{0, "expected a uniform's name"}}},
        {"uniforms\n  a @f32\nenduniforms\n" + stages, {{0, "expected ':' and a type"}}},
        {"uniforms\n  a: @bool\nenduniforms\n" + stages, {{0, "a uniform is f32, a vector or a mat4"}}},
        {"uniforms\n  a: @vec5\nenduniforms\n" + stages,
         {{0, "expected a shader type (f32, vec2, vec3, vec4, mat4 or bool), got 'vec5'"}}},
        {uniforms65 + stages, {{0, "a shader can have up to 64 uniforms"}}},
        {"uniforms\n  a: @f32\n", {{0, "this uniforms block has no 'enduniforms'"}}},
        {"texture t: @blurry\n" + stages, {{0, "a texture's sampling is 'linear' (smooth) or 'nearest' (crisp)"}}},
        {"texture @3\n" + stages,
         {{0, "expected the texture's name"},
          {0, "expected 'uniforms', 'texture', 'depth', 'vertex' or 'fragment', got '3'"}}},
        {stages + "@texture late\n", {{0, "textures are declared before the vertex stage"}}},
        {textures9 + stages, {{0, "a shader can have up to 8 textures"}}},
        {stages + "@vertex(p: vec4)\n  return p\nendvertex\n", {{0, "a shader file has one vertex stage"}}},
        {"vertex\n  @return vec4(1.0)\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
         {{0, "expected '(' and the vertex inputs, like vertex(position: vec2)"}}},
        {"vertex(p: vec4, @)\n  return p\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
         {{0, "expected an input's name"}}},
        {"vertex(p: vec4\n  @return p\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
         {{0, "expected ')' after the inputs"}}},
        {"vertex(p: @mat4)\n  return vec4(1.0)\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
         {{0, "a vertex input is f32 or a vector"}}},
        {inputs17, {{0, "a vertex stage can have up to 16 inputs"}}},
        {"vertex(p: vec4)\n  var a: f32 = 1.0\n@endvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
         {{0, "the vertex stage must return the position (a vec4) on every path"}}},
        {"vertex(p: vec4)\n  return @p\n", {{0, "expected 'endvertex'"}}},
        {stages + "@fragment\n  return vec4(1.0)\nendfragment\n", {{0, "a shader file has one fragment stage"}}},
        {"@fragment\n  return vec4(1.0)\nendfragment\nvertex(p: vec4)\n  return p\nendvertex\n",
         {{0, "the vertex stage comes first (the fragment stage reads its varyings)"}}},
        {"vertex(p: vec4)\n  return p\nendvertex\nfragment\n  var a: f32 = 1.0\n@endfragment\n",
         {{0, "the fragment stage must return the color (a vec4) on every path"}}},
        {"vertex(p: vec4)\n  return p\nendvertex\nfragment\n  return vec4(1.0@)\n", {{0, "expected 'endfragment'"}}},
        // Without the else the if may fall through; the body stops at endvertex.
        {"vertex(p: vec4)\n  if true then\n    return p\n@endvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
         {{0, "expected 'end' to close the if"},
          {0, "the vertex stage must return the position (a vec4) on every path"}}},
        {"vertex(p: vec4)\n  return " + repeat("(", 1000) + "@" + repeat("(", 44) + "p" + repeat(")", 1044) +
             "\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
         {{0, "this shader is nested too deeply -- expressions and ifs can nest at most 1000 levels; split it into "
              "smaller pieces"}}},
        // The condition of the thousandth if is one level further in.
        {"vertex(p: vec4)\n" + repeat("if true then\n", 999) + "if @true then\n" + repeat("end\n", 1000) +
             "  return p\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
         {{0, "this shader is nested too deeply -- expressions and ifs can nest at most 1000 levels; split it into "
              "smaller pieces"}}},
        // A chain of operators is as deep as it is long.
        {"uniforms\n  u: f32\nenduniforms\nvertex(p: vec4)\n  return vec4(u" + repeat(" + u", 999) + " @+ u" +
             repeat(" + u", 44) + ")\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
         {{0, "this shader is nested too deeply -- expressions and ifs can nest at most 1000 levels; split it into "
              "smaller pieces"}}},
    };
    for (const Case& c : cases) expect_reports(c);
}

// The stages of a shader with uniforms u: f32, m: mat4, w: vec3, a texture
// tex, inputs p: vec4 and q: vec2 and a varying vv: vec3; each stage's lines
// are indented and its return added after them.
std::string frame(const std::string& vertex, const std::string& fragment) {
    // Indents each line by two spaces, so a mark that opens a line ends up at column 3. Marks pass
    // through untouched, because expect_reports removes them after the frame is built.
    auto body = [](const std::string& lines) {
        std::string out, line;
        for (char ch : lines) {
            if (ch == '\n') {
                out += "  " + line + "\n";
                line.clear();
            } else {
                line += ch;
            }
        }
        // The last line usually has no newline and is still held in line here. Empty text gives no
        // line at all, so an unused stage body leaves just the stage's own lines.
        if (!line.empty()) out += "  " + line + "\n";
        return out;
    };
    // Eight lines come before the vertex text, so "@discard" as that text is expected at 9:3. The
    // frame brings seven names of its own (u, m, w, tex, p, q, vv), which the name limit case
    // counts on.
    return "uniforms\n  u: f32\n  m: mat4\n  w: vec3\nenduniforms\ntexture tex\nvertex(p: vec4, q: vec2)\n"
           "  varying vv: vec3\n" +
           body(vertex) + "  return p\nendvertex\nfragment\n" + body(fragment) + "  return vec4(1.0)\nendfragment\n";
}

TEST(ShaderParse, StatementMessages) {
    std::string varyings17, locals257, names250;
    for (int i = 0; i < 15; i++) varyings17 += "varying v" + std::to_string(i) + ": f32\n";
    varyings17 += "varying @v15: f32\n";   // the frame has one already
    // Each local sits in an if of its own so that its name leaves scope at the end. Declared side
    // by side they would reach the limit of 256 names in scope before the limit of 256 locals that
    // this case is after.
    for (int i = 0; i < 256; i++) locals257 += "if true then\n  var a" + std::to_string(i) + ": f32 = 1.0\nend\n";
    locals257 += "var @a256: f32 = 1.0\n";
    // 249 locals and the frame's seven names make 256, so a249 is the first name too many. With
    // 250 locals the stage is still below its own limit of 256, and the names message is the one
    // that shows.
    for (int i = 0; i < 249; i++) names250 += "var a" + std::to_string(i) + ": f32 = 1.0\n";
    names250 += "var @a249: f32 = 1.0\n";
    // Where a type is wrong, the place depends on the statement: a var is reported at its name, an
    // assignment at its target, a return or a condition at the keyword. A missing part is reported
    // at the next token, even when that is on the following line.
    const Case cases[] = {
        {frame("var\n@return p", ""), {{0, "expected a name after 'var'"}}},
        {frame("var a @f32 = 1.0", ""), {{0, "expected ':' and a type (every shader variable has one)"}}},
        {frame("var a: f32\n@vv = vec3(1.0)", ""), {{0, "expected '=' and a starting value"}}},
        {frame("var @a: f32 = true", ""), {{0, "'a' is f32, but this value is bool"}}},
        {frame("var a: f32 = 1.0\nvar @a: vec2 = q", ""), {{0, "'a' is already declared"}}},
        {frame("varying a: f32\nvar @a: f32 = 1.0", ""), {{0, "'a' is already declared"}}},
        {frame("varying a: @mat4", ""), {{0, "a varying is f32 or a vector"}}},
        {frame("", "@varying a: f32"), {{0, "varyings are declared in the vertex stage (the fragment stage reads them)"}}},
        {frame(varyings17, ""), {{0, "a shader can have up to 16 varyings"}}},
        {frame(locals257, ""), {{0, "a stage can have up to 256 local variables"}}},
        {frame(names250, ""), {{0, "too many names in scope here (a shader can have up to 256)"}}},
        {frame("@discard", ""), {{0, "'discard' is for the fragment stage"}}},
        {frame("@zz = 1.0", ""), {{0, "unknown name 'zz'"}}},
        {frame("@p = vec4(1.0)", ""), {{0, "'p' is a vertex input: it can be read, not changed"}}},
        {frame("@u = 1.0", ""), {{0, "'u' is a uniform: shaders read it, the program sets it"}}},
        {frame("", "@vv = vec3(1.0)"), {{0, "the fragment stage reads varyings; the vertex stage sets them"}}},
        {frame("@vv = 1.0", ""), {{0, "'vv' is vec3, but this value is f32"}}},
        {frame("@return 1.0", ""), {{0, "the vertex stage returns the position, a vec4 (not f32)"}}},
        {frame("", "@return vv"), {{0, "the fragment stage returns the color, a vec4 (not vec3)"}}},
        {frame("@if u then\nend", ""), {{0, "an if needs a condition (a bool), not f32"}}},
        {frame("if true then\n@elseif vv then\nend", ""), {{0, "an if needs a condition (a bool), not vec3"}}},
        {frame("if true\n@vv = w\nend", ""), {{0, "expected 'then'"}}},
        {frame("@1.0", ""), {{0, "expected a statement (var, varying, an assignment, if or return), got '1.0'"}}},
        {frame("@sin(u)", ""), {{0, "expected a statement (var, varying, an assignment, if or return), got 'sin'"},
                                {1, "expected a statement (var, varying, an assignment, if or return), got '('"},
                                {2, "expected a statement (var, varying, an assignment, if or return), got 'u'"},
                                {3, "expected a statement (var, varying, an assignment, if or return), got ')'"}}},
    };
    // The last case's marks: one before each token of `sin(u)`.
    Case tokens = cases[std::size(cases) - 1];
    // The table's last entry expects four reports but has a single mark, so its copy gets a source
    // with a mark for each token. Four reports are due because the parser, finding no statement,
    // moves on by one token and tries again.
    tokens.source = frame("@sin@(@u@)", "");
    // Stops before the last entry, which would fail the mark check in expect_reports; its marked
    // copy is run after the loop.
    for (size_t i = 0; i + 1 < std::size(cases); i++) expect_reports(cases[i]);
    expect_reports(tokens);
}

// Covers messages from reading an expression and from typing it, with most sources placed in the
// vertex text of the frame. Cases about sample mostly use the fragment text, since sampling in the
// vertex stage is an error of its own.
TEST(ShaderParse, ExpressionMessages) {
    // In the first case the ninth argument is reported while the list is being read, and the count
    // for min after it, so mark 1 comes before mark 0; the tenth argument adds no report. Operator
    // errors stand at the operator, wrong argument counts at the function's name, and component
    // errors at the name after the dot.
    const Case cases[] = {
        {frame("var a: f32 = @min(1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, @1.0, 1.0)", ""),
         {{1, "a call takes at most 8 arguments"}, {0, "min takes 2 arguments"}}},
        {frame("var a: f32 = @)", ""), {{0, "expected a value, got ')'"}}},
        {frame("var a: f32 = (u\n@vv = w", ""), {{0, "expected ')'"}}},
        {frame("var a: f32 = min(u, u\n@vv = w", ""), {{0, "expected ')' after the arguments"}}},
        {frame("var a: vec2 = q.\n@return p", ""), {{0, "expected components after '.' (like .xy or .rgb)"}}},
        {frame("var a: f32 = q.@xyzwx", ""), {{0, "'.xyzwx': pick 1 to 4 components"}}},
        {frame("var a: f32 = q.@xq", ""), {{0, "'.xq': components are x y z w (or r g b a)"}}},
        {frame("var a: f32 = q.@z", ""), {{0, "a vec2 has only 2 components"}}},
        {frame("var a: f32 = u.@x", ""), {{0, "components (.x ...) need a vector, not f32"}}},
        {frame("var a: f32 = @zz", ""), {{0, "unknown name 'zz'"}}},
        {frame("var a: f32 = @tex", ""), {{0, "a texture is used through sample(tex, uv)"}}},
        {frame("", "var a: vec4 = @sample(tex)"), {{0, "sample takes a texture and where to look: sample(albedo, uv)"}}},
        {frame("", "var a: vec4 = sample(@u, vv.xy)"),
         {{0, "sample's first argument is a texture (declared with 'texture name')"}}},
        {frame("", "var a: vec4 = sample(tex, @vv)"), {{0, "where to sample is a vec2 (not vec3)"}}},
        {frame("var a: vec4 = @sample(tex, q)", ""), {{0, "textures are sampled in the fragment stage"}}},
        {frame("var a: vec3 = vec3(@true)", ""), {{0, "vec3(...) takes numbers and vectors, not bool"}}},
        {frame("var a: vec3 = @vec3(q)", ""), {{0, "vec3(...) needs 3 components in all, but these give 2"}}},
        {frame("var a: vec4 = @vec4()", ""), {{0, "vec4(...) needs 4 components in all, but these give 0"}}},
        {frame("var a: f32 = @foo(1.0)", ""), {{0, "unknown function 'foo'"}}},
        {frame("var a: f32 = @clamp(u, 0.0)", ""), {{0, "clamp takes 3 arguments"}}},
        {frame("var a: f32 = @sin(u, u)", ""), {{0, "sin takes 1 argument"}}},
        {frame("var a: f32 = sin(@true)", ""), {{0, "sin takes numbers and vectors, not bool"}}},
        {frame("var a: vec2 = @min(q, w)", ""), {{0, "min's vectors must be the same size (vec2 and vec3)"}}},
        {frame("var a: f32 = @dot(u, w)", ""), {{0, "dot takes two vectors of the same size"}}},
        {frame("var a: vec3 = @cross(q, q)", ""), {{0, "cross takes two vec3"}}},
        {frame("var b: bool = true @&& u", ""), {{0, "'&&' and '||' need bools"}}},
        {frame("var b: bool = q @< u", ""), {{0, "comparisons are between two f32 values (not vec2 and f32)"}}},
        // Comparisons group to the left like the rest: (u < 1.0) == true compares bools.
        {frame("var b: bool = u < 1.0 @== true", ""), {{0, "comparisons are between two f32 values (not bool and bool)"}}},
        {frame("var a: vec2 = q @+ w", ""), {{0, "can't combine vec2 and vec3 this way"}}},
        {frame("var a: mat4 = m @+ m", ""), {{0, "can't combine mat4 and mat4 this way"}}},
        {frame("var a: vec2 = m @* q", ""), {{0, "can't combine mat4 and vec2 this way"}}},
        // -true is reported and stays a bool, so the bool local takes it.
        {frame("var b: bool = @-true", ""), {{0, "'-' needs a number, vector or matrix, not bool"}}},
        {frame("var b: bool = @!u", ""), {{0, "'!' needs a bool, not f32"}}},
        // An operand that failed fails its whole expression without a second message.
        {frame("var a: vec3 = min(@zz + 1.0, w) * -vec3(q, 1.0).x", ""), {{0, "unknown name 'zz'"}}},
    };
    for (const Case& c : cases) expect_reports(c);
}

// The first part holds clashes that must be reported, always at the second declaration; the second
// part holds one shader full of permitted repeats that must compile.
TEST(ShaderParse, NamesDeclaredTwice) {
    // Uniforms, textures and varyings share one set of names, whatever their types and whichever
    // block comes first. The uniforms block between the stages is itself accepted; only its name c
    // clashes with the varying. A local can't hide a varying, though it may hide a uniform.
    const Case cases[] = {
        {"uniforms\n  a: f32\n  @a: vec4\nenduniforms\n" + stages, {{0, "'a' is already declared"}}},
        {"texture t\ntexture @t\n" + stages, {{0, "'t' is already declared"}}},
        {"uniforms\n  t: f32\nenduniforms\ntexture @t\n" + stages, {{0, "'t' is already declared"}}},
        {"vertex(p: vec4, @p: vec2)\n  return p\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
         {{0, "'p' is already declared"}}},
        {"vertex(p: vec4)\n  varying p2: vec2\n  varying @p2: vec2\n  return p\nendvertex\nfragment\n  return "
         "vec4(1.0)\nendfragment\n",
         {{0, "'p2' is already declared"}}},
        // A varying declared in one branch is still one of the shader's varyings.
        {"vertex(p: vec4)\n  if true then\n    varying c: f32\n  else\n    varying @c: f32\n  end\n  return p\n"
         "endvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
         {{0, "'c' is already declared"}}},
        {"vertex(p: vec4)\n  varying @p: vec4\n  return p\nendvertex\nfragment\n  return vec4(1.0)\nendfragment\n",
         {{0, "'p' is already declared"}}},
        {"vertex(p: vec4)\n  varying c: f32\n  return p\nendvertex\nuniforms\n  @c: f32\nenduniforms\nfragment\n"
         "  return vec4(1.0)\nendfragment\n",
         {{0, "'c' is already declared"}}},
        {"vertex(p: vec4)\n  varying c: f32\n  return p\nendvertex\nfragment\n  var @c: f32 = 1.0\n  return "
         "vec4(1.0)\nendfragment\n",
         {{0, "'c' is already declared"}}},
    };
    for (const Case& c : cases) expect_reports(c);

    // A local may hide a uniform, an input or a texture; names end with their
    // branch, and each stage has locals of its own.
    Compiled ok = compile(
        "uniforms\n  x: f32\nenduniforms\ntexture t\nvertex(p: vec4)\n  var x: f32 = x\n  var p: vec4 = vec4(x)\n"
        "  if true then\n    var y: f32 = 1.0\n  else\n    var y: f32 = 2.0\n  end\n  return p\nendvertex\n"
        "fragment\n  var x: f32 = 2.0\n  var t: vec4 = vec4(x)\n  return t\nendfragment\n");
    // The first report is read only if there is one, since the message is built when ok is false,
    // and indexing an empty list would be undefined.
    EXPECT_TRUE(ok.ok) << (ok.reports.empty() ? "" : ok.reports[0]);
    // The initial value of x reads the uniform: the local is declared after it.
    EXPECT_NE(ok.glsl_vertex.find("float l0_x = u_x.x;\n    vec4 l1_p = vec4(l0_x, l0_x, l0_x, l0_x);"),
              std::string::npos)
        << ok.glsl_vertex;
    // A local's GLSL name carries its number in the stage, counted in order of declaration. After
    // x (0) and p (1), the two y of the branches become l2_y and l3_y, so names that repeat in the
    // source stay distinct in the output.
    EXPECT_NE(ok.glsl_vertex.find("float l2_y = 1.0;"), std::string::npos);
    EXPECT_NE(ok.glsl_vertex.find("float l3_y = 2.0;"), std::string::npos);
    // Numbering starts again at 0 in the fragment stage, which shows that its locals are separate
    // from the vertex stage's.
    EXPECT_NE(ok.glsl_fragment.find("float l0_x = 2.0;"), std::string::npos) << ok.glsl_fragment;
}

// Shaders that pass, seen through the GLSL their expressions give: types,
// grouping and the return check.
TEST(ShaderParse, TypesGroupingAndReturns) {
    // The parentheses in the expected GLSL show the grouping: u - u - u must group to the left, &&
    // must bind tighter than ||, and a minus applies to q.x before the multiplication. Other rows
    // show a lone f32 widened to the vector's size, as in vec3(0.5), and .rgba written as .xyzw.
    struct Typed {
        const char* vertex;   // lines of the vertex stage before its return
        const char* glsl;     // what its GLSL holds
    } cases[] = {
        {"var a: vec4 = vec4(1.0)", "vec4 l0_a = vec4(1.0, 1.0, 1.0, 1.0);"},
        {"var a: vec4 = vec4(w, 1.0)", "vec4 l0_a = vec4(u_w.xyz, 1.0);"},
        {"var a: vec4 = vec4(q, q)", "vec4 l0_a = vec4(a_q, a_q);"},
        {"var a: vec3 = min(w, 0.5)", "vec3 l0_a = min(u_w.xyz, vec3(0.5));"},
        {"var a: f32 = dot(w, w)", "float l0_a = dot(u_w.xyz, u_w.xyz);"},
        {"var a: vec3 = w * 2.0\nvar b: vec3 = 2.0 * w", "vec3 l1_b = (2.0 * u_w.xyz);"},
        {"var a: mat4 = -m", "mat4 l0_a = (-u_m);"},
        {"var a: f32 = u - u - u", "float l0_a = ((u_u.x - u_u.x) - u_u.x);"},
        {"var b: bool = true || false && true", "bool l0_b = (true || (false && true));"},
        {"var a: f32 = -q.x", "float l0_a = (-(a_q).x);"},
        {"var a: f32 = -q.x * u", "float l0_a = ((-(a_q).x) * u_u.x);"},
        {"var a: vec4 = p.rgba + p.xyzw", "vec4 l0_a = ((a_p).xyzw + (a_p).xyzw);"},
    };
    for (const Typed& t : cases) {
        Compiled r = compile(frame(t.vertex, ""));
        // Unlike the helper's check, this ASSERT leaves the whole test at the first shader that
        // doesn't compile, so the rows after it are not tried.
        ASSERT_TRUE(r.ok) << t.vertex << ": " << (r.reports.empty() ? "" : r.reports[0]);
        EXPECT_NE(r.glsl_vertex.find(t.glsl), std::string::npos) << t.vertex << "\n" << r.glsl_vertex;
    }

    // Paths count as ended by a return or a discard. An if chain ends every path only when it has
    // an else and each branch ends; without the else, control can run past it.
    struct Returns {
        const char* fragment;
        bool ok;
    } returns[] = {
        {"if u > 1.0 then\n    return vec4(1.0)\n  elseif u < 0.0 then\n    return vec4(0.0)\n  end", false},
        {"if u > 1.0 then\n    return vec4(1.0)\n  elseif u < 0.0 then\n    return vec4(0.0)\n  else\n    discard\n  end",
         true},
        {"discard", true},
        {"if u > 1.0 then\n    return vec4(1.0)\n  end", false},
    };
    for (const Returns& r : returns) {
        // Built by hand because frame adds a return at the end of the fragment stage, which would
        // hide the missing return these rows are about.
        std::string text = "uniforms\n  u: f32\nenduniforms\nvertex(p: vec4)\n  return p\nendvertex\nfragment\n  " +
                           std::string(r.fragment) + "\nendfragment\n";
        Compiled c = compile(text);
        EXPECT_EQ(c.ok, r.ok) << r.fragment;
        if (!r.ok) {
            // Must come before the read of reports[0]: if the compile wrongly succeeded the list
            // could be empty, and the ASSERT leaves the test first.
            ASSERT_EQ(c.reports.size(), 1u) << r.fragment;
            // Cuts off the kind and the place, leaving the message. The colon between line and
            // column has no space after it, so the first ": " is the one behind the column:
            // "shader error 9:1: the fragment ..." becomes "the fragment ...".
            EXPECT_EQ(c.reports[0].substr(c.reports[0].find(": ") + 2),
                      "the fragment stage must return the color (a vec4) on every path");
        }
    }
}

}  // namespace
