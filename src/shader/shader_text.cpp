// The GLSL and HLSL writers: a GLSL 3.30 text per stage and one HLSL text with
// both entry points, written straight from a checked shader. Every user name
// gets a prefix by its kind, so it can never meet a generated name.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "shader/shader_parts.h"

// ---- text buffers -----------------------------------------------------------------

void textbuf_printf(TextBuf* b, const char* format, ...) {
    // Each pass formats into the room left behind the text. When it doesn't fit, vsnprintf still
    // returns the full length, so the buffer grows by enough and the next pass succeeds. The
    // argument list is started anew in each pass because vsnprintf uses it up.
    for (;;) {
        // An empty buffer has no data and no room; vsnprintf given a size of 0 writes nothing and
        // only measures.
        size_t room = b->capacity - b->length;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(b->data ? b->data + b->length : nullptr, room, format, args);
        va_end(args);
        // A formatting failure leaves length as it was, so the piece is dropped and the text
        // before it stays.
        if (n < 0) return;
        // The test is strict because the NUL needs a byte too: 10 characters don't fit in a room
        // of 10.
        if ((size_t)n < room) {
            b->length += (size_t)n;
            return;
        }
        // More than doubles, so many small appends cost few reallocations: the first 3 characters
        // give (3 + 1 + 0 + 256) * 2 = 520 bytes. The length has not moved, so the retry
        // overwrites the cut-off text.
        b->capacity = ((size_t)n + 1 + b->capacity + 256) * 2;
        b->data = (char*)xrealloc(b->data, b->capacity);
    }
}

void textbuf_put(TextBuf* b, const char* text) {
    // The text goes in as an argument, not as the format, so a percent sign in it is copied
    // literally.
    textbuf_printf(b, "%s", text);
}

char* textbuf_take(TextBuf* b) {
    // An untouched buffer has no data yet; putting the empty string forces the first allocation,
    // so the caller gets an empty string to free and not null.
    if (!b->data) textbuf_put(b, "");
    char* text = b->data;
    *b = TextBuf{};
    return text;
}

// ---- names and expressions ------------------------------------------------------------

static const char* const glsl_types[8] = {"?", "void", "bool", "float", "vec2", "vec3", "vec4", "mat4"};
// Both tables are indexed by ShaderType from SHT_ERROR to SHT_MAT4, so their order has to follow
// the enum.
static const char* const hlsl_types[8] = {"?", "void", "bool", "float", "float2", "float3", "float4", "float4x4"};

static const char* type_name(ShaderType t, bool hlsl) {
    // A type past the tables, such as SHT_TEXTURE, falls back to entry 0, the question mark.
    int32_t i = t >= SHT_ERROR && t <= SHT_MAT4 ? (int32_t)t : 0;
    return hlsl ? hlsl_types[i] : glsl_types[i];
}

static void shader_put_name(TextBuf* b, const ShaderSymbol* s, bool hlsl, int32_t stage) {
    switch (s->kind) {
    case SHS_UNIFORM: {
        // Both texts declare a uniform as a four-component vector or a matrix, so a smaller one is
        // narrowed at each use: an f32 named time is read as u_time.x.
        const char* part = s->type == SHT_F32 ? ".x" : s->type == SHT_VEC2 ? ".xy" : s->type == SHT_VEC3 ? ".xyz" : "";
        textbuf_printf(b, "u_%s%s", s->name, part);
        break;
    }
    // HLSL inputs are members of the entry point's parameter; in GLSL they are globals.
    case SHS_INPUT: textbuf_printf(b, hlsl ? "vur_in.a_%s" : "a_%s", s->name); break;
    case SHS_VARYING:
        // In HLSL the vertex stage fills vur_out and the fragment stage reads the same struct as
        // vur_in. GLSL uses one name in both stages, which is what links them.
        textbuf_printf(b, !hlsl ? "v_%s" : stage == 0 ? "vur_out.v_%s" : "vur_in.v_%s", s->name);
        break;
    // The slot keeps two locals of the same name in different scopes apart: l0_x and l3_x.
    case SHS_LOCAL: textbuf_printf(b, "l%d_%s", s->slot, s->name); break;
    // The name is built from the slot, so it must agree with the loop index used in the
    // declarations of both texts.
    case SHS_TEXTURE: textbuf_printf(b, "vur_tex%d", s->slot); break;
    }
}

static const char* operator_text(TokenKind op) {
    switch (op) {
    case TOK_PLUS: return "+";
    case TOK_MINUS: return "-";
    case TOK_STAR: return "*";
    case TOK_SLASH: return "/";
    case TOK_EQEQ: return "==";
    case TOK_BANGEQ: return "!=";
    case TOK_LT: return "<";
    case TOK_GT: return ">";
    case TOK_LTEQ: return "<=";
    case TOK_GTEQ: return ">=";
    case TOK_AMPAMP: return "&&";
    case TOK_PIPEPIPE: return "||";
    default: return "?";
    }
}

static void put_number(TextBuf* b, double value) {
    char text[64];
    // Nine significant digits are enough to give back the same 32-bit float.
    snprintf(text, sizeof text, "%.9g", value);
    textbuf_put(b, text);
    // A whole number needs a fraction to be a float literal: 2 becomes 2.0, while 0.5 and 1e+20
    // stay as they are. Without it 1 / 2 would be an integer division. The n in the set matches
    // inf and nan.
    if (!strpbrk(text, ".eEn")) textbuf_put(b, ".0");
}

// Declared ahead because put_call and shader_put_expr call each other.
static void shader_put_expr(TextBuf* b, const ShaderExpr* e, bool hlsl, int32_t stage);

static void put_call(TextBuf* b, const ShaderExpr* e, bool hlsl, int32_t stage) {
    int32_t n = strcmp(e->name, "vec2") == 0 ? 2 : strcmp(e->name, "vec3") == 0 ? 3 : strcmp(e->name, "vec4") == 0 ? 4 : 0;
    if (n) {
        textbuf_printf(b, "%s(", type_name(e->type, hlsl));
        // One number fills the whole vector: its text is written n times, so vec3(x) becomes
        // float3(x, x, x), as an HLSL constructor wants every component. Other argument lists are
        // written as they stand and may mix numbers and vectors.
        bool splat = e->arg_count == 1 && e->args[0]->type == SHT_F32;
        int32_t count = splat ? n : e->arg_count;
        for (int32_t i = 0; i < count; i++) {
            if (i) textbuf_put(b, ", ");
            shader_put_expr(b, e->args[splat ? 0 : i], hlsl, stage);
        }
        textbuf_put(b, ")");
        return;
    }
    if (strcmp(e->name, "sample") == 0) {
        // The first argument has to be a name resolved to a texture; it is read for its slot and
        // not written as an expression.
        int32_t slot = e->args[0]->symbol->slot;
        // HLSL keeps texture and sampler as two objects, paired here by the same slot; a GLSL
        // sampler2D is both.
        if (hlsl)
            textbuf_printf(b, "vur_tex%d.Sample(vur_smp%d, ", slot, slot);
        else
            textbuf_printf(b, "texture(vur_tex%d, ", slot);
        shader_put_expr(b, e->args[1], hlsl, stage);
        textbuf_put(b, ")");
        return;
    }
    const char* name = e->name;
    // HLSL's normalize takes vectors only; the direction of a number is its sign.
    if (hlsl && strcmp(name, "normalize") == 0 && e->type == SHT_F32) name = "sign";
    // Only the written name changes here; the tests below still go by e->name.
    if (hlsl && strcmp(name, "fract") == 0) name = "frac";
    if (hlsl && strcmp(name, "mix") == 0) name = "lerp";
    // With a vector result, number arguments are widened to the result's type, since not every
    // built-in accepts the mix. For a vec3 c, max(c, 0.0) becomes max(c, vec3(0.0)) in GLSL and
    // max(c, ((float3)(0.0))) in HLSL.
    bool widen = strcmp(e->name, "dot") != 0 && strcmp(e->name, "length") != 0 && shader_type_size(e->type) > 1;
    textbuf_printf(b, "%s(", name);
    for (int32_t i = 0; i < e->arg_count; i++) {
        if (i) textbuf_put(b, ", ");
        if (widen && e->args[i]->type == SHT_F32) {
            // HLSL gets a cast, which repeats a scalar over all components, where GLSL's
            // one-argument constructor does the same.
            textbuf_printf(b, hlsl ? "((%s)(" : "%s(", type_name(e->type, hlsl));
            shader_put_expr(b, e->args[i], hlsl, stage);
            textbuf_put(b, hlsl ? "))" : ")");
        } else {
            shader_put_expr(b, e->args[i], hlsl, stage);
        }
    }
    textbuf_put(b, ")");
}

static void shader_put_expr(TextBuf* b, const ShaderExpr* e, bool hlsl, int32_t stage) {
    switch (e->kind) {
    case SHE_NUMBER: put_number(b, e->number); break;
    case SHE_BOOL: textbuf_put(b, e->flag ? "true" : "false"); break;
    case SHE_NAME: shader_put_name(b, e->symbol, hlsl, stage); break;
    case SHE_CALL: put_call(b, e, hlsl, stage); break;
    case SHE_BINARY: {
        ShaderType l = e->left->type, r = e->right->type;
        // In HLSL the star multiplies component by component, so a product of a matrix with a
        // vector or a matrix needs mul, with the operands in the same order. A matrix scaled by a
        // number keeps the star.
        if (hlsl && e->op == TOK_STAR && (l == SHT_MAT4 || r == SHT_MAT4) && l != SHT_F32 && r != SHT_F32) {
            textbuf_put(b, "mul(");
            shader_put_expr(b, e->left, hlsl, stage);
            textbuf_put(b, ", ");
            shader_put_expr(b, e->right, hlsl, stage);
            textbuf_put(b, ")");
            break;
        }
        // Every operation is bracketed, so the tree alone decides the grouping and the precedence
        // rules of the two languages don't matter.
        textbuf_put(b, "(");
        shader_put_expr(b, e->left, hlsl, stage);
        textbuf_printf(b, " %s ", operator_text(e->op));
        shader_put_expr(b, e->right, hlsl, stage);
        textbuf_put(b, ")");
        break;
    }
    case SHE_NEGATE:
    case SHE_NOT:
        // The brackets also keep a double negation from turning into a decrement: it comes out as
        // (-(-x)).
        textbuf_put(b, e->kind == SHE_NEGATE ? "(-" : "(!");
        shader_put_expr(b, e->left, hlsl, stage);
        textbuf_put(b, ")");
        break;
    case SHE_SELECT:
        textbuf_put(b, "(");
        shader_put_expr(b, e->left, hlsl, stage);
        textbuf_put(b, ").");
        // Each stored index picks its letter: components 2 and 0 give .zx.
        for (int32_t i = 0; i < e->component_count; i++) textbuf_printf(b, "%c", "xyzw"[e->components[i]]);
        break;
    }
}

// ---- statements -----------------------------------------------------------------------

static void indent(TextBuf* b, int32_t depth) {
    for (int32_t i = 0; i < depth; i++) textbuf_put(b, "    ");
}

static void shader_put_block(TextBuf* b, const ShaderStmt* stmts, uint64_t n, bool hlsl, int32_t stage, int32_t depth) {
    for (uint64_t i = 0; i < n; i++) {
        const ShaderStmt* s = &stmts[i];
        // Varyings are declared outside the function by shader_glsl and shader_hlsl. Skipping them
        // before the indent leaves no stray blanks.
        if (s->kind == SHST_VARYING) continue;
        indent(b, depth);
        switch (s->kind) {
        case SHST_LOCAL:
            textbuf_printf(b, "%s ", type_name(s->symbol->type, hlsl));
            shader_put_name(b, s->symbol, hlsl, stage);
            textbuf_put(b, " = ");
            shader_put_expr(b, s->value, hlsl, stage);
            textbuf_put(b, ";\n");
            break;
        case SHST_ASSIGN:
            shader_put_name(b, s->symbol, hlsl, stage);
            textbuf_put(b, " = ");
            shader_put_expr(b, s->value, hlsl, stage);
            textbuf_put(b, ";\n");
            break;
        case SHST_IF:
            for (uint64_t k = 0; k < s->branch_count; k++) {
                // The first branch already has the indent written above the switch; each later one
                // starts a line of its own.
                if (k) indent(b, depth);
                if (s->conditions[k]) {
                    textbuf_put(b, k ? "} else if (" : "if (");
                    shader_put_expr(b, s->conditions[k], hlsl, stage);
                    textbuf_put(b, ") {\n");
                } else {
                    // This closes the branch before it, so a null condition can only follow at
                    // least one real one.
                    textbuf_put(b, "} else {\n");
                }
                shader_put_block(b, s->blocks[k].items, s->blocks[k].count, hlsl, stage, depth + 1);
            }
            indent(b, depth);
            textbuf_put(b, "}\n");
            break;
        case SHST_RETURN:
            // The vertex result has its depth running from 0 to w, while OpenGL clips from -w to
            // w. The extra line rescales it: with w = 1, z = 0 becomes -1, 0.25 becomes -0.5 and 1
            // stays 1.
            if (stage == 0 && !hlsl) {
                textbuf_put(b, "{ gl_Position = ");
                shader_put_expr(b, s->value, hlsl, stage);
                textbuf_put(b, "; gl_Position.z = 2.0 * gl_Position.z - gl_Position.w; return; }\n");
            } else if (stage == 0) {
                // HLSL returns the position together with the varyings assigned so far, and its
                // depth range needs no rescaling.
                textbuf_put(b, "{ vur_out.vur_position = ");
                shader_put_expr(b, s->value, hlsl, stage);
                textbuf_put(b, "; return vur_out; }\n");
            } else if (!hlsl) {
                // The GLSL main returns nothing, so the colour goes to the output variable before
                // the plain return.
                textbuf_put(b, "{ vur_color = ");
                shader_put_expr(b, s->value, hlsl, stage);
                textbuf_put(b, "; return; }\n");
            } else {
                textbuf_put(b, "return ");
                shader_put_expr(b, s->value, hlsl, stage);
                textbuf_put(b, ";\n");
            }
            break;
        case SHST_DISCARD: textbuf_put(b, "discard;\n"); break;
        case SHST_VARYING: break;
        }
    }
}

// ---- whole texts ------------------------------------------------------------------------

char* shader_glsl(const ShaderCompiler* c, bool fragment) {
    TextBuf b = {};
    textbuf_put(&b, "#version 330\n");
    // GLSL does not allow a block without members, so a shader with no uniforms gets none.
    if (c->uniform_count) {
        // With only vec4 and mat4 members, std140 adds no padding and each offset is the sum of
        // the sizes before it, the same as in the cbuffer and in the SPIR-V block.
        textbuf_put(&b, "layout(std140) uniform VURUniforms {\n");
        for (int32_t i = 0; i < c->uniform_count; i++)
            textbuf_printf(&b, "    %s u_%s;\n", c->uniforms[i]->type == SHT_MAT4 ? "mat4" : "vec4",
                           c->uniforms[i]->name);
        textbuf_put(&b, "};\n");
    }
    // Inputs take their location from their index. Varyings carry none and are matched by name, so
    // the out and in lists must use the same names and types.
    if (!fragment) {
        for (int32_t i = 0; i < c->input_count; i++)
            textbuf_printf(&b, "layout(location = %d) in %s a_%s;\n", i, type_name(c->inputs[i]->type, false),
                           c->inputs[i]->name);
        for (int32_t i = 0; i < c->varying_count; i++)
            textbuf_printf(&b, "out %s v_%s;\n", type_name(c->varyings[i]->type, false), c->varyings[i]->name);
    } else {
        for (int32_t i = 0; i < c->varying_count; i++)
            textbuf_printf(&b, "in %s v_%s;\n", type_name(c->varyings[i]->type, false), c->varyings[i]->name);
        for (int32_t i = 0; i < c->texture_count; i++) textbuf_printf(&b, "uniform sampler2D vur_tex%d;\n", i);
        textbuf_put(&b, "layout(location = 0) out vec4 vur_color;\n");
    }
    textbuf_put(&b, "void main() {\n");
    const ShaderBlock* body = fragment ? &c->fragment_body : &c->vertex_body;
    shader_put_block(&b, body->items, body->count, false, fragment ? 1 : 0, 1);
    textbuf_put(&b, "}\n");
    return textbuf_take(&b);
}

char* shader_hlsl(const ShaderCompiler* c) {
    TextBuf b = {};
    if (c->uniform_count) {
        // The matrices are marked column_major so that the same uniform bytes serve the GLSL and
        // the HLSL text.
        textbuf_put(&b, "cbuffer VURUniforms : register(b0) {\n");
        for (int32_t i = 0; i < c->uniform_count; i++)
            textbuf_printf(&b, "    %s u_%s;\n", c->uniforms[i]->type == SHT_MAT4 ? "column_major float4x4" : "float4",
                           c->uniforms[i]->name);
        textbuf_put(&b, "};\n");
    }
    for (int32_t i = 0; i < c->texture_count; i++)
        textbuf_printf(&b, "Texture2D vur_tex%d : register(t%d);\nSamplerState vur_smp%d : register(s%d);\n", i, i, i, i);
    textbuf_put(&b, "struct VURVertexIn {\n");
    for (int32_t i = 0; i < c->input_count; i++)
        textbuf_printf(&b, "    %s a_%s : TEXCOORD%d;\n", type_name(c->inputs[i]->type, true), c->inputs[i]->name, i);
    // One struct is both the vertex result and the fragment parameter, so the two stages can't
    // disagree on the semantics.
    textbuf_put(&b, "};\nstruct VURVarying {\n    float4 vur_position : SV_Position;\n");
    for (int32_t i = 0; i < c->varying_count; i++)
        textbuf_printf(&b, "    %s v_%s : TEXCOORD%d;\n", type_name(c->varyings[i]->type, true), c->varyings[i]->name,
                       i);
    // The cast from 0 clears every member, so a varying that some path doesn't assign still has a
    // value when vur_out is returned.
    textbuf_put(&b, "};\nVURVarying vs_main(VURVertexIn vur_in) {\n    VURVarying vur_out = (VURVarying)0;\n");
    shader_put_block(&b, c->vertex_body.items, c->vertex_body.count, true, 0, 1);
    textbuf_put(&b, "}\nfloat4 ps_main(VURVarying vur_in) : SV_Target {\n");
    shader_put_block(&b, c->fragment_body.items, c->fragment_body.count, true, 1, 1);
    // A path that ends in a discard still has to end with a value for HLSL:
    // the colour is never used.
    if (!shader_all_paths_return(c->fragment_body.items, c->fragment_body.count, true))
        textbuf_put(&b, "    return (float4)0;\n");
    textbuf_put(&b, "}\n");
    return textbuf_take(&b);
}
