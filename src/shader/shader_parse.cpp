// The shader parser: the token run of one shader block to declarations and the
// statement trees of its two stages, typed as they are made. Every problem is
// reported and counted, and parsing goes on at the next token.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/memory.h"
#include "shader/shader_parts.h"

// Parses by recursive descent, with the position, scope, current stage, nesting depth and error
// count all held in the ShaderCompiler. shader_parse_file picks a declaration by its leading word;
// the two stages go through shader_parse_block, which builds statement lists, and
// parse_expression, which builds a tree and has shader_check_expr type it at once, while the names
// it uses are in scope. The vertex stage has to come before the fragment stage, because its
// varyings are put into scope for it. Symbols belong to the compiler's symbol list and trees
// merely point at them, so shader_free releases everything together.
static char end_of_shader_text[] = "end of the shader";

// Returns a new heap array of n + 1 tokens ending in TOK_EOF. The token helpers below rely on that
// last entry: they clamp to it instead of running off the end.
Token* shader_copy_tokens(const Token* tokens, size_t n) {
    Token* copy = (Token*)xmalloc((n + 1) * sizeof(Token));
    for (size_t i = 0; i < n; i++) copy[i] = tokens[i];
    Token eof = {};
    eof.kind = TOK_EOF;
    eof.text = end_of_shader_text;
    // The end marker takes the position of the last real token, so a message about a missing 'end'
    // points at the end of the shader. An empty run gives 0, 0.
    eof.line = n ? tokens[n - 1].line : 0;
    eof.column = n ? tokens[n - 1].column : 0;
    copy[n] = eof;
    return copy;
}

void shader_error(ShaderCompiler* c, int32_t line, int32_t column, const char* format, ...) {
    // A longer message is cut to fit, at 511 characters and the terminator.
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // Counted even when the message is held back, so a caller testing the count still sees the
    // failure.
    c->errors++;
    // Past the nesting limit the rest of the run is given up without more messages.
    if (!c->too_deep) diag_report(1, "shader error", c->file, line, column, "%s", message);
}

// ---- tokens -------------------------------------------------------------------

static const Token* current(const ShaderCompiler* c) {
    // Past the end this keeps giving the last token, so callers need no bounds check. It needs at
    // least one token in the run.
    return &c->tokens[c->pos < c->token_count ? c->pos : c->token_count - 1];
}

static const Token* peek(const ShaderCompiler* c, uint64_t k) {
    uint64_t i = c->pos + k;
    return &c->tokens[i < c->token_count ? i : c->token_count - 1];
}

static void advance(ShaderCompiler* c) {
    // Stays on the last token, so a loop that steps with advance must test for TOK_EOF itself or
    // it would not end.
    if (c->pos + 1 < c->token_count) c->pos++;
}

// Words such as 'varying', 'vertex' and 'enduniforms' arrive as plain identifiers, not as token
// kinds of their own, so they are told apart by their text.
static bool at_word(const ShaderCompiler* c, const char* word) {
    const Token* t = current(c);
    return t->kind == TOK_IDENTIFIER && strcmp(t->text, word) == 0;
}

static bool accept(ShaderCompiler* c, TokenKind kind) {
    if (current(c)->kind != kind) return false;
    advance(c);
    return true;
}

static bool shader_expect(ShaderCompiler* c, TokenKind kind, const char* what) {
    // On a mismatch nothing is consumed. Many callers ignore the result and go on as if the token
    // had been there, which turns one forgotten ')' into one message.
    if (accept(c, kind)) return true;
    const Token* t = current(c);
    shader_error(c, t->line, t->column, "expected %s", what);
    return false;
}

static bool expect_word(ShaderCompiler* c, const char* word, const char* what) {
    if (at_word(c, word)) {
        advance(c);
        return true;
    }
    const Token* t = current(c);
    shader_error(c, t->line, t->column, "expected %s", what);
    return false;
}

// Past the nesting limit: reported once, and the rest of the run is given up
// (every open construct then meets the end and unwinds).
static bool give_up_too_deep(ShaderCompiler* c, int32_t line, int32_t column) {
    if (!c->too_deep) {
        shader_error(c, line, column,
                     "this shader is nested too deeply -- expressions and ifs can nest at most %d levels; split it "
                     "into smaller pieces",
                     (int)SHADER_MAX_NESTING);
        // Set after the message, because shader_error stays silent once this flag is up.
        c->too_deep = 1;
    }
    // Jumps to the end token, so the loops still open see TOK_EOF and finish.
    c->pos = c->token_count - 1;
    return false;
}

// Counts one level of nesting; false past the limit.
static bool enter(ShaderCompiler* c, int32_t line, int32_t column) {
    // The level is counted even when the answer is false, so the caller must call leave in both
    // cases.
    c->nesting++;
    if (c->nesting <= SHADER_MAX_NESTING && !c->too_deep) return true;
    return give_up_too_deep(c, line, column);
}

static void leave(ShaderCompiler* c) {
    c->nesting--;
}

// ---- types --------------------------------------------------------------------

static const struct {
    const char* word;
    ShaderType type;
} type_words[6] = {
    {"f32", SHT_F32}, {"vec2", SHT_VEC2}, {"vec3", SHT_VEC3}, {"vec4", SHT_VEC4}, {"mat4", SHT_MAT4}, {"bool", SHT_BOOL},
};

static ShaderType shader_parse_type(ShaderCompiler* c) {
    const Token* t = current(c);
    // The token is consumed whether or not it names a type, so a misspelled type gives one message
    // and parsing resumes behind it.
    advance(c);
    if (t->kind == TOK_IDENTIFIER)
        for (const auto& w : type_words)
            if (strcmp(t->text, w.word) == 0) return w.type;
    shader_error(c, t->line, t->column, "expected a shader type (f32, vec2, vec3, vec4, mat4 or bool), got '%s'",
                 t->text);
    return SHT_ERROR;
}

static bool at_type_word(const ShaderCompiler* c) {
    const Token* t = current(c);
    if (t->kind == TOK_IDENTIFIER)
        for (const auto& w : type_words)
            if (strcmp(t->text, w.word) == 0) return true;
    return false;
}

// ':' and a type. A forgotten ':' before a type word is reported and the type
// still read, so the declaration stands; otherwise the type is the error type.
static ShaderType parse_colon_type(ShaderCompiler* c, const char* what) {
    // The order matters: shader_expect reports the missing ':' first, and then at_type_word
    // decides whether to read on. 'x f32' reports once and still gets f32; for 'x = 1' the '=' is
    // left for the caller.
    if (shader_expect(c, TOK_COLON, what) || at_type_word(c)) return shader_parse_type(c);
    return SHT_ERROR;
}

// ---- symbols and the scope ------------------------------------------------------

static ShaderSymbol* shader_new_symbol(ShaderCompiler* c, const char* name, ShaderType type, ShaderSymbolKind kind,
                                       int32_t line, int32_t column) {
    // The compiler owns the symbol until shader_free, even if it never enters the scope. The list
    // holds pointers, so growing it doesn't move the symbols that scopes and trees point to.
    ShaderSymbol* s = (ShaderSymbol*)xcalloc(1, sizeof(ShaderSymbol));
    s->name = xstrdup(name);
    s->type = type;
    s->kind = kind;
    s->line = line;
    s->column = column;
    if (c->symbol_count == c->symbol_capacity) {
        c->symbol_capacity = c->symbol_capacity ? c->symbol_capacity * 2 : 64;
        c->symbols = (ShaderSymbol**)xrealloc(c->symbols, c->symbol_capacity * sizeof(ShaderSymbol*));
    }
    c->symbols[c->symbol_count++] = s;
    return s;
}

ShaderSymbol* shader_lookup(ShaderCompiler* c, const char* name) {
    // Searches from the newest entry back, so a local hides an outer name that was declared before
    // it.
    for (int32_t i = c->scope_len - 1; i >= 0; i--)
        if (strcmp(c->scope[i]->name, name) == 0) return c->scope[i];
    return nullptr;
}

static void shader_scope_push(ShaderCompiler* c, ShaderSymbol* s) {
    ShaderSymbol* older = shader_lookup(c, s->name);
    // A local may hide a uniform, input or texture, but not a varying or another local, even one
    // from an enclosing block. The new name is pushed all the same, so later uses find it.
    if (older && s->kind == SHS_LOCAL && (older->kind == SHS_VARYING || older->kind == SHS_LOCAL))
        shader_error(c, s->line, s->column, "'%s' is already declared", s->name);
    // A name that doesn't fit is left out of the scope, so later uses of it are looked up as if it
    // had not been declared.
    if (c->scope_len == SHADER_MAX_SCOPE) {
        shader_error(c, s->line, s->column, "too many names in scope here (a shader can have up to %d)",
                     (int)SHADER_MAX_SCOPE);
        return;
    }
    c->scope[c->scope_len++] = s;
}

// A uniform, input, varying or texture names one thing in every stage it
// reaches: a second one of a name already taken by another of them (in scope,
// or a varying declared in an earlier branch) is refused. Only a local may
// hide an outer name. True when the name is free.
static bool outer_name_is_free(ShaderCompiler* c, const char* name, int32_t line, int32_t column) {
    bool taken = false;
    // Locals are skipped because they don't block an outer name. The second loop is needed for
    // varyings whose if branch has closed, since they are no longer in scope.
    for (int32_t i = 0; i < c->scope_len && !taken; i++)
        taken = c->scope[i]->kind != SHS_LOCAL && strcmp(c->scope[i]->name, name) == 0;
    for (int32_t i = 0; i < c->varying_count && !taken; i++) taken = strcmp(c->varyings[i]->name, name) == 0;
    if (taken) shader_error(c, line, column, "'%s' is already declared", name);
    return !taken;
}

// ---- expressions ----------------------------------------------------------------

static ShaderExpr* new_expr(ShaderExprKind kind, const Token* at) {
    // The zeroed memory matters: null children, no arguments and refused = 0 are what free_expr,
    // within_limit and the checks expect from a fresh node.
    ShaderExpr* e = (ShaderExpr*)xcalloc(1, sizeof(ShaderExpr));
    e->kind = kind;
    e->line = at->line;
    e->column = at->column;
    e->height = 1;
    return e;
}

static void free_expr(ShaderExpr* e) {
    // Accepts null, which covers unused children and the missing condition of an else. The symbol
    // a node points to is not freed here, as the compiler owns it.
    if (!e) return;
    free_expr(e->left);
    free_expr(e->right);
    for (int32_t i = 0; i < e->arg_count; i++) free_expr(e->args[i]);
    free(e->name);
    free(e);
}

static int32_t higher(int32_t a, int32_t b) {
    return a > b ? a : b;
}

// Gives a node its height; false (after the message) when that goes past the
// nesting limit, so no walk over the tree recurses deeper than the limit.
static bool within_limit(ShaderCompiler* c, ShaderExpr* e) {
    // Needed besides enter, because a long chain such as a + b + c + d is built in a loop without
    // deeper parsing, yet its tree grows one level per operator: heights 2, 3, 4.
    int32_t h = 0;
    if (e->left) h = higher(h, e->left->height);
    if (e->right) h = higher(h, e->right->height);
    for (int32_t i = 0; i < e->arg_count; i++) h = higher(h, e->args[i]->height);
    e->height = h + 1;
    if (e->height <= SHADER_MAX_NESTING) return true;
    return give_up_too_deep(c, e->line, e->column);
}

static ShaderExpr* shader_parse_operators(ShaderCompiler* c, int32_t min_precedence);

// A higher number binds tighter, and 0 means the token is no binary operator, which ends the
// expression.
static int32_t precedence(TokenKind kind) {
    switch (kind) {
    case TOK_PIPEPIPE: return 1;
    case TOK_AMPAMP: return 2;
    case TOK_EQEQ: case TOK_BANGEQ: case TOK_LT: case TOK_GT: case TOK_LTEQ: case TOK_GTEQ: return 3;
    case TOK_PLUS: case TOK_MINUS: return 4;
    case TOK_STAR: case TOK_SLASH: return 5;
    default: return 0;
    }
}

// Both letter sets map to the same indices and may be mixed, so .xg means the same as .xy. Other
// letters give -1.
static int32_t component_index(char letter) {
    switch (letter) {
    case 'x': case 'r': return 0;
    case 'y': case 'g': return 1;
    case 'z': case 'b': return 2;
    case 'w': case 'a': return 3;
    default: return -1;
    }
}

// Any number of `.xyzw` selections after a primary.
static ShaderExpr* parse_selections(ShaderCompiler* c, ShaderExpr* e) {
    // Selections stack from the inside out: in v.xyz.x the node for .xyz becomes the left child of
    // the node for .x.
    while (current(c)->kind == TOK_DOT) {
        advance(c);
        const Token* t = current(c);
        if (t->kind != TOK_IDENTIFIER) {
            shader_error(c, t->line, t->column, "expected components after '.' (like .xy or .rgb)");
            return e;
        }
        advance(c);
        ShaderExpr* s = new_expr(SHE_SELECT, t);
        s->left = e;
        size_t n = strlen(t->text);
        // A refused selection keeps a component count of 0. That is harmless for typing, since
        // shader_check_expr doesn't pass refused nodes to check_select.
        if (n < 1 || n > 4) {
            shader_error(c, t->line, t->column, "'.%s': pick 1 to 4 components", t->text);
            s->refused = 1;
        } else {
            s->component_count = (int32_t)n;
            // Several wrong letters in one selection give a single message.
            bool reported = false;
            for (size_t i = 0; i < n; i++) {
                int32_t index = component_index(t->text[i]);
                if (index < 0 && !reported) {
                    shader_error(c, t->line, t->column, "'.%s': components are x y z w (or r g b a)", t->text);
                    reported = true;
                }
                // A wrong letter is stored as index 0 so the array holds valid indices; the
                // refused mark below keeps the node from counting as a real selection.
                s->components[i] = (uint8_t)(index < 0 ? 0 : index);
            }
            s->refused = reported;
        }
        e = s;
        // Past the limit the node is still returned, so the caller owns the whole tree and can
        // free it.
        if (!within_limit(c, e)) return e;
    }
    return e;
}

static ShaderExpr* parse_call(ShaderCompiler* c, const Token* name) {
    ShaderExpr* e = new_expr(SHE_CALL, name);
    e->name = xstrdup(name->text);
    // The caller has already seen a name followed by '(', so both tokens can be skipped untested.
    advance(c);   // the name
    advance(c);   // (
    if (current(c)->kind != TOK_RPAREN) {
        int32_t count = 0;
        for (;;) {
            const Token* at = current(c);
            ShaderExpr* arg = shader_parse_operators(c, 1);
            // Surplus arguments are still parsed, so the closing ')' is found, but there is no
            // slot to keep them and they are freed at once. The message comes with the first
            // surplus one; count goes on rising, so it isn't repeated.
            if (count < SHADER_MAX_ARGS) {
                e->args[e->arg_count++] = arg;
            } else {
                if (count == SHADER_MAX_ARGS)
                    shader_error(c, at->line, at->column, "a call takes at most %d arguments", (int)SHADER_MAX_ARGS);
                free_expr(arg);
            }
            count++;
            if (c->too_deep || !accept(c, TOK_COMMA)) break;
        }
    }
    shader_expect(c, TOK_RPAREN, "')' after the arguments");
    // The result can be ignored: on failure the position is already at the end and too_deep is
    // set, which stops the callers.
    within_limit(c, e);
    return e;
}

static ShaderExpr* shader_parse_primary(ShaderCompiler* c) {
    const Token* t = current(c);
    // Even past the limit a node comes back instead of null, so callers can use the result without
    // testing it. The leave is needed because enter counted the level.
    if (!enter(c, t->line, t->column)) {
        leave(c);
        ShaderExpr* e = new_expr(SHE_NUMBER, t);
        e->refused = 1;
        return e;
    }
    ShaderExpr* e = nullptr;
    switch (t->kind) {
    case TOK_MINUS:
    case TOK_BANG: {
        advance(c);
        e = new_expr(t->kind == TOK_MINUS ? SHE_NEGATE : SHE_NOT, t);
        // The operand is a primary, not a whole expression, so '-a * b' is (-a) * b.
        e->left = shader_parse_primary(c);
        within_limit(c, e);
        leave(c);
        return e;   // -v.x is -(v.x): the selection belongs to the operand
    }
    case TOK_INT_LITERAL:
        e = new_expr(SHE_NUMBER, t);
        e->number = (double)(int64_t)t->int_value;
        advance(c);
        break;
    case TOK_FLOAT_LITERAL:
        e = new_expr(SHE_NUMBER, t);
        e->number = t->float_value;
        advance(c);
        break;
    case TOK_TRUE:
    case TOK_FALSE:
        e = new_expr(SHE_BOOL, t);
        e->flag = t->kind == TOK_TRUE;
        advance(c);
        break;
    case TOK_LPAREN:
        advance(c);
        // Parentheses leave no node of their own; the grouping is in the tree's shape. Selections
        // are read afterwards, so (a + b).x picks from the sum.
        e = shader_parse_operators(c, 1);
        shader_expect(c, TOK_RPAREN, "')'");
        break;
    case TOK_IDENTIFIER:
        if (peek(c, 1)->kind == TOK_LPAREN) {
            e = parse_call(c, t);
        } else {
            e = new_expr(SHE_NAME, t);
            e->name = xstrdup(t->text);
            advance(c);
        }
        break;
    default:
        shader_error(c, t->line, t->column, "expected a value, got '%s'", t->text);
        // Stepping over the unexpected token guarantees progress, so the same token isn't reported
        // again.
        advance(c);
        e = new_expr(SHE_NUMBER, t);
        e->refused = 1;   // stands in for the missing value
        break;
    }
    e = parse_selections(c, e);
    leave(c);
    return e;
}

// Precedence climbing: takes operators of at least min_precedence and leaves weaker ones to the
// caller.
static ShaderExpr* shader_parse_operators(ShaderCompiler* c, int32_t min_precedence) {
    ShaderExpr* left = shader_parse_primary(c);
    for (;;) {
        const Token* t = current(c);
        int32_t p = precedence(t->kind);
        if (p == 0 || p < min_precedence || c->too_deep) return left;
        advance(c);
        ShaderExpr* e = new_expr(SHE_BINARY, t);
        e->op = t->kind;
        e->left = left;
        // Asking for p + 1 on the right makes equal operators group to the left. In a - b - c the
        // right side is parsed with minimum 5, stops at the second '-' (4), and the loop then
        // builds (a - b) - c. In a + b * c the '*' (5) passes and goes to the right side.
        e->right = shader_parse_operators(c, p + 1);
        left = e;
        if (!within_limit(c, e)) return left;
    }
}

// A whole expression, typed.
static ShaderExpr* parse_expression(ShaderCompiler* c) {
    ShaderExpr* e = shader_parse_operators(c, 1);
    // A tree cut short by the nesting limit isn't typed: its nodes keep the zeroed type, and
    // messages are off by then anyway.
    if (!c->too_deep) shader_check_expr(c, e);
    return e;
}

// ---- statements -----------------------------------------------------------------

static void free_block(ShaderBlock* b);

// Frees what the statement owns but not the statement itself, which lives inside its block's
// array. Fields its kind doesn't use are null or 0, so one routine serves them all.
static void free_stmt(ShaderStmt* s) {
    free_expr(s->value);
    for (uint64_t i = 0; i < s->branch_count; i++) {
        free_expr(s->conditions[i]);
        free_block(&s->blocks[i]);
    }
    free(s->conditions);
    free(s->blocks);
}

static void free_block(ShaderBlock* b) {
    for (uint64_t i = 0; i < b->count; i++) free_stmt(&b->items[i]);
    free(b->items);
    *b = ShaderBlock{};
}

static ShaderStmt* add_stmt(ShaderBlock* b, ShaderStmtKind kind, const Token* at) {
    // Growing can move the array, so a returned pointer holds only until the next statement is
    // added to the same block.
    if (b->count == b->capacity) {
        b->capacity = b->capacity ? b->capacity * 2 : 8;
        b->items = (ShaderStmt*)xrealloc(b->items, b->capacity * sizeof(ShaderStmt));
    }
    ShaderStmt* s = &b->items[b->count++];
    *s = ShaderStmt{};
    s->kind = kind;
    s->line = at->line;
    s->column = at->column;
    return s;
}

static const char* stage_name_word(const ShaderCompiler* c) {
    return c->stage == 0 ? "endvertex" : "endfragment";
}

static bool ends_block(const ShaderCompiler* c) {
    switch (current(c)->kind) {
    case TOK_EOF: case TOK_ELSEIF: case TOK_ELSE: case TOK_END: return true;
    // Either closing word ends a block, even inside an if or in the other stage, so a forgotten
    // 'end' doesn't swallow the stage that follows.
    default: return at_word(c, "endvertex") || at_word(c, "endfragment");
    }
}

static void shader_parse_block(ShaderCompiler* c, ShaderBlock* block);

// `var NAME: TYPE = VALUE`
static void parse_local(ShaderCompiler* c, ShaderBlock* block) {
    const Token* kw = current(c);
    advance(c);
    const Token* name = current(c);
    if (!shader_expect(c, TOK_IDENTIFIER, "a name after 'var'")) return;
    ShaderType type = parse_colon_type(c, "':' and a type (every shader variable has one)");
    ShaderExpr* value = nullptr;
    if (shader_expect(c, TOK_EQ, "'=' and a starting value")) {
        // The value is parsed before the new name enters the scope, so in 'var x: f32 = x' the
        // second x is an outer one.
        value = parse_expression(c);
        if (type != SHT_ERROR && value->type != SHT_ERROR && value->type != type)
            shader_error(c, name->line, name->column, "'%s' is %s, but this value is %s", name->text,
                         shader_type_names[type], shader_type_names[value->type]);
    }
    // The symbol is made even after a type or value error, so later uses of the name aren't
    // reported as unknown.
    ShaderSymbol* s = shader_new_symbol(c, name->text, type, SHS_LOCAL, name->line, name->column);
    if (c->local_count == SHADER_MAX_LOCALS) {
        shader_error(c, name->line, name->column, "a stage can have up to %d local variables", (int)SHADER_MAX_LOCALS);
    } else {
        // The slot is the index in the stage's list of locals. Past the limit the symbol gets no
        // entry there, but it still goes into scope.
        s->slot = c->local_count;
        c->locals[c->local_count++] = s;
    }
    shader_scope_push(c, s);
    // Without a starting value the name is declared but the block gets no statement, so a local
    // statement in the tree has a value.
    if (!value) return;
    ShaderStmt* st = add_stmt(block, SHST_LOCAL, kw);
    st->symbol = s;
    st->value = value;
}

// `varying NAME: TYPE`
static void parse_varying(ShaderCompiler* c, ShaderBlock* block) {
    const Token* kw = current(c);
    advance(c);
    const Token* name = current(c);
    if (!shader_expect(c, TOK_IDENTIFIER, "a name after 'varying'")) return;
    // Remembers where the type should be, before it is consumed, so the message below points at
    // the type and not at the name.
    const Token* type_at = current(c)->kind == TOK_COLON ? peek(c, 1) : current(c);
    ShaderType type = parse_colon_type(c, "':' and a type");
    if (c->stage == 1)
        shader_error(c, kw->line, kw->column, "varyings are declared in the vertex stage (the fragment stage reads them)");
    if (type == SHT_BOOL || type == SHT_MAT4)
        shader_error(c, type_at->line, type_at->column, "a varying is f32 or a vector");
    // Runs after the type has been read, so a refused name leaves no stray tokens behind for the
    // next statement.
    if (!outer_name_is_free(c, name->text, name->line, name->column)) return;
    ShaderSymbol* s = shader_new_symbol(c, name->text, type, SHS_VARYING, name->line, name->column);
    if (c->varying_count == SHADER_MAX_VARYINGS) {
        shader_error(c, name->line, name->column, "a shader can have up to %d varyings", (int)SHADER_MAX_VARYINGS);
    } else {
        s->slot = c->varying_count;
        c->varyings[c->varying_count++] = s;
    }
    // The scope entry ends with the enclosing branch, but the one in the varyings list stays, and
    // parse_vertex uses that list to offer them to the fragment stage.
    shader_scope_push(c, s);
    add_stmt(block, SHST_VARYING, kw)->symbol = s;
}

// `NAME = VALUE`
static void parse_assignment(ShaderCompiler* c, ShaderBlock* block) {
    const Token* name = current(c);
    advance(c);
    advance(c);   // =
    ShaderExpr* value = parse_expression(c);
    ShaderSymbol* s = shader_lookup(c, name->text);
    bool ok = false;
    // The chain stops at the first reason to refuse, so a bad assignment gives one message. What
    // the name is comes before the type comparison, and a value that already failed isn't
    // compared.
    if (!s)
        shader_error(c, name->line, name->column, "unknown name '%s'", name->text);
    else if (s->kind == SHS_INPUT)
        shader_error(c, name->line, name->column, "'%s' is a vertex input: it can be read, not changed", name->text);
    else if (s->kind == SHS_UNIFORM)
        shader_error(c, name->line, name->column, "'%s' is a uniform: shaders read it, the program sets it", name->text);
    else if (s->kind == SHS_VARYING && c->stage == 1)
        shader_error(c, name->line, name->column, "the fragment stage reads varyings; the vertex stage sets them");
    else if (value->type != SHT_ERROR && value->type != s->type)
        shader_error(c, name->line, name->column, "'%s' is %s, but this value is %s", name->text,
                     shader_type_names[s->type], shader_type_names[value->type]);
    else
        ok = true;
    if (!ok) {
        // No statement takes over the value here, so it has to be freed.
        free_expr(value);
        return;
    }
    ShaderStmt* st = add_stmt(block, SHST_ASSIGN, name);
    st->symbol = s;
    st->value = value;
}

static void parse_return(ShaderCompiler* c, ShaderBlock* block) {
    const Token* kw = current(c);
    advance(c);
    ShaderExpr* value = parse_expression(c);
    if (value->type != SHT_ERROR && value->type != SHT_VEC4) {
        if (c->stage == 0)
            shader_error(c, kw->line, kw->column, "the vertex stage returns the position, a vec4 (not %s)",
                         shader_type_names[value->type]);
        else
            shader_error(c, kw->line, kw->column, "the fragment stage returns the color, a vec4 (not %s)",
                         shader_type_names[value->type]);
    }
    // Added even when the value has the wrong type, so the stage isn't also reported for having no
    // return.
    add_stmt(block, SHST_RETURN, kw)->value = value;
}

// A null condition marks the else. Conditions and blocks are parallel arrays that grow together,
// 4, 8, 16, with one count for both.
static void add_branch(ShaderStmt* s, ShaderExpr* condition) {
    if (s->branch_count == s->branch_capacity) {
        s->branch_capacity = s->branch_capacity ? s->branch_capacity * 2 : 4;
        s->conditions = (ShaderExpr**)xrealloc(s->conditions, s->branch_capacity * sizeof(ShaderExpr*));
        s->blocks = (ShaderBlock*)xrealloc(s->blocks, s->branch_capacity * sizeof(ShaderBlock));
    }
    s->conditions[s->branch_count] = condition;
    // The memory from xrealloc isn't cleared, and add_stmt reads the block's count and capacity,
    // so the block must be emptied first.
    s->blocks[s->branch_count] = ShaderBlock{};
    s->branch_count++;
}

// The block of the newest branch, with its names ending with it.
static void parse_branch_block(ShaderCompiler* c, ShaderStmt* s) {
    // Cutting the scope back to this length drops the names declared in the branch. The symbols
    // themselves live on, since the tree still points at them.
    int32_t mark = c->scope_len;
    shader_parse_block(c, &s->blocks[s->branch_count - 1]);
    c->scope_len = mark;
}

static void parse_if(ShaderCompiler* c, ShaderBlock* block) {
    const Token* kw = current(c);
    if (!enter(c, kw->line, kw->column)) {
        leave(c);
        return;
    }
    ShaderStmt* s = add_stmt(block, SHST_IF, kw);
    size_t index = block->count - 1;   // the block may move while the branches are parsed
    // The branches are gathered in this copy and written back whole after 'end'. Until then the
    // entry in the block has none, so returning early in between would lose them.
    ShaderStmt branches = *s;
    bool first = true;
    // The first round starts at the 'if' token and later ones at 'elseif'; the advance below skips
    // either.
    while (first || current(c)->kind == TOK_ELSEIF) {
        const Token* at = current(c);
        advance(c);
        ShaderExpr* condition = parse_expression(c);
        if (condition->type != SHT_ERROR && condition->type != SHT_BOOL)
            shader_error(c, at->line, at->column, "an if needs a condition (a bool), not %s",
                         shader_type_names[condition->type]);
        shader_expect(c, TOK_THEN, "'then'");
        add_branch(&branches, condition);
        parse_branch_block(c, &branches);
        first = false;
    }
    if (accept(c, TOK_ELSE)) {
        add_branch(&branches, nullptr);
        parse_branch_block(c, &branches);
    }
    shader_expect(c, TOK_END, "'end' to close the if");
    block->items[index] = branches;
    leave(c);
}

static void shader_parse_block(ShaderCompiler* c, ShaderBlock* block) {
    while (!ends_block(c)) {
        uint64_t start = c->pos;
        const Token* t = current(c);
        if (t->kind == TOK_VAR || t->kind == TOK_VAR_TYPED) {
            parse_local(c, block);
        } else if (at_word(c, "varying")) {
            parse_varying(c, block);
        } else if (at_word(c, "discard")) {
            if (c->stage == 0) shader_error(c, t->line, t->column, "'discard' is for the fragment stage");
            add_stmt(block, SHST_DISCARD, t);
            advance(c);
        } else if (t->kind == TOK_IDENTIFIER && peek(c, 1)->kind == TOK_EQ) {
            // Tested after the words above, so 'varying' and 'discard' start their own statements
            // even when '=' follows.
            parse_assignment(c, block);
        } else if (t->kind == TOK_RETURN) {
            parse_return(c, block);
        } else if (t->kind == TOK_IF) {
            parse_if(c, block);
        } else {
            shader_error(c, t->line, t->column,
                         "expected a statement (var, varying, an assignment, if or return), got '%s'", t->text);
            advance(c);
        }
        // Guards against a statement that consumed nothing, which would otherwise be tried again
        // without end. At the last token advance does nothing, but ends_block stops the loop
        // there.
        if (c->pos == start) advance(c);
    }
}

// ---- the file level ---------------------------------------------------------------

static void parse_uniforms(ShaderCompiler* c) {
    advance(c);
    for (;;) {
        const Token* name = current(c);
        // Tested first, because advance can't leave the end token and the loop would go on
        // forever.
        if (name->kind == TOK_EOF) {
            shader_error(c, name->line, name->column, "this uniforms block has no 'enduniforms'");
            return;
        }
        // Must come before a name is expected, since 'enduniforms' is an identifier itself and
        // would be read as a uniform.
        if (at_word(c, "enduniforms")) {
            advance(c);
            return;
        }
        // shader_expect leaves the wrong token in place, so it is skipped here before the next
        // try.
        if (!shader_expect(c, TOK_IDENTIFIER, "a uniform's name")) {
            advance(c);
            continue;
        }
        const Token* type_at = current(c)->kind == TOK_COLON ? peek(c, 1) : current(c);
        ShaderType type = parse_colon_type(c, "':' and a type");
        if (type == SHT_BOOL) shader_error(c, type_at->line, type_at->column, "a uniform is f32, a vector or a mat4");
        if (!outer_name_is_free(c, name->text, name->line, name->column)) continue;
        ShaderSymbol* s = shader_new_symbol(c, name->text, type, SHS_UNIFORM, name->line, name->column);
        // Past the limit the uniform gets no slot of its own but still enters the scope, so using
        // it isn't reported as an unknown name.
        if (c->uniform_count == SHADER_MAX_UNIFORMS) {
            shader_error(c, name->line, name->column, "a shader can have up to %d uniforms", (int)SHADER_MAX_UNIFORMS);
        } else {
            s->slot = c->uniform_count;
            c->uniforms[c->uniform_count++] = s;
        }
        shader_scope_push(c, s);
    }
}

static void parse_texture(ShaderCompiler* c) {
    const Token* kw = current(c);
    advance(c);
    if (c->has_vertex) shader_error(c, kw->line, kw->column, "textures are declared before the vertex stage");
    const Token* name = current(c);
    if (!shader_expect(c, TOK_IDENTIFIER, "the texture's name")) return;
    // 0 stands for linear, which is also what a texture without a sampling word gets, and 1 for
    // nearest.
    int32_t filter = 0;
    if (accept(c, TOK_COLON)) {
        const Token* w = current(c);
        if (w->kind == TOK_IDENTIFIER && strcmp(w->text, "nearest") == 0)
            filter = 1;
        else if (!(w->kind == TOK_IDENTIFIER && strcmp(w->text, "linear") == 0))
            shader_error(c, w->line, w->column, "a texture's sampling is 'linear' (smooth) or 'nearest' (crisp)");
        advance(c);
    }
    // A texture past the limit is turned away before its symbol is made, so its name doesn't enter
    // the scope.
    if (c->texture_count == SHADER_MAX_TEXTURES) {
        shader_error(c, name->line, name->column, "a shader can have up to %d textures", (int)SHADER_MAX_TEXTURES);
        return;
    }
    if (!outer_name_is_free(c, name->text, name->line, name->column)) return;
    ShaderSymbol* s = shader_new_symbol(c, name->text, SHT_TEXTURE, SHS_TEXTURE, name->line, name->column);
    s->slot = c->texture_count;
    // Stored at the same index as the texture's slot; both must be written before the count goes
    // up.
    c->texture_filters[c->texture_count] = filter;
    c->textures[c->texture_count++] = s;
    shader_scope_push(c, s);
}

static void parse_inputs(ShaderCompiler* c) {
    // An empty list, 'vertex()', is allowed. Once past this test, a name is required first and
    // again after each comma.
    if (current(c)->kind == TOK_RPAREN) {
        advance(c);
        return;
    }
    for (;;) {
        const Token* name = current(c);
        if (!shader_expect(c, TOK_IDENTIFIER, "an input's name")) break;
        const Token* type_at = current(c)->kind == TOK_COLON ? peek(c, 1) : current(c);
        ShaderType type = parse_colon_type(c, "':' and a type");
        if (type == SHT_BOOL || type == SHT_MAT4)
            shader_error(c, type_at->line, type_at->column, "a vertex input is f32 or a vector");
        // A name that is taken drops that input but not the rest of the list, so the ones behind
        // it are still declared.
        if (outer_name_is_free(c, name->text, name->line, name->column)) {
            ShaderSymbol* s = shader_new_symbol(c, name->text, type, SHS_INPUT, name->line, name->column);
            if (c->input_count == SHADER_MAX_INPUTS) {
                shader_error(c, name->line, name->column, "a vertex stage can have up to %d inputs",
                             (int)SHADER_MAX_INPUTS);
            } else {
                s->slot = c->input_count;
                c->inputs[c->input_count++] = s;
            }
            shader_scope_push(c, s);
        }
        if (!accept(c, TOK_COMMA)) break;
    }
    shader_expect(c, TOK_RPAREN, "')' after the inputs");
}

// The end of a stage: its closing word, then the return check.
static void end_stage(ShaderCompiler* c, const ShaderBlock* body, const char* message) {
    // Kept before the closing word is consumed, so the message about a missing return points at
    // the end of the stage.
    const Token* end = current(c);
    char what[32];
    snprintf(what, sizeof what, "'%s'", stage_name_word(c));
    expect_word(c, stage_name_word(c), what);
    // With false, a discard counts as the end of a path, so a fragment stage may discard in one
    // branch and return in the other.
    if (!shader_all_paths_return(body->items, body->count, false)) shader_error(c, end->line, end->column, "%s", message);
}

static void parse_vertex(ShaderCompiler* c) {
    const Token* kw = current(c);
    if (c->has_vertex) shader_error(c, kw->line, kw->column, "a shader file has one vertex stage");
    ShaderBlock second = {};
    // Has to be decided before has_vertex is set. A repeated stage is parsed into a throwaway
    // block, so its mistakes are still reported and the first body is kept.
    ShaderBlock* body = c->has_vertex ? &second : &c->vertex_body;
    c->has_vertex = 1;
    c->stage = 0;
    advance(c);
    // Taken before the inputs are read, so cutting back to it removes them along with the locals.
    int32_t mark = c->scope_len;
    if (shader_expect(c, TOK_LPAREN, "'(' and the vertex inputs, like vertex(position: vec2)")) parse_inputs(c);
    // Slots for locals are numbered from 0 in each stage.
    c->local_count = 0;
    shader_parse_block(c, body);
    end_stage(c, body, "the vertex stage must return the position (a vec4) on every path");
    free_block(&second);
    // Inputs and locals leave the scope; the fragment stage sees the varyings.
    c->scope_len = mark;
    // Pushes from the full list, which brings back varyings declared inside an if whose scope
    // entry has already ended.
    for (int32_t i = 0; i < c->varying_count; i++) shader_scope_push(c, c->varyings[i]);
}

static void parse_fragment(ShaderCompiler* c) {
    const Token* kw = current(c);
    if (c->has_fragment) shader_error(c, kw->line, kw->column, "a shader file has one fragment stage");
    // Reported, but the stage is still parsed, so its own mistakes show up in the same run.
    if (!c->has_vertex)
        shader_error(c, kw->line, kw->column, "the vertex stage comes first (the fragment stage reads its varyings)");
    ShaderBlock second = {};
    ShaderBlock* body = c->has_fragment ? &second : &c->fragment_body;
    c->has_fragment = 1;
    // From here on assignments to varyings are refused, while sample and discard are allowed.
    c->stage = 1;
    advance(c);
    int32_t mark = c->scope_len;
    c->local_count = 0;
    shader_parse_block(c, body);
    end_stage(c, body, "the fragment stage must return the color (a vec4) on every path");
    free_block(&second);
    c->scope_len = mark;
}

int32_t shader_parse_file(ShaderCompiler* c) {
    while (current(c)->kind != TOK_EOF) {
        const Token* t = current(c);
        if (at_word(c, "uniforms")) {
            parse_uniforms(c);
        } else if (at_word(c, "depth")) {
            c->depth = 1;
            advance(c);
        } else if (at_word(c, "texture")) {
            parse_texture(c);
        } else if (at_word(c, "vertex")) {
            parse_vertex(c);
        } else if (at_word(c, "fragment")) {
            parse_fragment(c);
        } else {
            shader_error(c, t->line, t->column, "expected 'uniforms', 'texture', 'depth', 'vertex' or 'fragment', got '%s'",
                         t->text);
            // Skips one token at a time until a known word turns up.
            advance(c);
        }
    }
    // Checked only when nothing else went wrong, since a stage may be missing because of an error
    // already reported. The position 1, 1 is used because no token marks what is absent.
    if (c->errors == 0 && !(c->has_vertex && c->has_fragment))
        shader_error(c, 1, 1, "a shader file needs a vertex stage and a fragment stage");
    return c->errors;
}

// Releases what the compiler owns but not the compiler itself. The scope and the lists of
// uniforms, inputs, varyings, textures and locals point at the same symbols, so they must not be
// used afterwards.
void shader_free(ShaderCompiler* c) {
    free_block(&c->vertex_body);
    free_block(&c->fragment_body);
    for (uint64_t i = 0; i < c->symbol_count; i++) {
        free(c->symbols[i]->name);
        free(c->symbols[i]);
    }
    free(c->symbols);
    free(c->tokens);
    // With these reset and the two bodies emptied by free_block, a second call finds nothing left
    // to free.
    c->symbols = nullptr;
    c->tokens = nullptr;
    c->symbol_count = 0;
}
