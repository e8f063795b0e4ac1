// Lowering one checked expression to IR: the entry that dispatches on the
// node's kind, literals, names, unary operators, casts, pieces and the
// checker's conversions. Operators, places, conditions, aggregates and calls
// have files of their own.
#include <cstring>

#include "check/layout.h"
#include "codegen/backend.h"
#include "codegen/lookups.h"
#include "front/ast.h"
#include "opt/lower_expr_parts.h"
#include "opt/lower_facts.h"

// Turns one expression tree into IR instructions appended to the current block, and hands back the
// value or values that hold the result. lower_expr answers simple leaves itself and sends nested
// kinds to a handler, which comes back to lower_expr for its operands. A LowerResult carries
// nothing, one value, or a pair such as the pointer and length of a string. What the tier cannot
// express is refused through ir_refuse, and lower_expr tests f->failed on the way in and out, so a
// refusal unwinds the whole tree. This depth counter is shared by every handler that nests.
int32_t lower_depth;

// A successful entry must be matched by lower_leave on every path out. A refused entry does not
// raise the counter, so its caller returns without leaving.
bool lower_enter(IrFunc* f) {
    if (lower_depth >= LOWER_MAX_DEPTH) {
        ir_refuse(f, "an expression nested this deep");
        return false;
    }
    lower_depth++;
    return true;
}

// Grows the frame and returns the negative offset of the new space, which extends upward from
// there. Size and frame are both rounded up to 8: with frame_size 12 and size 5, the frame becomes
// 24 and the answer is -24. A size of zero or less reserves nothing new once the frame is aligned.
int32_t lower_frame_temp(IrFunc* f, int64_t size) {
    uint64_t bytes = ((uint64_t)(size > 0 ? size : 0) + 7) & ~(uint64_t)7;
    f->frame_size = (uint32_t)(((uint64_t)f->frame_size + bytes + 7) & ~(uint64_t)7);
    return -(int32_t)f->frame_size;
}

// Literals are answered here and other expressions by the folding facts. On false the caller must
// not use the value.
bool lower_const_int(IrFunc* f, ExprNode* e, int64_t* value) {
    if (!e) return false;
    if (e->kind == EXPR_INT) {
        // Such a literal does not fit a signed 64-bit integer, and callers that compare the
        // constant with zero would take it for a negative number.
        if (e->needs_u64) return false;
        *value = e->int_value;
        return true;
    }
    return f->facts->const_int(f->facts->gen, e, value, nullptr);
}

// A missing type has size 0, so callers must decide what that means: pointer arithmetic steps by
// 1, and aggregate literals are refused.
int32_t lower_size_of(IrFunc* f, const TypeRef* type) { return type ? f->facts->layout_size(f->facts->gen, type) : 0; }

// One-operand instructions pass -1 for b, as the negation in unary does.
int32_t lower_float_op(IrFunc* f, uint8_t op, uint8_t width, int32_t a, int32_t b) {
    int32_t dst = ir_new_value(f, IR_FLOAT, width);
    IrInst* inst = ir_append(f->blocks, f->cur_block, op);
    inst->width = width;
    inst->dst = dst;
    inst->a = a;
    inst->b = b;
    return dst;
}

// Ends the current block. With cur_block at -1, nothing may be appended until the caller picks the
// next block.
void lower_jump(IrFunc* f, int32_t block) {
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_JMP);
    inst->target = block;
    f->cur_block = -1;
}

// Always gives a usable value number: an expression without a result becomes the constant 0. That
// zero is no sign of failure, so callers that care test f->failed. Of a pair only the first word
// survives, so two-word operands need lower_expr.
int32_t lower_value(IrFunc* f, ExprNode* e) {
    LowerResult r = lower_expr(f, e);
    return r.has_value ? r.first : ir_imm(f, 0);
}

// Needed before address or length arithmetic, which is done in 64 bits: a signed 32-bit -1 has to
// become a 64-bit -1, not 4294967295. Floats, pairs, aggregates and integers of width 0 pass
// through unchanged.
int32_t lower_value64(IrFunc* f, ExprNode* e) {
    int32_t v = lower_value(f, e);
    IrTypeClass c = lower_classify_type(f->facts, e ? e->type : nullptr);
    if (c.cls == IR_INT && !c.two_word && !c.aggregate && c.int_width != 0 && c.int_width != 64)
        v = ir_widen64(f, v, c.is_signed);
    return v;
}

// ---- literals -----------------------------------------------------------------------------

static int32_t float_constant(IrFunc* f, double value, int width) {
    // The immediate holds the bit pattern of the constant, not its numeric value. For width 32 the
    // value is rounded to single first and its pattern fills the low half: 1.0 is stored as
    // 0x3F800000 there, and as 0x3FF0000000000000 for width 64.
    int32_t dst = ir_new_value(f, IR_FLOAT, (uint8_t)width);
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_FIMM);
    inst->width = (uint8_t)width;
    inst->dst = dst;
    if (width == 32) {
        float single = (float)value;
        uint32_t bits;
        memcpy(&bits, &single, 4);
        inst->imm = (int64_t)bits;
    } else {
        uint64_t bits;
        memcpy(&bits, &value, 8);
        inst->imm = (int64_t)bits;
    }
    return dst;
}

// The bytes go into the data buffer that all functions' facts point to, and each lowering of a
// literal appends its own copy. The result is the pair of address and length.
static LowerResult string_literal(IrFunc* f, ExprNode* e) {
    ByteBuf* data = f->facts->data;
    static const uint8_t zeros[8] = {0};
    // Starts the literal on a multiple of 8: at length 13 the padding is 3 and the offset 16. The
    // outer remainder turns a padding of 8 into 0 when the buffer is already aligned.
    uint64_t pad = (8 - data->length % 8) % 8;
    if (pad) buf_append(data, zeros, pad);
    // Must be read after the padding and before the bytes are appended.
    uint64_t offset = data->length;
    if (e->string_length) buf_append(data, e->string_bytes, e->string_length);
    // The closing zero is not counted in the length returned below.
    buf_append(data, zeros, 1);
    int32_t pointer = ir_lea(f, ir_addr_data((int64_t)offset));
    return lower_pair(pointer, ir_imm(f, (int64_t)e->string_length));
}

// ---- names --------------------------------------------------------------------------------

static LowerResult name_value(IrFunc* f, ExprNode* e) {
    // The function's own variables are tried before globals, so a local hides a global of the same
    // name.
    IrVar* var = lower_find_var(f, e->name);
    if (!var) var = lower_find_global(f->facts, e->name);
    if (var) return lower_read_var(f, var);
    const LowerFacts* facts = f->facts;
    // A function's name as a value gives its address, but only for functions in the name table.
    // Externs are kept out and end in the refusal below.
    if (e->type && e->type->kind == TYPE_FN && !x64_find_extern(facts->decls, e->name)) {
        int32_t index = x64_name_index(facts->fn_names, facts->fn_total, e->name);
        if (index >= 0) {
            int32_t dst = ir_new_value(f, IR_INT, 0);
            IrInst* inst = ir_append(f->blocks, f->cur_block, IR_FNADDR);
            inst->width = 64;
            inst->dst = dst;
            inst->callee = index;
            inst->imm = index;
            return lower_one(dst);
        }
    }
    ir_refuse(f, "the value of '%s'", e->name ? e->name : "");
    return lower_none();
}

// ---- unary operators ---------------------------------------------------------------------

static LowerResult address_of(IrFunc* f, ExprNode* e) {
    ExprNode* operand = e->operand;
    if ((operand && operand->type && operand->type->kind == TYPE_FN) || (e->type && e->type->kind == TYPE_FN)) {
        ir_refuse(f, "a function's address");
        return lower_none();
    }
    IrAddr addr = {};
    IrVar* var = nullptr;
    if (!lower_place(f, operand, &addr, &var)) return lower_none();
    // lower_place answers either with an address or with a variable that lives in an IR value. The
    // second kind has no memory to point at.
    if (var) {
        ir_refuse(f, "the address of a register variable");
        return lower_none();
    }
    return lower_one(ir_lea(f, addr));
}

// Address, dereference and not are settled before the operand is classified, since they need no
// number class. Floats then accept only negation, and one-value integers only negation and bitwise
// not.
static LowerResult unary(IrFunc* f, ExprNode* e) {
    switch (e->op) {
    case OP_ADDR: return address_of(f, e);
    case OP_DEREF: return lower_access(f, e);
    // Flipping the lowest bit is a logical not only while the operand is exactly 0 or 1, which is
    // why casts to bool normalise their value.
    case OP_NOT: return lower_one(ir_binop_imm(f, IR_XOR, 32, lower_value(f, e->operand), 1));
    default: break;
    }
    IrTypeClass c = lower_classify_type(f->facts, e->operand ? e->operand->type : nullptr);
    if (c.supported && c.cls == IR_FLOAT) {
        if (e->op != OP_NEG) {
            ir_refuse(f, "unary operator");
            return lower_none();
        }
        int32_t v = lower_value(f, e->operand);
        return lower_one(lower_float_op(f, IR_FNEG, (uint8_t)c.float_width, v, -1));
    }
    if (!c.supported || c.two_word || c.aggregate || (e->op != OP_NEG && e->op != OP_BITNOT)) {
        ir_refuse(f, "unary operator");
        return lower_none();
    }
    int64_t constant = 0;
    // The subtraction is done unsigned, so negating the smallest 64-bit integer wraps to itself
    // instead of overflowing.
    if (e->op == OP_NEG && lower_const_int(f, e->operand, &constant))
        return lower_one(ir_imm(f, (int64_t)(0 - (uint64_t)constant)));
    uint8_t width = c.int_width == 64 ? 64 : 32;
    int32_t v = lower_value(f, e->operand);
    int32_t dst = ir_new_value(f, IR_INT, 0);
    IrInst* inst = ir_append(f->blocks, f->cur_block, e->op == OP_NEG ? IR_NEG : IR_NOT);
    inst->width = width;
    inst->dst = dst;
    inst->a = v;
    // Narrow operands are computed in 32 bits and then brought back into their range: inverting
    // the 8-bit unsigned 5 gives 0xFFFFFFFA, cut to 250, and negating a signed 8-bit -128 gives
    // 128, which becomes -128 again.
    if (c.int_width < 32) dst = ir_extend_low(f, dst, c.int_width, c.is_signed);
    return lower_one(dst);
}

// ---- casts ---------------------------------------------------------------------------------

static LowerResult cast(IrFunc* f, ExprNode* e) {
    // The cases below depend on their order: pairs and bools are taken out first, then constants,
    // and what is left are the four combinations of integer and float.
    TypeRef* to_type = e->target_type ? e->target_type : e->type;
    IrTypeClass from = lower_classify_type(f->facts, e->value ? e->value->type : nullptr);
    IrTypeClass to = lower_classify_type(f->facts, to_type);
    if (!from.supported || !to.supported || from.aggregate || to.aggregate) {
        ir_refuse(f, "cast");
        return lower_none();
    }
    // A cast between two pairs changes only the type, so both words are passed on as they are.
    if (from.two_word || to.two_word) {
        if (!(from.two_word && to.two_word)) {
            ir_refuse(f, "cast of str/slice");
            return lower_none();
        }
        return lower_expr(f, e->value);
    }
    // A cast from bool to bool is left out, as its value needs no new test.
    bool to_bool = type_is_named(to_type, "bool") && !type_is_named(e->value ? e->value->type : nullptr, "bool");
    if (to_bool && from.cls == IR_FLOAT) {
        // The tree tier tests the float's bits, which no instruction here reads.
        ir_refuse(f, "cast");
        return lower_none();
    }
    int64_t k = 0;
    // A narrow unsigned source with a negative k is not folded. Its run-time value is the
    // zero-extended one, so a 32-bit k of -1 has to convert as 4294967295, not as -1.0.
    if (from.cls == IR_INT && to.cls == IR_FLOAT && lower_const_int(f, e->value, &k) &&
        (from.is_signed || from.int_width == 64 || k >= 0)) {
        // A constant converted here rounds as the conversion would at run time.
        bool wide_unsigned = !from.is_signed && from.int_width == 64;
        if (to.float_width == 32) {
            // The integer is converted straight to single so that it is rounded once. Passing it
            // on as a double is exact and loses nothing more.
            float single = wide_unsigned ? (float)(uint64_t)k : (float)k;
            return lower_one(float_constant(f, (double)single, 32));
        }
        return lower_one(float_constant(f, wide_unsigned ? (double)(uint64_t)k : (double)k, 64));
    }
    int32_t v = lower_value(f, e->value);
    if (to_bool) {
        // A value is true when it is not zero, whatever its low byte holds.
        int32_t dst = ir_new_value(f, IR_INT, 0);
        // Casting 256 gives 1 here, where keeping the low byte would give 0.
        IrInst* inst = ir_append(f->blocks, f->cur_block, IR_SET);
        inst->width = from.int_width == 64 ? 64 : 32;
        inst->flags = IRF_IMM;
        inst->cond = IR_COND_NE;
        inst->dst = dst;
        inst->a = v;
        inst->imm = 0;
        return lower_one(dst);
    }
    if (from.cls == IR_INT && to.cls == IR_INT) {
        // The source's signedness decides the widening: a signed 32-bit -1 becomes all ones in 64
        // bits, even when the target is unsigned.
        if (to.int_width == 64) return lower_one(from.int_width == 64 ? v : ir_widen64(f, v, from.is_signed));
        // The upper half of a 32-bit value carries no meaning, so a 64-bit source needs no
        // instruction; a later use in 64 bits widens it again.
        if (to.int_width == 32) return lower_one(v);
        // Keeps the low bits and extends them by the target's sign: 300 becomes 44 as an unsigned
        // byte, and 200 becomes -56 as a signed one.
        return lower_one(ir_extend_low(f, v, to.int_width, to.is_signed));
    }
    if (from.cls == IR_INT) {
        if (from.int_width != 64) v = ir_widen64(f, v, from.is_signed);
        int32_t dst = ir_new_value(f, IR_FLOAT, (uint8_t)to.float_width);
        IrInst* inst = ir_append(f->blocks, f->cur_block, IR_I2F);
        inst->width = (uint8_t)to.float_width;
        // After the widening, every source but an unsigned 64-bit one fits a signed 64-bit
        // integer. A 32-bit 4294967295 is then simply a positive number.
        inst->flags = from.int_width == 64 && !from.is_signed ? 0 : IRF_SIGNED;
        inst->dst = dst;
        inst->a = v;
        return lower_one(dst);
    }
    if (to.cls == IR_INT) {
        // Unsigned 64-bit targets take the unsigned conversion, so that values
        // from 2^63 up survive.
        int32_t dst = ir_new_value(f, IR_INT, 0);
        IrInst* inst = ir_append(f->blocks, f->cur_block, IR_F2I);
        // Converting in 64 bits for narrower targets too lets an unsigned 32-bit target take
        // 3000000000.0, which a signed 32-bit conversion could not hold.
        inst->width = 64;
        inst->flags = to.int_width == 64 && !to.is_signed ? 0 : IRF_SIGNED;
        // The width field describes the integer result, so the source's float width travels in the
        // immediate.
        inst->imm = from.float_width;
        inst->dst = dst;
        inst->a = v;
        if (to.int_width < 32) dst = ir_extend_low(f, dst, to.int_width, to.is_signed);
        return lower_one(dst);
    }
    if (from.float_width == to.float_width) return lower_one(v);
    int32_t dst = ir_new_value(f, IR_FLOAT, (uint8_t)to.float_width);
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_F2F);
    inst->width = (uint8_t)to.float_width;
    inst->imm = from.float_width;
    inst->dst = dst;
    inst->a = v;
    return lower_one(dst);
}

// ---- pieces and conversions ----------------------------------------------------------------

static LowerResult piece(IrFunc* f, ExprNode* e) {
    // Gives a pair: the address of element start, and end minus start as the length. For 4-byte
    // elements, start 2 and end 5 give the pointer plus 8 and length 3; an inclusive end of 5
    // gives length 4.
    TypeRef* object_type = e->object ? e->object->type : nullptr;
    int64_t size = 8;
    if (type_is_named(object_type, "str")) {
        size = 1;
    } else if (object_type && (object_type->kind == TYPE_ARRAY || object_type->kind == TYPE_SLICE ||
                               object_type->kind == TYPE_POINTER)) {
        size = lower_size_of(f, object_type->elem);
    }
    int32_t pointer;
    int32_t length;
    // An array's value is its address and its length is known from the type. Other objects may
    // bring a length as their second word, and -1 marks one that has none.
    if (object_type && object_type->kind == TYPE_ARRAY) {
        pointer = lower_value(f, e->object);
        length = ir_imm(f, object_type->length);
    } else {
        LowerResult object = lower_expr(f, e->object);
        pointer = object.has_value ? object.first : ir_imm(f, 0);
        length = object.has_value && object.second >= 0 ? object.second : -1;
    }
    int32_t start = e->start ? lower_value64(f, e->start) : ir_imm(f, 0);
    int32_t end;
    if (e->end) {
        end = lower_value64(f, e->end);
        if (e->inclusive) end = ir_binop_imm(f, IR_ADD, 64, end, 1);
    } else {
        end = length >= 0 ? length : ir_imm(f, 0);
    }
    // Only the address is scaled by the element size; the length stays a count of elements.
    int32_t offset = size >= 2 ? ir_binop_imm(f, IR_MUL, 64, start, size) : start;
    int32_t first = ir_binop(f, IR_ADD, 64, pointer, offset);
    return lower_pair(first, ir_binop(f, IR_SUB, 64, end, start));
}

// An array that becomes a str or slice gets its length from its type. For other conversions the
// value already has the right shape.
static LowerResult conversion(IrFunc* f, ExprNode* e) {
    TypeRef* from = e->value ? e->value->type : nullptr;
    if (from && from->kind == TYPE_ARRAY && is_str_or_slice(e->type)) {
        int32_t address = lower_value(f, e->value);
        return lower_pair(address, ir_imm(f, from->length));
    }
    return lower_expr(f, e->value);
}

// ---- the entry -----------------------------------------------------------------------------

LowerResult lower_expr(IrFunc* f, ExprNode* e) {
    // After a failure nothing more is lowered, so handlers may keep asking for operands without
    // testing each one.
    if (!e || f->failed) return lower_none();
    switch (e->kind) {
    case EXPR_INT: {
        IrTypeClass c = lower_classify_type(f->facts, e->type);
        // A whole number may have a float type. A literal flagged as unsigned is stored with its
        // sign bit set, so 18446744073709551615 sits in int_value as -1 and must be read as
        // unsigned first.
        if (c.supported && c.cls == IR_FLOAT)
            return lower_one(float_constant(f, e->needs_u64 ? (double)(uint64_t)e->int_value : (double)e->int_value,
                                            c.float_width));
        return lower_one(ir_imm(f, e->int_value));
    }
    case EXPR_FLOAT:
        return lower_one(float_constant(f, e->float_value, type_is_named(e->type, "f32") ? 32 : 64));
    case EXPR_STRING:
        return string_literal(f, e);
    case EXPR_BOOL:
        return lower_one(ir_imm(f, e->bool_value ? 1 : 0));
    case EXPR_SIZEOF:
        return lower_one(ir_imm(f, lower_size_of(f, e->type_operand)));
    case EXPR_IDENT:
        return name_value(f, e);
    case EXPR_OFFSETOF: case EXPR_ALIGNOF: case EXPR_CLOSURE:
        ir_refuse(f, "an expression of kind %d", (int)e->kind);
        return lower_none();
    default:
        break;
    }
    // Only kinds that can nest count towards the depth limit; the leaves above have already
    // returned.
    if (!lower_enter(f)) return lower_none();
    LowerResult r = lower_none();
    switch (e->kind) {
    case EXPR_BINARY: r = lower_binary(f, e); break;
    case EXPR_UNARY: r = unary(f, e); break;
    case EXPR_CALL: r = lower_call(f, e); break;
    case EXPR_FIELD: case EXPR_INDEX: r = lower_access(f, e); break;
    case EXPR_STRUCT_LITERAL: case EXPR_ARRAY_LITERAL: r = lower_aggregate_literal(f, e); break;
    case EXPR_CAST: r = cast(f, e); break;
    case EXPR_PIECE: r = piece(f, e); break;
    case EXPR_CONVERT: r = conversion(f, e); break;
    default: break;
    }
    // Leaves before the failure test, so the counter stays balanced when a handler refused.
    lower_leave();
    if (f->failed) return lower_none();
    return r;
}
