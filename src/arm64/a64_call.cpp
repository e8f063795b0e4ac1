// Calls of the ARM64 tree tier: the order in which a call is recognised
// (through codegen/call_dispatch.h), the own convention, the platform
// convention (AAPCS64) for externs and function values, the built-ins the
// tier expands in place, and the inlining of small own functions.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arm64/a64_tree.h"
#include "base/memory.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/call_dispatch.h"
#include "codegen/inline_plan.h"
#include "codegen/lookups.h"
#include "codegen/runtime_common.h"

// The shared lookups keep the names they were first given; these are the
// same lookups under this back end's names.
Decl* a64_find_extern(DeclList* decls, const char* name) { return x64_find_extern(decls, name); }
// An own function is identified by its position in the table: call_by_name uses the same index for
// func_decls, the inline verdict and the call fixup, so those tables must keep the same order.
int32_t a64_name_index(const char* const* names, int64_t count, const char* name) {
    return x64_name_index(names, count, name);
}

namespace {

void emit(A64Gen* gen, uint32_t word) { a64_emit(gen, word); }

// Sizes the per-argument arrays of finish_c_call and the params array of call_by_name. c_call
// turns down a longer argument list before those arrays are indexed by it.
const int64_t C_CALL_MAX_ARGS = 64;

// The platform call once every argument (and, first, the function value)
// is on the value stack: base is the depth of the first argument.
void finish_c_call(A64Gen* gen, bool through_value, int32_t base, int32_t import_index, ExprNode* const* args,
                   uint64_t count, TypeRef* const* param_types, const TypeRef* result_type) {
    // Integers and floats are counted separately, eight registers of each kind, and an argument
    // whose kind is full takes the next 8-byte stack slot. With nine integers and one float, the
    // ninth integer gets where = 100, that is slot 0, while the float still travels in v0.
    int32_t ints = 0, floats = 0, stack = 0;
    int32_t where[C_CALL_MAX_ARGS];    // register number, or 100 + stack slot
    bool is_float[C_CALL_MAX_ARGS];
    int32_t width[C_CALL_MAX_ARGS];
    for (uint64_t k = 0; k < count; k++) {
        // A null entry, as call_by_name leaves behind the declared parameters of an extern, makes
        // the argument's own type decide between the two register files.
        const TypeRef* t = param_types && param_types[k] ? param_types[k] : args[k]->type;
        width[k] = a64_float_width(t);
        is_float[k] = width[k] != 0;
        if (is_float[k] && floats < 8) where[k] = floats++;
        else if (!is_float[k] && ints < 8) where[k] = ints++;
        else where[k] = 100 + stack++;
    }
    // Rounded up to 16 because AArch64 wants SP 16-byte aligned when it serves as a base address:
    // three stack arguments need 24 bytes and reserve 32.
    uint64_t area = ((uint64_t)stack * 8 + 15) & ~(uint64_t)15;
    if (area) a64_emit_add_imm(gen, A64_SP, A64_SP, -(int64_t)area);
    for (uint64_t k = 0; k < count; k++) {
        if (where[k] < 100) continue;
        // x9 carries the stack arguments across, as it lies outside the argument registers x0 to
        // x7.
        a64_vpeek(gen, A64_X9, base + (int32_t)k);
        a64_emit_load_store(gen, false, 3, false, A64_X9, A64_SP, 8 * (int64_t)(where[k] - 100));
    }
    for (uint64_t k = 0; k < count; k++) {
        if (where[k] >= 100) continue;
        // where[k] is the register number itself, so an integer is loaded straight into its place.
        // A float lies on the value stack as a bit pattern, so it is fetched into x9 and moved
        // from there into its v register at its own width.
        if (!is_float[k]) {
            a64_vpeek(gen, where[k], base + (int32_t)k);
        } else {
            a64_vpeek(gen, A64_X9, base + (int32_t)k);
            emit(gen, (width[k] == 64 ? 0x9E670120u : 0x1E270120u) | (uint32_t)where[k]);
        }
    }
    if (through_value) {
        // The function value was pushed before the arguments, hence one slot below the first of
        // them. It is fetched last because the float moves above use x9, and the guard keeps it
        // intact since it writes x16 and x17.
        a64_vpeek(gen, A64_X9, base - 1);
        a64_emit_callback_guard(gen);
        emit(gen, 0xD63F0120u);   // BLR X9
    } else {
        a64_emit_call_import(gen, import_index);
    }
    if (area) a64_emit_add_imm(gen, A64_SP, A64_SP, (int64_t)area);
    // The arguments were peeked, not popped, so the depth is put back here in one step, below the
    // function value too if there was one.
    gen->vdepth = through_value ? base - 1 : base;
    // The platform returns floats in v0 and leaves the upper bits of a narrow integer or bool
    // unspecified, while this tier expects a float's bit pattern in x0 and narrow values extended
    // to 64 bits. Without the extension a later 64-bit comparison would see stray high bits.
    int32_t rw = a64_float_width(result_type);
    IntInfo info = a64_int_info(gen, result_type);
    if (rw == 64) {
        emit(gen, 0x9E660000u);
    } else if (rw == 32) {
        emit(gen, 0x1E260000u);
    } else if (a64_type_is(result_type, "bool")) {
        emit(gen, 0x53001C00u);
    } else if (info.is_int && info.bits < 64) {
        a64_emit_extend(gen, A64_X0, A64_X0, info.bits, info.is_signed);
    } else if (through_value && a64_is_aggregate(gen, result_type)) {
        // An aggregate comes back from a function value as an address in x0. It is copied into
        // words of this frame, and x0 then points at the copy, so the result no longer depends on
        // the memory the callee handed back.
        int32_t size = a64_layout_size(gen, result_type);
        int32_t o = a64_take_frame_words(gen, (size + 7) / 8);
        a64_emit_add_imm(gen, A64_X16, A64_X29, o);
        a64_emit_copy(gen, A64_X0, size);
        a64_emit_add_imm(gen, A64_X0, A64_X29, o);
    }
}

// The arguments of a platform call onto the value stack; false after an error.
bool push_c_args(A64Gen* gen, bool through_value, ExprNode* const* args, uint64_t count) {
    for (uint64_t k = 0; k < count && !gen->failed; k++) {
        const ExprNode* a = args[k];
        a64_gen_expr(gen, a);
        // A function value takes a str, slice or aggregate by address: the value goes into fresh
        // frame words and the address of that copy is pushed. An extern gets x0 as it stands,
        // which for a str literal is the address of its bytes; the length in x1 is not passed.
        if (through_value && (is_str_or_slice(a->type) || a64_is_aggregate(gen, a->type))) {
            int32_t words = a64_slot_words(gen, a->type);
            int32_t o = a64_take_frame_words(gen, words);
            if (is_str_or_slice(a->type)) {
                a64_emit_load_store(gen, false, 3, false, A64_X0, A64_X29, o);
                a64_emit_load_store(gen, false, 3, false, A64_X1, A64_X29, (int64_t)o + 8);
            } else {
                a64_emit_add_imm(gen, A64_X16, A64_X29, o);
                a64_emit_copy(gen, A64_X0, a64_layout_size(gen, a->type));
            }
            a64_emit_add_imm(gen, A64_X0, A64_X29, o);
        }
        a64_vpush(gen, false);
    }
    return !gen->failed;
}

// The target is the value of callee, a function value already in x0 when callee_in_x0 is set, or
// otherwise the import. A function value must be pushed before the arguments are compiled, because
// compiling them overwrites x0.
void c_call(A64Gen* gen, const ExprNode* callee, bool callee_in_x0, int32_t import_index, ExprNode* const* args,
            uint64_t count, TypeRef* const* param_types, const TypeRef* result_type) {
    if (count > (uint64_t)C_CALL_MAX_ARGS) {
        // The error points at the first argument past the limit, index 64.
        const ExprNode* a = args[C_CALL_MAX_ARGS];
        a64_error(gen, a->line, a->column, "a call into C can pass at most 64 arguments");
        return;
    }
    bool through_value = callee || callee_in_x0;
    if (callee) a64_gen_expr(gen, callee);
    if (through_value) a64_vpush(gen, false);
    // Taken after the function value is pushed, so base - 1 is its slot and base + k that of
    // argument k.
    int32_t base = gen->vdepth;
    if (!push_c_args(gen, through_value, args, count)) return;
    finish_c_call(gen, through_value, base, import_index, args, count, param_types, result_type);
}

// Accepts values that fit one word and travel in x0. The aggregate test is needed beside the word
// count, since a struct of at most 8 bytes also takes one word but is handled by address. A null
// or still inferred type is refused.
bool fits_inline(void* g, const TypeRef* type) {
    A64Gen* gen = (A64Gen*)g;
    if (!type || type->kind == TYPE_INFERRED) return false;
    return a64_slot_words(gen, type) == 1 && !a64_is_aggregate(gen, type) && !is_str_or_slice(type);
}

}  // namespace

void a64_gen_c_call(A64Gen* gen, const ExprNode* callee, int32_t import_index, ExprNode* const* args, uint64_t count,
                    TypeRef* const* param_types, const TypeRef* result_type) {
    if (gen->failed) return;
    c_call(gen, callee, false, import_index, args, count, param_types, result_type);
}

// In the own convention the arguments lie on the stack, the first at the highest address and the
// last at SP. For (i64, str, i64) b is 4 words, so 32 bytes are reserved: the first goes to SP+24,
// the str to SP+8 and SP+16, the last to SP+0.
void a64_gen_own_call(A64Gen* gen, int32_t function_index, ExprNode* const* args, uint64_t count,
                      const TypeRef* result_type) {
    int64_t b = 0;
    // Types are checked and words summed before anything is emitted, since the place of the first
    // argument depends on the size of those behind it.
    for (uint64_t j = 0; j < count; j++) {
        if (!a64_type_supported(gen, args[j]->type)) {
            a64_unsupported_type(gen, args[j]->type, args[j]->line, args[j]->column);
            return;
        }
        b += a64_slot_words(gen, args[j]->type);
    }
    if (gen->failed) return;
    if (count) {
        int64_t c = (8 * b + 15) & ~(int64_t)15;
        // SP drops before the arguments are compiled, so a call nested in one of them reserves its
        // own area further down and gives it back before the SP-relative store that follows.
        a64_emit_add_imm(gen, A64_SP, A64_SP, -c);
        int64_t before = 0;
        for (uint64_t j = 0; j < count && !gen->failed; j++) {
            const TypeRef* t = args[j]->type;
            before += a64_slot_words(gen, t);
            int64_t e = 8 * (b - before);
            a64_gen_expr(gen, args[j]);
            if (a64_is_aggregate(gen, t)) {
                a64_emit_add_imm(gen, A64_X16, A64_SP, e);
                a64_emit_copy(gen, A64_X0, a64_layout_size(gen, t));
            } else if (is_str_or_slice(t)) {
                a64_emit_load_store(gen, false, 3, false, A64_X0, A64_SP, e);
                a64_emit_load_store(gen, false, 3, false, A64_X1, A64_SP, e + 8);
            } else {
                a64_emit_load_store(gen, false, 3, false, A64_X0, A64_SP, e);
            }
        }
        a64_emit_call_function(gen, function_index);
        a64_emit_add_imm(gen, A64_SP, A64_SP, c);
    } else {
        a64_emit_call_function(gen, function_index);
    }
    // The address of an aggregate result is in x0; the value is copied into this frame at once,
    // before a later call can reuse the memory it points to.
    if (a64_is_aggregate(gen, result_type)) {
        int32_t size = a64_layout_size(gen, result_type);
        int32_t o = a64_take_frame_words(gen, (size + 7) / 8);
        a64_emit_add_imm(gen, A64_X16, A64_X29, o);
        a64_emit_copy(gen, A64_X0, size);
        a64_emit_add_imm(gen, A64_X0, A64_X29, o);
    }
}

// ---- inlining ---------------------------------------------------------------------------------

Decl* a64_inline_candidate(A64Gen* gen, int32_t function_index) {
    if (function_index < 0 || (uint64_t)function_index >= gen->func_count) return nullptr;
    // One zeroed byte per function, allocated on first use and handed to inline_judged by address.
    // The extra byte keeps the allocation from being empty, and func_count must not grow once the
    // array exists.
    if (!gen->inline_state) gen->inline_state = (uint8_t*)xcalloc((size_t)gen->func_count + 1, 1);
    Decl* d = gen->func_decls[function_index];
    return inline_judged(&gen->inline_state[function_index], d, fits_inline, gen) ? d : nullptr;
}

namespace {

// The expansion's hooks (codegen/inline_plan.cpp runs it).

void inline_expr(void* g, const ExprNode* expr) { a64_gen_expr((A64Gen*)g, expr); }
IntInfo inline_int_info(void* g, const TypeRef* type) { return a64_int_info((A64Gen*)g, type); }
TypeRef* inline_known_type(const TypeRef* type) { return type_share_copy(type); }

// Puts an argument value from x0 into a fresh frame word. The returned offset is relative to x29
// and comes back to inline_enter in the binding.
int32_t inline_spill(void* g, const Param*) {
    A64Gen* gen = (A64Gen*)g;
    int32_t offset = a64_take_frame_words(gen, 1);
    a64_emit_load_store(gen, false, 3, false, A64_X0, A64_X29, offset);
    return offset;
}

// The body sees its own names and the globals, not the caller's.
void inline_enter(void* g, const Decl* callee, const InlineBinding* bindings, InlineOuter* outer) {
    A64Gen* gen = (A64Gen*)g;
    a64_push_scope(gen);
    outer->scope_base = gen->first_slot;
    // Moving the start of the visible slots up to the current count hides the caller's locals; the
    // old start waits in outer for inline_leave.
    gen->first_slot = gen->slots.count;
    for (uint64_t i = 0; i < callee->param_count; i++) {
        A64LocalSlot* slot = a64_declare_slot(gen, callee->params[i].name, callee->params[i].type);
        // A parameter lives at a frame offset or stands for a known expression. In the second case
        // bound and gen_name put that expression in place of the name.
        slot->offset = bindings[i].offset;
        slot->constant = bindings[i].known;
    }
    // Both are saved before the frame push and the file switch below. From then on, run-time
    // messages emitted for the body name the callee's file.
    outer->file = gen->cur_file;
    outer->frame_record = gen->frame_slot;
    gen->cur_file = callee->file;
    if (!gen->release) {
        char name[512];
        make_frame_name(callee, name);
        a64_emit_frame_push(gen, name);
    }
}

void inline_line(void* g, const Stmt* stmt) {
    A64Gen* gen = (A64Gen*)g;
    a64_add_line_entry(gen, gen->cur_file, stmt->line);
    a64_emit_set_line(gen, stmt->line);
}

// Gives the value just computed in x0 to a new local of the expanded body.
void inline_declare(void* g, const char* name, TypeRef* type) {
    A64Gen* gen = (A64Gen*)g;
    a64_store_slot(gen, a64_declare_local(gen, name, type));
}

void inline_leave(void* g, const InlineOuter* outer) {
    A64Gen* gen = (A64Gen*)g;
    if (!gen->release) {
        // Takes back the frame pushed by inline_enter by lowering the count it is kept under. The
        // work is done in x9, so the body's result in x0 survives.
        emit(gen, 0xF8410389u);   // LDUR X9, [X28, #16]
        emit(gen, 0xD1000529u);   // SUB X9, X9, #1
        emit(gen, 0xF8010389u);   // STUR X9, [X28, #16]
    }
    gen->cur_file = outer->file;
    gen->frame_slot = outer->frame_record;
    gen->first_slot = outer->scope_base;
    // Must come after the caller's file is restored, so that the code that follows is attributed
    // to the caller's line again.
    a64_add_line_entry(gen, gen->cur_file, gen->cur_line);
    a64_pop_scope(gen);
}

constexpr InlineOps inline_ops = {
    .expr = inline_expr,
    .int_info = inline_int_info,
    .known_type = inline_known_type,
    .alias = nullptr,
    .spill = inline_spill,
    .enter = inline_enter,
    .line = inline_line,
    .declare = inline_declare,
    .leave = inline_leave,
};

}  // namespace

void a64_gen_inline_call(A64Gen* gen, const ExprNode* call, Decl* callee) {
    // The walk gets the addresses of failed and inline_depth, so an error inside the body stops
    // the expansion and nested expansions share one depth, which call_by_name tests.
    InlineWalk walk = {&inline_ops, gen, &gen->failed, &gen->inline_depth};
    inline_expand(&walk, call, callee);
}

// ---- dispatch ---------------------------------------------------------------------------------

namespace {

void call_by_name(void* g, const ExprNode* call) {
    A64Gen* gen = (A64Gen*)g;
    const char* name = call->callee->name;
    if (const char* routine = builtin_routine(name)) name = routine;
    // A local that holds a function value is tried before built-ins, externs and own functions, so
    // it hides those of the same name.
    A64LocalSlot* slot = a64_find_local(gen, name);
    if (slot && slot->type && slot->type->kind == TYPE_FN) {
        a64_gen_c_call(gen, call->callee, -1, call->args, call->arg_count, slot->type->args, call->type);
        return;
    }
    // Built-ins are asked twice, and the last argument tells the rounds apart: this one wins over
    // an extern of the same name, the one further down gives way to it.
    if (a64_gen_builtin_call(gen, call, name, true)) return;
    if (Decl* ext = a64_find_extern(gen->decls, name)) {
        if (is_archive_or_object_name(ext->library)) {
            a64_error(gen, call->line, call->column,
                      "linking a static library (%s) into an ARM64 program isn't supported yet -- shared libraries (.so) work",
                      ext->library);
            return;
        }
        // Checked before a64_import, so a library that is turned down adds no import.
        if (gen->android && !a64_check_android_lib(gen, call, ext->library)) return;
        int32_t import = a64_import(gen, ext->library, ext->symbol ? ext->symbol : ext->name);
        TypeRef* params[C_CALL_MAX_ARGS] = {};
        for (uint64_t k = 0; k < ext->param_count && k < (uint64_t)C_CALL_MAX_ARGS; k++) params[k] = ext->params[k].type;
        a64_gen_c_call(gen, nullptr, import, call->args, call->arg_count, params, call->type);
        return;
    }
    if (a64_gen_builtin_call(gen, call, name, false)) return;
    int32_t index = a64_name_index(gen->func_names, (int64_t)gen->func_count, name);
    if (index >= 0) {
        Decl* d = gen->func_decls[index];
        Decl* candidate = nullptr;
        // Expansion needs a one-to-one match of arguments and parameters and stops once
        // inline_depth reaches 3; from there on a recursive or deeply nested callee gets a real
        // call, which keeps the emitted code finite.
        if (gen->inline_ok && !gen->is_internal && gen->inline_depth < 3 &&
            (candidate = a64_inline_candidate(gen, index)) && call->arg_count == d->param_count) {
            a64_gen_inline_call(gen, call, candidate);
            return;
        }
        a64_gen_own_call(gen, index, call->args, call->arg_count, d->result);
        return;
    }
    a64_error(gen, call->line, call->column, "'%s' isn't supported by the ARM64 backend yet", name);
}

void call_through_value(void* g, const ExprNode* call, const ExprNode* callee, const TypeRef* callee_type) {
    a64_gen_c_call((A64Gen*)g, callee, -1, call->args, call->arg_count, callee_type->args, call->type);
}

// Here the function value is the result of an expression that has already been compiled into x0,
// so no callee node is passed and c_call pushes x0 as it finds it.
void call_through_result(void* g, const ExprNode* call, const TypeRef* callee_type) {
    A64Gen* gen = (A64Gen*)g;
    c_call(gen, nullptr, true, -1, call->args, call->arg_count, callee_type->args, call->type);
}

void call_unsupported(void* g, const ExprNode* call) {
    a64_error((A64Gen*)g, call->line, call->column, "this kind of call isn't supported by the ARM64 backend yet");
}

constexpr CallOps call_ops = {call_by_name, call_through_value, call_through_result, call_unsupported};

}  // namespace

void a64_gen_call(A64Gen* gen, const ExprNode* call) { call_dispatch(&call_ops, gen, &gen->failed, call); }
