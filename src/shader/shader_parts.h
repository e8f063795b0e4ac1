// The shader compiler's own records and the functions its files share: the
// parser (shader_parse.cpp) builds one ShaderCompiler from a token run, the
// checks (shader_check.cpp) type it as it goes, the text writers
// (shader_text.cpp) and the SPIR-V writer (spirv.cpp) read it, and the entry
// points (shader.cpp) tie them together.
#pragma once
#include <cstddef>
#include <cstdint>

#include "front/token.h"

enum ShaderType : int32_t {
    SHT_ERROR = 0,   // an expression that already failed: never a second message
    SHT_VOID,
    SHT_BOOL,
    SHT_F32,
    SHT_VEC2,
    SHT_VEC3,
    SHT_VEC4,
    SHT_MAT4,
    SHT_TEXTURE,
};

enum ShaderSymbolKind : int32_t {
    SHS_UNIFORM = 0,
    SHS_INPUT,
    SHS_VARYING,
    SHS_LOCAL,
    SHS_TEXTURE,
};

enum {
    SHADER_MAX_UNIFORMS = 64,
    SHADER_MAX_TEXTURES = 8,
    SHADER_MAX_INPUTS = 16,
    SHADER_MAX_VARYINGS = 16,
    SHADER_MAX_LOCALS = 256,
    SHADER_MAX_SCOPE = 256,
    SHADER_MAX_ARGS = 8,
    // How deeply expressions and ifs may nest (brackets, operators, calls,
    // selections, branches). It bounds the recursion of every walk over the
    // trees; a shader past it is refused.
    SHADER_MAX_NESTING = 1000,
};

struct ShaderSymbol {
    char* name;   // owned
    ShaderType type;
    ShaderSymbolKind kind;
    int32_t slot;   // index among the symbols of its kind (locals per stage)
    int32_t line, column;
};

enum ShaderExprKind : int32_t {
    SHE_NUMBER = 0,
    SHE_BOOL,
    SHE_NAME,
    SHE_CALL,
    SHE_BINARY,
    SHE_NEGATE,
    SHE_NOT,
    SHE_SELECT,
};

struct ShaderExpr {
    ShaderExprKind kind;
    ShaderType type;   // written by the checks
    int32_t line, column;
    int32_t height;    // 1 for a leaf, 1 + the highest child otherwise
    uint8_t refused;   // the parser reported it already: the checks give it the error type
    double number;
    uint8_t flag;            // the bool literal
    char* name;              // owned: the name or the called function
    ShaderSymbol* symbol;    // borrowed: the resolved symbol
    TokenKind op;            // SHE_BINARY: the operator's token kind
    ShaderExpr* left;        // SHE_BINARY; the operand of SHE_NEGATE, SHE_NOT, SHE_SELECT
    ShaderExpr* right;       // SHE_BINARY
    ShaderExpr* args[SHADER_MAX_ARGS];
    int32_t arg_count;
    uint8_t components[4];   // 0-3 for x y z w
    int32_t component_count;
};

enum ShaderStmtKind : int32_t {
    SHST_LOCAL = 0,
    SHST_ASSIGN,
    SHST_IF,
    SHST_RETURN,
    SHST_VARYING,
    SHST_DISCARD,
};

struct ShaderStmt;

// A growable array of owned statements (room for 8 at first, then doubled).
struct ShaderBlock {
    ShaderStmt* items;
    uint64_t count;
    uint64_t capacity;
};

struct ShaderStmt {
    ShaderStmtKind kind;
    int32_t line, column;
    ShaderSymbol* symbol;   // declared or assigned (borrowed)
    ShaderExpr* value;      // owned
    // SHST_IF: parallel arrays; a null condition is the final else.
    ShaderExpr** conditions;
    ShaderBlock* blocks;
    uint64_t branch_count;
    uint64_t branch_capacity;
};

struct ShaderCompiler {
    const char* file;   // borrowed: the source named in diagnostics
    Token* tokens;      // owned copy of the run, ending with an EOF token
    uint64_t token_count;
    uint64_t pos;
    int32_t errors;
    int32_t nesting;     // current nesting of expressions and ifs
    uint8_t too_deep;    // the nesting limit was hit: the rest is skipped
    ShaderSymbol** symbols;   // every symbol made, for freeing
    uint64_t symbol_count;
    uint64_t symbol_capacity;
    ShaderSymbol* uniforms[SHADER_MAX_UNIFORMS];
    int32_t uniform_count;
    ShaderSymbol* textures[SHADER_MAX_TEXTURES];
    int32_t texture_filters[SHADER_MAX_TEXTURES];   // 0 linear, 1 nearest
    int32_t texture_count;
    uint8_t depth;
    ShaderSymbol* inputs[SHADER_MAX_INPUTS];
    int32_t input_count;
    ShaderSymbol* varyings[SHADER_MAX_VARYINGS];
    int32_t varying_count;
    ShaderSymbol* locals[SHADER_MAX_LOCALS];
    int32_t local_count;
    ShaderSymbol* scope[SHADER_MAX_SCOPE];   // borrowed; searched newest first
    int32_t scope_len;
    ShaderBlock vertex_body;
    ShaderBlock fragment_body;
    uint8_t has_vertex;
    uint8_t has_fragment;
    int32_t stage;   // 0 vertex, 1 fragment
};

// ---- shader_parse.cpp ---------------------------------------------------------

// An owned copy of n tokens followed by an EOF token at the last token's place.
Token* shader_copy_tokens(const Token* tokens, size_t n);
// Parses the whole run; the error count.
int32_t shader_parse_file(ShaderCompiler* c);
void shader_error(ShaderCompiler* c, int32_t line, int32_t column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The newest symbol of that name in scope, or null.
ShaderSymbol* shader_lookup(ShaderCompiler* c, const char* name);
void shader_free(ShaderCompiler* c);

// ---- shader_check.cpp ---------------------------------------------------------

extern const char* const shader_type_names[9];
// Types the tree (children first), writing the type into every node.
ShaderType shader_check_expr(ShaderCompiler* c, ShaderExpr* e);
// True when every path through the block ends in a return or a discard; with
// returns_only, in a return.
bool shader_all_paths_return(const ShaderStmt* stmts, uint64_t n, bool returns_only);
bool shader_is_numeric(ShaderType t);
// 1 to 4 for f32 and the vectors, 0 otherwise.
int32_t shader_type_size(ShaderType t);

// ---- shader_text.cpp ------------------------------------------------------------

struct TextBuf {
    char* data;   // owned, NUL-terminated
    size_t length;
    size_t capacity;
};

void textbuf_printf(TextBuf* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
void textbuf_put(TextBuf* b, const char* text);
// The text, owned by the caller; the buffer is left empty.
char* textbuf_take(TextBuf* b);

char* shader_glsl(const ShaderCompiler* c, bool fragment);
char* shader_hlsl(const ShaderCompiler* c);

// ---- spirv.cpp ----------------------------------------------------------------

// The vertex or fragment module as an owned array of words.
uint32_t* spirv_module(const ShaderCompiler* c, bool fragment, size_t* out_count);
