// The expression compiler of the ARM64 tree tier: its steps on the shared
// work-stack machine (codegen/expr_machine.h) for values, places, elements and
// conditional jumps; literals, names, fields, elements, literals of structs
// and lists, casts, pieces, unary and binary operators with their run-time
// checks, the float register trees, and the check blocks themselves.
//
// The operand a chain continues in (the left operand of a binary node, the
// object of a field, element or piece, the value of a cast or a unary
// operator) is a child frame of the machine; every other operand is compiled
// by a nested call, whose depth the parser's nesting bound limits.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arm64/a64_tree.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/expr_facts.h"
#include "codegen/expr_machine.h"
#include "codegen/lookups.h"
#include "codegen/runtime_common.h"

// Whether an expression is pure mathematics that the float register trees
// compute (the shared analysis the x86-64 back end declares).
bool expr_is_pure_math(const ExprNode* expr);

namespace {

typedef ExprMachine<A64Gen> Machine;
typedef ExprFrame Frame;

// The values index the steps table at the end of the file, so both must keep the same order.
enum Mode : uint8_t { MODE_EXPR, MODE_ADDR, MODE_INDEX, MODE_COND };

// DONE ends the frame, CHILD runs the frame just pushed and then resumes this one at its recorded
// step, AGAIN runs the same frame once more, as step_address does after changing its mode.
constexpr ExprNext DONE = EXPR_STEP_DONE;
constexpr ExprNext CHILD = EXPR_STEP_CHILD;
constexpr ExprNext AGAIN = EXPR_STEP_AGAIN;

void emit(A64Gen* gen, uint32_t word) { a64_emit(gen, word); }
// The register numbers are not masked, so they must lie in 0 to 31.
uint32_t rr(uint32_t base, int32_t d, int32_t n, int32_t m) {
    return base | (uint32_t)m << 16 | (uint32_t)n << 5 | (uint32_t)d;
}
// Leaves 1 in x0 if the condition holds and 0 otherwise; the instruction takes the inverted
// condition. It reads the flags, so nothing that sets them may come between the comparison and
// this.
void cset(A64Gen* gen, int32_t cond) { emit(gen, 0x9A9F07E0u | (uint32_t)(cond ^ 1) << 12); }

Frame* push(Machine* m, const ExprNode* e, uint8_t mode) { return expr_machine_push(m, e, mode); }

// A name bound to a constant by the inliner stands for that constant.
const ExprNode* bound(A64Gen* gen, const ExprNode* e) {
    // A constant may itself be a name bound to another constant, so the chain is followed, at most
    // 64 steps, until something other than a bound name is reached.
    for (int hops = 0; hops < 64 && e && e->kind == EXPR_IDENT; hops++) {
        A64LocalSlot* slot = a64_find_local(gen, e->name);
        if (!slot || !slot->constant) break;
        e = slot->constant;
    }
    return e;
}

IntInfo fold_type(void* g, const TypeRef* type) {
    A64Gen* gen = (A64Gen*)g;
    // Pointers, slices and other unnamed types report no integer here, so the folder doesn't treat
    // them as numbers.
    if (!type || type->kind != TYPE_NAMED) return IntInfo{0, 0, 0};
    return a64_int_info(gen, type);
}

const ExprNode* bound_value(void* g, const char* name) {
    A64LocalSlot* slot = a64_find_local((A64Gen*)g, name);
    return slot ? slot->constant : nullptr;
}

// Folding sees through names the inliner has bound, by way of bound_value. The cache may be null;
// the step functions pass the machine's own so that a long chain isn't analysed anew at each
// level.
bool fold(A64Gen* gen, const ExprNode* e, int64_t* value, ExprFactCache* cache) {
    ConstFoldTarget target = {fold_type, bound_value, gen};
    return expr_const_int(&target, e, value, cache);
}

// A str is indexed by bytes. The callers take a result of 0 or less as a type they can't index or
// cut.
int32_t elem_size(A64Gen* gen, const TypeRef* type) {
    if (a64_type_is(type, "str")) return 1;
    return type ? a64_layout_size(gen, type->elem) : 0;
}

void run_one(A64Gen* gen, const ExprNode* e, uint8_t mode, U64Vec* list, int32_t sense);

}  // namespace

// ---- data and checks ------------------------------------------------------------------

uint64_t a64_data_bytes(A64Gen* gen, const void* bytes, uint64_t length) {
    // The result is an offset into the data section, to be turned into an address by
    // a64_emit_data_address.
    return data_place8(&gen->data, bytes, length);
}

void a64_emit_runtime_error(A64Gen* gen, int32_t ok_condition, int32_t line, int32_t column, const char* format,
                            ...) {
    // With checks off nothing is emitted, not even the branch, so callers may set the flags
    // without asking.
    if (gen->unchecked || gen->failed) return;
    char message[256];
    va_list args;
    va_start(args, format);
    runtime_message_v(message, sizeof message, format, args);
    va_end(args);
    // The flags must have been set just before. If ok_condition holds, the branch hops over the
    // block and no register changes; otherwise x1 and x2 get the text and its length for the
    // failure routine. The text, with file, line and column, is composed now and placed in the
    // data.
    uint64_t over = gen->code.length;
    emit(gen, 0x54000000u | (uint32_t)ok_condition);
    char text[512];
    uint32_t length = runtime_error_text(text, sizeof text, message, gen->cur_file, line, column);
    uint64_t offset = a64_data_bytes(gen, text, length);
    a64_emit_data_address(gen, A64_X1, offset);
    a64_emit_mov_imm(gen, A64_X2, length);
    a64_emit_call_runtime(gen, gen->rt[RT_FAIL]);
    a64_patch_b19(gen, over, gen->code.length);
}

// Index errors need the location apart from the message, because the index and perhaps the length
// are known only when the program runs.
uint64_t a64_add_location_text(A64Gen* gen, int32_t line, int32_t column, uint32_t* out_length) {
    char text[512];
    uint32_t length = runtime_location_text(text, sizeof text, gen->cur_file, line, column);
    *out_length = length;
    return a64_data_bytes(gen, text, length);
}

bool a64_fold_int(A64Gen* gen, const ExprNode* expr, int64_t* out) { return fold(gen, expr, out, nullptr); }

// x0 holds the result computed in 64 bits, which is exact for operands of up to 32 bits. Extending
// it from its low bits into x9 must give the same number back: for u8, 200 + 100 is 300 and its
// low byte 44, so the check fails. With checks off and wrap set, 44 becomes the result. On success
// x0 is unchanged.
void a64_emit_narrow_check(A64Gen* gen, bool is_signed, int32_t bits, bool wrap, int32_t line, int32_t column,
                           const char* operator_text, const char* type_name) {
    if (bits >= 64) return;
    if (gen->unchecked) {
        if (wrap) a64_emit_extend(gen, A64_X0, A64_X0, bits, is_signed);
        return;
    }
    a64_emit_extend(gen, A64_X9, A64_X0, bits, is_signed);
    emit(gen, 0xEB00013Fu);   // CMP X9, X0
    a64_emit_runtime_error(gen, A64_EQ, line, column, check_overflow_format, operator_text, type_name);
}

// The unsigned codes also serve pointers and bools, for which the callers pass false.
int32_t a64_compare_cond(int32_t op, bool is_signed) {
    static constexpr CompareConditions codes = {A64_EQ, A64_NE, A64_LT, A64_LO, A64_GT,
                                                A64_HI, A64_LE, A64_LS, A64_GE, A64_HS};
    return compare_condition(&codes, op, is_signed);
}

// The 0 for types other than floats lets callers use the result as a test as well as a width.
int32_t a64_float_width(const TypeRef* type) {
    if (a64_type_is(type, "f64")) return 64;
    if (a64_type_is(type, "f32")) return 32;
    return 0;
}

// ---- floats -------------------------------------------------------------------------------

namespace {

uint64_t float_bits(double value, int32_t width) {
    // An f32 is rounded to single precision first; its bits then fill the low half and the upper
    // half is 0.
    if (width == 32) {
        float f = (float)value;
        uint32_t b;
        memcpy(&b, &f, 4);
        return b;
    }
    uint64_t b;
    memcpy(&b, &value, 8);
    return b;
}

// These are the single-precision words; callers set one more bit for double. Division is the
// default, so op must have passed is_arith.
uint32_t float_op_word(int32_t op) {
    switch (op) {
    case OP_ADD: return 0x1E202800u;
    case OP_SUB: return 0x1E203800u;
    case OP_MUL: return 0x1E200800u;
    default: return 0x1E201800u;
    }
}

// The remainder is left out, so for floats it ends in the error of float_finish.
bool is_arith(int32_t op) { return op == OP_ADD || op == OP_SUB || op == OP_MUL || op == OP_DIV; }

bool pure(const ExprNode* e) { return expr_is_pure_math(e); }

// Left into x0, right into x2 through the value stack.
void stack_pair(A64Gen* gen, const ExprNode* left, const ExprNode* right) {
    a64_gen_expr(gen, left);
    // Compiling the right operand may overwrite the registers, so the left value waits on the
    // value stack.
    a64_vpush(gen, false);
    a64_gen_expr(gen, right);
    a64_emit_mov(gen, A64_X2, A64_X0);
    a64_vpop(gen, A64_X0, -1);
}

// The whole tree in registers (true: x0 holds the result), or both operands
// in v0 and v1 (*pair set); false with *pair clear when the operands go
// through x0 and x2 as bit patterns.
bool float_start(A64Gen* gen, const ExprNode* e, bool* pair) {
    int32_t d = a64_float_width(e->left->type);
    // fdepth counts the v registers in use from v16 up, so v16 + fe is the first free one. A
    // single tree may start at 6 at the latest; a pair needs one register more and stops at 5.
    int32_t fe = gen->fdepth;
    *pair = false;
    // Comparing the width of the result with that of the operands keeps comparisons out, whose
    // result is a bool.
    if (is_arith(e->op) && a64_float_width(e->type) == d && fe <= 6 && pure(e)) {
        a64_gen_float_expr(gen, e, fe);
        emit(gen, (d == 64 ? 0x9E660000u : 0x1E260000u) | (uint32_t)(16 + fe) << 5);
        return true;
    }
    if (a64_float_width(e->right->type) == d && fe <= 5 && pure(e->left) && pure(e->right)) {
        gen->fdepth = fe;
        a64_gen_float_expr(gen, e->left, fe);
        // Raising the depth while the right operand is compiled protects the left value in its
        // register from a nested tree.
        gen->fdepth = fe + 1;
        a64_gen_float_expr(gen, e->right, fe + 1);
        gen->fdepth = fe;
        uint32_t mov = d == 64 ? 0x1E604000u : 0x1E204000u;
        emit(gen, mov | (uint32_t)(16 + fe) << 5);
        emit(gen, mov | (uint32_t)(17 + fe) << 5 | 1);
        *pair = true;
    }
    return false;
}

// The bit patterns in x0 and x2 into v0 and v1.
void float_from_bits(A64Gen* gen, const ExprNode* e) {
    if (a64_float_width(e->left->type) == 64) {
        emit(gen, 0x9E670000u);   // FMOV D0, X0
        emit(gen, 0x9E670041u);   // FMOV D1, X2
    } else {
        emit(gen, 0x1E270000u);
        emit(gen, 0x1E270041u);
    }
}

// The operation on v0 and v1.
void float_finish(A64Gen* gen, const ExprNode* e) {
    int32_t d = a64_float_width(e->left->type);
    uint32_t dbl = d == 64 ? 0x400000u : 0;
    // The operands were compiled by calls that may have failed, so nothing more is emitted then.
    if (gen->failed) return;
    if (is_arith(e->op)) {
        emit(gen, float_op_word(e->op) | dbl | 1u << 16);
        emit(gen, d == 64 ? 0x9E660000u : 0x1E260000u);
        return;
    }
    // After a comparison with a NaN these codes are false except for !=. LT and LE use MI and LS
    // because the signed codes would hold for an unordered pair.
    int32_t cond;
    switch (e->op) {
    case OP_EQ: cond = A64_EQ; break;
    case OP_NE: cond = A64_NE; break;
    case OP_LT: cond = A64_MI; break;
    case OP_GT: cond = A64_GT; break;
    case OP_LE: cond = A64_LS; break;
    case OP_GE: cond = A64_GE; break;
    default:
        a64_error(gen, e->line, e->column, "this operator isn't supported for floats");
        return;
    }
    emit(gen, d == 64 ? 0x1E612000u : 0x1E212000u);   // FCMP V0, V1
    cset(gen, cond);
}

}  // namespace

namespace {

// + - * / of two operands of the expression's float width.
bool float_tree_step(const ExprNode* e, int32_t w) {
    return is_arith(e->op) && a64_float_width(e->type) == w && a64_float_width(e->left->type) == w &&
           a64_float_width(e->right->type) == w;
}

}  // namespace

// Leaves the value in v(16 + depth). Nodes the switch can't compute in v registers, and those at
// depth 7, go through a64_gen_expr and are moved over from x0 as a bit pattern. Since depth 7
// takes that way out, v23 is the highest register used.
void a64_gen_float_expr(A64Gen* gen, const ExprNode* e, int32_t depth) {
    if (gen->failed || !e) return;
    int32_t b = 16 + depth;
    int32_t w = a64_float_width(e->type);
    uint32_t dbl = w == 64 ? 0x400000u : 0;
    if (depth <= 6 && w) {
        switch (e->kind) {
        case EXPR_FLOAT:
            a64_emit_mov_imm(gen, A64_X9, float_bits(e->float_value, w));
            emit(gen, (w == 64 ? 0x9E670120u : 0x1E270120u) | (uint32_t)b);
            return;
        case EXPR_IDENT: {
            A64LocalSlot* slot = a64_find_local(gen, e->name);
            // A name bound to a constant has no storage to load from, so it takes the general way,
            // as does a slot of another width.
            if (slot && !slot->constant && slot->words == 1 && a64_float_width(slot->type) == w) {
                if (slot->is_global) {
                    a64_emit_data_address(gen, A64_X16, (uint64_t)slot->offset);
                    a64_emit_fp_load(gen, w, b, A64_X16, 0);
                } else {
                    a64_emit_fp_load(gen, w, b, A64_X29, slot->offset);
                }
                return;
            }
            break;
        }
        case EXPR_BINARY:
            if (float_tree_step(e, w)) {
                // The left spine of the chain in a loop: its innermost left
                // operand first, then each right operand one register up.
                U64Vec spine = {};
                const ExprNode* leaf = e;
                while (leaf->kind == EXPR_BINARY && float_tree_step(leaf, w)) {
                    u64vec_push(&spine, (uint64_t)(uintptr_t)leaf);
                    leaf = leaf->left;
                }
                // The left operand of each step stays in one register and the right one is
                // computed just above it: a + b + c + d needs v16 and v17 however long the chain
                // grows. fdepth follows along, so code compiled inside an operand starts above the
                // registers in use.
                int32_t old = gen->fdepth;
                gen->fdepth = depth;
                a64_gen_float_expr(gen, leaf, depth);
                // The nodes were collected from the outside in, so walking backwards applies the
                // innermost operation first.
                for (uint64_t k = spine.count; k-- > 0 && !gen->failed;) {
                    const ExprNode* node = (const ExprNode*)(uintptr_t)spine.items[k];
                    gen->fdepth = depth + 1;
                    a64_gen_float_expr(gen, node->right, depth + 1);
                    gen->fdepth = depth;
                    // The accumulated value is the first operand, which matters for - and /.
                    emit(gen, float_op_word(node->op) | dbl | (uint32_t)(b + 1) << 16 | (uint32_t)b << 5 | (uint32_t)b);
                }
                gen->fdepth = old;
                // Reached after an error too, since the loop above just ends, so the list is freed
                // in both cases.
                free(spine.items);
                return;
            }
            break;
        case EXPR_UNARY:
            if (e->op == OP_NEG) {
                a64_gen_float_expr(gen, e->operand, depth);
                emit(gen, 0x1E214000u | dbl | (uint32_t)b << 5 | (uint32_t)b);
                return;
            }
            break;
        case EXPR_CALL:
            if (w == 64 && e->callee && e->callee->kind == EXPR_IDENT && strcmp(e->callee->name, "sqrt_f64") == 0 &&
                e->arg_count == 1 && a64_float_width(e->args[0]->type) == 64) {
                a64_gen_float_expr(gen, e->args[0], depth);
                emit(gen, 0x1E61C000u | (uint32_t)b << 5 | (uint32_t)b);
                return;
            }
            break;
        case EXPR_FIELD: {
            if (e->is_enum_variant) break;
            const ExprNode* o = e->object;
            // A place has an address, so the field can be loaded directly from it. An object that
            // exists as a value, such as the result of a call, goes the general way.
            bool place = o->kind == EXPR_INDEX || o->kind == EXPR_FIELD ||
                         (o->kind == EXPR_UNARY && o->op == OP_DEREF) ||
                         (o->kind == EXPR_IDENT && a64_find_local(gen, o->name));
            Decl* s = a64_find_struct(gen, o->type);
            if (!place || !s) break;
            LayoutTarget target = a64_layout_target(gen);
            int32_t offset = layout_field_offset(&target, s, e->field_name, nullptr);
            if (offset < 0) break;
            // The address arrives in x2, and a field offset too large for the load is handled by
            // a64_emit_fp_load.
            a64_gen_address(gen, o);
            a64_emit_fp_load(gen, w, b, A64_X2, offset);
            return;
        }
        case EXPR_INDEX:
            // Includes the bounds check of step_index; the element is then loaded from the address
            // in x2.
            a64_gen_index_address(gen, e);
            emit(gen, (w == 64 ? 0xFC400040u : 0xBC400040u) | (uint32_t)b);
            return;
        case EXPR_CAST: {
            int32_t from = a64_float_width(e->value->type);
            // From an integer the general cast is used. Between floats the operand is computed at
            // its own width in the same register and converted there; equal widths need no
            // instruction.
            if (!from) break;
            a64_gen_float_expr(gen, e->value, depth);
            if (from == 32 && w == 64) emit(gen, 0x1E22C000u | (uint32_t)b << 5 | (uint32_t)b);
            else if (from == 64 && w == 32) emit(gen, 0x1E624000u | (uint32_t)b << 5 | (uint32_t)b);
            return;
        }
        default:
            break;
        }
    }
    // The value arrives in x0 as a bit pattern. fdepth, set by the caller, keeps the v registers
    // below this depth out of reach of float trees compiled inside.
    a64_gen_expr(gen, e);
    emit(gen, (w == 64 ? 0x9E670000u : 0x1E270000u) | (uint32_t)b);
}

// ---- operands ------------------------------------------------------------------------------

namespace {

// Records which operand can be loaded directly into its register without disturbing the other;
// OPS_STACK means neither can, so the left one waits on the value stack.
enum : uint8_t { OPS_RIGHT_SIMPLE = 1, OPS_LEFT_SIMPLE = 2, OPS_STACK = 3 };

// Starts left into x0 and right into x2: true when the left operand was
// pushed as a child (finish_operands on resume), false when both are done.
bool start_operands(Machine* m, uint64_t index, const ExprNode* left, const ExprNode* right) {
    A64Gen* gen = m->gen;
    Frame* f = &m->frames[index];
    // The frame is filled in before the push, because finish_operands reads these fields when the
    // frame resumes.
    f->l = left;
    f->r = right;
    if (a64_is_simple_operand(gen, right)) {
        f->ocase = OPS_RIGHT_SIMPLE;
    } else if (a64_is_simple_operand(gen, left)) {
        f->ocase = OPS_LEFT_SIMPLE;
        // With a simple left operand the order is turned round: right is compiled and moved to x2,
        // then left is loaded into x0. Both are ready, so no child is pushed and no slot of the
        // value stack is needed.
        a64_gen_expr(gen, right);
        a64_emit_mov(gen, A64_X2, A64_X0);
        if (!gen->failed) a64_load_operand(gen, left, A64_X0);
        return false;
    } else {
        f->ocase = OPS_STACK;
    }
    push(m, left, MODE_EXPR);
    return true;
}

// Expects the left value in x0 and brings the right one into x2. For OPS_LEFT_SIMPLE both are
// already in place, so calling it then does nothing.
void finish_operands(Machine* m, uint64_t index) {
    A64Gen* gen = m->gen;
    Frame* f = &m->frames[index];
    if (gen->failed) return;
    if (f->ocase == OPS_RIGHT_SIMPLE) {
        a64_load_operand(gen, f->r, A64_X2);
    } else if (f->ocase == OPS_STACK) {
        a64_vpush(gen, false);
        a64_gen_expr(gen, f->r);
        a64_emit_mov(gen, A64_X2, A64_X0);
        a64_vpop(gen, A64_X0, -1);
    }
}

// ---- binary operators ---------------------------------------------------------------------

enum : uint8_t {
    BIN_LOGIC = 1,      // && ||
    BIN_FN_EQ,          // == != of function values
    BIN_FLOAT,          // floats through their bit patterns
    BIN_POINTER,        // pointer arithmetic
    BIN_POINTER_CMP,
    BIN_BOOL,
    BIN_IMM_CMP,        // comparison with a literal
    BIN_IMM_ADD,        // + - with 0..4095
    BIN_IMM_SHIFT,      // << >> with 0..v-1
    BIN_GENERAL,
    BIN_COMPARE,
};

// Combines x0 and x2 into x0. Narrow operands arrive extended to 64 bits, and the result must
// leave in the same form. The right node serves to recognise a literal divisor.
void emit_general(A64Gen* gen, const ExprNode* e, IntInfo info, const ExprNode* right) {
    int32_t v = info.bits;
    bool sg = info.is_signed;
    const char* tn = type_name_or_unknown(e->left->type);
    int32_t op = e->op;
    switch (op) {
    case OP_BITAND: case OP_BITOR: case OP_BITXOR:
        emit(gen, rr(op == OP_BITAND ? 0x8A000000u : op == OP_BITOR ? 0xAA000000u : 0xCA000000u, 0, 0, 2));
        if (v < 64) a64_emit_extend(gen, A64_X0, A64_X0, v, sg);
        return;
    case OP_SHL: case OP_SHR:
        // The comparison is unsigned, so a negative count looks huge and fails along with counts
        // of the width or more: for i32 both 32 and -1 are reported.
        a64_emit_cmp_imm(gen, A64_X2, v);
        a64_emit_runtime_error(gen, A64_LO, e->line, e->column, "%s", check_shift_message);
        if (op == OP_SHL) {
            // Bits shifted out at the top are dropped without an error: for u8, 200 << 1 gives
            // 144.
            emit(gen, 0x9AC22000u);
            if (v < 64) a64_emit_extend(gen, A64_X0, A64_X0, v, sg);
        } else {
            // The shift copies the sign for signed types and brings in zeros for unsigned ones, so
            // an extended value stays extended.
            emit(gen, sg ? 0x9AC22800u : 0x9AC22400u);
        }
        return;
    case OP_MUL:
        if (v == 64) {
            if (sg) {
                // The high half is taken first, since the MUL overwrites x0. A signed product fits
                // if the high half merely repeats the sign of the low one; an unsigned product
                // fits if the high half is 0.
                emit(gen, 0x9B427C09u);   // SMULH X9, X0, X2
                emit(gen, 0x9B027C00u);   // MUL X0, X0, X2
                emit(gen, 0xEB80FD3Fu);   // CMP X9, X0, ASR #63
            } else {
                emit(gen, 0x9BC27C09u);   // UMULH X9, X0, X2
                emit(gen, 0x9B027C00u);
                emit(gen, 0xF100013Fu);   // CMP X9, #0
            }
            a64_emit_runtime_error(gen, A64_EQ, e->line, e->column, check_product_format, tn);
        } else {
            // Two factors of at most 32 bits can't exceed 64, so the product is exact and only its
            // range is left to check.
            emit(gen, 0x9B027C00u);
            a64_emit_narrow_check(gen, sg, v, true, e->line, e->column, "*", tn);
        }
        return;
    case OP_ADD: case OP_SUB:
        if (v == 64) {
            emit(gen, op == OP_ADD ? 0xAB020000u : 0xEB020000u);   // ADDS / SUBS X0, X0, X2
            // Signed overflow shows in the V flag. Unsigned, an addition fits if it leaves no
            // carry (LO), while a subtraction fits if the carry is set, meaning no borrow (HS).
            int32_t ok = sg ? A64_VC : op == OP_ADD ? A64_LO : A64_HS;
            a64_emit_runtime_error(gen, ok, e->line, e->column, check_overflow_format, arith_operator_text(op), tn);
        } else {
            emit(gen, op == OP_ADD ? 0x8B020000u : 0xCB020000u);
            a64_emit_narrow_check(gen, sg, v, true, e->line, e->column, arith_operator_text(op), tn);
        }
        return;
    case OP_DIV: case OP_MOD: {
        // A positive literal can be neither 0 nor -1, so both run-time checks on the divisor fall
        // away.
        bool literal = right && right->kind == EXPR_INT && right->int_value >= 1;
        // The quotient goes to x9, so x0 still holds the dividend for the remainder: for -7 and 2
        // the quotient is -3 and x0 becomes -7 + 6 = -1.
        uint32_t finish = op == OP_DIV ? 0xAA0903E0u : 0x9B028120u;   // MOV X0, X9 / MSUB X0, X9, X2, X0
        if (!literal) {
            emit(gen, 0xF100005Fu);   // CMP X2, #0
            a64_emit_runtime_error(gen, A64_NE, e->line, e->column, "%s", zero_check_message(op));
        }
        if (!sg) {
            // Unsigned division can't overflow, so the zero check is the last one needed.
            emit(gen, 0x9AC20809u);   // UDIV X9, X0, X2
            emit(gen, finish);
            return;
        }
        if (v == 64 && !literal && !gen->unchecked) {
            // Only the most negative value divided by -1 overflows: any other
            // divisor branches past the check straight to the division.
            emit(gen, 0xB100045Fu);   // CMN X2, #1
            uint64_t skip = gen->code.length;
            emit(gen, 0x54000001u);   // B.NE to the division
            a64_emit_mov_imm(gen, A64_X9, 0x8000000000000000ULL);
            emit(gen, 0xEB09001Fu);   // CMP X0, X9
            a64_emit_runtime_error(gen, A64_NE, e->line, e->column, check_overflow_format, arith_operator_text(op),
                                   tn);
            a64_patch_b19(gen, skip, gen->code.length);
        }
        // The instruction itself doesn't trap on a zero divisor or on overflow, which is why the
        // checks above exist.
        emit(gen, 0x9AC20C09u);   // SDIV X9, X0, X2
        emit(gen, finish);
        // The one narrow case that leaves the range is the lowest value divided by -1: for i8,
        // -128 / -1 is 128. A remainder is smaller than the divisor and needs no check.
        if (op == OP_DIV && v < 64) a64_emit_narrow_check(gen, true, v, true, e->line, e->column, "/", tn);
        return;
    }
    default:
        a64_error(gen, e->line, e->column, "this operator isn't supported by the ARM64 backend yet");
        return;
    }
}

// Step 0 picks a way, notes it in f->a and as a rule pushes the left operand. On resume the left
// value is in x0, the right one is brought to x2 unless the way needs none, and the switch emits
// the operation. Folded expressions and float trees finish in step 0.
ExprNext step_binary(Machine* m, uint64_t index) {
    A64Gen* gen = m->gen;
    Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    if (f->step == 0) {
        if (gen->failed) return DONE;
        if (e->op == OP_AND || e->op == OP_OR) {
            // Just the left side is pushed; the right one is compiled after the branch that may
            // skip it.
            f->a = BIN_LOGIC;
            f->step = 1;
            push(m, e->left, MODE_EXPR);
            return CHILD;
        }
        // Names the inliner has bound are replaced here, so an argument known at the call can use
        // the literal forms below.
        const ExprNode* left = bound(gen, e->left);
        const ExprNode* right = bound(gen, e->right);
        const TypeRef* lt = e->left->type;
        if (!a64_type_supported(gen, lt)) {
            a64_unsupported_type(gen, lt, e->line, e->column);
            return DONE;
        }
        f->l = left;
        f->r = right;
        if (lt && lt->kind == TYPE_FN) {
            if (e->op != OP_EQ && e->op != OP_NE) {
                a64_error(gen, e->line, e->column, "this operator isn't supported by the ARM64 backend yet for this type");
                return DONE;
            }
            f->a = BIN_FN_EQ;
        } else if (a64_float_width(lt)) {
            bool pair;
            // True means the result is already in x0. With pair set the operands sit in v0 and v1;
            // otherwise nothing has been emitted and the operands take the value stack.
            if (float_start(gen, e, &pair)) return DONE;
            if (pair) {
                float_finish(gen, e);
                return DONE;
            }
            f->a = BIN_FLOAT;
        } else {
            const TypeRef* rt = e->right->type;
            bool lp = lt && lt->kind == TYPE_POINTER, rp = rt && rt->kind == TYPE_POINTER;
            if ((e->op == OP_ADD || e->op == OP_SUB) && (lp || rp)) f->a = BIN_POINTER;
            else if (lp) f->a = BIN_POINTER_CMP;
        }
        if (f->a) {
            // Left into x0 and right into x2 through the value stack.
            f->step = 1;
            push(m, left, MODE_EXPR);
            return CHILD;
        }
        if (a64_type_is(lt, "bool")) {
            f->a = BIN_BOOL;
            f->step = 1;
            if (start_operands(m, index, left, right)) return CHILD;
            f = &m->frames[index];
        } else {
            IntInfo info = a64_int_info(gen, lt);
            if (!info.is_int) {
                a64_error(gen, e->line, e->column, "this operator isn't supported by the ARM64 backend yet for this type");
                return DONE;
            }
            int64_t value;
            // The whole expression is tried first, then each side, so that x + (2 * 3) still gets
            // the literal form with 6.
            if (fold(gen, e, &value, &m->facts)) {
                a64_emit_mov_imm(gen, A64_X0, (uint64_t)value);
                return DONE;
            }
            // The new literal is kept in the frame's temp, since f->l and f->r still refer to it
            // after this step has returned.
            if (left && left->kind != EXPR_INT && fold(gen, left, &value, &m->facts))
                left = f->temp[0] = expr_folded_literal(left, value);
            if (right && right->kind != EXPR_INT && fold(gen, right, &value, &m->facts))
                right = f->temp[1] = expr_folded_literal(right, value);
            f->l = left;
            f->r = right;
            f->step = 1;
            // Literals that need u64 are left out, because f->v is signed and would hold them as
            // negative numbers.
            if (right && right->kind == EXPR_INT && !right->needs_u64) {
                int64_t k = right->int_value;
                f->v = k;
                // Addition takes 0 to 4095 because the instruction has a 12-bit immediate. A shift
                // count outside the type's width is left to the general way, whose run-time check
                // reports it.
                if (is_comparison_operator(e->op)) f->a = BIN_IMM_CMP;
                else if ((e->op == OP_ADD || e->op == OP_SUB) && k >= 0 && k <= 4095) f->a = BIN_IMM_ADD;
                else if ((e->op == OP_SHL || e->op == OP_SHR) && k >= 0 && k < info.bits) f->a = BIN_IMM_SHIFT;
                if (f->a) {
                    push(m, left, MODE_EXPR);
                    return CHILD;
                }
            }
            f->a = is_comparison_operator(e->op) ? BIN_COMPARE : BIN_GENERAL;
            if (start_operands(m, index, left, right)) return CHILD;
            f = &m->frames[index];
        }
    }
    // Resume: the left operand (and for operand pairs the right one) is there.
    e = f->e;
    // These three ways came through start_operands, which may have left the right operand for now.
    if (f->a == BIN_BOOL || f->a == BIN_COMPARE || f->a == BIN_GENERAL) finish_operands(m, index);
    f = &m->frames[index];
    if (gen->failed) return DONE;
    IntInfo info = a64_int_info(gen, e->left->type);
    const char* tn = type_name_or_unknown(e->left->type);
    if (f->a == BIN_FN_EQ || f->a == BIN_FLOAT || f->a == BIN_POINTER || f->a == BIN_POINTER_CMP) {
        // The remaining two-operand ways pushed just the left value; it is saved while the right
        // one is compiled.
        a64_vpush(gen, false);
        a64_gen_expr(gen, f->r);
        a64_emit_mov(gen, A64_X2, A64_X0);
        a64_vpop(gen, A64_X0, -1);
        if (gen->failed) return DONE;
    }
    switch (f->a) {
    case BIN_FN_EQ:
        emit(gen, 0xEB02001Fu);
        cset(gen, e->op == OP_EQ ? A64_EQ : A64_NE);
        return DONE;
    case BIN_FLOAT:
        float_from_bits(gen, e);
        float_finish(gen, e);
        return DONE;
    case BIN_POINTER_CMP:
        emit(gen, 0xEB02001Fu);
        cset(gen, a64_compare_cond(e->op, false));
        return DONE;
    case BIN_POINTER: {
        const TypeRef* lt = e->left->type;
        const TypeRef* rt = e->right->type;
        bool lp = lt && lt->kind == TYPE_POINTER, rp = rt && rt->kind == TYPE_POINTER;
        int32_t s = a64_layout_size(gen, (lp ? lt : rt)->elem);
        // A size of 0 or less counts as 1, so the arithmetic then works in bytes.
        if (s <= 0) s = 1;
        if (lp && rp) {
            emit(gen, 0xCB020000u);   // SUB X0, X0, X2
            if (s > 1) {
                // The difference is in bytes and is divided by the element size: 48 bytes apart
                // with 16-byte elements gives 3.
                a64_emit_mov_imm(gen, A64_X9, (uint64_t)s);
                emit(gen, 0x9AC90C00u);   // SDIV X0, X0, X9
            }
        } else if (rp) {
            a64_emit_mul_imm(gen, A64_X0, s);
            emit(gen, 0x8B020000u);
        } else {
            // The integer is scaled before it is applied, so p + 3 with 12-byte elements moves by
            // 36. A size that isn't a power of two costs x9.
            a64_emit_mul_imm(gen, A64_X2, s);
            emit(gen, e->op == OP_ADD ? 0x8B020000u : 0xCB020000u);
        }
        return DONE;
    }
    case BIN_LOGIC: {
        bool is_and = e->op == OP_AND;
        // For && a zero on the left jumps to the block that loads 0, for || a nonzero one to the
        // block that loads 1. Otherwise the right side decides and is reduced to 0 or 1 by the
        // comparison. Both positions are noted before their branch is emitted, and patched once
        // the target is reached.
        uint64_t skip = gen->code.length;
        emit(gen, is_and ? 0xB4000000u : 0xB5000000u);   // CBZ / CBNZ X0
        a64_gen_expr(gen, e->right);
        emit(gen, 0xF100001Fu);   // CMP X0, #0
        cset(gen, A64_NE);
        uint64_t done = gen->code.length;
        emit(gen, 0x14000000u);
        a64_patch_b19(gen, skip, gen->code.length);
        a64_emit_mov_imm(gen, A64_X0, is_and ? 0 : 1);
        a64_patch_b26(gen, done, gen->code.length);
        return DONE;
    }
    case BIN_BOOL:
        // Bools are 0 or 1, so an unsigned 64-bit comparison orders them and the bit operations
        // need no extension.
        if (is_comparison_operator(e->op)) {
            emit(gen, 0xEB02001Fu);
            cset(gen, a64_compare_cond(e->op, false));
        } else if (e->op == OP_BITAND || e->op == OP_BITOR || e->op == OP_BITXOR) {
            emit(gen, rr(e->op == OP_BITAND ? 0x8A000000u : e->op == OP_BITOR ? 0xAA000000u : 0xCA000000u, 0, 0, 2));
        } else {
            a64_error(gen, e->line, e->column, "this operator isn't supported by the ARM64 backend yet for this type");
        }
        return DONE;
    case BIN_COMPARE:
        emit(gen, 0xEB02001Fu);   // CMP X0, X2
        cset(gen, a64_compare_cond(e->op, info.is_signed));
        return DONE;
    case BIN_GENERAL:
        emit_general(gen, e, info, f->r);
        return DONE;
    case BIN_IMM_CMP:
        // Covers a literal of any size, as the encoder falls back on x17 for those outside its
        // immediate range.
        a64_emit_cmp_imm(gen, A64_X0, f->v);
        cset(gen, a64_compare_cond(e->op, info.is_signed));
        return DONE;
    case BIN_IMM_ADD: {
        uint32_t k = (uint32_t)f->v;
        // At 64 bits the overflow has to be read from the flags, so the flag-setting form is used.
        // Narrower sums are exact in 64 bits and are checked by extending them.
        if (info.bits == 64) {
            emit(gen, (e->op == OP_ADD ? 0xB1000000u : 0xF1000000u) | k << 10);
            int32_t ok = info.is_signed ? A64_VC : e->op == OP_ADD ? A64_LO : A64_HS;
            a64_emit_runtime_error(gen, ok, e->line, e->column, check_overflow_format, arith_operator_text(e->op), tn);
        } else {
            emit(gen, (e->op == OP_ADD ? 0x91000000u : 0xD1000000u) | k << 10);
            a64_emit_narrow_check(gen, info.is_signed, info.bits, true, e->line, e->column, arith_operator_text(e->op),
                                  tn);
        }
        return DONE;
    }
    case BIN_IMM_SHIFT: {
        int32_t k = (int32_t)f->v;
        // A shift by 0 leaves x0 as it is.
        if (k == 0) return DONE;
        if (e->op == OP_SHL) {
            a64_emit_lsl_imm(gen, A64_X0, A64_X0, k);
            a64_emit_normalize_x0(gen, true, info.is_signed, info.bits);
        } else {
            // Shifting an extended value to the right keeps it extended, so only the left shift is
            // normalised.
            emit(gen, (info.is_signed ? 0x9340FC00u : 0xD340FC00u) | (uint32_t)k << 16);
        }
        return DONE;
    }
    default:
        return DONE;
    }
}

}  // namespace
// ---- conditional jumps ------------------------------------------------------------------

namespace {

// Counting on from EXPR_COND_OWN keeps these steps apart from those the shared code uses in the
// same field.
enum : uint8_t { COND_CMP_IMM = EXPR_COND_OWN, COND_CMP_PAIR, COND_VALUE };

// Fits a64_gen_cond_jump to the callback expr_cond_second expects, with sense as 0 or 1.
void cond_jump_fn(A64Gen* gen, const ExprNode* cond, int32_t sense, U64Vec* list) {
    a64_gen_cond_jump(gen, cond, sense != 0, list);
}
void patch_here_fn(A64Gen* gen, U64Vec* list) { a64_patch_list_here(gen, list); }

// Emits a branch taken when the condition's truth equals f->sense and falls through otherwise. The
// branch targets are open: their positions go into a list, to be patched when the target is known.
// No value is promised in x0.
ExprNext step_cond(Machine* m, uint64_t index) {
    A64Gen* gen = m->gen;
    Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    if (gen->failed) return DONE;
    switch (f->step) {
    case 0: {
        ExprNext next;
        // The shared routing is asked first; if it returns true it has dealt with the frame, and
        // next says how to go on.
        if (expr_cond_route(m, index, MODE_COND, &next)) return next;
        if (e->kind == EXPR_BINARY && is_comparison_operator(e->op)) {
            IntInfo info = a64_int_info(gen, e->left->type);
            bool is_bool = a64_type_is(e->left->type, "bool");
            if (info.is_int || is_bool) {
                // The condition code is kept for the resume, where the operands are in registers
                // and the type no longer matters.
                f->a = a64_compare_cond(e->op, info.is_int && info.is_signed);
                int64_t k;
                // A right side that folds needs no register of its own, whatever its size.
                if (info.is_int && fold(gen, bound(gen, e->right), &k, &m->facts)) {
                    f->v = k;
                    f->step = COND_CMP_IMM;
                    push(m, bound(gen, e->left), MODE_EXPR);
                    return CHILD;
                }
                f->step = COND_CMP_PAIR;
                if (start_operands(m, index, bound(gen, e->left), bound(gen, e->right))) return CHILD;
                // With no child pushed the machine would not resume this frame, so the step is
                // entered again directly, now at COND_CMP_PAIR.
                return step_cond(m, index);
            }
        }
        // Other conditions, among them float comparisons and calls, are computed as a value by
        // pushing the same node in value mode.
        f->step = COND_VALUE;
        push(m, e, MODE_EXPR);
        return CHILD;
    }
    case EXPR_COND_BOTH_SAME:
    case EXPR_COND_SKIP_SECOND:
        expr_cond_second(m, index, cond_jump_fn, patch_here_fn);
        return DONE;
    case COND_CMP_IMM:
    case COND_CMP_PAIR: {
        if (f->step == COND_CMP_IMM) {
            a64_emit_cmp_imm(gen, A64_X0, f->v);
        } else {
            finish_operands(m, index);
            f = &m->frames[index];
            emit(gen, 0xEB02001Fu);
        }
        // To jump on false, the code is turned into its opposite by its lowest bit.
        int32_t cond = f->sense ? f->a : f->a ^ 1;
        u64vec_push(expr_frame_list(m, f->list), a64_emit_branch_if(gen, cond));
        return DONE;
    }
    case COND_VALUE: {
        emit(gen, 0xF100001Fu);   // CMP X0, #0
        // The short branch skips the long one when the jump isn't wanted: for sense 1 that is when
        // x0 is 0. The position is noted after the short branch, so the list holds that of the
        // unconditional one.
        emit(gen, f->sense ? 0x54000040u : 0x54000041u);   // B.EQ / B.NE +8
        u64vec_push(expr_frame_list(m, f->list), gen->code.length);
        emit(gen, 0x14000000u);
        return DONE;
    }
    default:
        return DONE;
    }
}

// ---- unary operators -----------------------------------------------------------------------

ExprNext step_unary(Machine* m, uint64_t index) {
    A64Gen* gen = m->gen;
    Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    const TypeRef* t = e->type;
    if (f->step == 0) {
        switch (e->op) {
        case OP_ADDR:
            f->step = 1;
            push(m, e->operand, MODE_ADDR);
            return CHILD;
        case OP_NEG: {
            const ExprNode* operand = bound(gen, e->operand);
            // The literal is negated as unsigned, so a literal of 2^63 gives the lowest i64
            // instead of overflowing, and no run-time check is emitted.
            if (operand && operand->kind == EXPR_INT && a64_int_info(gen, t).is_int) {
                a64_emit_mov_imm(gen, A64_X0, (uint64_t)0 - (uint64_t)operand->int_value);
                return DONE;
            }
            break;
        }
        default:
            break;
        }
        // Integers pass for both operators, floats for the negation alone.
        if ((e->op == OP_BITNOT || e->op == OP_NEG) && !a64_int_info(gen, t).is_int &&
            !(e->op == OP_NEG && a64_float_width(t))) {
            if (!a64_type_supported(gen, t)) a64_unsupported_type(gen, t, e->line, e->column);
            a64_error(gen, e->line, e->column, "this operator isn't supported by the ARM64 backend yet");
            return DONE;
        }
        f->step = 1;
        push(m, e->operand, MODE_EXPR);
        return CHILD;
    }
    if (gen->failed) return DONE;
    IntInfo info = a64_int_info(gen, t);
    switch (e->op) {
    case OP_NOT:
        // Flips the lowest bit, which relies on a bool being exactly 0 or 1.
        a64_emit_mov_imm(gen, A64_X9, 1);
        emit(gen, 0xCA090000u);   // EOR X0, X0, X9
        return DONE;
    case OP_ADDR:
        // Places are computed into x2 while values are expected in x0.
        a64_emit_mov(gen, A64_X0, A64_X2);
        return DONE;
    case OP_DEREF:
        // The pointer becomes the base for loading; a type of size 0 has nothing to load and is
        // reported.
        a64_emit_mov(gen, A64_X2, A64_X0);
        if (a64_layout_size(gen, t) != 0) a64_load_var(gen, t, A64_X2, 0);
        else a64_error(gen, e->line, e->column, "dereferencing a pointer to this type isn't supported by the ARM64 backend yet");
        return DONE;
    case OP_BITNOT:
        emit(gen, 0xAA2003E0u);   // MVN X0, X0
        // The inversion also sets the bits above the type's width: for u8, ~5 must come out as
        // 250.
        if (info.bits < 64) a64_emit_extend(gen, A64_X0, A64_X0, info.bits, info.is_signed);
        return DONE;
    case OP_NEG: {
        int32_t w = a64_float_width(t);
        if (w) {
            // Flipping the sign bit of the pattern also gives the right sign for zero, where 0 - x
            // would not.
            a64_emit_mov_imm(gen, A64_X9, w == 32 ? 0x80000000ULL : 0x8000000000000000ULL);
            emit(gen, 0xCA090000u);
            return DONE;
        }
        const char* tn = type_name_or_unknown(t);
        static const char negate_format[] = "integer overflow: negating this value doesn't fit in %s";
        if (info.is_signed && info.bits == 64) {
            // The V flag is set for one value, the lowest i64, whose opposite doesn't exist.
            emit(gen, 0xEB0003E0u);   // NEGS X0, X0
            a64_emit_runtime_error(gen, A64_VC, e->line, e->column, negate_format, tn);
        } else if (info.is_signed) {
            emit(gen, 0xCB0003E0u);   // NEG X0, X0
            if (gen->unchecked) {
                a64_emit_extend(gen, A64_X0, A64_X0, info.bits, true);
            } else {
                // For i8, negating -128 gives 128 in 64 bits, but -128 when extended from 8, so
                // the two differ and the check fails.
                a64_emit_extend(gen, A64_X9, A64_X0, info.bits, true);
                emit(gen, 0xEB00013Fu);
                a64_emit_runtime_error(gen, A64_EQ, e->line, e->column, negate_format, tn);
            }
        } else {
            // An unsigned value can be negated only if it is 0, so the result must be 0 too.
            emit(gen, 0xCB0003E0u);
            emit(gen, 0xF100001Fu);   // CMP X0, #0
            a64_emit_runtime_error(gen, A64_EQ, e->line, e->column, negate_format, tn);
            // Without the check the negation wraps to the type's width.
            if (gen->unchecked && info.bits < 64) a64_emit_extend(gen, A64_X0, A64_X0, info.bits, false);
        }
        return DONE;
    }
    default:
        a64_error(gen, e->line, e->column, "this operator isn't supported by the ARM64 backend yet");
        return DONE;
    }
}

// ---- casts ---------------------------------------------------------------------------------

void emit_cast(A64Gen* gen, const ExprNode* e) {
    // Takes the value in x0, floats as bit patterns, and leaves the converted one there in the
    // same form.
    const TypeRef* from = e->value->type;
    const TypeRef* to = e->target_type ? e->target_type : e->type;
    int32_t fw = a64_float_width(from), tw = a64_float_width(to);
    IntInfo ti = a64_int_info(gen, to);
    IntInfo fi = a64_int_info(gen, from);
    if (fw && ti.is_int) {
        if (fw == 64) {
            emit(gen, 0x9E670000u);
        } else {
            // An f32 is widened to f64, which is exact, so that one set of bounds serves both
            // widths.
            emit(gen, 0x1E270000u);
            emit(gen, 0x1E22C000u);
        }
        double lo, hi;
        int32_t w = ti.bits;
        if (ti.is_signed) {
            // The conversion cuts towards zero, so the bounds are exclusive: for i8 values above
            // -129 and below 128 pass, and -128.9 becomes -128. For i64 the number one below the
            // range has no exact f64, so there -2^63 itself is the bound and is allowed.
            lo = w < 64 ? -std::ldexp(1.0, w - 1) - 1 : -std::ldexp(1.0, 63);
            hi = std::ldexp(1.0, w - 1);
        } else {
            // Above -1 is enough for unsigned types, since -0.5 is cut to 0.
            lo = -1;
            hi = std::ldexp(1.0, w);
        }
        const char* tn = type_name_or_unknown(to);
        static const char cast_format[] = "'as' conversion: this value doesn't fit in %s (or is not a number)";
        if (!gen->unchecked) {
            a64_emit_mov_imm(gen, A64_X9, float_bits(lo, 64));
            emit(gen, 0x9E670121u);   // FMOV D1, X9
            emit(gen, 0x1E612000u);   // FCMP D0, D1
            // A NaN satisfies neither condition, so it is reported by this first check.
            a64_emit_runtime_error(gen, ti.is_signed && w == 64 ? A64_GE : A64_GT, e->line, e->column, cast_format, tn);
            a64_emit_mov_imm(gen, A64_X9, float_bits(hi, 64));
            emit(gen, 0x9E670121u);
            emit(gen, 0x1E612000u);
            a64_emit_runtime_error(gen, A64_MI, e->line, e->column, cast_format, tn);
        }
        // The signed conversion to 64 bits holds all narrower targets, u32 included; only u64
        // needs the unsigned one.
        emit(gen, !ti.is_signed && w == 64 ? 0x9E790000u : 0x9E780000u);   // FCVTZU / FCVTZS X0, D0
        // With checks off the result may exceed the type and is cut to its width, so 300.0 as u8
        // gives 44.
        if (w < 64 && gen->unchecked) a64_emit_extend(gen, A64_X0, A64_X0, w, ti.is_signed);
        return;
    }
    if (tw && !fw) {
        // Narrower integers are extended in x0 and fit the signed conversion; just u64 needs its
        // own.
        bool u64 = fi.is_int && !fi.is_signed && fi.bits == 64;
        if (tw == 64) {
            emit(gen, u64 ? 0x9E630000u : 0x9E620000u);
            emit(gen, 0x9E660000u);
        } else {
            emit(gen, u64 ? 0x9E230000u : 0x9E220000u);
            emit(gen, 0x1E260000u);
        }
        return;
    }
    // Equal widths leave the bit pattern as it is.
    if (fw && tw) {
        if (fw == 32 && tw == 64) {
            emit(gen, 0x1E270000u);
            emit(gen, 0x1E22C000u);
            emit(gen, 0x9E660000u);
        } else if (fw == 64 && tw == 32) {
            emit(gen, 0x9E670000u);
            emit(gen, 0x1E624000u);
            emit(gen, 0x1E260000u);
        }
        return;
    }
    if (a64_type_is(to, "bool")) {
        emit(gen, 0xF100001Fu);
        cset(gen, A64_NE);
        return;
    }
    // Between integers the value is cut without a check: 300 as u8 gives 44, and -1 as u32 gives
    // 4294967295. A 64-bit target needs no work, as the source is already extended.
    if (ti.is_int && ti.bits < 64) a64_emit_extend(gen, A64_X0, A64_X0, ti.bits, ti.is_signed);
}

// ---- literals --------------------------------------------------------------------------------

void gen_struct_literal(A64Gen* gen, const ExprNode* e) {
    Decl* s = a64_find_struct(gen, e->type);
    int32_t size = s ? a64_layout_size(gen, e->type) : 0;
    if (!s || size <= 0) {
        if (!a64_type_supported(gen, e->type)) a64_unsupported_type(gen, e->type, e->line, e->column);
        a64_error(gen, e->line, e->column, "this struct literal isn't supported by the ARM64 backend yet");
        return;
    }
    // The literal is built in frame words of its own, so one nested inside a field value can't
    // overwrite it.
    int32_t o = a64_take_frame_words(gen, (size + 7) / 8);
    a64_emit_add_imm(gen, A64_X2, A64_X29, o);
    // Cleared first, so fields that aren't named, and the gaps between fields, read as zero.
    a64_emit_zero_fill(gen, size);
    LayoutTarget target = a64_layout_target(gen);
    for (uint64_t i = 0; i < e->init_count && !gen->failed; i++) {
        TypeRef* ft = nullptr;
        int32_t offset = layout_field_offset(&target, s, e->inits[i].name, &ft);
        // Values are computed in the order they are written. The store is relative to x29 because
        // computing a value may overwrite x2.
        a64_gen_expr(gen, e->inits[i].value);
        if (offset >= 0) a64_store_var(gen, ft, A64_X29, (int64_t)o + offset);
    }
    a64_emit_add_imm(gen, A64_X0, A64_X29, o);
}

void gen_array_literal(A64Gen* gen, const ExprNode* e) {
    const TypeRef* t = e->type;
    if (!t || (t->kind != TYPE_ARRAY && t->kind != TYPE_SLICE) || !t->elem) {
        a64_error(gen, e->line, e->column, "this list literal isn't supported by the ARM64 backend yet");
        return;
    }
    if (!a64_type_supported(gen, t->elem)) {
        a64_unsupported_type(gen, t->elem, e->line, e->column);
        return;
    }
    int64_t s = a64_layout_size(gen, t->elem);
    uint64_t n = e->element_count;
    if (s <= 0) {
        a64_error(gen, e->line, e->column, "this list literal isn't supported by the ARM64 backend yet");
        return;
    }
    // An empty list has no storage: both address and length are 0.
    if (n == 0) {
        a64_emit_mov_imm(gen, A64_X0, 0);
        a64_emit_mov_imm(gen, A64_X1, 0);
        return;
    }
    // Rounded up to whole words: three elements of 4 bytes take 12 bytes, so 2 words.
    int32_t o = a64_take_frame_words(gen, ((int64_t)n * s + 7) / 8);
    for (uint64_t k = 0; k < n && !gen->failed; k++) {
        a64_gen_expr(gen, e->elements[k]);
        a64_store_var(gen, t->elem, A64_X29, (int64_t)o + (int64_t)k * s);
    }
    // An array value is its address in x0; a slice carries the element count in x1 as well.
    a64_emit_add_imm(gen, A64_X0, A64_X29, o);
    if (t->kind == TYPE_SLICE) a64_emit_mov_imm(gen, A64_X1, n);
}

void gen_string(A64Gen* gen, const ExprNode* e) {
    // One byte past the length is placed too, so string_bytes must hold it; x1 doesn't count it.
    uint64_t offset = a64_data_bytes(gen, e->string_bytes, e->string_length + 1);
    a64_emit_data_address(gen, A64_X0, offset);
    a64_emit_mov_imm(gen, A64_X1, e->string_length);
}

// ---- names --------------------------------------------------------------------------------

void gen_name(A64Gen* gen, const ExprNode* e) {
    // Locals and globals are looked up before functions, so they hide a function of the same name.
    // A name bound to a constant compiles that expression anew at each use.
    if (A64LocalSlot* slot = a64_find_local(gen, e->name)) {
        if (slot->constant) a64_gen_expr(gen, slot->constant);
        else a64_load_slot(gen, slot);
        return;
    }
    if (e->type && e->type->kind == TYPE_FN) {
        if (Decl* ext = a64_find_extern(gen->decls, e->name)) {
            if (is_archive_or_object_name(ext->library)) {
                a64_error(gen, e->line, e->column, "linking a static library (%s) into an ARM64 program isn't supported yet",
                          ext->library);
                return;
            }
            if (gen->android && !a64_check_android_lib(gen, e, ext->library)) return;
            // The address is read from the import slot into x0, with the same sequence
            // a64_emit_call_import uses for x16. The fixup must be recorded right before the first
            // of these words.
            int32_t import = a64_import(gen, ext->library, ext->symbol ? ext->symbol : ext->name);
            a64_add_data_fixup(gen, A64_FIX_IMPORT, (uint64_t)import);
            emit(gen, 0x90000000u);
            emit(gen, 0x91000000u);
            emit(gen, 0xF8400000u);
            return;
        }
        int32_t function = a64_name_index(gen->func_names, (int64_t)gen->func_count, e->name);
        if (function >= 0) {
            // Function values are called by the platform convention (see finish_c_call), so the
            // address comes through a callback fixup and not through the one for own calls. The
            // mark records that this function is used that way.
            gen->func_address_taken[function] = 1;
            a64_add_data_fixup(gen, A64_FIX_CALLBACK, (uint64_t)function);
            emit(gen, 0x90000000u);
            emit(gen, 0x91000000u);
            return;
        }
        a64_error(gen, e->line, e->column, "'%s' isn't a function the ARM64 backend knows", e->name);
        return;
    }
    a64_error(gen, e->line, e->column, "'%s' isn't supported by the ARM64 backend yet", e->name);
}

// ---- values ------------------------------------------------------------------------------

enum : uint8_t { RESUME = 1 };

// Leaves a value in x0: integers extended to 64 bits, floats as bit patterns, bools as 0 or 1, a
// str or slice with its length in x1, and an aggregate as its address. A kind that needs an
// operand pushes it, sets RESUME and finishes on the second visit.
ExprNext step_expr(Machine* m, uint64_t index) {
    A64Gen* gen = m->gen;
    Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    if (gen->failed) return DONE;
    switch (e->kind) {
    case EXPR_INT:
        a64_emit_mov_imm(gen, A64_X0, (uint64_t)e->int_value);
        return DONE;
    case EXPR_FLOAT:
        a64_emit_mov_imm(gen, A64_X0, float_bits(e->float_value, a64_float_width(e->type) == 32 ? 32 : 64));
        return DONE;
    case EXPR_STRING:
        gen_string(gen, e);
        return DONE;
    case EXPR_BOOL:
        a64_emit_mov_imm(gen, A64_X0, e->bool_value ? 1 : 0);
        return DONE;
    case EXPR_IDENT:
        gen_name(gen, e);
        return DONE;
    case EXPR_BINARY:
        return step_binary(m, index);
    case EXPR_UNARY:
        return step_unary(m, index);
    case EXPR_CALL:
        a64_gen_call(gen, e);
        return DONE;
    case EXPR_FIELD: {
        if (f->step == RESUME) {
            // The slice's length came in x1; the other case loads the field from the address in
            // x2.
            if (f->a == 1) a64_emit_mov(gen, A64_X0, A64_X1);
            else a64_load_var(gen, f->t, A64_X2, 0);
            return DONE;
        }
        if (e->is_enum_variant) {
            int64_t value = 0;
            // An enum named directly is looked up by that name, otherwise by the type of the
            // object. The value is a constant, so the object isn't compiled.
            const char* enum_name = e->object && e->object->kind == EXPR_IDENT ? e->object->name
                                                                                  : type_name_of(e->object->type);
            if (!enum_name || !a64_enum_variant_value(gen, enum_name, e->field_name, &value)) {
                a64_error(gen, e->line, e->column, "this field access isn't supported by the ARM64 backend yet");
                return DONE;
            }
            a64_emit_mov_imm(gen, A64_X0, (uint64_t)value);
            return DONE;
        }
        const TypeRef* ot = e->object->type;
        if (strcmp(e->field_name, "len") == 0 && ot && ot->kind == TYPE_ARRAY) {
            // An array's length is part of its type, so the object isn't compiled at all.
            a64_emit_mov_imm(gen, A64_X0, (uint64_t)ot->length);
            return DONE;
        }
        if (strcmp(e->field_name, "len") == 0 && ot && (ot->kind == TYPE_SLICE)) {
            f->a = 1;
            f->step = RESUME;
            push(m, e->object, MODE_EXPR);
            return CHILD;
        }
        Decl* s = a64_find_struct(gen, ot);
        LayoutTarget target = a64_layout_target(gen);
        TypeRef* ft = nullptr;
        if (s && layout_field_offset(&target, s, e->field_name, &ft) >= 0) {
            f->a = 0;
            f->t = ft ? ft : e->type;
            f->step = RESUME;
            // The same node is pushed again in address mode, so step_address deals with the chain
            // of fields and this frame just loads.
            push(m, e, MODE_ADDR);
            return CHILD;
        }
        a64_error(gen, e->line, e->column, "this field access isn't supported by the ARM64 backend yet");
        return DONE;
    }
    case EXPR_INDEX:
        if (f->step == RESUME) {
            a64_load_var(gen, e->type, A64_X2, 0);
            return DONE;
        }
        f->step = RESUME;
        push(m, e, MODE_INDEX);
        return CHILD;
    case EXPR_STRUCT_LITERAL:
        gen_struct_literal(gen, e);
        return DONE;
    case EXPR_ARRAY_LITERAL:
        gen_array_literal(gen, e);
        return DONE;
    case EXPR_CAST:
        if (f->step == RESUME) {
            emit_cast(gen, e);
            return DONE;
        }
        {
            // Both types are checked before the operand is compiled, so emit_cast can rely on
            // them.
            const TypeRef* to = e->target_type ? e->target_type : e->type;
            if (!a64_type_supported(gen, e->value->type)) {
                a64_unsupported_type(gen, e->value->type, e->line, e->column);
                return DONE;
            }
            if (!a64_type_supported(gen, to)) {
                a64_unsupported_type(gen, to, e->line, e->column);
                return DONE;
            }
        }
        f->step = RESUME;
        push(m, e->value, MODE_EXPR);
        return CHILD;
    case EXPR_SIZEOF: {
        int32_t size = a64_layout_size(gen, e->type_operand);
        // A size of 0 is an error only when the type is unsupported; an empty type that is
        // supported yields 0.
        if (size == 0 && !a64_type_supported(gen, e->type_operand)) {
            a64_unsupported_type(gen, e->type_operand, e->line, e->column);
            return DONE;
        }
        a64_emit_mov_imm(gen, A64_X0, (uint64_t)(int64_t)size);
        return DONE;
    }
    case EXPR_PIECE: {
        const TypeRef* ot = e->object->type;
        if (f->step == RESUME) {
            int64_t s = elem_size(gen, ot);
            // The object's address and length are saved as a pair, then the start, while the end
            // is compiled. They are popped in reverse: the start into x0, then the address into x5
            // and the length into x1.
            a64_vpush(gen, true);
            a64_gen_expr(gen, e->start);
            a64_vpush(gen, false);
            a64_gen_expr(gen, e->end);
            a64_emit_mov(gen, A64_X2, A64_X0);
            // An inclusive end is turned into an exclusive one, so 2 to 5 inclusive ends at 6.
            if (e->inclusive) emit(gen, 0x91000442u);   // ADD X2, X2, #1
            a64_vpop(gen, A64_X0, -1);
            a64_vpop(gen, A64_X5, A64_X1);
            if (gen->failed) return DONE;
            // Compared as unsigned, so a negative start counts as a huge one. For slices, strs and
            // arrays the end is then held against the length, which also catches a negative end.
            emit(gen, 0xEB02001Fu);   // CMP X0, X2
            a64_emit_runtime_error(gen, A64_LS, e->line, e->column,
                                   "this piece starts after it ends (or at a negative position)");
            if (ot && (ot->kind == TYPE_SLICE || a64_type_is(ot, "str"))) {
                emit(gen, 0xEB01005Fu);   // CMP X2, X1
                a64_emit_runtime_error(gen, A64_LS, e->line, e->column,
                                       "this piece ends past the end of what it's cut from");
            } else if (ot && ot->kind == TYPE_ARRAY) {
                // For an array the saved x1 means nothing, so the length from the type is used.
                a64_emit_cmp_imm(gen, A64_X2, ot->length);
                a64_emit_runtime_error(gen, A64_LS, e->line, e->column,
                                       "this piece ends past the end of the array (length %lld)", (long long)ot->length);
            }
            // The length must be taken before the start is scaled to bytes. Cutting 2 to 5 out of
            // a str gives length 3 and an address 2 bytes further on.
            emit(gen, 0xCB000041u);   // SUB X1, X2, X0
            a64_emit_mul_imm(gen, A64_X0, (int32_t)s);
            emit(gen, 0x8B050000u);   // ADD X0, X0, X5
            return DONE;
        }
        if (elem_size(gen, ot) <= 0) {
            a64_error(gen, e->line, e->column, "a piece of this type isn't supported by the ARM64 backend yet");
            return DONE;
        }
        f->step = RESUME;
        push(m, e->object, MODE_EXPR);
        return CHILD;
    }
    case EXPR_CONVERT:
        if (f->step == RESUME) {
            const TypeRef* vt = e->value->type;
            // Turning an array into a slice keeps its address in x0 and adds the length from the
            // type; other values get length 0.
            a64_emit_mov_imm(gen, A64_X1, vt && vt->kind == TYPE_ARRAY ? (uint64_t)vt->length : 0);
            return DONE;
        }
        f->step = RESUME;
        push(m, e->value, MODE_EXPR);
        return CHILD;
    default:
        a64_error(gen, e->line, e->column, "this kind of expression isn't supported by the ARM64 backend yet");
        return DONE;
    }
}

// ---- places ----------------------------------------------------------------------------------

enum : uint8_t { ADDR_MOVE = 1, ADDR_FIELD = 2, ADDR_FIELD_VALUE = 3 };

// Leaves the address of a place in x2. A chain of fields resolves from the inside out: the
// innermost object gives the base and each frame adds its own offset on resume.
ExprNext step_address(Machine* m, uint64_t index) {
    A64Gen* gen = m->gen;
    Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    if (gen->failed) return DONE;
    switch (f->step) {
    case ADDR_MOVE:
        a64_emit_mov(gen, A64_X2, A64_X0);
        return DONE;
    case ADDR_FIELD_VALUE:
        // The object was a value, so its address is in x0 and has to be moved before the offset is
        // added.
        a64_emit_mov(gen, A64_X2, A64_X0);
        if (f->v) a64_emit_add_imm(gen, A64_X2, A64_X2, f->v);
        return DONE;
    case ADDR_FIELD:
        if (f->v) a64_emit_add_imm(gen, A64_X2, A64_X2, f->v);
        return DONE;
    default:
        break;
    }
    switch (e->kind) {
    case EXPR_IDENT: {
        A64LocalSlot* slot = a64_find_local(gen, e->name);
        if (!slot) {
            a64_error(gen, e->line, e->column, "'%s' isn't supported by the ARM64 backend yet", e->name);
            return DONE;
        }
        // Globals lie at an offset in the data section, locals at an offset from x29.
        if (slot->is_global) a64_emit_data_address(gen, A64_X2, (uint64_t)slot->offset);
        else a64_emit_add_imm(gen, A64_X2, A64_X29, slot->offset);
        return DONE;
    }
    case EXPR_UNARY:
        if (e->op != OP_DEREF) break;
        // The address of what a pointer refers to is the pointer's own value, so nothing is
        // loaded.
        f->step = ADDR_MOVE;
        push(m, e->operand, MODE_EXPR);
        return CHILD;
    case EXPR_FIELD: {
        if (e->is_enum_variant) break;
        Decl* s = a64_find_struct(gen, e->object->type);
        if (!s) break;
        LayoutTarget target = a64_layout_target(gen);
        int32_t offset = layout_field_offset(&target, s, e->field_name, nullptr);
        if (offset < 0) break;
        f->v = offset;
        const ExprNode* o = e->object;
        // A place is followed by address, which avoids copying the object; anything else, such as
        // a call, is compiled as a value that yields an address.
        bool place = o->kind == EXPR_INDEX || o->kind == EXPR_FIELD || (o->kind == EXPR_UNARY && o->op == OP_DEREF) ||
                     (o->kind == EXPR_IDENT && a64_find_local(gen, o->name));
        f->step = place ? ADDR_FIELD : ADDR_FIELD_VALUE;
        push(m, o, place ? MODE_ADDR : MODE_EXPR);
        return CHILD;
    }
    case EXPR_INDEX:
        // The frame changes its own mode and is run again with its step still 0, so step_index
        // takes it over without a second frame.
        f->mode = MODE_INDEX;
        return AGAIN;
    default:
        break;
    }
    // Aggregate values such as literals and call results are represented by an address already, so
    // that address will do.
    if (a64_is_aggregate(gen, e->type)) {
        f->step = ADDR_MOVE;
        push(m, e, MODE_EXPR);
        return CHILD;
    }
    a64_error(gen, e->line, e->column, "taking the address of this isn't supported by the ARM64 backend yet");
    return DONE;
}

// ---- elements ----------------------------------------------------------------------------------

enum : uint8_t { INDEX_PAIR = 1, INDEX_STR = 2 };

// Expects the index in x2 and the length in x1 or as a constant. When the index is in range x0, x1
// and x2 stay as they are, so step_index can go on with them.
void index_check(A64Gen* gen, const ExprNode* e, bool against_x1, int64_t length) {
    if (gen->unchecked) return;
    uint32_t text_length = 0;
    uint64_t text = a64_add_location_text(gen, e->line, e->column, &text_length);
    if (against_x1) emit(gen, 0xEB01005Fu);   // CMP X2, X1
    else a64_emit_cmp_imm(gen, A64_X2, length);
    uint64_t over = gen->code.length;
    // The unsigned comparison catches negative indexes too, since -1 counts as 2^64 - 1.
    emit(gen, 0x54000003u);   // B.LO
    // The index must be moved to x0 before x2 is overwritten with the length. The location text
    // follows in x3 and x4.
    a64_emit_mov(gen, A64_X0, A64_X2);
    if (against_x1) a64_emit_mov(gen, A64_X2, A64_X1);
    else a64_emit_mov_imm(gen, A64_X2, (uint64_t)length);
    a64_emit_data_address(gen, A64_X3, text);
    a64_emit_mov_imm(gen, A64_X4, text_length);
    IntInfo info = a64_int_info(gen, e->index->type);
    // The index's signedness selects the routine, so that a large unsigned index isn't reported as
    // negative.
    a64_emit_call_runtime(gen, gen->rt[info.is_int && !info.is_signed ? RT_INDEX_ERROR_UNSIGNED : RT_INDEX_ERROR]);
    a64_patch_b19(gen, over, gen->code.length);
}

// Leaves the address of the element in x2, computed as base + index * element size. The index is
// checked before it is scaled.
ExprNext step_index(Machine* m, uint64_t index) {
    A64Gen* gen = m->gen;
    Frame* f = &m->frames[index];
    const ExprNode* e = f->e;
    if (gen->failed) return DONE;
    const TypeRef* ot = e->object->type;
    if (f->step == 0) {
        bool is_array = ot && ot->kind == TYPE_ARRAY, is_pointer = ot && ot->kind == TYPE_POINTER;
        bool is_two = ot && (ot->kind == TYPE_SLICE || a64_type_is(ot, "str"));
        int64_t s = is_two ? elem_size(gen, ot) : ot && (is_array || is_pointer) ? a64_layout_size(gen, ot->elem) : 0;
        if ((!is_array && !is_pointer && !is_two) || s <= 0) {
            a64_error(gen, e->line, e->column, "indexing this type isn't supported by the ARM64 backend yet");
            return DONE;
        }
        // The element size is kept for the resume, when it scales the index.
        f->v = s;
        if (is_two) {
            f->step = INDEX_STR;
            push(m, e->object, MODE_EXPR);
            return CHILD;
        }
        f->step = INDEX_PAIR;
        // Arrays and pointers have a one-word base, so the base goes to x0 and the index to x2
        // like the operands of a binary operator. When no child was needed the step goes straight
        // on.
        if (start_operands(m, index, e->object, bound(gen, e->index))) return CHILD;
        return step_index(m, index);
    }
    if (f->step == INDEX_PAIR) {
        finish_operands(m, index);
        f = &m->frames[index];
        // An array's length comes from its type. A pointer carries no length, so no check is
        // emitted for it.
        if (ot->kind == TYPE_ARRAY) index_check(gen, e, false, ot->length);
    } else {
        // A slice or str needs both words again after the index is compiled: the address as base,
        // the length for the check.
        a64_vpush(gen, true);
        a64_gen_expr(gen, e->index);
        a64_emit_mov(gen, A64_X2, A64_X0);
        a64_vpop(gen, A64_X0, A64_X1);
        index_check(gen, e, true, 0);
    }
    if (gen->failed) return DONE;
    // A size that isn't a power of two is multiplied through x9; the base in x0 is not touched.
    a64_emit_mul_imm(gen, A64_X2, (int32_t)f->v);
    emit(gen, 0x8B000042u);   // ADD X2, X2, X0
    return DONE;
}

// The order must match the Mode values: value, address, index, condition.
constexpr ExprStep<A64Gen> steps[] = {step_expr, step_address, step_index, step_cond};

// Each call runs a machine of its own, so nested operands recurse through here while left chains
// stay inside one machine. The list and the sense matter to conditions; list = -1 makes a frame
// use the caller's list in m.list.
void run_one(A64Gen* gen, const ExprNode* e, uint8_t mode, U64Vec* list, int32_t sense) {
    Machine m;
    expr_machine_init(&m, gen, steps);
    m.list = list;
    Frame* f = push(&m, e, mode);
    f->sense = sense;
    f->list = -1;
    expr_machine_run(&m);
}

}  // namespace

// ---- entry points ------------------------------------------------------------------------------

void a64_gen_expr(A64Gen* gen, const ExprNode* expr) {
    // A null node or an earlier error emits nothing, so callers may go on and test gen->failed
    // later.
    if (!expr || gen->failed) return;
    run_one(gen, expr, MODE_EXPR, nullptr, 0);
}

void a64_gen_binop(A64Gen* gen, const ExprNode* node) { a64_gen_expr(gen, node); }

void a64_gen_address(A64Gen* gen, const ExprNode* expr) {
    // The result is an address in x2, not in x0 as with a64_gen_expr.
    if (!expr || gen->failed) return;
    run_one(gen, expr, MODE_ADDR, nullptr, 0);
}

void a64_gen_index_address(A64Gen* gen, const ExprNode* expr) {
    if (!expr || gen->failed) return;
    run_one(gen, expr, MODE_INDEX, nullptr, 0);
}

// Appends the positions of the open branches to list and falls through when the jump isn't taken.
// The caller closes them, for instance with a64_patch_list_here at the target.
void a64_gen_cond_jump(A64Gen* gen, const ExprNode* cond, bool jump_if_true, U64Vec* list) {
    if (!cond || gen->failed) return;
    run_one(gen, cond, MODE_COND, list, jump_if_true ? 1 : 0);
}

// Does the work of start_operands and finish_operands for callers outside the machine: left ends
// in x0 and right in x2, and the value stack is used only when neither operand is simple. Here the
// left operand is compiled by a nested call, not as a child frame.
void a64_gen_operands(A64Gen* gen, const ExprNode* left, const ExprNode* right) {
    if (gen->failed) return;
    if (a64_is_simple_operand(gen, right)) {
        a64_gen_expr(gen, left);
        if (!gen->failed) a64_load_operand(gen, right, A64_X2);
    } else if (a64_is_simple_operand(gen, left)) {
        a64_gen_expr(gen, right);
        a64_emit_mov(gen, A64_X2, A64_X0);
        if (!gen->failed) a64_load_operand(gen, left, A64_X0);
    } else {
        stack_pair(gen, left, right);
    }
}
