// The shader checks: every expression gets its type, with no conversions
// between types; an expression that already failed has the error type and
// never causes a second message. The statement rules live with the parser.
#include <cstring>

#include "shader/shader_parts.h"

// Types an expression tree from the leaves up. shader_check_expr switches on the node's kind,
// hands names, calls, binary operators and selections to the static helpers, and stores the result
// in the node's type, where the helper for the parent node reads it. Names are looked up in the
// compiler's scope as it stands at that moment, so an expression has to be checked while its names
// are still in scope. shader_all_paths_return works apart from this, on finished statement lists.
// The table below is indexed by ShaderType, so its order must follow the enum.
const char* const shader_type_names[9] = {"?", "void", "bool", "f32", "vec2", "vec3", "vec4", "mat4", "texture"};

// mat4 is left out on purpose of the numeric types: the places that accept a matrix, '*' and unary
// minus, test for it themselves.
bool shader_is_numeric(ShaderType t) {
    return t == SHT_F32 || t == SHT_VEC2 || t == SHT_VEC3 || t == SHT_VEC4;
}

// Counts components by distance from SHT_F32, so f32, vec2, vec3 and vec4 must stay consecutive in
// the enum: vec3 is two past f32, giving 2 + 1 = 3. Non-numeric types give 0.
int32_t shader_type_size(ShaderType t) {
    return shader_is_numeric(t) ? (int32_t)t - (int32_t)SHT_F32 + 1 : 0;
}

// The inverse of shader_type_size, for n from 1 to 4: n = 3 gives SHT_F32 + 2, which is vec3. The
// callers keep n in that range.
static ShaderType vector_of_size(int32_t n) {
    return n == 1 ? SHT_F32 : (ShaderType)((int32_t)SHT_F32 + n - 1);
}

// Reports at the node's position and returns the error type, so a check can fail in one return
// statement. The message goes through "%s", so a percent sign in it is plain text.
static ShaderType fail(ShaderCompiler* c, const ShaderExpr* at, const char* message) {
    shader_error(c, at->line, at->column, "%s", message);
    return SHT_ERROR;
}

// ---- names and calls --------------------------------------------------------------

static ShaderType check_name(ShaderCompiler* c, ShaderExpr* e) {
    ShaderSymbol* s = shader_lookup(c, e->name);
    if (!s) {
        shader_error(c, e->line, e->column, "unknown name '%s'", e->name);
        return SHT_ERROR;
    }
    // A texture has no value of its own. The one place it may stand, the first argument of sample,
    // is resolved by check_sample without coming through here.
    if (s->kind == SHS_TEXTURE) {
        shader_error(c, e->line, e->column, "a texture is used through sample(%s, uv)", e->name);
        return SHT_ERROR;
    }
    e->symbol = s;
    return s->type;
}

static ShaderType check_sample(ShaderCompiler* c, ShaderExpr* e) {
    // A wrong argument count returns before the arguments are looked at, so mistakes inside them
    // are not reported in that case.
    if (e->arg_count != 2)
        return fail(c, e, "sample takes a texture and where to look: sample(albedo, uv)");
    ShaderExpr* texture = e->args[0];
    // The first argument is looked up directly, because shader_check_expr would send it to
    // check_name, which refuses textures. For the same reason its type and symbol are filled in by
    // hand below.
    ShaderSymbol* s = texture->kind == SHE_NAME ? shader_lookup(c, texture->name) : nullptr;
    ShaderType result = SHT_VEC4;
    if (!s || s->kind != SHS_TEXTURE) {
        // A refused argument was already reported by the parser, so it gets the error type without
        // another message.
        if (!texture->refused)
            shader_error(c, texture->line, texture->column,
                         "sample's first argument is a texture (declared with 'texture name')");
        texture->type = SHT_ERROR;
        result = SHT_ERROR;
    } else {
        texture->type = SHT_TEXTURE;
        texture->symbol = s;
    }
    // The coordinate is checked even when the texture was wrong, so one pass reports both
    // mistakes.
    ShaderExpr* uv = e->args[1];
    ShaderType where = shader_check_expr(c, uv);
    if (where != SHT_ERROR && where != SHT_VEC2) {
        shader_error(c, uv->line, uv->column, "where to sample is a vec2 (not %s)", shader_type_names[where]);
        result = SHT_ERROR;
    } else if (where == SHT_ERROR) {
        result = SHT_ERROR;
    }
    // The wrong stage is reported but the type stays as it was, so the expression around the call
    // doesn't fail a second time.
    if (c->stage == 0) shader_error(c, e->line, e->column, "textures are sampled in the fragment stage");
    return result;
}

// Expects the arguments to be typed already, which check_call does first. n is the component count
// of the vector being built.
static ShaderType check_constructor(ShaderCompiler* c, ShaderExpr* e, int32_t n) {
    int32_t total = 0;
    for (int32_t i = 0; i < e->arg_count; i++) {
        ShaderType t = e->args[i]->type;
        if (!shader_is_numeric(t)) {
            shader_error(c, e->args[i]->line, e->args[i]->column, "%s(...) takes numbers and vectors, not %s", e->name,
                         shader_type_names[t]);
            return SHT_ERROR;
        }
        total += shader_type_size(t);
    }
    // A single f32 is accepted for a vector of any size: vec3(0.5) has a total of 1, which the
    // component count below would refuse.
    if (e->arg_count == 1 && e->args[0]->type == SHT_F32) return vector_of_size(n);
    // Components are added up over scalars and vectors alike: vec4(v.xy, 0.0, 1.0) gives 2 + 1 + 1
    // = 4 and passes, while vec3(v.xy) gives 2 and is refused. An empty list gives 0 and is
    // refused too.
    if (total != n) {
        shader_error(c, e->line, e->column, "%s(...) needs %d components in all, but these give %d", e->name, n, total);
        return SHT_ERROR;
    }
    return vector_of_size(n);
}

static const struct {
    const char* name;
    int32_t arity;
} functions[20] = {
    {"sin", 1}, {"cos", 1},  {"tan", 1},  {"sqrt", 1}, {"abs", 1},   {"floor", 1}, {"fract", 1},
    {"exp", 1}, {"log", 1},  {"min", 2},  {"max", 2},  {"pow", 2},   {"step", 2},  {"clamp", 3},
    {"mix", 3}, {"smoothstep", 3}, {"dot", 2}, {"cross", 2}, {"length", 1}, {"normalize", 1},
};

static ShaderType check_function(ShaderCompiler* c, ShaderExpr* e) {
    int32_t arity = -1;
    for (const auto& f : functions)
        if (strcmp(f.name, e->name) == 0) arity = f.arity;
    if (arity < 0) {
        shader_error(c, e->line, e->column, "unknown function '%s'", e->name);
        return SHT_ERROR;
    }
    if (e->arg_count != arity) {
        shader_error(c, e->line, e->column, "%s takes %d argument%s", e->name, arity, arity > 1 ? "s" : "");
        return SHT_ERROR;
    }
    // Holds f32 until the first vector argument, then that vector's type, which later vectors must
    // match. Scalars are skipped, so mix(vec3, vec3, f32) comes out as vec3, while max(vec2, vec3)
    // is reported.
    ShaderType vector = SHT_F32;
    for (int32_t i = 0; i < e->arg_count; i++) {
        ShaderType t = e->args[i]->type;
        if (!shader_is_numeric(t)) {
            shader_error(c, e->args[i]->line, e->args[i]->column, "%s takes numbers and vectors, not %s", e->name,
                         shader_type_names[t]);
            return SHT_ERROR;
        }
        if (t == SHT_F32) continue;
        if (vector != SHT_F32 && vector != t) {
            shader_error(c, e->line, e->column, "%s's vectors must be the same size (%s and %s)", e->name,
                         shader_type_names[vector], shader_type_names[t]);
            return SHT_ERROR;
        }
        vector = t;
    }
    // The loop above lets a scalar stand beside a vector, so dot(v, 1.0) gets this far. These two
    // functions need equal argument types and test for that here.
    bool is_dot = strcmp(e->name, "dot") == 0, is_cross = strcmp(e->name, "cross") == 0;
    if (is_dot || is_cross) {
        if (e->args[0]->type != e->args[1]->type) {
            shader_error(c, e->line, e->column, "%s takes two vectors of the same size", e->name);
            return SHT_ERROR;
        }
        if (is_dot) return SHT_F32;
        if (e->args[0]->type != SHT_VEC3) return fail(c, e, "cross takes two vec3");
        return SHT_VEC3;
    }
    if (strcmp(e->name, "length") == 0) return SHT_F32;
    return vector;
}

static ShaderType check_call(ShaderCompiler* c, ShaderExpr* e) {
    // sample has to be taken out before the loop below, which would type its texture argument as
    // an ordinary name and refuse it.
    if (strcmp(e->name, "sample") == 0) return check_sample(c, e);
    bool failed = false;
    // The loop doesn't stop at the first failure: the remaining arguments still need their types
    // and their own messages.
    for (int32_t i = 0; i < e->arg_count; i++)
        if (shader_check_expr(c, e->args[i]) == SHT_ERROR) failed = true;
    if (failed) return SHT_ERROR;
    if (strcmp(e->name, "vec2") == 0) return check_constructor(c, e, 2);
    if (strcmp(e->name, "vec3") == 0) return check_constructor(c, e, 3);
    if (strcmp(e->name, "vec4") == 0) return check_constructor(c, e, 4);
    return check_function(c, e);
}

// ---- operators ------------------------------------------------------------------

static ShaderType check_binary(ShaderCompiler* c, ShaderExpr* e) {
    ShaderType l = e->left->type, r = e->right->type;
    if (l == SHT_ERROR || r == SHT_ERROR) return SHT_ERROR;
    switch (e->op) {
    case TOK_AMPAMP:
    case TOK_PIPEPIPE:
        if (l != SHT_BOOL || r != SHT_BOOL) return fail(c, e, "'&&' and '||' need bools");
        return SHT_BOOL;
    case TOK_EQEQ: case TOK_BANGEQ: case TOK_LT: case TOK_GT: case TOK_LTEQ: case TOK_GTEQ:
        if (l != SHT_F32 || r != SHT_F32) {
            shader_error(c, e->line, e->column, "comparisons are between two f32 values (not %s and %s)",
                         shader_type_names[l], shader_type_names[r]);
            return SHT_ERROR;
        }
        return SHT_BOOL;
    default:
        break;
    }
    // A matrix goes with a matrix, an f32 or a vec4, in either order. Another pair, such as mat4 *
    // vec3, matches none of these lines and drops to the shared message at the end.
    if (e->op == TOK_STAR && (l == SHT_MAT4 || r == SHT_MAT4)) {
        if (l == SHT_MAT4 && (r == SHT_MAT4 || r == SHT_F32)) return SHT_MAT4;
        if (r == SHT_MAT4 && l == SHT_F32) return SHT_MAT4;
        if (l == SHT_MAT4 && r == SHT_VEC4) return SHT_VEC4;
        if (l == SHT_VEC4 && r == SHT_MAT4) return SHT_VEC4;
    } else if (shader_is_numeric(l) && shader_is_numeric(r)) {
        if (l == r) return l;
        if (l == SHT_F32) return r;
        if (r == SHT_F32) return l;
    }
    shader_error(c, e->line, e->column, "can't combine %s and %s this way", shader_type_names[l], shader_type_names[r]);
    return SHT_ERROR;
}

static ShaderType check_select(ShaderCompiler* c, ShaderExpr* e) {
    ShaderType t = e->left->type;
    if (t == SHT_ERROR) return SHT_ERROR;
    if (t != SHT_VEC2 && t != SHT_VEC3 && t != SHT_VEC4) {
        shader_error(c, e->line, e->column, "components (.x ...) need a vector, not %s", shader_type_names[t]);
        return SHT_ERROR;
    }
    int32_t size = shader_type_size(t);
    for (int32_t i = 0; i < e->component_count; i++) {
        // Component indices start at 0, so on a vec2 (size 2) .y is 1 and passes, while .z is 2
        // and is refused.
        if (e->components[i] >= size) {
            shader_error(c, e->line, e->column, "a %s has only %d components", shader_type_names[t], size);
            return SHT_ERROR;
        }
    }
    // The result's size is the number of letters picked, not the size of the source: v.x is f32,
    // and v.xx is a vec2 even though it repeats a component.
    return vector_of_size(e->component_count);
}

ShaderType shader_check_expr(ShaderCompiler* c, ShaderExpr* e) {
    ShaderType t = SHT_ERROR;
    switch (e->kind) {
    case SHE_NUMBER: t = SHT_F32; break;
    case SHE_BOOL: t = SHT_BOOL; break;
    case SHE_NAME: t = check_name(c, e); break;
    case SHE_CALL: t = check_call(c, e); break;
    case SHE_BINARY:
        // The results are dropped because check_binary reads them from the two child nodes. Both
        // sides are checked first, so both can report.
        shader_check_expr(c, e->left);
        shader_check_expr(c, e->right);
        t = check_binary(c, e);
        break;
    case SHE_NEGATE: {
        ShaderType v = shader_check_expr(c, e->left);
        if (v != SHT_ERROR && !shader_is_numeric(v) && v != SHT_MAT4)
            shader_error(c, e->line, e->column, "'-' needs a number, vector or matrix, not %s", shader_type_names[v]);
        t = v;   // -true is reported and stays a bool
        break;
    }
    case SHE_NOT: {
        ShaderType v = shader_check_expr(c, e->left);
        if (v != SHT_ERROR && v != SHT_BOOL)
            shader_error(c, e->line, e->column, "'!' needs a bool, not %s", shader_type_names[v]);
        // The result is bool even after a bad operand, so '!1.0' inside a condition gives one
        // message instead of two.
        t = SHT_BOOL;
        break;
    }
    case SHE_SELECT:
        shader_check_expr(c, e->left);
        t = e->refused ? SHT_ERROR : check_select(c, e);
        break;
    }
    if (e->refused) t = SHT_ERROR;
    e->type = t;
    return t;
}

// One statement that surely ends the stage is enough for the whole list, since nothing after it
// can run. With returns_only set, a discard doesn't count as such an end.
bool shader_all_paths_return(const ShaderStmt* stmts, uint64_t n, bool returns_only) {
    for (uint64_t i = 0; i < n; i++) {
        const ShaderStmt* s = &stmts[i];
        if (s->kind == SHST_RETURN || (s->kind == SHST_DISCARD && !returns_only)) return true;
        // An if without an else may run none of its blocks, so it proves nothing. The else is the
        // last branch, stored with a null condition.
        if (s->kind != SHST_IF || s->branch_count == 0 || s->conditions[s->branch_count - 1] != nullptr) continue;
        // With an else present, each block has to end the stage by itself; one that can fall
        // through sends the search on to the next statement.
        bool all = true;
        for (uint64_t b = 0; b < s->branch_count && all; b++)
            all = shader_all_paths_return(s->blocks[b].items, s->blocks[b].count, returns_only);
        if (all) return true;
    }
    return false;
}
