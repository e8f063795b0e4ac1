// Calls: built-ins that become instructions or runtime routines, calls with
// the C calling convention (extern functions and function values), and calls
// of the program's own functions, inlined when small.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/memory.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/lookups.h"
#include "front/ast.h"
#include "opt/lower_expr_parts.h"
#include "opt/lower_facts.h"

namespace {

// The first limit counts arguments as written, the second counts words after plain_call has split
// each str or slice into two.
enum { C_CALL_MAX_ARGS = 60, OWN_CALL_MAX_WORDS = 63 };

IrTypeClass classify(IrFunc* f, TypeRef* type) { return lower_classify_type(f->facts, type); }

// The value widened to 64 bits by the expression's own type, when narrower.
int32_t widened(IrFunc* f, ExprNode* e, int32_t value) {
    IrTypeClass c = classify(f, e ? e->type : nullptr);
    // Floats, pairs, aggregates, 64-bit integers and types with a width of 0 pass through
    // unchanged.
    if (c.cls == IR_INT && !c.two_word && !c.aggregate && c.int_width != 0 && c.int_width < 64)
        return ir_widen64(f, value, c.is_signed);
    return value;
}

int32_t value64(IrFunc* f, ExprNode* e) { return widened(f, e, lower_value(f, e)); }

// The call's result copied at once from where the callee left it into a
// frame temporary of its own; the temporary's address.
int32_t copy_aggregate_result(IrFunc* f, int32_t source, TypeRef* type) {
    int64_t size = lower_size_of(f, type);
    IrAddr temp = ir_addr_frame(lower_frame_temp(f, size));
    // The copy reads from the address in a and writes imm bytes to addr. The caller gets the
    // temporary's address, so the result no longer depends on the memory the callee used.
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_COPY);
    inst->width = 64;
    inst->a = source;
    inst->imm = size;
    inst->addr = temp;
    return ir_lea(f, temp);
}

// The built-ins lowered in place; false when the call is none of them here
// (or its arguments do not fit), so that the call goes on as any other.
bool builtin_call(IrFunc* f, ExprNode* e, LowerResult* out) {
    // Every test that returns false comes before the first argument is lowered. lower_call goes on
    // to other kinds of call after a false, and these lower the arguments themselves, so a late
    // false would emit their code twice.
    uint32_t n = e->arg_count;
    ExprNode** args = e->args;
    BuiltinId id = e->builtin;
    *out = lower_none();
    switch (id) {
    case BUILTIN_TARGET_WINDOWS: case BUILTIN_TARGET_LINUX: case BUILTIN_TARGET_64BIT: case BUILTIN_TARGET_ARM64:
    case BUILTIN_TARGET_ANDROID: case BUILTIN_TARGET_FREESTANDING: {
        if (n != 0) return false;
        // Questions about the target are answered here and become constants, so a branch on one of
        // them tests a known value.
        TargetFacts facts = {(int32_t)f->facts->target, true, f->facts->arm64 != 0, f->facts->android != 0};
        *out = lower_one(ir_imm(f, target_builtin_value(id, facts)));
        return true;
    }
    case BUILTIN_SQRT_F64: {
        if (n != 1) return false;
        int32_t v = lower_value(f, args[0]);
        *out = lower_one(lower_float_op(f, IR_FSQRT, 64, v, -1));
        return true;
    }
    case BUILTIN_WRAP_ADD: case BUILTIN_WRAP_SUB: case BUILTIN_WRAP_MUL: case BUILTIN_BIT_AND: case BUILTIN_BIT_OR:
    case BUILTIN_BIT_XOR: case BUILTIN_SHIFT_LEFT: case BUILTIN_SHIFT_RIGHT: {
        // The table is indexed by distance from BUILTIN_WRAP_ADD: BUILTIN_BIT_AND is the fourth
        // name, so it takes entry 3, OP_BITAND. The assert checks only the distance between the
        // two ends; a change of order inside the run must be made here too.
        static const int32_t int_ops[] = {OP_ADD, OP_SUB, OP_MUL, OP_BITAND, OP_BITOR, OP_BITXOR, OP_SHL, OP_SHR};
        static_assert(BUILTIN_SHIFT_RIGHT - BUILTIN_WRAP_ADD == 7, "wrap_add .. shift_right follow each other");
        if (n != 2) return false;
        // The first argument's type alone sets the width and signedness of the operation.
        IrTypeClass c = classify(f, args[0]->type);
        if (!c.supported || c.cls != IR_INT || c.two_word || c.aggregate) return false;
        *out = lower_one(lower_int_binop(f, int_ops[id - BUILTIN_WRAP_ADD], args[0], args[1], c.int_width, c.is_signed));
        return true;
    }
    case BUILTIN_BIT_NOT: {
        if (n != 1) return false;
        IrTypeClass c = classify(f, args[0]->type);
        if (!c.supported || c.cls != IR_INT || c.two_word || c.aggregate) return false;
        int32_t v = lower_value(f, args[0]);
        int32_t dst = ir_new_value(f, IR_INT, 0);
        IrInst* inst = ir_append(f->blocks, f->cur_block, IR_NOT);
        inst->width = c.int_width == 64 ? 64 : 32;
        inst->dst = dst;
        inst->a = v;
        // The NOT ran on 32 bits, so the bits above a narrow type are wrong until it is extended
        // again: for an unsigned 8-bit 5 the register holds 0xFFFFFFFA, and its low 8 bits give
        // 250.
        if (c.int_width < 32) dst = ir_extend_low(f, dst, c.int_width, c.is_signed);
        *out = lower_one(dst);
        return true;
    }
    case BUILTIN_PRINT_I32: case BUILTIN_PRINT_I64:
        if (n != 1) return false;
        // Both integer widths share one runtime routine that takes 64 bits, so an i32 is widened
        // by its own signedness first.
        ir_call_runtime(f, RT_PRINT_INT, value64(f, args[0]), -1, false);
        return true;
    case BUILTIN_PRINT_BOOL:
        if (n != 1) return false;
        ir_call_runtime(f, RT_PRINT_BOOL, ir_widen64(f, lower_value(f, args[0]), false), -1, false);
        return true;
    case BUILTIN_PRINT_STR: {
        if (n != 1) return false;
        LowerResult s = lower_expr(f, args[0]);
        // Still true without a value: the argument has been lowered already, and a false would
        // have it lowered a second time.
        if (!s.has_value) return true;
        ir_call_runtime(f, RT_PRINT_STR, s.first, s.second, false);
        return true;
    }
    case BUILTIN_ALLOC:
        if (n != 1) return false;
        *out = lower_one(ir_call_runtime(f, RT_ALLOC, value64(f, args[0]), -1, true));
        return true;
    case BUILTIN_REALLOC_MEM: {
        if (n != 2) return false;
        // The pointer and the size are lowered in separate statements because C++ does not fix the
        // order in which the arguments of one call are evaluated.
        int32_t pointer = lower_value(f, args[0]);
        int32_t size = value64(f, args[1]);
        *out = lower_one(ir_call_runtime(f, RT_REALLOC, pointer, size, true));
        return true;
    }
    case BUILTIN_DEALLOC:
        if (n != 1) return false;
        ir_call_runtime(f, RT_DEALLOC, lower_value(f, args[0]), -1, false);
        return true;
    case BUILTIN_STR_LEN: case BUILTIN_STR_PTR: {
        if (n != 1) return false;
        LowerResult s = lower_expr(f, args[0]);
        // A str is already a pair of values, so its length or pointer is picked out without a new
        // instruction. With no value, *out stays as lower_none set it.
        if (s.has_value) *out = lower_one(id == BUILTIN_STR_LEN ? s.second : s.first);
        return true;
    }
    case BUILTIN_STR_FROM_BYTES: {
        if (n != 2) return false;
        // The str is just the two values put side by side; no bytes are copied, so it refers to
        // the memory the pointer names.
        int32_t pointer = lower_value(f, args[0]);
        int32_t length = value64(f, args[1]);
        *out = lower_pair(pointer, length);
        return true;
    }
    default:
        return false;
    }
}

// The call's result values for a result type, set on the call instruction
// (own functions).
LowerResult own_result(IrFunc* f, TypeRef* result_type, int32_t block, int32_t index) {
    IrTypeClass c = classify(f, result_type);
    if (!result_type || result_type->kind == TYPE_INFERRED || !c.supported) return lower_none();
    // New values may move the value array, never the block's instructions.
    if (c.aggregate) {
        // The call yields the address of the aggregate. It is recorded on the call before
        // copy_aggregate_result appends to the same block, and the call is reached by index, not
        // through a pointer kept from before.
        int32_t dst = ir_new_value(f, IR_INT, 0);
        // With no current block (-1) there is no call instruction to complete, but the values are
        // still made so that the callers get a result of the usual shape.
        if (block >= 0) f->blocks[block].insts[index].dst = dst;
        return lower_one(copy_aggregate_result(f, dst, result_type));
    }
    if (c.two_word) {
        int32_t first = ir_new_value(f, IR_INT, 0);
        int32_t second = ir_new_value(f, IR_INT, 0);
        if (block >= 0) {
            IrInst* inst = &f->blocks[block].insts[index];
            inst->dst = first;
            inst->dst2 = second;
            inst->flags |= IRF_PAIR;
        }
        return lower_pair(first, second);
    }
    int32_t dst = ir_new_value(f, (uint8_t)c.cls, (uint8_t)c.float_width);
    if (block >= 0) {
        IrInst* inst = &f->blocks[block].insts[index];
        inst->dst = dst;
        if (c.cls == IR_INT && c.is_signed && c.int_width <= 32) inst->flags |= IRF_SEXT32;
    }
    return lower_one(dst);
}

LowerResult plain_call(IrFunc* f, Decl* callee, int32_t index, const LowerResult* args, uint32_t n, const char* name);

LowerResult own_call(IrFunc* f, ExprNode* e, const char* name) {
    const LowerFacts* facts = f->facts;
    // Both lookups must succeed: the index is what the call instruction carries, and the
    // declaration gives the parameter and result types.
    int32_t index = x64_name_index(facts->fn_names, facts->fn_total, name);
    Decl* callee = index >= 0 ? find_plain_function(facts->decls, name) : nullptr;
    if (!callee || callee->param_count != e->arg_count) {
        ir_refuse(f, "a call to '%s'", name);
        return lower_none();
    }
    if (!lower_signature_ok(facts, callee)) {
        ir_refuse(f, "a call to '%s' (its signature)", name);
        return lower_none();
    }
    uint32_t n = e->arg_count;
    std::vector<LowerResult> args(n);
    // Arguments are lowered once, in source order, before the kind of call is chosen; inlining,
    // the early exit test and the real call all work from these same values.
    for (uint32_t i = 0; i < n; i++) {
        args[i] = lower_expr(f, e->args[i]);
        if (f->failed || !args[i].has_value) return lower_none();
    }
    int cost = lower_inline_cost(f, callee);
    // Integer arguments are widened by their own type, not the parameter's. A real call widens for
    // every plain integer parameter; an inlined one only for 64-bit parameters. So an i32 passed
    // to an i64 is widened either way, and an i32 passed to an i32 only for a real call.
    for (uint32_t i = 0; i < n; i++) {
        IrTypeClass param = classify(f, callee->params[i].type);
        if (param.cls != IR_INT || param.two_word || param.aggregate) continue;
        if (cost >= 0 && param.int_width < 64) continue;
        IrTypeClass arg = classify(f, e->args[i]->type);
        if (arg.cls == IR_INT && !arg.two_word && !arg.aggregate && arg.int_width != 0 && arg.int_width < 64)
            args[i].first = ir_widen64(f, args[i].first, arg.is_signed);
    }
    if (cost >= 0) return lower_inline_call(f, callee, cost, args.data(), (int32_t)n);
    int32_t exit_home = -1, exit_join = -1;
    // On true the current block has become the one where the exit was not taken. plain_call reads
    // f->cur_block itself, so it has to run after this, and lower_close_early_exit then brings
    // both paths together.
    if (lower_open_early_exit(f, callee, args.data(), (int32_t)n, &exit_home, &exit_join)) {
        LowerResult result = plain_call(f, callee, index, args.data(), n, name);
        return lower_close_early_exit(f, result, exit_home, exit_join);
    }
    return plain_call(f, callee, index, args.data(), n, name);
}

LowerResult plain_call(IrFunc* f, Decl* callee, int32_t index, const LowerResult* args, uint32_t n, const char* name) {
    const LowerFacts* facts = f->facts;

    // An argument takes at most two words; the extra one keeps the size above zero for a call
    // without arguments.
    uint32_t* words = (uint32_t*)xmalloc((2 * (size_t)n + 1) * sizeof(uint32_t));
    uint32_t* sizes = (uint32_t*)xcalloc(2 * (size_t)n + 1, sizeof(uint32_t));
    int32_t count = 0;
    for (uint32_t i = 0; i < n; i++) {
        TypeRef* param_type = callee->params[i].type;
        IrTypeClass param = classify(f, param_type);
        // The length goes in before the pointer. A call with a str and an i32 gives three words:
        // length, pointer, integer.
        if (param.two_word && args[i].second >= 0) {
            words[count++] = (uint32_t)args[i].second;
            words[count++] = (uint32_t)args[i].first;
            continue;
        }
        // The word is the aggregate's address and its size sits at the same position in sizes;
        // xcalloc leaves 0 there for the other words.
        if (param.aggregate) sizes[count] = (uint32_t)layout_size_of(&facts->layout, param_type);
        words[count++] = (uint32_t)args[i].first;
    }
    // The test needs the final count: 31 str arguments make 62 words and pass, 32 make 64 and are
    // refused.
    if (count > OWN_CALL_MAX_WORDS) {
        // The IR's readers see at most this many operands of an instruction.
        free(words);
        free(sizes);
        ir_refuse(f, "a call to '%s'", name);
        return lower_none();
    }
    int32_t block = f->cur_block;
    IrInst* inst = ir_append(f->blocks, block, IR_CALL);
    inst->width = 64;
    inst->callee = index;
    // The instruction takes over both arrays. Without a current block nothing keeps them, so they
    // are freed here.
    if (block >= 0) {
        inst->args = words;
        inst->arg_sizes = sizes;
    } else {
        free(words);
        free(sizes);
    }
    inst->argc = count;
    // The call was appended last, so its position is the final index of the block.
    int32_t position = block >= 0 ? f->blocks[block].inst_count - 1 : -1;
    return own_result(f, callee->result, block, position);
}

}  // namespace

LowerResult lower_c_call(IrFunc* f, ExprNode* callee, Decl* extern_decl, ExprNode** args, int32_t count,
                         TypeRef** param_types, TypeRef* result_type) {
    if (count > C_CALL_MAX_ARGS) {
        ir_refuse(f, "a call into C with this many arguments");
        return lower_none();
    }
    if (extern_decl && f->facts->target == 2) {
        ir_refuse(f, "an extern call, freestanding");
        return lower_none();
    }
    int32_t target = -1;
    // The function value is lowered before the arguments. For an extern function a stays -1 and
    // c_callee names the target.
    if (!extern_decl) target = lower_value(f, callee);
    std::vector<uint32_t> words((size_t)count + 1);
    for (int32_t i = 0; i < count && !f->failed; i++) {
        TypeRef* param_type = param_types ? param_types[i] : nullptr;
        IrTypeClass param = classify(f, param_type);
        if (!param.supported) {
            ir_refuse(f, "a C call's argument type");
            return lower_none();
        }
        IrTypeClass arg = classify(f, args[i] ? args[i]->type : nullptr);
        LowerResult v = lower_expr(f, args[i]);
        // An argument without a value is passed as 0, so that the words still line up with the
        // parameters.
        if (!v.has_value) v = lower_one(ir_imm(f, 0));
        // Through a function value, a str, slice or aggregate is stored in a frame temporary and
        // passed as one word, its address. The 16 bytes are the pointer and the length.
        if (!extern_decl && (param.two_word || param.aggregate)) {
            int64_t size = param.two_word ? 16 : lower_size_of(f, param_type);
            IrAddr temp = ir_addr_frame(lower_frame_temp(f, size));
            lower_store_value(f, temp, param_type, v);
            words[(size_t)i] = (uint32_t)ir_lea(f, temp);
            continue;
        }
        // An extern function gets only the first value: the pointer of a str, without its length,
        // or the address of an aggregate.
        int32_t word = v.first;
        // The argument's own signedness decides: an i8 of -1 becomes a 64-bit -1, an unsigned
        // 8-bit 255 stays 255.
        if (!param.two_word && !param.aggregate && arg.cls == IR_INT && !arg.two_word && !arg.aggregate &&
            arg.int_width != 0 && arg.int_width < 64)
            word = ir_widen64(f, word, arg.is_signed);
        words[(size_t)i] = (uint32_t)word;
    }
    // The loop also ends on a failure inside an argument; no call may be built from the
    // half-filled words.
    if (f->failed) return lower_none();
    IrTypeClass result = classify(f, result_type);
    bool has_result = result_type && result_type->kind != TYPE_INFERRED && result.supported;
    if (has_result && result.two_word && extern_decl) {
        ir_refuse(f, "a str result from C");
        return lower_none();
    }
    int32_t block = f->cur_block;
    IrInst* inst = ir_append(f->blocks, block, IR_CCALL);
    inst->width = 64;
    inst->a = target;
    if (block >= 0) {
        // The instruction needs an array of its own, as the vector is gone when this function
        // returns.
        inst->args = (uint32_t*)xmalloc(((size_t)count + 1) * sizeof(uint32_t));
        if (count) memcpy(inst->args, words.data(), (size_t)count * sizeof(uint32_t));
    }
    inst->argc = count;
    inst->c_result = result_type;
    inst->c_callee = extern_decl;
    // The call is already in the block by now, so it is still made when there is no result to hand
    // on.
    if (!has_result) return lower_none();
    int32_t position = block >= 0 ? f->blocks[block].inst_count - 1 : -1;
    // The result takes the same three shapes as in own_result, except that IRF_SEXT32 is not set
    // for a narrow signed integer.
    if (result.aggregate) {
        int32_t dst = ir_new_value(f, IR_INT, 0);
        if (block >= 0) f->blocks[block].insts[position].dst = dst;
        return lower_one(copy_aggregate_result(f, dst, result_type));
    }
    if (result.two_word) {
        int32_t first = ir_new_value(f, IR_INT, 0);
        int32_t second = ir_new_value(f, IR_INT, 0);
        if (block >= 0) {
            IrInst* call = &f->blocks[block].insts[position];
            call->dst = first;
            call->dst2 = second;
            call->flags |= IRF_PAIR;
        }
        return lower_pair(first, second);
    }
    int32_t dst = ir_new_value(f, (uint8_t)result.cls, (uint8_t)result.float_width);
    if (block >= 0) f->blocks[block].insts[position].dst = dst;
    return lower_one(dst);
}

LowerResult lower_call(IrFunc* f, ExprNode* e) {
    ExprNode* callee = e->callee;
    if (!callee) {
        ir_refuse(f, "this kind of call");
        return lower_none();
    }
    // A name is called through a variable only when the variable holds a
    // function value: the runtime's heap_free is a function and a global.
    bool plain_name = callee->kind == EXPR_IDENT && callee->name;
    if (plain_name) {
        // The function's own variables are searched before the globals, so a local hides a global
        // of the same name.
        IrVar* var = lower_find_var(f, callee->name);
        if (!var) var = lower_find_global(f->facts, callee->name);
        plain_name = !var || (var->type && var->type->kind != TYPE_FN);
    }
    if (!plain_name) {
        TypeRef* type = callee->type;
        if (!type || type->kind != TYPE_FN) {
            ir_refuse(f, "this kind of call");
            return lower_none();
        }
        // lower_c_call uses one count for the arguments and the parameter types, so the two must
        // agree before it indexes both arrays.
        if (type->arg_count != e->arg_count) {
            ir_refuse(f, "this kind of call");
            return lower_none();
        }
        // A function type keeps its parameter types in args and its result type in elem.
        return lower_c_call(f, callee, nullptr, e->args, (int32_t)e->arg_count, type->args, type->elem);
    }
    const char* name = callee->name;
    // A name that maps to a routine skips the built-in and primitive steps and is looked up as an
    // extern or own function under the routine's name.
    const char* routine = builtin_routine(name);
    if (routine) name = routine;
    LowerResult r;
    if (!routine && builtin_call(f, e, &r)) return r;
    if (!routine && lower_primitive_call(f, e, name, &r)) return r;
    // Extern declarations are tried before the program's own functions, so an extern wins when
    // both have the name.
    if (Decl* ext = x64_find_extern(f->facts->decls, name)) {
        if (ext->param_count != e->arg_count) {
            ir_refuse(f, "a call to '%s'", name);
            return lower_none();
        }
        // lower_c_call wants the types as one flat array; this one only has to last until it
        // returns.
        std::vector<TypeRef*> params(ext->param_count + 1);
        for (uint64_t i = 0; i < ext->param_count; i++) params[i] = ext->params[i].type;
        return lower_c_call(f, nullptr, ext, e->args, (int32_t)e->arg_count, params.data(), ext->result);
    }
    return own_call(f, e, name);
}
