// The SPIR-V writer: each stage of a checked shader as a SPIR-V 1.0 module of
// its own (Shader capability, Logical addressing, GLSL.std.450), written as
// 32-bit words. The layout matches the GLSL and HLSL texts: one uniform block
// at set 0, binding 0 with 16 bytes a member (64 for a mat4); textures at
// bindings 1, 2, ...; inputs and varyings at locations 0, 1, ...
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/memory.h"
#include "shader/shader_parts.h"

// ---- numbers of the SPIR-V format ------------------------------------------------------

enum SpirvOp : uint32_t {
    // An opcode goes into the low half of an instruction's first word. The values are fixed by the
    // format and can't be renumbered.
    OP_EXT_INST_IMPORT = 11,
    OP_EXT_INST = 12,
    OP_MEMORY_MODEL = 14,
    OP_ENTRY_POINT = 15,
    OP_EXECUTION_MODE = 16,
    OP_CAPABILITY = 17,
    OP_TYPE_VOID = 19,
    OP_TYPE_BOOL = 20,
    OP_TYPE_INT = 21,
    OP_TYPE_FLOAT = 22,
    OP_TYPE_VECTOR = 23,
    OP_TYPE_MATRIX = 24,
    OP_TYPE_IMAGE = 25,
    OP_TYPE_SAMPLED_IMAGE = 27,
    OP_TYPE_STRUCT = 30,
    OP_TYPE_POINTER = 32,
    OP_TYPE_FUNCTION = 33,
    OP_CONSTANT_TRUE = 41,
    OP_CONSTANT_FALSE = 42,
    OP_CONSTANT = 43,
    OP_FUNCTION = 54,
    OP_FUNCTION_END = 56,
    OP_VARIABLE = 59,
    OP_LOAD = 61,
    OP_STORE = 62,
    OP_ACCESS_CHAIN = 65,
    OP_DECORATE = 71,
    OP_MEMBER_DECORATE = 72,
    OP_VECTOR_SHUFFLE = 79,
    OP_COMPOSITE_CONSTRUCT = 80,
    OP_COMPOSITE_EXTRACT = 81,
    OP_IMAGE_SAMPLE_IMPLICIT_LOD = 87,
    OP_FNEGATE = 127,
    OP_FADD = 129,
    OP_FSUB = 131,
    OP_FMUL = 133,
    OP_FDIV = 136,
    OP_VECTOR_TIMES_SCALAR = 142,
    OP_MATRIX_TIMES_SCALAR = 143,
    OP_VECTOR_TIMES_MATRIX = 144,
    OP_MATRIX_TIMES_VECTOR = 145,
    OP_MATRIX_TIMES_MATRIX = 146,
    OP_DOT = 148,
    OP_LOGICAL_OR = 166,
    OP_LOGICAL_AND = 167,
    OP_LOGICAL_NOT = 168,
    // The FORD comparisons are ordered: with a NaN on either side the result is false, for
    // not-equal as well.
    OP_FORD_EQUAL = 180,
    OP_FORD_NOT_EQUAL = 182,
    OP_FORD_LESS_THAN = 184,
    OP_FORD_GREATER_THAN = 186,
    OP_FORD_LESS_THAN_EQUAL = 188,
    OP_FORD_GREATER_THAN_EQUAL = 190,
    OP_SELECTION_MERGE = 247,
    OP_LABEL = 248,
    OP_BRANCH = 249,
    OP_BRANCH_CONDITIONAL = 250,
    OP_KILL = 252,
    OP_RETURN = 253,
    OP_UNREACHABLE = 255,
};

enum : uint32_t {
    // These belong to separate numberings of the format, so equal values don't clash: 7 is an
    // execution mode, a storage class or a decoration depending on the operand it fills.
    SPIRV_MAGIC = 0x07230203,
    SPIRV_VERSION_1_0 = 0x00010000,
    CAPABILITY_SHADER = 1,
    ADDRESSING_LOGICAL = 0,
    MEMORY_MODEL_GLSL450 = 1,
    EXECUTION_MODEL_VERTEX = 0,
    EXECUTION_MODEL_FRAGMENT = 4,
    EXECUTION_MODE_ORIGIN_UPPER_LEFT = 7,
    STORAGE_UNIFORM_CONSTANT = 0,
    STORAGE_INPUT = 1,
    STORAGE_UNIFORM = 2,
    STORAGE_OUTPUT = 3,
    STORAGE_FUNCTION = 7,
    DECORATION_BLOCK = 2,
    DECORATION_COL_MAJOR = 5,
    DECORATION_MATRIX_STRIDE = 7,
    DECORATION_BUILT_IN = 11,
    DECORATION_LOCATION = 30,
    DECORATION_BINDING = 33,
    DECORATION_DESCRIPTOR_SET = 34,
    DECORATION_OFFSET = 35,
    BUILT_IN_POSITION = 0,
    DIM_2D = 1,
    CONTROL_NONE = 0,
};

// GLSL.std.450 extended instructions.
enum : uint32_t {
    // These are the instruction operand of OP_EXT_INST and mean something only together with the
    // set imported as ID_GLSL_STD.
    GLSL_FABS = 4,
    GLSL_FLOOR = 8,
    GLSL_FRACT = 10,
    GLSL_SIN = 13,
    GLSL_COS = 14,
    GLSL_TAN = 15,
    GLSL_POW = 26,
    GLSL_EXP = 27,
    GLSL_LOG = 28,
    GLSL_SQRT = 31,
    GLSL_FMIN = 37,
    GLSL_FMAX = 40,
    GLSL_FCLAMP = 43,
    GLSL_FMIX = 46,
    GLSL_STEP = 48,
    GLSL_SMOOTH_STEP = 49,
    GLSL_LENGTH = 66,
    GLSL_CROSS = 68,
    GLSL_NORMALIZE = 69,
};

// Fixed ids of every module.
enum : uint32_t {
    // Constant ids let any code name a basic type without a lookup. Each one needs exactly one
    // declaration in spirv_module, and a new one has to push ID_FIRST_FREE up, or new_id would
    // hand out the same number. Id 0 is not valid in SPIR-V, which lets a zero stand for "not made
    // yet".
    ID_GLSL_STD = 1,
    ID_VOID = 2,
    ID_BOOL = 3,
    ID_F32 = 4,
    ID_I32 = 5,
    ID_VEC2 = 6,
    ID_VEC3 = 7,
    ID_VEC4 = 8,
    ID_MAT4 = 9,
    ID_FN_VOID = 10,
    ID_TRUE = 11,
    ID_FALSE = 12,
    ID_FIRST_FREE = 13,
};

// ---- the builder ---------------------------------------------------------------------

namespace {

// A growable array of words; items is owned and is null until the first push.
struct WordVec {
    uint32_t* items;
    size_t count;
    size_t capacity;
};

// For a float constant the key is its bit pattern, for an integer its value.
struct ConstEntry {
    uint32_t key;
    uint32_t id;
};

// The state of one module while it is written. It must start zeroed, since the counts, the caches
// and the id tables all take 0 as empty.
struct SpirvBuilder {
    uint32_t next_id;
    // SPIR-V wants decorations first, then types, constants and global variables, then functions.
    // Writing the body still finds new constants and pointer types, so the three sections grow
    // side by side and are joined at the end.
    WordVec annotations, globals, body;
    // The caches only save repeats. Once one is full, further constants are still written, perhaps
    // more than once, which SPIR-V allows for constants.
    ConstEntry f32_consts[256];
    int32_t f32_count;
    ConstEntry i32_consts[64];
    int32_t i32_count;
    uint32_t pointer_types[8][8];   // [storage class][ShaderType]
    uint32_t block_type, block_pointer, block_var;
    uint32_t image_type, sampled_image_type, sampled_image_pointer;
    // The variable tables are indexed by symbol slot and hold the id of the variable, not of its
    // value.
    uint32_t texture_vars[SHADER_MAX_TEXTURES];
    uint32_t input_vars[SHADER_MAX_INPUTS];
    uint32_t varying_vars[SHADER_MAX_VARYINGS];
    uint32_t local_vars[SHADER_MAX_LOCALS];
    uint32_t position_var, colour_var, function;
    int32_t stage;
    // True while the last label in the body has no terminator yet. Every instruction in a function
    // has to lie between the two, so whoever writes a label or a terminator has to keep this up to
    // date.
    bool block_open;
};

}  // namespace

static void spirv_push(WordVec* v, uint32_t word) {
    if (v->count == v->capacity) {
        v->capacity = v->capacity ? v->capacity * 2 : 256;
        v->items = (uint32_t*)xrealloc(v->items, v->capacity * sizeof(uint32_t));
    }
    v->items[v->count++] = word;
}

static void spirv_push_inst(WordVec* v, uint32_t opcode, uint32_t n, const uint32_t* operands) {
    // The high half counts the words of the instruction, this one included. OP_LOAD with 3
    // operands starts with 4 << 16 | 61, which is 0x0004003D.
    spirv_push(v, (n + 1) << 16 | opcode);
    for (uint32_t i = 0; i < n; i++) spirv_push(v, operands[i]);
}

// The instruction with the operands listed; a short way to write the fixed shapes.
static void emit(WordVec* v, uint32_t opcode, std::initializer_list<uint32_t> operands) {
    spirv_push_inst(v, opcode, (uint32_t)operands.size(), operands.begin());
}

// The words of a literal string: its bytes and a NUL, four to a word, little-endian.
static size_t string_words(const char* text, uint32_t* out, size_t room) {
    // "main" is 4 bytes and a NUL, so (5 + 3) / 4 = 2 words: 0x6E69616D and 0. The return value is
    // the number of words needed, even when room is smaller and the rest is not written.
    size_t n = strlen(text) + 1, words = (n + 3) / 4;
    for (size_t w = 0; w < words && w < room; w++) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; k++) {
            size_t i = w * 4 + k;
            // Only the characters are copied; the NUL and the padding are the zero bits word
            // started with.
            if (i < n - 1) word |= (uint32_t)(uint8_t)text[i] << (8 * k);
        }
        out[w] = word;
    }
    return words;
}

static uint32_t new_id(SpirvBuilder* b) {
    // Ids rise by one without gaps, so next_id is also the bound that the header needs in the end.
    return b->next_id++;
}

static uint32_t spirv_type_id(ShaderType t) {
    switch (t) {
    case SHT_VOID: return ID_VOID;
    case SHT_BOOL: return ID_BOOL;
    case SHT_F32: return ID_F32;
    case SHT_VEC2: return ID_VEC2;
    case SHT_VEC3: return ID_VEC3;
    case SHT_VEC4: return ID_VEC4;
    case SHT_MAT4: return ID_MAT4;
    default: return ID_F32;
    }
}

static uint32_t spirv_pointer_type(SpirvBuilder* b, uint32_t storage, ShaderType t) {
    // Storage classes up to STORAGE_FUNCTION and types up to SHT_MAT4 each have a cell of their
    // own; the masks keep the index inside the table.
    uint32_t* slot = &b->pointer_types[storage & 7][(uint32_t)t & 7];
    // A pointer type is declared on first use and then shared. Two declarations would count as two
    // different types, and a variable has to match its pointer type exactly.
    if (!*slot) {
        *slot = new_id(b);
        emit(&b->globals, OP_TYPE_POINTER, {*slot, storage, spirv_type_id(t)});
    }
    return *slot;
}

static uint32_t spirv_const_f32(SpirvBuilder* b, double value) {
    // The value is rounded to 32 bits before the lookup, so numbers that become the same float
    // share one constant.
    float f = (float)value;
    uint32_t bits;
    // Comparing bits and not values keeps 0.0 and -0.0 apart and lets a NaN find itself. 1.0 has
    // the key 0x3F800000.
    memcpy(&bits, &f, 4);
    for (int32_t i = 0; i < b->f32_count; i++)
        if (b->f32_consts[i].key == bits) return b->f32_consts[i].id;
    uint32_t id = new_id(b);
    // Constants go to the globals even when a statement asks for them, because none may be
    // declared inside a function.
    emit(&b->globals, OP_CONSTANT, {ID_F32, id, bits});
    if (b->f32_count < 256) b->f32_consts[b->f32_count++] = ConstEntry{bits, id};
    return id;
}

static uint32_t spirv_const_i32(SpirvBuilder* b, int32_t value) {
    // The integers asked for are uniform slots, and a shader holds at most 64 uniforms, so the
    // table has room for each of them.
    for (int32_t i = 0; i < b->i32_count; i++)
        if (b->i32_consts[i].key == (uint32_t)value) return b->i32_consts[i].id;
    uint32_t id = new_id(b);
    emit(&b->globals, OP_CONSTANT, {ID_I32, id, (uint32_t)value});
    if (b->i32_count < 64) b->i32_consts[b->i32_count++] = ConstEntry{(uint32_t)value, id};
    return id;
}

// A vector of the scalar repeated.
static uint32_t spirv_splat(SpirvBuilder* b, uint32_t value, ShaderType vector) {
    uint32_t id = new_id(b);
    int32_t n = shader_type_size(vector);
    // All four copies are filled in, but only 2 + n operands are written: 5 for a vec3.
    uint32_t words[6] = {spirv_type_id(vector), id, value, value, value, value};
    spirv_push_inst(&b->body, OP_COMPOSITE_CONSTRUCT, (uint32_t)(2 + n), words);
    return id;
}

// ---- expressions -------------------------------------------------------------------

static uint32_t spirv_expr(SpirvBuilder* b, const ShaderExpr* e);

static uint32_t load(SpirvBuilder* b, ShaderType t, uint32_t pointer) {
    uint32_t id = new_id(b);
    emit(&b->body, OP_LOAD, {spirv_type_id(t), id, pointer});
    return id;
}

static uint32_t uniform_value(SpirvBuilder* b, const ShaderSymbol* s) {
    // The block stores whole vectors or matrices, so the member is loaded in its stored type and
    // then cut down to the type of the symbol.
    ShaderType member = s->type == SHT_MAT4 ? SHT_MAT4 : SHT_VEC4;
    uint32_t pointer_type = spirv_pointer_type(b, STORAGE_UNIFORM, member);
    // The index into a struct has to be a constant instruction, not a bare number.
    uint32_t index = spirv_const_i32(b, s->slot);
    uint32_t pointer = new_id(b);
    emit(&b->body, OP_ACCESS_CHAIN, {pointer_type, pointer, b->block_var, index});
    uint32_t value = load(b, member, pointer);
    // The other scalars and vectors are taken from the front of the stored vector: an f32 is
    // component 0.
    if (s->type == SHT_F32) {
        uint32_t id = new_id(b);
        emit(&b->body, OP_COMPOSITE_EXTRACT, {ID_F32, id, value, 0});
        return id;
    }
    if (s->type == SHT_VEC2 || s->type == SHT_VEC3) {
        uint32_t id = new_id(b);
        // A shuffle numbers the components of both its operands in one row, 0 to 3 and 4 to 7. The
        // same vector fills both places, and the indices stay in the first.
        if (s->type == SHT_VEC2)
            emit(&b->body, OP_VECTOR_SHUFFLE, {ID_VEC2, id, value, value, 0, 1});
        else
            emit(&b->body, OP_VECTOR_SHUFFLE, {ID_VEC3, id, value, value, 0, 1, 2});
        return id;
    }
    return value;
}

static uint32_t symbol_value(SpirvBuilder* b, const ShaderSymbol* s) {
    switch (s->kind) {
    case SHS_UNIFORM: return uniform_value(b, s);
    // Each use of a name loads it again, so it sees the latest store and needs no tracking of
    // values across branches.
    case SHS_INPUT: return load(b, s->type, b->input_vars[s->slot]);
    case SHS_VARYING: return load(b, s->type, b->varying_vars[s->slot]);
    case SHS_LOCAL: return load(b, s->type, b->local_vars[s->slot]);
    // A texture has no value as an expression; spirv_call reads its variable directly.
    case SHS_TEXTURE: break;
    }
    return 0;
}

// Names are searched one by one, so the order of the entries is free. The vector constructors,
// sample and dot are handled before the search and are not listed.
static const struct {
    const char* name;
    uint32_t instruction;
} glsl_std_names[19] = {
    {"abs", GLSL_FABS},       {"floor", GLSL_FLOOR},  {"fract", GLSL_FRACT},    {"sin", GLSL_SIN},
    {"cos", GLSL_COS},        {"tan", GLSL_TAN},      {"pow", GLSL_POW},        {"exp", GLSL_EXP},
    {"log", GLSL_LOG},        {"sqrt", GLSL_SQRT},    {"min", GLSL_FMIN},       {"max", GLSL_FMAX},
    {"clamp", GLSL_FCLAMP},   {"mix", GLSL_FMIX},     {"step", GLSL_STEP},      {"smoothstep", GLSL_SMOOTH_STEP},
    {"length", GLSL_LENGTH},  {"cross", GLSL_CROSS},  {"normalize", GLSL_NORMALIZE},
};

static uint32_t spirv_call(SpirvBuilder* b, const ShaderExpr* e) {
    // The number only tells a constructor from other calls; the size written comes from the type
    // of the expression.
    int32_t n = strcmp(e->name, "vec2") == 0 ? 2 : strcmp(e->name, "vec3") == 0 ? 3 : strcmp(e->name, "vec4") == 0 ? 4 : 0;
    uint32_t args[SHADER_MAX_ARGS];
    if (n) {
        if (e->arg_count == 1 && e->args[0]->type == SHT_F32) return spirv_splat(b, spirv_expr(b, e->args[0]), e->type);
        // A vector of the very type needs no construction (and SPIR-V allows none of one part).
        if (e->arg_count == 1) return spirv_expr(b, e->args[0]);
        // The parts may be vectors themselves: vec4(v, 1.0) with a vec3 v passes two parts, and
        // SPIR-V joins their components in order. Each part is written to the body before the
        // instruction that uses its id.
        for (int32_t i = 0; i < e->arg_count; i++) args[i] = spirv_expr(b, e->args[i]);
        uint32_t id = new_id(b);
        uint32_t words[2 + SHADER_MAX_ARGS] = {spirv_type_id(e->type), id};
        for (int32_t i = 0; i < e->arg_count; i++) words[2 + i] = args[i];
        spirv_push_inst(&b->body, OP_COMPOSITE_CONSTRUCT, (uint32_t)(2 + e->arg_count), words);
        return id;
    }
    if (strcmp(e->name, "sample") == 0) {
        uint32_t image = new_id(b);
        // The slot picks the variable that add_textures made, and the load yields image and
        // sampler combined. Both the variables and the derivatives that choose the mip level exist
        // only in the fragment stage.
        emit(&b->body, OP_LOAD, {b->sampled_image_type, image, b->texture_vars[e->args[0]->symbol->slot]});
        uint32_t uv = spirv_expr(b, e->args[1]);
        uint32_t id = new_id(b);
        emit(&b->body, OP_IMAGE_SAMPLE_IMPLICIT_LOD, {ID_VEC4, id, image, uv});
        return id;
    }
    // The arguments are written first, left to right, so that their ids are defined before the
    // instruction that takes them.
    for (int32_t i = 0; i < e->arg_count; i++) args[i] = spirv_expr(b, e->args[i]);
    if (strcmp(e->name, "dot") == 0) {
        uint32_t id = new_id(b);
        // OpDot takes vectors only: the dot product of two scalars is their product.
        emit(&b->body, e->args[0]->type == SHT_F32 ? OP_FMUL : OP_DOT, {ID_F32, id, args[0], args[1]});
        return id;
    }
    // The extended instructions used here want operands of the same type as the result, so a
    // number beside vectors is repeated: mix(a, b, 0.5) on vec3 gets a vec3 of 0.5. This is the
    // same widening the text writer does.
    if (shader_type_size(e->type) > 1 && strcmp(e->name, "length") != 0)
        for (int32_t i = 0; i < e->arg_count; i++)
            if (e->args[i]->type == SHT_F32) args[i] = spirv_splat(b, args[i], e->type);
    uint32_t instruction = 0;
    for (const auto& f : glsl_std_names)
        if (strcmp(f.name, e->name) == 0) instruction = f.instruction;
    uint32_t id = new_id(b);
    // The fixed operands are result type, result id, instruction set and instruction, followed by
    // the arguments: clamp has 4 + 3 = 7.
    uint32_t words[4 + SHADER_MAX_ARGS] = {spirv_type_id(e->type), id, ID_GLSL_STD, instruction};
    for (int32_t i = 0; i < e->arg_count; i++) words[4 + i] = args[i];
    spirv_push_inst(&b->body, OP_EXT_INST, (uint32_t)(4 + e->arg_count), words);
    return id;
}

static uint32_t comparison_op(TokenKind op) {
    // The result 0 means the operator is arithmetic, which spirv_binary then settles by the
    // operand types. The logical operators are plain instructions on two finished values, with no
    // branch around the right side.
    switch (op) {
    case TOK_EQEQ: return OP_FORD_EQUAL;
    case TOK_BANGEQ: return OP_FORD_NOT_EQUAL;
    case TOK_LT: return OP_FORD_LESS_THAN;
    case TOK_GT: return OP_FORD_GREATER_THAN;
    case TOK_LTEQ: return OP_FORD_LESS_THAN_EQUAL;
    case TOK_GTEQ: return OP_FORD_GREATER_THAN_EQUAL;
    case TOK_AMPAMP: return OP_LOGICAL_AND;
    case TOK_PIPEPIPE: return OP_LOGICAL_OR;
    default: return 0;
    }
}

static uint32_t spirv_binary(SpirvBuilder* b, const ShaderExpr* e) {
    // Both sides are written in full, left then right, before the operation itself.
    uint32_t l = spirv_expr(b, e->left), r = spirv_expr(b, e->right);
    ShaderType lt = e->left->type, rt = e->right->type;
    uint32_t type = spirv_type_id(e->type);
    uint32_t op = comparison_op(e->op);
    if (!op && e->op == TOK_STAR) {
        // SPIR-V has a separate multiplication for each pairing. The tests run from the special to
        // the general: once the vector and matrix pairs are taken, a remaining matrix is being
        // scaled, unequal types are a vector and a number, and equal types multiply component by
        // component.
        if (lt == SHT_MAT4 && rt == SHT_VEC4) op = OP_MATRIX_TIMES_VECTOR;
        else if (lt == SHT_VEC4 && rt == SHT_MAT4) op = OP_VECTOR_TIMES_MATRIX;
        else if (lt == SHT_MAT4 && rt == SHT_MAT4) op = OP_MATRIX_TIMES_MATRIX;
        else if (lt == SHT_MAT4 || rt == SHT_MAT4) op = OP_MATRIX_TIMES_SCALAR;
        else if (lt != rt) op = OP_VECTOR_TIMES_SCALAR;
        else op = OP_FMUL;
        // Scaling takes the number as its second operand, so 2.0 * v is written as v times 2.0.
        // The order makes no difference to the product.
        if ((op == OP_MATRIX_TIMES_SCALAR || op == OP_VECTOR_TIMES_SCALAR) && lt == SHT_F32) {
            uint32_t swap = l;   // the matrix or the vector comes first
            l = r;
            r = swap;
        }
    } else if (!op) {
        // Addition, subtraction and division have no form with one number, so it is repeated to
        // the other side's type. The sides are not swapped, as that would change 1.0 - v or 1.0 /
        // v.
        if (lt == SHT_F32 && rt != SHT_F32) l = spirv_splat(b, l, rt);
        if (rt == SHT_F32 && lt != SHT_F32) r = spirv_splat(b, r, lt);
        op = e->op == TOK_PLUS ? OP_FADD : e->op == TOK_MINUS ? OP_FSUB : OP_FDIV;
    }
    uint32_t id = new_id(b);
    emit(&b->body, op, {type, id, l, r});
    return id;
}

static uint32_t spirv_expr(SpirvBuilder* b, const ShaderExpr* e) {
    switch (e->kind) {
    // Numbers and bool literals add nothing to the body; the id of a module-wide constant is the
    // result.
    case SHE_NUMBER: return spirv_const_f32(b, e->number);
    case SHE_BOOL: return e->flag ? ID_TRUE : ID_FALSE;
    case SHE_NAME: return symbol_value(b, e->symbol);
    case SHE_CALL: return spirv_call(b, e);
    case SHE_BINARY: return spirv_binary(b, e);
    case SHE_NEGATE: {
        uint32_t v = spirv_expr(b, e->left);
        // OpFNegate takes numbers and vectors only, so a matrix is multiplied by -1 instead.
        if (e->type == SHT_MAT4) {
            uint32_t minus_one = spirv_const_f32(b, -1.0);
            uint32_t id = new_id(b);
            emit(&b->body, OP_MATRIX_TIMES_SCALAR, {ID_MAT4, id, v, minus_one});
            return id;
        }
        uint32_t id = new_id(b);
        emit(&b->body, OP_FNEGATE, {spirv_type_id(e->type), id, v});
        return id;
    }
    case SHE_NOT: {
        uint32_t v = spirv_expr(b, e->left);
        uint32_t id = new_id(b);
        emit(&b->body, OP_LOGICAL_NOT, {ID_BOOL, id, v});
        return id;
    }
    case SHE_SELECT: {
        uint32_t v = spirv_expr(b, e->left);
        uint32_t id = new_id(b);
        // There is no vector of one component, so a single one is extracted as a number; two or
        // more make a shuffle.
        if (e->component_count == 1) {
            emit(&b->body, OP_COMPOSITE_EXTRACT, {ID_F32, id, v, e->components[0]});
            return id;
        }
        // Four fixed operands and up to four indices fill the array. The vector is given twice, as
        // a shuffle needs two operands: .zx writes the indices 2 and 0, six operands in all.
        uint32_t words[8] = {spirv_type_id(e->type), id, v, v};
        for (int32_t i = 0; i < e->component_count; i++) words[4 + i] = e->components[i];
        spirv_push_inst(&b->body, OP_VECTOR_SHUFFLE, (uint32_t)(4 + e->component_count), words);
        return id;
    }
    }
    return 0;
}

// ---- statements ----------------------------------------------------------------------

static uint32_t variable_of(const SpirvBuilder* b, const ShaderSymbol* s) {
    // Only varyings and locals are expected as targets: whatever is not a varying is looked up
    // among the locals by its slot.
    return s->kind == SHS_VARYING ? b->varying_vars[s->slot] : b->local_vars[s->slot];
}

static void open_block(SpirvBuilder* b) {
    // Statements that follow a return or a discard still need a block to stand in. They get a
    // fresh label that nothing jumps to, which SPIR-V accepts.
    if (b->block_open) return;
    emit(&b->body, OP_LABEL, {new_id(b)});
    b->block_open = true;
}

static void spirv_block(SpirvBuilder* b, const ShaderStmt* stmts, uint64_t n) {
    // On return block_open tells the caller whether control can run off the end of these
    // statements; the branches of an if depend on that.
    for (uint64_t i = 0; i < n; i++) {
        const ShaderStmt* s = &stmts[i];
        // Skipped before open_block, so a varying declaration after a return does not start an
        // empty block.
        if (s->kind == SHST_VARYING) continue;
        open_block(b);
        switch (s->kind) {
        case SHST_LOCAL:
        case SHST_ASSIGN: {
            uint32_t v = spirv_expr(b, s->value);
            emit(&b->body, OP_STORE, {variable_of(b, s->symbol), v});
            break;
        }
        case SHST_RETURN: {
            uint32_t v = spirv_expr(b, s->value);
            // The entry function returns nothing; its result is stored in the output variable. The
            // position is stored as it is, without the depth rescaling of the GLSL text.
            emit(&b->body, OP_STORE, {b->stage == 0 ? b->position_var : b->colour_var, v});
            emit(&b->body, OP_RETURN, {});
            // The return has ended the block, so nothing more may be added to it.
            b->block_open = false;
            break;
        }
        case SHST_DISCARD:
            emit(&b->body, OP_KILL, {});
            b->block_open = false;
            break;
        case SHST_IF: {
            // An else-if chain becomes nested selections: each else block holds the next
            // condition. The merge labels are collected on the way in and written on the way out.
            uint32_t merges[64];
            // Up to 64 branches use the array on the stack; a longer chain gets a heap array,
            // freed after the merges are written.
            uint32_t* merge = s->branch_count <= 64 ? merges : (uint32_t*)xmalloc(s->branch_count * sizeof(uint32_t));
            // Counts the branches that have a condition; a final else adds no merge label of its
            // own.
            uint64_t conditional = 0;
            for (uint64_t k = 0; k < s->branch_count; k++) {
                if (!s->conditions[k]) {
                    // The final else goes straight into the else block opened by the last
                    // condition.
                    spirv_block(b, s->blocks[k].items, s->blocks[k].count);
                    break;
                }
                open_block(b);
                uint32_t condition = spirv_expr(b, s->conditions[k]);
                uint32_t then_label = new_id(b), else_label = new_id(b), merge_label = new_id(b);
                merge[conditional++] = merge_label;
                // The merge instruction has to stand directly before the conditional branch, so
                // the condition is computed before both.
                emit(&b->body, OP_SELECTION_MERGE, {merge_label, CONTROL_NONE});
                emit(&b->body, OP_BRANCH_CONDITIONAL, {condition, then_label, else_label});
                emit(&b->body, OP_LABEL, {then_label});
                b->block_open = true;
                spirv_block(b, s->blocks[k].items, s->blocks[k].count);
                // A branch that ended in a return or a discard already has its terminator, and a
                // block may have only one.
                if (b->block_open) emit(&b->body, OP_BRANCH, {merge_label});
                emit(&b->body, OP_LABEL, {else_label});
                // The else block stays open for the next condition, the final else or, when
                // neither follows, the jump to the merge label.
                b->block_open = true;
            }
            // The innermost selection closes first. For two conditions this visits 1 and then 0:
            // the last else block jumps to merge 1, and the block of merge 1 jumps to merge 0.
            // Testing before the decrement keeps the unsigned counter from passing 0.
            for (uint64_t k = conditional; k-- > 0;) {
                if (b->block_open) emit(&b->body, OP_BRANCH, {merge[k]});
                // The label is written even when no branch reaches it, because the selection has
                // already named it as its merge block.
                emit(&b->body, OP_LABEL, {merge[k]});
                b->block_open = true;
            }
            if (merge != merges) free(merge);
            break;
        }
        case SHST_VARYING: break;
        }
    }
}

// Every local declared in the body, depth first in order of appearance.
static void declare_locals(SpirvBuilder* b, const ShaderStmt* stmts, uint64_t n) {
    // SPIR-V allows function variables only at the start of the first block, so this has to run
    // after the first label and before any statement. Locals inside ifs are lifted there too;
    // their slots keep them apart.
    for (uint64_t i = 0; i < n; i++) {
        const ShaderStmt* s = &stmts[i];
        if (s->kind == SHST_LOCAL) {
            uint32_t pointer = spirv_pointer_type(b, STORAGE_FUNCTION, s->symbol->type);
            uint32_t id = new_id(b);
            emit(&b->body, OP_VARIABLE, {pointer, id, STORAGE_FUNCTION});
            // From here on spirv_block finds the variable by slot; a local not visited here would
            // be stored to id 0.
            b->local_vars[s->symbol->slot] = id;
        } else if (s->kind == SHST_IF) {
            for (uint64_t k = 0; k < s->branch_count; k++) declare_locals(b, s->blocks[k].items, s->blocks[k].count);
        }
    }
}

// ---- the module ---------------------------------------------------------------------

static uint32_t add_variable(SpirvBuilder* b, uint32_t storage, ShaderType t) {
    uint32_t pointer = spirv_pointer_type(b, storage, t);
    // The caller has to keep the id, for decorations, for the entry point's interface and for
    // later loads and stores.
    uint32_t id = new_id(b);
    emit(&b->globals, OP_VARIABLE, {pointer, id, storage});
    return id;
}

static void add_uniform_block(SpirvBuilder* b, const ShaderCompiler* c) {
    // The first word is the id of the struct itself, followed by one type for each member.
    uint32_t members[SHADER_MAX_UNIFORMS + 1];
    uint32_t offset = 0;
    b->block_type = new_id(b);
    members[0] = b->block_type;
    for (int32_t i = 0; i < c->uniform_count; i++) {
        bool matrix = c->uniforms[i]->type == SHT_MAT4;
        // These types must agree with what uniform_value loads.
        members[1 + i] = matrix ? ID_MAT4 : ID_VEC4;
        // Offsets are running sums: an f32, a mat4 and a vec2 lie at 0, 16 and 80.
        emit(&b->annotations, OP_MEMBER_DECORATE, {b->block_type, (uint32_t)i, DECORATION_OFFSET, offset});
        if (matrix) {
            // A matrix member has to state its layout: columns one after another, 16 bytes apart.
            emit(&b->annotations, OP_MEMBER_DECORATE, {b->block_type, (uint32_t)i, DECORATION_COL_MAJOR});
            emit(&b->annotations, OP_MEMBER_DECORATE, {b->block_type, (uint32_t)i, DECORATION_MATRIX_STRIDE, 16});
        }
        offset += matrix ? 64 : 16;
    }
    // Written after the loop, when the member list is complete; the decorations may name the
    // struct earlier because they are a section of their own.
    spirv_push_inst(&b->globals, OP_TYPE_STRUCT, (uint32_t)(1 + c->uniform_count), members);
    emit(&b->annotations, OP_DECORATE, {b->block_type, DECORATION_BLOCK});
    b->block_pointer = new_id(b);
    emit(&b->globals, OP_TYPE_POINTER, {b->block_pointer, STORAGE_UNIFORM, b->block_type});
    b->block_var = new_id(b);
    emit(&b->globals, OP_VARIABLE, {b->block_pointer, b->block_var, STORAGE_UNIFORM});
    emit(&b->annotations, OP_DECORATE, {b->block_var, DECORATION_DESCRIPTOR_SET, 0});
    emit(&b->annotations, OP_DECORATE, {b->block_var, DECORATION_BINDING, 0});
}

static void add_textures(SpirvBuilder* b, const ShaderCompiler* c) {
    b->image_type = new_id(b);
    // The operands after the dimension say not a depth image, not an array, not multisampled, used
    // with a sampler, and no stated format.
    emit(&b->globals, OP_TYPE_IMAGE, {b->image_type, ID_F32, DIM_2D, 0, 0, 0, 1, 0});
    b->sampled_image_type = new_id(b);
    emit(&b->globals, OP_TYPE_SAMPLED_IMAGE, {b->sampled_image_type, b->image_type});
    b->sampled_image_pointer = new_id(b);
    // Made by hand because the cache in spirv_pointer_type is keyed by ShaderType and has no id
    // for a sampled image.
    emit(&b->globals, OP_TYPE_POINTER, {b->sampled_image_pointer, STORAGE_UNIFORM_CONSTANT, b->sampled_image_type});
    for (int32_t i = 0; i < c->texture_count; i++) {
        uint32_t id = new_id(b);
        emit(&b->globals, OP_VARIABLE, {b->sampled_image_pointer, id, STORAGE_UNIFORM_CONSTANT});
        emit(&b->annotations, OP_DECORATE, {id, DECORATION_DESCRIPTOR_SET, 0});
        // Binding 0 belongs to the uniform block even when the shader has none, so texture 0 is at
        // binding 1 and texture 7 at binding 8.
        emit(&b->annotations, OP_DECORATE, {id, DECORATION_BINDING, (uint32_t)i + 1});
        b->texture_vars[i] = id;
    }
}

static void append(WordVec* out, const WordVec* part) {
    // The words are copied, so part still owns its array and has to be freed separately.
    for (size_t i = 0; i < part->count; i++) spirv_push(out, part->items[i]);
}

uint32_t* spirv_module(const ShaderCompiler* c, bool fragment, size_t* out_count) {
    SpirvBuilder* b = (SpirvBuilder*)xcalloc(1, sizeof(SpirvBuilder));
    // Has to be set before the first new_id, as the ids below it are the fixed ones.
    b->next_id = ID_FIRST_FREE;
    b->stage = fragment ? 1 : 0;
    WordVec* g = &b->globals;
    // A type must be declared before another one uses it, so the scalars come first, then the
    // vectors, and the matrix after ID_VEC4. All are declared, used or not.
    emit(g, OP_TYPE_VOID, {ID_VOID});
    emit(g, OP_TYPE_BOOL, {ID_BOOL});
    emit(g, OP_TYPE_FLOAT, {ID_F32, 32});
    emit(g, OP_TYPE_INT, {ID_I32, 32, 1});
    emit(g, OP_TYPE_VECTOR, {ID_VEC2, ID_F32, 2});
    emit(g, OP_TYPE_VECTOR, {ID_VEC3, ID_F32, 3});
    emit(g, OP_TYPE_VECTOR, {ID_VEC4, ID_F32, 4});
    emit(g, OP_TYPE_MATRIX, {ID_MAT4, ID_VEC4, 4});
    emit(g, OP_TYPE_FUNCTION, {ID_FN_VOID, ID_VOID});
    emit(g, OP_CONSTANT_TRUE, {ID_BOOL, ID_TRUE});
    emit(g, OP_CONSTANT_FALSE, {ID_BOOL, ID_FALSE});
    if (c->uniform_count) add_uniform_block(b, c);
    if (fragment && c->texture_count) add_textures(b, c);

    // The entry point must list the input and output variables it uses; in SPIR-V 1.0 uniforms and
    // textures are not part of that list. The extra place is for the position or the colour.
    uint32_t interface[SHADER_MAX_INPUTS + SHADER_MAX_VARYINGS + 1];
    uint32_t interface_count = 0;
    if (!fragment) {
        for (int32_t i = 0; i < c->input_count; i++) {
            b->input_vars[i] = add_variable(b, STORAGE_INPUT, c->inputs[i]->type);
            emit(&b->annotations, OP_DECORATE, {b->input_vars[i], DECORATION_LOCATION, (uint32_t)i});
            interface[interface_count++] = b->input_vars[i];
        }
        for (int32_t i = 0; i < c->varying_count; i++) {
            // The same index gives the location in both modules, here for an output and in the
            // fragment stage for an input. Locations alone connect the stages, so both have to use
            // the same varying list.
            b->varying_vars[i] = add_variable(b, STORAGE_OUTPUT, c->varyings[i]->type);
            emit(&b->annotations, OP_DECORATE, {b->varying_vars[i], DECORATION_LOCATION, (uint32_t)i});
            interface[interface_count++] = b->varying_vars[i];
        }
        b->position_var = add_variable(b, STORAGE_OUTPUT, SHT_VEC4);
        // The position is found by its built-in role and so has no location.
        emit(&b->annotations, OP_DECORATE, {b->position_var, DECORATION_BUILT_IN, BUILT_IN_POSITION});
        interface[interface_count++] = b->position_var;
    } else {
        for (int32_t i = 0; i < c->varying_count; i++) {
            b->varying_vars[i] = add_variable(b, STORAGE_INPUT, c->varyings[i]->type);
            emit(&b->annotations, OP_DECORATE, {b->varying_vars[i], DECORATION_LOCATION, (uint32_t)i});
            interface[interface_count++] = b->varying_vars[i];
        }
        b->colour_var = add_variable(b, STORAGE_OUTPUT, SHT_VEC4);
        emit(&b->annotations, OP_DECORATE, {b->colour_var, DECORATION_LOCATION, 0});
        interface[interface_count++] = b->colour_var;
    }

    const ShaderBlock* stage_body = fragment ? &c->fragment_body : &c->vertex_body;
    b->function = new_id(b);
    emit(&b->body, OP_FUNCTION, {ID_VOID, b->function, CONTROL_NONE, ID_FN_VOID});
    // The first block is opened by hand, since the variables of declare_locals have to come
    // directly after its label.
    emit(&b->body, OP_LABEL, {new_id(b)});
    b->block_open = true;
    declare_locals(b, stage_body->items, stage_body->count);
    spirv_block(b, stage_body->items, stage_body->count);
    // An if whose branches all return still leaves its merge block open. Nothing reaches that
    // block, but it needs a terminator before the function can end.
    if (b->block_open) emit(&b->body, OP_UNREACHABLE, {});
    emit(&b->body, OP_FUNCTION_END, {});

    WordVec out = {};
    // The header: magic, version, generator 0, the bound (filled in below), schema 0.
    const uint32_t header[5] = {SPIRV_MAGIC, SPIRV_VERSION_1_0, 0, 0, 0};
    for (uint32_t w : header) spirv_push(&out, w);
    emit(&out, OP_CAPABILITY, {CAPABILITY_SHADER});
    uint32_t name[8];
    size_t name_words = string_words("GLSL.std.450", name, 8);
    uint32_t import[9] = {ID_GLSL_STD};
    // The name has 12 characters and a NUL, which makes 4 words behind the id.
    memcpy(import + 1, name, name_words * sizeof(uint32_t));
    spirv_push_inst(&out, OP_EXT_INST_IMPORT, (uint32_t)(1 + name_words), import);
    emit(&out, OP_MEMORY_MODEL, {ADDRESSING_LOGICAL, MEMORY_MODEL_GLSL450});
    uint32_t entry[3 + 2 + SHADER_MAX_INPUTS + SHADER_MAX_VARYINGS + 1];
    entry[0] = fragment ? EXECUTION_MODEL_FRAGMENT : EXECUTION_MODEL_VERTEX;
    entry[1] = b->function;
    // The two words kept for the name hold "main" and its NUL exactly; a longer name would need
    // more room here and in entry.
    size_t main_words = string_words("main", entry + 2, 2);
    // The interface starts right after the last word of the name; readers find the place by the
    // NUL.
    for (uint32_t i = 0; i < interface_count; i++) entry[2 + main_words + i] = interface[i];
    spirv_push_inst(&out, OP_ENTRY_POINT, (uint32_t)(2 + main_words + interface_count), entry);
    // Fragment entry points have to state where the origin lies; Vulkan accepts only the upper
    // left.
    if (fragment) emit(&out, OP_EXECUTION_MODE, {b->function, EXECUTION_MODE_ORIGIN_UPPER_LEFT});
    // Joined only now, because writing the body kept adding constants and pointer types to the
    // globals. The order is the one SPIR-V prescribes.
    append(&out, &b->annotations);
    append(&out, &b->globals);
    append(&out, &b->body);
    // The bound has to be greater than every id in the module, which is known only after the last
    // new_id.
    out.items[3] = b->next_id;
    // The sections have been copied into out, so only its array outlives this call and passes to
    // the caller.
    free(b->annotations.items);
    free(b->globals.items);
    free(b->body.items);
    free(b);
    *out_count = out.count;
    return out.items;
}
